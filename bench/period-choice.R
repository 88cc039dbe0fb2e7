# The choice between the day and the week (the period left to bayes_ets())
# on the hourly and half-hourly cases of bench/hourly-cases.R (or, with
# `fresh`, those of bench/hourly-fresh-cases.R, which no rule was tuned on), as
# bench/accuracy-hourly.R's `periods` arm fits them (the same seeds): per
# case the period chosen, the lead of the long period's hold-out log density
# over the short one's with its Monte Carlo standard error (where the build
# reports it), and the MASE of the forecast (scaled by the in-sample seasonal
# naive error of the short period).
# Run: Rscript bench/period-choice.R LIBRARY OUT.rds [fresh], once per build (the
# builds' tables side by side: Rscript bench/period-choice.R --table A.rds B.rds).
# Needs forecast, tsibbledata and tsibble (and for `fresh`, UKgrid and fpp2).
args <- commandArgs(trailingOnly = TRUE)
if (identical(args[1], "--table")) {
  runs <- lapply(args[-1], readRDS)
  cat("| case | ", paste(sprintf("%s: period, lead (se), MASE", basename(args[-1])),
                        collapse = " | "), " |\n|---|", strrep("---|", length(runs)), "\n", sep = "")
  for (i in seq_along(runs[[1]])) {
    cells <- vapply(runs, function(run) {
      r <- run[[i]]
      sprintf("%d, %s, %.3f", r$period,
              if (is.na(r$lead)) "-" else sprintf("%.2f (%s)", r$lead,
                                                  if (is.na(r$se)) "-" else sprintf("%.2f", r$se)),
              r$mase)
    }, "")
    cat(sprintf("| %s | %s |\n", runs[[1]][[i]]$case, paste(cells, collapse = " | ")))
  }
  for (k in seq_along(runs)) {
    cat(sprintf("\n%s: the long period in %d of %d cases, mean MASE %.4f", basename(args[-1][k]),
                sum(vapply(runs[[k]], function(r) r$period > 48, NA)), length(runs[[k]]),
                mean(vapply(runs[[k]], `[[`, 0, "mase"))))
  }
  cat("\n")
  quit(save = "no")
}
suppressPackageStartupMessages(library(Quorvial, lib.loc = args[[1]]))
source("bench/competition.R")
source("bench/hourly-cases.R")
if (identical(args[3], "fresh")) {
  source("bench/hourly-fresh-cases.R")
  cases <- fresh_cases
}
out <- lapply(seq_along(cases), function(i) {
  case <- cases[[i]]
  x <- stats::ts(case$train, frequency = case$period)
  set.seed(seed + i)
  fit <- suppressWarnings(bayes_ets(x))
  check <- fit$period_check
  fc <- forecast(fit, h = h)
  scale <- mean(abs(diff(case$train, lag = case$period)), na.rm = TRUE)
  list(case = case$source, period = fit$period,
       lead = if (is.null(check)) NA else check$log_density[2] - check$log_density[1],
       se = if (is.null(check$log_density_se)) NA else sqrt(sum(check$log_density_se^2)),
       mase = mean(abs(case$actual - as.numeric(fc$mean)), na.rm = TRUE) / scale)
})
saveRDS(out, args[[2]])
