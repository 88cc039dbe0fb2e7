test_that("coef, tidy, glance and augment summarise the posterior", {
  set.seed(11)
  fit <- bayes_ets(log(UKgas), model = c("AAdA", "ANA"))
  best <- fit$models[[which.max(fit$model_weights)]]
  coefs <- coef(fit)
  expected <- intersect(c("alpha", "beta", "gamma", "phi"), colnames(best$params))
  expect_named(coefs, expected)
  expect_equal(coefs[["alpha"]], sum(best$weights * best$params[, "alpha"]))

  tidied <- tidy(fit, conf.int = TRUE, conf.level = 0.9)
  expect_named(tidied, c("model", "weight", "term", "estimate", "std.error",
                         "conf.low", "conf.high"))
  expect_equal(nrow(tidied), sum(vapply(fit$models, function(m) ncol(m$params) + 1L, 0L)))
  row <- tidied[tidied$model == best$structure$code & tidied$term == "alpha", ]
  expect_equal(row$estimate, coefs[["alpha"]])
  expect_equal(row$std.error,
               sqrt(sum(best$weights * (best$params[, "alpha"] - coefs[["alpha"]])^2)))
  # The sigma row from the same inverse-gamma mixture, by Monte Carlo.
  sigma_row <- tidied[tidied$model == best$structure$code & tidied$term == "sigma", ]
  draw <- sample.int(length(best$weights), 1e5, replace = TRUE, prob = best$weights)
  sigma <- sqrt(best$sigma_sum_squares[draw] / stats::rchisq(length(draw), fit$df))
  expect_equal(sigma_row$std.error, sd(sigma), tolerance = 0.02)
  expect_false("conf.low" %in% names(tidy(fit)))

  glanced <- glance(fit)
  expect_equal(nrow(glanced), 1L)
  expect_equal(glanced$logLik, as.numeric(logLik(fit)))
  expect_equal(glanced$weights[[1]], fit$model_weights)
  expect_identical(glanced$nobs, length(UKgas))

  augmented <- augment(fit)
  expect_equal(augmented$.fitted, as.numeric(fitted(fit)))
  expect_equal(augmented$.resid, as.numeric(residuals(fit, type = "response")))
  expect_equal(augmented$time, as.numeric(time(UKgas)))
})

test_that("augment() gives the fitted values and both residuals of every kind of fit", {
  set.seed(12)
  gaps <- replace(Nile, c(20, 21, 60), NA)
  fits <- list(
    `Box-Cox` = bayes_ets(UKgas, model = "ANA", lambda = 0.3),
    `gaps, Guerrero's lambda` = bayes_ets(gaps, model = "ANN", lambda = "auto"),
    stack = bayes_ets(USAccDeaths, model = "ANA", lambda = "stack")
  )
  for (name in names(fits)) {
    fit <- fits[[name]]
    # A stack has no lambda of its own.
    lambda <- fit$lambda
    augmented <- augment(fit)
    expect_equal(augmented$.fitted, as.numeric(fitted(fit)), label = name)
    expect_equal(augmented$.resid, augmented$value - augmented$.fitted, label = name)
    # Innovations on the scale the model is fitted on (a stack's on the data's).
    expect_equal(augmented$.innov, Quorvial:::box_cox(augmented$value, lambda) -
                   Quorvial:::box_cox(augmented$.fitted, lambda), label = name)
  }
  expect_s3_class(fits$stack, "bayes_ets_stack")
  expect_false(is.null(fits[["gaps, Guerrero's lambda"]]$lambda))
  expect_identical(which(is.na(augment(fits[["gaps, Guerrero's lambda"]])$.resid)),
                   c(20L, 21L, 60L))
})
