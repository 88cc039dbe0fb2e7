# Regression of the observed values on x0 by brute force: the states carried
# as affine maps [coefficients | constant] of x0 through the dense recursion,
# a missing value leaving its innovation at 0, and the rows of the missing
# times deleted.
dense_regression <- function(y, setting, period, params) {
  model <- ets_matrices(setting, period, params)
  p <- model$p
  state <- cbind(diag(p), 0)
  rows <- matrix(NA_real_, length(y), p + 1)
  for (t in seq_along(y)) {
    rows[t, ] <- crossprod(model$w, state)
    error <- if (is.na(y[t])) numeric(p + 1) else c(-rows[t, 1:p], y[t] - rows[t, p + 1])
    state <- model$transition %*% state + model$g %o% error
  }
  observed <- !is.na(y)
  list(X = rows[observed, 1:p, drop = FALSE], c = rows[observed, p + 1],
       y = y[observed], final_coef = t(state[, 1:p]), final_const = state[, p + 1])
}

# The same model in KFAS: the state (x_{t-1}, e_t), with no innovation (a zero
# variance, the first one included) at the missing times, x0 ~ N(m0, sigma2 P0)
# and no diffuse part.
kfas_model <- function(y, setting, period, params, m0, P0, sigma2) {
  model <- ets_matrices(setting, period, params)
  p <- model$p
  k <- p + 1
  P1 <- matrix(0, k, k)
  P1[1:p, 1:p] <- sigma2 * P0
  P1[k, k] <- sigma2 * !is.na(y[1])
  # SSModel() recognises the component by its bare name in the formula.
  SSMcustom <- KFAS::SSMcustom
  KFAS::SSModel(
    y ~ -1 + SSMcustom(
      Z = matrix(c(model$w, 1), 1), T = rbind(cbind(model$transition, model$g), 0),
      R = matrix(c(numeric(p), 1), k),
      Q = array(sigma2 * c(!is.na(y[-1]), 1), c(1, 1, length(y))),
      a1 = c(m0, 0), P1 = P1, P1inf = matrix(0, k, k)),
    H = matrix(0))
}

# Gaussian log likelihood of the observed values given sigma^2, with
# x0 ~ N(m0, sigma2 P0) integrated out, from the design statistics alone.
gaussian_from_statistics <- function(design, m0, P0, sigma2, n) {
  A <- design$XtX[, , 1]
  g <- design$Xty[, 1]
  precision <- solve(P0) + A
  r <- g - A %*% m0
  S <- design$yty[1] - 2 * sum(m0 * g) + sum(m0 * (A %*% m0)) - sum(r * solve(precision, r))
  log_det <- function(x) as.numeric(determinant(x)$modulus)
  -n / 2 * log(2 * pi * sigma2) - 0.5 * (log_det(precision) + log_det(P0)) -
    S / (2 * sigma2)
}

gappy_series <- function(n = 30, period = 4) {
  y <- cumsum(stats::rnorm(n)) + rep(c(1, -1, 2, -2), length.out = n)[seq_len(n)]
  y[c(5, 6, 13, 22, 27)] <- NA
  y
}

slice <- function(cube, d) matrix(cube[, , d], dim(cube)[1])

run_missing <- function(y, setting, period, params) {
  structure <- Quorvial:::settings_structure(setting$trend, setting$seasonal,
                                             setting$damped, period)
  Quorvial:::design_with_gaps(Quorvial:::state_space(structure, params), y, TRUE)
}

test_that("without missing values the R builder gives the native statistics", {
  set.seed(11)
  y <- stats::rnorm(25)
  for (i in seq_len(nrow(model_settings))) {
    setting <- model_settings[i, ]
    params <- random_params(6, setting$trend, setting$seasonal, setting$damped)
    native <- Quorvial:::build_design_and_c_batch(y, setting$trend, setting$seasonal,
                                                  setting$damped, 4L, params, TRUE)
    expect_equal(run_missing(y, setting, 4L, params), native, tolerance = 1e-12,
                 label = setting_label(setting))
  }
})

