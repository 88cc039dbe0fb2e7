# Randomised Halton points, and fast quantiles of the laws that the prior
# stage and the proposals map them through.

# Halton points stay this far inside (0, 1), where the logit is finite.
halton_margin <- 1e-12

# Randomised Halton points in (0, 1)^dim: a random permutation of the digits
# of every base at every digit position, then a random shift modulo 1. Both
# come from R's generator, so set.seed() fixes the points: first one uniform
# per digit value of every digit position of every base (bases in turn, digit
# positions in turn within a base), whose order within their digit position
# is its permutation (digit v goes to the index, less one, of the
# (v + 1)-th smallest of its uniforms), then the shifts of the bases.
halton_bases <- c(2L, 3L, 5L, 7L, 11L, 13L, 17L)
halton_points <- function(n, dim) {
  bases <- halton_bases[seq_len(dim)]
  n_digits <- halton_digits(n, bases)
  # One block of `base` keys per digit position; the order of the keys within
  # their block, less one, is that position's permutation of the digits.
  block_size <- rep(bases, n_digits)
  block_start <- rep(cumsum(block_size) - block_size, block_size)
  keys <- stats::runif(length(block_start))
  permuted <- order(block_start, keys) - block_start - 1
  shift <- stats::runif(dim)
  points <- vapply(seq_len(dim), function(j) {
    index <- halton_digit_index(n, j)
    permuted_digits <- permuted[index]
    dim(permuted_digits) <- dim(index)
    value <- permuted_digits %*% bases[j]^-seq_len(n_digits[j])
    (value + shift[j]) %% 1
  }, numeric(n), USE.NAMES = FALSE)
  points[points < halton_margin] <- halton_margin
  points[points > 1 - halton_margin] <- 1 - halton_margin
  dim(points) <- c(n, dim)
  points
}

# Digit positions of every base for indices up to n: two more than the
# largest index needs.
halton_digits <- function(n, bases) {
  ceiling(log(n + 1, bases)) + 2L
}

# Digit d (least significant first) of every index 1..n in the j-th base, as
# the position of that digit in the blocks of permuted digits (an n x digits
# matrix): digit value plus one, plus `base` per earlier digit position of
# the base, plus the blocks of the bases before it. The same few (n, j) recur
# in every fit, so they are computed once.
halton_digit_cache <- new.env(parent = emptyenv())
halton_digit_index <- function(n, j) {
  key <- paste(n, j)
  index <- halton_digit_cache[[key]]
  if (is.null(index)) {
    bases <- halton_bases[seq_len(j)]
    n_digits <- halton_digits(n, bases)
    base <- bases[j]
    earlier <- sum(bases[-j] * n_digits[-j])
    rest <- seq_len(n)
    index <- vapply(seq_len(n_digits[j]), function(digit) {
      value <- rest %/% base^(digit - 1) %% base
      as.integer(value + 1 + base * (digit - 1) + earlier)
    }, integer(n))
    dim(index) <- c(n, n_digits[j])
    halton_digit_cache[[key]] <- index
  }
  index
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
