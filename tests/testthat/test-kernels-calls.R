# Runs `code` with the kernels' lanes capped at `width`. Widths the CPU lacks
# fall back to narrower ones, so on any machine this compares every path it
# has.
with_lanes <- function(width, code) {
  old <- options(quorvial.lane_width = width)
  on.exit(options(old))
  code
}

test_that("every lane width of every batched kernel gives the bits of one lane", {
  set.seed(11)
  y <- as.numeric(AirPassengers)[1:40]
  settings <- list(
    list(trend = FALSE, seasonal = FALSE, damped = FALSE, period = 1L),
    list(trend = TRUE, seasonal = TRUE, damped = TRUE, period = 4L),
    list(trend = FALSE, seasonal = TRUE, damped = FALSE, period = 12L)
  )
  design_case <- function(setting, draws) {
    params <- matrix(runif(4 * draws, 0.05, 0.9), draws, 4)
    function() {
      Quorvial:::build_design_and_c_batch(y, setting$trend, setting$seasonal,
                                          setting$damped, setting$period, params, TRUE)
    }
  }
  # Scores of the fixture's cases whose draws fail in every way the kernel
  # knows, with the console lines they write.
  reference <- readRDS(test_path("fixtures", "kernel-reference.rds"))$marginal_likelihood
  likelihood_case <- function(k) {
    case <- reference[[k]]
    stats <- ml_reference_stats(case)
    function() {
      lines <- utils::capture.output(
        fit <- Quorvial:::marginal_likelihood_rb(stats$XtX, stats$Xty, stats$yty,
                                                 case$prior_mean, case$prior_cov,
                                                 case$prior_df, case$prior_scale,
                                                 length(case$y), TRUE),
        type = "message")
      list(fit = fit, lines = lines)
    }
  }
  # Component counts around the lane widths, and a far component that sends
  # the evaluation to the exact tails.
  quantile_case <- function(components) {
    location <- matrix(rnorm(components * 3, sd = 2), components)
    scale <- matrix(exp(rnorm(components * 3)), components)
    if (components > 8) location[components, 3] <- 1e3
    w <- rexp(components)
    function() {
      Quorvial:::t_mixture_quantiles(w, location, scale, 5, c(0.01, 0.3, 0.5, 0.975), 1e-12)
    }
  }
  cases <- c(
    unlist(lapply(seq_along(settings), function(i) {
      lapply(stats::setNames(c(1, 7, 13), paste0("design, setting ", i, ", draws ", c(1, 7, 13))),
             design_case, setting = settings[[i]])
    }), recursive = FALSE),
    lapply(stats::setNames(c(3, 5, 7), paste("marginal likelihood, case", c(3, 5, 7))),
           likelihood_case),
    lapply(stats::setNames(c(1, 3, 8, 11, 30), paste("quantiles,", c(1, 3, 8, 11, 30), "components")),
           quantile_case)
  )
  for (label in names(cases)) {
    one_lane <- with_lanes(1, cases[[label]]())
    for (width in c(2, 4, 8)) {
      expect_identical(with_lanes(width, cases[[label]]()), one_lane,
                       label = sprintf("%s, %d lanes", label, width))
    }
  }
})

