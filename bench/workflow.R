# Time of whole forecasts, bayes_ets() plus forecast(), of the package before
# a change and after it, side by side in one run, with forecast::ets() plus
# its forecast as the yardstick:
# - the co2 window 1980-1989 (n = 120, "auto", h = 18);
# - 20 yearly series of 28 values ("auto", h = 6), all 20 in turn;
# - three more monthly series of 10 years ("auto", h = 18).
# Each build runs in its own child process, which reports the fastest of five
# timed calls per case, in processor seconds (user and system) of its one
# thread, which other work on a shared machine disturbs less than the wall
# clock; the rounds alternate between the builds so that both see the same
# load, and the medians over the rounds are reported.
# Run: Rscript bench/workflow.R BEFORE_LIBRARY [ROUNDS]
# where BEFORE_LIBRARY holds the build before the change, for example
#   git worktree add /tmp/sbase b3cb50a
#   R CMD INSTALL --no-multiarch -l /tmp/sbaselib /tmp/sbase
# and the build after it is the one found first on the library path.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1L) stop("usage: Rscript bench/workflow.R BEFORE_LIBRARY [ROUNDS]")
before_library <- normalizePath(args[[1]])
rounds <- if (length(args) >= 2L) as.integer(args[[2]]) else 5L
after_library <- dirname(find.package("Quorvial"))
if (!requireNamespace("forecast", quietly = TRUE)) {
  stop("this benchmark needs the forecast package")
}

# The child: times every case with the build in `library` (or forecast::ets
# with "ets"), after a warm-up call, and saves the seconds per case.
child <- '
args <- commandArgs(trailingOnly = TRUE)
engine <- args[[1]]
library(Quorvial, lib.loc = if (engine == "ets") NULL else engine)
set.seed(42)
yearly <- lapply(1:20, function(i) ts(50 + cumsum(rnorm(28, 0.5)), start = 1990))
monthly <- list(
  ldeaths = window(UKDriverDeaths, start = c(1975, 1), end = c(1984, 12)),
  nottem = window(nottem, start = c(1925, 1), end = c(1934, 12)),
  airpass = window(AirPassengers, start = c(1950, 1), end = c(1959, 12))
)
co2_window <- window(co2, 1980, c(1989, 12))
run <- function(y, h) {
  if (engine == "ets") forecast::forecast(forecast::ets(y), h = h)
  else Quorvial::forecast(bayes_ets(y), h = h)
}
cases <- c(list(co2 = function() run(co2_window, 18),
                yearly_20 = function() for (y in yearly) run(y, 6)),
           lapply(monthly, function(y) function() run(y, 18)))
seconds <- vapply(cases, function(case) {
  set.seed(1)
  case()
  times <- vapply(1:5, function(i) {
    used <- system.time(case())
    used[["user.self"]] + used[["sys.self"]]
  }, 0)
  min(times)
}, 0)
saveRDS(seconds, args[[2]])
'
script <- tempfile(fileext = ".R")
writeLines(child, script)
rscript <- file.path(R.home("bin"), "Rscript")
measure <- function(engine) {
  out <- tempfile(fileext = ".rds")
  status <- system2(rscript, c(shQuote(script), shQuote(engine), shQuote(out)))
  if (status != 0) stop("the child for ", engine, " failed")
  readRDS(out)
}
engines <- c(before = before_library, after = after_library, ets = "ets")
timings <- lapply(seq_len(rounds), function(round) lapply(engines, measure))
median_of <- function(engine) {
  apply(do.call(rbind, lapply(timings, `[[`, engine)), 2, stats::median)
}
before <- median_of("before")
after <- median_of("after")
ets <- median_of("ets")
result <- data.frame(case = names(before), before_s = before, after_s = after,
                     speedup = before / after, ets_s = ets,
                     after_over_ets = after / ets, before_over_ets = before / ets,
                     row.names = NULL)
cat(sprintf("before: %s\nafter: %s\n%d rounds, medians\n\n", before_library,
            after_library, rounds))
cat("| case | before (s) | after (s) | speed-up | ets (s) | after / ets | before / ets |\n")
cat("|---|---:|---:|---:|---:|---:|---:|\n")
with(result, cat(sprintf("| %s | %.4f | %.4f | %.2f | %.4f | %.2f | %.2f |\n", case,
                         before_s, after_s, speedup, ets_s, after_over_ets,
                         before_over_ets), sep = ""))
