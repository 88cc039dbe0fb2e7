# The coefficients' summaries against Monte Carlo draws of the posterior
# they describe: a kept draw by its weight, sigma^2 from its inverse-gamma
# posterior, then (final states, b) from their normal posterior.
coefficient_draws <- function(fit, model, size) {
  keep <- model$keep
  p <- model$structure$state_length
  k <- length(fit$regression$names)
  draw <- sample.int(length(keep$weight), size, replace = TRUE, prob = keep$weight)
  sigma <- sqrt(keep$sigma2[draw] * fit$df / stats::rchisq(size, fit$df))
  q <- nrow(keep$state_mean)
  values <- vapply(seq_len(size), function(i) {
    factor <- matrix(keep$state_factor[, , draw[i]], q)
    keep$state_mean[, draw[i]] + sigma[i] * drop(crossprod(factor, stats::rnorm(q)))
  }, numeric(q))
  t(values[p + seq_len(k), , drop = FALSE]) * rep(fit$unit / fit$regression$scale, each = size)
}

test_that("coef(), vcov(), summary() and tidy() give the coefficients' posterior", {
  set.seed(40)
  n <- 80
  x <- cbind(price = stats::rnorm(n), promo = stats::rbinom(n, 1, 0.4) * 5)
  y <- 50 + cumsum(stats::rnorm(n, sd = 0.5)) + x %*% c(-1.5, 0.8)
  fit <- bayes_ets(drop(y), model = "ANN", xreg = x, lambda = NULL)
  model <- fit$models$ANN
  draws <- coefficient_draws(fit, model, 40000)
  estimates <- coef(fit)[c("price", "promo")]
  expect_equal(unname(estimates), unname(colMeans(draws)), tolerance = 0.01)
  covariance <- vcov(fit)[c("price", "promo"), c("price", "promo")]
  expect_equal(unname(covariance), unname(stats::cov(draws)), tolerance = 0.05)
  expect_identical(colnames(vcov(fit)), names(coef(fit)))
  rows <- summary(fit, level = 90)$parameters
  rows <- rows[rows$parameter %in% c("price", "promo"), ]
  mc <- apply(draws, 2, stats::quantile, c(0.05, 0.95))
  expect_equal(unname(rbind(rows$lower, rows$upper)), unname(mc), tolerance = 0.01)
  tidied <- tidy(fit)
  tidied <- tidied[tidied$term %in% c("price", "promo"), ]
  expect_equal(tidied$std.error, unname(apply(draws, 2, stats::sd)), tolerance = 0.02)
  # The truth is inside the 90% intervals of this fit.
  expect_true(all(rows$lower < c(-1.5, 0.8) & c(-1.5, 0.8) < rows$upper))
})

test_that("logLik() counts the coefficients among the quantities integrated out", {
  set.seed(41)
  y <- cumsum(stats::rnorm(40))
  x <- cbind(a = stats::rnorm(40), b = stats::rnorm(40))
  with_x <- bayes_ets(y, model = "ANN", xreg = x, lambda = NULL)
  without <- bayes_ets(y, model = "ANN", lambda = NULL)
  expect_identical(attr(logLik(with_x), "df") - attr(logLik(without), "df"), 2L)
})
