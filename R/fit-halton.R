# Halton points, and fast quantiles of the laws that the prior stage and the
# proposals map them through.

# Halton points stay this far inside (0, 1), where the logit is finite.
halton_margin <- 1e-12

# The points of a stage are a window of consecutive points of a long Halton
# sequence, from a start drawn from R's generator (a random-start Halton
# sequence), so set.seed() fixes them. Any run of consecutive points spreads
# about as evenly as the first ones, so a window is as even a design as
# freshly scrambled points; and what a fit computes from the points (the
# quantiles of the prior's Beta laws and of the proposals' normal and
# chi-squared laws, the log prior densities) is computed once per session
# over the whole sequence and looked up by the window. A sequence holds
# `halton_windows` windows of the size asked for, rounded up to a power of
# two, within `halton_max_points` unless two windows are longer; past
# `halton_max_tables` tables the session's cache starts again.
halton_bases <- c(2L, 3L, 5L, 7L, 11L, 13L, 17L)
halton_windows <- 16
halton_max_points <- 2^17
halton_max_tables <- 64
halton_tables <- new.env(parent = emptyenv())

# The length of the sequence that windows of `n` points are taken from.
halton_span <- function(n) {
  max(2 * n, min(halton_max_points, 2^ceiling(log2(halton_windows * n))))
}

# Points 1 to `span` of the generalised Halton sequence in the first `dim`
# bases: the radical inverses of the indices with every digit permuted by
# Faure's permutation of its base (faure_permutation()). The plain radical
# inverses of the larger bases run in lines across a window of a few hundred
# points (the first six points of bases 7 and 11 lie on one line); the
# permuted digits spread them. Kept inside (0, 1) by halton_margin.
halton_sequence <- function(span, dim) {
  index <- seq_len(span)
  points <- vapply(halton_bases[seq_len(dim)], function(base) {
    permutation <- faure_permutation(base)
    value <- numeric(span)
    rest <- index
    weight <- 1 / base
    while (any(rest > 0)) {
      value <- value + permutation[rest %% base + 1L] * weight
      rest <- rest %/% base
      weight <- weight / base
    }
    value
  }, numeric(span))
  dim(points) <- c(span, dim)
  points[] <- pmin(pmax(points, halton_margin), 1 - halton_margin)
  points
}

# Faure's permutation of the digits 0 to base - 1 (as a vector of their
# images): for an even base, twice the permutation of half the base, then
# that plus one; for an odd base, the permutation of the even base below
# with the middle digit inserted in the middle and the digits from it on
# moved up by one. It keeps 0 in place, so the digits of an index beyond its
# last add nothing.
faure_permutation <- function(base) {
  if (base == 2L) return(c(0L, 1L))
  if (base %% 2L == 0L) {
    half <- faure_permutation(base %/% 2L)
    return(c(2L * half, 2L * half + 1L))
  }
  middle <- (base - 1L) %/% 2L
  below <- faure_permutation(base - 1L)
  below <- below + (below >= middle)
  c(below[seq_len(middle)], middle, below[-seq_len(middle)])
}

# The rows of a window of `n` consecutive points of a sequence of `span`,
# at a start drawn from one uniform.
halton_window <- function(n, span) {
  floor(stats::runif(1) * (span - n + 1)) + seq_len(n)
}

# The session's table `key`, made by `make()` the first time it is asked for.
halton_table <- function(key, make) {
  table <- halton_tables[[key]]
  if (is.null(table)) {
    if (length(halton_tables) >= halton_max_tables) {
      rm(list = ls(halton_tables), envir = halton_tables)
    }
    table <- make()
    halton_tables[[key]] <- table
  }
  table
}

# Quantiles of the Beta distributions of the positions and of the
# chi-squared mixing variable of the proposals. R's qbeta() and qchisq()
# invert their distribution functions by iteration, a microsecond or two per
# value, more than a short series' kernels spend on a draw. Per shape, a
# table of the quantile function on a grid of logit(u), on a scale where it is
# smooth (the logit of a Beta quantile, the logarithm of a chi-squared one),
# with slopes from the density, gives a start by cubic Hermite interpolation
# within about 1e-6; one Halley step with R's distribution function from
# there lands within rounding of the quantile. In the upper half the step
# uses the upper tail, which keeps the precision of 1 - u; a Beta quantile
# there is one minus the lower quantile of the Beta with its shapes swapped,
# which keeps that of 1 - x.
quantile_grid_step <- 1 / 8
quantile_grid_limit <- 28
quantile_tables <- new.env(parent = emptyenv())

