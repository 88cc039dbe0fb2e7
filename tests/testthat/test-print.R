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