test_that("with missing values the statistics are those of the observed rows", {
  set.seed(12)
  y <- gappy_series()
  for (i in seq_len(nrow(model_settings))) {
    setting <- model_settings[i, ]
    params <- random_params(3, setting$trend, setting$seasonal, setting$damped)
    design <- run_missing(y, setting, 4L, params)
    for (d in seq_len(nrow(params))) {
      dense <- dense_regression(y, setting, 4L, params[d, ])
      z <- dense$y - dense$c
      label <- paste(setting_label(setting), "draw", d)
      expect_equal(slice(design$XtX, d), crossprod(dense$X), tolerance = 1e-10, label = label)
      expect_equal(design$Xty[, d], drop(crossprod(dense$X, z)), tolerance = 1e-10, label = label)
      expect_equal(design$yty[d, 1], sum(z^2), tolerance = 1e-10, label = label)
      expect_equal(slice(design$final_coef, d), dense$final_coef, tolerance = 1e-10, label = label)
      expect_equal(design$final_const[, d], dense$final_const, tolerance = 1e-10, label = label)
    }
  }
})

# Gap patterns of a series of 30 with period 4: one gap, several, at the
# start, at the end, a long one, one longer than the period, every other value.
gap_patterns <- list(one = 12, several = c(5, 6, 13, 22, 27), start = 1:2, end = 29:30,
                     long = 9:21, past_period = 15:20, alternate = seq(2, 30, 2))

test_that("the native runs between gaps give the statistics of the recursion", {
  set.seed(19)
  for (code in model_settings$code) {
    setting <- model_settings[code, ]
    structure <- Quorvial:::model_structure(code, 4L)
    params <- random_params(3, setting$trend, setting$seasonal, setting$damped)
    for (pattern in names(gap_patterns)) {
      y <- cumsum(stats::rnorm(30))
      y[gap_patterns[[pattern]]] <- NA
      label <- paste(code, pattern)
      reference <- run_missing(y, setting, 4L, params)
      runs <- Quorvial:::design_over_segments(y, structure, params, TRUE, "params")
      expect_equal(runs, reference, tolerance = 1e-10, label = label)
      expect_identical(runs$XtX, aperm(runs$XtX, c(2L, 1L, 3L)), label = label)
      expect_equal(Quorvial:::design_over_segments(y, structure, params, FALSE, "params"),
                   reference[c("XtX", "Xty", "yty")], tolerance = 1e-10, label = label)
      expect_equal(Quorvial:::series_design(y, structure, params, TRUE), reference,
                   tolerance = 1e-10, label = label)
      dense <- dense_regression(y, setting, 4L, params[2, ])
      expect_equal(slice(runs$XtX, 2), crossprod(dense$X), tolerance = 1e-10, label = label)
      expect_equal(runs$Xty[, 2], drop(crossprod(dense$X, dense$y - dense$c)),
                   tolerance = 1e-10, label = label)
      expect_equal(slice(runs$final_coef, 2), dense$final_coef, tolerance = 1e-10, label = label)
    }
  }
})

test_that("the complete design corrected at the missing values gives the recursion's", {
  set.seed(23)
  # The gap patterns at period 4, and a period of 12 with gaps before the
  # first season ends, within the season and at the last value.
  cases <- c(lapply(gap_patterns, function(gaps) list(period = 4L, n = 30L, gaps = gaps)),
             list(long_season = list(period = 12L, n = 40L, gaps = c(3L, 20L, 21L, 40L))))
  for (code in model_settings$code) {
    setting <- model_settings[code, ]
    params <- random_params(3, setting$trend, setting$seasonal, setting$damped)
    for (case in names(cases)) {
      period <- cases[[case]]$period
      structure <- Quorvial:::model_structure(code, period)
      y <- cumsum(stats::rnorm(cases[[case]]$n))
      y[cases[[case]]$gaps] <- NA
      label <- paste(code, case)
      reference <- run_missing(y, setting, period, params)
      corrected <- Quorvial:::design_with_few_missing(y, structure, params, TRUE, "params")
      expect_equal(corrected, reference, tolerance = 1e-10, label = label)
      expect_identical(corrected$XtX, aperm(corrected$XtX, c(2L, 1L, 3L)), label = label)
      expect_equal(Quorvial:::design_with_few_missing(y, structure, params, FALSE, "params"),
                   reference[c("XtX", "Xty", "yty")], tolerance = 1e-10, label = label)
      dense <- dense_regression(y, setting, period, params[3, ])
      expect_equal(slice(corrected$XtX, 3), crossprod(dense$X), tolerance = 1e-10, label = label)
      expect_equal(corrected$Xty[, 3], drop(crossprod(dense$X, dense$y - dense$c)),
                   tolerance = 1e-10, label = label)
      expect_equal(corrected$yty[3, 1], sum((dense$y - dense$c)^2), tolerance = 1e-10,
                   label = label)
      expect_equal(slice(corrected$final_coef, 3), dense$final_coef, tolerance = 1e-10,
                   label = label)
      expect_equal(corrected$final_const[, 3], dense$final_const, tolerance = 1e-10,
                   label = label)
    }
  }
})

