test_that("fitted values mix the kept draws' one-step predictions, one definition everywhere", {
  gappy <- log(UKgas)
  gappy[c(5, 30, 31, 77)] <- NA
  for (y in list(log(UKgas), gappy)) {
    set.seed(1)
    fit <- bayes_ets(y, model = c("AAdA", "ANN"), lambda = NULL)
    # Plain R: each kept draw's recursion from its posterior mean initial
    # states, a missing value moving the states by the transition alone.
    expected <- 0
    for (i in seq_along(fit$models)) {
      model <- fit$models[[i]]
      keep <- model$keep
      runs <- vapply(seq_along(keep$weight), function(d) {
        reference_predictions(keep$initial_mean[, d] * fit$unit, keep$alpha[d],
                              keep$beta[d], keep$phi[d], keep$gamma[d],
                              model$structure$trend, model$structure$seasonal, y = fit$y)
      }, numeric(length(y)))
      expected <- expected + fit$model_weights[[i]] * as.numeric(runs %*% keep$weight)
    }
    expected <- expected / sum(fit$model_weights)
    expect_equal(as.numeric(fitted(fit)), expected, tolerance = 1e-10)

    fc <- forecast(fit, h = 4)
    augmented <- augment(fit)
    expect_identical(fc$fitted, fitted(fit))
    expect_identical(fc$residuals, residuals(fit))
    expect_identical(augmented$.fitted, as.numeric(fitted(fit)))
    expect_identical(augmented$.innov, as.numeric(residuals(fit)))
    expect_identical(stats::tsp(fitted(fit)), stats::tsp(y))
    expect_identical(is.na(residuals(fit)), is.na(y))
  }
})

test_that("residuals follow from the fitted values on either scale", {
  set.seed(2)
  fit <- bayes_ets(AirPassengers, model = "AAA", lambda = 0)
  fitted <- fitted(fit)
  expect_identical(stats::tsp(fitted), stats::tsp(AirPassengers))
  response <- residuals(fit, type = "response")
  innovation <- residuals(fit)
  expect_identical(stats::tsp(response), stats::tsp(AirPassengers))
  expect_equal(as.numeric(response), as.numeric(AirPassengers - fitted))
  expect_equal(as.numeric(innovation), as.numeric(log(AirPassengers) - log(fitted)))
  expect_identical(forecast(fit, h = 2)$fitted, fitted)
  # One-step errors of a sound fit: close to forecast::ets's on the same data.
  skip_if_not_installed("forecast")
  peer <- forecast::ets(AirPassengers, model = "AAA", lambda = 0)
  ratio <- sd(innovation[-(1:12)]) / sd(residuals(peer)[-(1:12)])
  expect_gt(ratio, 0.8)
  expect_lt(ratio, 1.25)
})
