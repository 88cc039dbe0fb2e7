# Regressors integrated exactly, alongside the initial states.
#
# For fixed smoothing parameters the residual filter is linear in the series
# and in the initial states, so the one-step errors of y - Z b from x0 are
#   r(y) - X x0 - C b,
# r(y) the residuals of y from zero initial states (the design's adjusted
# series), X the design of the initial states and C the residuals of each
# column of Z from zero initial states. (x0, b) is then one regression
# coefficient of dimension p + k on the design [X, C], and the marginal
# likelihood routine integrates it out as it does x0 alone. The final states
# of y - Z b are final_coef' x0 + final_const(y) - sum_j b_j final_const(z_j);
# carrying b as k constant states after them gives an affine map of (x0, b)
# that the final-state posterior routine takes as it is, so the forecasts get
# the joint posterior of (final states, b).
#
# The regressors are centred and scaled to unit standard deviation, so their
# coefficients are on the scale of the standardised series: a coefficient of
# one moves the series by one of its standard deviations per standard
# deviation of the regressor.

# The regressors of a fit standardised: `values` (n x k, the checked
# regressors of regressor_matrix() and the Fourier terms) centred and scaled,
# their `center` and `scale`, and the column names. A constant column is
# refused.
standardised_regressors <- function(values) {
  center <- colMeans(values)
  scale <- apply(values, 2, stats::sd)
  constant <- !(scale > 0)
  if (any(constant)) {
    stop_arg("xreg", sprintf(paste(
      "has a constant column (%s): the level of the model takes its place,",
      "leave it out."), colnames(values)[which(constant)[1]]))
  }
  list(values = sweep(sweep(values, 2, center), 2, scale, `/`), center = center,
       scale = scale, names = colnames(values))
}

# A numeric matrix of regressors with column names ("xreg1", ... where none
# are given; logical columns count as 0 and 1); missing or infinite values
# are refused.
regressor_matrix <- function(xreg, arg) {
  if (is.data.frame(xreg)) xreg <- as.matrix(xreg)
  if (is.logical(xreg)) storage.mode(xreg) <- "double"
  if (!is.numeric(xreg) || length(xreg) == 0L ||
      (!is.null(dim(xreg)) && length(dim(xreg)) != 2L)) {
    stop_arg(arg, "must be a numeric vector or matrix, one row per observation.")
  }
  values <- matrix(as.numeric(xreg), NROW(xreg))
  if (!all(is.finite(values))) {
    stop_arg(arg, "must hold finite values only: missing values are not supported.")
  }
  names <- colnames(xreg)
  if (is.null(names)) {
    names <- if (ncol(values) == 1L) "xreg" else paste0("xreg", seq_len(ncol(values)))
  }
  colnames(values) <- names
  values
}

# The prior of (x0, b): the states' prior with the coefficients, independent
# of them, normal with mean 0 and variance `coef_var` times sigma^2.
regression_prior <- function(model_prior, k, coef_var) {
  p <- length(model_prior$mean)
  cov <- matrix(0, p + k, p + k)
  cov[seq_len(p), seq_len(p)] <- model_prior$cov
  cov[p + seq_len(k), p + seq_len(k)] <- diag(coef_var, k)
  model_prior$mean <- c(model_prior$mean, numeric(k))
  model_prior$cov <- cov
  model_prior
}

# Prior variance of the standardised coefficients in units of sigma^2: the
# inverse of the prior's squared guess of sigma, so that a coefficient's
# prior standard deviation is about one standard deviation of the series.
regression_coef_var <- function(model_prior) {
  model_prior$df / model_prior$sigma_sum_squares
}

