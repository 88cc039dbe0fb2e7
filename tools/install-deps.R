# Installs the packages that building, testing and benchmarking need into the
# project-local library (R_LIBS_USER is pointed at it by the Makefile).
# Usage: Rscript tools/install-deps.R [core|suggests|bench]
args <- commandArgs(trailingOnly = TRUE)
what <- if (length(args)) args[[1]] else "core"
lib <- Sys.getenv("QUORVIAL_LIB", ".rlib")
dir.create(lib, showWarnings = FALSE, recursive = TRUE)
.libPaths(c(normalizePath(lib), .libPaths()))
options(repos = c(CRAN = "https://cloud.r-project.org"))

core <- c("Rcpp", "RcppArmadillo", "generics", "testthat")
# Every package of the DESCRIPTION's Suggests, so that the tests, the examples
# and the vignette all run.
suggests <- c(core, "forecast", "future", "future.apply", "progressr", "ggplot2",
              "KFAS", "knitr", "markdown", "rlang", "distributional", "tsibble",
              "fabletools")
bench <- c(suggests, "Mcomp", "Tcomp", "FKF", "bench")
wanted <- switch(what, core = core, suggests = suggests, bench = bench,
                 stop("unknown set: ", what))

# Loading is tested in a fresh R process: this one may hold older versions of
# shared dependencies loaded from the system library.
loads <- function(pkg) {
  code <- sprintf(".libPaths(c('%s', .libPaths())); library(%s)", normalizePath(lib), pkg)
  system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
          stdout = FALSE, stderr = FALSE) == 0
}
missing <- wanted[!vapply(wanted, function(p) nzchar(system.file(package = p)), logical(1))]
if (length(missing)) {
  install.packages(missing, lib = lib, Ncpus = max(1L, parallel::detectCores() %/% 2L))
}
broken <- wanted[!vapply(wanted, loads, logical(1))]
if (length(broken)) stop("could not install: ", paste(broken, collapse = ", "))
