# Accuracy experiments on the M1 (Mcomp) and tourism (Tcomp) competitions:
# the transformation, the damping range and priors learned from a collection
# (bayes_ets_many(pool = TRUE)), each against the flat prior of ets_prior().
# M3 plays no part: it is the test set of bench/m3.R.
#
#   Rscript bench/accuracy-experiments.R   (from the package root, Quorvial installed)
#
# Every variant forecasts each category (yearly, quarterly, monthly) of a
# collection with one bayes_ets_many() call at the competition's horizons.
# "transfer" fits each collection under the priors learned on the other one
# (as the shipped defaults, learned on both, are used on new series). Writes
# bench/results/accuracy-experiments.md (means, and paired differences with
# standard errors per category) and the per-series scores to
# bench/results/accuracy-experiments.rds.
#
# Environment:
#   ACC_WORKERS   parallel R sessions (default 2)
#   ACC_SUBSET    series per collection, evenly spaced (default all)
#   ACC_VARIANTS  comma-separated variants (default all)
#   ACC_REUSE     1 to keep the runs of bench/results/accuracy-experiments.rds
#                 and run only the variants it lacks

suppressPackageStartupMessages({
  library(future.apply)
})
source("bench/competition.R")

flat <- Quorvial::ets_prior()
phi_wide <- Quorvial::ets_prior(phi_range = c(0.5, 1))

# Each variant: arguments of bayes_ets_many() besides the series and horizons.
variants <- list(
  flat = list(prior = flat, lambda = NULL, pool = FALSE),
  auto = list(prior = flat, lambda = "auto", pool = FALSE),
  auto_phi = list(prior = phi_wide, lambda = "auto", pool = FALSE),
  pool = list(prior = flat, lambda = NULL, pool = TRUE),
  auto_pool = list(prior = flat, lambda = "auto", pool = TRUE),
  auto_phi_pool = list(prior = phi_wide, lambda = "auto", pool = TRUE),
  choose_phi_pool = list(prior = phi_wide, lambda = list(NULL, "auto"), pool = TRUE),
  transfer = list(lambda = "auto", pool = "other collection"),
  transfer_tempered = list(lambda = "auto", pool = "other collection", power = 0.5)
)
# The learned priors that "transfer" takes from the other collection.
transfer_source <- "auto_phi_pool"

collections <- list(M1 = Mcomp::M1, Tcomp = Tcomp::tourism)
subset_size <- env_integer("ACC_SUBSET", 0L)
if (subset_size > 0L) {
  collections <- lapply(collections, function(collection) {
    collection[unique(round(seq(1, length(collection), length.out = subset_size)))]
  })
}
chosen <- strsplit(Sys.getenv("ACC_VARIANTS", paste(names(variants), collapse = ",")), ",")[[1]]
stopifnot(all(chosen %in% names(variants)))
transfers <- intersect(chosen, c("transfer", "transfer_tempered"))
if (length(transfers)) chosen <- unique(c(setdiff(chosen, transfers), transfer_source, transfers))

# One bayes_ets_many() call per category; per-series scores, the learned
# pools by category, and the wall time.
run_variant <- function(collection, arguments) {
  categories <- vapply(collection, function(s) tolower(s$period), "")
  started <- proc.time()[["elapsed"]]
  pools <- list()
  scores <- lapply(unique(categories), function(category) {
    members <- collection[categories == category]
    set.seed(20261231L)
    fcs <- do.call(Quorvial::bayes_ets_many,
                   c(list(lapply(members, `[[`, "x"), h = vapply(members, `[[`, 0, "h"),
                          level = interval_levels), arguments))
    pools[[category]] <<- attr(fcs, "pool")
    rows <- Map(function(series, fc) {
      forecast_scores(series$x, series$xx, forecast_intervals(fc))
    }, members, fcs)
    data.frame(category = category, series = vapply(members, `[[`, "", "sn"),
               do.call(rbind, rows), row.names = NULL)
  })
  structure(do.call(rbind, scores), pools = pools,
            wall_seconds = proc.time()[["elapsed"]] - started)
}

# The priors of several per-category pools as one pool.
merge_pools <- function(pools) {
  pools <- Filter(Negate(is.null), pools)
  merged <- pools[[1]]
  for (pool in pools[-1]) {
    merged$priors[names(pool$priors)] <- pool$priors
    merged$lambda[names(pool$lambda)] <- pool$lambda
    merged$series[names(pool$series)] <- pool$series
  }
  merged
}

