test_that("auto keeps to the structures that the series supports", {
  set.seed(3)
  cases <- list(
    list(y = stats::ts(rnorm(3), frequency = 12), models = "ANN"),
    list(y = stats::ts(cumsum(rnorm(20)), frequency = 12),
         models = c("ANN", "AAN", "AAdN", "ADN")),
    list(y = stats::ts(rnorm(24), frequency = 12),
         models = c("ANN", "AAN", "AAdN", "ANA", "AAA", "AAdA", "ADN", "ADA")),
    list(y = rnorm(30), models = c("ANN", "AAN", "AAdN", "ADN"))
  )
  for (case in cases) {
    fit <- bayes_ets(case$y)
    expect_setequal(names(fit$log_evidence), case$models)
    fc <- forecast(fit, h = 3)
    expect_true(all(is.finite(fc$lower) & is.finite(fc$upper)))
  }
})

test_that("structures need observed values for their states and the error variance", {
  quarterly <- stats::ts(rep(NA_real_, 24), frequency = 4)
  quarterly[c(1, 7, 12, 18, 24)] <- c(1, 3, 2, 5, 4)
  monthly <- stats::ts(rep(NA_real_, 30), frequency = 12)
  monthly[c(1, 5, 9, 14, 22, 30)] <- c(4, 2, 5, 3, 6, 4)
  for (y in list(quarterly, monthly)) {
    set.seed(9)
    fit <- bayes_ets(y, lambda = NULL)
    expect_gt(fit$df, 0)
    # Every structure kept leaves the error variance a degree of freedom.
    dims <- vapply(fit$models, function(m) m$structure$state_length - m$structure$seasonal, 0)
    expect_true(all(sum(!is.na(y)) > dims))
    fc <- forecast(fit, h = 2)
    expect_true(all(is.finite(c(fc$mean, fc$lower, fc$upper))))
    expect_true(all(is.finite(simulate(fit, 3, h = 2))))
    expect_s3_class(summary(fit), "summary.bayes_ets")
  }
  expect_error(bayes_ets(quarterly, model = "AAA"),
               "the series has 5 observed values; model AAA with period 4 needs at least 6 for its initial states and the error variance.",
               fixed = TRUE)
})

test_that("periods near the integer limit are counted without overflow", {
  for (period in c(2^30, 2^31 - 1)) {
    set.seed(10)
    fit <- expect_silent(bayes_ets(Nile, period = period, lambda = NULL))
    expect_false(any(vapply(fit$models, function(m) m$structure$seasonal, NA)))
    expect_error(bayes_ets(Nile, model = "ANA", period = period),
                 sprintf("model ANA with period %d needs at least %.0f.", period, 2 * period),
                 fixed = TRUE)
  }
  expect_silent(bayes_ets(stats::ts(as.numeric(Nile), frequency = 2^30), model = "ANN"))
})

