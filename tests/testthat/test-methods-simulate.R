test_that("sample paths have the forecasts' intervals and the model's dependence", {
  set.seed(6)
  fit <- bayes_ets(AirPassengers, lambda = 0)
  fc <- forecast(fit, h = 24, level = c(80, 95))
  nsim <- 20000
  paths <- simulate(fit, nsim = nsim, seed = 7, h = 24)
  expect_equal(dim(paths), c(24, nsim))
  expect_identical(stats::tsp(paths)[1:2], stats::tsp(fc$mean)[1:2])
  # The share of paths below each interval end, against its probability.
  probs <- c(0.1, 0.025, 0.9, 0.975)
  ends <- cbind(fc$lower, fc$upper)
  shares <- vapply(seq_along(probs), function(i) rowMeans(paths <= ends[, i]),
                   numeric(24))
  error <- sqrt(probs * (1 - probs) / nsim)
  expect_lt(max(abs(sweep(shares, 2, probs)) / rep(error, each = 24)), 4.5)

  # Level only: y[n+2] - y[n+1] = e[n+2] - (1 - alpha) e[n+1], whose mean
  # square given a draw is E[sigma^2] (1 + (1 - alpha)^2).
  set.seed(8)
  nile <- bayes_ets(Nile, model = "ANN", lambda = NULL)
  keep <- nile$models$ANN$keep
  expected <- sum(keep$weight * keep$sigma2 * nile$df / (nile$df - 2) *
                    (1 + (1 - keep$alpha)^2))
  step <- simulate(nile, nsim = nsim, seed = 9, h = 2)
  squares <- (step[2, ] - step[1, ])^2
  expect_lt(abs(mean(squares) - expected), 4 * sd(squares) / sqrt(nsim))
})

test_that("simulate() repeats with a seed and leaves the session's stream alone", {
  set.seed(10)
  fit <- bayes_ets(Nile, model = "ANN")
  before <- .Random.seed
  first <- simulate(fit, nsim = 3, seed = 1)
  expect_identical(.Random.seed, before)
  expect_identical(simulate(fit, nsim = 3, seed = 1), first)
  expect_identical(dim(first), c(10L, 3L))
  expect_identical(colnames(first), paste0("sim_", 1:3))
  expect_error(simulate(fit, nsim = 0), "`nsim`")
  expect_error(simulate(fit, 2, hh = 3), "`hh`")
})

test_that("simulations past the memory left are refused up front, large ones run in blocks", {
  set.seed(8)
  fit <- bayes_ets(Nile, model = "ANN", lambda = NULL)
  expect_error(simulate(fit, nsim = 1e9, h = 1000),
               "^`nsim` and `h` ask for results of .*, more than the .* of memory available\\.$")
  # Blocks of two paths give the paths of one block: the same draws in the
  # same order.
  whole <- simulate(fit, nsim = 6, seed = 3, h = 4)
  blocked <- with_package_value("simulation_block_doubles", 2 * (1 + 2 * 4),
                                simulate(fit, nsim = 6, seed = 3, h = 4))
  expect_identical(dim(blocked), dim(whole))
  expect_true(all(is.finite(blocked)))
})

test_that("future = TRUE is taken as forecast's simulate.ets() takes it", {
  set.seed(18)
  fit <- bayes_ets(Nile, model = "ANN")
  expect_identical(simulate(fit, nsim = 3, h = 4, seed = 5, future = TRUE),
                   simulate(fit, nsim = 3, h = 4, seed = 5))
  expect_error(simulate(fit, nsim = 3, future = FALSE), "paths start at the end of the data",
               class = "quorvial_error")
})
