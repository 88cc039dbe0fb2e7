# The model's recursion, written once for every R path. For a batch of draws
# of one structure, the state-space form is
#   y[t]   = w' x[t-1] + e[t]               (w' x = level + phi slope + season)
#   x[t]   = F x[t-1] + g e[t]
# with the gain g = (alpha, beta, gamma on the season just used). The engine
# moves many state vectors per draw at once: a state holds, per component,
# a k x D matrix (k vectors for each of D draws), so the same step serves one
# value per draw (filtering, sample paths), the constant and the
# coefficients of an affine map of the initial states (the design of a
# series with gaps), or the rows of a covariance factor (advancing a
# posterior). The seasonal states live in a ring: a step reads and updates
# the season of `phase` only, instead of shifting the block.

# The structure's smoothing parameters per draw, with beta = 0, phi = 1 and
# gamma = 0 where it has none.
state_space <- function(structure, params) {
  c(structure[c("trend", "seasonal", "period", "state_length")],
    draw_parameters(params, structure),
    list(draws = nrow(params)))
}

# States from p x k x D values (or p x D for k = 1), seasonal block in
# next-use order.
as_states <- function(space, values) {
  p <- space$state_length
  values <- array(values, c(p, length(values) %/% (p * space$draws), space$draws))
  component <- function(i) matrix(values[i, , ], dim(values)[2], space$draws)
  first_season <- 1L + space$trend
  list(level = component(1L),
       slope = if (space$trend) component(2L),
       season = if (space$seasonal) lapply(first_season + seq_len(space$period), component),
       phase = 1L, gains = spread_parameters(space, dim(values)[2]))
}

# The per-draw parameters spread over the k rows of a component, once per
# states rather than at every step.
spread_parameters <- function(space, k) {
  lapply(space[c("alpha", "beta", "phi", "gamma")], rep, each = k)
}

# The p x k x D values of states, seasonal block in next-use order.
states_values <- function(states) {
  m <- length(states$season)
  order <- if (m) (states$phase - 1L + seq_len(m) - 1L) %% m + 1L
  components <- c(list(states$level), if (!is.null(states$slope)) list(states$slope),
                  states$season[order])
  k <- nrow(states$level)
  aperm(array(unlist(components), c(k, ncol(states$level), length(components))),
        c(3L, 1L, 2L))
}

# Zero states of width k.
zero_states <- function(space, k) {
  zero <- matrix(0, k, space$draws)
  list(level = zero, slope = if (space$trend) zero,
       season = if (space$seasonal) rep(list(zero), space$period), phase = 1L,
       gains = spread_parameters(space, k))
}

# The one-step prediction w' x of every vector of the states (k x D).
predict_states <- function(space, states) {
  out <- states$level
  if (space$trend) out <- out + states$gains$phi * states$slope
  if (space$seasonal) out <- out + states$season[[states$phase]]
  out
}

# One step of the recursion with innovations `error` (k x D, or 0 where no
# value is observed: the states then move by the transition alone).
step_states <- function(space, states, error) {
  gains <- states$gains
  if (space$trend) {
    damped_slope <- gains$phi * states$slope
    states$level <- states$level + damped_slope + gains$alpha * error
    states$slope <- damped_slope + gains$beta * error
  } else {
    states$level <- states$level + gains$alpha * error
  }
  if (space$seasonal) {
    phase <- states$phase
    states$season[[phase]] <- states$season[[phase]] + gains$gamma * error
    states$phase <- phase %% space$period + 1L
  }
  states
}

# One-step predictions (D x n) of one run of the recursion per draw over
# `y`, from the initial states `init` (p x D, seasonal block in next-use
# order). At a missing value the prediction is made all the same and the
# states move by the transition alone.
filter_predictions <- function(space, y, init) {
  filter_recursion(space, y, init)$predictions
}

