# Predictive components and mixture quantiles, through the kernels and their
# R wrappers ets_predictive() and qtmix().

t_components <- Quorvial:::ets_t_components
t_quantiles <- Quorvial:::t_mixture_quantiles

# Innovations state-space form of the additive model, seasonal block in
# next-use order: y_t = w' x_(t-1) + e_t and x_t = F x_(t-1) + g e_t.
state_space_form <- function(trend, seasonal, period, alpha, beta, phi, gamma) {
  size <- 1 + trend + if (seasonal) period else 0
  transition <- matrix(0, size, size)
  gain <- numeric(size)
  measurement <- numeric(size)
  transition[1, 1] <- 1
  gain[1] <- alpha
  measurement[1] <- 1
  if (trend) {
    transition[1, 2] <- transition[2, 2] <- phi
    gain[2] <- beta
    measurement[2] <- phi
  }
  if (seasonal) {
    slots <- 1 + trend + seq_len(period)
    # Each slot moves one place forward; the one just applied goes to the back.
    transition[cbind(slots, c(slots[-1], slots[1]))] <- 1
    gain[slots[period]] <- gamma
    measurement[slots[1]] <- 1
  }
  list(transition = transition, gain = gain, measurement = measurement)
}

# Location and scale of y_(n+h), h = 1..horizon, from powers of the transition
# matrix: the forecast loads F^(h-1)' w on the state, and the innovation j
# steps back enters with c_j = w' F^(j-1) g.
predictive_by_matrices <- function(form, mean, factor, sigma2, horizon) {
  size <- length(form$gain)
  power <- diag(size)
  location <- scale2 <- numeric(horizon)
  innovation_sum <- 1
  for (h in seq_len(horizon)) {
    loading <- drop(crossprod(power, form$measurement))
    location[h] <- sum(loading * mean[seq_len(size)])
    state_part <- sum((factor[, seq_len(size), drop = FALSE] %*% loading)^2)
    scale2[h] <- sigma2 * (innovation_sum + state_part)
    innovation_sum <- innovation_sum + sum(loading * form$gain)^2
    power <- form$transition %*% power
  }
  list(location = location, scale = sqrt(scale2))
}

test_that("locations and scales follow the state-space closed form in all six settings", {
  set.seed(61)
  period <- 4
  horizon <- 2 * period + 3
  draw_index <- c(2L, 1L, 2L)
  rows <- length(draw_index)
  for (s in seq_len(nrow(model_settings))) {
    setting <- model_settings[s, ]
    # Without a season two extra state rows and factor columns are present and
    # must be ignored.
    size <- 1 + setting$trend + if (setting$seasonal) period else 2
    state_mean <- matrix(rnorm(2 * size, 5), size, 2)
    # More factor rows than states, and one factor column too many.
    state_factor <- array(rnorm((size + 2) * (size + 1) * 2, sd = 0.3),
                          c(size + 2, size + 1, 2))
    alpha <- c(0.3, 0.5, 0.1)
    beta <- if (setting$trend) c(0.05, 0.2, 0.1) else rep(0, rows)
    phi <- if (setting$damped) c(0.9, 0.8, 0.95) else rep(1, rows)
    gamma <- c(0.2, 0.4, 0.6)
    sigma2 <- c(1.5, 0.7, 2)

    got <- t_components(state_mean, state_factor, draw_index, alpha, beta, phi,
                        gamma, sigma2, setting$trend, setting$seasonal, horizon)

    expected_location <- expected_scale <- matrix(0, rows, horizon)
    for (j in seq_len(rows)) {
      form <- state_space_form(setting$trend, setting$seasonal, period,
                               alpha[j], beta[j], phi[j], gamma[j])
      t <- draw_index[j]
      reference <- predictive_by_matrices(form, state_mean[, t],
                                          state_factor[, , t], sigma2[j], horizon)
      expected_location[j, ] <- reference$location
      expected_scale[j, ] <- reference$scale
    }
    label <- sprintf("trend %s, damped %s, seasonal %s", setting$trend,
                     setting$damped, setting$seasonal)
    expect_equal(got$location, expected_location, tolerance = 1e-12, label = label)
    expect_equal(got$scale, expected_scale, tolerance = 1e-12, label = label)
  }
})

