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
#' @param y A list of numeric vectors or `ts` objects.
#' @param h Number of steps ahead (one number for all series, or one per
#'   series); `NULL` takes the default of [forecast.bayes_ets()].
#' @param level Confidence levels of the intervals, in percent.
#' @param ... Passed to [bayes_ets()] (for example `model`, `lambda`,
#'   `prior`).
#'
#' @return A list of forecasts, named as `y`; the element of a series that
#'   failed is its error condition.
#' @examples
#' set.seed(1)
#' fcs <- bayes_ets_many(list(nile = Nile, gas = log(UKgas)), h = 4)
#' fcs$gas
#' @export
bayes_ets_many <- function(y, h = NULL, level = c(80, 95), ...) {
  if (!is.list(y) || is.data.frame(y) || length(y) == 0L) {
    stop_arg("y", "must be a non-empty list of series.")
  }
  if (!is.null(h) && !(length(h) %in% c(1L, length(y)))) {
    stop_arg("h", sprintf("must be NULL, one number or %d numbers.", length(y)))
  }
  horizons <- if (is.null(h)) vector("list", length(y)) else as.list(rep_len(h, length(y)))
  labels <- if (is.null(names(y))) as.character(seq_along(y)) else names(y)
  progress <- if (requireNamespace("progressr", quietly = TRUE)) {
    progressr::progressor(steps = length(y))
  } else {
    function(...) NULL
  }
  one_series <- function(index) {
    result <- tryCatch(
      forecast(bayes_ets(y[[index]], ...), h = horizons[[index]], level = level),
      error = identity)
    progress()
    result
  }
  indices <- seq_along(y)
  results <- if (requireNamespace("future.apply", quietly = TRUE)) {
    future.apply::future_lapply(indices, one_series, future.seed = TRUE)
  } else {
    lapply(indices, one_series)
  }
  names(results) <- names(y)
  failed <- vapply(results, inherits, NA, what = "error")
  if (any(failed)) {
    warning(sprintf("%d of %d series failed (their elements hold the errors): %s",
                    sum(failed), length(y),
                    paste0(labels[failed], " (", vapply(results[failed], conditionMessage, ""),
                           ")", collapse = "; ")), call. = FALSE)
  }
  results
}
