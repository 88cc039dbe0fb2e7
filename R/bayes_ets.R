ets_model_codes <- c("ANN", "AAN", "AAdN", "ANA", "AAA", "AAdA")

model_structure <- function(code, period) {
  list(code = code, trend = grepl("^AA", code), damped = grepl("Ad", code),
       seasonal = grepl("A$", code) && code != "AAN" && code != "AAdN",
       period = as.integer(period))
}

# Shortest series that each structure is fitted to: one observation more than
# the smoothing parameters plus two, and two full seasons for a season.
minimum_length <- function(structure) {
  base <- 3L + structure$trend + (structure$trend && structure$damped)
  if (structure$seasonal) max(base, 2L * structure$period) else base
}

#' Bayesian additive exponential smoothing
#'
#' Fits additive exponential-smoothing state-space models to a series and
#' integrates over everything that is unknown: the initial states and the
#' error variance in closed form (a conjugate normal / inverse-gamma prior),
#' the smoothing parameters by importance sampling. With `model = "auto"` the
#' fit averages over every structure that the series supports, weighting each
#' by its evidence (marginal likelihood).
#'
#' Models are named by error, trend and season: `"ANN"` (level only),
#' `"AAN"` (slope), `"AAdN"` (damped slope), `"ANA"` (season), `"AAA"` (slope
#' and season), `"AAdA"` (damped slope and season). `"auto"` uses the seasonal
#' ones only when `period > 1` and the series spans at least two full
#' seasons, and leaves out any structure that the series is too short for.
#'
#' The smoothing parameters are sampled in adaptive stages. The first stage
#' takes `control$prior_draws` randomised Halton points from the prior; each
#' later stage takes `control$stage_draws` points from a multivariate
#' Student-t on the logit scale of the parameters, fitted to the weighted
#' draws so far. All draws are weighted against the mixture of the stage
#' distributions, which keeps the weights bounded, and the stages stop once
#' the effective sample size reaches `control$min_ess` (or after
#' `control$max_stages` stages). The evidence of a model is the log mean
#' importance weight.
#'
#' The kernels work on the series centred on its mean and divided by its
#' standard deviation, with the priors moved to match, so the results do not
#' depend on the units or the level of the data.
#'
#' The random numbers come from R's generator: call [set.seed()] first for
#' results that can be repeated.
#'
#' @param y A numeric vector or `ts` without missing values.
#' @param model One of `"auto"`, `"ANN"`, `"AAN"`, `"AAdN"`, `"ANA"`,
#'   `"AAA"`, `"AAdA"`, or a vector of several of them to average over.
#' @param period Seasonal period; defaults to `frequency(y)` rounded to a
#'   whole number.
#' @param lambda `NULL` (no transformation), a Box-Cox parameter (0 means
#'   the logarithm), or `"auto"`: a parameter in \[0, 1\] chosen by
#'   Guerrero's method for a positive series, and no transformation for any
#'   other or for a series of two seasons or less. The models are fitted on
#'   the transformed scale and the forecasts transformed back. `"auto"` gave
#'   the most accurate point forecasts and the narrowest well-calibrated
#'   intervals on the M1 competition; it is not the default because a
#'   data-driven transformation is not equivariant under shifts of the series.
#' @param prior An [ets_prior()] object.
#' @param control A list that overrides any of `prior_draws` (256),
#'   `stage_draws` (512), `max_stages` (6), `min_ess` (200), `keep` (200: the
#'   number of resampled draws per model that the forecasts mix) and
#'   `proposal_df` (5).
#' @return An object of class `"bayes_ets"`: the series, the fitted models
#'   with their weights, evidences, effective sample sizes and weighted draws,
#'   and the posterior of the final states that [forecast()] uses.
#' @seealso [forecast.bayes_ets()], [summary.bayes_ets()], [ets_prior()].
#' @examples
#' set.seed(1)
#' fit <- bayes_ets(log(AirPassengers))
#' fit
#' summary(fit)
#' @export
bayes_ets <- function(y, model = "auto", period = NULL, lambda = NULL,
                      prior = ets_prior(), control = list()) {
  series <- check_series(y)
  if (is.null(period)) period <- round(stats::frequency(series))
  period <- check_whole_number(period, "period", min = 1)
  if (!inherits(prior, "ets_prior")) stop_arg("prior", "must be made by ets_prior().")
  control <- check_control(control)
  if (identical(lambda, "auto")) {
    lambda <- guerrero_lambda(as.numeric(series), period)
  } else if (!is.null(lambda)) {
    if (!is.numeric(lambda) || length(lambda) != 1L || !is.finite(lambda)) {
      stop_arg("lambda", 'must be NULL, "auto" or a finite number.')
    }
  }
  values <- box_cox(as.numeric(series), lambda)
  structures <- choose_structures(model, length(values), period)

  center <- mean(values)
  scale <- stats::sd(values)
  if (!is.finite(scale) || scale <= 0) scale <- max(abs(center), 1)
  y_std <- (values - center) / scale
  seasonal_possible <- period > 1L && length(values) >= 2L * period
  sigma_lag <- if (seasonal_possible) period else 1L

  fits <- lapply(structures, function(structure) {
    fit_structure(y_std, structure,
                  model_prior(prior, y_std, structure, center, scale, sigma_lag),
                  control)
  })
  names(fits) <- vapply(structures, `[[`, "", "code")
  log_evidence <- vapply(fits, `[[`, 0, "log_evidence")
  if (!any(is.finite(log_evidence))) {
    stop("every parameter draw of every model failed numerically.", call. = FALSE)
  }
  model_weights <- normalise_log_weights(log_evidence)
  fits <- fits[model_weights > 0]
  model_weights <- model_weights[model_weights > 0]

  df <- prior$sigma_df + length(values)
  kept <- lapply(fits, keep_draws, keep = control$keep, center = center,
                 scale = scale, df = df)
  best <- fits[[which.max(model_weights)]]
  one_step <- fitted_values(y_std, best)

  structure(list(
    x = series, y = values, lambda = lambda, period = period,
    model_weights = model_weights, log_evidence = log_evidence,
    models = Map(function(fit, keep) {
      list(structure = fit$structure, ess = fit$ess, draws = fit$draws,
           stages = length(fit$stages), params = fit$params, weights = fit$weights,
           sigma_scale = fit$posterior_scale * scale^2, keep = keep)
    }, fits, kept),
    df = df, prior = prior,
    residuals = one_step * scale, center = center, scale = scale,
    call = match.call()
  ), class = "bayes_ets")
}

