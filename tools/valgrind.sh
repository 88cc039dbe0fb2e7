#!/bin/sh
# The test suite under valgrind's memcheck.  Fails on a failing test and on
# any memcheck error (invalid read or write, use of uninitialised values, bad
# free) whose stack passes through the package's shared library; errors
# raised wholly inside R or its libraries are listed but not counted.
#   tools/valgrind.sh [TEST_DIR]
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
tests=${1:-tests/testthat}
library=$root/.rlib-vg
log=$library/tests.log
xml=$library/memcheck.xml

sh tools/build-variant.sh "$root/tools/Makevars-valgrind" "$library"

status=0
R_LIBS=$library R --vanilla --no-echo \
  -d "valgrind --tool=memcheck --leak-check=no --track-origins=yes --xml=yes --xml-file=$xml" \
  -f tools/run-tests.R --args "$tests" >"$log" 2>&1 || status=$?
cat "$log"
Rscript --vanilla tools/memcheck-report.R "$xml"
if [ "$status" -ne 0 ]; then
  echo "test run failed with status $status (full log: $log)" >&2
  exit "$status"
fi