test_that("a fixed drift has the evidence of a dense regression on its initial states with beta = 0", {
  # The one-step errors are affine in the initial states x0: e = c - X x0,
  # with c the errors from x0 = 0 and X's columns what each unit state takes
  # off them, by the plain-R recursion with beta = 0. Then c is multivariate
  # Student-t around X m with scale (prior sum of squares / df) (X P X' + I).
  dense_log_evidence <- function(y, alpha, gamma, seasonal, period, mean0, cov0, df,
                                 sum_squares) {
    p <- length(mean0)
    errors <- function(x0) {
      reference_recursion(x0, alpha, beta = 0, gamma = gamma, trend = TRUE,
                          seasonal = seasonal, y = y)$errors
    }
    free <- errors(numeric(p))
    design <- vapply(seq_len(p), function(j) free - errors(diag(p)[, j]), numeric(length(y)))
    residual <- free - design %*% mean0
    spread <- design %*% cov0 %*% t(design) + diag(length(y))
    n <- length(y)
    lgamma((df + n) / 2) - lgamma(df / 2) - n / 2 * log(pi * sum_squares) -
      as.numeric(determinant(spread)$modulus) / 2 -
      (df + n) / 2 * log1p(sum(residual * solve(spread, residual)) / sum_squares)
  }
  set.seed(21)
  cases <- list(list(code = "ADN", period = 1L, y = 3 + 0.2 * seq_len(30) + rnorm(30)),
                list(code = "ADA", period = 4L,
                     y = 0.1 * seq_len(24) + rep(c(1, -2, 0.5, 0.5), 6) + rnorm(24, sd = 0.3)))
  for (case in cases) {
    structure <- Quorvial:::model_structure(case$code, case$period)
    expect_false("beta" %in% structure$parameters)
    params <- cbind(alpha = c(0.1, 0.45, 0.9),
                    gamma = if (structure$seasonal) c(0.3, 0.05, 0.08))
    p <- structure$state_length
    mean0 <- c(2.5, 0.1, if (structure$seasonal) c(0.5, -1, 0.25, 0.25))[seq_len(p)]
    cov0 <- diag(c(10, 1, rep(10, p - 2)), p)
    design <- Quorvial:::series_design(case$y, structure, params, FALSE)
    got <- Quorvial:::kernel_marginal_likelihood(design, mean0, cov0, 2, 1.5, length(case$y),
                                                 FALSE)$log_marginal_lik
    expected <- vapply(seq_len(nrow(params)), function(d) {
      dense_log_evidence(case$y, params[d, "alpha"],
                         if (structure$seasonal) params[d, "gamma"] else 0,
                         structure$seasonal, case$period, mean0, cov0, 2, 1.5)
    }, 0)
    expect_equal(as.numeric(got), expected, tolerance = 1e-10)
  }
})

test_that("a fixed drift draws no beta and forecasts along a straight line", {
  set.seed(22)
  y <- stats::ts(5 + 0.3 * seq_len(40) + cumsum(rnorm(40, sd = 0.4)))
  fit <- bayes_ets(y, model = "ADN", lambda = NULL)
  model <- fit$models$ADN
  expect_identical(colnames(model$params), "alpha")
  expect_true(all(model$keep$beta == 0))
  # The predictive mean of every draw is its final level plus h final slopes.
  fc <- forecast(fit, h = 8, biasadj = TRUE)
  expect_equal(diff(as.numeric(fc$mean), differences = 2), rep(0, 6), tolerance = 1e-8)
  expect_gt(diff(as.numeric(fc$mean))[1], 0)
  # Every route takes it: by name next to others, with a season, simulated.
  seasonal <- stats::ts(0.2 * seq_len(36) + rep(c(2, -1, 0, -1), 9) + rnorm(36, sd = 0.3),
                        frequency = 4)
  both <- bayes_ets(seasonal, model = c("ADA", "AAA"), lambda = NULL)
  expect_setequal(names(both$log_evidence), c("ADA", "AAA"))
  expect_identical(colnames(both$models$ADA$params), c("alpha", "gamma"))
  expect_true(all(is.finite(simulate(both, 2, h = 4))))
  expect_setequal(tidy(fit)$term, c("alpha", "sigma"))
  expect_true(all(c("ADN", "ADA") %in% names(bayes_ets(seasonal)$log_evidence)))
})

test_that("a structure asked for again is the one made from its settings, its period as given", {
  structures <- Quorvial:::ets_structures
  for (case in list(list("AAdA", 12L), list("AAdA", 12), list("ADN", 1L), list("ANA", 7))) {
    code <- case[[1]]
    period <- case[[2]]
    row <- match(code, structures$code)
    made <- Quorvial:::settings_structure(structures$trend[row], structures$seasonal[row],
                                          structures$damped[row], period, structures$drift[row])
    expect_identical(Quorvial:::model_structure(code, period), made)
    expect_identical(Quorvial:::model_structure(code, period), made)
  }
})
