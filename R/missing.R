# Series with missing values. At an unobserved time the states move by the
# model's transition alone, with no innovation, and the time adds nothing to
# the regression of the initial states, so the evidence counts the observed
# values only. The native kernels let a missing value propagate, so this path
# runs the recursion in R, advancing all draws together one time step at a
# time, and hands its statistics to the native scoring kernels unchanged.

# The statistics that build_design_and_c_batch() returns ("XtX", "Xty", "yty"
# and, with `keep_final`, "final_coef" and "final_const", in its layout), for
# a series with missing values. Coefficients of x0 are p x draws matrices, one
# column per draw; each seasonal phase has its own matrix, so a step touches
# one phase instead of shifting the block. The Gram sums are kept as p^2 x
# draws matrices and updated by one outer product per step.
build_design_missing <- function(y, trend, seasonal, damped, period, params,
                                 keep_final) {
  n <- length(y)
  draws <- nrow(params)
  m <- if (seasonal) as.integer(period) else 0L
  first_season <- 1L + trend
  p <- first_season + m
  smoothing <- draw_parameters(params, trend, damped, seasonal)
  # The per-draw parameters laid over the p rows of a coefficient matrix.
  spread <- function(value) matrix(rep(value, each = p), p, draws)
  alpha_p <- spread(smoothing$alpha)
  beta_p <- spread(smoothing$beta)
  phi_p <- spread(smoothing$phi)
  gamma_p <- spread(smoothing$gamma)

  unit <- function(k) {
    coef <- matrix(0, p, draws)
    coef[k, ] <- 1
    coef
  }
  level_coef <- unit(1L)
  slope_coef <- if (trend) unit(2L) else matrix(0, p, draws)
  season_coef <- lapply(seq_len(m), function(r) unit(first_season + r))
  level_const <- slope_const <- sum_sq <- numeric(draws)
  season_const <- matrix(0, m, draws)
  gram <- matrix(0, p * p, draws)
  cross <- matrix(0, p, draws)
  row_of <- rep(seq_len(p), times = p)
  col_of <- rep(seq_len(p), each = p)

  for (t in seq_len(n)) {
    if (trend) {
      pre_error <- level_coef + phi_p * slope_coef
      level_const <- level_const + smoothing$phi * slope_const
    } else {
      pre_error <- level_coef
    }
    if (is.na(y[t])) {
      level_coef <- pre_error
      if (trend) {
        slope_coef <- phi_p * slope_coef
        slope_const <- smoothing$phi * slope_const
      }
      next
    }
    if (seasonal) {
      r <- (t - 1L) %% m + 1L
      x <- pre_error + season_coef[[r]]
      offset <- level_const + season_const[r, ]
    } else {
      x <- pre_error
      offset <- level_const
    }
    z <- y[t] - offset
    gram <- gram + x[row_of, , drop = FALSE] * x[col_of, , drop = FALSE]
    sum_sq <- sum_sq + z * z
    level_const <- level_const + smoothing$alpha * z
    cross <- cross + rep(z, each = p) * x
    level_coef <- pre_error - alpha_p * x
    if (trend) {
      slope_coef <- phi_p * slope_coef - beta_p * x
      slope_const <- smoothing$phi * slope_const + smoothing$beta * z
    }
    if (seasonal) {
      season_coef[[r]] <- season_coef[[r]] - gamma_p * x
      season_const[r, ] <- season_const[r, ] + smoothing$gamma * z
    }
  }

  result <- list(XtX = array(gram, c(p, p, draws)), Xty = cross,
                 yty = matrix(sum_sq, draws, 1L))
  if (keep_final) {
    # Final seasonal slot k is the phase that the k-th value after the sample uses.
    phases <- (n + seq_len(m) - 1L) %% m + 1L
    columns <- c(list(level_coef), if (trend) list(slope_coef), season_coef[phases])
    result$final_coef <- aperm(array(unlist(columns), c(p, draws, p)), c(1L, 3L, 2L))
    result$final_const <- unname(rbind(level_const, if (trend) slope_const,
                                       season_const[phases, , drop = FALSE]))
  }
  result
}

# One-step predictions of many runs of the recursion, a runs x n matrix: each
# run (a row) has its initial states `init` (seasonal block in next-use order)
# and its row of `params`. At the missing times the states move by the
# transition alone.
predictions_missing <- function(y, structure, init, params) {
  smoothing <- draw_parameters(params, structure$trend, structure$damped,
                               structure$seasonal)
  trend <- structure$trend
  runs <- nrow(init)
  level <- init[, 1]
  slope <- if (trend) init[, 2] else rep(0, runs)
  # Without a season the effect is a constant 0.
  season <- if (structure$seasonal) init[, -seq_len(1L + trend), drop = FALSE]
            else matrix(0, runs, 1L)
  predictions <- matrix(0, runs, length(y))
  for (t in seq_along(y)) {
    prediction <- level + smoothing$phi * slope + season[, 1]
    predictions[, t] <- prediction
    error <- if (is.na(y[t])) 0 else y[t] - prediction
    level <- level + smoothing$phi * slope + smoothing$alpha * error
    slope <- smoothing$phi * slope + smoothing$beta * error
    season <- cbind(season[, -1L, drop = FALSE], season[, 1] + smoothing$gamma * error)
  }
  predictions
}
