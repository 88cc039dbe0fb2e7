# Speed of the batched kernels against plain routes to the same numbers.
#
#   Rscript bench/kernels.R        (from the package root, Quorvial installed)
#
# Three comparisons, each timed within this one run and checked for equal
# results before its ratio is reported:
#   1. design builder + marginal likelihood against a Kalman filter (KFAS, and
#      FKF when installed) whose prediction errors are turned into the same
#      Student-t marginal likelihood, for the additive trend + seasonal model
#      (m = 12, n = 144);
#   2. the residual filter against plain R loops;
#   3. the Student-t mixture quantiles against uniroot();
#   4. the design builder, marginal likelihood and mixture quantiles against
#      the build before (section 4), with their GFLOP/s.
# Writes bench/results/kernels.md and prints the same table.

suppressPackageStartupMessages({
  library(Quorvial)
  library(KFAS)
})
# FKF is a second, leaner Kalman filter peer, used when installed.
has_fkf <- requireNamespace("FKF", quietly = TRUE)

set.seed(20261231)
draws <- 10000L
kalman_draws <- 300L
period <- 12L

# Log air passengers: monthly, n = 144, trend and season.
y <- as.numeric(log(AirPassengers))
n <- length(y)
p <- 2L + period

# Smoothing parameters inside the usual region of the additive model.
alpha <- runif(draws, 0.05, 0.7)
params <- cbind(
  alpha = alpha,
  beta = alpha * runif(draws, 0, 0.2),
  gamma = (1 - alpha) * runif(draws, 0, 0.4)
)

# Prior of the initial states (seasonal block in next-use order: slot k is
# the effect of observation k + 1) and of the error variance.
first_year <- y[seq_len(period)]
prior_mean <- c(mean(first_year), 0, first_year - mean(first_year))
prior_cov <- diag(c(10, 0.1, rep(1, period)))
prior_df <- 3
prior_scale <- prior_df * var(diff(y, lag = period))

median_seconds <- function(fun, iterations) {
  timing <- bench::mark(fun(), iterations = iterations, check = FALSE,
                        memory = FALSE, filter_gc = FALSE)
  as.numeric(timing$median)
}

# Student-t marginal likelihood from prediction errors v and their variances
# f (in units of sigma^2), with sigma^2 ~ inverse-gamma(a / 2, b / 2)
# integrated out.
student_t_log_marginal <- function(v, f, a, b) {
  n <- length(v)
  lgamma((a + n) / 2) - lgamma(a / 2) - n / 2 * log(pi * b) -
    sum(log(f)) / 2 - (a + n) / 2 * log1p(sum(v^2 / f) / b)
}

# ---- 1. Design + marginal likelihood against the Kalman filter -------------

kernel_log_marginal <- function(params, keep_final = FALSE, posterior = FALSE) {
  design <- Quorvial:::build_design_and_c_batch(y, TRUE, TRUE, FALSE, period,
                                                params, keep_final)
  Quorvial:::marginal_likelihood_rb(design$XtX, design$Xty,
                                    as.numeric(design$yty), prior_mean,
                                    prior_cov, prior_df, prior_scale, n,
                                    posterior)$log_marginal_lik[, 1]
}

# Innovations form x_t = F x_{t-1} + g e_t, y_t = w' x_{t-1} + e_t, written
# for the filter with the current error carried in the state:
# state (x_{t-1}, e_t), observation without noise, one unit-variance
# disturbance that becomes the next error.
kalman_template <- function() {
  transition <- matrix(0, p + 1, p + 1)
  transition[1, 1:2] <- 1
  transition[2, 2] <- 1
  seasonal <- 3:p
  transition[cbind(seasonal[-period], seasonal[-1])] <- 1
  transition[seasonal[period], seasonal[1]] <- 1
  observation <- matrix(c(1, 1, 1, rep(0, period - 1), 1), 1)
  initial_cov <- matrix(0, p + 1, p + 1)
  initial_cov[1:p, 1:p] <- prior_cov
  initial_cov[p + 1, p + 1] <- 1
  SSModel(y ~ -1 + SSMcustom(
    Z = observation, T = transition, R = matrix(c(rep(0, p), 1)),
    Q = matrix(1), a1 = c(prior_mean, 0), P1 = initial_cov,
    P1inf = matrix(0, p + 1, p + 1)
  ), H = matrix(0))
}

