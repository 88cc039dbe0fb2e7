# The accuracy protocol: every default is learned on some collections and
# scored on others. M1 (Mcomp) and tourism (Tcomp) only; M3 plays no part (it
# is the test set of bench/m3.R).
#
#   make accuracy-experiments   (or Rscript bench/accuracy-experiments.R from
#                                the package root, Quorvial installed)
#
# 1. Variants (a Box-Cox choice under a prior) are fitted on each series'
#    training part and scored on its test part, per frequency group: sMAPE,
#    MASE, 80/95% coverage and MSIS (M4 definitions), with paired differences
#    and their standard errors against today's default (bayes_ets() at its
#    defaults, `auto_learned`) and against `lambda = NULL` under the learned
#    prior (`null_learned`).
# 2. The same variants are fitted on each training part less its last h
#    values and their log predictive densities of those values give the
#    stacking weights per frequency group (Quorvial:::stacking_weights()):
#    learned on M1 and scored on Tcomp, and the other way round; the shipped
#    weights are learned on both and written to R/dist-variants-defaults.R. The
#    combination is the weighted mixture of the variants' distributions
#    (Quorvial:::variant_mixture_quantiles()), compared with the weighted
#    average of their quantiles (Vincentisation).
# 3. Pooling: bayes_ets_many(pool = TRUE) against the default per group, on
#    the hold-out and on the test parts, and the rule that keeps the default
#    where the pool loses on the collection's own hold-out.
# 4. Long and double seasons: forecast::taylor and simulated hourly series,
#    the short against the long period and their combinations.
#
# Each split's per-series results (the variants' quantiles on a grid of
# probabilities, log densities of the held-out values, seconds) are cached
# in ACC_CACHE, so combinations are rescored without refitting; delete the
# cache after a change of the package.
#
# The reading of the tables (the choices made from them) is kept by hand in
# bench/results/accuracy-reading.md and appended to the report.
#
# Environment:
#   ACC_WORKERS  parallel R processes (parallel::mclapply; default 4)
#   ACC_SUBSET   series per collection, evenly spaced (default all)
#   ACC_CACHE    cache folder (default /work/cache/accuracy)
#   ACC_POOL     0 to skip the pooling runs (default 1)
#   ACC_PERIODS  0 to skip the long and double seasons (default 1)

suppressPackageStartupMessages(library(Quorvial))
source("bench/competition.R")

workers <- min(6L, env_integer("ACC_WORKERS", 4L))
cache_dir <- Sys.getenv("ACC_CACHE", "/work/cache/accuracy")
dir.create(cache_dir, showWarnings = FALSE, recursive = TRUE)
seed <- 20261231L
groups <- c("yearly", "quarterly", "monthly", "other")

# The variants: a transformation under a prior. "learned" is the shipped
# prior of the series' frequency group (default_prior()), "flat" is
# ets_prior(). lambda = 0 falls back to none for a series with values <= 0,
# as "auto" does.
variants <- list(
  auto_learned = list(lambda = "auto", prior = "learned"),
  null_learned = list(lambda = NULL, prior = "learned"),
  auto_flat = list(lambda = "auto", prior = "flat"),
  null_flat = list(lambda = NULL, prior = "flat"),
  log_learned = list(lambda = 0, prior = "learned")
)
variant_labels <- c(
  auto_learned = "today's default: Guerrero, learned prior",
  null_learned = "no transformation, learned prior",
  auto_flat = "Guerrero, flat prior",
  null_flat = "no transformation, flat prior",
  log_learned = "log, learned prior"
)
reference_variants <- c("auto_learned", "null_learned")
# The variants the combinations mix. The log variant is scored but left out:
# the back-transformed Student-t tails of short series (few degrees of
# freedom) reach far beyond the data (M1 yearly MSIS 619 against 40 for the
# default in a first run), and stacking by log density does not see it.
combined <- setdiff(names(variants), "log_learned")
# Probabilities of the cached quantiles: the point forecast (median), the
# 80% and 95% interval ends and enough of the rest for quantile averages.
grid <- c(0.005, 0.01, 0.025, 0.05, 0.1, 0.2, 0.25, 0.3, 0.4, 0.5,
          0.6, 0.7, 0.75, 0.8, 0.9, 0.95, 0.975, 0.99, 0.995)
