# The smoothing parameters restricted to the forecastable region (every
# eigenvalue of D = F - g w' in the closed unit circle, see
# R/model-admissible.R) against the prior over the whole usual region, by the
# protocol below.
#
#   Rscript bench/accuracy-admissible.R   (from the package root, Quorvial installed)
#
# Declared before the run:
# - Arms: incumbent, today's defaults with the region test switched off
#   (every draw counted as forecastable, the package as it was before the
#   restriction); admissible, the package as it is (draws outside the region
#   have prior density 0 in every stage and in the mode search). Nothing
#   else differs.
# - Collections: M1 (Mcomp) and tourism (Tcomp), training parts fitted, test
#   parts scored. M3 plays no part.
# - Primary scores: MASE and MSIS (95%), means over series of the per-series
#   means over the horizon, scaled by the in-sample seasonal naive MAE.
#   Secondary: sMAPE, 80/95% coverage, per frequency group.
# - Priors: each arm fits each collection under priors learned from the
#   other collection's training parts alone, by the learning of
#   bench/learn-priors.R, with the arm's region in force during the learning
#   (the restriction changes the evidence the learning sees). Nothing else
#   is tuned; the shipped priors are not learned again.
# - The test: one pooled paired test over the series of both collections of
#   the relative changes of the mean primary scores (paired differences over
#   the incumbent's mean in the series' collection). The candidate is
#   accepted when neither change exceeds the margin of +0.5% at 1.96
#   standard errors and at least one is below 0 at 1.96 standard errors; the
#   incumbent is judged by the same rule against it; where neither passes,
#   the incumbent stays (the restriction is then judged on the long series
#   alone, where it is needed, see bench/results/admissible.md).
#
# Environment: ACC_WORKERS (default 3, at most 6), ACC_SUBSET (series per
# collection, evenly spaced; default all), ACC_CACHE (default
# /work/cache/admissible-protocol), ACC_OUTPUT (default
# bench/results/accuracy-admissible.md).

suppressPackageStartupMessages(library(Quorvial))
source("bench/competition.R")

workers <- min(6L, env_integer("ACC_WORKERS", 3L))
cache_dir <- Sys.getenv("ACC_CACHE", "/work/cache/admissible-protocol")
output <- Sys.getenv("ACC_OUTPUT", "bench/results/accuracy-admissible.md")
dir.create(cache_dir, showWarnings = FALSE, recursive = TRUE)
seed <- 20261231L
margin <- 0.005
primary <- c("mase", "msis")
learning_base_prior <- ets_prior(phi_range = c(0.5, 1))

full_collections <- list(M1 = Mcomp::M1, Tcomp = Tcomp::tourism)
subset_size <- env_integer("ACC_SUBSET", 0L)
collections <- lapply(full_collections, evenly_spaced, size = subset_size)

arms <- c("incumbent", "admissible")
candidates <- "admissible"

original_forecastable <- Quorvial:::forecastable
everything_forecastable <- function(params, structure) rep(TRUE, nrow(params))
set_arm <- function(arm_name) {
  utils::assignInNamespace("forecastable", if (arm_name == "incumbent") everything_forecastable
                           else original_forecastable, "Quorvial")
}

# The learning's first pass over a collection's training parts (all of it,
# whatever the subset), per arm; cached.
learning_summaries <- function(label, arm_name) {
  path <- file.path(cache_dir, sprintf("summaries-%s-%s.rds", label, arm_name))
  if (file.exists(path)) return(readRDS(path))
  set_arm(arm_name)
  message(sprintf("learning pass on %s (%s) ...", label, arm_name))
  summaries <- learning_pass(lapply(full_collections[[label]], `[[`, "x"),
                             learning_base_prior, seed, workers)
  saveRDS(summaries, path)
  summaries
}

