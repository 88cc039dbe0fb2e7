# Fixtures shared by the tests.

# The six model settings: slope off / on / damped, crossed with season off / on.
model_settings <- expand.grid(
  slope = c("none", "plain", "damped"),
  seasonal = c(FALSE, TRUE),
  stringsAsFactors = FALSE
)
model_settings$trend <- model_settings$slope != "none"
model_settings$damped <- model_settings$slope == "damped"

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

# Simulates an additive exponential-smoothing model in plain R.
simulate_ets <- function(n, alpha, beta = 0, phi = 1, gamma = 0, season = NULL,
                         level = 10, slope = 0, sigma = 1) {
  m <- length(season)
  y <- numeric(n)
  for (t in seq_len(n)) {
    seasonal <- if (m) season[(t - 1) %% m + 1] else 0
    error <- stats::rnorm(1, sd = sigma)
    y[t] <- level + phi * slope + seasonal + error
    level <- level + phi * slope + alpha * error
    slope <- phi * slope + beta * error
    if (m) season[(t - 1) %% m + 1] <- seasonal + gamma * error
  }
  y
}

