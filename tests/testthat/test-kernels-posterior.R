# Conjugate posterior of the initial states: marginal_likelihood_rb,
# final_states_rb and final_states_posterior_rb, and their R wrappers.

marginal_likelihood_rb <- Quorvial:::marginal_likelihood_rb
final_states_rb <- Quorvial:::final_states_rb
final_states_posterior_rb <- Quorvial:::final_states_posterior_rb

# Three draws with the columns alpha, beta, phi, gamma that a model reads.
draw_params <- function(setting) {
  cbind(
    alpha = c(0.2, 0.5, 0.8),
    beta = if (setting$trend) c(0.01, 0.05, 0.1),
    phi = if (setting$trend && setting$damped) c(0.8, 0.9, 0.98),
    gamma = if (setting$seasonal) c(0.05, 0.1, 0.2)
  )
}

state_length <- function(setting, period) {
  1 + setting$trend + if (setting$seasonal) period else 0
}

# One-step predictions of the plain-R recursion of helper-models.R.
plain_predictions <- function(y, x0, params, setting, period) {
  reference_recursion(
    x0, alpha = params[["alpha"]],
    beta = if (setting$trend) params[["beta"]] else 0,
    phi = if (setting$trend && setting$damped) params[["phi"]] else 1,
    gamma = if (setting$seasonal) params[["gamma"]] else 0,
    trend = setting$trend, seasonal = setting$seasonal, y = y)$predictions
}

# The explicit n x p design X and offsets c: predictions from x0 = 0 and from
# the unit initial states.
plain_design <- function(y, params, setting, period) {
  p <- state_length(setting, period)
  offsets <- plain_predictions(y, numeric(p), params, setting, period)
  design <- vapply(seq_len(p), function(k) {
    plain_predictions(y, replace(numeric(p), k, 1), params, setting, period) -
      offsets
  }, numeric(length(y)))
  list(X = matrix(design, length(y), p), c = offsets)
}

# Log density of the multivariate Student-t with `df` degrees of freedom,
# location `location` and scale matrix `scale` at `y`, from dense matrices.
dense_mvt_log_density <- function(y, location, scale, df) {
  n <- length(y)
  root <- chol(scale)
  white <- backsolve(root, y - location, transpose = TRUE)
  lgamma((df + n) / 2) - lgamma(df / 2) - n / 2 * log(df * pi) -
    sum(log(diag(root))) - (df + n) / 2 * log1p(sum(white^2) / df)
}

# A full (not diagonal) prior for the initial states.
test_prior <- function(y, p) {
  spread <- matrix(stats::rnorm(p * p, sd = 0.3), p, p)
  list(
    mean = c(y[1], stats::rnorm(p - 1, sd = 0.05)),
    cov = diag(0.5, p) + tcrossprod(spread),
    df = 3,
    scale = 3 * stats::var(diff(y))
  )
}

test_series <- list(
  air = list(y = as.numeric(log(AirPassengers)), period = 12L),
  gas = list(y = as.numeric(log(UKgas)), period = 4L)
)
# Two years only, so that the final states still depend visibly on the
# initial states (over the whole series the level forgets them entirely).
short_series <- list(y = as.numeric(log(AirPassengers))[1:24], period = 12L)

# Slice k of an array as a matrix, also when its sides have length 1.
slice_of <- function(cube, k) {
  matrix(cube[, , k], dim(cube)[1], dim(cube)[2])
}

design_for <- function(series, setting, keep_final = TRUE) {
  Quorvial:::build_design_and_c_batch(
    series$y, setting$trend, setting$seasonal, setting$damped, series$period,
    draw_params(setting), keep_final
  )
}

posterior_for <- function(design, prior, n) {
  marginal_likelihood_rb(design$XtX, design$Xty, design$yty, prior$mean,
                         prior$cov, prior$df, prior$scale, n, TRUE)
}

error_message <- function(expr) {
  tryCatch({
    expr
    NA_character_
  }, error = conditionMessage)
}

