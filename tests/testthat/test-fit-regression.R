test_that("Fourier terms are forecast::fourier()'s columns, in and after the sample", {
  skip_if_not_installed("forecast")
  n <- 40
  h <- 9
  cases <- list(list(period = 7, K = 3), list(period = 365.25, K = 4),
                list(period = 12, K = 6), list(period = c(7, 30.5), K = c(2, 5)),
                list(period = c(4, 8), K = c(2, 4)))
  for (case in cases) {
    y <- if (length(case$period) == 1L) stats::ts(stats::rnorm(n), frequency = case$period)
         else forecast::msts(stats::rnorm(n), seasonal.periods = case$period)
    label <- paste(case$period, collapse = ",")
    expect_equal(Quorvial:::fourier_terms(case$period, case$K, seq_len(n)),
                 forecast::fourier(y, K = case$K), tolerance = 1e-12, label = label)
    expect_equal(Quorvial:::fourier_terms(case$period, case$K, n + seq_len(h)),
                 forecast::fourier(y, K = case$K, h = h), tolerance = 1e-12, label = label)
  }
})

test_that("the number of Fourier terms grows while the evidence improves", {
  evidence_of_K <- c(-50, -42, -40, -41, -30)
  fits <- list()
  fit_with <- function(fourier) {
    fits[[length(fits) + 1L]] <<- fourier$K
    list(evidence = c(ANN = evidence_of_K[fourier$K]), prior = ets_prior(), K = fourier$K)
  }
  chosen <- Quorvial:::choose_fourier(list(period = 365.25, K = NULL), fit_with)
  expect_identical(chosen$K, 3L)
  expect_identical(unlist(fits), 1:4)
  expect_identical(names(chosen$fourier_evidence), c("1", "2", "3", "4"))
})

test_that("an msts series takes its shortest period as the season, the others as Fourier terms", {
  skip_if_not_installed("forecast")
  y <- forecast::msts(stats::rnorm(100), seasonal.periods = c(30.5, 7))
  expect_identical(Quorvial:::regression_terms(y, NULL, NULL),
                   list(period = 7, fourier = list(period = 30.5, K = NULL)))
  given <- list(period = 30.5, K = 2)
  expect_identical(Quorvial:::regression_terms(y, NULL, given)$fourier,
                   list(period = 30.5, K = 2L))
})

test_that("regressors the fits cannot take are refused, naming the argument", {
  set.seed(3)
  y <- stats::rnorm(40)
  x <- matrix(stats::rnorm(80), 40, dimnames = list(NULL, c("a", "b")))
  gappy <- y
  gappy[7] <- NA
  with_missing <- x
  with_missing[3, 1] <- NA
  cases <- list(
    list(call = quote(bayes_ets(gappy, xreg = x)), message = "`y` has missing values"),
    list(call = quote(bayes_ets(y, xreg = with_missing)), message = "`xreg` must hold finite values"),
    list(call = quote(bayes_ets(y, xreg = x[-1, ])), message = "`xreg` has 39 rows; `y` has 40"),
    list(call = quote(bayes_ets(y, xreg = cbind(x, c = 1))), message = "constant column \\(c\\)"),
    list(call = quote(bayes_ets(y, xreg = "a")), message = "`xreg` must be a numeric"),
    list(call = quote(bayes_ets(y, xreg = x, lambda = "stack")), message = "`lambda` \"stack\" cannot"),
    list(call = quote(bayes_ets(y, fourier = list(period = 12, K = 7))), message = "`fourier\\$K` must"),
    list(call = quote(bayes_ets(y, fourier = list(K = 2))), message = "`fourier` must be a list"),
    list(call = quote(bayes_ets(y, model = "ANN", xreg = matrix(stats::rnorm(40 * 39), 40))),
         message = "`xreg` has 39 columns: with the states they leave no degree"))
  for (case in cases) {
    expect_error(eval(case$call), case$message, class = "quorvial_error",
                 label = deparse(case$call))
  }
})

test_that("forecasts of a fit with regressors need their future values, one row per horizon", {
  set.seed(4)
  x <- matrix(stats::rnorm(60), 30, dimnames = list(NULL, c("a", "b")))
  y <- cumsum(stats::rnorm(30)) + x %*% c(1, -1)
  fit <- bayes_ets(drop(y), model = "ANN", xreg = x, lambda = NULL)
  plain <- bayes_ets(drop(y), model = "ANN", lambda = NULL)
  future <- x[1:5, ]
  expect_length(forecast(fit, xreg = future)$mean, 5L)
  expect_output(print(fit), "with regressors a, b \\(coefficients in coef\\(\\) and summary\\(\\)\\)")
  cases <- list(
    list(call = quote(forecast(fit, h = 5)), message = "`xreg` is missing: the fit has regressors \\(a, b\\)"),
    list(call = quote(forecast(fit, xreg = future[, 1])), message = "`xreg` has 1 columns; the fit has 2"),
    list(call = quote(forecast(fit, h = 4, xreg = future)), message = "`xreg` has 5 rows; `h` is 4"),
    list(call = quote(forecast(plain, xreg = future)), message = "`xreg` is given, but the fit has no regressors"),
    list(call = quote(simulate(fit, h = 5)), message = "`xreg` is missing"))
  for (case in cases) {
    expect_error(eval(case$call), case$message, class = "quorvial_error",
                 label = deparse(case$call))
  }
})

test_that("sample paths with regressors have the forecasts' distribution", {
  set.seed(5)
  n <- 60
  x <- cbind(temp = stats::rnorm(n + 8))
  season <- rep(c(1, -1, 0.5, -0.5), length.out = n + 8)
  y <- stats::ts(cumsum(stats::rnorm(n, sd = 0.3)) + 2 * x[1:n] + season[1:n], frequency = 4)
  fit <- bayes_ets(y, model = "ANA", xreg = x[1:n, , drop = FALSE], lambda = NULL,
                   fourier = list(period = 9.5, K = 1))
  future <- x[n + 1:8, , drop = FALSE]
  fc <- forecast(fit, xreg = future, level = 80)
  paths <- simulate(fit, nsim = 20000, seed = 6, xreg = future)
  probs <- c(0.1, 0.5, 0.9)
  simulated <- t(apply(paths, 1, stats::quantile, probs))
  exact <- cbind(fc$lower, fc$mean, fc$upper)
  # The quantiles of 20000 paths are within a few of their standard errors.
  spread <- (fc$upper - fc$lower) / 2.56
  expect_lt(max(abs(simulated - exact) / as.numeric(spread)), 0.06)
})
