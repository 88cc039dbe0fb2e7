two_variants <- list(
  variants = list(none = list(lambda = NULL, prior = "flat"),
                  log = list(lambda = 0, prior = "flat")),
  weights = c(none = 0.3, log = 0.7))

stack_of <- function(y, stacking = two_variants, seed = 1) {
  set.seed(seed)
  Quorvial:::stacked_fit(check_y(y), "auto", stats::frequency(y), NULL,
                         Quorvial:::check_control(list()), quote(bayes_ets(y)), stacking)
}
check_y <- function(y) Quorvial:::check_series(y)

test_that("a stack forecasts the weighted mixture of its variants on the data's scale", {
  y <- window(AirPassengers, end = c(1956, 12))
  fit <- stack_of(y)
  expect_s3_class(fit, "bayes_ets_stack")
  fc <- forecast(fit, h = 4, level = 90)
  # The mixture's distribution function in plain R: each variant's Student-t
  # components at the Box-Cox image of x.
  cdf <- function(x, h) {
    sum(vapply(seq_along(fit$variants), function(v) {
      variant <- fit$variants[[v]]
      d <- Quorvial:::predictive_mixture(variant, h)
      comp <- Quorvial:::mixture_components(d$parts, h)
      z <- Quorvial:::box_cox(x, variant$lambda) / d$unit
      fit$variant_weights[[v]] * sum(d$weight / sum(d$weight) *
        stats::pt((z - comp$location[, h]) / comp$scale[, h], d$df))
    }, 0))
  }
  for (h in 1:4) {
    expect_equal(cdf(fc$mean[h], h), 0.5, tolerance = 1e-7)
    expect_equal(cdf(fc$lower[h, 1], h), 0.05, tolerance = 1e-7)
    expect_equal(cdf(fc$upper[h, 1], h), 0.95, tolerance = 1e-7)
  }
  # Between the variants' own forecasts.
  own <- vapply(fit$variants, function(v) as.numeric(forecast(v, h = 4)$mean), numeric(4))
  expect_true(all(fc$mean >= apply(own, 1, min) - 1e-9 & fc$mean <= apply(own, 1, max) + 1e-9))
})

test_that("a stack's fitted values, paths and evidence follow its variants' weights", {
  fit <- stack_of(log(UKgas) + 10)
  weights <- fit$variant_weights
  fitted_by_variant <- vapply(fit$variants, function(v) as.numeric(fitted(v)), numeric(length(UKgas)))
  expect_equal(as.numeric(fitted(fit)), as.numeric(fitted_by_variant %*% weights))
  expect_identical(stats::tsp(fitted(fit)), stats::tsp(UKgas))
  expect_equal(as.numeric(residuals(fit)), as.numeric(log(UKgas) + 10 - fitted(fit)))
  evidences <- vapply(fit$variants, function(v) as.numeric(logLik(v)), 0)
  expect_equal(as.numeric(logLik(fit)), log(sum(weights * exp(evidences - max(evidences)))) +
                 max(evidences))
  paths <- simulate(fit, nsim = 2000, seed = 4, h = 3)
  expect_identical(dim(paths), c(3L, 2000L))
  expect_identical(paths, simulate(fit, nsim = 2000, seed = 4, h = 3))
  # The paths' quantiles are the forecast's, up to Monte Carlo error.
  fc <- forecast(fit, h = 3, level = 80)
  expect_equal(apply(paths, 1, stats::median), as.numeric(fc$mean), tolerance = 0.01)
})

test_that("variants that come out the same are fitted once, and one variant is a plain fit", {
  # The logarithm falls back to none for a series with values below 0, so
  # the two variants are the same.
  y <- stats::ts(cumsum(c(-2, rnorm(39))))
  fit <- stack_of(y)
  expect_s3_class(fit, "bayes_ets")
  expect_false(inherits(fit, "bayes_ets_stack"))
  expect_null(fit$lambda)
  expect_error(bayes_ets_many(list(Nile), lambda = "stack", pool = TRUE), "use it with `pool = FALSE`")
})

test_that("a stack answers every method a plain fit answers, in the same form", {
  skip_if_not_installed("forecast")
  skip_if_not_installed("ggplot2")
  stack <- stack_of(USAccDeaths)
  set.seed(2)
  plain <- bayes_ets(USAccDeaths, model = "auto")
  methods <- list(
    accuracy = function(x) generics::accuracy(x),
    autoplot = function(x) ggplot2::autoplot(x),
    augment = function(x) generics::augment(x),
    fitted = stats::fitted,
    residuals = stats::residuals,
    forecast = function(x) forecast(x, h = 4),
    quantile = function(x) quantile(forecast(x, h = 4), c(0.1, 0.9)),
    simulate = function(x) simulate(x, nsim = 5, seed = 1, h = 4),
    logLik = stats::logLik,
    nobs = stats::nobs,
    glance = function(x) names(generics::glance(x))
  )
  for (name in names(methods)) {
    expected <- methods[[name]](plain)
    result <- methods[[name]](stack)
    expect_identical(class(result), class(expected), label = name)
    expect_identical(dim(result), dim(expected), label = name)
    expect_identical(dimnames(result), dimnames(expected), label = name)
  }
  # Its training-set accuracy is that of its own fitted values.
  expect_equal(generics::accuracy(stack)[, "RMSE"],
               sqrt(mean(residuals(stack)^2)), tolerance = 1e-12)
  lines <- ggplot2::autoplot(stack)$data
  expect_equal(lines$value[lines$series == "fitted"], as.numeric(fitted(stack)))
})

test_that("the stack's quantiles lie between its variants' at any level", {
  probs <- c(0.025, 0.1, 0.5, 0.9, 0.975)
  for (level in c(2^40, 2^52, 2^53)) {
    stack <- stack_of(level + AirPassengers, seed = 3)
    stacked <- quantile(forecast(stack, h = 3), probs)
    own <- lapply(stack$variants, function(fit) quantile(forecast(fit, h = 3), probs))
    label <- sprintf("level 2^%d", log2(level))
    expect_true(all(stacked >= Reduce(pmin, own) & stacked <= Reduce(pmax, own)), label = label)
  }
})

test_that("a stack refuses the paths a plain fit refuses, before drawing any", {
  stack <- stack_of(USAccDeaths)
  sizes <- data.frame(nsim = c(1e9, 1e6), h = c(1000, 1e7))
  for (i in seq_len(nrow(sizes))) {
    # The memory available, which the messages also name, may change between calls.
    asked <- function(fit) {
      message <- tryCatch(simulate(fit, nsim = sizes$nsim[i], h = sizes$h[i]),
                          error = conditionMessage)
      regmatches(message, regexpr("^`nsim` and `h` ask for results of [^,]+", message))
    }
    expect_length(asked(stack$variants[[1]]), 1L)
    expect_identical(asked(stack), asked(stack$variants[[1]]))
  }
})
