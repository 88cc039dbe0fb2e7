# Three variants of one series that differ in transformation and prior, so
# that their predictive distributions on the data's scale differ in place,
# spread and shape.
combine_fixture <- function(h = 4) {
  y <- window(AirPassengers, end = c(1954, 12))
  settings <- list(list(lambda = NULL, prior = ets_prior()),
                   list(lambda = 0, prior = ets_prior(phi_range = c(0.5, 1))),
                   list(lambda = 0.5, prior = default_prior(12)))
  lapply(seq_along(settings), function(i) {
    set.seed(i)
    fit <- bayes_ets(y, lambda = settings[[i]]$lambda, prior = settings[[i]]$prior)
    forecast(fit, h = h)$distribution
  })
}

# The combined distribution function at y and horizon h, summed in plain R
# over every component of every variant after the variant's own Box-Cox
# transformation of y.
brute_cdf <- function(distributions, weights, y, h) {
  weights <- weights / sum(weights)
  sum(vapply(seq_along(distributions), function(v) {
    d <- distributions[[v]]
    components <- Quorvial:::mixture_components(d$parts, d$horizon)
    z <- if (is.null(d$lambda)) y else if (d$lambda == 0) log(y) else (y^d$lambda - 1) / d$lambda
    share <- d$weight / sum(d$weight)
    weights[v] * sum(share * stats::pt((z / d$unit - components$location[, h]) /
                                         components$scale[, h], d$df))
  }, 0))
}

test_that("the weighted mixture's quantiles solve its distribution function", {
  distributions <- combine_fixture()
  weights <- c(0.5, 0.3, 0.2)
  probs <- c(0.01, 0.1, 0.5, 0.9, 0.99)
  q <- Quorvial:::variant_mixture_quantiles(distributions, weights, probs)
  expect_equal(dim(q), c(4L, 5L))
  for (h in c(1, 4)) {
    brute <- vapply(probs, function(p) {
      stats::uniroot(function(y) brute_cdf(distributions, weights, y, h) - p,
                     c(100, 1000), tol = 1e-10)$root
    }, 0)
    expect_equal(q[h, ], brute, tolerance = 1e-8)
  }
  # The weights are normalised: only their ratios matter.
  expect_equal(Quorvial:::variant_mixture_quantiles(distributions, 10 * weights, probs), q)
})

test_that("one variant, or weights on one alone, give that variant's quantiles", {
  distributions <- combine_fixture()
  probs <- c(0.025, 0.5, 0.975)
  for (v in seq_along(distributions)) {
    alone <- quantile(distributions[[v]], probs)
    expect_identical(Quorvial:::variant_mixture_quantiles(distributions[v], 1, probs), alone)
    weights <- replace(numeric(3), v, 2)
    expect_identical(Quorvial:::variant_mixture_quantiles(distributions, weights, probs), alone)
  }
})

test_that("the combined log density and mean agree with the distribution function", {
  distributions <- combine_fixture()
  weights <- c(0.2, 0.5, 0.3)
  y <- c(250, 300, 320, 420)
  log_density <- Quorvial:::variant_mixture_log_density(distributions, weights, y)
  step <- 1e-3
  numeric_density <- vapply(seq_along(y), function(h) {
    (brute_cdf(distributions, weights, y[h] + step, h) -
       brute_cdf(distributions, weights, y[h] - step, h)) / (2 * step)
  }, 0)
  expect_equal(exp(log_density), numeric_density, tolerance = 1e-6)
  # A value the log variant cannot reach has no density there but keeps the
  # others' share.
  expect_equal(Quorvial:::variant_mixture_log_density(distributions[c(1, 2)], c(1, 1), rep(0, 4)),
               Quorvial:::variant_mixture_log_density(distributions[1], 1, rep(0, 4)) + log(1 / 2))
  # The mean of a positive value is the integral of 1 - F; no variant puts
  # any weight below 0 here.
  mean <- Quorvial:::variant_mixture_mean(distributions, weights)
  for (h in c(1, 4)) {
    survival <- function(values) {
      vapply(values, function(value) 1 - brute_cdf(distributions, weights, value, h), 0)
    }
    expect_equal(mean[h], stats::integrate(survival, 0, Inf, rel.tol = 1e-9)$value,
                 tolerance = 1e-5)
  }
})

