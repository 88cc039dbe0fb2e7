skip_if_not_installed("fabletools")
skip_if_not_installed("tsibble")
skip_if_not_installed("distributional")

# fabletools' sequential fits, for the seeded comparisons (see
# test-fable-model.R).
if ("package:future" %in% search()) detach("package:future")

quick <- list(prior_draws = 64, stage_draws = 64, max_stages = 2, min_ess = 20,
              keep = 40)

regression_data <- function() {
  set.seed(50)
  n <- 70
  x <- stats::rnorm(n)
  tsibble::tsibble(time = seq_len(n),
                   value = 5 + cumsum(stats::rnorm(n, sd = 0.3)) + 2 * x +
                     sin(2 * pi * seq_len(n) / 10),
                   x = x, index = time)
}

test_that("xreg() and fourier() give bayes_ets()'s fit and forecasts, future regressors read from new_data", {
  data <- regression_data()
  train <- data[1:60, ]
  test <- data[61:70, ]
  set.seed(51)
  direct <- bayes_ets(train$value, model = c("ANN", "AAdN"), lambda = NULL, control = quick,
                      xreg = cbind(x = train$x), fourier = list(period = 10, K = 2))
  expected <- forecast(direct, xreg = cbind(x = test$x), level = 90)
  set.seed(51)
  mable <- fabletools::model(
    train, fit = BAYES_ETS(value ~ xreg(x) + fourier(period = 10, K = 2) + trend(c("N", "Ad")) +
                             season("N"), control = quick))
  # The full mixture exactly, the compact form within its tolerance.
  for (route in c("full", "compact")) {
    fc <- fabletools::forecast(mable, new_data = test, distribution = route)
    hilo <- distributional::hilo(fc$value, 90)
    expect_equal(cbind(hilo$lower, hilo$upper),
                 cbind(as.numeric(expected$lower), as.numeric(expected$upper)),
                 tolerance = if (route == "full") 1e-10 else 1e-8, label = route)
  }
  expect_equal(coef(mable$fit[[1]]$fit$fit), coef(direct))
  expect_setequal(fabletools::tidy(mable)$term,
                  c("alpha", "beta", "phi", "sigma", "x", "S1-10", "C1-10", "S2-10", "C2-10"))
  # generate() draws simulate()'s paths with the same future regressors.
  set.seed(52)
  paths <- simulate(direct, nsim = 2, h = 10, xreg = cbind(x = test$x))
  set.seed(52)
  generated <- fabletools::generate(mable, new_data = test, times = 2)
  expect_equal(generated$.sim, as.numeric(paths))
  # Without them fabletools cannot evaluate xreg().
  expect_error(fabletools::forecast(mable, h = 3), "require extra variables")
})

test_that("components() adds the regression part to the kept draws' states, mixed as the fitted values", {
  data <- regression_data()
  set.seed(53)
  mable <- fabletools::model(data, fit = BAYES_ETS(value ~ xreg(x) + trend("N") + season("N"),
                                                   control = quick))
  fit <- mable$fit[[1]]$fit$fit
  parts <- fabletools::components(mable)
  keep <- fit$models[[1]]$keep
  weight <- keep$weight / sum(keep$weight)
  regressor <- fit$regression$values[, 1]
  # Each kept draw's level recursion on y - x b from its initial level.
  paths <- lapply(seq_along(weight), function(d) {
    part <- regressor * keep$initial_mean[2, d] * fit$unit
    level <- keep$initial_mean[1, d] * fit$unit
    levels <- numeric(nrow(data))
    for (t in seq_len(nrow(data))) {
      level <- level + keep$alpha[d] * (data$value[t] - part[t] - level)
      levels[t] <- level
    }
    cbind(levels, part)
  })
  mixed <- Reduce(`+`, Map(`*`, paths, weight))
  expect_equal(parts$level, mixed[, 1], tolerance = 1e-10)
  expect_equal(parts$xreg, mixed[, 2], tolerance = 1e-10)
  t <- 2:nrow(data)
  expect_equal(parts$value[t], parts$level[t - 1] + parts$xreg[t] + parts$remainder[t])
})

test_that("refit() keeps the regressors as the formula names them, evaluated on the new data", {
  data <- regression_data()
  set.seed(54)
  mable <- fabletools::model(data[1:50, ], fit = BAYES_ETS(value ~ xreg(x) + trend("N") + season("N"),
                                                           control = quick))
  refitted <- fabletools::refit(mable, data)
  fit <- refitted$fit[[1]]$fit$fit
  expect_identical(nobs(fit), 70L)
  expect_equal(fit$regression$values[, "x"], as.numeric(scale(data$x)), tolerance = 1e-12)
})
