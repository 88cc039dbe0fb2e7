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

# Resamples `keep` draws and carries their initial-state posteriors to the
# final states, in the units of the (transformed) series. Each stage's draws
# go through the kernel in one call.
keep_draws <- function(fit, keep, center, data_scale, df) {
  chosen <- systematic_resample(fit$weights, keep)
  stage <- fit$stage[chosen$index]
  local <- chosen$index - match(stage, fit$stage) + 1L
  state_mean <- state_factor <- vector("list", length(fit$stages))
  for (s in unique(stage)) {
    draws <- fit$stages[[s]]
    states <- final_states_posterior_rb(draws$final_coef, draws$final_const,
                                        draws$mu_n, draws$Rn, local[stage == s])
    state_mean[[s]] <- states$mean
    state_factor[[s]] <- states$R
  }
  # The chosen draws are in increasing order and every stage is a block of
  # consecutive draws, so the stages' results line up with `chosen`.
  state_mean <- do.call(cbind, state_mean) * data_scale
  state_mean[1, ] <- state_mean[1, ] + center
  p <- nrow(state_mean)
  params <- fit$params[chosen$index, , drop = FALSE]
  column <- function(name, absent) {
    if (name %in% colnames(params)) params[, name] else rep(absent, nrow(params))
  }
  list(state_mean = state_mean,
       state_factor = array(unlist(state_factor), c(p, p, ncol(state_mean))),
       alpha = column("alpha", 0), beta = column("beta", 0),
       phi = column("phi", 1), gamma = column("gamma", 0),
       sigma2 = fit$sigma_sum_squares[chosen$index] / df * data_scale^2,
       weight = chosen$count / sum(chosen$count))
}

# One-step residuals of the highest-weight draw, on the standardised scale,
# from its posterior mean initial states.
one_step_residuals <- function(y_std, fit) {
  best <- which.max(fit$weights)
  structure <- fit$structure
  draws <- fit$stages[[fit$stage[best]]]
  local <- best - match(fit$stage[best], fit$stage) + 1L
  init <- draws$mu_n[, local]
  if (anyNA(y_std)) {
    return(y_std - predictions_missing(y_std, structure, matrix(init, 1L),
                                       fit$params[best, , drop = FALSE])[1, ])
  }
  if (structure$seasonal) {
    season <- 1L + structure$trend + seq_len(structure$period)
    init[season] <- rev(init[season])
  }
  filtered <- ets_residuals(y_std, structure$trend, structure$seasonal,
                            structure$damped, structure$period,
                            matrix(init, 1L), fit$params[best, , drop = FALSE],
                            TRUE)
  as.numeric(filtered$residuals)
}
