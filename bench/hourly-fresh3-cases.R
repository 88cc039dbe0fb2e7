# A fourth collection of hourly and half-hourly scoring cases, for rules
# that the three before it suggested: windows of data and simulation seeds
# that no case of bench/hourly-cases.R, bench/hourly-fresh-cases.R or
# bench/hourly-fresh2-cases.R used, 48 steps ahead from every origin.
# Sourced after those three (their `h`, `seed`, window_case(), grid_ends()
# and the origins they used). Needs UKgrid and tsibbledata, installed for the
# benchmarks only.
#
# - UKgrid: the national demand as the I014 metering counts it (a column no
#   case used; four origins over 2006-2019, no window overlapping a demand
#   case before), the embedded solar generation in windows of 2015-2019
#   between those of the earlier cases, the embedded wind generation of 2008;
#   four weeks of history each;
# - vic_elec's temperatures in windows between those of the third
#   collection;
# - simulated series from new seeds: the third collection's sunlight-like and
#   opening-hours shapes, intraday counts whose level wanders far within a
#   day (where the evidence tends to leave the season out), temperature-like
#   half-hours (a daily cycle on top of persistent weather anomalies), and
#   hourly series with a trend and a weekly cycle.

# Ends moved on, a window at a time, until no window overlaps any of `taken`.
clear_of <- function(ends, taken, history) {
  window <- history + h
  vapply(ends, function(end) {
    while (any(abs(end - taken) < window)) end <- end + window
    end
  }, 0)
}
ends_of <- function(collection, names) {
  vapply(Filter(function(case) case$case %in% names, collection), `[[`, 0, "end")
}
demand_taken <- c(ends_of(fresh_cases, "UK demand"),
                  ends_of(fresh2_cases, c("E&W demand", "UK transmission demand")))
solar_taken <- c(ends_of(fresh_cases, "UK solar"), ends_of(fresh2_cases, "UK solar 2011-14"))
temperature_taken <- ends_of(fresh2_cases, "vic temperature")

simulate_wandering_intraday <- function(n, index) {
  set.seed(seed + 9000L + index)
  slot <- (seq_len(n) - 1L) %% 60L
  profile <- stats::runif(1, 5, 15) * sin(pi * slot / 60)
  level <- 50 + cumsum(stats::rnorm(n, 0, stats::runif(1, 0.5, 1.2)))
  level + profile + stats::rnorm(n, 0, 0.3)
}
simulate_temperature <- function(n, index) {
  set.seed(seed + 10000L + index)
  slot <- (seq_len(n) - 1L) %% 48L
  cycle <- stats::runif(1, 3, 8) * cos(2 * pi * (slot - 30) / 48)
  anomaly <- stats::filter(stats::rnorm(n, 0, 0.25), 0.995, method = "recursive")
  15 + cycle + anomaly + stats::rnorm(n, 0, 0.3)
}

four_weeks <- 4L * 336L
fresh3_cases <- c(
  lapply(clear_of(grid_ends(grid$I014_ND, 2006, 2019, four_weeks, 4L, 0.75), demand_taken,
                  four_weeks), function(end) {
    window_case("UK demand (I014)", grid$I014_ND, end, four_weeks, 48L)
  }),
  lapply(clear_of(grid_ends(grid$EMBEDDED_SOLAR_GENERATION, 2015, 2019, four_weeks, 4L),
                  solar_taken, four_weeks), function(end) {
    window_case("UK solar 2015-19", grid$EMBEDDED_SOLAR_GENERATION, end, four_weeks, 48L)
  }),
  lapply(grid_ends(grid$EMBEDDED_WIND_GENERATION, 2008, 2008, four_weeks, 3L), function(end) {
    window_case("UK wind 2008", grid$EMBEDDED_WIND_GENERATION, end, four_weeks, 48L)
  }),
  lapply(clear_of(round(seq(four_weeks + 9000, length(temperature) - h - 9000, length.out = 4)),
                  temperature_taken, four_weeks), function(end) {
    window_case("vic temperature (other windows)", temperature, end, four_weeks, 48L)
  }),
  lapply(seq_len(5), function(i) {
    window_case("sunlight (simulated)", simulate_sunlight(four_weeks + h, 100L + i), four_weeks,
                four_weeks, 48L, paste("sunlight", 100L + i))
  }),
  lapply(seq_len(5), function(i) {
    window_case("opening hours (simulated)", simulate_opening_hours(5L * 168L + h, 100L + i),
                5L * 168L, 5L * 168L, 24L, paste("opening hours", 100L + i))
  }),
  lapply(seq_len(5), function(i) {
    window_case("wandering intraday (simulated)", simulate_wandering_intraday(8L * 60L + h, i),
                8L * 60L, 8L * 60L, 60L, paste("wandering intraday", i))
  }),
  lapply(seq_len(5), function(i) {
    window_case("temperature-like (simulated)", simulate_temperature(four_weeks + h, i),
                four_weeks, four_weeks, 48L, paste("temperature-like", i))
  }),
  lapply(seq_len(3), function(i) {
    window_case("trend and week (simulated)", simulate_trend_weekly(5L * 168L + h, 100L + i),
                5L * 168L, 5L * 168L, 24L, paste("trend week", 100L + i))
  })
)
