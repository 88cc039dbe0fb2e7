# Importance sampling over the smoothing parameters.
#
# Draws live on an unconstrained scale z: z_alpha = logit(alpha) and, for the
# other parameters, the logit of their position inside their prior range
# (beta / alpha, gamma / (1 - alpha), (phi - lower) / (upper - lower)). Under
# the uniform prior on the region, alpha is Beta(1 + has_beta, 1 + has_gamma)
# and the three relative positions are independent uniforms, which gives the
# prior density on the z scale in closed form.

# Tuning of the sampler. Halton points stay this far inside (0, 1), where the
# logit is finite.
halton_margin <- 1e-12
# Below this many effective draws per dimension the proposal is fitted by the
# Laplace step rather than by the weighted moments.
laplace_ess_per_dim <- 10
# Proposals are wider than the fitted spread by this factor, so their tails
# cover the posterior's.
proposal_inflation <- 1.5
# Variance added on the diagonal of the proposal's spread: wide when only a
# handful of draws carry the weight, a small ridge otherwise.
sparse_floor_var <- 0.25
ridge_var <- 1e-4
# The Laplace step: fitted through this many best draws per coefficient of the
# quadratic (at least three per coefficient needed), at most this many
# standard deviations long, with curvature at least this.
laplace_draws_per_coef <- 10
laplace_min_draws_per_coef <- 3
max_newton_step <- 3
min_curvature <- 1
# Memory of the kernels: at most this many bytes in one p x p x draws array of
# a block of draws, and the maps of all draws of a structure kept only below
# this many bytes (above it the kept draws are recomputed).
block_bytes <- 8 * 2^20
kept_maps_bytes <- 64 * 2^20

# Defaults of bayes_ets()'s `control`: draws of the prior stage and of each
# later stage, the most stages, the effective sample size that ends the
# sampling, the resampled draws kept per structure, and the degrees of freedom
# of the Student-t proposals.
sampler_defaults <- list(prior_draws = 256L, stage_draws = 512L, max_stages = 6L,
                         min_ess = 200, keep = 200L, proposal_df = 5)

# "prior_draws (256), stage_draws (512), ..." for the help page.
sampler_defaults_text <- function() {
  paste(sprintf("`%s` (%s)", names(sampler_defaults),
                vapply(sampler_defaults, format, "")), collapse = ", ")
}

# Randomised Halton points in (0, 1)^dim: a random permutation of the digits
# of every base at every digit position, then a random shift modulo 1. Both
# come from R's generator, so set.seed() fixes the points: per base, one
# permutation per digit position and then the shift, bases in turn.
halton_points <- function(n, dim) {
  bases <- c(2L, 3L, 5L, 7L, 11L, 13L, 17L)[seq_len(dim)]
  index <- seq_len(n)
  points <- vapply(bases, function(base) {
    n_digits <- ceiling(log(n + 1, base)) + 2L
    permutations <- vapply(seq_len(n_digits), function(digit) sample.int(base) - 1,
                           numeric(base))
    shift <- stats::runif(1)
    # Integer digits; each weight is the previous one over the base.
    value <- numeric(n)
    weight <- 1 / base
    rest <- index
    for (digit in seq_len(n_digits)) {
      value <- value + permutations[rest %% base + 1L, digit] * weight
      rest <- rest %/% base
      weight <- weight / base
    }
    (value + shift) %% 1
  }, numeric(n))
  matrix(pmin(pmax(points, halton_margin), 1 - halton_margin), n, dim)
}

# Beta shapes of alpha under the uniform prior on the region.
alpha_shapes <- function(structure) {
  c(1 + structure$trend, 1 + structure$seasonal)
}

# The Beta shapes of each parameter's position in (0, 1), named by parameter:
# those the prior gives (`shapes`, from ets_prior()), else alpha's under the
# uniform region and NULL (uniform) for the others.
position_shapes <- function(structure, shapes = NULL) {
  names <- structure$parameters
  out <- stats::setNames(lapply(names, function(name) shapes[[name]]), names)
  if (is.null(out$alpha)) out$alpha <- alpha_shapes(structure)
  out
}

