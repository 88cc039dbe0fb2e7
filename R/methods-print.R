# Printing of fits, priors and forecasts.

#' @export
print.bayes_ets <- function(x, ...) {
  cat(sprintf("Bayesian additive exponential smoothing: %d observations, period %d%s\n",
              length(x$y), x$period,
              lambda_label(x$lambda)))
  if (!is.null(x$regression)) cat(regression_label(x$regression), "\n", sep = "")
  ess <- vapply(x$models, `[[`, 0, "ess")
  shown <- data.frame(weight = round(x$model_weights, 4),
                      log_evidence = round(x$log_evidence[names(x$model_weights)], 2),
                      ess = round(ess))
  print(shown[order(-shown$weight), , drop = FALSE])
  invisible(x)
}

#' @export
print.ets_prior <- function(x, ...) {
  guess <- if (is.null(x$sigma_guess)) "from the data" else format(x$sigma_guess)
  cat("Priors of a Bayesian exponential-smoothing fit\n")
  cat("  smoothing: uniform, 0 < beta < alpha < 1, 0 < gamma < 1 - alpha,",
      sprintf("%g < phi < %g\n", x$phi_range[1], x$phi_range[2]))
  shapes <- prior_shapes(x)
  for (name in names(shapes)) {
    cat(sprintf("    except %s: Beta(%.3g, %.3g)\n",
                c(alpha = "alpha", beta = "beta / alpha", phi = "phi's position",
                  gamma = "gamma / (1 - alpha)")[[name]],
                shapes[[name]][1], shapes[[name]][2]))
  }
  cat(sprintf("  initial states: normal around %s, variances %g (level), %g (slope), %g (season) x sigma^2\n",
              if (is.null(x$initial)) "a start from the data" else "the given start",
              x$level_var, x$slope_var, x$season_var))
  cat(sprintf("  sigma^2: inverse-gamma, %g degrees of freedom, guess of sigma %s\n",
              x$sigma_df, guess))
  if (!is.null(x$model_prob)) {
    probs <- x$model_prob / sum(x$model_prob)
    cat("  structures:", paste(sprintf("%s %.3f", names(probs), probs), collapse = ", "), "\n")
  }
  invisible(x)
}

#' @export
as.data.frame.bayes_ets_forecast <- function(x, ...) {
  time <- stats::time(x$mean)
  out <- data.frame(`Point Forecast` = as.numeric(x$mean), check.names = FALSE)
  for (i in seq_along(x$level)) {
    out[[paste("Lo", x$level[i])]] <- x$lower[, i]
    out[[paste("Hi", x$level[i])]] <- x$upper[, i]
  }
  rownames(out) <- format_times(time, stats::frequency(x$mean))
  out
}

# Row labels of a forecast table: "Jan 1991" for monthly and "1991 Q1" for
# quarterly series, the time otherwise. Months and quarters are counted from
# the time rounded to whole periods, so a time a rounding error short of a new
# year still lands in January of that year. Other times get as many decimals
# as it takes to tell them apart (three at least): a step of 1 / 1440 needs
# five.
format_times <- function(time, frequency) {
  if (frequency %in% c(4, 12)) {
    period <- round(time * frequency)
    year <- period %/% frequency
    part <- period %% frequency + 1
    if (frequency == 12) return(paste(month.abb[part], year))
    return(paste(year, paste0("Q", part)))
  }
  digits <- 3L
  labels <- format(round(time, digits))
  while (anyDuplicated(labels) && digits < 15L) {
    digits <- digits + 1L
    labels <- format(round(time, digits), nsmall = digits)
  }
  labels
}

#' @export
print.bayes_ets_forecast <- function(x, ...) {
  cat(x$method, "\n\n")
  print(as.data.frame(x), ...)
  if (isTRUE(x$clipped > 0)) {
    # Past -1 / lambda lies below the transformation's range for lambda > 0
    # (limit 0), above it for lambda < 0 (limit Inf).
    cat(sprintf(paste("\n%d of the point forecasts and interval ends %s the range",
                      "of the Box-Cox transformation (lambda %g) and are set to its limit, %s.\n"),
                x$clipped, if (x$lambda > 0) "fall below" else "lie above", x$lambda,
                if (x$lambda > 0) "0" else "Inf"))
  }
  below_zero <- negative_forecasts(x)
  if (below_zero > 0L) {
    cat(sprintf(paste("\n%d of the point forecasts and interval ends are negative, where the",
                      "series never is: for counts and other non-negative data, a",
                      "transformation keeps them above 0 (lambda = 0 or \"auto\" for a positive",
                      "series, 0.5 for one with zeros; see ?bayes_ets).\n"), below_zero))
  }
  if (length(x$explosive)) {
    cat(sprintf(paste("\nThe upper ends at horizon%s %s pass 100 times the range of the data",
                      "above its largest value: the tail of the Box-Cox back-transformation,",
                      "not evidence in the data (see ?forecast.bayes_ets).\n"),
                if (length(x$explosive) > 1) "s" else "", horizon_ranges(x$explosive)))
  }
  invisible(x)
}

