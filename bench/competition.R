# Shared by the bench/ accuracy scripts: the accuracy and interval scores
# of the M3/M4 competitions, the forecasters compared, and a runner that
# spreads one forecaster over many Mcomp series with future.

interval_levels <- c(80, 95)

# An integer setting from the environment, or its default when unset.
env_integer <- function(name, default) {
  value <- Sys.getenv(name)
  if (nzchar(value)) as.integer(value) else default
}

# Mean absolute error of the in-sample seasonal naive forecast (over the
# pairs observed), the scale of MASE and MSIS; non-seasonal series (and
# series shorter than two periods) use the naive forecast.
seasonal_naive_mae <- function(x) {
  lag <- frequency(x)
  if (length(x) <= lag) lag <- 1L
  mean(abs(diff(as.numeric(x), lag = lag)), na.rm = TRUE)
}

# Scores of one forecast of one series, averaged over its horizons:
# sMAPE = mean(200 |y - f| / (|y| + |f|)), MASE = mean |y - f| / scale,
# coverage of the 80% and 95% intervals, and the 95% mean scaled interval
# score MSIS = mean((u - l) + 2/a (l - y)[y < l] + 2/a (y - u)[y > u]) / scale.
forecast_scores <- function(x, actual, forecast) {
  actual <- as.numeric(actual)
  scale <- seasonal_naive_mae(x)
  error <- actual - forecast$mean
  covered <- function(level) {
    mean(actual >= forecast$lower[[level]] & actual <= forecast$upper[[level]])
  }
  lower <- forecast$lower[["95"]]
  upper <- forecast$upper[["95"]]
  miss <- 0.05
  interval_score <- (upper - lower) +
    2 / miss * (lower - actual) * (actual < lower) +
    2 / miss * (actual - upper) * (actual > upper)
  c(
    smape = mean(200 * abs(error) / (abs(actual) + abs(forecast$mean))),
    mase = mean(abs(error)) / scale,
    coverage_80 = covered("80"),
    coverage_95 = covered("95"),
    msis = mean(interval_score) / scale
  )
}

# Mean and interval ends of a forecast-package-style object, one element per
# level named by the level.
forecast_intervals <- function(fc) {
  level_column <- function(bounds) {
    bounds <- as.matrix(bounds)
    stats::setNames(
      lapply(interval_levels, function(l) as.numeric(bounds[, match(l, fc$level)])),
      interval_levels
    )
  }
  list(mean = as.numeric(fc$mean), lower = level_column(fc$lower),
       upper = level_column(fc$upper))
}

# Arguments of bayes_ets() chosen on the M1 series (bench/m1-tune.R): the
# Guerrero Box-Cox transformation for positive series, a damping prior
# uniform on (0.5, 1), and half the parameter draws, which cost half the time
# and changed no M1 score by more than 0.01.
tuned_arguments <- function(x) {
  list(lambda = "auto",
       prior = Quorvial::ets_prior(phi_range = c(0.5, 1)),
       control = list(prior_draws = 128L, stage_draws = 256L, min_ess = 100))
}

# The forecasters: each takes a training series and a horizon and returns a
# forecast-package-style object with the 80% and 95% intervals. Extra
# arguments of bayes_ets() (for tuning) pass through `...`.
forecasters <- list(
  bayes_ets = function(x, h, ...) {
    fit <- Quorvial::bayes_ets(x, model = "auto", ...)
    generics::forecast(fit, h = h, level = interval_levels)
  },
  bayes_ets_tuned = function(x, h, ...) {
    fit <- do.call(Quorvial::bayes_ets, c(list(x, model = "auto"), tuned_arguments(x)))
    generics::forecast(fit, h = h, level = interval_levels)
  },
  ets = function(x, h, ...) {
    forecast::forecast(forecast::ets(x), h = h, level = interval_levels)
  },
  theta = function(x, h, ...) {
    forecast::thetaf(x, h = h, level = interval_levels)
  }
)

forecaster_labels <- c(bayes_ets = "Quorvial::bayes_ets() at its defaults",
                       bayes_ets_many = "Quorvial::bayes_ets_many() at its defaults, per category",
                       bayes_ets_tuned = "Quorvial::bayes_ets, M1-tuned settings",
                       ets = "forecast::ets()", theta = "forecast::thetaf()")

score_names <- c("smape", "mase", "coverage_80", "coverage_95", "msis")