# Parameters, in the column order of the kernels, from the z scale.
z_to_params <- function(z, structure, phi_range) {
  names <- structure$parameters
  position <- stats::plogis(z)
  colnames(position) <- names
  params <- position
  alpha <- position[, "alpha"]
  if ("beta" %in% names) params[, "beta"] <- position[, "beta"] * alpha
  if ("phi" %in% names) {
    params[, "phi"] <- phi_range[1] + position[, "phi"] * diff(phi_range)
  }
  if ("gamma" %in% names) params[, "gamma"] <- position[, "gamma"] * (1 - alpha)
  params
}

# The inverse of z_to_params() short of the logit: each parameter's position
# in (0, 1), kept off the ends so that its logarithms are finite.
params_to_positions <- function(params, phi_range) {
  names <- colnames(params)
  position <- params
  alpha <- params[, "alpha"]
  if ("beta" %in% names) position[, "beta"] <- params[, "beta"] / alpha
  if ("phi" %in% names) position[, "phi"] <- (params[, "phi"] - phi_range[1]) / diff(phi_range)
  if ("gamma" %in% names) position[, "gamma"] <- params[, "gamma"] / (1 - alpha)
  pmin(pmax(position, halton_margin), 1 - halton_margin)
}

# Prior draws on the z scale: Halton points through the Beta quantiles of the
# positions (the uniform ones as they are), kept where the logit is finite.
prior_draws_z <- function(n, structure, shapes = NULL) {
  unit <- halton_points(n, length(structure$parameters))
  beta_shapes <- position_shapes(structure, shapes)
  for (j in which(!vapply(beta_shapes, is.null, TRUE))) {
    position <- stats::qbeta(unit[, j], beta_shapes[[j]][1], beta_shapes[[j]][2])
    unit[, j] <- pmin(pmax(position, .Machine$double.xmin), 1 - .Machine$double.neg.eps)
  }
  stats::qlogis(unit)
}

# Log prior density on the z scale: the Beta densities of the positions and
# the Jacobian of the logit.
log_prior_z <- function(z, structure, shapes = NULL) {
  beta_shapes <- position_shapes(structure, shapes)
  log_jacobian <- stats::plogis(z, log.p = TRUE) + stats::plogis(-z, log.p = TRUE)
  out <- rowSums(log_jacobian)
  for (j in which(!vapply(beta_shapes, is.null, TRUE))) {
    out <- stats::dbeta(stats::plogis(z[, j]), beta_shapes[[j]][1], beta_shapes[[j]][2],
                        log = TRUE) + out
  }
  out
}

# Multivariate Student-t proposal on the z scale: centre, upper Cholesky
# factor of the scale matrix and degrees of freedom. With enough effective
# draws it takes the weighted moments. When a few draws carry all the weight
# (a posterior much narrower than the draws so far) the moments say little
# about its shape; then the log posterior of the best draws is fitted by a
# quadratic in z, a Laplace approximation from the draws at hand.
fit_proposal <- function(z, log_weights, log_target, df) {
  k <- ncol(z)
  weights <- normalise_log_weights(log_weights)
  ess <- effective_size(weights)
  laplace <- if (ess < laplace_ess_per_dim * k) quadratic_fit(z, log_target)
  if (!is.null(laplace)) {
    center <- laplace$center
    spread <- proposal_inflation * laplace$cov + diag(ridge_var, k)
  } else {
    center <- colSums(z * weights)
    # Few effective draws give a degenerate spread: keep the proposal wide
    # enough to find the rest of the posterior.
    floor_var <- if (ess < 2 * k + 2) sparse_floor_var else ridge_var
    deviation <- (z - rep(center, each = nrow(z))) * sqrt(weights)
    spread <- proposal_inflation * crossprod(deviation) + diag(floor_var, k)
  }
  list(center = center, factor = chol(spread), df = df)
}

effective_size <- function(weights) 1 / sum(weights^2)