test_that("the wrappers of the kernels name the argument of every bad value before any kernel runs", {
  y <- c(1, 2, 3)
  init <- matrix(0, 2, 2)
  params <- matrix(0.5, 2, 2)
  gas <- as.numeric(log(UKgas))
  seasonal_params <- cbind(alpha = c(0.3, 0.6), gamma = c(0.1, 0.2))
  design <- ets_design(gas, seasonal_params, seasonal = TRUE, period = 4L)
  no_final <- ets_design(gas, seasonal_params, seasonal = TRUE, period = 4L, keep_final = FALSE)
  prior_cov <- diag(5)
  fit <- ets_marginal_likelihood(design, numeric(5), prior_cov, 3, 1, length(gas))
  other_fit <- ets_marginal_likelihood(
    ets_design(gas, seasonal_params[1, , drop = FALSE], seasonal = TRUE, period = 4L),
    numeric(5), prior_cov, 3, 1, length(gas))
  states <- list(mean = matrix(1, 3, 2), R = array(0.1, c(3, 3, 2)))
  filter <- function(...) {
    do.call(ets_filter, utils::modifyList(list(y = y, init_states = init, params = params),
                                          list(...)))
  }
  build <- function(...) {
    do.call(ets_design, utils::modifyList(list(y = y, params = params), list(...)))
  }
  predictive <- function(...) {
    defaults <- list(states = states, draw = c(1, 2), alpha = c(0.3, 0.3),
                     beta = c(0.1, 0.1), phi = c(1, 1), gamma = c(0.2, 0.2),
                     sigma2 = c(1, 1), trend = TRUE, seasonal = TRUE, horizon = 3)
    changes <- list(...)
    do.call(ets_predictive, replace(defaults, names(changes), changes))
  }
  quantiles <- function(...) {
    defaults <- list(p = 0.5, w = c(1, 1), location = c(0, 1), scale = c(1, 2), df = 4)
    changes <- list(...)
    do.call(qtmix, replace(defaults, names(changes), changes))
  }
  cases <- list(
    # ets_filter()
    list(quote(filter(y = letters)), "`y` must be a numeric vector."),
    list(quote(filter(y = factor(1:3))), "`y` must be a numeric vector."),
    list(quote(filter(trend = NA)), "`trend` must be TRUE or FALSE."),
    list(quote(filter(seasonal = c(TRUE, FALSE))), "`seasonal` must be TRUE or FALSE."),
    list(quote(filter(damped = 1)), "`damped` must be TRUE or FALSE."),
    list(quote(filter(residuals = NA)), "`residuals` must be TRUE or FALSE."),
    list(quote(filter(seasonal = TRUE, period = 2.5)),
         "`period` must be a single whole number of at least 1."),
    list(quote(filter(seasonal = TRUE, period = NA)),
         "`period` must be a single whole number of at least 1."),
    list(quote(filter(init_states = c(0, 0))), "`init_states` must be a numeric matrix."),
    list(quote(filter(params = data.frame(alpha = 0.5))), "`params` must be a numeric matrix."),
    list(quote(filter(params = matrix("a", 2, 2))), "`params` must be a numeric matrix."),
    list(quote(filter(init_states = matrix(0, 3, 2))), "`init_states` must have 2 rows, not 3."),
    list(quote(filter(trend = TRUE, damped = TRUE)),
         "`params` must have at least 3 columns, not 2."),
    list(quote(filter(seasonal = TRUE, period = 3L)),
         "`init_states` must have at least 4 columns, not 2."),
    # ets_design()
    list(quote(build(y = "a")), "`y` must be a numeric vector."),
    list(quote(build(y = list(1, 2))), "`y` must be a numeric vector."),
    list(quote(build(params = 0.5)), "`params` must be a numeric matrix."),
    list(quote(build(params = matrix("a"))), "`params` must be a numeric matrix."),
    list(quote(build(trend = NA)), "`trend` must be TRUE or FALSE."),
    list(quote(build(damped = "yes")), "`damped` must be TRUE or FALSE."),
    list(quote(build(keep_final = NA)), "`keep_final` must be TRUE or FALSE."),
    list(quote(build(seasonal = TRUE, period = 0)),
         "`period` must be a single whole number of at least 1."),
    list(quote(build(seasonal = TRUE, period = c(2, 3))),
         "`period` must be a single whole number of at least 1."),
    list(quote(build(trend = TRUE, seasonal = TRUE, period = 2)),
         "`params` must have at least 3 columns, not 2."),
    # ets_marginal_likelihood(), ets_final_states(), ets_final_state_posterior()
    list(quote(ets_marginal_likelihood(design, numeric(4), prior_cov, 3, 1, length(gas))),
         "`prior_mean` must have length 5, not 4."),
    list(quote(ets_marginal_likelihood(design, numeric(5), prior_cov, 0, 1, length(gas))),
         "`prior_df` must be a single finite positive number."),
    list(quote(ets_final_states(no_final, matrix(0, 5, 1), 1)),
         "`design` must be a result of ets_design() with `keep_final = TRUE`."),
    list(quote(ets_final_states(design, matrix(0, 5, 2), c(1, 3))),
         "`draw` must hold whole numbers from 1 to 2."),
    list(quote(ets_final_states(design, matrix(0, 5, 2), 1)), "`draw` must have length 2, not 1."),
    list(quote(ets_final_state_posterior(design, fit["log_marginal_lik"], 1)),
         "`fit` must be a result of ets_marginal_likelihood(posterior = TRUE)."),
    list(quote(ets_final_state_posterior(design, other_fit, 1)),
         "`fit$mu_n` must have 2 columns, not 1."),
    # ets_predictive()
    list(quote(predictive(states = list(mean = states$mean))),
         "`states` must be a result of ets_final_state_posterior()."),
    list(quote(predictive(states = list(mean = states$mean, R = array(0, c(3, 2, 2))))),
         "`states$R` must have dimensions * x 3 x 2, not 3 x 2 x 2."),
    list(quote(predictive(states = list(mean = matrix(1, 2, 2), R = array(0, c(2, 2, 2))))),
         "`states$mean` must have at least 3 rows for this model."),
    list(quote(predictive(draw = c(1, 3))), "`draw` must hold whole numbers from 1 to 2."),
    list(quote(predictive(phi = 1)), "`phi` must have length 2, not 1."),
    list(quote(predictive(horizon = -1)), "`horizon` must be a single whole number of at least 0."),
    # qtmix()
    list(quote(quantiles(w = c(1, -0.5))), "`w` must hold non-negative weights with a positive sum."),
    list(quote(quantiles(scale = c(1, NaN))), "`scale` must be positive."),
    list(quote(quantiles(location = c(0, 1, 2))), "`location` must have 2 rows, not 3."),
    list(quote(quantiles(location = matrix(0, 2, 0), scale = matrix(1, 2, 0))),
         "`location` must have at least one column."),
    list(quote(quantiles(df = 0)), "`df` must be a single finite positive number."),
    list(quote(quantiles(tol = -1)), "`tol` must be finite and zero or positive.")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse1(case[[1]]))
  }
})

