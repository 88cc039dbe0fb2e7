test_that("the data-driven start recovers a noiseless line and season", {
  season <- c(2, -1, 0.5, -1.5)
  time <- 1:16
  y <- 10 + 0.5 * time + rep(season, 4)
  start <- Quorvial:::initial_start(y, trend = TRUE, seasonal = TRUE, period = 4L)
  # Initial level and slope are those at time 0; the season is in next-use order.
  expect_equal(start, c(10, 0.5, season))
  expect_equal(Quorvial:::initial_start(y[1:10] - rep(season, 4)[1:10], TRUE, FALSE, 1L),
               c(10, 0.5))
})

test_that("given initial states replace the start on the standardised scale", {
  y <- c(4, 6, 5, 7, 6, 8, 7, 9)
  center <- mean(y)
  data_scale <- stats::sd(y)
  prior <- ets_prior(initial = list(level = 3, slope = 0.5))
  structure <- Quorvial:::model_structure("AAN", 1L)
  got <- Quorvial:::model_prior(prior, (y - center) / data_scale, structure,
                                center, data_scale, 1L)
  expect_equal(got$mean, c((3 - center) / data_scale, 0.5 / data_scale))
  expect_equal(got$cov, diag(c(10, 1)))
  expect_error(Quorvial:::model_prior(ets_prior(initial = list(season = 1:3)),
                                      (y - center) / data_scale,
                                      Quorvial:::model_structure("ANA", 4L),
                                      center, data_scale, 4L),
               "`initial$season` must hold 4 effects, one per season.", fixed = TRUE)
})

test_that("ets_prior refuses values outside their ranges", {
  cases <- list(
    list(args = list(level_var = 0), message = "`level_var` must be a single finite positive number."),
    list(args = list(sigma_df = -1), message = "`sigma_df` must be a single finite positive number."),
    list(args = list(phi_range = c(0.9, 0.8)), message = "`phi_range` must be two increasing numbers in (0, 1]."),
    list(args = list(initial = list(trend = 1)), message = "`initial` must be NULL or a list with elements among level, slope and season.")
  )
  for (case in cases) {
    expect_error(do.call(ets_prior, case$args), case$message, fixed = TRUE)
  }
})

test_that("ets_prior refuses malformed shapes and structure probabilities", {
  shape_message <- "must be NULL or two positive numbers (the Beta shapes a and b)."
  prob_message <- paste("`model_prob` must be NULL or non-negative numbers, not all zero,",
                        "named by model code (ANN, AAN, AAdN, ANA, AAA, AAdA).")
  cases <- list(
    list(args = list(alpha_shape = 2), message = paste("`alpha_shape`", shape_message)),
    list(args = list(phi_shape = c(1, 0)), message = paste("`phi_shape`", shape_message)),
    list(args = list(gamma_shape = c(1, NA)), message = paste("`gamma_shape`", shape_message)),
    list(args = list(model_prob = c(0.5, 0.5)), message = prob_message),
    list(args = list(model_prob = c(ANN = 1, AMN = 1)), message = prob_message),
    list(args = list(model_prob = c(ANN = 0)), message = prob_message)
  )
  for (case in cases) {
    expect_error(do.call(ets_prior, case$args), case$message, fixed = TRUE)
  }
})

