#' Quorvial: Bayesian additive exponential smoothing
#'
#' [bayes_ets()] fits additive exponential-smoothing models to a series,
#' averaging over the structures the series supports, and
#' [forecast.bayes_ets()] turns the fit into Student-t mixture forecasts.
#' [bayes_ets_many()] runs many series over any future backend, and
#' [BAYES_ETS()] is the same model for the fable framework. The numerical
#' kernels behind them are exported too: [ets_filter()], [ets_design()],
#' [ets_marginal_likelihood()], [ets_final_states()],
#' [ets_final_state_posterior()], [ets_predictive()] and [qtmix()].
#'
#' `vignette("quorvial", package = "Quorvial")` walks through the method, a
#' worked example, collections, use from fable, the priors and the results on
#' the M3 competition.
#'
#' @keywords internal
#' @useDynLib Quorvial, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"

# fabletools evaluates the specials of BAYES_ETS() with its model definition
# bound to `self`.
utils::globalVariables("self")