test_that("both designs of a series with gaps give a Kalman filter's likelihood", {
  skip_if_not_installed("KFAS")
  set.seed(20)
  builders <- list(
    runs = list(design = Quorvial:::design_over_segments,
                patterns = c("several", "start", "past_period")),
    corrected = list(design = Quorvial:::design_with_few_missing,
                     patterns = c("several", "start", "end"))
  )
  for (route in names(builders)) {
    for (code in c("ANN", "AAdN", "AAA")) {
      setting <- model_settings[code, ]
      structure <- Quorvial:::model_structure(code, 4L)
      params <- random_params(1, setting$trend, setting$seasonal, setting$damped)
      p <- structure$state_length
      m0 <- stats::rnorm(p)
      P0 <- diag(stats::runif(p, 1, 5), p)
      for (pattern in builders[[route]]$patterns) {
        y <- cumsum(stats::rnorm(30))
        y[gap_patterns[[pattern]]] <- NA
        design <- builders[[route]]$design(y, structure, params, FALSE, "params")
        kalman <- stats::logLik(kfas_model(y, setting, 4L, params[1, ], m0, P0, 0.7))
        expect_equal(gaussian_from_statistics(design, m0, P0, 0.7, sum(!is.na(y))),
                     as.numeric(kalman), tolerance = 1e-10, label = paste(route, code, pattern))
      }
    }
  }
})

test_that("the Gaussian likelihood equals a Kalman filter with missing values", {
  skip_if_not_installed("KFAS")
  set.seed(13)
  y <- gappy_series()
  for (i in seq_len(nrow(model_settings))) {
    setting <- model_settings[i, ]
    params <- random_params(1, setting$trend, setting$seasonal, setting$damped)
    p <- 1 + setting$trend + 4 * setting$seasonal
    m0 <- stats::rnorm(p)
    P0 <- diag(stats::runif(p, 1, 5), p)
    design <- run_missing(y, setting, 4L, params)
    for (sigma2 in c(0.3, 2)) {
      kalman <- stats::logLik(kfas_model(y, setting, 4L, params[1, ], m0, P0, sigma2))
      expect_equal(gaussian_from_statistics(design, m0, P0, sigma2, sum(!is.na(y))),
                   as.numeric(kalman), tolerance = 1e-8, label = setting_label(setting))
    }
  }
})

test_that("the scoring kernel integrates sigma^2 out over the observed values", {
  set.seed(14)
  y <- gappy_series()
  setting <- model_settings["AAdA", ]
  params <- random_params(2, setting$trend, setting$seasonal, setting$damped)
  m0 <- stats::rnorm(6)
  P0 <- diag(3, 6)
  a <- 3
  b <- 2
  n <- sum(!is.na(y))
  design <- run_missing(y, setting, 4L, params)
  scored <- Quorvial:::marginal_likelihood_rb(design$XtX, design$Xty, as.numeric(design$yty),
                                              m0, P0, a, b, n, TRUE)
  for (d in 1:2) {
    dense <- dense_regression(y, setting, 4L, params[d, ])
    residual <- dense$y - dense$c - dense$X %*% m0
    scale <- (b / a) * (diag(n) + dense$X %*% P0 %*% t(dense$X))
    log_t <- lgamma((a + n) / 2) - lgamma(a / 2) - n / 2 * log(pi * a) -
      0.5 * determinant(scale)$modulus -
      (a + n) / 2 * log1p(sum(residual * solve(scale, residual)) / a)
    expect_equal(scored$log_marginal_lik[d], as.numeric(log_t), tolerance = 1e-10)
    posterior_mean <- solve(solve(P0) + crossprod(dense$X),
                            solve(P0, m0) + crossprod(dense$X, dense$y - dense$c))
    expect_equal(scored$mu_n[, d], drop(posterior_mean), tolerance = 1e-10)
  }
})