interval_probs <- c(0.5, 0.1, 0.9, 0.025, 0.975)

# The collections as lists of series with their training part, test part,
# horizon and frequency group (from the competition's category, so that a
# frequency-1 series of category "other" takes the "other" prior).
as_series <- function(collection) {
  lapply(collection, function(s) {
    list(name = s$sn, x = s$x, xx = s$xx, h = s$h,
         group = if (tolower(s$period) %in% groups) tolower(s$period) else "other")
  })
}
collections <- list(M1 = as_series(Mcomp::M1), Tcomp = as_series(Tcomp::tourism))
subset_size <- env_integer("ACC_SUBSET", 0L)
if (subset_size > 0L) {
  collections <- lapply(collections, function(collection) {
    collection[unique(round(seq(1, length(collection), length.out = subset_size)))]
  })
}

variant_arguments <- function(variant, x, group) {
  lambda <- variant$lambda
  if (identical(lambda, 0) && any(x <= 0)) lambda <- NULL
  prior <- if (variant$prior == "learned") default_prior(group) else ets_prior()
  list(lambda = lambda, prior = prior)
}

# Fits every variant on `train` and forecasts `h` steps: per variant the
# predictive distribution, the quantiles at `grid`, the log densities of
# `actual` and the seconds taken (NULL for a variant that failed).
fit_variants <- function(train, actual, h, group, series_seed) {
  lapply(variants, function(variant) {
    started <- proc.time()[["elapsed"]]
    set.seed(series_seed)
    fc <- tryCatch({
      arguments <- variant_arguments(variant, train, group)
      fit <- bayes_ets(train, lambda = arguments$lambda, prior = arguments$prior)
      generics::forecast(fit, h = h)
    }, error = function(e) NULL)
    if (is.null(fc)) return(NULL)
    distribution <- fc$distribution
    list(distribution = distribution,
         quantiles = suppressWarnings(stats::quantile(distribution, grid)),
         log_density = suppressWarnings(
           Quorvial:::variant_mixture_log_density(list(distribution), 1, as.numeric(actual))),
         seconds = proc.time()[["elapsed"]] - started)
  })
}

# What a split keeps of a series: the variants' cached results without the
# distributions.
strip_distributions <- function(fits) {
  lapply(fits, function(f) if (!is.null(f)) f[c("quantiles", "log_density", "seconds")])
}

# The hold-out split of a training series: its last h values (fewer where the
# series is short), the rest to fit on.
holdout_split <- function(x, h) {
  n <- length(x)
  inner <- min(h, n - max(6L, 2L * frequency(x)))
  if (inner < 1L) return(NULL)
  list(train = stats::ts(x[seq_len(n - inner)], start = stats::start(x),
                         frequency = stats::frequency(x)),
       actual = x[n - inner + seq_len(inner)], h = inner)
}

cached <- function(name, compute) {
  path <- file.path(cache_dir, paste0(name, ".rds"))
  if (file.exists(path)) return(readRDS(path))
  value <- compute()
  saveRDS(value, path)
  value
}

run_parallel <- function(items, fun) {
  parallel::mclapply(items, fun, mc.cores = workers, mc.preschedule = FALSE)
}

# fun(i) for every series i of a collection, in parallel, cached under
# `name`; a series whose worker died (mclapply's NULL or error in place of
# fun()'s list; the fits' own errors fun() catches) is run again here and
# the cache rewritten.
cached_series <- function(name, count, fun) {
  results <- cached(name, function() run_parallel(seq_len(count), fun))
  failed <- which(!vapply(results, is.list, NA))
  if (length(failed)) {
    message(sprintf("%s: running %d series again", name, length(failed)))
    results[failed] <- lapply(failed, fun)
    saveRDS(results, file.path(cache_dir, paste0(name, ".rds")))
  }
  results
}

## 1 and 2a: the hold-out fits -------------------------------------------------

holdout <- lapply(stats::setNames(nm = names(collections)), function(label) {
  message(sprintf("hold-out fits on %s ...", label))
  cached_series(paste0("holdout-", label, "-", length(collections[[label]])),
                length(collections[[label]]), function(i) {
      s <- collections[[label]][[i]]
      split <- holdout_split(s$x, s$h)
      if (is.null(split)) return(list(fits = list(), group = s$group, seconds = NA_real_))
      started <- proc.time()[["elapsed"]]
      fits <- fit_variants(split$train, split$actual, split$h, s$group, seed + i)
      list(fits = strip_distributions(fits), actual = split$actual,
           train = split$train, group = s$group,
           seconds = proc.time()[["elapsed"]] - started)
  })
})

