test_that("the summed evidence's gradient matches finite differences", {
  set.seed(21)
  series <- lapply(1:6, function(i) {
    stats::ts(simulate_ets(24, alpha = 0.4, beta = 0.1, slope = 0.3), frequency = 1)
  })
  fits <- lapply(series, bayes_ets, model = c("ANN", "AAN", "AAdN"), prior = ets_prior())
  layout <- Quorvial:::pool_layout(lapply(fits, Quorvial:::pool_summary))
  shapes <- matrix(c(2, 3, 0.8, 4, 3, 1.5, 1, 1), 2,
                   dimnames = list(NULL, c("alpha", "beta", "phi", "gamma")))
  logits <- c(ANN = 0, AAN = -0.5, AAdN = 0.7, ANA = -Inf, AAA = -Inf, AAdA = -Inf)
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
  arguments <- list(model = "ANN", lambda = list(NULL, 0), prior = ets_prior())
  pool <- Quorvial:::without_records(
    Quorvial:::learn_collection_pool(series, arguments, list(NULL, 0)))
  expect_s3_class(pool, "ets_pool")
  expect_named(pool$priors, "yearly")
  expect_identical(pool$lambda$yearly, 0)
  expect_gt(pool$log_evidence$yearly[2], pool$log_evidence$yearly[1])
  expect_named(Quorvial:::prior_shapes(pool$priors$yearly), "alpha")
  # New series under the learned pool are those fitted under its prior.
  fresh <- series[1:2]
  set.seed(2)
  reused <- bayes_ets_many(fresh, h = 3, model = "ANN", pool = pool)
  set.seed(2)
  direct <- bayes_ets_many(fresh, h = 3, model = "ANN", lambda = 0,
                           prior = pool$priors$yearly)
  expect_equal(lapply(reused, `[[`, "mean"), lapply(direct, `[[`, "mean"))
  expect_error(bayes_ets_many(fresh, lambda = list(NULL, 0), pool = FALSE),
               "`lambda` may list several candidates only when the prior is learned (`pool = TRUE`).",
               fixed = TRUE)
  expect_error(bayes_ets_many(fresh, pool = "yes"), "`pool` must be TRUE, FALSE", fixed = TRUE)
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

test_that("a group keeps its learned prior only where it beats the default on the hold-out", {
  set.seed(24)
  series <- lapply(1:20, function(i) {
    stats::ts(simulate_ets(30, alpha = 0.2, level = 10, sigma = 0.5), frequency = 1)
  })
  arguments <- list(model = "ANN", lambda = NULL)
  splits <- lapply(series, Quorvial:::holdout_part, h = 4)
  expect_identical(lengths(lapply(splits, `[[`, "actual")), rep(4L, 20))
  # A prior piled against alpha near 1, for series with alpha 0.2: worse on
  # the hold-out than the default, so the group keeps the default.
  harmful <- structure(list(priors = list(yearly = ets_prior(alpha_shape = c(20, 0.5))),
                            lambda = list(yearly = NULL)), class = "ets_pool")
  expect_identical(Quorvial:::pool_helps(harmful, splits, arguments), c(yearly = FALSE))
  set.seed(25)
  fcs <- bayes_ets_many(series, h = 4, model = "ANN", lambda = NULL,
                        control = list(prior_draws = 64L, stage_draws = 128L, keep = 50L))
  pool <- attr(fcs, "pool")
  if (!is.null(pool)) expect_true(all(pool$holdout_helps[names(pool$priors)]))
})