check_series <- function(y) {
  if (!is.numeric(y) || (is.object(y) && !stats::is.ts(y)) ||
      (!is.null(dim(y)) && !(length(dim(y)) == 2L && ncol(y) == 1L))) {
    stop_arg("y", "must be a numeric vector or a univariate time series.")
  }
  missing <- which(is.na(y))
  if (length(missing)) {
    shown <- paste(missing[seq_len(min(5L, length(missing)))], collapse = ", ")
    stop_arg("y", sprintf("has %d missing value%s (at %s%s); remove or fill them before fitting.",
                          length(missing), if (length(missing) > 1) "s" else "",
                          shown, if (length(missing) > 5) ", ..." else ""))
  }
  if (!all(is.finite(y))) stop_arg("y", "must hold finite values only.")
  if (length(y) < 3L) {
    stop_arg("y", sprintf("has %d observation%s; at least 3 are needed.",
                          length(y), if (length(y) == 1) "" else "s"))
  }
  if (all(y == y[1])) {
    stop_arg("y", "is constant; a model with an error term cannot be fitted to it.")
  }
  if (!stats::is.ts(y)) return(stats::ts(as.numeric(y)))
  stats::ts(as.numeric(y), start = stats::start(y), frequency = stats::frequency(y))
}

check_control <- function(control) {
  defaults <- list(prior_draws = 256L, stage_draws = 512L, max_stages = 6L,
                   min_ess = 200, keep = 200L, proposal_df = 5)
  if (!is.list(control) || (length(control) && is.null(names(control))) ||
      !all(names(control) %in% names(defaults))) {
    stop_arg("control", sprintf("must be a list with elements among %s.",
                                paste(names(defaults), collapse = ", ")))
  }
  defaults[names(control)] <- control
  control <- defaults
  for (name in c("prior_draws", "stage_draws", "max_stages", "keep")) {
    control[[name]] <- check_whole_number(control[[name]], paste0("control$", name), min = 1)
  }
  check_number(control$min_ess, "control$min_ess", positive = TRUE)
  check_number(control$proposal_df, "control$proposal_df", positive = TRUE)
  control
}

