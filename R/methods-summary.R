#' Posterior summary of a Bayesian exponential-smoothing fit
#'
#' Per model: its weight, two log evidences (log marginal likelihoods, the
#' parameters, initial states and error variance integrated out), effective
#' sample size and whether it `reached` the one the sampler asked for (see
#' [bayes_ets()]; `NA` for the fit of a constant series), number of draws
#' and sampling stages, and the posterior mean
#' and central interval of the smoothing parameters and of the error standard
#' deviation `sigma` (on the transformed scale when a Box-Cox `lambda` is
#' used). `log_evidence` is that of the standardised, transformed series the
#' model is fitted to, which sets the weights; `log_evidence_data` is the log
#' density of the series on its own scale (the fit's `evidence`, adding the
#' log Jacobian of the standardisation and the transformation), which
#' compares across transformations and units. The parameters' summaries come
#' from the weighted draws; that of `sigma` is exact given the draws, mixing
#' the inverse-gamma posteriors of `sigma^2`. A fit with regressors or
#' Fourier terms adds a row per coefficient (see [coef.bayes_ets()]), from
#' the Student-t mixture of its posterior over the kept draws.
#'
#' These are not the quantities of a maximum-likelihood fit such as
#' `forecast::ets()`'s: [logLik.bayes_ets()] is the log evidence of the
#' whole average on the data's scale (the structures' `log_evidence_data`
#' mixed by their prior probabilities), not a maximised likelihood, so
#' `AIC()` of a fit, which takes it with a penalty for the parameters that
#' were integrated out, does not compare with ets's AIC; compare fits by
#' their log evidence directly. [coef.bayes_ets()] gives the smoothing
#' parameters of the structure of highest weight only, and
#' `simulate(fit, nsim)` draws `nsim` sample paths (not `nsim` series of the
#' length of the data).
#'
#' @param object A [bayes_ets()] fit.
#' @param level Probability of the central intervals, in percent (a value in
#'   `(0, 1)` is taken as a fraction).
#' @param ... Not used.
#' Where the fit's structures were also weighed by their forecasts of the
#' series' own last values (`bayes_ets(holdout = TRUE)`, a series long
#' enough), `holdout` says what that check found per structure checked: the
#' origins and steps ahead, the mean MASE, MSIS (95%) and log predictive
#' density of the values held out, the smallest effective sample size of the
#' draws reweighted to a shortened series, and the nats the check added to
#' the structure's log weight (0 for the best; a structure left out of the
#' fit by its weight is still listed).
#'
#' @return An object of class `"summary.bayes_ets"`: a list with `models`
#'   (one row per model; printed with four significant digits, the log
#'   evidences with two decimals), `parameters` (one row per model and parameter,
#'   with `mean`, `lower` and `upper`), `holdout` (one row per structure
#'   checked, NULL without a check), `period_check` (one row per candidate
#'   period of a series that had a choice, see the `period` of [bayes_ets()];
#'   NULL otherwise) and `season_check` (at a season of a day and more where
#'   the structures without a season took most of the evidence's weight, one
#'   row for the evidence's mixture and one for the seasonal structures
#'   alone, see [bayes_ets()]; NULL otherwise).
#' @examples
#' set.seed(1)
#' fit <- bayes_ets(log(UKgas), model = c("AAA", "AAdA"))
#' summary(fit)
#' summary(fit, level = 80)$parameters
#' @export
summary.bayes_ets <- function(object, level = 95, ...) {
  if (length(level) != 1L) stop_arg("level", "must be a single number.")
  level <- check_level(level) / 100
  probs <- c((1 - level) / 2, (1 + level) / 2)
  codes <- names(object$models)
  models <- data.frame(
    model = codes,
    weight = as.numeric(object$model_weights),
    log_evidence = as.numeric(object$log_evidence[codes]),
    log_evidence_data = as.numeric(object$evidence[codes]),
    ess = vapply(object$models, `[[`, 0, "ess"),
    reached = vapply(object$models, reached_ess_target, NA),
    draws = vapply(object$models, `[[`, 0L, "n_draws"),
    stages = vapply(object$models, `[[`, 0L, "n_stages"),
    row.names = NULL
  )
  parameters <- do.call(rbind, lapply(codes, function(code) {
    model <- object$models[[code]]
    rows <- lapply(colnames(model$params), function(name) {
      values <- model$params[, name]
      c(mean = sum(model$weights * values),
        stats::setNames(weighted_quantile(values, model$weights, probs),
                        c("lower", "upper")))
    })
    rows[[length(rows) + 1L]] <- sigma_summary(model, object$df, probs) * object$unit
    rbind(data.frame(model = code, parameter = c(colnames(model$params), "sigma"),
                     do.call(rbind, rows), row.names = NULL),
          summary_coefficient_rows(object, model, code, probs))
  }))
  structure(list(models = models, parameters = parameters, holdout = object$holdout,
                 period_check = object$period_check, season_check = object$season_check,
                 level = level, n = length(object$y), lambda = object$lambda),
            class = "summary.bayes_ets")
}

# Whether a model's draws reached the effective sample size they were to
# reach; NA where no sampler ran.
reached_ess_target <- function(model) {
  if (is.null(model$ess_target)) NA else model$ess >= model$ess_target
}

