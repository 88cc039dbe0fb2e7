#' Residual filter for a batch of parameter draws
#'
#' Runs the additive exponential-smoothing recursion over `y` from given
#' initial states, once per row of `params`, and returns the residual sums of
#' squares, the final states and, on request, every one-step residual.
#'
#' The state vector holds the level, the slope (when `trend`) and `period`
#' seasonal states (when `seasonal`). In `init_states` the seasonal block is
#' newest-first (column `2 + trend` holds the effect updated most recently, the
#' last column the one applied to the first observation); the returned
#' `states` have it in next-use order (the first seasonal column is applied to
#' the first observation after the sample).
#'
#' The work is done by the native routine `ets_residuals`, whose
#' `return_residuals` is this function's `residuals`.
#'
#' @param y Numeric vector or `ts`: the observations.
#' @param init_states Numeric matrix, one row per draw: initial level, slope
#'   and seasonal states.
#' @param params Numeric matrix, one row per draw, with the columns `alpha`,
#'   `beta` (when `trend`), `phi` (when `trend` and `damped`) and `gamma`
#'   (when `seasonal`), in that order.
#' @param trend,seasonal,damped Model settings: a slope, an additive season,
#'   a damped slope (read only with `trend`).
#' @param period Seasonal period, a whole number of at least 1 (read only with
#'   `seasonal`).
#' @param residuals Also return the matrix of one-step residuals.
#' @return A list with `RSS` (one-column matrix, one row per draw), `states`
#'   (final states, one row per draw) and, with `residuals = TRUE`,
#'   `residuals` (draws by observations).
#' @examples
#' y <- as.numeric(Nile)
#' params <- cbind(alpha = c(0.1, 0.25, 0.5))
#' ets_filter(y, init_states = matrix(y[1], 3, 1), params = params)$RSS
#' @export
ets_filter <- function(y, init_states, params, trend = FALSE, seasonal = FALSE,
                       damped = FALSE, period = 1L, residuals = FALSE) {
  check_numeric_vector(y)
  check_model_settings(trend, seasonal, damped, period)
  check_flag(residuals)
  check_numeric_matrix(params, min_ncol = length(parameter_names(trend, damped, seasonal)))
  structure <- settings_structure(trend, seasonal, damped, period)
  check_numeric_matrix(init_states, nrow = nrow(params), min_ncol = structure$state_length)
  kernel_filter(y, structure, init_states, params, residuals)
}
