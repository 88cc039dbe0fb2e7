# Joint sample paths of the future from a fit.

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
#' @param future `TRUE`, as `forecast::simulate.ets()` takes it: the paths
#'   start at the end of the data. Paths over the data's own span
#'   (`future = FALSE`) are not offered.
#' @param ... Not used.
#' @param xreg The future values of the fit's regressors, as
#'   [forecast.bayes_ets()] takes them; the paths carry the uncertainty of
#'   their coefficients.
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
simulate.bayes_ets <- function(object, nsim = 1, seed = NULL, h = NULL, future = TRUE, ...,
                               xreg = NULL) {
  stop_unknown_arguments("simulate", ...)
  check_flag(future)
  if (!future) {
    stop_arg("future", paste("= FALSE, paths over the span of the data, is not offered:",
                             "the paths start at the end of the data (future = TRUE)."))
  }
  nsim <- check_whole_number(nsim, "nsim", min = 1)
  h <- regression_horizon(object, h, xreg)
  h <- check_whole_number(if (is.null(h)) fit_horizon(object) else h, "h", min = 1)
  object <- with_future_regression(object, h, xreg)
  # The paths and their transformed copies, and a name per path (a string
  # costs about as much as eight doubles).
  check_result_size(c(rep(as.numeric(h) * nsim, 4), 8 * nsim), c("nsim", "h"), native = FALSE)
  stream <- seed_stream(seed)
  if (!is.null(seed)) on.exit(stream$restore())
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
    # Paths in blocks, so that the working storage of the states and errors
    # stays bounded however many paths are asked for.
    size <- max(1, floor(simulation_block_doubles /
                           (object$models[[i]]$structure$state_length + 2 * h)))
    for (rows in consecutive_blocks(length(columns), size)) {
      block <- columns[rows]
      paths[, block] <- simulate_paths(object$models[[i]], draw_of[chosen[block]],
                                       h, object$df, object$future_regression)
    }
  }
  x <- object$x
  paths <- stats::ts(inverse_box_cox(paths * object$unit, object$lambda),
                     start = stats::tsp(x)[2] + 1 / stats::frequency(x),
                     frequency = stats::frequency(x))
  colnames(paths) <- paste0("sim_", seq_len(nsim))
  attr(paths, "seed") <- stream$state
  paths
}

# The random stream of a simulation, as stats::simulate() sets it: `state`
# is the generator's state at the start (the seed with its kind when `seed`
# is given, after set.seed(seed)); `restore()` puts back the session's
# stream that a given seed replaced.
seed_stream <- function(seed) {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  session_state <- get(".Random.seed", envir = globalenv())
  if (is.null(seed)) return(list(state = session_state, restore = function() NULL))
  set.seed(seed)
  list(state = structure(seed, kind = as.list(RNGkind())),
       restore = function() assign(".Random.seed", session_state, envir = globalenv()))
}

# Doubles of working storage per block of paths: blocks only split
# simulations of millions of values.
simulation_block_doubles <- 2^24

# Paths of one structure on the transformed scale, in units of the fit's
# `unit`, one column per entry of `draws`: sigma^2 from its inverse-gamma
# posterior, the final states given sigma^2 from their normal posterior
# (covariance sigma^2 F'F of their factor F), then normal errors through the
# recursion.
simulate_paths <- function(model, draws, h, df, future = NULL) {
  keep <- model$keep
  structure <- model$structure
  n <- length(draws)
  # The states, and the regressors' coefficients after them.
  p <- nrow(keep$state_mean)
  sigma <- sqrt(keep$sigma2[draws] * df / stats::rchisq(n, df))
  noise <- matrix(stats::rnorm(p * n), p, n)
  states <- keep$state_mean[, draws, drop = FALSE]
  for (i in seq_len(p)) {
    states <- states + matrix(keep$state_factor[i, , draws], p, n) *
      rep(sigma * noise[i, ], each = p)
  }
  errors <- matrix(stats::rnorm(h * n), h, n) * rep(sigma, each = h)
  space <- state_space(structure, kept_params(keep, draws, structure))
  if (is.null(future)) return(simulate_states(space, states, errors))
  regression_paths(space, states, errors, future)
}
