#!/bin/sh
# The test suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer.  R itself is not instrumented, so the ASan
# runtime is preloaded; leak detection is off because R keeps memory until
# exit.  Fails on a failing test and on any sanitizer report.
#   tools/sanitize.sh [TEST_DIR]
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
tests=${1:-tests/testthat}
library=$root/.rlib-san
log=$library/tests.log

sh tools/build-variant.sh "$root/tools/Makevars-sanitize" "$library"

compiler=$(R CMD config CXX | cut -d ' ' -f 1)
asan=$($compiler -print-file-name=libasan.so)
[ -f "$asan" ] || { echo "libasan not found ($asan)" >&2; exit 1; }

status=0
R_LIBS=$library LD_PRELOAD=$asan \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:halt_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  Rscript --no-save --no-restore tools/run-tests.R "$tests" >"$log" 2>&1 ||
  status=$?
cat "$log"
if grep -E -q 'ERROR: AddressSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer' "$log"; then
  echo "sanitizer reports found (full log: $log)" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "test run failed with status $status (full log: $log)" >&2
  exit "$status"
fi
echo "sanitizer run clean"