kalman_log_marginal <- function(params, model = kalman_template()) {
  error_column <- p + 1
  vapply(seq_len(nrow(params)), function(i) {
    model$T[1, error_column, 1] <- params[i, "alpha"]
    model$T[2, error_column, 1] <- params[i, "beta"]
    model$T[p, error_column, 1] <- params[i, "gamma"]
    filtered <- KFS(model, filtering = "state", smoothing = "none",
                    simplify = FALSE)
    student_t_log_marginal(filtered$v[, 1], filtered$F[1, ], prior_df,
                           prior_scale)
  }, numeric(1))
}

# The same filter with FKF: its a0 and P0 are the moments of the first
# state, as a1 and P1 in KFAS.
fkf_log_marginal <- function(params, model = kalman_template()) {
  transition <- model$T[, , 1]
  error_column <- p + 1
  noise <- matrix(0, p + 1, p + 1)
  noise[p + 1, p + 1] <- 1
  vapply(seq_len(nrow(params)), function(i) {
    transition[1, error_column] <- params[i, "alpha"]
    transition[2, error_column] <- params[i, "beta"]
    transition[p, error_column] <- params[i, "gamma"]
    filtered <- FKF::fkf(a0 = model$a1[, 1], P0 = model$P1,
                         dt = matrix(0, p + 1), ct = matrix(0), Tt = transition,
                         Zt = matrix(model$Z[, , 1], 1), HHt = noise,
                         GGt = matrix(0), yt = matrix(y, 1))
    student_t_log_marginal(filtered$vt[1, ], filtered$Ft[1, 1, ], prior_df,
                           prior_scale)
  }, numeric(1))
}

kalman_rows <- seq_len(kalman_draws)
kernel_lml <- kernel_log_marginal(params)
kalman_lml <- kalman_log_marginal(params[kalman_rows, , drop = FALSE])
lml_diff <- max(abs(kernel_lml[kalman_rows] - kalman_lml))
if (has_fkf) {
  fkf_lml <- fkf_log_marginal(params[kalman_rows, , drop = FALSE])
  fkf_diff <- max(abs(kernel_lml[kalman_rows] - fkf_lml))
}

kernel_time <- median_seconds(function() kernel_log_marginal(params), 5)
kernel_full_time <- median_seconds(
  function() kernel_log_marginal(params, keep_final = TRUE, posterior = TRUE), 5
)
kalman_time <- median_seconds(
  function() kalman_log_marginal(params[kalman_rows, , drop = FALSE]), 3
)
if (has_fkf) {
  fkf_time <- median_seconds(
    function() fkf_log_marginal(params[kalman_rows, , drop = FALSE]), 3
  )
}

# ---- 2. Residual filter against plain R loops -------------------------------

# ets_residuals takes the seasonal block newest-first.
init_states <- matrix(c(prior_mean[1:2], rev(prior_mean[-(1:2)])), draws, p,
                      byrow = TRUE)

filter_kernel <- function() {
  Quorvial:::ets_residuals(y, TRUE, TRUE, FALSE, period, init_states, params,
                           TRUE)
}

# The recursion as an R programmer would vectorise it: a loop over time,
# all draws at once.
filter_vectorised <- function() {
  level <- init_states[, 1]
  slope <- init_states[, 2]
  season <- init_states[, p:3, drop = FALSE]   # next-use order
  rss <- numeric(draws)
  residuals <- matrix(0, draws, n)
  for (t in seq_len(n)) {
    slot <- (t - 1) %% period + 1
    e <- y[t] - (level + slope + season[, slot])
    residuals[, t] <- e
    rss <- rss + e * e
    level <- level + slope + params[, "alpha"] * e
    slope <- slope + params[, "beta"] * e
    season[, slot] <- season[, slot] + params[, "gamma"] * e
  }
  list(RSS = rss, residuals = residuals)
}

