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
#' At seasons of a day and more (`period` 24 and over), where the structures
#' without a season take most of the weight (a level that follows every step
#' fits one step ahead well, while the many seasonal states of a long season
#' cost evidence), the seasonal structures alone forecast the series' own
#' last values at up to three origins of the hold-out check (two at least),
#' and take the whole weight where their log predictive density passes that
#' of the evidence's mixture by more than 2 nats per origin; `summary()` shows
#' what the check found.
#'
#' `"ADN"` and `"ADA"` hold the slope at its initial value (a fixed drift,
#' beta = 0, as in simple exponential smoothing with drift): the level
#' adapts, the slope does not, and its prior halves the drift that the data
#' alone give (see [ets_prior()]), so that it does not run away over the
#' horizon.
#'
#' The smoothing parameters are sampled in adaptive stages. The first stage
#' takes `control$prior_draws` points from the prior, consecutive points of a
#' Halton sequence from a random start (as are the points of the later
#' stages); each
#' later stage takes at most `control$stage_draws` points from a multivariate
#' Student-t on the logit scale of the parameters, fitted to the weighted
#' draws so far, as many as should reach the targets at the efficiency of
#' the last stage. Where the draws so far are too few to place the posterior
#' of a series of more than 200 observations (whose posterior is far
#' narrower than the prior), the first such Student-t is centred at the
#' posterior mode, found
#' by a few Newton steps through the kernels, with the spread of the Laplace
#' approximation there; where the search from the best draw ends against the
#' edge of the forecastable region, the prior stage is widened to its full
#' `control$prior_draws` and searches from up to four more of the best draws
#' that lie apart from it look for a higher mode, the highest found kept.
#' All draws are weighted against the mixture of the stage
#' distributions, which keeps the weights bounded. A model's stages stop once
#' its effective sample size reaches `control$min_ess` and the Monte Carlo
#' standard error of its log evidence is at most 0.15, once its log evidence
#' is more than 50 (and three standard errors) below the best model's with
#' at least 10 effective draws, or
#' after `control$max_stages` stages. Beyond 200 observations the posterior
#' is narrower and fewer effective draws give forecasts as precise: the
#' effective sample size asked for and the sizes of the stages shrink as
#' 200 / n, the former to no less than 50 (the prior stage but where it is
#' widened for the mode search). The evidence of a model is the log
#' mean importance weight. A model whose draws end short of its weight times
#' the effective sample size asked for is named in a warning (its Monte Carlo
#' error in the forecasts is then larger than the target allows);
#' `summary()` says of every model whether it reached its own target. A fit whose models would take
#' the kernels more than half an hour is refused before it starts; one
#' estimated at more than a few seconds reports its progress through
#' progressr (when installed; see `progressr::with_progress()`), and an
#' interrupt ends it within about a second.
#'
#' The kernels work on the (transformed) series centred on its mean and
#' divided by its standard deviation, with the priors moved to match, so the
#' results do not depend on the units of the data, nor, without a
#' transformation, on its level. For a series so large or
#' small that squares of its values leave double precision (beyond about
#' `1e120` or below `1e-120`), these and the quantities the fit keeps are
#' computed in a power-of-two unit of the data, so they neither overflow nor
#' underflow.
#'
#' Counts and other data that are never negative: the models are additive on
#' the scale they are fitted on, so without a transformation their intervals
#' can reach below 0 (`print()` of the forecast says when they do). A
#' transformation keeps them above 0: `lambda = "auto"` or `0` (the
#' logarithm) for a positive series, a `lambda` in (0, 1] such as `0.5` for
#' one with zeros (whose ends below the transformation's range are set to 0;
#' `lambda = 1` keeps the data's scale and only cuts the forecasts at 0, what
#' `"auto"` does at periods of 24 and more); in [BAYES_ETS()], `log(value)`
#' or `sqrt(value)` in the formula.
#'
#' With `lambda = "auto"`, a series whose variation is tiny beside its level
#' (a few hundred on top of 3e13) is left untransformed: any power is all
#' but linear there, and one near 0 would keep too few of its digits (fewer
#' than 8, or than the series itself holds).
#'
#' The random numbers come from R's generator: call [set.seed()] first for
#' results that can be repeated.
#'
#' @param y A numeric vector or `ts`. Missing values inside the series are
#'   treated as unobserved: the states move on by the model's transition alone
#'   and the evidence counts the observed values only. Leading and trailing
#'   missing values are dropped.
#' @param model One of `"auto"`, `"ANN"`, `"AAN"`, `"AAdN"`, `"ANA"`,
#'   `"AAA"`, `"AAdA"`, or a vector of several of them to average over.
#' @param period Seasonal period; defaults to `frequency(y)`: rounded to a
#'   whole number (with a message when it is not one), and 1 (no season) for
#'   a frequency below 1 such as that of a series observed every ten years.
#'   Without `period`, hourly data (frequency 24) are tried with the day and
#'   the week (24 and 168), half-hourly data (48) with 48 and 336, and a
#'   multiple-seasonal series (`forecast::msts()`) with its periods: the
#'   shortest, unless the series holds two seasons of a longer one and the
#'   horizon of the check, and the series' own hold-out check (the
#'   predictive density of its last values at up to three origins, by more
#'   than 2 nats per origin and two Monte Carlo standard errors) prefers the
#'   longer; `summary()` shows what the check found. A `period` given is
#'   always used.
#' @param lambda `"auto"` (the default): a Box-Cox parameter in \[0, 1\]
#'   chosen by Guerrero's method for a positive series of more than two
#'   seasons; at periods of 24 and more, 1 for a series with zeros and no
#'   negative values (the models on the data's own scale, their forecasts
#'   cut at 0 with a point mass there: solar power at night, counts of
#'   quiet hours); and no transformation for any other series;
#'   `NULL` (no transformation); or a Box-Cox parameter (0 means the
#'   logarithm). The models are fitted on the transformed scale and the
#'   forecasts transformed back. `"auto"` gave more accurate point forecasts
#'   and better calibrated intervals than no transformation on the M1 and
#'   tourism competitions. A data-driven transformation does not follow
#'   shifts of the series exactly; with `lambda = NULL` the forecasts move
#'   with any shift and scaling of the data. `"stack"`: the series fitted
#'   under several transformations and priors, the forecasts the mixture of
#'   theirs with weights learned by stacking held-out forecasts of M1 and
#'   tourism, per frequency group (a `"bayes_ets_stack"` object, see
#'   [stacked-fit]); on the collection it was not learned on it was no
#'   better than `"auto"` (`bench/results/accuracy-experiments.md`), so it is
#'   not the default.
#' @param prior An [ets_prior()] object, or `NULL` for the default prior of
#'   the series' frequency, [default_prior()]`(period)`: Beta shapes of the
#'   smoothing parameters and structure probabilities learned from the M1
#'   and tourism competitions. `ets_prior()` gives the flat prior.
#' @param control A list that overrides any of the sampler's settings,
#'   `r sampler_defaults_text()`: the draws of the prior stage and of each
#'   later stage, the most stages, the effective sample size that ends the
#'   sampling, the resampled draws per model that the forecasts mix (at
#'   equal weights; models of unequal weights w keep `keep * w / sum(w^2)`,
#'   at least one, which gives the mixture the same resampling variance with
#'   fewer draws), and the degrees of freedom of the proposals.
#' @param xreg Regressors: a numeric vector, matrix, data frame or `ts` with
#'   one row per observation (column names are kept; forecasts take their
#'   future values, see [forecast.bayes_ets()]). The model is then
#'   exponential smoothing of `y - xreg %*% b` (on the transformed scale),
#'   with the coefficients `b` integrated out exactly together with the
#'   initial states: centred and scaled regressors, `b` normal with mean 0
#'   and standard deviation sigma over the prior's guess of sigma (about one
#'   standard deviation of the standardised series per standard deviation
#'   of a regressor), independent of the states. That prior is proper, so
#'   collinear regressors still give a proper posterior (with a message);
#'   regressors with missing values and constant columns (the level takes
#'   their place) are refused, and so is a `y` with missing values.
#' @param fourier Fourier terms for further seasons, `list(period = , K = )`:
#'   for each period (not necessarily whole, such as 365.25 days) the `K`
#'   pairs of sine and cosine columns of [forecast::fourier()] (columns
#'   `"S1-365"`, `"C1-365"`, ...), treated as regressors whose future values
#'   forecasts compute. Without `K` it is chosen by the evidence: from 1 up,
#'   while the log evidence of the fit improves, to at most 10 or
#'   period / 2 (the evidences tried are in the fit's `fourier_evidence`).
#'   An `msts` series (see [forecast::msts()]) takes its shortest period as
#'   the model's season (unless `period` is given) and its longer ones as
#'   Fourier terms, their K chosen so, unless `fourier` is given.
#' @param holdout `TRUE` to weigh the structures also by their
#'   forecasts of the series' own last values: where the series is long
#'   enough, each structure's draws are reweighted to the series less its
#'   last few values (six for yearly data, a year and a half for quarterly
#'   and monthly, two seasons of a longer period; up to three origins that
#'   far apart), which forecast them from there, and the predictive
#'   densities of the values held out, tempered, multiply the structure's
#'   weight. A structure whose trend runs away within the horizon so loses
#'   the weight its one-step fit gave it. `summary()` shows what the check
#'   said. `FALSE` (the default): weights from the evidence alone.
#' @return An object of class `"bayes_ets"`: the series, the fitted models
#'   with their weights, evidences, effective sample sizes and weighted draws,
#'   and the posterior of the final states that [forecast()] uses. Its
#'   `log_evidence` is per structure that of the standardised, transformed
#'   series the models are fitted to; `evidence` adds the log Jacobian of
#'   the standardisation and the Box-Cox transformation (`log_jacobian`), so
#'   it is the log density of the series on its own scale, the one that
#'   compares across transformations. Models of weight below 1e-12, too
#'   small to move any quantile of the forecasts, are left out;
#'   `log_evidence` keeps every model tried. A model whose draws end short of
#'   the effective sample size asked for is named in a warning and in
#'   [summary()]'s `reached` column.
#' @seealso [forecast.bayes_ets()], [summary.bayes_ets()], [ets_prior()].
#' @examples
#' set.seed(1)
#' fit <- bayes_ets(log(AirPassengers))
#' fit
#' summary(fit)
#' @export
bayes_ets <- function(y, model = "auto", period = NULL, lambda = "auto",
                      prior = NULL, control = list(), xreg = NULL, fourier = NULL,
                      holdout = FALSE) {
  terms <- regression_terms(y, period, fourier)
  if (!is.null(terms$fourier) && is.null(terms$fourier$K)) {
    call <- match.call()
    return(choose_fourier(terms$fourier, function(fourier) {
      fit <- bayes_ets(y, model, terms$period, lambda, prior, control, xreg, fourier, holdout)
      fit$call <- call
      fit
    }))
  }
  period <- terms$period
  series <- check_series(y)
  regression <- fit_regression(y, xreg, terms$fourier)
  check_regression_fit(regression, lambda, series, holdout)
  periods <- if (is.null(period) && is.null(regression)) candidate_periods(series, model)
  period <- if (length(periods)) periods[1]
            else if (is.null(period)) default_period(series, model)
            else check_whole_number(period, "period", min = 1)
  if (!is.null(prior)) check_prior(prior)
  control <- check_control(control)
  check_flag(holdout)
  check_lambda(lambda)
  if (length(periods) >= 2L && !identical(lambda, "stack")) {
    return(period_choice(series, periods, model, lambda, prior, control, holdout,
                         match.call()))
  }
  if (identical(lambda, "stack") && !is_constant(series)) {
    return(stacked_fit(series, model, period, prior, control, match.call(),
                       holdout = holdout))
  }
  if (is.null(prior)) prior <- default_prior(period)
  if (is_constant(series)) return(constant_fit(series, period, prior, match.call()))

  # The series on the scale the models live on: transformed, then standardised.
  if (identical(lambda, "auto")) lambda <- auto_lambda(as.numeric(series), period)
  values <- check_transformed(box_cox(as.numeric(series), lambda),
                              as.numeric(series), lambda)
  structures <- choose_structures(model, length(values), period, sum(!is.na(values)))
  structures <- with_prior_probability(structures, prior$model_prob)
  track_fit_progress(check_fit_cost(length(values), structures, control))
  on.exit(end_fit_progress(), add = TRUE)
  standard <- standardise(values)
  y_std <- standard$values
  seasonal_possible <- period > 1L && length(values) >= 2 * period
  sigma_lag <- if (seasonal_possible) period else 1L

  # Every structure's smoothing parameters by importance sampling.
  model_priors <- structure_priors(prior, y_std, structures, standard$center,
                                   standard$scale, sigma_lag)
  model_priors <- with_regression(model_priors, regression)
  fits <- fit_structures(y_std, structures, model_priors, control)
  names(fits) <- vapply(structures, `[[`, "", "code")
  log_evidence <- vapply(fits, `[[`, 0, "log_evidence")
  log_evidence_se <- vapply(fits, `[[`, 0, "log_evidence_se")
  if (!any(is.finite(log_evidence))) {
    stop_problem("every parameter draw of every model failed numerically.")
  }

  # Structures weighted by prior probability times evidence; at seasons of a
  # day and more, the seasonal ones alone where the series' own last values
  # prefer them (see season_check()); with `holdout`, by their tempered
  # predictive densities of those values where the series is long enough for
  # a hold-out check (see weight_check()); those of weight zero are dropped.
  log_weights <- log_evidence + log_model_prob(prior, names(fits))
  checked <- list(x = series, y = values, center = standard$center, scale = standard$scale,
                  unit = standard$unit, lambda = lambda, period = period, prior = prior,
                  log_evidence = log_evidence)
  seasons <- if (sum(is.finite(log_evidence)) > 1L) season_check(fits, log_weights, checked)
  if (isTRUE(seasons$chosen[seasons$structures == "seasonal"])) {
    log_weights[!has_season(fits)] <- -Inf
  }
  check <- if (holdout && sum(is.finite(log_evidence)) > 1L) {
    weight_check(fits, log_weights, checked)
  }
  if (!is.null(check)) {
    log_weights[check$model] <- log_weights[check$model] + check$adjustment
  }
  model_weights <- normalise_log_weights(log_weights)
  fits <- fits[model_weights > 0]
  model_weights <- model_weights[model_weights > 0]

  dfs <- sigma_dfs(fits, prior, sum(!is.na(values)), regression_dims(regression))
  check_regression_dims(dfs$left, regression)
  df <- dfs$predictive
  scale_df <- dfs$scale
  # The draws the forecasts mix, with the posterior of their final states.
  # Data-unit quantities are kept in units of `standard$unit`, where neither
  # they nor their squares overflow. Structures of negligible weight are
  # dropped, after their resampling.
  unit <- standard$unit
  used <- model_weights >= negligible_weight
  kept <- Map(keep_draws, fits, keep = kept_draws_count(model_weights, control$keep),
              forecast = used,
              MoreArgs = list(center = standard$center / unit,
                              data_scale = standard$scale / unit, df = scale_df))[used]
  fits <- fits[used]
  model_weights <- model_weights[used]
  warn_short_of_ess(fits, model_weights)
  models <- Map(function(fit, keep) {
    list(structure = fit$structure, ess = fit$ess, ess_target = fit$ess_target,
         n_draws = fit$n_draws, n_stages = length(fit$stages),
         mode_evaluations = fit$mode_evaluations, params = fit$params,
         weights = fit$weights,
         log_lik = fit$log_lik,
         model_prior = fit$model_prior,
         sigma_sum_squares = fit$sigma_sum_squares * df / scale_df *
           (standard$scale / unit)^2,
         keep = keep)
  }, fits, kept)
  fit <- new_bayes_ets(
    x = series, y = values, lambda = lambda, period = period,
    model_weights = model_weights, log_evidence = log_evidence,
    log_evidence_se = log_evidence_se, models = models, df = df, prior = prior,
    fitted = unit * mixture_fitted(values / unit, models, model_weights), holdout = check,
    center = standard$center, scale = standard$scale, unit = unit,
    log_jacobian = log_jacobian(as.numeric(series), lambda, standard$scale),
    call = match.call()
  )
  fit$regression <- regression
  fit$season_check <- seasons
  fit
}