# The same with, for `keep_states`, the states after every observation
# (n x p x D, seasonal block in next-use order, so that its last column is
# the season updated at that time).
filter_recursion <- function(space, y, init, keep_states = FALSE) {
  states <- as_states(space, init)
  predictions <- matrix(0, space$draws, length(y))
  path <- if (keep_states) array(0, c(length(y), space$state_length, space$draws))
  for (t in seq_along(y)) {
    prediction <- predict_states(space, states)
    predictions[, t] <- prediction
    error <- if (is.na(y[t])) 0 else y[t] - prediction
    states <- step_states(space, states, error)
    if (keep_states) path[t, , ] <- states_values(states)
  }
  list(predictions = predictions, states = path)
}

# Sample paths (h x D) from the states `init` (p x D), with the errors
# `errors` (h x D): the predictions plus their errors, which the recursion
# carries forward.
simulate_states <- function(space, init, errors) {
  states <- as_states(space, init)
  paths <- matrix(0, nrow(errors), space$draws)
  for (step in seq_len(nrow(errors))) {
    paths[step, ] <- predict_states(space, states) + errors[step, ]
    states <- step_states(space, states, matrix(errors[step, ], 1L))
  }
  paths
}

# The statistics of the regression of the observations on the initial
# states, in the layout of the native design builder ("XtX", "Xty", "yty"
# and, with `keep_final`, "final_coef" and "final_const"), for a series with
# missing values: every state is an affine function of the initial states x0,
# carried as its constant (row 1) and its coefficients on x0 (rows 2 to
# p + 1). A missing value adds nothing to the sums and moves the states by
# the transition alone.
design_with_gaps <- function(space, y, keep_final) {
  p <- space$state_length
  draws <- space$draws
  states <- as_states(space, array(cbind(0, diag(p)), c(p, p + 1L, draws)))
  coef_rows <- 1L + seq_len(p)
  gram <- matrix(0, p * p, draws)
  cross <- matrix(0, p, draws)
  sum_squares <- numeric(draws)
  row_of <- rep(seq_len(p), times = p)
  col_of <- rep(seq_len(p), each = p)
  for (t in seq_along(y)) {
    if (is.na(y[t])) {
      states <- step_states(space, states, 0)
      next
    }
    prediction <- predict_states(space, states)
    x <- prediction[coef_rows, , drop = FALSE]
    z <- y[t] - prediction[1L, ]
    gram <- gram + x[row_of, , drop = FALSE] * x[col_of, , drop = FALSE]
    cross <- cross + rep(z, each = p) * x
    sum_squares <- sum_squares + z * z
    # The innovation y - w'x as an affine function of x0: z - x' x0.
    states <- step_states(space, states, rbind(z, -x, deparse.level = 0))
  }
  result <- list(XtX = array(gram, c(p, p, draws)), Xty = cross,
                 yty = matrix(sum_squares, draws, 1L))
  if (keep_final) {
    final <- states_values(states)
    result$final_coef <- aperm(final[, coef_rows, , drop = FALSE], c(2L, 1L, 3L))
    result$final_const <- matrix(final[, 1L, ], p, draws)
  }
  result
}

# One call of the final-state routine as a product over a batch of draws'
# slices: per draw "R" = left right and "mean" = right' mu + const.
map_product <- function(left, right, mu = matrix(0, dim(right)[1], dim(right)[3]),
                        const = matrix(0, dim(right)[2], dim(right)[3]), args) {
  kernel_final_state_posterior(list(final_coef = right, final_const = const),
                               list(mu_n = mu, Rn = left), seq_len(dim(right)[3]), args)
}

