# The cost of the season check in a fit where it runs: one fit of a window
# of fpp2::calls (period 169, ten working days; the third case of calls in
# bench/hourly-fresh-cases.R), with the check (`on`) or with it switched off
# in this session's copy of the namespace (`off`). Timed from outside, A B
# pairs pinned to one core:
#
#   farm-bench --pin 13 -n 5 --timeout 600 --vs 'Rscript bench/season-check-time.R off' -- \
#     Rscript bench/season-check-time.R on
#
# (from the package root, Quorvial installed; fpp2). Results:
# bench/results/season-check-time.md.
suppressPackageStartupMessages(library(Quorvial))
arm <- commandArgs(trailingOnly = TRUE)[1]
if (is.na(arm) || !arm %in% c("on", "off")) stop("give the arm: on or off")
if (arm == "off") {
  utils::assignInNamespace("season_check", function(fits, log_weights, series) NULL, "Quorvial")
}
calls <- as.numeric(fpp2::calls)
history <- 10L * 169L
ends <- round(seq(history + 1L, length(calls) - 48L, length.out = 4L))
train <- calls[ends[3] - history + seq_len(history)]
set.seed(1)
fit <- bayes_ets(stats::ts(train, frequency = 169))
invisible(forecast(fit, h = 48))