# Stacking weights per group from the hold-out log densities of the series in
# `results` (lists of hold-out lists); each series counts once (its values
# weigh 1 / h). "other" takes the weights learned from all groups together.
learn_weights <- function(results) {
  results <- Filter(function(r) length(r$fits) == length(variants) &&
                      all(!vapply(r$fits, is.null, TRUE)), results)
  stack <- function(members) {
    log_density <- do.call(rbind, lapply(members, function(r) {
      sapply(combined, function(v) r$fits[[v]]$log_density)
    }))
    log_density <- matrix(log_density, ncol = length(combined),
                          dimnames = list(NULL, combined))
    weight <- unlist(lapply(members, function(r) rep(1 / length(r$actual), length(r$actual))))
    Quorvial:::stacking_weights(log_density, weight)
  }
  result_groups <- vapply(results, `[[`, "", "group")
  weights <- lapply(stats::setNames(nm = groups), function(group) {
    members <- results[result_groups == group]
    if (length(members) >= 20L) stack(members) else NULL
  })
  weights$other <- stack(results)
  weights
}

weight_sets <- list(
  M1 = learn_weights(holdout$M1),
  Tcomp = learn_weights(holdout$Tcomp),
  both = learn_weights(c(holdout$M1, holdout$Tcomp))
)
# The weights each collection is scored with: learned on the other one.
left_out <- c(M1 = "Tcomp", Tcomp = "M1")
equal_weights <- stats::setNames(rep(1 / length(combined), length(combined)), combined)
group_weights <- function(set, group) {
  if (!is.null(set[[group]])) set[[group]] else set$other
}

## 1 and 2b: the test fits and the combinations --------------------------------

combinations <- c("mixture", "average", "average_own", "average_both", "mixture_equal",
                  "average_equal")
combination_labels <- c(
  mixture = "stacked mixture, weights learned on the other collection",
  average = "stacked quantile average, weights learned on the other collection",
  average_own = "stacked quantile average, weights learned on the collection's own hold-out (as bayes_ets_many() would)",
  average_both = "stacked quantile average, shipped weights (M1 + Tcomp)",
  mixture_equal = "equal-weight mixture",
  average_equal = "equal-weight quantile average"
)

test <- lapply(stats::setNames(nm = names(collections)), function(label) {
  # The cache of the test fits holds the combinations, so it is keyed by the
  # weights they were formed with.
  key_file <- tempfile()
  writeLines(format(unlist(weight_sets), digits = 8), key_file)
  message(sprintf("test fits on %s ...", label))
  cached_series(paste0("test-", label, "-", length(collections[[label]]), "-",
                       substr(unname(tools::md5sum(key_file)), 1, 8)),
                length(collections[[label]]), function(i) {
      s <- collections[[label]][[i]]
      fits <- fit_variants(s$x, s$xx, s$h, s$group, seed + i)
      ok <- !vapply(fits, is.null, TRUE)
      mixtures <- list()
      if (all(ok)) {
        distributions <- lapply(fits[combined], `[[`, "distribution")
        sets <- list(mixture = group_weights(weight_sets[[left_out[[label]]]], s$group),
                     mixture_equal = equal_weights)
        for (name in names(sets)) {
          w <- sets[[name]][combined]
          mixtures[[name]] <- list(
            quantiles = suppressWarnings(
              Quorvial:::variant_mixture_quantiles(distributions, w, interval_probs)),
            log_density = suppressWarnings(
              Quorvial:::variant_mixture_log_density(distributions, w, as.numeric(s$xx))))
        }
      }
      list(fits = strip_distributions(fits), mixtures = mixtures, group = s$group)
  })
})

## Scores ----------------------------------------------------------------------

# Scores of one forecast given by its quantiles at interval_probs.
score_quantiles <- function(x, actual, q) {
  forecast_scores(x, actual, list(
    mean = q[, 1], lower = list("80" = q[, 2], "95" = q[, 4]),
    upper = list("80" = q[, 3], "95" = q[, 5])))
}
grid_columns <- match(interval_probs, grid)

