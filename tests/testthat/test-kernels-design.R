run_design <- function(y, params, trend = FALSE, seasonal = FALSE,
                       damped = FALSE, period = 1L, keep_final = TRUE) {
  Quorvial:::build_design_and_c_batch(y, trend, seasonal, damped, period,
                                      params, keep_final)
}

test_that("the worked examples come out exactly", {
  level_only <- run_design(c(1, 2, 3), matrix(0.5))
  expect_identical(
    level_only,
    list(XtX = array(1.3125, c(1, 1, 1)), Xty = matrix(2.1875),
         yty = matrix(6.3125), final_coef = array(0.125, c(1, 1, 1)),
         final_const = matrix(2.125))
  )

  damped <- run_design(c(1, 2), matrix(0.5, 1, 3), trend = TRUE,
                       damped = TRUE)
  expect_identical(
    damped,
    list(XtX = array(rbind(c(1.0625, 0.59375), c(0.59375, 0.390625)),
                     c(2, 2, 1)),
         Xty = matrix(c(1.3125, 0.96875)),
         yty = matrix(2.5625),
         final_coef = array(rbind(c(0.125, -0.375), c(0.1875, -0.0625)),
                            c(2, 2, 1)),
         final_const = matrix(c(1.375, 0.875)))
  )

  # After an odd number of observations the two seasonal slots trade places.
  seasonal <- run_design(c(1, 2, 3), matrix(0, 1, 2), seasonal = TRUE,
                         period = 2L)
  expect_identical(
    seasonal,
    list(XtX = array(rbind(c(3, 2, 1), c(2, 2, 0), c(1, 0, 1)), c(3, 3, 1)),
         Xty = matrix(c(6, 4, 2)),
         yty = matrix(14),
         final_coef = array(diag(3)[, c(1, 3, 2)], c(3, 3, 1)),
         final_const = matrix(0, 3, 1))
  )
})

test_that("the design reproduces the filter from any initial state", {
  set.seed(21)
  y <- 20 + cumsum(rnorm(15))
  draws <- 5
  period <- 4L
  for (k in seq_len(nrow(model_settings))) {
    s <- model_settings[k, ]
    label <- setting_label(s)
    params <- random_params(draws, s$trend, s$seasonal, s$damped)
    p <- 1 + s$trend + if (s$seasonal) period else 0
    x0 <- matrix(rnorm(p * draws), p, draws)
    x0[1, ] <- x0[1, ] + 20

    design <- run_design(y, params, s$trend, s$seasonal, s$damped, period)
    filtered <- Quorvial:::ets_residuals(
      y, s$trend, s$seasonal, s$damped, period,
      as_filter_init(x0, s$trend, s$seasonal), params, FALSE
    )

    expect_equal(dim(design$XtX), c(p, p, draws), label = label)
    rss <- vapply(seq_len(draws), function(i) {
      b <- x0[, i]
      design$yty[i] - 2 * sum(b * design$Xty[, i]) +
        drop(b %*% design$XtX[, , i] %*% b)
    }, 0)
    final <- vapply(seq_len(draws), function(i) {
      drop(crossprod(design$final_coef[, , i], x0[, i])) +
        design$final_const[, i]
    }, numeric(p))

    expect_equal(rss, drop(filtered$RSS), tolerance = 1e-9, label = label)
    expect_equal(t(matrix(final, p)), filtered$states, tolerance = 1e-10,
                 label = label)
    # A quadratic form cannot see an asymmetric part, so test the mirror.
    for (i in seq_len(draws)) {
      gram <- matrix(design$XtX[, , i], p)
      expect_identical(gram, t(gram), label = label)
    }
  }
})

test_that("no observations give zero sums and the identity map", {
  out <- run_design(numeric(0), matrix(0.3, 2, 4), trend = TRUE,
                    seasonal = TRUE, damped = TRUE, period = 3L)
  expect_identical(out$XtX, array(0, c(5, 5, 2)))
  expect_identical(out$Xty, matrix(0, 5, 2))
  expect_identical(out$yty, matrix(0, 2, 1))
  expect_identical(out$final_coef, array(diag(5), c(5, 5, 2)))
  expect_identical(out$final_const, matrix(0, 5, 2))
})

