# Running a future attaches the future package, and fabletools then fits in
# parallel random streams, which the seeded comparisons of later test files do
# not expect: the calls that run futures leave the search path as it was.
keep_search_path <- function(code) {
  attached <- "package:future" %in% search()
  on.exit(if (!attached && "package:future" %in% search()) detach("package:future"))
  code
}
learn <- function(...) keep_search_path(learn_calibration(...))
many <- function(...) keep_search_path(bayes_ets_many(...))

# Few draws keep the hundreds of small fits fast.
quick_control <- list(prior_draws = 64L, stage_draws = 128L, min_ess = 50, keep = 50L)

# Local-level series (the ANN model) with error standard deviation `sd`.
local_level_series <- function(count, n, sd) {
  replicate(count, {
    e <- sd * stats::rnorm(n)
    stats::ts(10 + cumsum(0.3 * e) + 0.7 * e)
  }, simplify = FALSE)
}

test_that("well-specified intervals keep factors near 1 and cover on the hold-out", {
  set.seed(1)
  series <- local_level_series(200, 40, 1)
  # The flat prior without a transformation is the model the data follow.
  cal <- learn(series, h = 3, model = "ANN", prior = ets_prior(), lambda = NULL,
               control = quick_control, shrinkage = 0)
  factors <- cal$factors$yearly
  expect_length(factors, 3)
  # About 0.07 is the Monte Carlo sd of one log factor from 200 series.
  expect_true(all(abs(log(factors)) < 0.2))
  expect_lt(abs(mean(log(factors))), 0.08)
  expect_true(all(abs(cal$table$coverage_95 - 0.95) < 0.04))
  expect_equal(cal$table$series, rep(200L, 3))
})

test_that("noise wider or narrower than a fixed variance prior moves the factor by that much", {
  # A prior with huge degrees of freedom fixes sigma at sigma_guess = 1, so
  # data with error sd 2 (or 0.5) need intervals 2 (or 0.5) times as wide as
  # those of data with sd 1.
  fixed <- ets_prior(sigma_df = 1e6, sigma_guess = 1)
  learned <- function(sd) {
    set.seed(2)
    learn(local_level_series(100, 40, sd), h = 3, model = "ANN",
                      prior = fixed, control = quick_control,
                      shrinkage = 0)$factors$yearly
  }
  reference <- learned(1)
  for (sd in c(0.5, 2)) {
    ratio <- learned(sd) / reference
    expect_true(all(abs(log(ratio / sd)) < 0.25), label = sprintf("sd %g", sd))
  }
})

test_that("the factors multiply the Student-t scales of each horizon", {
  set.seed(3)
  fit <- bayes_ets(Nile, model = "ANN", control = quick_control)
  plain <- forecast(fit, h = 3)
  cal <- structure(list(factors = list(yearly = c(2, 0.5))),
                   class = "bayes_ets_calibration")
  calibrated <- forecast(fit, h = 3, calibration = cal)
  d <- plain$distribution
  components <- Quorvial:::mixture_components(d$parts, 3)
  scaled <- components$scale * rep(c(2, 0.5, 0.5), each = nrow(components$scale))
  on_model_scale <- d$unit * qtmix(c(0.5, 0.1, 0.025, 0.9, 0.975), d$weight,
                                   components$location, scaled, d$df, tol = 1e-12)
  expected <- matrix(Quorvial:::inverse_box_cox(on_model_scale, d$lambda), 3)
  expect_equal(matrix(c(calibrated$mean, calibrated$lower, calibrated$upper), 3),
               expected, tolerance = 1e-6)
  expect_equal(calibrated$calibration, c(2, 0.5, 0.5))
  # Factors of 1 change nothing.
  ones <- learn(list(Nile, WWWusage), h = 2, model = "ANN",
                            control = quick_control, shrinkage = Inf)
  expect_equal(ones$factors$yearly, c(1, 1))
  unchanged <- forecast(fit, h = 3, calibration = ones)
  for (part in c("mean", "lower", "upper")) expect_identical(unchanged[[part]], plain[[part]])
  expect_identical(quantile(unchanged, c(0.01, 0.99)), quantile(plain, c(0.01, 0.99)))
})

test_that("calibration = \"default\" takes the shipped table of the series' group", {
  set.seed(4)
  fit <- bayes_ets(log(UKgas), model = "ANA", control = quick_control)
  fc <- forecast(fit, h = 40, calibration = "default")
  table <- Quorvial:::default_calibration$factors$quarterly
  expect_equal(fc$calibration, table[pmin(1:40, length(table))])
  expect_named(Quorvial:::default_calibration$factors,
               c("yearly", "quarterly", "monthly", "other"))
})