# Multiplier of sigma2 in the h-step forecast variance of forecast's analytic
# intervals, read back from the width of its 80% interval.
forecast_variance_multiplier <- function(fit, horizon) {
  fc <- forecast::forecast(fit, h = horizon, level = 80)
  as.numeric(((fc$upper[, 1] - fc$mean) / stats::qnorm(0.9))^2 / fit$sigma2)
}

test_that("without state uncertainty the variance is forecast's analytic one", {
  skip_if_not_installed("forecast")
  period <- 4
  horizon <- 2 * period + 3
  set.seed(62)
  series <- stats::ts(10 + 0.3 * seq_len(40) + rep(c(2, -1, 0.5, -1.5), 10) +
                        rnorm(40), frequency = period)
  pars <- c(alpha = 0.4, beta = 0.1, phi = 0.9, gamma = 0.3)
  # forecast puts gamma one horizon early in its analytic formula for the
  # model with a season and no slope, so that model is checked by simulation
  # in the next test.
  for (s in which(model_settings$trend | !model_settings$seasonal)) {
    setting <- model_settings[s, ]
    model <- paste0("A", if (setting$trend) "A" else "N",
                    if (setting$seasonal) "A" else "N")
    fit <- forecast::ets(series, model = model, damped = setting$damped,
                         alpha = pars[["alpha"]],
                         beta = if (setting$trend) pars[["beta"]],
                         phi = if (setting$damped) pars[["phi"]],
                         gamma = if (setting$seasonal) pars[["gamma"]])
    size <- 1 + setting$trend + if (setting$seasonal) period else 0
    got <- t_components(matrix(0, size, 1), array(0, c(size, size, 1)), 1L,
                        pars[["alpha"]],
                        if (setting$trend) pars[["beta"]] else 0,
                        if (setting$damped) pars[["phi"]] else 1,
                        pars[["gamma"]], 1, setting$trend, setting$seasonal,
                        horizon)
    expect_equal(drop(got$scale)^2, forecast_variance_multiplier(fit, horizon),
                 tolerance = 1e-10, label = paste(model, setting$damped))
  }
})

test_that("the seasonal model without slope matches a simulation of its recursion", {
  period <- 4
  horizon <- 2 * period + 1
  alpha <- 0.2
  gamma <- 0.7
  paths <- 40000
  set.seed(63)
  level <- numeric(paths)
  season <- matrix(0, paths, period)  # next-use order
  future <- matrix(0, paths, horizon)
  for (h in seq_len(horizon)) {
    innovation <- rnorm(paths)
    future[, h] <- level + season[, 1] + innovation
    level <- level + alpha * innovation
    season <- cbind(season[, -1, drop = FALSE], season[, 1] + gamma * innovation)
  }
  simulated <- apply(future, 2, stats::var)

  got <- t_components(matrix(0, 1 + period, 1), array(0, c(1 + period, 1 + period, 1)),
                      1L, alpha, 0, 1, gamma, 1, FALSE, TRUE, horizon)
  # The gamma term (gamma^2 + 2 alpha gamma = 0.77, 40% of the variance at
  # h = m + 1) enters between h = m and h = m + 1; each simulated variance
  # has a sampling error of 0.7%.
  expect_lte(max(abs(drop(got$scale)^2 / simulated - 1)), 0.04)
})

