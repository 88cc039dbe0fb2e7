# Accuracy and calibration on the 3003 series of the M3 competition.
#
#   Rscript bench/m3.R             (from the package root, Quorvial installed)
#
# Fits and forecasts every series (horizons 6 yearly, 8 quarterly, 18 monthly,
# 8 other, as Mcomp gives them) by the two routes of Quorvial at their
# defaults, bayes_ets() per series and bayes_ets_many() with one call per
# category (which learns its prior from the category's training parts), and
# with forecast::ets() as the peer (forecast::thetaf() rides along as a check
# of the scores against its published figure), spread over cores with future.
# The defaults were chosen on M1 and Tcomp (bench/accuracy-experiments.R);
# M3 is the test set and is run once the choices are settled.
# Writes bench/results/m3.md; per-series scores go to bench/results/m3.rds.
#
# Environment:
#   M3_SUBSET   number of series, evenly spaced over the collection so that
#               every category is represented (default: all 3003)
#   M3_WORKERS  number of parallel R sessions (default 2)
#   M3_METHODS  comma-separated forecasters out of bayes_ets, bayes_ets_many,
#               bayes_ets_tuned (the settings chosen on M1 by bench/m1-tune.R
#               before the learned priors), ets, theta (default all but
#               bayes_ets_tuned)
#   M3_REUSE    an m3.rds of an earlier run whose peers' scores (forecasters
#               not in M3_METHODS, such as ets and theta, which do not depend
#               on this package) are reported alongside instead of refitted

suppressPackageStartupMessages({
  library(future.apply)
})
source("bench/competition.R")

collection <- Mcomp::M3
subset_size <- env_integer("M3_SUBSET", length(collection))
if (subset_size < length(collection)) {
  collection <- collection[unique(round(seq(1, length(collection),
                                            length.out = subset_size)))]
}
workers <- env_integer("M3_WORKERS", 2L)
methods <- strsplit(Sys.getenv("M3_METHODS", "bayes_ets,bayes_ets_many,ets,theta"), ",")[[1]]
stopifnot(all(methods %in% c(names(forecasters), "bayes_ets_many")))
if (any(startsWith(methods, "bayes_ets")) &&
    !exists("bayes_ets", envir = asNamespace("Quorvial"), inherits = FALSE)) {
  stop("the installed Quorvial has no bayes_ets(); install the package first")
}

plan(multisession, workers = workers)
runs <- list()
for (method in methods) {
  message(sprintf("%s on %d series with %d workers ...", method,
                  length(collection), workers))
  runs[[method]] <- if (method == "bayes_ets_many") {
    run_collection(collection)
  } else {
    run_forecaster(collection, forecasters[[method]])
  }
  message(sprintf("  %.0f s wall, %d failed", attr(runs[[method]], "wall_seconds"),
                  sum(!is.na(runs[[method]]$error))))
}
plan(sequential)
reuse <- Sys.getenv("M3_REUSE")
if (nzchar(reuse)) {
  earlier <- readRDS(reuse)
  for (method in setdiff(names(earlier), methods)) runs[[method]] <- earlier[[method]]
}
dir.create("bench/results", showWarnings = FALSE, recursive = TRUE)
saveRDS(runs, "bench/results/m3.rds")

summary <- summarise_runs(runs)
published <- data.frame(
  method = c("Theta (published)", "ETS (published)"),
  smape = c(12.76, 13.13), mase = c(1.39, 1.43)
)

format_number <- function(x, digits) ifelse(is.na(x), "", formatC(x, digits = digits, format = "f"))
table_rows <- sprintf(
  "| %s | %s | %d | %s | %s | %s | %s | %s |",
  summary$category, forecaster_labels[summary$method], summary$series,
  format_number(summary$smape, 2), format_number(summary$mase, 3),
  format_number(100 * summary$coverage_80, 1),
  format_number(100 * summary$coverage_95, 1), format_number(summary$msis, 2)
)
reference_rows <- sprintf("| overall | %s | 3003 | %.2f | %.2f | | | |",
                          published$method, published$smape, published$mase)

wall_rows <- vapply(names(runs), function(method) {
  run <- runs[[method]]
  sprintf("| %s | %.0f | %.0f | %.2f | %d |", forecaster_labels[[method]],
          attr(run, "wall_seconds"), sum(run$seconds), mean(run$seconds),
          sum(!is.na(run$error)))
}, "")

# The targets on the overall row: Theta's published point scores, coverage
# near nominal, and an MSIS below forecast::ets()'s in every category.
overall <- summary[summary$category == "overall", ]
target_lines <- function(method) {
  if (!all(c(method, "ets") %in% names(runs))) return(character())
  ours <- overall[overall$method == method, ]
  verdict <- function(met, text) sprintf("- %s: %s", text, if (met) "met" else "not met")
  by_category <- summary[summary$category != "overall", ]
  msis_ours <- by_category$msis[by_category$method == method]
  msis_peer <- by_category$msis[by_category$method == "ets"]
  c(
    "", sprintf("Targets (overall, %s):", forecaster_labels[[method]]),
    verdict(ours$smape < 12.76, sprintf("sMAPE %.2f < 12.76 (Theta)", ours$smape)),
    verdict(ours$mase < 1.39, sprintf("MASE %.3f < 1.39 (Theta)", ours$mase)),
    verdict(abs(ours$coverage_95 - 0.95) <= 0.02,
            sprintf("95%% coverage %.1f%% within 93-97%%", 100 * ours$coverage_95)),
    verdict(abs(ours$coverage_80 - 0.80) <= 0.03,
            sprintf("80%% coverage %.1f%% within 77-83%%", 100 * ours$coverage_80)),
    verdict(all(msis_ours < msis_peer),
            sprintf("MSIS below forecast::ets's in every category (%s)",
                    paste(sprintf("%.2f vs %.2f", msis_ours, msis_peer), collapse = "; ")))
  )
}

