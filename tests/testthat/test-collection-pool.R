test_that("the summed evidence's gradient matches finite differences", {
  set.seed(21)
  series <- lapply(1:6, function(i) {
    stats::ts(simulate_ets(24, alpha = 0.4, beta = 0.1, slope = 0.3), frequency = 1)
  })
  fits <- lapply(series, bayes_ets, model = c("ANN", "AAN", "AAdN"), prior = ets_prior())
  layout <- Quorvial:::pool_layout(lapply(fits, Quorvial:::pool_summary))
  shapes <- matrix(c(2, 3, 0.8, 4, 3, 1.5, 1, 1), 2,
                   dimnames = list(NULL, c("alpha", "beta", "phi", "gamma")))
  logits <- c(ANN = 0, AAN = -0.5, AAdN = 0.7, ANA = -Inf, AAA = -Inf, AAdA = -Inf,
              ADN = -Inf, ADA = -Inf)
  at <- Quorvial:::pool_objective(layout, shapes, logits)
  step <- 1e-6
  for (k in 1:6) {
    moved <- shapes
    moved[k] <- shapes[k] * exp(step)
    numeric <- (Quorvial:::pool_objective(layout, moved, logits)$value - at$value) / step
    expect_equal(at$gradient_shapes[k], numeric, tolerance = 1e-4, label = paste("shape", k))
  }
  for (code in c("AAN", "AAdN")) {
    moved <- logits
    moved[code] <- logits[code] + step
    numeric <- (Quorvial:::pool_objective(layout, shapes, moved)$value - at$value) / step
    expect_equal(at$gradient_logits[[code]], numeric, tolerance = 1e-4, label = code)
  }
})

test_that("learning from a simulated collection recovers the shapes and the structure shares", {
  set.seed(22)
  # alpha ~ Beta(6, 4); a quarter of the series seasonal.
  seasonal <- rep(c(FALSE, FALSE, FALSE, TRUE), 15)
  series <- lapply(seasonal, function(s) {
    season <- if (s) c(3, -1, -3, 1)
    stats::ts(simulate_ets(40, alpha = stats::rbeta(1, 6, 4), season = season),
              frequency = 4)
  })
  fits <- lapply(series, bayes_ets, model = c("ANN", "ANA"), prior = ets_prior())
  learned <- Quorvial:::learn_pool_prior(lapply(fits, Quorvial:::pool_summary),
                                         ets_prior())$prior
  alpha <- learned$alpha_shape
  expect_lt(abs(alpha[1] / sum(alpha) - 0.6), 0.05)
  expect_gt(sum(alpha), 5)
  expect_lt(sum(alpha), 20)
  expect_lt(abs(learned$model_prob[["ANA"]] - 0.25), 0.1)
})

test_that("bayes_ets_many learns a pool, chooses the transformation and reuses the pool", {
  set.seed(23)
  # Log-normal series with a wide range: the logarithm should win.
  series <- lapply(1:20, function(i) {
    stats::ts(exp(simulate_ets(30, alpha = 0.5, level = 3, sigma = 0.3)), frequency = 1)
  })
  set.seed(1)
  fcs <- bayes_ets_many(series, h = 3, model = "ANN", lambda = list(NULL, 0),
                        prior = ets_prior(), pool = TRUE)
  pool <- attr(fcs, "pool")
  expect_s3_class(pool, "ets_pool")
  expect_named(pool$learned, "yearly")
  expect_identical(pool$lambda$yearly, 0)
  expect_gt(pool$log_evidence$yearly[2], pool$log_evidence$yearly[1])
  expect_named(Quorvial:::prior_shapes(pool$learned$yearly), "alpha")
  # New series under a pool are those fitted under its prior.
  given <- structure(list(priors = pool$learned, lambda = pool$lambda), class = "ets_pool")
  fresh <- series[1:2]
  set.seed(2)
  reused <- bayes_ets_many(fresh, h = 3, model = "ANN", pool = given)
  set.seed(2)
  direct <- bayes_ets_many(fresh, h = 3, model = "ANN", lambda = 0,
                           prior = pool$learned$yearly)
  expect_equal(lapply(reused, `[[`, "mean"), lapply(direct, `[[`, "mean"))
  expect_error(bayes_ets_many(fresh, lambda = list(NULL, 0), pool = FALSE),
               "`lambda` may list several candidates only when the prior is learned (`pool = TRUE`).",
               fixed = TRUE)
  expect_error(bayes_ets_many(fresh, pool = "yes"), "`pool` must be TRUE, FALSE", fixed = TRUE)
})