test_that("the season uses slot (h - 1) mod m and gamma first reaches horizon m + 1", {
  period <- 3
  state_mean <- matrix(c(0, 1, 10, 100), ncol = 1)
  got <- t_components(state_mean, array(0, c(4, 4, 1)), 1L, alpha = 0, beta = 0,
                      phi = 1, gamma = 1, sigma2 = 1, trend = FALSE,
                      seasonal = TRUE, horizon = 2 * period + 1)
  expect_equal(drop(got$location), c(1, 10, 100, 1, 10, 100, 1))
  expect_equal(drop(got$scale)^2, c(1, 1, 1, 2, 2, 2, 3))
})

test_that("gamma is not read before horizon m, and empty shapes come out empty", {
  state_mean <- matrix(c(5, 1, 2, 3), ncol = 1)
  factor <- array(0.1, c(4, 4, 1))
  short_gamma <- t_components(state_mean, factor, c(1L, 1L), c(0.3, 0.5), c(0, 0),
                              c(1, 1), numeric(0), c(1, 2), FALSE, TRUE, 2L)
  full_gamma <- t_components(state_mean, factor, c(1L, 1L), c(0.3, 0.5), c(0, 0),
                             c(1, 1), c(0.2, 0.2), c(1, 2), FALSE, TRUE, 2L)
  expect_identical(short_gamma, full_gamma)

  # No draws: nothing else is read, not even the missing level row.
  no_draws <- t_components(matrix(0, 0, 0), array(0, c(0, 0, 0)), integer(0),
                           numeric(0), numeric(0), numeric(0), numeric(0),
                           numeric(0), TRUE, FALSE, 5L)
  expect_identical(lapply(no_draws, dim), list(location = c(0L, 5L), scale = c(0L, 5L)))

  no_horizons <- t_components(state_mean, factor, c(1L, 1L, 1L), numeric(0),
                              numeric(0), numeric(0), numeric(0), numeric(0),
                              FALSE, TRUE, 0L)
  expect_identical(lapply(no_horizons, dim), list(location = c(3L, 0L), scale = c(3L, 0L)))
})

test_that("out-of-bounds inputs fail with the library's messages", {
  # Slope and season of period 3, two stored draws, two output rows.
  base <- list(state_mean = matrix(1, 5, 2), state_factor = array(0.1, c(5, 5, 2)),
               draw_index = c(1L, 2L), alpha = c(0.3, 0.3), beta = c(0.1, 0.1),
               phi = c(1, 1), gamma = c(0.2, 0.2), sigma2 = c(1, 1),
               trend = TRUE, seasonal = TRUE, horizon = 4L)
  slice <- "Cube::slice(): index out of bounds"
  element <- "Mat::operator(): index out of bounds"
  column <- "Mat::col(): index out of bounds"
  cases <- list(
    list(slice, draw_index = c(1L, 0L)),
    list(slice, draw_index = c(1L, 3L)),
    list(slice, draw_index = c(1L, 3L), horizon = 0L),
    list(element, state_mean = matrix(1, 5, 1)),
    list(element, alpha = 0.3),
    list(element, beta = 0.1),
    list(element, phi = 1),
    list(element, sigma2 = 1),
    list(element, gamma = 0.2, horizon = 3L),
    list(element, state_mean = matrix(1, 0, 2), trend = FALSE, seasonal = FALSE),
    list(element, state_mean = matrix(1, 1, 2), seasonal = FALSE),
    list(column, state_factor = array(0, c(5, 0, 2)), trend = FALSE, seasonal = FALSE),
    list(column, state_factor = array(0, c(5, 1, 2)), seasonal = FALSE),
    list(column, state_factor = array(0, c(5, 3, 2))),
    list("Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD",
         draw_index = rep(1L, 70000), horizon = 70000L)
  )
  for (case in cases) {
    args <- replace(base, names(case)[-1], case[-1])
    expect_error(do.call(t_components, args), case[[1]], fixed = TRUE,
                 label = paste(names(case)[-1], collapse = ", "))
  }
})