# The same statistics built by the native builder on the runs of observed
# values between the gaps. A run's design is a map of the states at its
# start, which are an affine function C' x0 + c of the initial states (C in
# the layout of "final_coef"): its rows x become C x and its adjusted
# observations z lose x' c, so its "XtX" G, "Xty" h and "yty" q enter the
# sums as C G C', C (h - G c) and q - 2 c'h + c'G c. The states at its end
# are F' (C' x0 + c) + f, the map (C F, F' c + f), which a gap carries
# forward by the transition alone. The products of the maps run in the
# final-state posterior routine, which multiplies the p x p slices of a batch
# of draws natively ("R" = Rn final_coef, "mean" = final_coef' mu_n +
# final_const). A gap that leaves the states as they were (any gap without
# slope or season, a whole number of seasons without slope) joins the runs
# around it.
design_over_segments <- function(y, structure, params, keep_final, args) {
  if (!structure$trend) y <- drop_idle_gaps(y, if (structure$seasonal) structure$period else 1L)
  runs <- rle(is.na(y))
  ends <- cumsum(runs$lengths)
  starts <- ends - runs$lengths + 1L
  phi <- draw_parameters(params, structure)$phi
  draws <- nrow(params)
  p <- structure$state_length
  map <- NULL
  totals <- NULL
  composed <- FALSE
  for (i in seq_along(runs$lengths)) {
    if (runs$values[i]) next
    # The map to the end of a run, carried over the gap after it, is wanted
    # by a later run or as the final-state map.
    gap <- if (i < length(runs$lengths)) runs$lengths[i + 1L] else 0L
    wanted <- keep_final || gap > 0L && i + 1L < length(runs$lengths)
    run <- kernel_design(y[starts[i]:ends[i]], structure, params, wanted, args)
    ahead <- run[c("final_coef", "final_const")]
    if (gap > 0L && wanted) ahead <- carry_map(ahead, structure, phi, gap)
    if (i == 1L) {
      totals <- run[c("XtX", "Xty", "yty")]
      map <- ahead
      next
    }
    if (is.null(map)) map <- carry_map(identity_map(p, draws), structure, phi, runs$lengths[1L])
    # C G and G c - h, then (C G) C' and C (h - G c).
    coef_gram <- map_product(map$final_coef, run$XtX, map$final_const, -run$Xty, args)
    cross <- -coef_gram$mean
    moved <- map_product(coef_gram$R, aperm(map$final_coef, c(2L, 1L, 3L)), cross,
                         args = args)
    yty <- run$yty - colSums(map$final_const * (run$Xty + cross))
    composed <- TRUE
    if (is.null(totals)) {
      totals <- list(XtX = moved$R, Xty = moved$mean, yty = yty)
    } else {
      totals$XtX <- totals$XtX + moved$R
      totals$Xty <- totals$Xty + moved$mean
      totals$yty <- totals$yty + yty
    }
    if (wanted) {
      moved <- map_product(map$final_coef, ahead$final_coef, map$final_const,
                           ahead$final_const, args)
      map <- list(final_coef = moved$R, final_const = moved$mean)
    }
  }
  if (is.null(totals)) {
    totals <- list(XtX = array(0, c(p, p, draws)), Xty = matrix(0, p, draws),
                   yty = matrix(0, draws, 1L))
    map <- carry_map(identity_map(p, draws), structure, phi, length(y))
  }
  # The products leave rounding that breaks the symmetry of the sums.
  if (composed) {
    totals$XtX <- (totals$XtX + aperm(totals$XtX, c(2L, 1L, 3L))) / 2
  }
  if (keep_final) c(totals, map) else totals
}

# The series without its gaps of a whole number of `period` steps, which
# move the states of a model without slope by the identity.
drop_idle_gaps <- function(y, period) {
  runs <- rle(is.na(y))
  idle <- runs$values & runs$lengths %% period == 0L
  y[!rep(idle, runs$lengths)]
}

# The map from the initial states to themselves: final_coef the identity of
# every draw, final_const zero.
identity_map <- function(p, draws) {
  list(final_coef = array(diag(p), c(p, p, draws)), final_const = matrix(0, p, draws))
}

# An affine map of the states carried `steps` steps ahead by the transition
# alone: the level gains phi + ... + phi^steps times the slope, the slope is
# damped by phi^steps and the seasonal block in next-use order turns by
# `steps` places.
carry_map <- function(map, structure, phi, steps) {
  coef <- map$final_coef
  const <- map$final_const
  p <- structure$state_length
  if (structure$seasonal && steps %% structure$period != 0L) {
    m <- structure$period
    season <- 1L + structure$trend + seq_len(m)
    order <- c(seq_len(1L + structure$trend), season[(seq_len(m) - 1L + steps) %% m + 1L])
    coef <- coef[, order, , drop = FALSE]
    const <- const[order, , drop = FALSE]
  }
  if (structure$trend) {
    powers <- outer(seq_len(steps), phi, function(j, phi) phi^j)
    gained <- colSums(powers)
    damping <- powers[steps, ]
    coef[, 1L, ] <- coef[, 1L, ] + rep(gained, each = p) * coef[, 2L, ]
    coef[, 2L, ] <- rep(damping, each = p) * coef[, 2L, ]
    const[1L, ] <- const[1L, ] + gained * const[2L, ]
    const[2L, ] <- damping * const[2L, ]
  }
  list(final_coef = coef, final_const = const)
}

