# The posterior of the regressors' coefficients where a user looks at a fit:
# coef(), vcov(), summary(), tidy(). The coefficients are on the scale of
# the regressors as given and of the series the model is fitted to (after
# any Box-Cox transformation).

# Per kept draw of a structure: the coefficients' posterior mean (N x k) and
# the variance factor of each (N x k: the standard deviation over sigma), in
# the units of the regressors as given; with the Student-t scale of sigma
# (`sigma2`), the draw's posterior of coefficient j is a Student-t of `df`
# degrees of freedom, location mean[, j] and scale
# sqrt(sigma2) * factor_sd[, j].
kept_coefficients <- function(object, model) {
  regression <- object$regression
  p <- model$structure$state_length
  k <- length(regression$names)
  coefficients <- p + seq_len(k)
  to_user <- object$unit / regression$scale
  keep <- model$keep
  mean <- t(keep$state_mean[coefficients, , drop = FALSE]) * rep(to_user, each = ncol(keep$state_mean))
  factor <- keep$state_factor[, coefficients, , drop = FALSE]
  factor_sd <- t(matrix(sqrt(colSums(factor^2, dims = 1L)), k)) *
    rep(to_user, each = ncol(keep$state_mean))
  colnames(mean) <- colnames(factor_sd) <- regression$names
  list(mean = mean, factor_sd = factor_sd, weight = keep$weight,
       scale = sqrt(keep$sigma2), factor = factor, to_user = to_user)
}

# Posterior means, standard deviations and central intervals (`probs`) of
# a structure's coefficients: the Student-t mixture over its kept draws.
coefficient_summary <- function(object, model, probs) {
  kept <- kept_coefficients(object, model)
  df <- object$df
  weight <- kept$weight
  mean <- colSums(kept$mean * weight)
  scale <- kept$factor_sd * kept$scale
  within <- colSums(scale^2 * weight) * df / (df - 2)
  between <- colSums(sweep(kept$mean, 2, mean)^2 * weight)
  bounds <- kernel_mixture_quantiles(weight, kept$mean, scale, df, probs,
                                     interval_tolerance)
  bounds <- matrix(bounds, length(mean))
  data.frame(parameter = names(mean), mean = mean, lower = bounds[, 1],
             upper = bounds[, 2], sd = sqrt(within + between), row.names = NULL)
}

# Posterior covariance of a structure's coefficients: within the kept draws
# (each a Student-t of covariance sigma2 * df / (df - 2) * R'R) and between
# their means.
coefficient_vcov <- function(object, model) {
  kept <- kept_coefficients(object, model)
  df <- object$df
  weight <- kept$weight
  mean <- colSums(kept$mean * weight)
  deviation <- sweep(kept$mean, 2, mean)
  within <- Reduce(`+`, lapply(seq_along(weight), function(d) {
    factor <- matrix(kept$factor[, , d], dim(kept$factor)[1])
    weight[d] * kept$scale[d]^2 * crossprod(factor)
  })) * df / (df - 2)
  cov <- within * outer(kept$to_user, kept$to_user) + crossprod(deviation * sqrt(weight))
  dimnames(cov) <- list(names(mean), names(mean))
  cov
}

# The posterior means of a structure's coefficients, named by regressor
# (empty for a fit without regressors).
coefficient_means <- function(object, model) {
  if (is.null(object$regression)) return(numeric(0))
  colSums(kept_coefficients(object, model)$mean * model$keep$weight)
}

# The rows of summary.bayes_ets()'s `parameters` for a structure's
# coefficients, and their standard deviations for tidy.bayes_ets().
coefficient_rows <- function(object, model, probs) {
  if (is.null(object$regression)) return(NULL)
  coefficient_summary(object, model, probs)
}

summary_coefficient_rows <- function(object, model, code, probs) {
  rows <- coefficient_rows(object, model, probs)
  if (is.null(rows)) return(NULL)
  data.frame(model = code, rows[c("parameter", "mean", "lower", "upper")])
}

# The covariance of the smoothing parameters (`smoothing`, from all the
# weighted draws) with the coefficients' block and their covariances with
# the smoothing parameters, both from the kept draws.
with_coefficient_vcov <- function(object, model, smoothing) {
  keep <- model$keep
  params <- kept_params(keep, seq_along(keep$weight), model$structure)
  kept <- kept_coefficients(object, model)
  weight <- keep$weight
  cross <- crossprod(sweep(params, 2, colSums(params * weight)) * weight,
                     sweep(kept$mean, 2, colSums(kept$mean * weight)))
  coefficients <- coefficient_vcov(object, model)
  rbind(cbind(smoothing, cross), cbind(t(cross), coefficients))
}

# The line print() gives a fit's regressors and Fourier terms.
regression_label <- function(regression) {
  parts <- c(if (regression$n_xreg > 0L) {
    sprintf("regressors %s", paste(regression$names[seq_len(regression$n_xreg)], collapse = ", "))
  }, if (!is.null(regression$fourier)) {
    sprintf("Fourier terms %s", paste(sprintf("K = %d of period %g", regression$fourier$K,
                                              regression$fourier$period), collapse = ", "))
  })
  paste0("with ", paste(parts, collapse = "; "), " (coefficients in coef() and summary())")
}
