# Simulates an additive exponential-smoothing model in plain R.
simulate_ets <- function(n, alpha, beta = 0, phi = 1, gamma = 0, season = NULL,
                         level = 10, slope = 0, sigma = 1) {
  m <- length(season)
  y <- numeric(n)
  for (t in seq_len(n)) {
    seasonal <- if (m) season[(t - 1) %% m + 1] else 0
    error <- stats::rnorm(1, sd = sigma)
    y[t] <- level + phi * slope + seasonal + error
    level <- level + phi * slope + alpha * error
    slope <- phi * slope + beta * error
    if (m) season[(t - 1) %% m + 1] <- seasonal + gamma * error
  }
  y
}

test_that("intervals cover data simulated from each additive model at their nominal rates", {
  cases <- list(
    ANN = list(alpha = 0.3),
    AAN = list(alpha = 0.4, beta = 0.1, slope = 0.5),
    AAdN = list(alpha = 0.4, beta = 0.15, phi = 0.9, slope = 0.5),
    ANA = list(alpha = 0.3, gamma = 0.2, season = c(2, -1, 0.5, -1.5)),
    AAA = list(alpha = 0.3, beta = 0.05, gamma = 0.2, slope = 0.3,
               season = c(2, -1, 0.5, -1.5)),
    AAdA = list(alpha = 0.35, beta = 0.1, phi = 0.9, gamma = 0.15, slope = 0.5,
                season = c(2, -1, 0.5, -1.5))
  )
  n <- 40
  h <- 4
  replicates <- 50
  set.seed(20240601)
  coverage <- do.call(rbind, lapply(names(cases), function(code) {
    t(replicate(replicates, {
      y <- do.call(simulate_ets, c(list(n = n + h), cases[[code]]))
      series <- stats::ts(y[seq_len(n)], frequency = 4)
      fc <- forecast(bayes_ets(series, model = code), h = h, level = c(80, 95))
      future <- y[n + seq_len(h)]
      inside <- future >= fc$lower & future <= fc$upper
      colMeans(inside)
    }))
  }))
  # Horizons of one series are dependent, so the Monte Carlo error is taken
  # from the spread of the per-series coverage.
  error <- apply(coverage, 2, stats::sd) / sqrt(nrow(coverage))
  expect_lt(abs(mean(coverage[, 1]) - 0.80), 3 * error[1] + 0.01)
  expect_lt(abs(mean(coverage[, 2]) - 0.95), 3 * error[2] + 0.01)
})

test_that("forecasts of real series are close to forecast::ets and no narrower", {
  skip_if_not_installed("forecast")
  # For log AirPassengers the integrated likelihood prefers a moving seasonal
  # pattern (alpha near 0.4, gamma near 0.45) where forecast::ets estimates
  # alpha 0.7 and gamma 0, so beyond one step the two sets of intervals grow
  # at different rates; there only the one-step widths are compared.
  cases <- list(
    list(y = log(AirPassengers), model = "AAA", widths = 1),
    list(y = co2, model = "AAA", widths = 1:12),
    list(y = nottem, model = "ANA", widths = 1:12),
    list(y = log(UKgas), model = "AAA", widths = 1:12),
    list(y = Nile, model = "ANN", widths = 1:12)
  )
  for (case in cases) {
    set.seed(1)
    ours <- forecast(bayes_ets(case$y, model = case$model), h = 12)
    peer_fit <- forecast::ets(case$y, model = case$model, damped = FALSE)
    peer <- forecast::forecast(peer_fit, h = 12, level = c(80, 95))
    spread <- mean(peer$upper[, 1] - peer$lower[, 1]) / (2 * stats::qnorm(0.9))
    expect_lt(mean(abs(ours$mean - peer$mean)), 0.5 * spread,
              label = paste(case$model, "point forecasts"))
    # Our error variance has n + prior df degrees of freedom where
    # forecast::ets divides by n minus its parameter count, hence the 3%.
    width_ratio <- (ours$upper - ours$lower) / (peer$upper - peer$lower)
    expect_gt(min(width_ratio[case$widths, ]), 0.97,
              label = paste(case$model, "interval widths"))
  }
})

test_that("forecasts follow the series under scaling and shifting", {
  y <- UKgas
  set.seed(7)
  base <- forecast(bayes_ets(y), h = 8)
  for (transform in list(function(v) 1000 * v, function(v) v + 1e6,
                         function(v) 1000 * v + 1e6)) {
    set.seed(7)
    moved <- forecast(bayes_ets(transform(y)), h = 8)
    expect_equal(as.numeric(moved$mean), transform(as.numeric(base$mean)),
                 tolerance = 1e-8)
    expect_equal(unclass(moved$upper), unclass(transform(base$upper)), tolerance = 1e-8)
    expect_equal(moved$model$model_weights, base$model$model_weights, tolerance = 1e-8)
  }
})

