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

# The predictive distribution of horizons 1 to h, its scales multiplied by a
# calibration's factors.
fit_distribution <- function(object, h, factors) {
  if (inherits(object, "bayes_ets_stack")) return(stacked_distribution(object, h, factors))
  calibrate_mixture(predictive_mixture(object, h), factors)
}

# The forecast object of a fit and its predictive distribution: the median
# (or with `biasadj` the mean) and the central intervals of `level` (none
# for NULL).
new_forecast <- function(object, distribution, level, biasadj, factors) {
  x <- object$x
  tail <- (1 - level / 100) / 2
  probs <- c(0.5, tail, 1 - tail)
  if (is.null(distribution$variants)) {
    scaled <- model_quantiles(distribution, probs)
    bounds <- back_transform(scaled, distribution)
    clipped <- sum(beyond_box_cox_range(scaled * distribution$unit, object$lambda))
  } else {
    # The variants' mixture is solved on the data's scale, where nothing is cut.
    bounds <- mixture_quantiles(distribution, probs)
    clipped <- 0L
  }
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
    mean = as_future_ts(if (biasadj) predictive_mean(distribution) else bounds[, 1]),
    lower = if (PI) interval(1L + seq_len(n_level)),
    upper = if (PI) interval(1L + n_level + seq_len(n_level)),
    level = level,
    method = method_label(object),
    fitted = fitted(object),
    residuals = residuals(object),
    lambda = object$lambda,
    model = object,
    distribution = distribution,
    clipped = clipped,
    explosive = which(explosive_bound(bounds[, 1L + n_level + seq_len(n_level), drop = FALSE],
                                      x))
  ), class = c("bayes_ets_forecast", "forecast"))
  if (!is.null(factors)) forecast$calibration <- factors
  forecast
}

# The default horizon of a fit: two seasons when it mixes a seasonal
# structure.
fit_horizon <- function(object) {
  if (inherits(object, "bayes_ets_stack")) {
    return(max(vapply(object$variants, fit_horizon, 0)))
  }
  seasonal <- vapply(object$models, function(model) model$structure$seasonal, NA)
  default_horizon(object$period, any(seasonal))
}

# The components' 10^-6 tails are cut in the predictive mean of a Box-Cox
# fit, whose exact mean may be infinite; 64 Gauss-Legendre nodes integrate the
# smooth remainder to near double precision.
mean_tail <- 1e-6
mean_nodes <- 64L

# Mean of the predictive mixture on the data's scale, for every horizon.
predictive_mean <- function(distribution) {
  if (!is.null(distribution$variants)) {
    return(variant_mixture_mean(distribution$variants, distribution$weights))
  }
  weight <- distribution$weight / sum(distribution$weight)
  unit <- distribution$unit
  lambda <- distribution$lambda
  if (!is.null(lambda)) quadrature <- truncated_t_quadrature(distribution$df)
  by_blocks(distribution, 1L, function(location, scale) {
    if (is.null(lambda)) return(colSums(location * weight) * unit)
    vapply(seq_len(ncol(location)), function(h) {
      values <- outer(location[, h], rep(1, mean_nodes)) +
        outer(scale[, h], quadrature$node)
      values <- matrix(inverse_box_cox(values * unit, lambda), nrow(values))
      sum(weight * (values %*% quadrature$weight))
    }, 0)
  })[, 1]
}

# Nodes and weights for the mean of a function of a standard Student-t cut to
# its central 1 - 2 * mean_tail: Gauss-Legendre (Golub-Welsch) on the cut
# range, weighted by the density and normalised to sum 1.
truncated_t_quadrature <- function(df) {
  k <- seq_len(mean_nodes - 1L)
  jacobi <- matrix(0, mean_nodes, mean_nodes)
  jacobi[cbind(k, k + 1L)] <- jacobi[cbind(k + 1L, k)] <- k / sqrt(4 * k^2 - 1)
  legendre <- eigen(jacobi, symmetric = TRUE)
  cut <- stats::qt(1 - mean_tail, df)
  node <- cut * legendre$values
  weight <- cut * 2 * legendre$vectors[1, ]^2 * stats::dt(node, df)
  list(node = node, weight = weight / sum(weight))
}