choose_structures <- function(model, n, period) {
  if (!is.character(model) || length(model) == 0L || anyNA(model) ||
      !all(model %in% c("auto", ets_model_codes)) ||
      ("auto" %in% model && length(model) > 1L)) {
    stop_arg("model", sprintf("must be \"auto\" or among %s.",
                              paste0("\"", ets_model_codes, "\"", collapse = ", ")))
  }
  if (identical(model, "auto")) {
    codes <- if (period > 1L) ets_model_codes else ets_model_codes[1:3]
    structures <- lapply(codes, model_structure, period = period)
    return(Filter(function(s) n >= minimum_length(s), structures))
  }
  lapply(unique(model), function(code) {
    structure <- model_structure(code, period)
    if (structure$seasonal && period < 2L) {
      stop(sprintf("model %s needs a seasonal period above 1, not %d.", code, period),
           call. = FALSE)
    }
    needed <- minimum_length(structure)
    if (n < needed) {
      stop(sprintf("the series has %d observations; model %s%s needs at least %d.",
                   n, code, if (structure$seasonal) sprintf(" with period %d", period) else "",
                   needed), call. = FALSE)
    }
    structure
  })
}

# Guerrero's Box-Cox parameter on [0, 1]: the power that makes the standard
# deviations of consecutive blocks (one season long, at least two values) most
# nearly proportional to their means to the power 1 - lambda, measured by the
# coefficient of variation of the ratios. NULL, no transformation, where the
# method does not apply.
guerrero_lambda <- function(y, period) {
  n <- length(y)
  block <- max(2L, period)
  blocks <- n %/% block
  if (any(y <= 0) || n <= 2L * period || blocks < 2L) return(NULL)
  x <- matrix(y[(n - blocks * block + 1L):n], block, blocks)
  means <- colMeans(x)
  sds <- apply(x, 2L, stats::sd)
  variation <- function(lambda) {
    ratios <- sds / means^(1 - lambda)
    stats::sd(ratios) / mean(ratios)
  }
  # Blocks that are each constant leave nothing to compare.
  if (!is.finite(variation(0.5))) return(NULL)
  stats::optimize(variation, c(0, 1))$minimum
}

box_cox <- function(y, lambda) {
  if (is.null(lambda)) return(y)
  if (lambda <= 0 && any(y <= 0)) {
    stop_arg("y", "must be positive for a Box-Cox transformation with lambda <= 0.")
  }
  if (lambda > 0 && any(y < 0)) {
    stop_arg("y", "must not be negative for a Box-Cox transformation.")
  }
  if (lambda == 0) log(y) else (y^lambda - 1) / lambda
}

inverse_box_cox <- function(x, lambda) {
  if (is.null(lambda)) return(x)
  if (lambda == 0) return(exp(x))
  base <- lambda * x + 1
  # Below the transformation's range the quantile is 0 (the series is non-negative).
  out <- pmax(base, 0)^(1 / lambda)
  out[is.na(base)] <- NA
  out
}

# One stage of draws through the kernels: design, then scores and posterior.
score_draws <- function(y_std, structure, params, model_prior) {
  design <- build_design_and_c_batch(y_std, structure$trend, structure$seasonal,
                                     structure$damped, structure$period, params,
                                     TRUE)
  posterior <- marginal_likelihood_rb(design$XtX, design$Xty, as.numeric(design$yty),
                                      model_prior$mean, model_prior$cov,
                                      model_prior$df, model_prior$scale,
                                      length(y_std), TRUE)
  list(params = params, final_coef = design$final_coef,
       final_const = design$final_const, mu_n = posterior$mu_n, Rn = posterior$Rn,
       log_lik = as.numeric(posterior$log_marginal_lik),
       posterior_scale = as.numeric(posterior$posterior_scale))
}

