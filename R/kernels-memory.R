# What the kernels cost: memory (what the process can still allocate, and
# the size checks made before a result is allocated) and time (the cost
# model of a draw, and the refusal of a fit that would take too long).

# Size checks, made before any result is allocated: the native routines count
# the elements of a matrix or array in 32 bits, and no result may need more
# memory than the process can still take.
max_native_elements <- 2^32 - 1

# Memory the process can still allocate, in bytes: the memory available on the
# machine, less what the address-space limit (ulimit -v) leaves. Inf where the
# system does not tell.
available_memory <- function() {
  read_field <- function(file, pattern) {
    lines <- tryCatch(readLines(file, warn = FALSE), error = function(e) character())
    value <- suppressWarnings(as.numeric(
      sub(pattern, "\\1", grep(pattern, lines, value = TRUE)[1])))
    if (length(value) && !is.na(value)) value else Inf
  }
  free <- 1024 * read_field("/proc/meminfo", "^MemAvailable:\\s+(\\d+) kB.*")
  limit <- read_field("/proc/self/limits", "^Max address space\\s+(\\d+)\\s.*")
  used <- 1024 * read_field("/proc/self/status", "^VmSize:\\s+(\\d+) kB.*")
  min(free, if (is.finite(limit)) limit - used else Inf)
}

# `results` and `working`: the element counts (doubles) of the results and of
# the working matrices of a call, each one matrix or array. A native routine
# (`native`) counts them in 32 bits, and unless it writes its results straight
# into R's arrays it builds them and then copies them into R objects
# (`copied`), so that they count twice. Refused with an error that names
# `args`, the arguments that set the size.
unchecked_bytes <- 64 * 2^20

check_result_size <- function(results, args, working = numeric(), native = TRUE,
                              copied = native) {
  bytes <- 8 * (sum(working) + (1 + copied) * sum(results))
  # Small requests, nearly all of them, are far below the native element
  # limit and skip the look-up of the free memory, which costs more than a
  # small kernel call.
  if (bytes <= unchecked_bytes) return(invisible(bytes))
  verb <- if (length(args) > 1L) "ask" else "asks"
  elements <- c(results, working)
  if (native && any(elements > max_native_elements)) {
    stop_arg(args, sprintf(paste("%s for a result of %.4g elements, more than the",
                                 "%.0f that the native routines can hold."),
                           verb, max(elements), max_native_elements))
  }
  available <- available_memory()
  if (bytes > available) {
    stop_arg(args, sprintf("%s for results of %s, more than the %s of memory available.",
                           verb, format_bytes(bytes), format_bytes(available)))
  }
  invisible(bytes)
}

format_bytes <- function(bytes) {
  format(structure(bytes, class = "object_size"), units = "auto", standard = "SI",
         digits = 3L)
}

# Lanes of the native kernels that run many draws at once: as many as the CPU
# runs (8 with AVX-512, 4 with AVX2, 2 otherwise; 8 is taken here, the most
# there can be), but no more than the draws present, rounded down to a power
# of two; one lane for no draws. `draws` is one number.
kernel_lanes <- function(draws) {
  if (draws >= 8) 8 else if (draws >= 4) 4 else if (draws >= 2) 2 else 1
}

# Peak working storage, in doubles, of the design builder
# (build_design_and_c_batch) for a series of length `n`, state length `p`,
# `draws` parameter draws and `seasons` seasonal states (the period m, 0
# without a season), beyond its results, which it writes straight into R's
# arrays: 4 draws for the parameter columns alpha, beta, phi, gamma, and per
# lane, L = kernel_lanes(draws) of them, the larger of its two routes'
# storage (which route a call takes depends on its parameters too):
#   direct:  q (q + 1) / 2           the Gram accumulator's packed upper triangle
#            + (r + 5) q + r + 1     seasonal coefficients and constants, five
#                                    vectors of length q, one lane of alignment
#   shifted: 4 n + 6 m + 5           (seasonal models) three responses and z,
#                                    seasonal states and constants, four sums
#                                    over the lags, one lane of alignment
# with r = min(seasons, n) the seasonal slots that some observation reaches
# and q = p - seasons + r the states whose coefficients can be nonzero.
# `keep_final` changes only the results, not this storage.
# All arguments are single numbers: the check of every kernel call computes
# this, so it avoids the vectorised ifelse() and pmax().
design_working_elements <- function(n, p, draws, keep_final, seasons = 0) {
  reached <- min(seasons, n)
  active <- p - seasons + reached
  direct <- active * (active + 1) / 2 + (reached + 5) * active + reached + 1
  shifted <- if (seasons > 0) 4 * n + 6 * seasons + 5 else 0
  4 * draws + kernel_lanes(draws) * max(direct, shifted)
}

