# Numerics shared across the package: sums of exponentials on the log scale,
# normalised weights and their effective sample size.

log_sum_exp <- function(x) {
  top <- max(x)
  if (!is.finite(top)) return(top)
  top + log(sum(exp(x - top)))
}

# log_sum_exp() of every row of a matrix at once.
row_log_sum_exp <- function(x) {
  top <- do.call(pmax, lapply(seq_len(ncol(x)), function(j) x[, j]))
  total <- top + log(rowSums(exp(x - top)))
  infinite <- !is.finite(top)
  total[infinite] <- top[infinite]
  total
}

normalise_log_weights <- function(log_weights) {
  weights <- exp(log_weights - max(log_weights))
  weights / sum(weights)
}

effective_size <- function(weights) 1 / sum(weights^2)
