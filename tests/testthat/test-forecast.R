test_that("forecasts of real series are close to forecast::ets and no narrower", {
  skip_if_not_installed("forecast")
  # For log AirPassengers the integrated likelihood prefers a moving seasonal
  # pattern (alpha near 0.4, gamma near 0.45) where forecast::ets estimates
  # alpha 0.7 and gamma 0, so beyond one step the two sets of intervals grow
  # at different rates; there only the one-step widths are compared.
  cases <- list(
    list(y = log(AirPassengers), model = "AAA", widths = 1),
    list(y = co2, model = "AAA", widths = 1:12),
    list(y = nottem, model = "ANA", widths = 1:12),
    list(y = log(UKgas), model = "AAA", widths = 1:12),
    list(y = Nile, model = "ANN", widths = 1:12)
  )
  for (case in cases) {
    set.seed(1)
    ours <- forecast(bayes_ets(case$y, model = case$model, lambda = NULL,
                                prior = ets_prior()), h = 12)
    peer_fit <- forecast::ets(case$y, model = case$model, damped = FALSE)
    peer <- forecast::forecast(peer_fit, h = 12, level = c(80, 95))
    spread <- mean(peer$upper[, 1] - peer$lower[, 1]) / (2 * stats::qnorm(0.9))
    expect_lt(mean(abs(ours$mean - peer$mean)), 0.5 * spread,
              label = paste(case$model, "point forecasts"))
    # Our error variance has n + prior df degrees of freedom where
    # forecast::ets divides by n minus its parameter count, hence the 3%.
    width_ratio <- (ours$upper - ours$lower) / (peer$upper - peer$lower)
    expect_gt(min(width_ratio[case$widths, ]), 0.97,
              label = paste(case$model, "interval widths"))
  }
})

test_that("quantiles solve the predictive mixture and match the intervals", {
  set.seed(5)
  fc <- forecast(bayes_ets(log(UKgas), lambda = NULL), h = 6, level = c(80, 95))
  probs <- c(0.01, 0.1, 0.5, 0.9, 0.99)
  q <- quantile(fc, probs)
  expect_equal(dim(q), c(6L, 5L))
  expect_equal(q[, 2], as.numeric(fc$lower[, "80%"]), ignore_attr = TRUE)
  expect_equal(q[, 4], as.numeric(fc$upper[, "80%"]), ignore_attr = TRUE)
  expect_equal(q[, 3], as.numeric(fc$mean), ignore_attr = TRUE)
  # The mixture's distribution function, summed in plain R, at each quantile.
  mix <- fc$distribution
  weight <- mix$weight / sum(mix$weight)
  for (h in c(1, 6)) {
    cdf <- vapply(q[h, ], function(value) {
      sum(weight * stats::pt((value - mix$location[, h]) / mix$scale[, h], mix$df))
    }, 0)
    expect_equal(unname(cdf), probs, tolerance = 1e-6)
  }
})

test_that("a Box-Cox fit back-transforms its quantiles exactly", {
  set.seed(2)
  on_log <- forecast(bayes_ets(log(AirPassengers), lambda = NULL), h = 12)
  set.seed(2)
  transformed <- forecast(bayes_ets(AirPassengers, lambda = 0), h = 12)
  expect_equal(as.numeric(transformed$mean), exp(as.numeric(on_log$mean)))
  expect_equal(unclass(transformed$lower), unclass(exp(on_log$lower)))
  expect_equal(quantile(transformed, 0.3), exp(quantile(on_log, 0.3)))
  expect_equal(as.numeric(transformed$x), as.numeric(AirPassengers))
})
