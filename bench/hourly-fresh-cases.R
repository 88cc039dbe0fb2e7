# Hourly and half-hourly scoring cases that took no part in choosing any
# rule for such data (bench/hourly-cases.R holds the cases rules are tuned
# on): 48 steps ahead from every origin. Sourced after bench/hourly-cases.R
# (its `h`, `seed` and window_case()). Needs the data packages UKgrid and
# fpp2, installed for the benchmarks only.
#
# - UKgrid: Great Britain's national demand (half-hourly, eight origins over
#   2006-2019), the embedded solar generation (half-hourly, zero every night,
#   four origins over 2015-2019) and the embedded wind generation (four
#   origins over 2014-2019), four weeks of history each;
# - fpp2::calls: a bank's calls per five minutes (169 a working day, four
#   origins, ten days of history);
# - tsibbledata::nyc_bikes: the trips of its ten bicycles per hour (small
#   counts, mostly 0; four origins over 2018, five weeks of history);
# - simulated hourly counts (Poisson, a daily and a weekly cycle, means from
#   below 1 to about 40) and multiplicative-looking seasonal series (a daily
#   cycle whose amplitude follows a wandering level, log-normal noise), 8
#   each, five weeks, from seeds no tuning case used.

grid <- UKgrid::UKgrid
grid_series <- function(column, from) {
  values <- grid[[column]]
  values[grid$TIMESTAMP < as.POSIXct(from, tz = "UTC")] <- NA
  values
}
spread_ends <- function(values, history, count) {
  first <- min(which(!is.na(values))) + history
  round(seq(first, length(values) - h, length.out = count))
}

bike_hours <- local({
  # Counted in UTC hours, which neither skip nor repeat at the clock changes.
  starts <- as.POSIXct(tsibbledata::nyc_bikes$start_time)
  attr(starts, "tzone") <- "UTC"
  hours <- seq(trunc(min(starts), "hours"), trunc(max(starts), "hours"), by = "hour")
  labels <- format(hours, "%Y-%m-%d %H", tz = "UTC")
  as.numeric(table(factor(format(starts, "%Y-%m-%d %H", tz = "UTC"), levels = labels)))
})
calls <- as.numeric(fpp2::calls)

simulate_counts <- function(n, index) {
  set.seed(seed + 3000L + index)
  hour <- (seq_len(n) - 1L) %% 24L
  day <- ((seq_len(n) - 1L) %/% 24L) %% 7L
  peak <- stats::runif(1, 6, 20)
  base <- exp(stats::runif(1, log(0.5), log(15)))
  daily <- exp(1.2 * cos(2 * pi * (hour - peak) / 24))
  weekly <- exp(stats::rnorm(7, 0, 0.3))[day + 1L]
  stats::rpois(n, base * daily * weekly)
}
simulate_multiplicative <- function(n, index) {
  set.seed(seed + 4000L + index)
  hour <- (seq_len(n) - 1L) %% 24L
  day <- ((seq_len(n) - 1L) %/% 24L) %% 7L
  level <- 200 * exp(cumsum(stats::rnorm(n, 0, 0.004)))
  amplitude <- stats::runif(1, 0.3, 0.7)
  daily <- 1 + amplitude * sin(2 * pi * (hour + stats::runif(1, 0, 24)) / 24)
  weekly <- exp(stats::rnorm(7, 0, 0.1))[day + 1L]
  level * daily * weekly * exp(stats::rnorm(n, 0, 0.05))
}

fresh_cases <- c(
  lapply(spread_ends(grid$ND, 4L * 336L, 8L), function(end) {
    window_case("UK demand", grid$ND, end, 4L * 336L, 48L)
  }),
  lapply(spread_ends(grid_series("EMBEDDED_SOLAR_GENERATION", "2015-01-01"), 4L * 336L, 4L),
         function(end) {
    window_case("UK solar", grid$EMBEDDED_SOLAR_GENERATION, end, 4L * 336L, 48L)
  }),
  lapply(spread_ends(grid_series("EMBEDDED_WIND_GENERATION", "2014-01-01"), 4L * 336L, 4L),
         function(end) {
    window_case("UK wind", grid$EMBEDDED_WIND_GENERATION, end, 4L * 336L, 48L)
  }),
  lapply(spread_ends(calls, 10L * 169L, 4L), function(end) {
    window_case("calls", calls, end, 10L * 169L, 169L)
  }),
  lapply(spread_ends(bike_hours, 5L * 168L, 4L), function(end) {
    window_case("nyc bikes", bike_hours, end, 5L * 168L, 24L)
  }),
  lapply(seq_len(8), function(i) {
    window_case("counts (simulated)", simulate_counts(5L * 168L + h, i), 5L * 168L,
                5L * 168L, 24L, paste("counts", i))
  }),
  lapply(seq_len(8), function(i) {
    window_case("multiplicative (simulated)", simulate_multiplicative(5L * 168L + h, i),
                5L * 168L, 5L * 168L, 24L, paste("multiplicative", i))
  })
)