# The resampled draws each structure of weight `weights` (summing to one)
# keeps for the forecasts: in proportion to its weight, as many in all as
# give the mixture the resampling variance of `keep` draws per structure
# (at least one each). A structure adds to that variance its weight squared
# over its draws; with draws as keep w / sum(w^2) the sum is that of `keep`
# draws each, the least draws that reach it (equal weights keep `keep`
# each; weights 0.9, 0.09 and 0.01 keep 220, 22 and 2 instead of 600), and
# the final-state posteriors and predictive components go with the draws.
kept_draws_count <- function(weights, keep) {
  pmax(1L, as.integer(round(keep * weights / sum(weights^2))))
}

# The seasonal periods a series without a given `period` is tried with: for
# hourly data (frequency 24) the day and the week, for half-hourly data (48)
# likewise; the week only where the series holds two of its seasons and the
# horizon of the check that chooses (see period_choice()). NULL where the
# series has no candidates (its frequency's period then), a model without
# season, or a constant series. (An msts series' longer periods enter as
# Fourier terms instead, see regression_terms().)
candidate_periods <- function(series, model) {
  seasonal <- identical(model, "auto") ||
    any(model %in% ets_structures$code[ets_structures$seasonal])
  if (!seasonal || is_constant(series)) return(NULL)
  periods <- switch(as.character(stats::frequency(series)), "24" = c(24, 168),
                    "48" = c(48, 336))
  if (is.null(periods)) return(NULL)
  long_enough <- length(series) >= 2 * periods + check_horizon(periods[1])
  long_enough[1] <- TRUE
  as.integer(periods[long_enough])
}

