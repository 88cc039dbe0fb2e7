# Log density of a level-only series `z` given alpha, with the initial level
# and sigma^2 integrated out under `prior` (a model_prior() of the
# standardised series): the one-step predictions are offsets plus the initial
# level times (1 - alpha)^(t - 1), so the series is multivariate t, here from
# dense matrices.
dense_level_log_density <- function(z, alpha, prior) {
  n <- length(z)
  x <- (1 - alpha)^(seq_len(n) - 1)
  offset <- numeric(n)
  level <- 0
  for (t in seq_len(n)) {
    offset[t] <- level
    level <- level + alpha * (z[t] - level)
  }
  shape <- prior$sigma_sum_squares / prior$df *
    (diag(n) + prior$cov[1, 1] * tcrossprod(x))
  root <- chol(shape)
  distance <- sum(backsolve(root, z - offset - x * prior$mean, transpose = TRUE)^2)
  lgamma((prior$df + n) / 2) - lgamma(prior$df / 2) - n / 2 * log(prior$df * pi) -
    sum(log(diag(root))) - (prior$df + n) / 2 * log1p(distance / prior$df)
}

test_that("on a fixed set of draws the reweighting gives the prefix's exact evidences", {
  set.seed(2)
  fit <- bayes_ets(Nile, model = "ANN", lambda = NULL)
  y_std <- (fit$y - fit$center) / fit$scale
  model <- fit$models$ANN
  prior <- model$model_prior
  alpha <- c(0.05, 0.2, 0.35, 0.6, 0.9)
  # Draws of equal prior and proposal density: their weights on the whole
  # series are its likelihoods, normalised.
  full <- vapply(alpha, dense_level_log_density, 0, z = y_std, prior = prior)
  model$params <- cbind(alpha = alpha)
  model$log_lik <- full
  model$weights <- exp(full - max(full)) / sum(exp(full - max(full)))
  for (h in c(1, 10, 40)) {
    prefix <- y_std[seq_len(length(y_std) - h)]
    exact <- vapply(alpha, dense_level_log_density, 0, z = prefix, prior = prior)
    reweighted <- Quorvial:::prefix_posterior(model, prefix)
    expect_equal(reweighted$weights, exp(exact - max(exact)) / sum(exp(exact - max(exact))),
                 tolerance = 1e-10, label = paste("h", h))
    expect_equal(reweighted$log_ratio,
                 Quorvial:::log_sum_exp(exact) - Quorvial:::log_sum_exp(full),
                 tolerance = 1e-10, label = paste("h", h))
  }
})

test_that("the check agrees with a fresh fit of the shortened series", {
  # A prior whose guess of sigma is given depends on the data through their
  # first values only, which the shortened series keeps, so a fit of it has
  # the same posterior as the draws reweighted; a fresh fit with many draws
  # is the brute force.
  cases <- list(list(y = Nile, model = "AAdN", h = 10L),
                list(y = log(UKgas), model = "AAA", h = 8L))
  for (case in cases) {
    label <- case$model
    prior <- ets_prior(sigma_guess = stats::sd(diff(case$y)))
    n <- length(case$y)
    set.seed(3)
    fit <- bayes_ets(case$y, model = case$model, lambda = NULL, prior = prior)
    check <- Quorvial:::holdout_check(fit, h = case$h, origins = 1L)
    y_std <- (fit$y - fit$center) / fit$scale
    reweighted <- Quorvial:::prefix_posterior(fit$models[[1]], y_std[seq_len(n - case$h)])
    set.seed(4)
    train <- stats::window(case$y, end = stats::time(case$y)[n - case$h])
    fresh <- bayes_ets(train, model = case$model, lambda = NULL, prior = prior,
                       control = list(min_ess = 3000, max_stages = 12))
    draws <- fresh$models[[1]]
    expect_equal(check$origins, n - case$h)
    # Posterior means of the smoothing parameters within four Monte Carlo
    # standard errors of the two estimates.
    mean_of <- function(params, weights) colSums(params * weights)
    reweighted_mean <- mean_of(reweighted$params, reweighted$weights)
    fresh_mean <- mean_of(draws$params, draws$weights)
    spread <- sqrt(colSums((draws$params - rep(fresh_mean, each = nrow(draws$params)))^2 *
                             draws$weights))
    se <- spread * sqrt(1 / Quorvial:::effective_size(reweighted$weights) + 1 / draws$ess)
    expect_true(all(abs(reweighted_mean - fresh_mean) < 4 * se), label = label)
    # The forecasts: median and 95% interval within a small share of the
    # predictive spread, the Monte Carlo noise of the two fits.
    fc <- forecast(fresh, h = case$h, level = 95)
    spread <- as.numeric(fc$upper - fc$lower) / (2 * stats::qnorm(0.975))
    ours <- check$forecasts[[1]][[1]]
    expect_equal(ours[, "actual"], as.numeric(case$y)[n - case$h + seq_len(case$h)])
    expect_lt(max(abs(ours[, "median"] - fc$mean) / spread), 0.1, label = label)
    expect_lt(max(abs(ours[, "lower"] - fc$lower) / spread), 0.25, label = label)
    expect_lt(max(abs(ours[, "upper"] - fc$upper) / spread), 0.25, label = label)
    # The evidence of the shortened series, on the data's scale (the two fits
    # standardise differently).
    expect_equal(check$scores$log_evidence - (n - case$h) * log(fit$scale),
                 fresh$evidence[[1]], tolerance = 0.1 / abs(fresh$evidence[[1]]),
                 label = label)
  }
})

