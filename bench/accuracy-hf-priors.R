# A default prior for hourly and finer data (a group "subdaily": periods
# that are a whole number of days, 24, 48, 168, 336, ...) learned on such
# data alone, against today's, which gives them the "other" group's shapes
# (learned on M1 and Tcomp) with equally probable structures. The package is
# not changed: the candidate's fits see the group and its prior through
# their (forked) session's copy of the namespace.
#
#   Rscript bench/accuracy-hf-priors.R   (from the package root, Quorvial installed)
#
# Declared before the run:
# - Scoring cases: those of bench/accuracy-hourly.R (bench/hourly-cases.R),
#   48 steps ahead; both arms are today's defaults (bayes_ets(x), no period
#   given, so that the week is a candidate period), the incumbent as
#   installed, the candidate with the learned prior for the subdaily group.
# - Learning, as bench/learn-priors.R learns: each learning window fitted
#   once under the flat prior with phi on (0.5, 1) and lambda = "auto" at the
#   short period (24 hourly, 48 half-hourly), then
#   Quorvial:::learn_pool_prior() of their Quorvial:::pool_summary(); the
#   learned structure probabilities kept, tempering power 1.
# - Learning windows: of the scoring histories' length, end to end from the
#   start of each real series (taylor, vic_elec, the four pedestrian
#   sensors), leaving out every window that holds a scoring case's test value
#   and pedestrian windows with more than a fifth missing; 24 simulated
#   series of each kind (weekly, smooth daily) from seeds other than the
#   scoring ones.
# - Two folds split by series, so that no series is scored under a prior
#   learned from it: A = taylor, the first two pedestrian sensors, the
#   simulated series of odd index; B = vic_elec, the last two sensors, the
#   simulated series of even index. Cases of fold A are scored under the
#   prior learned on fold B and vice versa.
# - Primary scores: MASE and MSIS (95%), scaled by the in-sample seasonal
#   naive MAE of the short period; secondary: 95% coverage, seconds per fit,
#   the same two priors with the short period given, seasonal naive with the
#   short and the long period.
# - The test: per primary score the paired differences from the incumbent
#   over the incumbent's mean, pooled over both folds (all cases); the
#   candidate passes when neither change exceeds the margin of +0.5% at 1.96
#   standard errors and one is below 0 at 1.96 standard errors. The
#   incumbent is judged against it by the same rule.
# - Also shown, to tell the prior's share of the intervals' width from the
#   transformation's: the incumbent with the short period and no
#   transformation (lambda = NULL). No part of the test.
# The prior learned on all the learning windows (both folds), the one to ship
# if the candidate passes, goes to bench/results/accuracy-hf-priors.rds.
#
# Environment: ACC_WORKERS (default 4, at most 8), ACC_CACHE (default
# /work/cache/accuracy-hf-priors).

suppressPackageStartupMessages(library(Quorvial))
source("bench/competition.R")
source("bench/hourly-cases.R")

workers <- min(8L, env_integer("ACC_WORKERS", 4L))
cache_dir <- Sys.getenv("ACC_CACHE", "/work/cache/accuracy-hf-priors")
dir.create(cache_dir, showWarnings = FALSE, recursive = TRUE)
margin <- 0.005
primary <- c("mase", "msis")
base_prior <- Quorvial::ets_prior(phi_range = c(0.5, 1))
learning_simulations <- 24L

fold_of <- function(source) {
  index <- suppressWarnings(as.integer(sub("^(weekly|smooth) ", "", source)))
  ifelse(source %in% c("taylor", paste("pedestrian", sensors[1:2])), "A",
         ifelse(source %in% c("vic_elec", paste("pedestrian", sensors[3:4])), "B",
                ifelse(!is.na(index) & index %% 2L == 1L, "A", "B")))
}

# Learning windows of a real series: `history` values end to end from its
# start, none holding a scoring case's test value.
learning_windows <- function(source, values, history, period) {
  tested <- unlist(lapply(Filter(function(case) case$source == source, cases),
                          function(case) case$end + seq_len(h)))
  ends <- history * seq_len(length(values) %/% history)
  windows <- lapply(ends, function(end) {
    span <- end - history + seq_len(history)
    if (any(span %in% tested) || mean(is.na(values[span])) > 0.2) return(NULL)
    list(source = source, values = values[span], period = period)
  })
  Filter(Negate(is.null), windows)
}
simulated_window <- function(kind, index) {
  simulate <- if (kind == "weekly") simulate_weekly else simulate_smooth
  list(source = paste(kind, index), values = simulate(5L * 168L, index), period = 24L)
}
learning <- c(
  learning_windows("taylor", taylor, 4L * 336L, 48L),
  learning_windows("vic_elec", vic, 4L * 336L, 48L),
  unlist(lapply(sensors, function(sensor) {
    learning_windows(paste("pedestrian", sensor),
                     pedestrian$Count[pedestrian$Sensor == sensor], 5L * 168L, 24L)
  }), recursive = FALSE),
  lapply(100L + seq_len(learning_simulations), simulated_window, kind = "weekly"),
  lapply(100L + seq_len(learning_simulations), simulated_window, kind = "smooth")
)
learning_folds <- fold_of(vapply(learning, `[[`, "", "source"))
case_folds <- fold_of(vapply(cases, `[[`, "", "source"))

