# The forecastable (invertible) region of the smoothing parameters. With the
# innovation form y[t] = w' x[t-1] + e[t], x[t] = F x[t-1] + g e[t], the
# states follow x[t] = D x[t-1] + g y[t] with D = F - g w': the one-step
# forecasts weigh the past through powers of D, and forecast anything only
# while no eigenvalue of D lies outside the unit circle. Outside it the
# design's columns grow as rho^n over a series of n values, and on a long
# series the marginal likelihood rises towards the point where the kernels
# refuse a draw, so the posterior piles against a numerical cliff.
#
# The characteristic polynomial of D is sparse. With the level and slope part
# A(z) = z^2 - (1 + phi - alpha - phi beta) z + phi (1 - alpha) (a level alone:
# z - (1 - alpha)) and its transition's C(z) = (z - 1)(z - phi) (a level
# alone: z - 1),
#   det(z I - D) = A(z) (z^m - 1) + gamma C(z)
# for a season of period m, and A(z) without one. A season always has the
# root z = 1 (shifting every seasonal state up and the level down changes no
# forecast), which the test leaves out:
#   P(z) = A(z) (1 + z + ... + z^(m - 1)) + gamma C(z) / (z - 1).
# (forecast::ets's admissible bounds take the same polynomial with its beta
# in the place of phi beta here.)

# Roots of modulus up to 1 + this count as on the unit circle: a fixed drift
# and a season keep roots at exactly 1, and a root this close grows the
# design by less than 1e-3 over 1e5 steps.
forecastable_tolerance <- 1e-8

# Whether each draw of `params` (one row per draw, the structure's columns)
# lies in the forecastable region of `structure`. Seasonal draws that
# surely_forecastable() accepts skip the recursion, which costs m^2 a draw.
# An undamped slope with its own gain is left to the recursion: with phi = 1
# and beta > 0, |B / A| passes 1 on the circle next to z = 1 and the bound
# accepts next to no draws.
forecastable <- function(params, structure) {
  bounded <- structure$seasonal && (!structure$trend || structure$damped || structure$drift)
  inside <- if (bounded) surely_forecastable(params, structure) else logical(nrow(params))
  rest <- which(!inside)
  if (length(rest)) {
    inside[rest] <- schur_stable(
      characteristic_coefficients(params[rest, , drop = FALSE], structure),
      1 + forecastable_tolerance
    )
  }
  inside
}

# A sufficient condition for a seasonal draw, at a cost independent of m.
# The roots of det(z I - D) = z^m A(z) - B(z), B = A - gamma C, solve
# z^m = w(z) = B(z) / A(z). With the roots of A inside the unit circle, w is
# analytic outside it and tends to 1 - gamma, so by the maximum principle
# |w| stays below its largest modulus on the circle; a root at |z| >= r needs
# |w(z)| = |z|^m >= r^m. Hence every root lies inside radius r as soon as
# r^(2m) |A|^2 - |B|^2 > 0 all around the circle, and with A and B of degree
# two at most that is a quadratic in cos(theta) to be positive on [-1, 1].
# It takes r halfway to the test's radius: what it accepts lies inside the
# radius by a margin that rounding of the recursion does not reach. A fixed
# drift shares the factor z - 1 of A and C, and is the structure without a
# slope once it is cancelled.
surely_forecastable <- function(params, structure) {
  smoothing <- draw_parameters(params, structure)
  alpha <- smoothing$alpha
  # Columns as long as the draws, none dropped when there are none.
  ones <- rep(1, nrow(params))
  slope <- structure$trend && !structure$drift
  if (slope) {
    phi <- smoothing$phi
    a <- cbind(phi * (1 - alpha), -(1 + phi - alpha - phi * smoothing$beta), ones)
    c <- cbind(phi, -(1 + phi), ones)
    a_stable <- abs(a[, 1]) < 1 & abs(a[, 2]) < 1 + a[, 1]
  } else {
    a <- cbind(alpha - 1, ones, 0 * ones)
    c <- cbind(-ones, ones, 0 * ones)
    a_stable <- abs(a[, 1]) < 1
  }
  b <- a - smoothing$gamma * c
  growth <- (1 + forecastable_tolerance / 2)^(2 * structure$period)
  # |p(e^(i theta))|^2 = q0 + q1 x + q2 x^2 at x = cos(theta), for p of
  # degree two with ascending coefficients (columns) p0, p1, p2.
  modulus <- function(p) {
    cbind(p[, 1]^2 + p[, 2]^2 + p[, 3]^2 - 2 * p[, 1] * p[, 3],
          2 * p[, 2] * (p[, 1] + p[, 3]), 4 * p[, 1] * p[, 3])
  }
  gap <- growth * modulus(a) - modulus(b)
  ends <- pmin(gap[, 1] - gap[, 2] + gap[, 3], gap[, 1] + gap[, 2] + gap[, 3])
  # A quadratic opening upwards may dip below its ends between them.
  vertex <- -gap[, 2] / (2 * gap[, 3])
  dips <- gap[, 3] > 0 & abs(vertex) < 1
  lowest <- ifelse(dips, pmin(ends, gap[, 1] + gap[, 2] * vertex / 2), ends)
  sure <- a_stable & lowest > 0
  !is.na(sure) & sure
}

