# Trends that do not run away: the fixed-drift structures (ADN, ADA) as extra
# candidates of model = "auto", and a lower bound of 0.2 on the learned Beta
# shapes (in place of 0.5), each against today's defaults by the protocol
# below.
#
#   Rscript bench/accuracy-drift.R   (from the package root, Quorvial installed)
#
# Declared before the run:
# - Collections: M1 (Mcomp) and tourism (Tcomp), training parts fitted, test
#   parts scored. M3 plays no part.
# - Primary scores: MASE and MSIS (95%), means over series of the per-series
#   means over the horizon, scaled by the in-sample seasonal naive MAE.
#   Secondary: sMAPE, 80/95% coverage, per frequency group.
# - Priors: every arm fits each collection under priors learned from the
#   other collection's training parts alone, by the learning of
#   bench/learn-priors.R (per frequency group the Beta shapes and structure
#   probabilities maximising the summed evidence under the base prior; for
#   "other" the shapes of all series with equal structure probabilities). The
#   drift arm learns with the drift structures offered, so the other
#   collection gives them their prior probabilities; the bound arm learns
#   with the lower shape bound 0.2. No value a series is scored on, nor any
#   other value of its collection, was seen by the priors it is scored under.
#   Nothing else is tuned.
# - The test: per candidate, one pooled paired test over the series of both
#   collections. Per series and primary score, the paired difference from the
#   incumbent divided by the incumbent's mean of that score in the series'
#   collection, so that both collections count on one scale; its mean is the
#   relative change of the mean score, with the standard error of a mean. A
#   candidate is accepted when neither primary score's change exceeds the
#   margin of +0.5% at 1.96 standard errors and at least one is below 0 at
#   1.96 standard errors. The incumbent is judged by the same rule against the
#   candidate; where neither passes, the incumbent stays.
#
# The arms are set against the package as it was before the fixed-drift
# structures became candidates of "auto" (commit 06a8441, where "auto"
# tries six structures); run it with a build of that commit, since on a
# later one the incumbent arm is no longer that.
#
# Environment: ACC_WORKERS (default 6, at most 6), ACC_SUBSET (series per
# collection, evenly spaced; default all), ACC_CACHE (default
# /work/cache/accuracy-drift), ACC_OUTPUT (default
# bench/results/accuracy-drift.md).

suppressPackageStartupMessages(library(Quorvial))
source("bench/competition.R")

workers <- min(6L, env_integer("ACC_WORKERS", 6L))
cache_dir <- Sys.getenv("ACC_CACHE", "/work/cache/accuracy-drift")
output <- Sys.getenv("ACC_OUTPUT", "bench/results/accuracy-drift.md")
dir.create(cache_dir, showWarnings = FALSE, recursive = TRUE)
seed <- 20261231L
margin <- 0.005
primary <- c("mase", "msis")
learning_base_prior <- ets_prior(phi_range = c(0.5, 1))

full_collections <- list(M1 = Mcomp::M1, Tcomp = Tcomp::tourism)
subset_size <- env_integer("ACC_SUBSET", 0L)
collections <- lapply(full_collections, evenly_spaced, size = subset_size)

# The arms: how "auto" chooses its structures and the shape bounds of the
# learning. Each arm runs with the package's internals set as it says.
arms <- list(
  incumbent = list(drift = FALSE, lower_bound = 0.5),
  drift = list(drift = TRUE, lower_bound = 0.5),
  bound = list(drift = FALSE, lower_bound = 0.2)
)
candidates <- setdiff(names(arms), "incumbent")

original_structures <- Quorvial:::ets_structures
original_bounds <- Quorvial:::pool_shape_bounds
set_arm <- function(arm) {
  structures <- original_structures
  if (arm$drift) structures$auto <- TRUE
  utils::assignInNamespace("ets_structures", structures, "Quorvial")
  utils::assignInNamespace("pool_shape_bounds", c(arm$lower_bound, original_bounds[2]),
                           "Quorvial")
}

# The learning's first pass over a collection's training parts (all of it,
# whatever the subset: the priors are those a full collection gives), per
# structure set; cached.
learning_summaries <- function(label, drift) {
  path <- file.path(cache_dir, sprintf("summaries-%s-%s.rds", label,
                                       if (drift) "drift" else "base"))
  if (file.exists(path)) return(readRDS(path))
  message(sprintf("learning pass on %s (drift %s) ...", label, drift))
  summaries <- learning_pass(lapply(full_collections[[label]], `[[`, "x"),
                             learning_base_prior, seed, workers)
  saveRDS(summaries, path)
  summaries
}

