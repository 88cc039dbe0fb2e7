#!/bin/sh
# Installs the package from a freshly built source tarball into a library of
# its own, compiled with the flags of a private Makevars file.  The tarball
# keeps the source tree's object files out of the build.
#   tools/build-variant.sh MAKEVARS LIBRARY
set -eu
makevars=$1
library=$2
root=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$library"
# The library is this build's own: a lock left by an interrupted install is stale.
rm -rf "$library/00LOCK-Quorvial"
(cd "$work" && R CMD build --no-build-vignettes --no-manual "$root" >build.log 2>&1) ||
  { cat "$work/build.log"; exit 1; }
# No load test at install time: a sanitizer build loads only with its runtime
# preloaded, which the test run does.
R_MAKEVARS_USER=$makevars R CMD INSTALL --preclean --no-multiarch --no-test-load \
  -l "$library" "$work"/Quorvial_*.tar.gz
