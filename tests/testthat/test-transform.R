test_that("lambda = \"auto\" picks Guerrero's parameter as forecast::BoxCox.lambda does", {
  skip_if_not_installed("forecast")
  for (series in list(AirPassengers, UKgas, co2, nottem, Nile, lynx)) {
    expect_equal(Quorvial:::guerrero_lambda(as.numeric(series), frequency(series)),
                 forecast::BoxCox.lambda(series, "guerrero", lower = 0, upper = 1),
                 tolerance = 1e-12)
  }
})

test_that("standardising works in a unit that keeps squares in range, exactly", {
  y <- c(3, 1, 4, 1, 5, 9, 2, 6)
  plain <- Quorvial:::standardise(y)
  expect_identical(plain$unit, 1)
  expect_identical(plain[c("center", "scale")], list(center = mean(y), scale = stats::sd(y)))
  for (factor in c(2^600, 2^-600, 2^-1000)) {
    extreme <- Quorvial:::standardise(factor * y)
    expect_identical(extreme$values, plain$values)
    expect_identical(c(extreme$center, extreme$scale), factor * c(plain$center, plain$scale))
    expect_true(extreme$unit != 1)
  }
})

test_that("the back-transformation warns where a forecast leaves the range of Box-Cox", {
  x <- c(-2, 0, 0.2, 0.3)
  for (lambda in c(0.5, 2, -0.5, -5)) {
    y <- c(0.5, 1, 3)
    expect_equal(Quorvial:::inverse_box_cox(Quorvial:::box_cox(y, lambda), lambda), y)
  }
  expect_warning(out <- Quorvial:::inverse_box_cox(x, -5),
                 "2 values on the transformed scale pass -1/lambda = 0.2, .* lambda = -5; they are set to Inf.")
  expect_identical(out[3:4], c(Inf, Inf))
  expect_warning(Quorvial:::inverse_box_cox(x, 1), "1 value .* it is set to 0.")
  set.seed(12)
  # Both the forecasts and the fitted values pass the limit here.
  warnings <- testthat::capture_warnings(forecast(bayes_ets(AirPassengers, lambda = -5)))
  expect_match(warnings, "beyond the range of the Box-Cox transformation with lambda = -5")
})
