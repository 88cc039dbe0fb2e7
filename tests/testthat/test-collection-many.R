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

test_that("a failed series keeps its error and the others come back", {
  set.seed(2)
  expect_warning(
    many <- bayes_ets_many(list(nile = Nile, empty = numeric(0), short = 1:2),
                           h = 3, model = "ANN"),
    "2 of 3 series failed .*: empty \\(.*0 observed values.*\\); short \\(")
  expect_s3_class(many$nile, "bayes_ets_forecast")
  expect_s3_class(many$empty, "error")
  expect_match(conditionMessage(many$empty), "0 observed values")
  expect_s3_class(many$short, "error")
})

test_that("the same seed gives the same results under sequential and multisession plans", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  series <- list(a = Nile, b = log(UKgas), c = WWWusage)
  run <- function() {
    set.seed(3)
    fcs <- bayes_ets_many(series, h = 4, model = c("ANN", "AAN"))
    lapply(fcs, function(fc) list(fc$mean, fc$upper, fc$model$log_evidence))
  }
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  sequential <- run()
  future::plan(future::multisession, workers = 2)
  expect_identical(run(), sequential)
})

test_that("a multivariate ts or a data frame is a collection of its columns", {
  set.seed(20)
  columns <- cbind(a = cumsum(rnorm(30)), b = cumsum(rnorm(30)))
  run <- function(y) {
    set.seed(21)
    bayes_ets_many(y, h = 2, model = "ANN", pool = FALSE)
  }
  from_mts <- run(stats::ts(columns, start = 2001, frequency = 4))
  from_list <- run(list(a = stats::ts(columns[, "a"], start = 2001, frequency = 4),
                        b = stats::ts(columns[, "b"], start = 2001, frequency = 4)))
  expect_named(from_mts, c("a", "b"))
  expect_identical(from_mts$b$mean, from_list$b$mean)
  expect_named(run(as.data.frame(columns)), c("a", "b"))
  expect_error(bayes_ets_many(matrix(1:4)), "^`y` must be a non-empty list of series")
})

test_that("every pass over a collection advances one progress bar, labelled by pass", {
  skip_if_not_installed("progressr")
  set.seed(22)
  series <- replicate(3, cumsum(rnorm(30)), simplify = FALSE)
  # progressr reports outside interactive sessions only when enabled.
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  control <- list(prior_draws = 64L, stage_draws = 64L, keep = 50L)
  # Per setting: the passes, each one step per series.
  cases <- list(
    list(pool = FALSE, calibrate = FALSE, passes = "forecasts"),
    list(pool = FALSE, calibrate = TRUE, passes = c("calibration hold-out", "forecasts")),
    list(pool = TRUE, calibrate = FALSE,
         passes = c("fits", "hold-out check", "fits under learned priors", "forecasts"))
  )
  for (case in cases) {
    bars <- list()
    withCallingHandlers(
      bayes_ets_many(series, h = 2, model = "ANN", pool = case$pool,
                     calibrate = case$calibrate, control = control),
      progression = function(condition) {
        if (identical(condition$type, "initiate")) {
          bars[[length(bars) + 1L]] <<- list(steps = condition$steps, done = 0, passes = NULL)
        }
        if (identical(condition$type, "update")) {
          bar <- length(bars)
          bars[[bar]]$done <<- bars[[bar]]$done + condition$amount
          bars[[bar]]$passes <<- union(bars[[bar]]$passes, condition$message)
        }
      })
    label <- paste(names(case)[1:2], case[1:2], collapse = ", ")
    expect_length(bars, 1L)
    expect_equal(bars[[1]]$steps, 3 * length(case$passes), label = label)
    expect_equal(bars[[1]]$done, 3 * length(case$passes), label = label)
    expect_identical(bars[[1]]$passes, case$passes, label = label)
  }
})

