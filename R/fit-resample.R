# Resampling of the weighted draws, and the posterior of the final states
# that the kept draws imply.

# Systematic resampling: `size` positions spread evenly over the cumulative
# weights with one offset, random unless given. Returns the distinct draws and
# their counts.
systematic_resample <- function(weights, size, offset = stats::runif(1)) {
  positions <- (offset + seq_len(size) - 1) / size
  chosen <- findInterval(positions, cumsum(weights), left.open = TRUE) + 1L
  chosen[chosen > length(weights)] <- length(weights)
  counts <- tabulate(chosen, length(weights))
  keep <- which(counts > 0)
  list(index = keep, count = counts[keep])
}

# Structures below this weight leave a fit before their kept draws are
# computed. A structure adds its weight times its components' distribution
# functions to the mixture's, which moves a quantile by at most that weight
# over the mixture's density there: at 1e-12, a 1e-10 part of the mixture's
# scale even where its density is a hundredth of a normal's peak, far within
# the tolerance of the quantile search (interval_tolerance, 1e-8 of the
# scale).
negligible_weight <- 1e-12

# Resamples `keep` draws and carries their initial-state posteriors to the
# final states, in the units of the (transformed) series; the posterior means
# of their initial states (`initial_mean`) come along, in the same units, and
# their posteriors of sigma^2 are the kernel's own. A structure to be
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
       sigma2 = states$sigma_sum_squares / df * data_scale^2,
       weight = chosen$count / sum(chosen$count))
}

# Posterior of the final states (`mean`, factor `R`), mean of the initial
# states (`initial`) and posterior scale of sigma^2 (`sigma_sum_squares`, the
# marginal likelihood's, where the stages may hold it from two sets of scores)
# of the draws `draws` (increasing) of a structure's fit:
# from the maps the fit kept, or recomputed block by block for these draws
# only, which gives the same numbers.
final_state_posteriors <- function(fit, draws) {
  # The states, and the regressors' coefficients after them.
  p <- length(fit$model_prior$mean)
  n <- length(draws)
  if (fit$maps) {
    # Every stage is a block of consecutive draws, so the draws of a stage
    # take consecutive columns.
    stage <- fit$stage[draws]
    blocks <- runs_of(stage)
    local <- draws - match(stage, fit$stage) + 1L
  } else {
    blocks <- draw_blocks(n, p, length(fit$y_std))
  }
  parts <- lapply(blocks, function(columns) {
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
    report_fit_progress(length(columns))
    c(states, list(initial = maps$mu_n[, index, drop = FALSE],
                   sigma_sum_squares = maps$sigma_sum_squares[index]))
  })
  # The blocks hold consecutive columns in order: their values laid end to
  # end are the joined arrays, which take their dimensions in place (a
  # p x p x n array of zeros filled block by block would write it twice).
  joined <- function(key, dims) {
    values <- if (length(parts) == 1L) parts[[1]][[key]]
              else unlist(lapply(parts, `[[`, key), use.names = FALSE)
    if (is.null(values)) values <- numeric(0)
    dim(values) <- dims
    values
  }
  list(mean = joined("mean", c(p, n)), R = joined("R", c(p, p, n)),
       initial = joined("initial", c(p, n)),
       sigma_sum_squares = as.numeric(joined("sigma_sum_squares", n)))
}

# The positions 1 to length(x) in runs of equal consecutive values of `x`,
# as split(seq_along(x), x) gives them for a sorted `x` without its factor.
runs_of <- function(x) {
  if (length(x) == 0L) return(list())
  ends <- c(which(x[-1] != x[-length(x)]), length(x))
  starts <- c(1L, ends[-length(ends)] + 1L)
  lapply(seq_along(ends), function(run) starts[run]:ends[run])
}

# Parameter matrix of some kept draws, in the kernels' column order.
kept_params <- function(keep, draws, structure) {
  all <- cbind(alpha = keep$alpha, beta = keep$beta, phi = keep$phi,
               gamma = keep$gamma)
  all[draws, structure$parameters, drop = FALSE]
}
