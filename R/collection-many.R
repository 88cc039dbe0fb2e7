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
#' `progressr::with_progress()` to see a progress bar.
#'
#' A series that fails does not stop the others: its element of the result
#' holds the error condition (class `"error"`), and one warning names every
#' series that failed.
#'
#' With `pool = TRUE` (the default) the prior is learned from the collection
#' (empirical Bayes), separately for each frequency group (yearly,
#' quarterly, monthly and other, by the seasonal period) of at least 20
#' series; smaller groups keep the default prior. The learning holds out the
#' last `h` values of every series: each series' first part is fitted under
#' the base prior (`prior`, or [default_prior()] of the group without its
#' learned shapes and structure probabilities); the Beta shapes of the
#' smoothing parameters and the structures' probabilities (see
#' [ets_prior()]) that maximise the evidence summed over the group's series
#' are found by reweighting the fits' draws; and the held-out values are
#' forecast under the learned prior and under the prior the series take
#' without a pool. A group keeps its learned prior only where that lowers
#' both the mean MASE and the mean MSIS of those forecasts (on M1 and the
#' tourism competition pooling every group lost to the default on the
#' points; the rule never lost, `bench/results/accuracy-experiments.md`);
#' the others keep the default. The series are then fitted whole under the
#' priors kept, which the result carries as its `"pool"` attribute (its
#' `holdout_helps` says per group whether the learned prior won). A series
#' that fails in the first pass takes no part in the learning. Passing that attribute as `pool` fits new series
#' under the priors learned before. When `lambda` is a list of candidates
#' (for example `list(NULL, "auto")`), each group takes the one whose
#' learned prior gives the largest summed evidence on the data's own scale.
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
#'   default: at the flat-prior defaults of [bayes_ets()] it lowered the
#'   interval score in every category of the M1 and tourism competitions, but
#'   it doubles the time, and under `lambda = "auto"` it raised the interval
#'   score on the tourism series (`bench/results/calibration.md`).
#' @return A list of forecasts, named as `y`; the element of a series that
#'   failed is its error condition. With `pool` learned or given, the
#'   `"ets_pool"` object of the priors used per frequency group is the
#'   attribute `"pool"`.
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
  progress <- collection_progress(length(y) * (1 + calibrate + learns * (length(candidates) + 1)))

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
