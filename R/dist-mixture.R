# The predictive distribution of one fit: a mixture of Student-t components,
# one per kept draw of every structure, on the scale the models are fitted on
# and in units of the fit's `unit` (class "predictive_mixture"). Forecasts,
# calibration and the fable model ask it, as they ask the mixture over the
# variants of a stack (R/dist-variants.R) and the compact form
# (R/dist-compact.R), for the same things through the same generics:
# - quantile(): quantiles on the data's scale, horizons x probabilities;
# - mean(): the mean on the data's scale of every horizon;
# - predictive_cdf(): the distribution function at data-scale values, one per
#   horizon, with the scales multiplied by each of a set of factors (PITs);
# - predictive_log_density(): the log density at data-scale values;
# - forecast_quantiles(): the quantiles with the number of values set to the
#   limit of the back-transformation.

predictive_cdf <- function(distribution, y, factors = 1) UseMethod("predictive_cdf")
predictive_log_density <- function(distribution, y) UseMethod("predictive_log_density")
forecast_quantiles <- function(distribution, probs) UseMethod("forecast_quantiles")

# The predictive mixture of horizons 1 to h, its scales multiplied by a
# calibration's `factors` (one per horizon; NULL for none). Its locations and
# scales are formed a block of horizons at a time (see by_blocks()), so
# memory follows the number of components times `block`, not times h.
predictive_mixture <- function(object, h, factors = NULL) {
  parts <- Map(function(model, model_weight) {
    c(model$keep[c("state_mean", "state_factor", "alpha", "beta", "phi",
                   "gamma", "sigma2")],
      list(structure = model$structure, regression = object$future_regression,
           weight = model_weight * model$keep$weight))
  }, object$models, object$model_weights)
  n_components <- sum(vapply(parts, function(part) length(part$weight), 0L))
  # The regression's components are formed from the final states for all
  # horizons at once.
  block <- if (is.null(object$future_regression)) block_elements %/% n_components else h
  weight <- unlist(lapply(parts, `[[`, "weight"), use.names = FALSE)
  structure(list(parts = unname(parts), weight = weight, horizon = h,
                 block = max(1L, min(h, block)), df = object$df, lambda = object$lambda,
                 unit = object$unit, scale_factor = factors),
            class = "predictive_mixture")
}

# Elements of the location and scale matrices of one block of horizons.
block_elements <- 2^20

# Locations and scales of every component (rows) at the next `steps`
# horizons of each part, as the native routine gives them.
mixture_components <- function(parts, steps) {
  blocks <- lapply(parts, function(part) {
    if (!is.null(part$regression)) return(regression_components(part, steps))
    kernel_t_components(part$state_mean, part$state_factor, seq_along(part$weight),
                        part, part$structure$trend, part$structure$seasonal, steps,
                        args = "h")
  })
  list(location = do.call(rbind, lapply(blocks, `[[`, "location")),
       scale = do.call(rbind, lapply(blocks, `[[`, "scale")))
}

# The location and scale of every component (rows) at the `horizons` (one
# block, `parts` carried to its start): the one place where they are formed,
# so a term added to either (a calibration's factor here) reaches every
# quantile, mean, distribution function and density alike.
block_location_scale <- function(distribution, parts, horizons) {
  components <- mixture_components(parts, length(horizons))
  if (!is.null(distribution$scale_factor)) {
    components$scale <- components$scale *
      rep(distribution$scale_factor[horizons], each = nrow(components$scale))
  }
  components
}

# A part's state posteriors carried `steps` steps ahead (see
# advance_posterior()).
advance_part <- function(part, steps) {
  space <- state_space(part$structure,
                       kept_params(part, seq_along(part$weight), part$structure))
  moved <- advance_posterior(space, part$state_mean, part$state_factor, steps)
  part$state_mean <- moved$mean
  part$state_factor <- moved$factor
  part
}

# Applies `summarise(location, scale, horizons)` to the components of every
# block of horizons in turn, carrying the states from one block to the next,
# and stacks its results: a matrix of `columns` columns, one row per horizon.
by_blocks <- function(distribution, columns, summarise) {
  h <- distribution$horizon
  values <- matrix(0, h, columns)
  parts <- distribution$parts
  for (first in seq.int(1L, h, by = distribution$block)) {
    steps <- min(distribution$block, h - first + 1L)
    if (first > 1L) {
      parts <- lapply(parts, advance_part, steps = distribution$block)
    }
    horizons <- first - 1L + seq_len(steps)
    components <- block_location_scale(distribution, parts, horizons)
    values[horizons, ] <- summarise(components$location, components$scale, horizons)
  }
  values
}

# Tolerance of the interval ends, relative to the mixture's mean scale: far
# below any digit a forecast shows.
interval_tolerance <- 1e-8

# Quantiles on the scale the models are fitted on, in units of the fit's
# `unit`.
model_quantiles <- function(distribution, probs) {
  by_blocks(distribution, length(probs), function(location, scale, horizons) {
    # The fit of a constant series is a point mass at every horizon.
    if (!any(scale > 0)) return(matrix(location[1, ], ncol(location), length(probs)))
    kernel_mixture_quantiles(distribution$weight, location, scale, distribution$df,
                             probs, interval_tolerance, args = "h")
  })
}

