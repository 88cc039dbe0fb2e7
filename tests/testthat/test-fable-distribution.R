skip_if_not_installed("fabletools")
skip_if_not_installed("tsibble")
skip_if_not_installed("distributional")

# With the future package attached (earlier test files run futures),
# fabletools fits in parallel random streams; the seeded comparisons here
# need its sequential fits.
if ("package:future" %in% search()) detach("package:future")

quick <- list(prior_draws = 64, stage_draws = 64, max_stages = 2, min_ess = 20,
              keep = 40)

# The fable forecasts of `values` (index 1, 2, ...) under `formula`, with
# either kind of distribution, at one seed.
fable_forecasts <- function(values, formula = value ~ trend("N") + season("N"), h = 3,
                            distribution = "compact", ...) {
  data <- tsibble::tsibble(t = seq_along(values), value = values, index = t)
  set.seed(21)
  fit <- fabletools::model(data, b = BAYES_ETS(!!formula, control = quick, ...))
  fabletools::forecast(fit, h = h, distribution = distribution)$value
}

distributions <- c("compact", "full")

test_that("the variance and density stay right at any level", {
  set.seed(3)
  # Whole numbers, which every level below 2^53 holds exactly.
  steps <- round(10 * cumsum(rnorm(60)))
  for (distribution in distributions) {
    at_zero <- fable_forecasts(steps, distribution = distribution)
    reference <- distributional::variance(at_zero)
    probs <- seq(0.001, 0.999, length.out = 101)
    for (level in c(1e9, 2^40, 2^52)) {
      label <- sprintf("%s, level %g", distribution, level)
      shifted <- fable_forecasts(level + steps, distribution = distribution)
      # The same fit of the shifted series, to the digits its rounding keeps.
      expect_equal(distributional::variance(shifted), reference, tolerance = 1e-2,
                   label = label)
      values <- quantile(shifted[1], probs)[[1]]
      densities <- stats::density(shifted[1], values)[[1]]
      expect_true(all(densities >= 0), label = label)
      expect_equal(densities, stats::density(at_zero[1], values - level)[[1]],
                   tolerance = 2e-2, label = label)
    }
  }
})

test_that("cdf, density and log-likelihood at NA, at the ends and below the support", {
  models <- list(
    untransformed = list(formula = value ~ trend("N") + season("N")),
    `fable's log` = list(formula = log(value) ~ trend("N") + season("N")),
    `lambda = 0` = list(formula = value ~ trend("N") + season("N"), lambda = 0),
    `lambda = 0.5` = list(formula = value ~ trend("N") + season("N"), lambda = 0.5)
  )
  # Below the support only where the model has one.
  cases <- data.frame(at = c(NA, -Inf, Inf, -1), cdf = c(NA, 0, 1, 0),
                      density = c(NA, 0, 0, 0), log_likelihood = c(NA, -Inf, -Inf, -Inf),
                      transformed_only = c(FALSE, FALSE, FALSE, TRUE))
  for (name in names(models)) {
    model <- models[[name]]
    for (distribution in distributions) {
      forecasts <- do.call(fable_forecasts, c(list(as.numeric(Nile), h = 2,
                                                   distribution = distribution),
                                              model))
      for (i in seq_len(nrow(cases))) {
        case <- cases[i, ]
        if (case$transformed_only && name == "untransformed") next
        label <- sprintf("%s, %s, at %s", name, distribution, case$at)
        x <- forecasts[2]
        expect_identical(distributional::cdf(x, case$at)[[1]], case$cdf, label = label)
        expect_identical(stats::density(x, case$at)[[1]], case$density, label = label)
        expect_identical(distributional::log_likelihood(x, case$at)[[1]],
                         case$log_likelihood, label = label)
      }
    }
  }
})

test_that("quantiles at a level near the top of double precision are finite and increasing", {
  probs <- c(0.001, 0.1, 0.5, 0.9, 0.999)
  for (distribution in distributions) {
    forecasts <- fable_forecasts(as.numeric(Nile) * 1e300, distribution = distribution)
    for (h in seq_along(forecasts)) {
      values <- quantile(forecasts[h], probs)[[1]]
      one_at_a_time <- vapply(probs, function(p) quantile(forecasts[h], p)[[1]], 0)
      label <- paste(distribution, "horizon", h)
      expect_true(all(is.finite(values)) && all(diff(values) > 0), label = label)
      expect_equal(one_at_a_time, values, tolerance = 1e-10, label = label)
    }
  }
})

test_that("a saved forecast read in a session without the package loads it", {
  path <- tempfile(fileext = ".rds")
  answers <- tempfile(fileext = ".rds")
  on.exit(unlink(c(path, answers)))
  saved <- lapply(distributions, function(distribution) {
    fable_forecasts(as.numeric(Nile), h = 2, distribution = distribution)
  })
  saveRDS(saved, path)
  ask <- function(x) {
    list(format = format(x), quantile = quantile(x, 0.9), mean = mean(x),
         cdf = distributional::cdf(x, 800))
  }
  script <- paste(
    "x <- readRDS(commandArgs(TRUE)[1])",
    "suppressPackageStartupMessages(library(distributional))",
    sprintf("ask <- %s", paste(deparse(ask), collapse = "\n")),
    "saveRDS(lapply(x, ask), commandArgs(TRUE)[2])", sep = "\n")
  script_file <- tempfile(fileext = ".R")
  on.exit(unlink(script_file), add = TRUE)
  writeLines(script, script_file)
  status <- system2(file.path(R.home("bin"), "Rscript"), c(script_file, path, answers),
                    env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)),
                    stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
  expect_identical(readRDS(answers), lapply(saved, ask))
})
