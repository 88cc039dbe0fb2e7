# The additive exponential-smoothing structures, described once. The layout
# mirrors the one the C++ kernels share: the state vector holds the level,
# then the slope (trend models), then `period` seasonal states (seasonal
# models); parameter matrices hold one draw per row with the columns alpha,
# beta, phi and gamma, each present only when the structure has it.

# One row per structure, in the order "auto" tries them. A model code reads
# error, trend, season: "A" additive, "N" none, "Ad" additive damped, "D" a
# fixed drift (a slope that keeps its initial value: beta = 0, as in simple
# exponential smoothing with drift).
ets_structures <- data.frame(
  code = c("ANN", "AAN", "AAdN", "ANA", "AAA", "AAdA", "ADN", "ADA"),
  trend = c(FALSE, TRUE, TRUE, FALSE, TRUE, TRUE, TRUE, TRUE),
  damped = c(FALSE, FALSE, TRUE, FALSE, FALSE, TRUE, FALSE, FALSE),
  seasonal = c(FALSE, FALSE, FALSE, TRUE, TRUE, TRUE, FALSE, TRUE),
  drift = c(FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, TRUE, TRUE),
  stringsAsFactors = FALSE
)

# The smoothing parameters of a structure, in the kernels' column order. A
# fixed drift has a slope but no beta.
parameter_names <- function(trend, damped, seasonal, drift = FALSE) {
  c("alpha", if (trend && !drift) "beta", if (trend && damped) "phi",
    if (seasonal) "gamma")
}

# The smoothing parameters of every draw (`params`, columns as the
# structure's `parameters`): a vector per parameter, with beta = 0, phi = 1
# and gamma = 0 where the structure has none.
draw_parameters <- function(params, structure) {
  draws <- nrow(params)
  column <- function(name, absent) {
    index <- match(name, structure$parameters)
    if (is.na(index)) rep(absent, draws) else params[, index]
  }
  list(alpha = column("alpha", 0), beta = column("beta", 0), phi = column("phi", 1),
       gamma = column("gamma", 0))
}

# The parameter matrix the kernels take for `params` of a structure: a fixed
# drift is a slope with beta = 0, so it gets a beta column of zeros.
kernel_params <- function(params, structure) {
  if (!structure$drift) return(params)
  smoothing <- draw_parameters(params, structure)
  cbind(alpha = smoothing$alpha, beta = smoothing$beta,
        gamma = if (structure$seasonal) smoothing$gamma)
}

# In double precision: a period near the integer limit must not overflow.
state_length <- function(trend, seasonal, period) {
  1 + trend + if (seasonal) period else 0
}

# Shortest series a structure is fitted to: two observations more than it has
# level and trend smoothing parameters (a fixed drift counting as one, since
# its slope is fitted all the same), and two full seasons for a season. In
# double precision, as the state length.
minimum_length <- function(trend, damped, seasonal, period) {
  base <- 3 + trend + (trend && damped)
  if (seasonal) max(base, 2 * period) else base
}

# Observed values a structure needs: one more than the directions of its
# initial states that the data determine (fitted_state_dims()), so that the
# error variance keeps a degree of freedom.
needed_observations <- function(structure) {
  fitted_state_dims(structure) + 1
}

# The period handed to the kernels. Without a season it is never read, so
# whatever was given is not passed on.
kernel_period <- function(seasonal, period) {
  if (seasonal) as.integer(period) else 0L
}

# Frequency group of seasonal periods, the unit that default priors and
# calibrations are learned for: 1 yearly, 4 quarterly, 12 monthly, any other
# period "other".
frequency_group <- function(period) {
  groups <- c("1" = "yearly", "4" = "quarterly", "12" = "monthly")
  out <- unname(groups[as.character(period)])
  ifelse(is.na(out), "other", out)
}

# Everything the R layer needs to know about one structure fitted with a
# given period: the settings the kernels take and what follows from them.
# Made once per session for each code and period (its type too: the period
# is kept as given), since every fit asks for its structures again.
model_structure <- function(code, period) {
  key <- paste(code, typeof(period), period)
  structure <- known_structures[[key]]
  if (!is.null(structure)) return(structure)
  # Columns indexed, not the data frame's rows: a row of a data frame costs
  # more than the rest of the structure.
  row <- match(code, ets_structures$code)
  structure <- settings_structure(ets_structures$trend[row], ets_structures$seasonal[row],
                                  ets_structures$damped[row], period, ets_structures$drift[row])
  known_structures[[key]] <- structure
  structure
}

known_structures <- new.env(parent = emptyenv())

# The same from the settings the kernels take (damping is read only with a
# slope, the period only with a season), and whether the slope is a fixed
# drift (read only with an undamped slope).
settings_structure <- function(trend, seasonal, damped, period, drift = FALSE) {
  damped <- trend && damped
  drift <- trend && !damped && drift
  list(code = paste0("A", if (damped) "Ad" else if (drift) "D" else if (trend) "A" else "N",
                     if (seasonal) "A" else "N"),
       trend = trend, damped = damped, seasonal = seasonal, drift = drift, period = period,
       parameters = parameter_names(trend, damped, seasonal, drift),
       state_length = state_length(trend, seasonal, period),
       minimum_length = minimum_length(trend, damped, seasonal, period))
}

# The seasonal period of a frequency: rounded to a whole number, and 1 (no
# season) below 1, for observations more than a natural cycle apart.
frequency_period <- function(frequency) {
  max(1, round(frequency))
}

# The seasonal period of a series: the one given, else its frequency's.
series_period <- function(series, period = NULL) {
  if (is.null(period)) frequency_period(stats::frequency(series)) else period
}

# The default horizon: two seasons when a seasonal structure is fitted, 10
# steps otherwise (a number, which the horizon's checks then take).
default_horizon <- function(period, seasonal) {
  if (seasonal) 2 * period else 10
}

# The structures to fit to a series of `n` values, `observed` of them not
# missing: for "auto" every structure that the period, the length and the
# observed values support, otherwise the ones asked for (each refused with a
# reason when the series cannot carry it).
choose_structures <- function(model, n, period, observed = n) {
  check_model_codes(model)
  carried <- function(s) n >= s$minimum_length && observed >= needed_observations(s)
  if (identical(model, "auto")) {
    codes <- ets_structures$code[period > 1L | !ets_structures$seasonal]
    structures <- lapply(codes, model_structure, period = period)
    return(Filter(carried, structures))
  }
  lapply(unique(model), function(code) {
    structure <- model_structure(code, period)
    label <- paste0(code, if (structure$seasonal) sprintf(" with period %d", period))
    if (structure$seasonal && period < 2L) {
      stop_problem(sprintf("model %s needs a seasonal period above 1, not %d.", code, period))
    }
    if (n < structure$minimum_length) {
      stop_problem(sprintf("the series has %d observations; model %s needs at least %.0f.",
                           n, label, structure$minimum_length))
    }
    if (observed < needed_observations(structure)) {
      stop_problem(sprintf(paste("the series has %d observed values; model %s needs at",
                                 "least %.0f for its initial states and the error variance."),
                           observed, label, needed_observations(structure)))
    }
    structure
  })
}
