# The log posterior of a seasonal structure on the z scale, as the sampler
# scores it, for the mode search to climb.
mode_case <- function(code, y, period) {
  y_std <- (y - mean(y)) / stats::sd(y)
  structure <- Quorvial:::model_structure(code, period)
  prior <- Quorvial:::model_prior(ets_prior(), y_std, structure, 0, 1, period)
  list(structure = structure, model_prior = prior, y_std = y_std)
}

test_that("the mode search finds the mode and curvature that a general optimiser finds", {
  # Starts inside the forecastable region (AAA's centre of the z scale, all
  # positions 0.5, lies outside it at period 12).
  cases <- list(list(code = "AAA", y = log(AirPassengers), period = 12L, start = c(0, -1, -1)),
                list(code = "AAdN", y = as.numeric(WWWusage), period = 1L, start = c(0, 0, 0)))
  for (case in cases) {
    state <- mode_case(case$code, case$y, case$period)
    start <- case$start
    params <- Quorvial:::z_to_params(matrix(start, 1), state$structure,
                                     state$model_prior$phi_range)
    expect_true(Quorvial:::forecastable(params, state$structure))
    found <- Quorvial:::find_mode(state, start)
    target <- function(z) Quorvial:::log_target_z(state, matrix(z, 1))
    best <- stats::optim(start, target, method = "BFGS",
                         control = list(fnscale = -1, reltol = 1e-12, maxit = 500))
    expect_lt(best$value - target(found$center), 0.01)
    expect_lt(max(abs(found$center - best$par)), 0.05)
    # The Laplace covariance against the inverse of a numerical Hessian at
    # the optimiser's mode.
    reference <- solve(-stats::optimHess(best$par, target))
    expect_equal(found$cov, reference, tolerance = 0.1)
    expect_lt(found$evaluations, 200)
  }
})

test_that("a long series whose prior stage misses the posterior reaches its target from the mode", {
  set.seed(31)
  y <- stats::ts(simulate_ets(1500, alpha = 0.3, gamma = 0.1, season = sin(1:24)),
                 frequency = 24)
  for (seed in 1:2) {
    set.seed(seed)
    fit <- bayes_ets(y, model = "ANA", lambda = NULL, prior = ets_prior())
    model <- fit$models$ANA
    expect_gt(model$mode_evaluations, 0)
    expect_gte(model$ess, model$ess_target)
    # The prior stage and one stage from the proposal at the mode.
    expect_identical(model$n_stages, 2L)
  }
})

# A monthly series from a model outside the forecastable region, whose
# posterior under the restricted prior has its mode against the region's edge.
edge_case <- function() {
  set.seed(1)
  y <- simulate_ets(240, alpha = 0.15, beta = 0.12, gamma = 0.8,
                    season = 3 * sin(2 * pi * (1:12) / 12), level = 50, slope = 0.1)
  mode_case("AAA", y, 12L)
}

test_that("the mode search slides along the edge of the region to the mode there", {
  state <- edge_case()
  target <- function(z) Quorvial:::log_target_z(state, matrix(z, 1))
  start <- c(-1, -1, -1)
  found <- Quorvial:::find_mode(state, start)
  # A general optimiser of the restricted log posterior, from several starts.
  best <- max(vapply(list(start, found$center, c(-2, 0, -2)), function(z) {
    stats::optim(z, function(z) -target(z), control = list(reltol = 1e-12, maxit = 2000))$value
  }, 0) * -1)
  # Within a fraction of the posterior's spread (one standard deviation along
  # a direction is half a nat): the search stops once a step along the edge
  # gains little.
  expect_lt(best - found$value, 0.2)
  expect_equal(found$value, target(found$center))
  # The mode is against the edge, and the curvature comes from the smooth
  # log posterior that the differences score across it.
  expect_lt(found$edge$distance, 1e-3)
  expect_true(all(is.finite(found$cov)))
})

test_that("trial points beyond the edge are moved back onto it", {
  state <- edge_case()
  found <- Quorvial:::find_mode(state, c(-1, -1, -1))
  normal <- found$edge$normal
  structure <- state$structure
  radius <- function(z) {
    p <- Quorvial:::z_to_params(matrix(z, 1), structure, state$model_prior$phi_range)
    spectral_radius(structure, p[1, "alpha"], p[1, "beta"], gamma = p[1, "gamma"])
  }
  steps <- rbind(0.2 * normal, 0.1 * normal + c(0.05, -0.05, 0), c(0.1, 0.1, 0.1))
  trial <- sweep(steps, 2, found$center, `+`)
  moved <- Quorvial:::into_region(state, trial, normal)
  tolerance <- Quorvial:::forecastable_tolerance
  for (i in seq_len(nrow(trial))) {
    if (radius(trial[i, ]) <= 1 + tolerance) {
      expect_equal(moved[i, ], trial[i, ])
      next
    }
    expect_lte(radius(moved[i, ]), 1 + tolerance)
    expect_gt(radius(moved[i, ] + 1e-6 * normal), 1 + tolerance)
  }
})

