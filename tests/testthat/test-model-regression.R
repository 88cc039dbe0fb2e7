# Brute force for regression on exponential smoothing, one draw at a time:
# the model y_t = w' x_{t-1} + z_t' b + e_t, x_t = F x_{t-1} + g e_t written
# with dense matrices (ets_matrices() of helper-models.R), its states carried
# as affine maps of theta = (x0, b).

# Design of theta, offsets, and the final states' map of theta.
dense_regression_design <- function(y, Z, model) {
  p <- model$p
  k <- ncol(Z)
  q <- p + k
  state <- cbind(diag(p), matrix(0, p, k), 0)
  rows <- matrix(0, length(y), q + 1)
  for (t in seq_along(y)) {
    rows[t, ] <- crossprod(model$w, state) + c(numeric(p), Z[t, ], 0)
    error <- c(-rows[t, 1:q], y[t] - rows[t, q + 1])
    state <- model$transition %*% state + model$g %o% error
  }
  list(W = rows[, 1:q, drop = FALSE], c = rows[, q + 1], final = state)
}

# Marginal likelihood, posterior of theta given sigma^2 = 1 and forecast
# mean and variance (sigma^2 = 1) by dense algebra.
dense_answers <- function(y, Z, future, model, m0, P0, a, b) {
  n <- length(y)
  dense <- dense_regression_design(y, Z, model)
  W <- dense$W
  scale <- diag(n) + W %*% P0 %*% t(W)
  resid <- y - dense$c - W %*% m0
  Q <- sum(resid * solve(scale, resid))
  log_det <- as.numeric(determinant(scale)$modulus)
  log_lik <- lgamma((n + a) / 2) - lgamma(a / 2) - n / 2 * log(pi * a) -
    0.5 * (log_det + n * log(b / a)) - (n + a) / 2 * log1p(Q / b)
  precision <- crossprod(W) + solve(P0)
  cov <- solve(precision)
  mu <- drop(cov %*% (solve(P0, m0) + crossprod(W, y - dense$c)))
  p <- model$p
  q <- length(m0)
  final_coef <- dense$final[, 1:q, drop = FALSE]
  final_const <- dense$final[, q + 1]
  power <- diag(p)
  shock_var <- 1
  mean <- variance <- numeric(nrow(future))
  for (h in seq_len(nrow(future))) {
    loading <- drop(crossprod(model$w, power %*% final_coef)) +
      c(numeric(p), future[h, ])
    mean[h] <- sum(model$w * (power %*% final_const)) + sum(loading * mu)
    variance[h] <- shock_var + sum(loading * (cov %*% loading))
    shock_var <- shock_var + sum(model$w * (power %*% model$g))^2
    power <- model$transition %*% power
  }
  list(log_lik = log_lik, mu = mu, cov = cov, mean = mean, variance = variance,
       posterior_scale = b + Q)
}

