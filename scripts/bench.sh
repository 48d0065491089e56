#!/usr/bin/env bash
# bench.sh [name...]: builds the benchmarks and runs them (all, or those named); each prints its ratios.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target kelo_benches all --parallel "$(nproc)"
shopt -s nullglob
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in "$build"/bin/bench_*; do names+=("$(basename "$f")"); done
fi
for n in "${names[@]}"; do
  echo "== $n"; "$build/bin/$n"
done
