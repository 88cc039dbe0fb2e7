# Forecasts combined over variants of a fit (transformations, priors): the
# predictive distribution is the weighted mixture, on the data's scale, of the
# variants' predictive mixtures, each of which keeps its own Box-Cox lambda,
# unit and degrees of freedom (class "variant_mixture", with the methods of
# R/dist-mixture.R). The weights are learned by stacking: those that
# maximise the summed log predictive density of held-out values.

# The mixture of horizons 1 to h over the variants `fits` (each a
# "bayes_ets" fit) with their `weights`, each variant's scales multiplied by
# a calibration's `factors`.
variant_mixture <- function(fits, weights, h, factors = NULL) {
  structure(list(variants = lapply(fits, predictive_mixture, h = h, factors = factors),
                 weights = weights, horizon = h),
            class = "variant_mixture")
}

#' @export
quantile.variant_mixture <- function(x, probs, ...) {
  variant_mixture_quantiles(x$variants, x$weights, probs)
}

# The variants' mixture is solved on the data's scale, where nothing is cut.
#' @export
forecast_quantiles.variant_mixture <- function(distribution, probs) {
  list(values = quantile(distribution, probs), clipped = 0L)
}

#' @export
mean.variant_mixture <- function(x, ...) variant_mixture_mean(x$variants, x$weights)

# A stack's distribution function is the weighted sum of its variants'.
#' @export
predictive_cdf.variant_mixture <- function(distribution, y, factors = 1) {
  Reduce(`+`, Map(function(variant, weight) weight * predictive_cdf(variant, y, factors),
                  distribution$variants, distribution$weights))
}

#' @export
predictive_log_density.variant_mixture <- function(distribution, y) {
  variant_mixture_log_density(distribution$variants, distribution$weights, y)
}

# The variants given a positive weight, with the weights normalised to sum 1.
# Every distribution must cover the same horizons.
combination_variants <- function(distributions, weights) {
  if (!is.list(distributions) || length(distributions) == 0L) {
    stop_arg("distributions", "must be a non-empty list of predictive mixtures.")
  }
  if (!is.numeric(weights) || length(weights) != length(distributions) ||
      anyNA(weights) || any(weights < 0) || !(sum(weights) > 0)) {
    stop_arg("weights", "must be non-negative numbers, one per distribution, not all zero.")
  }
  horizons <- vapply(distributions, function(d) as.integer(d$horizon), 0L)
  if (any(horizons != horizons[1])) {
    stop_arg("distributions", "must all cover the same horizons.")
  }
  kept <- weights > 0
  list(distributions = distributions[kept], weights = weights[kept] / sum(weights))
}

# Locations and scales of every component (columns) at every horizon (rows)
# of one predictive mixture, on the scale it is fitted on, with the
# component weights normalised.
variant_components <- function(distribution) {
  n <- length(distribution$weight)
  values <- by_blocks(distribution, 2L * n, function(location, scale, horizons) {
    cbind(t(location), t(scale))
  })
  list(location = values[, seq_len(n), drop = FALSE],
       scale = values[, n + seq_len(n), drop = FALSE],
       weight = distribution$weight / sum(distribution$weight),
       df = distribution$df, lambda = distribution$lambda,
       unit = distribution$unit)
}

# Distribution function of one variant at the data-scale values `y`, each
# at its horizon in `horizon`.
variant_cdf <- function(components, y, horizon) {
  z <- to_model_scale(components, y)
  out <- numeric(length(y))
  for (h in unique(horizon)) {
    at <- which(horizon == h)
    u <- outer(-components$location[h, ], z[at], `+`) / components$scale[h, ]
    out[at] <- colSums(components$weight * stats::pt(u, components$df))
  }
  out
}

# Log density of one variant at the data-scale values `y` (one per horizon):
# the fitted-scale mixture density times the back-transformation's Jacobian
# y^(lambda - 1) / unit; at a zero that a Box-Cox fit clips to, the log of
# its point mass there.
variant_log_density <- function(components, y) {
  mass <- at_clipped_zero(y, components$lambda)
  out <- t_mixture_log_values(to_model_scale(components, y), t(components$location),
                              t(components$scale), log(components$weight), components$df,
                              mass)
  dense <- is.finite(out) & !mass
  if (!is.null(components$lambda)) {
    out[dense] <- out[dense] + (components$lambda - 1) * log(y[dense])
  }
  out[dense] <- out[dense] - log(components$unit)
  out
}

# Width on the data's scale of one mixture scale unit at each horizon: the
# components' mean scale carried through the derivative of the
# back-transformation, y^(1 - lambda), at the median `center`.
data_scale_width <- function(components, center) {
  width <- colSums(t(components$scale) * components$weight) * components$unit
  if (is.null(components$lambda)) return(width)
  width * pmax(center, 0)^(1 - components$lambda)
}

