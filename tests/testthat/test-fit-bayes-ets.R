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
      fc <- forecast(bayes_ets(series, model = code, lambda = NULL), h = h,
                     level = c(80, 95))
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

test_that("intervals of the shortest seasonal series, two seasons, cover at their level", {
  # At n = 2m the initial states take half of the dimensions of the sum of
  # squares; counting all n of them gave 63% and 81% here.
  m <- 4
  n <- 2 * m
  replicates <- 150
  set.seed(20261231)
  coverage <- t(replicate(replicates, {
    y <- simulate_ets(n + m, alpha = 0.3, gamma = 0.2, season = c(2, -1, 0.5, -1.5))
    fc <- forecast(bayes_ets(stats::ts(y[seq_len(n)], frequency = m), model = "ANA",
                             lambda = NULL), h = m, level = c(80, 95))
    future <- y[n + seq_len(m)]
    colMeans(future >= fc$lower & future <= fc$upper)
  }))
  error <- apply(coverage, 2, stats::sd) / sqrt(replicates)
  expect_lt(abs(mean(coverage[, 1]) - 0.80), 3 * error[1])
  expect_lt(abs(mean(coverage[, 2]) - 0.95), 3 * error[2])
})

test_that("forecasts follow the series under scaling and shifting", {
  y <- UKgas
  set.seed(7)
  base <- forecast(bayes_ets(y, lambda = NULL), h = 8)
  for (transform in list(function(v) 1000 * v, function(v) v + 1e6,
                         function(v) 1000 * v + 1e6)) {
    set.seed(7)
    moved <- forecast(bayes_ets(transform(y), lambda = NULL), h = 8)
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

test_that("bad input stops with a clear message", {
  y <- stats::ts(rnorm(20), frequency = 12)
  cases <- list(
    list(call = quote(bayes_ets("a")), message = "numeric vector"),
    list(call = quote(bayes_ets(c(1, NA, NA, 4, NA))), message = "2 observed values"),
    list(call = quote(bayes_ets(c(1, 2))), message = "at least 3"),
    list(call = quote(bayes_ets(c(1, Inf, 3))), message = "finite"),
    list(call = quote(bayes_ets(y, model = "AAA")), message = "needs at least 24"),
    list(call = quote(bayes_ets(rnorm(20), model = "ANA")), message = "period above 1"),
    list(call = quote(bayes_ets(y, model = "MAM")), message = "`model`"),
    list(call = quote(bayes_ets(-abs(y) - 1, lambda = 0)), message = "positive"),
    list(call = quote(bayes_ets(y, lambda = "log")), message = "`lambda` must be NULL"),
    list(call = quote(bayes_ets(y, prior = list())), message = "ets_prior"),
    list(call = quote(bayes_ets(y, control = list(draws = 5))), message = "`control`"),
    list(call = quote(bayes_ets(y, control = list(proposal_df = 1e-5))),
         message = "`control\\$proposal_df` must be at least 0.1, not 1e-05"),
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

test_that("structures of negligible weight are dropped, the others' draws unchanged", {
  set.seed(41)
  y <- stats::ts(10 + 4 * sin(2 * pi * (1:144) / 12) + rnorm(144, sd = 0.1),
                 frequency = 12)
  set.seed(42)
  every <- with_package_value("negligible_weight", 0, bayes_ets(y))
  set.seed(42)
  fit <- bayes_ets(y)
  used <- every$model_weights >= Quorvial:::negligible_weight
  expect_true(any(used) && !all(used))
  expect_identical(fit$model_weights, every$model_weights[used])
  expect_identical(fit$log_evidence, every$log_evidence)
  expect_identical(fit$models, every$models[used])
  # The interval ends move only within the quantile search's tolerance, 1e-8
  # of the predictive scale.
  with_all <- forecast(every, h = 12)
  scale <- with_all$upper[, 2] - with_all$lower[, 2]
  expect_lt(max(abs(forecast(fit, h = 12)$upper - with_all$upper) / scale), 1e-8)
})

test_that("structures keep resampled draws by weight, at the resampling variance of a fixed count", {
  cases <- list(
    list(weights = c(0.9, 0.09, 0.01), keep = 200, counts = c(220L, 22L, 2L)),
    list(weights = c(0.25, 0.25, 0.25, 0.25), keep = 200, counts = rep(200L, 4)),
    list(weights = c(0.7, 0.3), keep = 100, counts = c(121L, 52L)),
    list(weights = c(1e-10, 1 - 1e-10), keep = 50, counts = c(1L, 50L)),
    list(weights = 1, keep = 7, counts = 7L))
  for (case in cases) {
    counts <- Quorvial:::kept_draws_count(case$weights, case$keep)
    expect_identical(counts, case$counts)
    # The mixture's resampling variance, the sum of the squared weights over
    # the draws, that of `keep` draws for every structure within rounding.
    ratio <- sum(case$weights^2 / counts) / sum(case$weights^2 / case$keep)
    expect_lt(abs(ratio - 1), 0.02)
    expect_lte(sum(counts), case$keep * length(counts))
  }
  set.seed(43)
  y <- cumsum(rnorm(30, 0.3))
  fit <- bayes_ets(y)
  # A structure's kept draws are the distinct ones of its resampled draws,
  # each weighted by its share of them.
  distinct <- vapply(fit$models, function(model) length(model$keep$weight), 0L)
  expect_gt(length(fit$models), 1L)
  expect_true(all(distinct <= Quorvial:::kept_draws_count(fit$model_weights, 200L)))
})

test_that("long seasons fit in bounded memory", {
  # A child R under a cap on its address space, 300 MB above what it takes
  # once the package is loaded: a period-120 model built all its draws'
  # p x p arrays at once and needed more.
  skip_on_os("windows")
  rscript <- file.path(R.home("bin"), "Rscript")
  library_path <- dirname(find.package("Quorvial"))
  run <- function(code, cap_kb = NULL) {
    script <- tempfile(fileext = ".R")
    writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(library_path)),
                 "suppressPackageStartupMessages(library(Quorvial))", code), script)
    command <- paste(shQuote(rscript), "--vanilla", shQuote(script))
    if (!is.null(cap_kb)) command <- sprintf("ulimit -v %.0f && %s", cap_kb, command)
    suppressWarnings(system2("sh", c("-c", shQuote(command)), stdout = TRUE,
                             stderr = TRUE))
  }
  loaded <- run("cat(grep('^VmPeak', readLines('/proc/self/status'), value = TRUE))")
  skip_if_not(length(loaded) == 1L && grepl("kB", loaded), "no /proc/self/status")
  loaded_kb <- as.numeric(gsub("[^0-9]", "", loaded))
  # A sanitizer reserves terabytes of address space up front: no cap on it
  # says anything about the package's memory.
  skip_if(loaded_kb > 64 * 2^20, "the address space is reserved by a sanitizer")
  skip_if(length(run("cat('capped')", cap_kb = loaded_kb + 300 * 1024)) == 0L,
          "no ulimit -v")
  output <- run(c(
    "set.seed(1)",
    "y <- ts(10 + rnorm(360) + sin(2 * pi * (1:360) / 120), frequency = 120)",
    "fc <- forecast(bayes_ets(y, model = 'ANA'), h = 5)",
    "cat('finite', all(is.finite(fc$upper)))"
  ), cap_kb = loaded_kb + 300 * 1024)
  expect_identical(output[length(output)], "finite TRUE",
                   label = paste(output, collapse = "\n"))
})

test_that("the default prior is the one shipped for the series' frequency", {
  set.seed(13)
  fit <- bayes_ets(UKgas, model = "ANN")
  expect_identical(fit$prior, default_prior(4))
  expect_identical(default_prior(4), default_prior("quarterly"))
  expect_named(Quorvial:::prior_shapes(default_prior(12)), c("alpha", "beta", "phi", "gamma"))
  expect_identical(default_prior(7), default_prior("other"))
  # The Guerrero transformation does not depend on the units of the data.
  set.seed(13)
  scaled <- bayes_ets(1000 * UKgas, model = "ANN")
  expect_equal(scaled$lambda, fit$lambda)
  expect_equal(scaled$model_weights, fit$model_weights, tolerance = 1e-8)
})

test_that("the period follows the frequency: none below 1, fractional ones rounded", {
  set.seed(4)
  fit <- expect_silent(bayes_ets(uspop))
  expect_identical(fit$period, 1L)
  expect_false(any(vapply(fit$models, function(m) m$structure$seasonal, NA)))
  weekly <- stats::ts(10 + sin(2 * pi * (1:160) / 52.18) + rnorm(160), frequency = 52.18)
  expect_message(fit <- bayes_ets(weekly, model = "ANN"),
                 "frequency(y) is 52.18; the seasonal period is 52.", fixed = TRUE)
  expect_identical(fit$period, 52L)
  expect_silent(bayes_ets(weekly, model = "ANN", period = 52))
  cases <- list(
    list(call = quote(bayes_ets(uspop, model = "ANA")),
         message = "model ANA needs a seasonal period above 1; `y` has frequency 0.1 and no `period` was given."),
    list(call = quote(bayes_ets(uspop, period = 0.5)),
         message = "`period` must be a single whole number of at least 1."),
    list(call = quote(bayes_ets(stats::ts(rnorm(10), frequency = 1e10))),
         message = "`y` has frequency 1e+10, too large for a seasonal period; give `period`.")
  )
  for (case in cases) {
    expect_error(eval(case$call), case$message, fixed = TRUE, label = deparse(case$call)[1])
  }
})

test_that("a constant series gets a flat forecast with zero-width intervals, as ets gives", {
  y <- stats::ts(rep(5, 20), frequency = 4)
  expect_message(fit <- bayes_ets(y), "`y` is constant (5)", fixed = TRUE)
  fc <- forecast(fit, h = 3)
  expect_identical(as.numeric(fc$mean), rep(5, 3))
  expect_identical(unclass(fc$lower)[, 1], rep(5, 3))
  expect_identical(unclass(fc$upper)[, 2], rep(5, 3))
  expect_identical(as.numeric(fitted(fit)), rep(5, 20))
  expect_identical(as.numeric(simulate(fit, 4, h = 2)), rep(5, 8))
  expect_output(print(summary(fit)), "sigma")
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fit), fit)
  skip_if_not_installed("forecast")
  peer <- forecast::forecast(forecast::ets(y), h = 3)
  expect_equal(as.numeric(peer$mean), as.numeric(fc$mean))
  expect_equal(unclass(peer$upper), unclass(fc$upper), ignore_attr = TRUE)
})

test_that("constant and all-zero series forecast their value with zero-width intervals on every route", {
  quick <- list(prior_draws = 64, stage_draws = 64, max_stages = 2, min_ess = 20, keep = 40)
  cases <- list(
    `all zero` = rep(0, 24),
    `all zero, quarterly, a gap` = stats::ts(c(0, 0, NA, rep(0, 13)), frequency = 4),
    constant = rep(5, 20),
    `negative constant` = rep(-3e-7, 12),
    `constant at 2^52` = rep(2^52, 15)
  )
  for (label in names(cases)) {
    y <- cases[[label]]
    value <- y[!is.na(y)][1]
    flat <- function(values) expect_identical(as.numeric(values), rep(value, length(values)),
                                              label = label)
    for (lambda in list(NULL, "auto", "stack")) {
      expect_message(fit <- bayes_ets(y, lambda = lambda, control = quick),
                     sprintf("`y` is constant (%g)", value), fixed = TRUE)
      fc <- forecast(fit, h = 3)
      for (part in c("mean", "lower", "upper")) flat(fc[[part]])
      flat(quantile(fc, c(0.01, 0.5, 0.99)))
      flat(fitted(fit)[!is.na(y)])
      flat(simulate(fit, nsim = 5, h = 2, seed = 1))
    }
    # The collection passes each series' own forecast on, next to others'.
    collection <- suppressMessages(bayes_ets_many(list(flat = y, nile = Nile), h = 3,
                                                  pool = FALSE, control = quick))
    for (part in c("mean", "lower", "upper")) flat(collection$flat[[part]])
    expect_true(all(is.finite(collection$nile$upper)), label = label)
  }
})

test_that("lambda = \"auto\" keeps the precision of a large level with small variation", {
  # Far above its variation, a series is all but linear under any power, and
  # a power near 0 would leave its transformed values within rounding of
  # each other: "auto" gives what the shifted series gives untransformed.
  quick <- list(prior_draws = 128, stage_draws = 128, max_stages = 3, keep = 60)
  set.seed(21)
  plain <- forecast(bayes_ets(AirPassengers, model = "AAA", lambda = NULL, control = quick),
                    h = 3)
  for (level in c(2^40, 2^44, 3e13, 2^48, 2^52)) {
    label <- sprintf("AirPassengers + %g", level)
    y <- level + AirPassengers
    set.seed(21)
    fit <- bayes_ets(y, model = "AAA", control = quick)
    expect_null(fit$lambda, label = label)
    fc <- forecast(fit, h = 3)
    # The data hold their digits to a unit in the last place of the level;
    # the forecasts, centred there, to a few of them.
    tolerance <- 16 * level * .Machine$double.eps
    for (part in c("mean", "lower", "upper")) {
      expect_lt(max(abs(fc[[part]] - level - plain[[part]])), tolerance + 1e-6,
                label = paste(label, part))
    }
  }
  # The stack's variants under "auto" are untransformed there too.
  set.seed(21)
  stack <- bayes_ets(2^44 + AirPassengers, model = "AAA", lambda = "stack", control = quick)
  for (variant in stack$variants) expect_null(variant$lambda)
  # Where the transformation keeps its digits, "auto" still picks Guerrero's.
  expect_false(is.null(Quorvial:::auto_lambda(as.numeric(1e4 + AirPassengers), 12)))
  expect_identical(Quorvial:::auto_lambda(as.numeric(AirPassengers), 12),
                   Quorvial:::guerrero_lambda(as.numeric(AirPassengers), 12))
})


test_that("the week is taken on hourly data only where the series' hold-out prefers it", {
  # Hourly values with a daily cycle, and a pattern over the days of the week
  # on top, or none.
  hourly <- function(n, weekly_effect, seed) {
    set.seed(seed)
    time <- seq_len(n) - 1
    values <- 10 + 2 * sin(2 * pi * time / 24) +
      weekly_effect * c(3, -1, 0, 2, -4, 1, -1)[(time %/% 24) %% 7 + 1] +
      stats::rnorm(n, 0, 0.3)
    stats::ts(values, frequency = 24)
  }
  quick <- list(prior_draws = 128, stage_draws = 128, max_stages = 3, keep = 60)
  cases <- data.frame(weekly_effect = c(0, 1, 1, 1), n = c(400, 400, 400, 300),
                      period = c(NA, NA, 24, NA), expected = c(24, 168, 24, 24))
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    y <- hourly(case$n, case$weekly_effect, i)
    set.seed(1)
    fit <- suppressWarnings(bayes_ets(y, model = "ANA", control = quick,
                                      period = if (!is.na(case$period)) case$period))
    label <- paste("case", i)
    expect_equal(fit$period, case$expected, label = label)
    # A choice only where no period was given and the series is long enough
    # for two weeks and the check's horizon.
    chose <- is.na(case$period) && case$n >= 2 * 168 + Quorvial:::check_horizon(24)
    expect_equal(!is.null(fit$period_check), chose, label = label)
    if (chose) {
      expect_equal(fit$period_check$period[fit$period_check$chosen], case$expected)
      expect_output(print(summary(fit)), "Candidate periods")
    }
  }
})