# Least-squares quadratic through the log posterior of the best draws, and
# from it one Newton step from the best draw. Directions where the fit is
# flat or convex (a posterior piled against the edge of the prior region, on
# the logit scale a long tail) get a curvature of at least `min_curvature`,
# and the step is at most `max_newton_step` standard deviations long, so the
# quadratic is trusted only near the draws that it was fitted to.
quadratic_fit <- function(z, log_target) {
  k <- ncol(z)
  pairs <- which(upper.tri(diag(k), diag = TRUE), arr.ind = TRUE)
  n_coef <- 1 + k + nrow(pairs)
  finite <- which(is.finite(log_target))
  if (length(finite) < laplace_min_draws_per_coef * n_coef) return(NULL)
  best <- finite[order(log_target[finite], decreasing = TRUE)]
  best <- best[seq_len(min(length(best), laplace_draws_per_coef * n_coef))]
  local <- z[best, , drop = FALSE]
  terms <- cbind(1, local, local[, pairs[, 1]] * local[, pairs[, 2]])
  coef <- qr.coef(qr(terms), log_target[best])
  if (anyNA(coef)) return(NULL)
  # log target ~ const + b'z - z' P z / 2.
  quadratic <- matrix(0, k, k)
  quadratic[pairs] <- coef[-seq_len(1 + k)]
  precision <- -(quadratic + t(quadratic))
  top <- local[1, ]
  gradient <- coef[1 + seq_len(k)] - as.numeric(precision %*% top)
  eigen_precision <- eigen(precision, symmetric = TRUE)
  curvature <- pmax(eigen_precision$values, min_curvature)
  vectors <- eigen_precision$vectors
  step <- as.numeric(vectors %*% (crossprod(vectors, gradient) / curvature))
  step_size <- sqrt(sum(curvature * crossprod(vectors, step)^2))
  if (step_size > max_newton_step) step <- step * max_newton_step / step_size
  list(center = top + step,
       cov = vectors %*% (t(vectors) / curvature))
}

proposal_draws <- function(n, proposal) {
  k <- length(proposal$center)
  unit <- halton_points(n, k + 1L)
  normal <- stats::qnorm(unit[, seq_len(k), drop = FALSE])
  mixing <- sqrt(stats::qchisq(unit[, k + 1L], proposal$df) / proposal$df)
  (normal %*% proposal$factor) / mixing + rep(proposal$center, each = n)
}

log_proposal <- function(z, proposal) {
  k <- length(proposal$center)
  df <- proposal$df
  standard <- forwardsolve(t(proposal$factor), t(z) - proposal$center)
  distance <- colSums(standard^2)
  lgamma((df + k) / 2) - lgamma(df / 2) - k / 2 * log(df * pi) -
    sum(log(diag(proposal$factor))) - (df + k) / 2 * log1p(distance / df)
}

log_sum_exp <- function(x) {
  top <- max(x)
  if (!is.finite(top)) return(top)
  top + log(sum(exp(x - top)))
}

# log_sum_exp() of every row of a matrix at once.
row_log_sum_exp <- function(x) {
  top <- do.call(pmax, lapply(seq_len(ncol(x)), function(j) x[, j]))
  total <- top + log(rowSums(exp(x - top)))
  ifelse(is.finite(top), total, top)
}

normalise_log_weights <- function(log_weights) {
  weights <- exp(log_weights - max(log_weights))
  weights / sum(weights)
}

# The kernels on a set of draws: the design, then the scores and the posterior
# of the initial states and of sigma^2; with `maps`, also the affine maps to
# the final states and the initial-state posteriors that the forecasts need.
kernel_posterior <- function(y_std, structure, params, model_prior, maps) {
  design <- series_design(y_std, structure, params, maps)
  posterior <- kernel_marginal_likelihood(design, model_prior$mean, model_prior$cov,
                                          model_prior$df, model_prior$sigma_sum_squares,
                                          sum(!is.na(y_std)), TRUE)
  scores <- list(log_lik = as.numeric(posterior$log_marginal_lik),
                 sigma_sum_squares = as.numeric(posterior$posterior_scale))
  if (!maps) return(scores)
  c(scores, list(final_coef = design$final_coef, final_const = design$final_const,
                 mu_n = posterior$mu_n, Rn = posterior$Rn))
}

# Row blocks of `n` draws small enough that one p x p array per draw of a
# block stays within `block_bytes`.
draw_blocks <- function(n, state_length) {
  size <- max(1, floor(block_bytes / (8 * state_length^2)))
  split(seq_len(n), ceiling(seq_len(n) / size))
}

