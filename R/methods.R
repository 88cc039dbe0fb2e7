# The methods that forecast's "ets" fits have, for "bayes_ets" fits: fitted
# values and residuals, coefficients, the evidence as a log-likelihood, joint
# sample paths, broom's summaries and a plot.

#' @importFrom generics tidy glance augment
#' @importFrom stats coef fitted residuals logLik nobs simulate
#' @export
generics::tidy

#' @export
generics::glance

#' @export
generics::augment

#' Fitted values and residuals of a Bayesian exponential-smoothing fit
#'
#' The fitted value of an observation is the median of its one-step-ahead
#' predictive distribution, the distribution of `y[t]` given
#' `y[1], ..., y[t - 1]`, mixed over every structure and kept draw of the
#' smoothing parameters with the weights that the forecasts use.
#'
#' Given one draw, the fit's conjugate prior of the initial states and the
#' error variance is updated one observation at a time (recursive least
#' squares on the design rows of the recursion), so the predictive of `y[t]`
#' is exactly a Student-t with `prior df + t - 1` degrees of freedom whose
#' location and scale use only the observations before `t`. The product of
#' these one-step densities is the draw's marginal likelihood. Only the draws
#' and their weights come from the whole series, as the parameters of
#' `forecast::ets()` do. (Filtering from the posterior mean of the initial
#' states instead would let every observation help to predict itself.)
#'
#' Under a Box-Cox transformation the medians are computed on the
#' transformed scale and transformed back. At a missing value the fitted
#' value is the prediction all the same, and the residual is missing.
#'
#' @param object A [bayes_ets()] fit.
#' @param type `"innovation"`: the observations minus the fitted values on
#'   the scale the models live on (after the Box-Cox transformation);
#'   `"response"`: the data minus the fitted values on the data's scale. The
#'   two are the same without a transformation.
#' @param ... Not used.
#' @return A `ts` with the time base of the series.
#' @examples
#' set.seed(1)
#' fit <- bayes_ets(Nile, model = "ANN")
#' head(fitted(fit))
#' head(residuals(fit))
#' @export
fitted.bayes_ets <- function(object, ...) {
  as_series_ts(object, inverse_box_cox(one_step_medians(object), object$lambda))
}

#' @rdname fitted.bayes_ets
#' @export
residuals.bayes_ets <- function(object, type = c("innovation", "response"), ...) {
  type <- match.arg(type)
  medians <- one_step_medians(object)
  values <- if (type == "innovation") object$y - medians
            else as.numeric(object$x) - inverse_box_cox(medians, object$lambda)
  as_series_ts(object, values)
}

# Values on the time base of the fitted series.
as_series_ts <- function(object, values) {
  stats::tsp(values) <- stats::tsp(object$x)
  class(values) <- "ts"
  values
}

# Medians of the one-step predictive mixtures, on the transformed scale.
one_step_medians <- function(object) {
  predictive <- one_step_predictive(object)
  vapply(seq_along(predictive$df), function(t) {
    t_mixture_quantiles(predictive$weight, predictive$location[, t, drop = FALSE],
                        predictive$scale[, t, drop = FALSE], predictive$df[t],
                        0.5, interval_tolerance)[1, 1]
  }, 0)
}

# The one-step predictive Student-t of every observation (columns) for every
# kept draw of every structure (rows), on the transformed scale, with the
# components' weights and the degrees of freedom of each observation.
one_step_predictive <- function(object) {
  y_std <- (object$y - object$center) / object$scale
  parts <- Map(function(model, model_weight) {
    c(sequential_predictive(y_std, model),
      list(weight = model_weight * model$keep$weight))
  }, object$models, object$model_weights)
  list(weight = unlist(lapply(parts, `[[`, "weight"), use.names = FALSE),
       location = do.call(rbind, lapply(parts, `[[`, "location")) *
         object$scale + object$center,
       scale = do.call(rbind, lapply(parts, `[[`, "scale")) * object$scale,
       df = parts[[1]]$df)
}

# Doubles of working storage per block of draws in sequential_predictive():
# a few tens of megabytes, whatever the period and the number of draws.
predictive_block_doubles <- 2^22

