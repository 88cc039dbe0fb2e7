# The yearly and co2 cases of bench/workflow.R in many short rounds: each
# round runs the build before a change, the build after it and the forecast
# package's ets() in turn, each in its own child process, which times
# `PASSES` passes (after a warm-up) over the 20 yearly series of 28 values
# (bayes_ets() at its defaults plus forecast(h = 6); ets() plus its forecast)
# and over co2 1980-1989 (h = 18), in processor seconds. On a shared machine
# whose speed drifts within seconds, the ratios are taken round by round,
# between children a few seconds apart, and their median over the rounds is
# reported with the fastest and median times.
# Run pinned to one core, for example
#   taskset -c 3 Rscript bench/yearly-rounds.R BEFORE_LIBRARY [ROUNDS] [PASSES]
# with the build after the change first on the library path.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1L) stop("usage: Rscript bench/yearly-rounds.R BEFORE_LIBRARY [ROUNDS] [PASSES]")
before_library <- normalizePath(args[[1]])
rounds <- if (length(args) >= 2L) as.integer(args[[2]]) else 15L
passes <- if (length(args) >= 3L) as.integer(args[[3]]) else 3L
after_library <- dirname(find.package("Quorvial"))
if (!requireNamespace("forecast", quietly = TRUE)) stop("this benchmark needs forecast")

child <- '
args <- commandArgs(trailingOnly = TRUE)
engine <- args[[1]]
passes <- as.integer(args[[3]])
peer <- engine == "peer"
if (!peer) library(Quorvial, lib.loc = engine)
set.seed(42)
yearly <- lapply(1:20, function(i) ts(50 + cumsum(rnorm(28, 0.5)), start = 1990))
co2_window <- window(co2, 1980, c(1989, 12))
run <- function(y, h) {
  if (peer) forecast::forecast(forecast::ets(y), h = h)
  else Quorvial::forecast(bayes_ets(y), h = h)
}
fastest <- function(case) {
  set.seed(1)
  case()
  min(vapply(seq_len(passes), function(i) {
    set.seed(i)
    used <- system.time(case())
    used[["user.self"]] + used[["sys.self"]]
  }, 0))
}
saveRDS(c(yearly_20 = fastest(function() for (y in yearly) run(y, 6)),
          co2 = fastest(function() run(co2_window, 18))), args[[2]])
'
script <- tempfile(fileext = ".R")
writeLines(child, script)
rscript <- file.path(R.home("bin"), "Rscript")
measure <- function(engine) {
  out <- tempfile(fileext = ".rds")
  status <- system2(rscript, c(shQuote(script), shQuote(engine), shQuote(out), passes),
                    stderr = FALSE)
  if (status != 0) stop("the child for ", engine, " failed")
  readRDS(out)
}
engines <- c(before = before_library, after = after_library, peer = "peer")
timings <- lapply(seq_len(rounds), function(round) lapply(engines, measure))
seconds <- function(engine, case) vapply(timings, function(t) t[[engine]][[case]], 0)
cat(sprintf("before: %s\nafter: %s\n%d rounds of before, after and peer in turn, %d passes each\n\n",
            before_library, after_library, rounds, passes))
cat("| case | before, fastest / median (s) | after (s) | ets() (s) | after / ets(), median of rounds (range) | before / ets() | after / before |\n")
cat("|---|---:|---:|---:|---:|---:|---:|\n")
for (case in c("yearly_20", "co2")) {
  before <- seconds("before", case)
  after <- seconds("after", case)
  peer <- seconds("peer", case)
  cat(sprintf("| %s | %.3f / %.3f | %.3f / %.3f | %.3f / %.3f | %.3f (%.2f-%.2f) | %.3f | %.3f |\n",
              case, min(before), stats::median(before), min(after), stats::median(after),
              min(peer), stats::median(peer), stats::median(after / peer),
              min(after / peer), max(after / peer), stats::median(before / peer),
              stats::median(after / before)))
}
