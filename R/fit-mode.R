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
# scale, with these fractions of the step tried in one batch (and these
# times `mode_backtrack_factor` when none gains); the search
# stops once a step gains less than `mode_tolerance` nats or is shorter than
# `mode_min_move` posterior standard deviations.
mode_max_steps <- 16L
mode_max_move <- 2
mode_step_fractions <- 2^-(0:3)
mode_backtrack_factor <- 2^-4
# The edge of the forecastable region is looked for this far along each axis
# from the search's point, and placed by this many rounds of an even grid of
# this many points across the interval that holds it (each round one batch
# of the region test; seven rounds of 8 place it within 5e-7 of the reach).
mode_edge_reach <- 1
mode_edge_rounds <- 7L
mode_edge_grid <- 8L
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

# The posterior of a long series against the edge of the forecastable
# region can have several modes there, hundreds of nats apart, and the best
# of a long series' few prior draws need not lie in the highest one's basin.
# When the search from the best draw ends against the edge, the prior stage
# is widened to its full size (see widen_prior_stage()), and up to
# `mode_extra_starts` of the best draws, each farther than `mode_start_apart`
# on the z scale (twice the longest step) from the first start and every
# start before it, start searches of `mode_probe_steps` steps (by which the
# highest mode's search leads on vic_elec's hours); the one highest then goes
# on to its end, and the higher of its mode and the first is kept. A search
# that ends inside the region costs no more draws than before.
mode_extra_starts <- 4L
mode_start_apart <- 2 * mode_max_move
mode_probe_steps <- 8L

# The starts of further mode searches (rows): the best draws that lie apart
# from `start`, where the first search began, and from every start chosen
# before them.
mode_starts <- function(state, start) {
  target <- state$log_lik + state$log_prior
  target <- replace(target, is.na(target), -Inf)
  chosen <- matrix(start, 1L)
  for (draw in order(target, decreasing = TRUE)) {
    if (nrow(chosen) > mode_extra_starts || !is.finite(target[draw])) break
    apart <- sqrt(colSums((t(chosen) - state$z[draw, ])^2))
    if (all(apart > mode_start_apart)) chosen <- rbind(chosen, state$z[draw, ])
  }
  chosen[-1L, , drop = FALSE]
}

# The mode found from the best draw or, when that lies against the edge of
# the region, the higher of it and the mode that the leading search from the
# starts of mode_starts() reaches, with the kernel evaluations of every
# search (`mode`); and the sampler (`state`), its prior stage widened where
# the first search ended against the edge.
highest_mode <- function(state) {
  target <- state$log_lik + state$log_prior
  start <- state$z[which.max(replace(target, is.na(target), -Inf)), ]
  mode <- find_mode(state, start)
  if (is.null(mode$edge)) return(list(mode = mode, state = state))
  state <- widen_prior_stage(state)
  starts <- mode_starts(state, start)
  if (nrow(starts) == 0L) return(list(mode = mode, state = state))
  probes <- lapply(seq_len(nrow(starts)), function(i) {
    find_mode(state, starts[i, ], mode_probe_steps)
  })
  evaluations <- mode$evaluations + sum(vapply(probes, `[[`, 0, "evaluations"))
  value <- vapply(probes, function(probe) if (is.null(probe$cov)) -Inf else probe$value, 0)
  if (any(is.finite(value))) {
    lead <- probes[[which.max(value)]]
    if (!lead$converged) {
      lead <- find_mode(state, lead$center, mode_max_steps - mode_probe_steps)
      evaluations <- evaluations + lead$evaluations
    }
    if (!is.null(lead$cov) && lead$value > mode$value) mode <- lead
  }
  mode$evaluations <- evaluations
  list(mode = mode, state = state)
}

# The proposal at the highest mode of a structure's posterior found from its
# best draws so far (see highest_mode()), with the number of kernel
# evaluations the searches took, the log likelihood at the mode and the
# sampler the searches leave (see highest_mode()); NULL for the proposal and
# the log likelihood when no search could score every point it met.
mode_proposal <- function(state, df) {
  highest <- highest_mode(state)
  mode <- highest$mode
  state <- highest$state
  if (is.null(mode$cov)) return(list(evaluations = mode$evaluations, state = state))
  log_prior <- log_prior_z(matrix(mode$center, 1), state$structure, state$model_prior$shapes)
  layer <- edge_layer(mode)
  list(proposal = list(center = layer$center, factor = chol(proposal_inflation * layer$cov),
                       df = df),
       evaluations = mode$evaluations, log_lik = mode$value - log_prior, state = state)
}

