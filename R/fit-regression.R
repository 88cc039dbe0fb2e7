# Regressors and Fourier terms in bayes_ets() and forecast(): the checks of
# what the user gives, the regression a fit carries, and the choice of the
# number of Fourier terms by the evidence.

# The regression of a fit: the user's regressors (`xreg`) and the Fourier
# terms of `fourier` (a list of `period` and `K`), standardised together by
# standardised_regressors(), with `n_xreg` user columns and the `fourier`
# settings; NULL without either. `y` is the series as given, whose missing
# values regression does not support.
fit_regression <- function(y, xreg, fourier) {
  if (is.null(xreg) && is.null(fourier)) return(NULL)
  if (anyNA(y)) {
    stop_arg("y", "has missing values, which fits with regressors or Fourier terms do not support.")
  }
  n <- length(y)
  user <- if (!is.null(xreg)) regressor_matrix(xreg, "xreg")
  if (!is.null(user) && nrow(user) != n) {
    stop_arg("xreg", sprintf("has %d rows; `y` has %d observations.", nrow(user), n))
  }
  terms <- if (!is.null(fourier)) fourier_terms(fourier$period, fourier$K, seq_len(n))
  regression <- standardised_regressors(cbind(user, terms))
  if (ncol(regression$values) > 1L) {
    rank <- qr(regression$values)$rank
    if (rank < ncol(regression$values)) {
      message(sprintf(paste(
        "The regressors are collinear (rank %d of %d columns): their prior keeps",
        "the fit proper, but their coefficients are not separately identified."),
        rank, ncol(regression$values)))
    }
  }
  regression$n_xreg <- if (is.null(user)) 0L else ncol(user)
  if (!is.null(fourier)) {
    waves <- fourier_waves(fourier$period, fourier$K)
    attr(regression$values, "waves") <- regressor_waves(
      c(rep(NA, regression$n_xreg), waves$frequency),
      c(rep(FALSE, regression$n_xreg), waves$cosine), regression)
  }
  regression$fourier <- fourier
  regression$n <- n
  regression
}

# Fourier terms of the seasons `period` with `K` pairs each at the times
# `times`, as forecast::fourier() makes them: for each period and j = 1..K,
# the columns "Sj-P" and "Cj-P" (P the rounded period) of sin and cos of
# 2 pi j t / period; a sine that is zero at every whole time (2 j = period)
# and a frequency met before are left out.
fourier_terms <- function(period, K, times) {
  waves <- fourier_waves(period, K)
  out <- vapply(seq_along(waves$frequency), function(j) {
    turns <- 2 * waves$frequency[j] * times
    if (waves$cosine[j]) cospi(turns) else sinpi(turns)
  }, numeric(length(times)))
  out <- matrix(out, length(times))
  colnames(out) <- waves$label
  out
}

# The columns of fourier_terms(period, K, .): their frequencies (cycles per
# observation), whether each is a cosine, and their labels.
fourier_waves <- function(period, K) {
  frequencies <- unlist(Map(function(p, k) seq_len(k) / p, period, K))
  labels <- unlist(Map(function(p, k) {
    paste(paste0(c("S", "C"), rep(seq_len(k), each = 2L)), round(p), sep = "-")
  }, period, K))
  repeated <- duplicated(frequencies)
  labels <- labels[!rep(repeated, each = 2L)]
  frequencies <- frequencies[!repeated]
  has_sine <- abs(2 * frequencies - round(2 * frequencies)) > .Machine$double.eps
  keep <- as.vector(rbind(has_sine, TRUE))
  list(frequency = rep(frequencies, each = 2L)[keep],
       cosine = rep(c(FALSE, TRUE), length(frequencies))[keep],
       label = labels[keep])
}

# `fourier` as bayes_ets() takes it: a list of `period` (numbers above 2)
# and `K` (whole numbers from 1 to period / 2, one per period, or NULL to
# choose them by the evidence).
check_fourier <- function(fourier) {
  if (is.null(fourier)) return(NULL)
  if (!is.list(fourier) || is.null(fourier$period) || !is.numeric(fourier$period) ||
      !all(is.finite(fourier$period)) || any(fourier$period <= 2)) {
    stop_arg("fourier", "must be a list with `period`, numbers above 2, and optionally `K`.")
  }
  K <- fourier$K
  if (!is.null(K)) {
    if (!is.numeric(K) || length(K) != length(fourier$period) || any(K != round(K)) ||
        any(K < 1) || any(2 * K > fourier$period)) {
      stop_arg("fourier$K", "must hold one whole number from 1 to period / 2 per period.")
    }
  }
  list(period = as.numeric(fourier$period), K = if (!is.null(K)) as.integer(K))
}

# The periods of a forecast::msts series, NULL for any other.
msts_periods <- function(y) {
  if (inherits(y, "msts")) sort(attr(y, "msts"))
}

# Most Fourier pairs tried per period when their number is chosen.
fourier_max_K <- 10L

