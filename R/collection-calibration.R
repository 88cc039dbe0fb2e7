#' Calibrate the predictive scale on a collection's own hold-out
#'
#' Learns, per frequency group and horizon, how much the predictive
#' distributions of [bayes_ets()] must widen or narrow for their central
#' intervals to cover at their level. Every series is fitted without its last
#' `h` values and forecast over them (one rolling origin); the probability
#' integral transforms of the held-out values under the predictive mixture,
#' with the Student-t scales of each horizon multiplied by a factor, give the
#' coverage of the intervals as a function of that factor.
#'
#' The factor of a horizon is the one at which the mean coverage of the
#' central intervals at the levels 80\%, 82.5\%, ..., 95\% equals the mean of
#' those levels: it is fitted to the band of levels that forecasts report,
#' and the coverage it matches is a rank statistic, so a few wild forecasts of
#' short pieces do not move it. Its logarithm is then shrunk towards 0 (a
#' factor of 1) by the weight `n / (n + shrinkage)`, where `n` is the number
#' of series that inform the horizon, so that a group of few series is
#' calibrated little and a group without any not at all.
#'
#' Series are grouped by their seasonal period: 1 is `"yearly"`, 4
#' `"quarterly"`, 12 `"monthly"` and any other `"other"`. The factors apply
#' on the scale the models are fitted on (after the Box-Cox transformation,
#' when one is used); [forecast.bayes_ets()] applies them through its
#' `calibration` argument, and a horizon beyond the longest one learned takes
#' the factor of the longest. The package's shipped table, learned in the same
#' way on the M1 and tourism competitions' training parts under the default
#' settings of [bayes_ets()], is used with `calibration = "default"`.
#'
#' The factors belong to the settings they were learned under. On the M1
#' and tourism competitions the hold-out estimates matched the factors the
#' test periods needed for yearly series and M1's quarterly ones, but asked
#' for more widening than the seasonal tourism series' test periods needed;
#' and under `lambda = "auto"` calibration raised the interval score on the
#' tourism series even where it brought the coverage nearer its level, since
#' a wider scale on the transformed scale stretches the upper ends. The shipped table is for
#' untransformed fits (see `bench/results/calibration.md`).
#'
#' The series are fitted as in [bayes_ets_many()]: over the workers of the
#' current future plan when the future.apply package is installed.
#'
#' @param series A list of numeric vectors or `ts` objects.
#' @param h Number of values to hold out: one number for all series, one per
#'   series, or `NULL` for the default horizon of [forecast.bayes_ets()].
#'   A series holds out fewer where `h` values would leave less than two
#'   seasons or six values before them. Series that cannot hold out one,
#'   whose kept part ends in a missing value or whose hold-out fit fails (as
#'   an invalid series does) are left out; missing held-out values inform no
#'   horizon. When every series fails, or none can hold its values out, that
#'   is an error.
#' @param ... Passed to [bayes_ets()] (for example `model`, `lambda`,
#'   `prior`); use the settings of the fits that the calibration is for.
#'   They are checked before any series is fitted: an argument that
#'   [bayes_ets()] does not take, or a value it refuses, is an error.
#' @param shrinkage Number of series at which a factor moves half way (on the
#'   log scale) from 1 to its hold-out estimate; zero or positive.
#' @return An object of class `"bayes_ets_calibration"`: `factors`, a list of
#'   the factors per horizon named by frequency group, and `table`, a data
#'   frame with one row per group and horizon holding the number of series,
#'   the estimate before shrinkage, the factor, and the hold-out coverage of
#'   the 80\% and 95\% intervals before and after calibration.
#' @seealso [forecast.bayes_ets()], [bayes_ets_many()].
#' @examples
#' set.seed(1)
#' series <- list(window(Nile, 1871, 1920), window(Nile, 1921, 1970),
#'                WWWusage, LakeHuron)
#' cal <- learn_calibration(series, h = 3, model = "ANN")
#' cal
#' forecast(bayes_ets(Nile, model = "ANN"), h = 3, calibration = cal)
#' @export
learn_calibration <- function(series, h = NULL, ..., shrinkage = 20) {
  if (!is.list(series) || is.data.frame(series) || length(series) == 0L) {
    stop_arg("series", "must be a non-empty list of series.")
  }
  horizons <- check_horizons(h, length(series))
  check_number(shrinkage)
  if (shrinkage < 0) stop_arg("shrinkage", "must be zero or positive.")
  arguments <- check_fit_arguments(list(...), "learn_calibration")
  collection_calibration(series, horizons, function(index) arguments, shrinkage)
}

# learn_calibration() with the arguments of bayes_ets() given per series by
# `series_arguments(index)`, as bayes_ets_many() fits them, each series done
# advancing `progress` (see collection_progress()).
collection_calibration <- function(series, horizons, series_arguments, shrinkage,
                                   progress = collection_progress(length(series))) {
  periods <- vapply(seq_along(series), function(index) {
    series_period(series[[index]], series_arguments(index)$period)
  }, 0)
  horizons <- collection_horizons(horizons, periods)
  holdout <- map_series(seq_along(series), function(index) {
    tryCatch(holdout_pit(check_series(series[[index]]), horizons[[index]],
                         series_arguments(index)),
             error = identity)
  }, "calibration hold-out", progress)
  failed <- vapply(holdout, inherits, NA, what = "error")
  # Series that fail are left out, but when every one fails the cause is
  # the settings, not the series.
  if (all(failed)) {
    messages <- unique(vapply(holdout, conditionMessage, ""))
    stop_problem(sprintf("every series failed in its hold-out fit: %s",
                 paste(messages, collapse = "; ")))
  }
  holdout[failed] <- list(NULL)
  if (all(vapply(holdout, is.null, NA))) {
    stop_arg("h", "leaves less than two seasons (and six values), or a missing last value, in the part before the hold-out of every series.")
  }
  calibration_from_pits(holdout, frequency_group(periods), shrinkage)
}

