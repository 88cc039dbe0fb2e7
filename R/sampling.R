# Importance sampling over the smoothing parameters.
#
# Draws live on an unconstrained scale z: z_alpha = logit(alpha) and, for the
# other parameters, the logit of their position inside their prior range
# (beta / alpha, gamma / (1 - alpha), (phi - lower) / (upper - lower)). Under
# the uniform prior on the region, alpha is Beta(1 + has_beta, 1 + has_gamma)
# and the three relative positions are independent uniforms, which gives the
# prior density on the z scale in closed form.

# Randomised Halton points in (0, 1)^dim: a random permutation of the digits
# of every base at every digit position, then a random shift modulo 1. Both
# come from R's generator, so set.seed() fixes the points.
halton_points <- function(n, dim) {
  bases <- c(2, 3, 5, 7, 11, 13, 17)[seq_len(dim)]
  points <- vapply(bases, function(base) {
    index <- seq_len(n)
    value <- numeric(n)
    weight <- 1 / base
    for (digit in seq_len(ceiling(log(n + 1, base)) + 2L)) {
      permutation <- sample.int(base) - 1
      value <- value + permutation[index %% base + 1] * weight
      index <- index %/% base
      weight <- weight / base
    }
    (value + stats::runif(1)) %% 1
  }, numeric(n))
  eps <- 1e-12
  matrix(pmin(pmax(points, eps), 1 - eps), n, dim)
}

# The smoothing parameters of a structure, in the column order of the kernels.
parameter_names <- function(structure) {
  c("alpha", if (structure$trend) "beta",
    if (structure$trend && structure$damped) "phi",
    if (structure$seasonal) "gamma")
}

alpha_shapes <- function(structure) {
  c(1 + structure$trend, 1 + structure$seasonal)
}

# Parameters, in the column order of the kernels, from the z scale.
z_to_params <- function(z, structure, phi_range) {
  names <- parameter_names(structure)
  position <- stats::plogis(z)
  colnames(position) <- names
  params <- position
  alpha <- position[, "alpha"]
  if ("beta" %in% names) params[, "beta"] <- position[, "beta"] * alpha
  if ("phi" %in% names) {
    params[, "phi"] <- phi_range[1] + position[, "phi"] * diff(phi_range)
  }
  if ("gamma" %in% names) params[, "gamma"] <- position[, "gamma"] * (1 - alpha)
  params
}

prior_draws_z <- function(n, structure) {
  unit <- halton_points(n, length(parameter_names(structure)))
  shapes <- alpha_shapes(structure)
  unit[, 1] <- stats::qbeta(unit[, 1], shapes[1], shapes[2])
  stats::qlogis(unit)
}

log_prior_z <- function(z, structure) {
  shapes <- alpha_shapes(structure)
  log_jacobian <- stats::plogis(z, log.p = TRUE) + stats::plogis(-z, log.p = TRUE)
  stats::dbeta(stats::plogis(z[, 1]), shapes[1], shapes[2], log = TRUE) +
    rowSums(log_jacobian)
}

# Multivariate Student-t proposal on the z scale: centre, upper Cholesky
# factor of the scale matrix and degrees of freedom. With enough effective
# draws it takes the weighted moments. When a few draws carry all the weight
# (a posterior much narrower than the draws so far) the moments say little
# about its shape; then the log posterior of the best draws is fitted by a
# quadratic in z, a Laplace approximation from the draws at hand.
fit_proposal <- function(z, log_weights, log_target, df) {
  k <- ncol(z)
  weights <- normalise_log_weights(log_weights)
  ess <- effective_size(weights)
  laplace <- if (ess < 10 * k) quadratic_fit(z, log_target)
  if (!is.null(laplace)) {
    center <- laplace$center
    spread <- 1.5 * laplace$cov + diag(1e-4, k)
  } else {
    center <- colSums(z * weights)
    # Few effective draws give a degenerate spread: keep the proposal wide
    # enough to find the rest of the posterior.
    floor_var <- if (ess < 2 * k + 2) 0.25 else 1e-4
    spread <- 1.5 * crossprod(sweep(z, 2, center) * sqrt(weights)) + diag(floor_var, k)
  }
  list(center = center, factor = chol(spread), df = df)
}