plan(multisession, workers = env_integer("ACC_WORKERS", 2L))
reuse <- env_integer("ACC_REUSE", 0L) == 1L
runs <- if (reuse) readRDS("bench/results/accuracy-experiments.rds") else list()
for (name in chosen) {
  for (label in names(collections)) {
    if (!is.null(runs[[label]][[name]])) next
    arguments <- variants[[name]]
    if (identical(arguments$pool, "other collection")) {
      other <- setdiff(names(collections), label)
      arguments$pool <- merge_pools(attr(runs[[other]][[transfer_source]], "pools"))
      if (!is.null(arguments$power)) {
        arguments$pool$priors <- lapply(arguments$pool$priors, Quorvial:::temper_prior,
                                        power = arguments$power)
        arguments$power <- NULL
      }
    }
    message(sprintf("%s on %s (%d series) ...", name, label, length(collections[[label]])))
    runs[[label]][[name]] <- run_variant(collections[[label]], arguments)
    message(sprintf("  %.0f s", attr(runs[[label]][[name]], "wall_seconds")))
  }
}
plan(sequential)
dir.create("bench/results", showWarnings = FALSE, recursive = TRUE)
saveRDS(runs, "bench/results/accuracy-experiments.rds")

format_number <- function(x, digits) formatC(x, digits = digits, format = "f")
categories <- c("yearly", "quarterly", "monthly", "overall")
in_category <- function(run, category) category == "overall" | run$category == category
scale_by <- c(smape = 1, mase = 1, coverage_80 = 100, coverage_95 = 100, msis = 1)
digits <- c(smape = 2, mase = 3, coverage_80 = 1, coverage_95 = 1, msis = 2)

mean_rows <- function(label) {
  unlist(lapply(categories, function(category) {
    vapply(names(runs[[label]]), function(name) {
      run <- runs[[label]][[name]]
      keep <- in_category(run, category)
      means <- colMeans(run[keep, score_names]) * scale_by
      sprintf("| %s | %s | %d | %s | %s |", category, name, sum(keep),
              paste(mapply(format_number, means, digits[score_names]), collapse = " | "),
              if (category == "overall") format_number(attr(run, "wall_seconds"), 0) else "")
    }, "")
  }))
}

# Paired differences variant - reference per series, mean (standard error).
paired_rows <- function(label, reference) {
  base <- runs[[label]][[reference]]
  others <- setdiff(names(runs[[label]]), reference)
  unlist(lapply(categories, function(category) {
    keep <- in_category(base, category)
    vapply(others, function(name) {
      difference <- (runs[[label]][[name]][keep, score_names] - base[keep, score_names])
      cells <- vapply(score_names, function(score) {
        d <- difference[[score]] * scale_by[[score]]
        sprintf("%s (%s)", format_number(mean(d), digits[[score]]),
                format_number(stats::sd(d) / sqrt(length(d)), digits[[score]]))
      }, "")
      sprintf("| %s | %s | %s |", category, name, paste(cells, collapse = " | "))
    }, "")
  }))
}

pool_lines <- function(label, name) {
  if (identical(variants[[name]]$pool, "other collection")) return(character())
  pools <- attr(runs[[label]][[name]], "pools")
  unlist(lapply(names(pools), function(category) {
    pool <- pools[[category]]
    if (is.null(pool)) return(character())
    vapply(names(pool$priors), function(group) {
      prior <- pool$priors[[group]]
      learned <- Quorvial:::prior_shapes(prior)
      shapes <- vapply(names(learned), function(p) {
        sprintf("%s Beta(%.2f, %.2f)", p, learned[[p]][1], learned[[p]][2])
      }, "")
      probs <- prior$model_prob / sum(prior$model_prob)
      sprintf("- %s %s %s: lambda %s; %s; structures %s; median effective draws %.0f",
              label, name, category,
              if (is.null(pool$lambda[[group]])) "none" else format(pool$lambda[[group]]),
              paste(shapes, collapse = ", "),
              paste(sprintf("%s %.2f", names(probs), probs), collapse = ", "),
              pool$median_effective_draws[[group]])
    }, "")
  }))
}

