# gamma where the spectral radius of a seasonal structure crosses `radius`,
# by bisection on the brute force, between `low` (below it) and `high`.
boundary_gamma <- function(structure, alpha, beta, phi, low, high, radius) {
  for (i in seq_len(60)) {
    middle <- (low + high) / 2
    if (spectral_radius(structure, alpha, beta, phi, middle) <= radius) low <- middle
    else high <- middle
  }
  (low + high) / 2
}

test_that("the region test agrees with the eigenvalues of D on a table of cases", {
  cases <- data.frame(
    code = c("ANN", "ANN", "ANN", "AAN", "AAN", "AAdN", "AAdN", "ADN",
             "ANA", "ANA", "ANA", "AAA", "AAA", "AAA", "AAdA", "AAdA", "AAdA", "ADA",
             "ANA", "AAA", "AAdA", "AAdA", "AAdA", "ADA"),
    period = c(1, 1, 1, 1, 1, 1, 1, 1,
               4, 12, 12, 4, 12, 12, 4, 12, 24, 12,
               24, 24, 24, 168, 168, 168),
    alpha = c(0.5, 1.9, 2.1, 0.9, 1.5, 0.3, 0.2, 0.4,
              0.3, 0.95, 0.2, 0.5, 0.6, 0.05, 0.2, 0.8, 0.85, 0.5,
              0.99, 0.9, 0.9, 0.99, 0.8987, 0.3),
    beta = c(0, 0, 0, 0.5, 3, 0.1, 0.15, 0,
             0, 0, 0, 0.2, 0.4, 0.01, 0.1, 0.3, 0.5, 0,
             0, 0.3, 0.2, 0.001, 0.5, 0),
    phi = c(1, 1, 1, 1, 1, 0.9, 0.5, 1,
            1, 1, 1, 1, 1, 1, 0.9, 0.95, 0.99, 1,
            1, 1, 0.98, 0.9, 0.99, 1),
    gamma = c(0, 0, 0, 0, 0, 0, 0, 0,
              0.5, 0.04, 0.7, 0.3, 0.3, 0.9, 0.5, 0.15, 0.1, 0.4,
              0.005, 0.05, 0.08, 0.005, 0.1, 0.6),
    stringsAsFactors = FALSE
  )
  set.seed(41)
  random <- do.call(rbind, lapply(c(4, 12, 24), function(m) {
    alpha <- stats::runif(40)
    data.frame(code = sample(c("ANA", "AAA", "AAdA"), 40, TRUE), period = m, alpha = alpha,
               beta = stats::runif(40) * alpha, phi = stats::runif(40, 0.5, 1),
               gamma = stats::runif(40) * (1 - alpha), stringsAsFactors = FALSE)
  }))
  cases <- rbind(cases, random)
  expected <- logical(nrow(cases))
  found <- logical(nrow(cases))
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    structure <- model_structure(case$code, case$period)
    expected[i] <- spectral_radius(structure, case$alpha, case$beta, case$phi, case$gamma) <=
      1 + 1e-8
    found[i] <- forecastable(params_row(structure, case$alpha, case$beta, case$phi,
                                        case$gamma), structure)
  }
  expect_identical(found, expected)
  # Both answers occur among the seasonal cases of every period.
  # (At period 4 the usual region is forecastable throughout.)
  for (m in c(12, 24)) expect_setequal(expected[cases$period == m], c(TRUE, FALSE))
})

test_that("the region test takes a batch of draws at once", {
  set.seed(5)
  structure <- model_structure("AAdA", 12)
  alpha <- stats::runif(200)
  params <- cbind(alpha = alpha, beta = stats::runif(200) * alpha,
                  phi = stats::runif(200, 0.5, 1), gamma = stats::runif(200) * (1 - alpha))
  one_by_one <- vapply(seq_len(nrow(params)), function(i) {
    forecastable(params[i, , drop = FALSE], structure)
  }, NA)
  expect_identical(forecastable(params, structure), one_by_one)
  expect_true(any(one_by_one) && !all(one_by_one))
  # A batch of no draws has no answers, in every seasonal structure.
  for (code in c("ANA", "AAA", "AAdA", "ADA")) {
    structure <- model_structure(code, 12)
    none <- matrix(0, 0, length(structure$parameters),
                   dimnames = list(NULL, structure$parameters))
    expect_identical(forecastable(none, structure), logical(0), label = code)
  }
})

