# Benchmark of the batch design builder against the plain-R route of building
# each draw's n x p design matrix and taking crossprod.
#
# Model: level, undamped slope and a 12-month season on AirPassengers
# (n = 144, p = 14), 10,000 parameter draws.  The R route is timed on a subset
# of the draws and scaled, so the whole run takes well under a minute.
#
# Also times the builder at 512 draws at every lane width the CPU runs (the
# option quorvial.lane_width caps it) and prints GFLOP/s per core against the
# core's peak, and checks the working-storage formula of R/kernels-memory.R against
# the peak resident size of a call.  The comparison with the build before these lanes is section 4
# of bench/kernels.R, which runs both builds in one run.
#
# Run with `Rscript bench/design.R` once Quorvial is installed.
library(Quorvial)
build_design_and_c_batch <- Quorvial:::build_design_and_c_batch

draws <- 10000L
r_route_draws <- 1000L
repeats <- 5L
period <- 12L
y <- as.numeric(AirPassengers)
n <- length(y)

set.seed(2024)
params <- cbind(alpha = runif(draws, 0.05, 0.5),
                beta = runif(draws, 0.01, 0.2),
                gamma = runif(draws, 0.01, 0.3))

# One draw: run the recursion on coefficient vectors, store every design row
# and offset, then reduce the stored design with crossprod.
design_in_r <- function(y, param_row, m) {
  alpha <- param_row[[1]]
  beta <- param_row[[2]]
  gamma <- param_row[[3]]
  n <- length(y)
  p <- 2 + m
  design <- matrix(0, n, p)
  offset <- numeric(n)
  level <- replace(numeric(p), 1, 1)
  slope <- replace(numeric(p), 2, 1)
  season <- diag(p)[-(1:2), , drop = FALSE]  # row r: seasonal state of phase r
  level_const <- 0
  slope_const <- 0
  season_const <- numeric(m)
  for (t in seq_len(n)) {
    r <- (t - 1) %% m + 1
    before_error <- level + slope
    level_const <- level_const + slope_const
    x <- before_error + season[r, ]
    offset[t] <- level_const + season_const[r]
    design[t, ] <- x
    z <- y[t] - offset[t]
    level <- before_error - alpha * x
    level_const <- level_const + alpha * z
    slope <- slope - beta * x
    slope_const <- slope_const + beta * z
    season[r, ] <- season[r, ] - gamma * x
    season_const[r] <- season_const[r] + gamma * z
  }
  adjusted <- y - offset
  next_use <- (n + seq_len(m) - 1) %% m + 1
  list(XtX = crossprod(design), Xty = crossprod(design, adjusted),
       yty = sum(adjusted^2),
       final_coef = cbind(level, slope, t(season[next_use, , drop = FALSE])),
       final_const = c(level_const, slope_const, season_const[next_use]))
}

time_kernel <- function(keep_final) {
  seconds <- replicate(repeats, system.time(
    build_design_and_c_batch(y, TRUE, TRUE, FALSE, period, params, keep_final)
  )[["elapsed"]])
  stats::median(seconds)
}

# Warm up once, and check that both routes compute the same thing.
kernel <- build_design_and_c_batch(y, TRUE, TRUE, FALSE, period,
                                   params[seq_len(3), , drop = FALSE], TRUE)
for (i in seq_len(3)) {
  reference <- design_in_r(y, params[i, ], period)
  stopifnot(
    isTRUE(all.equal(kernel$XtX[, , i], reference$XtX)),
    isTRUE(all.equal(kernel$Xty[, i], drop(reference$Xty))),
    isTRUE(all.equal(kernel$final_coef[, , i], unname(reference$final_coef))),
    isTRUE(all.equal(kernel$final_const[, i], reference$final_const))
  )
}

kernel_seconds <- time_kernel(keep_final = TRUE)
kernel_sums_only_seconds <- time_kernel(keep_final = FALSE)
r_seconds <- system.time(
  for (i in seq_len(r_route_draws)) {
    design_in_r(y, params[i, ], period)
  }
)[["elapsed"]]

