# One call per native routine, used alike by the exported wrappers (which
# check their arguments first) and by the fitting and forecasting pipeline.
# Each applies the conventions of its routine in this one place: the period
# is passed only with a season, results that would pass the native element
# limit or the memory left are refused first (naming `args`, the arguments
# that set the size), and the filter takes its initial seasonal block
# newest-first where every other state vector is in next-use order.
# `structure` is a list as model_structure() returns it.

kernel_filter <- function(y, structure, init_states, params, residuals,
                          args = c("y", "params")) {
  # In double precision: the products may pass the largest integer.
  draws <- as.numeric(nrow(params))
  n <- as.numeric(length(y))
  # The filter holds the level, slope and seasonal histories of every draw.
  check_result_size(c(draws, draws * structure$state_length, if (residuals) draws * n),
                    args, working = draws * c(n + 1, if (structure$trend) n + 1,
                                              if (structure$seasonal) n + structure$period))
  ets_residuals(as.numeric(y), structure$trend, structure$seasonal, structure$damped,
                kernel_period(structure$seasonal, structure$period), init_states,
                kernel_params(params, structure), residuals)
}

# Initial states (one row per draw) with the seasonal block turned from
# next-use order to the newest-first order the filter takes.
newest_first <- function(init_states, structure) {
  if (!structure$seasonal) return(init_states)
  season <- 1L + structure$trend + seq_len(structure$period)
  init_states[, season] <- init_states[, rev(season), drop = FALSE]
  init_states
}

kernel_design <- function(y, structure, params, keep_final,
                          args = c(if (structure$seasonal) "period", "params")) {
  p <- structure$state_length
  draws <- as.numeric(nrow(params))
  # The builder writes its results straight into R's arrays; each block's
  # working storage is that of its own draws, and blocks joined hold the
  # results twice until the join is done.
  check_result_size(design_result_elements(p, draws, keep_final), args,
                    working = design_working_elements(
                      length(y), p, min(draws, block_draws(p)), keep_final,
                      if (structure$seasonal) structure$period else 0),
                    copied = draws > block_draws(p))
  y <- as.numeric(y)
  period <- kernel_period(structure$seasonal, structure$period)
  params <- kernel_params(params, structure)
  in_draw_blocks(nrow(params), p, function(rows) {
    whole <- length(rows) == nrow(params)
    build_design_and_c_batch(y, structure$trend, structure$seasonal, structure$damped,
                             period, if (whole) params else params[rows, , drop = FALSE],
                             keep_final)
  })
}

# Memory and time of the kernels: at most this many bytes in one p x p x
# draws array of a block of draws and about this many seconds in one call.
block_bytes <- 8 * 2^20
block_seconds <- 0.5

# Draws per call of a kernel whose results hold a p x p array per draw
# (`p` the state length), so that one call's arrays stay within
# `block_bytes`.
block_draws <- function(p) {
  max(1, floor(block_bytes / (8 * p^2)))
}

# Row blocks of `n` draws of state length `p`, each within block_draws(p);
# given the series' length `n_obs`, also small enough that the kernels spend
# at most about `block_seconds` on a block: R sees an interrupt between the
# calls, and a fit's progress moves on.
draw_blocks <- function(n, p, n_obs = NULL) {
  size <- block_draws(p)
  if (!is.null(n_obs)) size <- max(1, min(size, floor(block_seconds / draw_seconds(n_obs, p))))
  consecutive_blocks(n, size)
}

# The indices 1 to `n` in consecutive blocks of `size` (the last one
# shorter), none for `n` zero. Short series take one block, returned at once:
# split() by a factor would cost more than their kernels.
consecutive_blocks <- function(n, size) {
  if (n <= size) return(if (n > 0) list(seq_len(n)) else list())
  starts <- seq.int(1, n, by = size)
  lapply(starts, function(start) start:min(n, start + size - 1))
}

