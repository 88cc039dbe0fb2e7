# Trends that do not run away: three ways of shrinking the trend that the
# forecasts extrapolate, each against today's defaults by the protocol below.
# The yearly series are where the package loses to the theta method, whose
# drift is half the full-sample linear slope; one-step evidence alone picks
# trends that carry on too far over the horizon.
#
#   Rscript bench/accuracy-trend.R   (from the package root, Quorvial installed)
#
# Declared before the run:
# - Candidates (each on its own against the incumbent, today's defaults):
#   half_drift: the fixed-drift structures ADN and ADA offered to
#     model = "auto" as well, their drift's prior centred on 0 (in place of
#     the slope of the data's first values) with variance sigma^2 / (n - 1),
#     n the observed values. For a random walk with drift that is the
#     variance of the mean difference, so the posterior drift is half of it:
#     theta's shrinkage, reached through the prior.
#   half_slope: the same prior on the initial slope of every structure with
#     a slope (AAN, AAdN, AAA, AAdA); no drift structures.
#   phi_095: the damping's prior range c(0.5, 0.95) in place of c(0.5, 1),
#     so that no damped trend is a straight line: over a yearly horizon of
#     6 it adds at most 5 slopes, and at most 1 / (1 - 0.95) = 20 in all.
# - Collections: M1 (Mcomp) and tourism (Tcomp), training parts fitted, test
#   parts scored. M3 plays no part.
# - Primary scores: MASE and MSIS (95%), means over series of the per-series
#   means over the horizon, scaled by the in-sample seasonal naive MAE.
#   Secondary: sMAPE, 80/95% coverage, per frequency group.
# - Priors: every arm fits each collection under priors learned from the
#   other collection's training parts alone, by the learning of
#   bench/learn-priors.R, with the arm's setting in force during the learning
#   (its structures, its initial-slope prior, its phi range), since each
#   changes the evidence the learning sees. Nothing else is tuned.
# - The test: per candidate, one pooled paired test over the series of both
#   collections of the relative changes of the mean primary scores (paired
#   differences over the incumbent's mean in the series' collection). A
#   candidate is accepted when neither change exceeds the margin of +0.5% at
#   1.96 standard errors and at least one is below 0 at 1.96 standard
#   errors; the incumbent is judged by the same rule against it; where
#   neither passes, the incumbent stays. Of several that pass, the one with
#   the lower sum of the primary changes.
#
# The incumbent arm is the one of bench/accuracy-drift.R (same seeds, same
# learning); its cached fits are reused when copied into the cache.
#
# The arms are set against the package as it was before the fixed-drift
# structures became candidates of "auto" (commit 06a8441, where "auto"
# tries six structures); run it with a build of that commit, since on a
# later one the incumbent arm is no longer that.
#
# Environment: ACC_WORKERS (default 4, at most 6), ACC_SUBSET (series per
# collection, evenly spaced; default all), ACC_CACHE (default
# /work/cache/trend-protocol), ACC_OUTPUT (default
# bench/results/accuracy-trend.md).

suppressPackageStartupMessages(library(Quorvial))
source("bench/competition.R")

workers <- min(6L, env_integer("ACC_WORKERS", 4L))
cache_dir <- Sys.getenv("ACC_CACHE", "/work/cache/trend-protocol")
output <- Sys.getenv("ACC_OUTPUT", "bench/results/accuracy-trend.md")
dir.create(cache_dir, showWarnings = FALSE, recursive = TRUE)
seed <- 20261231L
margin <- 0.005
primary <- c("mase", "msis")

full_collections <- list(M1 = Mcomp::M1, Tcomp = Tcomp::tourism)
subset_size <- env_integer("ACC_SUBSET", 0L)
collections <- lapply(full_collections, evenly_spaced, size = subset_size)

# The arms: whether "auto" tries the drift structures, which structures'
# initial slope takes the half-drift prior, and the phi range of the base
# prior the learning starts from (and the learned priors keep).
arms <- list(
  incumbent = list(drift = FALSE, half_prior = character(), phi_range = c(0.5, 1)),
  half_drift = list(drift = TRUE, half_prior = c("ADN", "ADA"), phi_range = c(0.5, 1)),
  half_slope = list(drift = FALSE, half_prior = c("AAN", "AAdN", "AAA", "AAdA"),
                    phi_range = c(0.5, 1)),
  phi_095 = list(drift = FALSE, half_prior = character(), phi_range = c(0.5, 0.95))
)
candidates <- setdiff(names(arms), "incumbent")

original_structures <- Quorvial:::ets_structures
original_model_prior <- Quorvial:::model_prior

# The initial states' prior with the slope of the structures `codes` centred
# on 0 with variance sigma^2 / (n - 1).
half_slope_model_prior <- function(codes) {
  function(prior, y_std, structure, ...) {
    result <- original_model_prior(prior, y_std, structure, ...)
    if (structure$code %in% codes) {
      result$mean[2] <- 0
      result$cov[2, 2] <- 1 / (sum(!is.na(y_std)) - 1)
    }
    result
  }
}

