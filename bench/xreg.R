# Regressors and Fourier terms: what they cost and what they bring.
#
# 1. Fit time of a daily series of three years (n = 1096) with a weekly
#    season and a yearly Fourier block of K = 0, 2, 5, 10 pairs, and with K
#    chosen by the evidence; median of 3 fits each.
# 2. Cost per regressor: the design of (x0, b) for 500 draws of the weekly
#    model on the same series with k = 0 (the plain design), 1, 2, 4, 8, 16
#    and 20 regressors, then 2 to 20 yearly Fourier columns; median of 5
#    calls each.
# 3. Accuracy on tsibbledata::vic_elec daily demand (2012-2014, with the
#    day's maximum temperature): rolling origins in the last year, see the
#    section's comments. The primary scores, declared before the run: MASE
#    (scaled by the in-sample weekly naive) and MSIS of the 95% interval.
#
# 4. Before and after a change: the series of section 1 with K = 10 pairs,
#    fitted and forecast (h = 28) by "auto" and "ANA" under seeds 1 to 6 in
#    child processes, the build before the change (the library named by
#    XREG_BEFORE) and the installed one in turn, XREG_ROUNDS rounds (3 by
#    default); each cell the median of a child's six fits, processor
#    seconds. Pin it: `taskset -c N Rscript bench/xreg.R 4`.
# 5. The same forecasts before and after a change (XREG_BEFORE as in 4):
#    fits with Fourier terms and regressors under one seed by each build
#    (K = 10 "auto" and "ANA", K chosen by the evidence, an msts series,
#    regressors with Fourier terms, and Fourier terms at harmonics of the
#    season), and the largest difference of their means and 95% bounds,
#    relative to the larger of 1 and the value.
#
# Run with `Rscript bench/xreg.R [sections]` once Quorvial is installed
# (sections 1 to 3 by default; XREG_HORIZON=91 for the second horizon
# of section 3); the results go to bench/results/xreg.md by hand.
library(Quorvial)
args <- commandArgs(trailingOnly = TRUE)
sections <- if (length(args)) as.integer(args) else 1:3

median_seconds <- function(expr_fun, times) {
  stats::median(vapply(seq_len(times), function(i) system.time(expr_fun())[["elapsed"]], 0))
}

set.seed(2026)
n <- 1096
day <- seq_len(n)
daily <- 100 + cumsum(rnorm(n, sd = 0.5)) + 5 * sin(2 * pi * day / 365.25) +
  2 * cos(4 * pi * day / 365.25) + rep(c(3, 1, 0, 0, 1, -2, -3), length.out = n) +
  rnorm(n)
daily <- ts(daily, frequency = 7)

if (1 %in% sections) {
  cat("## 1. Fit time, daily series of three years, weekly season\n\n")
  cat("| Fourier block | structures | seconds |\n|---|---|---|\n")
  for (model in c("ANA", "auto")) {
    for (K in c(0, 2, 5, 10)) {
      fourier <- if (K > 0) list(period = 365.25, K = K)
      seconds <- median_seconds(function() bayes_ets(daily, model = model, fourier = fourier), 3)
      cat(sprintf("| K = %d | %s | %.2f |\n", K, model, seconds))
    }
    seconds <- median_seconds(function() {
      chosen <<- bayes_ets(daily, model = model, fourier = list(period = 365.25))
    }, 1)
    cat(sprintf("| K by the evidence (chose %s, tried %s) | %s | %.2f |\n",
                chosen$regression$fourier$K, paste(names(chosen$fourier_evidence), collapse = " "),
                model, seconds))
  }
  cat("\n")
}

if (2 %in% sections) {
  cat("## 2. Cost per regressor: the design of (x0, b), 500 draws, n = 1096, weekly season\n\n")
  structure <- Quorvial:::model_structure("ANA", 7L)
  params <- cbind(alpha = runif(500, 0.05, 0.5), gamma = runif(500, 0.01, 0.2))
  y <- as.numeric(scale(daily))
  regressors <- scale(matrix(rnorm(n * 20), n))
  base <- median_seconds(function() Quorvial:::series_design(y, structure, params, TRUE), 5)
  cat("| regressors k | seconds | over k = 0 | per regressor |\n|---|---|---|---|\n")
  cat(sprintf("| 0 | %.3f | 1.0 | |\n", base))
  for (k in c(1, 2, 4, 8, 16, 20)) {
    seconds <- median_seconds(function() {
      Quorvial:::regression_design(y, structure, params, regressors[, seq_len(k), drop = FALSE], TRUE)
    }, 5)
    cat(sprintf("| %d | %.3f | %.1f | %.3f |\n", k, seconds, seconds / base, (seconds - base) / k))
  }
  # The same with the yearly Fourier terms of k / 2 pairs, whose cross
  # products are taken in closed form.
  cat("\n| Fourier columns k | seconds | over k = 0 | per regressor |\n|---|---|---|---|\n")
  for (k in c(2, 4, 8, 16, 20)) {
    waves <- Quorvial:::fit_regression(y, NULL, list(period = 365.25, K = k / 2))$values
    seconds <- median_seconds(function() {
      Quorvial:::regression_design(y, structure, params, waves, TRUE)
    }, 5)
    cat(sprintf("| %d | %.3f | %.1f | %.3f |\n", k, seconds, seconds / base, (seconds - base) / k))
  }
  cat("\n")
}

