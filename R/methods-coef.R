# The methods that forecast's "ets" fits have, for "bayes_ets" fits:
# coefficients, the evidence as a log-likelihood, the number of observations.

#' @importFrom generics tidy glance augment
#' @importFrom stats coef fitted residuals logLik nobs simulate
#' @export
generics::tidy

#' @export
generics::glance

#' @export
generics::augment

#' Coefficients, log-likelihood and number of observations
#'
#' `coef()` gives the posterior means of the smoothing parameters of the
#' structure with the highest weight only, not an average over the
#' structures, named `alpha`, `beta`, `gamma` and `phi` as `forecast::ets()`
#' names them (those of the structure only), then, for a fit with
#' regressors or Fourier terms, the posterior means of their coefficients
#' (named by column, on the regressors' own scale and that of the series the
#' model is fitted to, after any Box-Cox transformation). `vcov()` gives
#' their posterior covariance: that of the smoothing parameters from the
#' weighted draws, those of the coefficients from the kept draws (each a
#' Student-t given its smoothing parameters, mixed over them).
#'
#' `logLik()` gives the log evidence (the marginal likelihood, every
#' parameter integrated out), not a maximised likelihood: `AIC()` and `BIC()`
#' built on it do not compare with those of `forecast::ets()`; compare fits
#' by `logLik()` itself. It is the log evidence of the data on their own scale. The
#' structures that were fitted count with their prior probabilities
#' (`model_prob` of [ets_prior()], renormalised over the structures tried;
#' equal without it), so the evidence of the average is the log of the
#' probability-weighted mean of the structures' evidences; the log Jacobian of the
#' standardisation and of the Box-Cox transformation, `-n log(scale) +
#' (lambda - 1) sum(log(y))`, moves it from the standardised, transformed
#' series to the data. Multiplying the series by `c` thus lowers it by
#' exactly `n log(c)`, and fits with different `lambda` can be compared. Its
#' `df` counts the smoothing parameters, the initial states and the error
#' variance of the structure with the highest weight, and the coefficients
#' of any regressors and Fourier terms, all of which are
#' integrated out (the evidence needs no penalty for them).
#'
#' @param object A [bayes_ets()] fit.
#' @param ... Not used.
#' @return `coef()`: a named numeric vector; `vcov()`: a matrix with those
#'   names. `logLik()`: an object of class
#'   `"logLik"` with attributes `df` and `nobs`. `nobs()`: the number of
#'   observations.
#' @examples
#' set.seed(1)
#' fit <- bayes_ets(log(UKgas))
#' coef(fit)
#' logLik(fit)
#' nobs(fit)
#' @export
coef.bayes_ets <- function(object, ...) {
  model <- best_model(object)
  means <- colSums(model$params * model$weights)
  c(means[intersect(c("alpha", "beta", "gamma", "phi"), names(means))],
    coefficient_means(object, model))
}

#' @rdname coef.bayes_ets
#' @importFrom stats vcov
#' @export
vcov.bayes_ets <- function(object, ...) {
  model <- best_model(object)
  order <- names(coef(object))
  deviation <- sweep(model$params, 2, colSums(model$params * model$weights))
  smoothing <- crossprod(deviation * sqrt(model$weights))
  if (is.null(object$regression)) return(smoothing[order, order, drop = FALSE])
  with_coefficient_vcov(object, model, smoothing)[order, order, drop = FALSE]
}

#' @rdname coef.bayes_ets
#' @export
logLik.bayes_ets <- function(object, ...) {
  evidence <- object$log_evidence
  structure <- best_model(object)$structure
  structure(log_sum_exp(evidence + log_structure_prob(object$prior, names(evidence))) +
              object$log_jacobian,
            df = as.integer(length(structure$parameters) + structure$state_length + 1 +
                              regression_dims(object$regression)),
            nobs = length(object$y), class = "logLik")
}

#' @rdname coef.bayes_ets
#' @export
nobs.bayes_ets <- function(object, ...) length(object$y)

best_model <- function(object) object$models[[which.max(object$model_weights)]]

#' Accuracy of a fit
#'
#' The accuracy measures of `forecast::accuracy()` for the fit's one-step
#' fitted values (see [fitted.bayes_ets()]), as for a `forecast::ets()` fit,
#' and, given a test set `x`, for the forecasts of as many steps ahead as it
#' has values: a fit forecasts from its end, so `x` is taken as the values
#' that follow the data, and a message says how many steps were forecast.
#'
#' @param object A [bayes_ets()] fit.
#' @param x Optional test set: the values that follow the data.
#' @param ... Passed to `forecast::accuracy()`.
#' @return The matrix of `forecast::accuracy()`: the row "Training set", and
#'   "Test set" when `x` is given.
#' @importFrom generics accuracy
#' @export
accuracy.bayes_ets <- function(object, x, ...) {
  if (!requireNamespace("forecast", quietly = TRUE)) {
    stop_problem("accuracy() needs the forecast package.")
  }
  if (missing(x)) return(generics::accuracy(forecast(object, h = 1, PI = FALSE), ...))
  check_numeric_vector(x)
  message(sprintf("accuracy(): the test set is scored against the forecasts of 1 to %d steps ahead.",
                  length(x)))
  generics::accuracy(forecast(object, h = length(x), PI = FALSE), x, ...)
}