# The same recursion one draw and one time step at a time: the plain-R
# recursion that the tests compare the kernels with.
source("tests/testthat/helper-models.R")
filter_scalar_rows <- seq_len(200L)
filter_scalar <- function(rows = filter_scalar_rows) {
  vapply(rows, function(d) {
    run <- reference_recursion(
      c(init_states[d, 1:2], init_states[d, p:3]), alpha = params[d, "alpha"],
      beta = params[d, "beta"], gamma = params[d, "gamma"], trend = TRUE,
      seasonal = TRUE, y = y)
    sum(run$errors^2)
  }, 0)
}

filtered <- filter_kernel()
vectorised <- filter_vectorised()
filter_diff <- max(abs(filtered$residuals - vectorised$residuals),
                   abs(filtered$RSS[, 1] - vectorised$RSS))
filter_scalar_diff <- max(abs(filtered$RSS[filter_scalar_rows, 1] - filter_scalar()))

filter_time <- median_seconds(filter_kernel, 5)
filter_vectorised_time <- median_seconds(filter_vectorised, 5)
filter_scalar_time <- median_seconds(filter_scalar, 3)

# ---- 3. Mixture quantiles against uniroot -----------------------------------

components <- 2000L
horizons <- 18L
probs <- c(0.025, 0.1, 0.5, 0.9, 0.975)
mix_df <- prior_df + n
weights <- rexp(components)
location <- outer(rnorm(components, 0, 0.05), seq_len(horizons), "+")
scale <- outer(exp(rnorm(components, log(0.04), 0.3)), sqrt(seq_len(horizons)))
tol <- 1e-10

quantiles_kernel <- function() {
  Quorvial:::t_mixture_quantiles(weights, location, scale, mix_df, probs, tol)
}

quantiles_uniroot <- function() {
  wn <- weights / sum(weights)
  t(vapply(seq_len(horizons), function(h) {
    vapply(probs, function(prob) {
      ends <- range(location[, h] + scale[, h] * qt(prob, mix_df))
      cdf_gap <- function(x) sum(wn * pt((x - location[, h]) / scale[, h], mix_df)) - prob
      uniroot(cdf_gap, ends, tol = tol * sum(wn * scale[, h]))$root
    }, numeric(1))
  }, numeric(length(probs))))
}

quantile_scale <- colSums(weights / sum(weights) * scale)
quantile_diff <- max(abs(quantiles_kernel() - quantiles_uniroot()) / quantile_scale)

quantiles_time <- median_seconds(quantiles_kernel, 10)
quantiles_uniroot_time <- median_seconds(quantiles_uniroot, 3)

# ---- 4. Before and after: the build before the marginal likelihood's lanes --
#
# The build before is installed into its own library (for example
# `git worktree add /tmp/kbase d5dc6a0 && R CMD INSTALL -l /tmp/kbaselib /tmp/kbase`)
# named by QUORVIAL_BASELINE_LIB; each build is timed in its own R process,
# in this one run, on the same inputs.  Skipped when no such library exists.

baseline_lib <- Sys.getenv("QUORVIAL_BASELINE_LIB", "/tmp/kbaselib")
has_baseline <- dir.exists(file.path(baseline_lib, "Quorvial"))

# Floating-point operations of the marginal likelihood per draw of state
# length p, as the kernel carries them out (square roots, divisions and
# logarithms count one each, absolute values and comparisons none).
ml_flops <- function(p, posterior) {
  k <- seq_len(p) - 1
  cholesky <- sum(2 + (p - k - 1) + (p - k - 1) * (p - k))
  inverse <- sum(vapply(k, function(j) {
    later <- seq_len(p - j - 1) + j
    2 + sum(2 * (p - later - 1) + 1) + (p - j - 1)
  }, 0))
  scores <- p * (p + 1) / 2 +        # P = Q0 + A
    2 * p^2 +                        # A m0
    cholesky +
    2 * p + 1 +                      # log-determinant
    5 * p + 3 +                      # q and r
    p * (p + 1) + 2 * p^2 + 2 +      # bound on the condition number
    p^2 + 2 * p +                    # z = L^-1 r and z'z
    8                                # the score
  scores + if (posterior) p + 2 * p^2 + inverse else 0  # mu, L^-1
}