test_that("draws just inside and just outside the boundary are told apart", {
  # Where the brute force puts the spectral radius at 1 + tolerance / 2 and at
  # 1 + 2 tolerance, found by bisection of gamma: the test must tell them
  # apart, at long periods too.
  cases <- data.frame(code = c("AAA", "AAdA", "AAdA", "AAdA"), period = c(12, 24, 24, 168),
                      alpha = c(0.1, 0.1, 0.19, 0.39), beta = c(0.07, 0.05, 0.07, 0.22),
                      phi = c(1, 0.93, 0.8, 0.62), stringsAsFactors = FALSE)
  tolerance <- forecastable_tolerance
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    structure <- model_structure(case$code, case$period)
    low <- 1e-6
    high <- 0.999 * (1 - case$alpha)
    expect_lte(spectral_radius(structure, case$alpha, case$beta, case$phi, low), 1 + 1e-12)
    expect_gt(spectral_radius(structure, case$alpha, case$beta, case$phi, high),
              1 + 2 * tolerance)
    inside <- boundary_gamma(structure, case$alpha, case$beta, case$phi, low, high,
                             1 + tolerance / 2)
    outside <- boundary_gamma(structure, case$alpha, case$beta, case$phi, low, high,
                              1 + 2 * tolerance)
    expect_true(forecastable(params_row(structure, case$alpha, case$beta, case$phi, inside),
                             structure), label = paste(case$code, case$period))
    expect_false(forecastable(params_row(structure, case$alpha, case$beta, case$phi, outside),
                              structure), label = paste(case$code, case$period))
  }
})

test_that("the region test agrees with forecast's admissible bounds", {
  skip_if_not_installed("forecast")
  admissible <- utils::getFromNamespace("admissible", "forecast")
  set.seed(17)
  for (m in c(4, 12)) {
    for (code in c("ANA", "AAA", "AAdA")) {
      structure <- model_structure(code, m)
      alpha <- stats::runif(60)
      params <- cbind(alpha = alpha, beta = stats::runif(60) * alpha,
                      phi = stats::runif(60, 0.5, 1), gamma = stats::runif(60) * (1 - alpha))
      params <- params[, structure$parameters, drop = FALSE]
      smoothing <- draw_parameters(params, structure)
      # forecast's slope gain enters its polynomial where phi beta enters ours.
      peer <- vapply(seq_len(nrow(params)), function(i) {
        admissible(smoothing$alpha[i], if (structure$trend) smoothing$phi[i] * smoothing$beta[i],
                   smoothing$gamma[i], if (structure$damped) smoothing$phi[i], m) == 1
      }, NA)
      expect_identical(forecastable(params, structure), peer, label = paste(code, m))
    }
  }
})

test_that("the prior on the z scale is -Inf exactly outside the region", {
  set.seed(8)
  structure <- model_structure("AAA", 12)
  model_prior <- list(phi_range = c(0.5, 1), shapes = NULL)
  z <- matrix(stats::rnorm(300 * 3), 300, 3)
  log_prior <- log_target_prior(z, structure, model_prior)
  inside <- forecastable(z_to_params(z, structure, model_prior$phi_range), structure)
  expect_true(any(inside) && !all(inside))
  expect_equal(log_prior[inside], log_prior_z(z, structure)[inside])
  expect_true(all(log_prior[!inside] == -Inf))
})

test_that("the quick acceptance of seasonal draws keeps only draws of radius at most 1", {
  # Draws over the usual region and beyond it, and draws at the recursion's
  # own edge (gamma bisected on it, then moved 1e-9 either way): the draws
  # surely_forecastable() accepts are forecastable by the eigenvalues of D,
  # and the region test answers as the recursion alone does.
  set.seed(23)
  for (m in c(2, 12, 52)) {
    for (code in c("ANA", "AAA", "AAdA", "ADA")) {
      structure <- model_structure(code, m)
      draws <- 300
      alpha <- stats::runif(draws, 0, 2)
      params <- cbind(alpha = alpha, beta = stats::runif(draws) * alpha,
                      phi = stats::runif(draws, 0.5, 1),
                      gamma = stats::runif(draws, -0.2, 2) * stats::rbeta(draws, 0.5, 1))
      params <- params[, structure$parameters, drop = FALSE]
      recursion <- function(params) {
        schur_stable(characteristic_coefficients(params, structure), 1 + forecastable_tolerance)
      }
      low <- replace(params, cbind(seq_len(draws), ncol(params)), 0)
      high <- replace(params, cbind(seq_len(draws), ncol(params)), 3)
      spans <- head(which(recursion(low) & !recursion(high)), 40)
      low <- low[spans, , drop = FALSE]
      high <- high[spans, , drop = FALSE]
      for (i in seq_len(45)) {
        middle <- (low + high) / 2
        inside <- recursion(middle)
        low[inside, ] <- middle[inside, ]
        high[!inside, ] <- middle[!inside, ]
      }
      edge <- rbind(low, high, low * (1 - 1e-9), high * (1 + 1e-9))
      params <- rbind(params, edge)
      sure <- surely_forecastable(params, structure)
      expect_identical(forecastable(params, structure), recursion(params), label = paste(code, m))
      smoothing <- draw_parameters(params[sure, , drop = FALSE], structure)
      radius <- vapply(seq_along(smoothing$alpha), function(i) {
        spectral_radius(structure, smoothing$alpha[i], smoothing$beta[i], smoothing$phi[i],
                        smoothing$gamma[i])
      }, 0)
      expect_true(all(radius <= 1 + 1e-9), label = paste(code, m))
      # It skips the recursion for most forecastable draws without a slope.
      if (code %in% c("ANA", "ADA")) {
        expect_gt(sum(sure), 0.6 * sum(recursion(params)), label = paste(code, m))
      }
    }
  }
})