# A calibration from the hold-out PITs of many series (see holdout_pit(); NULL
# for a series left out) and their frequency groups, with a row for every
# group in `groups_shown` (factor 1 where no series informs it).
calibration_from_pits <- function(pits, groups, shrinkage,
                                  groups_shown = unique(groups)) {
  table <- do.call(rbind, lapply(groups_shown, function(group) {
    pits <- Filter(Negate(is.null), pits[groups == group])
    longest <- max(0L, vapply(pits, nrow, 0L))
    rows <- lapply(seq_len(max(1L, longest)), function(horizon) {
      at_horizon <- do.call(rbind, lapply(pits, function(pit) {
        if (nrow(pit) >= horizon) pit[horizon, ] else NULL
      }))
      calibration_row(at_horizon, shrinkage)
    })
    data.frame(group = group, horizon = seq_along(rows), do.call(rbind, rows))
  }))
  rownames(table) <- NULL
  factors <- split(table$factor, factor(table$group, groups_shown))
  structure(list(factors = lapply(factors, as.numeric), table = table),
            class = "bayes_ets_calibration")
}

# Multipliers of the predictive scale at which PITs are evaluated: 1/4 to 4,
# evenly on the log scale, with 1 on the grid.
calibration_grid <- exp(seq(log(1 / 4), log(4), length.out = 49))

# The central-interval levels whose mean coverage a factor matches.
calibration_levels <- seq(0.8, 0.95, by = 0.025)

# The held-out values' PITs of one series fitted with the arguments of
# bayes_ets() in `arguments`: one row per horizon held out (see
# holdout_split(); NA where the value is missing) and one column per factor
# of calibration_grid. NULL when the series is too short to hold a value out,
# or when the part before them ends in a gap.
holdout_pit <- function(series, h, arguments) {
  split <- holdout_split(series, h, series_period(series, arguments$period))
  if (is.null(split)) return(NULL)
  fit <- do.call(bayes_ets, c(list(split$train), arguments))
  # A constant training part has intervals of no width, which no factor scales.
  if (fit$constant) return(NULL)
  predictive_cdf(fit_distribution(fit, length(split$actual)), split$actual, calibration_grid)
}

# One horizon of one group: the factor and the hold-out coverage it gives,
# from PITs with one row per series.
calibration_row <- function(pit, shrinkage) {
  if (!is.null(pit)) pit <- pit[!is.na(pit[, 1]), , drop = FALSE]
  n <- if (is.null(pit)) 0L else nrow(pit)
  if (n == 0L) {
    return(data.frame(series = 0L, estimate = NA_real_, factor = 1,
                      coverage_80 = NA_real_, coverage_95 = NA_real_,
                      calibrated_80 = NA_real_, calibrated_95 = NA_real_))
  }
  distance <- abs(pit - 0.5)
  coverage <- function(level) colMeans(distance <= level / 2)
  mean_coverage <- rowMeans(vapply(calibration_levels, coverage,
                                   numeric(length(calibration_grid))))
  log_estimate <- crossing_point(log(calibration_grid), mean_coverage - mean(calibration_levels))
  log_factor <- n / (n + shrinkage) * log_estimate
  coverage_at <- function(level, log_factor) {
    stats::approx(log(calibration_grid), coverage(level), log_factor, rule = 2)$y
  }
  data.frame(series = n, estimate = exp(log_estimate), factor = exp(log_factor),
             coverage_80 = coverage_at(0.8, 0), coverage_95 = coverage_at(0.95, 0),
             calibrated_80 = coverage_at(0.8, log_factor),
             calibrated_95 = coverage_at(0.95, log_factor))
}

# Where a function, given at increasing x and rising with x, first reaches
# zero, by linear interpolation; the ends of x when it stays on one side.
crossing_point <- function(x, gap) {
  reached <- which(gap >= 0)
  if (length(reached) == 0L) return(x[length(x)])
  j <- reached[1]
  if (j == 1L) return(x[1])
  x[j - 1L] + (x[j] - x[j - 1L]) * (-gap[j - 1L]) / (gap[j] - gap[j - 1L])
}

# The factors a calibration gives the horizons 1, ..., h of a fit with the
# given period; NULL for none.
calibration_factors <- function(calibration, period, h) {
  if (is.null(calibration)) return(NULL)
  if (identical(calibration, "default")) calibration <- default_calibration
  if (!inherits(calibration, "bayes_ets_calibration")) {
    stop_arg("calibration", 'must be NULL, "default" or made by learn_calibration().')
  }
  group <- frequency_group(period)
  factors <- calibration$factors[[group]]
  if (is.null(factors)) {
    stop_arg("calibration", sprintf("has no factors for %s series (period %d).", group, period))
  }
  factors[pmin(seq_len(h), length(factors))]
}