test_that("the week's lead in the hold-out must pass the margin by two of its standard errors", {
  # Each period's fit reduced to its period, and hold-out densities at three
  # origins with the week's lead at the last and its Monte Carlo error in one
  # draw's influence; the day's have none. The margin is 2 nats per origin.
  origins <- c("360", "312", "264")
  cases <- data.frame(lead = c(7, 7, 6.5, 5.9, 9), se = c(0, 0.6, 0.2, 0, 1.4),
                      expected = c(168, 24, 168, 24, 168))
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    with_package_values(list(
      bayes_ets = function(y, period, ...) list(period = period),
      mixture_holdout_density = function(object, h) {
        week <- object$period == 168
        list(log_density = stats::setNames(c(if (week) case$lead else 0, -50, -60), origins),
             influence = matrix(c(if (week) case$se else 0, 0, 0), 1,
                                dimnames = list(NULL, origins)))
      }
    ), {
      fit <- Quorvial:::period_choice(stats::ts(1:400, frequency = 24), c(24L, 168L), "ANA",
                                      NULL, NULL, list(), TRUE, quote(bayes_ets(y)))
      label <- paste("case", i)
      expect_equal(fit$period, case$expected, label = label)
      expect_equal(fit$period_check$log_density, c(-110, case$lead - 110), label = label)
      expect_equal(fit$period_check$log_density_se, c(0, case$se), label = label)
      expect_equal(fit$period_check$chosen, c(24, 168) == case$expected, label = label)
    })
  }
})
