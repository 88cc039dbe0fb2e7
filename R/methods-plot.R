# Plots of forecasts: a base-graphics chart and a ggplot2 autoplot().

#' Chart of a forecast
#'
#' Draws the series, the point forecast and bands for the central intervals
#' of the forecast in base graphics, with a legend of the intervals; the
#' darker the band, the narrower the interval.
#'
#' @param x A forecast made by [forecast.bayes_ets()].
#' @param level Levels of the bands, in percent: by default those the
#'   forecast was made with (80 and 95 unless asked otherwise).
#' @param fan `TRUE` for a fan chart of the levels 51, 54, ..., 99 in place
#'   of `level`, or the levels of the fan; its legend names the narrowest,
#'   the widest and a few levels in between.
#' @param PI `FALSE` for the point forecast alone, without bands.
#' @param include Number of the last observations to draw; all by default.
#' @param main,xlab,ylab Titles: by default the model (a short label), the
#'   time and the series as the fit was called with.
#' @param ... Passed to [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' fc <- forecast(bayes_ets(log(AirPassengers), model = "AAA"), h = 24)
#' plot(fc)
#' plot(fc, fan = TRUE, include = 48)
#' plot(fc, PI = FALSE)
#' @export
plot.bayes_ets_forecast <- function(x, level = x$level, fan = FALSE, PI = TRUE,
                                    include = NULL, main = short_title(x$model),
                                    xlab = "Time", ylab = series_label(x$model), ...) {
  check_flag(PI)
  # A forecast made without intervals (PI = FALSE) draws none unless asked.
  if (is.null(level) && isFALSE(fan)) PI <- FALSE
  level <- if (PI) chart_levels(level, fan) else numeric(0)
  history <- included_history(x$x, include)
  time <- as.numeric(stats::time(x$mean))
  bounds <- if (PI) interval_bounds(x, level)
  graphics::plot(history, xlim = range(stats::time(history), time),
                 ylim = range(history, x$mean, bounds$lower, bounds$upper, finite = TRUE),
                 main = main, xlab = xlab, ylab = ylab, ...)
  shades <- band_shades(length(level))
  for (i in seq_along(level)) {
    graphics::polygon(c(time, rev(time)), c(bounds$lower[, i], rev(bounds$upper[, i])),
                      col = shades[i], border = NA)
  }
  graphics::lines(time, as.numeric(x$mean), col = point_colour, lwd = 2)
  shown <- legend_levels(level)
  graphics::legend("topleft", bty = "n", inset = 0.01,
                   legend = c("point forecast", if (PI) paste0(level[shown], "%")),
                   col = c(point_colour, rep(NA, length(shown))),
                   lty = c(1, rep(NA, length(shown))), lwd = c(2, rep(NA, length(shown))),
                   fill = c(NA, shades[shown]), border = NA,
                   title = if (PI) "central intervals" else NULL)
  invisible(x)
}

#' Forecast plot with ggplot2
#'
#' The series, the point forecast and ribbons for the intervals of the
#' forecast. Needs the ggplot2 package.
#'
#' @param object A forecast made by [forecast.bayes_ets()].
#' @param PI `FALSE` for the point forecast alone, without ribbons.
#' @param include Number of the last observations to draw; all by default.
#' @param ... Not used.
#' @return A ggplot object.
#' @examples
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   set.seed(1)
#'   fc <- forecast(bayes_ets(Nile, model = "ANN"), h = 10)
#'   ggplot2::autoplot(fc, include = 40)
#' }
#' @exportS3Method ggplot2::autoplot
autoplot.bayes_ets_forecast <- function(object, PI = TRUE, include = NULL, ...) {
  if (!requireNamespace("ggplot2", quietly = TRUE)) {
    stop_problem("autoplot() needs the ggplot2 package.")
  }
  check_flag(PI)
  PI <- PI && length(object$level) > 0
  series <- included_history(object$x, include)
  history <- data.frame(time = as.numeric(stats::time(series)), value = as.numeric(series))
  future <- as.numeric(stats::time(object$mean))
  level <- sort(object$level, decreasing = TRUE)
  plot <- ggplot2::ggplot()
  if (PI) {
    bands <- do.call(rbind, lapply(seq_along(level), function(i) {
      column <- match(level[i], object$level)
      data.frame(time = future, lower = as.numeric(object$lower[, column]),
                 upper = as.numeric(object$upper[, column]),
                 level = factor(paste0(level[i], "%"), paste0(level, "%")))
    }))
    plot <- plot +
      ggplot2::geom_ribbon(column_aes(x = "time", ymin = "lower", ymax = "upper",
                                      fill = "level"), data = bands) +
      ggplot2::scale_fill_manual(values = band_shades(length(level)),
                                 name = "central interval")
  }
  plot +
    ggplot2::geom_line(column_aes(x = "time", y = "value"), data = history) +
    ggplot2::geom_line(column_aes(x = "time", y = "value"),
                       data = data.frame(time = future, value = as.numeric(object$mean)),
                       colour = point_colour, linewidth = 0.8) +
    ggplot2::labs(title = short_title(object$model), x = "Time",
                  y = series_label(object$model))
}

