# Hold-out checks of a fit's structures: each structure's draws, already
# weighted to the posterior of the whole series, reweighted to the posterior
# of the series less its last values, and forecast from there over those
# values. No sampler runs again: the kernels score the shortened series for
# the same draws, and the importance weights become
#
#   w_prefix(i) ~ w(i) * p(y[1:m] | theta_i) / p(y[1:n] | theta_i),
#
# the prior and the proposal cancel. The forecasts of the check are therefore
# those a fit of the shortened series under the same prior would give, within
# the Monte Carlo error of the reweighted draws (their effective size says how
# much of it is left).
#
# The prior is the one the fit used for the whole series: its start of the
# initial states comes from the first values, which every shortened series
# keeps, and its guess of sigma (unless given) from the differences of the
# whole series, a summary of their size only.

# Draws whose weight is below this share of a structure's largest weight take
# no part in the check: their weight on the shortened series would need a
# likelihood ratio beyond 1e12 to count, while every one costs a kernel call.
holdout_min_draw_share <- 1e-12

#' Hold-out check of the structures of a fit
#'
#' @description
#' Internal. For every structure of `object` and every forecast origin, the
#' structure's draws reweighted to the posterior of the series up to the
#' origin, the forecast of the next `h` values from the final states of that
#' shortened series, and its scores against the values held out.
#'
#' @param object A [bayes_ets()] fit (not a stack, not a constant series).
#' @param h Steps ahead; by default the fit's own horizon (two seasons for a
#'   seasonal fit, 10 otherwise).
#' @param origins The most forecast origins: the last at `n - h`, the earlier
#'   ones `step` apart, as many as leave every structure of the fit a
#'   series it can be fitted to and the seasonal naive scale of MASE.
#' @param step Observations between origins; by default `h`, so that the
#'   held-out windows do not overlap.
#' @param keep Draws resampled per structure for the forecast.
#' @return A list with `h`, `origins` (the lengths of the shortened
#'   series, last origin first), `scores` (a data frame with one row per
#'   origin and structure: `origin`, the length of the shortened series;
#'   `model`; `ess`, the effective size of the reweighted draws;
#'   `log_evidence`, the log evidence of the shortened series on the fit's
#'   standardised scale; `mase`, `msis`, MASE and MSIS (of the 95% interval) of the forecast
#'   (scaled by the in-sample seasonal naive error of the shortened series);
#'   `log_score`, the mean log predictive density of the held-out values on
#'   the data's scale; `observed`, how many of the `h` values were observed)
#'   and `forecasts`, per origin (named by its length) and structure, a matrix
#'   with one row per horizon and the columns `actual`, `median`, `lower`,
#'   `upper` (the median and the 95% interval) on the data's scale.
#' @noRd
holdout_check <- function(object, h = NULL, origins = 3L, step = NULL, keep = 200L) {
  if (!inherits(object, "bayes_ets") || inherits(object, "bayes_ets_stack")) {
    stop_arg("object", "must be a fit of bayes_ets() with one transformation.")
  }
  if (isTRUE(object$constant)) {
    stop_arg("object", "is the fit of a constant series, which has nothing to check.")
  }
  h <- check_whole_number(if (is.null(h)) fit_horizon(object) else h, "h", min = 1)
  origins <- check_whole_number(origins, "origins", min = 1)
  step <- check_whole_number(if (is.null(step)) h else step, "step", min = 1)
  keep <- check_whole_number(keep, "keep", min = 1)

  ends <- holdout_origins(object, h, origins, step)
  y_std <- ((object$y / object$unit) - object$center / object$unit) /
    (object$scale / object$unit)
  checks <- lapply(ends, function(end) {
    prefix <- y_std[seq_len(end)]
    actual <- as.numeric(object$x)[end + seq_len(h)]
    df <- holdout_df(object, prefix)
    per_model <- lapply(object$models, function(model) {
      holdout_model(model, object, prefix, actual, h, keep, df)
    })
    list(scores = data.frame(origin = end, model = names(object$models),
                             do.call(rbind, lapply(per_model, `[[`, "scores")),
                             row.names = NULL),
         forecasts = lapply(per_model, `[[`, "forecast"))
  })
  list(h = h, origins = ends,
       scores = do.call(rbind, lapply(checks, `[[`, "scores")),
       forecasts = stats::setNames(lapply(checks, `[[`, "forecasts"), ends))
}

# The lengths of the shortened series of a check, last origin first: every
# one leaves each structure of the fit the values it needs (see
# choose_structures()) and more than a season for the seasonal naive scale.
# None when the series is too short for a single one.
holdout_origins <- function(object, h, origins, step) {
  n <- length(object$y)
  ends <- n - h - step * (seq_len(origins) - 1L)
  lag <- if (object$period > 1L) object$period else 1L
  long_enough <- vapply(ends, function(end) {
    observed <- sum(!is.na(object$y[seq_len(max(end, 0))]))
    end > lag && all(vapply(object$models, function(model) {
      end >= model$structure$minimum_length &&
        observed >= needed_observations(model$structure)
    }, NA))
  }, NA)
  ends[long_enough & cumprod(long_enough) == 1]
}

