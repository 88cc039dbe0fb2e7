# Calibration of the intervals from the collection's own hold-out, measured on
# the M1 (Mcomp) and tourism (Tcomp) competitions only (M3 plays no part).
#
#   Rscript bench/calibration-experiments.R   (from the package root, Quorvial installed)
#
# For each collection and each setting of bayes_ets() (its defaults, and
# lambda = "auto"), every training series is fitted once without its last h
# values (the hold-out that learns the factors) and once whole (the forecast
# that the test period scores). The whole fit is forecast without calibration
# and with the factors learned from
#   own:   the collection's own training hold-out (what
#          bayes_ets_many(calibrate = TRUE) does),
#   other: the other collection's hold-out (a table carried to new data),
#   both:  both collections' hold-outs (the shipped table, for this setting),
#   shipped: for lambda = "auto", the table learned under the defaults,
# so every difference is paired on the same fit. Writes
# bench/results/calibration.md.
#
# Environment:
#   CALIBRATION_WORKERS   number of parallel R sessions (default 2)
#   CALIBRATION_SUBSET    series per collection, evenly spaced (default all)
#   CALIBRATION_RUNS      a file to save the per-series scores and PITs in (.rds)

suppressPackageStartupMessages(library(future.apply))
source("bench/competition.R")
source("bench/calibration-holdout.R")

plan(multisession, workers = env_integer("CALIBRATION_WORKERS", 2L))
subset <- function(collection) {
  size <- env_integer("CALIBRATION_SUBSET", length(collection))
  as.list(collection)[unique(round(seq(1, length(collection), length.out = size)))]
}
collections <- list(M1 = subset(Mcomp::M1), Tcomp = subset(Tcomp::tourism))
settings <- list(default = list(), lambda_auto = list(lambda = "auto"))
shrinkage <- 20

# Hold-out PITs of every collection under every setting.
pits <- lapply(settings, function(arguments) {
  lapply(collections, function(collection) {
    started <- proc.time()[["elapsed"]]
    result <- holdout_pits(collection, arguments)
    message(sprintf("hold-out of %d series: %.0f s, %d failed", length(collection),
                    proc.time()[["elapsed"]] - started, attr(result, "failed")))
    result
  })
})
groups <- lapply(collections, collection_groups)
learn <- function(setting, names) {
  Quorvial:::calibration_from_pits(
    do.call(c, unname(pits[[setting]][names])), do.call(c, unname(groups[names])),
    shrinkage, groups_shown = calibration_groups
  )
}

# Scores of the whole fit of one series under every calibration in `variants`.
score_variants <- function(series, arguments, variants) {
  fit <- tryCatch(do.call(Quorvial::bayes_ets, c(list(series$x), arguments)),
                  error = function(e) NULL)
  if (is.null(fit)) return(NULL)
  scores <- do.call(rbind, lapply(names(variants), function(variant) {
    fc <- generics::forecast(fit, h = series$h, level = interval_levels,
                             calibration = variants[[variant]])
    data.frame(variant = variant,
               t(forecast_scores(series$x, series$xx, forecast_intervals(fc))))
  }))
  # The test values' PITs, for the factors the test period itself would need.
  pit <- Quorvial:::predictive_cdf(Quorvial:::predictive_mixture(fit, series$h),
                                   as.numeric(series$xx), Quorvial:::calibration_grid)
  list(scores = scores, pit = pit)
}

runs <- list()
test_pits <- list()
for (setting in names(settings)) {
  for (name in names(collections)) {
    other <- setdiff(names(collections), name)
    variants <- list(none = NULL, own = learn(setting, name), other = learn(setting, other),
                     both = learn(setting, names(collections)))
    if (setting != "default") variants$shipped <- learn("default", names(collections))
    collection <- collections[[name]]
    started <- proc.time()[["elapsed"]]
    scores <- future_lapply(collection, score_variants, arguments = settings[[setting]],
                            variants = variants, future.seed = 20261231L,
                            future.chunk.size = 10L, future.packages = "generics")
    message(sprintf("%s, %s: whole fits in %.0f s", name, setting,
                    proc.time()[["elapsed"]] - started))
    category <- vapply(collection, function(s) tolower(s$period), "")
    runs[[length(runs) + 1L]] <- do.call(rbind, Map(function(s, category, index) {
      if (is.null(s)) return(NULL)
      cbind(collection = name, setting = setting, category = category, series = index,
            s$scores)
    }, scores, category, seq_along(collection)))
    test_pits[[setting]][[name]] <- lapply(scores, function(s) s$pit)
  }
}
runs <- do.call(rbind, runs)
plan(sequential)

