test_that("recomputing the kept draws gives the state posteriors of the kept maps", {
  set.seed(31)
  y <- simulate_ets(72, alpha = 0.3, beta = 0.05, gamma = 0.2, slope = 0.1,
                    season = sin(1:12))
  y_std <- (y - mean(y)) / stats::sd(y)
  structure <- Quorvial:::model_structure("AAA", 12L)
  prior <- Quorvial:::model_prior(ets_prior(), y_std, structure, 0, 1, 12L)
  fit <- Quorvial:::fit_structure(y_std, structure, prior, Quorvial:::sampler_defaults)
  expect_true(fit$maps)
  # Draws of every stage, a repeated one left out as resampling gives them.
  draws <- sort(unique(c(1, 2, 300, fit$n_draws, sample.int(fit$n_draws, 40))))
  kept <- Quorvial:::final_state_posteriors(fit, draws)
  fit$maps <- FALSE
  fit$stages <- NULL
  # Blocks of seven draws.
  recomputed <- with_package_value("block_bytes", 7 * 8 * structure$state_length^2,
                                   Quorvial:::final_state_posteriors(fit, draws))
  expect_identical(recomputed, kept)
  # The mean of the initial states against the conjugate posterior in dense
  # matrices, for one draw.
  d <- draws[3]
  design <- ets_design(y_std, fit$params[d, , drop = FALSE], trend = TRUE,
                       seasonal = TRUE, period = 12L)
  precision <- solve(prior$cov) + design$XtX[, , 1]
  initial <- solve(precision, solve(prior$cov, prior$mean) + design$Xty[, 1])
  expect_equal(kept$initial[, 3], initial, tolerance = 1e-10)
})

test_that("a structure to be dropped keeps no draws and uses the same random numbers", {
  set.seed(32)
  y_std <- as.numeric(scale(simulate_ets(40, alpha = 0.4)))
  structure <- Quorvial:::model_structure("ANN", 1L)
  prior <- Quorvial:::model_prior(ets_prior(), y_std, structure, 0, 1, 1L)
  fit <- Quorvial:::fit_structure(y_std, structure, prior, Quorvial:::sampler_defaults)
  set.seed(33)
  kept <- Quorvial:::keep_draws(fit, 200L, center = 0, data_scale = 1, df = 42)
  after_kept <- .Random.seed
  set.seed(33)
  left_out <- Quorvial:::keep_draws(fit, 200L, center = 0, data_scale = 1, df = 42,
                                    forecast = FALSE)
  expect_identical(.Random.seed, after_kept)
  expect_equal(sum(kept$weight), 1)
  expect_identical(unname(lengths(left_out[c("alpha", "sigma2", "weight")])), c(0L, 0L, 0L))
  expect_identical(dim(left_out$state_factor), c(1L, 1L, 0L))
})