test_that("a collection refuses text columns once and takes NaN as missing", {
  columns <- data.frame(a = as.numeric(Nile), b = as.character(Nile), c = factor(Nile))
  expect_no_warning(expect_error(bayes_ets_many(columns, h = 2, model = "ANN"),
                                 "`y` must hold numeric series only: `b`, `c` are not.",
                                 fixed = TRUE))
  expect_error(bayes_ets_many(list(Nile, letters)),
               "`y` must hold numeric series only: `2` is not.", fixed = TRUE)
  # A column of nothing observed fails as a series, not as a type.
  expect_warning(empty <- bayes_ets_many(data.frame(a = as.numeric(Nile), b = NA), h = 2,
                                         model = "ANN"),
                 "1 of 2 series failed")
  expect_match(conditionMessage(empty$b), "must be a numeric vector")
  gap <- function(missing) replace(as.numeric(Nile), 40:41, missing)
  run <- function(missing) {
    set.seed(23)
    bayes_ets_many(list(gap(missing)), h = 3, model = "ANN")[[1]]$mean
  }
  expect_identical(run(NaN), run(NA))
})

# Two short series and regressors for them, with three future rows.
regressor_collection <- function() {
  set.seed(30)
  n <- 30
  x <- cbind(promo = rbinom(n + 3, 1, 0.3), temp = rnorm(n + 3))
  list(y = list(a = ts(10 + cumsum(rnorm(n)) + 2 * x[1:n, 1] - x[1:n, 2], frequency = 4),
                b = ts(5 + cumsum(rnorm(n)) + 0.5 * x[1:n, 2])),
       past = x[1:n, ], future = x[n + 1:3, ])
}

test_that("a collection with regressors forecasts as its single fits at the same seed", {
  data <- regressor_collection()
  control <- list(prior_draws = 64L, stage_draws = 64L, keep = 50L)
  fourier <- list(period = 6, K = 1L)
  # Per case: the arguments of bayes_ets_many(), and per series those of its
  # single fit (`fit`) and forecast (`fc`).
  cases <- list(
    list(name = "regressors for one series, matched by name",
         many = list(y = data$y, h = 3, xreg = list(a = data$past),
                     new_xreg = list(a = data$future)),
         fit = list(list(xreg = data$past), list()),
         fc = list(list(h = 3, xreg = data$future), list(h = 3))),
    list(name = "regressors for both, by position, horizons from their rows",
         many = list(y = unname(data$y),
                     xreg = list(data$past[, "promo"], data$past[, "temp", drop = FALSE]),
                     new_xreg = list(data$future[, "promo"], data$future[2:3, "temp", drop = FALSE])),
         fit = list(list(xreg = data$past[, "promo"]),
                    list(xreg = data$past[, "temp", drop = FALSE])),
         fc = list(list(xreg = data$future[, "promo"]),
                   list(xreg = data$future[2:3, "temp", drop = FALSE]))),
    list(name = "Fourier terms for every series and regressors for one",
         many = list(y = data$y, h = 2, fourier = fourier,
                     xreg = list(b = as.data.frame(data$past)),
                     new_xreg = list(b = as.data.frame(data$future[1:2, ]))),
         fit = list(list(fourier = fourier),
                    list(fourier = fourier, xreg = as.data.frame(data$past))),
         fc = list(list(h = 2), list(h = 2, xreg = as.data.frame(data$future[1:2, ]))))
  )
  # bayes_ets_many() gives each series its own stream as future.apply does,
  # or, without it, fits them in turn.
  map <- if (requireNamespace("future.apply", quietly = TRUE)) {
    function(indices, fun) future.apply::future_lapply(indices, fun, future.seed = TRUE)
  } else {
    lapply
  }
  for (case in cases) {
    set.seed(31)
    many <- do.call(bayes_ets_many, c(case$many, list(model = "ANN", control = control)))
    set.seed(31)
    singles <- map(seq_along(data$y), function(index) {
      fit <- do.call(bayes_ets, c(list(data$y[[index]], model = "ANN", control = control),
                                  case$fit[[index]]))
      do.call(forecast, c(list(fit), case$fc[[index]]))
    })
    for (index in seq_along(singles)) {
      label <- sprintf("%s, series %d", case$name, index)
      expect_identical(many[[index]]$mean, singles[[index]]$mean, label = label)
      expect_identical(many[[index]]$lower, singles[[index]]$lower, label = label)
      expect_identical(many[[index]]$upper, singles[[index]]$upper, label = label)
      expect_identical(coef(many[[index]]$model), coef(singles[[index]]$model), label = label)
    }
  }
})