#' @rdname autoplot.bayes_ets_forecast
#' @description For a fit, `autoplot()` draws the series with its fitted
#'   values (see [fitted.bayes_ets()]).
#' @exportS3Method ggplot2::autoplot
autoplot.bayes_ets <- function(object, ...) {
  if (!requireNamespace("ggplot2", quietly = TRUE)) {
    stop_problem("autoplot() needs the ggplot2 package.")
  }
  time <- as.numeric(stats::time(object$x))
  lines <- data.frame(time = rep(time, 2),
                      value = c(as.numeric(object$x), as.numeric(fitted(object))),
                      series = factor(rep(c("data", "fitted"), each = length(time)),
                                      c("data", "fitted")))
  ggplot2::ggplot(lines) +
    ggplot2::geom_line(column_aes(x = "time", y = "value", colour = "series")) +
    ggplot2::scale_colour_manual(values = c(data = "black", fitted = "#C0392B"), name = NULL) +
    ggplot2::labs(title = short_title(object), x = "Time", y = series_label(object))
}

point_colour <- "#0B2F4F"

# Colours of the bands, widest (lightest) first.
band_shades <- function(n) grDevices::colorRampPalette(c("#C6DBEF", "#2B6A9E"))(n)

# The levels of the bands, widest first: the fan's (fan = TRUE, or the
# levels given as `fan`) or `level`.
chart_levels <- function(level, fan) {
  if (isTRUE(fan)) {
    level <- seq(51, 99, by = 3)
  } else if (is.numeric(fan)) {
    level <- fan
  } else {
    check_flag(fan)
  }
  sort(check_level(level), decreasing = TRUE)
}

# Which of the levels the legend names: all of up to five, otherwise the
# widest, the narrowest and three spread between, so that the legend fits.
legend_levels <- function(level) {
  if (length(level) <= 5L) return(seq_along(level))
  unique(round(seq(1, length(level), length.out = 5)))
}

# The interval ends at `level` (columns), from the forecast's own intervals
# where it has them and from its predictive mixture otherwise.
interval_bounds <- function(x, level) {
  column <- match(level, x$level)
  if (!anyNA(column)) {
    return(list(lower = as.matrix(x$lower)[, column, drop = FALSE],
                upper = as.matrix(x$upper)[, column, drop = FALSE]))
  }
  tail <- (1 - level / 100) / 2
  bounds <- quantile(x$distribution, c(tail, 1 - tail))
  n_level <- length(level)
  list(lower = bounds[, seq_len(n_level), drop = FALSE],
       upper = bounds[, n_level + seq_len(n_level), drop = FALSE])
}

# The last `include` observations of the series (all of them for NULL).
included_history <- function(series, include) {
  if (is.null(include)) return(series)
  include <- check_whole_number(include, "include", min = 1)
  n <- length(series)
  if (include >= n) return(series)
  stats::window(series, start = stats::time(series)[n - include + 1L])
}

