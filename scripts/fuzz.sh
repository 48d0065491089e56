#!/usr/bin/env bash
# fuzz.sh [seconds]: builds every libFuzzer target with clang, ASan and UBSan, and runs each for a bounded time.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
build="$top/build-fuzz"
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DKELO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target kelo_fuzzers --parallel "$(nproc)"
shopt -s nullglob
status=0
targets=0
failed=0
for f in "$build"/bin/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  targets=$((targets + 1))
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$top/fuzz-seeds/$name" ] && seeds=("$top/fuzz-seeds/$name")
  echo "fuzz: $name for ${secs}s"
  if ! "$f" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" "${seeds[@]}" \
       >"$build/$name.log" 2>&1; then
    echo "fuzz: $name FAILED"; tail -n 60 "$build/$name.log"; status=1; failed=$((failed + 1))
  fi
done
echo "fuzz: $targets targets, $failed failed"
exit $status
