# The fable model: BAYES_ETS() for fabletools::model(), and the methods that
# fabletools calls on its fits (class "BAYES_ETS", a list holding the
# bayes_ets() fit). The methods of generics and stats are registered as usual;
# those of fabletools' own generics are registered when fabletools loads.

#' Bayesian exponential smoothing as a fable model
#'
#' `BAYES_ETS()` makes [bayes_ets()] a model of the fable framework:
#' `fabletools::model(data, BAYES_ETS(value))` fits it to every series of a
#' tsibble, and `forecast()`, `generate()`, `report()`, `glance()`, `tidy()`,
#' `fitted()`, `residuals()`, `accuracy()` and `autoplot()` work on the
#' result as on fable's own models. Needs the fabletools, tsibble and
#' distributional packages.
#'
#' The right-hand side of the formula chooses the structures with the
#' specials of fable's `ETS()`:
#' * `error(method = "A")`: additive errors, the only kind the model has
#'   (the conjugate integration of the states and the error variance needs
#'   them); `error("M")` is refused, model `log(value)` instead;
#' * `trend(method = c("N", "A", "Ad", "D"), phi = NULL)`: no slope, a
#'   slope, a damped slope, a fixed drift (a slope that keeps its initial
#'   value, as in simple exponential smoothing with drift, its prior halving
#'   the data's drift); `phi` fixes the damping of `"Ad"` (the prior's
#'   `phi_range` is narrowed to within 10^-8 of it) instead of integrating
#'   over it;
#' * `season(method = c("N", "A"), period = NULL)`: no season or an additive
#'   one, of the given period (a number or a string such as `"1 year"`; the
#'   smallest natural period of the data by default).
#'
#' Each special, when left out or given several methods, averages over every
#' one of its methods that the data support, as `model = "auto"` of
#' [bayes_ets()] does: a season only when the period is above 1 and the
#' series spans two seasons, a structure only when the series is long enough
#' for it. A single method asked for is fitted or refused with the reason.
#'
#' Forecasts are distributions of the distributional package, on the scale
#' of the model's response, so fabletools' transformations of the response,
#' such as `BAYES_ETS(log(value))`, carry over to the data's scale; a Box-Cox
#' `lambda` passed to `bayes_ets()` gives the distribution transformed back.
#' By default (`forecast(..., distribution = "compact")`) each horizon is a
#' compact form of the predictive Student-t mixture of
#' [forecast.bayes_ets()]: its quantile function as piecewise Chebyshev
#' polynomials of a few dozen points, on the scale of the mixture's own
#' Student-t, which matches the mixture's quantiles to 10^-8 of its scale
#' from the 0.05% to the 99.95% quantile (and goes on linearly in that scale
#' beyond), with `quantile()`, `cdf()`, `density()`, `generate()` and the
#' mixture's exact `mean()` and `variance()`. `hilo()` then gives the
#' intervals of [forecast.bayes_ets()] to that tolerance, at a fraction of
#' the memory and time of the full mixture; `distribution = "full"` gives
#' the full mixture (`distributional::dist_mixture()` of
#' `distributional::dist_student_t()`, one component per kept draw).
#' Note that fable's point forecast `.mean` is the mean of the distribution,
#' where [forecast.bayes_ets()] reports the median. `generate()` draws the
#' joint sample paths of [simulate.bayes_ets()].
#'
#' `generate(bootstrap = TRUE)` and `forecast(bootstrap = TRUE)` are refused:
#' resampled residuals of one fit would leave out the posterior uncertainty
#' that the paths carry. `refit()` fits the model again to new data with the
#' same settings (the parameters are integrated out, so there are no
#' estimates to keep: `reestimate = FALSE` is refused), and `interpolate()`
#' fills the missing values inside the series with the fitted values there.
#' `components()` gives, as a dable, the states of the structure with the
#' highest weight after every observation (`level`, `slope`, `season`, the
#' seasonal state updated at that time) and the `remainder` (the innovation),
#' on the scale the model is fitted on, defined as the fitted values are
#' ([fitted.bayes_ets()]): each kept draw's recursion from the posterior mean
#' of its initial states, mixed with the draws' weights. The remainder is
#' the structure's one-step residual; without damping the response is the
#' previous level, slope and season plus the remainder.
#'
#' A constant series forecasts its value as a point mass
#' (`distributional::dist_degenerate()`), and its `components()` are its
#' level with no remainder. A series whose forecast fails gets missing
#' forecasts with a warning, so that the other keys and models of the mable
#' keep theirs.
#'
#' `report()` prints [summary.bayes_ets()], the structures of weight below
#' 0.001 summed up in one line as "others"; `tidy()` and `glance()` give
#' those of [tidy.bayes_ets()] (with the central 95% intervals) and
#' [glance.bayes_ets()]; `fitted()` and `residuals()` (of type
#' `"innovation"` or `"response"`) those of [fitted.bayes_ets()], the
#' one-step predictions mixed over the fit's posterior.
#'
#' Regressors come as fable's ARIMA() takes them: `xreg(x1, x2)` (or bare
#' variables of the data on the right-hand side) and
#' `fourier(period = "year", K = 5)` (K chosen by the evidence when left
#' out), integrated out exactly as [bayes_ets()]'s `xreg` and `fourier`;
#' `forecast(fit, new_data = )` reads the future regressors from
#' `new_data`, `generate()` too, and `report()` shows the coefficients.
#' `components()` adds the column `xreg`, the regression part, mixed over
#' the kept draws as the states are.
#' Missing values are handled as by [bayes_ets()]; at leading and trailing
#' ones, which the fit drops, fitted values and residuals are missing, and
#' the forecasts still start after the last row of the data.
#'
#' @param formula A model formula: the response (optionally transformed) on
#'   the left, the specials `trend()` and `season()` on the right.
#' @param ... Passed to [bayes_ets()]: `lambda` (here `NULL`, no
#'   transformation beyond the formula's, unless given; `"stack"` is refused,
#'   since a fable model forecasts one transformation), `prior`, `control`.
#' @return A model definition for `fabletools::model()`.
#' @seealso [bayes_ets()], [forecast.bayes_ets()].
#' @rdname fable-model
#' @examples
#' if (requireNamespace("fabletools", quietly = TRUE) &&
#'     requireNamespace("tsibble", quietly = TRUE)) {
#'   set.seed(1)
#'   gas <- tsibble::as_tsibble(UKgas)
#'   fit <- fabletools::model(gas,
#'     auto = BAYES_ETS(log(value)),
#'     damped = BAYES_ETS(log(value) ~ trend("Ad") + season("A")))
#'   fit
#'   fc <- fabletools::forecast(fit, h = 8)
#'   fabletools::hilo(fc[1:4, ], 95)
#'   fabletools::report(fit[, "damped"])
#' }
#' @export
BAYES_ETS <- function(formula, ...) {
  for (package in c("fabletools", "tsibble", "distributional", "rlang")) {
    if (!requireNamespace(package, quietly = TRUE)) {
      stop_problem(sprintf("BAYES_ETS() needs the %s package.", package))
    }
  }
  if (identical(list(...)$lambda, "stack")) {
    stop_arg("lambda", paste(
      '= "stack" is not offered in BAYES_ETS(): a fable model forecasts one',
      "transformation of its response, and the stack mixes several; give a number,",
      '"auto" or NULL, or transform the response in the formula.'))
  }
  model_class <- fabletools::new_model_class(
    "BAYES_ETS", train = train_bayes_ets, specials = bayes_ets_specials(),
    check = check_regular_tsibble
  )
  fabletools::new_model_definition(model_class, !!rlang::enquo(formula), ...)
}

