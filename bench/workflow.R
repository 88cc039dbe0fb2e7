# Wall time of a whole forecast: bayes_ets(y, "auto") plus forecast(h = 18)
# against forecast::ets(y) plus its forecast, on monthly series of 10 years.
# Run: Rscript bench/workflow.R
library(Quorvial)
if (!requireNamespace("forecast", quietly = TRUE) ||
    !requireNamespace("bench", quietly = TRUE)) {
  stop("this benchmark needs the forecast and bench packages")
}
series <- list(
  co2 = window(co2, start = c(1980, 1), end = c(1989, 12)),
  ldeaths = window(UKDriverDeaths, start = c(1975, 1), end = c(1984, 12)),
  nottem = window(nottem, start = c(1925, 1), end = c(1934, 12)),
  airpass = window(AirPassengers, start = c(1950, 1), end = c(1959, 12))
)
set.seed(1)
rows <- lapply(names(series), function(name) {
  y <- series[[name]]
  timing <- bench::mark(
    bayes_ets = forecast(bayes_ets(y, "auto"), h = 18),
    ets = forecast::forecast(forecast::ets(y), h = 18),
    iterations = 5, check = FALSE, filter_gc = FALSE
  )
  seconds <- as.numeric(timing$median)
  data.frame(series = name, n = length(y), bayes_ets_s = seconds[1],
             ets_s = seconds[2], ratio = seconds[1] / seconds[2])
})
result <- do.call(rbind, rows)
print(result, digits = 3)
cat(sprintf("\nmedian ratio bayes_ets / ets: %.3f\n", stats::median(result$ratio)))