test_that("the scores are those of the forecasts of the held-out values", {
  set.seed(6)
  fit <- bayes_ets(AirPassengers, model = c("ANA", "AAA"))
  check <- Quorvial:::holdout_check(fit, h = 12L, origins = 3L, step = 6L)
  expect_equal(check$origins, c(132L, 126L, 120L))
  expect_equal(nrow(check$scores), 6L)
  for (row in seq_len(nrow(check$scores))) {
    score <- check$scores[row, ]
    forecast <- check$forecasts[[as.character(score$origin)]][[score$model]]
    train <- as.numeric(AirPassengers)[seq_len(score$origin)]
    scale <- mean(abs(diff(train, lag = 12)))
    actual <- forecast[, "actual"]
    expect_equal(actual, as.numeric(AirPassengers)[score$origin + 1:12])
    expect_equal(score$mase, mean(abs(actual - forecast[, "median"])) / scale)
    outside <- 40 * (pmax(forecast[, "lower"] - actual, 0) + pmax(actual - forecast[, "upper"], 0))
    expect_equal(score$msis, mean(forecast[, "upper"] - forecast[, "lower"] + outside) / scale)
    expect_true(all(forecast[, "lower"] < forecast[, "median"] &
                      forecast[, "median"] < forecast[, "upper"]))
  }
  expect_true(all(is.finite(check$scores$log_score) & check$scores$ess > 1))
})

test_that("the log score is the log predictive density of the values held out", {
  # The density of the mixture on the data's scale by a numerical derivative
  # of its quantile function at the value's probability, from a fresh fit of
  # the shortened series: the Jacobian of the logarithm comes in by itself.
  set.seed(8)
  fit <- bayes_ets(AirPassengers, model = "AAA", lambda = 0)
  check <- Quorvial:::holdout_check(fit, h = 1L, origins = 1L)
  set.seed(8)
  fresh <- bayes_ets(stats::window(AirPassengers, end = c(1960, 11)), model = "AAA",
                     lambda = 0, control = list(min_ess = 1000))
  fc <- forecast(fresh, h = 1)
  actual <- as.numeric(AirPassengers)[144]
  at <- stats::uniroot(function(p) quantile(fc, p)[1, 1] - actual, c(0.001, 0.999))$root
  band <- quantile(fc, at + c(-0.005, 0.005))
  expect_lt(abs(check$scores$log_score - log(0.01 / unname(diff(band[1, ])))), 0.05)
})

test_that("origins too short for a structure are left out, and misuse is refused", {
  set.seed(9)
  fit <- bayes_ets(AirPassengers, model = "AAA")
  # Two seasons and one more value are needed for the seasonal naive scale.
  check <- Quorvial:::holdout_check(fit, h = 48L, origins = 5L, step = 24L)
  expect_equal(check$origins, c(96L, 72L, 48L, 24L))
  expect_error(Quorvial:::holdout_check(fit, h = 0), "`h`")
  constant <- suppressMessages(bayes_ets(rep(3, 20)))
  expect_error(Quorvial:::holdout_check(constant), "constant")
})

test_that("a series too short for a hold-out origin keeps the weights of its evidence", {
  # Yearly data are checked six steps ahead; ten values leave four, too few
  # for the damped slope, so there is no origin and nothing changes.
  y <- as.numeric(Nile)[1:10]
  set.seed(12)
  plain <- bayes_ets(y, holdout = FALSE)
  set.seed(12)
  checked <- bayes_ets(y, holdout = TRUE)
  expect_null(checked$holdout)
  expect_identical(checked$model_weights, plain$model_weights)
  expect_identical(forecast(checked, h = 3)$mean, forecast(plain, h = 3)$mean)
})

test_that("held-out zeros of counts under a Box-Cox lambda score their point mass", {
  set.seed(7)
  hour <- seq_len(24 * 22)
  counts <- stats::rpois(length(hour), 2 + 2 * sin(2 * pi * hour / 24))
  # The hourly series tries the week by its own hold-out; the monthly one
  # checks its structures on its last values.
  set.seed(8)
  hourly <- bayes_ets(ts(counts, frequency = 24), lambda = 0.5)
  set.seed(8)
  monthly <- bayes_ets(ts(counts[1:120], frequency = 12), lambda = 0.5, holdout = TRUE)
  for (fit in list(hourly, monthly)) {
    expect_true(all(is.finite(fit$model_weights)))
    expect_equal(sum(fit$model_weights), 1)
  }
  expect_true(all(is.finite(monthly$holdout$log_score)))
})

