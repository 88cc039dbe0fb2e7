# Hourly and half-hourly data: the candidate long period (a period left to
# bayes_ets() on frequency 24 or 48 data tries the week too) and the hold-out
# check of the structures, against the short period alone.
#
#   Rscript bench/accuracy-hourly.R   (from the package root, Quorvial installed)
#
# Declared before the run:
# - Cases, 48 steps ahead from every origin: forecast::taylor (half-hourly,
#   the last four days, four weeks of history each); tsibbledata::vic_elec
#   (half-hourly demand, six origins spread over 2012-2014, four weeks of
#   history each); tsibble::pedestrian (hourly counts of four sensors, three
#   origins each, five weeks of history, gaps as missing values); simulated
#   hourly series with a daily and a weekly pattern (8) and smooth daily
#   cycles with a slowly wandering level (8), five weeks each.
# - Primary scores: MASE and MSIS (95%), scaled by the in-sample seasonal
#   naive MAE of the short period; secondary: 95% coverage, seconds per fit.
# - The test: per primary score the paired differences from the incumbent
#   (the short period, weights of the evidence) over the incumbent's mean,
#   pooled over all cases; a candidate passes when neither change exceeds the
#   margin of +0.5% at 1.96 standard errors and one is below 0 at 1.96
#   standard errors. The incumbent is judged against it by the same rule.
#   No prior or setting was tuned on these series.
#
# Environment: ACC_WORKERS (default 8, at most 8), ACC_CACHE (default
# /work/cache/accuracy-hourly).

suppressPackageStartupMessages(library(Quorvial))
source("bench/competition.R")

workers <- min(8L, env_integer("ACC_WORKERS", 8L))
cache_dir <- Sys.getenv("ACC_CACHE", "/work/cache/accuracy-hourly")
dir.create(cache_dir, showWarnings = FALSE, recursive = TRUE)
source("bench/hourly-cases.R")
margin <- 0.005
primary <- c("mase", "msis")

# The check's rules and temperings as in bench/accuracy-holdout.R
# ("check_rule_tempering").
checks <- paste0("check_", sub(":", "_", strsplit(Sys.getenv("ACC_RULES", "sum:0.5,origin:1"),
                                                  ",")[[1]]))
arms <- c("incumbent", checks, "periods", "snaive_short", "snaive_long")
run_arm <- function(arm, case, case_seed) {
  x <- stats::ts(case$train, frequency = case$period)
  if (arm == "snaive_short") return(seasonal_naive(case$train, case$period))
  if (arm == "snaive_long") return(seasonal_naive(case$train, 7L * case$period))
  set.seed(case_seed)
  if (startsWith(arm, "check_")) {
    setting <- strsplit(sub("^check_", "", arm), "_")[[1]]
    utils::assignInNamespace("holdout_rule", setting[1], "Quorvial")
    utils::assignInNamespace("holdout_tempering", as.numeric(setting[2]), "Quorvial")
  }
  fit <- if (arm == "incumbent") bayes_ets(x, period = case$period)
         else if (arm == "periods") bayes_ets(x)
         else bayes_ets(x, period = case$period, holdout = TRUE)
  fc <- forecast_intervals(generics::forecast(fit, h = h, level = interval_levels))
  fc$period <- fit$period
  fc
}

results <- hourly_results(arms, cases, function(arm, i) run_arm(arm, cases[[i]], seed + i),
                          function(arm) file.path(cache_dir, sprintf("%s-%d.rds", arm, length(cases))),
                          workers)
value_of <- function(arm, score) case_values(results, arm, score)
test_row <- function(arm, against = "incumbent") {
  case_test(results, arm, against, primary, margin)
}

case_names <- vapply(cases, `[[`, "", "case")
fmt <- function(x, digits = 3) formatC(x, digits = digits, format = "f")
lines <- c(
  "# Hourly and half-hourly data: the candidate long period and the hold-out check",
  "",
  "Written by bench/accuracy-hourly.R. 48 steps ahead; MASE and MSIS (95%) scaled by the in-sample seasonal naive MAE of the short period (24 hourly, 48 half-hourly). Arms: `incumbent`, `bayes_ets(period = short)` (weights of the evidence); `check_<rule>_<tempering>`, the same with `holdout = TRUE` under a rule of bench/accuracy-holdout.R; `periods`, no period given (the long period where the series' hold-out prefers it); seasonal naive with the short and the long period. Declared before the run: primary MASE and MSIS, one pooled paired test of the relative changes against the incumbent with a margin of +0.5%, the incumbent judged by the same rule. Nothing was tuned on these series.",
  "",
  "| cases | arm | n | MASE | MSIS | cov95 | long period taken | seconds |",
  "|---|---|---:|---:|---:|---:|---:|---:|"
)
for (group in c(unique(case_names), "all")) {
  rows <- if (group == "all") rep(TRUE, length(cases)) else case_names == group
  for (arm in arms) {
    period <- value_of(arm, "period")[rows]
    long <- if (all(is.na(period))) "" else sprintf("%d of %d", sum(period > vapply(cases[rows], `[[`, 0L, "period"), na.rm = TRUE), sum(rows))
    lines <- c(lines, sprintf("| %s | %s | %d | %s | %s | %s | %s | %s |", group, arm,
                              sum(is.finite(value_of(arm, "mase")[rows])),
                              fmt(mean(value_of(arm, "mase")[rows], na.rm = TRUE)),
                              fmt(mean(value_of(arm, "msis")[rows], na.rm = TRUE), 2),
                              fmt(100 * mean(value_of(arm, "coverage_95")[rows], na.rm = TRUE), 1),
                              long, fmt(mean(value_of(arm, "seconds")[rows], na.rm = TRUE), 1)))
  }
}
lines <- c(lines, "", "Pooled paired relative changes against the incumbent, mean (SE), and the rule:", "",
           "| arm | MASE | MSIS | passes | incumbent passes against it |", "|---|---:|---:|---|---|")
for (arm in setdiff(arms, "incumbent")) {
  test <- test_row(arm)
  changes <- test$changes
  lines <- c(lines, sprintf("| %s | %+.1f%% (%.1f) | %+.1f%% (%.1f) | %s | %s |", arm,
                            100 * changes$mase[["mean"]], 100 * changes$mase[["se"]],
                            100 * changes$msis[["mean"]], 100 * changes$msis[["se"]],
                            test$passes, test$reverse))
}
errors <- case_errors(results)
if (length(errors)) lines <- c(lines, "", "Errors:", "", paste("-", errors))
writeLines(lines, "bench/results/accuracy-hourly.md")
cat(lines, sep = "\n")
