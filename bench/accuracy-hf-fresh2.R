# Two rules for seasons of a day and more (periods of 24 and more), each
# suggested by the cases of bench/hourly-cases.R and
# bench/hourly-fresh-cases.R and judged once on the cases of
# bench/hourly-fresh2-cases.R, which took no part in choosing them:
#
# - `season_check`: where the structures without a season hold most of the
#   evidence's weight, the seasonal structures alone take the whole weight
#   when the series' own hold-out prefers them (season_check() in
#   R/fit-holdout.R; the fpp2 calls, period 169, left the season out on the
#   evidence and forecast a day ahead far worse);
# - `zero_floor`: lambda = "auto" gives a series with zeros and no negative
#   values lambda = 1, its forecasts cut at 0 with a point mass there
#   (auto_lambda() in R/model-transform.R; UK solar, 0 every night, had
#   intervals reaching far below 0);
# - `both`: the two together, the build of this branch.
#
# The installed build holds both rules; the other arms switch them off in
# their (forked) session's copy of the namespace.
#
#   Rscript bench/accuracy-hf-fresh2.R fresh2   the declared test on the
#     third collection: writes bench/results/accuracy-hf-fresh2.md (with the
#     declaration); run with the build of commit 548d22c, whose season check
#     took a single origin too (none passed)
#   Rscript bench/accuracy-hf-fresh2.R fresh3   the declared test of the
#     season check at two origins or more (the third collection's cases 19
#     and 27 took the week on a single origin and lost) on the fourth
#     collection, bench/hourly-fresh3-cases.R: writes
#     bench/results/accuracy-hf-fresh3.md
#   Rscript bench/accuracy-hf-fresh2.R seen     the incumbent and `both`
#     on the 38 tuning, 40 fresh and 40 third-collection cases, which
#     suggested the rules (shown only): writes
#     bench/results/accuracy-hf-fresh2-seen.md
#   (from the package root, Quorvial installed; UKgrid, fpp2 and tsibbledata)
#
# Declared before the run on the third collection (the same text heads the
# results):
declaration <- paste(
  "Declared before the run on the third collection, and committed with this script and",
  "bench/hourly-fresh2-cases.R before it: 40 cases (UKgrid columns and years no earlier case",
  "used, vic_elec's temperatures, simulated series of new shapes and seeds), 48 steps ahead,",
  "every arm `bayes_ets(x)` with no period given (hourly and half-hourly series try the week",
  "too). Arms: `incumbent` (neither rule), `season_check`, `zero_floor`, `both`; seasonal naive",
  "of the day (`snaive_short`) and of the week (`snaive_long`; five working days for the",
  "intraday counts) as peers. Primary scores: MASE and MSIS (95%), scaled by the in-sample",
  "seasonal naive MAE of the short period. The test, per candidate against the incumbent: the",
  "per case log ratios of each primary score (candidate over incumbent), their mean and standard",
  "error over the cases; a candidate passes when neither mean exceeds log(1.005), the margin of",
  "+0.5%, at 1.96 standard errors and one is below 0 at 1.96 standard errors; the incumbent is",
  "judged against it by the same rule; a case whose fit fails under either arm is left out of",
  "that pair's test and listed. Of several candidates that pass, the one of the lower mean MSIS",
  "log ratio ships. Both rules act at periods of 24 and more only, so no fit of M1 or tourism",
  "(periods 1, 4 and 12) changes, and those collections are not rerun. Secondary, shown only:",
  "95% coverage, the candidates against the two seasonal naive peers by the same rule, the",
  "pooled relative changes.")