summaries_path <- file.path(cache_dir, sprintf("summaries-%d.rds", length(learning)))
summaries <- if (file.exists(summaries_path)) readRDS(summaries_path) else {
  message(sprintf("learning fits: %d windows ...", length(learning)))
  value <- parallel::mclapply(seq_along(learning), function(i) {
    window <- learning[[i]]
    set.seed(seed + 5000L + i)
    fit <- tryCatch(bayes_ets(stats::ts(window$values, frequency = window$period),
                              period = window$period, lambda = "auto", prior = base_prior),
                    error = function(e) NULL)
    if (!is.null(fit)) Quorvial:::pool_summary(fit)
  }, mc.cores = workers, mc.preschedule = FALSE)
  saveRDS(value, summaries_path)
  value
}
usable <- !vapply(summaries, is.null, TRUE)
learn <- function(rows) {
  Quorvial:::temper_prior(Quorvial:::learn_pool_prior(summaries[usable & rows], base_prior)$prior,
                          power = 1)
}
learned <- list(A = learn(learning_folds == "A"), B = learn(learning_folds == "B"),
                all = learn(rep(TRUE, length(learning))))
saveRDS(learned, "bench/results/accuracy-hf-priors.rds")
other_prior <- Quorvial:::shipped_priors[["other"]]

# The candidate's frequency groups: periods of a whole number of days
# "subdaily", the rest as installed; and its prior table, the installed one
# with `prior` for that group. Set in the forked session of one case only.
use_subdaily_prior <- function(prior) {
  installed_group <- Quorvial:::frequency_group
  utils::assignInNamespace("frequency_group", function(period) {
    ifelse(period >= 24 & period %% 24 == 0, "subdaily", installed_group(period))
  }, "Quorvial")
  priors <- Quorvial:::shipped_priors
  priors[["subdaily"]] <- prior
  utils::assignInNamespace("shipped_priors", priors, "Quorvial")
}
arms <- c("incumbent", "candidate", "incumbent_short", "candidate_short",
          "untransformed_short", "snaive_short", "snaive_long")
run_arm <- function(arm, case, fold, case_seed) {
  if (arm == "snaive_short") return(seasonal_naive(case$train, case$period))
  if (arm == "snaive_long") return(seasonal_naive(case$train, 7L * case$period))
  if (startsWith(arm, "candidate")) use_subdaily_prior(learned[[if (fold == "A") "B" else "A"]])
  x <- stats::ts(case$train, frequency = case$period)
  set.seed(case_seed)
  fit <- if (arm == "untransformed_short") bayes_ets(x, period = case$period, lambda = NULL)
         else if (endsWith(arm, "_short")) bayes_ets(x, period = case$period)
         else bayes_ets(x)
  fc <- forecast_intervals(generics::forecast(fit, h = h, level = interval_levels))
  fc$period <- fit$period
  fc
}

results <- hourly_results(arms, cases,
                          function(arm, i) run_arm(arm, cases[[i]], case_folds[i], seed + i),
                          function(arm) {
                            file.path(cache_dir, sprintf("%s-%d-%d.rds", arm, length(cases),
                                                         length(learning)))
                          }, workers)
value_of <- function(arm, score) case_values(results, arm, score)
test_row <- function(arm, against = "incumbent") {
  case_test(results, arm, against, primary, margin)
}
verdict <- test_row("candidate", "incumbent")

# Prior probability of a level and a slope both re-estimated every step
# (alpha above 0.99, beta / alpha above 0.95), and the shapes.
fast_probability <- function(prior) {
  shapes <- Quorvial:::prior_shapes(prior)
  alpha <- if (is.null(shapes$alpha)) c(1, 1) else shapes$alpha
  beta <- if (is.null(shapes$beta)) c(1, 1) else shapes$beta
  stats::pbeta(0.99, alpha[1], alpha[2], lower.tail = FALSE) *
    stats::pbeta(0.95, beta[1], beta[2], lower.tail = FALSE)
}
prior_row <- function(name, prior, count) {
  shapes <- vapply(c("alpha", "beta", "phi", "gamma"), function(parameter) {
    shape <- Quorvial:::prior_shapes(prior)[[parameter]]
    if (is.null(shape)) "" else sprintf("Beta(%.2f, %.2f)", shape[1], shape[2])
  }, "")
  probs <- if (is.null(prior$model_prob)) "equal" else {
    p <- prior$model_prob / sum(prior$model_prob)
    paste(sprintf("%s %.2f", names(p), p), collapse = ", ")
  }
  sprintf("| %s | %s | %s | %s | %.1e |", name, count, paste(shapes, collapse = " | "), probs,
          fast_probability(prior))
}

