#' Prior distributions of a Bayesian exponential-smoothing fit
#'
#' Collects the priors that [bayes_ets()] uses. Every argument has a default,
#' so `ets_prior()` alone gives the standard priors and any one of them can be
#' changed on its own.
#'
#' * Smoothing parameters: by default uniform over the region
#'   `0 < alpha < 1`, `0 < beta < alpha`, `0 < gamma < 1 - alpha` and
#'   `phi_range[1] < phi < phi_range[2]` (only the parameters of the model
#'   take part). Under it alpha is Beta(1 + has slope, 1 + has season) and
#'   the positions `beta / alpha`, `gamma / (1 - alpha)` and
#'   `(phi - phi_range[1]) / (phi_range[2] - phi_range[1])` are independent
#'   uniforms. `alpha_shape`, `beta_shape`, `gamma_shape` and `phi_shape`
#'   replace the distribution of alpha or of one of these positions by a
#'   Beta(a, b), the same for every structure. Either way the prior is
#'   restricted to the forecastable (invertible) region, where the weights
#'   the forecasts put on past values die out: no eigenvalue of
#'   `D = F - g w'` (the transition less the gain times the measurement) lies
#'   outside the unit circle. The region above lies inside it for the
#'   structures without a slope gain (`"ANN"`, `"ANA"`, the fixed drifts) or
#'   without a season, and at a period of 4; for `"AAA"` and `"AAdA"` at
#'   longer periods only part of it does (of the default priors' mass, 59%
#'   and 83% at period 12, 7% and 42% at period 168).
#'   The joint prior of the structures and their parameters is restricted,
#'   so a structure keeps the prior probability of its forecastable part:
#'   its evidence is not divided by the prior mass of the region.
#' * Structures: with `model_prob`, the weight of each structure is its prior
#'   probability times its evidence; by default the structures fitted are
#'   equally probable.
#' * Initial states, given the error variance `sigma^2`: independent normals
#'   around a start taken from the data, with variances `level_var`,
#'   `slope_var` and `season_var` in units of `sigma^2`. The start is the
#'   straight line through the means of the first two seasons and the mean
#'   seasonal deviation from it over those seasons (seasonal models); for
#'   models without season, the line fitted to the first ten observations
#'   (with slope) or the mean of the first five (level only). The fixed
#'   drift of `"ADN"` and `"ADA"` is centred on 0 instead, with variance
#'   `slope_var / (n - 1)` for `n` observed values: for a random walk with
#'   drift that is the variance of the mean difference, so the default
#'   `slope_var = 1` halves the drift the data alone give, as the theta
#'   method does, and a drift extrapolated over the horizon does not run
#'   away.
#' * Error variance: inverse-gamma with `sigma_df` degrees of freedom and
#'   prior guess `sigma_guess^2`, that is `sigma^2 ~ sigma_df * sigma_guess^2 /
#'   chi^2(sigma_df)`. By default `sigma_guess` is the standard deviation of
#'   the differences of the series (seasonal differences when the series
#'   supports a seasonal model) over `sqrt(2)`, so it follows the scale of
#'   the data; for a series that a line, or a fixed season on a line, fits
#'   exactly it is `sqrt(.Machine$double.eps)` times the standard deviation
#'   of the series, so that an exact fit gets intervals of nearly no width.
#'
#' Under this vague prior the initial states take `k` of the `n` dimensions
#' of the sum of squares that `sigma^2` is estimated from, `k` being the
#' length of the state vector less one for a season (whose mean is the same
#' as a shift of the level); for the shortest series, two seasons, that is
#' half of them. The posterior of `sigma^2` that the forecasts and
#' [summary.bayes_ets()] use therefore has `n - k` degrees of freedom, plus
#' `sigma_df` when `sigma_guess` is given (a guess taken from the series
#' brings nothing that the data do not), and the scale of the conjugate
#' posterior: its sum of squares over `sigma_df + n` degrees of freedom
#' less `k`. This keeps the intervals of the shortest series at their level.
#'
#' Values given in data units (`initial`, `sigma_guess`) refer to the series
#' after the Box-Cox transformation of [bayes_ets()], when one is used.
#'
#' @param level_var,slope_var,season_var Prior variances of the initial level,
#'   slope and seasonal states, in units of the error variance (the fixed
#'   drift's in units of the error variance over `n - 1`): finite and at
#'   least `.Machine$double.eps`, below which the prior's precision leaves
#'   the data no digit to count in.
#' @param initial `NULL` (start from the data) or a list with any of the
#'   elements `level`, `slope` (numbers) and `season` (a vector of `period`
#'   effects, the first applied to the first observation) that replace the
#'   data-driven start.
#' @param sigma_df Prior degrees of freedom of the error variance, positive.
#' @param sigma_guess `NULL` or a positive number: the prior guess of the
#'   error standard deviation.
#' @param phi_range Range of the prior of the damping parameter, two
#'   increasing numbers in `(0, 1]`.
#' @param alpha_shape,beta_shape,phi_shape,gamma_shape `NULL` (the uniform
#'   region above) or two numbers `c(a, b)` between 0.1 and 1e9: the Beta
#'   shapes of alpha, of `beta / alpha`, of phi's position in `phi_range`
#'   and of `gamma / (1 - alpha)`. Outside that range R's Beta quantiles,
#'   through which the prior is sampled, lose their accuracy.
#' @param model_prob `NULL` (equal prior probabilities) or non-negative
#'   numbers named by model code (`"ANN"`, `"AAN"`, `"AAdN"`, `"ANA"`,
#'   `"AAA"`, `"AAdA"`, `"ADN"`, `"ADA"`): the prior probabilities of the
#'   structures, up to a constant. Structures not named, or of probability
#'   zero, are not fitted.
#' @return An object of class `"ets_prior"`.
#' @seealso [default_prior()] for the priors that [bayes_ets()] uses unless
#'   told otherwise.
#' @examples
#' ets_prior()
#' ets_prior(level_var = 100, phi_range = c(0.9, 0.99))
#' ets_prior(alpha_shape = c(2, 5), phi_range = c(0.5, 1),
#'           model_prob = c(ANN = 1, AAN = 1, AAdN = 2))
#' @export
ets_prior <- function(level_var = 10, slope_var = 1, season_var = 10,
                      initial = NULL, sigma_df = 2, sigma_guess = NULL,
                      phi_range = c(0.8, 0.98), alpha_shape = NULL,
                      beta_shape = NULL, phi_shape = NULL, gamma_shape = NULL,
                      model_prob = NULL) {
  check_prior_variance(level_var)
  check_prior_variance(slope_var)
  check_prior_variance(season_var)
  check_number(sigma_df, positive = TRUE)
  if (!is.null(sigma_guess)) check_number(sigma_guess, positive = TRUE)
  if (!is.numeric(phi_range) || length(phi_range) != 2L || anyNA(phi_range) ||
      !(phi_range[1] > 0 && phi_range[1] < phi_range[2] && phi_range[2] <= 1)) {
    stop_arg("phi_range", "must be two increasing numbers in (0, 1].")
  }
  check_initial(initial)
  shapes <- list(alpha_shape = alpha_shape, beta_shape = beta_shape,
                 phi_shape = phi_shape, gamma_shape = gamma_shape)
  for (name in names(shapes)) {
    check_beta_shape(shapes[[name]], name)
    check_shape_range(shapes[[name]], name)
  }
  check_model_prob(model_prob)
  structure(list(level_var = level_var, slope_var = slope_var,
                 season_var = season_var, initial = initial,
                 sigma_df = sigma_df, sigma_guess = sigma_guess,
                 phi_range = as.numeric(phi_range),
                 alpha_shape = alpha_shape, beta_shape = beta_shape,
                 phi_shape = phi_shape, gamma_shape = gamma_shape,
                 model_prob = if (!is.null(model_prob)) {
                   model_prob[ets_structures$code[ets_structures$code %in% names(model_prob)]]
                 }),
            class = "ets_prior")
}