# Timings of one build, in a child R process; `widths` are the lane-width
# caps to time the lane kernels at (the build before has no lanes in the
# marginal likelihood and ignores them there).
time_build <- function(lib, widths) {
  child <- tempfile(fileext = ".R")
  result <- tempfile(fileext = ".rds")
  writeLines(c(
    sprintf("library(Quorvial, lib.loc = %s)", deparse(lib)),
    sprintf("widths <- %s", deparse(widths)),
    "med <- function(f, it) as.numeric(bench::mark(f(), iterations = it, check = FALSE, memory = FALSE, filter_gc = FALSE)$median)",
    "at_widths <- function(f, it) sapply(widths, function(w) { options(quorvial.lane_width = w); on.exit(options(quorvial.lane_width = NULL)); med(f, it) })",
    "setup <- function(period, y) {",
    "  set.seed(512); draws <- 512L; n <- length(y)",
    "  alpha <- runif(draws, 0.05, 0.7)",
    "  params <- cbind(alpha, alpha * runif(draws, 0, 0.2), (1 - alpha) * runif(draws, 0, 0.4))",
    "  first_year <- y[seq_len(period)]",
    "  prior_mean <- c(mean(first_year), 0, first_year - mean(first_year))",
    "  prior_cov <- diag(c(10, 0.1, rep(1, period)))",
    "  d <- Quorvial:::build_design_and_c_batch(y, TRUE, TRUE, FALSE, period, params, FALSE)",
    "  ml <- function(post) Quorvial:::marginal_likelihood_rb(d$XtX, d$Xty, as.numeric(d$yty), prior_mean, prior_cov, 3, 0.01, n, post)",
    "  list(y = y, n = n, period = period, params = params, ml = ml)",
    "}",
    "air <- setup(12L, as.numeric(log(AirPassengers)))",
    "set.seed(7); weekly <- setup(52L, 5 + sin(2 * pi * (1:312) / 52) + cumsum(rnorm(312, 0, 0.05)))",
    "design <- at_widths(function() Quorvial:::build_design_and_c_batch(air$y, TRUE, TRUE, FALSE, air$period, air$params, FALSE), 200)",
    "ml_score <- at_widths(function() air$ml(FALSE), 200)",
    "ml_post <- at_widths(function() air$ml(TRUE), 200)",
    "ml54_post <- at_widths(function() weekly$ml(TRUE), 20)",
    "K <- 2000L; H <- 18L; probs <- c(0.025, 0.1, 0.5, 0.9, 0.975)",
    "w <- rexp(K); loc <- outer(rnorm(K, 0, 0.05), seq_len(H), '+')",
    "sc <- outer(exp(rnorm(K, log(0.04), 0.3)), sqrt(seq_len(H)))",
    "quant <- med(function() Quorvial:::t_mixture_quantiles(w, loc, sc, 147, probs, 1e-10), 30)",
    "saveRDS(list(design = design, ml_score = ml_score, ml_post = ml_post, ml54_post = ml54_post, quant = quant,",
    "             lml = air$ml(TRUE), lml54 = weekly$ml(TRUE), q = Quorvial:::t_mixture_quantiles(w, loc, sc, 147, probs, 1e-10)),",
    sprintf("        %s)", deparse(result))
  ), child)
  status <- system2(file.path(R.home("bin"), "Rscript"), child)
  stopifnot(status == 0)
  readRDS(result)
}

# Largest difference between two results of the marginal likelihood,
# relative to the largest magnitude of each output (non-finite entries
# must match).
largest_relative_gap <- function(a, b) {
  max(vapply(names(b), function(key) {
    x <- a[[key]]; y <- b[[key]]
    finite <- is.finite(y)
    if (!identical(finite, is.finite(x))) return(Inf)
    if (!any(finite)) return(0)
    max(abs(x[finite] - y[finite])) / max(abs(y[finite]))
  }, 0))
}