test_that("prior variances and shapes beyond double precision's reach are refused", {
  too_small <- "is too small: the prior's precision would leave the data no digit; the smallest variance that works is 2.22e-16."
  shapes <- "is out of range: Beta shapes between 0.1 and 1e+09 work."
  cases <- list(
    list(list(level_var = 1e-40), paste("`level_var` = 1e-40", too_small)),
    list(list(season_var = 1e-17), paste("`season_var` = 1e-17", too_small)),
    list(list(alpha_shape = c(1e300, 1e300)), paste("`alpha_shape` = c(1e+300, 1e+300)", shapes)),
    list(list(gamma_shape = c(0.05, 2)), paste("`gamma_shape` = c(0.05, 2)", shapes))
  )
  for (case in cases) expect_error(do.call(ets_prior, case[[1]]), case[[2]], fixed = TRUE)
  # At the limits the kernels see a well-conditioned problem: no warning from
  # Armadillo's solves (written to the console, not raised), and a fit.
  fit_output <- function(prior) {
    system2(file.path(R.home("bin"), "Rscript"),
            c("--vanilla", "-e", shQuote(sprintf(paste(
              "suppressMessages(library(Quorvial)); set.seed(1);",
              "fit <- bayes_ets(UKgas, prior = %s); cat(length(fit$model_weights) > 0)"),
              prior))),
            stdout = TRUE, stderr = TRUE,
            env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  }
  expect_identical(fit_output(paste("ets_prior(level_var = 2.3e-16, slope_var = 2.3e-16,",
                                    "season_var = 2.3e-16, alpha_shape = c(0.1, 1e9))")),
                   "TRUE")
})

test_that("default_prior() names `period` for anything but one period or group", {
  message <- paste("`period` must be a single whole number of at least 1 or one of",
                   "\"yearly\", \"quarterly\", \"monthly\", \"other\".")
  for (period in list(NULL, c(1, 12), 0, 2.5, NA, "weekly", c("monthly", "other"))) {
    expect_error(default_prior(period), message, fixed = TRUE, label = deparse1(period))
  }
  expect_identical(default_prior(12), default_prior("monthly"))
  expect_identical(default_prior(7), default_prior("other"))
})

test_that("structure weights are prior probability times evidence", {
  y <- log(UKgas)
  probs <- c(ANN = 0.1, AAN = 0.2, AAdN = 0.3, ANA = 0.4, AAA = 1, AAdA = 2, ADN = 0.5,
             ADA = 0.6)
  set.seed(5)
  flat <- bayes_ets(y, prior = ets_prior(), lambda = NULL)
  set.seed(5)
  weighted <- bayes_ets(y, prior = ets_prior(model_prob = probs), lambda = NULL)
  expect_equal(weighted$log_evidence, flat$log_evidence)
  expected <- exp(flat$log_evidence + log(probs[names(flat$log_evidence)]))
  expected <- expected / sum(expected)
  expect_equal(weighted$model_weights, expected[names(weighted$model_weights)])
  # Structures of probability zero are not fitted.
  set.seed(5)
  two <- bayes_ets(y, prior = ets_prior(model_prob = c(ANN = 1, ANA = 3)))
  expect_named(two$log_evidence, c("ANN", "ANA"))
  expect_error(bayes_ets(Nile, prior = ets_prior(model_prob = c(ANA = 1))),
               "the prior gives every model tried (ANN, AAN, AAdN, ADN) probability zero.",
               fixed = TRUE)
})

test_that("an exact fit gets a near-zero sigma guess and intervals of nearly no width", {
  season <- c(1, 5, 2, 8)
  y <- stats::ts(rep(season, 10), frequency = 4)
  expect_lt(Quorvial:::sigma_start(as.numeric(y) / stats::sd(y), 4L), 1e-7)
  set.seed(13)
  fc <- forecast(bayes_ets(y, model = "ANA"), h = 4)
  expect_equal(as.numeric(fc$mean), season, tolerance = 1e-6)
  expect_lt(max(fc$upper - fc$lower), 1e-5 * stats::sd(y))
  # With noise the guess is the spread of the seasonal differences.
  set.seed(14)
  noisy <- as.numeric(y) + stats::rnorm(40, sd = 0.1)
  expect_equal(Quorvial:::sigma_start(noisy, 4L),
               stats::sd(diff(noisy, lag = 4)) / sqrt(2))
})

test_that("a fixed drift's prior is centred on no drift and halves a random walk's", {
  set.seed(6)
  y <- 10 + cumsum(0.5 + rnorm(41, sd = 0.3))
  y[7] <- NA
  n <- sum(!is.na(y))
  cases <- list(
    list(code = "ADN", period = 1L, prior = ets_prior(), mean = 0, var = 1 / (n - 1)),
    list(code = "ADA", period = 4L, prior = ets_prior(slope_var = 3), mean = 0,
         var = 3 / (n - 1)),
    list(code = "ADN", period = 1L, prior = ets_prior(initial = list(slope = 2)),
         mean = 2, var = 1 / (n - 1)),
    list(code = "AAN", period = 1L, prior = ets_prior(),
         mean = Quorvial:::initial_start(y, TRUE, FALSE, 1L)[2], var = 1)
  )
  for (case in cases) {
    structure <- Quorvial:::model_structure(case$code, case$period)
    got <- Quorvial:::model_prior(case$prior, y, structure, 0, 1, case$period)
    expect_equal(got$mean[2], case$mean, info = case$code)
    expect_equal(got$cov[2, 2], case$var, info = case$code)
  }

  # With alpha = 1 the level is the last value, so the one-step errors are the
  # differences less the drift (after the first): the conjugate posterior of
  # the drift under this prior, in plain R, is half their mean, up to the
  # first value's share in the level's start.
  y <- 10 + cumsum(0.5 + rnorm(41, sd = 0.3))
  prior <- Quorvial:::model_prior(ets_prior(level_var = 1e8), y,
                                  Quorvial:::model_structure("ADN", 1L), 0, 1, 1L)
  design <- rbind(c(1, 1), cbind(0, rep(1, length(y) - 1)))
  response <- c(y[1], diff(y))
  precision <- solve(prior$cov) + crossprod(design)
  posterior <- solve(precision, solve(prior$cov, prior$mean) + crossprod(design, response))
  expect_equal(posterior[2], mean(diff(y)) / 2, tolerance = 1e-6)

  # The forecasts of a fixed drift follow it: about half the mean difference.
  fit <- bayes_ets(stats::ts(y), model = "ADN", lambda = NULL)
  step <- diff(as.numeric(forecast(fit, h = 2)$mean))
  expect_gt(step, 0.35 * mean(diff(y)))
  expect_lt(step, 0.65 * mean(diff(y)))
})
