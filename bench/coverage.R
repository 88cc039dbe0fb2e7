# Coverage of the forecast intervals on simulated ANA series, from the
# shortest series a seasonal model is fitted to (two seasons) to longer ones.
# Prints a markdown table: per period m and length n, the share of the next m
# observations inside the 80% and 95% intervals, with its Monte Carlo
# standard error (from the spread of the per-series coverage, since the
# horizons of one series are dependent).
# Usage: Rscript bench/coverage.R [series per case]
args <- commandArgs(trailingOnly = TRUE)
replicates <- if (length(args) >= 1) as.integer(args[[1]]) else 300L
suppressPackageStartupMessages(library(Quorvial))
source("tests/testthat/helper-models.R")

cases <- list(
  list(m = 4, seasons = 2), list(m = 4, seasons = 4), list(m = 4, seasons = 10),
  list(m = 12, seasons = 2), list(m = 12, seasons = 3), list(m = 12, seasons = 6)
)

run_case <- function(case) {
  m <- case$m
  n <- case$seasons * m
  season <- if (m == 4) c(2, -1, 0.5, -1.5) else 2 * sin(2 * pi * seq_len(m) / m)
  set.seed(20261231 + n)
  inside <- t(replicate(replicates, {
    y <- simulate_ets(n + m, alpha = 0.3, gamma = 0.2, season = season)
    fc <- forecast(bayes_ets(stats::ts(y[seq_len(n)], frequency = m), model = "ANA"),
                   h = m, level = c(80, 95))
    future <- y[n + seq_len(m)]
    colMeans(future >= fc$lower & future <= fc$upper)
  }))
  error <- apply(inside, 2, stats::sd) / sqrt(replicates)
  sprintf("| %d | %d | %.3f (%.3f) | %.3f (%.3f) |", m, n, mean(inside[, 1]), error[1],
          mean(inside[, 2]), error[2])
}

started <- Sys.time()
rows <- parallel::mclapply(cases, run_case, mc.cores = 2L)
cat(sprintf("ANA, alpha 0.3, gamma 0.2, sigma 1; %d series per row; h = m\n\n", replicates))
cat("| m | n | 80% interval | 95% interval |\n|---|---|---|---|\n")
cat(unlist(rows), sep = "\n")
cat(sprintf("\n%.0f s\n", as.numeric(Sys.time() - started, units = "secs")))