if (has_baseline) {
  widths <- c(1, 2, 4, 8)
  timings <- c("design", "ml_score", "ml_post", "ml54_post", "quant")
  # The builds take turns, three times, and each keeps its fastest timings,
  # so that a busy moment of the shared machine does not decide the ratio.
  faster <- function(first, second) {
    first[timings] <- Map(pmin, first[timings], second[timings])
    first
  }
  after_lib <- dirname(find.package("Quorvial"))
  before <- time_build(baseline_lib, 8)
  after <- time_build(after_lib, widths)
  for (turn in 2:3) {
    before <- faster(before, time_build(baseline_lib, 8))
    after <- faster(after, time_build(after_lib, widths))
  }
  mhz <- suppressWarnings(as.numeric(sub(".*: ", "", grep("^cpu MHz", readLines("/proc/cpuinfo"), value = TRUE)[1])))
  # Peak of one core at the nominal clock: two 512-bit pipes for multiplies
  # and two for adds (or two fused multiply-add pipes), 8 doubles each.
  peak <- mhz * 1e6 * 4 * 8
  # Flops of one step of one draw of the design builder with trend and
  # season (p = 14): the rank-one update of the upper triangle, p (p + 1),
  # twelve length-p vector operations and 13 scalar ones.
  design_flops <- 512 * n * (p * (p + 1) + 12 * p + 13)
  rate <- function(flops, seconds) flops / seconds / 1e9
  share <- function(gflops) sprintf("%.1f%%", 100 * gflops * 1e9 / peak)
  kernels <- list(
    list(key = "design", label = sprintf("design builder, D = 512, trend + season, n = %d, p = %d", n, p),
         flops = design_flops),
    list(key = "ml_score", label = "marginal likelihood, D = 512, p = 14, scores only",
         flops = 512 * ml_flops(14, FALSE)),
    list(key = "ml_post", label = "marginal likelihood, D = 512, p = 14, with posterior",
         flops = 512 * ml_flops(14, TRUE)),
    list(key = "ml54_post", label = "marginal likelihood, D = 512, p = 54, with posterior",
         flops = 512 * ml_flops(54, TRUE)),
    list(key = "quant", label = "mixture quantiles, K = 2000, H = 18, 5 probabilities", flops = NA)
  )
  ba_rows <- vapply(kernels, function(k) {
    b <- before[[k$key]]; a <- after[[k$key]]
    lanes <- if (length(a) > 1) sprintf(" (%s lanes: %s)", paste(widths, collapse = "/"),
                                        paste(sprintf("%.1f", a * 1e6), collapse = "/")) else ""
    flops <- if (is.na(k$flops)) "" else
      sprintf("%.2f (%s) | %.2f (%s)", rate(k$flops, b), share(rate(k$flops, b)),
              rate(k$flops, min(a)), share(rate(k$flops, min(a))))
    sprintf("| %s | %.1f | %.1f%s | %.2fx | %s |", k$label, b * 1e6, min(a) * 1e6, lanes,
            b / min(a), if (nzchar(flops)) flops else "| ")
  }, "")
  ba_notes <- c(
    "",
    sprintf("GFLOP/s per core (share of one core's peak of %.0f GFLOP/s: %.0f MHz x 2 pipes x 2 operations x 8 doubles); the flops are those the kernels carry out (design builder: %d per step per draw; marginal likelihood: %.0f per draw at p = 14 for the scores, %.0f with the posterior, %.0f at p = 54 with the posterior).",
            peak / 1e9, mhz, p * (p + 1) + 12 * p + 13, ml_flops(14, FALSE), ml_flops(14, TRUE),
            ml_flops(54, TRUE)),
    sprintf("Marginal likelihood (with posterior) of the two builds: largest difference relative to each output's largest magnitude %.1e at p = 14 and %.1e at p = 54 (the tests hold it to 1e-12); mixture quantiles bit for bit identical: %s.",
            largest_relative_gap(after$lml, before$lml), largest_relative_gap(after$lml54, before$lml54),
            identical(before$q, after$q)),
    "Each build timed in its own R process in this run, the two taking turns three times (the fastest of three medians of bench::mark each); the build before is main at d5dc6a0 (marginal likelihood one draw at a time)."
  )
  ba_report <- c("", "## Before and after (same inputs, one run)", "",
                 "| kernel | before (us) | after (us) | speed-up | before GFLOP/s (of peak) | after GFLOP/s (of peak) |",
                 "|---|---:|---:|---:|---:|---:|",
                 ba_rows, ba_notes)
} else {
  ba_report <- c("", "## Before and after", "",
                 "Skipped: no build before in QUORVIAL_BASELINE_LIB.")
}