test_that("no draws give outputs with an empty last dimension", {
  out <- run_design(c(1, 2, 3), matrix(0, 0, 3), trend = TRUE,
                    seasonal = TRUE, period = 2L)
  expect_identical(lapply(out, dim),
                   list(XtX = c(4L, 4L, 0L), Xty = c(4L, 0L), yty = c(0L, 1L),
                        final_coef = c(4L, 4L, 0L), final_const = c(4L, 0L)))
  expect_error(run_design(c(1, 2, 3), matrix(0, 0, 2), trend = TRUE,
                          seasonal = TRUE, period = 2L),
               "Mat::col(): index out of bounds", fixed = TRUE)
})

test_that("seasonal slots that no observation reaches stay out of the design", {
  out <- run_design(c(3, 1, 4), matrix(c(0.4, 0.2, 0.3), 1), trend = TRUE,
                    seasonal = TRUE, period = 5L)
  unused <- 2 + 4:5
  gram <- out$XtX[, , 1]
  expect_true(all(gram[unused, ] == 0))
  expect_true(all(gram[, unused] == 0))
  expect_true(all(gram[-unused, -unused] != 0))
  expect_true(all(out$Xty[unused, 1] == 0))
})

test_that("keep_final adds its two keys last", {
  params <- matrix(0.5, 2, 2)
  expect_named(run_design(c(1, 2), params, trend = TRUE, keep_final = FALSE),
               c("XtX", "Xty", "yty"))
  expect_named(run_design(c(1, 2), params, trend = TRUE, keep_final = TRUE),
               c("XtX", "Xty", "yty", "final_coef", "final_const"))
})

test_that("the design does not depend on the observations", {
  params <- matrix(c(0.3, 0.1, 0.9, 0.2), 1)
  clean <- run_design(c(5, 6, 7, 6, 5), params, TRUE, TRUE, TRUE, 2L)
  missing <- run_design(c(5, 6, NaN, 6, 5), params, TRUE, TRUE, TRUE, 2L)
  expect_true(all(is.finite(missing$XtX)))
  expect_true(all(is.finite(missing$final_coef)))
  expect_identical(missing$XtX, clean$XtX)
  expect_identical(missing$final_coef, clean$final_coef)
  expect_true(all(is.nan(missing$Xty)))
  expect_true(is.nan(missing$yty[1]))
  expect_true(is.nan(missing$final_const[1, 1]))
})

test_that("parameter columns are found where the settings put them", {
  y <- c(2, 4, 3, 5, 4)
  # damped without a slope is ignored, so gamma stays in column 2.
  expect_identical(
    run_design(y, matrix(c(0.3, 0.2), 1), seasonal = TRUE, damped = TRUE,
               period = 2L),
    run_design(y, matrix(c(0.3, 0.2), 1), seasonal = TRUE, period = 2L)
  )
  # An undamped slope has phi exactly 1; a third column is gamma when seasonal
  # and ignored otherwise.
  expect_identical(
    run_design(y, matrix(c(0.3, 0.2, 0.7), 1), trend = TRUE),
    run_design(y, matrix(c(0.3, 0.2, 1), 1), trend = TRUE, damped = TRUE)
  )
  expect_identical(
    run_design(y, matrix(c(0.3, 0.2, 0.1), 1), trend = TRUE, seasonal = TRUE,
               period = 2L),
    run_design(y, matrix(c(0.3, 0.2, 1, 0.1), 1), trend = TRUE,
               seasonal = TRUE, damped = TRUE, period = 2L)
  )
  # period is not read without a season.
  for (period in list(-3L, 0L, NA_integer_)) {
    expect_identical(run_design(y, matrix(0.3), period = period),
                     run_design(y, matrix(0.3)))
  }
})

test_that("missing parameter columns and seasonal periods below 1 are refused", {
  col_error <- "Mat::col(): index out of bounds"
  cases <- list(
    list(params = matrix(0, 1, 0), msg = col_error),
    list(params = matrix(0, 1, 1), trend = TRUE, msg = col_error),
    list(params = matrix(0, 1, 2), trend = TRUE, damped = TRUE,
         msg = col_error),
    list(params = matrix(0, 1, 1), seasonal = TRUE, msg = col_error),
    list(params = matrix(0, 1, 2), trend = TRUE, seasonal = TRUE,
         msg = col_error),
    list(params = matrix(0, 1, 3), trend = TRUE, damped = TRUE,
         seasonal = TRUE, msg = col_error),
    # The column test comes before the period test.
    list(params = matrix(0, 1, 1), seasonal = TRUE, period = 0L,
         msg = col_error),
    list(params = matrix(0, 1, 2), seasonal = TRUE, period = 0L,
         msg = "a seasonal model needs a period of at least 1, not 0"),
    list(params = matrix(0, 1, 2), seasonal = TRUE, period = -2L,
         msg = "a seasonal model needs a period of at least 1, not -2"),
    # 46341^2 * 2 entries exceed the 32-bit element count of a cube.
    list(params = matrix(0, 2, 2), seasonal = TRUE, period = 46340L,
         msg = paste("Cube::init(): requested size is too large;",
                     "suggest to enable ARMA_64BIT_WORD"))
  )
  for (case in cases) {
    expect_error(
      run_design(c(1, 2), case$params, isTRUE(case$trend),
                 isTRUE(case$seasonal), isTRUE(case$damped),
                 if (is.null(case$period)) 2L else case$period),
      case$msg, fixed = TRUE
    )
  }
})