header <- "| category | variant | series | sMAPE | MASE | 80% cov | 95% cov | MSIS | wall (s) |"
paired_header <- "| category | variant | sMAPE | MASE | 80% cov | 95% cov | MSIS |"
sections <- unlist(lapply(names(runs), function(label) {
  references <- intersect(c("flat", "auto_phi"), names(runs[[label]]))
  c(sprintf("## %s", label), "", header, "|---|---|---:|---:|---:|---:|---:|---:|---:|",
    mean_rows(label), "",
    unlist(lapply(references, function(reference) {
      c(sprintf("Paired differences against %s, mean (standard error) over series:", reference), "",
        paired_header, "|---|---|---:|---:|---:|---:|---:|", paired_rows(label, reference), "")
    })),
    "Learned priors:", "",
    unlist(lapply(names(runs[[label]]), function(name) pool_lines(label, name))), "")
}))

report <- c(
  "# Accuracy experiments on M1 and Tcomp",
  "",
  "Scores as in bench/results/m3.md (means over series of the per-series means over the horizon; MASE and MSIS scaled by the in-sample seasonal naive MAE; MSIS of the 95% interval). Every variant fits each category with one `bayes_ets_many()` call, `model = \"auto\"`, competition horizons, one seed. Standard errors of paired differences ignore the uncertainty of learned hyperparameters.",
  "",
  "Variants: flat = `prior = ets_prior()` (the flat prior, no transformation); auto = Guerrero Box-Cox (`lambda = \"auto\"`); auto_phi = auto with `phi_range = c(0.5, 1)`; *_pool = the prior learned per category from the collection's training parts (`pool = TRUE`) with that base; choose_phi_pool = the transformation chosen per category between none and auto by the summed data-scale evidence; transfer = auto under the priors learned by auto_phi_pool on the other collection; transfer_tempered = the same priors tempered to the power 1/2 (Beta(a, b) to Beta(1 + (a - 1)/2, 1 + (b - 1)/2), structure probabilities p to p^(1/2), renormalised).",
  "",
  sections,
  "## Choices made from these tables",
  "",
  "- `lambda = \"auto\"` becomes the default of bayes_ets(): against no transformation it gains sMAPE and coverage in every category of both collections (overall sMAPE -0.57 (0.17) on M1, -0.31 (0.17) on Tcomp; 95% coverage +4.3 and +8.9 points; MSIS -2.1 and -4.3); its MASE loss on Tcomp yearly series (+0.13 (0.05)) disappears under learned priors.",
  "- `phi_range = c(0.5, 1)` for the defaults: with the flat prior it gains on both collections (auto_phi - auto: sMAPE -0.16 on M1, -0.11 on Tcomp); under learned priors the two ranges are within one standard error of each other (auto_phi_pool - auto_pool: M1 -0.04, Tcomp +0.09), and the wider range leaves the collection to choose the damping.",
  "- bayes_ets_many() learns its prior by default (`pool = TRUE`, from the flat prior with phi on (0.5, 1)): against auto_phi, sMAPE -0.21 (0.07) and MASE -0.024 (0.015) on M1, -0.72 (0.14) and -0.135 (0.020) on Tcomp, MSIS -1.56 (0.25) on Tcomp, at 1.1 points less 95% coverage on M1.",
  "- Choosing the transformation per collection by the summed data-scale evidence (choose_phi_pool) picked Guerrero's in every category of both collections and so gains nothing over always using it; it stays available as `lambda = list(NULL, \"auto\")` but is not the default (it costs one more pass).",
  "- The shipped priors (bench/learn-priors.R) are learned from M1 and Tcomp together, per frequency, from the same base as auto_phi_pool. Priors learned on one collection and used on the other (transfer) keep most of the point gains (M1 sMAPE -0.30 (0.16), Tcomp -0.73 (0.14) against auto_phi) but cost M1 coverage (95% -5.0 points), mostly from Tcomp's extreme quarterly shapes. Tempering them to the power 1/2 (transfer_tempered) recovers part of that on M1 (95% coverage +1.9, MSIS -1.2 against transfer) but loses points on Tcomp (sMAPE +0.17, MASE +0.032): the shipped priors are not tempered (the shapes learned from both collections together are moderate; the shape bounds (0.5, 20) keep any from piling up), and interval calibration is left to the hold-out calibration.",
  "",
  "Reproduce: `Rscript bench/accuracy-experiments.R` from the package root with Quorvial installed."
)
writeLines(report, "bench/results/accuracy-experiments.md")
writeLines(report)
