#' Marginal likelihood with the initial states and error variance integrated out
#'
#' Scores every draw by the log density of the series under
#' `x0 | sigma^2 ~ N(prior_mean, sigma^2 prior_cov)` and
#' `sigma^2 ~ inverse-gamma(prior_df / 2, prior_scale / 2)`, a multivariate
#' Student-t, using the statistics of [ets_design()]. Draws that fail
#' numerically score `-Inf`. The work is done by the native routine
#' `marginal_likelihood_rb` (`rb`: Rao-Blackwellised, the initial states and
#' the error variance integrated out exactly).
#'
#' @param design The result of [ets_design()] (its `XtX`, `Xty` and `yty`).
#' @param prior_mean Prior mean of the initial states (length p).
#' @param prior_cov Prior covariance of the initial states in units of the
#'   error variance (p x p, symmetric positive definite, with a reciprocal
#'   condition number of at least `.Machine$double.eps` and a finite
#'   inverse).
#' @param prior_df,prior_scale Degrees of freedom and sum of squares of the
#'   inverse-gamma prior of the error variance.
#' @param n Number of observations behind `design`.
#' @param posterior Also return the posterior of the initial states.
#' @return A list with `log_marginal_lik` (draws x 1) and, with `posterior`,
#'   `Rn` (p x p x draws, lower triangular, so that the posterior covariance is
#'   `sigma^2 t(Rn) %*% Rn`), `mu_n` (p x draws) and `posterior_scale`
#'   (draws x 1; the posterior of `sigma^2` is inverse-gamma with shape
#'   `(prior_df + n) / 2` and scale `posterior_scale / 2`).
#' @examples
#' y <- as.numeric(Nile)
#' d <- ets_design(y, params = cbind(alpha = c(0.1, 0.3, 0.9)))
#' ets_marginal_likelihood(d, prior_mean = mean(y), prior_cov = matrix(10),
#'                         prior_df = 1, prior_scale = var(y), n = length(y))
#' @export
ets_marginal_likelihood <- function(design, prior_mean, prior_cov, prior_df,
                                    prior_scale, n, posterior = TRUE) {
  check_design(design)
  p <- dim(design$XtX)[1]
  check_numeric_vector(prior_mean, len = p)
  check_numeric_matrix(prior_cov, nrow = p, ncol = p)
  check_prior_covariance(prior_cov)
  check_number(prior_df, positive = TRUE)
  check_number(prior_scale, positive = TRUE)
  check_whole_number(n)
  check_flag(posterior)
  kernel_marginal_likelihood(design, prior_mean, prior_cov, prior_df, prior_scale,
                             n, posterior)
}

#' Final states implied by initial states
#'
#' Carries initial-state samples through the affine maps of [ets_design()]:
#' column `i` of the result is
#' `t(final_coef[, , k]) %*% init_samples[, i] + final_const[, k]` with
#' `k = draw[i]`.
#'
#' @param design The result of [ets_design()] with `keep_final = TRUE`.
#' @param init_samples Numeric matrix, p x N: one initial state vector per
#'   column, seasonal block in next-use order.
#' @param draw Integer vector of length N (the native routine
#'   `final_states_rb` calls it `draw_index`): the 1-based draw whose map each
#'   column uses.
#' @return A p x N matrix of final states.
#' @examples
#' y <- as.numeric(Nile)
#' d <- ets_design(y, params = cbind(alpha = 0.3))
#' ets_final_states(d, init_samples = matrix(y[1], 1, 1), draw = 1)
#' @export
ets_final_states <- function(design, init_samples, draw) {
  check_design(design, final = TRUE)
  p <- dim(design$final_coef)[1]
  check_numeric_matrix(init_samples, nrow = p)
  check_numeric_vector(draw, len = ncol(init_samples))
  check_draw_index(draw, dim(design$final_coef)[3])
  kernel_final_states(design, init_samples, draw)
}

#' Posterior of the final states
#'
#' Maps the posterior of the initial states of selected draws through the
#' affine maps of [ets_design()]: the final states of entry `j` have mean
#' `mean[, j]` and covariance `sigma^2 t(R[, , j]) %*% R[, , j]`.
#'
#' @param design The result of [ets_design()] with `keep_final = TRUE`.
#' @param fit The result of [ets_marginal_likelihood()] with
#'   `posterior = TRUE`.
#' @param draw Integer vector of 1-based draw numbers, in output order (the
#'   native routine `final_states_posterior_rb` calls it `draw_index`).
#' @return A list with `mean` (p x N) and `R` (p x p x N).
#' @examples
#' y <- as.numeric(Nile)
#' d <- ets_design(y, params = cbind(alpha = c(0.2, 0.4)))
#' fit <- ets_marginal_likelihood(d, mean(y), matrix(10), 1, var(y), length(y))
#' ets_final_state_posterior(d, fit, draw = 1:2)$mean
#' @export
ets_final_state_posterior <- function(design, fit, draw) {
  check_design(design, final = TRUE)
  if (!is.list(fit) || is.null(fit$mu_n) || is.null(fit$Rn)) {
    stop_arg("fit", "must be a result of ets_marginal_likelihood(posterior = TRUE).")
  }
  draws <- dim(design$final_coef)[3]
  p <- dim(design$final_coef)[1]
  check_numeric_matrix(fit$mu_n, "fit$mu_n", nrow = p, ncol = draws)
  check_numeric_cube(fit$Rn, "fit$Rn", dim = c(p, p, draws))
  check_numeric_vector(draw)
  check_draw_index(draw, draws)
  kernel_final_state_posterior(design, fit, draw)
}
