#!/bin/sh
# R CMD check --as-cran on a freshly built tarball, without the checks that
# need the network (CRAN incoming feasibility, URLs, the web clock) and
# without the PDF manual (no LaTeX here); the vignette is built (knitr and
# markdown, no pandoc) and checked.  Fails on any ERROR or WARNING;
# NOTEs are shown but pass.
set -eu
cd "$(dirname "$0")/.."
# The --as-cran size check of PDF documents needs qpdf. The package ships no
# PDF (its vignette is HTML), so where qpdf is missing the check gets a
# stand-in that is never called, rather than a warning about a tool it has no
# use for; a PDF among the documents needs the real qpdf.
if ! command -v qpdf >/dev/null 2>&1; then
  if find vignettes inst -name '*.pdf' 2>/dev/null | grep -q .; then
    echo "the package ships a PDF: install qpdf to check its size" >&2
    exit 1
  fi
  export R_QPDF=true
fi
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
