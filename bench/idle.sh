#!/usr/bin/env bash
# idle.sh [SECONDS]: the idle processor time and wake-ups of the client and the engine with five static widgets on the desktop,
# measured over SECONDS (default 60) by bench_idle on an X server of its own, against five bare WebKitGTK
# programs showing the same pages. Builds what it needs into build/ first; runs under kelo_test_run (a
# private home, and nothing it starts outlives it). Prints the figures; the last line is the share of the
# budget (0.05% of a core) used, after the processor time and wake-ups per process and thread.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"
cmake -S "$top" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target kelo_test_run bench_idle --parallel 4 >/dev/null
exec "$build/bin/kelo_test_run" "$build/bin/bench_idle" "${1:-60}"