# `call(rows)` on blocks of the draws 1 to `draws` (draw_blocks()), its
# results joined. Each result is a list of arrays and matrices whose last
# dimension is the draw (or whose rows are, in a D x 1 matrix), so their
# values laid end to end, block after block, are those of one call on all
# the draws. The arrays of each call stay a few megabytes, which the
# allocator reuses from call to call instead of faulting in fresh pages, and
# R sees an interrupt between calls (the routines do not poll).
in_draw_blocks <- function(draws, p, call, blocks = draw_blocks(draws, p)) {
  if (length(blocks) <= 1L) return(call(seq_len(draws)))
  parts <- lapply(blocks, call)
  joined <- lapply(names(parts[[1]]), function(key) {
    dims <- dim(parts[[1]][[key]])
    # A one-column matrix with a row per draw of the first block holds the
    # draws in its rows (a first block of one draw has p above a thousand,
    # so a p x 1 matrix is not mistaken for one).
    draw_rows <- length(dims) == 2L && dims[2] == 1L && dims[1] == length(blocks[[1]])
    dims[if (draw_rows) 1L else length(dims)] <- draws
    array(unlist(lapply(parts, `[[`, key), use.names = FALSE), dims)
  })
  names(joined) <- names(parts[[1]])
  joined
}

# Elements of the design's results: "XtX", "Xty", "yty" and, with
# `keep_final`, "final_coef" and "final_const".
design_result_elements <- function(p, draws, keep_final) {
  c(c(p^2, p) * draws, draws, if (keep_final) c(p^2, p) * draws)
}

kernel_marginal_likelihood <- function(design, prior_mean, prior_cov, prior_df,
                                       sigma_sum_squares, n, posterior,
                                       args = "design") {
  p <- dim(design$XtX)[1]
  draws <- as.numeric(dim(design$XtX)[3])
  check_result_size(c(draws, if (posterior) c(p^2, p) * draws, draws), args,
                    working = likelihood_working_elements(p, min(draws, block_draws(p))),
                    copied = draws > block_draws(p))
  yty <- as.numeric(design$yty)
  prior_mean <- as.numeric(prior_mean)
  n <- as.integer(n)
  in_draw_blocks(length(yty), p, function(rows) {
    whole <- length(rows) == length(yty)
    marginal_likelihood_rb(if (whole) design$XtX else design$XtX[, , rows, drop = FALSE],
                           if (whole) design$Xty else design$Xty[, rows, drop = FALSE],
                           yty[rows], prior_mean, prior_cov, prior_df,
                           sigma_sum_squares, n, posterior)
  })
}

kernel_final_states <- function(design, init_samples, draw, args = "draw") {
  check_result_size(nrow(init_samples) * length(draw), args)
  final_states_rb(design$final_coef, design$final_const, init_samples, draw)
}

kernel_final_state_posterior <- function(design, posterior, draw, args = "draw") {
  p <- dim(design$final_coef)[1]
  check_result_size(c(p, p^2) * length(draw), args)
  final_states_posterior_rb(design$final_coef, design$final_const, posterior$mu_n,
                            posterior$Rn, draw)
}

# `smoothing`: the vectors alpha, beta, phi, gamma and sigma2 aligned with
# `draw`.
kernel_t_components <- function(state_mean, state_factor, draw, smoothing, trend,
                                seasonal, horizon, args = c("draw", "horizon")) {
  check_result_size(c(1, 1) * length(draw) * as.numeric(horizon), args)
  ets_t_components(state_mean, state_factor, draw, smoothing$alpha, smoothing$beta,
                   smoothing$phi, smoothing$gamma, smoothing$sigma2, trend, seasonal,
                   as.integer(horizon))
}

# Each mixture is solved on its locations less their weighted mean, which is
# added back after. The search stops at `tol` times the mixture's scale and
# starts from a bracket made of the component quantiles: with locations so
# large that the spacing of doubles there passes the spread of those
# quantiles, the bracket collapses to one double and the search returns its
# starting point, the weighted mean of the component quantiles with the
# rounding of each addition. Centred, the quantiles keep their spread and
# lose only the rounding of adding the centre back.
kernel_mixture_quantiles <- function(w, location, scale, df, p, tol,
                                     args = c("location", "p")) {
  check_result_size(as.numeric(ncol(location)) * length(p), args)
  centre <- colSums(location * (w / sum(w)))
  quantiles <- t_mixture_quantiles(as.numeric(w),
                                   location - rep(centre, each = nrow(location)),
                                   scale, df, as.numeric(p), tol)
  quantiles + rep(centre, length(p))
}