# The number of point forecasts and interval ends below 0 of a forecast of a
# series that is never negative (0 for a series that is).
negative_forecasts <- function(forecast) {
  if (any(forecast$x < 0, na.rm = TRUE)) return(0L)
  sum(c(forecast$mean, forecast$lower, forecast$upper) < 0, na.rm = TRUE)
}

# Names of the columns of quantiles at `probs`, as stats::quantile() writes
# them ("2.5%", "50%").
percent_labels <- function(probs) {
  paste0(formatC(100 * probs, format = "fg", width = 1,
                 digits = max(2L, getOption("digits"))), "%")
}

# "3, 5-9" for the horizons 3, 5, 6, 7, 8, 9.
horizon_ranges <- function(horizons) {
  runs <- split(horizons, cumsum(c(1, diff(horizons) != 1)))
  paste(vapply(runs, function(run) {
    if (length(run) == 1L) format(run) else paste0(run[1], "-", run[length(run)])
  }, ""), collapse = ", ")
}

# ", Box-Cox lambda ..." for the headers of fits with a transformation.
lambda_label <- function(lambda) {
  if (is.null(lambda)) "" else sprintf(", Box-Cox lambda %g", lambda)
}

#' @export
print.ets_pool <- function(x, ...) {
  cat("Priors learned from a collection, by frequency group\n")
  for (group in names(x$priors)) {
    prior <- x$priors[[group]]
    learned_shapes <- prior_shapes(prior)
    shapes <- vapply(names(learned_shapes), function(name) {
      sprintf("%s Beta(%.3g, %.3g)", name, learned_shapes[[name]][1], learned_shapes[[name]][2])
    }, "")
    probs <- prior$model_prob / sum(prior$model_prob)
    cat(sprintf("\n%s (%d series, lambda %s):\n  %s\n  structures: %s\n", group,
                x$series[[group]], lambda_text(x$lambda[[group]]),
                paste(shapes, collapse = ", "),
                paste(sprintf("%s %.3f", names(probs), probs), collapse = ", ")))
  }
  invisible(x)
}

lambda_text <- function(lambda) {
  if (is.null(lambda)) "none" else if (is.character(lambda)) lambda else format(lambda)
}

#' @export
print.bayes_ets_calibration <- function(x, ...) {
  cat("Calibration of the predictive scale, by frequency group and horizon\n")
  shown <- x$table[, c("group", "horizon", "series", "factor",
                       "coverage_80", "coverage_95")]
  shown$factor <- round(shown$factor, 3)
  shown$coverage_80 <- round(100 * shown$coverage_80, 1)
  shown$coverage_95 <- round(100 * shown$coverage_95, 1)
  names(shown)[5:6] <- c("hold-out cov. 80%", "hold-out cov. 95%")
  print(shown, row.names = FALSE)
  invisible(x)
}

#' @export
print.bayes_ets_stack <- function(x, ...) {
  cat(sprintf("Bayesian additive exponential smoothing stacked over %d variants: %d observations, period %d\n",
              length(x$variants), length(x$x), as.integer(x$period)))
  shown <- data.frame(variant = names(x$variants), weight = x$variant_weights,
                      lambda = vapply(x$variants, function(fit) lambda_text(fit$lambda), ""),
                      structures = vapply(x$variants, function(fit) {
                        paste(names(fit$model_weights), collapse = ", ")
                      }, ""))
  print(shown, digits = 3, row.names = FALSE)
  invisible(x)
}

#' @export
print.summary.bayes_ets_stack <- function(x, ...) {
  for (name in names(x$variants)) {
    cat(sprintf("Variant %s, weight %.3g\n", name, x$weights[[name]]))
    print(x$variants[[name]], ...)
    cat("\n")
  }
  invisible(x)
}