# A fit whose numbers of Fourier terms are chosen by the evidence: for each
# period in turn, K grows from 1 while the fit's log evidence on the data's
# scale (over its structures, with their prior probabilities) improves, up
# to fourier_max_K or period / 2. `fit_with(fourier)` fits with given K.
choose_fourier <- function(fourier, fit_with) {
  K <- rep(1L, length(fourier$period))
  limit <- pmin(fourier_max_K, floor(fourier$period / 2))
  best <- fit_with(list(period = fourier$period, K = K))
  best_evidence <- fit_log_evidence(best)
  tried <- stats::setNames(best_evidence, paste(K, collapse = ","))
  for (j in seq_along(K)) {
    while (K[j] < limit[j]) {
      candidate_K <- K
      candidate_K[j] <- K[j] + 1L
      candidate <- fit_with(list(period = fourier$period, K = candidate_K))
      evidence <- fit_log_evidence(candidate)
      tried[paste(candidate_K, collapse = ",")] <- evidence
      if (!(evidence > best_evidence)) break
      K <- candidate_K
      best <- candidate
      best_evidence <- evidence
    }
  }
  best$fourier_evidence <- tried
  best
}

# Log evidence of a fit on the data's scale, over its structures.
fit_log_evidence <- function(fit) {
  codes <- names(fit$evidence)
  log_sum_exp(fit$evidence + log_structure_prob(fit$prior, codes))
}

# What bayes_ets() fits with: the seasonal period and the Fourier terms of
# an msts series (its shortest period the model's season, the longer ones
# Fourier terms) unless given, and the checked `fourier`.
regression_terms <- function(y, period, fourier) {
  fourier <- check_fourier(fourier)
  periods <- msts_periods(y)
  if (length(periods) == 0L) return(list(period = period, fourier = fourier))
  if (is.null(period)) {
    period <- frequency_period(periods[1])
    if (period != periods[1]) {
      message(sprintf("The shortest period of `y` is %g; the seasonal period is %d.",
                      periods[1], as.integer(period)))
    }
  }
  if (is.null(fourier) && length(periods) > 1L) {
    fourier <- list(period = periods[periods > period], K = NULL)
  }
  list(period = period, fourier = fourier)
}

# Refuses what regression cannot be combined with.
check_regression_fit <- function(regression, lambda, series, holdout) {
  if (is.null(regression)) return(invisible())
  if (identical(lambda, "stack")) {
    stop_arg("lambda", "\"stack\" cannot be combined with regressors or Fourier terms.")
  }
  if (isTRUE(holdout)) {
    stop_arg("holdout", "= TRUE cannot be combined with regressors or Fourier terms.")
  }
  if (is_constant(series)) {
    stop_arg("y", "is constant: there is nothing for regressors to explain.")
  }
}

# The model priors with the coefficients' prior and the standardised
# regressors (`regression`) that the kernels take.
with_regression <- function(model_priors, regression) {
  if (is.null(regression)) return(model_priors)
  k <- ncol(regression$values)
  lapply(model_priors, function(model_prior) {
    model_prior <- regression_prior(model_prior, k, regression_coef_var(model_prior))
    model_prior$regression <- regression$values
    model_prior
  })
}

# The standardised regressors of horizons 1 to h of a fit (h x k): the
# user's future regressors `xreg` and the fit's Fourier terms continued.
future_regression <- function(object, h, xreg) {
  regression <- object$regression
  if (regression$n_xreg > 0L) {
    if (is.null(xreg)) {
      stop_arg("xreg", sprintf("is missing: the fit has regressors (%s); give their future values, one row per horizon.",
                               paste(regression$names[seq_len(regression$n_xreg)], collapse = ", ")))
    }
    user <- regressor_matrix(xreg, "xreg")
    if (ncol(user) != regression$n_xreg) {
      stop_arg("xreg", sprintf("has %d columns; the fit has %d regressors (%s).",
                               ncol(user), regression$n_xreg,
                               paste(regression$names[seq_len(regression$n_xreg)], collapse = ", ")))
    }
    if (nrow(user) != h) {
      stop_arg("xreg", sprintf("has %d rows; `h` is %d.", nrow(user), h))
    }
  } else {
    if (!is.null(xreg)) stop_arg("xreg", "is given, but the fit has no regressors.")
    user <- NULL
  }
  terms <- if (!is.null(regression$fourier)) {
    fourier_terms(regression$fourier$period, regression$fourier$K, regression$n + seq_len(h))
  }
  raw <- cbind(user, terms)
  sweep(sweep(raw, 2, regression$center), 2, regression$scale, `/`)
}

# The horizon of forecasts with future regressors: their rows, or `h`.
regression_horizon <- function(object, h, xreg) {
  if (is.null(object$regression) || is.null(xreg) || object$regression$n_xreg == 0L) {
    return(h)
  }
  rows <- NROW(xreg)
  if (!is.null(h) && h != rows) {
    stop_arg("xreg", sprintf("has %d rows; `h` is %s. Give one row per horizon.",
                             rows, format(h)))
  }
  rows
}

# Directions of the sum of squares that the coefficients take (see
# fitted_state_dims()).
regression_dims <- function(regression) {
  if (is.null(regression)) 0 else ncol(regression$values)
}

# The fit with the standardised regressors of horizons 1 to h, which its
# predictive distribution reads.
with_future_regression <- function(object, h, xreg) {
  if (is.null(object$regression)) {
    if (!is.null(xreg)) stop_arg("xreg", "is given, but the fit has no regressors.")
    return(object)
  }
  object$future_regression <- future_regression(object, h, xreg)
  object
}

# The error variance needs a dimension of the sum of squares that neither
# the states nor the coefficients take.
check_regression_dims <- function(left, regression) {
  if (is.null(regression) || left >= 1) return(invisible())
  stop_arg(if (regression$n_xreg > 0L) "xreg" else "fourier", sprintf(
    "has %d columns: with the states they leave no degree of freedom for the error variance of a series of %d observations.",
    ncol(regression$values), regression$n))
}
