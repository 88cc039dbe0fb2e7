# A third collection of hourly and half-hourly scoring cases, from sources
# neither bench/hourly-cases.R (the tuning cases) nor
# bench/hourly-fresh-cases.R used, for rules those two suggested: 48 steps
# ahead from every origin. Sourced after bench/hourly-cases.R (its `h`,
# `seed` and window_case()). Needs the data packages UKgrid and tsibbledata,
# installed for the benchmarks only.
#
# - UKgrid, columns and years no earlier case used: England and Wales demand
#   (half-hourly, five origins over 2006-2019 placed between those of the
#   national demand), the transmission system demand (three origins, likewise
#   between), the embedded solar generation of 2011-2014 (zero every night;
#   the earlier cases start in 2015) and the embedded wind generation of
#   2009-2013 (the earlier cases start in 2014); four weeks of history each;
# - tsibbledata::vic_elec's temperatures (half-hourly; its demand is a tuning
#   case), four origins, four weeks of history;
# - simulated series of shapes and seeds no earlier case used, five weeks of
#   hourly history or four of half-hourly: sunlight-like half-hourly series
#   (0 every night, a daytime bell whose height follows cloudy and clear
#   spells), intermittent counts of opening hours (0 outside them, small
#   Poisson counts inside), intraday counts every 15 minutes of a working
#   day (period 40, ten days of history) whose level wanders, and additive
#   hourly series with a daily and a weekly cycle and a slow trend.

grid <- UKgrid::UKgrid
# `count` origins of `values` within the years `from` to `to` (inclusive),
# `history` values after the first observation there, placed at the middles
# of the equal stretches that spread_ends() would put their ends at when
# `offset` is 0.5.
grid_ends <- function(values, from, to, history, count, offset = 0.5) {
  inside <- which(grid$TIMESTAMP >= as.POSIXct(paste0(from, "-01-01"), tz = "UTC") &
                    grid$TIMESTAMP < as.POSIXct(paste0(to + 1, "-01-01"), tz = "UTC") &
                    !is.na(values))
  first <- min(inside) + history
  last <- max(inside) - h
  step <- (last - first) / count
  round(first + step * (seq_len(count) - 1 + offset))
}

# Ends moved on, a window at a time, until no window overlaps one of the
# national demand's cases in bench/hourly-fresh-cases.R (the same origins
# spread_ends() gives there), whose demand these columns share.
national_ends <- round(seq(min(which(!is.na(grid$ND))) + 4L * 336L, nrow(grid) - h,
                           length.out = 8L))
clear_of_national <- function(ends, history) {
  window <- history + h
  vapply(ends, function(end) {
    while (any(abs(end - national_ends) < window)) end <- end + window
    end
  }, 0)
}

temperature <- tsibbledata::vic_elec$Temperature

