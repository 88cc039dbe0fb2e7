# Structures judged by their forecasts: the hold-out check's tempering of
# the structure weights (bayes_ets(holdout = TRUE)) against the evidence
# alone (holdout = FALSE, the incumbent), by the repaired protocol.
#
#   Rscript bench/accuracy-holdout.R   (from the package root, Quorvial installed)
#
# Declared before the run:
# - Collections: M1 (Mcomp) and tourism (Tcomp), training parts fitted, test
#   parts scored. M3 plays no part.
# - Primary scores: MASE and MSIS (95%), means over series of the per-series
#   means over the horizon, scaled by the in-sample seasonal naive MAE.
#   Secondary: sMAPE, 80/95% coverage, per frequency group.
# - Tuning: the rule and its tempering are chosen on one collection (the
#   candidate of the grid with the lowest mean of its relative changes of
#   mean MASE and mean MSIS against the incumbent there) and scored on the
#   other, both ways round.
# - The test: one pooled paired test over the series of both collections,
#   each scored under the candidate tuned on the other collection. Per series
#   and primary score, the paired difference from the incumbent divided by the
#   incumbent's mean of that score in the series' collection, so that both
#   collections count on one scale; its mean is the relative change of the
#   mean score, with the standard error of a mean. The candidate is accepted
#   when neither primary score's change exceeds the margin of +0.5% at 1.96
#   standard errors and at least one is below 0 at 1.96 standard errors. The
#   incumbent is judged by the same rule against the candidate; where neither
#   passes, the incumbent stays.
# - Priors: each collection is fitted, in every arm, under the priors learned
#   from the other collection's training parts alone (bench/accuracy-priors.R),
#   never the shipped ones (learned from both): no value a series is scored
#   on, nor any other value of its collection, was seen by the priors or by
#   the tuning it is scored under.
#
# Environment: ACC_WORKERS (default 8, at most 8), ACC_SUBSET (series per
# collection, evenly spaced; default all), ACC_CACHE (default
# /work/cache/accuracy-holdout).

suppressPackageStartupMessages(library(Quorvial))
source("bench/competition.R")
source("bench/accuracy-priors.R")

workers <- min(8L, env_integer("ACC_WORKERS", 8L))
cache_dir <- Sys.getenv("ACC_CACHE", "/work/cache/accuracy-holdout")
dir.create(cache_dir, showWarnings = FALSE, recursive = TRUE)
seed <- 20261231L
margin <- 0.005
primary <- c("mase", "msis")

subset_size <- env_integer("ACC_SUBSET", 0L)
collections <- lapply(list(M1 = Mcomp::M1, Tcomp = Tcomp::tourism), evenly_spaced,
                      size = subset_size)

# The arms: the incumbent, the check under each rule and tempering of the
# grid ("rule:tempering"), and two peers for reference. Each arm's results
# are cached on their own, so arms can be added without refitting the others.
rules <- strsplit(Sys.getenv("ACC_RULES", "sum:0.05,sum:0.1,sum:0.25,origin:0.5,origin:1,origin:2,veto:1,veto:2,veto:4"),
                  ",")[[1]]
candidates <- paste0("check_", sub(":", "_", rules))
arms <- c("incumbent", candidates, "ets", "thetaf")

learned_priors <- lapply(stats::setNames(nm = names(collections)), function(label) {
  series <- lapply(if (label == "M1") Mcomp::M1 else Tcomp::tourism, `[[`, "x")
  collection_priors(series, file.path(cache_dir, sprintf("priors-%s.rds", label)), workers)
})

fit_arm <- function(arm, x, h, series_seed, prior) {
  if (arm == "ets") return(forecast::forecast(forecast::ets(x), h = h, level = interval_levels))
  if (arm == "thetaf") return(forecast::thetaf(x, h = h, level = interval_levels))
  set.seed(series_seed)
  if (arm == "incumbent") {
    fit <- bayes_ets(x, prior = prior, holdout = FALSE)
  } else {
    setting <- strsplit(sub("^check_", "", arm), "_")[[1]]
    utils::assignInNamespace("holdout_rule", setting[1], "Quorvial")
    utils::assignInNamespace("holdout_tempering", as.numeric(setting[2]), "Quorvial")
    fit <- bayes_ets(x, prior = prior, holdout = TRUE)
  }
  fc <- generics::forecast(fit, h = h, level = interval_levels)
  fc$checked <- !is.null(fit$holdout)
  fc
}