per_draw <- kernel_seconds / draws
per_draw_sums_only <- kernel_sums_only_seconds / draws
r_per_draw <- r_seconds / r_route_draws
ratio <- r_per_draw / per_draw

cat(sprintf("build_design_and_c_batch: trend + season, m = %d, n = %d, D = %d, p = %d\n",
            period, n, draws, 2L + period))
cat(sprintf("  whole batch (keep_final = TRUE): %.3f s (median of %d)\n",
            kernel_seconds, repeats))
cat(sprintf("  time per draw:                   %.2f us\n", per_draw * 1e6))
cat(sprintf("  time per draw per observation:   %.3f us (target < 2)\n",
            per_draw / n * 1e6))
cat(sprintf("  time per draw, keep_final = FALSE: %.2f us\n",
            per_draw_sums_only * 1e6))
cat(sprintf("plain R design + crossprod: %.1f us per draw (%d draws timed)\n",
            r_per_draw * 1e6, r_route_draws))
cat(sprintf("  estimated for all %d draws: %.1f s\n", draws, r_per_draw * draws))
cat(sprintf("speed-up over the R route: %.0fx (target >= 50)\n", ratio))

# ---- Lane widths at 512 draws ----------------------------------------------

# Flops of one step of one draw with trend and season: the rank-one update of
# the upper triangle, p (p + 1), twelve length-p vector operations and 13
# scalar ones.
p <- 2L + period
flops_per_step <- p * (p + 1) + 12 * p + 13
lane_draws <- 512L
lane_params <- params[seq_len(lane_draws), , drop = FALSE]
lane_widths <- c(1, 2, 4, 8)
# The direct route, whose flops these are (the builder takes the shifted one
# for this model; the last section compares the two).
lane_seconds <- vapply(lane_widths, function(width) {
  old <- options(quorvial.lane_width = width, quorvial.design_route = "direct")
  on.exit(options(old))
  as.numeric(bench::mark(
    build_design_and_c_batch(y, TRUE, TRUE, FALSE, period, lane_params, FALSE),
    iterations = 200, check = FALSE, memory = FALSE, filter_gc = FALSE
  )$median)
}, numeric(1))
gflops <- lane_draws * n * flops_per_step / lane_seconds / 1e9
cpuinfo <- if (file.exists("/proc/cpuinfo")) readLines("/proc/cpuinfo") else character(0)
mhz <- suppressWarnings(as.numeric(sub(".*: ", "", grep("^cpu MHz", cpuinfo, value = TRUE)[1])))
# Peak of one core at the nominal clock: two multiply and two add pipes (or
# two fused multiply-add pipes) of 8 doubles, as on AVX-512 cores.
peak <- mhz * 1e6 * 4 * 8 / 1e9
cat(sprintf("lane widths at D = %d (%d flops per step per draw); widths the CPU lacks fall back:\n",
            lane_draws, flops_per_step))
for (i in seq_along(gflops)) {
  cat(sprintf("  %d lanes: %7.1f us, %5.1f GFLOP/s per core, %3.0f%% of %.0f GFLOP/s peak\n",
              lane_widths[i], lane_seconds[i] * 1e6, gflops[i], 100 * gflops[i] / peak, peak))
}

# ---- Working storage --------------------------------------------------------