# Peak working storage, in doubles, of the marginal likelihood
# (marginal_likelihood_rb) for state length `p` and `draws` draws, beyond its
# results, which it writes straight into R's arrays:
#   p^2 draws + p draws + draws + p^2 + p   copies of XtX, Xty, yty,
#                                           prior_cov and prior_mean made by
#                                           the argument conversion
#   + 2 p^2 + p                             the prior precision, a copy of it
#                                           for its log-determinant, Q0 m0
#   + L (p (p + 1) / 2 + 6 p + 1)           per lane: the packed factor and
#                                           six vectors, one lane of alignment
#   + 3 p^2 + p (p + 1) / 2 + 6 p + 1       while a draw whose factor may be
#                                           close to singular is solved by
#                                           Armadillo (a bound: its own
#                                           temporaries, without LAPACK's)
# with L = kernel_lanes(draws).
likelihood_working_elements <- function(p, draws) {
  (p^2 + p + 1) * draws + 3 * p^2 + 2 * p +
    kernel_lanes(draws) * (p * (p + 1) / 2 + 6 * p + 1) +
    3 * p^2 + p * (p + 1) / 2 + 6 * p + 1
}

# The cost model of the kernels: seconds on one core of the machine the
# package was tuned on, per draw: the design per observation and squared
# state length, the marginal likelihood per cubed state length (period 365,
# 1095 observations: about 37 ms a draw), and for a kept draw its final-state
# posterior per cubed state length (1.9 ms at period 170). Everything that
# estimates a fit's time reads it through draw_seconds().
kernel_seconds <- c(design = 1.5e-10, likelihood = 3e-10, final_state = 4e-10)

# Seconds the kernels take for one draw of a structure of state length `p`
# on `n` observations: scored, or `kept` (scored again with its maps, and its
# final-state posterior).
draw_seconds <- function(n, p, kept = FALSE) {
  scored <- kernel_seconds[["design"]] * n * p^2 + kernel_seconds[["likelihood"]] * p^3
  scored + kept * (scored + kernel_seconds[["final_state"]] * p^3)
}

# A fit that would take the kernels more than this many seconds is refused
# before anything is allocated.
max_fit_seconds <- 1800
# Kernel evaluations a mode search usually takes (three Newton steps of 19
# evaluations in four dimensions, see find_mode()).
mode_search_draws <- 60

# The kernels' time of a fit of `n` observations: per structure a prior
# stage, a mode search, two later stages and `control$keep` kept draws, as
# much as most fits take at most. Returns the seconds and the draws, the latter for
# the fit's progress (see track_fit_progress()).
fit_cost <- function(n, structures, control) {
  targets <- stage_targets(n, control)
  draws <- targets$prior_draws + mode_search_draws + 2 * targets$stage_draws
  p <- vapply(structures, function(structure) as.numeric(structure$state_length), 0)
  seconds <- sum(draws * draw_seconds(n, p) + control$keep * draw_seconds(n, p, kept = TRUE))
  list(seconds = seconds, draws = length(p) * (draws + control$keep),
       per_draw = sum(draw_seconds(n, p)), draws_per_model = draws)
}

# Refuses a fit whose fit_cost() is more than `max_fit_seconds`, naming the
# estimate; only long seasons come near it. Returns the cost.
check_fit_cost <- function(n, structures, control) {
  cost <- fit_cost(n, structures, control)
  if (cost$seconds > max_fit_seconds) {
    period <- max(vapply(structures, `[[`, 0L, "period"))
    stop_problem(sprintf(paste(
      "the seasonal period %d (`period`, or the frequency of `y` when no",
      "`period` is given) would take about %s for %d observations",
      "(%s a draw, at least %d draws per model), more than the %s a fit",
      "may take; use a non-seasonal model or a shorter period."),
      period, format_seconds(cost$seconds), n, format_seconds(cost$per_draw),
      cost$draws_per_model, format_seconds(max_fit_seconds)))
  }
  invisible(cost)
}

format_seconds <- function(seconds) {
  units <- c(seconds = 1, minutes = 60, hours = 3600, days = 86400, years = 365.25 * 86400)
  unit <- max(1L, findInterval(seconds, units * c(1, 2, 2, 2, 2)))
  sprintf("%.3g %s", seconds / units[[unit]], names(units)[unit])
}
