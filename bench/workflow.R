# Time of whole forecasts, bayes_ets() plus forecast(), of the package before
# a change and after it, side by side in one run, with the forecast package's
# fits plus their forecasts as the yardsticks:
# - 20 yearly series of 28 values ("auto", h = 6), all 20 in turn, against
#   forecast::ets();
# - the co2 window 1980-1989 (n = 120, "auto", h = 18), against ets();
# - three more monthly series of 10 years ("auto", h = 18), against ets();
# - a weekly series, period 52, n = 1000 ("auto", h = 52), against
#   forecast::stlf();
# - a daily series, period 365, n = 1095 ("ANA", h = 10);
# - bayes_ets_many() at its defaults (the prior learned from the collection)
#   on 100 M1 monthly series (h = 18), against single fits and forecasts of
#   the same series at bayes_ets()'s defaults, one after another.
# Each build runs in its own child process, which reports the fastest of
# several timed calls per case (five for the short cases, one for the daily
# series and the collection), in processor seconds (user and system) of its
# one thread, which other work on a shared machine disturbs less than the
# wall clock; the rounds alternate between the builds so that both see the
# same load, and the fastest over the rounds is reported.
# Run pinned to one core, for example
#   taskset -c 3 Rscript bench/workflow.R BEFORE_LIBRARY [ROUNDS]
# where BEFORE_LIBRARY holds the build before the change, for example
#   git worktree add /tmp/sbase d5dc6a0
#   R CMD INSTALL --no-multiarch -l /tmp/sbaselib /tmp/sbase
# and the build after it is the one found first on the library path.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1L) stop("usage: Rscript bench/workflow.R BEFORE_LIBRARY [ROUNDS]")
before_library <- normalizePath(args[[1]])
rounds <- if (length(args) >= 2L) as.integer(args[[2]]) else 3L
after_library <- dirname(find.package("Quorvial"))
for (package in c("forecast", "Mcomp")) {
  if (!requireNamespace(package, quietly = TRUE)) stop("this benchmark needs ", package)
}

# The child: times every case with the build in `library` (or the forecast
# package's peers with "peer"), after a warm-up call, and saves the seconds
# per case.
child <- '
args <- commandArgs(trailingOnly = TRUE)
engine <- args[[1]]
peer <- engine == "peer"
if (!peer) library(Quorvial, lib.loc = engine)
set.seed(42)
yearly <- lapply(1:20, function(i) ts(50 + cumsum(rnorm(28, 0.5)), start = 1990))
monthly <- list(
  ldeaths = window(UKDriverDeaths, start = c(1975, 1), end = c(1984, 12)),
  nottem = window(nottem, start = c(1925, 1), end = c(1934, 12)),
  airpass = window(AirPassengers, start = c(1950, 1), end = c(1959, 12))
)
co2_window <- window(co2, 1980, c(1989, 12))
weekly <- ts(10 + cumsum(rnorm(1000, 0, 0.1)) + 2 * sin(2 * pi * (1:1000) / 52) +
               rnorm(1000, 0, 0.5), frequency = 52)
daily <- ts(20 + cumsum(rnorm(1095, 0, 0.05)) + 3 * sin(2 * pi * (1:1095) / 365) +
              rnorm(1095, 0, 0.3), frequency = 365)
m1 <- Filter(function(s) frequency(s$x) == 12, Mcomp::M1)
m1_monthly <- lapply(m1[round(seq(1, length(m1), length.out = 100))], `[[`, "x")
run <- function(y, h, model = "auto") {
  if (peer) forecast::forecast(forecast::ets(y), h = h)
  else Quorvial::forecast(bayes_ets(y, model = model), h = h)
}
cases <- c(list(yearly_20 = function() for (y in yearly) run(y, 6),
                co2 = function() run(co2_window, 18)),
           lapply(monthly, function(y) function() run(y, 18)),
           list(weekly_52 = function() {
                  if (peer) forecast::stlf(weekly, h = 52) else run(weekly, 52)
                },
                daily_365 = function() if (!peer) run(daily, 10, "ANA"),
                m1_single = function() if (!peer) for (y in m1_monthly) run(y, 18),
                m1_many = function() if (!peer) bayes_ets_many(m1_monthly, h = 18)))
repeats <- c(yearly_20 = 5, co2 = 5, ldeaths = 5, nottem = 5, airpass = 5, weekly_52 = 3,
             daily_365 = 1, m1_single = 1, m1_many = 1)
seconds <- vapply(names(cases), function(name) {
  case <- cases[[name]]
  set.seed(1)
  if (repeats[[name]] > 1) case()
  times <- vapply(seq_len(repeats[[name]]), function(i) {
    set.seed(i)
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
engines <- c(before = before_library, after = after_library, peer = "peer")
timings <- lapply(seq_len(rounds), function(round) lapply(engines, measure))
fastest <- function(engine) {
  apply(do.call(rbind, lapply(timings, `[[`, engine)), 2, min)
}
before <- fastest("before")
after <- fastest("after")
peer <- fastest("peer")
peer[c("m1_single", "m1_many", "daily_365")] <- NA
cat(sprintf("before: %s\nafter: %s\n%d rounds, fastest\n\n", before_library,
            after_library, rounds))
cat("| case | before (s) | after (s) | speed-up | peer (s) | after / peer | before / peer |\n")
cat("|---|---:|---:|---:|---:|---:|---:|\n")
cat(sprintf("| %s | %.4f | %.4f | %.2f | %.4f | %.3f | %.3f |\n", names(before), before,
            after, before / after, peer, after / peer, before / peer), sep = "")
cat(sprintf("\nbayes_ets_many() over single fits of the same 100 series: before %.2f, after %.2f\n",
            before[["m1_many"]] / before[["m1_single"]], after[["m1_many"]] / after[["m1_single"]]))
