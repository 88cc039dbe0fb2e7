# What bayes_ets_many(), its pool and its calibration share: the series of a
# collection, their periods and default horizons by the rule single fits
# use, the one way a series' last values are held out and scored, the
# arguments each series is fitted with, and the passes over the collection
# with their progress.

# The series of a collection as a list: a list as it is, the columns of a
# multivariate ts (each a ts) or of a data frame (each a vector). Every
# series must be numeric: a column of text is refused here, once, rather than
# failing its own fit after warnings from every pass that reads it.
series_list <- function(y) {
  if (stats::is.mts(y)) {
    y <- lapply(stats::setNames(seq_len(ncol(y)), colnames(y)), function(j) y[, j])
  } else if (is.data.frame(y)) {
    y <- as.list(y)
  }
  if (!is.list(y) || length(y) == 0L) {
    stop_arg("y", "must be a non-empty list of series, a multivariate ts or a data frame.")
  }
  # A column with nothing observed is numeric or logical alike; it fails as
  # a series of no values.
  numeric <- vapply(y, function(series) is.numeric(series) || all(is.na(series)), NA)
  if (!all(numeric)) {
    labels <- if (is.null(names(y))) as.character(seq_along(y)) else names(y)
    stop_arg("y", sprintf("must hold numeric series only: %s %s not.",
                          paste0("`", labels[!numeric], "`", collapse = ", "),
                          if (sum(!numeric) > 1L) "are" else "is"))
  }
  y
}

# The seasonal period of every series of a collection: `period` when given,
# else its frequency's, as bayes_ets() takes it.
collection_periods <- function(y, period = NULL) {
  vapply(y, series_period, 0, period = period, USE.NAMES = FALSE)
}

# The horizon of every series: the one given (see check_horizons()), else
# the forecasts' default for its period, taking seasonal data to be fitted
# with a season.
collection_horizons <- function(horizons, periods) {
  Map(function(h, period) {
    if (is.null(h)) default_horizon(period, period > 1) else h
  }, horizons, periods)
}

# The fewest values a hold-out leaves before itself: two seasons, and at
# least six.
holdout_min_train <- function(period) max(6, 2 * period)

# A series less its last values (`train`) and those values (`actual`): `h`
# of them, fewer where that would leave less than holdout_min_train(); NULL
# when not one can be held out, or when the part before them ends in a
# missing value, which would move the forecast origin.
holdout_split <- function(series, h, period) {
  n <- length(series)
  h <- min(h, n - holdout_min_train(period))
  if (h < 1 || is.na(series[n - h])) return(NULL)
  values <- as.numeric(series)
  list(train = stats::ts(values[seq_len(n - h)], start = stats::start(series),
                         frequency = stats::frequency(series)),
       actual = values[n - h + seq_len(h)])
}

# MASE and MSIS (95%) of a forecast of `actual` (its mean and its one pair of
# 95% bounds), scaled by the in-sample mean absolute error of the seasonal
# naive forecast of `train` at `period` (the naive one when the training part
# is not longer than a season). Missing held-out values are not scored.
holdout_scores <- function(train, actual, fc, period = series_period(train)) {
  lag <- if (length(train) > period) period else 1
  scale <- mean(abs(diff(as.numeric(train), lag = lag)), na.rm = TRUE)
  lower <- as.numeric(fc$lower[, 1])
  upper <- as.numeric(fc$upper[, 1])
  interval_score <- upper - lower + 2 / 0.05 * ((lower - actual) * (actual < lower) +
                                                  (actual - upper) * (actual > upper))
  c(mase = mean(abs(actual - as.numeric(fc$mean)), na.rm = TRUE) / scale,
    msis = mean(interval_score, na.rm = TRUE) / scale)
}

# The Box-Cox candidates of a collection: a list given as `lambda`, else the
# one value given, else bayes_ets()'s default.
lambda_candidates <- function(arguments) {
  if (!"lambda" %in% names(arguments)) return(list(eval(formals(bayes_ets)$lambda)))
  lambda <- arguments$lambda
  if (is.list(lambda)) {
    if (length(lambda) == 0L) stop_arg("lambda", "must not be an empty list.")
    lapply(lambda, check_lambda)
    return(lambda)
  }
  list(lambda)
}

# `arguments` of bayes_ets() with `resume` (an environment of sampler
# records, see fit_structures()) in its control.
with_resume <- function(arguments, resume) {
  arguments$control <- c(arguments$control[setdiff(names(arguments$control), "resume")],
                         list(resume = resume))
  arguments
}

# bayes_ets()'s arguments for a series of the collection under a pool: its
# frequency group's prior and transformation; a group the pool did not keep a
# prior for keeps the arguments given (the first candidate transformation of
# a list).
pool_arguments <- function(pool, arguments, series) {
  group <- frequency_group(series_period(series, arguments$period))
  if (group %in% names(pool$priors)) {
    arguments$prior <- pool$priors[[group]]
    arguments["lambda"] <- list(pool$lambda[[group]])
  } else if (is.list(arguments$lambda)) {
    arguments["lambda"] <- list(arguments$lambda[[1]])
  }
  arguments
}

# One progress bar for every pass over a collection: `steps` in all, each
# pass's steps labelled by its name. The bar reports through progressr when
# it is installed (wrap the call in progressr::with_progress() to see it).
collection_progress <- function(steps) {
  if (!requireNamespace("progressr", quietly = TRUE)) return(function(...) NULL)
  progressr::progressor(steps = steps, envir = parent.frame())
}

# lapply() over the series (`indices`, or one item per series), on the
# workers of the future plan when future.apply is installed, with
# parallel-safe random streams; each series done advances `progress` (see
# collection_progress()) by one step labelled `pass`.
map_series <- function(indices, fun, pass, progress = function(...) NULL) {
  step <- function(index) {
    result <- fun(index)
    progress(message = pass)
    result
  }
  if (requireNamespace("future.apply", quietly = TRUE)) {
    future.apply::future_lapply(indices, step, future.seed = TRUE)
  } else {
    lapply(indices, step)
  }
}