test_that("the hold-out's draws reweighted to the shortened series match a fit of it", {
  set.seed(26)
  series <- stats::ts(simulate_ets(60, alpha = 0.3, level = 10, sigma = 1), frequency = 1)
  control <- list(prior_draws = 1024L, stage_draws = 1024L, min_ess = 2000)
  whole <- bayes_ets(series, model = "ANN", lambda = NULL, prior = ets_prior(),
                     control = control)
  holdout <- Quorvial:::collection_holdout(whole, h = 8, period = 1)
  shortened <- bayes_ets(stats::ts(series[1:52]), model = "ANN", lambda = NULL,
                         prior = ets_prior(), control = control)
  model <- holdout$models$ANN
  reweighted_alpha <- sum(model$weights * model$params[, "alpha"])
  fitted_alpha <- sum(shortened$models$ANN$weights * shortened$models$ANN$params[, "alpha"])
  expect_lt(abs(reweighted_alpha - fitted_alpha), 0.02)
  # The shortened series' evidence on the data scale, as its own fit has it.
  expect_lt(abs(holdout$evidence[["ANN"]] - shortened$evidence[["ANN"]]), 0.1)
  fc <- forecast(shortened, h = 8, level = 95)
  expect_equal(holdout$scores,
               Quorvial:::holdout_scores(shortened$x, series[53:60], fc, 1), tolerance = 0.03)
})

test_that("tempering raises the learned densities to a power", {
  prior <- ets_prior(alpha_shape = c(8, 0.7), phi_shape = c(3, 2),
                     model_prob = c(ANN = 0.1, AAN = 0.3, AAdN = 0.6))
  tempered <- Quorvial:::temper_prior(prior, 0.5)
  x <- c(0.1, 0.4, 0.8, 0.95)
  for (name in c("alpha_shape", "phi_shape")) {
    ratio <- stats::dbeta(x, tempered[[name]][1], tempered[[name]][2]) /
      stats::dbeta(x, prior[[name]][1], prior[[name]][2])^0.5
    expect_equal(ratio / ratio[1], rep(1, 4), label = name)
  }
  expect_equal(tempered$model_prob, sqrt(prior$model_prob) / sum(sqrt(prior$model_prob)))
  expect_equal(Quorvial:::temper_prior(prior, 1), prior)
})

test_that("a group keeps its learned prior only on a paired test of its hold-out scores", {
  # Paired MASE and MSIS differences (learned less default) per case; the
  # rule asks MASE lower by two standard errors and MSIS not higher by two.
  paired <- function(mase, msis) {
    list(default = lapply(seq_along(mase), function(i) c(mase = 1, msis = 10)),
         pooled = lapply(seq_along(mase), function(i) c(mase = 1 + mase[i], msis = 10 + msis[i])))
  }
  cases <- list(
    # Lower means, but within their noise: two means would have pooled.
    list(mase = c(-0.3, 0.25, -0.2, 0.2), msis = c(-1, 0.5, -1, 0.4), helps = FALSE),
    list(mase = c(-0.1, -0.12, -0.09, -0.11), msis = c(-1, 0.5, -1, 0.4), helps = TRUE),
    list(mase = c(-0.1, -0.12, -0.09, -0.11), msis = c(1, 1.2, 0.9, 1.1), helps = FALSE),
    list(mase = -0.1, msis = -1, helps = FALSE)
  )
  for (case in cases) {
    scores <- paired(case$mase, case$msis)
    n <- length(case$mase)
    decisions <- Quorvial:::pool_decisions(
      groups = c(rep("yearly", n), "monthly"), learned = list(yearly = list()), default = scores$default, pooled = scores$pooled,
      pooled_groups = rep("yearly", n))
    yearly <- decisions[decisions$group == "yearly", ]
    expect_identical(yearly$holdout_helps, case$helps, label = deparse1(case$mase))
    if (n > 1) {
      expect_equal(yearly$mase_difference, mean(case$mase))
      expect_equal(yearly$mase_se, stats::sd(case$mase) / sqrt(n))
    }
    monthly <- decisions[decisions$group == "monthly", ]
    expect_false(monthly$learned)
    expect_identical(monthly$holdout_helps, NA)
  }
})

