#' Fit and forecast many series
#'
#' Runs [bayes_ets()] and [forecast.bayes_ets()] on every series of a list.
#' When the future.apply package is installed the series are spread over the
#' workers of the current future plan (see `future::plan()`; sequential
#' unless the user sets another), each series with its own parallel-safe
#' random stream derived from the current seed, so `set.seed()` makes the
#' results repeatable whatever the plan. Without future.apply the series are
#' fitted one after another with [lapply()]. When the progressr package is
#' installed, progress is reported through it: wrap the call in
#' `progressr::with_progress()` to see one progress bar over every pass
#' (the learning's fits, the calibration's hold-out, the forecasts), each
#' step labelled by its pass.
#'
#' A series that fails does not stop the others: its element of the result
#' holds the error condition (class `"error"`), and one warning names every
#' series that failed. Every series must be numeric: a collection with a
#' column of text is refused before any fit. `NaN` in a series is a missing
#' value, as `NA` is (the fits treat it as unobserved); infinite values fail
#' the series.
#'
#' With `pool = TRUE` the prior is learned from the collection (empirical
#' Bayes), separately for each frequency group (yearly, quarterly, monthly
#' and other, by the seasonal period) of at least 20 series; smaller groups
#' keep the default prior. Each series is sampled once, on its whole length,
#' under the prior it takes without a pool (`prior`, or [default_prior()] of
#' its period), with at least 600 effective draws per structure. Its draws
#' are reweighted to the posterior of the series less its last `h` values
#' (fewer where that would leave less than two seasons or six values): the
#' Beta shapes of the smoothing parameters and the structures' probabilities
#' (see [ets_prior()]) that maximise the evidence of those shortened series,
#' summed over the group, are found by reweighting those draws once more,
#' and the forecasts of the held-out values under the default prior are
#' scored (MASE and MSIS). The series of a group that learned a prior are
#' fitted whole under it, continuing from their draws, and scored on the same
#' hold-outs. The group keeps the learned prior only where its paired
#' differences from the default prior show a gain: mean MASE lower by more
#' than two standard errors, and mean MSIS not higher by more than two;
#' the others keep their first fits. The result carries the `"pool"`
#' attribute whenever a pool was learned or given: per group, in
#' `decisions`, the series, whether a prior was learned, the paired
#' differences with their standard errors and the decision
#' (`holdout_helps`); `learned` holds every prior learned, `priors` those
#' kept. Passing that attribute as `pool` fits new series under the priors it
#' kept. When `lambda` is a list of candidates (for example
#' `list(NULL, "auto")`), each group takes the one whose learned prior gives
#' the largest summed evidence on the data's own scale.
#'
#' The pool is off by default: on M1 and the tourism competition it did not
#' pass its paired test against single fits, at several times their cost
#' (`bench/results/collection.md`).
#'
#' @param y A list of numeric vectors or `ts` objects, a multivariate `ts`
#'   (one series per column) or a data frame (one series per column).
#' @param h Number of steps ahead (one number for all series, or one per
#'   series); `NULL` takes the default of [forecast.bayes_ets()].
#' @param level Confidence levels of the intervals, in percent.
#' @param ... Passed to [bayes_ets()] (for example `model`, `lambda`,
#'   `prior`). These and `level` are checked before any series is fitted: an
#'   argument that [bayes_ets()] does not take, or a value it refuses, is an
#'   error rather than a failure of every series.
#' @param pool `TRUE` to learn the prior from the collection, `FALSE` to fit
#'   every series under `prior` on its own, or the `"pool"` attribute of an
#'   earlier result (an `"ets_pool"` object) to use the priors learned there.
#' @param calibrate `TRUE` to calibrate the intervals on the collection's
#'   own hold-out: every series refitted without its last `h` values under
#'   the settings and priors of its final fit, and the factors of
#'   [learn_calibration()] learned from them applied to the forecasts. Off by
#'   default: it doubles the time, and on M1 and the tourism competition it
#'   did not pass its paired test against uncalibrated fits
#'   (`bench/results/collection.md`).
#' @return A list of forecasts, named as `y`; the element of a series that
#'   failed is its error condition. With `pool` learned or given, the
#'   `"ets_pool"` object that says what was tried and decided per frequency
#'   group is the attribute `"pool"`.
#'   With `calibrate = TRUE`, the calibration learned is the attribute
#'   `"calibration"`.
#' @examples
#' set.seed(1)
#' fcs <- bayes_ets_many(list(nile = Nile, gas = log(UKgas)), h = 4)
#' fcs$gas
#' @export
bayes_ets_many <- function(y, h = NULL, level = c(80, 95), ..., pool = FALSE,
                           calibrate = FALSE) {
  y <- series_list(y)
  horizons <- check_horizons(h, length(y))
  level <- check_level(level)
  check_flag(calibrate)
  labels <- if (is.null(names(y))) as.character(seq_along(y)) else names(y)
  arguments <- check_fit_arguments(list(...), "bayes_ets_many", lambda_candidates = TRUE)
  candidates <- pool_candidates(pool, arguments)
  periods <- collection_periods(y, arguments$period)
  horizons <- collection_horizons(horizons, periods)
  learns <- isTRUE(pool)
  progress <- collection_progress(length(y) * (1 + calibrate + learns * (length(candidates) + 2)))

  # With a pool to learn, the fits come from the learning; otherwise each
  # series is fitted where it is forecast.
  fits <- NULL
  if (learns) {
    pooled <- pooled_fits(y, arguments, candidates, horizons, periods, progress)
    fits <- pooled$fits
    pool <- pooled$pool
  }
  series_arguments <- function(index) {
    pool_arguments(if (inherits(pool, "ets_pool")) pool, arguments, y[[index]])
  }
  calibration <- if (calibrate) {
    collection_calibration(y, horizons, series_arguments, shrinkage = 20, progress = progress)
  }
  # Fits made by the learning are forecast where they are: sending them to
  # the workers costs more than their forecasts.
  results <- if (learns) {
    Map(function(fit, h) {
      if (inherits(fit, "error")) return(fit)
      tryCatch(forecast(fit, h = h, level = level, calibration = calibration),
               error = identity)
    }, fits, horizons)
  } else {
    map_series(seq_along(y), function(index) {
      tryCatch({
        fit <- do.call(bayes_ets, c(list(y[[index]]), series_arguments(index)))
        forecast(fit, h = horizons[[index]], level = level, calibration = calibration)
      }, error = identity)
    }, "forecasts", progress)
  }
  if (learns) progress(amount = length(y), message = "forecasts")
  names(results) <- names(y)
  failed <- vapply(results, inherits, NA, what = "error")
  if (any(failed)) {
    warning(sprintf("%d of %d series failed (their elements hold the errors): %s",
                    sum(failed), length(y),
                    paste0(labels[failed], " (", vapply(results[failed], conditionMessage, ""),
                           ")", collapse = "; ")), call. = FALSE)
  }
  if (inherits(pool, "ets_pool")) attr(results, "pool") <- pool
  if (calibrate) attr(results, "calibration") <- calibration
  results
}
