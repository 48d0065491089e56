#!/usr/bin/env bash
# bench.sh [name...]: builds the benchmarks and runs them (all, or those named), each under kelo_test_run
# (a private home, and nothing it starts outlives it). Each ends with a line `NAME: ratio R (goal G)`; the
# summary repeats those lines. Exits non-zero when a benchmark could not measure.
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
summary=()
failed=0
for n in "${names[@]}"; do
  echo "== $n"
  out="$build/bench-output.txt"
  if "$build/bin/kelo_test_run" "$build/bin/$n" | tee "$out"; then
    summary+=("$(tail -n 1 "$out")")
  else
    summary+=("$n: could not measure")
    failed=1
  fi
done
rm -f "$build/bench-output.txt"
echo "== summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
