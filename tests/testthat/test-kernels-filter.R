# The residual filter is checked against the plain-R recursion of
# helper-models.R, one draw at a time, from initial states whose seasonal
# block is newest-first as the filter takes them.
reference_filter <- function(y, init_row, param_row, trend, seasonal, damped,
                             period) {
  param_row <- unname(param_row)
  m <- if (seasonal) period else 0
  x0 <- c(init_row[seq_len(1 + trend)], rev(init_row[1 + trend + seq_len(m)]))
  run <- reference_recursion(
    x0, alpha = param_row[1], beta = if (trend) param_row[2] else 0,
    phi = if (trend && damped) param_row[3] else 1,
    gamma = if (seasonal) param_row[2 + trend + (trend && damped)] else 0,
    trend = trend, seasonal = m > 0, y = y)
  list(rss = sum(run$errors^2), states = run$states, residuals = run$errors)
}

run_filter <- function(y, init_states, params, trend = FALSE, seasonal = FALSE,
                       damped = FALSE, period = 1L, residuals = TRUE) {
  Quorvial:::ets_residuals(y, trend, seasonal, damped, period, init_states,
                           params, residuals)
}

test_that("the filter matches a plain-R filter on all six settings", {
  set.seed(11)
  y <- 10 + cumsum(rnorm(13))
  draws <- 4
  period <- 4L
  for (k in seq_len(nrow(model_settings))) {
    s <- model_settings[k, ]
    params <- random_params(draws, s$trend, s$seasonal, s$damped)
    p <- 1 + s$trend + if (s$seasonal) period else 0
    init <- matrix(rnorm(draws * p), draws, p)
    init[, 1] <- init[, 1] + 10

    out <- run_filter(y, init, params, s$trend, s$seasonal, s$damped, period)
    expected <- lapply(seq_len(draws), function(d) {
      reference_filter(y, init[d, ], params[d, ], s$trend, s$seasonal,
                       s$damped, period)
    })

    label <- setting_label(s)
    expect_named(out, c("RSS", "states", "residuals"))
    expect_equal(out$RSS, matrix(vapply(expected, `[[`, 0, "rss")),
                 tolerance = 1e-12, label = label)
    expect_equal(out$states, do.call(rbind, lapply(expected, `[[`, "states")),
                 tolerance = 1e-12, label = label)
    expect_equal(out$residuals,
                 do.call(rbind, lapply(expected, `[[`, "residuals")),
                 tolerance = 1e-12, label = label)
  }
})

test_that("seasonal slots are used and returned in the right order", {
  # Level and season frozen (alpha = gamma = 0) so each residual shows which
  # seasonal slot its observation used.
  cases <- list(
    list(period = 1L, y = c(10, 20), init = c(0, 3),
         residuals = c(7, 17), states = c(0, 3)),
    # m = 2, next-use block (a, b) = (1, 2) is given newest-first as (2, 1).
    list(period = 2L, y = c(10, 20), init = c(0, 2, 1),
         residuals = c(9, 18), states = c(0, 1, 2)),
    list(period = 2L, y = 10, init = c(0, 2, 1),
         residuals = 9, states = c(0, 2, 1))
  )
  for (case in cases) {
    out <- run_filter(case$y, matrix(case$init, 1), matrix(0, 1, 2),
                      seasonal = TRUE, period = case$period)
    expect_identical(out$residuals, matrix(case$residuals, 1))
    expect_identical(out$states, matrix(case$states, 1))
  }

  # m = 1 with gamma > 0: the single slot is applied and updated every step.
  out <- run_filter(c(4, 5), matrix(c(0, 2), 1), matrix(c(0, 0.5), 1),
                    seasonal = TRUE, period = 1L)
  expect_identical(out$residuals, matrix(c(2, 2), 1))
  expect_identical(out$states, matrix(c(0, 4), 1))
})