# Prior variances of the initial states, in units of the error variance of
# the standardised series, whose data add about one to the precision of
# every state: below epsilon the prior's precision, beyond 1 / epsilon,
# leaves them no digit, and the posterior's factor is singular in double
# precision.
prior_variance_floor <- .Machine$double.eps

check_prior_variance <- function(x, arg = deparse(substitute(x))) {
  check_number(x, arg, positive = TRUE)
  if (x < prior_variance_floor) {
    stop_arg(arg, sprintf(paste("= %g is too small: the prior's precision would leave",
                                "the data no digit; the smallest variance that works",
                                "is %.3g."), x, prior_variance_floor))
  }
  invisible(x)
}

# Beta shapes within which R's Beta quantiles and densities, through which
# the prior stage is drawn and weighted, stay accurate at every Halton point.
beta_shape_range <- c(0.1, 1e9)

check_shape_range <- function(shape, arg) {
  if (is.null(shape) || all(shape >= beta_shape_range[1] & shape <= beta_shape_range[2])) {
    return(invisible(shape))
  }
  stop_arg(arg, sprintf("= c(%g, %g) is out of range: Beta shapes between %g and %g work.",
                        shape[1], shape[2], beta_shape_range[1], beta_shape_range[2]))
}

# The Beta shapes a prior gives, named by parameter (alpha, beta, phi,
# gamma), those left uniform absent.
prior_shapes <- function(prior) {
  shapes <- list(alpha = prior$alpha_shape, beta = prior$beta_shape,
                 phi = prior$phi_shape, gamma = prior$gamma_shape)
  lapply(shapes[!vapply(shapes, is.null, NA)], as.numeric)
}