# Quantiles (horizons x probs, on the data's scale) of the weighted mixture
# of the variants' predictive distributions `distributions` (each as
# forecast.bayes_ets() builds it, `fc$distribution`, with its own Box-Cox
# transformation, unit and degrees of freedom) with non-negative `weights`,
# normalised. Each root lies between the smallest and the largest of the
# variants' own quantiles; it is found there on the combined distribution
# function (the components' Student-t distribution functions at the Box-Cox
# transform of the candidate) by solve_bracketed(), to within 10^-8 of the
# variants' scale, as the quantiles of one mixture are.
variant_mixture_quantiles <- function(distributions, weights, probs) {
  variants <- combination_variants(distributions, weights)
  if (!is.numeric(probs) || length(probs) == 0L || anyNA(probs) ||
      any(probs < 0 | probs > 1)) {
    stop_arg("probs", "must hold probabilities between 0 and 1.")
  }
  distributions <- variants$distributions
  if (length(distributions) == 1L) return(quantile(distributions[[1]], probs))
  own <- lapply(distributions, quantile, probs = c(probs, 0.5))
  components <- lapply(distributions, variant_components)
  columns <- seq_along(probs)
  lower <- Reduce(pmin, lapply(own, function(q) q[, columns, drop = FALSE]))
  upper <- Reduce(pmax, lapply(own, function(q) q[, columns, drop = FALSE]))
  tolerance <- interval_tolerance * Reduce(pmin, Map(function(part, q) {
    data_scale_width(part, q[, length(probs) + 1L])
  }, components, own))
  # No finer than a few units in the last place of the values themselves,
  # which a bracket cannot shrink below.
  tolerance <- pmax(rep(tolerance, ncol(lower)),
                    4 * .Machine$double.eps * pmax(abs(lower), abs(upper)), na.rm = TRUE)
  target <- rep(probs, each = nrow(lower))
  horizon <- rep(seq_len(nrow(lower)), ncol(lower))
  cdf <- function(y, cells) {
    Reduce(`+`, Map(function(part, weight) weight * variant_cdf(part, y, horizon[cells]),
                    components, variants$weights))
  }
  # The weighted mean of the variants' quantiles is the first step.
  average <- Reduce(`+`, Map(function(q, weight) weight * q[, columns, drop = FALSE],
                             own, variants$weights))
  values <- solve_bracketed(cdf, target, as.numeric(lower) - tolerance,
                            as.numeric(upper) + tolerance, tolerance, as.numeric(average))
  # The root lies between the variants' own quantiles; the bracket's margin,
  # several units at levels near 2^53, must not carry it outside.
  matrix(pmin(pmax(values, as.numeric(lower), na.rm = TRUE), as.numeric(upper), na.rm = TRUE),
         nrow(lower))
}

