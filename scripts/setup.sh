#!/usr/bin/env bash
# setup.sh test : install what is missing, build, run every test and the fuzz smoke.
# setup.sh run  : install what is missing, build, run the main job.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-}
case "$mode" in test|run) ;; *) echo "usage: $0 test|run" >&2; exit 2 ;; esac

started=$SECONDS
"$top/scripts/install-deps.sh"
build="$top/build"
cmake -S "$top" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --parallel "$(nproc)"

if [ "$mode" = test ]; then
  cd "$build"
  set +e
  ctest --output-on-failure --parallel "$(nproc)" --timeout 300 2>&1 | tee "$build/ctest.log"
  tests=${PIPESTATUS[0]}
  "$top/scripts/fuzz.sh" "${KELO_FUZZ_SECONDS:-20}" 2>&1 | tee "$build/fuzz.log"
  fuzz=${PIPESTATUS[0]}
  set -e
  counts=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\2 tests, \1 failed/p' "$build/ctest.log")
  fuzzed=$(sed -n 's/^fuzz: \([0-9]* targets, [0-9]* failed\)$/\1/p' "$build/fuzz.log")
  verdict=passed
  [ "$tests" -eq 0 ] && [ "$fuzz" -eq 0 ] || verdict=FAILED
  echo "KeloFenwo test: $verdict: ${counts:-tests did not run}; fuzz ${fuzzed:-did not run}; $(( (SECONDS - started) / 60 )) min $(( (SECONDS - started) % 60 )) s"
  [ "$verdict" = passed ]
else
  exec "$top/scripts/run.sh" "$build/bin"
fi
