# The forecastable region of the seasonal structures: how much of the prior
# it keeps, and what its test costs beside the kernels.
#
#   taskset -c N Rscript bench/admissible.R   (from the package root, Quorvial installed)
#
# 1. Prior mass of the region: 20,000 draws of the prior (ets_prior()'s flat
#    one, and default_prior() of the period, phi in its range), the share
#    forecastable, per structure and period.
# 2. Agreement with brute force: 300 draws of the flat prior per period, the
#    test against the eigenvalues of D = F - g w' built densely (eigen()).
# 3. Cost: the region test over a batch of 512 draws, against the kernels'
#    log marginal likelihood of the same draws on a series of 2 seasons and
#    of 1,000 values, medians of 5 timings of 20 evaluations (in one run,
#    pinned to one core).
suppressPackageStartupMessages(library(Quorvial))
ns <- asNamespace("Quorvial")
source("tests/testthat/helper-models.R")

prior_z <- function(n, structure, prior) {
  shapes <- ns$prior_shapes(prior)
  unit <- matrix(stats::runif(n * 4), n, 4)
  ns$prior_draws_z(unit, structure, shapes)
}
prior_params <- function(n, structure, prior) {
  ns$z_to_params(prior_z(n, structure, prior), structure, prior$phi_range)
}

set.seed(1)
periods <- c(4L, 12L, 24L, 168L)
codes <- c("ANA", "AAA", "AAdA", "ADA")
cat("## Prior mass of the forecastable region (share of 20,000 prior draws)\n\n")
cat("| period | prior |", paste(codes, collapse = " | "), "|\n|---:|---|",
    paste(rep("---:", length(codes)), collapse = "|"), "|\n")
for (m in periods) {
  priors <- list(flat = ets_prior(), default = default_prior(m))
  for (name in names(priors)) {
    shares <- vapply(codes, function(code) {
      structure <- ns$model_structure(code, m)
      mean(ns$forecastable(prior_params(20000, structure, priors[[name]]), structure))
    }, 0)
    cat(sprintf("| %d | %s | %s |\n", m, name, paste(sprintf("%.3f", shares), collapse = " | ")))
  }
}

cat("\n## The test against the eigenvalues of D (300 flat-prior draws per period and structure)\n\n")
cat("| period | draws | agree | forecastable |\n|---:|---:|---:|---:|\n")
for (m in periods) {
  agree <- 0
  inside <- 0
  total <- 0
  for (code in c("AAA", "AAdA")) {
    structure <- ns$model_structure(code, m)
    params <- prior_params(300, structure, ets_prior())
    smoothing <- ns$draw_parameters(params, structure)
    brute <- vapply(seq_len(nrow(params)), function(i) {
      spectral_radius(structure, smoothing$alpha[i], smoothing$beta[i], smoothing$phi[i],
                      smoothing$gamma[i]) <= 1 + ns$forecastable_tolerance
    }, NA)
    test <- ns$forecastable(params, structure)
    agree <- agree + sum(test == brute)
    inside <- inside + sum(test)
    total <- total + length(test)
  }
  cat(sprintf("| %d | %d | %d | %d |\n", m, total, agree, inside))
}

cat("\n## Cost per batch of 512 draws (AAdA; milliseconds, median of 5)\n\n")
cat("| period | region test | kernels, n = 2 seasons | kernels, n = 1000 | test / kernels (2 seasons) | test / kernels (n = 1000) |\n")
cat("|---:|---:|---:|---:|---:|---:|\n")
# Milliseconds per evaluation of `expr`: the median of 5 timings of 20
# evaluations each.
median_ms <- function(expr) {
  expr <- substitute(expr)
  frame <- parent.frame()
  timing <- function() system.time(for (i in 1:20) eval(expr, frame))[["elapsed"]] / 20
  stats::median(replicate(5, timing())) * 1000
}
for (m in periods) {
  structure <- ns$model_structure("AAdA", m)
  params <- prior_params(512, structure, ets_prior())
  kernel_ms <- vapply(c(2L * m, 1000L), function(n) {
    y <- stats::rnorm(n)
    y_std <- (y - mean(y)) / stats::sd(y)
    model_prior <- ns$model_prior(ets_prior(), y_std, structure, 0, 1, m)
    median_ms(ns$score_draws(y_std, structure, params, model_prior, FALSE, log_lik_only = TRUE))
  }, 0)
  test_ms <- median_ms(ns$forecastable(params, structure))
  cat(sprintf("| %d | %.2f | %.2f | %.2f | %.2f | %.2f |\n", m, test_ms, kernel_ms[1],
              kernel_ms[2], test_ms / kernel_ms[1], test_ms / kernel_ms[2]))
}
