# Whole fits at long seasons against forecast::stlf(), and against the
# build before when its library is given:
#
#   taskset -c N Rscript bench/long-season-fits.R [BEFORE_LIBRARY] [ROUNDS]
#
# (from the package root, this build installed first in .libPaths()). Each
# build and the peer run in child processes of their own, taking turns round
# after round (before, this build, stlf, before, ...): a child makes the
# series of bench/design.R, runs one fit (its "first" fit, which fills the
# session's tables) and then three more, timed alone ("warm"); the figures
# are the medians over the rounds of each child's median warm fit, and the
# ratios (to stlf(), and of this build to the one before) are taken round by
# round, within the same round's children.
# `bayes_ets()` at its defaults plus `forecast()`; stlf() on msts(c(24,
# 168)), the weekly series, msts(c(48, 336)) and the daily series. Prints a
# markdown table.
args <- commandArgs(trailingOnly = TRUE)
before_library <- if (length(args) >= 1 && nzchar(args[1])) args[1] else NA
rounds <- if (length(args) >= 2) as.integer(args[2]) else 5L

child_code <- c(readLines("bench/long-season-series.R"), '
fit_series <- long_season_cases()
fit_seconds <- function(case) {
  run <- if (peer) function() forecast::stlf(case$peer, h = case$h)
         else function() Quorvial::forecast(Quorvial::bayes_ets(case$y, model = case$model),
                                            h = case$h)
  timed <- function() system.time({
    set.seed(1)
    run()
  })[["elapsed"]]
  first <- timed()
  c(first, stats::median(vapply(1:3, function(i) timed(), 0)))
}
cat(vapply(fit_series, fit_seconds, numeric(2)))
')
child_seconds <- function(library) {
  child <- tempfile(fileext = ".R")
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               sprintf("peer <- %s", library == "peer"),
               if (library != "peer") {
                 sprintf("suppressPackageStartupMessages(library(Quorvial, lib.loc = '%s'))",
                         normalizePath(library))
               },
               child_code), child)
  out <- scan(text = system2(file.path(R.home("bin"), "Rscript"), child, stdout = TRUE),
              quiet = TRUE)
  matrix(out, 2, dimnames = list(c("first", "warm"), NULL))
}
after_library <- dirname(find.package("Quorvial"))
builds <- c(if (!is.na(before_library)) c(before = before_library), after = after_library,
            peer = "peer")
timings <- lapply(seq_len(rounds), function(round) lapply(builds, child_seconds))
figure <- function(build, row) {
  apply(vapply(timings, function(t) t[[build]][row, ], numeric(4)), 1, stats::median)
}
ratio <- function(build) {
  apply(vapply(timings, function(t) t[[build]]["warm", ] / t$peer["warm", ], numeric(4)), 1,
        stats::median)
}
labels <- c("period 168, n = 1000, h = 48", "period 52, n = 1000, h = 52",
            "period 336, n = 2000, h = 48", "period 365, n = 1095, ANA, h = 10")
# This build's warm fit over the build before's, round by round.
against_before <- if (is.na(before_library)) rep(NA, 4) else {
  apply(vapply(timings, function(t) t$after["warm", ] / t$before["warm", ], numeric(4)), 1,
        stats::median)
}
rows <- unlist(lapply(setdiff(names(builds), "peer"), function(build) {
  sprintf("| %s | %s | %.2f | %.3f | %.3f | %.1fx | %s |", labels, build, figure(build, "first"),
          figure(build, "warm"), figure("peer", "warm"), ratio(build),
          if (build == "after") sprintf("%.2f", against_before) else "")
}))
cat(c(sprintf("%d rounds; before: %s; after: %s", rounds, before_library, after_library), "",
      "| fit | build | first fit (s) | warm fit (s) | stlf (s) | warm / stlf | warm / before |",
      "|---|---|---:|---:|---:|---:|---:|", rows[order(rep(seq_along(labels), length(rows) / 4))]),
    sep = "\n")