effective_size <- function(weights) 1 / sum(weights^2)

# Least-squares quadratic through the log posterior of the best draws, and
# from it one Newton step from the best draw. Directions where the fit is
# flat or convex (a posterior piled against the edge of the prior region, on
# the logit scale a long tail) get a curvature of at least 1, and the step
# is at most 3 standard deviations long, so the quadratic is trusted only
# near the draws that it was fitted to.
quadratic_fit <- function(z, log_target) {
  k <- ncol(z)
  pairs <- which(upper.tri(diag(k), diag = TRUE), arr.ind = TRUE)
  n_coef <- 1 + k + nrow(pairs)
  finite <- which(is.finite(log_target))
  if (length(finite) < 3 * n_coef) return(NULL)
  best <- finite[order(log_target[finite], decreasing = TRUE)]
  best <- best[seq_len(min(length(best), 10 * n_coef))]
  local <- z[best, , drop = FALSE]
  terms <- cbind(1, local, local[, pairs[, 1]] * local[, pairs[, 2]])
  coef <- qr.coef(qr(terms), log_target[best])
  if (anyNA(coef)) return(NULL)
  # log target ~ const + b'z - z' P z / 2.
  quadratic <- matrix(0, k, k)
  quadratic[pairs] <- coef[-seq_len(1 + k)]
  precision <- -(quadratic + t(quadratic))
  top <- local[1, ]
  gradient <- coef[1 + seq_len(k)] - as.numeric(precision %*% top)
  eigen_precision <- eigen(precision, symmetric = TRUE)
  curvature <- pmax(eigen_precision$values, 1)
  vectors <- eigen_precision$vectors
  step <- as.numeric(vectors %*% (crossprod(vectors, gradient) / curvature))
  step_size <- sqrt(sum(curvature * crossprod(vectors, step)^2))
  if (step_size > 3) step <- step * 3 / step_size
  list(center = top + step,
       cov = vectors %*% (t(vectors) / curvature))
}

proposal_draws <- function(n, proposal) {
  k <- length(proposal$center)
  unit <- halton_points(n, k + 1L)
  normal <- stats::qnorm(unit[, seq_len(k), drop = FALSE])
  mixing <- sqrt(stats::qchisq(unit[, k + 1L], proposal$df) / proposal$df)
  sweep((normal %*% proposal$factor) / mixing, 2, proposal$center, `+`)
}

log_proposal <- function(z, proposal) {
  k <- length(proposal$center)
  df <- proposal$df
  standard <- forwardsolve(t(proposal$factor), t(z) - proposal$center)
  distance <- colSums(standard^2)
  lgamma((df + k) / 2) - lgamma(df / 2) - k / 2 * log(df * pi) -
    sum(log(diag(proposal$factor))) - (df + k) / 2 * log1p(distance / df)
}

log_sum_exp <- function(x) {
  top <- max(x)
  if (!is.finite(top)) return(top)
  top + log(sum(exp(x - top)))
}

# log_sum_exp() of every row of a matrix at once.
row_log_sum_exp <- function(x) {
  top <- do.call(pmax, lapply(seq_len(ncol(x)), function(j) x[, j]))
  total <- top + log(rowSums(exp(x - top)))
  ifelse(is.finite(top), total, top)
}

normalise_log_weights <- function(log_weights) {
  weights <- exp(log_weights - max(log_weights))
  weights / sum(weights)
}

# Systematic resampling: `size` positions spread evenly over the cumulative
# weights with one random offset. Returns the distinct draws and their counts.
systematic_resample <- function(weights, size) {
  positions <- (stats::runif(1) + seq_len(size) - 1) / size
  chosen <- findInterval(positions, cumsum(weights), left.open = TRUE) + 1L
  chosen <- pmin(chosen, length(weights))
  counts <- tabulate(chosen, length(weights))
  keep <- which(counts > 0)
  list(index = keep, count = counts[keep])
}