simulate_sunlight <- function(n, index) {
  set.seed(seed + 5000L + index)
  slot <- (seq_len(n) - 1L) %% 48L
  day <- (seq_len(n) - 1L) %/% 48L
  length_of_day <- stats::runif(1, 14, 32)
  noon <- 24 + stats::runif(1, -2, 2)
  bell <- pmax(0, cos(pi * (slot - noon) / length_of_day))^1.5
  # Cloudy and clear spells: a persistent share of the clear-sky output.
  spells <- stats::plogis(stats::filter(stats::rnorm(max(day) + 1L, 0, 1.2), 0.6,
                                        method = "recursive"))
  peak <- stats::runif(1, 500, 3000)
  noise <- exp(stats::rnorm(n, 0, 0.1))
  round(peak * (0.3 + 0.7 * spells[day + 1L]) * bell * noise)
}
simulate_opening_hours <- function(n, index) {
  set.seed(seed + 6000L + index)
  hour <- (seq_len(n) - 1L) %% 24L
  day <- ((seq_len(n) - 1L) %/% 24L) %% 7L
  opens <- sample(7:10, 1)
  closes <- opens + sample(8:11, 1)
  open <- hour >= opens & hour < closes & day != 6L
  midday <- (opens + closes) / 2
  rate <- stats::runif(1, 0.5, 6) * exp(-((hour - midday) / 4)^2) *
    exp(stats::rnorm(7, 0, 0.25))[day + 1L]
  ifelse(open, stats::rpois(n, rate), 0)
}
simulate_intraday <- function(n, index) {
  set.seed(seed + 7000L + index)
  slot <- (seq_len(n) - 1L) %% 40L
  profile <- 1 + 0.6 * sin(pi * slot / 40) + 0.3 * sin(3 * pi * slot / 40 + stats::runif(1, 0, pi))
  level <- stats::runif(1, 20, 120) * exp(cumsum(stats::rnorm(n, 0, 0.01)))
  stats::rpois(n, level * profile)
}
simulate_trend_weekly <- function(n, index) {
  set.seed(seed + 8000L + index)
  hour <- (seq_len(n) - 1L) %% 24L
  day <- ((seq_len(n) - 1L) %/% 24L) %% 7L
  daily <- stats::runif(1, 2, 8) * sin(2 * pi * (hour + stats::runif(1, 0, 24)) / 24)
  weekly <- stats::rnorm(7, 0, 1.5)[day + 1L]
  trend <- stats::runif(1, -0.01, 0.01) * seq_len(n)
  level <- 50 + cumsum(stats::rnorm(n, 0, 0.08))
  level + trend + daily + weekly + stats::rnorm(n, 0, 0.8)
}

four_weeks <- 4L * 336L
fresh2_cases <- c(
  lapply(clear_of_national(grid_ends(grid$ENGLAND_WALES_DEMAND, 2006, 2019, four_weeks, 5L),
                           four_weeks), function(end) {
    window_case("E&W demand", grid$ENGLAND_WALES_DEMAND, end, four_weeks, 48L)
  }),
  lapply(clear_of_national(grid_ends(grid$TSD, 2006, 2019, four_weeks, 3L, 0.25), four_weeks),
         function(end) {
    window_case("UK transmission demand", grid$TSD, end, four_weeks, 48L)
  }),
  lapply(grid_ends(grid$EMBEDDED_SOLAR_GENERATION, 2011, 2014, four_weeks, 5L), function(end) {
    window_case("UK solar 2011-14", grid$EMBEDDED_SOLAR_GENERATION, end, four_weeks, 48L)
  }),
  lapply(grid_ends(grid$EMBEDDED_WIND_GENERATION, 2009, 2013, four_weeks, 4L), function(end) {
    window_case("UK wind 2009-13", grid$EMBEDDED_WIND_GENERATION, end, four_weeks, 48L)
  }),
  lapply(round(seq(four_weeks + 1000, length(temperature) - h - 1000, length.out = 4)),
         function(end) {
    window_case("vic temperature", temperature, end, four_weeks, 48L)
  }),
  lapply(seq_len(6), function(i) {
    window_case("sunlight (simulated)", simulate_sunlight(four_weeks + h, i), four_weeks,
                four_weeks, 48L, paste("sunlight", i))
  }),
  lapply(seq_len(5), function(i) {
    window_case("opening hours (simulated)", simulate_opening_hours(5L * 168L + h, i),
                5L * 168L, 5L * 168L, 24L, paste("opening hours", i))
  }),
  lapply(seq_len(4), function(i) {
    window_case("intraday counts (simulated)", simulate_intraday(10L * 40L + h, i),
                10L * 40L, 10L * 40L, 40L, paste("intraday", i))
  }),
  lapply(seq_len(4), function(i) {
    window_case("trend and week (simulated)", simulate_trend_weekly(5L * 168L + h, i),
                5L * 168L, 5L * 168L, 24L, paste("trend week", i))
  })
)