score_series <- function(series, forecaster, ...) {
  started <- proc.time()[["elapsed"]]
  fc <- tryCatch(forecaster(series$x, series$h, ...), error = function(e) e)
  seconds <- proc.time()[["elapsed"]] - started
  if (inherits(fc, "error")) {
    scores <- stats::setNames(rep(NA_real_, length(score_names)), score_names)
    return(list(scores = c(scores, seconds = seconds), error = conditionMessage(fc),
                model = NA_character_))
  }
  list(scores = c(forecast_scores(series$x, series$xx, forecast_intervals(fc)),
                  seconds = seconds),
       error = NA_character_, model = as.character(fc$method))
}

# Runs one forecaster over a list of Mdata series on the current future plan.
# Returns a data frame of per-series scores with the category, the error
# message of failed fits, the forecast's method (for forecast::ets the model
# it chose), and the wall time of the whole run as an attribute.
run_forecaster <- function(collection, forecaster, ...) {
  started <- proc.time()[["elapsed"]]
  results <- future.apply::future_lapply(
    collection, score_series, forecaster = forecaster, ...,
    future.seed = 20261231L, future.chunk.size = 10L,
    future.packages = c("forecast", "generics")
  )
  wall <- proc.time()[["elapsed"]] - started
  scores <- as.data.frame(do.call(rbind, lapply(results, `[[`, "scores")))
  scores$category <- vapply(collection, function(s) tolower(s$period), "")
  scores$series <- vapply(collection, function(s) s$sn, "")
  scores$error <- vapply(results, `[[`, "", "error")
  scores$model <- vapply(results, `[[`, "", "model")
  structure(scores, wall_seconds = wall)
}

# The collection route: one bayes_ets_many() call per category at its
# defaults (extra arguments through `...`), on the current future plan. The
# same data frame as run_forecaster(), with the wall time of each category's
# call shared evenly over its series.
run_collection <- function(collection, ...) {
  categories <- vapply(collection, function(s) tolower(s$period), "")
  started <- proc.time()[["elapsed"]]
  parts <- lapply(unique(categories), function(category) {
    members <- collection[categories == category]
    category_started <- proc.time()[["elapsed"]]
    set.seed(20261231L)
    fcs <- Quorvial::bayes_ets_many(lapply(members, `[[`, "x"),
                                    h = vapply(members, `[[`, 0, "h"),
                                    level = interval_levels, ...)
    seconds <- (proc.time()[["elapsed"]] - category_started) / length(members)
    scores <- do.call(rbind, Map(function(series, fc) {
      c(forecast_scores(series$x, series$xx, forecast_intervals(fc)), seconds = seconds)
    }, members, fcs))
    data.frame(scores, category = category,
               series = vapply(members, `[[`, "", "sn"), error = NA_character_,
               model = vapply(fcs, function(fc) as.character(fc$method), ""),
               row.names = NULL)
  })
  scores <- do.call(rbind, parts)
  scores <- scores[match(vapply(collection, `[[`, "", "sn"), scores$series), ]
  structure(scores, wall_seconds = proc.time()[["elapsed"]] - started,
            row.names = seq_len(nrow(scores)))
}

# Paired differences `method - reference` per series, per category and
# overall: mean and standard error of each score.
paired_differences <- function(runs, method, reference) {
  scored <- Reduce(`&`, lapply(runs, function(r) is.na(r$error)))
  ours <- runs[[method]][scored, ]
  peer <- runs[[reference]][scored, ]
  categories <- c(intersect(c("yearly", "quarterly", "monthly", "other"),
                            unique(ours$category)), "overall")
  do.call(rbind, lapply(categories, function(category) {
    keep <- category == "overall" | ours$category == category
    difference <- ours[keep, score_names] - peer[keep, score_names]
    data.frame(category = category, method = method, series = sum(keep),
               t(colMeans(difference)),
               t(stats::setNames(vapply(difference, function(d) stats::sd(d) / sqrt(length(d)), 0),
                                 paste0(score_names, "_se"))),
               row.names = NULL)
  }))
}