if (3 %in% sections) {
  # vic_elec, half-hourly, summed to daily demand (GW h) with the day's
  # maximum temperature. Rolling origins every 28 days through 2014, each
  # fitted on everything before it (at least two years) and forecasting 14
  # days. The temperature enters as the day's maximum and its square (demand
  # rises with both heat and cold), the future temperatures as observed (an
  # oracle, as in a forecast given the weather forecast); the holiday flag
  # with them. Contenders, all with lambda = NULL:
  #   weekly:           bayes_ets(y) with the weekly season only;
  #   weekly + Fourier: and a yearly Fourier block, K chosen by the evidence;
  #   weekly + temp:    and the temperature regressors;
  #   all:              both;
  #   stlf (mstl):      forecast::stlf() on msts(y, c(7, 365.25)).
  elec <- tsibbledata::vic_elec
  date <- as.Date(elec$Time, tz = "Australia/Melbourne")
  demand <- as.numeric(tapply(elec$Demand, date, sum)) / 1e3
  temp <- as.numeric(tapply(elec$Temperature, date, max))
  holiday <- as.logical(tapply(elec$Holiday, date, any))
  keep <- sort(unique(date)) < as.Date("2015-01-01")
  demand <- demand[keep]
  temp <- temp[keep]
  holiday <- holiday[keep]
  regressors <- cbind(temp = temp, temp2 = (temp - 20)^2, holiday = as.numeric(holiday))
  # The horizon: 14 days (the run first reported), or another given by the
  # environment variable XREG_HORIZON (91 days was run second, where the
  # level cannot carry the yearly swing and Fourier terms should show).
  h <- as.integer(Sys.getenv("XREG_HORIZON", "14"))
  origins <- seq(731, length(demand) - h, by = 28)
  score <- function(train, test, lower, upper, mean) {
    scale <- mean(abs(diff(train, lag = 7)))
    c(mase = mean(abs(test - mean)) / scale,
      msis = mean(upper - lower + 2 / 0.05 * ((lower - test) * (test < lower) +
                                               (test - upper) * (test > upper))) / scale)
  }
  one_origin <- function(origin) {
    train <- demand[seq_len(origin)]
    test <- demand[origin + seq_len(h)]
    y <- ts(train, frequency = 7)
    past <- regressors[seq_len(origin), ]
    future <- regressors[origin + seq_len(h), ]
    fits <- list(
      weekly = function() forecast(bayes_ets(y, lambda = NULL), h = h, level = 95),
      `weekly + Fourier` = function() {
        forecast(bayes_ets(y, lambda = NULL, fourier = list(period = 365.25)), h = h, level = 95)
      },
      `weekly + temp` = function() {
        forecast(bayes_ets(y, lambda = NULL, xreg = past), xreg = future, level = 95)
      },
      all = function() {
        forecast(bayes_ets(y, lambda = NULL, xreg = past, fourier = list(period = 365.25)),
                 xreg = future, level = 95)
      },
      `stlf (mstl)` = function() {
        forecast::stlf(forecast::msts(train, seasonal.periods = c(7, 365.25)), h = h,
                       level = 95)
      })
    t(vapply(fits, function(fit) {
      fc <- fit()
      score(train, test, as.numeric(fc$lower), as.numeric(fc$upper), as.numeric(fc$mean))
    }, numeric(2)))
  }
  set.seed(1)
  results <- parallel::mclapply(origins, one_origin, mc.cores = 2, mc.set.seed = TRUE)
  scores <- simplify2array(results)
  cat(sprintf("## 3. vic_elec daily demand, %d origins in 2014, h = %d\n\n", length(origins), h))
  mean_scores <- apply(scores, c(1, 2), mean)
  cat("| method | MASE | MSIS |\n|---|---|---|\n")
  for (method in rownames(mean_scores)) {
    cat(sprintf("| %s | %.3f | %.3f |\n", method, mean_scores[method, "mase"],
                mean_scores[method, "msis"]))
  }
  # Paired comparisons over the origins: the mean log ratio of each score
  # to that of the weekly fit, with a t interval.
  cat("\n| vs weekly | log ratio MASE (95% CI) | log ratio MSIS (95% CI) |\n|---|---|---|\n")
  for (method in setdiff(rownames(mean_scores), "weekly")) {
    cells <- vapply(c("mase", "msis"), function(s) {
      ratio <- log(scores[method, s, ] / scores["weekly", s, ])
      ci <- stats::t.test(ratio)$conf.int
      sprintf("%.3f (%.3f, %.3f)", mean(ratio), ci[1], ci[2])
    }, "")
    cat(sprintf("| %s | %s | %s |\n", method, cells[1], cells[2]))
  }
}