test_that("the pool attribute says what was tried and decided even when nothing is kept", {
  set.seed(24)
  series <- c(lapply(1:20, function(i) {
    stats::ts(simulate_ets(30, alpha = 0.2, level = 10, sigma = 0.5), frequency = 1)
  }), list(stats::ts(simulate_ets(40, alpha = 0.2, season = c(1, -1, 2, -2)), frequency = 4)))
  fcs <- bayes_ets_many(series, h = 4, model = "ANN", lambda = NULL, pool = TRUE,
                        control = list(prior_draws = 64L, stage_draws = 128L, keep = 50L))
  pool <- attr(fcs, "pool")
  expect_s3_class(pool, "ets_pool")
  decisions <- pool$decisions
  expect_identical(decisions$group, c("quarterly", "yearly"))
  expect_identical(decisions$series, c(1L, 20L))
  expect_identical(decisions$learned, c(FALSE, TRUE))
  expect_identical(decisions$scored[2], 20L)
  expect_type(decisions$holdout_helps[2], "logical")
  expect_identical(pool$holdout_helps, c(yearly = decisions$holdout_helps[2]))
  # Only a kept prior is applied.
  expect_identical(names(pool$priors), if (decisions$holdout_helps[2]) "yearly" else character(0))
})

test_that("the hold-out split and its scores follow the period rule", {
  # Per case: length, horizon, period, values held out (0: no split).
  cases <- data.frame(n = c(30, 10, 6, 40, 24, 40), h = c(4, 6, 4, 24, 8, 24),
                      period = c(1, 1, 1, 12, 12, 1), held = c(4, 4, 0, 16, 0, 24))
  for (k in seq_len(nrow(cases))) {
    series <- stats::ts(seq_len(cases$n[k]) + 0.5, frequency = 12)
    split <- Quorvial:::holdout_split(series, cases$h[k], cases$period[k])
    label <- paste(cases[k, ], collapse = "/")
    if (cases$held[k] == 0) {
      expect_null(split, label = label)
      next
    }
    expect_length(split$actual, cases$held[k])
    expect_identical(as.numeric(split$train), as.numeric(series)[seq_len(cases$n[k] - cases$held[k])],
                     label = label)
  }
  expect_null(Quorvial:::holdout_split(replace(stats::ts(1:30), 26, NA), 4, 1))
  # MASE's scale is the naive error at the period given, whatever frequency() says.
  train <- stats::ts(c(1, 4, 2, 8, 3, 9, 4, 12), frequency = 4)
  fc <- list(mean = c(5, 5), lower = cbind(c(0, 0)), upper = cbind(c(10, 6)))
  actual <- c(6, 8)
  for (period in c(1, 4)) {
    scale <- mean(abs(diff(as.numeric(train), lag = period)))
    expected <- c(mase = mean(abs(actual - 5)) / scale,
                  msis = mean(c(10, 6 + 40 * 2)) / scale)
    expect_equal(Quorvial:::holdout_scores(train, actual, fc, period), expected)
  }
})
