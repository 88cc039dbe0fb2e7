# Importance sampling over the smoothing parameters.
#
# Draws live on an unconstrained scale z: z_alpha = logit(alpha) and, for the
# other parameters, the logit of their position inside their prior range
# (beta / alpha, gamma / (1 - alpha), (phi - lower) / (upper - lower)). Under
# the uniform prior on the region, alpha is Beta(1 + has_beta, 1 + has_gamma)
# and the three relative positions are independent uniforms, which gives the
# prior density on the z scale in closed form.

# Tuning of the sampler. Below this many effective draws per dimension the proposal is fitted by the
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
# The maps of all draws of a structure are kept only below this many bytes
# (above it the kept draws are recomputed).
kept_maps_bytes <- 64 * 2^20

# Defaults of bayes_ets()'s `control`: draws of the prior stage and of each
# later stage, the most stages, the effective sample size that ends the
# sampling, the resampled draws kept per structure, and the degrees of freedom
# of the proposals. `resume` is no setting of the sampler: bayes_ets_many()
# passes in it an environment of sampler records (see fit_structures()) so
# that a refit of a series under another prior continues from the draws of
# its first fit.
sampler_defaults <- list(prior_draws = 256L, stage_draws = 512L, max_stages = 6L,
                         min_ess = 200, keep = 200L, proposal_df = 5, resume = NULL)

# The sampler's settings that the help pages list.
sampler_settings <- setdiff(names(sampler_defaults), "resume")

# "prior_draws (256), stage_draws (512), ..." for the help page.
sampler_defaults_text <- function() {
  paste(sprintf("`%s` (%s)", sampler_settings,
                vapply(sampler_defaults[sampler_settings], format, "")), collapse = ", ")
}

# The stages of a structure stop once its weighted draws reach the effective
# sample size asked for and the Monte Carlo standard error of its log
# evidence is at most `max_evidence_se` nats; the error of the structures'
# weights in the forecasts is about as large, relative. The effective sample
# size asked for shrinks with the length of the series beyond
# `ess_reference_length` observations, down to `min_ess_floor`: the posterior
# variance of the smoothing parameters, and with it the spread of the draws'
# forecasts that their Monte Carlo average has to resolve, falls as one over
# the length, so a long series needs fewer effective draws for forecasts as
# precise. Its stages are as much smaller.
max_evidence_se <- 0.15
ess_reference_length <- 200
min_ess_floor <- 50
min_stage_draws <- 64L
# See next_stage_size().
poor_stage_efficiency <- 0.1
stage_size_margin <- 1.25
# A structure stops drawing once its log evidence, raised by
# `behind_se_multiple` standard errors, is more than `behind_nats` below the
# best structure's, lowered likewise: its weight is then below exp(-50), far
# too small to move the forecasts or the learning of priors from evidence.
# Only an estimate of at least `behind_min_ess` effective draws counts: a
# handful of draws that missed a narrow posterior can put its evidence a
# hundred nats too low, far beyond what their standard error says.
behind_nats <- 50
behind_se_multiple <- 3
behind_min_ess <- 10
# A structure's log evidence, the mean of its likelihood under its prior, is
# at most its largest log likelihood; after a mode search, that at the mode
# raised by `behind_mode_nats` (for a larger likelihood away from the mode
# of the posterior, which the prior pulls in) stands for it. A structure
# whose bound is more than `behind_nats` below the best structure's log
# evidence is behind with any draws it has: its next stage is not drawn.
behind_mode_nats <- 50

# Beta shapes of alpha under the uniform prior on the region.
alpha_shapes <- function(structure) {
  c(1 + ("beta" %in% structure$parameters), 1 + structure$seasonal)
}