test_that("one-step residuals are missing at the missing times only", {
  skip_if_not_installed("KFAS")
  set.seed(15)
  y <- gappy_series()
  for (code in c("ANN", "AAdN", "AAdA")) {
    setting <- model_settings[code, ]
    structure <- Quorvial:::model_structure(code, 4L)
    params <- random_params(1, setting$trend, setting$seasonal, setting$damped)
    x0 <- stats::rnorm(structure$state_length)
    filled <- y
    filled[is.na(y)] <- 0
    native <- Quorvial:::ets_residuals(filled, setting$trend, setting$seasonal,
                                       setting$damped, 4L,
                                       as_filter_init(matrix(x0), setting$trend, setting$seasonal),
                                       params, TRUE)
    one_step <- function(y) {
      y - Quorvial:::filter_predictions(Quorvial:::state_space(structure, params),
                                        y, matrix(x0))[1, ]
    }
    expect_equal(one_step(filled),
                 as.numeric(native$residuals), tolerance = 1e-12)

    got <- one_step(y)
    expect_identical(is.na(got), is.na(y))
    # With x0 known the filter's prediction errors are the innovations.
    known <- kfas_model(y, setting, 4L, params[1, ], x0,
                        diag(0, structure$state_length), 1)
    kalman <- KFAS::KFS(known, filtering = "state", smoothing = "none")$v
    expect_equal(got[!is.na(y)], as.numeric(kalman)[!is.na(y)], tolerance = 1e-10)
  }
})

test_that("series are trimmed of leading and trailing missing values", {
  y <- stats::ts(c(NA, NA, 3, 1, NA, 4, 1, 5, NA), start = c(2000, 2), frequency = 4)
  series <- Quorvial:::check_series(y)
  expect_equal(stats::tsp(series), c(2000.75, 2002, 4))
  expect_identical(as.numeric(series), c(3, 1, NA, 4, 1, 5))
  expect_equal(stats::tsp(Quorvial:::check_series(c(NA, 1, 2, 3))), c(2, 4, 1))

  cases <- list(
    list(y = rep(NA_real_, 5), message = "has 0 observed values; at least 3"),
    list(y = c(1, NA, NA, 2, NA), message = "has 2 observed values; at least 3"),
    list(y = c(1, NA, Inf, 2, 3), message = "finite")
  )
  for (case in cases) {
    expect_error(Quorvial:::check_series(case$y), case$message)
  }
})

test_that("the data-driven priors use the observed values", {
  set.seed(16)
  y <- gappy_series(24)
  standard <- Quorvial:::standardise(y)
  expect_equal(standard$center, mean(y[!is.na(y)]))
  expect_equal(standard$scale, stats::sd(y[!is.na(y)]))
  expect_identical(is.na(standard$values), is.na(y))

  # Gaps in the first seasons: every start and the guess of sigma stay finite.
  y_std <- standard$values
  y_std[c(2, 7, 8)] <- NA
  for (code in model_settings$code) {
    prior <- Quorvial:::model_prior(ets_prior(), y_std,
                                    Quorvial:::model_structure(code, 4L), 0, 1, 4L)
    expect_true(all(is.finite(prior$mean)), label = code)
    expect_true(is.finite(prior$sigma_sum_squares) && prior$sigma_sum_squares > 0,
                label = code)
  }
})

test_that("a fit to a series with gaps forecasts as a peer does", {
  set.seed(17)
  y <- stats::ts(simulate_ets(60, alpha = 0.3, gamma = 0.2, season = c(3, -1, 1, -3)),
                 frequency = 4)
  y[c(10, 11, 30, 47)] <- NA
  fit <- bayes_ets(y, model = "ANA", control = list(prior_draws = 128L, stage_draws = 128L))
  # The 56 observed values, less the 4 directions of the initial states that
  # they determine (a guess of sigma from the series adds none).
  expect_identical(fit$df, 56 - 4)
  expect_identical(is.na(residuals(fit)), is.na(y))
  fc <- forecast(fit, h = 8)
  expect_true(all(is.finite(c(fc$mean, fc$lower, fc$upper))))

  skip_if_not_installed("forecast")
  peer <- forecast::forecast(forecast::ets(y, model = "ANA", damped = FALSE), h = 8)
  # Loose: the peer's point forecasts lie inside the 95% intervals.
  expect_true(all(peer$mean > fc$lower[, 2] & peer$mean < fc$upper[, 2]))

  # Leading and trailing gaps only: the native path on the trimmed series.
  padded <- stats::ts(c(NA, as.numeric(Nile), NA), start = 1870)
  set.seed(18)
  a <- bayes_ets(padded, model = "ANN", control = list(prior_draws = 64L, max_stages = 2L))
  set.seed(18)
  b <- bayes_ets(Nile, model = "ANN", control = list(prior_draws = 64L, max_stages = 2L))
  expect_identical(a$log_evidence, b$log_evidence)
  expect_identical(stats::tsp(a$x), stats::tsp(Nile))
})