test_that("a season without seasonal rows and a negative horizon are refused", {
  factor <- array(0, c(2, 2, 1))
  expect_error(
    t_components(matrix(1, 2, 1), factor, 1L, 0.3, 0.1, 1, 0.2, 1, TRUE, TRUE, 3L),
    "a seasonal model needs seasonal rows in state_mean: it has only the 2 level and slope rows",
    fixed = TRUE
  )
  # Refused before any work, even when there is nothing to compute.
  expect_error(
    t_components(matrix(1, 1, 0), array(0, c(1, 1, 0)), integer(0), numeric(0),
                 numeric(0), numeric(0), numeric(0), numeric(0), FALSE, TRUE, 3L),
    "only the 1 level and slope rows", fixed = TRUE
  )
  expect_error(
    t_components(matrix(1, 2, 1), factor, 1L, 0.3, 0.1, 1, 0.2, 1, TRUE, FALSE, -1L),
    "horizon must be 0 or more, not -1", fixed = TRUE
  )
})

# Mixture quantile solved on R's pt: the distribution function (the upper tail
# above the median, for accuracy) bracketed by the component quantiles.
exact_mixture_quantile <- function(p, w, location, scale, df) {
  w <- w / sum(w)
  ends <- range(location + scale * stats::qt(p, df))
  if (ends[1] == ends[2]) return(ends[1])
  upper <- p > 0.5
  target <- if (upper) 1 - p else p
  excess <- function(x) {
    sum(w * stats::pt((x - location) / scale, df, lower.tail = !upper)) - target
  }
  stats::uniroot(excess, ends, tol = 1e-14 * max(abs(ends), sum(w * scale)),
                 maxiter = 1000, extendInt = "yes")$root
}

exact_quantile_matrix <- function(probs, w, location, scale, df) {
  t(vapply(seq_len(ncol(location)), function(i) {
    vapply(probs, exact_mixture_quantile, numeric(1), w = w,
           location = location[, i], scale = scale[, i], df = df)
  }, numeric(length(probs))))
}

test_that("mixture quantiles are within tol of the exact quantiles", {
  set.seed(71)
  mixture <- function(df, location, scale, w) {
    list(df = df, location = location, scale = scale, w = w)
  }
  many <- 2000
  mixtures <- list(
    "one component" = mixture(4, 2, 3, 1),
    "two far apart" = mixture(3, c(-30, 30), c(1, 3), c(0.3, 0.7)),
    "2000 overlapping" = mixture(8, rnorm(many), exp(rnorm(many, 0, 0.3)), runif(many)),
    "2000 Cauchy spread wide" = mixture(1, runif(many, -500, 500), runif(many, 0.5, 5),
                                        runif(many)),
    "near normal" = mixture(1000, seq(-5, 5, length.out = 50), rep(1, 50), rep(1, 50)),
    "three clusters, one heavy weight" = mixture(
      2.5, sample(c(-100, 0, 100), 300, TRUE) + rnorm(300), runif(300, 0.1, 1),
      c(50, rep(1, 299))
    ),
    "scales over six decades" = mixture(1.5, rnorm(20, 0, 10), 10^runif(20, -3, 3),
                                        runif(20))
  )
  probs <- c(1e-4, 1e-3, 0.025, 0.2, 0.5, 0.8, 0.975, 0.999, 1 - 1e-4)
  tol <- 1e-6
  for (name in names(mixtures)) {
    m <- mixtures[[name]]
    # The same shape at three magnitudes: the tolerance is per mixture.
    location <- cbind(m$location, m$location * 1e3 + 5e3, m$location * 1e-3)
    scale <- cbind(m$scale, m$scale * 1e3, m$scale * 1e-3)
    got <- t_quantiles(m$w, location, scale, m$df, probs, tol)
    exact <- exact_quantile_matrix(probs, m$w, location, scale, m$df)
    mean_scale <- colSums(m$w / sum(m$w) * scale)
    expect_lte(max(abs(got - exact) / mean_scale), tol, label = name)
  }
})