# The same model in KFAS: the state (x_{t-1}, e_t, b) with b constant, the
# future observations missing. The marginal likelihood over sigma^2 comes
# from the Gaussian one at two values of sigma^2, which give its log
# determinant and quadratic form.
kfas_answers <- function(y, Z, future, model, m0, P0, a, b) {
  p <- model$p
  k <- ncol(Z)
  q <- p + k
  s <- q + 1
  n <- length(y)
  h <- nrow(future)
  all_z <- rbind(Z, future)
  loadings <- array(0, c(1, s, n + h))
  for (t in seq_len(n + h)) loadings[1, , t] <- c(model$w, 1, all_z[t, ])
  transition <- matrix(0, s, s)
  transition[1:p, 1:p] <- model$transition
  transition[1:p, p + 1] <- model$g
  transition[p + 1 + seq_len(k), p + 1 + seq_len(k)] <- diag(k)
  build <- function(sigma2) {
    P1 <- matrix(0, s, s)
    P1[c(1:p, p + 1 + seq_len(k)), c(1:p, p + 1 + seq_len(k))] <- sigma2 * P0
    P1[p + 1, p + 1] <- sigma2
    SSMcustom <- KFAS::SSMcustom
    series <- c(y, rep(NA, h))
    KFAS::SSModel(series ~ -1 + SSMcustom(
      Z = loadings, T = transition, R = matrix(c(numeric(p), 1, numeric(k)), s),
      Q = matrix(sigma2), a1 = c(m0[1:p], 0, m0[p + seq_len(k)]), P1 = P1,
      P1inf = matrix(0, s, s)), H = matrix(0))
  }
  gaussian <- vapply(c(1, 2), function(sigma2) stats::logLik(build(sigma2)), 0)
  # log L(s) = -n/2 log(2 pi s) - log_det / 2 - Q / (2 s)
  Q <- 4 * (n / 2 * log(2) - gaussian[1] + gaussian[2])
  log_det <- -2 * (gaussian[1] + n / 2 * log(2 * pi) + Q / 2)
  log_lik <- lgamma((n + a) / 2) - lgamma(a / 2) - n / 2 * log(pi * a) -
    0.5 * (log_det + n * log(b / a)) - (n + a) / 2 * log1p(Q / b)
  smoothed <- KFAS::KFS(build(1), filtering = "state", smoothing = c("state", "mean"))
  theta <- c(1:p, p + 1 + seq_len(k))
  list(log_lik = log_lik, mu = smoothed$alphahat[1, theta],
       cov = smoothed$V[theta, theta, 1],
       mean = smoothed$muhat[n + seq_len(h), 1],
       variance = smoothed$V_mu[1, 1, n + seq_len(h)])
}

fourier_columns <- function(times, period, K) {
  do.call(cbind, lapply(seq_len(K), function(j) {
    cbind(sin(2 * pi * j * times / period), cos(2 * pi * j * times / period))
  }))
}

# The package's answers for a batch of draws, through the native routines.
package_answers <- function(y, Z, future, structure, params, m0, P0, a, b) {
  design <- Quorvial:::regression_design(y, structure, params, Z, TRUE)
  posterior <- Quorvial:::kernel_marginal_likelihood(design, m0, P0, a, b, length(y), TRUE)
  draws <- seq_len(nrow(params))
  states <- Quorvial:::kernel_final_state_posterior(design, posterior, draws)
  smoothing <- Quorvial:::draw_parameters(params, structure)
  part <- c(smoothing, list(state_mean = states$mean, state_factor = states$R,
                            sigma2 = rep(1, nrow(params)), structure = structure,
                            regression = future, weight = rep(1, nrow(params))))
  components <- Quorvial:::regression_components(part, nrow(future))
  list(posterior = posterior, location = components$location,
       variance = components$scale^2)
}

regressor_sets <- function(n, h) {
  times <- seq_len(n + h)
  one <- matrix(stats::rnorm(n + h))
  several <- cbind(stats::rnorm(n + h), stats::runif(n + h), cumsum(stats::rnorm(n + h)))
  list(one = one, several = several, fourier = fourier_columns(times, 9.5, 2))
}

test_that("regression on the states matches dense algebra and a Kalman filter", {
  skip_if_not_installed("KFAS")
  set.seed(30)
  n <- 36
  h <- 6
  period <- 4L
  sets <- regressor_sets(n, h)
  for (i in seq_len(nrow(model_settings))) {
    setting <- model_settings[i, ]
    structure <- Quorvial:::settings_structure(setting$trend, setting$seasonal,
                                               setting$damped, period)
    p <- structure$state_length
    params <- random_params(3, setting$trend, setting$seasonal, setting$damped)
    for (set in names(sets)) {
      Z <- sets[[set]][seq_len(n), , drop = FALSE]
      future <- sets[[set]][n + seq_len(h), , drop = FALSE]
      k <- ncol(Z)
      y <- drop(Z %*% stats::rnorm(k)) + cumsum(stats::rnorm(n, sd = 0.3)) +
        rep(c(1, -1, 0.5, -0.5), length.out = n)
      m0 <- stats::rnorm(p + k, sd = 0.3)
      P0 <- diag(c(rep(4, p), rep(2, k)))
      P0[1, 2] <- P0[2, 1] <- 0.5
      a <- 3
      b <- 2
      ours <- package_answers(y, Z, future, structure, params, m0, P0, a, b)
      for (d in seq_len(nrow(params))) {
        model <- ets_matrices(setting, period, params[d, ])
        dense <- dense_answers(y, Z, future, model, m0, P0, a, b)
        kalman <- kfas_answers(y, Z, future, model, m0, P0, a, b)
        label <- paste(setting_label(setting), set, "draw", d)
        Rn <- matrix(ours$posterior$Rn[, , d], p + k)
        for (reference in list(dense, kalman)) {
          expect_equal(ours$posterior$log_marginal_lik[d], reference$log_lik,
                       tolerance = 1e-8, label = label)
          expect_equal(ours$posterior$mu_n[, d], unname(reference$mu),
                       tolerance = 1e-8, label = label)
          expect_equal(crossprod(Rn), unname(reference$cov), tolerance = 1e-8,
                       label = label)
          expect_equal(ours$location[d, ], unname(reference$mean), tolerance = 1e-8,
                       label = label)
          expect_equal(ours$variance[d, ], unname(reference$variance), tolerance = 1e-8,
                       label = label)
        }
      }
    }
  }
})