# The fit of a series with the shortest of its candidate periods, or with a
# longer one where the series' own hold-out check prefers it: each period's
# fit forecasts the last values at the origins that all of them can check,
# and the longer period wins only where its mixture's log predictive density
# of those values passes the shorter's by more than `period_margin` nats per
# origin. The densities are Monte Carlo estimates, each fit's from its own
# draws: the lead must pass the margin by `period_se_multiple` standard
# errors of the difference as well, so that a lead within its noise of the
# margin keeps the shorter period under every seed rather than the longer
# under some. What the check found is kept as `period_check`.
period_margin <- 2
period_se_multiple <- 2

period_choice <- function(series, periods, model, lambda, prior, control, holdout, call) {
  h <- check_horizon(periods[1])
  fits <- lapply(periods, function(period) {
    bayes_ets(series, model = model, period = period, lambda = lambda, prior = prior,
              control = control, holdout = holdout)
  })
  densities <- lapply(fits, mixture_holdout_density, h = h)
  common <- Reduce(intersect, lapply(densities, function(d) names(d$log_density)))
  totals <- vapply(densities, function(d) sum(d$log_density[common]), 0)
  variances <- vapply(densities, function(d) {
    sum(rowSums(d$influence[, common, drop = FALSE])^2)
  }, 0)
  lead_se <- sqrt(variances + variances[1])
  ahead <- totals - totals[1] - period_se_multiple * lead_se > period_margin * length(common)
  chosen <- if (length(common) && any(ahead)) which.max(totals) else 1L
  fit <- fits[[chosen]]
  fit$call <- call
  fit$period_check <- data.frame(period = periods, origins = length(common), horizon = h,
                                 log_density = if (length(common)) totals else NA_real_,
                                 log_density_se = if (length(common)) sqrt(variances)
                                                  else NA_real_,
                                 chosen = seq_along(periods) == chosen)
  fit
}