# A title that fits above a chart: the model, or the model of the highest
# weight and how many others the average takes in.
short_title <- function(fit) {
  weights <- sort(fit$model_weights, decreasing = TRUE)
  if (length(weights) == 1L) return(sprintf("Bayesian ETS(%s)", names(weights)))
  sprintf("Bayesian ETS: %s (weight %.2f) and %d other%s", names(weights)[1], weights[[1]],
          length(weights) - 1L, if (length(weights) > 2L) "s" else "")
}

# The series as bayes_ets() was called with it, when that is a short
# expression such as `log(AirPassengers)`; "value" otherwise.
series_label <- function(fit) {
  call <- fit$call
  expression <- if (is.call(call)) call[["y"]] else NULL
  label <- if (is.null(expression)) "" else paste(deparse(expression), collapse = "")
  if (!nzchar(label) || nchar(label) > 40L || label == "y") "value" else label
}

# Aesthetic mappings to columns named as strings.
column_aes <- function(...) {
  do.call(ggplot2::aes, lapply(list(...), as.name))
}

#' Plot of a Bayesian exponential-smoothing fit
#'
#' Draws the series with its fitted values (see [fitted.bayes_ets()]) and,
#' below, the posterior densities of the smoothing parameters and of the
#' error standard deviation `sigma` of the structure with the highest
#' weight.
#'
#' @param x A [bayes_ets()] fit.
#' @param main Title of the top panel.
#' @param ... Passed to [graphics::plot()] for the top panel.
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' plot(bayes_ets(log(UKgas)))
#' @export
plot.bayes_ets <- function(x, main = NULL, ...) {
  model <- best_model(x)
  if (is.null(main)) main <- method_label(x)
  names <- colnames(model$params)
  panels <- length(names) + 1L
  old <- graphics::par(mar = c(4, 4, 2, 1))
  on.exit({
    graphics::par(old)
    graphics::layout(1)
  })
  graphics::layout(rbind(rep(1L, panels), 1L + seq_len(panels)), heights = c(3, 2))
  graphics::plot(x$x, main = main, xlab = "", ylab = "", ...)
  graphics::lines(fitted(x), col = "#C0392B")
  graphics::legend("topleft", c("data", "fitted"), col = c("black", "#C0392B"),
                   lty = 1, bty = "n")
  for (name in names) {
    values <- model$params[, name]
    if (diff(range(values)) == 0) {
      point_mass(values[1], name)
    } else {
      graphics::plot(weighted_density(values, model$weights), main = name,
                     xlab = "", ylab = "")
    }
  }
  if (!any(model$sigma_sum_squares > 0)) {
    point_mass(0, "sigma")
  } else {
    sigma <- sigma_density(model, x$df)
    graphics::plot(sigma$x * x$unit, sigma$y / x$unit, type = "l", main = "sigma",
                   xlab = "", ylab = "")
  }
  invisible(x)
}

# A posterior without spread (the fit of a constant series): a spike.
point_mass <- function(value, main) {
  graphics::plot(value, 1, type = "h", main = main, xlab = "", ylab = "")
}

# Kernel density of weighted draws, with the normal reference bandwidth of
# their weighted spread and effective size, drawn over the central 99.8% of
# their weight and within the range of the draws.
weighted_density <- function(values, weights) {
  center <- sum(weights * values)
  spread <- sqrt(sum(weights * (values - center)^2))
  bw <- 1.06 * max(spread, 1e-8) * effective_size(weights)^(-1 / 5)
  ends <- weighted_quantile(values, weights, c(0.001, 0.999)) + c(-bw, bw)
  stats::density(values, bw = bw, weights = weights,
                 from = max(ends[1], min(values)), to = min(ends[2], max(values)))
}

# Density of sigma: the mixture over the draws of the square roots of their
# inverse-gamma posteriors of sigma^2.
sigma_density <- function(model, df) {
  used <- model$weights > 0
  weights <- model$weights[used]
  rate <- model$sigma_sum_squares[used] / 2
  bounds <- sigma_summary(model, df, c(0.001, 0.999))
  sigma <- seq(bounds[["lower"]], bounds[["upper"]], length.out = 200)
  density <- vapply(sigma, function(s) {
    sum(weights * stats::dgamma(1 / s^2, df / 2, rate = rate)) * 2 / s^3
  }, 0)
  list(x = sigma, y = density)
}