test_that("ets_design hands accepted input to the kernel unchanged", {
  y <- c(1, 2, 3)
  params <- matrix(0.5, 2, 2)
  expect_identical(ets_design(ts(y), params, trend = TRUE),
                   run_design(y, params, trend = TRUE))
})
test_that("the outputs agree with the build before the working storage was cut", {
  # fixtures/kernel-reference.R wrote these with the build at d5dc6a0: every
  # slope and season, n = 0, n below the period and n above it, 1, 3 and 9
  # draws, with and without the final map.
  reference <- readRDS(test_path("fixtures", "kernel-reference.rds"))$design
  for (k in seq_along(reference)) {
    case <- reference[[k]]
    out <- run_design(case$y, case$params, case$trend, case$seasonal,
                      case$damped, case$period, case$keep_final)
    expect_named(out, names(case$result))
    for (key in names(out)) {
      expect_lte(relative_gap(out[[key]], case$result[[key]]), 1e-12,
                 label = sprintf("case %d, %s", k, key))
    }
  }
})

test_that("a season longer than the series leaves its unreached slots as they are", {
  # Slots the series never reaches: zero rows and columns of XtX, identity
  # columns of the final map, zero constants; NaN in y reaches their Xty.
  period <- 50L
  y <- c(3, 1, 4, 1, 5, 9, 2, 6)
  params <- cbind(alpha = c(0.3, 0.6, 0.2), beta = c(0.1, 0.05, 0.2),
                  gamma = c(0.2, 0.1, 0.3))
  out <- run_design(y, params, trend = TRUE, seasonal = TRUE, period = period)
  short <- run_design(y, params, trend = TRUE, seasonal = TRUE,
                      period = length(y) + 1L)
  p <- 2 + period
  reached <- 1:(2 + length(y))
  expect_identical(out$XtX[reached, reached, ], short$XtX[reached, reached, ])
  expect_true(all(out$XtX[-reached, , ] == 0) && all(out$XtX[, -reached, ] == 0))
  expect_identical(out$Xty[reached, ], short$Xty[reached, ])
  expect_true(all(out$Xty[-reached, ] == 0))
  # Next-use order after n = 8 steps: slot j holds phase (8 + j) mod 50.
  phase <- (length(y) + seq_len(period) - 1) %% period
  unreached <- which(phase >= length(y))
  for (d in seq_len(nrow(params))) {
    coef <- out$final_coef[, , d]
    expect_identical(coef[, 2 + unreached], diag(p)[, 2 + phase[unreached] + 1])
    expect_true(all(out$final_const[2 + unreached, d] == 0))
  }
  with_nan <- run_design(replace(y, 3, NaN), params, trend = TRUE,
                         seasonal = TRUE, period = period)
  expect_true(all(is.nan(with_nan$Xty)))
})

# Runs `code` with the design builder's route forced ("direct" or "shifted");
# which route a call takes is otherwise chosen inside the builder.
with_design_route <- function(route, code) {
  old <- options(quorvial.design_route = route)
  on.exit(options(old))
  code
}

test_that("both routes reproduce the recorded outputs", {
  reference <- readRDS(test_path("fixtures", "kernel-reference.rds"))$design
  for (route in c("direct", "shifted")) {
    for (k in seq_along(reference)) {
      case <- reference[[k]]
      out <- with_design_route(route, run_design(
        case$y, case$params, case$trend, case$seasonal, case$damped, case$period,
        case$keep_final))
      for (key in names(out)) {
        expect_lte(relative_gap(out[[key]], case$result[[key]]), 1e-12,
                   label = sprintf("%s route, case %d, %s", route, k, key))
      }
    }
  }
})

