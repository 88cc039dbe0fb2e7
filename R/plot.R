# Plots of forecasts: a fan chart in base graphics and a ggplot2 autoplot().

#' Fan chart of a forecast
#'
#' Draws the series and its forecast with a fan of central intervals from
#' 50% to 95% in base graphics; the darker the band, the narrower the
#' interval.
#'
#' @param x A forecast made by [forecast.bayes_ets()].
#' @param fan Levels of the fan, in percent.
#' @param main,xlab,ylab Titles.
#' @param ... Passed to [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' fc <- forecast(bayes_ets(log(AirPassengers), model = "AAA"), h = 24)
#' plot(fc)
#' plot(fc, fan = c(50, 80, 95))
#' @export
plot.bayes_ets_forecast <- function(x, fan = seq(50, 95, by = 5),
                                    main = x$method, xlab = "", ylab = "", ...) {
  fan <- sort(check_level(fan), decreasing = TRUE)
  tail <- (1 - fan / 100) / 2
  bounds <- mixture_quantiles(x$distribution, c(tail, 1 - tail))
  time <- as.numeric(stats::time(x$mean))
  n_fan <- length(fan)
  graphics::plot(x$x, xlim = range(stats::time(x$x), time),
                 ylim = range(x$x, bounds, finite = TRUE),
                 main = main, xlab = xlab, ylab = ylab, ...)
  shades <- grDevices::colorRampPalette(c("#D6E4F0", "#2B6A9E"))(n_fan)
  for (i in seq_len(n_fan)) {
    graphics::polygon(c(time, rev(time)),
                      c(bounds[, i], rev(bounds[, n_fan + i])),
                      col = shades[i], border = NA)
  }
  graphics::lines(time, as.numeric(x$mean), col = "#0B2F4F", lwd = 2)
  invisible(x)
}

#' Forecast plot with ggplot2
#'
#' The series, the point forecast and ribbons for the intervals of the
#' forecast. Needs the ggplot2 package.
#'
#' @param object A forecast made by [forecast.bayes_ets()].
#' @param ... Not used.
#' @return A ggplot object.
#' @examples
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   set.seed(1)
#'   fc <- forecast(bayes_ets(Nile, model = "ANN"), h = 10)
#'   ggplot2::autoplot(fc)
#' }
#' @exportS3Method ggplot2::autoplot
autoplot.bayes_ets_forecast <- function(object, ...) {
  if (!requireNamespace("ggplot2", quietly = TRUE)) {
    stop("autoplot() needs the ggplot2 package.", call. = FALSE)
  }
  history <- data.frame(time = as.numeric(stats::time(object$x)),
                        value = as.numeric(object$x))
  future <- as.numeric(stats::time(object$mean))
  level <- sort(object$level, decreasing = TRUE)
  bands <- do.call(rbind, lapply(seq_along(level), function(i) {
    column <- match(level[i], object$level)
    data.frame(time = future, lower = as.numeric(object$lower[, column]),
               upper = as.numeric(object$upper[, column]),
               level = factor(paste0(level[i], "%"), paste0(level, "%")))
  }))
  ggplot2::ggplot() +
    ggplot2::geom_ribbon(column_aes(x = "time", ymin = "lower",
                                    ymax = "upper", fill = "level"),
                         data = bands) +
    ggplot2::geom_line(column_aes(x = "time", y = "value"), data = history) +
    ggplot2::geom_line(column_aes(x = "time", y = "value"),
                       data = data.frame(time = future, value = as.numeric(object$mean)),
                       colour = "#0B2F4F", linewidth = 0.8) +
    ggplot2::scale_fill_manual(values = grDevices::colorRampPalette(
      c("#C6DBEF", "#4A89C0"))(length(level)), name = "Interval") +
    ggplot2::labs(title = object$method, x = NULL, y = NULL)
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