# The centre and spread of the proposal at a mode against the edge of the
# forecastable region. Where the log posterior still rises through the edge,
# at G nats per unit of distance along its outward normal u, the posterior
# inside is a layer about 1 / G thick: along u the proposal takes that
# spread, centred 1 / G inside the edge, and across u the spread of the
# Laplace approximation. Elsewhere (no edge within the Laplace spread along
# u, or a layer no thinner than that spread) the Laplace approximation as it
# is.
edge_layer <- function(mode) {
  edge <- mode$edge
  if (is.null(edge)) return(mode[c("center", "cov")])
  rise <- sum(edge$normal * mode$gradient)
  spread_along <- sqrt(as.numeric(crossprod(edge$normal, mode$cov %*% edge$normal)))
  if (!(rise > 0) || 1 / rise > spread_along || edge$distance > spread_along) {
    return(mode[c("center", "cov")])
  }
  across <- diag(length(edge$normal)) - tcrossprod(edge$normal)
  list(center = mode$center - (1 / rise - edge$distance) * edge$normal,
       cov = across %*% mode$cov %*% across + tcrossprod(edge$normal) / rise^2)
}

# The edge of the forecastable region near `center` (inside it), as the
# plane through the nearest points of the edge along each axis within
# `mode_edge_reach` (see edge_crossing()): its outward unit normal and the
# distance to it. NULL where no axis meets the edge.
region_edge <- function(state, center) {
  k <- length(center)
  directions <- rbind(diag(k), -diag(k))
  crossing <- edge_crossing(state, matrix(center, 2L * k, k, byrow = TRUE), directions)
  if (!any(is.finite(crossing))) return(NULL)
  # Per axis the nearer side met; the plane n'(z - center) = 1 through those
  # points has n_j = sign / distance.
  distance <- matrix(crossing, k)
  nearer <- max.col(-distance, ties.method = "first")
  along <- distance[cbind(seq_len(k), nearer)]
  normal <- ifelse(is.finite(along), ifelse(nearer == 1L, 1, -1) / along, 0)
  size <- sqrt(sum(normal^2))
  list(normal = normal / size, distance = 1 / size)
}

# The points `z` (rows) outside the forecastable region moved back onto its
# edge against the outward normal `normal` (a point that does not reach it
# within `mode_edge_reach` stays as it is): the steps of the search then
# slide along a curved edge instead of stopping at it.
into_region <- function(state, z, normal) {
  outside <- which(!in_region(state, z))
  if (length(outside) == 0L) return(z)
  from <- z[outside, , drop = FALSE]
  back <- matrix(-normal, length(outside), length(normal), byrow = TRUE)
  crossing <- edge_crossing(state, from, back)
  reached <- is.finite(crossing)
  z[outside[reached], ] <- (from + back * crossing)[reached, , drop = FALSE]
  z
}

# Per row of `from`, the distance along the same row of `direction` at which
# the region test first answers otherwise than at `from` (the first point on
# the other side, within the grid's precision), by the region test alone, no
# kernel evaluation; Inf where it answers the same at every point out to
# `mode_edge_reach`. Each round tests an even grid over every row's interval
# in one batch and keeps the cell where the answer first changes.
edge_crossing <- function(state, from, direction) {
  rows <- nrow(from)
  side <- function(distance) {
    points <- from[rep(seq_len(rows), ncol(distance)), , drop = FALSE] +
      direction[rep(seq_len(rows), ncol(distance)), , drop = FALSE] * as.numeric(distance)
    matrix(in_region(state, points), rows)
  }
  start <- side(matrix(0, rows, 1L))[, 1]
  low <- numeric(rows)
  width <- rep(mode_edge_reach, rows)
  crossed <- rep(FALSE, rows)
  fractions <- seq_len(mode_edge_grid) / mode_edge_grid
  for (round in seq_len(mode_edge_rounds)) {
    grid <- low + outer(width, fractions)
    other <- side(grid) != start
    changed <- rowSums(other) > 0
    crossed <- crossed | changed
    first <- max.col(other, ties.method = "first")
    # The first point on the other side and the one before it bracket the edge.
    low[changed] <- grid[cbind(which(changed), first[changed])] - width[changed] / mode_edge_grid
    width[changed] <- width[changed] / mode_edge_grid
    if (round == 1L && !any(changed)) break
  }
  ifelse(crossed, low + width, Inf)
}

# Whether the points `z` (rows) of a structure's sampler lie in the
# forecastable region.
in_region <- function(state, z) {
  forecastable(z_to_params(z, state$structure, state$model_prior$phi_range), state$structure)
}