# The degrees of freedom of sigma^2 for a series of `observed` values fitted
# with `models` (each with its `structure`) and `extra_dims` more fitted
# dimensions (the regressors' coefficients). They count only the dimensions
# of the sum of squares that the initial states leave (`left`, see
# fitted_state_dims()), and the prior's only when its guess of sigma was
# given (`predictive`, of the forecasts' Student-t): a guess taken from the
# series brings nothing the data do not. Without them the posterior of
# sigma^2 keeps its scale, sum of squares over prior and data degrees of
# freedom (`scale`), with the shape of the fewer.
sigma_dfs <- function(models, prior, observed, extra_dims = 0) {
  left <- observed - max(vapply(models, function(model) fitted_state_dims(model$structure), 0)) -
    extra_dims
  list(left = left, predictive = left + if (is.null(prior$sigma_guess)) 0 else prior$sigma_df,
       scale = prior$sigma_df + left)
}

is_constant <- function(series) {
  observed <- as.numeric(series)[!is.na(series)]
  all(observed == observed[1])
}

# The fit of a constant series, as forecast::ets() gives it: the level model
# with the value as its level, no error variance and no adaptation, so every
# forecast is the value with intervals of zero width. Its evidence is
# infinite: the data have a point mass where a model with an error term has
# a density.
constant_fit <- function(series, period, prior, call) {
  value <- as.numeric(series)[!is.na(series)][1]
  message(sprintf("`y` is constant (%g): its forecasts are that value, with intervals of zero width.",
                  value))
  unit <- value_unit(abs(value))
  level <- matrix(value / unit)
  keep <- list(state_mean = level, state_factor = array(0, c(1L, 1L, 1L)),
               initial_mean = level, alpha = 0, beta = 0, phi = 1, gamma = 0,
               sigma2 = 0, weight = 1)
  model <- list(structure = model_structure("ANN", period), ess = 1, n_draws = 0L,
                n_stages = 0L, params = cbind(alpha = 0), weights = 1,
                model_prior = NULL, sigma_sum_squares = 0, keep = keep)
  new_bayes_ets(
    x = series, y = as.numeric(series), lambda = NULL, period = period,
    model_weights = c(ANN = 1), log_evidence = c(ANN = Inf), log_evidence_se = c(ANN = 0),
    models = list(ANN = model),
    df = sum(!is.na(series)) - 1, prior = prior, fitted = rep(value, length(series)),
    center = value, scale = 1, unit = unit, log_jacobian = 0, call = call,
    constant = TRUE
  )
}

