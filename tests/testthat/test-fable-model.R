skip_if_not_installed("fabletools")
skip_if_not_installed("tsibble")
skip_if_not_installed("distributional")

# With the future package attached (earlier test files run futures),
# fabletools fits in parallel random streams; the seeded comparisons here
# need its sequential fits.
if ("package:future" %in% search()) detach("package:future")

# Small sampler settings keep the fits quick.
quick <- list(prior_draws = 64, stage_draws = 64, max_stages = 2, min_ess = 20,
              keep = 40)
gas <- tsibble::as_tsibble(UKgas)

interval_ends <- function(fc, level) {
  hilo <- distributional::hilo(fc$value, level)
  cbind(lower = hilo$lower, upper = hilo$upper)
}

test_that("fable's intervals are the package's own, with either transformation", {
  set.seed(11)
  direct <- forecast(bayes_ets(UKgas, model = "AAA", lambda = 0, control = quick),
                     h = 8, level = c(80, 95))
  formulas <- list(
    `fabletools' log` = BAYES_ETS(log(value) ~ trend("A") + season("A"), control = quick),
    `bayes_ets()'s lambda` = BAYES_ETS(value ~ trend("A") + season("A"), lambda = 0,
                                       control = quick)
  )
  # The full mixture gives the intervals exactly; the compact distribution
  # within the tolerance of the mixture quantiles (1e-8 of the scale on the
  # log scale, test-dist-compact.R), which is below 1e-8 of the values here.
  tolerances <- c(full = 1e-10, compact = 1e-8)
  for (label in names(formulas)) {
    set.seed(11)
    mable <- fabletools::model(gas, fit = formulas[[label]])
    for (route in names(tolerances)) {
      fc <- fabletools::forecast(mable, h = 8, distribution = route)
      for (i in 1:2) {
        expect_equal(interval_ends(fc, direct$level[i]),
                     cbind(lower = as.numeric(direct$lower[, i]),
                           upper = as.numeric(direct$upper[, i])),
                     tolerance = tolerances[[route]], label = paste(label, route))
      }
      expect_equal(stats::median(fc$value), as.numeric(direct$mean),
                   tolerance = tolerances[[route]], label = paste(label, route))
    }
  }
})

test_that("missing values: forecasts start after the last row, fitted values line up with the rows", {
  y <- UKgas
  y[c(50, length(y) - 1, length(y))] <- NA
  gappy <- tsibble::as_tsibble(y)
  set.seed(16)
  # The fit drops the two trailing NA, so its forecasts start two steps early.
  direct <- forecast(bayes_ets(y, model = "ANA", lambda = NULL, control = quick), h = 5,
                    level = 90)
  set.seed(16)
  mable <- fabletools::model(gappy, fit = BAYES_ETS(value ~ trend("N") + season("A"),
                                                    control = quick))
  fc <- fabletools::forecast(mable, h = 3)
  expect_equal(interval_ends(fc, 90),
               cbind(lower = as.numeric(direct$lower[3:5]),
                     upper = as.numeric(direct$upper[3:5])), tolerance = 1e-10)
  augmented <- fabletools::augment(mable)
  expect_identical(nrow(augmented), length(y))
  # Inside the series a missing value has its prediction but no residual.
  expect_identical(which(is.na(augmented$.fitted)), length(y) - 1:0)
  expect_identical(which(is.na(augmented$.resid)), c(50L, length(y) - 1:0))
  sims <- fabletools::generate(mable, h = 3, times = 2)
  expect_true(all(is.finite(sims$.sim)))
})

test_that("the mixture's quantiles agree with distributional's own mixture cdf", {
  set.seed(12)
  mable <- fabletools::model(gas, fit = BAYES_ETS(value ~ trend("N") + season("A"),
                                                  control = quick))
  fc <- fabletools::forecast(mable, h = 3, distribution = "full")
  ends <- interval_ends(fc, 90)
  # cdf() of a "dist_mixture" sums its Student-t components' cdfs in R.
  cdf_at <- function(q) {
    vapply(1:3, function(i) distributional::cdf(fc$value[i], q[i])[[1]], 0)
  }
  expect_equal(cdf_at(ends[, "lower"]), rep(0.05, 3), tolerance = 1e-8)
  expect_equal(cdf_at(ends[, "upper"]), rep(0.95, 3), tolerance = 1e-8)
  expect_true(all(stats::family(fc$value) == "student_t_mixture"))
})