# The state-space matrices of one draw written out densely: F and g such
# that x[t] = F x[t-1] + g e[t], states in next-use order.
dense_system <- function(structure, params) {
  p <- structure$state_length
  alpha <- params[["alpha"]]
  phi <- if (structure$damped) params[["phi"]] else 1
  transition <- diag(p)
  gain <- numeric(p)
  gain[1] <- alpha
  if (structure$trend) {
    transition[1, 2] <- phi
    transition[2, 2] <- phi
    gain[2] <- params[["beta"]]
  }
  if (structure$seasonal) {
    m <- structure$period
    season <- 1L + structure$trend + seq_len(m)
    # The season used now moves to the back; the others move up one place.
    transition[season, season] <- diag(m)[c(2:m, 1), ]
    transition[1, season[1]] <- 0
    gain[season[m]] <- params[["gamma"]]
  }
  list(transition = transition, gain = gain)
}

test_that("advancing a posterior matches the dense F^s P F^s' plus the shocks", {
  set.seed(21)
  cases <- expand.grid(code = c("ANN", "AAdN", "AAA", "AAdA"), steps = c(1L, 3L, 9L),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    structure <- Quorvial:::model_structure(cases$code[i], 4L)
    p <- structure$state_length
    draws <- 3L
    params <- random_params(draws, structure$trend, structure$seasonal, structure$damped)
    mean <- matrix(stats::rnorm(p * draws), p, draws)
    factor <- array(stats::rnorm(p * p * draws), c(p, p, draws))
    space <- Quorvial:::state_space(structure, params)
    moved <- Quorvial:::advance_posterior(space, mean, factor, cases$steps[i])
    for (d in seq_len(draws)) {
      dense <- dense_system(structure, params[d, ])
      power <- diag(p)
      shocks <- matrix(0, p, p)
      for (j in seq_len(cases$steps[i])) {
        shocks <- shocks + power %*% tcrossprod(dense$gain) %*% t(power)
        power <- dense$transition %*% power
      }
      cov <- power %*% crossprod(factor[, , d]) %*% t(power) + shocks
      label <- paste(cases$code[i], cases$steps[i], "steps, draw", d)
      expect_equal(moved$mean[, d], as.numeric(power %*% mean[, d]),
                   tolerance = 1e-12, label = label)
      expect_equal(crossprod(moved$factor[, , d]), cov, tolerance = 1e-12, label = label)
    }
  }
})

test_that("filtering and simulating follow the recursion written out step by step", {
  set.seed(22)
  for (code in c("ANN", "AAN", "AAdN", "ANA", "AAA", "AAdA")) {
    structure <- Quorvial:::model_structure(code, 5L)
    params <- random_params(2, structure$trend, structure$seasonal, structure$damped)
    space <- Quorvial:::state_space(structure, params)
    init <- matrix(stats::rnorm(2 * structure$state_length), structure$state_length, 2)
    errors <- matrix(stats::rnorm(14), 7, 2)
    y <- stats::rnorm(12)
    y[c(3, 8)] <- NA
    paths <- Quorvial:::simulate_states(space, init, errors)
    predictions <- Quorvial:::filter_predictions(space, y, init)
    for (d in 1:2) {
      smoothing <- as.list(params[d, ])
      expect_equal(paths[, d],
                   do.call(reference_recursion,
                           c(list(init[, d], trend = structure$trend,
                                  seasonal = structure$seasonal, errors = errors[, d]),
                             smoothing))$y,
                   tolerance = 1e-13, label = code)
      expect_equal(predictions[d, ],
                   do.call(reference_predictions,
                           c(list(init[, d], trend = structure$trend,
                                  seasonal = structure$seasonal, y = y), smoothing)),
                   tolerance = 1e-13, label = code)
    }
  }
})