# The kept draws of one structure, in blocks that bound the working storage.
sequential_predictive <- function(y_std, model) {
  p <- model$structure$state_length
  draws <- length(model$keep$weight)
  size <- max(1, floor(predictive_block_doubles / ((p + 2) * length(y_std) + p^2)))
  blocks <- split(seq_len(draws), ceiling(seq_len(draws) / size))
  parts <- lapply(blocks, function(block) {
    block_predictive(y_std, model$structure, kept_params(model$keep, block,
                                                         model$structure),
                     model$prior)
  })
  list(location = do.call(rbind, lapply(parts, `[[`, "location")),
       scale = do.call(rbind, lapply(parts, `[[`, "scale")),
       df = parts[[1]]$df)
}

# Parameter matrix of some kept draws, in the kernels' column order.
kept_params <- function(keep, draws, structure) {
  all <- cbind(alpha = keep$alpha, beta = keep$beta, phi = keep$phi,
               gamma = keep$gamma)
  all[draws, structure$parameters, drop = FALSE]
}

# The conjugate update, one observation at a time and all draws at once, of
# the prior of the initial states (mean m, covariance sigma^2 V) and of the
# error variance (sum of squares s, degrees of freedom a): observation t with
# design row x and offset c has the predictive Student-t with a degrees of
# freedom, location c + x'm and squared scale s / a * (1 + x'Vx). A missing
# value has its predictive too but updates nothing.
block_predictive <- function(y, structure, params, prior) {
  p <- structure$state_length
  draws <- nrow(params)
  n <- length(y)
  design <- design_rows(y, structure, params)
  mean <- matrix(prior$mean, p, draws)
  # One column per draw holding its p x p matrix V, which stays symmetric.
  cov <- matrix(prior$cov, p * p, draws)
  row <- rep(seq_len(p), times = p)
  column <- rep(seq_len(p), each = p)
  sum_squares <- rep(prior$sigma_sum_squares, draws)
  location <- scale <- matrix(0, draws, n)
  df <- prior$df + cumsum(c(0, !is.na(y[-n])))
  for (t in seq_len(n)) {
    x <- matrix(design$rows[, , t], p, draws)
    cov_x <- matrix(colSums(matrix(cov * x[row, , drop = FALSE], p)), p, draws)
    spread <- 1 + colSums(x * cov_x)
    location[, t] <- design$offset[, t] + colSums(x * mean)
    scale[, t] <- sqrt(sum_squares / df[t] * spread)
    if (is.na(y[t])) next
    error <- y[t] - location[, t]
    gain <- cov_x / rep(spread, each = p)
    mean <- mean + gain * rep(error, each = p)
    cov <- cov - cov_x[row, , drop = FALSE] * gain[column, , drop = FALSE]
    sum_squares <- sum_squares + error^2 / spread
  }
  list(location = location, scale = scale, df = df)
}

# Design rows and offsets of the recursion: the one-step prediction of y[t]
# is offset + row' x0 for initial states x0 (seasonal block in next-use
# order), so the predictions from zero initial states are the offsets and
# those from each unit vector add its coefficient. A complete series goes
# through the native filter (whose residuals are y minus the predictions,
# its initial seasonal block newest-first), one with missing values through
# the recursion that skips them.
design_rows <- function(y, structure, params) {
  p <- structure$state_length
  draws <- nrow(params)
  n <- length(y)
  starts <- rbind(0, diag(p))[rep(seq_len(p + 1L), draws), , drop = FALSE]
  run_params <- params[rep(seq_len(draws), each = p + 1L), , drop = FALSE]
  predictions <- if (anyNA(y)) {
    predictions_missing(y, structure, starts, run_params)
  } else {
    newest_first <- seq_len(p)
    if (structure$seasonal) {
      season <- 1L + structure$trend + seq_len(structure$period)
      newest_first[season] <- rev(season)
    }
    filtered <- ets_residuals(y, structure$trend, structure$seasonal,
                              structure$damped,
                              kernel_period(structure$seasonal, structure$period),
                              starts[, newest_first, drop = FALSE], run_params, TRUE)
    rep(y, each = nrow(starts)) - filtered$residuals
  }
  predictions <- array(predictions, c(p + 1L, draws, n))
  offset <- matrix(predictions[1L, , ], draws, n)
  list(offset = offset,
       rows = predictions[-1L, , , drop = FALSE] -
         array(rep(offset, each = p), c(p, draws, n)))
}

