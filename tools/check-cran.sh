#!/bin/sh
# R CMD check --as-cran on a freshly built tarball, without the checks that
# need the network (CRAN incoming feasibility, URLs, the web clock) and
# without the PDF manual (no LaTeX here); the vignette is built (knitr and
# markdown, no pandoc) and checked.  Fails on any ERROR or WARNING;
# NOTEs are shown but pass.
set -eu
cd "$(dirname "$0")/.."
rm -rf check && mkdir -p check
cd check
R CMD build ..
status=0
_R_CHECK_CRAN_INCOMING_=false _R_CHECK_CRAN_INCOMING_REMOTE_=false \
  _R_CHECK_SYSTEM_CLOCK_=false _R_CHECK_FORCE_SUGGESTS_=false \
  R CMD check --as-cran --no-manual Quorvial_*.tar.gz || status=$?
if [ "$status" -ne 0 ] || grep -E -q '^Status:.*(ERROR|WARNING)' Quorvial.Rcheck/00check.log; then
  echo "R CMD check --as-cran found errors or warnings" >&2
  exit 1
fi