test_that("the one-observation case gives the Student-t density and posterior", {
  fit <- marginal_likelihood_rb(array(1, c(1, 1, 1)), matrix(1), 1, 0,
                                matrix(1), 2, 2, 1L, TRUE)
  expect_named(fit, c("log_marginal_lik", "Rn", "mu_n", "posterior_scale"))
  # Density at 1 of a Student-t with 2 degrees of freedom and scale sqrt(2).
  expect_equal(fit$log_marginal_lik, matrix(log(0.4) - 0.5 * log(5)),
               tolerance = 1e-14)
  expect_equal(fit$log_marginal_lik[1], log(stats::dt(1 / sqrt(2), 2) / sqrt(2)),
               tolerance = 1e-14)
  expect_equal(fit$mu_n, matrix(0.5), tolerance = 1e-15)
  expect_equal(fit$Rn, array(1 / sqrt(2), c(1, 1, 1)), tolerance = 1e-15)
  expect_equal(fit$posterior_scale, matrix(2.5), tolerance = 1e-15)
})

test_that("scores and posteriors match dense Student-t and regression algebra", {
  set.seed(41)
  for (series_name in names(test_series)) {
    series <- test_series[[series_name]]
    y <- series$y
    n <- length(y)
    for (setting_name in model_settings$code) {
      setting <- model_settings[setting_name, ]
      label <- paste(series_name, setting_name)
      params <- draw_params(setting)
      p <- state_length(setting, series$period)
      prior <- test_prior(y, p)
      design <- design_for(series, setting, keep_final = FALSE)
      fit <- posterior_for(design, prior, n)
      prior_precision <- solve(prior$cov)

      for (d in seq_len(nrow(params))) {
        explicit <- plain_design(y, params[d, ], setting, series$period)
        X <- explicit$X
        z <- y - explicit$c
        scale <- prior$scale / prior$df * (diag(n) + X %*% prior$cov %*% t(X))
        expected_score <- dense_mvt_log_density(
          y, explicit$c + X %*% prior$mean, scale, prior$df
        )
        expect_equal(fit$log_marginal_lik[d], expected_score,
                     tolerance = 1e-8, label = label)

        precision <- crossprod(X) + prior_precision
        expected_mean <- solve(precision,
                               prior_precision %*% prior$mean + crossprod(X, z))
        expect_equal(fit$mu_n[, d], drop(expected_mean), tolerance = 1e-8,
                     label = label)
        factor <- slice_of(fit$Rn, d)
        expect_equal(factor, solve(t(chol(precision))), tolerance = 1e-8,
                     label = label)

        shift <- expected_mean - prior$mean
        expected_scale <- prior$scale + sum((z - X %*% expected_mean)^2) +
          drop(t(shift) %*% prior_precision %*% shift)
        expect_equal(fit$posterior_scale[d], expected_scale, tolerance = 1e-8,
                     label = label)

        expect_true(all(factor[upper.tri(factor)] == 0), label = label)
        expect_true(all(diag(factor) > 0), label = label)
        expect_equal(crossprod(factor), solve(precision), tolerance = 1e-8,
                     label = label)
      }
    }
  }
})

test_that("prior and statistics of the wrong shape stop the call", {
  p2 <- array(diag(2), c(2, 2, 2))
  cases <- list(
    list(prior_cov = matrix(1, 2, 3),
         message = "inv_sympd(): given matrix must be square sized"),
    list(prior_cov = diag(c(1, 0)),
         message = "inv_sympd(): matrix is singular or not positive definite"),
    list(prior_cov = matrix(c(1, 2, 2, 1), 2, 2),
         message = "inv_sympd(): matrix is singular or not positive definite"),
    list(prior_mean = c(0, 0, 0),
         message = "matrix multiplication: incompatible matrix dimensions: 2x2 and 3x1"),
    list(XtX = p2[, , 1, drop = FALSE],
         message = "Cube::slice(): index out of bounds"),
    list(Xty = matrix(1, 2, 1), message = "Mat::col(): index out of bounds"),
    list(XtX = array(diag(3), c(3, 3, 2)),
         message = "addition: incompatible matrix dimensions: 2x2 and 3x3"),
    list(Xty = matrix(1, 3, 2),
         message = "dot(): objects must have the same number of elements")
  )
  for (case in cases) {
    args <- utils::modifyList(
      list(XtX = p2, Xty = matrix(1, 2, 2), yty = c(5, 5), prior_mean = c(0, 0),
           prior_cov = diag(2)),
      case[names(case) != "message"]
    )
    expect_identical(
      error_message(marginal_likelihood_rb(args$XtX, args$Xty, args$yty,
                                           args$prior_mean, args$prior_cov,
                                           2, 2, 3L, TRUE)),
      case$message
    )
  }
})

