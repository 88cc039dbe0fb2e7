#' Student-t predictive components
#'
#' For each selected posterior draw and each horizon `h = 1, ..., horizon`,
#' the location and scale of the Student-t predictive distribution of the
#' observation `h` steps after the end of the series. The state posteriors are
#' those of [ets_final_state_posterior()]; the smoothing parameters and the
#' variance scale `sigma2` come per selected draw.
#'
#' The work is done by the native routine `ets_t_components`, whose
#' `draw_index` is this function's `draw`.
#'
#' @param states The result of [ets_final_state_posterior()]: `mean`
#'   (p x D) and `R` (r x p x D).
#' @param draw Integer vector of 1-based draw numbers into `states`, one per
#'   output row.
#' @param alpha,beta,phi,gamma,sigma2 Numeric vectors aligned with `draw`.
#'   Use `beta = 0` and `phi = 1` for a model without slope, `phi = 1` for an
#'   undamped slope.
#' @param trend,seasonal Model settings; the seasonal period is the number of
#'   rows of `states$mean` after the level and slope.
#' @param horizon Number of steps ahead.
#' @return A list of two `length(draw)` x `horizon` matrices, `location` and
#'   `scale` (not squared).
#' @examples
#' y <- as.numeric(Nile)
#' d <- ets_design(y, params = cbind(alpha = 0.3))
#' fit <- ets_marginal_likelihood(d, mean(y), matrix(10), 1, var(y), length(y))
#' st <- ets_final_state_posterior(d, fit, draw = 1)
#' sigma2 <- fit$posterior_scale[1] / (1 + length(y))
#' ets_predictive(st, 1, alpha = 0.3, beta = 0, phi = 1, gamma = 0,
#'                sigma2 = sigma2, horizon = 3)
#' @export
ets_predictive <- function(states, draw, alpha, beta, phi, gamma, sigma2,
                           trend = FALSE, seasonal = FALSE, horizon = 1L) {
  if (!is.list(states) || is.null(states$mean) || is.null(states$R)) {
    stop_arg("states", "must be a result of ets_final_state_posterior().")
  }
  check_numeric_matrix(states$mean, "states$mean")
  p <- nrow(states$mean)
  check_numeric_cube(states$R, "states$R", dim = c(NA, p, ncol(states$mean)))
  check_flag(trend)
  check_flag(seasonal)
  if (p < 1L + trend + seasonal) {
    stop_arg("states$mean", sprintf("must have at least %d rows for this model.",
                                    1L + trend + seasonal))
  }
  check_whole_number(horizon)
  check_numeric_vector(draw)
  check_draw_index(draw, ncol(states$mean))
  n <- length(draw)
  check_numeric_vector(alpha, len = n)
  check_numeric_vector(beta, len = n)
  check_numeric_vector(phi, len = n)
  check_numeric_vector(gamma, len = n)
  check_numeric_vector(sigma2, len = n)
  if (anyNA(sigma2) || any(sigma2 < 0 | !is.finite(sigma2))) {
    stop_arg("sigma2", "must hold finite numbers of at least 0.")
  }
  kernel_t_components(states$mean, states$R, draw,
                      list(alpha = alpha, beta = beta, phi = phi, gamma = gamma,
                           sigma2 = sigma2), trend, seasonal, horizon)
}

#' Quantiles of Student-t mixtures
#'
#' Quantiles of mixtures of Student-t distributions that share one number of
#' degrees of freedom and one set of weights. Column `i` of `location` and
#' `scale` describes mixture `i`, row `k` its component `k`, so the result of
#' [ets_predictive()] (one row per draw, one column per horizon) fits as it is.
#'
#' Each mixture is solved with its locations taken relative to their weighted
#' mean, which is added back to the quantiles, so that locations far larger
#' than the scales (near `2^53` for scales of a few units) keep the spread of
#' the quantiles.
#'
#' @param p Probabilities, between 0 and 1 (0 gives `-Inf`, 1 `Inf`).
#' @param w Component weights (normalised to sum 1).
#' @param location,scale Numeric matrices, components by mixtures.
#' @param df Degrees of freedom, positive; so small that a quantile of the
#'   Student-t at `p` overflows is an error.
#' @param tol Relative tolerance, finite and zero or positive: each mixture is
#'   solved to `tol` times its weighted mean scale.
#' @return A matrix with one row per mixture and one column per probability.
#' @examples
#' qtmix(c(0.1, 0.5, 0.9), w = c(1, 1), location = matrix(c(-1, 1)),
#'       scale = matrix(c(1, 1)), df = 5)
#' @export
qtmix <- function(p, w, location, scale, df, tol = 1e-10) {
  check_numeric_vector(p)
  if (anyNA(p) || any(p < 0 | p > 1)) {
    stop_arg("p", "must hold probabilities between 0 and 1.")
  }
  check_numeric_vector(w)
  if (anyNA(w) || any(w < 0) || !(sum(w) > 0) || !is.finite(sum(w))) {
    stop_arg("w", "must hold non-negative weights with a positive sum.")
  }
  # A plain numeric vector is one mixture; anything else is checked as it is.
  if (is.numeric(location) && is.null(dim(location))) location <- matrix(location)
  if (is.numeric(scale) && is.null(dim(scale))) scale <- matrix(scale)
  check_numeric_matrix(location, nrow = length(w))
  check_numeric_matrix(scale, nrow = length(w), ncol = ncol(location))
  if (anyNA(location) || any(!is.finite(location))) {
    stop_arg("location", "must hold finite numbers.")
  }
  if (anyNA(scale) || any(scale <= 0)) stop_arg("scale", "must be positive.")
  if (any(!is.finite(scale))) stop_arg("scale", "must be finite.")
  if (ncol(location) < 1L) stop_arg("location", "must have at least one column.")
  check_number(df, positive = TRUE)
  check_quantile_range(p, df, location, scale)
  check_number(tol)
  if (!is.finite(tol) || tol < 0) stop_arg("tol", "must be finite and zero or positive.")
  kernel_mixture_quantiles(w, location, scale, df, p, tol)
}

# Degrees of freedom so few that a component's quantile at one of the
# probabilities strictly between 0 and 1 leaves double precision, where the
# quantile search has no finite bracket.
check_quantile_range <- function(p, df, location, scale) {
  inner <- p[p > 0 & p < 1]
  if (length(inner) == 0L) return(invisible(df))
  # qt() gives NaN, with a warning, where its quantile is lost; the NaN is
  # what is tested here.
  quantiles <- suppressWarnings(stats::qt(range(inner), df))
  farthest <- max(abs(quantiles)) * max(scale) + max(abs(location))
  if (!is.finite(farthest)) {
    stop_arg("df", sprintf(paste("= %g is too small: the Student-t quantiles at `p`",
                                 "pass the range of double precision."), df))
  }
  invisible(df)
}
