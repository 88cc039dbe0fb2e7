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
# The in-sample one-step residuals of the default untransformed fits: their
# standard deviation over the one their median absolute value implies under
# a normal law (1 for normal errors; above 1 when a few large errors, such as
# holidays' or events', carry the variance), and the predictive standard
# deviation one and 48 steps ahead over the residuals' one.
tails <- function(i) {
  case <- cases[[i]]
  set.seed(seed + i)
  fit <- bayes_ets(stats::ts(case$train, frequency = case$period), lambda = NULL)
  residuals <- case$train - as.numeric(fit$fitted)
  bounds <- stats::quantile(Quorvial:::predictive_mixture(fit, h), c(0.025, 0.975))
  spread <- (bounds[, 2] - bounds[, 1]) / (2 * stats::qnorm(0.975))
  c(tail_ratio = stats::sd(residuals, na.rm = TRUE) / stats::mad(residuals, na.rm = TRUE),
    first = spread[1] / stats::sd(residuals, na.rm = TRUE),
    last = spread[h] / stats::sd(residuals, na.rm = TRUE))
}
tails_path <- file.path(cache_dir, sprintf("tails-%d.rds", length(cases)))
tail_values <- if (file.exists(tails_path)) readRDS(tails_path) else {
  value <- do.call(rbind, parallel::mclapply(seq_along(cases), tails, mc.cores = workers,
                                             mc.preschedule = FALSE))
  saveRDS(value, tails_path)
  value
}
lines <- c(lines, "", "The in-sample one-step residuals of the default fits: `sd / normal sd from the MAD` (1 for normal errors), and the 95% interval's width one and 48 steps ahead as a normal standard deviation, over the residuals' standard deviation (medians over the cases):", "",
           "| cases | sd / sd from MAD | h = 1 spread / residual sd | h = 48 spread / residual sd |",
           "|---|---:|---:|---:|")
for (group in c(unique(case_names), "all")) {
  rows <- if (group == "all") seq_along(cases) else which(case_names == group)
  medians <- apply(tail_values[rows, , drop = FALSE], 2, stats::median)
  lines <- c(lines, sprintf("| %s | %s | %s | %s |", group, fmt(medians[["tail_ratio"]]),
                            fmt(medians[["first"]]), fmt(medians[["last"]])))
}
all_rows <- lapply(stats::setNames(nm = names(horizon_bins)), function(bin) {
  bin_row("default", seq_along(cases), bin)
})
all_tails <- apply(tail_values, 2, stats::median)
lines <- c(lines, "", "## Reading", "", sprintf(paste(
  "The intervals are too wide through the components' own variance: the spread of their",
  "locations is at most %s of the variance, and neither the flat prior nor a single structure",
  "brings the squared errors nearer the variance (all cases, horizons 1-6: %s, %s and %s of it).",
  "The variance is too large from the first steps on (%s of it at horizons 1-6, %s at 25-48):",
  "the real series' residuals have a few large errors (their standard deviation %s times the",
  "normal one from the MAD), which a normal or Student-t law with many degrees of freedom",
  "turns into wide central intervals; the one-step spread is %s times the residuals' standard",
  "deviation (%s for the smooth daily series, fitted with the day, %s for the simulated weekly",
  "ones, fitted with the week: most likely the uncertainty of the final states, a week of",
  "seasonal states from five weeks of data); and a level re-estimated nearly every step (alpha about %s) makes the variance",
  "grow with the horizon faster than the errors do (%s times the residuals' standard deviation",
  "48 steps ahead). The transformation's part is the back-transformation's upper tail (MSIS,",
  "bench/results/accuracy-hf-lambda.md), not the coverage, which is as high untransformed."),
  fmt(max(vapply(all_rows, `[[`, 0, "spread_share")), 3),
  fmt(all_rows[["1-6"]][["ratio"]]), fmt(bin_row("flat prior", seq_along(cases), "1-6")[["ratio"]]),
  fmt(bin_row("single structure", seq_along(cases), "1-6")[["ratio"]]),
  fmt(all_rows[["1-6"]][["ratio"]]), fmt(all_rows[["25-48"]][["ratio"]]),
  fmt(stats::median(tail_values[case_names %in% c("taylor", "vic_elec", "pedestrian"), "tail_ratio"])),
  fmt(all_tails[["first"]]),
  fmt(stats::median(tail_values[case_names == "smooth daily (simulated)", "first"])),
  fmt(stats::median(tail_values[case_names == "weekly (simulated)", "first"])),
  fmt(stats::median(alpha), 2), fmt(all_tails[["last"]], 1)))
writeLines(lines, "bench/results/hf-interval-diagnosis.md")
cat(lines, sep = "\n")
