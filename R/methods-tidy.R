# broom's summaries of a fit: tidy(), glance(), augment().

#' Tidy summaries of a Bayesian exponential-smoothing fit
#'
#' `tidy()`: one row per structure and parameter with the posterior mean
#' (`estimate`), the posterior standard deviation (`std.error`) and, with
#' `conf.int = TRUE`, the central posterior interval, as in
#' [summary.bayes_ets()] (`sigma` on the transformed scale). `glance()`: one
#' row with the structure of the highest weight and its weight, the
#' posterior mean of `sigma` mixed over the structures, the log evidence of
#' [logLik.bayes_ets()], the number of observations, the Box-Cox parameter
#' and every structure's weight (the list column `weights`). `augment()`:
#' the series with its fitted values (`.fitted`), response residuals
#' (`.resid`) and innovation residuals (`.innov`), see
#' [fitted.bayes_ets()].
#'
#' @param x A [bayes_ets()] fit.
#' @param conf.int Add the columns `conf.low` and `conf.high`.
#' @param conf.level Probability of the intervals (a fraction, or in percent).
#' @param ... Not used.
#' @return A data frame.
#' @examples
#' set.seed(1)
#' fit <- bayes_ets(log(UKgas))
#' tidy(fit, conf.int = TRUE)
#' glance(fit)
#' head(augment(fit))
#' @export
tidy.bayes_ets <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  check_flag(conf.int)
  rows <- summary(x, level = conf.level)$parameters
  spread <- unlist(lapply(x$models, posterior_sd, df = x$df, unit = x$unit),
                   use.names = FALSE)
  out <- data.frame(model = rows$model,
                    weight = as.numeric(x$model_weights[rows$model]),
                    term = rows$parameter, estimate = rows$mean,
                    std.error = spread)
  if (conf.int) {
    out$conf.low <- rows$lower
    out$conf.high <- rows$upper
  }
  out
}

# Posterior standard deviations of a structure's smoothing parameters and of
# sigma, in the order of summary.bayes_ets(). sigma^2 given a draw is
# inverse-gamma with shape df / 2 and rate sigma_sum_squares / 2, whose mean
# is rate / (shape - 1). sigma's in the units of the series, `unit` times
# those of the fit's sums of squares.
posterior_sd <- function(model, df, unit) {
  weights <- model$weights
  means <- colSums(model$params * weights)
  variances <- colSums(sweep(model$params, 2, means)^2 * weights)
  sigma_mean <- sigma_summary(model, df, c(0.5, 0.5))[["mean"]]
  sigma2_mean <- sum(weights * model$sigma_sum_squares / (df - 2))
  sqrt(c(variances, max(sigma2_mean - sigma_mean^2, 0) * unit^2))
}

#' @rdname tidy.bayes_ets
#' @export
glance.bayes_ets <- function(x, ...) {
  sigma <- x$unit * sum(x$model_weights * vapply(x$models, function(model) {
    sigma_summary(model, x$df, c(0.5, 0.5))[["mean"]]
  }, 0))
  best <- which.max(x$model_weights)
  out <- data.frame(model = names(x$model_weights)[best],
                    weight = x$model_weights[[best]], sigma = sigma,
                    logLik = as.numeric(logLik(x)), nobs = length(x$y),
                    lambda = if (is.null(x$lambda)) NA_real_ else x$lambda)
  out$weights <- list(x$model_weights)
  out
}

#' @rdname tidy.bayes_ets
#' @export
augment.bayes_ets <- function(x, ...) {
  data.frame(time = as.numeric(stats::time(x$x)), value = as.numeric(x$x),
             .fitted = as.numeric(stats::fitted(x)),
             .resid = as.numeric(stats::residuals(x, type = "response")),
             .innov = as.numeric(stats::residuals(x, type = "innovation")))
}