test_that("a four-season row over two observations follows the worked order", {
  l0 <- 10; u <- c(1, 2, 3, 4)
  alpha <- 0.5; gamma <- 0.25
  y <- c(15, 11)
  out <- run_filter(y, matrix(c(l0, u), 1), matrix(c(alpha, gamma), 1),
                    seasonal = TRUE, period = 4L)

  e1 <- y[1] - (l0 + u[4])
  l1 <- l0 + alpha * e1
  e2 <- y[2] - (l1 + u[3])
  l2 <- l1 + alpha * e2
  expect_identical(out$residuals, matrix(c(e1, e2), 1))
  expect_identical(out$states,
                   matrix(c(l2, u[2], u[1], u[4] + gamma * e1,
                            u[3] + gamma * e2), 1))
})

test_that("no observations return the initial states in next-use order", {
  init <- matrix(c(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12), 2)
  out <- run_filter(numeric(0), init, matrix(0.3, 2, 3), trend = TRUE,
                    seasonal = TRUE, period = 3L)
  expect_identical(out$RSS, matrix(0, 2, 1))
  expect_identical(out$states, init[, c(1, 2, 5, 4, 3)])
  expect_identical(dim(out$residuals), c(2L, 0L))
})

test_that("no draws give results with no rows", {
  out <- run_filter(c(1, 2, 3), matrix(0, 0, 5), matrix(0, 0, 3),
                    trend = TRUE, seasonal = TRUE, period = 3L)
  expect_identical(out$RSS, matrix(0, 0, 1))
  expect_identical(dim(out$states), c(0L, 5L))
  expect_identical(dim(out$residuals), c(0L, 3L))
})

test_that("extra columns and unused settings change nothing", {
  set.seed(3)
  y <- rnorm(9)
  init <- matrix(rnorm(2 * 5), 2)
  params <- matrix(runif(2 * 4), 2)
  extra <- matrix(NaN, 2, 2)

  base <- run_filter(y, init, params, trend = TRUE, seasonal = TRUE,
                     period = 3L)
  expect_identical(dim(base$states), c(2L, 5L))
  expect_identical(
    run_filter(y, cbind(init, extra), cbind(params[, 1:3], extra),
               trend = TRUE, seasonal = TRUE, period = 3L),
    base
  )

  # Without a slope, damped is not read and the slope column is not used.
  level_only <- run_filter(y, init[, 1, drop = FALSE], params[, 1, drop = FALSE])
  expect_identical(
    run_filter(y, cbind(init[, 1], NaN), params[, 1, drop = FALSE],
               damped = TRUE),
    level_only
  )
  # Without a season, period is not read whatever it holds.
  for (period in list(-4L, NA_integer_, 0L, 7L)) {
    expect_identical(
      run_filter(y, init[, 1, drop = FALSE], params[, 1, drop = FALSE],
                 period = period),
      level_only
    )
  }

  # An undamped slope is a damped one with phi = 1.
  expect_identical(
    run_filter(y, init[, 1:2], params[, 1:2], trend = TRUE),
    run_filter(y, init[, 1:2], cbind(params[, 1:2], 1), trend = TRUE,
               damped = TRUE)
  )
})

test_that("a seasonal model with period 0 has no seasonal term", {
  set.seed(4)
  y <- rnorm(6)
  init <- matrix(rnorm(4), 2)
  params <- matrix(runif(6), 2)
  out <- run_filter(y, init, params, trend = TRUE, seasonal = TRUE,
                    period = 0L)
  expect_identical(out, run_filter(y, init, params[, 1:2], trend = TRUE))
  expect_identical(dim(out$states), c(2L, 2L))
  # The gamma column is still required.
  expect_error(
    run_filter(y, init, params[, 1:2], trend = TRUE, seasonal = TRUE,
               period = 0L),
    "Mat::col(): index out of bounds", fixed = TRUE
  )
})