# Distribution function, quantile function (for the table), log density and
# its derivative, and the scale the table interpolates on with the log of its
# derivative, of Beta laws (shapes `a`, `b`, vectors alike) or chi-squared
# laws (degrees of freedom `a`).
quantile_family <- list(
  beta = list(
    cdf = function(x, a, b, lower) stats::pbeta(x, a, b, lower.tail = lower),
    quantile = function(u, a, b) stats::qbeta(u, a, b),
    log_norm = function(a, b) lbeta(a, b),
    log_density = function(x, a, b, log_norm) (a - 1) * log(x) + (b - 1) * log1p(-x) - log_norm,
    log_density_slope = function(x, a, b) (a - 1) / x - (b - 1) / (1 - x),
    to_scale = stats::qlogis, from_scale = stats::plogis,
    log_scale_slope = function(x) -log(x) - log1p(-x)),
  chisq = list(
    cdf = function(x, a, b, lower) stats::pchisq(x, a, lower.tail = lower),
    quantile = function(u, a, b) stats::qchisq(u, a),
    log_norm = function(a, b) a / 2 * log(2) + lgamma(a / 2),
    log_density = function(x, a, b, log_norm) (a / 2 - 1) * log(x) - x / 2 - log_norm,
    log_density_slope = function(x, a, b) (a / 2 - 1) / x - 0.5,
    to_scale = log, from_scale = exp,
    log_scale_slope = function(x) -log(x)))

# The table of a law: per grid cell, the coefficients of the cubic in the
# position w in [0, 1) within the cell that interpolates the quantiles on the
# scale with their slopes in logit(u) at both ends; built once per shape.
quantile_table <- function(family, a, b = NA) {
  key <- sprintf("%s %a %a", family, a, b)
  table <- quantile_tables[[key]]
  if (!is.null(table)) return(table)
  law <- quantile_family[[family]]
  grid <- seq(-quantile_grid_limit, quantile_grid_limit, by = quantile_grid_step)
  x <- law$quantile(stats::plogis(grid), a, b)
  value <- law$to_scale(x)
  slope <- quantile_grid_step *
    exp(stats::plogis(grid, log.p = TRUE) + stats::plogis(-grid, log.p = TRUE) -
          law$log_density(x, a, b, law$log_norm(a, b)) + law$log_scale_slope(x))
  cells <- seq_len(length(grid) - 1L)
  v0 <- value[cells]
  v1 <- value[cells + 1L]
  m0 <- slope[cells]
  m1 <- slope[cells + 1L]
  table <- rbind(v0, m0, 3 * (v1 - v0) - 2 * m0 - m1, 2 * (v0 - v1) + m0 + m1)
  quantile_tables[[key]] <- table
  table
}

# Quantiles at probabilities `u` (inside the table's range, as Halton points
# are) of the Beta(shape[1], shape[2]) law or the chi-squared law with
# `shape` degrees of freedom.
fast_quantile <- function(u, family, shape) {
  upper <- u > 0.5
  law <- quantile_family[[family]]
  table <- quantile_table(family, shape[1], shape[2])
  p <- u
  a <- rep(shape[1], length(u))
  b <- if (family == "beta") rep(shape[2], length(u)) else NA
  offset <- 0
  if (family == "beta") {
    # Above the median, one minus the lower quantile of the swapped shapes,
    # whose table follows the first one's.
    offset <- upper * (length(table) / 4)
    table <- c(table, quantile_table(family, shape[2], shape[1]))
    p[upper] <- 1 - u[upper]
    a[upper] <- shape[2]
    b[upper] <- shape[1]
  }
  position <- (stats::qlogis(p) + quantile_grid_limit) / quantile_grid_step
  cell <- floor(position)
  w <- position - cell
  first <- 4 * (cell + offset)
  scaled <- table[first + 1] + w * (table[first + 2] + w * (table[first + 3] +
                                                              w * table[first + 4]))
  x <- law$from_scale(scaled)
  # F(x) - p, from the upper tail where a chi-squared quantile lies above its
  # median; then one Halley step.
  if (family == "beta") {
    residual <- law$cdf(x, a, b, TRUE) - p
  } else {
    residual <- numeric(length(u))
    residual[!upper] <- law$cdf(x[!upper], a[1], b, TRUE) - p[!upper]
    residual[upper] <- (1 - p[upper]) - law$cdf(x[upper], a[1], b, FALSE)
  }
  newton <- residual / exp(law$log_density(x, a, b, law$log_norm(shape[1], shape[2])))
  x <- x - newton / (1 - newton * law$log_density_slope(x, a, b) / 2)
  if (family == "beta") x[upper] <- 1 - x[upper]
  x
}
