# Shared by bench/accuracy-hourly.R, bench/accuracy-hf-priors.R,
# bench/accuracy-hf-lambda.R, bench/accuracy-hf-intervals.R,
# bench/hf-interval-diagnosis.R and bench/accuracy-hf-fresh2.R: the hourly
# and half-hourly scoring cases (48 steps ahead from every origin), the
# simulated series, seasonal naive, and the cached runs and paired tests of
# their arms. Sourced after bench/competition.R. Rules for such data are
# tuned on these cases and judged on those of bench/hourly-fresh-cases.R,
# and rules those two suggested on bench/hourly-fresh2-cases.R.

seed <- 20261231L
h <- 48L

# A scoring case: `history` values ending at `end` and the `h` after them, of
# the series `source`.
window_case <- function(name, values, end, history, period, source = name) {
  list(case = name, source = source, end = end,
       train = values[end - history + seq_len(history)],
       actual = values[end + seq_len(h)], period = period)
}

taylor <- as.numeric(forecast::taylor)
vic <- tsibbledata::vic_elec$Demand
pedestrian <- tsibble::fill_gaps(tsibble::pedestrian)
sensors <- unique(pedestrian$Sensor)

simulate_weekly <- function(n, index) {
  set.seed(seed + 1000L + index)
  hour <- (seq_len(n) - 1L) %% 24L
  day <- ((seq_len(n) - 1L) %/% 24L) %% 7L
  daily <- 4 * sin(2 * pi * (hour + stats::runif(1, 0, 24)) / 24) +
    1.5 * sin(4 * pi * (hour + stats::runif(1, 0, 24)) / 24)
  weekly <- stats::rnorm(7, 0, 2)[day + 1L]
  weekend <- (day >= 5L) * 2 * sin(2 * pi * (hour - 6) / 24)
  level <- 30 + cumsum(stats::rnorm(n, 0, 0.05))
  level + daily + weekly + weekend + stats::rnorm(n, 0, 1)
}
# A smooth daily cycle with little noise: the series on which a slope
# re-estimated every hour wins the one-step evidence.
simulate_smooth <- function(n, index) {
  set.seed(seed + 2000L + index)
  hour <- seq_len(n) - 1L
  amplitude <- stats::runif(1, 5, 20)
  level <- 100 + cumsum(stats::rnorm(n, 0, 0.02))
  level + amplitude * sin(2 * pi * (hour + stats::runif(1, 0, 24)) / 24) +
    stats::rnorm(n, 0, 0.05 * amplitude / 10)
}

cases <- c(
  lapply(4:1, function(k) {
    window_case("taylor", taylor, length(taylor) - h * k, 4L * 336L, 48L)
  }),
  lapply(round(seq(4 * 336, length(vic) - h, length.out = 6)), function(end) {
    window_case("vic_elec", vic, end, 4L * 336L, 48L)
  }),
  unlist(lapply(sensors, function(sensor) {
    counts <- pedestrian$Count[pedestrian$Sensor == sensor]
    lapply(round(seq(5 * 168, length(counts) - h, length.out = 3)), function(end) {
      window_case("pedestrian", counts, end, 5L * 168L, 24L, paste("pedestrian", sensor))
    })
  }), recursive = FALSE),
  lapply(seq_len(8), function(i) {
    window_case("weekly (simulated)", simulate_weekly(5L * 168L + h, i), 5L * 168L,
                5L * 168L, 24L, paste("weekly", i))
  }),
  lapply(seq_len(8), function(i) {
    window_case("smooth daily (simulated)", simulate_smooth(5L * 168L + h, i), 5L * 168L,
                5L * 168L, 24L, paste("smooth", i))
  })
)

# Seasonal naive with period m: the value m steps back, normal intervals
# from the in-sample m-step differences, growing with the seasons ahead.
seasonal_naive <- function(train, m) {
  n <- length(train)
  last <- train[n - m + ((seq_len(h) - 1L) %% m) + 1L]
  sd <- stats::sd(diff(train, lag = m), na.rm = TRUE)
  spread <- sd * sqrt(((seq_len(h) - 1L) %/% m) + 1)
  list(mean = last,
       lower = list("80" = last - 1.2816 * spread, "95" = last - 1.96 * spread),
       upper = list("80" = last + 1.2816 * spread, "95" = last + 1.96 * spread))
}

# Every arm's scores of every case: `run_case(arm, i)` forecasts case i (in
# the form of forecast_intervals(), with the `period` of its fit and, where
# the arm sets one, its `lambda`), and the forecast is scored on the case's
# observed values. A case whose fit fails holds a list with its error. Each
# arm's results are cached in the file `cache_path(arm)`.
hourly_results <- function(arms, cases, run_case, cache_path, workers) {
  lapply(stats::setNames(nm = arms), function(arm) {
    path <- cache_path(arm)
    if (file.exists(path)) return(readRDS(path))
    message(sprintf("%s: %d cases ...", arm, length(cases)))
    value <- parallel::mclapply(seq_along(cases), function(i) {
      case <- cases[[i]]
      started <- proc.time()[["elapsed"]]
      fc <- tryCatch(run_case(arm, i), error = function(e) conditionMessage(e))
      if (is.character(fc)) return(list(error = fc))
      train <- stats::ts(case$train, frequency = case$period)
      observed <- !is.na(case$actual)
      trim <- function(v) v[observed]
      scores <- forecast_scores(train, case$actual[observed],
                                list(mean = trim(fc$mean), lower = lapply(fc$lower, trim),
                                     upper = lapply(fc$upper, trim)))
      c(scores, period = if (is.null(fc$period)) NA else fc$period,
        lambda = if (is.null(fc$lambda)) NA else fc$lambda,
        seconds = proc.time()[["elapsed"]] - started)
    }, mc.cores = workers, mc.preschedule = FALSE)
    saveRDS(value, path)
    value
  })
}