test_that("blocks of draws give the design of one batch", {
  set.seed(31)
  structure <- Quorvial:::settings_structure(TRUE, TRUE, TRUE, 4L)
  params <- random_params(7, TRUE, TRUE, TRUE)
  y <- stats::rnorm(30)
  # Regressors filtered, and Fourier terms with a user's column, in blocks
  # of one draw and of a few.
  regressors <- list(
    filtered = matrix(stats::rnorm(60), 30),
    fourier = Quorvial:::fit_regression(y, stats::rnorm(30), list(period = 9.5, K = 2))$values)
  for (set in names(regressors)) {
    Z <- regressors[[set]]
    whole <- Quorvial:::regression_design(y, structure, params, Z, TRUE)
    for (doubles in c(1, 3 * 30 * 2)) {
      blocked <- with_package_value("regression_block_doubles", doubles,
                                    Quorvial:::regression_design(y, structure, params, Z, TRUE))
      expect_identical(blocked, whole, label = paste(set, "in blocks of", doubles, "doubles"))
    }
  }
})

test_that("sinusoidal regressors in closed form give the design and predictions of their filtered columns", {
  set.seed(33)
  n <- 61
  # Fourier blocks with and without a user's column, a cosine-only term at
  # frequency 1/2, a long period, and terms at the season's own frequency
  # (rho^m = 1), which are filtered instead.
  cases <- list(
    list(code = "ANN", period = 1L, fourier = list(period = 9.5, K = 3), users = 0),
    list(code = "AAN", period = 1L, fourier = list(period = 9.5, K = 2), users = 1),
    list(code = "AAdN", period = 1L, fourier = list(period = c(6, 40), K = c(3, 2)), users = 0),
    list(code = "ANA", period = 4L, fourier = list(period = 10, K = 5), users = 0),
    list(code = "AAA", period = 4L, fourier = list(period = 365.25, K = 3), users = 2),
    list(code = "AAdA", period = 7L, fourier = list(period = 14, K = 4), users = 1))
  for (case in cases) {
    setting <- model_settings[case$code, ]
    structure <- Quorvial:::settings_structure(setting$trend, setting$seasonal,
                                               setting$damped, case$period)
    params <- random_params(4, setting$trend, setting$seasonal, setting$damped)
    users <- if (case$users > 0) matrix(stats::rnorm(n * case$users), n)
    y <- stats::rnorm(n)
    Z <- Quorvial:::fit_regression(y, users, case$fourier)$values
    filtered <- Z
    attr(filtered, "waves") <- NULL
    label <- paste(case$code, "with Fourier periods", paste(case$fourier$period, collapse = ", "))
    expect_gt(length(Quorvial:::steady_wave_columns(attr(Z, "waves"), structure, params)), 0)
    ours <- Quorvial:::regression_design(y, structure, params, Z, TRUE)
    reference <- Quorvial:::regression_design(y, structure, params, filtered, TRUE)
    for (key in names(reference)) {
      expect_equal(ours[[key]], reference[[key]], tolerance = 1e-12,
                   label = paste(label, key))
    }
    expect_true(all(ours$XtX == aperm(ours$XtX, c(2L, 1L, 3L))), label = label)
    theta <- matrix(stats::rnorm(nrow(ours$XtX) * nrow(params)), ncol = nrow(params))
    expect_equal(Quorvial:::regression_predictions(y, structure, theta, params, Z),
                 Quorvial:::regression_predictions(y, structure, theta, params, filtered),
                 tolerance = 1e-12, label = paste(label, "predictions"))
    for (d in seq_len(nrow(params))) {
      dense <- dense_regression_design(y, unclass(filtered),
                                       ets_matrices(setting, case$period, params[d, ]))
      expect_equal(ours$XtX[, , d], crossprod(dense$W), tolerance = 1e-10, label = label)
      expect_equal(ours$Xty[, d], drop(crossprod(dense$W, y - dense$c)), tolerance = 1e-10,
                   label = label)
    }
  }
})