test_that("non-symmetric matrices are warned about on the console and used", {
  cases <- list(
    list(XtX = array(diag(2), c(2, 2, 1)), prior_cov = matrix(c(1, 0.5, 0.4, 1), 2),
         line = "warning: inv_sympd(): given matrix is not symmetric"),
    list(XtX = array(c(2, 1, 0.3, 2), c(2, 2, 1)), prior_cov = diag(2),
         line = "warning: chol(): given matrix is not symmetric")
  )
  for (case in cases) {
    console <- utils::capture.output(
      fit <- marginal_likelihood_rb(case$XtX, matrix(1, 2, 1), 5, c(0, 0),
                                    case$prior_cov, 2, 2, 3L, TRUE),
      type = "message"
    )
    expect_identical(console, c("", case$line))
    expect_true(is.finite(fit$log_marginal_lik))
  }
})

test_that("numerically failed draws score -Inf and leave their neighbours alone", {
  # Integer design and prior mean, so that an exact fit has S = 0 exactly.
  X <- matrix(c(1, 2, 0, 1, 3, 1, 1, 0, 2, 1, 1, 1), 6, 2)
  z <- c(1.3, 2.1, -0.4, 0.9, 1.7, 0.2)
  prior_mean <- c(1, -2)
  prior_cov <- diag(2)
  exact <- X %*% prior_mean
  normal <- list(XtX = crossprod(X), Xty = crossprod(X, z), yty = sum(z^2))
  faults <- list(
    nan_yty = utils::modifyList(normal, list(yty = NaN)),
    infinite_yty = utils::modifyList(normal, list(yty = Inf)),
    exact_fit = list(XtX = crossprod(X), Xty = crossprod(X, exact),
                     yty = sum(exact^2)),
    not_positive_definite = utils::modifyList(normal, list(XtX = -3 * diag(2)))
  )
  score <- function(stats) {
    marginal_likelihood_rb(
      array(unlist(lapply(stats, `[[`, "XtX")), c(2, 2, length(stats))),
      matrix(unlist(lapply(stats, `[[`, "Xty")), 2),
      vapply(stats, `[[`, numeric(1), "yty"),
      prior_mean, prior_cov, 3, 2, 6L, TRUE
    )
  }
  alone <- score(list(normal))
  for (fault_name in names(faults)) {
    fit <- score(list(normal, faults[[fault_name]], normal))
    expect_identical(fit$log_marginal_lik[, 1],
                     c(alone$log_marginal_lik, -Inf, alone$log_marginal_lik),
                     label = fault_name)
    expect_identical(fit$posterior_scale[, 1],
                     c(alone$posterior_scale, Inf, alone$posterior_scale),
                     label = fault_name)
    expect_identical(fit$mu_n[, c(1, 3)], cbind(alone$mu_n, alone$mu_n),
                     label = fault_name)
    expect_identical(fit$Rn[, , 3], alone$Rn[, , 1], label = fault_name)
    if (fault_name == "not_positive_definite") {
      # Without a factorisation there is no posterior to report.
      expect_true(all(is.nan(fit$mu_n[, 2])))
      expect_true(all(is.nan(fit$Rn[, , 2])))
    } else {
      expect_true(all(is.finite(fit$mu_n[, 2])), label = fault_name)
      expect_true(all(is.finite(fit$Rn[, , 2])), label = fault_name)
    }
  }
  # The posterior of a draw turned away for its yty is still that of its
  # design: it does not depend on yty.
  nan_fit <- score(list(faults$nan_yty))
  expect_identical(nan_fit$mu_n, alone$mu_n)
  expect_identical(nan_fit$Rn, alone$Rn)
})