# The specials run with `self`, fabletools' model definition, in scope.
bayes_ets_specials <- function() {
  fabletools::new_specials(
    error = function(method = "A") {
      if (!identical(method, "A")) {
        stop_problem('BAYES_ETS() has additive errors only (error("A")): the initial states ',
             'and the error variance are integrated out in closed form, which ',
             'multiplicative errors do not allow; model log(value) for errors ',
             'proportional to the level.')
      }
      list(method = method)
    },
    trend = function(method = c("N", "A", "Ad", "D"), phi = NULL) {
      if (!length(method) || !all(method %in% c("N", "A", "Ad", "D"))) {
        stop_problem('`method` of trend() must be "N", "A", "Ad" or "D".')
      }
      if (!is.null(phi)) {
        if (!is.numeric(phi) || length(phi) != 1L || is.na(phi) || phi <= 0 || phi > 1) {
          stop_problem("`phi` of trend() must be a number in (0, 1].")
        }
        if (!"Ad" %in% method) {
          stop_problem('`phi` of trend() fixes the damping of a damped trend, trend("Ad").')
        }
      }
      list(method = unique(method), phi = phi)
    },
    season = function(method = c("N", "A"), period = NULL) {
      if (!length(method) || !all(method %in% c("N", "A"))) {
        stop_problem('`method` of season() must be "N" or "A".')
      }
      period <- fabletools::get_frequencies(period, self$data, .auto = "smallest")
      list(method = unique(method), period = period)
    },
    xreg = function(...) regressor_special(self$data, rlang::enquos(...)),
    fourier = function(period = NULL, K) fourier_special(self$data, period, K),
    .required_specials = c("trend", "season")
  )
}