# Per-series scores of every variant and combination on the test parts of a
# collection (rows: series; NA where a variant failed).
score_collection <- function(label) {
  collection <- collections[[label]]
  results <- test[[label]]
  methods <- c(names(variants), combinations)
  rows <- lapply(seq_along(collection), function(i) {
    s <- collection[[i]]
    r <- results[[i]]
    scores <- lapply(stats::setNames(nm = methods), function(method) {
      q <- if (method %in% names(variants)) {
        if (is.null(r$fits[[method]])) NULL else r$fits[[method]]$quantiles[, grid_columns, drop = FALSE]
      } else if (startsWith(method, "mixture")) {
        r$mixtures[[method]]$quantiles
      } else if (length(r$mixtures)) {
        w <- switch(method,
                    average = group_weights(weight_sets[[left_out[[label]]]], s$group),
                    average_own = group_weights(weight_sets[[label]], s$group),
                    average_both = group_weights(weight_sets$both, s$group),
                    average_equal = equal_weights)[combined]
        Reduce(`+`, Map(function(f, wv) wv * f$quantiles[, grid_columns, drop = FALSE],
                        r$fits[combined], w))
      }
      if (is.null(q)) rep(NA_real_, length(score_names)) else score_quantiles(s$x, s$xx, q)
    })
    do.call(rbind, scores)
  })
  lapply(stats::setNames(nm = methods), function(method) {
    scores <- do.call(rbind, lapply(rows, function(r) r[method, ]))
    data.frame(group = vapply(collection, `[[`, "", "group"), scores)
  })
}
scores <- lapply(stats::setNames(nm = names(collections)), score_collection)

## 3: pooling ------------------------------------------------------------------

# bayes_ets_many(pool = TRUE) per group on the hold-out training parts and on
# the training parts; the pool's per-series scores next to the default's.
run_pool <- function(label) {
  collection <- collections[[label]]
  series_groups <- vapply(collection, `[[`, "", "group")
  splits <- lapply(collection, function(s) holdout_split(s$x, s$h))
  one <- function(stage) {
    out <- matrix(NA_real_, length(collection), length(score_names),
                  dimnames = list(NULL, score_names))
    for (group in intersect(groups, series_groups)) {
      members <- which(series_groups == group)
      if (stage == "holdout") members <- members[!vapply(splits[members], is.null, TRUE)]
      train <- lapply(members, function(i) if (stage == "holdout") splits[[i]]$train else collection[[i]]$x)
      actual <- lapply(members, function(i) if (stage == "holdout") splits[[i]]$actual else collection[[i]]$xx)
      h <- lengths(actual)
      set.seed(seed)
      fcs <- bayes_ets_many(train, h = h, level = interval_levels, pool = TRUE)
      for (k in seq_along(members)) {
        if (inherits(fcs[[k]], "error")) next
        q <- cbind(as.numeric(fcs[[k]]$mean), as.numeric(fcs[[k]]$lower[, 1]),
                   as.numeric(fcs[[k]]$upper[, 1]), as.numeric(fcs[[k]]$lower[, 2]),
                   as.numeric(fcs[[k]]$upper[, 2]))
        out[members[k], ] <- score_quantiles(train[[k]], actual[[k]], q)
      }
    }
    data.frame(group = series_groups, out)
  }
  list(holdout = one("holdout"), test = one("test"))
}
pooling <- NULL
if (env_integer("ACC_POOL", 1L) == 1L) {
  future::plan(future::multicore, workers = workers)
  pooling <- lapply(stats::setNames(nm = names(collections)), function(label) {
    cached(paste0("pool-", label, "-", length(collections[[label]])), function() {
      message(sprintf("pooled fits on %s ...", label))
      run_pool(label)
    })
  })
  future::plan(future::sequential)
}

# Per group: TRUE where the pool lowers both the mean MASE and the mean MSIS
# of the hold-out against the default, over the series both scored.
pool_rule <- function(default, pool) {
  both <- stats::complete.cases(default[score_names]) & stats::complete.cases(pool[score_names])
  present <- intersect(groups, unique(default$group))
  stats::setNames(vapply(present, function(group) {
    keep <- both & default$group == group
    mean(pool$mase[keep]) < mean(default$mase[keep]) &&
      mean(pool$msis[keep]) < mean(default$msis[keep])
  }, NA), present)
}

