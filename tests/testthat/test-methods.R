test_that("the one-step predictives multiply to each draw's marginal likelihood", {
  gappy <- log(UKgas)
  gappy[c(5, 30, 31, 77)] <- NA
  for (y in list(log(UKgas), gappy)) {
    set.seed(1)
    fit <- bayes_ets(y, model = c("AAdA", "ANN"))
    y_std <- (fit$y - fit$center) / fit$scale
    observed <- !is.na(y_std)
    for (model in fit$models) {
      draws <- seq_len(min(5L, length(model$keep$weight)))
      params <- Quorvial:::kept_params(model$keep, draws, model$structure)
      predictive <- Quorvial:::block_predictive(y_std, model$structure, params,
                                                model$prior)
      standard <- (matrix(y_std, length(draws), length(y_std), byrow = TRUE) -
                     predictive$location) / predictive$scale
      log_density <- stats::dt(standard, rep(predictive$df, each = length(draws)),
                               log = TRUE) - log(predictive$scale)
      s <- model$structure
      design <- Quorvial:::build_design_missing(y_std, s$trend, s$seasonal, s$damped,
                                                s$period, params, FALSE)
      kernel <- ets_marginal_likelihood(design, model$prior$mean, model$prior$cov,
                                        model$prior$df, model$prior$sigma_sum_squares,
                                        sum(observed))
      expect_equal(rowSums(log_density[, observed, drop = FALSE]),
                   as.numeric(kernel$log_marginal_lik), tolerance = 1e-9,
                   label = paste(s$code, if (any(!observed)) "with missing values"))
    }
  }
  residuals <- residuals(fit)
  expect_identical(is.na(residuals), !observed)
  expect_false(anyNA(fitted(fit)))
})

test_that("fitted values are one-step medians and the residuals follow from them", {
  set.seed(2)
  fit <- bayes_ets(AirPassengers, model = "AAA", lambda = 0)
  fitted <- fitted(fit)
  expect_equal(stats::tsp(fitted), stats::tsp(AirPassengers))
  response <- residuals(fit, type = "response")
  innovation <- residuals(fit)
  expect_equal(stats::tsp(response), stats::tsp(AirPassengers))
  expect_equal(as.numeric(response), as.numeric(AirPassengers - fitted))
  expect_equal(as.numeric(innovation), as.numeric(log(AirPassengers) - log(fitted)))
  # Each fitted value is the median of its predictive mixture: half its mass
  # lies below, summed in plain R.
  predictive <- Quorvial:::one_step_predictive(fit)
  weight <- predictive$weight / sum(predictive$weight)
  below <- vapply(c(1, 50, 144), function(t) {
    sum(weight * stats::pt((log(fitted[t]) - predictive$location[, t]) /
                             predictive$scale[, t], predictive$df[t]))
  }, 0)
  expect_equal(below, rep(0.5, 3), tolerance = 1e-6)
  # One-step errors of a sound fit: close to forecast::ets's on the same data.
  skip_if_not_installed("forecast")
  peer <- forecast::ets(AirPassengers, model = "AAA", lambda = 0)
  ratio <- sd(innovation[-(1:12)]) / sd(residuals(peer)[-(1:12)])
  expect_gt(ratio, 0.8)
  expect_lt(ratio, 1.25)
})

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
  probs <- c(ANN = 1, AAN = 2, AAdN = 5)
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
    std <- fit$models$ANN$prior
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

test_that("sample paths have the forecasts' intervals and the model's dependence", {
  set.seed(6)
  fit <- bayes_ets(AirPassengers, lambda = 0)
  fc <- forecast(fit, h = 24, level = c(80, 95))
  nsim <- 20000
  paths <- simulate(fit, nsim = nsim, seed = 7, h = 24)
  expect_equal(dim(paths), c(24, nsim))
  expect_identical(stats::tsp(paths)[1:2], stats::tsp(fc$mean)[1:2])
  # The share of paths below each interval end, against its probability.
  probs <- c(0.1, 0.025, 0.9, 0.975)
  ends <- cbind(fc$lower, fc$upper)
  shares <- vapply(seq_along(probs), function(i) rowMeans(paths <= ends[, i]),
                   numeric(24))
  error <- sqrt(probs * (1 - probs) / nsim)
  expect_lt(max(abs(sweep(shares, 2, probs)) / rep(error, each = 24)), 4.5)

  # Level only: y[n+2] - y[n+1] = e[n+2] - (1 - alpha) e[n+1], whose mean
  # square given a draw is E[sigma^2] (1 + (1 - alpha)^2).
  set.seed(8)
  nile <- bayes_ets(Nile, model = "ANN", lambda = NULL)
  keep <- nile$models$ANN$keep
  expected <- sum(keep$weight * keep$sigma2 * nile$df / (nile$df - 2) *
                    (1 + (1 - keep$alpha)^2))
  step <- simulate(nile, nsim = nsim, seed = 9, h = 2)
  squares <- (step[2, ] - step[1, ])^2
  expect_lt(abs(mean(squares) - expected), 4 * sd(squares) / sqrt(nsim))
})

test_that("simulate() repeats with a seed and leaves the session's stream alone", {
  set.seed(10)
  fit <- bayes_ets(Nile, model = "ANN")
  before <- .Random.seed
  first <- simulate(fit, nsim = 3, seed = 1)
  expect_identical(.Random.seed, before)
  expect_identical(simulate(fit, nsim = 3, seed = 1), first)
  expect_identical(dim(first), c(10L, 3L))
  expect_identical(colnames(first), paste0("sim_", 1:3))
  expect_error(simulate(fit, nsim = 0), "`nsim`")
  expect_error(simulate(fit, 2, hh = 3), "`hh`")
})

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

test_that("plot() draws the fit and the posteriors", {
  set.seed(12)
  fit <- bayes_ets(log(UKgas), model = "AAA")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fit), fit)
})