# Half the width of the prior range of phi that trend(phi = ) fixes it to:
# the sampler draws phi within this distance of the value asked for.
fixed_phi_width <- 1e-8

# The prior with phi held at `phi`: its range narrowed to the value (uniform
# there), everything else as given.
prior_fixing_phi <- function(prior, phi) {
  settings <- unclass(prior)[intersect(names(formals(ets_prior)), names(prior))]
  settings$phi_range <- c(max(phi - fixed_phi_width, fixed_phi_width / 2),
                          min(phi + fixed_phi_width, 1))
  settings$phi_shape <- NULL
  do.call(ets_prior, settings)
}

check_regular_tsibble <- function(.data) {
  if (any(tsibble::has_gaps(.data)$.gaps)) {
    stop_problem("the data have implicit gaps in time; make them explicit missing values ",
         "with tsibble::fill_gaps().")
  }
  if (!tsibble::is_regular(.data)) {
    stop_problem("BAYES_ETS() needs a regular time series, and the data are an irregular ",
                 "tsibble. If their times are steps of one interval, some of them missing, ",
                 "make them regular with `tsibble::update_tsibble(.data, regular = TRUE)` ",
                 "and the missing steps explicit with `tsibble::fill_gaps()`.")
  }
}

# fabletools transforms the response in the formula, so no Box-Cox
# transformation is added unless `lambda` is given. The settings are kept
# for refit().
train_bayes_ets <- function(.data, specials, lambda = NULL, prior = NULL, ...) {
  response <- tsibble::measured_vars(.data)
  if (length(response) != 1L) {
    stop_problem("BAYES_ETS() takes one response variable.")
  }
  y <- .data[[response]]
  # Too few observations are refused before the period, which they cannot show.
  check_series(y)
  trend <- specials$trend[[1]]
  season <- specials$season[[1]]
  period <- fable_period(season$period[1])
  if (identical(season$method, "A") && period < 2L) {
    stop_problem(sprintf('season("A") needs a seasonal period above 1, not %s.',
                         format(season$period[1])))
  }
  if ("A" %in% season$method && period > 1L) {
    note_ignored_periods(season$period[1],
                         c(season$period[-1], fabletools::common_periods(.data)))
  }
  if (!is.null(trend$phi)) {
    prior <- prior_fixing_phi(if (is.null(prior)) default_prior(period) else prior,
                              trend$phi)
  }
  regression <- fable_regression(specials)
  fit <- bayes_ets(stats::ts(y, frequency = period),
                   model = fable_structures(trend$method, season$method,
                                            sum(!is.na(y)), period),
                   period = period, lambda = lambda, prior = prior,
                   xreg = regression$xreg, fourier = regression$fourier, ...)
  # bayes_ets() drops leading and trailing missing values; fabletools counts
  # fitted values from the first row and forecasts from the last.
  observed <- which(!is.na(y))
  structure(list(fit = fit, leading = observed[1] - 1L,
                 trailing = length(y) - observed[length(observed)],
                 settings = list(lambda = lambda, prior = prior, ...),
                 response = response, index = .data[[tsibble::index_var(.data)]],
                 index_name = tsibble::index_var(.data)),
            class = "BAYES_ETS")
}

# The period of fabletools' frequency: see frequency_period(); a message
# says when a fractional one is rounded.
fable_period <- function(period) {
  if (!is.numeric(period) || !is.finite(period)) {
    stop_problem(sprintf("the seasonal period of the data is %s; give season(period = ).",
                         format(period)))
  }
  rounded <- frequency_period(period)
  if (period >= 1 && abs(period - rounded) > sqrt(.Machine$double.eps)) {
    message(sprintf("the seasonal period %s is rounded to %d.",
                    format(period), rounded))
  }
  as.integer(rounded)
}