test_that("a near-exact fit is turned away below a relative residual of 1e-8", {
  # One observation fitted by one state: S = 1 - 1 / (1 + 1 / P0), about 1 / P0
  # against a prior sum of squares of 1.
  score <- function(prior_cov) {
    marginal_likelihood_rb(array(1, c(1, 1, 1)), matrix(1), 1, 0,
                           matrix(prior_cov), 2, 2, 1L, FALSE)$log_marginal_lik
  }
  expect_true(is.finite(score(1e6)))
  expect_identical(score(1e10), matrix(-Inf))
})

test_that("no draws give empty results of the right shapes and still check the prior", {
  fit <- marginal_likelihood_rb(array(0, c(3, 3, 0)), matrix(0, 3, 0),
                                numeric(0), numeric(3), diag(3), 2, 2, 5L, TRUE)
  expect_identical(dim(fit$log_marginal_lik), c(0L, 1L))
  expect_identical(dim(fit$Rn), c(3L, 3L, 0L))
  expect_identical(dim(fit$mu_n), c(3L, 0L))
  expect_identical(dim(fit$posterior_scale), c(0L, 1L))
  expect_identical(
    error_message(marginal_likelihood_rb(array(0, c(2, 2, 0)), matrix(0, 2, 0),
                                         numeric(0), numeric(2),
                                         matrix(c(1, 2, 2, 1), 2), 2, 2, 5L,
                                         TRUE)),
    "inv_sympd(): matrix is singular or not positive definite"
  )
})

test_that("without the posterior only the scores are returned, unchanged", {
  set.seed(3)
  series <- test_series$gas
  setting <- model_settings["AAdA", ]
  design <- design_for(series, setting, keep_final = FALSE)
  prior <- test_prior(series$y, state_length(setting, series$period))
  args <- list(design$XtX, design$Xty, design$yty, prior$mean, prior$cov,
               prior$df, prior$scale, length(series$y))
  scores_only <- do.call(marginal_likelihood_rb, c(args, FALSE))
  expect_named(scores_only, "log_marginal_lik")
  expect_identical(scores_only$log_marginal_lik,
                   do.call(marginal_likelihood_rb, c(args, TRUE))$log_marginal_lik)
})

# Rows of initial states for the residual filter: seasonal block newest-first.
newest_first <- function(states, setting) {
  if (setting$seasonal) {
    block <- seq(2 + setting$trend, nrow(states))
    states[block, ] <- states[rev(block), ]
  }
  t(states)
}

test_that("final states from the affine map equal those of the residual filter", {
  set.seed(11)
  series <- short_series
  draw_index <- c(1L, 2L, 3L, 3L, 1L)
  for (setting_name in model_settings$code) {
    setting <- model_settings[setting_name, ]
    params <- draw_params(setting)
    p <- state_length(setting, series$period)
    design <- design_for(series, setting)
    init <- matrix(stats::rnorm(p * length(draw_index)), p) +
      c(series$y[1], numeric(p - 1))
    mapped <- final_states_rb(design$final_coef, design$final_const, init,
                              draw_index)
    filtered <- Quorvial:::ets_residuals(
      series$y, setting$trend, setting$seasonal, setting$damped, series$period,
      newest_first(init, setting), params[draw_index, , drop = FALSE], FALSE
    )$states
    expect_equal(mapped, t(filtered), tolerance = 1e-10, label = setting_name)
  }
})