test_that("regressors that do not match their series are refused before any fit", {
  data <- regressor_collection()
  past <- list(a = data$past)
  future <- list(a = data$future)
  # Per case: the arguments of bayes_ets_many() and the start of its error.
  cases <- list(
    list(list(xreg = past),
         "`new_xreg` has no future values for series `a`, which has regressors in `xreg`."),
    list(list(xreg = past, new_xreg = future, h = 4),
         "`new_xreg$a` has 3 rows; `h` is 4 for series `a`."),
    list(list(xreg = list(a = data$past[-1, ]), new_xreg = future),
         "`xreg$a` has 29 rows; series `a` has 30 observations."),
    list(list(xreg = past, new_xreg = list(a = data$future[, 1])),
         "`new_xreg$a` has 1 columns; series `a` has 2 regressors in `xreg`."),
    list(list(xreg = list(c = data$past), new_xreg = list(c = data$future)),
         "`xreg` names series that `y` does not have: `c`."),
    list(list(xreg = past, new_xreg = list(a = data$future, b = data$future)),
         "`new_xreg$b` is given, but series `b` has no regressors in `xreg`."),
    list(list(new_xreg = future), "`new_xreg` is given, but `xreg` is not."),
    list(list(y = unname(data$y), xreg = list(data$past), new_xreg = list(data$future)),
         "`xreg` has 1 element; `y` has 2 series."),
    list(list(y = unname(data$y), xreg = list(NULL, data$past[1:3, ]), new_xreg = list(NULL, data$future)),
         "`xreg[[2]]` has 3 rows; series 2 has 30 observations."),
    list(list(xreg = as.data.frame(data$past)), "`xreg` must be a list with one element per series"),
    list(list(xreg = list(a = letters[1:30]), new_xreg = future),
         "`xreg$a` must be a numeric vector or matrix"),
    list(list(xreg = past, new_xreg = future, pool = TRUE),
         "`pool` = TRUE cannot be combined with regressors or Fourier terms"),
    list(list(fourier = list(period = 6, K = 1L), pool = TRUE),
         "`pool` = TRUE cannot be combined with regressors or Fourier terms"),
    list(list(xreg = past, new_xreg = future, calibrate = TRUE),
         "`calibrate` = TRUE cannot be combined with regressors or Fourier terms"),
    list(list(fourier = list(period = 2)), "`fourier` must be a list with `period`, numbers above 2")
  )
  defaults <- list(y = data$y, model = "ANN")
  for (case in cases) {
    arguments <- c(case[[1]], defaults[setdiff(names(defaults), names(case[[1]]))])
    expect_no_warning(expect_error(do.call(bayes_ets_many, arguments), case[[2]], fixed = TRUE,
                                   class = "quorvial_error"))
  }
})

test_that("a series whose regressors its fit refuses fails alone", {
  data <- regressor_collection()
  constant <- cbind(data$past, level = 1)
  set.seed(32)
  expect_warning(
    many <- bayes_ets_many(data$y, model = "ANN", xreg = list(a = constant),
                           new_xreg = list(a = cbind(data$future, level = 1))),
    "1 of 2 series failed .*: a \\(`xreg` has a constant column \\(level\\)")
  expect_s3_class(many$a, "error")
  expect_s3_class(many$b, "bayes_ets_forecast")
})