# The same statistics from the design of the complete series, for a series
# with few missing values. With a missing value y[t] set to the one-step
# prediction made there, the innovation at t is zero and the complete
# recursion moves the states as a gap does. That recursion is linear in the
# series: with the missing values set to 0 and theta added at the missing
# times, the innovations are e0 + Z theta, where e0 = z0 - X x0 are those of
# the series with zeros (the native builder's run over all n values) and Z
# (n x k) those of unit values at the missing times, column j being 1 at t_j
# and then minus the prediction response h to that unit. Zero innovations at
# the missing times ask for theta = -a with a = T^-1 (z0[t] - X[t, ] x0)
# = a0 - B' x0 and T = Z[t, ] (unit lower triangular), and the sums of the
# observed rows then differ from the complete ones by terms of rank k:
#   XtX = XtX0 - (B M' + M B') + B W B' = XtX0 + B C' + C B'
#   Xty = Xty0 - M a0 - B (zeta - W a0) = Xty0 + C a0 + B v
#   yty = yty0 - 2 a0' zeta + a0' W a0 = yty0 + 2 a0' v
# with M = X'Z (column j the native builder's "Xty" of a unit value at t_j),
# W = Z'Z, zeta = Z'z0, C = B W / 2 - M and v = W a0 / 2 - zeta; the final
# states gain Phi theta, Phi the response of the final states to the units:
# final_coef + B Phi', final_const - Phi a0. The model is the same at every
# step, so h and the rows X[t, ] are shifts of the prediction responses to a
# unit level, slope and first season.
design_with_few_missing <- function(y, structure, params, keep_final, args) {
  n <- length(y)
  p <- structure$state_length
  draws <- nrow(params)
  missing <- which(is.na(y))
  k <- length(missing)
  zeros <- replace(y, missing, 0)
  complete <- kernel_design(zeros, structure, params, keep_final, args)
  # The native builder's run over a unit value at t_j gives m_j ("Xty") and
  # W[j, j] ("yty"); its "XtX" is that of the complete series and is let go
  # at once.
  units <- lapply(missing, function(t) {
    kernel_design(replace(numeric(n), t, 1), structure, params, FALSE, args)[c("Xty", "yty")]
  })
  smoothing <- draw_parameters(params, structure)
  # The responses are read up to the last missing time (its design row) and
  # over the lags from the first missing time to the end.
  responses <- unit_responses(max(missing[k], n - missing[1]), structure, params, smoothing,
                              args)
  h <- responses$innovation
  z0 <- kernel_filter(zeros, structure, matrix(0, draws, p), params, TRUE, args)$residuals
  # Sums over the lags l = 1, ..., steps of h[, l] * values[, from + l].
  lagged_sum <- function(values, from, steps) {
    if (steps == 0L) return(0)
    lags <- seq_len(steps)
    rowSums(h[, lags, drop = FALSE] * values[, from + lags, drop = FALSE])
  }
  # zeta_j = z0[t_j] - sum_l h[l] z0[t_j + l], and W[i, j] for t_i > t_j,
  # where the units meet from t_i on: -h[t_i - t_j] + sum_l h[l] h[l + t_i - t_j].
  zeta <- lapply(missing, function(t) z0[, t] - lagged_sum(z0, t, n - t))
  gram <- matrix(list(), k, k)
  for (i in seq_len(k)) {
    gram[[i, i]] <- as.numeric(units[[i]]$yty)
    for (j in seq_len(i - 1L)) {
      shift <- missing[i] - missing[j]
      gram[[i, j]] <- gram[[j, i]] <- lagged_sum(h, shift, n - missing[i]) - h[, shift]
    }
  }
  # B' = T^-1 X[t, ]' and a0 = T^-1 z0[t] by forward substitution, T[j, i]
  # = -h[t_j - t_i] below the unit diagonal.
  b <- design_rows(responses, structure, missing)
  a0 <- lapply(missing, function(t) z0[, t])
  for (j in seq_len(k)) {
    for (i in seq_len(j - 1L)) {
      link <- h[, missing[j] - missing[i]]
      b[[j]] <- b[[j]] + rep(link, each = p) * b[[i]]
      a0[[j]] <- a0[[j]] + link * a0[[i]]
    }
  }
  # Column j of W times per-draw values (k vectors, or k p x D matrices).
  gram_times <- function(values, j) {
    width <- length(values[[1]]) %/% draws
    Reduce(`+`, lapply(seq_len(k), function(i) rep(gram[[i, j]], each = width) * values[[i]]))
  }
  # The columns of C and v.
  coupling <- lapply(seq_len(k), function(j) gram_times(b, j) / 2 - units[[j]]$Xty)
  v <- lapply(seq_len(k), function(j) gram_times(a0, j) / 2 - zeta[[j]])
  # B C' + C B' = ((B s + C / s)(B s + C / s)' - (B s - C / s)(B s - C / s)') / 2
  # in one call of the final-state routine over the draws: its "R" sums the
  # same products in the same order for an entry and its mirror (halving is
  # exact), so the sums stay symmetric. The power of two s of every draw
  # brings B s and C / s to one size, so that the difference loses no more
  # than the rounding of B C' itself.
  size <- function(values) Reduce(`+`, lapply(values, function(x) colSums(x * x)))
  scale <- 2^round(log2(size(coupling) / size(b)) / 4)
  scale[!is.finite(scale) | scale == 0] <- 1
  scaled <- lapply(b, function(x) x * rep(scale, each = p))
  shrunk <- lapply(coupling, function(x) x * rep(1 / scale, each = p))
  sums <- Map(`+`, scaled, shrunk)
  differences <- Map(`-`, scaled, shrunk)
  moved <- map_product(stack_columns(c(sums, differences)),
                       stack_rows(c(sums, lapply(differences, `-`))) / 2,
                       matrix(0, 2L * k, draws), matrix(0, p, draws), args)
  weighted <- function(values, weights) Map(function(x, w) x * rep(w, each = p), values, weights)
  xty <- Reduce(`+`, c(list(complete$Xty), weighted(coupling, a0), weighted(b, v)))
  result <- list(XtX = complete$XtX + moved$R, Xty = xty,
                 yty = complete$yty + 2 * Reduce(`+`, Map(`*`, a0, v)))
  if (!keep_final) return(result)
  # final_coef + B Phi' and final_const - Phi a0 in one product.
  phi <- lapply(missing, function(t) final_response(structure, params, smoothing, n - t, args))
  moved <- map_product(stack_columns(b), stack_rows(phi), -do.call(rbind, a0),
                       complete$final_const, args)
  result$final_coef <- complete$final_coef + moved$R
  result$final_const <- moved$mean
  result
}