# The model codes that the methods of trend() and season() combine to, kept
# to those that the data support. When none is, all of them go on, so that
# bayes_ets() refuses them with its reason.
fable_structures <- function(trend, season, n, period) {
  codes <- as.vector(outer(trend, season, function(t, s) paste0("A", t, s)))
  supported <- vapply(choose_structures("auto", n, period),
                      `[[`, "", "code")
  kept <- intersect(codes, supported)
  if (length(kept)) kept else codes
}

#' @export
forecast.BAYES_ETS <- function(object, new_data, specials = NULL,
                               distribution = c("compact", "full"), ...) {
  distribution <- match.arg(distribution)
  # fabletools forecasts every key and model of a mable in one call, so the
  # failure of one series leaves its forecasts missing, with a warning, as
  # fabletools does for a fit that failed, instead of losing all the others.
  h <- nrow(new_data)
  tryCatch(forecast_distributions(object, h, distribution, fable_future_xreg(specials)),
           error = function(e) {
    warning(sprintf("BAYES_ETS() could not forecast a series (%s); its forecasts are missing.",
                    conditionMessage(e)), call. = FALSE)
    distributional::dist_missing(h)
  })
}

# The distributions of forecast.BAYES_ETS() for the `h` rows after the data,
# given the future regressors `xreg` (NULL for none).
forecast_distributions <- function(object, h, distribution, xreg) {
  # A constant series forecasts its value with certainty, as fable's ETS()
  # does: a point mass at every horizon, whichever form was asked for.
  if (object$fit$constant) return(distributional::dist_degenerate(rep(object$fit$center, h)))
  future <- object$trailing + seq_len(h)
  fit <- with_future_regression(object$fit, max(future), xreg)
  fable_distributions(predictive_mixture(fit, max(future)), future, distribution)
}

#' @importFrom generics generate
#' @export
generate.BAYES_ETS <- function(x, new_data, specials = NULL, bootstrap = FALSE, ...) {
  # fabletools' generate(bootstrap = TRUE) and forecast(bootstrap = TRUE)
  # hand the resampled residuals over as the column .innov.
  if (isTRUE(bootstrap) || !is.null(new_data[[".innov"]])) {
    stop_problem("BAYES_ETS() does not bootstrap residuals: its paths draw the structure, the ",
         "smoothing parameters, the final states and the error variance from their ",
         "posterior, which resampled residuals of one fit would leave out; use ",
         "generate() or forecast() without bootstrap = TRUE.")
  }
  replicate <- if (is.null(new_data[[".rep"]])) rep(1L, nrow(new_data)) else new_data[[".rep"]]
  rows <- split(seq_len(nrow(new_data)), factor(replicate, unique(replicate)))
  h <- x$trailing + max(lengths(rows))
  longest <- rows[[which.max(lengths(rows))]]
  paths <- stats::simulate(x$fit, nsim = length(rows), h = h,
                           xreg = fable_future_xreg(specials, longest))
  sim <- numeric(nrow(new_data))
  for (i in seq_along(rows)) sim[rows[[i]]] <- paths[x$trailing + seq_along(rows[[i]]), i]
  new_data[[".sim"]] <- sim
  new_data
}

# refit() fits the model again to new data with the settings of the first
# fit: its parameters are integrated out, so there are no estimates to keep.
#' @exportS3Method fabletools::refit
refit.BAYES_ETS <- function(object, new_data, specials = NULL, reestimate = TRUE, ...) {
  if (!isTRUE(reestimate)) {
    stop_problem("BAYES_ETS() integrates over its parameters rather than estimating them, so ",
         "refit() fits the model again (reestimate = TRUE).")
  }
  do.call(train_bayes_ets, c(list(new_data, specials), object$settings))
}

# The missing values of the data the model was fitted to, filled with the
# fit's predictions there (see fitted.bayes_ets()); leading and trailing ones,
# which the fit drops, stay missing.
#' @exportS3Method fabletools::interpolate
interpolate.BAYES_ETS <- function(object, new_data, specials = NULL, ...) {
  response <- tsibble::measured_vars(new_data)
  values <- new_data[[response]]
  predictions <- fitted.BAYES_ETS(object)
  if (length(values) != length(predictions)) {
    stop_problem("interpolate() fills the missing values of the data BAYES_ETS() was fitted to.")
  }
  missing <- is.na(values)
  values[missing] <- predictions[missing]
  new_data[[response]] <- values
  new_data
}

