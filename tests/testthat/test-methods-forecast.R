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
  components <- Quorvial:::mixture_components(mix$parts, 6)
  weight <- mix$weight / sum(mix$weight)
  for (h in c(1, 6)) {
    cdf <- vapply(q[h, ], function(value) {
      sum(weight * stats::pt((value - components$location[, h]) / components$scale[, h],
                             mix$df))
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

test_that("horizons in blocks give the forecasts of one block", {
  # The states are carried from block to block by the transition and the
  # shocks of the model: the quantiles must match those of a single call of
  # the predictive kernel, for a damped slope and a season.
  set.seed(8)
  fc <- forecast(bayes_ets(log(UKgas), model = "AAdA"), h = 30)
  probs <- c(0.025, 0.5, 0.9)
  blocked <- fc$distribution
  for (block in c(1, 7)) {
    blocked$block <- block
    expect_equal(quantile(blocked, probs),
                 quantile(fc$distribution, probs),
                 tolerance = 1e-7, label = paste("blocks of", block))
  }
})

test_that("forecasts of series near the limits of double precision are the rescaled ones", {
  set.seed(10)
  y <- 1 + 0.01 * stats::rnorm(100)
  set.seed(11)
  base <- forecast(bayes_ets(y, lambda = NULL), h = 5)
  base_sigma <- summary(base$model)$parameters$mean
  for (factor in c(1e300, 1e-160, 1e-300)) {
    set.seed(11)
    fit <- bayes_ets(factor * y, lambda = NULL)
    scaled <- forecast(fit, h = 5)
    # The interval ends are solved to 1e-8 of the mixture's scale.
    expect_equal(as.numeric(scaled$mean) / factor, as.numeric(base$mean),
                 tolerance = 1e-9, label = paste(factor, "mean"))
    expect_equal(unclass(scaled$upper) / factor, unclass(base$upper),
                 tolerance = 1e-9, label = paste(factor, "upper"))
    expect_equal(fit$log_evidence, base$model$log_evidence, tolerance = 1e-12)
    expect_equal(fit$log_jacobian, base$model$log_jacobian - length(y) * log(factor),
                 tolerance = 1e-12)
    rows <- summary(fit)$parameters
    sigma <- rows$parameter == "sigma"
    expect_equal(rows$mean[sigma] / factor, base_sigma[sigma], tolerance = 1e-12)
  }
  # Where Guerrero's power would lose the series' spread, "auto" uses none.
  expect_false(is.null(bayes_ets(y, model = "ANN")$lambda))
  expect_null(bayes_ets(1e-300 * y, model = "ANN")$lambda)
})

test_that("forecast() takes forecast.ets's fan, fractional levels and default horizons", {
  set.seed(7)
  fit <- bayes_ets(log(UKgas), model = c("ANN", "AAA"))
  fan <- forecast(fit, h = 3, fan = TRUE)
  expect_identical(fan$level, seq(51, 99, by = 3))
  expect_identical(colnames(fan$upper), paste0(seq(51, 99, by = 3), "%"))
  expect_equal(as.numeric(fan$upper[, "99%"]),
               as.numeric(quantile(fan, 0.995)), ignore_attr = TRUE)
  expect_identical(forecast(fit, h = 3, level = c(0.8, 0.95))$upper,
                   forecast(fit, h = 3, level = c(80, 95))$upper)
  expect_length(forecast(fit)$mean, 8L)
  expect_length(forecast(bayes_ets(log(UKgas), model = "ANN"))$mean, 10L)
  # A period longer than the series allows no seasonal structure.
  expect_length(forecast(bayes_ets(AirPassengers, period = 1e6))$mean, 10L)
})

test_that("forecast() refuses arguments it does not take, naming them", {
  set.seed(8)
  fit <- bayes_ets(Nile, model = "ANN")
  expect_error(forecast(fit, lvel = 90), "unknown argument to forecast(): `lvel`.",
               fixed = TRUE)
  expect_error(forecast(fit, h = 2, npaths = 10, innov = 1),
               "unknown arguments to forecast(): `npaths`, `innov`.", fixed = TRUE)
  expect_error(forecast(fit, 2, 90, FALSE, FALSE, 5), "`5`", fixed = TRUE)
})

test_that("biasadj gives the predictive mean, against brute-force Monte Carlo", {
  draws_from <- function(distribution, h, size) {
    components <- Quorvial:::mixture_components(distribution$parts, h)
    component <- sample.int(length(distribution$weight), size, replace = TRUE,
                            prob = distribution$weight)
    components$location[component, h] +
      components$scale[component, h] * stats::rt(size, distribution$df)
  }
  size <- 2e5
  for (lambda in list(NULL, 0, 0.5)) {
    set.seed(9)
    fit <- bayes_ets(AirPassengers, model = "AAA", lambda = lambda)
    median <- forecast(fit, h = 12)
    mean <- forecast(fit, h = 12, biasadj = TRUE)
    expect_identical(mean$upper, median$upper)
    for (h in c(1, 12)) {
      values <- draws_from(mean$distribution, h, size)
      if (!is.null(lambda)) values <- Quorvial:::inverse_box_cox(values, lambda)
      expect_lt(abs(mean$mean[h] - mean(values)), 4 * sd(values) / sqrt(size),
                label = sprintf("lambda %s, h = %d", format(lambda), h))
    }
    if (is.null(lambda)) {
      mix <- mean$distribution
      location <- Quorvial:::mixture_components(mix$parts, 12)$location
      expect_equal(as.numeric(mean$mean),
                   colSums(location * mix$weight) / sum(mix$weight))
    } else {
      # The back-transformation is convex here: the mean lies above the median.
      expect_true(all(mean$mean > median$mean))
    }
  }
  expect_error(forecast(fit, biasadj = NA), "`biasadj`")
})

test_that("quantile() names its rows by time, as the printed forecast does", {
  set.seed(31)
  fc <- forecast(bayes_ets(UKgas, model = "ANA", lambda = NULL), h = 3)
  expect_identical(rownames(quantile(fc, 0.5)), c("1987 Q1", "1987 Q2", "1987 Q3"))
  expect_identical(rownames(quantile(fc, 0.5)), rownames(as.data.frame(fc)))
})

test_that("the forecast package's arguments are read as it reads them", {
  set.seed(15)
  fit <- bayes_ets(Nile, model = "ANN", lambda = NULL)
  set.seed(16)
  full <- forecast(fit, h = 3)
  set.seed(16)
  points <- forecast(fit, h = 3, PI = FALSE)
  expect_identical(points$mean, full$mean)
  expect_null(points$lower)
  expect_null(points$upper)
  expect_identical(colnames(as.data.frame(points)), "Point Forecast")
  expect_identical(forecast(fit, h = 3, biasadj = NULL)$mean, full$mean)
  expect_identical(forecast(fit, h = 3, lambda = NULL)$mean, full$mean)
  expect_identical(predict(fit, n.ahead = 3)$mean, full$mean)
  cases <- list(
    list(quote(forecast(fit, lambda = 0)), "^`lambda` is the transformation the fit was made on \\(none\\)"),
    list(quote(forecast(fit, bootstrap = TRUE)), "^`bootstrap` is not offered"),
    list(quote(forecast(fit, PI = NA)), "^`PI` must be TRUE or FALSE")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})
