# Argument checks of the package's R functions. Every error of the package
# is raised through stop_arg(), whose message names the offending argument,
# or, for a condition that no one argument causes, stop_problem(); both are
# conditions of class "quorvial_error".

stop_arg <- function(arg, problem) {
  stop_problem(sprintf("%s %s", paste0("`", arg, "`", collapse = " and "), problem))
}

# The pieces of the message are pasted together, as stop() does.
stop_problem <- function(...) {
  stop(structure(class = c("quorvial_error", "error", "condition"),
                 list(message = paste0(...), call = NULL)))
}

check_flag <- function(x, arg = deparse(substitute(x))) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop_arg(arg, "must be TRUE or FALSE.")
  }
  invisible(x)
}

check_whole_number <- function(x, arg = deparse(substitute(x)), min = 0) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x != round(x) ||
      x < min || x > .Machine$integer.max) {
    stop_arg(arg, sprintf("must be a single whole number of at least %s.", min))
  }
  invisible(as.integer(x))
}

check_number <- function(x, arg = deparse(substitute(x)), positive = FALSE) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) ||
      (positive && !(x > 0 && is.finite(x)))) {
    stop_arg(arg, if (positive) "must be a single finite positive number."
                  else "must be a single number.")
  }
  invisible(x)
}

check_numeric_vector <- function(x, arg = deparse(substitute(x)), len = NULL) {
  # A matrix passes only as a single row or column, which it is read as.
  if (!is.numeric(x) || is.object(x) && !stats::is.ts(x) || sum(dim(x) > 1L) > 1L) {
    stop_arg(arg, "must be a numeric vector.")
  }
  if (!is.null(len) && length(x) != len) {
    stop_arg(arg, sprintf("must have length %d, not %d.", len, length(x)))
  }
  invisible(x)
}

check_numeric_matrix <- function(x, arg = deparse(substitute(x)),
                                 nrow = NULL, ncol = NULL, min_ncol = NULL) {
  if (!is.numeric(x) || !is.matrix(x)) stop_arg(arg, "must be a numeric matrix.")
  if (!is.null(nrow) && nrow(x) != nrow) {
    stop_arg(arg, sprintf("must have %d rows, not %d.", nrow, nrow(x)))
  }
  if (!is.null(ncol) && ncol(x) != ncol) {
    stop_arg(arg, sprintf("must have %d columns, not %d.", ncol, ncol(x)))
  }
  if (!is.null(min_ncol) && ncol(x) < min_ncol) {
    stop_arg(arg, sprintf("must have at least %.0f columns, not %d.",
                          min_ncol, ncol(x)))
  }
  invisible(x)
}

check_numeric_cube <- function(x, arg = deparse(substitute(x)), dim = NULL) {
  if (!is.numeric(x) || length(dim(x)) != 3L) {
    stop_arg(arg, "must be a numeric array with 3 dimensions.")
  }
  if (!is.null(dim)) {
    known <- !is.na(dim)
    if (any(dim(x)[known] != dim[known])) {
      shown <- ifelse(known, dim, "*")
      stop_arg(arg, sprintf("must have dimensions %s, not %s.",
                            paste(shown, collapse = " x "),
                            paste(dim(x), collapse = " x ")))
    }
  }
  invisible(x)
}

# 1-based indices into `available` stored draws.
check_draw_index <- function(x, available, arg = deparse(substitute(x))) {
  if (!is.numeric(x) || anyNA(x) || any(x != round(x)) || any(x < 1) ||
      any(x > available)) {
    stop_arg(arg, sprintf("must hold whole numbers from 1 to %d.", available))
  }
  invisible(x)
}

check_model_settings <- function(trend, seasonal, damped, period) {
  check_flag(trend)
  check_flag(seasonal)
  check_flag(damped)
  if (seasonal) check_whole_number(period, "period", min = 1)
  invisible(TRUE)
}