# The design of (x0, b) in the layout of the native builder, for the
# standardised series `y` and regressors `regressors` (n x k): "XtX"
# ((p + k) x (p + k) x D), "Xty", "yty" and, with `keep_final`, the map from
# (x0, b) to (final states, b). Draws are taken in blocks that keep the
# residual matrices of one block small.
regression_design <- function(y, structure, params, regressors, keep_final) {
  k <- ncol(regressors)
  size <- max(1, floor(regression_block_doubles / ((k + 1) * length(y))))
  in_draw_blocks(nrow(params), structure$state_length + k, function(rows) {
    regression_design_block(y, structure, params[rows, , drop = FALSE], regressors, keep_final)
  }, blocks = consecutive_blocks(nrow(params), size))
}

# Doubles of the residual matrices of one block of draws: 8 MB, which the
# per-draw cross products of regression_gram() read from the cache (at 32 MB
# a draw of 20 regressors on 1096 observations took 1.6 times as long).
regression_block_doubles <- 2^20

regression_design_block <- function(y, structure, params, regressors, keep_final) {
  p <- structure$state_length
  k <- ncol(regressors)
  draws <- nrow(params)
  q <- p + k
  design <- kernel_design(y, structure, params, keep_final)
  zero <- matrix(0, draws, p)
  columns <- lapply(seq_len(k), function(j) regressors[, j])
  # X' c(z_j) is the "Xty" of the design builder run on z_j.
  cross_design <- vapply(columns, function(z) {
    kernel_design(z, structure, params, FALSE)$Xty
  }, matrix(0, p, draws))
  # c(y) and c(z_j) of every draw, and their final states.
  filtered <- lapply(c(list(y), columns), function(series) {
    kernel_filter(series, structure, zero, params, TRUE)
  })
  gram <- regression_gram(lapply(filtered, `[[`, "residuals"))
  XtX <- array(0, c(q, q, draws))
  XtX[seq_len(p), seq_len(p), ] <- design$XtX
  cross <- aperm(array(cross_design, c(p, draws, k)), c(1L, 3L, 2L))
  XtX[seq_len(p), p + seq_len(k), ] <- cross
  XtX[p + seq_len(k), seq_len(p), ] <- aperm(cross, c(2L, 1L, 3L))
  XtX[p + seq_len(k), p + seq_len(k), ] <- gram[-1L, -1L, , drop = FALSE]
  Xty <- rbind(design$Xty, matrix(gram[-1L, 1L, ], k, draws))
  out <- list(XtX = XtX, Xty = Xty, yty = design$yty)
  if (keep_final) {
    final_coef <- array(0, c(q, q, draws))
    final_coef[seq_len(p), seq_len(p), ] <- design$final_coef
    for (j in seq_len(k)) {
      final_coef[p + j, seq_len(p), ] <- -t(filtered[[j + 1L]]$states)
      final_coef[p + j, p + j, ] <- 1
    }
    out$final_coef <- final_coef
    out$final_const <- rbind(design$final_const, matrix(0, k, draws))
  }
  out
}

# Cross products of the residual series of every draw, from their matrices
# (draws x n, one per series): series x series x draws. Stacked, draw d of
# series j is row (j - 1) D + d, and each draw takes one tcrossprod() of
# its rows.
regression_gram <- function(residuals) {
  draws <- nrow(residuals[[1]])
  series <- length(residuals)
  by_row <- do.call(rbind, residuals)
  offsets <- (seq_len(series) - 1L) * draws
  gram <- array(0, c(series, series, draws))
  for (d in seq_len(draws)) gram[, , d] <- tcrossprod(by_row[d + offsets, , drop = FALSE])
  gram
}