# Degrees of freedom of the predictive Student-t components of the
# shortened series `prefix`, and of the scale of sigma^2's posterior, as
# bayes_ets() sets them for a series of that length.
holdout_df <- function(object, prefix) {
  left <- sum(!is.na(prefix)) -
    max(vapply(object$models, function(model) fitted_state_dims(model$structure), 0))
  prior <- object$prior
  list(predictive = left + if (is.null(prior$sigma_guess)) 0 else prior$sigma_df,
       scale = prior$sigma_df + left)
}

# The check of one structure at one origin: its draws reweighted to the
# posterior of `prefix` (standardised), resampled, forecast `h` steps and
# scored against `actual` (data scale).
holdout_model <- function(model, object, prefix, actual, h, keep, df) {
  reweighted <- prefix_posterior(model, prefix)
  chosen <- even_resample(reweighted$weights, keep)
  structure <- model$structure
  params <- reweighted$params[chosen$index, , drop = FALSE]
  states <- final_state_posteriors(
    list(structure = structure, maps = FALSE, y_std = prefix, params = params,
         model_prior = model$model_prior),
    seq_len(nrow(params)))
  smoothing <- draw_parameters(params, structure$trend, structure$damped, structure$seasonal)
  smoothing$sigma2 <- reweighted$sigma_sum_squares[chosen$index] / df$scale
  weight <- chosen$count / sum(chosen$count)
  components <- kernel_t_components(states$mean, states$R, seq_along(weight), smoothing,
                                    structure$trend, structure$seasonal, h, args = "h")
  standard <- kernel_mixture_quantiles(weight, components$location, components$scale,
                                       df$predictive, c(0.5, 0.025, 0.975),
                                       interval_tolerance, args = "h")
  to_data <- function(values) {
    inverse_box_cox(object$center + object$scale * values, object$lambda)
  }
  forecast <- cbind(actual = actual, median = to_data(standard[, 1]),
                    lower = to_data(standard[, 2]), upper = to_data(standard[, 3]))
  observed <- !is.na(actual)
  train <- stats::ts(as.numeric(object$x)[seq_along(prefix)],
                     frequency = max(1, object$period))
  accuracy <- holdout_scores(train, actual[observed],
                             list(mean = forecast[observed, "median"],
                                  lower = forecast[observed, "lower", drop = FALSE],
                                  upper = forecast[observed, "upper", drop = FALSE]))
  log_score <- mean(holdout_log_density(actual, components, weight, df$predictive, object),
                    na.rm = TRUE)
  list(scores = data.frame(ess = effective_size(reweighted$weights),
                           log_evidence = model_log_evidence(object, model) +
                             reweighted$log_ratio,
                           mase = accuracy[["mase"]], msis = accuracy[["msis"]],
                           log_score = log_score, observed = sum(observed)),
       forecast = forecast)
}

# A structure's draws reweighted from the posterior of the whole series to
# that of `prefix`: the draws that carry weight (see holdout_min_draw_share),
# their new normalised `weights`, the posterior sums of squares of sigma^2 on
# `prefix`, and `log_ratio`, the log of the prefix's evidence over the whole
# series', the log of the weighted mean likelihood ratio.
prefix_posterior <- function(model, prefix) {
  used <- which(model$weights > holdout_min_draw_share * max(model$weights))
  params <- model$params[used, , drop = FALSE]
  scores <- score_draws(prefix, model$structure, params, model$model_prior, FALSE)
  log_ratio <- scores$log_lik - model$log_lik[used]
  log_weights <- log(model$weights[used]) + log_ratio
  log_weights[is.na(log_weights)] <- -Inf
  if (!any(is.finite(log_weights))) {
    stop_problem(sprintf("every draw of model %s failed on the shortened series.",
                         model$structure$code))
  }
  list(params = params, weights = normalise_log_weights(log_weights),
       sigma_sum_squares = scores$sigma_sum_squares,
       log_ratio = log_sum_exp(log_weights) - log(sum(model$weights[used])))
}

# The log evidence of a kept structure of a fit.
model_log_evidence <- function(object, model) {
  object$log_evidence[[model$structure$code]]
}

# Systematic resampling with the offset in the middle of every stratum: the
# same draws every time, and no random number taken from the stream that
# the fit's own resampling uses.
even_resample <- function(weights, size) {
  systematic_resample(weights, size, offset = 0.5)
}

# Log predictive density of each value of `actual` (data scale) under the
# Student-t mixture of `components` (standardised scale), with the Jacobian of
# the standardisation and the Box-Cox transformation; NA where not observed.
holdout_log_density <- function(actual, components, weight, df, object) {
  standard <- (box_cox(actual, object$lambda) - object$center) / object$scale
  jacobian <- -log(object$scale) +
    if (is.null(object$lambda)) 0 else (box_cox_power(object$lambda) - 1) * log(actual)
  density <- vapply(seq_along(actual), function(k) {
    if (is.na(standard[k])) return(NA_real_)
    z <- (standard[k] - components$location[, k]) / components$scale[, k]
    log_sum_exp(log(weight) + stats::dt(z, df, log = TRUE) - log(components$scale[, k]))
  }, 0)
  density + jacobian
}