score_arm <- function(arm, s, series_seed, priors) {
  started <- proc.time()[["elapsed"]]
  prior <- group_prior(priors, tolower(s$period))
  fc <- tryCatch(fit_arm(arm, s$x, s$h, series_seed, prior), error = function(e) NULL)
  if (is.null(fc)) return(NULL)
  c(forecast_scores(s$x, s$xx, forecast_intervals(fc)),
    checked = isTRUE(fc$checked), seconds = proc.time()[["elapsed"]] - started)
}

results <- lapply(stats::setNames(nm = names(collections)), function(label) {
  collection <- collections[[label]]
  per_arm <- lapply(stats::setNames(nm = arms), function(arm) {
    path <- file.path(cache_dir, sprintf("%s-%d-%s.rds", label, length(collection), arm))
    if (file.exists(path)) return(readRDS(path))
    message(sprintf("%s, %s: %d series ...", label, arm, length(collection)))
    value <- parallel::mclapply(seq_along(collection), function(i) {
      score_arm(arm, collection[[i]], seed + i, learned_priors[[other_collection[[label]]]])
    }, mc.cores = workers, mc.preschedule = FALSE)
    saveRDS(value, path)
    value
  })
  lapply(seq_along(collection), function(i) lapply(per_arm, `[[`, i))
})

# Per collection: one row per series, columns arm.score; the series' group.
score_table <- function(label) {
  rows <- lapply(results[[label]], function(r) unlist(r))
  names <- unique(unlist(lapply(rows, names)))
  table <- do.call(rbind, lapply(rows, function(r) r[names]))
  colnames(table) <- names
  list(scores = table, group = vapply(collections[[label]], function(s) tolower(s$period), ""))
}
tables <- lapply(stats::setNames(nm = names(collections)), score_table)

column <- function(table, arm, score) table$scores[, paste(arm, score, sep = ".")]

# Relative change of the mean of `score` against the incumbent on the series
# `rows`, per series (the paired differences over the incumbent's mean).
relative_differences <- function(table, arm, score, rows = TRUE) {
  base <- column(table, "incumbent", score)[rows]
  other <- column(table, arm, score)[rows]
  ok <- is.finite(base) & is.finite(other)
  (other[ok] - base[ok]) / mean(base[ok])
}
mean_se <- function(d) c(mean = mean(d), se = stats::sd(d) / sqrt(length(d)))

# The rule and tempering tuned on a collection.
tuned <- vapply(names(tables), function(label) {
  changes <- vapply(candidates, function(arm) {
    mean(vapply(primary, function(score) mean(relative_differences(tables[[label]], arm, score)), 0))
  }, 0)
  candidates[which.min(changes)]
}, "")
scored_with <- c(M1 = tuned[["Tcomp"]], Tcomp = tuned[["M1"]])

# The pooled paired test: candidate against incumbent, and the reverse.
pooled <- lapply(stats::setNames(nm = primary), function(score) {
  d <- unlist(lapply(names(tables), function(label) {
    relative_differences(tables[[label]], scored_with[[label]], score)
  }))
  mean_se(d)
})
passes <- function(changes) {
  bounds <- vapply(changes, function(x) x[["mean"]] + 1.96 * x[["se"]], 0)
  all(bounds < margin) && any(bounds < 0)
}
candidate_passes <- passes(pooled)
incumbent_passes <- passes(lapply(pooled, function(x) c(mean = -x[["mean"]], se = x[["se"]])))

## Report ---------------------------------------------------------------------

