# The log posterior of a seasonal structure on the z scale, as the sampler
# scores it, for the mode search to climb.
mode_case <- function(code, y, period) {
  y_std <- (y - mean(y)) / stats::sd(y)
  structure <- Quorvial:::model_structure(code, period)
  prior <- Quorvial:::model_prior(ets_prior(), y_std, structure, 0, 1, period)
  list(structure = structure, model_prior = prior, y_std = y_std)
}

test_that("the mode search finds the mode and curvature that a general optimiser finds", {
  cases <- list(list(code = "AAA", y = log(AirPassengers), period = 12L),
                list(code = "AAdN", y = as.numeric(WWWusage), period = 1L))
  for (case in cases) {
    state <- mode_case(case$code, case$y, case$period)
    k <- length(state$structure$parameters)
    start <- rep(0, k)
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
