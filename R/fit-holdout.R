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
# no part in a reweighting (the check's and the pool's): their weight on the
# shortened series would need a likelihood ratio beyond 1e12 to count, while
# every one costs a kernel call.
min_draw_share <- 1e-12

# The indices of a structure's draws that carry weight (see min_draw_share).
weighted_draws <- function(weights) which(weights > min_draw_share * max(weights))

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
#'   `upper` (the median and the 95% interval) on the data's scale and
#'   `log_density`, the log predictive density of `actual` there.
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

  structure_holdout(object$models, object, h, origins, step, keep)
}

# The work of holdout_check() on the structures `models` (each with its
# `structure`, `params`, `weights`, `log_lik` and `model_prior`) of the series
# that `series` describes (a fit, or what bayes_ets() has of one before it is
# made: `x`, `y`, `center`, `scale`, `unit`, `lambda`, `period`, `prior` and
# `log_evidence`). With no origin long enough, `origins` is empty and
# `scores` has no rows.
structure_holdout <- function(models, series, h, origins, step, keep, draws = FALSE) {
  ends <- holdout_origins(models, series, h, origins, step)
  y_std <- standardised_values(series)
  checks <- lapply(ends, function(end) {
    prefix <- y_std[seq_len(end)]
    actual <- as.numeric(series$x)[end + seq_len(h)]
    df <- sigma_dfs(models, series$prior, sum(!is.na(prefix)))
    per_model <- lapply(models, function(model) {
      holdout_model(model, series, prefix, actual, h, keep, df, draws)
    })
    list(scores = data.frame(origin = end, model = names(models),
                             do.call(rbind, lapply(per_model, `[[`, "scores")),
                             row.names = NULL),
         forecasts = lapply(per_model, `[[`, "forecast"),
         draws = lapply(per_model, `[[`, "draws"))
  })
  empty <- data.frame(origin = integer(), model = character(), ess = numeric(),
                      log_evidence = numeric(), mase = numeric(), msis = numeric(),
                      log_score = numeric(), observed = integer())
  list(h = h, origins = ends,
       scores = do.call(rbind, c(list(empty), lapply(checks, `[[`, "scores"))),
       forecasts = stats::setNames(lapply(checks, `[[`, "forecasts"), ends),
       draws = if (draws) stats::setNames(lapply(checks, `[[`, "draws"), ends))
}

# The values a fit's structures were sampled on, from the fit (or what
# bayes_ets() has of one): `y` standardised by its `center` and `scale`,
# each in units of `unit`, where neither they nor their squares overflow.
standardised_values <- function(series) {
  ((series$y / series$unit) - series$center / series$unit) / (series$scale / series$unit)
}

# The lengths of the shortened series of a check, last origin first: every
# one leaves each structure of the fit the values it needs (see
# choose_structures()) and more than a season for the seasonal naive scale.
# None when the series is too short for a single one.
holdout_origins <- function(models, series, h, origins, step) {
  n <- length(series$y)
  ends <- n - h - step * (seq_len(origins) - 1L)
  lag <- if (series$period > 1L) series$period else 1L
  long_enough <- vapply(ends, function(end) {
    observed <- sum(!is.na(series$y[seq_len(max(end, 0))]))
    end > lag && all(vapply(models, function(model) {
      end >= model$structure$minimum_length &&
        observed >= needed_observations(model$structure)
    }, NA))
  }, NA)
  ends[long_enough & cumprod(long_enough) == 1]
}

# The Student-t components over `h` steps of a structure's draws `params`
# fitted to the standardised series `prefix`, with the posterior sums of
# squares of sigma^2 `sigma_sum_squares`, whose scale has `scale_df` degrees
# of freedom.
prefix_components <- function(model, params, sigma_sum_squares, prefix, scale_df, h) {
  structure <- model$structure
  states <- final_state_posteriors(
    list(structure = structure, maps = FALSE, y_std = prefix, params = params,
         model_prior = model$model_prior),
    seq_len(nrow(params)))
  smoothing <- draw_parameters(params, structure)
  smoothing$sigma2 <- sigma_sum_squares / scale_df
  kernel_t_components(states$mean, states$R, seq_len(nrow(params)), smoothing,
                      structure$trend, structure$seasonal, h, args = "h")
}

# Values on the standardised scale of a fit (its `center`, `scale` and
# `lambda`) on the data's scale.
standard_to_data <- function(values, series) {
  inverse_box_cox(series$center + series$scale * values, series$lambda)
}