# The growth of the peak resident size (VmHWM, Linux) over one call, in a
# fresh R process, against the results plus Quorvial:::design_working_elements().
# Seasonal level models with long seasons, where the working storage is large
# enough to be seen above R's own memory.
if (file.exists("/proc/self/status")) {
  storage_cases <- data.frame(n = c(3000, 3000, 100, 100), period = c(2000, 1500, 6000, 9000),
                              draws = c(1, 2, 1, 1))
  cat("working storage: peak growth of one call against the results plus the formula
")
  for (k in seq_len(nrow(storage_cases))) {
    case <- storage_cases[k, ]
    script <- tempfile(fileext = ".R")
    writeLines(c(
      "suppressMessages(library(Quorvial))",
      "hwm <- function() 1024 * as.numeric(gsub('[^0-9]', '', grep('^VmHWM', readLines('/proc/self/status'), value = TRUE)))",
      sprintf("n <- %d; period <- %dL; draws <- %d", case$n, case$period, case$draws),
      "set.seed(1); y <- rnorm(n); params <- cbind(runif(draws, .1, .4), runif(draws, .05, .2))",
      "invisible(Quorvial:::build_design_and_c_batch(y[1:5], FALSE, TRUE, FALSE, 3L, params[1, , drop = FALSE], FALSE))",
      "invisible(gc()); before <- hwm()",
      "d <- Quorvial:::build_design_and_c_batch(y, FALSE, TRUE, FALSE, period, params, FALSE)",
      "p <- period + 1",
      "cat(hwm() - before, 8 * (p^2 * draws + p * draws + draws), 8 * Quorvial:::design_working_elements(n, p, draws, FALSE, period), '\\n')"
    ), script)
    bytes <- scan(text = system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE),
                  quiet = TRUE)
    cat(sprintf("  n = %d, period %d, %d draw(s): peak growth %.1f MB; results %.1f MB + formula %.1f MB = %.1f MB\n",
                case$n, case$period, case$draws, bytes[1] / 1e6, bytes[2] / 1e6, bytes[3] / 1e6,
                (bytes[2] + bytes[3]) / 1e6))
  }
}

# ---- The two routes at long seasons, and long-season fits against stlf ------

# The builder's direct route (today's before the shifted one was added; still
# taken by non-seasonal models and non-finite parameters) against its shifted
# route, forced by the option quorvial.design_route, at p = 14, 54, 170 and
# 338 (trend + season, n = 1000, 64 draws, no final map), in GFLOP/s of the
# flops each route carries out, against the peak of this core measured by a
# loop of 16 independent fused multiply-adds on 8 doubles. Then the time of a
# whole fit and forecast, bayes_ets() + forecast(), at period 168 (hourly,
# n = 1000, h = 48) and 52 (weekly, n = 1000, h = 52) with each route, and
# at period 336 (half-hourly, n = 2000, h = 48) and 365 (daily, n = 1095,
# "ANA", h = 10) with the shifted one, as ratios to forecast::stlf() on
# msts(c(24, 168)), the weekly series, msts(c(48, 336)) and the daily series,
# and with the build before this change when its library is given:
#   taskset -c 13 Rscript bench/design.R [BEFORE_LIBRARY]
# The section of bench/results/kernels.md headed "## Seasonal design" is
# replaced by this run's tables.
route_seconds <- function(route, code, times = 5L) {
  old <- options(quorvial.design_route = route)
  on.exit(options(old))
  min(vapply(seq_len(times), function(i) system.time(code())[["elapsed"]], 0))
}
fma_loop <- Rcpp::cppFunction(plugins = "cpp14", includes = '
#include <cstdint>
typedef double v8 __attribute__((vector_size(64)));
__attribute__((target("avx512f,fma"))) static double fma_rounds(std::int64_t rounds) {
  v8 acc[16], mul, add;
  for (int l = 0; l < 8; ++l) { mul[l] = 1 - 1e-9; add[l] = 1e-9; }
  for (int j = 0; j < 16; ++j) acc[j] = mul + j;
  for (std::int64_t i = 0; i < rounds; ++i) {
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) acc[j] = acc[j] * mul + add;
  }
  double total = 0;
  for (int j = 0; j < 16; ++j) total += acc[j][0];
  return total;
}', code = 'double fma_loop(double rounds) { return fma_rounds(static_cast<std::int64_t>(rounds)); }')
cpu_flags <- grep("^flags", cpuinfo, value = TRUE)[1]
fma_rounds <- 5e7
measured_peak <- if (isTRUE(grepl("avx512f", cpu_flags))) {
  2 * 8 * 16 * fma_rounds / 1e9 /
    min(replicate(3, system.time(fma_loop(fma_rounds))[["elapsed"]]))
} else {
  NA
}