test_that("the specials pick the structures, averaging over what the data support", {
  annual <- tsibble::as_tsibble(Nile)
  cases <- list(
    list(formula = quote(value), data = gas,
         codes = c("ANN", "AAN", "AAdN", "ADN", "ANA", "AAA", "AAdA", "ADA")),
    list(formula = quote(value ~ trend("N")), data = gas, codes = c("ANN", "ANA")),
    list(formula = quote(value ~ season("N")), data = gas,
         codes = c("ANN", "AAN", "AAdN", "ADN")),
    list(formula = quote(value ~ trend("Ad") + season("A")), data = gas, codes = "AAdA"),
    list(formula = quote(value ~ trend(c("A", "Ad")) + season("A", period = 4)), data = gas,
         codes = c("AAA", "AAdA")),
    list(formula = quote(value), data = annual, codes = c("ANN", "AAN", "AAdN", "ADN"))
  )
  for (case in cases) {
    set.seed(13)
    mable <- fabletools::model(case$data, fit = BAYES_ETS(!!case$formula, control = quick))
    fit <- mable$fit[[1]]$fit$fit
    expect_setequal(names(fit$log_evidence), case$codes)
    expect_identical(fit$period, if (identical(case$data, annual)) 1L else 4L)
  }
  expect_warning(
    fabletools::model(annual, fit = BAYES_ETS(value ~ season("A"), control = quick)),
    "seasonal period above 1"
  )
  expect_error(BAYES_ETS(value ~ trend("M")), NA)
  expect_warning(fabletools::model(gas, fit = BAYES_ETS(value ~ trend("M"))),
                 '"N", "A", "Ad" or "D"')
})

test_that("generate() gives simulate()'s joint paths, one per replicate", {
  set.seed(14)
  mable <- fabletools::model(gas, fit = BAYES_ETS(log(value), control = quick))
  fit <- mable$fit[[1]]$fit$fit
  set.seed(3)
  sims <- fabletools::generate(mable, h = 5, times = 3)
  set.seed(3)
  paths <- simulate(fit, nsim = 3, h = 5)
  expect_identical(nrow(sims), 15L)
  expect_identical(as.vector(table(sims$.rep)), rep(5L, 3))
  # fabletools puts the replicates one after another and undoes the log.
  expect_equal(sims$.sim, exp(as.numeric(paths)))
})

test_that("fitted values, residuals, report, tidy, glance, accuracy and autoplot work", {
  set.seed(15)
  mable <- fabletools::model(gas, fit = BAYES_ETS(log(value) ~ trend("A"), control = quick))
  augmented <- fabletools::augment(mable)
  fit <- mable$fit[[1]]$fit$fit
  expect_equal(augmented$.fitted + augmented$.resid, as.numeric(UKgas))
  expect_equal(augmented$.innov, log(as.numeric(UKgas)) - log(augmented$.fitted))
  expect_equal(augmented$.fitted, as.numeric(exp(fitted(fit))))

  expect_output(fabletools::report(mable), "Posterior means")
  tidied <- generics::tidy(mable)
  expect_setequal(unique(tidied$model), names(fit$model_weights))
  expect_true(all(unique(tidied$model) %in% c("AAN", "AAdN", "AAA", "AAdA")))
  expect_true(all(tidied$conf.low <= tidied$estimate & tidied$estimate <= tidied$conf.high))
  glanced <- generics::glance(mable)
  expect_identical(nrow(glanced), 1L)
  expect_identical(glanced$nobs, length(UKgas))
  expect_equal(glanced$logLik, as.numeric(logLik(fit)))

  scores <- fabletools::accuracy(mable)
  expect_equal(scores$RMSE, sqrt(mean(augmented$.resid^2)))
  # fabletools registers its fable plot only when attached; it is deprecated
  # there in favour of the ggtime package.
  autoplot_fable <- utils::getS3method("autoplot", "fbl_ts",
                                       envir = asNamespace("fabletools"))
  plot <- suppressWarnings(suppressMessages(
    autoplot_fable(fabletools::forecast(mable, h = 4), gas)
  ))
  expect_s3_class(plot, "ggplot")
})