# Hold-out scores of the default variant, to compare the pool with there.
holdout_scores <- function(label, variant) {
  collection <- collections[[label]]
  rows <- lapply(seq_along(collection), function(i) {
    r <- holdout[[label]][[i]]
    if (is.null(r$fits[[variant]])) return(rep(NA_real_, length(score_names)))
    score_quantiles(r$train, r$actual, r$fits[[variant]]$quantiles[, grid_columns, drop = FALSE])
  })
  data.frame(group = vapply(collection, `[[`, "", "group"), do.call(rbind, rows))
}

## 4: long and double seasons -------------------------------------------------

# Half-hourly electricity demand (forecast::taylor, periods 48 and 336) at
# the last four daily origins, from four weeks of history each, and simulated hourly series with a daily and a weekly
# pattern (periods 24 and 168), each forecast 48 steps ahead:
# bayes_ets() at its defaults with the short and with the long period,
# seasonal naive with either, the period chosen by the previous h values
# (a hold-out inside the training part), and the mixtures of the two fits,
# equally weighted and stacked on that hold-out.
simulate_double_seasonal <- function(n, index) {
  set.seed(seed + 1000L + index)
  hour <- (seq_len(n) - 1L) %% 24L
  day <- ((seq_len(n) - 1L) %/% 24L) %% 7L
  daily <- 4 * sin(2 * pi * (hour + stats::runif(1, 0, 24)) / 24) +
    1.5 * sin(4 * pi * (hour + stats::runif(1, 0, 24)) / 24)
  weekly <- stats::rnorm(7, 0, 2)[day + 1L]
  # The weekly effect reshapes the day too: weekend days peak later.
  weekend <- (day >= 5L) * 2 * sin(2 * pi * (hour - 6) / 24)
  level <- 30 + cumsum(stats::rnorm(n, 0, 0.05))
  level + daily + weekly + weekend + stats::rnorm(n, 0, 1)
}
period_cases <- c(
  lapply(4:1, function(k) {
    x <- as.numeric(forecast::taylor)
    origin <- length(x) - 48L * k
    # Four weeks of history, which keeps the weekly-period fits affordable.
    list(case = "taylor", train = x[origin - 4L * 336L + seq_len(4L * 336L)],
         actual = x[origin + seq_len(48L)], h = 48L, periods = c(48L, 336L))
  }),
  lapply(seq_len(12L), function(index) {
    y <- simulate_double_seasonal(24L * 7L * 5L + 48L, index)
    n <- length(y) - 48L
    list(case = "simulated", train = y[seq_len(n)], actual = y[n + seq_len(48L)],
         h = 48L, periods = c(24L, 168L))
  })
)

# Seasonal naive with period m: the value m steps back, normal intervals
# from the spread of the in-sample m-step differences, growing with the
# number of seasons ahead.
seasonal_naive_quantiles <- function(train, h, m) {
  n <- length(train)
  last <- train[n - m + ((seq_len(h) - 1L) %% m) + 1L]
  spread <- stats::sd(diff(train, lag = m)) * sqrt((seq_len(h) - 1L) %/% m + 1L)
  cbind(last, last + outer(spread, stats::qnorm(interval_probs[-1])))
}

period_forecasts <- function(train, actual, h, periods, series_seed) {
  lapply(stats::setNames(periods, paste0("p", periods)), function(m) {
    started <- proc.time()[["elapsed"]]
    set.seed(series_seed)
    fc <- tryCatch(generics::forecast(bayes_ets(train, period = m), h = h),
                   error = function(e) NULL)
    if (is.null(fc)) return(NULL)
    list(distribution = fc$distribution,
         quantiles = suppressWarnings(stats::quantile(fc$distribution, interval_probs)),
         log_density = Quorvial:::variant_mixture_log_density(list(fc$distribution), 1, actual),
         seconds = proc.time()[["elapsed"]] - started)
  })
}