# The predictions of the recursion over n zeros from a unit level, slope and
# first season (in next-use order) and from the states that a unit
# innovation adds, as the filter's errors less their sign: "errors" holds
# them in blocks of D rows, n columns, "rows" the first row of each block
# ("level", "slope", "season"), and "innovation" (D x n, column l the
# prediction l steps on) the last block with its sign turned.
unit_responses <- function(n, structure, params, smoothing, args) {
  draws <- nrow(params)
  unit <- c(level = 1L, slope = if (structure$trend) 2L,
            season = if (structure$seasonal) 2L + structure$trend)
  init <- matrix(0, draws * length(unit), structure$state_length)
  init[cbind(seq_len(nrow(init)), rep(unit, each = draws))] <- 1
  init <- rbind(init, t(unit_innovation_states(structure, smoothing)))
  every <- params[rep(seq_len(draws), length(unit) + 1L), , drop = FALSE]
  errors <- kernel_filter(numeric(n), structure, newest_first(init, structure), every, TRUE,
                          args)$residuals
  list(errors = errors, rows = stats::setNames((seq_along(unit) - 1L) * draws, names(unit)),
       innovation = -errors[length(unit) * draws + seq_len(draws), , drop = FALSE])
}

# The gain of every draw (p x D, next-use order): a unit innovation adds
# alpha to the level, beta to the slope and gamma to the season just used,
# which is then the last one.
unit_innovation_states <- function(structure, smoothing) {
  draws <- length(smoothing$alpha)
  gain <- matrix(0, structure$state_length, draws)
  gain[1L, ] <- smoothing$alpha
  if (structure$trend) gain[2L, ] <- smoothing$beta
  if (structure$seasonal) gain[structure$state_length, ] <- smoothing$gamma
  gain
}

