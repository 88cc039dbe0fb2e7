test_that("summary reads level as forecast() does, in percent or as a fraction", {
  set.seed(3)
  fit <- bayes_ets(Nile, model = "ANN")
  expect_identical(summary(fit, level = 90), summary(fit, level = 0.9))
  expect_error(summary(fit, level = 100), "`level` must hold numbers between 0 and 100.",
               fixed = TRUE)
  expect_error(summary(fit, level = c(80, 95)), "`level` must be a single number.",
               fixed = TRUE)
})

test_that("the interval of sigma inverts the mixture of inverse-gamma posteriors", {
  set.seed(4)
  fit <- bayes_ets(Nile, model = "ANN")
  rows <- summary(fit, level = 80)$parameters
  sigma <- rows[rows$parameter == "sigma", ]
  model <- fit$models$ANN
  # Monte Carlo from the same mixture: a draw by its weight, then sigma^2 from
  # its inverse-gamma posterior.
  draw <- sample.int(length(model$weights), 2e5, replace = TRUE, prob = model$weights)
  sigma2 <- model$sigma_sum_squares[draw] / stats::rchisq(length(draw), fit$df)
  expect_equal(unname(stats::quantile(sqrt(sigma2), c(0.1, 0.9))),
               c(sigma$lower, sigma$upper), tolerance = 0.01)
  expect_equal(mean(sqrt(sigma2)), sigma$mean, tolerance = 0.01)
})

test_that("the sigma interval of a fit with few degrees of freedom is found", {
  set.seed(12)
  fit <- bayes_ets(c(1, 2, 4), lambda = NULL)
  for (level in c(95, 99)) {
    rows <- summary(fit, level = level)$parameters
    sigma <- rows[rows$parameter == "sigma", ]
    expect_true(all(is.finite(c(sigma$lower, sigma$upper))) && all(sigma$lower < sigma$upper))
  }
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fit), fit)
})

test_that("both log evidences are named as logs, and the tables print in one number format", {
  set.seed(5)
  fit <- bayes_ets(log(UKgas), model = c("AAA", "ANA"))
  models <- summary(fit)$models
  expect_named(models, c("model", "weight", "log_evidence", "log_evidence_data", "ess",
                         "reached", "draws", "stages"))
  expect_equal(models$log_evidence_data, as.numeric(fit$evidence[models$model]))
  # The data's log density is that of the standardised, transformed series
  # plus the log Jacobian of both steps.
  expect_equal(models$log_evidence_data - models$log_evidence,
               rep(fit$log_jacobian, nrow(models)))
  printed <- utils::capture.output(print(summary(fit)))
  table <- printed[(grep("^Posterior means", printed) + 2L):length(printed)]
  cells <- unlist(lapply(strsplit(trimws(table), " +"), `[`, 3:5))
  # Four significant digits each: the digits left after the leading zeros.
  significant_digits <- nchar(sub("^0*", "", gsub("[.]", "", cells)))
  expect_true(all(significant_digits == 4L), label = paste(cells, collapse = " "))
})

test_that("summary says per model whether its draws reached their effective sample size", {
  cases <- list(
    list(y = Nile, control = list(), reached = TRUE),
    # One prior stage of 64 draws cannot carry 1000 effective draws.
    list(y = Nile, control = list(prior_draws = 64, max_stages = 1, min_ess = 1000),
         reached = FALSE),
    list(y = rep(3, 10), control = list(), reached = NA)
  )
  for (case in cases) {
    set.seed(2)
    fit <- suppressWarnings(suppressMessages(
      bayes_ets(case$y, model = "ANN", lambda = NULL, control = case$control)))
    expect_identical(summary(fit)$models$reached, case$reached)
  }
})