# The seasonal period implied by the series' frequency when none is given
# (see frequency_period()), with a message when the frequency is not a whole
# number (52.18 weeks a year). Errors name the frequency, since the user gave
# no period.
default_period <- function(series, model) {
  frequency <- stats::frequency(series)
  if (frequency > .Machine$integer.max) {
    stop_arg("y", sprintf("has frequency %g, too large for a seasonal period; give `period`.",
                          frequency))
  }
  period <- as.integer(frequency_period(frequency))
  if (frequency >= 1 && period != frequency) {
    message(sprintf("frequency(y) is %g; the seasonal period is %d.", frequency, period))
  }
  seasonal <- intersect(model, ets_structures$code[ets_structures$seasonal])
  if (period < 2L && length(seasonal)) {
    stop_problem(sprintf("model %s needs a seasonal period above 1; `y` has frequency %g and no `period` was given.",
                         seasonal[1], frequency))
  }
  period
}

# The structures carry one seasonal period: of the candidate `periods` (an
# msts series' own, or those natural to a tsibble's interval, named by their
# cycle), a message names those that the fit leaves out beside the one `used`
# (the same period once both are rounded as the fit rounds them).
note_ignored_periods <- function(used, periods) {
  if (is.null(periods)) return(invisible())
  ignored <- periods[periods > 1 & round(periods) != round(used)]
  if (length(ignored) == 0L) return(invisible())
  labels <- vapply(ignored, format, "")
  if (!is.null(names(ignored))) {
    labels <- ifelse(nzchar(names(ignored)), sprintf("%s (%s)", labels, names(ignored)), labels)
  }
  message(sprintf("a fit has one seasonal period: %s is used, %s ignored.",
                  format(used), paste(labels, collapse = ", ")))
}