declaration_fresh3 <- paste(
  "Declared before the run on the fourth collection, and committed with",
  "bench/hourly-fresh3-cases.R before it: 38 cases (windows of UKgrid and vic_elec data and",
  "simulation seeds that no earlier case used), 48 steps ahead, every arm `bayes_ets(x)` with no",
  "period given. The rules, changed from the third collection's only in that the season check",
  "now needs two hold-out origins or more: `season_check`, `zero_floor` and `both` as there,",
  "against `incumbent` (neither); seasonal naive of the day and of the week (five days for the",
  "intraday series) as peers. Primary scores, test, margin and choice as declared for the third",
  "collection (bench/results/accuracy-hf-fresh2.md): per case log ratios of MASE and MSIS",
  "(95%), their mean and standard error; a candidate passes when neither mean exceeds",
  "log(1.005) at 1.96 standard errors and one is below 0 at 1.96 standard errors; the",
  "incumbent is judged against it by the same rule; failed cases are left out of their pair and",
  "listed; of several that pass, the lower mean MSIS log ratio ships. Periods of 24 and more",
  "only, so M1 and tourism are not rerun. Secondary, shown only: coverage, the peers, the",
  "pooled changes.")

suppressPackageStartupMessages(library(Quorvial))
source("bench/competition.R")
source("bench/hourly-cases.R")
source("bench/hourly-fresh-cases.R")

stage <- commandArgs(trailingOnly = TRUE)[1]
if (is.na(stage) || !stage %in% c("fresh2", "fresh3", "seen")) {
  stop("give the stage: fresh2, fresh3 or seen")
}
source("bench/hourly-fresh2-cases.R")
if (stage == "fresh2") {
  cases <- fresh2_cases
} else if (stage == "fresh3") {
  source("bench/hourly-fresh3-cases.R")
  cases <- fresh3_cases
} else {
  cases <- c(cases, fresh_cases, fresh2_cases)
}
declared <- stage %in% c("fresh2", "fresh3")
workers <- min(8L, env_integer("ACC_WORKERS", 3L))
cache_dir <- file.path(Sys.getenv("ACC_CACHE", "/work/cache/accuracy-hf-fresh2"), stage)
dir.create(cache_dir, showWarnings = FALSE, recursive = TRUE)
margin <- log(1.005)
primary <- c("mase", "msis")

without_season_check <- function() {
  utils::assignInNamespace("season_check", function(fits, log_weights, series) NULL,
                           "Quorvial")
}
without_zero_floor <- function() {
  utils::assignInNamespace("zeros_not_negative", function(y) FALSE, "Quorvial")
}
# The seen cases (118) are shown under the shipped rules only.
candidates <- if (declared) c("season_check", "zero_floor", "both") else "both"
arms <- c("incumbent", candidates, "snaive_short", "snaive_long")
long_period <- function(case) {
  if (case$period %in% c(40L, 60L, 169L)) 5L * case$period else 7L * case$period
}
run_arm <- function(arm, case, case_seed) {
  if (arm == "snaive_short") return(seasonal_naive(case$train, case$period))
  if (arm == "snaive_long") return(seasonal_naive(case$train, long_period(case)))
  if (arm %in% c("incumbent", "zero_floor")) without_season_check()
  if (arm %in% c("incumbent", "season_check")) without_zero_floor()
  set.seed(case_seed)
  fit <- bayes_ets(stats::ts(case$train, frequency = case$period))
  fc <- forecast_intervals(generics::forecast(fit, h = h, level = interval_levels))
  fc$period <- fit$period
  fc$lambda <- if (is.null(fit$lambda)) NA_real_ else fit$lambda
  fc
}

results <- hourly_results(arms, cases, function(arm, i) run_arm(arm, cases[[i]], seed + i),
                          function(arm) file.path(cache_dir, sprintf("%s-%d.rds", arm, length(cases))),
                          workers)
value_of <- function(arm, score) case_values(results, arm, score)
test_row <- function(arm, against = "incumbent") {
  log_ratio_test(results, arm, against, primary, margin)
}
verdicts <- lapply(stats::setNames(nm = candidates), test_row)
passing <- candidates[vapply(verdicts, `[[`, NA, "passes")]
chosen <- if (length(passing)) {
  passing[which.min(vapply(verdicts[passing], function(v) v$changes$msis[["mean"]], 0))]
}