# `prior` with some settings replaced (NULL ones included), checked again by
# ets_prior().
update_prior <- function(prior, ...) {
  settings <- unclass(prior)[names(formals(ets_prior))]
  changes <- list(...)
  settings[names(changes)] <- changes
  do.call(ets_prior, settings)
}

#' The default prior of bayes_ets()
#'
#' The prior that [bayes_ets()] uses when none is given: for yearly,
#' quarterly and monthly series (seasonal period 1, 4 and 12) the Beta
#' shapes of the smoothing parameters and the structures' probabilities
#' learned by [bayes_ets_many()]`(pool = TRUE)` from the training parts of
#' the M1 and tourism (Tcomp) competition series of that frequency, and for
#' other periods the shapes learned from all of them together with equally
#' probable structures (the script bench/learn-priors.R in the package
#' sources). All take the Guerrero transformation (`lambda = "auto"`) as
#' learned and `phi_range = c(0.5, 1)`. The fixed-drift structures `"ADN"`
#' and `"ADA"` take the probabilities of `"AAN"` and `"AAA"` where the
#' learned ones hold none for them. `ets_prior()` is the flat prior without
#' learned shapes.
#'
#' @param period Seasonal period of the series, or one of `"yearly"`,
#'   `"quarterly"`, `"monthly"`, `"other"`.
#' @return An [ets_prior()] object.
#' @examples
#' default_prior(12)
#' @export
default_prior <- function(period = 1) {
  groups <- names(shipped_priors)
  named <- is.character(period) && length(period) == 1L && period %in% groups
  if (!named && (!is.numeric(period) || length(period) != 1L || !is.finite(period) ||
                 period != round(period) || period < 1)) {
    stop_arg("period", sprintf("must be a single whole number of at least 1 or one of %s.",
                               paste0("\"", groups, "\"", collapse = ", ")))
  }
  group <- if (named) period else frequency_group(period)
  if (is.null(default_priors[[group]])) {
    default_priors[[group]] <- with_drift_probability(shipped_priors[[group]])
  }
  default_priors[[group]]
}

# default_prior() of each frequency group, made once per session: checking a
# prior again costs as much as a tenth of a short series' fit.
default_priors <- new.env(parent = emptyenv())

# A prior whose structure probabilities leave out the fixed-drift structures
# gives each the probability of the free slope with the same season, so that
# they are fitted, by "auto" or by name, under priors learned without them.
with_drift_probability <- function(prior) {
  probs <- prior$model_prob
  if (is.null(probs)) return(prior)
  free_slope <- c(ADN = "AAN", ADA = "AAA")
  missing <- setdiff(names(free_slope)[free_slope %in% names(probs)], names(probs))
  if (length(missing) == 0L) return(prior)
  update_prior(prior, model_prob = c(probs, stats::setNames(probs[free_slope[missing]], missing)))
}

# Data-driven initial state vector (seasonal block in next-use order: slot k
# is the effect applied to observation k + 1). Missing values take no part:
# the seasonal start uses the observed values of the first two seasons (an
# effect seen in one season only takes that one, an effect seen in neither is
# 0), the others the first observed values at their own times.
initial_start <- function(y, trend, seasonal, period) {
  observed <- which(!is.na(y))
  if (seasonal) {
    m <- period
    first <- y[seq_len(2L * m)]
    slope <- if (trend) (mean(first[m + seq_len(m)], na.rm = TRUE) -
                           mean(first[seq_len(m)], na.rm = TRUE)) / m else 0
    if (is.nan(slope)) slope <- 0
    time <- seq_len(2L * m)
    line <- mean(first, na.rm = TRUE) + slope * (time - (2 * m + 1) / 2)
    deviation <- first - line
    early <- deviation[seq_len(m)]
    late <- deviation[m + seq_len(m)]
    season <- (early + late) / 2
    season[is.na(early)] <- late[is.na(early)]
    season[is.na(late)] <- early[is.na(late)]
    season[is.na(season)] <- 0
    level <- mean(first, na.rm = TRUE) - slope * (2 * m + 1) / 2
    return(c(level, if (trend) slope, season - mean(season)))
  }
  if (trend) {
    time <- observed[seq_len(min(length(observed), 10L))]
    coef <- stats::coef(stats::lm.fit(cbind(1, time), y[time]))
    return(c(coef[[1]], coef[[2]]))
  }
  mean(y[observed[seq_len(min(length(observed), 5L))]])
}

