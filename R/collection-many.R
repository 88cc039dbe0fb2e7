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
#' Each series may have its own regressors (`xreg`, with their future
#' values in `new_xreg`), fitted and forecast as [bayes_ets()] and
#' [forecast.bayes_ets()] take them; `fourier` in `...` gives every series
#' the same Fourier terms. A series with regressors is forecast over as many
#' steps as its future values have rows. Neither the pool nor the
#' calibration takes regressors or Fourier terms: the hold-out fits they
#' reweight or refit do not carry them.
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
#' @param xreg Regressors per series: `NULL` for none, or a list with one
#'   element per series, each what [bayes_ets()] takes as `xreg` (a numeric
#'   vector, matrix or data frame with one row per observation of the
#'   series) or `NULL` for a series without regressors. Matched to the
#'   series by name when both are named (a series not named has none), else
#'   by position.
#' @param new_xreg The future values of the regressors, matched to the series
#'   as `xreg` is: for every series with regressors, one row per horizon and
#'   one column per regressor, as [forecast.bayes_ets()] takes them. Their
#'   rows set the series' horizon; `h`, when given, must agree with them.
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
#' # A regressor for one series: the Nile's flow fell with the dam of 1898.
#' dam <- as.numeric(time(Nile) >= 1898)
#' fcs <- bayes_ets_many(list(nile = Nile, gas = log(UKgas)), h = 4,
#'                       xreg = list(nile = dam), new_xreg = list(nile = rep(1, 4)))
#' coef(fcs$nile$model)
#' @export
bayes_ets_many <- function(y, h = NULL, level = c(80, 95), ..., xreg = NULL,
                           new_xreg = NULL, pool = FALSE, calibrate = FALSE) {
  y <- series_list(y)
  horizons <- check_horizons(h, length(y))
  level <- check_level(level)
  check_flag(calibrate)
  labels <- if (is.null(names(y))) as.character(seq_along(y)) else names(y)
  arguments <- check_fit_arguments(list(...), "bayes_ets_many", lambda_candidates = TRUE,
                                   takes_fourier = TRUE)
  regressors <- collection_regressors(xreg, new_xreg, y, horizons)
  if (regressors$any || !is.null(arguments$fourier)) {
    if (isTRUE(pool)) {
      stop_arg("pool", paste("= TRUE cannot be combined with regressors or Fourier terms:",
                             "the hold-out reweighting it learns from does not carry them."))
    }
    if (calibrate) {
      stop_arg("calibrate", paste("= TRUE cannot be combined with regressors or Fourier",
                                  "terms: its hold-out fits do not carry them."))
    }
  }
  candidates <- pool_candidates(pool, arguments)
  periods <- collection_periods(y, arguments$period)
  horizons <- collection_horizons(regressors$horizons, periods)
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
        fit <- do.call(bayes_ets, c(list(y[[index]]), series_arguments(index),
                                    list(xreg = regressors$xreg[[index]])))
        forecast(fit, h = horizons[[index]], level = level, calibration = calibration,
                 xreg = regressors$new_xreg[[index]])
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

# The regressors of a collection's series and their future values, one
# element per series (NULL for a series without), matched to the series as
# per_series() does; `horizons` (see check_horizons()) with each series that
# has regressors taking the rows of its future values, and `any`, whether
# any series has them. Every mismatch names the series.
collection_regressors <- function(xreg, new_xreg, y, horizons) {
  none <- vector("list", length(y))
  if (is.null(xreg)) {
    if (!is.null(new_xreg)) stop_arg("new_xreg", "is given, but `xreg` is not.")
    return(list(xreg = none, new_xreg = none, horizons = horizons, any = FALSE))
  }
  xreg <- per_series(xreg, "xreg", names(y), length(y))
  new_xreg <- if (is.null(new_xreg)) none
              else per_series(new_xreg, "new_xreg", names(y), length(y))
  for (index in seq_along(y)) {
    series <- collection_series_label(y, index)
    if (is.null(xreg[[index]])) {
      if (!is.null(new_xreg[[index]])) {
        stop_arg(element_label("new_xreg", y, index),
                 sprintf("is given, but series %s has no regressors in `xreg`.", series))
      }
      next
    }
    past <- regressor_matrix(xreg[[index]], element_label("xreg", y, index))
    if (nrow(past) != length(y[[index]])) {
      stop_arg(element_label("xreg", y, index),
               sprintf("has %d rows; series %s has %d observations.",
                       nrow(past), series, length(y[[index]])))
    }
    if (is.null(new_xreg[[index]])) {
      stop_arg("new_xreg", sprintf(
        "has no future values for series %s, which has regressors in `xreg`.", series))
    }
    future <- regressor_matrix(new_xreg[[index]], element_label("new_xreg", y, index))
    if (ncol(future) != ncol(past)) {
      stop_arg(element_label("new_xreg", y, index),
               sprintf("has %d columns; series %s has %d regressors in `xreg`.",
                       ncol(future), series, ncol(past)))
    }
    if (!is.null(horizons[[index]]) && horizons[[index]] != nrow(future)) {
      stop_arg(element_label("new_xreg", y, index),
               sprintf("has %d rows; `h` is %d for series %s. Give one row per horizon.",
                       nrow(future), horizons[[index]], series))
    }
    horizons[[index]] <- nrow(future)
  }
  list(xreg = xreg, new_xreg = new_xreg, horizons = horizons,
       any = !all(vapply(xreg, is.null, NA)))
}

# A list given per series (`arg`), as one element for each of the `n`
# series, NULL where none is given: matched by name when both it and the
# series (`series_names`) are named (each of its names must be a series'),
# else by position, one element per series.
per_series <- function(values, arg, series_names, n) {
  if (!is.list(values) || is.data.frame(values)) {
    stop_arg(arg, "must be a list with one element per series (NULL for a series without regressors).")
  }
  given <- names(values)
  by_name <- !is.null(series_names) && all(nzchar(series_names)) &&
    !is.null(given) && all(nzchar(given))
  if (!by_name) {
    if (length(values) != n) {
      stop_arg(arg, sprintf(paste(
        "has %d element%s; `y` has %d series. Give one per series, or name both to",
        "match them by name."), length(values), if (length(values) == 1L) "" else "s", n))
    }
    return(unname(values))
  }
  if (anyDuplicated(given)) {
    stop_arg(arg, sprintf("names series `%s` more than once.", given[anyDuplicated(given)]))
  }
  unknown <- setdiff(given, series_names)
  if (length(unknown)) {
    stop_arg(arg, sprintf("names series that `y` does not have: %s.",
                          paste0("`", unknown, "`", collapse = ", ")))
  }
  matched <- vector("list", n)
  matched[match(given, series_names)] <- values
  matched
}

# A series of a collection in messages, by its name or else its position,
# and an element of an argument given per series, `xreg$gas` or `xreg[[2]]`.
collection_series_label <- function(y, index) {
  if (is.null(names(y)) || !nzchar(names(y)[index])) sprintf("%d", index)
  else sprintf("`%s`", names(y)[index])
}
element_label <- function(arg, y, index) {
  if (is.null(names(y)) || !nzchar(names(y)[index])) sprintf("%s[[%d]]", arg, index)
  else sprintf("%s$%s", arg, names(y)[index])
}
