# Monte Carlo noise of the forecasts, and of the priors learned from a
# collection, of the package before a change and after it.
#
# 1. Forecast quantiles: per frequency a few series (and a simulated weekly
#    series of period 52 and an hourly one of period 168, n = 1000 each, and
#    the daily series of bench/xreg.R with a yearly Fourier block),
#    each fitted once with
#    many draws (a 1024-draw prior stage and one 4096-draw stage, 2000 kept
#    draws) by the build after the change: the reference. Then every build
#    fits and forecasts each series at its defaults under `SEEDS` seeds; the
#    error of a quantile is its distance from the reference's in units of the
#    reference's 95% half-width, and the table gives the root mean square over
#    the 2.5%, 50% and 97.5% quantiles, the horizons, the series and the seeds.
#    Draws that change move the forecasts within this noise.
# 2. Learned priors: bayes_ets_many(pool = TRUE) on 100 M1 monthly series under
#    three seeds per build; the table gives every learned shape, the Beta mean
#    and concentration (a + b) of each position, and the structure
#    probabilities.
# Run: Rscript bench/noise.R BEFORE_LIBRARY [SEEDS]
# where BEFORE_LIBRARY holds the build before the change (see
# bench/workflow.R) and the build after it is the one found first on the
# library path. Needs Mcomp.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1L) stop("usage: Rscript bench/noise.R BEFORE_LIBRARY [SEEDS]")
before_library <- normalizePath(args[[1]])
seeds <- if (length(args) >= 2L) as.integer(args[[2]]) else 10L
after_library <- dirname(find.package("Quorvial"))
if (!requireNamespace("Mcomp", quietly = TRUE)) stop("this benchmark needs Mcomp")

# The child: with the build in `library`, either the reference forecasts
# ("reference") or the forecasts under every seed ("seeds") or the learned
# pools ("pool"); saved to `out`.
child <- '
args <- commandArgs(trailingOnly = TRUE)
library(Quorvial, lib.loc = args[[1]])
task <- args[[2]]
seeds <- as.integer(args[[4]])
m1 <- Mcomp::M1
pick <- function(period, count) {
  series <- Filter(function(s) frequency(s$x) == period, m1)
  lapply(series[round(seq(1, length(series), length.out = count))], `[[`, "x")
}
set.seed(7)
n <- 1000
weekly <- ts(10 + cumsum(rnorm(n, 0, 0.1)) + 2 * sin(2 * pi * (1:n) / 52) + rnorm(n, 0, 0.5),
             frequency = 52)
hourly <- ts(10 + cumsum(rnorm(n, 0, 0.1)) + 2 * sin(2 * pi * (1:n) / 24) +
               sin(2 * pi * (1:n) / 168) + rnorm(n, 0, 0.5), frequency = 168)
# The daily series of bench/xreg.R, its weekly season with a yearly Fourier
# block of K = 10 pairs (20 regressors).
set.seed(2026)
day <- seq_len(1096)
daily <- ts(100 + cumsum(rnorm(1096, sd = 0.5)) + 5 * sin(2 * pi * day / 365.25) +
              2 * cos(4 * pi * day / 365.25) + rep(c(3, 1, 0, 0, 1, -2, -3), length.out = 1096) +
              rnorm(1096), frequency = 7)
cases <- list(yearly = list(series = pick(1, 5), h = 6),
              monthly = list(series = pick(12, 5), h = 18),
              weekly = list(series = list(weekly), h = 52),
              hourly = list(series = list(hourly), h = 48),
              `daily, Fourier K = 10` = list(series = list(daily), h = 28,
                                             fourier = list(period = 365.25, K = 10)))