#' Coefficients, log-likelihood and number of observations
#'
#' `coef()` gives the posterior means of the smoothing parameters of the
#' structure with the highest weight, named `alpha`, `beta`, `gamma` and
#' `phi` as `forecast::ets()` names them (those of the structure only).
#'
#' `logLik()` gives the log evidence of the data on their own scale. The
#' structures that were fitted count with their prior probabilities
#' (`model_prob` of [ets_prior()], renormalised over the structures tried;
#' equal without it), so the evidence of the average is the log of the
#' probability-weighted mean of the structures' evidences; the log Jacobian of the
#' standardisation and of the Box-Cox transformation, `-n log(scale) +
#' (lambda - 1) sum(log(y))`, moves it from the standardised, transformed
#' series to the data. Multiplying the series by `c` thus lowers it by
#' exactly `n log(c)`, and fits with different `lambda` can be compared. Its
#' `df` counts the smoothing parameters, the initial states and the error
#' variance of the structure with the highest weight, all of which are
#' integrated out (the evidence needs no penalty for them).
#'
#' @param object A [bayes_ets()] fit.
#' @param ... Not used.
#' @return `coef()`: a named numeric vector. `logLik()`: an object of class
#'   `"logLik"` with attributes `df` and `nobs`. `nobs()`: the number of
#'   observations.
#' @examples
#' set.seed(1)
#' fit <- bayes_ets(log(UKgas))
#' coef(fit)
#' logLik(fit)
#' nobs(fit)
#' @export
coef.bayes_ets <- function(object, ...) {
  model <- best_model(object)
  means <- colSums(model$params * model$weights)
  means[intersect(c("alpha", "beta", "gamma", "phi"), names(means))]
}

#' @rdname coef.bayes_ets
#' @export
logLik.bayes_ets <- function(object, ...) {
  evidence <- object$log_evidence
  structure <- best_model(object)$structure
  structure(log_sum_exp(evidence + log_structure_prob(object$prior, names(evidence))) +
              object$log_jacobian,
            df = as.integer(length(structure$parameters) + structure$state_length + 1),
            nobs = length(object$y), class = "logLik")
}

#' @rdname coef.bayes_ets
#' @export
nobs.bayes_ets <- function(object, ...) length(object$y)

best_model <- function(object) object$models[[which.max(object$model_weights)]]

#' Joint sample paths of the future
#'
#' Each path takes a structure and one of its kept draws by their weights,
#' then the error variance `sigma^2` from its inverse-gamma posterior, the
#' final states from their normal posterior given `sigma^2`, and normal
#' errors of variance `sigma^2` that the recursion carries forward. The paths
#' are transformed back under a Box-Cox transformation. At every horizon
#' their distribution is the predictive mixture of [forecast.bayes_ets()], so
#' their quantiles agree with its intervals up to Monte Carlo error; across
#' horizons they carry the dependence that the intervals leave out (of sums,
#' maxima or differences).
#'
#' @param object A [bayes_ets()] fit.
#' @param nsim Number of paths.
#' @param seed `NULL`, or a seed for [set.seed()]: the paths are then
#'   repeatable and the random-number state of the session is left as it was.
#' @param h Number of steps ahead; defaults as in [forecast.bayes_ets()].
#' @param ... Not used.
#' @return A `ts` matrix with one row per horizon and one column per path
#'   (`sim_1`, `sim_2`, ...), with the attribute `seed` as
#'   [stats::simulate()] sets it.
#' @examples
#' set.seed(1)
#' fit <- bayes_ets(log(UKgas), model = "AAA")
#' paths <- simulate(fit, nsim = 1000, seed = 2, h = 8)
#' # The distribution of the total over the next two years.
#' quantile(colSums(paths), c(0.1, 0.5, 0.9))
#' @export
simulate.bayes_ets <- function(object, nsim = 1, seed = NULL, h = NULL, ...) {
  stop_unknown_arguments("simulate", ...)
  nsim <- check_whole_number(nsim, "nsim", min = 1)
  h <- check_whole_number(if (is.null(h)) default_horizon(object) else h, "h", min = 1)
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    rng_state <- get(".Random.seed", envir = globalenv())
  } else {
    session_state <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", session_state, envir = globalenv()))
    set.seed(seed)
    rng_state <- structure(seed, kind = as.list(RNGkind()))
  }
  model_of <- rep(seq_along(object$models),
                  vapply(object$models, function(m) length(m$keep$weight), 0L))
  draw_of <- unlist(lapply(object$models, function(m) seq_along(m$keep$weight)),
                    use.names = FALSE)
  weight <- unlist(Map(function(model, model_weight) model_weight * model$keep$weight,
                       object$models, object$model_weights), use.names = FALSE)
  chosen <- sample.int(length(weight), nsim, replace = TRUE, prob = weight)
  paths <- matrix(0, h, nsim)
  for (i in unique(model_of[chosen])) {
    columns <- which(model_of[chosen] == i)
    paths[, columns] <- simulate_paths(object$models[[i]], draw_of[chosen[columns]],
                                       h, object$df)
  }
  x <- object$x
  paths <- stats::ts(inverse_box_cox(paths * object$unit, object$lambda),
                     start = stats::tsp(x)[2] + 1 / stats::frequency(x),
                     frequency = stats::frequency(x))
  colnames(paths) <- paste0("sim_", seq_len(nsim))
  attr(paths, "seed") <- rng_state
  paths
}