# The Newton step `cov` g, or, where it would cross the edge of the region
# (see region_edge()), the step of the same quadratic model that ends on it:
# cov (g - lambda n) with n's = the distance to the edge.
edge_step <- function(cov, gradient, edge) {
  newton <- as.numeric(cov %*% gradient)
  if (is.null(edge) || sum(edge$normal * newton) <= edge$distance) return(newton)
  towards <- as.numeric(cov %*% edge$normal)
  lambda <- (sum(edge$normal * newton) - edge$distance) / sum(edge$normal * towards)
  newton - lambda * towards
}

# Log posterior (log likelihood plus log prior, up to a constant) of the
# points `z` of a structure, scored through the kernels in one batch. With
# `region = FALSE`, the prior over the whole of the parameters' ranges: the
# smooth function whose differences give the curvature at a point next to
# the edge of the forecastable region, where some of the differences' points
# fall outside it.
log_target_z <- function(state, z, region = TRUE) {
  structure <- state$structure
  model_prior <- state$model_prior
  params <- z_to_params(z, structure, model_prior$phi_range)
  scores <- score_draws(state$y_std, structure, params, model_prior, FALSE, log_lik_only = TRUE)
  log_prior <- log_prior_z(z, structure, model_prior$shapes)
  if (region) log_prior <- restrict_to_region(log_prior, params, structure)
  replace(scores$log_lik + log_prior, is.na(scores$log_lik), -Inf)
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
  value <- log_target_z(state, offsets + rep(center, each = nrow(offsets)), region = FALSE)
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
# a curvature of at least `min_curvature`. Near the edge of the forecastable
# region a step that would cross it ends on it (edge_step()) and its trial
# points are moved back onto it (into_region()), so that the search slides
# along the edge to a mode there. Returns the mode found with its log
# posterior, the covariance of the Laplace approximation there (none when a
# point of the differences could not be scored), the gradient and the edge
# there (see region_edge()), whether it stopped before `max_steps` steps and
# the number of kernel evaluations.
find_mode <- function(state, start, max_steps = mode_max_steps) {
  center <- start
  step <- rep(mode_first_difference, length(start))
  evaluations <- 0
  touched <- FALSE
  converged <- FALSE
  for (iteration in seq_len(max_steps)) {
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
    center_value <- local$value
    eigen_precision <- eigen(-local$hessian, symmetric = TRUE)
    curvature <- pmax(abs(eigen_precision$values), min_curvature)
    vectors <- eigen_precision$vectors
    cov <- vectors %*% (t(vectors) / curvature)
    step <- pmin(mode_first_difference,
                 pmax(mode_min_difference, mode_difference_share * sqrt(diag(cov))))
    # The Newton step; where none of its fractions gains (it leaves the
    # forecastable region, or overshoots), the step that ends on the
    # region's edge, its trial points moved back onto the edge, at those
    # fractions and at shorter ones: a mode against the edge is approached
    # along it. The edge is placed only then, since placing it takes the
    # region test at many points.
    edge <- NULL
    value <- -Inf
    best <- 1L
    for (attempt in 1:2) {
      if (attempt == 2L) {
        edge <- region_edge(state, center)
        touched <- touched || !is.null(edge)
      }
      newton <- edge_step(cov, local$gradient, edge)
      # A step this short is the mode (on the edge, for the second).
      if (sqrt(sum(newton * solve(cov, newton))) < mode_min_move) break
      move <- sqrt(sum(newton^2))
      if (move > mode_max_move) newton <- newton * mode_max_move / move
      shorter <- mode_step_fractions * mode_backtrack_factor
      fractions <- if (attempt == 1L) mode_step_fractions
                   else if (is.null(edge)) shorter
                   else c(mode_step_fractions, shorter)
      trial <- rep(center, each = length(fractions)) + outer(fractions, newton)
      if (!is.null(edge)) trial <- into_region(state, trial, edge$normal)
      value <- log_target_z(state, trial)
      evaluations <- evaluations + length(value)
      best <- which.max(value)
      if (value[best] > local$value) break
    }
    converged <- !(value[best] > local$value)
    if (converged) break
    center <- trial[best, ]
    center_value <- value[best]
    converged <- value[best] - local$value < mode_tolerance
    if (converged) break
  }
  list(center = center, value = center_value, cov = cov, gradient = local$gradient,
       edge = if (touched) region_edge(state, center), converged = converged,
       evaluations = evaluations)
}