about <- switch(stage,
  fresh2 = c("# Seasons of a day and more: the season check and the floor at zero judged on a third collection",
    "", sprintf("Written by `bench/accuracy-hf-fresh2.R fresh2` (ACC_WORKERS=%d, unpinned, the machine shared): the %d cases of bench/hourly-fresh2-cases.R, run once. %s",
                workers, length(cases), declaration)),
  fresh3 = c("# Seasons of a day and more: the season check at two origins or more and the floor at zero judged on a fourth collection",
    "", sprintf("Written by `bench/accuracy-hf-fresh2.R fresh3` (ACC_WORKERS=%d, unpinned, the machine shared): the %d cases of bench/hourly-fresh3-cases.R, run once. %s",
                workers, length(cases), declaration_fresh3)),
  seen = c("# Seasons of a day and more: the season check and the floor at zero on the cases that suggested them",
    "", sprintf("Written by `bench/accuracy-hf-fresh2.R seen` (ACC_WORKERS=%d, unpinned, the machine shared): the 38 cases of bench/hourly-cases.R, the 40 of bench/hourly-fresh-cases.R and the 40 of bench/hourly-fresh2-cases.R, on which the rules were found; these scores decide nothing. Each case's seed is `seed` plus its place among the 118, so the incumbent's scores differ from those of the earlier runs by their Monte Carlo noise.",
                workers)))
lines <- c(about, "", "## Scores", "",
           "`lambda`: the median of the lambdas of the fits (cases without a transformation counted apart).",
           "", hourly_scores_table(cases, arms, value_of))
change_cell <- function(x) {
  sprintf("%+.1f%% (%.1f), %d lower, %d higher", 100 * (exp(x[["mean"]]) - 1),
          100 * x[["se"]], x[["lower"]], x[["higher"]])
}
lines <- c(lines, "",
           sprintf("Per case log ratios of the primary scores: the geometric mean change, the SE of the mean log ratio (in %%), the cases with a lower and a higher score. %s",
                   if (declared) "The candidates' rows against the incumbent are the declared tests." else "Shown only."),
           "", "| arm | against | MASE | MSIS | passes | the other passes against it |",
           "|---|---|---|---|---|---|")
comparisons <- c(lapply(c(candidates, "snaive_short", "snaive_long"), c, "incumbent"),
                 lapply(c("incumbent", candidates), function(arm) c(arm, "snaive_short")),
                 lapply(c("incumbent", candidates), function(arm) c(arm, "snaive_long")))
for (pair in comparisons) {
  row <- test_row(pair[1], pair[2])
  lines <- c(lines, sprintf("| %s | %s | %s | %s | %s | %s |", pair[1], pair[2],
                            change_cell(row$changes$mase), change_cell(row$changes$msis),
                            row$passes, row$reverse))
}
lines <- c(lines, "", "The pooled relative changes of the means against the incumbent, mean (SE), shown only:", "",
           "| arm | MASE | MSIS |", "|---|---:|---:|")
for (arm in setdiff(arms, "incumbent")) {
  cells <- vapply(primary, function(score) {
    x <- case_change(results, arm, score)
    sprintf("%+.1f%% (%.1f)", 100 * x[["mean"]], 100 * x[["se"]])
  }, "")
  lines <- c(lines, sprintf("| %s | %s |", arm, paste(cells, collapse = " | ")))
}
errors <- case_errors(results)
if (length(errors)) lines <- c(lines, "", "Errors:", "", paste("-", errors))
if (declared) {
  lines <- c(lines, "", if (length(chosen)) {
    sprintf("Passing: %s; the one to ship: `%s`.", paste(passing, collapse = ", "), chosen)
  } else "No candidate passes: the default stays.")
}
out <- sprintf("bench/results/accuracy-hf-%s.md", c(fresh2 = "fresh2", fresh3 = "fresh3", seen = "fresh2-seen")[[stage]])
writeLines(lines, out)
cat(lines, sep = "\n")
