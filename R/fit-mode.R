# The mode of a structure's posterior on the z scale, and a Student-t
# proposal there. A long series or a long season has a posterior far
# narrower than the prior: only a handful of the prior stage's draws land
# near it, and proposals fitted to those take several stages to close in.
# Newton steps from the best draw, each with the gradient and curvature of
# the log posterior from finite differences on one batch of points through
# the kernels, reach the mode in a few dozen evaluations; a Student-t there,
# scaled by the inverse curvature (a Laplace approximation), covers the
# posterior from the first proposal stage on.

# At most this many Newton steps, each at most `mode_max_move` long on the z
# scale, with these fractions of the step tried in one batch; the search
# stops once a step gains less than `mode_tolerance` nats or is shorter than
# `mode_min_move` posterior standard deviations.
mode_max_steps <- 8L
mode_max_move <- 2
mode_step_fractions <- 2^-(0:3)
mode_tolerance <- 0.01
mode_min_move <- 0.1
# Finite differences over this share of the posterior's standard deviation
# along each axis, within [mode_min_difference, mode_first_difference]; the
# first ones, before the spread is known, over the largest.
mode_difference_share <- 0.5
mode_first_difference <- 0.1
mode_min_difference <- 1e-5
# Differences that meet a point the kernels cannot score are taken this many
# times closer, up to this many times.
mode_shrink_factor <- 1 / 8
mode_max_shrinks <- 4L
# The efficiency expected of the stage drawn from the proposal at the mode,
# which sizes that stage (see next_stage_size()).
mode_stage_efficiency <- 0.5

# Whether a structure's next proposal starts from a mode search: once per
# structure of a series longer than `ess_reference_length` observations,
# when its weighted draws are too few for their moments to say where the
# posterior is and how wide. The posterior of a shorter series is wide
# enough that proposals fitted to the draws close in within a stage or two,
# and the search's kernel calls would cost more than they save.
needs_mode_search <- function(state) {
  is.null(state$mode_evaluations) &&
    sum(!is.na(state$y_std)) > ess_reference_length &&
    state$ess < laplace_ess_per_dim * ncol(state$z)
}

# The proposal at the mode of a structure's posterior, started from its best
# draw so far, with the number of kernel evaluations the search took; NULL
# for the proposal when the search met a draw the kernels could not score.
mode_proposal <- function(state, df) {
  target <- state$log_lik + state$log_prior
  start <- state$z[which.max(replace(target, is.na(target), -Inf)), ]
  mode <- find_mode(state, start)
  proposal <- if (!is.null(mode$cov)) {
    list(center = mode$center, factor = chol(proposal_inflation * mode$cov), df = df)
  }
  list(proposal = proposal, evaluations = mode$evaluations)
}

# Log posterior (log likelihood plus log prior, up to a constant) of the
# points `z` of a structure, scored through the kernels in one batch.
log_target_z <- function(state, z) {
  structure <- state$structure
  model_prior <- state$model_prior
  params <- z_to_params(z, structure, model_prior$phi_range)
  scores <- score_draws(state$y_std, structure, params, model_prior, FALSE, log_lik_only = TRUE)
  target <- scores$log_lik + log_target_prior(z, structure, model_prior)
  replace(target, is.na(target), -Inf)
}

# Value, gradient and Hessian of the log posterior at `center` from central
# differences over `step` along each axis and forward differences along each
# pair of axes: 1 + 2k + k (k - 1) / 2 points, 15 for four parameters; only
# the number of points when one of them could not be scored.
local_quadratic <- function(state, center, step) {
  k <- length(center)
  pairs <- which(upper.tri(diag(k)), arr.ind = TRUE)
  axes <- diag(step, k)
  offsets <- rbind(0, axes, -axes,
                   axes[pairs[, 1], , drop = FALSE] + axes[pairs[, 2], , drop = FALSE])
  value <- log_target_z(state, offsets + rep(center, each = nrow(offsets)))
  if (!all(is.finite(value))) return(list(evaluations = length(value)))
  at <- value[1]
  plus <- value[1 + seq_len(k)]
  minus <- value[1 + k + seq_len(k)]
  hessian <- diag((plus - 2 * at + minus) / step^2, k)
  if (nrow(pairs)) {
    mixed <- value[1 + 2 * k + seq_len(nrow(pairs))]
    hessian[pairs] <- (mixed - plus[pairs[, 1]] - plus[pairs[, 2]] + at) /
      (step[pairs[, 1]] * step[pairs[, 2]])
    hessian[pairs[, 2:1, drop = FALSE]] <- hessian[pairs]
  }
  list(value = at, gradient = (plus - minus) / (2 * step), hessian = hessian,
       evaluations = length(value))
}

# Damped Newton ascent of the log posterior from `start`. Directions where the
# log posterior is convex (away from the mode of a long series, or a posterior
# piled against the edge of the prior region) take the size of their
# curvature, so that the step still climbs, and directions where it is flat
# a curvature of at least `min_curvature`. Returns the mode
# found, the covariance of the Laplace approximation there (none when a point
# of the differences could not be scored) and the number of kernel
# evaluations.
find_mode <- function(state, start) {
  center <- start
  step <- rep(mode_first_difference, length(start))
  evaluations <- 0
  for (iteration in seq_len(mode_max_steps)) {
    # Parameters near the edge of the region where the recursion stays
    # stable cannot be scored on a long series: closer differences stay
    # inside it.
    for (shrink in seq_len(mode_max_shrinks)) {
      local <- local_quadratic(state, center, step)
      evaluations <- evaluations + local$evaluations
      if (!is.null(local$hessian)) break
      step <- step * mode_shrink_factor
    }
    if (is.null(local$hessian)) return(list(center = center, evaluations = evaluations))
    eigen_precision <- eigen(-local$hessian, symmetric = TRUE)
    curvature <- pmax(abs(eigen_precision$values), min_curvature)
    vectors <- eigen_precision$vectors
    cov <- vectors %*% (t(vectors) / curvature)
    newton <- as.numeric(cov %*% local$gradient)
    step <- pmin(mode_first_difference,
                 pmax(mode_min_difference, mode_difference_share * sqrt(diag(cov))))
    if (sqrt(sum(newton * local$gradient)) < mode_min_move) break
    move <- sqrt(sum(newton^2))
    if (move > mode_max_move) newton <- newton * mode_max_move / move
    trial <- rep(center, each = length(mode_step_fractions)) +
      outer(mode_step_fractions, newton)
    value <- log_target_z(state, trial)
    evaluations <- evaluations + length(value)
    best <- which.max(value)
    if (!(value[best] > local$value)) break
    center <- trial[best, ]
    if (value[best] - local$value < mode_tolerance) break
  }
  list(center = center, cov = cov, evaluations = evaluations)
}
