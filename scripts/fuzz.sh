#!/usr/bin/env bash
# fuzz.sh [seconds] [target...]: builds the libFuzzer targets with clang, ASan and UBSan and runs each for
# a bounded time (default 60 s), as many at a time as there are processors ($KELO_FUZZ_JOBS to change). Every target runs under
# kelo_test_run (a private home and temporary folder), starts from its seeds in fuzz-seeds/<target>/ and
# the corpus kept in build-fuzz/corpus/<target>/, and leaves a crashing input in build-fuzz/artifacts/.
# KELO_FUZZ_BUILD names another build folder configured with -DKELO_FUZZ=ON (setup.sh test shares its
# sanitizer build this way); it is then only built, not configured.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
shift || true
build=${KELO_FUZZ_BUILD:-$top/build-fuzz}
if [ -z "${KELO_FUZZ_BUILD:-}" ]; then
  CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DKELO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target kelo_fuzzers kelo_test_run --parallel "$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$build"/bin/fuzz_*; do [ -x "$f" ] && targets+=("$(basename "$f")"); done
fi
mkdir -p "$build/artifacts" "$build/fuzz-logs"
# Files the targets write live in memory when it can be had: the savers' fsync would otherwise rule the pace.
tmp=${TMPDIR:-/tmp}
if [ -d /dev/shm ] && [ -w /dev/shm ]; then tmp=/dev/shm; fi

# Two things of ASan made a long run's resident memory climb (fuzz_sso_reply: 2 GB within 10 minutes):
# - its quarantine of freed blocks (256 MB by default): under a fuzz run's ever-changing allocation sizes
#   each size class of the allocator keeps its share of it. The blocks of one input are freed within that
#   input, so 16 MB still catches a use after free there.
# - its store of allocation stacks, which is never emptied. The fast unwinder takes whatever lies in the
#   frames of the system's JsonCpp and TinyXML, built without frame pointers, so nearly every allocation
#   in them looks like a new stack. Two frames (the allocator and its caller) stay right; a failed target
#   is run once more on its input with full, slow stacks below.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16:malloc_context_size=2:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local name=$1
  local corpus="$build/corpus/$name" seeds=()
  mkdir -p "$corpus"
  [ -d "$top/fuzz-seeds/$name" ] && seeds=("$top/fuzz-seeds/$name")
  TMPDIR=$tmp "$build/bin/kelo_test_run" "$build/bin/$name" -max_total_time="$secs" -rss_limit_mb=1024 \
    -timeout=60 -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" "$corpus" "${seeds[@]}" \
    >"$build/fuzz-logs/$name.log" 2>&1
}

failed=0
declare -A running=()
finish() {
  local pid=$1 status=$2 name=${running[$1]}
  unset "running[$pid]"
  local stats
  stats=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/fuzz-logs/$name.log")
  if [ "$status" -eq 0 ]; then
    echo "fuzz: $name: ${stats:-?} inputs, no finding"
  else
    echo "fuzz: $name FAILED ($status)"
    tail -n 60 "$build/fuzz-logs/$name.log"
    local input
    input=$(ls -t "$build/artifacts/$name-"* 2>/dev/null | head -n 1)
    if [ -n "$input" ]; then
      echo "fuzz: $name once more on $input with full stacks:"
      TMPDIR=$tmp ASAN_OPTIONS=fast_unwind_on_malloc=0:detect_leaks=1 \
        "$build/bin/kelo_test_run" "$build/bin/$name" "$input" 2>&1 | tail -n 80 || true
    fi
    failed=$((failed + 1))
  fi
}
jobs=${KELO_FUZZ_JOBS:-$(nproc)}
echo "fuzz: ${#targets[@]} targets for ${secs}s each, $jobs at a time"
for name in "${targets[@]}"; do
  while [ ${#running[@]} -ge "$jobs" ]; do
    status=0
    wait -n -p done_pid "${!running[@]}" || status=$?
    finish "$done_pid" "$status"
  done
  run_one "$name" &
  running[$!]=$name
done
for pid in "${!running[@]}"; do
  status=0
  wait "$pid" || status=$?
  finish "$pid" "$status"
done
echo "fuzz: ${#targets[@]} targets, $failed failed"
[ "$failed" -eq 0 ]
