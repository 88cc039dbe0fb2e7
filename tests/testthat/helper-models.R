# Fixtures shared by the tests and the benchmarks (bench/ sources this file).

# The six model settings, one row each, named by model code: slope off / on /
# damped, crossed with season off / on.
model_settings <- data.frame(
  code = c("ANN", "AAN", "AAdN", "ANA", "AAA", "AAdA"),
  slope = rep(c("none", "plain", "damped"), 2),
  trend = rep(c(FALSE, TRUE, TRUE), 2),
  damped = rep(c(FALSE, FALSE, TRUE), 2),
  seasonal = rep(c(FALSE, TRUE), each = 3),
  stringsAsFactors = FALSE
)
rownames(model_settings) <- model_settings$code

setting_label <- function(setting) {
  sprintf("slope %s, %s", setting$slope,
          if (setting$seasonal) "seasonal" else "no season")
}

# Parameter matrix with the columns alpha, beta, phi, gamma that the settings
# call for, drawn inside the usual stable region.
random_params <- function(draws, trend, seasonal, damped) {
  columns <- list(alpha = stats::runif(draws, 0.05, 0.6))
  if (trend) columns$beta <- stats::runif(draws, 0.01, 0.3)
  if (trend && damped) columns$phi <- stats::runif(draws, 0.8, 0.98)
  if (seasonal) columns$gamma <- stats::runif(draws, 0.01, 0.4)
  do.call(cbind, columns)
}

# Converts initial state vectors in next-use order (one column per draw, as
# the design builder's x0) into rows with the seasonal block newest-first, as
# the residual filter takes them.
as_filter_init <- function(x0, trend, seasonal) {
  rows <- t(x0)
  if (seasonal) {
    block <- (2 + trend):nrow(x0)
    rows[, block] <- rows[, rev(block), drop = FALSE]
  }
  rows
}

# The additive recursion for one draw, written out step by step from the
# model equations: initial states `x0` (level, slope, then the season in
# next-use order, rotated at every step, so it shares no indexing with the
# kernels' histories) and smoothing parameters `alpha`, `beta`, `phi`,
# `gamma`. Given observations `y` it filters (the errors are y minus the
# predictions); given `errors` it simulates (y is predictions plus errors).
# Returns the one-step predictions, the errors, the observations and the
# final states in next-use order.
reference_recursion <- function(x0, alpha, beta = 0, phi = 1, gamma = 0,
                                trend = FALSE, seasonal = FALSE, y = NULL,
                                errors = NULL) {
  simulating <- is.null(y)
  n <- if (simulating) length(errors) else length(y)
  if (simulating) y <- numeric(n) else errors <- numeric(n)
  level <- x0[1]
  slope <- if (trend) x0[2] else 0
  season <- if (seasonal) x0[-seq_len(1 + trend)]
  predictions <- numeric(n)
  for (t in seq_len(n)) {
    trend_part <- if (trend) phi * slope else 0
    season_part <- if (seasonal) season[1] else 0
    predictions[t] <- level + trend_part + season_part
    if (simulating) y[t] <- predictions[t] + errors[t]
    else errors[t] <- y[t] - predictions[t]
    level <- level + trend_part + alpha * errors[t]
    slope <- phi * slope + beta * errors[t]
    if (seasonal) season <- c(season[-1], season[1] + gamma * errors[t])
  }
  list(predictions = predictions, errors = errors, y = y,
       states = c(level, if (trend) slope, season))
}

# Simulates an additive exponential-smoothing model with normal errors.
simulate_ets <- function(n, alpha, beta = 0, phi = 1, gamma = 0, season = NULL,
                         level = 10, slope = 0, sigma = 1) {
  reference_recursion(c(level, slope, season), alpha, beta, phi, gamma,
                      trend = TRUE, seasonal = length(season) > 0,
                      errors = stats::rnorm(n, sd = sigma))$y
}

# Evaluates `code` with a package constant set to `value`, as the settings of
# the sampler's memory and of the forecasts are tried at other values.
with_package_value <- function(name, value, code) {
  namespace <- asNamespace("Quorvial")
  old <- get(name, envir = namespace)
  utils::assignInNamespace(name, value, namespace)
  on.exit(utils::assignInNamespace(name, old, namespace))
  code
}

# Statistics of a marginal-likelihood reference case of
# fixtures/kernel-reference.rds: the design of its series and parameters, with
# draws 2 to 5 (when present) made to fail in each way: NaN and infinite yty,
# a precision that is not positive definite, an exact fit of the prior mean.
# The exact fit has an integer design and the prior mean is a multiple of
# 1/64, so that its sums are exact in any order and S is exactly 0.
ml_reference_stats <- function(case) {
  design <- Quorvial:::build_design_and_c_batch(
    case$y, case$trend, case$seasonal, case$damped, case$period, case$params,
    FALSE)
  stats <- list(XtX = design$XtX, Xty = design$Xty, yty = as.numeric(design$yty))
  if (length(stats$yty) >= 5) {
    p <- length(case$prior_mean)
    stats$yty[2:3] <- c(NaN, Inf)
    stats$XtX[, , 4] <- -3 * diag(p)
    stats$XtX[, , 5] <- crossprod(matrix(seq_len(2 * p * p) %% 3, 2 * p, p))
    exact <- stats$XtX[, , 5] %*% case$prior_mean
    stats$Xty[, 5] <- exact
    stats$yty[5] <- sum(case$prior_mean * exact)
  }
  stats
}

# Largest difference from `reference` of each draw's part of `value` (the
# last dimension is the draw), relative to the largest magnitude of that part;
# non-finite entries must match exactly.
relative_gap <- function(value, reference) {
  if (!identical(dim(value), dim(reference))) return(Inf)
  finite <- is.finite(reference)
  if (!identical(finite, is.finite(value)) ||
      !identical(reference[!finite], value[!finite])) return(Inf)
  draws <- dim(reference)[length(dim(reference))]
  per_draw <- function(x, d) {
    if (length(dim(x)) == 3) x[, , d] else if (ncol(x) == 1) x[d, ] else x[, d]
  }
  gaps <- vapply(seq_len(draws), function(d) {
    r <- per_draw(reference, d)
    v <- per_draw(value, d)
    keep <- is.finite(r)
    if (!any(keep)) return(0)
    max(abs(v[keep] - r[keep])) / max(abs(r[keep]), .Machine$double.xmin)
  }, 0)
  max(c(0, gaps))
}