route_cases <- data.frame(period = c(12L, 52L, 168L, 336L))
route_draws <- 64L
route_n <- 1000L
set.seed(7)
route_y <- 10 + cumsum(rnorm(route_n))
route_params <- cbind(runif(route_draws, 0.05, 0.5), runif(route_draws, 0.01, 0.2),
                      runif(route_draws, 0.01, 0.3))
# Flops per draw: the direct route's rank-one update and vector operations at
# every step (as above); the shifted route's three responses and the offsets
# (about 10 and 12 per step), the level and slope block (10 per step) and
# four lagged sums of 2 flops per term, with sum over u of min(m, n - u) terms.
direct_flops <- function(n, p) n * (p * (p + 1) + 12 * p + 13)
shifted_flops <- function(n, m) {
  terms <- if (n >= m) m * (n - m) + m * (m + 1) / 2 else n * (n + 1) / 2
  n * (3 * 10 + 12 + 10) + 4 * 2 * terms
}
route_rows <- lapply(route_cases$period, function(m) {
  p <- m + 2
  call <- function() build_design_and_c_batch(route_y, TRUE, TRUE, FALSE, m, route_params, FALSE)
  reps <- if (m <= 12) 50L else 5L
  seconds <- vapply(c("direct", "shifted"), function(route) {
    route_seconds(route, function() for (i in seq_len(reps)) call()) / reps
  }, 0)
  # The same draws through the R layer, which calls the builder in blocks of
  # a few megabytes and joins them.
  structure <- Quorvial:::settings_structure(TRUE, TRUE, FALSE, m)
  blocked <- route_seconds("shifted", function() {
    for (i in seq_len(reps)) Quorvial:::kernel_design(route_y, structure, route_params, FALSE)
  }) / reps
  # A fresh p x p x D array of zeros alone: the pages every call's results
  # take.
  fresh <- min(replicate(5, system.time(for (i in seq_len(reps)) array(0, c(p, p, route_draws)))[["elapsed"]])) / reps
  gflops <- route_draws * c(direct_flops(route_n, p), shifted_flops(route_n, m)) / seconds / 1e9
  sprintf("| p = %d (m = %d) | %.2f | %.2f | %.1fx | %.2f (%.1f%%) | %.2f (%.1f%%) | %.2f | %.2f |",
          p, m, 1e3 * seconds[1], 1e3 * seconds[2], seconds[1] / seconds[2],
          gflops[1], 100 * gflops[1] / measured_peak, gflops[2], 100 * gflops[2] / measured_peak,
          1e3 * blocked, 1e3 * fresh)
})

# The series and the timing of one fit, as code that every fit's child
# process runs: each build (this one with each route, the one before this
# change when its library, the script's first argument, is given) and the
# peer in a fresh R process of its own, whose heap holds nothing of this
# script's (a large heap slows every garbage collection of a fit). The
# rounds alternate between them, and each figure is the fastest over the
# rounds of the fastest of 3 timings.
fit_code <- c(readLines("bench/long-season-series.R"), '
fit_series <- long_season_cases()
fit_seconds <- function(case) {
  run <- if (peer) function() forecast::stlf(case$peer, h = case$h)
         else function() Quorvial::forecast(Quorvial::bayes_ets(case$y, model = case$model),
                                            h = case$h)
  if (peer) run()
  min(vapply(1:3, function(i) system.time({
    set.seed(1)
    run()
  })[["elapsed"]], 0))
}
')
# Seconds of the cases `cases` in a child with the build in `library` (or
# the peer, stlf(), with "peer") and the builder's route `route` (or its
# default).
child_fit_seconds <- function(library, cases, route = NULL) {
  child <- tempfile(fileext = ".R")
  # The child takes this process's library paths for the packages Quorvial
  # needs.
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               sprintf("peer <- %s", library == "peer"),
               if (library != "peer") {
                 sprintf("library(Quorvial, lib.loc = '%s')", normalizePath(library))
               },
               if (!is.null(route)) sprintf("options(quorvial.design_route = '%s')", route),
               fit_code,
               sprintf("cat(vapply(fit_series[c(%s)], fit_seconds, 0))",
                       paste(cases, collapse = ", "))), child)
  scan(text = system2(file.path(R.home("bin"), "Rscript"), child, stdout = TRUE), quiet = TRUE)
}
before_library <- commandArgs(trailingOnly = TRUE)[1]
after_library <- dirname(find.package("Quorvial"))
fit_labels <- c("period 168, n = 1000, h = 48", "period 52, n = 1000, h = 52",
                "period 336, n = 2000, h = 48", "period 365, n = 1095, ANA, h = 10")
