# Fixtures shared by the tests and the benchmarks (bench/ sources this file).

# The six model settings, one row each, named by model code: slope off / on /
# damped, crossed with season off / on.
model_settings <- data.frame(
  code = c("ANN", "AAN", "AAdN", "ANA", "AAA", "AAdA"),
  slope = rep(c("none", "plain", "damped"), 2),
  trend = rep(c(FALSE, TRUE, TRUE), 2),
  damped = rep(c(FALSE, FALSE, TRUE), 2),
  seasonal = rep(c(FALSE, TRUE), each = 3),
  stringsAsFactors = FALSE
)
rownames(model_settings) <- model_settings$code

setting_label <- function(setting) {
  sprintf("slope %s, %s", setting$slope,
          if (setting$seasonal) "seasonal" else "no season")
}

# Parameter matrix with the columns alpha, beta, phi, gamma that the settings
# call for, drawn inside the usual stable region.
random_params <- function(draws, trend, seasonal, damped) {
  columns <- list(alpha = stats::runif(draws, 0.05, 0.6))
  if (trend) columns$beta <- stats::runif(draws, 0.01, 0.3)
  if (trend && damped) columns$phi <- stats::runif(draws, 0.8, 0.98)
  if (seasonal) columns$gamma <- stats::runif(draws, 0.01, 0.4)
  do.call(cbind, columns)
}

# Converts initial state vectors in next-use order (one column per draw, as
# the design builder's x0) into rows with the seasonal block newest-first, as
# the residual filter takes them.
as_filter_init <- function(x0, trend, seasonal) {
  rows <- t(x0)
  if (seasonal) {
    block <- (2 + trend):nrow(x0)
    rows[, block] <- rows[, rev(block), drop = FALSE]
  }
  rows
}

# The additive recursion for one draw, written out step by step from the
# model equations: initial states `x0` (level, slope, then the season in
# next-use order, rotated at every step, so it shares no indexing with the
# kernels' histories) and smoothing parameters `alpha`, `beta`, `phi`,
# `gamma`. Given observations `y` it filters (the errors are y minus the
# predictions); given `errors` it simulates (y is predictions plus errors).
# Returns the one-step predictions, the errors, the observations and the
# final states in next-use order.
reference_recursion <- function(x0, alpha, beta = 0, phi = 1, gamma = 0,
                                trend = FALSE, seasonal = FALSE, y = NULL,
                                errors = NULL) {
  simulating <- is.null(y)
  n <- if (simulating) length(errors) else length(y)
  if (simulating) y <- numeric(n) else errors <- numeric(n)
  level <- x0[1]
  slope <- if (trend) x0[2] else 0
  season <- if (seasonal) x0[-seq_len(1 + trend)]
  predictions <- numeric(n)
  for (t in seq_len(n)) {
    trend_part <- if (trend) phi * slope else 0
    season_part <- if (seasonal) season[1] else 0
    predictions[t] <- level + trend_part + season_part
    if (simulating) y[t] <- predictions[t] + errors[t]
    else errors[t] <- y[t] - predictions[t]
    level <- level + trend_part + alpha * errors[t]
    slope <- phi * slope + beta * errors[t]
    if (seasonal) season <- c(season[-1], season[1] + gamma * errors[t])
  }
  list(predictions = predictions, errors = errors, y = y,
       states = c(level, if (trend) slope, season))
}

# Simulates an additive exponential-smoothing model with normal errors.
simulate_ets <- function(n, alpha, beta = 0, phi = 1, gamma = 0, season = NULL,
                         level = 10, slope = 0, sigma = 1) {
  reference_recursion(c(level, slope, season), alpha, beta, phi, gamma,
                      trend = TRUE, seasonal = length(season) > 0,
                      errors = stats::rnorm(n, sd = sigma))$y
}