test_that("the shifted route gives the direct route's numbers at long seasons", {
  # Every slope, seasons of 52, 168 and 336 (p up to 338), series shorter
  # than, as long as and longer than the season, draws that blow up, and a
  # gap and an infinity in y; parameters that are not finite take the direct
  # route whatever is asked.
  set.seed(29)
  cases <- expand.grid(code = c("ANA", "AAA", "AAdA"), period = c(52L, 168L, 336L),
                       length = c("30", "period", "period + 1", "1000"),
                       stringsAsFactors = FALSE)
  cases$n <- c("30" = 30, period = 0, "period + 1" = 1, "1000" = 1000)[cases$length] +
    ifelse(grepl("period", cases$length), cases$period, 0)
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    s <- model_settings[case$code, ]
    y <- 50 + cumsum(rnorm(case$n))
    params <- random_params(4, s$trend, s$seasonal, s$damped)
    if (k %% 3 == 0) params[2, 1] <- 2.5
    if (k %% 4 == 0) y[min(5, case$n)] <- c(NaN, Inf)[1 + (k %% 8 == 0)]
    if (k %% 5 == 0) params[3, ncol(params)] <- NA
    for (keep_final in c(FALSE, TRUE)) {
      runs <- lapply(c("direct", "shifted"), function(route) {
        with_design_route(route, run_design(y, params, s$trend, TRUE, s$damped,
                                            case$period, keep_final))
      })
      expect_identical(runs[[2]], runs[[1]],
                       label = sprintf("%s, m = %d, n = %d, keep_final %s", case$code,
                                       case$period, case$n, keep_final))
    }
  }
})

test_that("a long season's design is the regression on the plain recursion's predictions", {
  # Brute force in plain R: column k of the design is the prediction from
  # x0 = e_k less the prediction from x0 = 0, which is c.
  set.seed(52)
  period <- 52L
  y <- simulate_ets(150, 0.3, 0.05, 0.9, 0.2, season = sin(2 * pi * (1:period) / period))
  params <- cbind(alpha = 0.3, beta = 0.05, phi = 0.9, gamma = 0.2)
  p <- 2 + period
  predict_from <- function(x0) {
    reference_recursion(x0, 0.3, 0.05, 0.9, 0.2, trend = TRUE, seasonal = TRUE, y = y)
  }
  from_zero <- predict_from(numeric(p))
  unit <- lapply(seq_len(p), function(k) predict_from(replace(numeric(p), k, 1)))
  design <- vapply(unit, function(run) run$predictions - from_zero$predictions,
                   numeric(length(y)))
  final_coef <- t(vapply(unit, function(run) run$states - from_zero$states, numeric(p)))
  adjusted <- y - from_zero$predictions
  out <- with_design_route("shifted", run_design(y, params, TRUE, TRUE, TRUE, period))
  expect_equal(out$XtX[, , 1], crossprod(design), tolerance = 1e-10)
  expect_equal(drop(out$Xty), drop(crossprod(design, adjusted)), tolerance = 1e-10)
  expect_equal(drop(out$yty), sum(adjusted^2), tolerance = 1e-10)
  expect_equal(out$final_coef[, , 1], final_coef, tolerance = 1e-10)
  expect_equal(drop(out$final_const), from_zero$states, tolerance = 1e-10)
})

test_that("a series with gaps takes the correction, the runs or the recursion by their costs", {
  y <- as.numeric(log(AirPassengers))
  cases <- list(
    list(gaps = c(30, 70, 110), p = 14, route = "few"),
    list(gaps = c(30, 70, 110), p = 6, route = "runs"),
    list(gaps = c(30, 70, 110), p = 2, route = "runs"),
    list(gaps = 60:75, p = 14, route = "runs"),
    list(gaps = 60:64, p = 26, route = "runs"),
    list(gaps = 60:64, p = 54, route = "few"),
    list(gaps = seq(2, 143, 2), p = 14, route = "recursion"),
    list(gaps = seq(2, 143, 2), p = 54, route = "recursion"),
    list(gaps = seq(10, 120, 10), p = 54, route = "few"),
    list(gaps = 60:72, p = 54, route = "runs")
  )
  for (case in cases) {
    expect_identical(Quorvial:::gaps_route(replace(y, case$gaps, NA), case$p), case$route,
                     label = paste(length(case$gaps), "missing, p", case$p))
  }
})
