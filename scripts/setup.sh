#!/usr/bin/env bash
# setup.sh test : install what is missing, build, run every test and the fuzz smoke.
# setup.sh run  : install what is missing, build, run the main job.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-}
case "$mode" in test|run) ;; *) echo "usage: $0 test|run" >&2; exit 2 ;; esac

"$top/scripts/install-deps.sh"
build="$top/build"
cmake -S "$top" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --parallel "$(nproc)"

if [ "$mode" = test ]; then
  cd "$build"
  ctest --output-on-failure --parallel "$(nproc)" --timeout 300
  "$top/scripts/fuzz.sh" "${KELO_FUZZ_SECONDS:-20}"
else
  exec "$top/scripts/run.sh" "$build/bin"
fi
