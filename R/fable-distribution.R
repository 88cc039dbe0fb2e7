# The forecasts of the fable model as distributions of the distributional
# package: per horizon the compact form of the predictive mixture
# (R/dist-compact.R) or the full mixture of Student-t components, transformed
# back under the fit's Box-Cox lambda.
#
# Each distribution keeps a reference to the package's namespace, so a
# forecast saved and read in another session loads the package, and with it
# these methods, instead of falling back on distributional's defaults.

# The distributions of the horizons `future` of the predictive mixture
# `mixture`: "compact" or "full".
fable_distributions <- function(mixture, future, distribution) {
  forecasts <- if (distribution == "compact") {
    compact_distributions(compact_mixture(mixture), future)
  } else {
    student_t_mixture(mixture, future)
  }
  lambda <- mixture$lambda
  if (is.null(lambda)) return(forecasts)
  # Values below the range of the transformation map to -Inf, where the
  # distribution function is 0 and the density 0, as for fable's own
  # transformed distributions; NA stays NA.
  distributional::dist_transformed(forecasts,
                                   function(x) inverse_box_cox(x, lambda),
                                   function(x) model_scale(x, lambda))
}

# Makes the compact mixture the distributional package's distributions, one
# per horizon (with `keep` the horizons kept, in order).
compact_distributions <- function(compact, keep = seq_along(compact$horizons)) {
  horizons <- compact$horizons[keep]
  distributional::new_dist(
    center = vapply(horizons, `[[`, 0, "center"),
    breaks = lapply(horizons, `[[`, "breaks"),
    values = lapply(horizons, `[[`, "values"),
    unit = compact$unit, df = compact$df, mean = compact$mean[keep] * compact$unit,
    variance = compact$variance[keep] * compact$unit^2, namespace = list(topenv()),
    class = "dist_compact_t_mixture"
  )
}

# The methods of the distributions made by compact_distributions(): each
# works on one horizon, whose quantiles are `unit` times its center plus the
# quantile function of R/dist-compact.R.

#' @export
quantile.dist_compact_t_mixture <- function(x, p, ...) {
  # One probability at a time, inside the panels and off the nodes, is how
  # fabletools' CRPS asks, a thousand times per distribution: the short way.
  if (length(p) == 1L && !is.na(p) && p > 0 && p < 1) {
    z <- stats::qt(p, x$df)
    breaks <- x$breaks
    last <- length(breaks)
    if (z > breaks[1L] && z < breaks[last]) {
      panel <- if (last == 2L) 1L else findInterval(z, breaks)
      s <- 2 * (z - breaks[panel]) / (breaks[panel + 1L] - breaks[panel]) - 1
      terms <- chebyshev_basis$weights / (s - chebyshev_basis$points)
      if (all(is.finite(terms))) {
        return(x$unit * (x$center + sum(terms * x$values[, panel]) / sum(terms)))
      }
    }
  }
  x$unit * (x$center + compact_quantile(x, x$df, p))
}

#' @exportS3Method distributional::cdf
cdf.dist_compact_t_mixture <- function(x, q, ...) {
  stats::pt(compact_z_of(x, q / x$unit - x$center), x$df)
}

#' @importFrom stats density
#' @export
density.dist_compact_t_mixture <- function(x, at, ...) {
  exp(compact_log_density_z(x, compact_z_of(x, at / x$unit - x$center), x$df)) / x$unit
}

#' @importFrom generics generate
#' @export
generate.dist_compact_t_mixture <- function(x, times, ...) {
  x$unit * (x$center + compact_quantile_z(x, stats::rt(times, x$df)))
}

#' @export
mean.dist_compact_t_mixture <- function(x, ...) x$mean

#' @exportS3Method distributional::variance
variance.dist_compact_t_mixture <- function(x, ...) x$variance

#' @export
format.dist_compact_t_mixture <- function(x, digits = 2, ...) {
  sprintf("t-mixture(%s, %s)", format(x$mean, digits = digits, ...),
          format(sqrt(x$variance), digits = digits, ...))
}

# Per horizon in `future`, the mixture of Student-t components of
# predictive_mixture(), in the data's units. Its quantiles come from the
# package's mixture quantiles and its variance is taken about its mean (see
# the methods below); everything else is distributional's.
student_t_mixture <- function(mixture, future) {
  components <- block_location_scale(mixture, mixture$parts, seq_len(max(future)))
  location <- components$location[, future, drop = FALSE] * mixture$unit
  scale <- components$scale[, future, drop = FALSE] * mixture$unit
  components <- lapply(seq_along(future), function(h) {
    unclass(distributional::dist_student_t(mixture$df, location[, h], scale[, h]))
  })
  distributional::new_dist(dist = components, w = list(mixture$weight / sum(mixture$weight)),
                           namespace = list(topenv()),
                           class = c("dist_student_t_mixture", "dist_mixture"))
}

#' @export
quantile.dist_student_t_mixture <- function(x, p, ...) {
  location <- vapply(x$dist, `[[`, 0, "mu")
  scale <- vapply(x$dist, `[[`, 0, "sigma")
  as.numeric(kernel_mixture_quantiles(x$w, matrix(location), matrix(scale),
                                      x$dist[[1]]$df, p, interval_tolerance, args = "p"))
}

# The variance about the mixture's mean: the spread of the locations around
# it plus the components' variances, which keeps its digits at any level.
#' @exportS3Method distributional::covariance
covariance.dist_student_t_mixture <- function(x, ...) {
  location <- vapply(x$dist, `[[`, 0, "mu")
  scale <- vapply(x$dist, `[[`, 0, "sigma")
  df <- x$dist[[1]]$df
  center <- sum(x$w * location)
  spread <- if (df > 2) df / (df - 2) else Inf
  sum(x$w * ((location - center)^2 + spread * scale^2))
}