# The Beta shapes of each parameter's position in (0, 1), named by parameter:
# those the prior gives (`shapes`, from ets_prior()), else alpha's under the
# uniform region and NULL (uniform) for the others.
position_shapes <- function(structure, shapes = NULL) {
  names <- structure$parameters
  out <- if (is.null(shapes)) vector("list", length(names)) else shapes[names]
  names(out) <- names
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

# The dimension of the prior stage's Halton points that each parameter takes,
# the same in every structure: the structures of a fit share their prior
# points (common random numbers, which also makes the differences of their
# evidences more precise), and each position's quantiles are computed once.
prior_dimensions <- c(alpha = 1L, beta = 2L, phi = 3L, gamma = 4L)

# The prior stage of a structure over the Halton sequence of `span` points
# (see halton_sequence()): its draws on the z scale, their log prior density
# and their parameters, by point, made once per session for each structure,
# shapes and range of phi (`model_prior`'s).
prior_stage_table <- function(structure, model_prior, span) {
  shapes <- model_prior$shapes
  phi_range <- if (structure$damped) model_prior$phi_range
  halton_table(prior_stage_key(structure, model_prior, span), function() {
    unit <- halton_sequence(span, max(prior_dimensions))
    z <- prior_draws_z(unit, structure, shapes)
    list(z = z, log_prior = log_prior_z(z, structure, shapes),
         params = z_to_params(z, structure, phi_range))
  })
}

# The key of a prior stage's table: the structure, the shapes given (named by
# parameter and position, "alpha1", "alpha2"; a uniform position has none)
# and the range of phi.
prior_stage_key <- function(structure, model_prior, span) {
  given <- unlist(position_shapes(structure, model_prior$shapes))
  phi_range <- if (structure$damped) model_prior$phi_range
  paste(c("prior", span, structure$code, structure$period, names(given),
          sprintf("%a", c(given, phi_range))), collapse = " ")
}

# The prior stage's points `rows` of a structure (see prior_stage_table()),
# with their log prior restricted to the forecastable region
# (`log_target_prior`, the prior the draws are weighted by). The region does
# not depend on the data, so whether a point lies in it is kept with the
# session's tables once tested: a fit tests only the points of its window
# that no fit before it has, and a fit with a long season, whose test costs
# more than its kernels, tests no point beyond its own window.
prior_stage_points <- function(structure, model_prior, span, rows) {
  table <- prior_stage_table(structure, model_prior, span)
  key <- paste("region of", prior_stage_key(structure, model_prior, span))
  inside <- halton_table(key, function() rep(NA, span))
  untested <- rows[is.na(inside[rows])]
  if (length(untested)) {
    inside[untested] <- forecastable(table$params[untested, , drop = FALSE], structure)
    halton_tables[[key]] <- inside
  }
  log_prior <- table$log_prior[rows]
  list(z = table$z[rows, , drop = FALSE], log_prior = log_prior,
       log_target_prior = replace(log_prior, !inside[rows], -Inf),
       params = table$params[rows, , drop = FALSE])
}

# Prior draws on the z scale of a structure, from the fit's Halton points
# `unit` (columns by prior_dimensions): each position through its Beta
# quantiles, a uniform one as it is. `quantile(column, shape)` gives the
# positions of a column (see shared_quantiles()).
prior_draws_z <- function(unit, structure, shapes = NULL, quantile = shared_quantiles(unit)) {
  beta_shapes <- position_shapes(structure, shapes)
  position <- vapply(structure$parameters, function(name) {
    column <- prior_dimensions[[name]]
    if (is.null(beta_shapes[[name]])) unit[, column] else quantile(column, beta_shapes[[name]])
  }, numeric(nrow(unit)))
  stats::qlogis(matrix(position, nrow(unit)))
}

# The Beta quantiles of the columns of `unit`, computed once per column and
# shape, kept where the logit is finite.
shared_quantiles <- function(unit) {
  known <- list()
  function(column, shape) {
    key <- sprintf("%d %a %a", column, shape[1], shape[2])
    if (is.null(known[[key]])) {
      position <- fast_quantile(unit[, column], "beta", shape)
      known[[key]] <<- pmin(pmax(position, .Machine$double.xmin),
                            1 - .Machine$double.neg.eps)
    }
    known[[key]]
  }
}

# Log prior density on the z scale: the Beta densities of the positions and
# the Jacobian of the logit, together a * log(x) + b * log(1 - x) - lbeta(a, b)
# per position x = plogis(z) (a = b = 1 for a uniform one), from the
# logarithms of plogis(z) and plogis(-z), exact even where x rounds to 0 or 1.
log_prior_z <- function(z, structure, shapes = NULL) {
  beta_shapes <- position_shapes(structure, shapes)
  shape <- vapply(beta_shapes, function(s) if (is.null(s)) c(1, 1) else s, numeric(2))
  out <- stats::plogis(z, log.p = TRUE) %*% shape[1, ] +
    stats::plogis(-z, log.p = TRUE) %*% shape[2, ]
  as.numeric(out) - sum(lbeta(shape[1, ], shape[2, ]))
}

# The prior the draws are weighted by: log_prior_z() restricted to the
# forecastable region (see forecastable()), -Inf outside it. The prior
# stage's draws still come from the whole of log_prior_z(), which stays that
# stage's law. The structure's evidence is not divided by the prior mass of
# the region: that is the joint prior of the structures and their parameters
# restricted to the region, under which a structure whose prior puts less of
# its mass there is the less probable a priori, and the reweighting of the
# draws to other shapes (resumed fits, pooled learning) stays exact without
# a mass estimated for every shape.
log_target_prior <- function(z, structure, model_prior) {
  restrict_to_region(log_prior_z(z, structure, model_prior$shapes),
                     z_to_params(z, structure, model_prior$phi_range), structure)
}

# `log_prior` of the draws `params` with -Inf outside the forecastable region.
restrict_to_region <- function(log_prior, params, structure) {
  replace(log_prior, !forecastable(params, structure), -Inf)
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

# `n` draws of a Student-t proposal: a window of the Halton sequence in
# k + 1 dimensions, k normal quantiles over the root of a chi-squared one
# per point, from the session's table of the sequence's quantiles.
proposal_draws <- function(n, proposal) {
  k <- length(proposal$center)
  df <- proposal$df
  span <- halton_span(n)
  table <- halton_table(sprintf("proposal %d %d %a", span, k, df), function() {
    unit <- halton_sequence(span, k + 1L)
    list(normal = stats::qnorm(unit[, seq_len(k), drop = FALSE]),
         mixing = sqrt(fast_quantile(unit[, k + 1L], "chisq", df) / df))
  })
  rows <- halton_window(n, span)
  (table$normal[rows, , drop = FALSE] %*% proposal$factor) / table$mixing[rows] +
    rep(proposal$center, each = n)
}

log_proposal <- function(z, proposal) {
  k <- length(proposal$center)
  df <- proposal$df
  standard <- forwardsolve(t(proposal$factor), t(z) - proposal$center)
  distance <- colSums(standard^2)
  lgamma((df + k) / 2) - lgamma(df / 2) - k / 2 * log(df * pi) -
    sum(log(diag(proposal$factor))) - (df + k) / 2 * log1p(distance / df)
}

# The kernels on a set of draws: the design, then the scores and the posterior
# of sigma^2; with `maps`, also the affine maps to the final states and the
# initial-state posteriors that the forecasts need. With `log_lik_only`, the
# log marginal likelihood alone. Without `maps` the marginal likelihood
# skips the posterior's p x p factor per draw, which is most of its cost and
# of its results at a long season: the posterior of sigma^2 comes from a
# second set of scores (see posterior_scales()).
kernel_posterior <- function(y_std, structure, params, model_prior, maps,
                             log_lik_only = FALSE) {
  design <- if (is.null(model_prior$regression)) series_design(y_std, structure, params, maps)
            else regression_design(y_std, structure, params, model_prior$regression, maps)
  n <- sum(!is.na(y_std))
  score <- function(prior_scale, posterior) {
    kernel_marginal_likelihood(design, model_prior$mean, model_prior$cov, model_prior$df,
                               prior_scale, n, posterior)
  }
  if (!maps) {
    log_lik <- as.numeric(score(model_prior$sigma_sum_squares, FALSE)$log_marginal_lik)
    if (log_lik_only) return(list(log_lik = log_lik))
    return(list(log_lik = log_lik,
                sigma_sum_squares = posterior_scales(log_lik, score, y_std, model_prior,
                                                     n)))
  }
  posterior <- score(model_prior$sigma_sum_squares, TRUE)
  list(log_lik = as.numeric(posterior$log_marginal_lik),
       sigma_sum_squares = as.numeric(posterior$posterior_scale),
       final_coef = design$final_coef, final_const = design$final_const,
       mu_n = posterior$mu_n, Rn = posterior$Rn)
}

# The posterior scale b + S_d of sigma^2 (the marginal likelihood's
# "posterior_scale") of every draw from its scores `log_lik` at the prior
# scale b and from a second set at b2 = b + delta (`score(prior_scale,
# FALSE)`). A score depends on b only through (a / 2) log b - h log(S_d + b),
# h = (n + a) / 2, so log((S_d + b2) / (S_d + b)) = lambda_d with
# lambda_d = (score at b - score at b2 - (a / 2) log(b / b2)) / h, and
# b + S_d = delta / expm1(lambda_d). The two scores share every other term
# bit for bit; with delta the sum of squares of the standardised series
# `y_std`, about the size of the largest S_d, lambda_d stays near log 2 or
# above and the scale keeps the scores' precision (relative differences from
# the kernel's of about 1e-15). delta depends on the series alone, so a
# draw's scale is the same in any block of draws. Draws that score -Inf get
# +Inf, as the kernel gives them.
posterior_scales <- function(log_lik, score, y_std, model_prior, n) {
  b <- model_prior$sigma_sum_squares
  delta <- max(b, sum(y_std^2, na.rm = TRUE))
  second <- as.numeric(score(b + delta, FALSE)$log_marginal_lik)
  lambda <- (log_lik - second - model_prior$df / 2 * log(b / (b + delta))) /
    ((n + model_prior$df) / 2)
  scales <- delta / expm1(lambda)
  scales[!is.finite(log_lik)] <- Inf
  scales
}

# Whether a structure's fit keeps the final-state maps and initial-state
# posteriors of all its draws, so that the kept ones need not be recomputed:
# only while two p x p arrays over the most draws it can take in stages of
# the sizes of `targets` (see stage_targets()) stay small. `p` counts the
# states and the coefficients of any regressors (`model_prior$mean`).
keeps_maps <- function(model_prior, control, targets) {
  most_draws <- targets$full_prior_draws + (control$max_stages - 1) * targets$stage_draws
  2 * 8 * length(model_prior$mean)^2 * most_draws <= kept_maps_bytes
}

# One stage of draws through the kernels, in blocks (see draw_blocks()),
# or in one call when the maps are kept (their arrays are then small). With
# `log_lik_only` (the mode search's points, which no weight or forecast
# uses), the log likelihoods alone.
score_draws <- function(y_std, structure, params, model_prior, maps, log_lik_only = FALSE) {
  if (maps) {
    scores <- kernel_posterior(y_std, structure, params, model_prior, TRUE)
    report_fit_progress(nrow(params))
    return(c(list(params = params), scores))
  }
  blocks <- draw_blocks(nrow(params), length(model_prior$mean), length(y_std))
  scores <- lapply(blocks, function(rows) {
    scores <- kernel_posterior(y_std, structure, params[rows, , drop = FALSE], model_prior,
                               FALSE, log_lik_only)
    report_fit_progress(length(rows))
    scores
  })
  gather <- function(name) unlist(lapply(scores, `[[`, name), use.names = FALSE)
  list(params = params, log_lik = gather("log_lik"),
       sigma_sum_squares = if (!log_lik_only) gather("sigma_sum_squares"))
}

# The progress of a long fit: a fit estimated at more than `progress_seconds`
# (see fit_cost()) reports, through progressr when it is installed, every
# block of draws the kernels score or keep; bayes_ets() starts the report
# with track_fit_progress() and ends it with end_fit_progress().
progress_seconds <- 5
fit_progress <- new.env(parent = emptyenv())

track_fit_progress <- function(cost) {
  end_fit_progress()
  if (cost$seconds > progress_seconds && requireNamespace("progressr", quietly = TRUE)) {
    fit_progress$report <- progressr::progressor(steps = cost$draws, on_exit = FALSE)
  }
  invisible()
}

report_fit_progress <- function(draws) {
  if (!is.null(fit_progress$report)) fit_progress$report(amount = draws)
}

end_fit_progress <- function() {
  if (!is.null(fit_progress$report)) fit_progress$report(type = "finish")
  fit_progress$report <- NULL
}

# The adaptive importance sampler of the structures of one series. Each
# structure starts with a Halton stage from its prior; then Student-t stages
# fitted to its weighted draws so far are added, every draw weighted against
# the mixture of all its stages, while it falls short of the effective sample
# size and the precision of its log evidence asked for (stage_targets()),
# unless it is far behind the best structure, or it has had
# `control$max_stages` stages. The first stage of every structure comes first,
# so that the structures far behind are known before any of them draws more.
#
# `control$resume`, when an environment, holds sampler records by model code
# (see sampler_record()): a structure whose record has the same series and
# the same priors but for the shapes of the smoothing parameters continues
# from its draws, reweighted to the new prior; the record of every structure
# is stored there when done.
#
# Returns per structure what fit_structure() describes.
fit_structures <- function(y_std, structures, model_priors, control) {
  targets <- stage_targets(sum(!is.na(y_std)), control)
  resume <- control$resume
  records <- lapply(structures, function(structure) {
    if (is.environment(resume)) resume[[structure$code]]
  })
  fresh <- !unlist(Map(resumable, records, list(y_std), structures, model_priors))
  if (any(fresh)) {
    span <- halton_span(targets$prior_draws)
    rows <- halton_window(targets$prior_draws, span)
    # Where the window ends, and how many points after it widen the prior
    # stage to its full size (see widen_prior_stage() and
    # extend_prior_stage()).
    widening <- list(span = span, window_end = rows[length(rows)],
                     full = min(targets$full_prior_draws, span) - targets$prior_draws)
  }
  states <- lapply(seq_along(structures), function(i) {
    if (!fresh[i]) return(resume_sampler(records[[i]], model_priors[[i]]))
    start_sampler(y_std, structures[[i]], model_priors[[i]], control, targets,
                  prior_stage_points(structures[[i]], model_priors[[i]], span, rows),
                  widening)
  })
  repeat {
    log_evidence <- vapply(states, `[[`, 0, "log_evidence")
    se <- vapply(states, `[[`, 0, "log_evidence_se")
    finite <- is.finite(log_evidence)
    if (!any(finite)) break
    best <- which.max(log_evidence)
    stages <- vapply(states, function(state) length(state$stages), 0L)
    ess <- vapply(states, `[[`, 0, "ess")
    bar <- log_evidence[best] - behind_se_multiple * se[best] - behind_nats
    bound <- vapply(states, largest_log_lik, 0)
    behind <- !finite | ess >= behind_min_ess & log_evidence + behind_se_multiple * se < bar |
      bound + behind_mode_nats < bar
    precise <- ess >= targets$ess & se <= max_evidence_se
    more <- which(!behind & !precise & stages < control$max_stages)
    if (length(more) == 0L) break
    # The mode searches come first, so that a structure whose mode shows it
    # behind draws no stage; they draw no random numbers, so the stages draw
    # the same ones as if each had followed its search.
    searching <- more[vapply(states[more], needs_mode_search, TRUE)]
    if (length(searching)) {
      states[searching] <- lapply(states[searching], search_mode, df = control$proposal_df)
      next
    }
    states[more] <- lapply(states[more], function(state) {
      if (extends_prior_stage(state)) extend_prior_stage(state, targets)
      else add_stage(state, control, targets)
    })
  }
  if (is.environment(resume)) {
    for (state in states) assign(state$structure$code, sampler_record(state), envir = resume)
  }
  lapply(states, sampler_result, ess_target = targets$ess)
}

# Warns of the structures of `fits` (sampler results) whose draws ended short
# of what their share of the forecasts asks: a structure of model weight w
# adds w^2 / ess to the relative Monte Carlo variance of the mixture, so the
# mixture stays within that of the effective sample size asked for (1 /
# target) while each structure reaches w times its target. A structure of
# negligible weight may end anywhere short of its own target (summary()'s
# `reached` says so) without a warning. The warning has class
# "quorvial_short_of_ess", so that a caller whose own fits ask for more than
# forecasts need can muffle it alone.
warn_short_of_ess <- function(fits, model_weights) {
  short <- fits[vapply(fits, `[[`, 0, "ess") < model_weights *
                  vapply(fits, `[[`, 0, "ess_target")]
  if (length(short) == 0L) return(invisible())
  what <- vapply(short, function(fit) {
    stages <- length(fit$stages)
    sprintf("%s %.1f of %.0f (%d draws, %d stage%s)", fit$structure$code, fit$ess,
            fit$ess_target, fit$n_draws, stages, if (stages == 1L) "" else "s")
  }, "")
  message <- sprintf(paste("the draws of %s ended short of the effective sample size asked",
                           "for: %s. Its forecasts carry more Monte Carlo error; more stages",
                           "(`control$max_stages`) or larger ones (`control$stage_draws`)",
                           "would reach it."),
                     if (length(short) > 1L) "some models" else "a model",
                     paste(what, collapse = "; "))
  warning(structure(class = c("quorvial_short_of_ess", "warning", "condition"),
                    list(message = message, call = NULL)))
}

# The importance sampler of one structure (see fit_structures()). Returns
# every stage's kernel results, the draws' normalised weights, the log
# evidence (log mean importance weight) with its Monte Carlo standard error,
# and the prior, with what final_state_posteriors() needs to recompute the
# kept draws.
fit_structure <- function(y_std, structure, model_prior, control) {
  fit_structures(y_std, list(structure), list(model_prior), control)[[1]]
}

# The effective sample size a structure's draws must reach, and the sizes of
# its prior stage and later stages, for a series of `n` observations, with
# the size its prior stage is widened to where a mode search asks (see
# widen_prior_stage()).
stage_targets <- function(n, control) {
  share <- min(1, ess_reference_length / n)
  ess <- max(min(control$min_ess, min_ess_floor), control$min_ess * share)
  scale <- ess / control$min_ess
  size <- function(draws) max(min(draws, min_stage_draws), as.integer(ceiling(draws * scale)))
  list(ess = ess, prior_draws = size(control$prior_draws),
       stage_draws = size(control$stage_draws),
       full_prior_draws = as.integer(control$prior_draws))
}

# The draws of a structure's next stage: as many as should bring its
# effective sample size to what it needs (the target, and the effective
# draws that give the evidence its precision) at `efficiency`, that of its
# last stage unless the stage is drawn from a proposal at the mode, with a
# margin, within [min_stage_draws, targets$stage_draws]. A prior stage of
# efficiency below `poor_stage_efficiency` (a posterior much narrower than
# the prior) says little about a first proposal fitted to its few draws near
# the posterior: that stage takes the fewest draws, enough to fit a better
# proposal from; a poor later stage takes the most.
next_stage_size <- function(state, targets, efficiency = state$last_stage_efficiency) {
  goal <- max(targets$ess, 1 / max_evidence_se^2)
  if (efficiency < poor_stage_efficiency) {
    return(if (length(state$stages) == 1L) min(min_stage_draws, targets$stage_draws)
           else targets$stage_draws)
  }
  size <- ceiling(stage_size_margin * (goal - state$ess) / efficiency)
  as.integer(min(targets$stage_draws, max(min_stage_draws, size)))
}

# A structure's sampler after its prior stage, the draws `prior$z` of log
# prior density `prior$log_prior` and parameters `prior$params`, with where
# its window of the prior-stage table ends (`widening`, see
# rows_after_window()) kept for widen_prior_stage() and extend_prior_stage().
# The prior stage draws from the prior over the whole of the parameters'
# ranges; the draws outside the forecastable region have target density 0
# (`prior$log_target_prior`, see prior_stage_points()).
start_sampler <- function(y_std, structure, model_prior, control, targets, prior, widening) {
  log_prior <- prior$log_target_prior
  maps <- keeps_maps(model_prior, control, targets)
  stage <- score_draws(y_std, structure, prior$params, model_prior, maps)
  # The log density of every draw (rows) under every stage's distribution
  # (columns): each draw and each distribution is evaluated once.
  weigh_draws(list(structure = structure, model_prior = model_prior, y_std = y_std,
                   maps = maps, z = prior$z, log_prior = log_prior,
                   log_stage = matrix(prior$log_prior), proposals = list(),
                   stages = list(stage), widening = widening))
}

# A long series' prior stage of few draws is enough to find a posterior of
# one mode, but where its posterior piles against the edge of the
# forecastable region, with several modes there, the best of them need not
# lie in the highest one's basin. There (see highest_mode()) the prior stage
# takes the points of its table after its window too, as if it had been drawn
# at its full size: the same law, so the draws stay weighted against the
# mixture of the stages' laws. Only a sampler that has drawn no later stage
# is widened, once.
widen_prior_stage <- function(state) {
  widening <- state$widening
  state$widening <- NULL
  if (is.null(widening) || widening$full <= 0L || length(state$stages) != 1L) return(state)
  add_prior_points(state, widening$span, rows_after_window(widening, widening$full))
}

# The `size` rows of a prior-stage table after the stage's window
# (`widening`), going on from the sequence's first point past its last.
rows_after_window <- function(widening, size) {
  (widening$window_end + seq_len(size) - 1L) %% widening$span + 1L
}

# A prior stage that covers the posterior well (an efficiency of at least
# `prior_extension_efficiency`) but falls a little short of the draws asked
# for goes on with the next points of its Halton sequence instead of a first
# Student-t stage: as good a proposal there, without fitting one or weighing
# every draw against a mixture of two laws. Only once, and only for a
# sampler that has drawn no later stage and searched no mode.
prior_extension_efficiency <- 0.5

extends_prior_stage <- function(state) {
  !is.null(state$widening) && length(state$stages) == 1L &&
    is.null(state$mode_evaluations) &&
    state$last_stage_efficiency >= prior_extension_efficiency
}

# The prior stage taken on by the points after its window, as many as
# next_stage_size() asks of a stage at the prior stage's efficiency (no more
# than the sequence holds outside the window).
extend_prior_stage <- function(state, targets) {
  widening <- state$widening
  state$widening <- NULL
  size <- min(next_stage_size(state, targets), widening$span - length(state$log_prior))
  add_prior_points(state, widening$span, rows_after_window(widening, size))
}

# The prior stage with the points `rows` of its table as well: the same law,
# so the draws stay weighted against the mixture of the stages' laws.
add_prior_points <- function(state, span, rows) {
  more <- prior_stage_points(state$structure, state$model_prior, span, rows)
  stage <- score_draws(state$y_std, state$structure, more$params, state$model_prior, state$maps)
  state$z <- rbind(state$z, more$z)
  state$log_prior <- c(state$log_prior, more$log_target_prior)
  state$log_stage <- rbind(state$log_stage, matrix(more$log_prior))
  state$stages[[1]] <- join_stages(state$stages[[1]], stage)
  weigh_draws(state)
}

# The kernel results of two sets of draws (see score_draws()) as one: the
# parameters by row, per-draw values in order, and per-draw matrices and
# arrays along their last dimension.
join_stages <- function(first, second) {
  joined <- lapply(names(first), function(name) {
    a <- first[[name]]
    b <- second[[name]]
    if (name == "params") return(rbind(a, b))
    dims <- dim(a)
    if (is.null(dims)) return(c(a, b))
    last <- length(dims)
    array(c(a, b), c(dims[-last], dims[last] + dim(b)[last]))
  })
  names(joined) <- names(first)
  joined
}

# A structure's mode search (see needs_mode_search()): the proposal at the
# mode for its next stage, the search's kernel evaluations and the log
# likelihood at the mode, on the sampler as the search leaves it (its prior
# stage widened where the search asked, see highest_mode()).
search_mode <- function(state, df) {
  mode <- mode_proposal(state, df)
  state <- mode$state
  state$widening <- NULL
  state$mode_evaluations <- mode$evaluations
  state$mode_proposal <- mode$proposal
  state$mode_log_lik <- mode$log_lik
  state
}

# The largest log likelihood known of a structure, of its draws and at the
# mode its search found; Inf (no bound) without a mode found, since the
# draws alone may have missed a narrow posterior by far.
largest_log_lik <- function(state) {
  if (is.null(state$mode_log_lik)) return(Inf)
  max(state$mode_log_lik, state$log_lik, na.rm = TRUE)
}

# One more stage of draws from a Student-t: at the mode of the posterior
# when a mode search has just found it (see search_mode()), else fitted to
# the weighted draws so far; as many draws as next_stage_size() asks for.
add_stage <- function(state, control, targets) {
  structure <- state$structure
  model_prior <- state$model_prior
  proposal <- state$mode_proposal
  state$mode_proposal <- NULL
  efficiency <- if (is.null(proposal)) state$last_stage_efficiency else mode_stage_efficiency
  if (is.null(proposal)) {
    proposal <- fit_proposal(state$z, state$log_weights, state$log_lik + state$log_prior,
                             control$proposal_df)
  }
  z <- proposal_draws(next_stage_size(state, targets, efficiency), proposal)
  params <- z_to_params(z, structure, model_prior$phi_range)
  stage <- score_draws(state$y_std, structure, params, model_prior, state$maps)
  # The new draws under the prior stage's law and under every earlier
  # proposal, then every draw under the new proposal.
  # The prior stage's law is the prior over the whole of the parameters'
  # ranges, under the shapes it was drawn with (the prior's unless the
  # sampler was resumed under new shapes).
  whole_range <- log_prior_z(z, structure, model_prior$shapes)
  log_prior <- restrict_to_region(whole_range, params, structure)
  first <- state$prior_stage_shapes
  log_first <- if (is.null(first) || identical(first, model_prior$shapes)) whole_range
               else log_prior_z(z, structure, first)
  earlier <- lapply(state$proposals, log_proposal, z = z)
  log_stage <- rbind(state$log_stage, do.call(cbind, c(list(log_first), earlier)))
  state$z <- rbind(state$z, z)
  state$log_stage <- cbind(log_stage, log_proposal(state$z, proposal))
  state$log_prior <- c(state$log_prior, log_prior)
  state$proposals <- c(state$proposals, list(proposal))
  state$stages <- c(state$stages, list(stage))
  weigh_draws(state)
}

# The draws' importance weights against the mixture of the stages' laws, the
# effective sample size, and the log evidence with its Monte Carlo standard
# error, sqrt(1 / ess - 1 / draws) by the delta method (the relative variance
# of the mean weight is draws / ess - 1 over the draws).
weigh_draws <- function(state) {
  stages <- state$stages
  if (length(stages) == 1L) {
    log_lik <- stages[[1]]$log_lik
    sizes <- length(log_lik)
  } else {
    log_lik <- unlist(lapply(stages, `[[`, "log_lik"), use.names = FALSE)
    sizes <- vapply(stages, function(stage) length(stage$log_lik), 0L)
  }
  log_mixture <- if (length(sizes) == 1L) state$log_stage[, 1] else {
    row_log_sum_exp(state$log_stage + rep(log(sizes), each = nrow(state$log_stage))) -
      log(sum(sizes))
  }
  log_weights <- log_lik + state$log_prior - log_mixture
  log_weights[is.na(log_weights)] <- -Inf
  n <- length(log_weights)
  state$log_lik <- log_lik
  state$sizes <- sizes
  # The last stage on its own: its draws weighted against its own law (with
  # one stage, the weights of all the draws).
  last <- length(sizes)
  if (last > 1L) {
    rows <- sum(sizes[-last]) + seq_len(sizes[last])
    own <- log_lik[rows] + state$log_prior[rows] - state$log_stage[rows, last]
    own[is.na(own)] <- -Inf
    state$last_stage_efficiency <- if (any(is.finite(own))) {
      effective_size(normalise_log_weights(own)) / sizes[last]
    } else 0
  }
  state$log_weights <- log_weights
  if (any(is.finite(log_weights))) {
    state$weights <- normalise_log_weights(log_weights)
    state$ess <- effective_size(state$weights)
    state$log_evidence <- log_sum_exp(log_weights) - log(n)
    state$log_evidence_se <- sqrt(max(0, 1 / state$ess - 1 / n))
  } else {
    state$weights <- rep(0, n)
    state$ess <- 0
    state$log_evidence <- -Inf
    state$log_evidence_se <- Inf
  }
  if (last == 1L) state$last_stage_efficiency <- state$ess / n
  state
}

# What fit_structure() returns of a sampler (`log_lik`, the marginal
# likelihood of every draw), with the effective sample size its draws were
# to reach and the kernel evaluations of its mode search (0 without one).
sampler_result <- function(state, ess_target) {
  params <- do.call(rbind, lapply(state$stages, `[[`, "params"))
  list(structure = state$structure, stages = state$stages, maps = state$maps,
       y_std = state$y_std, stage = rep(seq_along(state$sizes), state$sizes),
       params = params, log_lik = state$log_lik, weights = state$weights, ess = state$ess,
       n_draws = nrow(params),
       sigma_sum_squares = unlist(lapply(state$stages, `[[`, "sigma_sum_squares"),
                                  use.names = FALSE),
       log_evidence = state$log_evidence, log_evidence_se = state$log_evidence_se,
       model_prior = state$model_prior, ess_target = ess_target,
       mode_evaluations = if (is.null(state$mode_evaluations)) 0 else state$mode_evaluations)
}

# A sampler as a record to resume from: its draws and their kernel scores,
# without the final-state maps, which a resumed fit recomputes for the kept
# draws alone, and the laws of its stages.
sampler_record <- function(state) {
  stages <- lapply(state$stages, `[`, c("params", "log_lik", "sigma_sum_squares"))
  list(structure = state$structure, model_prior = state$model_prior, y_std = state$y_std,
       z = state$z, log_stage = state$log_stage, proposals = state$proposals,
       stages = stages,
       prior_stage_shapes = if (is.null(state$prior_stage_shapes)) state$model_prior$shapes
                            else state$prior_stage_shapes)
}

# Whether a record was sampled for this series, structure and prior, but for
# the shapes of the smoothing parameters (which only reweight the draws).
resumable <- function(record, y_std, structure, model_prior) {
  if (is.null(record)) return(FALSE)
  same <- function(a, b, names) identical(a[names], b[names])
  identical(record$y_std, y_std) &&
    same(record$structure, structure, c("code", "period")) &&
    same(record$model_prior, model_prior,
         c("mean", "cov", "df", "sigma_sum_squares", "phi_range", "regression"))
}

# A sampler continued from a record, its draws weighted by the new prior.
resume_sampler <- function(record, model_prior) {
  state <- record
  state$model_prior <- model_prior
  state$maps <- FALSE
  state$log_prior <- log_target_prior(record$z, record$structure, model_prior)
  weigh_draws(state)
}
