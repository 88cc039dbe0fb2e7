# Learns the default priors of bayes_ets() from the training parts of the M1
# (Mcomp) and tourism (Tcomp) competition series and stores them as the
# package's internal data (R/sysdata.rda). M3 plays no part.
#
#   Rscript bench/learn-priors.R   (from the package root, Quorvial installed)
#
# Per frequency group (yearly, quarterly, monthly) every training series of
# both collections is fitted once under the base prior below, and the Beta
# shapes of the smoothing parameters and the structures' probabilities that
# maximise the summed evidence are learned from the fits (as
# bayes_ets_many(pool = TRUE) does for a collection); the group "other" (any
# other period) takes the shapes learned from all the series together, with
# equal structure probabilities, since its structures' shares were never
# seen. Reinstall the package afterwards.
#
# Environment:
#   LEARN_WORKERS  parallel R sessions (default 2)

suppressPackageStartupMessages({
  library(future.apply)
})
source("bench/competition.R")

# The base prior and transformation of the first pass, the defaults chosen on
# M1 and Tcomp by bench/accuracy-experiments.R.
base_prior <- Quorvial::ets_prior(phi_range = c(0.5, 1))
base_lambda <- "auto"
# The power the learned priors are tempered by (see Quorvial:::temper_prior()).
shipped_power <- as.numeric(Sys.getenv("LEARN_POWER", "1"))

series <- c(lapply(Mcomp::M1, `[[`, "x"), lapply(Tcomp::tourism, `[[`, "x"))
groups <- Quorvial:::frequency_group(vapply(series, function(x) round(frequency(x)), 0))

plan(multisession, workers = env_integer("LEARN_WORKERS", 2L))
started <- proc.time()[["elapsed"]]
summaries <- future_lapply(series, function(x) {
  fit <- tryCatch(Quorvial::bayes_ets(x, lambda = base_lambda, prior = base_prior),
                  error = function(e) NULL)
  if (!is.null(fit)) Quorvial:::pool_summary(fit)
}, future.seed = 20261231L, future.chunk.size = 20L)
plan(sequential)
usable <- !vapply(summaries, is.null, TRUE)
message(sprintf("first pass: %.0f s, %d of %d series fitted",
                proc.time()[["elapsed"]] - started, sum(usable), length(series)))

learned <- lapply(c(yearly = "yearly", quarterly = "quarterly", monthly = "monthly"),
                  function(group) {
  Quorvial:::learn_pool_prior(summaries[usable & groups == group], base_prior)
})
everything <- Quorvial:::learn_pool_prior(summaries[usable], base_prior)
other <- Quorvial:::update_prior(everything$prior, model_prob = NULL)
learned_priors <- c(lapply(learned, `[[`, "prior"), list(other = other))
saveRDS(list(learned = learned, everything = everything), "bench/results/learn-priors.rds")
# Tempered towards flat, as a hedge for collections unlike M1 and Tcomp
# (bench/accuracy-experiments.R, variants transfer and transfer_tempered).
shipped_priors <- lapply(learned_priors, Quorvial:::temper_prior, power = shipped_power)

# The table is a function of the data and the seeds alone (one random stream
# per series, whatever the number of workers; the series in the collections'
# order), so a rerun at the same package version writes the same bytes.
previous <- if (file.exists("R/sysdata.rda")) readBin("R/sysdata.rda", "raw", 1e7)
save(shipped_priors, file = "R/sysdata.rda", compress = "xz", version = 2)
message(if (identical(previous, readBin("R/sysdata.rda", "raw", 1e7))) {
  "R/sysdata.rda: the same bytes as before"
} else "R/sysdata.rda: changed")

series_count <- c(table(groups[usable])[c("yearly", "quarterly", "monthly")],
                  other = sum(usable))
effective <- c(vapply(learned, `[[`, 0, "median_effective_draws"),
               other = everything$median_effective_draws)
rows <- vapply(names(shipped_priors), function(group) {
  prior <- shipped_priors[[group]]
  shapes <- vapply(c("alpha", "beta", "phi", "gamma"), function(name) {
    shape <- Quorvial:::prior_shapes(prior)[[name]]
    if (is.null(shape)) "" else sprintf("Beta(%.2f, %.2f)", shape[1], shape[2])
  }, "")
  probs <- if (is.null(prior$model_prob)) "equal" else {
    p <- prior$model_prob / sum(prior$model_prob)
    paste(sprintf("%s %.2f", names(p), p), collapse = ", ")
  }
  sprintf("| %s | %d | %s | %s | %.0f |", group, series_count[[group]],
          paste(shapes, collapse = " | "), probs, effective[[group]])
}, "")
writeLines(c(
  "# Default priors learned from M1 and Tcomp",
  "",
  sprintf("Learned by bench/learn-priors.R from the training parts of the %d M1 and Tcomp series (M3 never), first pass under the flat prior with phi on (0.5, 1) and lambda = \"auto\"; shapes on alpha, beta / alpha, phi's position in (0.5, 1) and gamma / (1 - alpha); tempering power %g. \"other\" (any other period) takes the shapes learned from all the series together with equal structure probabilities. Median effective draws: of the reweighted first-pass draws (every draw of weight above %g of the largest) at the learned prior, per structure and series.",
          sum(usable), shipped_power, Quorvial:::min_draw_share),
  "",
  "| group | series | alpha | beta / alpha | phi position | gamma / (1 - alpha) | structures | median effective draws |",
  "|---|---:|---|---|---|---|---|---:|",
  rows
), "bench/results/learn-priors.md")
