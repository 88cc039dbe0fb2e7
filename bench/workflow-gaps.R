# Time of fits to series with gaps against fits to the same series complete,
# of the package before a change and after it, side by side in one run:
# bayes_ets(y, lambda = NULL) at its defaults otherwise ("auto", every
# additive structure) on
# - log(AirPassengers) complete, with 3 single gaps, with one gap of 16 values
#   (longer than the period) and with every other value missing;
# - Nile complete and with 3 single gaps;
# - a simulated hourly series (period 24, two weeks) complete and with 3
#   single gaps, structure "AAA".
# Each build runs in its own child process, which reports the fastest of
# several timed fits per case in processor seconds (user and system) of its
# one thread; the rounds alternate between the builds and the fastest over
# the rounds is reported, with the ratio of each gapped fit to the complete
# fit of its series.
# Run pinned to one core, for example
#   taskset -c 3 Rscript bench/workflow-gaps.R BEFORE_LIBRARY [ROUNDS]
# where BEFORE_LIBRARY holds the build before the change (see
# bench/workflow.R) and the build after it is the one found first on the
# library path.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1L) stop("usage: Rscript bench/workflow-gaps.R BEFORE_LIBRARY [ROUNDS]")
before_library <- normalizePath(args[[1]])
rounds <- if (length(args) >= 2L) as.integer(args[[2]]) else 3L
after_library <- dirname(find.package("Quorvial"))

child <- '
args <- commandArgs(trailingOnly = TRUE)
library(Quorvial, lib.loc = args[[1]])
air <- log(AirPassengers)
nile <- Nile
set.seed(24)
hourly <- ts(10 + cumsum(rnorm(336, sd = 0.1)) + sin(2 * pi * (1:336) / 24) + rnorm(336, sd = 0.2),
             frequency = 24)
cases <- list(
  air_complete = air,
  air_3_gaps = replace(air, c(30, 70, 110), NA),
  air_gap_of_16 = replace(air, 60:75, NA),
  air_every_other = replace(air, seq(2, 143, 2), NA),
  nile_complete = nile,
  nile_3_gaps = replace(nile, c(20, 50, 80), NA),
  hourly_complete = hourly,
  hourly_3_gaps = replace(hourly, c(70, 170, 270), NA)
)
repeats <- c(air_complete = 5, air_3_gaps = 5, air_gap_of_16 = 5, air_every_other = 2,
             nile_complete = 5, nile_3_gaps = 5, hourly_complete = 2, hourly_3_gaps = 2)
model <- c(hourly_complete = "AAA", hourly_3_gaps = "AAA")
seconds <- vapply(names(cases), function(name) {
  y <- cases[[name]]
  structure <- if (name %in% names(model)) model[[name]] else "auto"
  set.seed(1)
  bayes_ets(y, model = structure, lambda = NULL)
  times <- vapply(seq_len(repeats[[name]]), function(i) {
    set.seed(i)
    used <- system.time(bayes_ets(y, model = structure, lambda = NULL))
    used[["user.self"]] + used[["sys.self"]]
  }, 0)
  min(times)
}, 0)
saveRDS(seconds, args[[2]])
'
script <- tempfile(fileext = ".R")
writeLines(child, script)
rscript <- file.path(R.home("bin"), "Rscript")
measure <- function(library) {
  out <- tempfile(fileext = ".rds")
  status <- system2(rscript, c(shQuote(script), shQuote(library), shQuote(out)))
  if (status != 0) stop("the child for ", library, " failed")
  readRDS(out)
}
builds <- c(before = before_library, after = after_library)
timings <- lapply(seq_len(rounds), function(round) lapply(builds, measure))
fastest <- function(build) apply(do.call(rbind, lapply(timings, `[[`, build)), 2, min)
before <- fastest("before")
after <- fastest("after")
complete <- paste0(sub("_.*", "", names(before)), "_complete")
cat(sprintf("before: %s\nafter: %s\n%d rounds, fastest\n\n", before_library,
            after_library, rounds))
cat("| case | before (s) | after (s) | speed-up | before / complete | after / complete |\n")
cat("|---|---:|---:|---:|---:|---:|\n")
cat(sprintf("| %s | %.4f | %.4f | %.2f | %.2f | %.2f |\n", names(before), before, after,
            before / after, before / before[complete], after / after[complete]), sep = "")