# The predictive mixture of horizons 1 to h: one Student-t component per kept
# draw of every model, in the units of `unit`. Its locations and scales are
# formed a block of horizons at a time (see by_blocks()), so memory
# follows the number of components times `block`, not times h.
predictive_mixture <- function(object, h) {
  parts <- Map(function(model, model_weight) {
    c(model$keep[c("state_mean", "state_factor", "alpha", "beta", "phi",
                   "gamma", "sigma2")],
      list(structure = model$structure, regression = object$future_regression,
           weight = model_weight * model$keep$weight))
  }, object$models, object$model_weights)
  n_components <- sum(vapply(parts, function(part) length(part$weight), 0L))
  # The regression's components are formed from the final states for all
  # horizons at once.
  block <- if (is.null(object$future_regression)) block_elements %/% n_components else h
  list(parts = unname(parts), weight = unlist(lapply(parts, `[[`, "weight")),
       horizon = h, block = max(1L, min(h, block)),
       df = object$df, lambda = object$lambda, unit = object$unit)
}

# Elements of the location and scale matrices of one block of horizons.
block_elements <- 2^20

# Locations and scales of every component (rows) at the next `steps`
# horizons of each part.
mixture_components <- function(parts, steps) {
  blocks <- lapply(parts, function(part) {
    if (!is.null(part$regression)) return(regression_components(part, steps))
    kernel_t_components(part$state_mean, part$state_factor, seq_along(part$weight),
                        part, part$structure$trend, part$structure$seasonal, steps,
                        args = "h")
  })
  list(location = do.call(rbind, lapply(blocks, `[[`, "location")),
       scale = do.call(rbind, lapply(blocks, `[[`, "scale")))
}

# A part's state posteriors carried `steps` steps ahead (see
# advance_posterior()).
advance_part <- function(part, steps) {
  space <- state_space(part$structure,
                       kept_params(part, seq_along(part$weight), part$structure))
  moved <- advance_posterior(space, part$state_mean, part$state_factor, steps)
  part$state_mean <- moved$mean
  part$state_factor <- moved$factor
  part
}

# Tolerance of the interval ends, relative to the mixture's mean scale: far
# below any digit a forecast shows.
interval_tolerance <- 1e-8

# Applies `summarise(location, scale)` to the components of every block of
# horizons in turn, carrying the states from one block to the next, and
# stacks its results: a matrix of `columns` columns, one row per horizon.
by_blocks <- function(distribution, columns, summarise) {
  h <- distribution$horizon
  values <- matrix(0, h, columns)
  parts <- distribution$parts
  for (first in seq(1L, h, by = distribution$block)) {
    steps <- min(distribution$block, h - first + 1L)
    if (first > 1L) {
      parts <- lapply(parts, advance_part, steps = distribution$block)
    }
    components <- mixture_components(parts, steps)
    horizons <- first - 1L + seq_len(steps)
    scale <- components$scale
    # A calibration's factors widen or narrow each horizon's components.
    if (!is.null(distribution$scale_factor)) {
      scale <- scale * rep(distribution$scale_factor[horizons], each = nrow(scale))
    }
    values[horizons, ] <- summarise(components$location, scale)
  }
  values
}

# Quantiles of the mixture at every horizon (rows) and probability
# (columns), transformed back.
mixture_quantiles <- function(distribution, probs) {
  if (!is.null(distribution$variants)) {
    return(variant_mixture_quantiles(distribution$variants, distribution$weights, probs))
  }
  back_transform(model_quantiles(distribution, probs), distribution)
}

# The same on the scale the models are fitted on, in units of the fit's
# `unit`.
model_quantiles <- function(distribution, probs) {
  by_blocks(distribution, length(probs), function(location, scale) {
    # The fit of a constant series is a point mass at every horizon.
    if (!any(scale > 0)) return(matrix(location[1, ], ncol(location), length(probs)))
    kernel_mixture_quantiles(distribution$weight, location, scale, distribution$df,
                             probs, interval_tolerance, args = "h")
  })
}

back_transform <- function(values, distribution) {
  matrix(inverse_box_cox(values * distribution$unit, distribution$lambda),
         nrow(values))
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
  values <- mixture_quantiles(x$distribution, probs)
  dimnames(values) <- list(format_times(stats::time(x$mean), stats::frequency(x$mean)),
                           paste0(format(100 * probs, trim = TRUE), "%"))
  values
}

# A stack forecasts through the same methods: its distribution is the
# mixture of its variants' (stacked_distribution()).
#' @rdname stacked-fit
#' @inheritParams forecast.bayes_ets
#' @export
forecast.bayes_ets_stack <- forecast.bayes_ets

#' @rdname stacked-fit
#' @export
predict.bayes_ets_stack <- predict.bayes_ets