test_that("fable's spellings: error(\"A\") and trend(phi = ) are taken, error(\"M\") refused with the reason", {
  set.seed(17)
  spelled <- fabletools::model(gas, fit = BAYES_ETS(
    log(value) ~ error("A") + trend("Ad", phi = 0.9) + season("A"), control = quick))
  fit <- spelled$fit[[1]]$fit$fit
  expect_identical(names(fit$model_weights), "AAdA")
  expect_true(all(abs(fit$models$AAdA$keep$phi - 0.9) <= 1e-8))
  expect_warning(fabletools::model(gas, fit = BAYES_ETS(value ~ error("M"))),
                 "additive errors only")
  expect_warning(fabletools::model(gas, fit = BAYES_ETS(value ~ trend("A", phi = 0.9))),
                 'damped trend, trend\\("Ad"\\)')
})

test_that("bootstrap is refused on fabletools' own route; refit() and interpolate() work", {
  set.seed(18)
  mable <- fabletools::model(gas, fit = BAYES_ETS(log(value) ~ trend("N"), control = quick))
  # fabletools passes the resampled residuals as .innov, not bootstrap = TRUE.
  expect_error(fabletools::generate(mable, h = 3, times = 2, bootstrap = TRUE),
               "does not bootstrap residuals")
  expect_error(fabletools::forecast(mable, h = 3, bootstrap = TRUE),
               "does not bootstrap residuals")

  later <- tsibble::as_tsibble(window(UKgas, start = 1970))
  set.seed(19)
  refitted <- fabletools::refit(mable, later)
  set.seed(19)
  direct <- fabletools::model(later, fit = BAYES_ETS(log(value) ~ trend("N"), control = quick))
  expect_equal(refitted$fit[[1]]$fit$fit$log_evidence, direct$fit[[1]]$fit$fit$log_evidence)
  expect_error(fabletools::refit(mable, later, reestimate = FALSE), "fits the model again")

  y <- UKgas
  y[c(20, 21, 60)] <- NA
  gappy <- tsibble::as_tsibble(y)
  set.seed(20)
  fit <- fabletools::model(gappy, fit = BAYES_ETS(log(value), control = quick))
  filled <- fabletools::interpolate(fit, gappy)
  expect_false(anyNA(filled$value))
  expect_equal(filled$value[-c(20, 21, 60)], as.numeric(y)[-c(20, 21, 60)])
  expect_equal(filled$value[c(20, 21, 60)],
               exp(as.numeric(fitted(fit$fit[[1]]$fit$fit))[c(20, 21, 60)]))
})

# The states after every observation of one draw's recursion from `x0`, in
# plain R one step at a time (no error at a missing value).
reference_states <- function(x0, alpha, beta, phi, gamma, trend, seasonal, y) {
  state <- x0
  path <- matrix(0, length(y), length(x0))
  for (t in seq_along(y)) {
    step <- function(error) {
      reference_recursion(state, alpha, beta, phi, gamma, trend, seasonal, errors = error)
    }
    prediction <- step(0)$predictions
    state <- step(if (is.na(y[t])) 0 else y[t] - prediction)$states
    path[t, ] <- state
  }
  path
}

test_that("components() gives the states of the kept draws' recursions, mixed as the fitted values", {
  y <- log(UKgas)
  y[30] <- NA
  formulas <- list(damped = value ~ trend("Ad") + season("A"),
                   undamped = value ~ trend("A") + season("A"))
  for (name in names(formulas)) {
    set.seed(21)
    mable <- fabletools::model(tsibble::as_tsibble(y),
                               fit = BAYES_ETS(!!formulas[[name]], control = quick))
    fit <- mable$fit[[1]]$fit$fit
    parts <- fabletools::components(mable)
    expect_s3_class(parts, "dcmp_ts")
    expect_identical(nrow(parts), length(y))
    keep <- fit$models[[1]]$keep
    weight <- keep$weight / sum(keep$weight)
    phi <- if (is.null(keep$phi)) rep(1, length(weight)) else keep$phi
    paths <- lapply(seq_along(weight), function(d) {
      reference_states(keep$initial_mean[, d] * fit$unit, keep$alpha[d], keep$beta[d],
                       phi[d], keep$gamma[d], TRUE, TRUE, as.numeric(y))
    })
    mixed <- Reduce(`+`, Map(`*`, paths, weight))
    expect_equal(parts$level, mixed[, 1], label = name)
    expect_equal(parts$slope, mixed[, 2], label = name)
    expect_equal(parts$season, mixed[, ncol(mixed)], label = name)
    # The remainder is the structure's residual: the fit's, as it has one.
    expect_equal(parts$remainder, as.numeric(residuals(fit)), label = name)
    expect_identical(which(is.na(parts$remainder)), 30L)
  }
  # Without damping the response is the previous states plus the remainder.
  t <- 6:length(y)
  lagged <- function(x, k = 1) x[t - k]
  expect_equal(parts$value[t], lagged(parts$level) + lagged(parts$slope) +
                 lagged(parts$season, 4) + parts$remainder[t])
})

