# The region test with and without its closed-form acceptance of seasonal
# draws (surely_forecastable()), on the same draws in one run:
#
#   taskset -c N Rscript bench/region-test.R   (from the package root, Quorvial installed)
#
# Per structure and period, 512 draws of the period's default prior (all of
# them, inside the region or not): the Schur-Cohn recursion on every draw
# through all its steps (the test before), the test as it is (the closed form
# first, the recursion on the draws it leaves, each of them until its first
# step outside), whether the two answer alike for every draw, the share of
# the draws the closed form settles, and milliseconds per batch (the median
# of 5 timings of 10 evaluations).
suppressPackageStartupMessages(library(Quorvial))
ns <- asNamespace("Quorvial")

# The test before: every row through every step of the recursion.
recursion_only <- function(params, structure) {
  q <- ns$characteristic_coefficients(params, structure)
  degree <- ncol(q) - 1L
  q <- q * rep((1 + ns$forecastable_tolerance)^(0:degree), each = nrow(q))
  q <- q / q[, degree + 1L]
  stable <- !is.na(q[, 1])
  while (degree > 0L) {
    k <- q[, 1]
    stable <- stable & abs(k) < 1
    k[!stable] <- 0
    q <- (q[, 1L + seq_len(degree), drop = FALSE] - k * q[, degree:1, drop = FALSE]) /
      (1 - k^2)
    degree <- degree - 1L
  }
  stable
}
median_ms <- function(run) {
  stats::median(replicate(5, system.time(for (i in 1:10) run())[["elapsed"]] / 10)) * 1000
}

set.seed(5)
cat("| period | structure | forecastable | settled by the closed form | same answers | recursion alone (ms) | with the closed form (ms) | ratio |\n")
cat("|---:|---|---:|---:|---|---:|---:|---:|\n")
for (m in c(12L, 52L, 168L, 336L)) {
  prior <- default_prior(m)
  shapes <- ns$prior_shapes(prior)
  for (code in c("ANA", "AAA", "AAdA", "ADA")) {
    structure <- ns$model_structure(code, m)
    unit <- matrix(stats::runif(512 * 4), 512, 4)
    params <- ns$z_to_params(ns$prior_draws_z(unit, structure, shapes), structure,
                             prior$phi_range)
    before <- recursion_only(params, structure)
    after <- ns$forecastable(params, structure)
    # The closed form is tried on every seasonal structure but AAA's.
    settled <- if (code == "AAA") rep(FALSE, nrow(params))
               else ns$surely_forecastable(params, structure)
    before_ms <- median_ms(function() recursion_only(params, structure))
    after_ms <- median_ms(function() ns$forecastable(params, structure))
    cat(sprintf("| %d | %s | %.2f | %.2f | %s | %.2f | %.2f | %.2f |\n", m, code, mean(before),
                mean(settled), identical(before, after), before_ms, after_ms,
                after_ms / before_ms))
  }
}
