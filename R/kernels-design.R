#' Regression design of the initial states, for a batch of parameter draws
#'
#' For fixed smoothing parameters every one-step prediction is an affine
#' function `x_t' x0 + c_t` of the initial state vector `x0`. This function
#' returns, per draw, the sums of the regression of `z_t = y_t - c_t` on the
#' design rows `x_t`, and optionally the affine map from `x0` to the final
#' states. The design matrix itself is never formed.
#'
#' State vectors have their seasonal block in next-use order: seasonal slot
#' `k` of `x0` is the effect applied to observation `k + 1`.
#'
#' The work is done by the native routine `build_design_and_c_batch` (the
#' design and the offsets `c` of a batch of draws), called on blocks of draws
#' whose arrays take a few megabytes each and joined, so that a long call can
#' be interrupted between blocks; the numbers are those of one call.
#'
#' @inheritParams ets_filter
#' @param keep_final Also return `final_coef` and `final_const`.
#' @return A list with `XtX` (p x p x draws), `Xty` (p x draws), `yty`
#'   (draws x 1) and, with `keep_final`, `final_coef` (p x p x draws; the final
#'   states of draw `i` are `t(final_coef[, , i]) %*% x0 + final_const[, i]`)
#'   and `final_const` (p x draws).
#' @examples
#' d <- ets_design(as.numeric(Nile), params = cbind(alpha = c(0.2, 0.4)))
#' d$XtX[, , 1]
#' @export
ets_design <- function(y, params, trend = FALSE, seasonal = FALSE,
                       damped = FALSE, period = 1L, keep_final = TRUE) {
  check_numeric_vector(y)
  check_model_settings(trend, seasonal, damped, period)
  check_flag(keep_final)
  check_numeric_matrix(params, min_ncol = length(parameter_names(trend, damped, seasonal)))
  kernel_design(y, settings_structure(trend, seasonal, damped, period), params,
                keep_final)
}

# The design of a series as the fits take it: a missing value is unobserved.
# A series with few missing values among a long season takes the complete
# series' design and a correction of the rank of its missing values
# (design_with_few_missing()); otherwise the native builder runs on the runs
# of observed values between the gaps, composed in design_over_segments(),
# or, where the runs are too short for the native calls to pay, the
# recursion that skips them (design_with_gaps()). The native builder itself
# propagates missing values.
series_design <- function(y, structure, params, keep_final) {
  if (!anyNA(y)) return(kernel_design(y, structure, params, keep_final))
  args <- c(if (structure$seasonal) "period", "params")
  p <- structure$state_length
  draws <- as.numeric(nrow(params))
  route <- gaps_route(y, p)
  # The correction holds about four p x p arrays (the complete series'
  # design, a builder's run over a unit value, the products) and the
  # filter's histories and errors over n steps of five state vectors per
  # draw; the runs about six p x p arrays at once (a run's results, the map,
  # the products, a transposed map), the recursion p + 1 state vectors.
  working <- switch(route, few = (4 * p^2 + 20 * length(y)) * draws, runs = 6 * p^2 * draws,
                    recursion = (p + 1) * p * draws)
  check_result_size(design_result_elements(p, draws, keep_final), args, working = working,
                    native = FALSE)
  switch(route,
         few = design_with_few_missing(y, structure, params, keep_final, args),
         runs = design_over_segments(y, structure, params, keep_final, args),
         recursion = design_with_gaps(state_space(structure, params), y, keep_final))
}

# How series_design() takes a series with gaps of state length p. A gap
# costs the runs three products of p x p maps, a missing value costs the
# correction a native builder's run and sums of the filter's responses: per
# gap against per missing value, the runs cost p / 10 times the correction
# (about 0.6 at p = 6, 1.3 at p = 14, 2.6 at p = 26 and 6 at p = 54,
# bench/design-gaps.R). The correction also sums over the series once per
# pair of missing values, so it takes at most 12 of them. The runs pay while
# the gaps leave at least 12 observed values each: three products of p x p
# maps cost about what 12 steps of the recursion in R cost with a season (15
# without).
gaps_route <- function(y, p) {
  missing <- sum(is.na(y))
  gaps <- sum(diff(c(FALSE, is.na(y))) == 1L)
  if (missing <= 12 && 10 * missing <= gaps * p) return("few")
  if (length(y) - missing >= 12 * gaps) "runs" else "recursion"
}