# The coefficients of P(z) of every draw (one row per draw, ascending
# powers): A(z) times the geometric sum of the season, then the gain's term.
characteristic_coefficients <- function(params, structure) {
  smoothing <- draw_parameters(params, structure)
  alpha <- smoothing$alpha
  phi <- smoothing$phi
  trend <- if (structure$trend) {
    cbind(phi * (1 - alpha), -(1 + phi - alpha - phi * smoothing$beta), 1)
  } else {
    cbind(-(1 - alpha), 1)
  }
  if (!structure$seasonal) return(trend)
  m <- structure$period
  degree <- ncol(trend) - 1L + m - 1L
  coefficients <- matrix(0, nrow(params), degree + 1L)
  for (i in seq_len(ncol(trend))) {
    columns <- i - 1L + seq_len(m)
    coefficients[, columns] <- coefficients[, columns] + trend[, i]
  }
  # gamma C(z) / (z - 1): gamma (z - phi) with a slope, gamma without.
  gamma <- smoothing$gamma
  if (structure$trend) {
    coefficients[, 1] <- coefficients[, 1] - gamma * phi
    coefficients[, 2] <- coefficients[, 2] + gamma
  } else {
    coefficients[, 1] <- coefficients[, 1] + gamma
  }
  coefficients
}

# Whether every root of each polynomial (rows of monic-able ascending
# coefficients) lies inside the circle of radius `radius`, by the Schur-Cohn
# recursion run over all rows at once: a polynomial q (monic, degree k) has
# its roots inside the unit circle exactly when |q(0)| < 1 and so has
# (q(z) - q(0) q*(z)) / (z (1 - q(0)^2)) of degree k - 1, q* being q with its
# coefficients reversed. A degree-k polynomial costs k^2 operations, no
# eigenvalues or roots. A row leaves the recursion at its first q(0) outside
# (-1, 1): draws outside the region mostly show it within their first steps.
schur_stable <- function(coefficients, radius = 1) {
  degree <- ncol(coefficients) - 1L
  q <- coefficients * rep(radius^(0:degree), each = nrow(coefficients))
  q <- q / q[, degree + 1L]
  stable <- !is.na(q[, 1])
  open <- which(stable)
  q <- q[open, , drop = FALSE]
  while (degree > 0L && length(open) > 0L) {
    k <- q[, 1]
    inside <- abs(k) < 1
    stable[open] <- stable[open] & inside
    # A row whose test is NA (a non-finite step) stays, as NA.
    leaving <- which(inside %in% FALSE)
    if (length(leaving) > 0L) {
      open <- open[-leaving]
      q <- q[-leaving, , drop = FALSE]
      k <- k[-leaving]
    }
    q <- (q[, 1L + seq_len(degree), drop = FALSE] - k * q[, degree:1, drop = FALSE]) /
      (1 - k^2)
    degree <- degree - 1L
  }
  stable
}
