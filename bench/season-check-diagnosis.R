# Why the evidence leaves the season out of fpp2::calls, and what the season
# check and the floor at zero do where the defaults lost to seasonal naive on
# bench/hourly-fresh-cases.R (calls, UK solar, nyc bikes): per case, the best
# log evidence of the structures with and without a season, the season
# check's record (the log densities of the values held out under the
# evidence's mixture and under the seasonal structures alone), the period and
# lambda taken, and MASE and MSIS with both rules and with neither (switched
# off in a child process's copy of the namespace). Same seeds as
# bench/accuracy-hf-fresh2.R.
#
#   Rscript bench/season-check-diagnosis.R   (from the package root,
#     Quorvial installed; UKgrid, fpp2, tsibbledata) writes
#     bench/results/season-check-diagnosis.md
suppressPackageStartupMessages(library(Quorvial))
source("bench/competition.R")
source("bench/hourly-cases.R")
source("bench/hourly-fresh-cases.R")
workers <- min(3L, env_integer("ACC_WORKERS", 3L))
shown <- which(vapply(fresh_cases, `[[`, "", "case") %in% c("calls", "UK solar", "nyc bikes"))
seasonal_codes <- with(Quorvial:::ets_structures, code[seasonal])

rows <- parallel::mclapply(shown, function(i) {
  case <- fresh_cases[[i]]
  x <- stats::ts(case$train, frequency = case$period)
  score <- function(fit) {
    fc <- forecast_intervals(generics::forecast(fit, h = h, level = interval_levels))
    forecast_scores(x, case$actual, fc)
  }
  set.seed(seed + i)
  fit <- bayes_ets(x)
  # The day's own fit, as the period choice made it, for the evidences.
  set.seed(seed + i)
  day <- bayes_ets(x, period = case$period)
  # Neither rule, in a child process of its own, whose namespace alone is changed.
  before <- parallel::mccollect(parallel::mcparallel({
    utils::assignInNamespace("season_check", function(fits, log_weights, series) NULL, "Quorvial")
    utils::assignInNamespace("zeros_not_negative", function(y) FALSE, "Quorvial")
    set.seed(seed + i)
    score(bayes_ets(x))
  }))[[1]]
  evidence <- day$log_evidence
  seasonal <- names(evidence) %in% seasonal_codes
  check <- day$season_check
  data.frame(case = case$source, end = case$end,
             best_seasonal = max(evidence[seasonal]), best_other = max(evidence[!seasonal]),
             check_evidence = if (is.null(check)) NA else check$log_density[1],
             check_seasonal = if (is.null(check)) NA else check$log_density[2],
             origins = if (is.null(check)) NA else check$origins[1],
             period = fit$period, lambda = if (is.null(fit$lambda)) NA else fit$lambda,
             mase = score(fit)[["mase"]], mase_before = before[["mase"]],
             msis = score(fit)[["msis"]], msis_before = before[["msis"]])
}, mc.cores = workers, mc.preschedule = FALSE)
table <- do.call(rbind, rows)
fmt <- function(x, digits = 1) ifelse(is.na(x), "", formatC(x, digits = digits, format = "f"))
lines <- c("# The season check and the floor at zero where the defaults lost to seasonal naive",
           "",
           sprintf("Written by bench/season-check-diagnosis.R (ACC_WORKERS=%d, unpinned, the machine shared), the cases of bench/hourly-fresh-cases.R named, at the seeds of bench/accuracy-hf-fresh2.R. `evidence`: the best log evidence of the structures with a season and without, in the fit of the day's period; `check`: the season check's log densities of the values held out (summed over its origins) under the evidence's mixture and the seasonal structures alone, in that fit (blank where it did not run: the seasonal structures already held most of the weight, or fewer than two origins); `period`, `lambda`: those of the default fit (which may take the week); MASE and MSIS with both rules and with neither.", workers),
           "",
           "| case | origin | evidence: seasonal | evidence: none | check: evidence's mixture | check: seasonal | origins | period | lambda | MASE | MASE before | MSIS | MSIS before |",
           "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
           sprintf("| %s | %d | %s | %s | %s | %s | %s | %d | %s | %s | %s | %s | %s |", table$case,
                   as.integer(table$end), fmt(table$best_seasonal), fmt(table$best_other),
                   fmt(table$check_evidence), fmt(table$check_seasonal),
                   ifelse(is.na(table$origins), "", table$origins), as.integer(table$period),
                   fmt(table$lambda, 2), fmt(table$mase, 3), fmt(table$mase_before, 3),
                   fmt(table$msis, 2), fmt(table$msis_before, 2)))
writeLines(lines, "bench/results/season-check-diagnosis.md")
cat(lines, sep = "\n")