test_that("stacking recovers the weights of the mixture the values come from", {
  set.seed(3)
  n <- 20000
  wide <- stats::runif(n) < 0.7
  values <- ifelse(wide, stats::rnorm(n, 0, 3), stats::rnorm(n, 0, 1))
  log_density <- cbind(narrow = stats::dnorm(values, 0, 1, log = TRUE),
                       wide = stats::dnorm(values, 0, 3, log = TRUE),
                       shifted = stats::dnorm(values, 4, 1, log = TRUE))
  weights <- Quorvial:::stacking_weights(log_density)
  # The maximum of the same objective by a general optimiser over the
  # simplex (weights as a softmax of two free logits).
  objective <- function(logits) {
    w <- exp(c(0, logits)) / sum(exp(c(0, logits)))
    -sum(log(exp(log_density) %*% w))
  }
  best <- stats::optim(c(0, 0), objective, control = list(reltol = 1e-15, maxit = 5000))$par
  expect_equal(unname(weights), exp(c(0, best)) / sum(exp(c(0, best))), tolerance = 1e-4)
  expect_equal(unname(weights[1:2]), c(0.3, 0.7), tolerance = 0.05)
  # Each value's weight counts: doubling the weight of the narrow ones moves
  # the weights as repeating them does.
  doubled <- Quorvial:::stacking_weights(log_density, ifelse(wide, 1, 2))
  repeated <- Quorvial:::stacking_weights(rbind(log_density, log_density[!wide, ]))
  expect_equal(doubled, repeated, tolerance = 1e-6)
})

test_that("combinations refuse weights and horizons that do not fit", {
  distributions <- combine_fixture(h = 2)
  cases <- list(
    list(weights = c(1, 1), message = "one per distribution"),
    list(weights = c(1, -1, 1), message = "non-negative"),
    list(weights = c(0, 0, 0), message = "not all zero")
  )
  for (case in cases) {
    expect_error(Quorvial:::variant_mixture_quantiles(distributions, case$weights, 0.5),
                 case$message)
  }
  longer <- combine_fixture(h = 3)[[1]]
  expect_error(Quorvial:::variant_mixture_quantiles(c(distributions, list(longer)), rep(1, 4), 0.5),
               "same horizons")
  expect_error(Quorvial:::variant_mixture_log_density(distributions, rep(1, 3), 1), "one number per horizon")
})

test_that("quantiles on the atom at 0 of a Box-Cox variant are found", {
  # A series falling towards 0: its lambda = 1 variant puts the lower
  # quantiles of the later horizons on 0 (every value below -1 on the
  # transformed scale), where the combined distribution function jumps.
  set.seed(4)
  y <- ts(pmax(2, seq(60, 8, length.out = 30) + stats::rnorm(30, 0, 3)))
  distributions <- lapply(list(NULL, 1), function(lambda) {
    set.seed(1)
    fit <- bayes_ets(y, model = "AAN", lambda = lambda, prior = ets_prior())
    suppressWarnings(forecast(fit, h = 8)$distribution)
  })
  probs <- c(0.025, 0.1, 0.5)
  q <- suppressWarnings(Quorvial:::variant_mixture_quantiles(distributions, c(0.5, 0.5), probs))
  expect_true(all(is.finite(q)))
  brute <- function(value, h) {
    d <- distributions
    components <- lapply(d, function(x) Quorvial:::mixture_components(x$parts, x$horizon))
    z <- list(value, if (value < 0) -Inf else value - 1)
    0.5 * sum(vapply(1:2, function(v) {
      share <- d[[v]]$weight / sum(d[[v]]$weight)
      sum(share * stats::pt((z[[v]] - components[[v]]$location[, h]) /
                              components[[v]]$scale[, h], d[[v]]$df))
    }, 0))
  }
  # At each quantile the distribution function reaches its probability, and
  # just below it does not.
  for (h in c(1, 8)) {
    for (k in seq_along(probs)) {
      expect_gte(brute(q[h, k], h), probs[k] - 1e-9)
      expect_lte(brute(q[h, k] - 1e-6 * max(1, abs(q[h, k])), h), probs[k] + 1e-9)
    }
  }
})