test_that("the stack is refused when the model is defined, with the reason", {
  expect_error(fabletools::model(gas, b = BAYES_ETS(value, lambda = "stack")),
               'lambda` = "stack" is not offered in BAYES_ETS(): a fable model forecasts one',
               fixed = TRUE)
})

test_that("a constant key forecasts a point mass and takes no other key or model down", {
  set.seed(31)
  data <- tsibble::tsibble(k = rep(c("good", "flat", "zero"), each = 40),
                           t = rep(1:40, 3),
                           value = c(10 + cumsum(rnorm(40)), rep(5, 40), rep(0, 40)),
                           key = k, index = t)
  mable <- suppressMessages(fabletools::model(
    data, b = BAYES_ETS(value, control = quick),
    b_season = BAYES_ETS(value ~ trend("N") + season("N"), lambda = "auto", control = quick)))
  flat_value <- c(flat = 5, zero = 0)
  for (route in c("compact", "full")) {
    fc <- fabletools::forecast(mable, h = 2, distribution = route)
    expect_identical(nrow(fc), 12L)
    for (key in names(flat_value)) {
      rows <- fc$k == key
      expect_identical(fc$.mean[rows], rep(flat_value[[key]], 4), label = paste(route, key))
      expect_identical(distributional::variance(fc$value[rows]), rep(0, 4))
      ends <- interval_ends(fc[rows, ], 95)
      expect_identical(unname(ends[, "lower"]), unname(ends[, "upper"]))
    }
    good <- fc$k == "good"
    expect_true(all(distributional::variance(fc$value[good]) > 0))
  }
  paths <- fabletools::generate(mable, h = 2, times = 3)
  for (key in names(flat_value)) {
    expect_identical(paths$.sim[paths$k == key], rep(flat_value[[key]], 12), label = key)
  }
})

test_that("components() of a constant series are flat states and no remainder", {
  data <- tsibble::tsibble(t = 1:30, value = c(rep(2.5, 12), NA, rep(2.5, 17)), index = t)
  mable <- suppressMessages(fabletools::model(data, b = BAYES_ETS(value, control = quick)))
  states <- fabletools::components(mable)
  expect_identical(states$level, rep(2.5, 30))
  expect_identical(states$remainder, c(rep(0, 12), NA, rep(0, 17)))
})

test_that("messages of the fable route name the value and say what to do", {
  set.seed(32)
  data <- tsibble::tsibble(t = 1:40, value = 10 + rnorm(40), index = t)
  fit_error <- function(data, definition) {
    mable <- suppressWarnings(fabletools::model(data, b = definition))
    # fabletools keeps a failed fit as a null model and warns with the error.
    warning <- tryCatch(fabletools::model(data, b = definition), warning = conditionMessage)
    expect_s3_class(mable$b[[1]]$fit, "null_mdl")
    warning
  }
  irregular <- tsibble::tsibble(t = c(1, 2, 4, 7, 8, 9, 12, 15, 16, 20, 21, 25),
                                value = rnorm(12), index = t, regular = FALSE)
  cases <- list(
    list(data = data, definition = BAYES_ETS(value ~ season("A", period = 0)),
         message = 'season("A") needs a seasonal period above 1, not 0.'),
    list(data = data, definition = BAYES_ETS(value ~ season("A", period = 1)),
         message = 'season("A") needs a seasonal period above 1, not 1.'),
    list(data = tsibble::tsibble(t = 1, value = 1, index = t),
         definition = BAYES_ETS(value), message = "has 1 observed value; at least 3 are needed."),
    list(data = irregular, definition = BAYES_ETS(value),
         message = "tsibble::update_tsibble(.data, regular = TRUE)"),
    list(data = irregular, definition = BAYES_ETS(value), message = "tsibble::fill_gaps()")
  )
  for (case in cases) {
    expect_match(fit_error(case$data, case$definition), case$message, fixed = TRUE)
  }
})

