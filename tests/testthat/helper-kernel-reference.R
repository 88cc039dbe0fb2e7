# Helpers for the comparisons with fixtures/kernel-reference.rds (the outputs
# of the design builder and the marginal likelihood of an earlier build).

# Statistics of a marginal-likelihood reference case of
# fixtures/kernel-reference.rds: the design of its series and parameters, with
# draws 2 to 5 (when present) made to fail in each way: NaN and infinite yty,
# a precision that is not positive definite, an exact fit of the prior mean.
# The exact fit has an integer design and the prior mean is a multiple of
# 1/64, so that its sums are exact in any order and S is exactly 0.
ml_reference_stats <- function(case) {
  design <- Quorvial:::build_design_and_c_batch(
    case$y, case$trend, case$seasonal, case$damped, case$period, case$params,
    FALSE)
  stats <- list(XtX = design$XtX, Xty = design$Xty, yty = as.numeric(design$yty))
  if (length(stats$yty) >= 5) {
    p <- length(case$prior_mean)
    stats$yty[2:3] <- c(NaN, Inf)
    stats$XtX[, , 4] <- -3 * diag(p)
    stats$XtX[, , 5] <- crossprod(matrix(seq_len(2 * p * p) %% 3, 2 * p, p))
    exact <- stats$XtX[, , 5] %*% case$prior_mean
    stats$Xty[, 5] <- exact
    stats$yty[5] <- sum(case$prior_mean * exact)
  }
  stats
}

# Largest difference from `reference` of each draw's part of `value` (the
# last dimension is the draw), relative to the largest magnitude of that part;
# non-finite entries must match exactly.
relative_gap <- function(value, reference) {
  if (!identical(dim(value), dim(reference))) return(Inf)
  finite <- is.finite(reference)
  if (!identical(finite, is.finite(value)) ||
      !identical(reference[!finite], value[!finite])) return(Inf)
  draws <- dim(reference)[length(dim(reference))]
  per_draw <- function(x, d) {
    if (length(dim(x)) == 3) x[, , d] else if (ncol(x) == 1) x[d, ] else x[, d]
  }
  gaps <- vapply(seq_len(draws), function(d) {
    r <- per_draw(reference, d)
    v <- per_draw(value, d)
    keep <- is.finite(r)
    if (!any(keep)) return(0)
    max(abs(v[keep] - r[keep])) / max(abs(r[keep]), .Machine$double.xmin)
  }, 0)
  max(c(0, gaps))
}