# A series as the fits take it: a ts without leading or trailing missing
# values (its start and end moved to the first and last observed ones), with
# enough observed values, all finite. Missing values
# inside stay: the fits treat them as unobserved.
check_series <- function(y) {
  if (!is.numeric(y) || (is.object(y) && !stats::is.ts(y)) ||
      (!is.null(dim(y)) && !(length(dim(y)) == 2L && ncol(y) == 1L))) {
    stop_arg("y", "must be a numeric vector or a univariate time series.")
  }
  observed <- which(!is.na(y))
  if (!all(is.finite(y[observed]))) stop_arg("y", "must hold finite values only.")
  if (length(observed) < 3L) {
    stop_arg("y", sprintf("has %d observed value%s; at least 3 are needed.",
                          length(observed), if (length(observed) == 1) "" else "s"))
  }
  if (!stats::is.ts(y)) y <- stats::ts(as.numeric(y))
  first <- observed[1]
  last <- observed[length(observed)]
  values <- as.numeric(y)[first:last]
  # The time base is copied where nothing is trimmed, so that what the fit
  # returns on it has the data's tsp exactly.
  if (first == 1L && last == length(y)) {
    series <- stats::ts(values, frequency = stats::frequency(y))
    stats::tsp(series) <- stats::tsp(y)
    return(series)
  }
  stats::ts(values, start = stats::time(y)[first], frequency = stats::frequency(y))
}

check_control <- function(control) {
  defaults <- sampler_defaults
  if (!is.list(control) || (length(control) && is.null(names(control))) ||
      !all(names(control) %in% names(defaults))) {
    stop_arg("control", sprintf("must be a list with elements among %s.",
                                paste(names(defaults), collapse = ", ")))
  }
  defaults[names(control)] <- control
  control <- defaults
  for (name in c("prior_draws", "stage_draws", "max_stages", "keep")) {
    control[[name]] <- check_whole_number(control[[name]], paste0("control$", name), min = 1)
  }
  check_number(control$min_ess, "control$min_ess", positive = TRUE)
  check_number(control$proposal_df, "control$proposal_df", positive = TRUE)
  if (control$proposal_df < min_proposal_df) {
    stop_arg("control$proposal_df", sprintf(paste(
      "must be at least %g, not %g: tails heavier than that put the proposal's",
      "draws beyond double precision."), min_proposal_df, control$proposal_df))
  }
  control
}

# The fewest degrees of freedom of the sampler's Student-t proposals.
min_proposal_df <- 0.1

check_model_codes <- function(model) {
  if (!is.character(model) || length(model) == 0L || anyNA(model) ||
      !all(model %in% c("auto", ets_structures$code)) ||
      ("auto" %in% model && length(model) > 1L)) {
    stop_arg("model", sprintf("must be \"auto\" or among %s.",
                              paste0("\"", ets_structures$code, "\"", collapse = ", ")))
  }
  invisible(model)
}

check_lambda <- function(lambda) {
  if (!is.null(lambda) && !identical(lambda, "auto") && !identical(lambda, "stack") &&
      (!is.numeric(lambda) || length(lambda) != 1L || !is.finite(lambda))) {
    stop_arg("lambda", 'must be NULL, "auto", "stack" or a finite number.')
  }
  invisible(lambda)
}

check_prior <- function(prior) {
  settings <- names(formals(ets_prior))
  if (!inherits(prior, "ets_prior") || !all(settings %in% names(prior))) {
    stop_arg("prior", "must be made by ets_prior().")
  }
  # A prior edited by hand passes the checks of ets_prior() again.
  do.call(ets_prior, unclass(prior)[settings])
  invisible(prior)
}

# A Box-Cox parameter so far from 0 that the transformed series overflows or
# loses all its spread. The range quoted keeps |lambda * log(y)| below
# log(1 / epsilon), where y^lambda stays within a factor 1 / epsilon of 1.
check_transformed <- function(values, y, lambda) {
  if (is.null(lambda) || representable(values, y)) return(invisible(values))
  observed <- values[!is.na(y)]
  bound <- -log(.Machine$double.eps) / max(abs(log(y[!is.na(y) & y > 0])))
  stop_arg("lambda", sprintf(paste("= %g takes the series out of the range of double",
                                   "precision (its transformed values are %s);",
                                   "values between %.3g and %.3g work for this series."),
                             lambda, if (all(is.finite(observed))) "all equal" else "not finite",
                             -bound, bound))
}

# Whether the transformed values of the observed `y` are finite with some spread.
representable <- function(values, y) {
  observed <- values[!is.na(y)]
  all(is.finite(observed)) && any(observed != observed[1])
}