test_that("missing values propagate forward and stay in their own draw", {
  y <- c(1, 2, NaN, 4, 5)
  out <- run_filter(y, matrix(0, 2, 2), matrix(0.4, 2, 2), trend = TRUE)
  expect_true(all(is.finite(out$residuals[, 1:2])))
  expect_true(all(is.nan(out$residuals[, 3:5])))
  expect_true(all(is.nan(out$RSS)))
  expect_true(all(is.nan(out$states)))

  params <- rbind(c(0.4, 0.1), c(NA, 0.1))
  out <- run_filter(c(1, 2, 3), matrix(0, 2, 2), params, trend = TRUE)
  expect_true(all(is.finite(out$residuals[1, ])))
  expect_true(is.finite(out$RSS[1]))
  expect_true(is.na(out$RSS[2]))
  # The first residual is formed before the missing alpha is used.
  expect_identical(out$residuals[2, 1], 1)
  expect_true(all(is.na(out$residuals[2, 2:3])))
})

test_that("the result has two keys without residuals", {
  out <- run_filter(c(1, 2), matrix(0, 1, 1), matrix(0.5, 1, 1),
                    residuals = FALSE)
  expect_named(out, c("RSS", "states"))
})

test_that("each failure stops with its message", {
  y <- c(1, 2, 3)
  size_error <- paste0("copy into submatrix: incompatible matrix dimensions: ",
                       "5x1 and 3x1")
  col_error <- "Mat::col(): index out of bounds"
  cases <- list(
    list(init = matrix(0, 2, 1), params = matrix(0, 2, 0), msg = col_error),
    list(init = matrix(0, 2, 2), params = matrix(0, 2, 1), trend = TRUE,
         msg = col_error),
    list(init = matrix(0, 2, 2), params = matrix(0, 2, 2), trend = TRUE,
         damped = TRUE, msg = col_error),
    list(init = matrix(0, 2, 3), params = matrix(0, 2, 1), seasonal = TRUE,
         period = 2L, msg = col_error),
    list(init = matrix(0, 2, 4), params = matrix(0, 2, 2), trend = TRUE,
         seasonal = TRUE, period = 2L, msg = col_error),
    list(init = matrix(0, 2, 5), params = matrix(0, 2, 3), trend = TRUE,
         damped = TRUE, seasonal = TRUE, period = 2L, msg = col_error),
    # Parameter columns are tested before the initial states.
    list(init = matrix(0, 3, 0), params = matrix(0, 2, 0), msg = col_error),
    list(init = matrix(0, 2, 0), params = matrix(0, 2, 1), msg = col_error),
    list(init = matrix(0, 3, 1), params = matrix(0, 5, 1), msg = size_error),
    list(init = matrix(0, 2, 1), params = matrix(0, 2, 2), trend = TRUE,
         msg = col_error),
    list(init = matrix(0, 2, 3), params = matrix(0, 2, 2), seasonal = TRUE,
         period = 3L, msg = col_error),
    list(init = matrix(0, 2, 4), params = matrix(0, 2, 3), trend = TRUE,
         seasonal = TRUE, period = 3L, msg = col_error),
    list(init = matrix(0, 2, 1), params = matrix(0, 2, 2), seasonal = TRUE,
         period = -1L,
         msg = "a seasonal model needs a period of at least 0, not -1")
  )
  for (case in cases) {
    expect_error(
      run_filter(y, case$init, case$params, isTRUE(case$trend),
                 isTRUE(case$seasonal), isTRUE(case$damped),
                 if (is.null(case$period)) 1L else case$period),
      case$msg, fixed = TRUE
    )
  }

  # A level history of 65536 draws by 65537 times exceeds the 32-bit element
  # count; the size test fires before any memory is requested.
  big <- 65536
  expect_error(
    run_filter(numeric(big), matrix(0, big, 1), matrix(0.5, big, 1),
               residuals = FALSE),
    "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD",
    fixed = TRUE
  )
})

test_that("ets_filter hands accepted input to the kernel unchanged", {
  init <- matrix(0, 2, 2)
  params <- matrix(0.5, 2, 2)
  y <- c(1, 2, 3)
  # A ts is taken as its values.
  expect_identical(
    ets_filter(ts(y), init, params, trend = TRUE, residuals = TRUE),
    run_filter(y, init, params, trend = TRUE)
  )
})