set_arm <- function(arm) {
  structures <- original_structures
  if (arm$drift) structures$auto <- TRUE
  utils::assignInNamespace("ets_structures", structures, "Quorvial")
  utils::assignInNamespace("model_prior", if (length(arm$half_prior) == 0L) original_model_prior
                           else half_slope_model_prior(arm$half_prior), "Quorvial")
}

base_prior_of <- function(arm) ets_prior(phi_range = arm$phi_range)

# The learning's first pass over a collection's training parts (all of it,
# whatever the subset), per arm; cached.
learning_summaries <- function(label, arm_name) {
  path <- file.path(cache_dir, sprintf("summaries-%s-%s.rds", label, arm_name))
  if (file.exists(path)) return(readRDS(path))
  set_arm(arms[[arm_name]])
  message(sprintf("learning pass on %s (%s) ...", label, arm_name))
  summaries <- learning_pass(lapply(full_collections[[label]], `[[`, "x"),
                             base_prior_of(arms[[arm_name]]), seed, workers)
  saveRDS(summaries, path)
  summaries
}

# The priors learned from collection `label` for an arm.
learned_priors <- function(label, arm_name) {
  path <- file.path(cache_dir, sprintf("priors-%s-%s.rds", label, arm_name))
  if (file.exists(path)) return(readRDS(path))
  summaries <- learning_summaries(label, arm_name)
  set_arm(arms[[arm_name]])
  periods <- vapply(full_collections[[label]], function(s) frequency(s$x), 0)
  priors <- learned_group_priors(summaries, periods, base_prior_of(arms[[arm_name]]))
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
passing <- candidates[vapply(decisions, `[[`, TRUE, "candidate")]
winner <- if (length(passing) > 0L) {
  passing[which.min(vapply(passing, function(arm) {
    sum(vapply(pooled[[arm]][primary], `[[`, 0, "mean"))
  }, 0))]
}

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
          share(c("AAN", "AAA")), share(c("AAdN", "AAdA")), share(c("ADN", "ADA")))
}

lines <- c(
  "# Trends that do not run away: the drift and slope shrunk by half, phi kept below 0.95",
  "",
  sprintf("Written by bench/accuracy-trend.R%s. Arms, each `bayes_ets()` at its defaults otherwise, one seed per series, under priors learned on the other collection alone with the arm's setting in force:", if (subset_size > 0L) sprintf(" (ACC_SUBSET = %d series per collection)", subset_size) else ""),
  "",
  "- incumbent: today's defaults (the six structures, the initial slope's prior centred on the slope of the first values with variance sigma^2, phi in (0.5, 1)); its fits are those of bench/accuracy-drift.R (same seeds, same package code);",
  "- half_drift: the fixed-drift structures ADN and ADA offered to `model = \"auto\"` as well, their drift's prior centred on 0 with variance sigma^2 / (n - 1) (a random walk's drift shrunk by half, as theta does);",
  "- half_slope: that prior on the initial slope of AAN, AAdN, AAA and AAdA;",
  "- phi_095: phi's prior range (0.5, 0.95).",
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
            if (identical(arm, winner)) "becomes the default"
            else if (arm %in% passing) "passes; another passes by more"
            else "the incumbent stays")
  }, ""),
  "",
  "Relative change of the mean score, mean (SE) over the series of both collections.",
  "",
  "half_drift became the default (R/model-prior.R `model_prior()`, R/model-structures.R): a build with it reproduces this arm's scores exactly under the same priors and seeds. The shipped priors (R/sysdata.rda) were then learned again by bench/learn-priors.R with the drift structures among the candidates, as this arm's priors were learned on each collection.",
  "",
  "## Learned priors (shapes of alpha, beta / alpha, phi's position, gamma / (1 - alpha); the structures' prior probabilities by trend)",
  "",
  "| learned on | group | arm | alpha | beta | phi | gamma | P(slope) | P(damped) | P(drift) |",
  "|---|---|---|---|---|---|---|---:|---:|---:|",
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
  drift_weight <- mean(score_column(table, "half_drift", "drift_weight"), na.rm = TRUE)
  lines <- c(lines, sprintf("## %s (%d series; priors learned on %s)", label, nrow(table$scores),
                            other_collection[[label]]), "",
             sprintf("Seconds per fit and forecast (one worker of %d; the incumbent's from its own run): %s. Mean weight of the drift structures in the half_drift arm: %.3f.",
                     workers, paste(sprintf("%s %.3f", names(arms), seconds), collapse = ", "),
                     drift_weight), "",
             collection_tables(table, names(arms), candidates), "")
}
writeLines(lines, output)
cat(lines, sep = "\n")