# The prior guess of sigma, in units of the standardised series, within the
# range where its square and the prior's sum of squares stay normal numbers.
sigma_guess_range <- c(1e-150, 1e150)
check_sigma_guess <- function(guess, data_scale) {
  relative <- guess / data_scale
  if (relative < sigma_guess_range[1] || relative > sigma_guess_range[2]) {
    stop_arg("prior$sigma_guess", sprintf(paste(
      "= %g is too far from the scale of the series (standard deviation %.3g,",
      "after the Box-Cox transformation if one is used); values between %.3g",
      "and %.3g work."),
      guess, data_scale, sigma_guess_range[1] * data_scale, sigma_guess_range[2] * data_scale))
  }
  invisible(guess)
}

# Confidence levels in percent, increasing; fractions in (0, 1) are read as
# such, as the forecast package does.
check_level <- function(level) {
  if (!is.numeric(level) || length(level) == 0L || anyNA(level)) {
    stop_arg("level", "must hold numbers between 0 and 100.")
  }
  if (all(level > 0 & level < 1)) level <- 100 * level
  if (any(level <= 0 | level >= 100)) {
    stop_arg("level", "must hold numbers between 0 and 100.")
  }
  # Levels given in order, nearly always, skip sort()'s dispatch.
  if (is.null(attributes(level)) && !is.unsorted(level)) level else sort(level)
}

check_beta_shape <- function(shape, arg) {
  if (is.null(shape)) return(invisible(NULL))
  if (!is.numeric(shape) || length(shape) != 2L || !all(is.finite(shape)) ||
      any(shape <= 0)) {
    stop_arg(arg, "must be NULL or two positive numbers (the Beta shapes a and b).")
  }
  invisible(shape)
}

check_model_prob <- function(model_prob) {
  if (is.null(model_prob)) return(invisible(NULL))
  codes <- names(model_prob)
  if (!is.numeric(model_prob) || is.null(codes) || anyDuplicated(codes) ||
      !all(codes %in% ets_structures$code) || !all(is.finite(model_prob)) ||
      any(model_prob < 0) || !any(model_prob > 0)) {
    stop_arg("model_prob", paste(
      "must be NULL or non-negative numbers, not all zero, named by model code",
      "(ANN, AAN, AAdN, ANA, AAA, AAdA)."))
  }
  invisible(model_prob)
}

check_initial <- function(initial) {
  if (is.null(initial)) return(invisible(NULL))
  known <- c("level", "slope", "season")
  if (!is.list(initial) || is.null(names(initial)) ||
      !all(names(initial) %in% known)) {
    stop_arg("initial", "must be NULL or a list with elements among level, slope and season.")
  }
  for (name in names(initial)) {
    value <- initial[[name]]
    single <- name != "season"
    if (!is.numeric(value) || !all(is.finite(value)) ||
        (single && length(value) != 1L) || length(value) == 0L) {
      stop_arg(paste0("initial$", name),
               if (single) "must be a single finite number."
               else "must be a vector of finite numbers.")
    }
  }
  invisible(initial)
}

is_positive_definite <- function(x) {
  !anyNA(x) && isSymmetric(unname(x)) &&
    !inherits(tryCatch(chol(x), error = identity), "error")
}

check_design <- function(design, final = FALSE) {
  keys <- c("XtX", "Xty", "yty", if (final) c("final_coef", "final_const"))
  if (!is.list(design) || !all(keys %in% names(design))) {
    stop_arg("design", sprintf("must be a result of ets_design()%s.",
                               if (final) " with `keep_final = TRUE`" else ""))
  }
  check_numeric_cube(design$XtX, "design$XtX")
  p <- dim(design$XtX)[1]
  draws <- dim(design$XtX)[3]
  check_numeric_cube(design$XtX, "design$XtX", dim = c(p, p, draws))
  check_numeric_matrix(design$Xty, "design$Xty", nrow = p, ncol = draws)
  check_numeric_vector(as.vector(design$yty), "design$yty", len = draws)
  if (final) {
    check_numeric_cube(design$final_coef, "design$final_coef",
                       dim = c(p, p, draws))
    check_numeric_matrix(design$final_const, "design$final_const",
                         nrow = p, ncol = draws)
  }
  invisible(design)
}