test_that("the final-state posterior is the image of the initial-state posterior", {
  set.seed(23)
  series <- short_series
  samples <- 20000
  draw_index <- c(1L, 2L, 3L, 1L)
  for (setting_name in model_settings$code) {
    setting <- model_settings[setting_name, ]
    p <- state_length(setting, series$period)
    design <- design_for(series, setting)
    fit <- posterior_for(design, test_prior(series$y, p), length(series$y))
    final <- final_states_posterior_rb(design$final_coef, design$final_const,
                                       fit$mu_n, fit$Rn, draw_index)
    expect_named(final, c("mean", "R"))
    expect_identical(final$mean[, 4], final$mean[, 1])
    expect_identical(final$R[, , 4], final$R[, , 1])

    for (j in seq_along(draw_index)) {
      h <- draw_index[j]
      coef <- slice_of(design$final_coef, h)
      expect_equal(final$mean[, j],
                   drop(design$final_const[, h] + t(coef) %*% fit$mu_n[, h]),
                   tolerance = 1e-12, label = setting_name)
      expect_equal(crossprod(slice_of(final$R, j)),
                   t(coef) %*% crossprod(slice_of(fit$Rn, h)) %*% coef,
                   tolerance = 1e-10, label = setting_name)
    }

    # Monte Carlo: initial states from the posterior (sigma^2 = 1) pushed
    # through the map of draw h, against the mean and covariance of entry 1.
    h <- draw_index[1]
    init <- fit$mu_n[, h] +
      crossprod(slice_of(fit$Rn, h), matrix(stats::rnorm(p * samples), p))
    pushed <- final_states_rb(design$final_coef, design$final_const, init,
                              rep(h, samples))
    covariance <- crossprod(slice_of(final$R, 1))
    variance <- diag(covariance)
    mean_error <- rowMeans(pushed) - final$mean[, 1]
    expect_true(all(abs(mean_error) <= 5 * sqrt(variance / samples)),
                label = setting_name)
    cov_error <- stats::cov(t(pushed)) - covariance
    cov_sd <- sqrt((outer(variance, variance) + covariance^2) / samples)
    expect_true(all(abs(cov_error) <= 5 * cov_sd), label = setting_name)
  }
})

test_that("empty selections keep the shapes of the inputs", {
  expect_identical(
    dim(final_states_rb(array(1, c(3, 3, 2)), matrix(0, 3, 2), matrix(0, 3, 0),
                        integer(0))),
    c(3L, 0L)
  )
  final <- final_states_posterior_rb(array(1, c(3, 4, 2)), matrix(0, 4, 2),
                                     matrix(0, 3, 2), array(1, c(5, 3, 2)),
                                     integer(0))
  expect_identical(dim(final$mean), c(4L, 0L))
  expect_identical(dim(final$R), c(5L, 4L, 0L))
})

test_that("final_states_rb reports the first failing bound or size", {
  coef <- array(diag(2), c(2, 2, 2))
  const <- matrix(0, 2, 3)
  cases <- list(
    list(draw_index = 1, samples = 2,
         message = "Mat::operator(): index out of bounds"),
    list(draw_index = 0, message = "Mat::col(): index out of bounds"),
    list(draw_index = 4, message = "Mat::col(): index out of bounds"),
    list(draw_index = 3, message = "Cube::slice(): index out of bounds"),
    # The first column's fault decides, not the worse index after it.
    list(draw_index = c(1, 3, 0), samples = 3,
         message = "Cube::slice(): index out of bounds"),
    list(coef = array(1, c(3, 2, 1)), const = matrix(0, 2, 1), draw_index = 1,
         message = "matrix multiplication: incompatible matrix dimensions: 2x3 and 2x1"),
    list(coef = array(1, c(2, 3, 1)), const = matrix(0, 2, 1), draw_index = 1,
         message = "addition: incompatible matrix dimensions: 3x1 and 2x1"),
    list(coef = array(1, c(2, 3, 1)), const = matrix(0, 3, 1), draw_index = 1,
         message = "copy into submatrix: incompatible matrix dimensions: 2x1 and 3x1")
  )
  for (case in cases) {
    args <- utils::modifyList(list(coef = coef, const = const, samples = 1),
                              case)
    init <- matrix(1, 2, args$samples)
    expect_identical(
      error_message(final_states_rb(args$coef, args$const, init,
                                    args$draw_index)),
      case$message
    )
  }
})

