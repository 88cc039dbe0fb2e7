# Fitted values and residuals: the one-step predictions of the series.

#' Fitted values and residuals of a Bayesian exponential-smoothing fit
#'
#' The fitted value of an observation is its one-step-ahead prediction,
#' mixed over the fit's posterior: for every structure and kept draw of the
#' smoothing parameters, the recursion runs from the posterior mean of the
#' initial states given that draw, and the predictions are averaged with the
#' weights that the forecasts use. As for the fitted values of
#' `forecast::ets()`, the parameters and initial states come from the whole
#' series, so these are in-sample predictions. [forecast.bayes_ets()] carries
#' the same values as `fitted` and `residuals`, and [augment.bayes_ets()] as
#' `.fitted`, `.resid` and `.innov`.
#'
#' Under a Box-Cox transformation the predictions are averaged on the
#' transformed scale and transformed back. At a missing value the fitted
#' value is the prediction all the same, and the residual is missing.
#'
#' @param object A [bayes_ets()] fit.
#' @param type `"innovation"`: the observations minus the fitted values on
#'   the scale the models live on (after the Box-Cox transformation);
#'   `"response"`: the data minus the fitted values on the data's scale. The
#'   two are the same without a transformation.
#' @param ... Not used.
#' @return A `ts` with the time base of the series.
#' @examples
#' set.seed(1)
#' fit <- bayes_ets(Nile, model = "ANN")
#' head(fitted(fit))
#' head(residuals(fit))
#' @export
fitted.bayes_ets <- function(object, ...) {
  as_series_ts(object, inverse_box_cox(object$fitted, object$lambda))
}

#' @rdname fitted.bayes_ets
#' @export
residuals.bayes_ets <- function(object, type = c("innovation", "response"), ...) {
  type <- match.arg(type)
  values <- if (type == "innovation") object$y - object$fitted
            else as.numeric(object$x) - inverse_box_cox(object$fitted, object$lambda)
  as_series_ts(object, values)
}

# Values on the time base of the fitted series, its tsp copied.
as_series_ts <- function(object, values) {
  stats::tsp(values) <- stats::tsp(object$x)
  class(values) <- "ts"
  values
}

# One-step predictions of `y` (in the units of the kept draws) mixed over
# the kept draws of every structure, with the weights of the forecasts.
mixture_fitted <- function(y, models, model_weights) {
  total <- 0
  for (i in seq_along(models)) {
    keep <- models[[i]]$keep
    structure <- models[[i]]$structure
    params <- kept_params(keep, seq_along(keep$weight), structure)
    regressors <- models[[i]]$model_prior$regression
    mixed <- if (is.null(regressors) && !anyNA(y)) {
      # The weighted mean of the predictions y - e of a complete series,
      # from the filter's errors without the draws x n matrices of the
      # predictions and their weighted terms, which were most of what a short
      # fit allocates.
      filtered <- kernel_filter(y, structure, newest_first(t(keep$initial_mean), structure),
                                params, TRUE)
      y * sum(keep$weight) - as.numeric(crossprod(keep$weight, filtered$residuals))
    } else {
      predictions <- if (is.null(regressors)) {
        one_step_predictions(y, structure, keep$initial_mean, params)
      } else {
        regression_predictions(y, structure, keep$initial_mean, params, regressors)
      }
      colSums(predictions * keep$weight)
    }
    total <- total + model_weights[[i]] * mixed
  }
  total / sum(model_weights)
}

# The states of one structure of a fit after every observation and its
# one-step errors, mixed over its kept draws as the fitted values are, on the
# standardised scale (y - center) / scale: states n x p (seasonal block in
# next-use order, its last column the season updated at that time), errors
# missing where the observation is. The recursion is affine, so the
# standardised series runs from the kept initial-state means with the level
# shifted and every state scaled alike.
fitted_state_path <- function(fit, model) {
  keep <- model$keep
  structure <- model$structure
  initial <- keep$initial_mean * (fit$unit / fit$scale)
  initial[1, ] <- initial[1, ] - fit$center / fit$scale
  y_std <- (fit$y - fit$center) / fit$scale
  space <- state_space(structure, kept_params(keep, seq_along(keep$weight), structure))
  regressors <- model$model_prior$regression
  run <- if (is.null(regressors)) filter_recursion(space, y_std, initial, keep_states = TRUE)
         else regression_recursion(space, y_std, initial, regressors)
  weight <- keep$weight / sum(keep$weight)
  states <- matrix(matrix(run$states, ncol = length(weight)) %*% weight, length(y_std))
  list(states = states, errors = y_std - as.numeric(weight %*% run$predictions),
       regression = if (!is.null(regressors)) as.numeric(weight %*% run$regression))
}

# One-step predictions (draws x n) of one run of the recursion per draw from
# its initial states `init` (p x draws, seasonal block in next-use order): by
# the native filter for a complete series, by the recursion that skips
# missing values for one with gaps.
one_step_predictions <- function(y, structure, init, params) {
  if (anyNA(y)) return(filter_predictions(state_space(structure, params), y, init))
  filtered <- kernel_filter(y, structure, newest_first(t(init), structure), params, TRUE)
  rep(y, each = nrow(params)) - filtered$residuals
}