test_that("probabilities at or beyond 0 and 1 give infinities, NaN gives NaN", {
  # Whatever the mixture: the second one has a NaN location.
  probs <- c(-Inf, -1, 0, NaN, 1, 1.5, Inf)
  got <- t_quantiles(c(1, 2), cbind(c(0, 1), c(NaN, 1)), matrix(1, 2, 2), 3, probs, 1e-8)
  expected <- c(-Inf, -Inf, -Inf, NaN, Inf, Inf, Inf)
  expect_identical(got, rbind(expected, expected, deparse.level = 0))
})

test_that("a single component and identical components give the component quantile", {
  probs <- c(1e-3, 0.3, 0.5, 0.9)
  location <- matrix(c(-2, 7), 1)
  scale <- matrix(c(0.5, 4), 1)
  expected <- t(outer(stats::qt(probs, 2.5), c(0.5, 4)) + rep(c(-2, 7), each = 4))
  for (tol in c(0, 1e-8)) {
    expect_equal(t_quantiles(3, location, scale, 2.5, probs, tol), expected,
                 tolerance = 1e-15)
    expect_equal(t_quantiles(c(0.2, 0.3, 0.5), location[rep(1, 3), ],
                             scale[rep(1, 3), ], 2.5, probs, tol),
                 expected, tolerance = 1e-14)
  }
})

test_that("quantiles are the same whichever degrees of freedom came before", {
  # Many degrees of freedom asked in turn and again in reverse: each time the
  # exact quantiles of the component, the same bits as the first time.
  probs <- c(0.025, 0.1, 0.5, 0.9, 0.975)
  dfs <- c(1, 2.5, 3, 4, 5, 7, 10, 15, 26, 40, 100, 1000)
  location <- matrix(1.5, 2, 1)
  scale <- matrix(2, 2, 1)
  first <- lapply(dfs, function(df) t_quantiles(c(0.4, 0.6), location, scale, df, probs, 0))
  again <- lapply(rev(dfs), function(df) t_quantiles(c(0.4, 0.6), location, scale, df, probs, 0))
  for (i in seq_along(dfs)) {
    expect_equal(as.numeric(first[[i]]), 1.5 + 2 * stats::qt(probs, dfs[i]), tolerance = 1e-12,
                 label = sprintf("df %g", dfs[i]))
  }
  expect_identical(rev(again), first)
})

test_that("no probabilities give an empty matrix per mixture", {
  got <- t_quantiles(c(1, 1), matrix(0, 2, 3), matrix(1, 2, 3), 5, numeric(0), 1e-8)
  expect_identical(dim(got), c(3L, 0L))
})

test_that("invalid mixtures are refused", {
  bad <- "at least one component, df > 0 and positive scales are needed"
  weights <- "the weights must have a finite positive sum"
  dims <- "w, location and scale must have matching dimensions"
  one <- matrix(0, 2, 1)
  cases <- list(
    list("Mat::min(): object has no elements", w = c(1, 1),
         location = matrix(0, 2, 0), scale = matrix(1, 2, 0)),
    list(bad, w = numeric(0), location = matrix(0, 0, 2), scale = matrix(1, 0, 2)),
    list(bad, scale = matrix(c(1, NaN), 2, 1)),
    list(bad, scale = matrix(c(1, 0), 2, 1)),
    list(bad, scale = matrix(c(1, -1), 2, 1)),
    list(bad, df = 0),
    list(bad, df = NaN),
    list(weights, w = c(1, -1)),
    list(weights, w = c(1, Inf)),
    list(weights, w = c(1, NaN)),
    list(dims, w = 1),
    list(dims, scale = matrix(1, 2, 2))
  )
  base <- list(w = c(1, 1), location = one, scale = matrix(1, 2, 1), df = 5,
               probs = 0.5, tol = 1e-8)
  for (case in cases) {
    args <- replace(base, names(case)[-1], case[-1])
    expect_error(do.call(t_quantiles, args), case[[1]], fixed = TRUE,
                 label = paste(names(case)[-1], collapse = ", "))
  }
})