# Means over series per category and overall, for the series that every
# forecaster in `runs` scored.
summarise_runs <- function(runs) {
  scored <- Reduce(`&`, lapply(runs, function(r) is.na(r$error)))
  categories <- c(intersect(c("yearly", "quarterly", "monthly", "other"),
                            unique(runs[[1]]$category)), "overall")
  rows <- lapply(names(runs), function(method) {
    scores <- runs[[method]][scored, ]
    do.call(rbind, lapply(categories, function(category) {
      keep <- category == "overall" | scores$category == category
      data.frame(category = category, method = method, series = sum(keep),
                 t(colMeans(scores[keep, score_names, drop = FALSE])),
                 row.names = NULL)
    }))
  })
  summary <- do.call(rbind, rows)
  summary[order(match(summary$category, categories)), ]
}

## The accuracy protocol of bench/accuracy-drift.R and bench/accuracy-trend.R --
# Priors learned on one collection's training parts alone, scored on the
# other's test parts; one pooled paired test of relative changes over both.

# The learning's first pass: every series fitted once under `base_prior`
# (one random stream per series, whatever the number of workers), each fit
# summarised for the learning (NULL where the fit failed).
learning_pass <- function(series, base_prior, seed, workers) {
  parallel::mclapply(seq_along(series), function(i) {
    set.seed(seed + i)
    fit <- tryCatch(Quorvial::bayes_ets(series[[i]], prior = base_prior),
                    error = function(e) NULL)
    if (!is.null(fit)) Quorvial:::pool_summary(fit)
  }, mc.cores = workers, mc.preschedule = FALSE)
}

# The priors learned from the first pass's `summaries` of series of seasonal
# periods `periods`, as bench/learn-priors.R learns the shipped ones: per
# frequency group the shapes and structure probabilities, and for "other"
# the shapes of all series with equal structure probabilities.
learned_group_priors <- function(summaries, periods, base_prior) {
  groups <- Quorvial:::frequency_group(round(periods))
  usable <- !vapply(summaries, is.null, TRUE)
  learn <- function(rows) Quorvial:::learn_pool_prior(summaries[rows], base_prior)$prior
  learned <- lapply(stats::setNames(nm = intersect(c("yearly", "quarterly", "monthly"), groups)),
                    function(group) learn(usable & groups == group))
  everything <- learn(usable)
  c(learned, list(other = Quorvial:::update_prior(everything, model_prob = NULL)))
}

group_prior <- function(priors, group) {
  if (!is.null(priors[[group]])) priors[[group]] else priors$other
}

# One collection's scores as a matrix, one row per series and columns
# "arm.score", from `results` (per series, a list of the arms' named score
# vectors, NULL where a fit failed), with each series' group.
arm_score_table <- function(results, collection) {
  rows <- lapply(results, function(r) unlist(r))
  names <- unique(unlist(lapply(rows, names)))
  table <- do.call(rbind, lapply(rows, function(r) r[names]))
  colnames(table) <- names
  list(scores = table, group = vapply(collection, function(s) tolower(s$period), ""))
}

score_column <- function(table, arm, score) table$scores[, paste(arm, score, sep = ".")]

# Per series of `rows`, the paired difference of `score` from the incumbent
# over the incumbent's mean: their mean is the relative change of the mean
# score, on one scale whatever the collection.
relative_differences <- function(table, arm, score, rows = TRUE) {
  base <- score_column(table, "incumbent", score)[rows]
  other <- score_column(table, arm, score)[rows]
  ok <- is.finite(base) & is.finite(other)
  (other[ok] - base[ok]) / mean(base[ok])
}

mean_se <- function(d) c(mean = mean(d), se = stats::sd(d) / sqrt(length(d)))

# The relative changes of `scores` of `arm` pooled over the series of all
# `tables`.
pooled_changes <- function(tables, arm, scores) {
  lapply(stats::setNames(nm = scores), function(score) {
    mean_se(unlist(lapply(tables, relative_differences, arm = arm, score = score)))
  })
}

# Accepted when no change exceeds the margin at 1.96 standard errors and at
# least one is below 0 at 1.96 standard errors.
protocol_passes <- function(changes, margin) {
  bounds <- vapply(changes, function(x) x[["mean"]] + 1.96 * x[["se"]], 0)
  all(bounds < margin) && any(bounds < 0)
}

# The candidate judged against the incumbent and the incumbent against it,
# on the primary scores' pooled changes.
protocol_decision <- function(changes, margin) {
  c(candidate = protocol_passes(changes, margin),
    incumbent = protocol_passes(lapply(changes, function(x) c(mean = -x[["mean"]], se = x[["se"]])),
                                margin))
}

format_fixed <- function(x, digits = 3) formatC(x, digits = digits, format = "f")
format_change <- function(x) sprintf("%+.2f%% (%.2f)", 100 * x[["mean"]], 100 * x[["se"]])

