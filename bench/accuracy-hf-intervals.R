# The intervals of hourly and half-hourly data (periods of 24 and more):
# rules for lambda = "auto" at such periods, chosen on the cases of
# bench/hourly-cases.R (the tuning set) and judged once on the cases of
# bench/hourly-fresh-cases.R, which took no part in choosing them. The
# package is not changed: each candidate's fits see its rule through their
# (forked) session's copy of the namespace.
#
#   Rscript bench/accuracy-hf-intervals.R tune    the tuning cases: writes
#     bench/results/accuracy-hf-intervals-tuning.md
#   Rscript bench/accuracy-hf-intervals.R score   the fresh cases, once: writes
#     bench/results/accuracy-hf-intervals.md
#   (from the package root, Quorvial installed; UKgrid and fpp2 for `score`)
#
# Declared before the run on the fresh cases (the same text heads the
# results):
declaration <- paste(
  "Declared before the run on the fresh cases, and committed with this script before it:",
  "every arm is today's defaults (`bayes_ets(x)`, no period given, so hourly and half-hourly",
  "series try the week too), 48 steps ahead; the candidates change lambda = \"auto\" for",
  "periods of 24 or more only: `bounded`, Guerrero's lambda, at least 0.5 (the rule suggested",
  "by the tuning cases); `bounded_calibrated`, `bounded` forecast with the calibration of",
  "bench/results/hf-calibration.rds (per horizon factors of the predictive scale learned as",
  "learn_calibration() learns them, shrinkage 20, from the PITs of the `bounded` fits of the",
  "tuning cases over their held-out values). Primary scores: MASE and MSIS (95%), scaled by",
  "the in-sample seasonal naive MAE of the short period. The test, per candidate against the incumbent: the per case log",
  "ratios of each primary score (candidate over incumbent), their mean and standard error over",
  "the cases; a candidate passes when neither mean exceeds log(1.005), the margin of +0.5%, at",
  "1.96 standard errors and one is below 0 at 1.96 standard errors; the incumbent is judged",
  "against it by the same rule; a case whose fit fails under either arm is left out of that",
  "pair's test and listed. Log ratios and not the relative change of the pooled means,",
  "because on the tuning cases one case (an MSIS of 571 beside a mean of 9.7 for the others)",
  "carried nearly all of the pooled MSIS change and its standard error: a log ratio weighs every",
  "case alike, whatever the scale of its scores. Of several candidates that pass, the one of the",
  "lower mean MSIS log ratio ships. Secondary, shown only: 95% coverage (the aim 93-97%), the",
  "pooled relative changes, seasonal naive with the short and the long period (the week; for",
  "the calls' working days five days).")

suppressPackageStartupMessages(library(Quorvial))
source("bench/competition.R")
source("bench/hourly-cases.R")

stage <- commandArgs(trailingOnly = TRUE)[1]
if (is.na(stage) || !stage %in% c("tune", "score")) stop("give the stage: tune or score")
if (stage == "score") {
  source("bench/hourly-fresh-cases.R")
  cases <- fresh_cases
}
workers <- min(8L, env_integer("ACC_WORKERS", 3L))
cache_dir <- file.path(Sys.getenv("ACC_CACHE", "/work/cache/accuracy-hf-intervals"), stage)
dir.create(cache_dir, showWarnings = FALSE, recursive = TRUE)
margin <- log(1.005)
primary <- c("mase", "msis")
high_frequency <- 24
lowest_lambda <- 0.5

# Guerrero's criterion (as guerrero_lambda() takes it) minimised over
# [lower, 1] for a series with zeros: blocks of one season whose mean is 0
# or whose values are all equal have no ratio to compare and are left out.
guerrero_with_zeros <- function(y, period, lower) {
  blocks <- length(y) %/% period
  x <- matrix(y[length(y) - blocks * period + seq_len(blocks * period)], period)
  means <- colMeans(x, na.rm = TRUE)
  sds <- apply(x, 2, stats::sd, na.rm = TRUE)
  compared <- is.finite(means) & is.finite(sds) & means > 0 & sds > 0
  if (sum(compared) < 2L) return(NULL)
  variation <- function(lambda) {
    ratios <- sds[compared] / means[compared]^(1 - lambda)
    stats::sd(ratios) / mean(ratios)
  }
  stats::optimize(variation, c(lower, 1))$minimum
}

