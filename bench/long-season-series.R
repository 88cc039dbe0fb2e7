# The long-season series of bench/design.R, bench/long-season-fits.R and
# bench/long-season-fit.R, from one seed in one order (the half-hourly
# series comes from the random numbers after the weekly one's), and the
# cases those scripts time: the package's series, its horizon and model, and
# the series stlf() takes (msts where two seasons are known).
set.seed(168)
hourly_y <- 100 + 10 * sin(2 * pi * (1:1000) / 24) + 4 * sin(2 * pi * (1:1000) / 168) +
  cumsum(rnorm(1000, 0, 0.3)) + rnorm(1000)
weekly_y <- 10 + cumsum(rnorm(1000, 0, 0.1)) + 2 * sin(2 * pi * (1:1000) / 52) +
  rnorm(1000, 0, 0.5)
half_hourly_y <- 100 + 10 * sin(2 * pi * (1:2000) / 48) + 4 * sin(2 * pi * (1:2000) / 336) +
  cumsum(rnorm(2000, 0, 0.3)) + rnorm(2000)
daily_y <- 20 + cumsum(rnorm(1095, 0, 0.05)) + 3 * sin(2 * pi * (1:1095) / 365) +
  rnorm(1095, 0, 0.3)
long_season_cases <- function() {
  list(list(y = ts(hourly_y, frequency = 168), h = 48, model = "auto",
            peer = forecast::msts(hourly_y, c(24, 168))),
       list(y = ts(weekly_y, frequency = 52), h = 52, model = "auto",
            peer = ts(weekly_y, frequency = 52)),
       list(y = ts(half_hourly_y, frequency = 336), h = 48, model = "auto",
            peer = forecast::msts(half_hourly_y, c(48, 336))),
       list(y = ts(daily_y, frequency = 365), h = 10, model = "ANA",
            peer = ts(daily_y, frequency = 365)))
}