test_that("daily data say which seasonal period is used and which natural ones are ignored", {
  set.seed(33)
  days <- tsibble::tsibble(t = as.Date("2020-01-01") + 0:59,
                           value = 10 + sin(2 * pi * (0:59) / 7) + rnorm(60, 0, 0.1),
                           index = t)
  expect_message(mable <- fabletools::model(
    days, b = BAYES_ETS(value ~ trend("N") + season("A"), control = quick)),
    "a fit has one seasonal period: 7 is used, 365.25 (year) ignored.", fixed = TRUE)
  expect_identical(mable$b[[1]]$fit$fit$period, 7L)
  expect_message(fabletools::model(
    days, b = BAYES_ETS(value ~ trend("N") + season("A", period = c(7, 30)), control = quick)),
    "7 is used, 30, 365.25 (year) ignored.", fixed = TRUE)
  # A year of days asked for: too short here, so the fit is refused after the message.
  expect_message(expect_message(suppressWarnings(fabletools::model(
    days, b = BAYES_ETS(value ~ trend("N") + season("A", period = "1 year"), control = quick))),
    "a fit has one seasonal period: 365.25 is used, 7 (week) ignored.", fixed = TRUE),
    "the seasonal period 365.25 is rounded to 365.", fixed = TRUE)
  # Monthly data have one natural period, and no season asked for ignores none.
  expect_no_message(fabletools::model(gas[1:40, ], b = BAYES_ETS(value, control = quick)))
  expect_no_message(fabletools::model(days, b = BAYES_ETS(value ~ season("N"), control = quick)))
})

test_that("report() sums up negligible structures; components() rounds its numbers", {
  set.seed(34)
  mable <- fabletools::model(gas, b = BAYES_ETS(log(value), control = quick))
  weights <- mable$b[[1]]$fit$fit$model_weights
  small <- names(weights)[weights < 1e-3]
  skip_if(length(small) == 0L, "every structure carries weight here")
  shown <- capture.output(fabletools::report(mable))
  expect_true(any(grepl(paste0("^others: ", paste(small, collapse = ", ")), shown)))
  for (code in small) expect_false(any(grepl(paste0("^ *", code, " "), shown)))
  damped <- fabletools::model(gas, b = BAYES_ETS(log(value) ~ trend("Ad") + season("A"),
                                                control = quick))
  header <- capture.output(print(fabletools::components(damped)))
  expect_false(any(grepl("c(phi", header, fixed = TRUE)))
  phi <- coef(damped$b[[1]]$fit$fit)[["phi"]]
  expect_true(any(grepl(sprintf("%s * lag(slope, 1)", signif(phi, 3)), header, fixed = TRUE)))
})

test_that("a key whose forecast fails is missing, with a warning, and the others stand", {
  set.seed(35)
  data <- tsibble::tsibble(k = rep(c("a", "b"), each = 30), t = rep(1:30, 2),
                           value = c(10 + cumsum(rnorm(30)), 20 + cumsum(rnorm(30))),
                           key = k, index = t)
  mable <- fabletools::model(data, b = BAYES_ETS(value, control = quick))
  alone <- fabletools::forecast(mable[mable$k == "a", ], h = 3)
  # A fit that cannot forecast, as a damaged object would be.
  broken <- mable
  broken$b[[2]]$fit$fit$models[[1]]$keep$state_mean <- NULL
  expect_warning(fc <- fabletools::forecast(broken, h = 3),
                 "BAYES_ETS() could not forecast a series", fixed = TRUE)
  expect_identical(is.na(fc$.mean), rep(c(FALSE, TRUE), each = 3))
  expect_equal(fc$.mean[1:3], alone$.mean)
})
