# The default transformation of hourly and finer data (period 24 or more):
# Guerrero's lambda comes out near 0 (the logarithm) for counts such as the
# pedestrian sensors' (1 to 5500 an hour), whose back-transformed intervals
# 48 hours ahead are far too wide. Candidate rules for lambda = "auto" at
# such periods against today's, every other period left as it is. The
# package is not changed: each candidate's fits see its rule through their
# (forked) session's copy of the namespace.
#
#   Rscript bench/accuracy-hf-lambda.R   (from the package root, Quorvial installed)
#
# Declared before the run:
# - Scoring cases: those of bench/accuracy-hourly.R (bench/hourly-cases.R),
#   48 steps ahead; every arm is today's defaults (bayes_ets(x), no period
#   given, so that the week is a candidate period and the rule applies to
#   both periods tried), the incumbent as installed.
# - Candidates, each changing lambda = "auto" for periods of 24 or more only:
#   (a) `untransformed`: no transformation;
#   (b) `bounded`: Guerrero's lambda, at least 0.5;
#   (c) `evidence`: of Guerrero's lambda and no transformation, the one of
#       the larger evidence on the data's scale (the sum over the structures
#       of the prior probability times exp(log_evidence + log_jacobian)),
#       each from a fit with the default prior (three fits instead of one).
# - Primary scores: MASE and MSIS (95%), scaled by the in-sample seasonal
#   naive MAE of the short period; secondary: 95% coverage (the aim for
#   these intervals: 93-97%), seconds per fit, seasonal naive with the short
#   and the long period.
# - The test, per candidate against the incumbent: per primary score the
#   paired differences over the incumbent's mean, pooled over all cases; a
#   candidate passes when neither change exceeds the margin of +0.5% at 1.96
#   standard errors and one is below 0 at 1.96 standard errors. The
#   incumbent is judged against it by the same rule. Of several candidates
#   that pass, the one of the lower MSIS change is the one to ship.
#
# Environment: ACC_WORKERS (default 4, at most 8), ACC_CACHE (default
# /work/cache/accuracy-hf-lambda).

suppressPackageStartupMessages(library(Quorvial))
source("bench/competition.R")
source("bench/hourly-cases.R")

workers <- min(8L, env_integer("ACC_WORKERS", 4L))
cache_dir <- Sys.getenv("ACC_CACHE", "/work/cache/accuracy-hf-lambda")
dir.create(cache_dir, showWarnings = FALSE, recursive = TRUE)
margin <- 0.005
primary <- c("mase", "msis")
high_frequency <- 24

# The log density of the data on their own scale under a fit: its
# structures' evidences mixed by the prior's structure probabilities.
data_evidence <- function(fit) {
  evidence <- fit$evidence
  probs <- fit$prior$model_prob
  log_prob <- if (is.null(probs)) rep(-log(length(evidence)), length(evidence))
              else log(probs[names(evidence)] / sum(probs[names(evidence)]))
  Quorvial:::log_sum_exp(evidence + log_prob)
}

# The candidates' rules for lambda = "auto", each as a function of the
# installed rule's lambda, the series and its period (period >= 24 only).
rules <- list(
  untransformed = function(lambda, y, period) NULL,
  bounded = function(lambda, y, period) if (is.null(lambda)) NULL else max(lambda, 0.5),
  evidence = function(lambda, y, period) {
    if (is.null(lambda)) return(NULL)
    transformed <- Quorvial::bayes_ets(y, period = period, lambda = lambda)
    untransformed <- Quorvial::bayes_ets(y, period = period, lambda = NULL)
    if (data_evidence(transformed) >= data_evidence(untransformed)) lambda else NULL
  }
)
use_rule <- function(rule) {
  installed <- Quorvial:::auto_lambda
  utils::assignInNamespace("auto_lambda", function(y, period) {
    lambda <- installed(y, period)
    if (period < high_frequency) lambda else rule(lambda, y, period)
  }, "Quorvial")
}

candidates <- names(rules)
arms <- c("incumbent", candidates, "snaive_short", "snaive_long")
run_arm <- function(arm, case, case_seed) {
  if (arm == "snaive_short") return(seasonal_naive(case$train, case$period))
  if (arm == "snaive_long") return(seasonal_naive(case$train, 7L * case$period))
  if (arm %in% candidates) use_rule(rules[[arm]])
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
  case_test(results, arm, against, primary, margin)
}
verdicts <- lapply(stats::setNames(nm = candidates), test_row)
passing <- candidates[vapply(verdicts, `[[`, NA, "passes")]
chosen <- if (length(passing)) {
  passing[which.min(vapply(verdicts[passing], function(v) v$changes$msis[["mean"]], 0))]
}