# A fitted "bayes_ets" object:
# - x: the series as given (a ts); y: its values after the transformation;
#   lambda: the Box-Cox parameter used (NULL for none); period.
# - model_weights: the weights of the structures kept, those of weight at
#   least `negligible_weight` (named by model code);
#   log_evidence: the log evidence of every structure tried, of the
#   standardised series, with its Monte Carlo standard error
#   (log_evidence_se).
# - models: per kept structure, its `structure` (see model_structure()), the
#   effective sample size `ess`, `n_draws` draws over `n_stages` stages, their
#   `params` (one row per draw) and normalised `weights`, `log_lik`, the
#   marginal likelihood of every draw (see holdout_check()), `sigma_sum_squares`
#   (see below), `keep`, the resampled draws the forecasts mix (see
#   keep_draws()), in units of `unit`, and `model_prior`, the structure's
#   prior for the standardised series (see model_prior()).
# - df: the degrees of freedom of the predictive Student-t components;
#   prior: the ets_prior() the fit used.
# - fitted: the one-step predictions of `y` (see mixture_fitted()); center,
#   scale: the standardisation of `y`; unit: the unit of the fit's data-unit
#   quantities, 1 unless the series is so large or small that squares of its
#   values leave double precision (see value_unit()); log_jacobian: what turns
#   `log_evidence` into the log density of `x` on its own scale (see
#   log_jacobian()); evidence: that log density, per structure tried; call;
#   constant: TRUE for the fit of a constant series (see constant_fit());
#   holdout: the hold-out check of the structures that entered the weights
#   (see weight_check()), NULL where there was none.
#
# One name per quantity: `sigma_sum_squares` is the sum of squares of the
# inverse-gamma distribution of sigma^2 (shape df / 2, scale
# sigma_sum_squares / 2), of a prior (ets_prior() takes it as a guess of
# sigma) or a posterior alike; the native routine calls the prior's
# `prior_scale` and the posterior's "posterior_scale", and only the wrappers
# of the routines use those names. `unit` is only the power-of-two unit
# above; `data_scale` is the standardisation's divisor in that unit.
new_bayes_ets <- function(x, y, lambda, period, model_weights, log_evidence,
                          log_evidence_se, models, df, prior, fitted, center, scale,
                          unit, log_jacobian, call, constant = FALSE, holdout = NULL) {
  structure(list(x = x, y = y, lambda = lambda, period = period,
                 model_weights = model_weights, log_evidence = log_evidence,
                 log_evidence_se = log_evidence_se,
                 models = models, df = df, prior = prior, fitted = fitted,
                 center = center, scale = scale, unit = unit,
                 log_jacobian = log_jacobian,
                 evidence = log_evidence + log_jacobian, call = call,
                 constant = constant, holdout = holdout),
            class = "bayes_ets")
}

# The structures that the prior gives a positive probability.
with_prior_probability <- function(structures, model_prob) {
  if (is.null(model_prob)) return(structures)
  codes <- vapply(structures, `[[`, "", "code")
  kept <- structures[codes %in% names(model_prob)[model_prob > 0]]
  if (length(kept) == 0L) {
    stop_problem(sprintf("the prior gives every model tried (%s) probability zero.",
                         paste(codes, collapse = ", ")))
  }
  kept
}

# Log prior probabilities of the structures `codes` (0 for all without
# `model_prob`: only their differences matter).
log_model_prob <- function(prior, codes) {
  if (is.null(prior$model_prob)) return(0)
  log(prior$model_prob[codes])
}

# The same, normalised over the structures `codes` that were tried.
log_structure_prob <- function(prior, codes) {
  if (is.null(prior$model_prob)) return(rep(-log(length(codes)), length(codes)))
  log(prior$model_prob[codes] / sum(prior$model_prob[codes]))
}
