# The predictive distributions as classes: on a table of fits, including a
# stack, each gives the quantiles, means, distribution functions and log
# densities that the forecast, calibration and fable code computed before
# they were classes (fixtures/dist-reference.R recorded them).

source(test_path("fixtures", "dist-cases.R"))
reference <- readRDS(test_path("fixtures", "dist-reference.rds"))

# The fits the references were computed from, recorded at the table's seed
# under the shipped priors of that build (fixtures/dist-fits.R), so that
# neither relearning the shipped priors nor a change of the sampler's draws
# moves the comparison.
fits <- readRDS(test_path("fixtures", "dist-fits.rds"))

test_that("the distribution of every fit gives the recorded quantiles, means, PITs and densities", {
  for (case in reference_cases) {
    fit <- fits[[case$label]]
    recorded <- reference[[case$label]]
    factors <- Quorvial:::calibration_factors(case$calibration, fit$period, case$h)
    distribution <- Quorvial:::fit_distribution(fit, case$h, factors)
    expect_equal(unname(quantile(distribution, reference_probs)), recorded$quantiles,
                 tolerance = 1e-10, info = case$label)
    expect_equal(mean(distribution), recorded$mean, tolerance = 1e-10, info = case$label)
    expect_equal(Quorvial:::predictive_log_density(distribution, recorded$actual),
                 recorded$log_density, tolerance = 1e-10, info = case$label)
    # The hold-out PITs are taken without a calibration.
    uncalibrated <- Quorvial:::fit_distribution(fit, case$h)
    expect_equal(Quorvial:::predictive_cdf(uncalibrated, recorded$actual)[, 1], recorded$pit,
                 tolerance = 1e-10, info = case$label)
  }
})

test_that("a forecast asks its distribution for the intervals, the mean and any quantile", {
  for (case in reference_cases) {
    fit <- fits[[case$label]]
    fc <- forecast(fit, h = case$h, level = 80, calibration = case$calibration)
    expected <- quantile(fc$distribution, c(0.5, 0.1, 0.9))
    expect_equal(as.numeric(fc$mean), expected[, 1], info = case$label)
    expect_equal(as.numeric(fc$lower), expected[, 2], info = case$label)
    expect_equal(unname(quantile(fc, reference_probs)), reference[[case$label]]$quantiles,
                 tolerance = 1e-10, info = case$label)
  }
})

test_that("the compact form gives the recorded quantiles and agrees with the full mixture", {
  for (case in Filter(function(case) !identical(case$lambda, "stack"), reference_cases)) {
    fit <- fits[[case$label]]
    recorded <- reference[[case$label]]
    factors <- Quorvial:::calibration_factors(case$calibration, fit$period, case$h)
    distribution <- Quorvial:::fit_distribution(fit, case$h, factors)
    compact <- Quorvial:::compact_mixture(distribution)
    expect_s3_class(compact, "compact_mixture")
    # The mixture's mean scale, carried to the data's scale at the median.
    width <- Quorvial:::data_scale_width(Quorvial:::variant_components(distribution),
                                         recorded$quantiles[, 3])
    quantiles <- quantile(compact, reference_probs)
    expect_lt(max(abs(quantiles - recorded$compact) / width), 1e-8)
    expect_lt(max(abs(quantiles - recorded$quantiles) / width), 1e-7)
    expect_equal(mean(compact), recorded$mean, tolerance = 1e-6, info = case$label)
    if (is.null(factors)) {
      expect_equal(Quorvial:::predictive_cdf(compact, recorded$actual)[, 1], recorded$pit,
                   tolerance = 1e-6, info = case$label)
      # Beyond the probabilities it covers the compact form goes on linearly.
      covered <- recorded$pit > Quorvial:::compact_tail &
        recorded$pit < 1 - Quorvial:::compact_tail
      expect_equal(Quorvial:::predictive_log_density(compact, recorded$actual)[covered],
                   recorded$log_density[covered], tolerance = 1e-6, info = case$label)
    }
  }
})

test_that("a zero that a Box-Cox fit clips to is scored by its point mass there", {
  set.seed(5)
  counts <- ts(stats::rpois(72, 2 + 1.5 * sin(2 * pi * (1:72) / 12)), frequency = 12)
  values <- c(0, 3, 0, 6)
  for (lambda in c(0.5, 1, 1.5)) {
    set.seed(6)
    fit <- bayes_ets(counts, model = "ANA", lambda = lambda)
    distribution <- Quorvial:::fit_distribution(fit, length(values))
    density <- Quorvial:::predictive_log_density(distribution, values)
    cdf <- function(y) Quorvial:::predictive_cdf(distribution, y)[, 1]
    label <- paste("lambda", lambda)
    expect_equal(density[values == 0], log(cdf(values)[values == 0]), tolerance = 1e-10,
                 label = label)
    # Elsewhere the density, which a central difference of the distribution
    # function gives independently.
    step <- 1e-4
    slope <- (cdf(values + step) - cdf(values - step)) / (2 * step)
    expect_equal(density[values > 0], log(slope[values > 0]), tolerance = 1e-6, label = label)
  }
})
