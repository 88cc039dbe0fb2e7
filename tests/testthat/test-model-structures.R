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

test_that("structures need observed values for their states and the error variance", {
  quarterly <- stats::ts(rep(NA_real_, 24), frequency = 4)
  quarterly[c(1, 7, 12, 18, 24)] <- c(1, 3, 2, 5, 4)
  monthly <- stats::ts(rep(NA_real_, 30), frequency = 12)
  monthly[c(1, 5, 9, 14, 22, 30)] <- c(4, 2, 5, 3, 6, 4)
  for (y in list(quarterly, monthly)) {
    set.seed(9)
    fit <- bayes_ets(y, lambda = NULL)
    expect_gt(fit$df, 0)
    # Every structure kept leaves the error variance a degree of freedom.
    dims <- vapply(fit$models, function(m) m$structure$state_length - m$structure$seasonal, 0)
    expect_true(all(sum(!is.na(y)) > dims))
    fc <- forecast(fit, h = 2)
    expect_true(all(is.finite(c(fc$mean, fc$lower, fc$upper))))
    expect_true(all(is.finite(simulate(fit, 3, h = 2))))
    expect_s3_class(summary(fit), "summary.bayes_ets")
  }
  expect_error(bayes_ets(quarterly, model = "AAA"),
               "the series has 5 observed values; model AAA with period 4 needs at least 6 for its initial states and the error variance.",
               fixed = TRUE)
})

test_that("periods near the integer limit are counted without overflow", {
  for (period in c(2^30, 2^31 - 1)) {
    set.seed(10)
    fit <- expect_silent(bayes_ets(Nile, period = period, lambda = NULL))
    expect_false(any(vapply(fit$models, function(m) m$structure$seasonal, NA)))
    expect_error(bayes_ets(Nile, model = "ANA", period = period),
                 sprintf("model ANA with period %d needs at least %.0f.", period, 2 * period),
                 fixed = TRUE)
  }
  expect_silent(bayes_ets(stats::ts(as.numeric(Nile), frequency = 2^30), model = "ANN"))
})
