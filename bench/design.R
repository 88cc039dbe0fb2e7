# Benchmark of the batch design builder against the plain-R route of building
# each draw's n x p design matrix and taking crossprod.
#
# Model: level, undamped slope and a 12-month season on AirPassengers
# (n = 144, p = 14), 10,000 parameter draws.  The R route is timed on a subset
# of the draws and scaled, so the whole run takes well under a minute.
#
# Run with `Rscript bench/design.R` once Quorvial is installed.
library(Quorvial)
build_design_and_c_batch <- Quorvial:::build_design_and_c_batch

draws <- 10000L
r_route_draws <- 1000L
repeats <- 5L
period <- 12L
y <- as.numeric(AirPassengers)
n <- length(y)

set.seed(2024)
params <- cbind(alpha = runif(draws, 0.05, 0.5),
                beta = runif(draws, 0.01, 0.2),
                gamma = runif(draws, 0.01, 0.3))

# One draw: run the recursion on coefficient vectors, store every design row
# and offset, then reduce the stored design with crossprod.
design_in_r <- function(y, param_row, m) {
  alpha <- param_row[[1]]
  beta <- param_row[[2]]
  gamma <- param_row[[3]]
  n <- length(y)
  p <- 2 + m
  design <- matrix(0, n, p)
  offset <- numeric(n)
  level <- replace(numeric(p), 1, 1)
  slope <- replace(numeric(p), 2, 1)
  season <- diag(p)[-(1:2), , drop = FALSE]  # row r: seasonal state of phase r
  level_const <- 0
  slope_const <- 0
  season_const <- numeric(m)
  for (t in seq_len(n)) {
    r <- (t - 1) %% m + 1
    before_error <- level + slope
    level_const <- level_const + slope_const
    x <- before_error + season[r, ]
    offset[t] <- level_const + season_const[r]
    design[t, ] <- x
    z <- y[t] - offset[t]
    level <- before_error - alpha * x
    level_const <- level_const + alpha * z
    slope <- slope - beta * x
    slope_const <- slope_const + beta * z
    season[r, ] <- season[r, ] - gamma * x
    season_const[r] <- season_const[r] + gamma * z
  }
  adjusted <- y - offset
  next_use <- (n + seq_len(m) - 1) %% m + 1
  list(XtX = crossprod(design), Xty = crossprod(design, adjusted),
       yty = sum(adjusted^2),
       final_coef = cbind(level, slope, t(season[next_use, , drop = FALSE])),
       final_const = c(level_const, slope_const, season_const[next_use]))
}

time_kernel <- function(keep_final) {
  seconds <- replicate(repeats, system.time(
    build_design_and_c_batch(y, TRUE, TRUE, FALSE, period, params, keep_final)
  )[["elapsed"]])
  stats::median(seconds)
}

# Warm up once, and check that both routes compute the same thing.
kernel <- build_design_and_c_batch(y, TRUE, TRUE, FALSE, period,
                                   params[seq_len(3), , drop = FALSE], TRUE)
for (i in seq_len(3)) {
  reference <- design_in_r(y, params[i, ], period)
  stopifnot(
    isTRUE(all.equal(kernel$XtX[, , i], reference$XtX)),
    isTRUE(all.equal(kernel$Xty[, i], drop(reference$Xty))),
    isTRUE(all.equal(kernel$final_coef[, , i], unname(reference$final_coef))),
    isTRUE(all.equal(kernel$final_const[, i], reference$final_const))
  )
}

kernel_seconds <- time_kernel(keep_final = TRUE)
kernel_sums_only_seconds <- time_kernel(keep_final = FALSE)
r_seconds <- system.time(
  for (i in seq_len(r_route_draws)) {
    design_in_r(y, params[i, ], period)
  }
)[["elapsed"]]

per_draw <- kernel_seconds / draws
per_draw_sums_only <- kernel_sums_only_seconds / draws
r_per_draw <- r_seconds / r_route_draws
ratio <- r_per_draw / per_draw

cat(sprintf("build_design_and_c_batch: trend + season, m = %d, n = %d, D = %d, p = %d\n",
            period, n, draws, 2L + period))
cat(sprintf("  whole batch (keep_final = TRUE): %.3f s (median of %d)\n",
            kernel_seconds, repeats))
cat(sprintf("  time per draw:                   %.2f us\n", per_draw * 1e6))
cat(sprintf("  time per draw per observation:   %.3f us (target < 2)\n",
            per_draw / n * 1e6))
cat(sprintf("  time per draw, keep_final = FALSE: %.2f us\n",
            per_draw_sums_only * 1e6))
cat(sprintf("plain R design + crossprod: %.1f us per draw (%d draws timed)\n",
            r_per_draw * 1e6, r_route_draws))
cat(sprintf("  estimated for all %d draws: %.1f s\n", draws, r_per_draw * draws))
cat(sprintf("speed-up over the R route: %.0fx (target >= 50)\n", ratio))
