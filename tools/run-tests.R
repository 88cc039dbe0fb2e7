# Runs a test directory against the installed package and exits non-zero when
# a test fails.  Used by `make test`, tools/sanitize.sh and tools/valgrind.sh.
args <- commandArgs(trailingOnly = TRUE)
tests <- if (length(args) > 0) args[[1]] else "tests/testthat"
options(warn = 1)
# Without TZ, R asks timedatectl for the time zone when a date package loads,
# which fails with a warning on machines without systemd.
if (!nzchar(Sys.getenv("TZ"))) Sys.setenv(TZ = "UTC")
message("Quorvial from ", find.package("Quorvial"))
testthat::test_dir(
  tests, package = "Quorvial", load_package = "installed",
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = TRUE
)