#' @export
print.summary.bayes_ets <- function(x, digits = 4, ...) {
  cat(sprintf("Bayesian additive exponential smoothing, %d observations%s\n\n",
              x$n, lambda_label(x$lambda)))
  cat("Models (weights from the log evidence; ess = effective sample size):\n")
  models <- x$models
  models$weight <- significant(models$weight, digits)
  for (name in c("log_evidence", "log_evidence_data")) {
    models[[name]] <- formatC(models[[name]], digits = 2, format = "f")
  }
  models$ess <- formatC(models$ess, digits = 0, format = "f")
  print(models, row.names = FALSE, right = TRUE)
  cat(sprintf("\nPosterior means and %g%% intervals:\n", 100 * x$level))
  parameters <- x$parameters
  columns <- c("mean", "lower", "upper")
  parameters[columns] <- matrix(significant(unlist(parameters[columns]), digits),
                                ncol = length(columns))
  print(parameters, row.names = FALSE, right = TRUE)
  if (!is.null(x$holdout)) {
    check <- x$holdout
    cat(sprintf(paste("\nHold-out check (%d origin%s, %d steps ahead; adjustment = nats added",
                      "to the log weight):\n"),
                check$origins[1], if (check$origins[1] == 1L) "" else "s", check$horizon[1]))
    shown <- check[c("model", "mase", "msis", "log_score", "ess", "adjustment")]
    for (name in c("mase", "msis", "log_score")) shown[[name]] <- significant(shown[[name]], digits)
    shown$ess <- formatC(shown$ess, digits = 0, format = "f")
    shown$adjustment <- formatC(shown$adjustment, digits = 2, format = "f")
    print(shown, row.names = FALSE, right = TRUE)
  }
  if (!is.null(x$season_check)) {
    check <- x$season_check
    cat(sprintf("\nSeason check (log density of %d values held out at each of %d origins): %s\n",
                check$horizon[1], check$origins[1],
                paste(sprintf("%s %s%s", ifelse(check$structures == "seasonal",
                                                 "seasonal structures", "evidence's mixture"),
                              formatC(check$log_density, digits = 2, format = "f"),
                              ifelse(check$chosen, " (chosen)", "")), collapse = ", ")))
  }
  if (!is.null(x$period_check)) {
    check <- x$period_check
    cat(sprintf("\nCandidate periods (log density of %d values held out at each of %d origins): %s\n",
                check$horizon[1], check$origins[1],
                paste(sprintf("%d %s%s", check$period, formatC(check$log_density, digits = 2,
                                                                format = "f"),
                              ifelse(check$chosen, " (chosen)", "")), collapse = ", ")))
  }
  invisible(x)
}

# Numbers shown to `digits` significant digits, all in one notation:
# positional, or scientific for all when some would need more than five
# leading zeros or more digits than `digits + 2` before the point.
significant <- function(values, digits) {
  finite <- values[is.finite(values) & values != 0]
  scientific <- length(finite) > 0 &&
    (min(abs(finite)) < 1e-6 || max(abs(finite)) >= 10^(digits + 2))
  if (scientific) return(formatC(values, digits = digits - 1L, format = "e"))
  formatC(values, digits = digits, format = "fg", flag = "#")
}

weighted_quantile <- function(values, weights, probs) {
  order <- order(values)
  cumulative <- cumsum(weights[order])
  values[order][pmin(findInterval(probs, cumulative) + 1L, length(values))]
}

# sigma^2 given draw i is inverse-gamma with shape df / 2 and rate
# sigma_sum_squares_i / 2; sigma's distribution mixes these over the weighted
# draws, leaving out those whose weights add to a negligible share. Its
# quantiles come from safeguarded Newton steps, all probabilities at once,
# inside the bracket of the draws' own quantiles of sigma, to 1e-8 of their
# value: far below the Monte Carlo error of the weighted draws.
sigma_summary <- function(model, df, probs) {
  weights <- model$weights / sum(model$weights)
  order <- order(weights)
  used <- order[cumsum(weights[order]) > negligible_share]
  weights <- weights[used]
  rate <- model$sigma_sum_squares[used] / 2
  # A constant series' fit has no error variance.
  if (!any(rate > 0)) return(c(mean = 0, lower = 0, upper = 0))
  shape <- df / 2
  mean <- sum(weights * sqrt(rate) * exp(lgamma(shape - 0.5) - lgamma(shape)))
  # sigma <= s when the precision 1 / sigma^2, gamma distributed, is >= 1 / s^2;
  # a draw's own quantile of sigma is sqrt(rate) times that of rate 1.
  unit_quantile <- 1 / sqrt(stats::qgamma(probs, shape, lower.tail = FALSE))
  lower <- sqrt(min(rate)) * unit_quantile
  upper <- sqrt(max(rate)) * unit_quantile
  sigma <- sum(weights * sqrt(rate)) * unit_quantile
  # Newton steps on log(sigma), where the distribution function is close to
  # that of a normal.
  for (iteration in seq_len(100L)) {
    precision <- outer(rate, 1 / sigma^2)
    cdf <- colSums(weights * stats::pgamma(precision, shape, lower.tail = FALSE))
    slope <- 2 * colSums(weights * stats::dgamma(precision, shape) * precision)
    high <- cdf > probs
    upper[high] <- sigma[high]
    lower[!high] <- sigma[!high]
    next_sigma <- sigma * exp(-(cdf - probs) / slope)
    outside <- !is.finite(next_sigma) | next_sigma <= lower | next_sigma >= upper
    next_sigma[outside] <- sqrt(lower[outside] * upper[outside])
    done <- all(abs(next_sigma - sigma) <= 1e-8 * sigma)
    sigma <- next_sigma
    if (done) break
  }
  c(mean = mean, lower = sigma[1], upper = sigma[2])
}