test_that("the mixture's hold-out density has the Monte Carlo error that its influence says", {
  # The brute force: the spread of the estimate over fits under other seeds.
  set.seed(2)
  time <- 0:399
  y <- stats::ts(10 + 2 * sin(2 * pi * time / 24) +
                   c(3, -1, 0, 2, -4, 1, -1)[(time %/% 24) %% 7 + 1] + stats::rnorm(400, 0, 0.3),
                 frequency = 24)
  runs <- vapply(1:10, function(seed) {
    set.seed(seed)
    fit <- suppressWarnings(bayes_ets(y, period = 24, model = c("ANA", "AAA")))
    check <- Quorvial:::mixture_holdout_density(fit, 48)
    # The densities per origin are those of the structures' forecasts mixed.
    forecasts <- Quorvial:::holdout_check(fit, 48, keep = Quorvial:::holdout_keep)$forecasts
    expect_equal(check$log_density, vapply(forecasts, function(f) {
      sum(Quorvial:::mixture_log_density(f, fit$model_weights[names(f)]))
    }, 0))
    expect_identical(colnames(check$influence), names(check$log_density))
    c(total = sum(check$log_density), se = sqrt(sum(rowSums(check$influence)^2)))
  }, numeric(2))
  ratio <- stats::sd(runs["total", ]) / stats::median(runs["se", ])
  expect_gt(ratio, 0.5)
  expect_lt(ratio, 2)
})

test_that("at seasons of a day and more the seasonal structures take the weight only where the hold-out prefers them", {
  quick <- list(prior_draws = 128, stage_draws = 128, max_stages = 3, keep = 60)
  log_sum <- function(x) max(x) + log(sum(exp(x - max(x))))
  # A level that wanders far between the slots of a day of 40 (the evidence
  # then prefers a slope that follows every step) over a daily profile, and
  # its first five days (one hold-out origin only, too few to overrule the
  # evidence); a random walk without a season at frequency 24; a daily cycle
  # that the evidence already prefers; and monthly values (a season too
  # short to be checked).
  intraday <- function(seed) {
    set.seed(seed)
    n <- 8 * 40
    50 + cumsum(stats::rnorm(n, 0, 1)) + 10 * sin(pi * ((seq_len(n) - 1) %% 40) / 40) +
      stats::rnorm(n, 0, 0.3)
  }
  walk <- function(seed) {
    set.seed(seed)
    50 + cumsum(stats::rnorm(24 * 12, 0, 1)) + stats::rnorm(24 * 12, 0, 0.3)
  }
  daily <- function(seed) {
    set.seed(seed)
    n <- 24 * 12
    10 + 3 * sin(2 * pi * seq_len(n) / 24) + stats::rnorm(n, 0, 0.5)
  }
  cases <- list(
    list(y = intraday(1), period = 40, checked = TRUE, expected = "seasonal"),
    list(y = intraday(1)[1:200], period = 40, checked = FALSE),
    list(y = walk(1), period = 24, checked = TRUE, expected = "evidence"),
    list(y = daily(1), period = 24, checked = FALSE),
    list(y = daily(1)[1:120], period = 12, checked = FALSE)
  )
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    label <- paste("case", i)
    set.seed(1)
    fit <- suppressWarnings(bayes_ets(ts(case$y, frequency = case$period), control = quick,
                                      period = case$period))
    check <- fit$season_check
    expect_equal(!is.null(check), case$checked, label = label)
    log_weights <- fit$log_evidence + Quorvial:::log_model_prob(fit$prior, names(fit$log_evidence))
    seasonal <- names(log_weights) %in% c("ANA", "AAA", "AAdA", "ADA")
    if (isTRUE(case$expected == "seasonal")) {
      expect_identical(check$structures[check$chosen], "seasonal", label = label)
      expect_gt(diff(check$log_density), 2 * check$origins[1])
      # The seasonal structures keep their evidence's weights among
      # themselves; the others are left out.
      kept <- names(fit$model_weights)
      expect_true(all(kept %in% names(log_weights)[seasonal]), label = label)
      expect_equal(fit$model_weights, exp(log_weights[kept] - log_sum(log_weights[seasonal])),
                   tolerance = 1e-10, label = label)
      expect_output(print(summary(fit)), "Season check .*seasonal structures -?[0-9.]+ \\(chosen\\)")
    } else {
      # The evidence's own weights.
      kept <- names(fit$model_weights)
      expect_equal(fit$model_weights, exp(log_weights[kept] - log_sum(log_weights)),
                   tolerance = 1e-10, label = label)
      if (case$checked) {
        expect_identical(check$structures[check$chosen], "evidence", label = label)
        expect_lte(diff(check$log_density), 2 * check$origins[1])
        expect_true(any(!kept %in% names(log_weights)[seasonal]), label = label)
      }
    }
  }
})