fmt <- function(x, digits = 3) formatC(x, digits = digits, format = "f")
lines <- c(
  "# The default transformation of hourly and half-hourly data",
  "",
  sprintf("Written by bench/accuracy-hf-lambda.R, run with ACC_WORKERS=%d (unpinned, the machine shared). The cases of bench/accuracy-hourly.R (bench/hourly-cases.R), 48 steps ahead; MASE and MSIS (95%%) scaled by the in-sample seasonal naive MAE of the short period (24 hourly, 48 half-hourly). Every arm is today's defaults (`bayes_ets(x)`, no period given, the week a candidate period); the candidates change lambda = \"auto\" for periods of 24 or more only: `untransformed` (a) no transformation; `bounded` (b) Guerrero's lambda, at least 0.5; `evidence` (c) Guerrero's lambda or none, whichever fit has the larger evidence on the data's scale (three fits instead of one). Seasonal naive with the short and the long period. Declared before the run: primary MASE and MSIS, per candidate one pooled paired test of the relative changes against the incumbent with a margin of +0.5%% at 1.96 SE, the incumbent judged by the same rule; of several that pass, the one of the lower MSIS change ships. The aim for 95%% coverage: 93-97%%.", workers),
  "",
  "## Scores",
  "",
  "`lambda`: the median of the lambdas of the fits chosen (cases without a transformation counted apart).",
  "",
  hourly_scores_table(cases, arms, value_of)
)
lines <- c(lines, "", "Pooled paired relative changes, mean (SE), and the rule (the candidates' rows against the incumbent are the declared tests):", "",
           "| arm | against | MASE | MSIS | passes | the other passes against it |",
           "|---|---|---:|---:|---|---|")
comparisons <- c(lapply(candidates, c, "incumbent"),
                 list(c("snaive_short", "incumbent"), c("snaive_long", "incumbent")),
                 lapply(candidates, function(arm) c("snaive_long", arm)))
for (pair in comparisons) {
  row <- test_row(pair[1], pair[2])
  lines <- c(lines, sprintf("| %s | %s | %+.1f%% (%.1f) | %+.1f%% (%.1f) | %s | %s |",
                            pair[1], pair[2],
                            100 * row$changes$mase[["mean"]], 100 * row$changes$mase[["se"]],
                            100 * row$changes$msis[["mean"]], 100 * row$changes$msis[["se"]],
                            row$passes, row$reverse))
}
# Per case ratios, so that no single case's scale weighs more than another's:
# the geometric mean change, the standard error of the mean log ratio, the
# cases improved. Shown only, no part of the test.
ratio_row <- function(arm) {
  cells <- vapply(primary, function(score) {
    ratio <- log(value_of(arm, score) / value_of("incumbent", score))
    ratio <- ratio[is.finite(ratio)]
    sprintf("%+.1f%% (%.1f), %d lower, %d higher", 100 * (exp(mean(ratio)) - 1),
            100 * stats::sd(ratio) / sqrt(length(ratio)), sum(ratio < 0), sum(ratio > 0))
  }, "")
  sprintf("| %s | %s |", arm, paste(cells, collapse = " | "))
}
worst <- which.max(value_of("incumbent", "msis"))
lines <- c(lines, "", sprintf("The pooled MSIS changes are dominated by one case, %s ending at %d, whose incumbent MSIS is %s (the others' mean %s). Per case ratios against the incumbent (geometric mean change, SE of the mean log ratio, cases with a lower and a higher score), shown only, no part of the test:",
                              cases[[worst]]$source, cases[[worst]]$end,
                              fmt(value_of("incumbent", "msis")[worst], 1),
                              fmt(mean(value_of("incumbent", "msis")[-worst], na.rm = TRUE), 1)),
           "", "| arm | MASE | MSIS |", "|---|---|---|",
           vapply(candidates, ratio_row, ""))
errors <- case_errors(results)
if (length(errors)) lines <- c(lines, "", "Errors:", "", paste("-", errors))

lines <- c(lines, "", if (length(chosen)) {
  sprintf("Passing: %s; the one to ship: `%s`.", paste(passing, collapse = ", "), chosen)
} else "No candidate passes: the default stays.")
writeLines(lines, "bench/results/accuracy-hf-lambda.md")
cat(lines, sep = "\n")