# The values y where the increasing functions `cdf(y, cells)` (of the
# values at the cells `cells`) reach `target`, each within its bracket
# [lower, upper]
# to within `tolerance`, starting from `start`: regula falsi with the
# Pegasus rule (the value at an end kept twice in a row is scaled down, so
# the kept end moves too), and a bisection step wherever a step leaves its
# bracket or the last six steps did not halve it. Brackets the function
# does not straddle (the quantile sits on an end) are returned at that end.
solve_bracketed <- function(cdf, target, lower, upper, tolerance, start) {
  cells <- seq_along(target)
  # An end beyond double precision (a variant's quantile that overflowed)
  # starts at the other end and moves out by doubling steps until the
  # function straddles the target there or the end overflows again.
  for (side in c(-1, 1)) {
    end <- if (side > 0) upper else lower
    other <- if (side > 0) lower else upper
    outside <- which(!is.finite(end) & is.finite(other))
    step <- pmax(1, abs(other[outside]))
    while (length(outside)) {
      candidate <- other[outside] + side * step
      value <- cdf(candidate, outside) - target[outside]
      done <- !is.finite(candidate) | side * value >= 0
      end[outside[done]] <- candidate[done]
      outside <- outside[!done]
      step <- 2 * step[!done]
    }
    if (side > 0) upper <- end else lower <- end
  }
  low_value <- cdf(lower, cells) - target
  high_value <- cdf(upper, cells) - target
  result <- lower
  result[high_value <= 0] <- upper[high_value <= 0]
  open <- low_value < 0 & high_value > 0 & upper - lower > tolerance &
    is.finite(lower) & is.finite(upper)
  kept <- slow_steps <- integer(length(target))
  first <- TRUE
  while (any(open)) {
    index <- which(open)
    width <- upper[index] - lower[index]
    step <- if (first) start[index] else
      lower[index] - low_value[index] * width / (high_value[index] - low_value[index])
    first <- FALSE
    bisect <- !is.finite(step) | step <= lower[index] | step >= upper[index] |
      slow_steps[index] >= 6L
    step[bisect] <- lower[index][bisect] + width[bisect] / 2
    # A step within the tolerance of an end moves to that distance inside,
    # so that a step next to the root closes the bracket around it.
    margin <- pmin(tolerance[index], width / 4)
    step <- pmin(pmax(step, lower[index] + margin), upper[index] - margin)
    value <- cdf(step, index) - target[index]
    moves_low <- value <= 0
    previous <- ifelse(moves_low, low_value[index], high_value[index])
    lower[index[moves_low]] <- step[moves_low]
    low_value[index[moves_low]] <- value[moves_low]
    upper[index[!moves_low]] <- step[!moves_low]
    high_value[index[!moves_low]] <- value[!moves_low]
    # Pegasus: the value at the end that stayed shrinks by the ratio of the
    # new value to it and the previous value on the moved side.
    stayed_high <- moves_low & kept[index] == 1L
    stayed_low <- !moves_low & kept[index] == -1L
    high_value[index[stayed_high]] <- high_value[index[stayed_high]] *
      previous[stayed_high] / (previous[stayed_high] + value[stayed_high])
    low_value[index[stayed_low]] <- low_value[index[stayed_low]] *
      previous[stayed_low] / (previous[stayed_low] + value[stayed_low])
    kept[index] <- ifelse(moves_low, 1L, -1L)
    shrunk <- upper[index] - lower[index] <= width / 2
    slow_steps[index] <- ifelse(shrunk, 0L, slow_steps[index] + 1L)
    result[index] <- step
    open[index] <- value != 0 & upper[index] - lower[index] > tolerance[index]
    # A bracket closed by its width returns its upper end, where the
    # function has reached the target: the smallest such value to within
    # the tolerance, also where the function jumps past the target (an atom).
    closed <- index[!open[index] & value != 0]
    result[closed] <- upper[closed]
  }
  result
}

# Log density of the observed values `y` (one per horizon, NA where
# unobserved) under the weighted mixture of the variants, on the data's scale.
variant_mixture_log_density <- function(distributions, weights, y) {
  variants <- combination_variants(distributions, weights)
  if (!is.numeric(y) || length(y) != variants$distributions[[1]]$horizon) {
    stop_arg("y", "must hold one number per horizon.")
  }
  densities <- vapply(variants$distributions, function(distribution) {
    variant_log_density(variant_components(distribution), as.numeric(y))
  }, numeric(length(y)))
  densities <- matrix(densities, length(y))
  row_log_sum_exp(sweep(densities, 2, log(variants$weights), `+`))
}

# Predictive mean of every horizon on the data's scale under the weighted
# mixture of the variants: the weighted mean of their means (as `biasadj` of
# forecast.bayes_ets() takes them).
variant_mixture_mean <- function(distributions, weights) {
  variants <- combination_variants(distributions, weights)
  means <- vapply(variants$distributions, mean,
                  numeric(variants$distributions[[1]]$horizon))
  as.numeric(matrix(means, ncol = length(variants$weights)) %*% variants$weights)
}

# Stacking weights: the point of the simplex that maximises
# sum_i w_i log(sum_v weight_v exp(log_density[i, v])), the summed log
# predictive density of held-out values (rows) under the weighted mixture of
# the variants (columns), each value counted with `observation_weight`.
# The objective is concave; EM steps never lower it and shrink the weight of
# a variant that does not help geometrically, so they run until no weight
# moves by more than `tolerance`. Rows where a variant's density is not
# finite take no part.
stacking_weights <- function(log_density, observation_weight = rep(1, nrow(log_density)),
                             iterations = 100000L, tolerance = 1e-9) {
  usable <- rowSums(!is.finite(log_density)) == 0L
  log_density <- log_density[usable, , drop = FALSE]
  observation_weight <- observation_weight[usable] / sum(observation_weight[usable])
  # Densities relative to each row's largest, so no row underflows.
  relative <- exp(log_density - apply(log_density, 1, max))
  weights <- rep(1 / ncol(log_density), ncol(log_density))
  for (iteration in seq_len(iterations)) {
    mixed <- as.numeric(relative %*% weights)
    updated <- weights * colSums(observation_weight * relative / mixed)
    updated <- updated / sum(updated)
    converged <- max(abs(updated - weights)) < tolerance
    weights <- updated
    if (converged) break
  }
  stats::setNames(weights, colnames(log_density))
}
