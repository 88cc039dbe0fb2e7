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
suggests <- c(core, "forecast", "future.apply", "progressr", "ggplot2")
bench <- c(suggests, "Mcomp", "KFAS", "future", "bench")
wanted <- switch(what, core = core, suggests = suggests, bench = bench,
                 stop("unknown set: ", what))

missing <- wanted[!vapply(wanted, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) {
  install.packages(missing, lib = lib, Ncpus = max(1L, parallel::detectCores() %/% 2L))
}
still <- wanted[!vapply(wanted, requireNamespace, logical(1), quietly = TRUE)]
if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
