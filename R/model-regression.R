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
  q <- structure$state_length + k
  # The sinusoids of steady_waves() take no residual matrices.
  filtered <- 1 + k - length(steady_wave_columns(attr(regressors, "waves"), structure))
  size <- max(1, floor(min(regression_block_doubles / (filtered * length(y)), block_draws(q))))
  in_draw_blocks(nrow(params), q, function(rows) {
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
  wave_columns <- steady_wave_columns(attr(regressors, "waves"), structure, params)
  # The sinusoids' cross products read the map of the states.
  design <- kernel_design(y, structure, params, keep_final || length(wave_columns) > 0L)
  zero <- matrix(0, draws, p)
  columns <- lapply(seq_len(k), function(j) regressors[, j])
  direct <- setdiff(seq_len(k), wave_columns)
  # X' c(z_j) is the "Xty" of the design builder run on z_j.
  cross_design <- array(0, c(p, draws, k))
  cross_design[, , direct] <- vapply(columns[direct], function(z) {
    kernel_design(z, structure, params, FALSE)$Xty
  }, matrix(0, p, draws))
  # c(y) and c(z_j) of every draw, and their final states, for the columns
  # whose cross products are not in closed form.
  filtered <- lapply(c(list(y), columns[direct]), function(series) {
    kernel_filter(series, structure, zero, params, TRUE)
  })
  residuals <- lapply(filtered, `[[`, "residuals")
  gram <- array(0, c(k + 1L, k + 1L, draws))
  # (The entry of c(y) with itself is not read.)
  if (length(direct)) {
    gram[c(1L, 1L + direct), c(1L, 1L + direct), ] <- regression_gram(residuals)
  }
  if (length(wave_columns)) {
    waves <- steady_waves(attr(regressors, "waves"), wave_columns, structure, params,
                          length(y), design)
    cross_design[, , wave_columns] <- aperm(waves$cross, c(1L, 3L, 2L))
    basis <- wave_basis(attr(regressors, "waves"), wave_columns)
    projections <- lapply(residuals, wave_projection, regressors, attr(regressors, "waves"),
                          basis)
    gram <- wave_gram(gram, waves, basis$gram, design, cross_design, projections, direct)
  }
  XtX <- array(0, c(q, q, draws))
  XtX[seq_len(p), seq_len(p), ] <- design$XtX
  cross <- aperm(cross_design, c(1L, 3L, 2L))
  XtX[seq_len(p), p + seq_len(k), ] <- cross
  XtX[p + seq_len(k), seq_len(p), ] <- aperm(cross, c(2L, 1L, 3L))
  XtX[p + seq_len(k), p + seq_len(k), ] <- gram[-1L, -1L, , drop = FALSE]
  Xty <- rbind(design$Xty, matrix(gram[-1L, 1L, ], k, draws))
  out <- list(XtX = XtX, Xty = Xty, yty = design$yty)
  if (keep_final) {
    # The final states of each z_j from zero states (p x draws).
    final_states <- vector("list", k)
    final_states[direct] <- lapply(filtered[-1L], function(run) t(run$states))
    if (length(wave_columns)) {
      # The periodic solution's final states less the final states of zero
      # from x*, which the map of the design of y carries.
      from_zero <- waves$final - batched_crossprod(design$final_coef, waves$states)
      final_states[wave_columns] <- lapply(seq_along(wave_columns), function(i) {
        matrix(from_zero[, i, ], p, draws)
      })
    }
    final_coef <- array(0, c(q, q, draws))
    final_coef[seq_len(p), seq_len(p), ] <- design$final_coef
    for (j in seq_len(k)) {
      final_coef[p + j, seq_len(p), ] <- -final_states[[j]]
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

# crossprod(a[, , d], b[, , d]) of every draw d, for arrays a (l x i x D)
# and b (l x j x D): i x j x D, as sums over the l rows of each draw's
# outer products, elementwise over the draws.
batched_crossprod <- function(a, b) {
  dims <- c(dim(a)[2], dim(b)[2], dim(a)[3])
  left <- rep(seq_len(dims[1]), dims[2])
  right <- rep(seq_len(dims[2]), each = dims[1])
  out <- 0
  for (l in seq_len(dim(a)[1])) {
    a_l <- matrix(a[l, , ], dims[1])
    b_l <- matrix(b[l, , ], dims[2])
    out <- out + a_l[left, , drop = FALSE] * b_l[right, , drop = FALSE]
  }
  array(out, dims)
}

# The sinusoidal columns of a fit's standardised regressors, as
# fit_regression() records them: per column its frequency (cycles per
# observation, NA for a user's regressor), whether it is a cosine of
# 2 pi f t at the times t = 1..n (else a sine), the centre and scale that
# standardised it, and the cross products of the sinusoids before
# standardisation (`gram`, over the columns with a frequency).
regressor_waves <- function(frequency, cosine, regression) {
  sinusoid <- which(!is.na(frequency))
  raw <- sweep(sweep(regression$values[, sinusoid, drop = FALSE], 2,
                     regression$scale[sinusoid], `*`), 2, regression$center[sinusoid], `+`)
  list(frequency = frequency, cosine = cosine, center = as.numeric(regression$center),
       scale = as.numeric(regression$scale), gram = unname(crossprod(raw)))
}

# For the sinusoidal columns `columns` of the standardised regressors
# (waves: regressor_waves()), the cosine and then the sine of each one's
# frequency at the times t = 1..n as regressors' columns (`at`, NA for a
# sine that is zero at every whole time), and the cross products of these
# 2 x columns sinusoids before standardisation (`gram`).
wave_basis <- function(waves, columns) {
  sinusoid <- which(!is.na(waves$frequency))
  partner <- function(cosine) {
    vapply(columns, function(j) {
      match(TRUE, waves$frequency[sinusoid] == waves$frequency[j] &
              waves$cosine[sinusoid] == cosine)
    }, 0L)
  }
  at <- c(partner(TRUE), partner(FALSE))
  present <- !is.na(at)
  gram <- matrix(0, length(at), length(at))
  gram[present, present] <- waves$gram[at[present], at[present]]
  list(at = sinusoid[at], gram = gram)
}

# r's for the residual series r (draws x n) and the sinusoids of `basis`
# (wave_basis()) before standardisation: draws x sinusoids, from r's
# products with the standardised `regressors`.
wave_projection <- function(r, regressors, waves, basis) {
  draws <- nrow(r)
  standardised <- r %*% regressors
  present <- !is.na(basis$at)
  at <- basis$at[present]
  out <- matrix(0, draws, length(basis$at))
  out[, present] <- standardised[, at, drop = FALSE] * rep(waves$scale[at], each = draws) +
    rowSums(r) * rep(waves$center[at], each = draws)
  out
}

# Sinusoidal regressors in closed form. From zero states the filter's
# residuals of a sinusoid z are c(z) = s + X x*: x* the initial states of
# the periodic solution (a sinusoid of the same frequency throughout: the
# level, slope and seasonal states turn with it), s its residuals, which are
# the same sinusoid with the filter's gain and phase, and X x* the residuals
# of zero from x*, which c(z) lacks. With the builder's "XtX" = X'X,
# X'c(z) = X's + X'X x*, X's a geometric sum of the design rows, and two
# such columns have
#   c(z_i)'c(z_j) = s_i's_j + x*_i' X'c(z_j) + X'c(z_i)' x*_j - x*_i' X'X x*_j;
# a residual series r has r'c(z_j) = r's_j + X'r' x*_j. So a sinusoid takes
# no builder or filter run and no cross products of length n per draw
# beyond r's with the fixed sinusoids. For the columns `columns` of `waves`
# (steady_wave_columns(); `n` observations), per draw: `states` (x*,
# p x columns x draws), `final` (the periodic solution's states after
# observation n, the same), with `design` (the design of y with its map of
# the states) `cross` (X'c(z), the same) and its part X'X x*
# (`design_states`), and the coefficients of s on the cosine
# (`on_cos`) and the sine (`on_sin`) of its frequency at the times t = 1..n
# (columns x draws).
steady_waves <- function(waves, columns, structure, params, n, design = NULL) {
  smoothing <- steady_wave_smoothing(structure, params)
  m <- smoothing$m
  draws <- nrow(params)
  p <- structure$state_length
  states <- final <- loading <- array(0, c(p, length(columns), draws))
  on_cos <- on_sin <- matrix(0, length(columns), draws)
  # The prediction's loading on the states, w (p x draws), and (D')^n w,
  # D^n the map of the initial states to the final ones (D' its transpose).
  w <- matrix(0, p, draws)
  w[1L, ] <- 1
  if (structure$trend) w[2L, ] <- smoothing$phi
  if (m > 0) w[2L + structure$trend, ] <- 1
  final_w <- 0
  if (!is.null(design)) {
    for (l in seq_len(p)) final_w <- final_w + design$final_coef[, l, ] * rep(w[l, ], each = p)
  }
  frequencies <- waves$frequency[columns]
  for (frequency in unique(frequencies)) {
    rho <- exp(2i * pi * frequency)
    # Input rho^t (t = 0, 1, ...) gives residuals gain * rho^t, the slope
    # B rho^t, the level L rho^t and the seasonal state used at time t
    # U rho^t, from the recursion's updates at the periodic solution.
    slope_per_gain <- if (structure$trend) smoothing$beta / (rho - smoothing$phi) else 0
    level_per_gain <- (smoothing$phi * slope_per_gain + smoothing$alpha) / (rho - 1)
    season_per_gain <- if (m > 0) smoothing$gamma / (rho^m - 1) else 0
    gain <- 1 / (1 + level_per_gain + smoothing$phi * slope_per_gain + season_per_gain)
    # The states at time 0 in the builder's order: the level, the slope and
    # the seasonal slots in next-use order (slot r is first used at time r).
    at_zero <- rbind(level_per_gain * gain, if (structure$trend) slope_per_gain * gain,
                     if (m > 0) outer(rho^(seq_len(m) - 1L), season_per_gain * gain))
    # X' of s: with x_t = (D')^t w the design row at time t, the sum of
    # rho^t x_t over the series is v = (I - rho D')^-1 (w - rho^n (D')^n w),
    # and X' of the cosine and the sine at t + 1 are Re(rho v) and Im(rho v).
    if (!is.null(design)) {
      v <- rho * steady_wave_solve(w - rho^n * final_w, w, rho, structure, smoothing)
    }
    for (i in which(frequencies == frequency)) {
      j <- columns[i]
      # The raw column at observation t + 1 is Re(a rho^t): a = rho for the
      # cosine and -i rho for the sine; its residuals are Re(a gain rho^t).
      # The centre is a constant, which the level alone carries from zero
      # residuals.
      turn <- if (waves$cosine[j]) 1 else -1i
      standardised <- function(raw) {
        raw[1L, ] <- raw[1L, ] - waves$center[j]
        raw / waves$scale[j]
      }
      states[, i, ] <- standardised(Re(turn * rho * at_zero))
      final[, i, ] <- standardised(Re(turn * rho^(n + 1) * at_zero))
      on_cos[i, ] <- Re(turn * gain) / waves$scale[j]
      on_sin[i, ] <- -Im(turn * gain) / waves$scale[j]
      if (!is.null(design)) {
        loading[, i, ] <- rep(on_cos[i, ], each = p) * Re(v) + rep(on_sin[i, ], each = p) * Im(v)
      }
    }
  }
  out <- list(columns = columns, states = states, final = final, on_cos = on_cos,
              on_sin = on_sin)
  if (is.null(design)) return(out)
  # X'c(z) = X's + X'X x*.
  out$design_states <- batched_crossprod(design$XtX, states)
  out$cross <- loading + out$design_states
  out
}

# (I - rho D')^-1 r for the columns r of `r` (p x draws, complex), D = F - g w'
# the recursion's map of the states from one observation to the next with
# zero input, F the transition (the level gains phi times the slope, the
# seasonal slots move up one, the first becoming the last), g the
# smoothing parameters' loading (alpha, beta, and gamma on the last slot).
# With c = g'v, v - rho F'v = r - rho c w, so v = A r - rho c A w with
# A = (I - rho F')^-1, solved in closed form, and c = g'A r / (1 + rho g'A w).
steady_wave_solve <- function(r, w, rho, structure, smoothing) {
  trend <- structure$trend
  m <- smoothing$m
  p <- structure$state_length
  solve_transition <- function(x) {
    out <- x
    out[1L, ] <- x[1L, ] / (1 - rho)
    if (trend) {
      out[2L, ] <- (x[2L, ] + rho * smoothing$phi * out[1L, ]) / (1 - rho * smoothing$phi)
    }
    if (m > 0) {
      # u_k = rho u_(k-1) + x_k around the season (u_0 = u_m).
      season <- 1L + trend + seq_len(m)
      last <- colSums(x[season, , drop = FALSE] * rho^(m - seq_len(m))) / (1 - rho^m)
      previous <- last
      for (slot in season[-m]) {
        previous <- rho * previous + x[slot, ]
        out[slot, ] <- previous
      }
      out[p, ] <- last
    }
    out
  }
  on_g <- function(x) {
    smoothing$alpha * x[1L, ] + (if (trend) smoothing$beta * x[2L, ] else 0) +
      (if (m > 0) smoothing$gamma * x[p, ] else 0)
  }
  solved_r <- solve_transition(r)
  solved_w <- solve_transition(w + 0i)
  coefficient <- on_g(solved_r) / (1 + rho * on_g(solved_w))
  solved_r - rho * rep(coefficient, each = p) * solved_w
}

# The smoothing parameters of the draws (vectors) as steady_waves() reads
# them, and the season's length m (0 without one).
steady_wave_smoothing <- function(structure, params) {
  params <- kernel_params(params, structure)
  trend <- structure$trend
  list(alpha = params[, 1],
       beta = if (trend) params[, 2] else 0,
       phi = if (structure$damped) params[, 3] else 1,
       gamma = if (structure$seasonal) params[, 2L + trend + structure$damped] else 0,
       m = if (structure$seasonal) structure$period else 0)
}

# The sinusoidal columns of `waves` (regressor_waves(), or NULL) whose
# periodic solutions stay away from resonance: rho = exp(2 pi i f) far
# enough from 1, from phi (of every draw in `params`, when given) and, with
# a season of m, rho^m from 1.
steady_wave_columns <- function(waves, structure, params = NULL) {
  if (is.null(waves)) return(integer())
  columns <- which(!is.na(waves$frequency))
  rho <- exp(2i * pi * waves$frequency[columns])
  gaps <- Mod(rho - 1)
  if (structure$seasonal) gaps <- pmin(gaps, Mod(rho^structure$period - 1))
  if (structure$damped && !is.null(params)) {
    phi <- steady_wave_smoothing(structure, params)$phi
    gaps <- pmin(gaps, vapply(rho, function(r) min(Mod(r - phi)), 0))
  }
  columns[gaps > steady_wave_gap]
}

# Smallest distance from resonance at which a sinusoid's cross products are
# taken in closed form: the periodic solution's states grow as its inverse
# and cancel in the sums (at a frequency of 1 / 365.25 per observation,
# rho - 1 is 0.017).
steady_wave_gap <- 1e-3

# The Gram matrices `gram` ((k + 1) x (k + 1) x draws: c(y), then the
# columns) with the entries of the closed-form columns of `waves`
# (steady_waves()), from the cross products of their sinusoids
# (`basis_gram`, wave_basis()), the design of y, X'c(z_j) of every column
# (`cross_design`, p x draws x k) and the products with the sinusoids
# (wave_projection()) of the residuals of y and of the `direct` columns
# (`projections`).
wave_gram <- function(gram, waves, basis_gram, design, cross_design, projections, direct) {
  draws <- dim(gram)[3]
  kw <- length(waves$columns)
  cc <- seq_len(kw)
  ss <- kw + cc
  pairs <- function(a, b) a[rep(cc, kw), , drop = FALSE] * b[rep(cc, each = kw), , drop = FALSE]
  # s_i's_j: each s is on_cos cos + on_sin sin of its frequency.
  wave_wave <- pairs(waves$on_cos, waves$on_cos) * as.vector(basis_gram[cc, cc]) +
    pairs(waves$on_cos, waves$on_sin) * as.vector(basis_gram[cc, ss]) +
    pairs(waves$on_sin, waves$on_cos) * as.vector(basis_gram[ss, cc]) +
    pairs(waves$on_sin, waves$on_sin) * as.vector(basis_gram[ss, ss])
  # x*_i' X'c(z_j) + X'c(z_i)' x*_j - x*_i' X'X x*_j, as M + M' with
  # M = x*' (X'c(z) - X'X x* / 2).
  half <- waves$cross - waves$design_states / 2
  within <- batched_crossprod(waves$states, half)
  block <- array(wave_wave, c(kw, kw, draws)) + within + aperm(within, c(2L, 1L, 3L))
  rows <- 1L + waves$columns
  gram[rows, rows, ] <- (block + aperm(block, c(2L, 1L, 3L))) / 2
  # r's_j + X'r' x*_j for y and the direct columns.
  on_basis <- vapply(projections, function(projected) {
    t(projected[, cc, drop = FALSE]) * waves$on_cos + t(projected[, ss, drop = FALSE]) * waves$on_sin
  }, matrix(0, kw, draws))
  on_basis <- aperm(array(on_basis, c(kw, draws, length(projections))), c(1L, 3L, 2L))
  r_cross <- array(c(design$Xty, cross_design[, , direct]), c(dim(cross_design)[1], draws,
                                                             length(projections)))
  beside <- on_basis + batched_crossprod(waves$states, aperm(r_cross, c(1L, 3L, 2L)))
  direct_rows <- c(1L, 1L + direct)
  gram[rows, direct_rows, ] <- beside
  gram[direct_rows, rows, ] <- aperm(beside, c(2L, 1L, 3L))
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
  waves <- attr(regressors, "waves")
  wave_columns <- steady_wave_columns(waves, structure, params)
  states <- init[seq_len(p), , drop = FALSE]
  added <- 0
  if (length(wave_columns)) {
    # c(z_j) = s_j + X x*_j (steady_waves()): the predictions of y from
    # x0 + sum_j b_j x*_j, plus sum_j b_j s_j.
    at <- wave_basis(waves, wave_columns)$at
    steady <- steady_waves(waves, wave_columns, structure, params, length(y))
    coefficients <- init[p + wave_columns, , drop = FALSE]
    for (i in seq_along(wave_columns)) {
      states <- states + steady$states[, i, ] * rep(coefficients[i, ], each = p)
    }
    # sum_j b_j s_j on the sinusoids before standardisation, each the
    # standardised column times its scale plus its centre.
    on_raw <- rbind(steady$on_cos, steady$on_sin) * rbind(coefficients, coefficients)
    on_raw <- on_raw[!is.na(at), , drop = FALSE]
    at <- at[!is.na(at)]
    on_columns <- matrix(0, ncol(regressors), nrow(params))
    on_columns[sort(unique(at)), ] <- rowsum(on_raw * waves$scale[at], at)
    added <- t(regressors %*% on_columns) + colSums(on_raw * waves$center[at])
  }
  predictions <- one_step_predictions(y, structure, states, params) + added
  zero <- matrix(0, nrow(params), p)
  for (j in setdiff(seq_len(ncol(regressors)), wave_columns)) {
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
