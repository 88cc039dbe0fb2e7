# Long series whose posterior is far narrower than the prior: does every
# structure reach its effective sample size (or say that it did not), and do
# the forecasts agree across seeds? For each series, the last 48 values are
# held out, and the build before a change and the build after it fit the rest
# at their defaults under `SEEDS` seeds; the table gives per build and seed the
# structures' effective sample sizes against their targets, the log evidence,
# alpha's 95% interval, the hold-out MASE (scaled by the in-sample seasonal
# naive error, lag 24) and the spread across seeds of the 2.5%, 50% and 97.5%
# forecast quantiles, in % of their mean 95% half-width.
# Series: tsibbledata's vic_elec demand summed to hours, and one full-length
# pedestrian sensor of tsibble's pedestrian (Southern Cross Station, hourly
# counts, the few missing hours interpolated).
# Run: Rscript bench/long-series.R BEFORE_LIBRARY [SEEDS] [PERIOD]
# with the build after the change first on the library path; PERIOD fits that
# season alone instead of choosing between the day and the week. Needs
# tsibbledata and tsibble.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1L) stop("usage: Rscript bench/long-series.R BEFORE_LIBRARY [SEEDS] [PERIOD]")
before_library <- normalizePath(args[[1]])
seeds <- if (length(args) >= 2L) as.integer(args[[2]]) else 3L
period <- if (length(args) >= 3L) as.integer(args[[3]]) else NA_integer_
after_library <- dirname(find.package("Quorvial"))
if (!requireNamespace("tsibbledata", quietly = TRUE)) stop("this benchmark needs tsibbledata")

child <- '
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(Quorvial, lib.loc = args[[1]]))
seeds <- as.integer(args[[3]])
period <- if (args[[4]] == "chosen") NULL else as.integer(args[[4]])
elec <- as.data.frame(tsibbledata::vic_elec)
demand <- tapply(elec$Demand, format(elec$Time, "%Y-%m-%d %H", tz = "UTC"), sum)
walk <- as.data.frame(tsibble::pedestrian)
walk <- walk[walk$Sensor == "Southern Cross Station", ]
hours <- seq(min(walk$Date_Time), max(walk$Date_Time), by = "hour")
counts <- walk$Count[match(hours, walk$Date_Time)]
# The few missing hours (clock changes, outages) filled by linear
# interpolation: a series with gaps takes the slow route of the design for gaps.
counts <- stats::approx(seq_along(counts), counts, seq_along(counts))$y
series <- list(vic_elec = as.numeric(demand), pedestrian = as.numeric(counts))
h <- 48
out <- lapply(series, function(y) {
  train <- ts(head(y, -h), frequency = 24)
  test <- tail(y, h)
  scale <- mean(abs(diff(as.numeric(train), lag = 24)), na.rm = TRUE)
  lapply(seq_len(seeds), function(seed) {
    set.seed(seed)
    warned <- character()
    seconds <- system.time(fit <- withCallingHandlers(
      bayes_ets(train, period = period),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      }
    ))[["elapsed"]]
    fc <- forecast(fit, h = h)
    s <- summary(fit)
    alpha <- s$parameters[s$parameters$parameter == "alpha", ]
    target <- vapply(fit$models, function(m) if (is.null(m$ess_target)) NA else m$ess_target, 0)
    list(n = length(train), seconds = seconds, models = s$models, target = target,
         alpha = alpha[which.max(s$models$weight), c("lower", "upper")],
         log_evidence = max(fit$log_evidence), warned = length(warned) > 0,
         mase = mean(abs(test - as.numeric(fc$mean)), na.rm = TRUE) / scale,
         quantiles = quantile(fc, c(0.025, 0.5, 0.975)))
  })
})
saveRDS(out, args[[2]])
'
script <- tempfile(fileext = ".R")
writeLines(child, script)
rscript <- file.path(R.home("bin"), "Rscript")
run_child <- function(library) {
  out <- tempfile(fileext = ".rds")
  status <- system2(rscript, c(shQuote(script), shQuote(library), shQuote(out), seeds,
                              if (is.na(period)) "chosen" else period))
  if (status != 0) stop("the child for ", library, " failed")
  readRDS(out)
}
builds <- c(before = before_library, after = after_library)
results <- lapply(builds, run_child)

cat(sprintf("before: %s\nafter: %s\n%d seeds, last 48 values held out, %s\n\n", before_library,
            after_library, seeds,
            if (is.na(period)) "the period chosen" else sprintf("period %d alone", period)))
cat("| series | n | build | seed | seconds | structures: ess / target (draws) | warned |",
    "log evidence | alpha 95% | MASE |\n|---|---:|---|---:|---:|---|---|---:|---|---:|\n")
for (build in names(results)) {
  for (name in names(results[[build]])) {
    for (seed in seq_along(results[[build]][[name]])) {
      r <- results[[build]][[name]][[seed]]
      m <- r$models
      target <- if (is.null(r$target)) rep(NA, nrow(m)) else r$target[m$model]
      structures <- paste(sprintf("%s %.1f / %s (%d)", m$model, m$ess,
                                  ifelse(is.na(target), "?", sprintf("%.0f", target)), m$draws),
                          collapse = ", ")
      cat(sprintf("| %s | %d | %s | %d | %.1f | %s | %s | %.1f | %.4f-%.4f | %.3f |\n", name, r$n,
                  build, seed, r$seconds, structures, if (r$warned) "yes" else "no",
                  r$log_evidence, r$alpha$lower, r$alpha$upper, r$mase))
    }
  }
}
cat("\nSpread across seeds of the forecast quantiles (largest minus smallest over the seeds,",
    "root mean square over quantiles and horizons), % of the mean 95% half-width\n\n")
cat("| series | before | after |\n|---|---:|---:|\n")
for (name in names(results$after)) {
  spread <- vapply(results, function(build) {
    q <- simplify2array(lapply(build[[name]], `[[`, "quantiles"))
    half <- apply((q[, 3, , drop = FALSE] - q[, 1, , drop = FALSE]) / 2, 1, mean)
    range <- apply(q, c(1, 2), function(v) diff(range(v)))
    # A horizon whose interval is a point (a count's point mass at 0 holding
    # more than 97.5%) adds nothing where every seed gives that point.
    100 * sqrt(mean(ifelse(range == 0, 0, range / half)^2))
  }, 0)
  cat(sprintf("| %s | %.1f | %.1f |\n", name, spread[["before"]], spread[["after"]]))
}
