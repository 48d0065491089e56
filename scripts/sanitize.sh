#!/usr/bin/env bash
# sanitize.sh: the sanitizer pass. Builds with clang, AddressSanitizer and UndefinedBehaviorSanitizer into
# build-san/ every test program but the window tests, the programs and peers they start, and the libFuzzer
# targets (scripts/fuzz.sh runs those from the same build), then runs the unit and system tests there with
# leak checking on. A report of any process the tests start, test programs, client, engine and peers
# alike, is written to build-san/sanitizer-logs/ whatever the test does with that process's output; the
# pass fails on a failed test and on any report. Leaks of the system's own libraries are suppressed by
# tests/support/lsan.supp, each with its reason. Last line: "sanitize: N tests, M failed, R reports".
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build-san"
. "$top/scripts/phase.sh"
phase_begin "sanitizer build"
status=0
# -O1 and line tables only: what the reports need, at a fraction of a full optimised debug build's time.
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DKELO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" >/dev/null &&
  cmake --build "$build" --target kelo_sanitizer_tests kelo_fuzzers kelo_test_run --parallel "$(nproc)" ||
  status=$?
phase_end "sanitizer build" "$status"
[ "$status" -eq 0 ] || exit "$status"

logs="$build/sanitizer-logs"
rm -rf "$logs"
mkdir -p "$logs"
# Allocation stacks unwound the slow, exact way: the fast unwinder stops in the system's libraries (built
# without frame pointers), and both the reports and the suppressions need the frames below them.
export ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:log_path=$logs/asan"
export LSAN_OPTIONS="suppressions=$top/tests/support/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan:suppressions=$top/tests/support/ubsan.supp"
cd "$build"
set +e
phase_begin "sanitizer tests"
ctest -L 'unit|system' -LE gui --output-on-failure --parallel "$(nproc)" --timeout 300 2>&1 | tee "$build/ctest.log"
status=${PIPESTATUS[0]}
phase_end "sanitizer tests" "$status"
set -e
reports=0
for report in "$logs"/*; do
  [ -f "$report" ] || continue
  reports=$((reports + 1))
  echo "sanitize: report $(basename "$report"):"
  cat "$report"
done
counts=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\2 tests, \1 failed/p' "$build/ctest.log")
echo "sanitize: ${counts:-tests did not run}, $reports reports"
[ "$status" -eq 0 ] && [ "$reports" -eq 0 ]
