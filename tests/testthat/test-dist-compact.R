# Fits whose mixtures range from one structure to a weighted average of six,
# from a long series (many degrees of freedom) to a short one whose
# structures disagree at long horizons (a skewed, shouldered mixture).
quick <- list(prior_draws = 64, stage_draws = 64, max_stages = 2, min_ess = 20,
              keep = 40)
compact_cases <- function() {
  set.seed(21)
  list(
    `AirPassengers, six structures` = bayes_ets(AirPassengers, lambda = NULL),
    `log UKgas, AAA` = bayes_ets(log(UKgas), model = "AAA", lambda = NULL, control = quick),
    `Nile, three structures` = bayes_ets(Nile, lambda = NULL, control = quick),
    `12 quarters, six structures` = bayes_ets(
      ts(c(5, 7, 6, 9, 8, 12, 10, 11, 14, 13, 15, 17), frequency = 4), lambda = NULL)
  )
}

# The probabilities of every central interval from 0.5% to 99.5%.
interval_tails <- (1 - seq(0.5, 99.5, by = 0.5) / 100) / 2
interval_probs <- sort(c(interval_tails, 1 - interval_tails))

# Quantiles of the full mixture solved far tighter than the compact form
# claims, and its mean scale, per horizon.
full_quantiles <- function(distribution, probs) {
  by_blocks(distribution, length(probs), function(location, scale, ...) {
    t_mixture_quantiles(distribution$weight, location, scale, distribution$df,
                        probs, 1e-13)
  }) * distribution$unit
}
mean_scales <- function(distribution) {
  weight <- distribution$weight / sum(distribution$weight)
  by_blocks(distribution, 1L, function(location, scale, ...) colSums(weight * scale))[, 1] *
    distribution$unit
}

test_that("the compact quantiles match the full mixture's at every level from 0.5% to 99.5%", {
  worst <- vapply(compact_cases(), function(fit) {
    distribution <- predictive_mixture(fit, 24)
    compact <- compact_mixture(distribution)
    values <- compact$unit * t(vapply(compact$horizons, function(horizon) {
      horizon$center + compact_quantile(horizon, compact$df, interval_probs)
    }, interval_probs))
    max(abs(values - full_quantiles(distribution, interval_probs)) /
          mean_scales(distribution))
  }, 0)
  expect_true(all(worst <= interval_tolerance), label = paste(
    names(worst), format(worst, digits = 2), sep = ": ", collapse = "; "))
})

test_that("cdf, density, mean and variance are the mixture's, as distributional computes them", {
  skip_if_not_installed("distributional")
  fit <- compact_cases()[["12 quarters, six structures"]]
  distribution <- predictive_mixture(fit, 8)
  compact <- compact_distributions(compact_mixture(distribution))
  components <- mixture_components(distribution$parts, 8)
  weight <- distribution$weight / sum(distribution$weight)
  used <- weight > 0
  for (h in c(1, 8)) {
    # distributional's own mixture of the same Student-t components.
    mixture <- distributional::dist_mixture(
      !!!lapply(which(used), function(k) {
        distributional::dist_student_t(distribution$df, components$location[k, h],
                                       components$scale[k, h])
      }), weights = weight[used])
    at <- quantile(mixture, c(0.001, 0.01, 0.3, 0.5, 0.9, 0.999))[[1]]
    expect_equal(distributional::cdf(compact[h], at)[[1]],
                 distributional::cdf(mixture, at)[[1]], tolerance = 1e-8)
    expect_equal(stats::density(compact[h], at)[[1]],
                 stats::density(mixture, at)[[1]], tolerance = 1e-6)
    expect_equal(mean(compact[h]), mean(mixture), tolerance = 1e-12)
    expect_equal(distributional::variance(compact[h]), distributional::variance(mixture),
                 tolerance = 1e-10)
  }
})

test_that("the compact quantile function inverts its cdf, in and beyond the panels", {
  skip_if_not_installed("distributional")
  fit <- compact_cases()[["AirPassengers, six structures"]]
  compact <- compact_distributions(compact_mixture(predictive_mixture(fit, 24)))
  probs <- c(1e-7, 1e-5, 0.001, 0.2, 0.5, 0.8, 0.999, 1 - 1e-5, 1 - 1e-7)
  for (h in c(1, 24)) {
    values <- quantile(compact[h], probs)[[1]]
    expect_true(all(diff(values) > 0))
    # One probability at a time (as fabletools' CRPS asks; 0.5 is a node).
    expect_equal(vapply(probs, function(p) quantile(compact[h], p)[[1]], 0), values,
                 tolerance = 1e-13)
    expect_equal(distributional::cdf(compact[h], values)[[1]], probs, tolerance = 1e-10)
  }
  expect_identical(quantile(compact[1], c(0, 1))[[1]], c(-Inf, Inf))
})

test_that("generate() draws from the compact distribution", {
  skip_if_not_installed("distributional")
  fit <- compact_cases()[["Nile, three structures"]]
  distribution <- predictive_mixture(fit, 3)
  compact <- compact_distributions(compact_mixture(distribution))
  set.seed(5)
  draws <- distributional::generate(compact[3], 2e4)[[1]]
  probs <- c(0.05, 0.25, 0.5, 0.75, 0.95)
  # The sample's share below each quantile, within four binomial errors.
  shares <- vapply(quantile(compact[3], probs)[[1]], function(q) mean(draws <= q), 0)
  expect_true(all(abs(shares - probs) < 4 * sqrt(probs * (1 - probs) / 2e4)))
})
