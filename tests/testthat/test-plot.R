test_that("the fan chart and autoplot() draw a forecast", {
  set.seed(6)
  fc <- forecast(bayes_ets(log(UKgas), model = "AAA"), h = 8)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fc), fc)
  skip_if_not_installed("ggplot2")
  built <- ggplot2::ggplot_build(ggplot2::autoplot(fc))
  ribbons <- built$data[[1]]
  expect_equal(sort(unique(ribbons$ymax)), sort(as.numeric(fc$upper)))
})

test_that("plot() draws the fit and the posteriors", {
  set.seed(12)
  fit <- bayes_ets(log(UKgas), model = "AAA")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fit), fit)
})