# The candidates' rules for lambda = "auto", each as a function of the
# installed rule's lambda, the series and its period (period >= 24 only).
rules <- list(
  bounded = function(lambda, y, period) if (!is.null(lambda)) max(lambda, lowest_lambda),
  bounded_zeros = function(lambda, y, period) {
    if (!is.null(lambda)) return(max(lambda, lowest_lambda))
    if (any(y < 0, na.rm = TRUE) || !any(y == 0, na.rm = TRUE)) return(NULL)
    guerrero_with_zeros(y, period, lowest_lambda)
  }
)
use_rule <- function(rule) {
  installed <- Quorvial:::auto_lambda
  utils::assignInNamespace("auto_lambda", function(y, period) {
    lambda <- installed(y, period)
    if (period < high_frequency) lambda else rule(lambda, y, period)
  }, "Quorvial")
}

# The calibration of `bounded_calibrated`: per horizon the factor of the
# predictive scale that brings the central intervals of the `bounded` fits of
# the tuning cases to their levels over those cases' held-out values (as
# learn_calibration() learns it, with its shrinkage). Learned in the `tune`
# stage and kept in bench/results/hf-calibration.rds for the `score` stage.
calibration_path <- "bench/results/hf-calibration.rds"
learn_hf_calibration <- function(cases) {
  pits <- parallel::mclapply(seq_along(cases), function(i) {
    case <- cases[[i]]
    use_rule(rules$bounded)
    set.seed(seed + i)
    fit <- bayes_ets(stats::ts(case$train, frequency = case$period))
    Quorvial:::predictive_cdf(Quorvial:::fit_distribution(fit, h), case$actual,
                              Quorvial:::calibration_grid)
  }, mc.cores = workers, mc.preschedule = FALSE)
  Quorvial:::calibration_from_pits(pits, rep("other", length(pits)), shrinkage = 20)
}
if (stage == "tune" && !file.exists(calibration_path)) {
  saveRDS(learn_hf_calibration(cases), calibration_path)
}
hf_calibration <- readRDS(calibration_path)