test_that("the same seed gives the same fit and forecast", {
  run <- function(seed) {
    set.seed(seed)
    forecast(bayes_ets(log(AirPassengers)), h = 6)
  }
  first <- run(11)
  second <- run(11)
  expect_identical(first$mean, second$mean)
  expect_identical(first$lower, second$lower)
  expect_identical(first$model$log_evidence, second$model$log_evidence)
  expect_false(identical(first$model$log_evidence, run(12)$model$log_evidence))
})

test_that("quantiles solve the predictive mixture and match the intervals", {
  set.seed(5)
  fc <- forecast(bayes_ets(log(UKgas)), h = 6, level = c(80, 95))
  probs <- c(0.01, 0.1, 0.5, 0.9, 0.99)
  q <- quantile(fc, probs)
  expect_equal(dim(q), c(6L, 5L))
  expect_equal(q[, 2], as.numeric(fc$lower[, "80%"]), ignore_attr = TRUE)
  expect_equal(q[, 4], as.numeric(fc$upper[, "80%"]), ignore_attr = TRUE)
  expect_equal(q[, 3], as.numeric(fc$mean), ignore_attr = TRUE)
  # The mixture's distribution function, summed in plain R, at each quantile.
  mix <- fc$distribution
  weight <- mix$weight / sum(mix$weight)
  for (h in c(1, 6)) {
    cdf <- vapply(q[h, ], function(value) {
      sum(weight * stats::pt((value - mix$location[, h]) / mix$scale[, h], mix$df))
    }, 0)
    expect_equal(unname(cdf), probs, tolerance = 1e-6)
  }
})

test_that("a Box-Cox fit back-transforms its quantiles exactly", {
  set.seed(2)
  on_log <- forecast(bayes_ets(log(AirPassengers)), h = 12)
  set.seed(2)
  transformed <- forecast(bayes_ets(AirPassengers, lambda = 0), h = 12)
  expect_equal(as.numeric(transformed$mean), exp(as.numeric(on_log$mean)))
  expect_equal(unclass(transformed$lower), unclass(exp(on_log$lower)))
  expect_equal(quantile(transformed, 0.3), exp(quantile(on_log, 0.3)))
  expect_equal(as.numeric(transformed$x), as.numeric(AirPassengers))
})

test_that("lambda = \"auto\" picks Guerrero's parameter as forecast::BoxCox.lambda does", {
  skip_if_not_installed("forecast")
  for (series in list(AirPassengers, UKgas, co2, nottem, Nile, lynx)) {
    expect_equal(Quorvial:::guerrero_lambda(as.numeric(series), frequency(series)),
                 forecast::BoxCox.lambda(series, "guerrero", lower = 0, upper = 1),
                 tolerance = 1e-12)
  }
})

test_that("lambda = \"auto\" fits with the chosen parameter, or none where it does not apply", {
  set.seed(5)
  auto <- bayes_ets(AirPassengers, model = "AAA", lambda = "auto")
  chosen <- auto$lambda
  expect_true(chosen > 0 && chosen < 1)
  set.seed(5)
  given <- bayes_ets(AirPassengers, model = "AAA", lambda = chosen)
  expect_equal(forecast(auto, h = 6)$upper, forecast(given, h = 6)$upper)

  no_transform <- list(
    not_positive = stats::ts(c(-1, rnorm(35)), frequency = 12),
    two_seasons = stats::ts(rexp(24) + 1, frequency = 12),
    flat_blocks = rep(c(3, 5), each = 2, times = 5)
  )
  for (name in names(no_transform)) {
    expect_null(bayes_ets(no_transform[[name]], model = "ANN", lambda = "auto")$lambda,
                label = name)
  }
})

test_that("auto keeps to the structures that the series supports", {
  set.seed(3)
  cases <- list(
    list(y = stats::ts(rnorm(3), frequency = 12), models = "ANN"),
    list(y = stats::ts(cumsum(rnorm(20)), frequency = 12),
         models = c("ANN", "AAN", "AAdN")),
    list(y = stats::ts(rnorm(24), frequency = 12),
         models = c("ANN", "AAN", "AAdN", "ANA", "AAA", "AAdA")),
    list(y = rnorm(30), models = c("ANN", "AAN", "AAdN"))
  )
  for (case in cases) {
    fit <- bayes_ets(case$y)
    expect_setequal(names(fit$log_evidence), case$models)
    fc <- forecast(fit, h = 3)
    expect_true(all(is.finite(fc$lower) & is.finite(fc$upper)))
  }
})

