test_that("monthly and quarterly rows are labelled by real months and quarters", {
  for (frequency in c(12, 4)) {
    for (start in seq_len(frequency)) {
      for (n in c(1, 5, 11, 12, 13, 37, 100)) {
        time <- stats::time(stats::ts(numeric(n), start = c(1990, start),
                                      frequency = frequency))
        labels <- Quorvial:::format_times(time, frequency)
        period <- round(as.numeric(time) * frequency)
        expected <- if (frequency == 12) {
          paste(month.abb[period %% 12 + 1], period %/% 12)
        } else {
          paste(period %/% 4, paste0("Q", period %% 4 + 1))
        }
        expect_identical(labels, expected)
      }
    }
  }
  # Times that land a rounding error short of a whole year.
  expect_identical(Quorvial:::format_times(1991 - 1e-9, 12), "Jan 1991")
  expect_identical(Quorvial:::format_times(c(1990 + 11 / 12, 1991), 12),
                   c("Dec 1990", "Jan 1991"))
})

test_that("forecast tables print at any frequency", {
  set.seed(1)
  y <- stats::ts(10 + rnorm(100), frequency = 1440)
  fc <- forecast(bayes_ets(y, period = 1, model = "ANN"), h = 5)
  table <- as.data.frame(fc)
  expect_identical(dim(table), c(5L, 5L))
  expect_false(anyDuplicated(rownames(table)) > 0)
  expect_output(print(fc), "Point Forecast")
  expect_identical(Quorvial:::format_times(c(1990, 1991), 1), c("1990", "1991"))
  minutes <- Quorvial:::format_times(1 + 0:2879 / 1440, 1440)
  expect_false(anyDuplicated(minutes) > 0)
  expect_identical(minutes[1:3], c("1.0000", "1.0007", "1.0014"))
})

test_that("a forecast says once where its upper ends explode or its quantiles are cut", {
  set.seed(13)
  fc <- forecast(bayes_ets(lynx), h = 20)
  expect_true(length(fc$explosive) > 0)
  # Horizons flagged exactly where an upper end passes 100 ranges above the top.
  limit <- max(lynx) + 100 * diff(range(lynx))
  expect_identical(fc$explosive, which(apply(fc$upper > limit, 1, any)))
  expect_output(print(fc), "pass 100 times the range of the data above its largest value")
  quiet <- forecast(bayes_ets(Nile, lambda = NULL), h = 5)
  expect_identical(quiet$explosive, integer(0))
  expect_identical(quiet$clipped, 0L)
  expect_false(any(grepl("Box-Cox|100 times", capture.output(print(quiet)))))
  # A series near 0 under lambda = 1/2: lower ends past -1 / lambda are cut to
  # 0, counted and said, without a warning.
  set.seed(14)
  near_zero <- stats::ts(abs(rnorm(40, 0.3, 0.3)) + 1e-3)
  cut <- expect_silent(forecast(bayes_ets(near_zero, model = "ANN", lambda = 0.5), h = 6))
  expect_identical(cut$clipped, sum(cut$lower == 0) + sum(cut$mean == 0))
  expect_gt(cut$clipped, 0)
  expect_output(print(cut), "set to its limit")
})

test_that("cut quantiles are said to lie on the side of the range they pass", {
  # Past -1 / lambda is below the range for lambda > 0, above it for
  # lambda < 0, where the limit is Inf.
  set.seed(12)
  above <- forecast(bayes_ets(AirPassengers, lambda = -5), h = 24)
  expect_gt(above$clipped, 0)
  expect_identical(above$clipped, sum(is.infinite(c(above$upper, above$mean))))
  shown <- paste(capture.output(print(above)), collapse = " ")
  expect_match(shown, "lie above the range of the Box-Cox transformation (lambda -5)", fixed = TRUE)
  expect_match(shown, "set to its limit, Inf.", fixed = TRUE)
  set.seed(14)
  near_zero <- stats::ts(abs(rnorm(40, 0.3, 0.3)) + 1e-3)
  below <- forecast(bayes_ets(near_zero, model = "ANN", lambda = 0.5), h = 6)
  expect_match(paste(capture.output(print(below)), collapse = " "),
               "fall below the range of the Box-Cox transformation (lambda 0.5) and are set to its limit, 0.",
               fixed = TRUE)
})

test_that("print() says when the forecasts of a series that is never negative go below 0", {
  set.seed(15)
  counts <- stats::ts(rpois(48, 1.5), frequency = 12)
  cases <- list(
    list(y = counts, lambda = NULL, says = TRUE),
    list(y = counts + 1, lambda = 0, says = FALSE),
    list(y = Nile, lambda = NULL, says = FALSE),
    list(y = counts - 1, lambda = NULL, says = FALSE)
  )
  for (case in cases) {
    fc <- forecast(bayes_ets(case$y, model = "ANN", lambda = case$lambda), h = 4)
    negative <- sum(c(fc$mean, fc$lower, fc$upper) < 0)
    shown <- paste(capture.output(print(fc)), collapse = " ")
    says <- grepl("are negative, where the series never is", shown, fixed = TRUE)
    expect_identical(says, case$says)
    if (says) {
      expect_match(shown, sprintf("%d of the point forecasts and interval ends are negative",
                                  negative), fixed = TRUE)
      expect_match(shown, "0.5 for one with zeros; see ?bayes_ets", fixed = TRUE)
    }
  }
})

test_that("quantile() names its columns as stats::quantile() does", {
  set.seed(16)
  fc <- forecast(bayes_ets(Nile, model = "ANN"), h = 2)
  for (probs in list(c(1e-300, 1), c(0.025, 0.5, 0.975), 1 / 3, c(0, 0.999999, 1e-5))) {
    expect_identical(colnames(quantile(fc, probs)), names(stats::quantile(1, probs)))
  }
})
