test_that("lambda = \"auto\" picks Guerrero's parameter as forecast::BoxCox.lambda does", {
  skip_if_not_installed("forecast")
  for (series in list(AirPassengers, UKgas, co2, nottem, Nile, lynx)) {
    expect_equal(Quorvial:::guerrero_lambda(as.numeric(series), frequency(series)),
                 forecast::BoxCox.lambda(series, "guerrero", lower = 0, upper = 1),
                 tolerance = 1e-12)
  }
})
