test_that("forecasts work with forecast::accuracy and many series at once", {
  skip_if_not_installed("forecast")
  train <- window(log(UKgas), end = c(1984, 4))
  test <- window(log(UKgas), start = c(1985, 1))
  set.seed(4)
  fc <- forecast(bayes_ets(train), h = 8)
  scores <- forecast::accuracy(fc, test)
  expect_equal(rownames(scores), c("Training set", "Test set"))
  expect_lt(scores["Test set", "MAPE"], 5)

  run <- function() {
    set.seed(9)
    bayes_ets_many(list(gas = train, nile = Nile), h = c(4, 2), model = "ANN")
  }
  many <- run()
  expect_named(many, c("gas", "nile"))
  expect_equal(lengths(lapply(many, `[[`, "mean")), c(gas = 4, nile = 2))
  expect_identical(many, run())
})