# The design rows at the times `times` (p x D each): the predictions at t
# from a unit level and slope and at t - k + 1 from a unit first season, for
# season k (first used at time k), read from the responses in one gather.
design_rows <- function(responses, structure, times) {
  errors <- responses$errors
  draws <- nrow(responses$innovation)
  m <- if (structure$seasonal) structure$period else 0L
  first <- c(responses$rows[["level"]], if (structure$trend) responses$rows[["slope"]],
             if (m) rep(responses$rows[["season"]], m))
  lapply(times, function(t) {
    time <- c(t, if (structure$trend) t, t - seq_len(m) + 1L)
    offset <- (pmax(time, 1L) - 1) * nrow(errors) + first
    values <- errors[rep(offset, draws) + rep(seq_len(draws), each = length(offset))]
    matrix(-values * (time >= 1L), length(offset), draws)
  })
}

# The final states (p x D) `steps` steps after a unit innovation.
final_response <- function(structure, params, smoothing, steps, args) {
  gain <- unit_innovation_states(structure, smoothing)
  if (steps == 0L) return(gain)
  init <- newest_first(t(gain), structure)
  t(kernel_filter(numeric(steps), structure, init, params, FALSE, args)$states)
}

# A list of k matrices p x D as the p x k x D array of their columns, and
# as the k x p x D array of their rows: both are the matrices bound
# together, by rows or as rows.
stack_columns <- function(vectors) {
  dims <- dim(vectors[[1]])
  array(do.call(rbind, vectors), c(dims[1], length(vectors), dims[2]))
}

stack_rows <- function(vectors) {
  dims <- dim(vectors[[1]])
  array(do.call(rbind, lapply(vectors, as.vector)), c(length(vectors), dims))
}

# The posterior of the states of every draw carried `steps` steps ahead
# with no observation in between: the mean through F^steps, the covariance
# (in units of the error variance, factor R with covariance R'R) to
# F^s R'R F^s' plus the shocks' sum over j < steps of F^j g g' F^j'. The new
# factor is the triangle of a QR decomposition of the stacked factors, with
# its columns back in state order.
advance_posterior <- function(space, mean, factor, steps) {
  p <- space$state_length
  draws <- space$draws
  states <- as_states(space, abind_columns(mean, aperm(factor, c(2L, 1L, 3L))))
  shock <- step_states(space, zero_states(space, 1L), 1)
  shocks <- array(0, c(p, steps, draws))
  for (j in seq_len(steps)) {
    shocks[, j, ] <- states_values(shock)
    states <- step_states(space, states, 0)
    shock <- step_states(space, shock, 0)
  }
  moved <- states_values(states)
  factor <- array(0, c(p, p, draws))
  for (i in seq_len(draws)) {
    stacked <- qr(rbind(t(matrix(moved[, -1L, i], p, p)),
                        t(matrix(shocks[, , i], p, steps))))
    factor[, , i] <- qr.R(stacked)[, order(stacked$pivot)]
  }
  list(mean = matrix(moved[, 1L, ], p, draws), factor = factor)
}

# A p x D matrix and a p x k x D array side by side: p x (1 + k) x D.
abind_columns <- function(first, rest) {
  p <- dim(rest)[1]
  draws <- dim(rest)[3]
  out <- array(0, c(p, 1L + dim(rest)[2], draws))
  out[, 1L, ] <- first
  out[, -1L, ] <- rest
  out
}
