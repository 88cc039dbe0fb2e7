#' @importFrom generics forecast
#' @export
generics::forecast

#' @importFrom stats quantile
NULL

#' Forecasts from a Bayesian exponential-smoothing fit
#'
#' The predictive distribution of every horizon is a mixture of Student-t
#' distributions with `n - k` degrees of freedom (plus the prior's when its
#' guess of sigma is given; `k` as in [ets_prior()], the largest among the
#' models): one component
#' per resampled posterior draw of the smoothing parameters of every model,
#' weighted by the draw's share and the model's weight. Each component
#' carries the posterior uncertainty of the final states and of the error
#' variance; the mixture adds that of the smoothing parameters and of the
#' model structure.
#'
#' The point forecast (`mean`) is the median of the predictive mixture. It
#' is transformed back exactly under a Box-Cox transformation, and for the
#' symmetric mixtures of an untransformed fit it is close to the mixture
#' mean. The interval ends are the mixture's quantiles, also transformed back
#' exactly.
#'
#' With `biasadj = TRUE` the point forecast is the predictive mean on the
#' data's scale instead. Without a transformation it is the mixture's mean.
#' Under a Box-Cox transformation the mean of a back-transformed Student-t is
#' infinite for `lambda <= 0` (and for `df <= 1 / lambda`), so each component
#' is cut at its 10^-6 and 1 - 10^-6 quantiles: the point forecast is the
#' mean of the back-transformed mixture of these truncated components, by
#' Gauss-Legendre quadrature. The cut matters only where the tails are heavy:
#' for the logarithm of `AirPassengers` (146 degrees of freedom) it changes
#' the mean by less than 10^-6 of its value, for a series of 8 observations
#' by about 10^-4.
#'
#' @param object A [bayes_ets()] fit.
#' @param h Number of steps ahead; defaults to two seasons when a seasonal
#'   structure is part of the fit, and 10 otherwise.
#' @param level Confidence levels of the intervals, in percent (values in
#'   `(0, 1)` are taken as fractions).
#' @param fan `TRUE` for the levels 51, 54, ..., 99 of a fan chart in place
#'   of `level`.
#' @param biasadj `TRUE` for the predictive mean as the point forecast, in
#'   place of the median (`NULL`, as the forecast package passes it, is
#'   `FALSE`).
#' @param ... Not used: any argument given here is an error.
#' @param calibration Given by name: `NULL` (none), `"default"` (the table
#'   shipped with the package for the series' frequency group, learned for
#'   untransformed fits) or a result of [learn_calibration()]: factors that
#'   multiply the Student-t scales of each horizon, on the scale the models
#'   are fitted on, before the quantiles are taken.
#' @param PI `FALSE` for the point forecasts only, without intervals (as in
#'   the forecast package).
#' @param lambda The fit's own Box-Cox parameter, the default; the
#'   transformation is part of the fit, so another one is refused (give it
#'   to [bayes_ets()]).
#' @param bootstrap Only `FALSE`: the predictive distribution integrates over
#'   every unknown, which resampled residuals would not; [simulate()] gives
#'   sample paths of it.
#' @param xreg The future values of the fit's regressors, one row per
#'   horizon and one column per regressor, as [bayes_ets()] took them; `h`
#'   follows its rows. Needed when the fit has regressors; Fourier terms
#'   are continued by themselves.
#'
#' Under a Box-Cox transformation with lambda below 1, the
#' back-transformation stretches the upper tail, so an interval of moderate
#' width on the transformed scale can reach far beyond anything observed, and
#' without bound for lambda <= 0 as the horizon grows. Where an upper end
#' passes 100 times the range of the data above its largest value, the
#' forecast records it (`explosive`) and `print()` says so: such a bound
#' reflects the transformation's tail rather than evidence in the data, and
#' `lambda = NULL` or a shorter horizon may serve better. Quantiles that fall
#' below the range of the transformation (past `-1 / lambda`) are set to its
#' limit, 0 for lambda > 0, and counted (`clipped`).
#'
#' @return An object of class `c("bayes_ets_forecast", "forecast")` with the
#'   elements of the forecast package's forecasts, `x`, `mean`, `lower`,
#'   `upper`, `level`, `method`, `fitted`, `residuals` and `lambda`, plus
#'   `model` (the fit), `distribution` (the mixture, for
#'   [quantile.bayes_ets_forecast()]), `clipped` (the number of point
#'   forecasts and interval ends set to the transformation's limit),
#'   `explosive` (the horizons whose upper ends pass 100 times the data's
#'   range above its largest value), and with a calibration `calibration`,
#'   the factors applied to the horizons. `forecast::accuracy()` and
#'   `autoplot()` work on it when those packages are installed.
#' @examples
#' set.seed(1)
#' fit <- bayes_ets(log(AirPassengers), model = "AAA")
#' fc <- forecast(fit, h = 12)
#' fc
#' quantile(fc, c(0.05, 0.5, 0.95))
#' @export
forecast.bayes_ets <- function(object, h = NULL, level = c(80, 95), fan = FALSE,
                               biasadj = FALSE, ..., calibration = NULL, PI = TRUE,
                               lambda = object$lambda, bootstrap = FALSE,
                               xreg = NULL) {
  stop_unknown_arguments("forecast", ...)
  h <- regression_horizon(object, h, xreg)
  h <- check_whole_number(if (is.null(h)) fit_horizon(object) else h, "h", min = 1)
  object <- with_future_regression(object, h, xreg)
  check_flag(fan)
  if (is.null(biasadj)) biasadj <- FALSE
  check_flag(biasadj)
  check_flag(PI)
  check_flag(bootstrap)
  if (bootstrap) {
    stop_arg("bootstrap", paste(
      "is not offered: the predictive distribution integrates over the structures,",
      "the smoothing parameters, the states and the error variance, which resampled",
      "residuals of one set of parameters would leave out; simulate() gives sample",
      "paths of it."))
  }
  if (!identical(lambda, object$lambda)) {
    stop_arg("lambda", sprintf(paste(
      "is the transformation the fit was made on (%s): give the one you want to",
      "bayes_ets() and fit again."), lambda_text(object$lambda)))
  }
  level <- if (PI) check_level(if (fan) seq(51, 99, by = 3) else level)
  factors <- calibration_factors(calibration, object$period, h)
  # The quantiles, the three series made of them and the fitted values.
  check_result_size(c(3 * h * (1 + 2 * length(level)), 2 * length(object$x)), "h",
                    native = FALSE)
  new_forecast(object, fit_distribution(object, h, factors), level, biasadj, factors)
}

