# Why the 95% intervals of hourly and half-hourly fits cover more than 95%,
# measured on the tuning cases of bench/hourly-cases.R only (the fresh cases
# of bench/hourly-fresh-cases.R are not touched here). Every case is fitted
# with today's defaults (no period given) untransformed, and, to tell the
# parts apart:
# - `flat prior`: the same with ets_prior(), the prior without the shapes
#   learned on yearly, quarterly and monthly data ("other" group);
# - `single structure`: the same with the one structure of the largest
#   weight in the default fit, so the structures' mix takes no part.
# Per fit and horizon the predictive mixture's variance is split into the
# components' own variance (sigma^2 and the growth each draw's smoothing
# parameters give it) and the spread of the components' locations (the
# uncertainty of the parameters and states); the held-out values' squared
# errors over the variance (mean 1 when calibrated) and the PITs' 95%
# coverage tell which part is too large.
#
#   Rscript bench/hf-interval-diagnosis.R   (from the package root, Quorvial installed)
#
# Environment: ACC_WORKERS (default 3), ACC_CACHE (default
# /work/cache/hf-interval-diagnosis).

suppressPackageStartupMessages(library(Quorvial))
source("bench/competition.R")
source("bench/hourly-cases.R")

workers <- min(8L, env_integer("ACC_WORKERS", 3L))
cache_dir <- Sys.getenv("ACC_CACHE", "/work/cache/hf-interval-diagnosis")
dir.create(cache_dir, showWarnings = FALSE, recursive = TRUE)
horizon_bins <- list("1-6" = 1:6, "7-24" = 7:24, "25-48" = 25:48)

# Per horizon: the mixture's components' own variance, the variance of their
# locations, and the held-out value's PIT (on the model scale, in the fit's
# unit, so the ratios need no unit).
variance_parts <- function(fit, actual) {
  distribution <- Quorvial:::predictive_mixture(fit, h)
  weight <- distribution$weight / sum(distribution$weight)
  df <- distribution$df
  parts <- Quorvial:::by_blocks(distribution, 3L, function(location, scale, horizons) {
    center <- colSums(weight * location)
    own <- colSums(weight * scale^2) * df / (df - 2)
    spread <- colSums(weight * (location - rep(center, each = nrow(location)))^2)
    cbind(own, spread, center)
  })
  z <- actual / distribution$unit
  pit <- as.numeric(Quorvial:::predictive_cdf(distribution, actual))
  data.frame(horizon = seq_len(h), own = parts[, 1], spread = parts[, 2],
             error2 = (z - parts[, 3])^2, pit = pit)
}

mean_alpha <- function(fit) {
  sum(fit$model_weights * vapply(fit$models, function(model) {
    sum(model$keep$weight * model$keep$alpha) / sum(model$keep$weight)
  }, 0))
}

arms <- c("default", "flat prior", "single structure")
diagnose <- function(i) {
  case <- cases[[i]]
  x <- stats::ts(case$train, frequency = case$period)
  observed <- !is.na(case$actual)
  lapply(stats::setNames(nm = arms), function(arm) {
    set.seed(seed + i)
    fit <- switch(arm,
      "default" = bayes_ets(x, lambda = NULL),
      "flat prior" = bayes_ets(x, lambda = NULL, prior = ets_prior()),
      "single structure" = {
        default <- bayes_ets(x, lambda = NULL)
        best <- names(which.max(default$model_weights))
        bayes_ets(x, model = best, period = default$period, lambda = NULL)
      })
    parts <- variance_parts(fit, case$actual)[observed, ]
    list(parts = parts, alpha = mean_alpha(fit),
         best = names(which.max(fit$model_weights)),
         best_weight = max(fit$model_weights), period = fit$period)
  })
}

path <- file.path(cache_dir, sprintf("diagnosis-%d.rds", length(cases)))
diagnosis <- if (file.exists(path)) readRDS(path) else {
  value <- parallel::mclapply(seq_along(cases), diagnose, mc.cores = workers,
                              mc.preschedule = FALSE)
  saveRDS(value, path)
  value
}

fmt <- function(x, digits = 2) formatC(x, digits = digits, format = "f")
case_names <- vapply(cases, `[[`, "", "case")
bin_row <- function(arm, rows, bin) {
  parts <- do.call(rbind, lapply(diagnosis[rows], function(d) d[[arm]]$parts))
  parts <- parts[parts$horizon %in% horizon_bins[[bin]], ]
  total <- parts$own + parts$spread
  c(ratio = mean(parts$error2 / total), ratio_own = mean(parts$error2 / parts$own),
    spread_share = mean(parts$spread / total),
    coverage = 100 * mean(abs(parts$pit - 0.5) <= 0.475))
}
lines <- c(
  "# Why the hourly intervals are too wide: a diagnosis on the tuning cases",
  "",
  sprintf("Written by bench/hf-interval-diagnosis.R (ACC_WORKERS=%d, unpinned). The %d cases of bench/hourly-cases.R (the tuning set), 48 steps ahead, every fit untransformed (`lambda = NULL`), no period given. `error^2 / var`: the held-out squared error over the predictive mixture's variance, averaged over cases and horizons (1 when the variance is right; a Student-t's fat tails aside, below 1 means too wide); `/ own var`: the same over the components' own variance alone (as if the parameters and states were known); `spread share`: the part of the variance from the spread of the components' locations; `cov95`: the PITs' 95%% coverage. `flat prior`: `ets_prior()` in place of the default (the \"other\" group's shapes learned on yearly, quarterly and monthly series); `single structure`: only the structure of the largest weight in the default fit.", workers, length(cases)),
  "",
  "| cases | arm | horizons | error^2 / var | / own var | spread share | cov95 |",
  "|---|---|---|---:|---:|---:|---:|"
)
for (group in c(unique(case_names), "all")) {
  rows <- if (group == "all") seq_along(cases) else which(case_names == group)
  for (arm in arms) {
    for (bin in names(horizon_bins)) {
      r <- bin_row(arm, rows, bin)
      lines <- c(lines, sprintf("| %s | %s | %s | %s | %s | %s | %s |", group, arm, bin,
                                fmt(r[["ratio"]]), fmt(r[["ratio_own"]]),
                                fmt(r[["spread_share"]]), fmt(r[["coverage"]], 1)))
    }
  }
}
alpha <- vapply(diagnosis, function(d) d$default$alpha, 0)
best <- vapply(diagnosis, function(d) d$default$best, "")
best_weight <- vapply(diagnosis, function(d) d$default$best_weight, 0)
lines <- c(lines, "", "The default fits' structures and smoothing:", "",
           "| cases | median posterior mean alpha | structures of the largest weight | median largest weight |",
           "|---|---:|---|---:|")
for (group in c(unique(case_names), "all")) {
  rows <- if (group == "all") seq_along(cases) else which(case_names == group)
  counts <- sort(table(best[rows]), decreasing = TRUE)
  lines <- c(lines, sprintf("| %s | %s | %s | %s |", group, fmt(stats::median(alpha[rows]), 3),
                            paste(names(counts), counts, collapse = ", "),
                            fmt(stats::median(best_weight[rows]))))
}
writeLines(lines, "bench/results/hf-interval-diagnosis.md")
cat(lines, sep = "\n")
