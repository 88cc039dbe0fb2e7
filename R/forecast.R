#' @importFrom generics forecast
#' @export
generics::forecast

#' @importFrom stats quantile
NULL

#' Forecasts from a Bayesian exponential-smoothing fit
#'
#' The predictive distribution of every horizon is a mixture of Student-t
#' distributions with `df = prior df + n` degrees of freedom: one component
#' per resampled posterior draw of the smoothing parameters of every model,
#' weighted by the draw's share and the model's weight. Each component
#' carries the posterior uncertainty of the final states and of the error
#' variance; the mixture adds that of the smoothing parameters and of the
#' model structure.
#'
#' The point forecast (`mean`) is the median of the predictive mixture. It
#' is transformed back exactly under a Box-Cox transformation (where the mean
#' of a back-transformed Student-t need not exist), and for the symmetric
#' mixtures of an untransformed fit it is close to the mixture mean. The
#' interval ends are the mixture's quantiles, also transformed back exactly.
#'
#' @param object A [bayes_ets()] fit.
#' @param h Number of steps ahead; defaults to two seasons for seasonal data
#'   and 10 otherwise.
#' @param level Confidence levels of the intervals, in percent (values in
#'   `(0, 1)` are taken as fractions).
#' @param calibration `NULL` (none), `"default"` (the table shipped with the
#'   package for the series' frequency group) or a result of
#'   [learn_calibration()]: factors that multiply the Student-t scales of
#'   each horizon, on the scale the models are fitted on, before the
#'   quantiles are taken.
#' @param ... Not used.
#' @return An object of class `c("bayes_ets_forecast", "forecast")` with the
#'   elements of the forecast package's forecasts, `x`, `mean`, `lower`,
#'   `upper`, `level`, `method`, `fitted`, `residuals` and `lambda`, plus
#'   `model` (the fit) and `distribution` (the mixture, for
#'   [quantile.bayes_ets_forecast()]), and with a calibration `calibration`,
#'   the factors applied to the horizons. `forecast::accuracy()` and
#'   `autoplot()` work on it when those packages are installed.
#' @examples
#' set.seed(1)
#' fit <- bayes_ets(log(AirPassengers), model = "AAA")
#' fc <- forecast(fit, h = 12)
#' fc
#' quantile(fc, c(0.05, 0.5, 0.95))
#' @export
forecast.bayes_ets <- function(object, h = NULL, level = c(80, 95),
                               calibration = NULL, ...) {
  x <- object$x
  if (is.null(h)) h <- default_horizon(object$period)
  h <- check_whole_number(h, "h", min = 1)
  level <- check_level(level)
  factors <- calibration_factors(calibration, object$period, h)

  distribution <- calibrate_mixture(predictive_mixture(object, h), factors)
  tail <- (1 - level / 100) / 2
  probs <- c(0.5, tail, 1 - tail)
  bounds <- mixture_quantiles(distribution, probs)
  n_level <- length(level)
  start <- stats::tsp(x)[2] + 1 / stats::frequency(x)
  as_future_ts <- function(values) {
    stats::ts(values, start = start, frequency = stats::frequency(x))
  }
  interval <- function(columns) {
    values <- bounds[, columns, drop = FALSE]
    colnames(values) <- paste0(level, "%")
    as_future_ts(values)
  }
  fitted <- box_cox(as.numeric(x), object$lambda) - object$residuals
  forecast <- structure(list(
    x = x,
    mean = as_future_ts(bounds[, 1]),
    lower = interval(1L + seq_len(n_level)),
    upper = interval(1L + n_level + seq_len(n_level)),
    level = level,
    method = method_label(object),
    fitted = stats::ts(inverse_box_cox(fitted, object$lambda),
                       start = stats::start(x), frequency = stats::frequency(x)),
    residuals = stats::ts(object$residuals, start = stats::start(x),
                          frequency = stats::frequency(x)),
    lambda = object$lambda,
    model = object,
    distribution = distribution
  ), class = c("bayes_ets_forecast", "forecast"))
  if (!is.null(factors)) forecast$calibration <- factors
  forecast
}

# Two seasons for seasonal data, 10 steps otherwise.
default_horizon <- function(period) {
  if (period > 1L) 2L * period else 10L
}

# Location and scale of every component (rows) and horizon (columns), with
# one call of the predictive kernel per model.
predictive_mixture <- function(object, h) {
  parts <- Map(function(model, model_weight) {
    keep <- model$keep
    structure <- model$structure
    components <- ets_t_components(keep$state_mean, keep$state_factor,
                                   seq_along(keep$weight), keep$alpha, keep$beta,
                                   keep$phi, keep$gamma, keep$sigma2,
                                   structure$trend, structure$seasonal, h)
    c(components, list(weight = model_weight * keep$weight))
  }, object$models, object$model_weights)
  list(weight = unlist(lapply(parts, `[[`, "weight")),
       location = do.call(rbind, lapply(parts, `[[`, "location")),
       scale = do.call(rbind, lapply(parts, `[[`, "scale")),
       df = object$df, lambda = object$lambda)
}

# Tolerance of the interval ends, relative to the mixture's mean scale: far
# below any digit a forecast shows.
interval_tolerance <- 1e-8

mixture_quantiles <- function(distribution, probs) {
  values <- t_mixture_quantiles(distribution$weight, distribution$location,
                                distribution$scale, distribution$df, probs,
                                interval_tolerance)
  matrix(inverse_box_cox(values, distribution$lambda), nrow(values))
}

# Names the model, or the models that carry at least 1% of the weight.
method_label <- function(object) {
  weights <- object$model_weights
  if (length(weights) == 1L) return(sprintf("Bayesian ETS(%s)", names(weights)))
  shown <- sort(weights[weights >= 0.01], decreasing = TRUE)
  sprintf("Bayesian ETS average of %s%s",
          paste(sprintf("%s %.2f", names(shown), shown), collapse = ", "),
          if (length(shown) < length(weights)) ", others < 0.01" else "")
}

#' Quantiles of the predictive distribution
#'
#' Any quantile of the predictive distribution of every horizon, from the
#' same Student-t mixture as the intervals of [forecast.bayes_ets()].
#'
#' @param x A forecast made by [forecast.bayes_ets()].
#' @param probs Probabilities.
#' @param ... Not used.
#' @return A matrix with one row per horizon and one column per probability.
#' @examples
#' set.seed(1)
#' fc <- forecast(bayes_ets(Nile, model = "ANN"), h = 5)
#' quantile(fc, c(0.1, 0.9))
#' @export
quantile.bayes_ets_forecast <- function(x, probs = c(0.1, 0.5, 0.9), ...) {
  if (!is.numeric(probs) || length(probs) == 0L || anyNA(probs) ||
      any(probs < 0 | probs > 1)) {
    stop_arg("probs", "must hold probabilities between 0 and 1.")
  }
  values <- mixture_quantiles(x$distribution, probs)
  dimnames(values) <- list(paste0("h=", seq_len(nrow(values))),
                           paste0(format(100 * probs, trim = TRUE), "%"))
  values
}