# The priors learned from collection `label` for an arm.
learned_priors <- function(label, arm_name) {
  arm <- arms[[arm_name]]
  path <- file.path(cache_dir, sprintf("priors-%s-%s.rds", label, arm_name))
  if (file.exists(path)) return(readRDS(path))
  set_arm(arm)
  periods <- vapply(full_collections[[label]], function(s) frequency(s$x), 0)
  priors <- learned_group_priors(learning_summaries(label, arm$drift), periods,
                                 learning_base_prior)
  saveRDS(priors, path)
  priors
}

results <- protocol_results(collections, names(arms), learned_priors,
                            function(arm_name) set_arm(arms[[arm_name]]), cache_dir, seed,
                            workers)
set_arm(arms$incumbent)

tables <- lapply(stats::setNames(nm = names(collections)), function(label) {
  arm_score_table(results[[label]], collections[[label]])
})
pooled <- lapply(stats::setNames(nm = candidates), pooled_changes, tables = tables,
                 scores = c(primary, "smape"))
decisions <- lapply(pooled, function(changes) protocol_decision(changes[primary], margin))

## Report ---------------------------------------------------------------------

shape_row <- function(label, arm_name, group) {
  prior <- learned_priors(label, arm_name)[[group]]
  shape <- function(name) {
    value <- prior[[paste0(name, "_shape")]]
    if (is.null(value)) "-" else sprintf("(%.2f, %.2f)", value[1], value[2])
  }
  drift <- if (is.null(prior$model_prob)) NA else
    sum(prior$model_prob[intersect(c("ADN", "ADA"), names(prior$model_prob))]) / sum(prior$model_prob)
  sprintf("| %s | %s | %s | %s | %s | %s | %s | %s |", label, group, arm_name, shape("alpha"),
          shape("beta"), shape("phi"), shape("gamma"), if (is.na(drift)) "-" else format_fixed(drift))
}

lines <- c(
  "# Trends that do not run away: a fixed drift and a lower shape bound",
  "",
  sprintf("Written by bench/accuracy-drift.R%s. Arms, each `bayes_ets()` at its defaults otherwise, one seed per series, under priors learned on the other collection alone:", if (subset_size > 0L) sprintf(" (ACC_SUBSET = %d series per collection)", subset_size) else ""),
  "",
  "- incumbent: today's defaults (the six structures, learned shapes bounded to [0.5, 20]);",
  "- drift: the fixed-drift structures ADN and ADA offered to `model = \"auto\"` as well, their prior probabilities learned with the others;",
  "- bound: the learned shapes bounded to [0.2, 20].",
  "",
  "Declared before the run (see the script's head): primary MASE and MSIS (95%) overall; one pooled paired test per candidate over both collections of the relative changes of the mean scores, with a margin of +0.5% at 1.96 SE, the incumbent judged by the same rule. M3 plays no part.",
  "",
  "## The pooled tests",
  "",
  "| candidate | MASE | MSIS | sMAPE (secondary) | candidate passes | incumbent passes | decision |",
  "|---|---:|---:|---:|---|---|---|",
  vapply(candidates, function(arm) {
    sprintf("| %s | %s | %s | %s | %s | %s | %s |", arm, format_change(pooled[[arm]]$mase),
            format_change(pooled[[arm]]$msis), format_change(pooled[[arm]]$smape),
            decisions[[arm]][["candidate"]], decisions[[arm]][["incumbent"]],
            if (decisions[[arm]][["candidate"]]) "becomes the default" else "the incumbent stays")
  }, ""),
  "",
  "Relative change of the mean score, mean (SE) over the series of both collections.",
  "",
  "## Learned priors (shapes of alpha, beta / alpha, phi's position, gamma / (1 - alpha); the drift structures' prior probability)",
  "",
  "| learned on | group | arm | alpha | beta | phi | gamma | P(drift) |",
  "|---|---|---|---|---|---|---|---:|",
  unlist(lapply(names(full_collections), function(label) {
    unlist(lapply(c("yearly", "quarterly", "monthly"), function(group) {
      vapply(names(arms), function(arm) shape_row(label, arm, group), "")
    }))
  })),
  ""
)
for (label in names(tables)) {
  table <- tables[[label]]
  seconds <- vapply(names(arms), function(a) mean(score_column(table, a, "seconds"), na.rm = TRUE), 0)
  drift_weight <- mean(score_column(table, "drift", "drift_weight"), na.rm = TRUE)
  lines <- c(lines, sprintf("## %s (%d series; priors learned on %s)", label, nrow(table$scores),
                            other_collection[[label]]), "",
             sprintf("Seconds per fit and forecast (one worker of %d): %s. Mean weight of the drift structures in the drift arm: %.3f.",
                     workers, paste(sprintf("%s %.3f", names(arms), seconds), collapse = ", "),
                     drift_weight), "",
             collection_tables(table, names(arms), candidates), "")
}
writeLines(lines, output)
cat(lines, sep = "\n")
