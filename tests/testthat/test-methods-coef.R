test_that("logLik is the data-scale evidence, averaged over structures", {
  set.seed(3)
  single <- bayes_ets(Nile, model = "ANN")
  expect_equal(as.numeric(logLik(single)),
               single$log_evidence[["ANN"]] + single$log_jacobian)
  expect_identical(attr(logLik(single), "df"), 3L)
  expect_identical(attr(logLik(single), "nobs"), 100L)
  expect_identical(nobs(single), 100L)
  set.seed(3)
  several <- bayes_ets(Nile, prior = ets_prior())
  evidence <- several$log_evidence
  expect_equal(as.numeric(logLik(several)),
               log(mean(exp(evidence - max(evidence)))) + max(evidence) +
                 several$log_jacobian)
  # With prior structure probabilities the average weights by them.
  probs <- c(ANN = 1, AAN = 2, AAdN = 5, ADN = 3)
  set.seed(3)
  weighted <- bayes_ets(Nile, prior = ets_prior(model_prob = probs))
  expect_equal(as.numeric(logLik(weighted)),
               log(sum(probs / sum(probs) * exp(evidence - max(evidence)))) +
                 max(evidence) + several$log_jacobian)

  # Multiplying the series by c lowers the log evidence by n log(c).
  for (lambda in list(NULL, 0, 1)) {
    set.seed(4)
    base <- logLik(bayes_ets(AirPassengers, lambda = lambda))
    set.seed(4)
    scaled <- logLik(bayes_ets(1000 * AirPassengers, lambda = lambda))
    expect_equal(as.numeric(scaled), as.numeric(base) - 144 * log(1000),
                 tolerance = 1e-8, label = paste("lambda", format(lambda)))
  }
})

test_that("logLik matches a dense multivariate-t density integrated over alpha", {
  # ANN: the one-step predictions are c_t + x_t * l0, built here by the plain
  # recursion; given alpha the data are multivariate t (the prior of l0 and
  # sigma^2 integrated out), and alpha is uniform on (0, 1).
  dense_log_density <- function(z, alpha, prior) {
    n <- length(z)
    x <- (1 - alpha)^(seq_len(n) - 1)
    offset <- numeric(n)
    level <- 0
    for (t in seq_len(n)) {
      offset[t] <- level
      level <- level + alpha * (z[t] - level)
    }
    location <- offset + x * prior$mean
    shape <- prior$sigma_sum_squares / prior$df *
      (diag(n) + prior$cov[1, 1] * tcrossprod(x))
    root <- chol(shape)
    distance <- sum(backsolve(root, z - location, transpose = TRUE)^2)
    lgamma((prior$df + n) / 2) - lgamma(prior$df / 2) - n / 2 * log(prior$df * pi) -
      sum(log(diag(root))) - (prior$df + n) / 2 * log1p(distance / prior$df)
  }
  y <- c(112, 118, 132, 129, 121, 135, 148, 148, 136, 119, 104, 118, 115, 126,
         141, 135, 125, 149, 170, 170)
  for (lambda in c(0, 1)) {
    set.seed(5)
    fit <- bayes_ets(y, model = "ANN", lambda = lambda, prior = ets_prior(),
                     control = list(min_ess = 2000, max_stages = 10))
    z <- if (lambda == 0) log(y) else y - 1
    # The prior on the transformed scale.
    std <- fit$models$ANN$model_prior
    prior <- list(mean = std$mean * fit$scale + fit$center, cov = std$cov,
                  df = std$df, sigma_sum_squares = std$sigma_sum_squares * fit$scale^2)
    alpha <- (seq_len(4000) - 0.5) / 4000
    log_density <- vapply(alpha, dense_log_density, 0, z = z, prior = prior)
    top <- max(log_density)
    evidence <- top + log(mean(exp(log_density - top))) + (lambda - 1) * sum(log(y))
    expect_equal(as.numeric(logLik(fit)), evidence, tolerance = 0.02 / abs(evidence),
                 label = paste("lambda", lambda))
    expect_equal(fit$evidence[["ANN"]], as.numeric(logLik(fit)))
  }
})

test_that("vcov() is the weighted covariance of the top structure's draws", {
  set.seed(17)
  fit <- bayes_ets(log(UKgas), model = "AAdA", lambda = NULL)
  model <- fit$models[[1]]
  draws <- model$params[, names(coef(fit))]
  centred <- sweep(draws, 2, coef(fit))
  expect_equal(vcov(fit), t(centred) %*% (centred * model$weights), tolerance = 1e-12)
  expect_identical(dimnames(vcov(fit)), list(names(coef(fit)), names(coef(fit))))
})

test_that("accuracy() of a fit scores its fitted values as forecast's does", {
  skip_if_not_installed("forecast")
  set.seed(18)
  fit <- bayes_ets(Nile, model = "ANN", lambda = NULL)
  scores <- accuracy(fit)
  errors <- as.numeric(Nile - fitted(fit))
  expect_identical(rownames(scores), "Training set")
  expect_equal(scores[, "RMSE"], sqrt(mean(errors^2)))
  expect_equal(scores[, "MAE"], mean(abs(errors)))
})

test_that("accuracy() with a test set scores the forecasts of its length and says so", {
  skip_if_not_installed("forecast")
  set.seed(17)
  train <- window(Nile, end = 1960)
  test <- window(Nile, start = 1961)
  fit <- bayes_ets(train, model = "ANN")
  expect_message(scores <- accuracy(fit, test),
                 "the test set is scored against the forecasts of 1 to 10 steps ahead",
                 fixed = TRUE)
  fc <- forecast(fit, h = length(test), PI = FALSE)
  expect_identical(rownames(scores), c("Training set", "Test set"))
  # The test row from first principles: the errors of the forecasts of
  # every step of the test set.
  errors <- as.numeric(test) - as.numeric(fc$mean)
  expect_equal(scores["Test set", "RMSE"], sqrt(mean(errors^2)))
  expect_equal(scores["Test set", "MAE"], mean(abs(errors)))
  expect_equal(scores, forecast::accuracy(fc, test))
})