if (4 %in% sections) {
  before <- Sys.getenv("XREG_BEFORE")
  if (!nzchar(before)) stop("section 4 needs XREG_BEFORE, the library of the build before")
  after <- dirname(find.package("Quorvial"))
  rounds <- as.integer(Sys.getenv("XREG_ROUNDS", "3"))
  series_file <- tempfile(fileext = ".rds")
  saveRDS(daily, series_file)
  child_file <- tempfile(fileext = ".R")
  writeLines(c(
    "args <- commandArgs(trailingOnly = TRUE)",
    "suppressPackageStartupMessages(library(Quorvial, lib.loc = args[[1]]))",
    "daily <- readRDS(args[[2]])",
    "fourier <- list(period = 365.25, K = 10)",
    "invisible(forecast(bayes_ets(daily, model = args[[3]], fourier = fourier), h = 28))",
    "seconds <- vapply(1:6, function(seed) {",
    "  set.seed(seed)",
    "  timing <- system.time(forecast(bayes_ets(daily, model = args[[3]], fourier = fourier), h = 28))",
    "  timing[['user.self']] + timing[['sys.self']]",
    "}, 0)",
    "cat(stats::median(seconds))"), child_file)
  child <- function(library, model) {
    as.numeric(system2(file.path(R.home("bin"), "Rscript"),
                       c(child_file, library, series_file, model), stdout = TRUE))
  }
  cat("## 4. Before and after: K = 10, fit and forecast, processor seconds\n\n")
  cat("| round | before auto | after auto | before ANA | after ANA | after / before auto |\n")
  cat("|---|---:|---:|---:|---:|---:|\n")
  for (round in seq_len(rounds)) {
    times <- c(child(before, "auto"), child(after, "auto"), child(before, "ANA"),
               child(after, "ANA"))
    cat(sprintf("| %d | %.2f | %.2f | %.2f | %.2f | %.2f |\n", round, times[1], times[2],
                times[3], times[4], times[2] / times[1]))
  }
  cat("\n")
}

if (5 %in% sections) {
  before <- Sys.getenv("XREG_BEFORE")
  if (!nzchar(before)) stop("section 5 needs XREG_BEFORE, the library of the build before")
  after <- dirname(find.package("Quorvial"))
  series_file <- tempfile(fileext = ".rds")
  saveRDS(daily, series_file)
  child_file <- tempfile(fileext = ".R")
  writeLines(c(
    "args <- commandArgs(trailingOnly = TRUE)",
    "suppressPackageStartupMessages(library(Quorvial, lib.loc = args[[1]]))",
    "daily <- readRDS(args[[2]])",
    "set.seed(7)",
    "n <- length(daily)",
    "temp <- cbind(t1 = rnorm(n), t2 = cumsum(rnorm(n)) / 10)",
    "future <- cbind(t1 = rnorm(28), t2 = rnorm(28))",
    "yearly <- list(period = 365.25, K = 10)",
    "cases <- list(",
    "  `K = 10, auto` = function() forecast(bayes_ets(daily, fourier = yearly), h = 28),",
    "  `K = 10, ANA` = function() forecast(bayes_ets(daily, model = 'ANA', fourier = yearly), h = 28),",
    "  `K by the evidence` = function() forecast(bayes_ets(daily, fourier = list(period = 365.25)), h = 28),",
    "  `msts c(7, 365.25)` = function() {",
    "    forecast(bayes_ets(forecast::msts(as.numeric(daily), c(7, 365.25))), h = 28)",
    "  },",
    "  `regressors and K = 3, AAdA` = function() {",
    "    forecast(bayes_ets(daily, model = 'AAdA', xreg = temp, fourier = list(period = 365.25, K = 3)),",
    "             xreg = future)",
    "  },",
    "  `Fourier period 14, K = 4, ANA` = function() {",
    "    forecast(bayes_ets(daily, model = 'ANA', fourier = list(period = 14, K = 4)), h = 28)",
    "  },",
    "  `log AirPassengers, period 6` = function() {",
    "    forecast(bayes_ets(log(AirPassengers), fourier = list(period = 6, K = 2), lambda = NULL), h = 12)",
    "  })",
    "out <- lapply(cases, function(case) {",
    "  set.seed(11)",
    "  fc <- suppressMessages(case())",
    "  cbind(as.numeric(fc$mean), as.numeric(fc$lower), as.numeric(fc$upper))",
    "})",
    "saveRDS(out, args[[3]])"), child_file)
  forecasts <- lapply(c(before = before, after = after), function(library) {
    out <- tempfile(fileext = ".rds")
    system2(file.path(R.home("bin"), "Rscript"), c(child_file, library, series_file, out))
    readRDS(out)
  })
  cat("## 5. The same forecasts before and after, one seed\n\n")
  cat("| case | largest relative difference |\n|---|---:|\n")
  for (case in names(forecasts$before)) {
    a <- forecasts$before[[case]]
    b <- forecasts$after[[case]]
    cat(sprintf("| %s | %.1e |\n", case, max(abs(a - b) / pmax(1, abs(a)))))
  }
  cat("\n")
}