# Paths of one structure on the transformed scale, in units of the fit's
# `unit`, one column per entry of
# `draws`. The final states given sigma^2 have the covariance
# sigma^2 F'F of their factor F, in the units of the series.
simulate_paths <- function(model, draws, h, df) {
  keep <- model$keep
  structure <- model$structure
  n <- length(draws)
  p <- structure$state_length
  sigma <- sqrt(keep$sigma2[draws] * df / stats::rchisq(n, df))
  noise <- matrix(stats::rnorm(p * n), p, n)
  states <- keep$state_mean[, draws, drop = FALSE]
  for (i in seq_len(p)) {
    states <- states + matrix(keep$state_factor[i, , draws], p, n) *
      rep(sigma * noise[i, ], each = p)
  }
  alpha <- keep$alpha[draws]
  beta <- keep$beta[draws]
  phi <- keep$phi[draws]
  gamma <- keep$gamma[draws]
  level <- states[1, ]
  slope <- if (structure$trend) states[2, ] else rep(0, n)
  season <- if (structure$seasonal) states[-seq_len(1L + structure$trend), , drop = FALSE]
  errors <- matrix(stats::rnorm(h * n), h, n) * rep(sigma, each = h)
  paths <- matrix(0, h, n)
  for (step in seq_len(h)) {
    error <- errors[step, ]
    effect <- if (structure$seasonal) season[1, ] else 0
    paths[step, ] <- level + phi * slope + effect + error
    level <- level + phi * slope + alpha * error
    slope <- phi * slope + beta * error
    if (structure$seasonal) {
      season <- rbind(season[-1L, , drop = FALSE], effect + gamma * error)
    }
  }
  paths
}

#' Tidy summaries of a Bayesian exponential-smoothing fit
#'
#' `tidy()`: one row per structure and parameter with the posterior mean
#' (`estimate`), the posterior standard deviation (`std.error`) and, with
#' `conf.int = TRUE`, the central posterior interval, as in
#' [summary.bayes_ets()] (`sigma` on the transformed scale). `glance()`: one
#' row with the structure of the highest weight and its weight, the
#' posterior mean of `sigma` mixed over the structures, the log evidence of
#' [logLik.bayes_ets()], the number of observations, the Box-Cox parameter
#' and every structure's weight (the list column `weights`). `augment()`:
#' the series with its fitted values (`.fitted`), response residuals
#' (`.resid`) and innovation residuals (`.innov`), see
#' [fitted.bayes_ets()].
#'
#' @param x A [bayes_ets()] fit.
#' @param conf.int Add the columns `conf.low` and `conf.high`.
#' @param conf.level Probability of the intervals (a fraction, or in percent).
#' @param ... Not used.
#' @return A data frame.
#' @examples
#' set.seed(1)
#' fit <- bayes_ets(log(UKgas))
#' tidy(fit, conf.int = TRUE)
#' glance(fit)
#' head(augment(fit))
#' @export
tidy.bayes_ets <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  check_flag(conf.int)
  rows <- summary(x, level = conf.level)$parameters
  spread <- unlist(lapply(x$models, posterior_sd, df = x$df, unit = x$unit),
                   use.names = FALSE)
  out <- data.frame(model = rows$model,
                    weight = as.numeric(x$model_weights[rows$model]),
                    term = rows$parameter, estimate = rows$mean,
                    std.error = spread)
  if (conf.int) {
    out$conf.low <- rows$lower
    out$conf.high <- rows$upper
  }
  out
}