test_that("a step that would cross the edge ends on it, at the best point there", {
  set.seed(4)
  cases <- replicate(5, {
    root <- matrix(stats::rnorm(9), 3)
    list(cov = crossprod(root) + diag(0.1, 3), gradient = stats::rnorm(3, sd = 5),
         normal = {
           n <- stats::rnorm(3)
           n / sqrt(sum(n^2))
         })
  }, simplify = FALSE)
  for (case in cases) {
    newton <- as.numeric(case$cov %*% case$gradient)
    distance <- abs(sum(case$normal * newton)) / 2
    normal <- case$normal * sign(sum(case$normal * newton))
    step <- Quorvial:::edge_step(case$cov, case$gradient, list(normal = normal,
                                                               distance = distance))
    expect_equal(sum(normal * step), distance)
    # On the plane, the quadratic's gradient g - P s is along the normal.
    residual <- case$gradient - solve(case$cov, step)
    across <- residual - sum(residual * normal) * normal
    expect_lt(max(abs(across)), 1e-8 * max(abs(residual)))
    far <- list(normal = normal, distance = 2 * sum(normal * newton))
    expect_equal(Quorvial:::edge_step(case$cov, case$gradient, far), newton)
  }
})

test_that("a search that ends against the edge keeps the highest mode reached from draws apart", {
  # Two Gaussian bumps of the log posterior, and a region z2 - z1 <= -0.5 that
  # cuts the lower, wider one: the best draws lie in its basin, whose mode is
  # on the edge; the higher, narrower one holds a draw of lower value 9.8
  # away.
  low <- c(-2, -2)
  high <- c(3, 2)
  inside <- function(z) z[, 2] - z[, 1] <= -0.5
  bumps <- function(z) {
    apply(z, 1, function(point) {
      log(exp(100 - 0.5 * sum((point - low)^2)) + exp(120 - 2 * sum((point - high)^2)))
    })
  }
  # The kernels' scores of a stage of draws, and the region, by the bumps
  # alone (the draws' parameters are their z).
  with_package_values(list(
    in_region = function(state, z) inside(z),
    log_target_z = function(state, z, region = TRUE) {
      replace(bumps(z), region & !inside(z), -Inf)
    },
    score_draws = function(y_std, structure, params, model_prior, maps, log_lik_only = FALSE) {
      list(params = params, log_lik = bumps(params), sigma_sum_squares = rep(1, nrow(params)))
    },
    restrict_to_region = function(log_prior, params, structure) {
      replace(log_prior, !inside(params), -Inf)
    },
    prior_stage_points = function(structure, model_prior, span, rows) {
      points <- z[rows, , drop = FALSE]
      list(z = points, log_prior = numeric(length(rows)),
           log_target_prior = replace(numeric(length(rows)), !inside(points), -Inf),
           params = points)
    }
  ), {
    z <- rbind(c(-1.5, -2.2), c(-2.3, -2.9), c(5.5, 4.5), c(6, -6))
    value <- bumps(z)
    expect_true(all(inside(z)) && value[1] > value[2] && value[2] > value[3] &&
                  value[3] > value[4])
    # A sampler after a prior stage of the draws `rows` (of a flat prior), with
    # the rows `widening` of its table (those after its window) held back
    # for widening it.
    sampler <- function(rows, widening = NULL) {
      draws <- function(rows) {
        list(z = z[rows, , drop = FALSE], log_prior = numeric(length(rows)),
             params = z[rows, , drop = FALSE])
      }
      prior <- draws(rows)
      Quorvial:::weigh_draws(list(
        z = prior$z, log_prior = prior$log_prior, log_stage = matrix(0, length(rows)),
        stages = list(list(params = prior$params, log_lik = value[rows])),
        widening = if (length(widening)) {
          list(span = nrow(z), window_end = widening[1] - 1L, full = length(widening))
        }
      ))
    }
    # The second draw lies within reach of the first; the fourth is apart from both others.
    expect_equal(Quorvial:::mode_starts(sampler(1:4), z[1, ]), z[c(3, 4), ])
    # From the best draw alone: the lower bump's mode on the edge, its centre
    # moved 0.5 / sqrt(2) against the edge's normal.
    single <- Quorvial:::find_mode(sampler(1:4), z[1, ])
    expect_lt(max(abs(single$center - c(-1.75, -2.25))), 0.05)
    expect_false(is.null(single$edge))
    # The higher bump is reached from a draw of the prior stage, or of the
    # draws that widen it; a prior stage with no draw in its basin stays on the
    # edge.
    cases <- list(
      list(rows = 1:4, widening = NULL, high = TRUE, draws = 4),
      list(rows = 1:2, widening = 3:4, high = TRUE, draws = 4),
      list(rows = 1:2, widening = NULL, high = FALSE, draws = 2)
    )
    for (case in cases) {
      highest <- Quorvial:::highest_mode(sampler(case$rows, case$widening))
      mode <- highest$mode
      if (case$high) {
        expect_equal(mode$center, high, tolerance = 1e-3)
        expect_equal(mode$value, 120, tolerance = 1e-6)
        expect_equal(mode$cov, diag(0.25, 2), tolerance = 1e-3)
        expect_gt(mode$evaluations, single$evaluations)
      } else {
        expect_equal(mode$center, single$center)
      }
      # The widened prior stage: one stage of all the draws, each weighted by
      # its likelihood against the one law.
      state <- highest$state
      expect_equal(state$z, z[c(case$rows, case$widening), , drop = FALSE])
      expect_equal(state$sizes, case$draws)
      expect_null(state$widening)
      expect_equal(state$weights, exp(state$log_lik - max(state$log_lik)) /
                     sum(exp(state$log_lik - max(state$log_lik))))
    }
    # A search that ends inside the region (here, from a draw in the higher
    # bump's basin) leaves the prior stage as it is.
    inner <- Quorvial:::highest_mode(sampler(3, widening = 1:2))
    expect_equal(inner$mode$center, high, tolerance = 1e-3)
    expect_equal(nrow(inner$state$z), 1L)
  })
})