test_that("the design and likelihood kernels called in blocks of draws give the numbers of one call", {
  # Blocks of 1 to 7 draws (the block size cut down), against one call of
  # each routine on all 23 draws, with and without the final map and the
  # posterior; a long season, a short one and none.
  set.seed(31)
  y <- 20 + cumsum(rnorm(60))
  settings <- list(
    list(trend = TRUE, seasonal = TRUE, damped = TRUE, period = 24L),
    list(trend = FALSE, seasonal = TRUE, damped = FALSE, period = 4L),
    list(trend = TRUE, seasonal = FALSE, damped = FALSE, period = 1L)
  )
  for (setting in settings) {
    structure <- Quorvial:::settings_structure(setting$trend, setting$seasonal,
                                               setting$damped, setting$period)
    p <- structure$state_length
    params <- matrix(runif(23 * 4, 0.05, 0.6), 23, 4)
    prior_cov <- diag(4, p)
    whole_design <- Quorvial:::build_design_and_c_batch(
      y, setting$trend, setting$seasonal, setting$damped, setting$period, params, TRUE)
    whole_posterior <- Quorvial:::marginal_likelihood_rb(
      whole_design$XtX, whole_design$Xty, as.numeric(whole_design$yty), rep(20, p),
      prior_cov, 3, 5, length(y), TRUE)
    for (per_block in c(1, 3, 7)) {
      with_package_value("block_bytes", 8 * p^2 * per_block, {
        expect_length(Quorvial:::draw_blocks(23, p), ceiling(23 / per_block))
        for (keep_final in c(FALSE, TRUE)) {
          design <- ets_design(y, params, setting$trend, setting$seasonal,
                               setting$damped, setting$period, keep_final)
          expect_identical(design, whole_design[names(design)])
        }
        for (posterior in c(FALSE, TRUE)) {
          scored <- ets_marginal_likelihood(design, rep(20, p), prior_cov, 3, 5,
                                            length(y), posterior)
          expect_identical(scored, whole_posterior[names(scored)])
        }
      })
    }
  }
})