# The priors learned from collection `label` for an arm.
learned_priors <- function(label, arm_name) {
  path <- file.path(cache_dir, sprintf("priors-%s-%s.rds", label, arm_name))
  if (file.exists(path)) return(readRDS(path))
  summaries <- learning_summaries(label, arm_name)
  set_arm(arm_name)
  periods <- vapply(full_collections[[label]], function(s) frequency(s$x), 0)
  priors <- learned_group_priors(summaries, periods, learning_base_prior)
  saveRDS(priors, path)
  priors
}

results <- protocol_results(collections, arms, learned_priors, set_arm, cache_dir, seed,
                            workers)
set_arm("admissible")

tables <- lapply(stats::setNames(nm = names(collections)), function(label) {
  arm_score_table(results[[label]], collections[[label]])
})
pooled <- pooled_changes(tables, "admissible", c(primary, "smape"))
decision <- protocol_decision(pooled[primary], margin)

## Report ---------------------------------------------------------------------

shape_row <- function(label, arm_name, group) {
  prior <- learned_priors(label, arm_name)[[group]]
  shape <- function(name) {
    value <- prior[[paste0(name, "_shape")]]
    if (is.null(value)) "-" else sprintf("(%.2f, %.2f)", value[1], value[2])
  }
  probs <- prior$model_prob / sum(prior$model_prob)
  share <- function(codes) format_fixed(sum(probs[intersect(codes, names(probs))]))
  sprintf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |", label, group, arm_name,
          shape("alpha"), shape("beta"), shape("phi"), shape("gamma"),
          share(c("ANA", "AAA", "AAdA", "ADA")), share(c("AAA", "AAdA")),
          share(c("AAdN", "AAdA")))
}

lines <- c(
  "# The smoothing parameters restricted to the forecastable region",
  "",
  sprintf("Written by bench/accuracy-admissible.R%s. Arms, each `bayes_ets()` at its defaults otherwise, one seed per series, under priors learned on the other collection alone with the arm's region in force:", if (subset_size > 0L) sprintf(" (ACC_SUBSET = %d series per collection)", subset_size) else ""),
  "",
  "- incumbent: the region test switched off (every draw of the usual region counts);",
  "- admissible: draws outside the forecastable region have prior density 0.",
  "",
  "Declared before the run (see the script's head): primary MASE and MSIS (95%) overall; one pooled paired test over both collections of the relative changes of the mean scores, with a margin of +0.5% at 1.96 SE, the incumbent judged by the same rule. M3 plays no part.",
  "",
  "## The pooled test",
  "",
  "| candidate | MASE | MSIS | sMAPE (secondary) | candidate passes | incumbent passes |",
  "|---|---:|---:|---:|---|---|",
  sprintf("| admissible | %s | %s | %s | %s | %s |", format_change(pooled$mase),
          format_change(pooled$msis), format_change(pooled$smape), decision[["candidate"]],
          decision[["incumbent"]]),
  "",
  "Relative change of the mean score, mean (SE) over the series of both collections.",
  "",
  "## Learned priors (shapes of alpha, beta / alpha, phi's position, gamma / (1 - alpha); the structures' prior probabilities)",
  "",
  "| learned on | group | arm | alpha | beta | phi | gamma | P(season) | P(slope and season) | P(damped) |",
  "|---|---|---|---|---|---|---|---:|---:|---:|",
  unlist(lapply(names(full_collections), function(label) {
    unlist(lapply(c("yearly", "quarterly", "monthly"), function(group) {
      vapply(arms, function(arm) shape_row(label, arm, group), "")
    }))
  })),
  ""
)
for (label in names(tables)) {
  table <- tables[[label]]
  seconds <- vapply(arms, function(a) mean(score_column(table, a, "seconds"), na.rm = TRUE), 0)
  lines <- c(lines, sprintf("## %s (%d series; priors learned on %s)", label, nrow(table$scores),
                            other_collection[[label]]), "",
             sprintf("Seconds per fit and forecast (one worker of %d): %s.", workers,
                     paste(sprintf("%s %.3f", arms, seconds), collapse = ", ")), "",
             collection_tables(table, arms, candidates), "")
}
writeLines(lines, output)
cat(lines, sep = "\n")