# Prior guess of the error standard deviation, in the units of `y`, from the
# differences between observed values. Equal differences mean that a line,
# or a season on a line, fits the series exactly: then the guess is the
# smallest one kept, sqrt(epsilon) times the spread of the series, so that an
# exact fit gets intervals of nearly no width.
sigma_start <- function(y, lag) {
  lag <- if (length(y) > lag + 1L) lag else 1L
  guess <- stats::sd(diff(y, lag = lag), na.rm = TRUE) / sqrt(2)
  if (!is.finite(guess)) guess <- stats::sd(y, na.rm = TRUE)
  max(guess, sqrt(.Machine$double.eps) * stats::sd(y, na.rm = TRUE))
}

# Directions of the initial states that the data determine: every state, less
# one in seasonal models, where shifting all seasonal effects is the same as
# shifting the level. Under a prior as vague as the default, the states take
# as many of the n dimensions of the sum of squares that sigma^2 is estimated
# from; for the shortest series, n = 2m, that is about half of them.
fitted_state_dims <- function(structure) {
  structure$state_length - structure$seasonal
}

# Prior of the initial states and error variance of one model, for the
# standardised series `y_std = (y - center) / data_scale`: the initial states'
# mean and covariance (in units of sigma^2), and the inverse-gamma prior of
# sigma^2 as degrees of freedom and prior sum of squares.
# `start`, `guess` and `shapes` (the initial states' data-driven start, the
# guess of sigma and the Beta shapes of the smoothing parameters) are what
# structure_priors() shares between the structures of a fit.
model_prior <- function(prior, y_std, structure, center, data_scale, sigma_lag,
                        start = initial_start(y_std, structure$trend, structure$seasonal,
                                              structure$period),
                        guess = sigma_guess(prior, y_std, sigma_lag, data_scale),
                        shapes = prior_shapes(prior)) {
  trend <- structure$trend
  seasonal <- structure$seasonal
  period <- structure$period
  mean0 <- start
  given <- prior$initial
  if (!is.null(given$level)) mean0[1] <- (given$level - center) / data_scale
  if (trend && !is.null(given$slope)) mean0[2] <- given$slope / data_scale
  if (seasonal && !is.null(given$season)) {
    if (length(given$season) != period) {
      stop_arg("initial$season", sprintf("must hold %d effects, one per season.", period))
    }
    mean0[1L + trend + seq_len(period)] <- given$season / data_scale
  }
  slope_var <- prior$slope_var
  if (structure$drift) {
    # A drift is shrunk towards none: its prior, as informative as the mean
    # difference of a random walk, halves what the data alone give.
    if (is.null(given$slope)) mean0[2] <- 0
    slope_var <- slope_var / (sum(!is.na(y_std)) - 1)
  }
  variances <- c(prior$level_var, if (trend) slope_var,
                 if (seasonal) rep(prior$season_var, period))
  list(mean = mean0, cov = diag(variances, nrow = length(variances)),
       df = prior$sigma_df, sigma_sum_squares = prior$sigma_df * guess^2,
       phi_range = prior$phi_range, shapes = shapes)
}

# The prior guess of sigma for the standardised series: the prior's own, else
# one from the series (sigma_start()).
sigma_guess <- function(prior, y_std, sigma_lag, data_scale) {
  if (is.null(prior$sigma_guess)) sigma_start(y_std, sigma_lag)
  else check_sigma_guess(prior$sigma_guess, data_scale) / data_scale
}

# model_prior() of each of `structures` (of one period), with what they share
# computed once: the guess of sigma, the prior's shapes, and the start of the
# initial states of the structures with the same slope and season.
structure_priors <- function(prior, y_std, structures, center, data_scale, sigma_lag) {
  guess <- sigma_guess(prior, y_std, sigma_lag, data_scale)
  shapes <- prior_shapes(prior)
  starts <- list()
  lapply(structures, function(structure) {
    key <- paste(structure$trend, structure$seasonal)
    if (is.null(starts[[key]])) {
      starts[[key]] <<- initial_start(y_std, structure$trend, structure$seasonal,
                                      structure$period)
    }
    model_prior(prior, y_std, structure, center, data_scale, sigma_lag,
                start = starts[[key]], guess = guess, shapes = shapes)
  })
}