# The check of one structure at one origin: its draws reweighted to the
# posterior of `prefix` (standardised), resampled, forecast `h` steps and
# scored against `actual` (data scale). With `draws`, also the resampled
# draws (`index`, their rows in the structure's draws), their weights in
# the forecast and the log predictive density of `actual` under each (rows).
holdout_model <- function(model, series, prefix, actual, h, keep, df, draws = FALSE) {
  reweighted <- prefix_posterior(model, prefix)
  chosen <- even_resample(reweighted$weights, keep)
  components <- prefix_components(model, reweighted$params[chosen$index, , drop = FALSE],
                                  reweighted$sigma_sum_squares[chosen$index], prefix,
                                  df$scale, h)
  weight <- chosen$count / sum(chosen$count)
  standard <- kernel_mixture_quantiles(weight, components$location, components$scale,
                                       df$predictive, c(0.5, 0.025, 0.975),
                                       interval_tolerance, args = "h")
  to_data <- function(values) standard_to_data(values, series)
  log_density <- holdout_log_density(actual, components, weight, df$predictive, series)
  forecast <- cbind(actual = actual, median = to_data(standard[, 1]),
                    lower = to_data(standard[, 2]), upper = to_data(standard[, 3]),
                    log_density = log_density)
  observed <- !is.na(actual)
  train <- stats::ts(as.numeric(series$x)[seq_along(prefix)],
                     frequency = max(1, series$period))
  accuracy <- holdout_scores(train, actual[observed],
                             list(mean = forecast[observed, "median"],
                                  lower = forecast[observed, "lower", drop = FALSE],
                                  upper = forecast[observed, "upper", drop = FALSE]))
  log_score <- mean(log_density, na.rm = TRUE)
  resampled <- if (draws) {
    list(index = reweighted$index[chosen$index], weight = weight,
         log_density = component_log_densities(actual, components, df$predictive, series))
  }
  list(scores = data.frame(ess = effective_size(reweighted$weights),
                           log_evidence = series$log_evidence[[model$structure$code]] +
                             reweighted$log_ratio,
                           mase = accuracy[["mase"]], msis = accuracy[["msis"]],
                           log_score = log_score, observed = sum(observed)),
       forecast = forecast, draws = resampled)
}

# A structure's draws reweighted from the posterior of the whole series to
# that of `prefix`: the draws that carry weight (see weighted_draws()),
# their new normalised `weights`, the posterior sums of squares of sigma^2 on
# `prefix`, and `log_ratio`, the log of the prefix's evidence over the whole
# series', the log of the weighted mean likelihood ratio.
prefix_posterior <- function(model, prefix) {
  used <- weighted_draws(model$weights)
  params <- model$params[used, , drop = FALSE]
  scores <- score_draws(prefix, model$structure, params, model$model_prior, FALSE)
  log_ratio <- scores$log_lik - model$log_lik[used]
  log_weights <- log(model$weights[used]) + log_ratio
  log_weights[is.na(log_weights)] <- -Inf
  if (!any(is.finite(log_weights))) {
    stop_problem(sprintf("every draw of model %s failed on the shortened series.",
                         model$structure$code))
  }
  list(index = used, params = params, weights = normalise_log_weights(log_weights),
       sigma_sum_squares = scores$sigma_sum_squares,
       log_ratio = log_sum_exp(log_weights) - log(sum(model$weights[used])))
}

# Systematic resampling with the offset in the middle of every stratum: the
# same draws every time, and no random number taken from the stream that
# the fit's own resampling uses.
even_resample <- function(weights, size) {
  systematic_resample(weights, size, offset = 0.5)
}

# Log predictive density of each value of `actual` (data scale) under the
# Student-t mixture of `components` (standardised scale), with the Jacobian of
# the standardisation and the Box-Cox transformation; at a zero that a Box-Cox
# fit clips to, the log of its point mass there; NA where not observed.
holdout_log_density <- function(actual, components, weight, df, series) {
  values <- holdout_values(actual, series)
  density <- t_mixture_log_values(values$standard, components$location, components$scale,
                                  log(weight), df, values$mass)
  ifelse(values$mass, density, density + values$jacobian)
}

# The same per component: the log predictive density of each value (columns)
# under each component alone (rows).
component_log_densities <- function(actual, components, df, series) {
  values <- holdout_values(actual, series)
  rows <- nrow(components$location)
  distance <- (rep(values$standard, each = rows) - components$location) / components$scale
  density <- matrix(stats::dt(distance, df, log = TRUE), rows) - log(components$scale) +
    rep(values$jacobian, each = rows)
  mass <- which(values$mass)
  density[, mass] <- stats::pt(distance[, mass], df, log.p = TRUE)
  density
}

