# How far the correction of a series with few missing values is from its
# floor: fits of log(AirPassengers) (every additive structure) and of a
# simulated hourly series (period 24, two weeks, "AAA") complete, with three
# single gaps, and with three single gaps where design_with_few_missing() is
# replaced by its native calls alone (the complete series' builder run, one
# builder run and one short filter run per missing value, the two filter runs
# over the series and the two products of the final-state routine, without
# the sums in R between them, so that its results are those of the complete
# series and the fit's draws may differ a little from those of the gaps).
# Processor seconds of one thread, the fastest of several fits, rounds
# alternating the three.
# Run pinned to one core, for example
#   taskset -c 3 Rscript bench/design-gaps-floor.R [ROUNDS]
suppressPackageStartupMessages(library(Quorvial))
args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args) >= 1L) as.integer(args[[1]]) else 3L
quorvial <- asNamespace("Quorvial")
correction <- quorvial$design_with_few_missing
natives_alone <- function(y, structure, params, keep_final, args) {
  n <- length(y)
  p <- structure$state_length
  missing <- which(is.na(y))
  k <- length(missing)
  zeros <- replace(y, missing, 0)
  complete <- quorvial$kernel_design(zeros, structure, params, keep_final, args)
  for (t in missing) {
    quorvial$kernel_design(replace(numeric(n), t, 1), structure, params, FALSE, args)
  }
  smoothing <- quorvial$draw_parameters(params, structure)
  quorvial$unit_responses(max(missing[k], n - missing[1]), structure, params, smoothing, args)
  quorvial$kernel_filter(zeros, structure, matrix(0, nrow(params), p), params, TRUE, args)
  draws <- nrow(params)
  quorvial$map_product(array(0, c(p, 2L * k, draws)), array(0, c(2L * k, p, draws)),
                       matrix(0, 2L * k, draws), complete$Xty, args)
  if (keep_final) {
    for (t in missing) quorvial$final_response(structure, params, smoothing, n - t, args)
    quorvial$map_product(array(0, c(p, k, draws)), array(0, c(k, p, draws)),
                         matrix(0, k, draws), complete$final_const, args)
  }
  complete
}
set.seed(24)
hourly <- ts(10 + cumsum(stats::rnorm(336, sd = 0.1)) + sin(2 * pi * (1:336) / 24) +
               stats::rnorm(336, sd = 0.2), frequency = 24)
series <- list(air = list(y = log(AirPassengers), gaps = c(30, 70, 110), model = "auto"),
               hourly = list(y = hourly, gaps = c(70, 170, 270), model = "AAA"))
fastest_fit <- function(y, model, reps = 5L) {
  min(vapply(seq_len(reps), function(i) {
    set.seed(i)
    used <- system.time(bayes_ets(y, model = model, lambda = NULL))
    used[["user.self"]] + used[["sys.self"]]
  }, 0))
}
rows <- list()
for (name in names(series)) {
  case <- series[[name]]
  gapped <- replace(case$y, case$gaps, NA)
  timings <- replicate(rounds, {
    complete <- fastest_fit(case$y, case$model)
    gaps <- fastest_fit(gapped, case$model)
    utils::assignInNamespace("design_with_few_missing", natives_alone, "Quorvial")
    floor <- fastest_fit(gapped, case$model)
    utils::assignInNamespace("design_with_few_missing", correction, "Quorvial")
    c(complete = complete, gaps = gaps, floor = floor)
  })
  best <- apply(timings, 1, min)
  rows[[name]] <- data.frame(case = name, complete = best[["complete"]], gaps = best[["gaps"]],
                             floor = best[["floor"]])
}
table <- do.call(rbind, rows)
cat("| series | complete (s) | 3 gaps (s) | natives alone (s) | gaps / complete |",
    "natives alone / complete |\n")
cat("|---|---:|---:|---:|---:|---:|\n")
cat(sprintf("| %s | %.4f | %.4f | %.4f | %.2f | %.2f |\n", table$case, table$complete,
            table$gaps, table$floor, table$gaps / table$complete, table$floor / table$complete),
    sep = "")