test_that("tol = 0 still ends with a solved quantile", {
  set.seed(72)
  location <- cbind(rnorm(30, 0, 3), c(rep(-1, 15), rep(1, 15)))
  scale <- matrix(runif(60, 0.5, 2), 30)
  w <- runif(30)
  probs <- c(0.01, 0.5, 0.95)
  got <- t_quantiles(w, location, scale, 6, probs, 0)
  exact <- exact_quantile_matrix(probs, w, location, scale, 6)
  expect_lte(max(abs(got - exact) / colSums(w / sum(w) * scale)), 1e-6)
})

test_that("the symmetric two-component median is 0", {
  got <- t_quantiles(c(1, 1), matrix(c(-3, 3)), matrix(c(2, 2)), 4, 0.5, 1e-10)
  expect_lte(abs(got), 2e-10)
})

test_that("components 40 scales away are evaluated exactly", {
  df <- 1  # heavy tails: a component 40 scales off still carries weight 0.008
  # The quantile sits exactly 40 scales below the second component.
  p <- 0.5 * 0.5 + 0.5 * stats::pt(-40, df)
  got <- t_quantiles(c(1, 1), matrix(c(0, 40)), matrix(1, 2, 1), df, p, 1e-10)
  expect_equal(got[1, 1], exact_mixture_quantile(p, c(1, 1), c(0, 40), c(1, 1), df),
               tolerance = 1e-8)
  expect_lte(abs(got), 1e-8)

  # The first estimate 0.25 * 160 lies exactly 40 scales above the first one.
  got <- t_quantiles(c(3, 1), matrix(c(0, 160)), matrix(1, 2, 1), df, 0.5, 1e-10)
  expect_equal(got[1, 1], exact_mixture_quantile(0.5, c(3, 1), c(0, 160), c(1, 1), df),
               tolerance = 1e-8)
})

test_that("a far component is evaluated exactly wherever it sits among the others", {
  # Components are taken two at a time: a far one first or second in its
  # pair, or the odd last one, with near ones around it.
  df <- 2
  cases <- list(
    first_of_pair = c(200, 0, 1),
    second_of_pair = c(0, 200, 1),
    odd_last = c(0, 1, 200),
    second_pair = c(0, 1, -0.5, 200, 0.5)
  )
  for (name in names(cases)) {
    location <- cases[[name]]
    w <- seq_along(location)
    scale <- rep(1.5, length(location))
    probs <- c(0.05, 0.5, 0.95)
    got <- t_quantiles(w, matrix(location), matrix(scale), df, probs, 1e-10)
    exact <- vapply(probs, exact_mixture_quantile, numeric(1),
                    w = w, location = location, scale = scale, df = df)
    expect_equal(got[1, ], exact, tolerance = 1e-8, label = name)
  }
})