test_that("bad input stops with a clear message", {
  y <- stats::ts(rnorm(20), frequency = 12)
  cases <- list(
    list(call = quote(bayes_ets("a")), message = "numeric vector"),
    list(call = quote(bayes_ets(c(1, NA, 3, 4, 5))), message = "1 missing value \\(at 2\\)"),
    list(call = quote(bayes_ets(c(1, 2))), message = "at least 3"),
    list(call = quote(bayes_ets(c(1, Inf, 3))), message = "finite"),
    list(call = quote(bayes_ets(rep(5, 10))), message = "constant"),
    list(call = quote(bayes_ets(y, model = "AAA")), message = "needs at least 24"),
    list(call = quote(bayes_ets(rnorm(20), model = "ANA")), message = "period above 1"),
    list(call = quote(bayes_ets(y, model = "MAM")), message = "`model`"),
    list(call = quote(bayes_ets(-abs(y) - 1, lambda = 0)), message = "positive"),
    list(call = quote(bayes_ets(y, lambda = "log")), message = "`lambda` must be NULL"),
    list(call = quote(bayes_ets(y, prior = list())), message = "ets_prior"),
    list(call = quote(bayes_ets(y, control = list(draws = 5))), message = "`control`"),
    list(call = quote(ets_prior(level_var = -1)), message = "`level_var`"),
    list(call = quote(ets_prior(sigma_df = 0)), message = "`sigma_df`"),
    list(call = quote(ets_prior(phi_range = c(0.9, 0.8))), message = "`phi_range`"),
    list(call = quote(ets_prior(initial = list(level = "a"))), message = "initial\\$level"),
    list(call = quote(bayes_ets(y, model = "ANA", period = 4,
                                prior = ets_prior(initial = list(season = 1:3)))),
         message = "4 effects"),
    list(call = quote(forecast(bayes_ets(rnorm(10)), h = 0)), message = "`h`"),
    list(call = quote(forecast(bayes_ets(rnorm(10)), level = 120)), message = "`level`")
  )
  for (case in cases) {
    expect_error(eval(case$call), case$message, label = deparse(case$call)[1])
  }
})

test_that("forecasts work with forecast::accuracy and many series at once", {
  skip_if_not_installed("forecast")
  train <- window(log(UKgas), end = c(1984, 4))
  test <- window(log(UKgas), start = c(1985, 1))
  set.seed(4)
  fc <- forecast(bayes_ets(train), h = 8)
  scores <- forecast::accuracy(fc, test)
  expect_equal(rownames(scores), c("Training set", "Test set"))
  expect_lt(scores["Test set", "MAPE"], 5)

  run <- function() {
    set.seed(9)
    bayes_ets_many(list(gas = train, nile = Nile), h = c(4, 2), model = "ANN")
  }
  many <- run()
  expect_named(many, c("gas", "nile"))
  expect_equal(lengths(lapply(many, `[[`, "mean")), c(gas = 4, nile = 2))
  expect_identical(many, run())
})

test_that("the fan chart and autoplot() draw a forecast", {
  set.seed(6)
  fc <- forecast(bayes_ets(log(UKgas), model = "AAA"), h = 8)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fc), fc)
  skip_if_not_installed("ggplot2")
  built <- ggplot2::ggplot_build(ggplot2::autoplot(fc))
  ribbons <- built$data[[1]]
  expect_equal(sort(unique(ribbons$ymax)), sort(as.numeric(fc$upper)))
})

test_that("importance sampling matches a dense grid over the smoothing parameters", {
  set.seed(8)
  y <- simulate_ets(60, alpha = 0.5, beta = 0.1, slope = 0.2)
  fit <- bayes_ets(y, model = "AAN")
  # The same integrand on a midpoint grid in (alpha, beta / alpha), where the
  # uniform prior on 0 < beta < alpha < 1 has density 2 alpha.
  grid <- (seq_len(150) - 0.5) / 150
  alpha <- rep(grid, each = length(grid))
  beta <- alpha * rep(grid, length(grid))
  y_std <- (y - mean(y)) / stats::sd(y)
  structure <- list(trend = TRUE, seasonal = FALSE, damped = FALSE, period = 1L)
  prior <- Quorvial:::model_prior(ets_prior(), y_std, structure, 0, 1, 1L)
  design <- ets_design(y_std, cbind(alpha, beta), trend = TRUE, keep_final = FALSE)
  log_lik <- ets_marginal_likelihood(design, prior$mean, prior$cov, prior$df,
                                     prior$scale, length(y), posterior = FALSE)
  log_lik <- as.numeric(log_lik$log_marginal_lik)
  log_mass <- log_lik + log(2 * alpha)
  mass <- exp(log_mass - max(log_mass))
  evidence <- max(log_mass) + log(mean(mass))
  expect_equal(fit$log_evidence[["AAN"]], evidence, tolerance = 0.02 / abs(evidence))
  draws <- fit$models$AAN
  for (name in c("alpha", "beta")) {
    grid_mean <- sum(mass * get(name)) / sum(mass)
    grid_sd <- sqrt(sum(mass * (get(name) - grid_mean)^2) / sum(mass))
    expect_lt(abs(sum(draws$weights * draws$params[, name]) - grid_mean),
              0.1 * grid_sd, label = name)
  }
})

test_that("the adaptive stages keep the effective sample size healthy on a long series", {
  set.seed(10)
  y <- stats::ts(simulate_ets(720, alpha = 0.3, beta = 0.05, gamma = 0.2,
                              slope = 0.1, season = sin(1:12)), frequency = 12)
  fit <- bayes_ets(y, model = c("AAA", "AAdA", "AAdN"))
  ess <- vapply(fit$models, `[[`, 0, "ess")
  expect_true(all(ess >= 100), label = paste(round(ess), collapse = ", "))
})