# A row of the per-group means table: sMAPE, MASE, coverages and MSIS.
means_row <- function(table, arm, group, rows) {
  value <- function(score) mean(score_column(table, arm, score)[rows], na.rm = TRUE)
  sprintf("| %s | %s | %d | %s | %s | %s | %s | %s |", group, arm, sum(rows),
          format_fixed(value("smape"), 2), format_fixed(value("mase")),
          format_fixed(100 * value("coverage_80"), 1), format_fixed(100 * value("coverage_95"), 1),
          format_fixed(value("msis"), 2))
}

# The report's tables of one collection (a score table as score_table() makes
# it): per group and arm the mean scores, and per group and candidate the
# paired relative changes against the incumbent.
collection_tables <- function(table, arms, candidates) {
  groups <- c(sort(unique(table$group)), "all")
  members <- function(group) {
    if (group == "all") rep(TRUE, nrow(table$scores)) else table$group == group
  }
  change <- function(arm, score, rows) format_change(mean_se(relative_differences(table, arm, score, rows)))
  c("| group | arm | series | sMAPE | MASE | cov80 | cov95 | MSIS |",
    "|---|---|---:|---:|---:|---:|---:|---:|",
    unlist(lapply(groups, function(group) {
      vapply(arms, function(arm) means_row(table, arm, group, members(group)), "")
    })),
    "", "Paired relative changes against the incumbent, mean (SE):", "",
    "| group | arm | MASE | MSIS | sMAPE |", "|---|---|---:|---:|---:|",
    unlist(lapply(groups, function(group) {
      rows <- members(group)
      vapply(candidates, function(arm) {
        sprintf("| %s | %s | %s | %s | %s |", group, arm, change(arm, "mase", rows),
                change(arm, "msis", rows), change(arm, "smape", rows))
      }, "")
    })))
}

# The collections a protocol script scores, and which one's priors each is
# scored under.
other_collection <- c(M1 = "Tcomp", Tcomp = "M1")

# `size` series of `collection`, evenly spaced (all of them for 0).
evenly_spaced <- function(collection, size) {
  if (size == 0L) return(collection)
  collection[unique(round(seq(1, length(collection), length.out = size)))]
}

# One series of a protocol arm: bayes_ets() under `prior` at the seed
# `series_seed`, forecast over its test part and scored there, with the
# weight of the fixed-drift structures and the seconds the fit and forecast
# took. NULL where the fit fails.
protocol_series_scores <- function(s, series_seed, prior) {
  started <- proc.time()[["elapsed"]]
  set.seed(series_seed)
  fit <- tryCatch(Quorvial::bayes_ets(s$x, prior = prior), error = function(e) NULL)
  if (is.null(fit)) return(NULL)
  fc <- generics::forecast(fit, h = s$h, level = interval_levels)
  c(forecast_scores(s$x, s$xx, forecast_intervals(fc)),
    drift_weight = sum(fit$model_weights[c("ADN", "ADA")], na.rm = TRUE),
    seconds = proc.time()[["elapsed"]] - started)
}

# Per collection, per series, each arm's scores: every collection fitted
# under the priors `priors_of(other collection, arm)` learned on the other
# one, with `set_arm(arm)` in force, the series i at seed `seed` + i; one
# cache file per collection and arm in `cache_dir`.
protocol_results <- function(collections, arm_names, priors_of, set_arm, cache_dir, seed,
                             workers) {
  lapply(stats::setNames(nm = names(collections)), function(label) {
    collection <- collections[[label]]
    per_arm <- lapply(stats::setNames(nm = arm_names), function(arm_name) {
      path <- file.path(cache_dir, sprintf("%s-%d-%s.rds", label, length(collection), arm_name))
      if (file.exists(path)) return(readRDS(path))
      priors <- priors_of(other_collection[[label]], arm_name)
      set_arm(arm_name)
      message(sprintf("%s, %s: %d series ...", label, arm_name, length(collection)))
      value <- parallel::mclapply(seq_along(collection), function(i) {
        protocol_series_scores(collection[[i]], seed + i,
                               group_prior(priors, tolower(collection[[i]]$period)))
      }, mc.cores = workers, mc.preschedule = FALSE)
      saveRDS(value, path)
      value
    })
    lapply(seq_along(collection), function(i) lapply(per_arm, `[[`, i))
  })
}