fmt <- function(x, digits = 3) formatC(x, digits = digits, format = "f")
means_row <- function(table, arm, rows) {
  s <- table$scores
  value <- function(score) mean(column(table, arm, score)[rows], na.rm = TRUE)
  sprintf("| %s | %d | %s | %s | %s | %s | %s |", arm, sum(rows), fmt(value("smape"), 2),
          fmt(value("mase")), fmt(100 * value("coverage_80"), 1),
          fmt(100 * value("coverage_95"), 1), fmt(value("msis"), 2))
}
paired_text <- function(table, arm, score, rows = TRUE) {
  x <- mean_se(relative_differences(table, arm, score, rows))
  sprintf("%+.2f%% (%.2f)", 100 * x[["mean"]], 100 * x[["se"]])
}

lines <- c(
  "# Structures judged by their forecasts: the hold-out check in the weights",
  "",
  "Written by bench/accuracy-holdout.R. `bayes_ets(holdout = TRUE)` against `holdout = FALSE` (the incumbent, the weights of the evidence alone), everything else at its defaults, one seed per series. Declared before the run (see the script's head): primary MASE and MSIS (95%) overall; the tempering tuned on one collection and scored on the other; one pooled paired test of the relative changes with a margin of +0.5%, the incumbent judged by the same rule. M3 plays no part.",
  "",
  sprintf("Rule and tempering tuned on M1: %s; on Tcomp: %s. Rules: `sum`, the log densities of the held-out values summed over horizons and origins; `origin`, their means per origin summed over origins; `veto`, per origin the structure's mean log density less that of the evidence-weighted mixture, losses only, summed over origins; each times the tempering.", tuned[["M1"]], tuned[["Tcomp"]]),
  "",
  "## The pooled test (each collection under the candidate tuned on the other)",
  "",
  "| score | relative change of the mean (SE) |",
  "|---|---:|",
  vapply(primary, function(score) {
    sprintf("| %s | %+.2f%% (%.2f) |", toupper(score), 100 * pooled[[score]][["mean"]],
            100 * pooled[[score]][["se"]])
  }, ""),
  "",
  sprintf("Candidate passes: %s. Incumbent passes against it: %s. Decision: %s.",
          candidate_passes, incumbent_passes,
          if (candidate_passes) "the check becomes the default" else "the incumbent stays"),
  ""
)
for (label in names(tables)) {
  table <- tables[[label]]
  arm <- scored_with[[label]]
  checked <- mean(column(table, arm, "checked"), na.rm = TRUE)
  seconds <- vapply(c("incumbent", arm), function(a) mean(column(table, a, "seconds"), na.rm = TRUE), 0)
  lines <- c(lines, sprintf("## %s (%d series; scored under %s, tuned on the other collection)",
                            label, nrow(table$scores), scored_with[[label]]), "",
             sprintf("Checked (long enough for an origin): %.0f%% of the series. Seconds per fit and forecast: incumbent %.3f, check %.3f.",
                     100 * checked, seconds[1], seconds[2]), "",
             "| group | arm | series | sMAPE | MASE | cov80 | cov95 | MSIS |",
             "|---|---|---:|---:|---:|---:|---:|---:|")
  for (group in c(sort(unique(table$group)), "all")) {
    rows <- if (group == "all") rep(TRUE, nrow(table$scores)) else table$group == group
    for (a in arms) lines <- c(lines, sub("^\\| ", paste0("| ", group, " | "), means_row(table, a, rows)))
  }
  lines <- c(lines, "", "Paired relative changes against the incumbent, mean (SE):", "",
             "| group | arm | MASE | MSIS | sMAPE |", "|---|---|---:|---:|---:|")
  for (group in c(sort(unique(table$group)), "all")) {
    rows <- if (group == "all") rep(TRUE, nrow(table$scores)) else table$group == group
    for (a in candidates) {
      lines <- c(lines, sprintf("| %s | %s | %s | %s | %s |", group, a,
                                paired_text(table, a, "mase", rows),
                                paired_text(table, a, "msis", rows),
                                paired_text(table, a, "smape", rows)))
    }
  }
  lines <- c(lines, "")
}
writeLines(lines, "bench/results/accuracy-holdout.md")
cat(lines, sep = "\n")