# Per collection, setting, category and variant: means, and the paired
# differences from no calibration with their standard errors (series are the
# independent units).
measures <- c("coverage_80", "coverage_95", "msis", "mase")
summarise <- function(rows) {
  none <- rows[rows$variant == "none", ]
  do.call(rbind, lapply(unique(rows$variant), function(variant) {
    these <- rows[rows$variant == variant, ]
    these <- these[match(none$series, these$series), ]
    cells <- unlist(lapply(measures, function(measure) {
      difference <- these[[measure]] - none[[measure]]
      scale <- if (grepl("coverage", measure)) 100 else 1
      digits <- if (measure == "mase") 3 else 2
      c(sprintf(paste0("%.", digits, "f"), scale * mean(these[[measure]])),
        if (variant == "none") "" else
          sprintf(paste0("%+.", digits, "f (%.", digits, "f)"), scale * mean(difference),
                  scale * stats::sd(difference) / sqrt(length(difference))))
    }))
    c(variant = variant, series = nrow(these), cells)
  }))
}
table_lines <- function(rows) {
  header <- c("variant", "series", "80% cov", "diff (SE)", "95% cov", "diff (SE)",
              "MSIS", "diff (SE)", "MASE", "diff (SE)")
  body <- summarise(rows)
  c(paste0("| ", paste(header, collapse = " | "), " |"),
    paste0("|", paste(c("---", rep("---:", length(header) - 1L)), collapse = "|"), "|"),
    apply(body, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
}

factor_table <- function(calibration) {
  t <- calibration$table[calibration$table$series > 0, ]
  groups <- unique(t$group)
  longest <- max(t$horizon)
  rows <- vapply(groups, function(g) {
    f <- t$factor[t$group == g]
    paste0("| ", g, " | ", t$series[t$group == g][1], " | ",
           paste(sprintf("%.2f", c(f, rep(NA, longest - length(f)))), collapse = " | "), " |")
  }, "")
  c(paste0("| group | series | ", paste0("h", seq_len(longest), collapse = " | "), " |"),
    paste0("|", paste(c("---", rep("---:", longest + 1L)), collapse = "|"), "|"),
    gsub("NA", "", rows))
}

lines <- c(
  "# Calibrating the intervals on the collection's own hold-out (M1 and Tcomp)",
  "",
  sprintf("Written by bench/calibration-experiments.R. %s series of M1 and %s of Tcomp, competition horizons; one seed. Each whole fit is forecast without calibration (`none`) and with factors learned on the training parts' hold-out (every training series refitted without its last h values): `own` the collection's own (what `bayes_ets_many(calibrate = TRUE)` does), `other` the other collection's (a table carried to new data), `both` both collections' (the shipped table's recipe), `shipped` (lambda = \"auto\" only) the table learned under the defaults. Factor: the scale multiplier at which the mean coverage of the 80%%, 82.5%%, ..., 95%% central intervals equals its nominal mean, shrunk on the log scale towards 1 by n / (n + %d). diff = variant - none, paired per series; SE over series. Coverage in percent; MSIS at 95%% and MASE as in bench/results/m3.md.",
          length(collections$M1), length(collections$Tcomp), shrinkage),
  "",
  "Reading (full run of both collections): under the defaults of bayes_ets() the intervals are far too narrow on both collections, and calibrating on the collection's own hold-out lowers MSIS in every category while bringing the coverage to or above its level; a table carried from the other collection helps too, except where the collections differ (Tcomp's monthly factors over-widen M1's monthly intervals). The hold-out estimates match the factors the test periods needed for yearly data and for M1's quarterly data, but exceed them for the seasonal Tcomp series (the table \"Hold-out factors against ...\" below), so the 80% intervals over-cover there. Under lambda = \"auto\" calibration brings the coverage nearer its level but raises MSIS on Tcomp, and on M1 with a table carried over (M1's own hold-out leaves it within its SE): a wider scale on the transformed scale stretches the upper ends of the back-transformed intervals. A table belongs to the settings it was learned under: the defaults' table applied to lambda = \"auto\" fits (`shipped`) is far off.",
  ""
)
for (setting in names(settings)) {
  for (name in names(collections)) {
    rows <- runs[runs$collection == name & runs$setting == setting, ]
    for (category in c(intersect(c("yearly", "quarterly", "monthly"), unique(rows$category)),
                       "overall")) {
      keep <- category == "overall" | rows$category == category
      lines <- c(lines, sprintf("## %s, %s, %s", name,
                                if (setting == "default") "bayes_ets() defaults" else "lambda = \"auto\"",
                                category), "", table_lines(rows[keep, ]), "")
    }
  }
}
# The factors of the hold-out against those the test periods would need (the
# same estimator without shrinkage on the test values' PITs): geometric means
# over the horizons that both have.
lines <- c(lines, "## Hold-out factors against the factors the test periods needed", "",
           "Geometric mean over horizons of the factor (no shrinkage) estimated on the training hold-out and on the test period's own PITs of the whole fit; corr: correlation of their logs across horizons.", "",
           "| setting | collection | group | hold-out | test | corr |", "|---|---|---|---:|---:|---:|")
for (setting in names(settings)) {
  for (name in names(collections)) {
    holdout <- Quorvial:::calibration_from_pits(pits[[setting]][[name]], groups[[name]], 0)
    test <- Quorvial:::calibration_from_pits(test_pits[[setting]][[name]], groups[[name]], 0)
    for (group in intersect(calibration_groups, groups[[name]])) {
      k <- min(length(holdout$factors[[group]]), length(test$factors[[group]]))
      a <- log(holdout$factors[[group]][seq_len(k)])
      b <- log(test$factors[[group]][seq_len(k)])
      lines <- c(lines, sprintf("| %s | %s | %s | %.2f | %.2f | %.2f |", setting, name, group,
                                exp(mean(a)), exp(mean(b)), if (k > 2) stats::cor(a, b) else NA))
    }
  }
}
lines <- c(lines, "")
for (setting in names(settings)) {
  lines <- c(lines, sprintf("## Factors learned on both collections' hold-out, %s", setting), "",
             factor_table(learn(setting, names(collections))), "")
  for (name in names(collections)) {
    lines <- c(lines, sprintf("Own factors, %s, %s:", name, setting), "",
               factor_table(learn(setting, name)), "")
  }
}
kept <- Sys.getenv("CALIBRATION_RUNS")
if (nzchar(kept)) {
  saveRDS(list(runs = runs, pits = pits, test_pits = test_pits, groups = groups), kept)
}
writeLines(lines, "bench/results/calibration.md")
message("wrote bench/results/calibration.md")