# Paired differences against forecast::ets(), mean (standard error) per series.
paired_lines <- function(method) {
  if (!all(c(method, "ets") %in% names(runs))) return(character())
  rows <- paired_differences(runs, method, "ets")
  cell <- function(score, scale, digits) {
    sprintf("%s (%s)", format_number(scale * rows[[score]], digits),
            format_number(scale * rows[[paste0(score, "_se")]], digits))
  }
  c("", sprintf("Paired differences %s minus forecast::ets(), mean (standard error) over series:",
                forecaster_labels[[method]]), "",
    "| category | series | sMAPE | MASE | 80% coverage | 95% coverage | MSIS |",
    "|---|---:|---:|---:|---:|---:|---:|",
    sprintf("| %s | %d | %s | %s | %s | %s | %s |", rows$category, rows$series,
            cell("smape", 1, 2), cell("mase", 1, 3), cell("coverage_80", 100, 1),
            cell("coverage_95", 100, 1), cell("msis", 1, 2)))
}

# The same scores split by the model that forecast::ets() chose: additive
# throughout (the class that bayes_ets covers) or with a multiplicative error,
# trend or season.
split_lines <- character()
if ("ets" %in% names(runs)) {
  multiplicative <- grepl("M", sub("^ETS", "", runs$ets$model))
  groups <- list("ets chose an additive model" = !multiplicative & !is.na(runs$ets$model),
                 "ets chose a multiplicative part" = multiplicative)
  split_rows <- unlist(lapply(names(groups), function(group) {
    rows <- summarise_runs(lapply(runs, function(run) run[groups[[group]], ]))
    rows <- rows[rows$category == "overall", ]
    sprintf("| %s | %s | %d | %s | %s | %s | %s | %s |", group,
            forecaster_labels[rows$method], rows$series,
            format_number(rows$smape, 2), format_number(rows$mase, 3),
            format_number(100 * rows$coverage_80, 1),
            format_number(100 * rows$coverage_95, 1), format_number(rows$msis, 2))
  }))
  split_lines <- c(
    "", "By the model that forecast::ets() chose for the series (bayes_ets fits additive models only):", "",
    "| group | method | series | sMAPE | MASE | 80% coverage | 95% coverage | MSIS |",
    "|---|---|---:|---:|---:|---:|---:|---:|",
    split_rows
  )
}

failed <- unique(unlist(lapply(runs, function(r) r$series[!is.na(r$error)])))
report <- c(
  "# M3 competition: accuracy and calibration",
  "",
  sprintf("%d of the 3003 M3 series%s; horizons 6 yearly, 8 quarterly, 18 monthly, 8 other. Scores are means over series of the per-series means over the horizon; MASE and MSIS are scaled by the in-sample MAE of the seasonal naive forecast at the series' frequency (naive for yearly and other); MSIS is for the 95%% interval.",
          length(collection) - length(failed),
          if (length(collection) < 3003) sprintf(" (subset of %d, evenly spaced)", length(collection)) else ""),
  "",
  "| category | method | series | sMAPE | MASE | 80% coverage | 95% coverage | MSIS |",
  "|---|---|---:|---:|---:|---:|---:|---:|",
  table_rows,
  reference_rows,
  target_lines("bayes_ets"),
  paired_lines("bayes_ets"),
  target_lines("bayes_ets_many"),
  paired_lines("bayes_ets_many"),
  target_lines("bayes_ets_tuned"),
  paired_lines("bayes_ets_tuned"),
  split_lines,
  "",
  sprintf("Wall times with %d parallel workers (future multisession) on a machine shared with other jobs:", workers),
  "",
  "| method | wall (s) | sum over series (s) | mean per series (s) | failed fits |",
  "|---|---:|---:|---:|---:|",
  wall_rows,
  "",
  if (nzchar(reuse)) sprintf("Reused from an earlier run (%s), with its own number of workers: %s.",
                             reuse, paste(setdiff(names(runs), methods), collapse = ", ")),
  if (length(failed)) sprintf("Series that a method failed on, left out of every row: %s.",
                              paste(failed, collapse = ", ")),
  "Published reference points: Theta and ETS on all 3003 series with the horizons above.",
  "Defaults, chosen on M1 and Tcomp by the protocol of bench/results/accuracy-protocol.md (priors learned on one collection, scored on the other) and never on the M3 test periods: a Box-Cox transformation by Guerrero's method for positive series (`lambda = \"auto\"`); `model = \"auto\"` with the fixed-drift structures ADN and ADA among the candidates, their drift's prior halving it; bayes_ets() under the prior shipped for the series' frequency (shapes and structure probabilities learned from the M1 and Tcomp training series, phi on (0.5, 1); bench/learn-priors.R); bayes_ets_many() at its defaults fits each series on its own under the same prior (`pool = FALSE`, `calibrate = FALSE`: neither passed the protocol, bench/results/collection.md). M3 \"other\" series have frequency 1 and so take the yearly prior. No interval calibration.",
  "M1-tuned settings (bayes_ets_tuned, when run): bayes_ets(model = \"auto\") with a Box-Cox transformation by Guerrero's method, phi uniform on (0.5, 1) and half the parameter draws, chosen on M1 (bench/m1-tune.R) before the learned priors.",
  "Reproduce: `make m3` (or `Rscript bench/m3.R` from the package root with Quorvial installed; `M3_SUBSET=200` for a quick run)."
)
writeLines(report, "bench/results/m3.md")
writeLines(report)