test_that("final_states_posterior_rb reports the first failing bound or size", {
  coef <- array(diag(2), c(2, 2, 3))
  const <- matrix(0, 2, 3)
  mu_n <- matrix(0, 2, 3)
  Rn <- array(diag(2), c(2, 2, 2))
  cases <- list(
    list(draw_index = 0, message = "Mat::col(): index out of bounds"),
    list(draw_index = 4, message = "Mat::col(): index out of bounds"),
    list(mu_n = matrix(0, 2, 2), draw_index = 3,
         message = "Mat::col(): index out of bounds"),
    list(coef = coef[, , 1:2], draw_index = 3,
         message = "Cube::slice(): index out of bounds"),
    # Rn runs out at the second entry, before the index of 0 in the third.
    list(draw_index = c(1, 3, 0), message = "Cube::slice(): index out of bounds"),
    list(coef = array(1, c(3, 2, 1)), mu_n = matrix(0, 2, 1),
         const = matrix(0, 2, 1), draw_index = 1,
         message = "matrix multiplication: incompatible matrix dimensions: 2x3 and 2x1"),
    list(coef = array(1, c(2, 3, 1)), const = matrix(0, 2, 1), draw_index = 1,
         message = "addition: incompatible matrix dimensions: 3x1 and 2x1"),
    list(Rn = array(1, c(2, 3, 3)), draw_index = 1,
         message = "matrix multiplication: incompatible matrix dimensions: 2x3 and 2x2")
  )
  for (case in cases) {
    args <- utils::modifyList(
      list(coef = coef, const = const, mu_n = mu_n, Rn = Rn), case
    )
    expect_identical(
      error_message(final_states_posterior_rb(args$coef, args$const, args$mu_n,
                                              args$Rn, args$draw_index)),
      case$message
    )
  }
})

test_that("the R wrappers hand accepted input to the kernels unchanged", {
  y <- as.numeric(log(UKgas))
  params <- cbind(alpha = c(0.3, 0.6), gamma = c(0.1, 0.2))
  design <- ets_design(y, params, seasonal = TRUE, period = 4L)
  p <- 5
  prior_cov <- diag(p)
  fit <- ets_marginal_likelihood(design, numeric(p), prior_cov, 3, 1, length(y))
  expect_identical(
    fit,
    marginal_likelihood_rb(design$XtX, design$Xty, design$yty, numeric(p),
                           prior_cov, 3, 1, length(y), TRUE)
  )
})
test_that("statistics that overflowed are not reported as asymmetric", {
  # A long series drives the design of an unstable draw to Inf and NaN in
  # mirror positions: the draw fails quietly, its neighbour is scored.
  overflowed <- matrix(c(Inf, NaN, Inf, NaN, Inf, NaN, Inf, NaN, Inf), 3)
  XtX <- array(c(overflowed, diag(3)), c(3, 3, 2))
  console <- utils::capture.output(
    fit <- marginal_likelihood_rb(XtX, matrix(1, 3, 2), c(5, 5), rep(0, 3),
                                  diag(3), 2, 2, 3L, TRUE),
    type = "message"
  )
  expect_identical(console, character(0))
  expect_identical(fit$log_marginal_lik[1, 1], -Inf)
  expect_true(is.finite(fit$log_marginal_lik[2, 1]))
})

test_that("scores and posteriors agree with the build before the lane kernels", {
  # fixtures/kernel-reference.R wrote these with the scalar build (d5dc6a0):
  # state lengths 1 to 60, draw counts that are no multiple of a lane width,
  # failed draws, and draws whose factors are close to singular.
  reference <- readRDS(test_path("fixtures", "kernel-reference.rds"))$marginal_likelihood
  for (k in seq_along(reference)) {
    case <- reference[[k]]
    stats <- ml_reference_stats(case)
    for (posterior in c(FALSE, TRUE)) {
      expected <- case[[if (posterior) "posterior" else "scores"]]
      console <- utils::capture.output(
        fit <- marginal_likelihood_rb(stats$XtX, stats$Xty, stats$yty,
                                      case$prior_mean, case$prior_cov,
                                      case$prior_df, case$prior_scale,
                                      length(case$y), posterior),
        type = "message"
      )
      label <- sprintf("case %d, p = %d, %d draws, posterior %s", k,
                       length(case$prior_mean), nrow(case$params), posterior)
      expect_identical(console, expected$console, label = label)
      expect_named(fit, names(expected$fit))
      for (key in names(fit)) {
        expect_lte(relative_gap(fit[[key]], expected$fit[[key]]), 1e-12,
                   label = paste(label, key))
      }
    }
  }
})