run_period_case <- function(index) {
  case <- period_cases[[index]]
  short <- case$periods[1]
  as_ts <- function(values) stats::ts(values, frequency = short)
  train <- as_ts(case$train)
  inner_train <- as_ts(case$train[seq_len(length(case$train) - case$h)])
  inner_actual <- case$train[length(case$train) - case$h + seq_len(case$h)]
  test_fits <- period_forecasts(train, case$actual, case$h, case$periods, seed + index)
  holdout_fits <- period_forecasts(inner_train, inner_actual, case$h, case$periods, seed + index)
  score <- function(q) score_quantiles(train, case$actual, q)
  holdout_mase <- vapply(holdout_fits, function(f) {
    score_quantiles(inner_train, inner_actual, f$quantiles)[["mase"]]
  }, 0)
  weights <- Quorvial:::stacking_weights(
    sapply(holdout_fits, `[[`, "log_density"))
  distributions <- lapply(test_fits, `[[`, "distribution")
  rows <- list(
    bayes_short = score(test_fits[[1]]$quantiles),
    bayes_long = score(test_fits[[2]]$quantiles),
    snaive_short = score(seasonal_naive_quantiles(case$train, case$h, short)),
    snaive_long = score(seasonal_naive_quantiles(case$train, case$h, case$periods[2])),
    chosen = score(test_fits[[which.min(holdout_mase)]]$quantiles),
    mixture_equal = score(Quorvial:::variant_mixture_quantiles(distributions, c(1, 1), interval_probs)),
    mixture_stacked = score(Quorvial:::variant_mixture_quantiles(distributions, weights, interval_probs))
  )
  list(case = case$case, scores = do.call(rbind, rows), long_weight = weights[[2]],
       seconds = vapply(test_fits, `[[`, 0, "seconds"))
}

period_results <- NULL
if (env_integer("ACC_PERIODS", 1L) == 1L) {
  period_results <- cached("periods", function() {
    message("long and double seasons ...")
    run_parallel(seq_along(period_cases), run_period_case)
  })
}

period_section <- function() {
  if (is.null(period_results)) return(character())
  lines <- c("## Long and double seasons", "",
             "bayes_ets() at its defaults with the short or the long period, seasonal naive with either, the period chosen per series by its MASE on the last h values of the training part, and the mixtures of the two fits (equal weights; stacked on that hold-out). h = 48; MASE and MSIS scaled by the short period's seasonal naive. taylor: the last four days as four origins, each from the four weeks before it (periods 48, 336); simulated: 12 hourly series of five weeks with a daily and a weekly pattern (periods 24, 168).", "",
             "| data | method | sMAPE | MASE | 80% cov | 95% cov | MSIS |",
             "|---|---|---:|---:|---:|---:|---:|")
  cases <- vapply(period_results, `[[`, "", "case")
  for (case in unique(cases)) {
    members <- period_results[cases == case]
    means <- Reduce(`+`, lapply(members, `[[`, "scores")) / length(members)
    for (method in rownames(means)) {
      lines <- c(lines, sprintf("| %s | %s | %s |", case, method,
                                paste(mapply(format_number, means[method, score_names] * scale_by, digits),
                                      collapse = " | ")))
    }
  }
  for (case in unique(cases)) {
    members <- period_results[cases == case]
    paired <- vapply(c("bayes_long", "chosen", "mixture_equal", "mixture_stacked"), function(method) {
      d <- vapply(members, function(r) r$scores[method, "mase"] - r$scores["snaive_short", "mase"], 0)
      sprintf("%s %s (%s)", method, format_number(mean(d), 3),
              format_number(stats::sd(d) / sqrt(length(d)), 3))
    }, "")
    lines <- c(lines, "", sprintf("%s, paired MASE against seasonal naive (short period): %s; mean stacked weight of the long period %.2f; seconds per fit: short %.1f, long %.1f.",
                                  case, paste(paired, collapse = "; "),
                                  mean(vapply(members, `[[`, 0, "long_weight")),
                                  mean(vapply(members, function(r) r$seconds[[1]], 0)),
                                  mean(vapply(members, function(r) r$seconds[[2]], 0))))
  }
  c(lines, "")
}

## Tables ----------------------------------------------------------------------

scale_by <- c(smape = 1, mase = 1, coverage_80 = 100, coverage_95 = 100, msis = 1)
digits <- c(smape = 2, mase = 3, coverage_80 = 1, coverage_95 = 1, msis = 2)
format_number <- function(x, d) formatC(x, digits = d, format = "f")
table_groups <- function(frame) c(intersect(groups, unique(frame$group)), "overall")
in_group <- function(frame, group) group == "overall" | frame$group == group