quantiles <- function(fc) {
  quantile(fc, c(0.025, 0.5, 0.975))
}
out <- switch(task,
  reference = lapply(cases, function(case) lapply(case$series, function(y) {
    set.seed(99)
    # Stages shrink beyond 200 observations (after the change): the sizes
    # are raised to match, so that every reference has 1024 + 4096 draws.
    grow <- if (exists("stage_targets", asNamespace("Quorvial"))) max(1, length(y) / 200) else 1
    fit <- bayes_ets(y, fourier = case$fourier,
                     control = list(prior_draws = ceiling(1024 * grow),
                                    stage_draws = ceiling(4096 * grow),
                                    max_stages = 2, min_ess = 1e9, keep = 2000))
    quantiles(forecast(fit, h = case$h))
  })),
  seeds = lapply(cases, function(case) lapply(case$series, function(y) {
    lapply(seq_len(seeds), function(seed) {
      set.seed(seed)
      quantiles(forecast(bayes_ets(y, fourier = case$fourier), h = case$h))
    })
  })),
  pool = {
    monthly <- pick(12, 100)
    lapply(1:3, function(seed) {
      set.seed(seed)
      pool <- attr(bayes_ets_many(monthly, h = 18), "pool")
      pool$priors$monthly
    })
  })
saveRDS(out, args[[3]])
'
script <- tempfile(fileext = ".R")
writeLines(child, script)
rscript <- file.path(R.home("bin"), "Rscript")
run_child <- function(library, task) {
  out <- tempfile(fileext = ".rds")
  status <- system2(rscript, c(shQuote(script), shQuote(library), task, shQuote(out), seeds))
  if (status != 0) stop("the child for ", library, " (", task, ") failed")
  readRDS(out)
}

reference <- run_child(after_library, "reference")
builds <- c(before = before_library, after = after_library)
by_seed <- lapply(builds, run_child, task = "seeds")
noise <- vapply(by_seed, function(build) {
  vapply(names(reference), function(frequency) {
    errors <- unlist(Map(function(ref, fits) {
      half_width <- (ref[, 3] - ref[, 1]) / 2
      vapply(fits, function(q) sum(((q - ref) / half_width)^2), 0) / length(ref)
    }, reference[[frequency]], build[[frequency]]))
    100 * sqrt(mean(errors))
  }, 0)
}, numeric(length(reference)))

cat(sprintf("before: %s\nafter: %s\n%d seeds\n\n", before_library, after_library, seeds))
cat("Monte Carlo error of the 2.5%, 50% and 97.5% forecast quantiles, % of the 95% half-width (RMS)\n\n")
cat("| frequency | series | before | after |\n|---|---:|---:|---:|\n")
for (frequency in rownames(noise)) {
  cat(sprintf("| %s | %d | %.3f | %.3f |\n", frequency, length(reference[[frequency]]),
              noise[frequency, "before"], noise[frequency, "after"]))
}

pools <- lapply(builds, run_child, task = "pool")
cat("\nPriors learned from 100 M1 monthly series, three seeds: Beta(a, b) of each position",
    "with its mean a / (a + b) and concentration a + b; structure probabilities\n\n")
cat("| build | seed | alpha | beta / alpha | phi position | gamma / (1 - alpha) | structures |\n")
cat("|---|---:|---|---|---|---|---|\n")
for (build in names(pools)) {
  for (seed in seq_along(pools[[build]])) {
    prior <- pools[[build]][[seed]]
    if (is.null(prior)) {
      cat(sprintf("| %s | %d | the hold-out check kept no learned prior | | | | |\n", build, seed))
      next
    }
    shapes <- vapply(c("alpha_shape", "beta_shape", "phi_shape", "gamma_shape"), function(name) {
      s <- prior[[name]]
      if (is.null(s)) return("-")
      sprintf("(%.2f, %.2f): %.2f, %.1f", s[1], s[2], s[1] / sum(s), sum(s))
    }, "")
    probs <- prior$model_prob / sum(prior$model_prob)
    cat(sprintf("| %s | %d | %s | %s |\n", build, seed, paste(shapes, collapse = " | "),
                paste(sprintf("%s %.2f", names(probs), probs), collapse = ", ")))
  }
}