test_that("the final-state factor is the matrix product, triangular factor or not", {
  # A lower-triangular Rn (as the marginal likelihood returns) skips the zeros
  # above its diagonal; one with an entry there, or a map that is not finite,
  # takes the general product. All against R's own matrix product.
  set.seed(43)
  for (p in c(5L, 54L, 170L)) {
    lower <- function() {
      r <- matrix(rnorm(p * p), p)
      r[upper.tri(r)] <- 0
      r
    }
    coef <- array(rnorm(p * p * 3), c(p, p, 3))
    coef[2, 3, 3] <- Inf
    Rn <- array(c(lower(), replace(lower(), p * (p - 1) + 1, 0.5), lower()), c(p, p, 3))
    final <- final_states_posterior_rb(coef, matrix(0, p, 3), matrix(0, p, 3), Rn,
                                       c(1L, 2L, 3L, 1L))
    expected <- array(vapply(c(1L, 2L, 3L, 1L), function(h) Rn[, , h] %*% coef[, , h],
                             numeric(p * p)), c(p, p, 4))
    expect_lte(relative_gap(final$R, expected), 1e-12, label = sprintf("p = %d", p))
    expect_identical(is.nan(final$R), is.nan(expected))
  }
})

# The factor, its inverse and the final-state product of the kernels, step by
# step as one column at a time forms them (the kernels work in panels and
# tiles of columns, which must leave every operation and its order as here),
# so that the comparison is bit for bit.
column_cholesky_inverse <- function(P) {
  p <- nrow(P)
  L <- P
  L[upper.tri(L)] <- 0
  for (k in seq_len(p)) {
    L[k, k] <- sqrt(L[k, k])
    if (k == p) break
    below <- (k + 1):p
    L[below, k] <- (1 / L[k, k]) * L[below, k]
    for (j in below) L[j:p, j] <- L[j:p, j] - L[j, k] * L[j:p, k]
  }
  for (j in p:1) {
    L[j, j] <- 1 / L[j, j]
    if (j == p) next
    for (k in p:(j + 1)) {
      if (k < p) L[(k + 1):p, j] <- L[(k + 1):p, j] + L[k, j] * L[(k + 1):p, k]
      L[k, j] <- L[k, j] * L[k, k]
    }
    L[(j + 1):p, j] <- -L[j, j] * L[(j + 1):p, j]
  }
  L
}

column_lower_times <- function(factor, coef) {
  p <- nrow(factor)
  vapply(seq_len(ncol(coef)), function(c) {
    out <- numeric(p)
    for (k in seq_len(p)) out[k:p] <- out[k:p] + coef[k, c] * factor[k:p, k]
    out
  }, numeric(p))
}

test_that("the factors in panels and tiles are those of one column at a time, bit for bit", {
  set.seed(47)
  y <- 10 + cumsum(rnorm(150))
  # State lengths 13 to 60 leave every remainder of the panels of four and
  # of the tiles' rows and columns.
  cases <- list(list(trend = FALSE, period = 12L), list(trend = TRUE, period = 12L),
                list(trend = TRUE, period = 25L), list(trend = FALSE, period = 58L))
  for (case in cases) {
    # Eight draws: the widest lanes of the marginal likelihood.
    params <- cbind(alpha = seq(0.2, 0.6, length.out = 8),
                    beta = if (case$trend) seq(0.02, 0.1, length.out = 8),
                    gamma = seq(0.05, 0.2, length.out = 8))
    design <- Quorvial:::build_design_and_c_batch(y, case$trend, TRUE, FALSE, case$period,
                                                  params, TRUE)
    p <- dim(design$XtX)[1]
    # An identity prior covariance, whose inverse the kernel forms exactly.
    fit <- marginal_likelihood_rb(design$XtX, design$Xty, design$yty, rep(0, p), diag(p),
                                  2, 1, length(y), TRUE)
    final <- final_states_posterior_rb(design$final_coef, design$final_const, fit$mu_n,
                                       fit$Rn, 8:1)
    for (draw in 1:8) {
      label <- sprintf("p = %d, draw %d", p, draw)
      expect_identical(fit$Rn[, , draw], column_cholesky_inverse(diag(p) + design$XtX[, , draw]),
                       label = label)
      expect_identical(final$R[, , 9 - draw],
                       column_lower_times(fit$Rn[, , draw], design$final_coef[, , draw]),
                       label = label)
    }
  }
})
