# Resampling of the weighted draws, and the posterior of the final states
# that the kept draws imply.

# Systematic resampling: `size` positions spread evenly over the cumulative
# weights with one random offset. Returns the distinct draws and their counts.
systematic_resample <- function(weights, size) {
  positions <- (stats::runif(1) + seq_len(size) - 1) / size
  chosen <- findInterval(positions, cumsum(weights), left.open = TRUE) + 1L
  chosen <- pmin(chosen, length(weights))
  counts <- tabulate(chosen, length(weights))
  keep <- which(counts > 0)
  list(index = keep, count = counts[keep])
}

# Structures below this weight are dropped from a fit. A structure adds its
# weight times its components' distribution functions to the mixture's,
# which is lost in rounding below about 1e-16 times the smallest weight of a
# component kept; what is left is the range of its components' quantiles,
# where the quantile search starts, so dropping it moves the interval ends
# only within the search's tolerance. Far below that, so that structures
# that are merely unlikely (weights of 1e-60 are common on monthly series)
# still give the forecasts they gave, and the seasonal structures of long
# seasons without a season (1e-150 and below) cost neither memory nor time.
negligible_weight <- 1e-100

# Resamples `keep` draws and carries their initial-state posteriors to the
# final states, in the units of the (transformed) series; the posterior means
# of their initial states (`initial_mean`) come along, in the same units. A structure to be
# dropped (`forecast = FALSE`) keeps no draws but still draws its resampling
# offset, so the random stream of the others stays the same.
keep_draws <- function(fit, keep, center, data_scale, df, forecast = TRUE) {
  chosen <- systematic_resample(fit$weights, keep)
  if (!forecast) chosen <- lapply(chosen, `[`, 0L)
  states <- final_state_posteriors(fit, chosen$index)
  to_data_units <- function(states) {
    states <- states * data_scale
    states[1, ] <- states[1, ] + center
    states
  }
  structure <- fit$structure
  smoothing <- draw_parameters(fit$params[chosen$index, , drop = FALSE], structure)
  list(state_mean = to_data_units(states$mean), state_factor = states$R,
       initial_mean = to_data_units(states$initial),
       alpha = smoothing$alpha, beta = smoothing$beta,
       phi = smoothing$phi, gamma = smoothing$gamma,
       sigma2 = fit$sigma_sum_squares[chosen$index] / df * data_scale^2,
       weight = chosen$count / sum(chosen$count))
}

# Posterior of the final states (`mean`, factor `R`) and mean of the initial
# states (`initial`) of the draws `draws` (increasing) of a structure's fit:
# from the maps the fit kept, or recomputed block by block for these draws
# only, which gives the same numbers.
final_state_posteriors <- function(fit, draws) {
  p <- fit$structure$state_length
  n <- length(draws)
  if (fit$maps) {
    # Every stage is a block of consecutive draws, so the draws of a stage
    # take consecutive columns.
    stage <- fit$stage[draws]
    blocks <- split(seq_len(n), stage)
    local <- draws - match(stage, fit$stage) + 1L
  } else {
    blocks <- draw_blocks(n, p)
  }
  state_mean <- initial <- matrix(0, p, n)
  state_factor <- array(0, c(p, p, n))
  for (columns in blocks) {
    if (fit$maps) {
      maps <- fit$stages[[stage[columns[1]]]]
      index <- local[columns]
    } else {
      maps <- kernel_posterior(fit$y_std, fit$structure,
                               fit$params[draws[columns], , drop = FALSE],
                               fit$model_prior, TRUE)
      index <- seq_along(columns)
    }
    states <- kernel_final_state_posterior(maps, maps, index)
    state_mean[, columns] <- states$mean
    state_factor[, , columns] <- states$R
    initial[, columns] <- maps$mu_n[, index]
  }
  list(mean = state_mean, R = state_factor, initial = initial)
}

# Parameter matrix of some kept draws, in the kernels' column order.
kept_params <- function(keep, draws, structure) {
  all <- cbind(alpha = keep$alpha, beta = keep$beta, phi = keep$phi,
               gamma = keep$gamma)
  all[draws, structure$parameters, drop = FALSE]
}