#' @export
forecast_quantiles.predictive_mixture <- function(distribution, probs) {
  scaled <- model_quantiles(distribution, probs)
  list(values = to_data_scale(distribution, scaled),
       clipped = sum(beyond_box_cox_range(scaled * distribution$unit, distribution$lambda)))
}

#' @export
quantile.predictive_mixture <- function(x, probs, ...) {
  to_data_scale(x, model_quantiles(x, probs))
}

# Model-scale values (in units of `unit`) on the data's scale, and back.
# Data-scale values below the range of the Box-Cox transformation lie below
# every quantile, which the back-transformation maps to its limit or above:
# they map to -Inf; NA stays NA.
to_data_scale <- function(distribution, values) {
  matrix(inverse_box_cox(values * distribution$unit, distribution$lambda), nrow(values))
}

to_model_scale <- function(distribution, y) {
  model_scale(y, distribution$lambda) / distribution$unit
}

# Where a Box-Cox fit's back-transformation clips: the model-scale values
# below box_cox(0) all become 0, so its predictive distribution holds a
# point mass there, and a zero is scored by that mass, not by a density
# (whose Jacobian y^(lambda - 1) is infinite or zero at 0).
at_clipped_zero <- function(y, lambda) {
  if (is.null(lambda) || box_cox_power(lambda) <= 0) return(logical(length(y)))
  !is.na(y) & y == 0
}

# The log density at each model-scale value `z` (a vector, one per horizon,
# columns of `location` and `scale` the components' at that horizon) of the
# Student-t mixture with `log_weight`; where `mass` is set, the log
# probability at or below z instead.
t_mixture_log_values <- function(z, location, scale, log_weight, df, mass) {
  vapply(seq_along(z), function(k) {
    if (is.na(z[k])) return(NA_real_)
    if (z[k] == -Inf) return(-Inf)
    u <- (z[k] - location[, k]) / scale[, k]
    log_sum_exp(log_weight + if (mass[k]) stats::pt(u, df, log.p = TRUE)
                             else stats::dt(u, df, log = TRUE) - log(scale[, k]))
  }, 0)
}

model_scale <- function(y, lambda) {
  if (is.null(lambda)) return(y)
  inside <- which(if (box_cox_power(lambda) <= 0) y > 0 else y >= 0)
  z <- ifelse(is.na(y), NA_real_, -Inf)
  z[inside] <- box_cox(y[inside], lambda)
  z
}

# The components' 10^-6 tails are cut in the predictive mean of a Box-Cox
# fit, whose exact mean may be infinite; 64 Gauss-Legendre nodes integrate the
# smooth remainder to near double precision.
mean_tail <- 1e-6
mean_nodes <- 64L

#' @export
mean.predictive_mixture <- function(x, ...) {
  weight <- x$weight / sum(x$weight)
  unit <- x$unit
  lambda <- x$lambda
  if (!is.null(lambda)) quadrature <- truncated_t_quadrature(x$df)
  by_blocks(x, 1L, function(location, scale, horizons) {
    if (is.null(lambda)) return(colSums(location * weight) * unit)
    vapply(seq_len(ncol(location)), function(h) {
      values <- outer(location[, h], rep(1, mean_nodes)) +
        outer(scale[, h], quadrature$node)
      values <- matrix(inverse_box_cox(values * unit, lambda), nrow(values))
      sum(weight * (values %*% quadrature$weight))
    }, 0)
  })[, 1]
}

# Nodes and weights for the mean of a function of a standard Student-t cut to
# its central 1 - 2 * mean_tail: Gauss-Legendre (Golub-Welsch) on the cut
# range, weighted by the density and normalised to sum 1.
truncated_t_quadrature <- function(df) {
  k <- seq_len(mean_nodes - 1L)
  jacobi <- matrix(0, mean_nodes, mean_nodes)
  jacobi[cbind(k, k + 1L)] <- jacobi[cbind(k + 1L, k)] <- k / sqrt(4 * k^2 - 1)
  legendre <- eigen(jacobi, symmetric = TRUE)
  cut <- stats::qt(1 - mean_tail, df)
  node <- cut * legendre$values
  weight <- cut * 2 * legendre$vectors[1, ]^2 * stats::dt(node, df)
  list(node = node, weight = weight / sum(weight))
}

# The distribution function at `y` (one data-scale value per horizon) with
# the scales multiplied by each of `factors`: one row per horizon, one column
# per factor, NA where the value is.
#' @export
predictive_cdf.predictive_mixture <- function(distribution, y, factors = 1) {
  z <- to_model_scale(distribution, y)
  weight <- distribution$weight / sum(distribution$weight)
  by_blocks(distribution, length(factors), function(location, scale, horizons) {
    t(vapply(seq_along(horizons), function(i) {
      standard <- (z[horizons[i]] - location[, i]) / scale[, i]
      colSums(weight * stats::pt(outer(standard, 1 / factors), distribution$df))
    }, numeric(length(factors))))
  })
}

# The log density at `y` (one data-scale value per horizon): the
# model-scale mixture density times the back-transformation's Jacobian
# y^(lambda - 1) / unit; -Inf below the range of the transformation.
#' @export
predictive_log_density.predictive_mixture <- function(distribution, y) {
  variant_log_density(variant_components(distribution), y)
}
