#!/usr/bin/env bash
# setup.sh test : install what is missing, build, run every test, then the sanitizer pass (the unit and
#                 system tests again in a clang ASan+UBSan build, scripts/sanitize.sh) and every fuzz
#                 target for $KELO_FUZZ_SECONDS seconds (default 15) from that same build.
# setup.sh run  : install what is missing, build, run the main job.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-}
case "$mode" in test|run) ;; *) echo "usage: $0 test|run" >&2; exit 2 ;; esac

started=$SECONDS
. "$top/scripts/phase.sh"
# phase NAME COMMAND...: the command between its two lines; its failure ends this script with its status.
phase() {
  local name=$1 status=0
  shift
  phase_begin "$name"
  "$@" || status=$?
  phase_end "$name" "$status"
  [ "$status" -eq 0 ] || exit "$status"
}
build="$top/build"
build_all() { cmake -S "$top" -B "$build" -G Ninja >/dev/null && cmake --build "$build" --parallel "$(nproc)"; }
phase packages "$top/scripts/install-deps.sh" --packages-only
phase player "$top/scripts/fetch-movie-player.sh"
phase build build_all

if [ "$mode" = test ]; then
  cd "$build"
  set +e
  phase_begin tests
  ctest --output-on-failure --parallel "$(nproc)" --timeout 300 2>&1 | tee "$build/ctest.log"
  tests=${PIPESTATUS[0]}
  phase_end tests "$tests"
  # The sanitizer pass says when its build and its tests start and end.
  "$top/scripts/sanitize.sh" 2>&1 | tee "$build/sanitize.log"
  sanitize=${PIPESTATUS[0]}
  phase_begin fuzz
  KELO_FUZZ_BUILD="$top/build-san" "$top/scripts/fuzz.sh" "${KELO_FUZZ_SECONDS:-15}" 2>&1 | tee "$build/fuzz.log"
  fuzz=${PIPESTATUS[0]}
  phase_end fuzz "$fuzz"
  set -e
  counts=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\2 tests, \1 failed/p' "$build/ctest.log")
  sanitized=$(sed -n 's/^sanitize: \([0-9]* tests, [0-9]* failed, [0-9]* reports\)$/\1/p' "$build/sanitize.log")
  fuzzed=$(sed -n 's/^fuzz: \([0-9]* targets, [0-9]* failed\)$/\1/p' "$build/fuzz.log")
  verdict=passed
  [ "$tests" -eq 0 ] && [ "$sanitize" -eq 0 ] && [ "$fuzz" -eq 0 ] || verdict=FAILED
  echo "KeloFenwo test: $verdict: ${counts:-tests did not run}; sanitizer ${sanitized:-did not run};" \
    "fuzz ${fuzzed:-did not run}; $(( (SECONDS - started) / 60 )) min $(( (SECONDS - started) % 60 )) s"
  [ "$verdict" = passed ]
else
  exec "$top/scripts/run.sh" "$build/bin"
fi
