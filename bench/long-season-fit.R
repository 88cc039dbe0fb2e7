# One whole fit and forecast of bench/design.R's long-season series in a
# process of its own: the hourly series at period 168 (n = 1000) or the
# half-hourly one at period 336 (n = 2000), "auto", h = 48, seed 1. With
# `show`, prints the fit's seconds in the process and per structure its
# draws, the kernel evaluations of its mode search and its effective sample
# size (two builds that draw alike show the same draws and evaluations).
# Run: Rscript bench/long-season-fit.R LIBRARY 168|336 [show]; paired, whole
# processes: farm-bench --pin N --vs 'Rscript bench/long-season-fit.R BEFORE 336' --
#   Rscript bench/long-season-fit.R AFTER 336
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(Quorvial, lib.loc = args[[1]]))
case <- args[[2]]
source("bench/long-season-series.R")  # run from the package's root
y <- if (case == "168") ts(hourly_y, frequency = 168) else ts(half_hourly_y, frequency = 336)
set.seed(1)
seconds <- system.time(forecast(fit <- bayes_ets(y), h = 48))[["elapsed"]]
if (identical(args[3], "show")) {
  cat(sprintf("period %s: %.2f s\n", case, seconds))
  print(vapply(fit$models, function(m) {
    c(draws = m$n_draws, evaluations = m$mode_evaluations, ess = m$ess)
  }, numeric(3)))
}