# Whether a structure's fit keeps the final-state maps and initial-state
# posteriors of all its draws, so that the kept ones need not be recomputed:
# only while two p x p arrays over the most draws it can take stay small.
keeps_maps <- function(structure, control) {
  most_draws <- control$prior_draws + (control$max_stages - 1) * control$stage_draws
  2 * 8 * structure$state_length^2 * most_draws <= kept_maps_bytes
}

# One stage of draws through the kernels, in blocks unless the maps are kept
# (they then fit in one block).
score_draws <- function(y_std, structure, params, model_prior, maps) {
  if (maps) {
    return(c(list(params = params),
             kernel_posterior(y_std, structure, params, model_prior, TRUE)))
  }
  scores <- lapply(draw_blocks(nrow(params), structure$state_length), function(rows) {
    kernel_posterior(y_std, structure, params[rows, , drop = FALSE], model_prior, FALSE)
  })
  gather <- function(name) unlist(lapply(scores, `[[`, name), use.names = FALSE)
  list(params = params, log_lik = gather("log_lik"),
       sigma_sum_squares = gather("sigma_sum_squares"))
}

# The adaptive importance sampler of one structure: a Halton stage from the
# prior, then Student-t stages fitted to the weighted draws so far, every draw
# weighted against the mixture of all stages, until the effective sample size
# is reached. Returns every stage's kernel results, the draws' normalised
# weights, the log evidence (log mean importance weight) and the prior, with
# what final_state_posteriors() needs to recompute the kept draws.
fit_structure <- function(y_std, structure, model_prior, control) {
  phi_range <- model_prior$phi_range
  maps <- keeps_maps(structure, control)
  z <- prior_draws_z(control$prior_draws, structure, model_prior$shapes)
  log_prior <- log_prior_z(z, structure, model_prior$shapes)
  stages <- list(score_draws(y_std, structure, z_to_params(z, structure, phi_range),
                             model_prior, maps))
  all_z <- z
  # The log density of every draw (rows) under every stage's distribution
  # (columns): each draw and each distribution is evaluated once.
  log_stage <- matrix(log_prior)
  proposals <- list()
  repeat {
    log_lik <- unlist(lapply(stages, `[[`, "log_lik"))
    sizes <- vapply(stages, function(stage) length(stage$log_lik), 0L)
    log_mixture <- row_log_sum_exp(log_stage + rep(log(sizes), each = nrow(log_stage))) -
      log(sum(sizes))
    log_weights <- log_lik + log_prior - log_mixture
    log_weights[is.na(log_weights)] <- -Inf
    if (!any(is.finite(log_weights))) break
    weights <- normalise_log_weights(log_weights)
    ess <- effective_size(weights)
    if (length(stages) >= control$max_stages ||
        (length(stages) > 1L && ess >= control$min_ess)) break
    proposal <- fit_proposal(all_z, log_weights, log_lik + log_prior,
                             control$proposal_df)
    z <- proposal_draws(control$stage_draws, proposal)
    stages[[length(stages) + 1L]] <- score_draws(
      y_std, structure, z_to_params(z, structure, phi_range), model_prior, maps)
    new_log_prior <- log_prior_z(z, structure, model_prior$shapes)
    earlier <- lapply(proposals, log_proposal, z = z)
    log_stage <- rbind(log_stage, do.call(cbind, c(list(new_log_prior), earlier)))
    log_prior <- c(log_prior, new_log_prior)
    all_z <- rbind(all_z, z)
    log_stage <- cbind(log_stage, log_proposal(all_z, proposal))
    proposals[[length(proposals) + 1L]] <- proposal
  }
  finite <- any(is.finite(log_weights))
  list(structure = structure, stages = stages, maps = maps, y_std = y_std,
       stage = rep(seq_along(stages), sizes),
       params = do.call(rbind, lapply(stages, `[[`, "params")),
       weights = if (finite) weights else rep(0, nrow(all_z)),
       ess = if (finite) ess else 0, n_draws = nrow(all_z),
       sigma_sum_squares = unlist(lapply(stages, `[[`, "sigma_sum_squares")),
       log_evidence = if (finite) log_sum_exp(log_weights) - log(nrow(all_z)) else -Inf,
       model_prior = model_prior)
}
