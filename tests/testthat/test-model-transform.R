test_that("lambda = \"auto\" picks Guerrero's parameter as forecast::BoxCox.lambda does", {
  skip_if_not_installed("forecast")
  for (series in list(AirPassengers, UKgas, co2, nottem, Nile, lynx)) {
    # optimize() stops within its own tolerance of a flat minimum, so spreads
    # that differ in their last bit move the parameter by about 1e-12.
    expect_equal(Quorvial:::guerrero_lambda(as.numeric(series), frequency(series)),
                 forecast::BoxCox.lambda(series, "guerrero", lower = 0, upper = 1),
                 tolerance = 1e-10)
  }
})

test_that("standardising works in a unit that keeps squares in range, exactly", {
  y <- c(3, 1, 4, 1, 5, 9, 2, 6)
  plain <- Quorvial:::standardise(y)
  expect_identical(plain$unit, 1)
  expect_identical(plain[c("center", "scale")], list(center = mean(y), scale = stats::sd(y)))
  for (factor in c(2^600, 2^-600, 2^-1000)) {
    extreme <- Quorvial:::standardise(factor * y)
    expect_identical(extreme$values, plain$values)
    expect_identical(c(extreme$center, extreme$scale), factor * c(plain$center, plain$scale))
    expect_true(extreme$unit != 1)
  }
})

test_that("the back-transformation cuts values beyond the range of Box-Cox, silently", {
  x <- c(-2, 0, 0.2, 0.3)
  for (lambda in c(0.5, 2, -0.5, -5)) {
    y <- c(0.5, 1, 3)
    expect_equal(Quorvial:::inverse_box_cox(Quorvial:::box_cox(y, lambda), lambda), y)
  }
  # Past -1/lambda = 0.2 for lambda = -5, below -1 for lambda = 1.
  expect_identical(Quorvial:::beyond_box_cox_range(x, -5), c(FALSE, FALSE, TRUE, TRUE))
  expect_identical(Quorvial:::beyond_box_cox_range(x, 1), c(TRUE, FALSE, FALSE, FALSE))
  expect_no_warning(out <- Quorvial:::inverse_box_cox(x, -5))
  expect_identical(out[3:4], c(Inf, Inf))
  expect_identical(Quorvial:::inverse_box_cox(x, 1)[1], 0)
  # Forecasts and fitted values that pass the limit, the quadrature points of
  # the predictive mean and a quantile at probability 0 warn no more.
  # (A sampler short of its effective sample size on this extreme
  # transformation is another matter, muffled here.)
  set.seed(12)
  expect_no_warning(withCallingHandlers(
    forecast(bayes_ets(AirPassengers, lambda = -5)),
    quorvial_short_of_ess = function(w) invokeRestart("muffleWarning")))
  set.seed(12)
  expect_no_warning(fc <- forecast(bayes_ets(Nile), h = 3, biasadj = TRUE))
  expect_no_warning(quantile(fc, 0))
})

test_that("lambda = \"auto\" and the forecasts follow any scaling of the series", {
  # Guerrero's criterion is the same for the series times any constant; its
  # sums must neither overflow (1e160, 1e200) nor underflow (1e-100).
  rel <- function(a, b) max(abs(a / b - 1))
  cases <- list(list(AirPassengers, 1e160), list(AirPassengers, 1e-100), list(Nile, 1e200))
  for (case in cases) {
    series <- case[[1]]
    factor <- case[[2]]
    label <- sprintf("%d values times %g", length(series), factor)
    set.seed(5)
    plain <- bayes_ets(series)
    set.seed(5)
    scaled <- bayes_ets(factor * series)
    expect_false(is.null(scaled$lambda), label = label)
    # The optimiser's path moves with the last digit of the scaled values.
    expect_equal(scaled$lambda, plain$lambda, tolerance = 1e-10, label = label)
    fc_plain <- forecast(plain, h = 12)
    fc_scaled <- forecast(scaled, h = 12)
    for (part in c("mean", "lower", "upper")) {
      expect_lt(rel(fc_scaled[[part]], factor * fc_plain[[part]]), 1e-8,
                label = paste(label, part))
    }
    expect_equal(as.numeric(logLik(scaled)),
                 as.numeric(logLik(plain)) - length(series) * log(factor),
                 tolerance = 1e-10, label = label)
  }
  for (factor in c(1e-300, 1e-100, 1e300)) {
    expect_equal(Quorvial:::guerrero_lambda(factor * as.numeric(Nile), 1),
                 Quorvial:::guerrero_lambda(as.numeric(Nile), 1), tolerance = 1e-10)
  }
})

test_that("a Box-Cox parameter within 1e-8 of 0 is the logarithm", {
  cases <- list(list(AirPassengers, 1e-14), list(AirPassengers, -5e-9), list(Nile, 1e-300))
  for (case in cases) {
    set.seed(8)
    log_fc <- forecast(bayes_ets(case[[1]], lambda = 0), h = 6)
    set.seed(8)
    fc <- forecast(bayes_ets(case[[1]], lambda = case[[2]]), h = 6)
    label <- sprintf("lambda = %g", case[[2]])
    expect_equal(fc$mean, log_fc$mean, tolerance = 1e-12, label = label)
    expect_equal(fc$upper, log_fc$upper, tolerance = 1e-12, label = label)
  }
})