# Locations and scales of a part whose kept states carry the coefficients
# after the p states (see predictive_mixture()): the state part from the
# native routine, then z_h' b added to the location and the variance that b
# adds to the scale, with its covariance with the states,
#   ||R_s w_h + R_b z_h||^2 - ||R_s w_h||^2 = a_b' (2 a_s + a_b),
# a_s = R_s w_h and a_b = R_b z_h, w_h the states' loading at horizon h.
regression_components <- function(part, steps) {
  structure <- part$structure
  p <- structure$state_length
  future <- part$regression[seq_len(steps), , drop = FALSE]
  k <- ncol(future)
  mean <- part$state_mean
  factor <- part$state_factor
  draws <- length(part$weight)
  r <- dim(factor)[1]
  states <- kernel_t_components(mean[seq_len(p), , drop = FALSE],
                                factor[, seq_len(p), , drop = FALSE],
                                seq_len(draws), part, structure$trend,
                                structure$seasonal, steps, args = "h")
  coef_mean <- mean[p + seq_len(k), , drop = FALSE]
  location <- states$location + crossprod(coef_mean, t(future))
  # a_b of every draw and horizon: (r x draws) x steps.
  coef_factor <- matrix(aperm(factor[, p + seq_len(k), , drop = FALSE], c(1L, 3L, 2L)),
                        r * draws, k)
  loading_b <- coef_factor %*% t(future)
  column <- function(j) matrix(factor[, j, ], r, draws)
  level <- column(1L)
  slope <- if (structure$trend) column(2L)
  added <- matrix(0, draws, steps)
  damping <- 1
  cumulative <- 0
  for (h in seq_len(steps)) {
    damping <- damping * part$phi
    cumulative <- cumulative + damping
    loading_s <- level
    if (structure$trend) loading_s <- loading_s + slope * rep(cumulative, each = r)
    if (structure$seasonal) {
      loading_s <- loading_s + column(1L + structure$trend + (h - 1L) %% structure$period + 1L)
    }
    a_b <- matrix(loading_b[, h], r, draws)
    added[, h] <- colSums(a_b * (2 * loading_s + a_b))
  }
  list(location = location,
       scale = sqrt(states$scale^2 + part$sigma2 * added))
}

# One-step predictions (draws x n) of y under regression: those of y from
# the states x0 plus sum_j b_j c(z_j), c(z_j) the residuals of regressor j
# from zero initial states (the predictions of y - Z b are y - Z b minus its
# residuals, which are c(y; x0) - sum_j b_j c(z_j)). `init` holds (x0, b)
# per draw.
regression_predictions <- function(y, structure, init, params, regressors) {
  p <- structure$state_length
  predictions <- one_step_predictions(y, structure, init[seq_len(p), , drop = FALSE],
                                      params)
  zero <- matrix(0, nrow(params), p)
  for (j in seq_len(ncol(regressors))) {
    filtered <- kernel_filter(regressors[, j], structure, zero, params, TRUE)
    predictions <- predictions + filtered$residuals * init[p + j, ]
  }
  predictions
}

# Sample paths (h x D) under regression: `states` holds (final states, b)
# per draw; the paths of the states plus the future regressors (h x k,
# standardised) times b.
regression_paths <- function(space, states, errors, future) {
  p <- space$state_length
  paths <- simulate_states(space, states[seq_len(p), , drop = FALSE], errors)
  paths + future %*% states[-seq_len(p), , drop = FALSE]
}

# filter_recursion() with keep_states under regression, from (x0, b) per
# draw (`init`, (p + k) x D): the states of y - Z b, by linearity those of y
# from x0 less sum_j b_j those of z_j from zero states; the one-step
# predictions of y (those of y - Z b plus Z b), and the regression part Z b
# (D x n).
regression_recursion <- function(space, y, init, regressors) {
  p <- space$state_length
  coefficients <- init[-seq_len(p), , drop = FALSE]
  run <- filter_recursion(space, y, init[seq_len(p), , drop = FALSE], keep_states = TRUE)
  zero <- matrix(0, p, space$draws)
  n <- length(y)
  for (j in seq_len(ncol(regressors))) {
    column <- filter_recursion(space, regressors[, j], zero, keep_states = TRUE)
    b <- coefficients[j, ]
    run$states <- run$states - column$states * rep(b, each = n * p)
    run$predictions <- run$predictions + (rep(regressors[, j], each = space$draws) -
                                            column$predictions) * b
  }
  run$regression <- t(regressors %*% coefficients)
  run
}
