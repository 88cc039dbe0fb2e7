# Regressors and Fourier terms in BAYES_ETS(): the specials xreg() and
# fourier(), and the future regressors that forecast() and generate() read
# from `new_data`.

# xreg(...): the expressions evaluated in the data, as columns named by
# their expressions (a matrix-valued one by its own column names).
regressor_special <- function(data, expressions) {
  columns <- lapply(expressions, rlang::eval_tidy, data = data)
  labels <- vapply(expressions, rlang::as_label, "")
  matrices <- Map(function(values, label) {
    values <- as.matrix(values)
    if (is.null(colnames(values))) {
      colnames(values) <- if (ncol(values) == 1L) label else paste0(label, seq_len(ncol(values)))
    }
    values
  }, columns, labels)
  do.call(cbind, unname(matrices))
}

# fourier(period, K): the period as fabletools reads it ("year" on daily
# data is 365.25), and K, chosen by the evidence when missing.
fourier_special <- function(data, period, K) {
  period <- fabletools::get_frequencies(period, data, .auto = "smallest")
  list(period = as.numeric(period), K = if (!missing(K)) K)
}

# The regressors and Fourier terms of a model's specials, as bayes_ets()
# takes them.
fable_regression <- function(specials) {
  xreg <- if (length(specials$xreg)) do.call(cbind, specials$xreg)
  fouriers <- specials$fourier
  fourier <- if (length(fouriers)) {
    K <- lapply(fouriers, `[[`, "K")
    list(period = vapply(fouriers, `[[`, 0, "period"),
         K = if (!any(vapply(K, is.null, NA))) unlist(K))
  }
  list(xreg = xreg, fourier = fourier)
}

# The future regressors of `new_data` (the specials evaluated there), of the
# rows `rows` (all by default; the rows of one replicate for generate()).
fable_future_xreg <- function(specials, rows = NULL) {
  xreg <- fable_regression(specials)$xreg
  if (!is.null(xreg) && !is.null(rows)) xreg <- xreg[rows, , drop = FALSE]
  xreg
}