test_that("short series, gaps and missing held-out values inform no horizon", {
  set.seed(5)
  gap_before_holdout <- replace(Nile, 96, NA)
  missing_third <- replace(log(Nile), 99, NA)
  cal <- learn(list(ts(c(3, 5, 4, 6, 5), frequency = 4), Nile,
                                gap_before_holdout, missing_third),
                           h = 4, model = "ANN", lambda = 0, control = quick_control)
  expect_equal(cal$factors$quarterly, 1)
  expect_equal(cal$table$series[cal$table$group == "quarterly"], 0L)
  expect_equal(cal$table$series[cal$table$group == "yearly"], c(2L, 2L, 1L, 2L))
  expect_output(print(cal), "hold-out cov. 95%")
})

test_that("bayes_ets_many(calibrate = TRUE) applies the collection's own calibration", {
  set.seed(6)
  series <- local_level_series(4, 30, 1)
  fcs <- many(series, h = 2, model = "ANN", control = quick_control,
                        calibrate = TRUE)
  cal <- attr(fcs, "calibration")
  expect_s3_class(cal, "bayes_ets_calibration")
  for (fc in fcs) expect_equal(fc$calibration, cal$factors$yearly)
  expect_null(attr(many(series[1], h = 2, model = "ANN",
                                  control = quick_control), "calibration"))
  # A frequency below 1 is yearly data without a season, as for one series.
  decadal <- lapply(series, stats::ts, frequency = 0.1)
  fcs <- many(decadal, h = 2, model = "ANN", control = quick_control, calibrate = TRUE)
  expect_identical(names(attr(fcs, "calibration")$factors), "yearly")
  for (fc in fcs) expect_s3_class(fc, "bayes_ets_forecast")
})

test_that("what learn_calibration() passes to bayes_ets() is checked before any fit", {
  series <- list(window(Nile, 1871, 1920), window(Nile, 1921, 1970), WWWusage)
  cases <- list(
    list(list(modle = "ANN"), "unknown argument to learn_calibration(): `modle`; bayes_ets() takes `model`, `period`, `lambda`, `prior`, `control`, `holdout`."),
    list(list(model = "XYZ"), "`model` must be \"auto\" or among"),
    list(list(lambda = "bogus"), "`lambda` must be NULL, \"auto\", \"stack\" or a finite number."),
    list(list(control = list(keep = 0)), "`control$keep` must be a single whole number of at least 1."),
    list(list("ANN"), "the arguments that learn_calibration() passes on to bayes_ets() must be named."),
    # Every series fails alike: the settings are at fault.
    list(list(model = "ANN", prior = ets_prior(sigma_guess = 1e-300), control = quick_control),
         "every series failed in its hold-out fit: `prior$sigma_guess` = 1e-300 is too far"),
    # No series keeps two seasons and six values before its hold-out.
    list(list(model = "ANN", y = list(ts(1:6), ts(c(2, 4, 3, 5, 4, 6)))),
         "`h` leaves less than two seasons (and six values)")
  )
  for (case in cases) {
    arguments <- case[[1]]
    y <- if (is.null(arguments$y)) series else arguments$y
    arguments$y <- NULL
    expect_error(do.call(learn, c(list(y, h = 3), arguments)),
                 case[[2]], fixed = TRUE, label = deparse1(case[[1]]))
  }
})

test_that("calibration arguments are checked by name", {
  fit <- bayes_ets(Nile, model = "ANN", control = quick_control)
  monthly_only <- structure(list(factors = list(monthly = 1.2)),
                            class = "bayes_ets_calibration")
  cases <- list(
    list(quote(learn_calibration(Nile)), "`series`"),
    list(quote(learn_calibration(list(Nile, Nile), h = c(1, 2, 3))), "`h`"),
    list(quote(learn_calibration(list(Nile), h = 0)), "`h`"),
    list(quote(learn_calibration(list(Nile), shrinkage = -1)), "`shrinkage`"),
    list(quote(forecast(fit, calibration = "yes")), "`calibration`"),
    list(quote(forecast(fit, calibration = monthly_only)), "`calibration` has no factors for yearly"),
    list(quote(bayes_ets_many(list(Nile), calibrate = NA)), "`calibrate`")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})