# ---- Report -----------------------------------------------------------------

micro <- function(seconds) sprintf("%.2f", seconds * 1e6)
per_draw_row <- function(what, workload, ours, ours_units, peer, peer_name,
                         peer_units, max_diff) {
  ours_unit <- ours / ours_units
  peer_unit <- peer / peer_units
  data.frame(
    kernel = what, workload = workload,
    quorvial_us = micro(ours_unit), peer = peer_name,
    peer_us = micro(peer_unit),
    ratio = sprintf("%.0fx", peer_unit / ours_unit),
    max_abs_diff = sprintf("%.1e", max_diff)
  )
}

lml_tol <- 1e-6
rows <- rbind(
  per_draw_row("design + marginal likelihood (per draw)",
               sprintf("trend + season, m = 12, n = 144, D = %d", draws),
               kernel_time, draws, kalman_time, "KFAS::KFS Kalman filter + closed form",
               kalman_draws, lml_diff),
  per_draw_row("design (with final map) + marginal likelihood (with posterior)",
               sprintf("same, D = %d", draws),
               kernel_full_time, draws, kalman_time, "KFAS::KFS Kalman filter + closed form",
               kalman_draws, lml_diff),
  if (has_fkf) {
    per_draw_row("design + marginal likelihood (per draw)",
                 sprintf("same, D = %d", draws), kernel_time, draws, fkf_time,
                 "FKF::fkf Kalman filter + closed form", kalman_draws, fkf_diff)
  },
  per_draw_row("residual filter (per draw)", sprintf("same model, D = %d", draws),
               filter_time, draws, filter_vectorised_time,
               "R loop over time, vectorised over draws", draws, filter_diff),
  per_draw_row("residual filter (per draw)", sprintf("same model, D = %d", draws),
               filter_time, draws, filter_scalar_time,
               "R loop over draws and time", length(filter_scalar_rows),
               filter_scalar_diff),
  per_draw_row("mixture quantiles (per quantile)",
               sprintf("K = %d, H = %d, %d probabilities", components, horizons,
                       length(probs)),
               quantiles_time, horizons * length(probs), quantiles_uniroot_time,
               "uniroot on the mixture cdf (pt)", horizons * length(probs),
               quantile_diff)
)

header <- c("| kernel | workload | Quorvial (us) | peer | peer (us) | speed-up | max abs diff |",
            "|---|---|---:|---|---:|---:|---:|")
body <- sprintf("| %s | %s | %s | %s | %s | %s | %s |", rows$kernel,
                rows$workload, rows$quorvial_us, rows$peer, rows$peer_us,
                rows$ratio, rows$max_abs_diff)
# The target is judged against the faster of the Kalman peers.
peer_time <- if (has_fkf) min(kalman_time, fkf_time) else kalman_time
peer_diff <- if (has_fkf) max(lml_diff, fkf_diff) else lml_diff
ratio <- (peer_time / kalman_draws) / (kernel_time / draws)
notes <- c(
  "",
  sprintf("Kalman routes timed on the first %d draws and scaled per draw; their log marginal likelihoods agree with the kernels' to %.1e (check at %g: %s).",
          kalman_draws, peer_diff, lml_tol, if (peer_diff <= lml_tol) "pass" else "FAIL"),
  sprintf("Target: design + marginal likelihood at least 20x faster per draw than the faster Kalman route: %.0fx, %s.",
          ratio, if (ratio >= 20 && peer_diff <= lml_tol) "met" else "not met"),
  "The scalar R loop is timed on 200 draws (RSS compared); the mixture quantile difference is relative to the mixture's mean scale (tol = 1e-10).",
  sprintf("Medians of repeated calls, timed with bench::mark in one run; R %s, %s; machine shared with other jobs.",
          getRversion(), R.version$platform),
  "Reproduce: `make bench` (or `Rscript bench/kernels.R` from the package root with Quorvial installed)."
)
report <- c("# Kernel speed against peers", "", header, body, notes, ba_report)
dir.create("bench/results", showWarnings = FALSE, recursive = TRUE)
writeLines(report, "bench/results/kernels.md")
writeLines(report)