# Evaluates `code` with the package's objects named in the list `values`
# replaced (testthat's local_mocked_bindings() needs testthat 3.1.7). The
# session's tables of the sampler were made by the package's own functions:
# none made before or under the replacements outlives them.
with_package_values <- function(values, code) {
  namespace <- asNamespace("Quorvial")
  old <- mget(names(values), envir = namespace)
  tables <- namespace$halton_tables
  clear_tables <- function() rm(list = ls(tables), envir = tables)
  clear_tables()
  for (name in names(values)) utils::assignInNamespace(name, values[[name]], namespace)
  on.exit({
    for (name in names(old)) utils::assignInNamespace(name, old[[name]], namespace)
    clear_tables()
  })
  code
}

# Evaluates `code` with a package constant set to `value`, as the settings of
# the sampler's memory and of the forecasts are tried at other values.
with_package_value <- function(name, value, code) {
  with_package_values(stats::setNames(list(value), name), code)
}

# One-step predictions of `y` by reference_recursion(), one step at a time:
# at a missing value the error is 0, so the states move by the transition
# alone.
reference_predictions <- function(x0, alpha, beta = 0, phi = 1, gamma = 0,
                                  trend = FALSE, seasonal = FALSE, y) {
  state <- x0
  predictions <- numeric(length(y))
  for (t in seq_along(y)) {
    step <- function(error) {
      reference_recursion(state, alpha, beta, phi, gamma, trend, seasonal, errors = error)
    }
    predictions[t] <- step(0)$predictions
    state <- step(if (is.na(y[t])) 0 else y[t] - predictions[t])$states
  }
  predictions
}

# The model in innovations form, dense: y_t = w' x_{t-1} + e_t and
# x_t = F x_{t-1} + g e_t, state in next-use order (the first seasonal slot is
# the effect of the next observation).
ets_matrices <- function(setting, period, params) {
  trend <- setting$trend
  seasonal <- setting$seasonal
  first_season <- 1 + trend
  p <- first_season + if (seasonal) period else 0
  par <- as.list(params)
  transition <- matrix(0, p, p)
  w <- g <- numeric(p)
  transition[1, 1] <- w[1] <- 1
  g[1] <- par$alpha
  if (trend) {
    phi <- if (setting$damped) par$phi else 1
    transition[1, 2] <- transition[2, 2] <- w[2] <- phi
    g[2] <- par$beta
  }
  if (seasonal) {
    for (k in seq_len(period - 1)) transition[first_season + k, first_season + k + 1] <- 1
    transition[p, first_season + 1] <- w[first_season + 1] <- 1
    g[p] <- par$gamma
  }
  list(transition = transition, w = w, g = g, p = p)
}

# The forecastable region by brute force: D = F - g w' built densely from
# the recursion (level, slope, then the seasonal states newest first), its
# eigenvalues by eigen().
dense_transition <- function(structure, alpha, beta = 0, phi = 1, gamma = 0) {
  trend <- structure$trend
  m <- if (structure$seasonal) structure$period else 0L
  p <- 1L + trend + m
  transition <- matrix(0, p, p)
  transition[1, 1] <- 1
  gain <- c(alpha, if (trend) beta, if (m > 0L) c(gamma, rep(0, m - 1L)))
  reading <- c(1, if (trend) phi, if (m > 0L) c(rep(0, m - 1L), 1))
  if (trend) transition[1:2, 2] <- phi
  if (m > 0L) {
    first <- 2L + trend
    transition[first, p] <- 1
    if (m > 1L) transition[cbind(first + seq_len(m - 1L), first + seq_len(m - 1L) - 1L)] <- 1
  }
  transition - gain %*% t(reading)
}

# The spectral radius of D, the parameters a structure lacks set as it lacks
# them: no slope gain for a fixed drift, no damping for an undamped slope.
spectral_radius <- function(structure, alpha, beta = 0, phi = 1, gamma = 0) {
  if (!"beta" %in% structure$parameters) beta <- 0
  if (!structure$damped) phi <- 1
  transition <- dense_transition(structure, alpha, beta, phi, gamma)
  max(Mod(eigen(transition, only.values = TRUE)$values))
}

# One parameter matrix row in the structure's columns.
params_row <- function(structure, alpha, beta = 0, phi = 1, gamma = 0) {
  values <- c(alpha = alpha, beta = beta, phi = phi, gamma = gamma)
  matrix(values[structure$parameters], 1L, dimnames = list(NULL, structure$parameters))
}