case_names <- vapply(cases, `[[`, "", "case")
fmt <- function(x, digits = 3) formatC(x, digits = digits, format = "f")
lines <- c(
  "# A default prior for hourly and half-hourly data learned on such data",
  "",
  "Written by bench/accuracy-hf-priors.R. The cases of bench/accuracy-hourly.R, 48 steps ahead; MASE and MSIS (95%) scaled by the in-sample seasonal naive MAE of the short period (24 hourly, 48 half-hourly). Arms: `incumbent`, today's defaults (`bayes_ets(x)`, no period given, the week a candidate period), whose hourly and half-hourly series take the \"other\" group's prior (shapes learned on M1 and Tcomp, equal structure probabilities); `candidate`, the same with the prior learned on high-frequency windows of the other fold; `*_short`, both with the short period given, and `untransformed_short` the incumbent so with `lambda = NULL` (shown only, to tell the prior's share of the intervals' width from the transformation's); seasonal naive with the short and the long period. Learning as bench/learn-priors.R learns (fits at the short period under the flat prior with phi on (0.5, 1) and lambda = \"auto\", then `learn_pool_prior()` of their `pool_summary()`), on windows that hold no scoring case's test value. Folds by series: A = taylor, pedestrian sensors 1-2, simulated series of odd index; B = vic_elec, sensors 3-4, simulated series of even index. Declared before the run: primary MASE and MSIS, one pooled paired test over both folds of the relative changes against the incumbent with a margin of +0.5% at 1.96 SE, the incumbent judged by the same rule.",
  "",
  sprintf("Learning windows: %d (fold A %d, fold B %d), %d fitted. Run with ACC_WORKERS=%d.",
          length(learning), sum(learning_folds == "A"), sum(learning_folds == "B"), sum(usable),
          workers),
  "",
  "## Learned priors",
  "",
  "Shapes on alpha, beta / alpha, phi's position in (0.5, 1) and gamma / (1 - alpha); the last column is the prior probability of alpha > 0.99 with beta / alpha > 0.95 (a level and slope re-estimated every step).",
  "",
  "| prior | windows | alpha | beta / alpha | phi position | gamma / (1 - alpha) | structures | P(fast level and slope) |",
  "|---|---:|---|---|---|---|---|---:|",
  prior_row("other (incumbent)", other_prior, "M1+Tcomp"),
  prior_row("fold A", learned$A, sum(usable & learning_folds == "A")),
  prior_row("fold B", learned$B, sum(usable & learning_folds == "B")),
  prior_row("all (to ship if it passes)", learned$all, sum(usable)),
  "",
  "## Scores",
  "",
  "| cases | arm | n | MASE | MSIS | cov95 | long period taken | seconds |",
  "|---|---|---:|---:|---:|---:|---:|---:|"
)
for (group in c(unique(case_names), "fold A", "fold B", "all")) {
  rows <- if (group == "all") rep(TRUE, length(cases))
          else if (startsWith(group, "fold ")) case_folds == sub("fold ", "", group)
          else case_names == group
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
lines <- c(lines, "", "Pooled paired relative changes, mean (SE), and the rule (the first row is the declared test):", "",
           "| arm | against | MASE | MSIS | passes | the other passes against it |",
           "|---|---|---:|---:|---|---|")
comparisons <- list(c("candidate", "incumbent"), c("candidate_short", "incumbent_short"),
                    c("untransformed_short", "incumbent_short"),
                    c("snaive_short", "incumbent"), c("snaive_long", "incumbent"),
                    c("snaive_short", "candidate"), c("snaive_long", "candidate"))
for (pair in comparisons) {
  row <- test_row(pair[1], pair[2])
  lines <- c(lines, sprintf("| %s | %s | %+.1f%% (%.1f) | %+.1f%% (%.1f) | %s | %s |",
                            pair[1], pair[2],
                            100 * row$changes$mase[["mean"]], 100 * row$changes$mase[["se"]],
                            100 * row$changes$msis[["mean"]], 100 * row$changes$msis[["se"]],
                            row$passes, row$reverse))
}
errors <- case_errors(results)
if (length(errors)) lines <- c(lines, "", "Errors:", "", paste("-", errors))

lines <- c(lines, "", if (verdict$passes) {
  "The candidate passes: the prior learned on all the windows (bench/results/accuracy-hf-priors.rds) is the one to ship as the \"subdaily\" group."
} else "The candidate does not pass: nothing to ship.")
writeLines(lines, "bench/results/accuracy-hf-priors.md")
cat(lines, sep = "\n")