test_that("the R wrappers hand accepted input to the kernels in their places", {
  states <- list(mean = matrix(1, 3, 2), R = array(0.1, c(3, 3, 2)))
  got <- ets_predictive(states, draw = c(2, 1), alpha = c(0.3, 0.5), beta = c(0.1, 0.2),
                        phi = c(0.9, 0.8), gamma = c(0.2, 0.4), sigma2 = c(1, 3),
                        trend = TRUE, seasonal = TRUE, horizon = 3)
  expect_equal(got, t_components(states$mean, states$R, c(2L, 1L), c(0.3, 0.5),
                                 c(0.1, 0.2), c(0.9, 0.8), c(0.2, 0.4), c(1, 3),
                                 TRUE, TRUE, 3L))
  # Vectors are taken as one mixture.
  expect_equal(qtmix(c(0.1, 0.9), w = c(1, 1), location = c(0, 1), scale = c(1, 2), df = 4),
               exact_quantile_matrix(c(0.1, 0.9), c(1, 1), matrix(c(0, 1)),
                                     matrix(c(1, 2)), 4),
               tolerance = 1e-8)
})
test_that("qtmix keeps the quantiles' spread at locations far beyond the scales", {
  # 2000 components at one location near 2^53, where doubles are whole
  # numbers, with scales of about 2: the nearest double to each exact
  # quantile, which the shape at location 0 gives.
  set.seed(1)
  w <- runif(2000)
  scale <- matrix(runif(2000, 2.04, 2.2))
  probs <- c(0.1, 0.5, 0.9)
  offsets <- exact_quantile_matrix(probs, w, matrix(0, 2000), scale, 50)
  centre <- 2^53 - 401
  expect_identical(qtmix(probs, w, matrix(centre, 2000), scale, 50) - centre,
                   round(offsets))

  # Mixtures of spread-out locations moved far away keep their quantiles to
  # the tolerance plus the spacing of doubles at the new place; unmoved, they
  # are those of the routine without the centring, to the same tolerance, and
  # both are within the accuracy of the routine's tables of the exact ones.
  tol <- 1e-10
  mixtures <- list(
    two_far_apart = list(df = 3, location = c(-30, 30), scale = c(1, 3), w = c(0.3, 0.7)),
    overlapping = list(df = 8, location = rnorm(300), scale = exp(rnorm(300, 0, 0.3)),
                       w = runif(300)),
    wide_scales = list(df = 1.5, location = rnorm(20, 0, 10), scale = 10^runif(20, -2, 2),
                       w = runif(20))
  )
  probs <- c(1e-3, 0.1, 0.5, 0.9, 0.999)
  for (name in names(mixtures)) {
    m <- mixtures[[name]]
    location <- matrix(m$location)
    scale <- matrix(m$scale)
    mean_scale <- sum(m$w / sum(m$w) * m$scale)
    exact <- exact_quantile_matrix(probs, m$w, location, scale, m$df)
    unmoved <- qtmix(probs, m$w, location, scale, m$df, tol)
    expect_lte(max(abs(unmoved - t_quantiles(m$w, location, scale, m$df, probs, tol))),
               2 * tol * mean_scale, label = name)
    expect_lte(max(abs(unmoved - exact)), 1e-8 * mean_scale, label = name)
    for (shift in c(1e6, 2^50, -2^60)) {
      got <- qtmix(probs, m$w, location + shift, scale, m$df, tol) - shift
      spacing <- 2^(floor(log2(abs(shift))) - 52)
      expect_lte(max(abs(got - unmoved)), 2 * tol * mean_scale + 2 * spacing,
                 label = sprintf("%s moved by %g", name, shift))
    }
  }
})

test_that("qtmix refuses probabilities, degrees of freedom and tolerances it cannot solve for", {
  one <- list(w = 1, location = matrix(0), scale = matrix(1), df = 5)
  cases <- list(
    list(list(p = 95), "`p` must hold probabilities between 0 and 1."),
    list(list(p = c(0.5, NaN)), "`p` must hold probabilities between 0 and 1."),
    list(list(p = -0.1), "`p` must hold probabilities between 0 and 1."),
    list(list(p = 0.5, df = 1e-300), "`df` = 1e-300 is too small"),
    list(list(p = 0.1, df = 1e-3), "`df` = 0.001 is too small"),
    list(list(p = 0.5, tol = Inf), "`tol` must be finite and zero or positive."),
    list(list(p = 0.5, tol = NaN), "`tol` must be a single number.")
  )
  for (case in cases) {
    expect_error(do.call(qtmix, modifyList(one, case[[1]])), case[[2]], fixed = TRUE,
                 label = deparse1(case[[1]]))
  }
  # Degrees of freedom small but with finite quantiles are solved.
  expect_equal(qtmix(c(0, 0.1, 0.5, 1), 1, matrix(0), matrix(1), 0.2),
               matrix(c(-Inf, stats::qt(c(0.1, 0.5), 0.2), Inf), 1), tolerance = 1e-8)
})