failed_case <- function(r) is.list(r) && !is.null(r$error)

# One score of every case under `arm`, NA where its fit failed.
case_values <- function(results, arm, score) {
  vapply(results[[arm]], function(r) if (failed_case(r)) NA_real_ else r[[score]], 0)
}

# The paired relative change of the mean of `score`, `arm` against `against`.
case_change <- function(results, arm, score, against = "incumbent") {
  base <- case_values(results, against, score)
  other <- case_values(results, arm, score)
  ok <- is.finite(base) & is.finite(other)
  mean_se((other[ok] - base[ok]) / mean(base[ok]))
}

# The pooled test of `arm` against `against` on the `primary` scores: their
# changes, whether the arm passes, and whether `against` passes against it.
case_test <- function(results, arm, against, primary, margin) {
  changes <- lapply(stats::setNames(nm = primary), function(score) {
    case_change(results, arm, score, against)
  })
  reverse <- lapply(changes, function(x) c(mean = -x[["mean"]], se = x[["se"]]))
  list(changes = changes, passes = protocol_passes(changes, margin),
       reverse = protocol_passes(reverse, margin))
}

# The per case log ratios of `score`, `arm` over `against`: their mean and
# SE, and how many cases are lower and higher. Cases where either arm failed
# are left out.
case_log_ratio <- function(results, arm, score, against = "incumbent") {
  ratio <- log(case_values(results, arm, score) / case_values(results, against, score))
  ratio <- ratio[is.finite(ratio)]
  c(mean_se(ratio), lower = sum(ratio < 0), higher = sum(ratio > 0))
}

# The test of `arm` against `against` on the per case log ratios of the
# `primary` scores: the ratios, whether the arm passes, and whether
# `against` passes against it.
log_ratio_test <- function(results, arm, against, primary, margin) {
  changes <- lapply(stats::setNames(nm = primary), function(score) {
    case_log_ratio(results, arm, score, against)
  })
  reverse <- lapply(changes, function(x) c(mean = -x[["mean"]], se = x[["se"]]))
  list(changes = changes, passes = protocol_passes(changes, margin),
       reverse = protocol_passes(reverse, margin))
}

# The distinct errors of the cases whose fits failed, labelled by arm.
case_errors <- function(results) {
  errors <- unlist(lapply(names(results), function(arm) {
    vapply(results[[arm]], function(r) if (failed_case(r)) paste(arm, r$error) else NA_character_, "")
  }))
  unique(errors[!is.na(errors)])
}

# The lines of the scores table of the arms' runs over `cases` (per case
# group and all): cases scored, MASE, MSIS, 95% coverage, how often the long
# period was taken, the median lambda of the fits and seconds per case.
# `value_of(arm, score)` gives an arm's per-case scores.
hourly_scores_table <- function(cases, arms, value_of) {
  fmt <- function(x, digits = 3) formatC(x, digits = digits, format = "f")
  lambda_text <- function(lambda) {
    if (all(is.na(lambda))) return("none")
    sprintf("%s (%d none)", fmt(stats::median(lambda, na.rm = TRUE), 2), sum(is.na(lambda)))
  }
  case_names <- vapply(cases, `[[`, "", "case")
  lines <- c("| cases | arm | n | MASE | MSIS | cov95 | long period taken | lambda | seconds |",
             "|---|---|---:|---:|---:|---:|---:|---|---:|")
  for (group in c(unique(case_names), "all")) {
    rows <- if (group == "all") rep(TRUE, length(cases)) else case_names == group
    for (arm in arms) {
      period <- value_of(arm, "period")[rows]
      fitted_arm <- !startsWith(arm, "snaive")
      long <- if (!fitted_arm) "" else sprintf("%d of %d", sum(period > vapply(cases[rows], `[[`, 0L, "period"), na.rm = TRUE), sum(rows))
      lines <- c(lines, sprintf("| %s | %s | %d | %s | %s | %s | %s | %s | %s |", group, arm,
                                sum(is.finite(value_of(arm, "mase")[rows])),
                                fmt(mean(value_of(arm, "mase")[rows], na.rm = TRUE)),
                                fmt(mean(value_of(arm, "msis")[rows], na.rm = TRUE), 2),
                                fmt(100 * mean(value_of(arm, "coverage_95")[rows], na.rm = TRUE), 1),
                                long, if (fitted_arm) lambda_text(value_of(arm, "lambda")[rows]) else "",
                                fmt(mean(value_of(arm, "seconds")[rows], na.rm = TRUE), 1)))
    }
  }
  lines
}
