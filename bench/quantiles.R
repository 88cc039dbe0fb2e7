# Benchmark: quantiles of Student-t predictive mixtures, t_mixture_quantiles
# against solving each mixture's distribution function with uniroot on pt.
# Run with the package installed: Rscript bench/quantiles.R

library(Quorvial)

components <- 1000
horizons <- 24
probs <- c(0.025, 0.1, 0.5, 0.9, 0.975)
df <- 30
tol <- 1e-8

# Predictive components of a seasonal model with a damped slope, one
# posterior draw per component, one mixture per horizon.
set.seed(1)
period <- 12
size <- 2 + period
season <- 10 * sin(2 * pi * seq_len(period) / period)
states <- list(
  mean = rbind(rnorm(components, 100, 2), rnorm(components, 0.5, 0.1),
               season + matrix(rnorm(period * components, sd = 0.5), period)),
  R = array(rnorm(size * size * components, sd = 0.05), c(size, size, components))
)
predictive <- ets_predictive(
  states, draw = seq_len(components),
  alpha = runif(components, 0.1, 0.5), beta = runif(components, 0.01, 0.1),
  phi = runif(components, 0.85, 0.98), gamma = runif(components, 0.05, 0.3),
  sigma2 = rgamma(components, 20, 20), trend = TRUE, seasonal = TRUE,
  horizon = horizons
)
weights <- runif(components)

uniroot_quantiles <- function(probs, w, location, scale, df, tol) {
  w <- w / sum(w)
  t(vapply(seq_len(ncol(location)), function(i) {
    loc <- location[, i]
    sc <- scale[, i]
    tol_abs <- tol * sum(w * sc)
    vapply(probs, function(p) {
      ends <- range(loc + sc * qt(p, df))
      stats::uniroot(function(x) sum(w * pt((x - loc) / sc, df)) - p, ends,
                     tol = tol_abs)$root
    }, numeric(1))
  }, numeric(length(probs))))
}

# Mean elapsed time over repeated runs, timed together so that the clock's
# resolution does not matter.
mean_seconds <- function(run, times) {
  system.time(for (i in seq_len(times)) run())[["elapsed"]] / times
}

kernel <- function() {
  qtmix(probs, weights, predictive$location, predictive$scale, df, tol)
}
reference <- function() {
  uniroot_quantiles(probs, weights, predictive$location, predictive$scale, df, tol)
}

difference <- abs(kernel() - reference()) /
  colSums(weights / sum(weights) * predictive$scale)
kernel_seconds <- mean_seconds(kernel, 50)
reference_seconds <- mean_seconds(reference, 5)

cat(sprintf("%d components, %d mixtures, %d probabilities, df = %g, tol = %g\n",
            components, horizons, length(probs), df, tol))
cat(sprintf("qtmix (kernel):      %.5f s (mean of 50 runs)\n", kernel_seconds))
cat(sprintf("uniroot on pt:       %.5f s (mean of 5 runs)\n", reference_seconds))
cat(sprintf("ratio:               %.0f times faster\n",
            reference_seconds / kernel_seconds))
cat(sprintf("largest difference:  %.2g mean scales\n", max(difference)))
