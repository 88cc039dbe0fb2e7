# Hourly and half-hourly data: the smoothing parameters restricted to the
# forecastable region, against the package before the restriction.
#
#   ARM=incumbent R_LIBS_USER=BEFORE_LIBRARY Rscript bench/hourly-admissible.R
#   ARM=admissible Rscript bench/hourly-admissible.R   (the build after it installed)
#   Rscript bench/hourly-admissible.R                  (the report, from both caches)
#
# Declared before the run:
# - Cases: those of bench/hourly-cases.R (taylor, vic_elec, pedestrian
#   sensors, simulated daily and weekly series), 48 steps ahead.
# - Arms: incumbent, `bayes_ets()` at its defaults (no period: the week
#   where the series' hold-out prefers it) by the build before the change;
#   admissible, the same by the build after it (the forecastable region, and
#   the mode search that slides along its edge).
# - Primary scores: MASE and MSIS (95%), scaled by the in-sample seasonal
#   naive MAE of the short period; secondary: 95% coverage, seconds per fit.
# - The test: per primary score the paired differences from the incumbent
#   over the incumbent's mean, pooled over all cases; the candidate passes
#   when neither change exceeds the margin of +0.5% at 1.96 standard errors
#   and one is below 0 at 1.96 standard errors; the incumbent is judged
#   against it by the same rule. Nothing was tuned on these series.
#
# Environment: ACC_WORKERS (default 3, at most 8), ACC_CACHE (default
# /work/cache/admissible-hourly).

suppressPackageStartupMessages(library(Quorvial))
source("bench/competition.R")

workers <- min(8L, env_integer("ACC_WORKERS", 3L))
cache_dir <- Sys.getenv("ACC_CACHE", "/work/cache/admissible-hourly")
dir.create(cache_dir, showWarnings = FALSE, recursive = TRUE)
source("bench/hourly-cases.R")
margin <- 0.005
primary <- c("mase", "msis")
arm <- Sys.getenv("ARM")
arms <- if (nzchar(arm)) arm else c("incumbent", "admissible")

run_arm <- function(arm, case, case_seed) {
  set.seed(case_seed)
  fit <- bayes_ets(stats::ts(case$train, frequency = case$period))
  fc <- forecast_intervals(generics::forecast(fit, h = h, level = interval_levels))
  fc$period <- fit$period
  fc
}
results <- hourly_results(arms, cases, function(arm, i) run_arm(arm, cases[[i]], seed + i),
                          function(arm) file.path(cache_dir, sprintf("%s-%d.rds", arm,
                                                                      length(cases))),
                          workers)
if (nzchar(arm)) quit(save = "no")

value_of <- function(arm, score) case_values(results, arm, score)
case_names <- vapply(cases, `[[`, "", "case")
fmt <- function(x, digits = 3) formatC(x, digits = digits, format = "f")
lines <- c("| cases | arm | n | MASE | MSIS | cov95 | long period taken | seconds |",
           "|---|---|---:|---:|---:|---:|---:|---:|")
for (group in c(unique(case_names), "all")) {
  rows <- if (group == "all") rep(TRUE, length(cases)) else case_names == group
  for (arm in arms) {
    period <- value_of(arm, "period")[rows]
    long <- sprintf("%d of %d", sum(period > vapply(cases[rows], `[[`, 0L, "period"),
                                    na.rm = TRUE), sum(rows))
    lines <- c(lines, sprintf("| %s | %s | %d | %s | %s | %s | %s | %s |", group, arm,
                              sum(is.finite(value_of(arm, "mase")[rows])),
                              fmt(mean(value_of(arm, "mase")[rows], na.rm = TRUE)),
                              fmt(mean(value_of(arm, "msis")[rows], na.rm = TRUE), 2),
                              fmt(100 * mean(value_of(arm, "coverage_95")[rows], na.rm = TRUE), 1),
                              long, fmt(mean(value_of(arm, "seconds")[rows], na.rm = TRUE), 1)))
  }
}
test <- case_test(results, "admissible", "incumbent", primary, margin)
lines <- c(lines, "", "| arm | MASE | MSIS | passes | incumbent passes against it |",
           "|---|---:|---:|---|---|",
           sprintf("| admissible | %+.1f%% (%.1f) | %+.1f%% (%.1f) | %s | %s |",
                   100 * test$changes$mase[["mean"]], 100 * test$changes$mase[["se"]],
                   100 * test$changes$msis[["mean"]], 100 * test$changes$msis[["se"]],
                   test$passes, test$reverse))
errors <- case_errors(results)
if (length(errors)) lines <- c(lines, "", "Errors:", "", paste("-", errors))
cat(lines, sep = "\n")