# One horizon per series: NULL for the default, one number, or one each.
check_horizons <- function(h, n) {
  if (is.null(h)) return(vector("list", n))
  if (!(length(h) %in% c(1L, n))) {
    stop_arg("h", sprintf("must be NULL, one number or %d numbers.", n))
  }
  lapply(rep_len(h, n), check_whole_number, arg = "h", min = 1)
}

# Methods that take no arguments beyond their own refuse any in `...`, where
# a misspelt one would otherwise be dropped without a word.
stop_unknown_arguments <- function(method, ...) {
  if (...length() == 0L) return(invisible())
  given <- as.list(substitute(list(...)))[-1L]
  labels <- names(given)
  if (is.null(labels)) labels <- character(length(given))
  unnamed <- !nzchar(labels)
  labels[unnamed] <- vapply(given[unnamed], function(e) deparse(e)[1], "")
  stop_problem(sprintf("unknown argument%s to %s(): %s.", if (length(given) > 1L) "s" else "",
                       method, paste0("`", labels, "`", collapse = ", ")))
}

# The arguments that bayes_ets_many() and learn_calibration() (`caller`) pass
# on to bayes_ets(), checked once before any series is fitted, where a
# misspelt or refused one would otherwise fail every series alike: each must
# be named as an argument of bayes_ets() other than `y`, and each is checked
# as bayes_ets() checks it. With `lambda_candidates`, `lambda` may also be a
# list of candidates, each checked. With `takes_fourier`, `fourier` (the
# same Fourier terms for every series) is taken too.
check_fit_arguments <- function(arguments, caller, lambda_candidates = FALSE,
                                takes_fourier = FALSE) {
  labels <- names(arguments)
  if (is.null(labels)) labels <- character(length(arguments))
  if (!all(nzchar(labels))) {
    stop_problem(sprintf("the arguments that %s() passes on to bayes_ets() must be named.", caller))
  }
  # Regressors belong to one series: bayes_ets_many() takes them, one set per
  # series, in its own `xreg`.
  accepted <- setdiff(names(formals(bayes_ets)), c("y", "xreg", if (!takes_fourier) "fourier"))
  unknown <- setdiff(labels, accepted)
  if (length(unknown)) {
    stop_problem(sprintf("unknown argument%s to %s(): %s; bayes_ets() takes %s.",
                         if (length(unknown) > 1L) "s" else "", caller,
                         paste0("`", unknown, "`", collapse = ", "),
                         paste0("`", accepted, "`", collapse = ", ")))
  }
  if ("model" %in% labels) check_model_codes(arguments$model)
  if ("period" %in% labels && !is.null(arguments$period)) {
    check_whole_number(arguments$period, "period", min = 1)
  }
  if ("lambda" %in% labels) {
    if (lambda_candidates && is.list(arguments$lambda)) lapply(arguments$lambda, check_lambda)
    else check_lambda(arguments$lambda)
  }
  if ("prior" %in% labels && !is.null(arguments$prior)) check_prior(arguments$prior)
  if ("control" %in% labels) check_control(arguments$control)
  if ("fourier" %in% labels) check_fourier(arguments$fourier)
  invisible(arguments)
}

# A prior covariance of the initial states that the marginal likelihood can
# invert: finite, symmetric positive definite, with an inverse, the prior's
# precision, that is finite, and a reciprocal condition number of at least
# epsilon.
check_prior_covariance <- function(prior_cov) {
  if (!all(is.finite(prior_cov))) stop_arg("prior_cov", "must hold finite numbers.")
  if (!is_positive_definite(prior_cov)) {
    stop_arg("prior_cov", "must be symmetric positive definite.")
  }
  if (!all(is.finite(chol2inv(chol(prior_cov))))) {
    stop_arg("prior_cov", sprintf(paste("is too small: its inverse, the prior precision,",
                                        "passes the largest double (smallest diagonal",
                                        "entry %.3g)."), min(diag(prior_cov))))
  }
  condition <- rcond(prior_cov)
  if (condition < .Machine$double.eps) {
    stop_arg("prior_cov", sprintf(paste("is singular in double precision (reciprocal",
                                        "condition number %.3g, below %.3g)."),
                                  condition, .Machine$double.eps))
  }
  invisible(prior_cov)
}