fit_structure <- function(y_std, structure, model_prior, control) {
  phi_range <- model_prior$phi_range
  z <- prior_draws_z(control$prior_draws, structure)
  stages <- list(score_draws(y_std, structure, z_to_params(z, structure, phi_range),
                             model_prior))
  stage_z <- list(z)
  proposals <- list(NULL)
  repeat {
    all_z <- do.call(rbind, stage_z)
    log_lik <- unlist(lapply(stages, `[[`, "log_lik"))
    log_prior <- log_prior_z(all_z, structure)
    sizes <- vapply(stage_z, nrow, 0L)
    log_stage <- vapply(proposals, function(proposal) {
      if (is.null(proposal)) log_prior else log_proposal(all_z, proposal)
    }, numeric(nrow(all_z)))
    log_stage <- matrix(log_stage, nrow(all_z))
    log_mixture <- row_log_sum_exp(sweep(log_stage, 2, log(sizes), `+`)) -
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
      y_std, structure, z_to_params(z, structure, phi_range), model_prior)
    stage_z[[length(stage_z) + 1L]] <- z
    proposals[[length(proposals) + 1L]] <- proposal
  }
  finite <- any(is.finite(log_weights))
  list(structure = structure, stages = stages,
       stage = rep(seq_along(stages), sizes),
       params = do.call(rbind, lapply(stages, `[[`, "params")),
       weights = if (finite) weights else rep(0, nrow(all_z)),
       ess = if (finite) ess else 0, draws = nrow(all_z),
       posterior_scale = unlist(lapply(stages, `[[`, "posterior_scale")),
       log_evidence = if (finite) log_sum_exp(log_weights) - log(nrow(all_z)) else -Inf)
}

# Resamples `keep` draws and carries their initial-state posteriors to the
# final states, in the units of the (transformed) series. Each stage's draws
# go through the kernel in one call.
keep_draws <- function(fit, keep, center, scale, df) {
  chosen <- systematic_resample(fit$weights, keep)
  stage <- fit$stage[chosen$index]
  local <- chosen$index - match(stage, fit$stage) + 1L
  state_mean <- state_factor <- vector("list", length(fit$stages))
  for (s in unique(stage)) {
    draws <- fit$stages[[s]]
    states <- final_states_posterior_rb(draws$final_coef, draws$final_const,
                                        draws$mu_n, draws$Rn, local[stage == s])
    state_mean[[s]] <- states$mean
    state_factor[[s]] <- states$R
  }
  # The chosen draws are in increasing order and every stage is a block of
  # consecutive draws, so the stages' results line up with `chosen`.
  state_mean <- do.call(cbind, state_mean) * scale
  state_mean[1, ] <- state_mean[1, ] + center
  p <- nrow(state_mean)
  params <- fit$params[chosen$index, , drop = FALSE]
  column <- function(name, absent) {
    if (name %in% colnames(params)) params[, name] else rep(absent, nrow(params))
  }
  list(state_mean = state_mean,
       state_factor = array(unlist(state_factor), c(p, p, ncol(state_mean))),
       alpha = column("alpha", 0), beta = column("beta", 0),
       phi = column("phi", 1), gamma = column("gamma", 0),
       sigma2 = fit$posterior_scale[chosen$index] / df * scale^2,
       weight = chosen$count / sum(chosen$count))
}

# One-step residuals of the highest-weight draw, on the standardised scale,
# from its posterior mean initial states.
fitted_values <- function(y_std, fit) {
  best <- which.max(fit$weights)
  structure <- fit$structure
  draws <- fit$stages[[fit$stage[best]]]
  local <- best - match(fit$stage[best], fit$stage) + 1L
  init <- draws$mu_n[, local]
  if (structure$seasonal) {
    season <- 1L + structure$trend + seq_len(structure$period)
    init[season] <- rev(init[season])
  }
  filtered <- ets_residuals(y_std, structure$trend, structure$seasonal,
                            structure$damped, structure$period,
                            matrix(init, 1L), fit$params[best, , drop = FALSE],
                            TRUE)
  as.numeric(filtered$residuals)
}