# Series every method in `runs` scored.
scored_everywhere <- function(runs) {
  Reduce(`&`, lapply(runs, function(r) stats::complete.cases(r[score_names])))
}

mean_table <- function(runs) {
  keep_all <- scored_everywhere(runs)
  lines <- c("| group | method | series | sMAPE | MASE | 80% cov | 95% cov | MSIS |",
             "|---|---|---:|---:|---:|---:|---:|---:|")
  for (group in table_groups(runs[[1]])) {
    for (method in names(runs)) {
      keep <- keep_all & in_group(runs[[method]], group)
      means <- colMeans(runs[[method]][keep, score_names, drop = FALSE]) * scale_by
      lines <- c(lines, sprintf("| %s | %s | %d | %s |", group, method, sum(keep),
                                paste(mapply(format_number, means, digits), collapse = " | ")))
    }
  }
  lines
}

# Paired differences method - reference, mean (standard error); a cell
# whose loss exceeds 2 standard errors is marked with "!" (for coverage, a
# move away from the nominal level by more than 2 standard errors).
paired_table <- function(runs, reference) {
  keep_all <- scored_everywhere(runs)
  lines <- c(sprintf("Paired differences against %s, mean (standard error):", reference), "",
             "| group | method | sMAPE | MASE | 80% cov | 95% cov | MSIS |",
             "|---|---|---:|---:|---:|---:|---:|")
  for (group in table_groups(runs[[1]])) {
    keep <- keep_all & in_group(runs[[reference]], group)
    for (method in setdiff(names(runs), reference)) {
      cells <- vapply(score_names, function(score) {
        d <- (runs[[method]][keep, score] - runs[[reference]][keep, score]) * scale_by[[score]]
        se <- stats::sd(d) / sqrt(length(d))
        loss <- if (startsWith(score, "coverage")) {
          nominal <- if (score == "coverage_80") 80 else 95
          ours <- mean(runs[[method]][keep, score]) * 100
          theirs <- mean(runs[[reference]][keep, score]) * 100
          abs(ours - nominal) - abs(theirs - nominal) > 2 * se
        } else mean(d) > 2 * se
        sprintf("%s (%s)%s", format_number(mean(d), digits[[score]]),
                format_number(se, digits[[score]]), if (isTRUE(loss)) " !" else "")
      }, "")
      lines <- c(lines, sprintf("| %s | %s | %s |", group, method, paste(cells, collapse = " | ")))
    }
  }
  lines
}

weight_table <- function(set, title) {
  lines <- c(title, "", paste0("| group | ", paste(combined, collapse = " | "), " |"),
             paste0("|---|", strrep("---:|", length(combined))))
  for (group in names(set)) {
    if (is.null(set[[group]])) next
    lines <- c(lines, sprintf("| %s | %s |", group,
                              paste(format_number(set[[group]][combined], 3), collapse = " | ")))
  }
  c(lines, "")
}

core_seconds <- function(label) {
  seconds <- vapply(holdout[[label]], `[[`, 0, "seconds")
  mean(seconds, na.rm = TRUE)
}

sections <- unlist(lapply(names(collections), function(label) {
  runs <- scores[[label]]
  pool_lines <- character()
  if (!is.null(pooling)) {
    default_holdout <- holdout_scores(label, "auto_learned")
    rule <- pool_rule(default_holdout, pooling[[label]]$holdout)
    guarded <- runs$auto_learned
    pooled_groups <- names(rule)[rule]
    guarded[guarded$group %in% pooled_groups, ] <-
      pooling[[label]]$test[guarded$group %in% pooled_groups, ]
    pool_lines <- c(
      "### Pooling (bayes_ets_many(pool = TRUE)) against the default", "",
      "On the hold-out (the last h values of each training part, the prior learned from the hold-out training parts):", "",
      mean_table(list(auto_learned = default_holdout, pool = pooling[[label]]$holdout)), "",
      paired_table(list(auto_learned = default_holdout, pool = pooling[[label]]$holdout), "auto_learned"), "",
      sprintf("The rule (pool a group only where the pool lowers both the mean MASE and the mean MSIS of the collection's own hold-out) pools: %s.",
              if (length(pooled_groups)) paste(pooled_groups, collapse = ", ") else "no group"), "",
      "On the test parts (guarded = the rule's choice per group):", "",
      paired_table(list(auto_learned = runs$auto_learned, pool = pooling[[label]]$test,
                        guarded = guarded), "auto_learned"), "")
  }
  c(sprintf("## %s (%d series; weights of the stacked combinations learned on %s)",
            label, length(collections[[label]]), left_out[[label]]), "",
    mean_table(runs), "",
    unlist(lapply(reference_variants, function(reference) c(paired_table(runs, reference), ""))),
    pool_lines)
}))

