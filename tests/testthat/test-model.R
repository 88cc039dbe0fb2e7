test_that("auto keeps to the structures that the series supports", {
  set.seed(3)
  cases <- list(
    list(y = stats::ts(rnorm(3), frequency = 12), models = "ANN"),
    list(y = stats::ts(cumsum(rnorm(20)), frequency = 12),
         models = c("ANN", "AAN", "AAdN")),
    list(y = stats::ts(rnorm(24), frequency = 12),
         models = c("ANN", "AAN", "AAdN", "ANA", "AAA", "AAdA")),
    list(y = rnorm(30), models = c("ANN", "AAN", "AAdN"))
  )
  for (case in cases) {
    fit <- bayes_ets(case$y)
    expect_setequal(names(fit$log_evidence), case$models)
    fc <- forecast(fit, h = 3)
    expect_true(all(is.finite(fc$lower) & is.finite(fc$upper)))
  }
})
