# Argument checks shared by the package's R functions.  Each stops with a
# message that names the offending argument, before any native code runs.

stop_arg <- function(arg, problem) {
  stop(sprintf("`%s` %s", arg, problem), call. = FALSE)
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
  if (!is.numeric(x) || is.object(x) && !stats::is.ts(x)) {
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

# Number of parameter columns and state length of a model.
model_columns <- function(trend, seasonal, damped) {
  1L + trend + (trend && damped) + seasonal
}

# In double precision: a period near the integer limit must not overflow.
model_state_length <- function(trend, seasonal, period) {
  1 + trend + if (seasonal) period else 0
}

# The period handed to the kernels.  Without a season it is never read, so
# whatever was given is not passed on.
kernel_period <- function(seasonal, period) {
  if (seasonal) as.integer(period) else 0L
}

check_model_settings <- function(trend, seasonal, damped, period) {
  check_flag(trend)
  check_flag(seasonal)
  check_flag(damped)
  if (seasonal) check_whole_number(period, "period", min = 1)
  invisible(TRUE)
}