peer_labels <- c("stlf on msts(c(24, 168))", "stlf on the weekly series",
                 "stlf on msts(c(48, 336))", "stlf on the daily series")
all_cases <- seq_along(fit_labels)
fit_rounds <- 2L
timings <- lapply(seq_len(fit_rounds), function(round) {
  list(before = if (is.na(before_library)) rep(NA_real_, length(all_cases))
                else child_fit_seconds(before_library, all_cases),
       shifted = child_fit_seconds(after_library, all_cases, "shifted"),
       peer = child_fit_seconds("peer", all_cases))
})
fastest <- function(name) do.call(pmin, lapply(timings, `[[`, name))
# The direct route once, on the first two cases only: at periods 336 and 365
# it takes minutes.
direct_seconds <- c(child_fit_seconds(after_library, 1:2, "direct"), NA, NA)
fit_rows <- sprintf("| %s | %.2f | %.2f | %.2f | %s | %.3f | %.1fx | %.1fx | %.1fx |", fit_labels,
                    fastest("before"), direct_seconds, fastest("shifted"), peer_labels,
                    fastest("peer"), fastest("before") / fastest("peer"),
                    direct_seconds / fastest("peer"), fastest("shifted") / fastest("peer"))

section <- c(
  "## Seasonal design: the shifted route",
  "",
  sprintf("Design builder, trend + season, n = %d, D = %d, no final map; the direct route (the builder before this route) against the shifted one, forced by the option `quorvial.design_route` in one run (pinned: `taskset -c N Rscript bench/design.R [BEFORE_LIBRARY]`), each the fastest of 5 timings. GFLOP/s of the flops each route carries out, against this core's measured peak of %.1f GFLOP/s (16 independent fused multiply-adds on 8 doubles, AVX-512).",
          route_n, route_draws, measured_peak),
  "",
  "| state | direct (ms per call) | shifted (ms per call) | speed-up | direct GFLOP/s (of peak) | shifted GFLOP/s (of peak) | shifted in blocks, joined (ms) | a fresh p x p x D array of zeros (ms) |",
  "|---|---:|---:|---:|---:|---:|---:|---:|",
  unlist(route_rows),
  "",
  sprintf("Whole fits, `bayes_ets()` at its defaults plus `forecast()`: the build before this change (%s), this build with each route, and `forecast::stlf()`, each in a fresh child process, %d rounds taking turns, the fastest over the rounds of the fastest of 3 timings (the direct route one round, on the first two cases):",
          if (is.na(before_library)) "not given" else before_library, fit_rounds),
  "",
  "| fit | build before (s) | direct route (s) | shifted route (s) | peer | peer (s) | before / peer | direct / peer | shifted / peer |",
  "|---|---:|---:|---:|---|---:|---:|---:|---:|",
  unlist(fit_rows),
  ""
)
cat(section, sep = "\n")
results_file <- file.path("bench", "results", "kernels.md")
if (file.exists(results_file)) {
  lines <- readLines(results_file)
  start <- match(section[1], lines)
  if (is.na(start)) {
    lines <- c(lines, "", section)
  } else {
    later <- which(grepl("^## ", lines) & seq_along(lines) > start)
    end <- if (length(later)) later[1] - 1 else length(lines)
    lines <- c(lines[seq_len(start - 1)], section, lines[-seq_len(end)])
  }
  writeLines(lines, results_file)
}