# Held-out values `actual` (data scale) on the standardised scale of a fit
# (`series`), whether each is a zero that a Box-Cox fit clips to (`mass`),
# and the log Jacobian of the standardisation and the transformation there.
holdout_values <- function(actual, series) {
  list(mass = at_clipped_zero(actual, series$lambda),
       standard = (box_cox(actual, series$lambda) - series$center) / series$scale,
       jacobian = -log(series$scale) +
         if (is.null(series$lambda)) 0 else (box_cox_power(series$lambda) - 1) * log(actual))
}

# The check inside bayes_ets(): every structure of finite evidence checked at
# up to `holdout_max_origins` origins `h` apart, on the horizon of
# check_horizon(). The predictive log densities of the values held out,
# summed over the origins, enter each structure's log weight tempered by
# `holdout_tempering`: a product of the evidence with the multi-step
# predictive likelihood of the series itself raised to that power, so that
# the weight answers to more origins more and no single origin switches it.
# A series too short for one origin keeps the weights of its evidence.
holdout_tempering <- 0.5
holdout_rule <- "sum"
holdout_max_origins <- 3L
holdout_keep <- 100L

# The horizon of the check inside a fit: what forecasts of such data are
# usually asked for, six steps of yearly data, a year and a half of
# quarterly or monthly data, two seasons of a longer one.
check_horizon <- function(period) {
  if (period < 2L) 6L else if (period <= 12L) as.integer(ceiling(1.5 * period))
  else as.integer(2L * period)
}

# The check of the structures of a fit in the making (`fits`, results of the
# sampler, with their log weights before the check `log_weights`; `series` as
# structure_holdout() takes it): per structure checked, the origins, the mean
# MASE, MSIS and log score over them, the smallest effective size of its
# reweighted draws, and `adjustment`, the nats added to its log weight. NULL
# when no origin is long enough.
weight_check <- function(fits, log_weights, series) {
  models <- checked_models(fits, log_weights)
  h <- check_horizon(series$period)
  check <- structure_holdout(models, series, h, holdout_max_origins, h, holdout_keep)
  if (length(check$origins) == 0L) return(NULL)
  scores <- check$scores
  codes <- names(models)
  by_model <- function(values, summarise) {
    as.numeric(tapply(values, factor(scores$model, codes), summarise))
  }
  # Log densities of the held-out values: origins (rows) by structures.
  per_origin <- function(summarise) {
    t(vapply(check$forecasts, function(forecasts) {
      vapply(forecasts[codes], function(f) summarise(f[, "log_density"]), 0)
    }, numeric(length(codes))))
  }
  if (holdout_rule == "sum") {
    total <- colSums(per_origin(function(d) sum(d, na.rm = TRUE)))
    adjustment <- holdout_tempering * (total - max(total))
  } else if (holdout_rule == "origin") {
    total <- colSums(per_origin(function(d) mean(d, na.rm = TRUE)))
    adjustment <- holdout_tempering * (total - max(total))
  } else {
    # Each structure against the mixture the evidence weights make, per
    # origin; only a loss counts.
    weights <- normalise_log_weights(log_weights[codes])
    mixture <- vapply(check$forecasts, function(forecasts) {
      mean(mixture_log_density(forecasts[codes], weights), na.rm = TRUE)
    }, 0)
    loss <- pmin(per_origin(function(d) mean(d, na.rm = TRUE)) - mixture, 0)
    adjustment <- holdout_tempering * colSums(matrix(loss, ncol = length(codes)))
  }
  data.frame(model = codes, origins = length(check$origins), horizon = h,
             mase = by_model(scores$mase, mean), msis = by_model(scores$msis, mean),
             log_score = by_model(scores$log_score, mean),
             ess = by_model(scores$ess, min),
             adjustment = as.numeric(adjustment), row.names = NULL)
}

# The sampler's results `fits` of finite log weight, in the form
# structure_holdout() takes them.
checked_models <- function(fits, log_weights) {
  lapply(fits[is.finite(log_weights[names(fits)])], function(fit) {
    list(structure = fit$structure, params = fit$params, weights = fit$weights,
         log_lik = fit$log_lik, model_prior = fit$model_prior)
  })
}