# The states of the structure with the highest weight after every
# observation, mixed over its kept draws as its fitted values are (see
# fitted_state_path()), as a dable: level, slope, season (the seasonal state
# updated at each time, which returns a period later) and the remainder, the
# innovation; the equation shows the posterior mean of phi. They are on the
# scale the model is fitted on (the response, after any Box-Cox
# transformation of bayes_ets()'s `lambda`).
#' @exportS3Method fabletools::components
components.BAYES_ETS <- function(object, ...) {
  fit <- object$fit
  model <- best_model(fit)
  structure <- model$structure
  params <- matrix(colSums(model$params * model$weights), 1L,
                   dimnames = list(NULL, colnames(model$params)))
  path <- fitted_state_path(fit, model)
  rows <- object$leading + seq_along(fit$y)
  padded <- function(values) {
    out <- rep(NA_real_, length(object$index))
    out[rows] <- values
    out
  }
  columns <- list(index = object$index, response = padded(fit$y),
                  level = padded(path$states[, 1] * fit$scale + fit$center))
  equation <- quote(lag(level, 1))
  if (structure$trend) {
    columns$slope <- padded(path$states[, 2] * fit$scale)
    equation <- if (structure$damped) {
      bquote(.(equation) + .(signif(unname(params[1, "phi"]), 3)) * lag(slope, 1))
    } else {
      bquote(.(equation) + lag(slope, 1))
    }
  }
  seasons <- list()
  if (structure$seasonal) {
    columns$season <- padded(path$states[, ncol(path$states)] * fit$scale)
    equation <- bquote(.(equation) + lag(season, .(structure$period)))
    seasons <- list(season = list(period = structure$period, base = 0))
  }
  if (!is.null(fit$regression)) {
    columns$xreg <- padded(path$regression * fit$scale)
    equation <- bquote(.(equation) + xreg)
  }
  columns$remainder <- padded(path$errors * fit$scale)
  equation <- bquote(.(equation) + remainder)
  names(columns)[1:2] <- c(object$index_name, object$response)
  states <- tsibble::build_tsibble(
    structure(columns, class = "data.frame", row.names = seq_along(object$index)),
    index = object$index_name)
  fabletools::as_dable(states, response = !!rlang::sym(object$response),
                       method = model_sum.BAYES_ETS(object), seasons = seasons,
                       aliases = stats::setNames(list(equation), object$response))
}

# Fitted values and residuals as fitted.bayes_ets() gives them, missing where
# the fit dropped leading or trailing missing values.
#' @export
fitted.BAYES_ETS <- function(object, ...) {
  pad_dropped(object, stats::fitted(object$fit))
}

#' @export
residuals.BAYES_ETS <- function(object, type = c("innovation", "response"), ...) {
  pad_dropped(object, stats::residuals(object$fit, type = match.arg(type)))
}

pad_dropped <- function(object, values) {
  c(rep(NA_real_, object$leading), as.numeric(values), rep(NA_real_, object$trailing))
}

#' @exportS3Method fabletools::model_sum
model_sum.BAYES_ETS <- function(x) {
  weights <- sort(x$fit$model_weights, decreasing = TRUE)
  sprintf("BAYES_ETS(%s)", paste(names(weights[weights >= 0.01]), collapse = "/"))
}

#' @exportS3Method fabletools::report
report.BAYES_ETS <- function(object, ...) {
  summary <- summary(object$fit)
  # Structures that barely count (the weights add to 1, so not all of them)
  # are summed up in one line.
  others <- summary$models$model[summary$models$weight < report_weight]
  summary$models <- summary$models[!summary$models$model %in% others, , drop = FALSE]
  summary$parameters <- summary$parameters[!summary$parameters$model %in% others, ,
                                           drop = FALSE]
  print(summary)
  if (length(others)) {
    cat(sprintf("\nothers: %s, weight %.2g together.\n",
                paste(others, collapse = ", "), sum(object$fit$model_weights[others])))
  }
  invisible(object)
}

# Structures below this weight are "others" in report().
report_weight <- 1e-3

#' @export
tidy.BAYES_ETS <- function(x, ...) {
  generics::tidy(x$fit, conf.int = TRUE)
}

#' @export
glance.BAYES_ETS <- function(x, ...) {
  generics::glance(x$fit)
}