# Posterior standard deviations of a structure's smoothing parameters and of
# sigma, in the order of summary.bayes_ets(). sigma^2 given a draw is
# inverse-gamma with shape df / 2 and rate sigma_sum_squares / 2, whose mean
# is rate / (shape - 1). sigma's in the units of the series, `unit` times
# those of the fit's sums of squares.
posterior_sd <- function(model, df, unit) {
  weights <- model$weights
  means <- colSums(model$params * weights)
  variances <- colSums(sweep(model$params, 2, means)^2 * weights)
  sigma_mean <- sigma_summary(model, df, c(0.5, 0.5))[["mean"]]
  sigma2_mean <- sum(weights * model$sigma_sum_squares / (df - 2))
  sqrt(c(variances, max(sigma2_mean - sigma_mean^2, 0) * unit^2))
}

#' @rdname tidy.bayes_ets
#' @export
glance.bayes_ets <- function(x, ...) {
  sigma <- x$unit * sum(x$model_weights * vapply(x$models, function(model) {
    sigma_summary(model, x$df, c(0.5, 0.5))[["mean"]]
  }, 0))
  best <- which.max(x$model_weights)
  out <- data.frame(model = names(x$model_weights)[best],
                    weight = x$model_weights[[best]], sigma = sigma,
                    logLik = as.numeric(logLik(x)), nobs = length(x$y),
                    lambda = if (is.null(x$lambda)) NA_real_ else x$lambda)
  out$weights <- list(x$model_weights)
  out
}

#' @rdname tidy.bayes_ets
#' @export
augment.bayes_ets <- function(x, ...) {
  medians <- one_step_medians(x)
  fitted <- inverse_box_cox(medians, x$lambda)
  data.frame(time = as.numeric(stats::time(x$x)), value = as.numeric(x$x),
             .fitted = fitted, .resid = as.numeric(x$x) - fitted,
             .innov = x$y - medians)
}

#' Plot of a Bayesian exponential-smoothing fit
#'
#' Draws the series with its fitted values (see [fitted.bayes_ets()]) and,
#' below, the posterior densities of the smoothing parameters and of the
#' error standard deviation `sigma` of the structure with the highest
#' weight.
#'
#' @param x A [bayes_ets()] fit.
#' @param main Title of the top panel.
#' @param ... Passed to [graphics::plot()] for the top panel.
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' plot(bayes_ets(log(UKgas)))
#' @export
plot.bayes_ets <- function(x, main = NULL, ...) {
  model <- best_model(x)
  if (is.null(main)) main <- method_label(x)
  names <- colnames(model$params)
  panels <- length(names) + 1L
  old <- graphics::par(mar = c(4, 4, 2, 1))
  on.exit({
    graphics::par(old)
    graphics::layout(1)
  })
  graphics::layout(rbind(rep(1L, panels), 1L + seq_len(panels)), heights = c(3, 2))
  graphics::plot(x$x, main = main, xlab = "", ylab = "", ...)
  graphics::lines(fitted(x), col = "#C0392B")
  graphics::legend("topleft", c("data", "fitted"), col = c("black", "#C0392B"),
                   lty = 1, bty = "n")
  for (name in names) {
    values <- model$params[, name]
    graphics::plot(weighted_density(values, model$weights), main = name,
                   xlab = "", ylab = "")
  }
  sigma <- sigma_density(model, x$df)
  graphics::plot(sigma$x * x$unit, sigma$y / x$unit, type = "l", main = "sigma",
                 xlab = "", ylab = "")
  invisible(x)
}

# Kernel density of weighted draws, with the normal reference bandwidth of
# their weighted spread and effective size, drawn over the central 99.8% of
# their weight and within the range of the draws.
weighted_density <- function(values, weights) {
  center <- sum(weights * values)
  spread <- sqrt(sum(weights * (values - center)^2))
  bw <- 1.06 * max(spread, 1e-8) * effective_size(weights)^(-1 / 5)
  ends <- weighted_quantile(values, weights, c(0.001, 0.999)) + c(-bw, bw)
  stats::density(values, bw = bw, weights = weights,
                 from = max(ends[1], min(values)), to = min(ends[2], max(values)))
}

# Density of sigma: the mixture over the draws of the square roots of their
# inverse-gamma posteriors of sigma^2.
sigma_density <- function(model, df) {
  used <- model$weights > 0
  weights <- model$weights[used]
  rate <- model$sigma_sum_squares[used] / 2
  bounds <- sigma_summary(model, df, c(0.001, 0.999))
  sigma <- seq(bounds[["lower"]], bounds[["upper"]], length.out = 200)
  density <- vapply(sigma, function(s) {
    sum(weights * stats::dgamma(1 / s^2, df / 2, rate = rate)) * 2 / s^3
  }, 0)
  list(x = sigma, y = density)
}