report <- c(
  "# Accuracy protocol on M1 and Tcomp",
  "",
  "Written by bench/accuracy-experiments.R (`make accuracy-experiments`). M3 plays no part. Scores as in bench/results/m3.md: means over series of the per-series means over the horizon, sMAPE, MASE and MSIS (95%) scaled by the in-sample seasonal naive MAE, 80/95% interval coverage; point forecast the predictive median. Each variant is `bayes_ets()` with `model = \"auto\"`, one seed per series. Paired differences are per series, with the standard error of their mean; \"!\" marks a loss of more than 2 standard errors (for coverage: further from the nominal level by more than 2 SE).",
  "",
  "Variants:",
  "",
  sprintf("- %s: %s", names(variant_labels), variant_labels),
  sprintf("- %s: %s", names(combination_labels), combination_labels),
  "",
  "Stacking: the weights maximise the summed log predictive density (each series weighing 1 / h per value) of the last h values of every training series, forecast by each variant fitted on the rest. The mixture is the weighted mixture of the variants' predictive distributions on the data's scale, its quantiles by `variant_mixture_quantiles()`; the quantile average weighs the variants' quantiles with the same weights.",
  "",
  weight_table(weight_sets$M1, "Stacking weights learned on M1's hold-out:"),
  weight_table(weight_sets$Tcomp, "Stacking weights learned on Tcomp's hold-out:"),
  weight_table(weight_sets$both, "Shipped stacking weights, learned on M1 and Tcomp together (R/dist-variants-defaults.R):"),
  sprintf("Hold-out learning cost: %.2f core-seconds per series on M1, %.2f on Tcomp (fitting and forecasting the %d variants once more on each training part less its last h values; the stacking itself takes well under a second per collection).",
          core_seconds("M1"), core_seconds("Tcomp"), length(variants)),
  "",
  sections,
  period_section(),
  readLines("bench/results/accuracy-reading.md")
)
dir.create("bench/results", showWarnings = FALSE, recursive = TRUE)
writeLines(report, "bench/results/accuracy-experiments.md")
saveRDS(list(scores = scores, weights = weight_sets, pooling = pooling),
        file.path(cache_dir, "scores.rds"))

# The shipped weights, for bayes_ets() and forecast() to combine with.
format_weights <- function(w) {
  paste0("c(", paste(sprintf("%s = %s", names(w), formatC(w, digits = 4, format = "f")),
                     collapse = ", "), ")")
}
shipped_weights <- Filter(Negate(is.null), weight_sets$both)
writeLines(c(
  "# Stacking weights of the variants of a fit, per frequency group, learned on",
  "# the hold-out forecasts of the M1 and tourism (Tcomp) training series by",
  "# bench/accuracy-experiments.R (make accuracy-experiments), which writes this",
  "# file. Each variant is a Box-Cox choice (\"auto\" for Guerrero's, NULL for",
  "# none, 0 for the logarithm) under a prior (\"learned\": default_prior() of the",
  "# series' group; \"flat\": ets_prior()).",
  "shipped_variants <- list(",
  paste0("  ", combined, " = list(lambda = ",
         vapply(variants[combined], function(v) if (is.null(v$lambda)) "NULL" else deparse(v$lambda), ""),
         ", prior = \"", vapply(variants[combined], `[[`, "", "prior"), "\")",
         c(rep(",", length(combined) - 1L), "")),
  ")",
  "shipped_variant_weights <- list(",
  paste0("  ", names(shipped_weights), " = ",
         vapply(shipped_weights, function(w) format_weights(w[combined]), ""),
         c(rep(",", length(shipped_weights) - 1L), "")),
  ")"
), "R/dist-variants-defaults.R")
writeLines(report)
