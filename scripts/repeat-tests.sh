#!/usr/bin/env bash
# repeat-tests.sh N [JOBS] [CTEST ARGS...]: runs the built test suite N times (JOBS in parallel, default
# nproc) and prints, per test that failed at least once, how many runs it failed. Build first
# (bash scripts/setup.sh test, or cmake --build build). Exit status 1 when any run failed.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:?usage: repeat-tests.sh N [JOBS] [CTEST ARGS...]}
jobs=${2:-$(nproc)}
shift $(( $# >= 2 ? 2 : 1 ))
cd "$top/build" || { echo "repeat-tests.sh: no build folder; build first" >&2; exit 2; }
failures=$(mktemp)
trap 'rm -f "$failures"' EXIT
logs="$top/build/repeat-logs"
rm -rf "$logs"
mkdir -p "$logs"
bad=0
for run in $(seq "$runs"); do
  start=$(date +%s)
  out=$(ctest --parallel "$jobs" --timeout 300 "$@" 2>&1)
  status=$?
  failed=$(printf '%s\n' "$out" | sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\(Failed\|Timeout\|SEGFAULT\|Subprocess aborted\|Exception\|Not Run\).*/\1 (\2)/p')
  [ -n "$failed" ] && printf '%s\n' "$failed" >> "$failures"
  if [ "$status" -ne 0 ]; then
    bad=$((bad + 1))
    cp Testing/Temporary/LastTest.log "$logs/run-$run.log" 2>/dev/null
  fi
  echo "run $run/$runs: $([ "$status" -eq 0 ] && echo passed || echo FAILED) in $(( $(date +%s) - start )) s"
done
echo "failures per test over $runs runs:"
if [ -s "$failures" ]; then sort "$failures" | uniq -c | sort -rn; else echo "  none"; fi
[ "$bad" -gt 0 ] && echo "the full output of each failed run: $logs/"
echo "repeat-tests: $bad of $runs runs failed"
[ "$bad" -eq 0 ]
