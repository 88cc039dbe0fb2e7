# The mode search's extra starts on a posterior with several modes against
# the edge of the forecastable region: tsibbledata's vic_elec demand summed to
# hours (the last 48 held out), "AAdA" at period 24, fitted under `SEEDS`
# seeds with `control$prior_draws` (the size the prior stage of 64 draws is
# widened to where the first search ends against the edge) and the number
# of extra starts varied (mode_extra_starts set in the namespace). The table
# gives per variant the log evidence of every seed (the highest mode found
# gives 13265.6-13265.8), how many seeds reach it, and the median kernel
# evaluations of the searches and seconds of the fit.
# Run: taskset -c N Rscript bench/mode-starts.R [SEEDS] with the build under
# test first on the library path. Needs tsibbledata.
args <- commandArgs(trailingOnly = TRUE)
seeds <- if (length(args) >= 1L) as.integer(args[[1]]) else 5L
suppressPackageStartupMessages(library(Quorvial))
elec <- as.data.frame(tsibbledata::vic_elec)
demand <- tapply(elec$Demand, format(elec$Time, "%Y-%m-%d %H", tz = "UTC"), sum)
train <- ts(head(as.numeric(demand), -48), frequency = 24)
namespace <- asNamespace("Quorvial")
shipped_extra_starts <- namespace$mode_extra_starts
set_extra_starts <- function(count) {
  unlockBinding("mode_extra_starts", namespace)
  assign("mode_extra_starts", count, envir = namespace)
  lockBinding("mode_extra_starts", namespace)
}
variants <- expand.grid(extra_starts = c(0L, shipped_extra_starts),
                        prior_draws = c(64L, 128L, 256L))
cat("| prior draws | extra starts | log evidence by seed | seeds at the highest mode |",
    "search evaluations (median) | seconds (median) |\n|---:|---:|---|---:|---:|---:|\n")
for (i in seq_len(nrow(variants))) {
  set_extra_starts(variants$extra_starts[i])
  runs <- lapply(seq_len(seeds), function(seed) {
    set.seed(seed)
    seconds <- system.time(fit <- suppressWarnings(
      bayes_ets(train, model = "AAdA", period = 24,
                control = list(prior_draws = variants$prior_draws[i]))
    ))[["elapsed"]]
    c(evidence = max(fit$log_evidence), evaluations = fit$models$AAdA$mode_evaluations,
      seconds = seconds)
  })
  runs <- simplify2array(runs)
  cat(sprintf("| %d | %d | %s | %d of %d | %.0f | %.2f |\n", variants$prior_draws[i],
              variants$extra_starts[i], paste(sprintf("%.1f", runs["evidence", ]), collapse = ", "),
              sum(runs["evidence", ] > 13265), seeds, stats::median(runs["evaluations", ]),
              stats::median(runs["seconds", ])))
}
set_extra_starts(shipped_extra_starts)