test_that("one-step predictions under regression are the dense model's", {
  set.seed(32)
  n <- 30
  Z <- cbind(stats::rnorm(n), sin(seq_len(n)))
  y <- stats::rnorm(n) + Z %*% c(1, 2)
  for (code in c("ANN", "AAdA")) {
    setting <- model_settings[code, ]
    structure <- Quorvial:::settings_structure(setting$trend, setting$seasonal,
                                               setting$damped, 4L)
    params <- random_params(3, setting$trend, setting$seasonal, setting$damped)
    theta <- matrix(stats::rnorm((structure$state_length + 2) * 3), ncol = 3)
    ours <- Quorvial:::regression_predictions(drop(y), structure, theta, params, Z)
    for (d in 1:3) {
      dense <- dense_regression_design(drop(y), Z, ets_matrices(setting, 4L, params[d, ]))
      expect_equal(ours[d, ], drop(dense$W %*% theta[, d]) + dense$c, tolerance = 1e-10,
                   label = paste(code, d))
    }
  }
})

test_that("a fit's forecast components are the dense model's on its kept draws, in the data's units", {
  set.seed(33)
  n <- 50
  h <- 5
  x <- cbind(temp = stats::rnorm(n + h), promo = stats::rbinom(n + h, 1, 0.3))
  y <- stats::ts(100 + cumsum(stats::rnorm(n)) + drop(x[1:n, ] %*% c(3, -5)) +
                   rep(c(2, -2, 1, -1), length.out = n), frequency = 4)
  quick <- list(prior_draws = 64, stage_draws = 64, max_stages = 2, min_ess = 20, keep = 10)
  fit <- bayes_ets(y, model = c("AAdA", "ANN"), lambda = NULL, control = quick,
                   xreg = x[1:n, ], fourier = list(period = 7.5, K = 1))
  future <- x[n + 1:h, ]
  distribution <- Quorvial:::predictive_mixture(
    Quorvial:::with_future_regression(fit, h, future), h)
  components <- Quorvial:::mixture_components(distribution$parts, h)
  y_std <- (as.numeric(y) - fit$center) / fit$scale
  # Without a guess of sigma the components' scale counts the prior's degrees
  # of freedom of sigma^2 as well as the fit's (see bayes_ets()).
  scale_df <- fit$df + fit$prior$sigma_df
  row <- 0
  for (model in fit$models) {
    prior <- model$model_prior
    structure <- model$structure
    Z <- prior$regression
    future_std <- Quorvial:::future_regression(fit, h, future)
    params <- Quorvial:::kept_params(model$keep, seq_along(model$keep$weight), structure)
    setting <- model_settings[structure$code, ]
    for (d in seq_len(nrow(params))) {
      row <- row + 1
      # A row of a one-column matrix loses its name without drop = FALSE.
      draw <- stats::setNames(params[d, ], colnames(params))
      dense <- dense_answers(y_std, Z, future_std, ets_matrices(setting, 4L, draw),
                             prior$mean, prior$cov, prior$df, prior$sigma_sum_squares)
      label <- paste(structure$code, "draw", d)
      expect_equal(components$location[row, ] * fit$unit,
                   fit$center + fit$scale * dense$mean, tolerance = 1e-8, label = label)
      expect_equal((components$scale[row, ] * fit$unit)^2,
                   dense$posterior_scale / scale_df * fit$scale^2 * dense$variance,
                   tolerance = 1e-8, label = label)
    }
  }
})