test_that("explosive_bound() flags upper ends beyond 100 ranges of the data above its top", {
  # Range 20: the limit is 30 + 100 * 20.
  x <- c(10, 20, NA, 30)
  upper <- cbind(c(100, 2030, 2031, Inf), c(50, 60, 70, 80))
  expect_identical(Quorvial:::explosive_bound(upper, x), c(FALSE, FALSE, TRUE, TRUE))
  expect_identical(Quorvial:::explosive_bound(upper[, 1], x, multiple = 10), c(FALSE, TRUE, TRUE, TRUE))
  # lynx's long horizons reach millions against a largest value of 6991.
  set.seed(1)
  lynx_fc <- forecast(bayes_ets(lynx), h = 20)
  flagged <- Quorvial:::explosive_bound(lynx_fc$upper, lynx)
  expect_true(flagged[20])
  expect_false(flagged[1])
  set.seed(1)
  expect_false(any(Quorvial:::explosive_bound(forecast(bayes_ets(Nile))$upper, Nile)))
})

test_that("Guerrero's criterion over all blocks at once picks the blockwise one's parameter", {
  # The criterion written out block by block, with stats::sd().
  blockwise <- function(y, period) {
    n <- length(y)
    block <- max(2L, period)
    blocks <- n %/% block
    x <- matrix(y[(n - blocks * block + 1L):n], block, blocks)
    means <- apply(x, 2L, mean, na.rm = TRUE)
    sds <- apply(x, 2L, stats::sd, na.rm = TRUE)
    variation <- function(lambda) {
      ratios <- sds / means^(1 - lambda)
      stats::sd(ratios, na.rm = TRUE) / mean(ratios, na.rm = TRUE)
    }
    stats::optimize(variation, c(0, 1))$minimum
  }
  with_gaps <- as.numeric(UKgas)
  with_gaps[c(5, 6, 40)] <- NA
  one_left <- as.numeric(AirPassengers)
  one_left[2:12] <- NA
  cases <- list(AirPassengers = list(as.numeric(AirPassengers), 12),
                UKgas = list(as.numeric(UKgas), 4), lynx = list(as.numeric(lynx), 1),
                `UKgas with gaps` = list(with_gaps, 4),
                `a block of one value` = list(one_left, 12),
                `odd length` = list(as.numeric(Nile)[-1], 1),
                large = list(1e250 * as.numeric(nottem), 12))
  for (label in names(cases)) {
    case <- cases[[label]]
    scale <- Quorvial:::value_unit(max(case[[1]], na.rm = TRUE))
    expect_equal(Quorvial:::guerrero_lambda(case[[1]], case[[2]]),
                 blockwise(case[[1]] / scale, case[[2]]), tolerance = 1e-10, label = label)
  }
})

test_that("lambda = \"auto\" keeps the data's scale of a long season's series with zeros and cuts its forecasts at 0", {
  set.seed(3)
  positive <- 5 + abs(stats::rnorm(24 * 10))
  with_zeros <- replace(positive, seq(1, 240, by = 3), 0)
  cases <- list(
    list(y = with_zeros, period = 24, expected = 1),
    list(y = with_zeros, period = 48, expected = 1),
    list(y = with_zeros, period = 12, expected = NULL),
    list(y = replace(with_zeros, 5, -1), period = 24, expected = NULL),
    list(y = replace(with_zeros, 5, NA), period = 24, expected = 1),
    list(y = positive, period = 24, expected = Quorvial:::guerrero_lambda(positive, 24))
  )
  for (i in seq_along(cases)) {
    expect_identical(Quorvial:::auto_lambda(cases[[i]]$y, cases[[i]]$period),
                     cases[[i]]$expected, label = paste("case", i))
  }

  # Sunlight-like half-hours: 0 every night. Under lambda = 1 the fit is that
  # of the series itself (the same standardised values, no Jacobian), so at
  # the same seed its quantiles are the untransformed fit's cut at 0.
  half_hour <- seq_len(48 * 14) - 1
  bell <- pmax(0, cos(pi * (half_hour %% 48 - 24) / 26))
  set.seed(4)
  sunlight <- ts(round(800 * bell * exp(stats::rnorm(length(bell), 0, 0.2))), frequency = 48)
  quick <- list(prior_draws = 128, stage_draws = 128, max_stages = 3, keep = 60)
  set.seed(9)
  cut <- suppressWarnings(bayes_ets(sunlight, model = "ANA", period = 48, control = quick))
  set.seed(9)
  plain <- suppressWarnings(bayes_ets(sunlight, model = "ANA", period = 48, lambda = NULL,
                                      control = quick))
  expect_identical(cut$lambda, 1)
  probs <- c(0.025, 0.1, 0.5, 0.9, 0.975)
  expect_equal(quantile(forecast(cut, h = 48), probs),
               pmax(quantile(forecast(plain, h = 48), probs), 0), tolerance = 1e-8)
  night <- which(bell[length(bell) - 48 + seq_len(48)] == 0)
  expect_true(all(forecast(cut, h = 48)$lower[night, ] == 0))
  expect_true(any(forecast(plain, h = 48)$lower[night, ] < 0))
})