# The seasonal structures against the evidence's choice, at seasons of a day
# and more (`long_season` values). The evidence of a long season pays for
# the many initial states it integrates out, while a level that follows
# every step fits one step ahead well: intraday data such as a day of calls
# every five minutes can leave the season out on the evidence and forecast a
# day ahead far worse without it. So where the structures without a season
# hold most of the weight, the seasonal ones alone (their weights
# renormalised) forecast the series' own last values at the origins of the
# hold-out check, and take the whole weight where their mixture's log
# predictive density of those values passes the evidence's mixture's by
# more than `period_margin` nats per origin. Two origins at least: a single
# held-out window (a week's season fitted to five weeks) took the week where
# the day forecast better. NULL where nothing was checked; otherwise the two
# mixtures' log densities summed over the origins, and which was chosen.
long_season <- 24L

# Which of the structures' fits (or models) have a season.
has_season <- function(fits) vapply(fits, function(fit) fit$structure$seasonal, NA)

season_check <- function(fits, log_weights, series) {
  if (series$period < long_season) return(NULL)
  models <- checked_models(fits, log_weights)
  codes <- names(models)
  seasonal <- codes[has_season(models)]
  weights <- normalise_log_weights(log_weights[codes])
  if (!length(seasonal) || sum(weights[seasonal]) >= 0.5) return(NULL)
  h <- check_horizon(series$period)
  if (length(holdout_origins(models, series, h, holdout_max_origins, h)) < 2L) return(NULL)
  check <- structure_holdout(models, series, h, holdout_max_origins, h, holdout_keep)
  totals <- c(evidence = 0, seasonal = 0)
  for (forecasts in check$forecasts) {
    totals <- totals + c(sum(mixture_log_density(forecasts, weights), na.rm = TRUE),
                         sum(mixture_log_density(forecasts[seasonal],
                                                 normalise_log_weights(log_weights[seasonal])),
                             na.rm = TRUE))
  }
  chosen <- if (totals[["seasonal"]] - totals[["evidence"]] >
                period_margin * length(check$origins)) "seasonal" else "evidence"
  data.frame(structures = names(totals), origins = length(check$origins), horizon = h,
             log_density = as.numeric(totals), chosen = names(totals) == chosen,
             row.names = NULL)
}

# The log predictive density of the values held out at each origin of a
# check of `h` steps, under the fit's mixture of its structures (their
# weights and forecasts), named by the origin (`log_density`), with its
# Monte Carlo error (`influence`). The mixture density of a value is a
# weighted mean over draws, and by the delta method the error of a sum S of
# such log densities has variance sum over draws of (w_i g_i)^2, where w_i
# is the draw's weight in the mixture and g_i = sum over the values of
# (p_i / p - q_i / p), p_i its density, q_i that of its structure and p the
# mixture's, the draws resampled for the forecasts standing for the
# reweighted ones. `influence` holds w_i g_i of every draw (rows, by
# structure) per origin (columns), so that the variance of a sum over any
# of the origins is that of the row sums.
mixture_holdout_density <- function(object, h) {
  check <- structure_holdout(object$models, object, h, holdout_max_origins, h, holdout_keep,
                             draws = TRUE)
  codes <- names(object$models)
  weights <- object$model_weights[codes]
  origins <- names(check$forecasts)
  influence <- lapply(codes, function(code) {
    matrix(0, nrow(object$models[[code]]$params), length(origins))
  })
  names(influence) <- codes
  log_density <- numeric(length(origins))
  for (column in seq_along(origins)) {
    forecasts <- check$forecasts[[column]]
    mixture <- mixture_log_density(forecasts, weights)
    for (code in codes) {
      draws <- check$draws[[column]][[code]]
      ratio <- exp(draws$log_density - rep(mixture, each = nrow(draws$log_density)))
      own <- exp(forecasts[[code]][, "log_density"] - mixture)
      gain <- rowSums(ratio - rep(own, each = nrow(ratio)), na.rm = TRUE)
      influence[[code]][draws$index, column] <- weights[[code]] * draws$weight * gain
    }
    log_density[column] <- sum(mixture, na.rm = TRUE)
  }
  list(log_density = stats::setNames(log_density, origins),
       influence = do.call(rbind, lapply(influence, `colnames<-`, origins)))
}

# The log predictive densities of one origin's held-out values under the
# mixture of the structures' forecasts (a list of check forecasts) with
# `weights`.
mixture_log_density <- function(forecasts, weights) {
  densities <- do.call(cbind, lapply(forecasts, function(f) f[, "log_density"]))
  apply(densities, 1, function(d) log_sum_exp(d + log(weights)))
}
