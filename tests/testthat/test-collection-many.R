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