# `bounded_zeros` is shown on the tuning cases only: under a lambda in (0, 1)
# a held-out zero has an infinite log density on the data's scale (the
# back-transformation's Jacobian), so the period choice of a series with
# zeros compares Inf with Inf and fails; it cannot be a default as the
# package stands.
candidates <- c("bounded", "bounded_calibrated")
shown <- if (stage == "tune") "bounded_zeros"
arms <- c("incumbent", candidates, shown, "snaive_short", "snaive_long")
long_period <- function(case) if (case$period == 169L) 5L * 169L else 7L * case$period
run_arm <- function(arm, case, case_seed) {
  if (arm == "snaive_short") return(seasonal_naive(case$train, case$period))
  if (arm == "snaive_long") return(seasonal_naive(case$train, long_period(case)))
  if (arm %in% names(rules)) use_rule(rules[[arm]])
  if (arm == "bounded_calibrated") use_rule(rules$bounded)
  set.seed(case_seed)
  x <- stats::ts(case$train, frequency = case$period)
  fit <- bayes_ets(x)
  calibration <- if (arm == "bounded_calibrated") hf_calibration
  fc <- forecast_intervals(generics::forecast(fit, h = h, level = interval_levels,
                                              calibration = calibration))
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

fmt <- function(x, digits = 3) formatC(x, digits = digits, format = "f")
title <- if (stage == "tune") {
  "# Intervals of hourly and half-hourly data: the candidates on the tuning cases"
} else "# Intervals of hourly and half-hourly data: the candidates judged on fresh cases"
about <- if (stage == "tune") {
  sprintf("Written by `bench/accuracy-hf-intervals.R tune` (ACC_WORKERS=%d, unpinned, the machine shared): the %d cases of bench/hourly-cases.R, on which the rules were chosen; these scores decide nothing (`bounded_calibrated` is calibrated on these same cases).", workers, length(cases))
} else {
  sprintf("Written by `bench/accuracy-hf-intervals.R score` (ACC_WORKERS=%d, unpinned, the machine shared): the %d cases of bench/hourly-fresh-cases.R, run once. %s", workers, length(cases), declaration)
}
lines <- c(title, "", about, "", "## Scores", "",
           "`lambda`: the median of the lambdas of the fits (cases without a transformation counted apart).",
           "", hourly_scores_table(cases, arms, value_of))
change_cell <- function(x) {
  sprintf("%+.1f%% (%.1f), %d lower, %d higher", 100 * (exp(x[["mean"]]) - 1),
          100 * x[["se"]], x[["lower"]], x[["higher"]])
}
lines <- c(lines, "",
           sprintf("Per case log ratios of the primary scores: the geometric mean change, the SE of the mean log ratio (in %%), the cases with a lower and a higher score. %s",
                   if (stage == "score") "The candidates' rows against the incumbent are the declared tests." else "Shown only."),
           "", "| arm | against | MASE | MSIS | passes | the other passes against it |",
           "|---|---|---|---|---|---|")
others <- setdiff(arms, c("incumbent", candidates))
comparisons <- c(lapply(c(candidates, others), c, "incumbent"),
                 lapply(candidates, function(arm) c("snaive_short", arm)),
                 lapply(candidates, function(arm) c("snaive_long", arm)))
for (pair in comparisons) {
  row <- test_row(pair[1], pair[2])
  lines <- c(lines, sprintf("| %s | %s | %s | %s | %s | %s |", pair[1], pair[2],
                            change_cell(row$changes$mase), change_cell(row$changes$msis),
                            row$passes, row$reverse))
}
# The relative change of the pooled means, the rule of the earlier
# hourly runs (shown only).
lines <- c(lines, "", "The pooled relative changes of the means against the incumbent, mean (SE), shown only:", "",
           "| arm | MASE | MSIS |", "|---|---:|---:|")
for (arm in c(candidates, others)) {
  cells <- vapply(primary, function(score) {
    x <- case_change(results, arm, score)
    sprintf("%+.1f%% (%.1f)", 100 * x[["mean"]], 100 * x[["se"]])
  }, "")
  lines <- c(lines, sprintf("| %s | %s |", arm, paste(cells, collapse = " | ")))
}
shown_horizons <- c(1, 6, 12, 24, 36, 48)
factors <- hf_calibration$table[hf_calibration$table$horizon %in% shown_horizons, ]
lines <- c(lines, "", "The calibration of `bounded_calibrated`, learned on the tuning cases' `bounded` fits (shrinkage 20; `cov95` on those cases before and after):", "",
           "| horizon | cases | estimate | factor | cov95 | calibrated cov95 |",
           "|---:|---:|---:|---:|---:|---:|",
           sprintf("| %d | %d | %s | %s | %s | %s |", factors$horizon, factors$series,
                   fmt(factors$estimate), fmt(factors$factor),
                   fmt(100 * factors$coverage_95, 1), fmt(100 * factors$calibrated_95, 1)))
errors <- case_errors(results)
if (length(errors)) lines <- c(lines, "", "Errors:", "", paste("-", errors))
if (stage == "score") {
  lines <- c(lines, "", if (length(chosen)) {
    sprintf("Passing: %s; the one to ship: `%s`.", paste(passing, collapse = ", "), chosen)
  } else "No candidate passes: the default stays.")
}
out <- if (stage == "tune") "bench/results/accuracy-hf-intervals-tuning.md" else "bench/results/accuracy-hf-intervals.md"
writeLines(lines, out)
cat(lines, sep = "\n")