# The predictive distribution of horizons 1 to h of a fit, its scales
# multiplied by a calibration's factors.
fit_distribution <- function(object, h, factors = NULL) UseMethod("fit_distribution")

#' @export
fit_distribution.bayes_ets <- function(object, h, factors = NULL) {
  predictive_mixture(object, h, factors)
}

# The forecast object of a fit and its predictive distribution: the median
# (or with `biasadj` the mean) and the central intervals of `level` (none
# for NULL).
new_forecast <- function(object, distribution, level, biasadj, factors) {
  x <- object$x
  tail <- (1 - level / 100) / 2
  probs <- c(0.5, tail, 1 - tail)
  quantiles <- forecast_quantiles(distribution, probs)
  bounds <- quantiles$values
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
  PI <- n_level > 0L
  forecast <- structure(list(
    x = x,
    mean = as_future_ts(if (biasadj) mean(distribution) else bounds[, 1]),
    lower = if (PI) interval(1L + seq_len(n_level)),
    upper = if (PI) interval(1L + n_level + seq_len(n_level)),
    level = level,
    method = method_label(object),
    fitted = fitted(object),
    residuals = residuals(object),
    lambda = object$lambda,
    model = object,
    distribution = distribution,
    clipped = quantiles$clipped,
    explosive = which(explosive_bound(bounds[, 1L + n_level + seq_len(n_level), drop = FALSE],
                                      x))
  ), class = c("bayes_ets_forecast", "forecast"))
  if (!is.null(factors)) forecast$calibration <- factors
  forecast
}

# The default horizon of a fit: two seasons when it mixes a seasonal
# structure.
fit_horizon <- function(object) UseMethod("fit_horizon")

#' @export
fit_horizon.bayes_ets <- function(object) {
  seasonal <- vapply(object$models, function(model) model$structure$seasonal, NA)
  default_horizon(object$period, any(seasonal))
}

# Names the model, or the models that carry at least 1% of the weight.
method_label <- function(object) {
  weights <- object$model_weights
  if (length(weights) == 1L) return(sprintf("Bayesian ETS(%s)", names(weights)))
  shown <- weights[weights >= 0.01]
  shown <- shown[order(shown, decreasing = TRUE)]
  sprintf("Bayesian ETS average of %s%s",
          paste(sprintf("%s %.2f", names(shown), shown), collapse = ", "),
          if (length(shown) < length(weights)) ", others < 0.01" else "")
}

#' @rdname forecast.bayes_ets
#' @param n.ahead For `predict()`: the number of steps ahead, as `h`.
#' @export
predict.bayes_ets <- function(object, n.ahead = NULL, ...) {
  forecast(object, h = n.ahead, ...)
}

#' Quantiles of the predictive distribution
#'
#' Any quantile of the predictive distribution of every horizon, from the
#' same Student-t mixture as the intervals of [forecast.bayes_ets()].
#'
#' @param x A forecast made by [forecast.bayes_ets()].
#' @param probs Probabilities.
#' @param ... Not used.
#' @return A matrix with one row per horizon, named by its time as in
#'   `print()` of the forecast, and one column per probability.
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
  values <- quantile(x$distribution, probs)
  dimnames(values) <- list(format_times(stats::time(x$mean), stats::frequency(x$mean)),
                           percent_labels(probs))
  values
}

# A stack forecasts through the same methods: its distribution is the
# mixture of its variants' (fit_distribution.bayes_ets_stack()).
#' @rdname stacked-fit
#' @inheritParams forecast.bayes_ets
#' @export
forecast.bayes_ets_stack <- forecast.bayes_ets

#' @rdname stacked-fit
#' @export
predict.bayes_ets_stack <- predict.bayes_ets
