# The design of a series with three single gaps by the two routes that
# series_design() chooses between, side by side in one run: the native runs
# between the gaps composed through p x p products (design_over_segments())
# and the complete series' design corrected at the missing values
# (design_with_few_missing()), against the complete series' design, for the
# seasonal structures at periods 4, 12, 24 and 52. Microseconds per draw of
# one thread, the median over rounds that alternate the routes, each round
# timing several calls on 256 draws.
# Run pinned to one core, for example
#   taskset -c 3 Rscript bench/design-gaps.R [ROUNDS]
suppressPackageStartupMessages(library(Quorvial))
args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args) >= 1L) as.integer(args[[1]]) else 5L
quorvial <- asNamespace("Quorvial")
draws <- 256
set.seed(1)
micros <- function(call, reps) {
  used <- system.time(for (i in seq_len(reps)) call())
  (used[["user.self"]] + used[["sys.self"]]) / reps / draws * 1e6
}
rows <- list()
for (period in c(4L, 12L, 24L, 52L)) {
  n <- max(144L, 5L * period)
  complete <- cumsum(stats::rnorm(n)) / 5 + sin(2 * pi * seq_len(n) / period)
  y <- replace(complete, round(n * c(0.2, 0.5, 0.8)), NA)
  for (code in c("ANA", "AAA")) {
    structure <- quorvial$model_structure(code, period)
    params <- cbind(alpha = stats::runif(draws, 0.1, 0.5), beta = stats::runif(draws, 0.01, 0.1),
                    gamma = stats::runif(draws, 0.01, 0.2))[, structure$parameters, drop = FALSE]
    reps <- if (period >= 52L) 3L else 10L
    calls <- list(
      runs = function() quorvial$design_over_segments(y, structure, params, TRUE, "params"),
      correction = function() quorvial$design_with_few_missing(y, structure, params, TRUE,
                                                               "params"),
      complete = function() quorvial$kernel_design(complete, structure, params, TRUE, "params"))
    timings <- replicate(rounds, vapply(calls, micros, 0, reps = reps))
    median <- apply(timings, 1, stats::median)
    rows[[length(rows) + 1L]] <- data.frame(
      structure = code, period = period, n = n, p = structure$state_length,
      runs = median[["runs"]], correction = median[["correction"]],
      complete = median[["complete"]])
  }
}
table <- do.call(rbind, rows)
cat("| structure | period | n | p | runs (us/draw) | correction (us/draw) |",
    "runs / correction | complete (us/draw) |\n")
cat("|---|---:|---:|---:|---:|---:|---:|---:|\n")
cat(sprintf("| %s | %d | %d | %d | %.1f | %.1f | %.2f | %.1f |\n", table$structure, table$period,
            table$n, table$p, table$runs, table$correction, table$runs / table$correction,
            table$complete), sep = "")
