test_that("importance sampling matches a dense grid over the smoothing parameters", {
  set.seed(8)
  y <- simulate_ets(60, alpha = 0.5, beta = 0.1, slope = 0.2)
  fit <- bayes_ets(y, model = "AAN", lambda = NULL, prior = ets_prior())
  # The same integrand on a midpoint grid in (alpha, beta / alpha), where the
  # uniform prior on 0 < beta < alpha < 1 has density 2 alpha.
  grid <- (seq_len(150) - 0.5) / 150
  alpha <- rep(grid, each = length(grid))
  beta <- alpha * rep(grid, length(grid))
  y_std <- (y - mean(y)) / stats::sd(y)
  structure <- Quorvial:::model_structure("AAN", 1L)
  prior <- Quorvial:::model_prior(ets_prior(), y_std, structure, 0, 1, 1L)
  design <- ets_design(y_std, cbind(alpha, beta), trend = TRUE, keep_final = FALSE)
  log_lik <- ets_marginal_likelihood(design, prior$mean, prior$cov, prior$df,
                                     prior$sigma_sum_squares, length(y), posterior = FALSE)
  log_lik <- as.numeric(log_lik$log_marginal_lik)
  log_mass <- log_lik + log(2 * alpha)
  mass <- exp(log_mass - max(log_mass))
  evidence <- max(log_mass) + log(mean(mass))
  expect_equal(fit$log_evidence[["AAN"]], evidence, tolerance = 0.02 / abs(evidence))
  draws <- fit$models$AAN
  for (name in c("alpha", "beta")) {
    grid_mean <- sum(mass * get(name)) / sum(mass)
    grid_sd <- sqrt(sum(mass * (get(name) - grid_mean)^2) / sum(mass))
    expect_lt(abs(sum(draws$weights * draws$params[, name]) - grid_mean),
              0.1 * grid_sd, label = name)
  }
})

test_that("the stages reach the effective sample size and evidence precision a long series needs", {
  set.seed(10)
  y <- stats::ts(simulate_ets(720, alpha = 0.3, beta = 0.05, gamma = 0.2,
                              slope = 0.1, season = sin(1:12)), frequency = 12)
  # The flat prior: the stopping rule, not the shipped table, is under test.
  fit <- bayes_ets(y, model = c("AAA", "AAdA", "AAdN"), lambda = NULL, prior = ets_prior())
  targets <- Quorvial:::stage_targets(720, Quorvial:::sampler_defaults)
  # 720 observations: 200 / 720 of the effective draws of a series of 200
  # observations, and of the draws per stage; a prior stage widened for the
  # mode search takes the full 256.
  expect_equal(unlist(targets), c(ess = 200 * 200 / 720, prior_draws = 72, stage_draws = 143,
                                  full_prior_draws = 256))
  # The seasonal structures stop on both targets; the non-seasonal one is
  # hundreds of nats behind and stops after its prior stage.
  for (code in c("AAA", "AAdA")) {
    model <- fit$models[[code]]
    expect_gte(model$ess, targets$ess)
    expect_lte(sqrt(1 / model$ess - 1 / model$n_draws), Quorvial:::max_evidence_se)
  }
  expect_lt(fit$log_evidence[["AAdN"]], max(fit$log_evidence) - 100)
  expect_false("AAdN" %in% names(fit$models))
})

test_that("scoring in blocks gives the scores of one pass over all draws", {
  set.seed(23)
  y <- simulate_ets(60, alpha = 0.3, gamma = 0.2, season = sin(1:12))
  y_std <- (y - mean(y)) / stats::sd(y)
  structure <- Quorvial:::model_structure("ANA", 12L)
  prior <- Quorvial:::model_prior(ets_prior(), y_std, structure, 0, 1, 12L)
  params <- random_params(50, FALSE, TRUE, FALSE)
  whole <- Quorvial:::score_draws(y_std, structure, params, prior, maps = TRUE)
  # Blocks of three draws.
  blocks <- with_package_value("block_bytes", 3 * 8 * structure$state_length^2,
                               Quorvial:::score_draws(y_std, structure, params, prior,
                                                      maps = FALSE))
  one_pass <- Quorvial:::score_draws(y_std, structure, params, prior, maps = FALSE)
  expect_identical(blocks, one_pass)
  expect_identical(blocks$log_lik, whole$log_lik)
  # Without the maps the posterior scales come from two sets of scores, the
  # kernel's own to rounding.
  expect_equal(blocks$sigma_sum_squares, whole$sigma_sum_squares, tolerance = 1e-12)
  expect_null(blocks$Rn)
})

test_that("posterior scales from two sets of scores are those of the conjugate update", {
  set.seed(41)
  y <- simulate_ets(80, alpha = 0.3, beta = 0.05, slope = 0.1, gamma = 0.2, season = sin(1:12))
  y_std <- (y - mean(y)) / stats::sd(y)
  cases <- list(list(code = "ANN", period = 1L), list(code = "AAdN", period = 1L),
                list(code = "ANA", period = 12L), list(code = "AAdA", period = 4L))
  for (case in cases) {
    structure <- Quorvial:::model_structure(case$code, case$period)
    prior <- Quorvial:::model_prior(ets_prior(), y_std, structure, 0, 1, case$period)
    params <- random_params(30, structure$trend, structure$seasonal, structure$damped)
    # A draw the kernels cannot score: -Inf, and an infinite scale.
    params[30, "alpha"] <- NaN
    scores <- Quorvial:::kernel_posterior(y_std, structure, params, prior, maps = FALSE)
    design <- ets_design(y_std, params, structure$trend, structure$seasonal,
                         structure$damped, case$period, keep_final = FALSE)
    # b + S_d with S_d = q_d - r_d' P_d^-1 r_d, in plain R.
    precision <- solve(prior$cov)
    by_hand <- vapply(seq_len(29), function(d) {
      gram <- design$XtX[, , d]
      cross <- design$Xty[, d]
      residual <- design$yty[d] - 2 * sum(prior$mean * cross) +
        sum(prior$mean * (gram %*% prior$mean))
      correction <- cross - gram %*% prior$mean
      prior$sigma_sum_squares + residual -
        sum(correction * solve(precision + gram, correction))
    }, 0)
    kernel <- Quorvial:::kernel_posterior(y_std, structure, params, prior, maps = TRUE)
    expect_equal(scores$sigma_sum_squares[1:29], by_hand, tolerance = 1e-8, label = case$code)
    expect_equal(scores$sigma_sum_squares, kernel$sigma_sum_squares, tolerance = 1e-12,
                 label = case$code)
    expect_identical(scores$log_lik, kernel$log_lik, label = case$code)
    expect_identical(scores$sigma_sum_squares[30], Inf, label = case$code)
  }
})

test_that("prior draws and density follow the Beta shapes of the positions", {
  structure <- Quorvial:::model_structure("AAdA", 4L)
  shapes <- list(alpha = c(3, 5), beta = c(0.7, 4), phi = c(6, 1.5), gamma = c(2, 9))
  unit <- Quorvial:::halton_sequence(4096, 4)
  z <- Quorvial:::prior_draws_z(unit, structure, shapes)
  position <- stats::plogis(z)
  for (j in 1:4) {
    name <- structure$parameters[j]
    expect_equal(position[, j], stats::qbeta(unit[, j], shapes[[name]][1], shapes[[name]][2]),
                 tolerance = 1e-12, label = name)
  }
  # The density on the z scale: Beta densities of the positions times the
  # derivative of the logistic.
  expected <- rowSums(vapply(1:4, function(j) {
    shape <- shapes[[structure$parameters[j]]]
    stats::dbeta(position[, j], shape[1], shape[2], log = TRUE) +
      log(position[, j] * (1 - position[, j]))
  }, numeric(nrow(z))))
  expect_equal(Quorvial:::log_prior_z(z, structure, shapes), expected, tolerance = 1e-10)
  # Without shapes alpha keeps the region's Beta(1 + slope, 1 + season) and
  # the other positions stay uniform; a one-dimensional density integrates to one.
  ann <- Quorvial:::model_structure("ANN", 1L)
  for (given in list(NULL, list(alpha = c(40, 1.5)))) {
    density <- function(z) exp(Quorvial:::log_prior_z(matrix(z), ann, given))
    expect_equal(stats::integrate(density, -60, 60, subdivisions = 1000L)$value, 1,
                 tolerance = 1e-6)
  }
  flat <- stats::plogis(Quorvial:::prior_draws_z(unit, structure))
  expect_equal(flat[, 1], stats::qbeta(unit[, 1], 2, 2), tolerance = 1e-12)
  expect_equal(flat[, 2:4], unit[, 2:4])
  # Every structure takes a parameter's position from the same column: the
  # seasonal level model's gamma from the fourth.
  ana <- Quorvial:::prior_draws_z(unit, Quorvial:::model_structure("ANA", 4L), shapes)
  expect_identical(ana, z[, c(1, 4)])
  # The session's table of a prior stage holds these draws, densities and
  # parameters.
  model_prior <- list(shapes = shapes, phi_range = c(0.8, 0.98))
  table <- Quorvial:::prior_stage_table(structure, model_prior, 4096)
  expect_identical(table$z, z)
  expect_identical(table$log_prior, Quorvial:::log_prior_z(z, structure, shapes))
  expect_identical(table$params, Quorvial:::z_to_params(z, structure, c(0.8, 0.98)))
  # A window of its points, with the prior the draws are weighted by: -Inf
  # outside the forecastable region, whether or not an earlier window tested
  # some of the points.
  for (rows in list(101:356, 1:512, 4000:4096)) {
    points <- Quorvial:::prior_stage_points(structure, model_prior, 4096, rows)
    expect_identical(points[c("z", "log_prior", "params")],
                     list(z = z[rows, ], log_prior = table$log_prior[rows],
                          params = table$params[rows, ]))
    inside <- Quorvial:::forecastable(table$params[rows, ], structure)
    expect_identical(points$log_target_prior, ifelse(inside, table$log_prior[rows], -Inf))
  }
})

test_that("positions invert the map from the z scale to the parameters", {
  structure <- Quorvial:::model_structure("AAdA", 4L)
  z <- matrix(stats::qlogis(c(0.3, 0.6, 0.25, 0.9)), 1)
  params <- Quorvial:::z_to_params(z, structure, c(0.5, 1))
  expect_equal(as.numeric(Quorvial:::params_to_positions(params, c(0.5, 1))),
               c(0.3, 0.6, 0.25, 0.9))
})

test_that("a structure draws only while it needs to", {
  set.seed(33)
  # 12 values of a random walk: the prior's 256 draws already carry 200
  # effective ones for the level model, which stops after its prior stage.
  y <- cumsum(stats::rnorm(12))
  fit <- bayes_ets(y, model = "ANN", lambda = NULL, prior = ets_prior())
  expect_identical(fit$models$ANN$n_stages, 1L)
  expect_gte(fit$models$ANN$ess, 200)
  # A fit that would take the kernels hours is refused before it starts.
  expect_error(bayes_ets(stats::ts(stats::rnorm(6000), frequency = 2500)),
               "the seasonal period 2500 (`period`, or the frequency of `y` when no `period` is given) would take about",
               fixed = TRUE)
})

test_that("a prior stage a little short goes on along its sequence, a poor one to a proposal", {
  # Drifting random walks of 28 values: the damped slope's 256 prior draws of
  # the third fall a little short of 200 effective ones at a good
  # efficiency, those of the seventh at a poor one.
  set.seed(42)
  series <- lapply(1:7, function(i) 50 + cumsum(stats::rnorm(28, 0.5)))
  set.seed(3)
  model <- bayes_ets(series[[3]], model = "AAdN", lambda = NULL)$models$AAdN
  expect_identical(model$n_stages, 1L)
  expect_gt(model$n_draws, 256L)
  expect_gte(model$ess, 200)
  # Every draw, the extension's too, is weighted as a draw of the prior: by
  # its likelihood alone.
  drawn <- model$weights > 0
  expect_equal(model$weights[drawn],
               exp(model$log_lik[drawn] - Quorvial:::log_sum_exp(model$log_lik[drawn])),
               tolerance = 1e-10)
  set.seed(7)
  poor <- bayes_ets(series[[7]], model = "AAdN", lambda = NULL)$models$AAdN
  expect_identical(poor$n_stages, 2L)
})

test_that("a structure whose mode lies far below the best one's evidence draws no more", {
  set.seed(31)
  y <- simulate_ets(600, alpha = 0.3, gamma = 0.1, season = 3 * sin(2 * pi * (1:12) / 12))
  y_std <- (y - mean(y)) / stats::sd(y)
  structures <- lapply(c("ANA", "ANN", "AAN"), Quorvial:::model_structure, period = 12L)
  priors <- Quorvial:::structure_priors(ets_prior(), y_std, structures, 0, 1, 12L)
  control <- Quorvial:::sampler_defaults
  fit <- function(behind_mode_nats) {
    set.seed(2)
    with_package_value("behind_mode_nats", behind_mode_nats,
                       Quorvial:::fit_structures(y_std, structures, priors, control))
  }
  judged <- fit(Quorvial:::behind_mode_nats)
  drawn <- fit(Inf)
  # Without a season the likelihood at the mode is hundreds of nats below
  # the seasonal model's evidence: the level and trend models stop after
  # their searches, and the seasonal model, which draws first, draws the
  # same as when every structure drew its stage.
  for (i in 2:3) {
    expect_gt(judged[[i]]$mode_evaluations, 0)
    expect_identical(length(judged[[i]]$stages), 1L)
    expect_gt(length(drawn[[i]]$stages), 1L)
    expect_lt(drawn[[i]]$log_evidence, judged[[1]]$log_evidence - 100)
  }
  expect_identical(judged[[1]]$params, drawn[[1]]$params)
  expect_identical(judged[[1]]$log_evidence, drawn[[1]]$log_evidence)
  # The bound stands above the evidence that the structures' draws reach.
  for (i in 2:3) {
    bound <- max(drawn[[i]]$log_lik[is.finite(drawn[[i]]$log_lik)])
    expect_lt(drawn[[i]]$log_evidence, bound)
  }
})

test_that("a refit under other shapes continues from the draws of the first fit", {
  set.seed(32)
  y <- simulate_ets(40, alpha = 0.6)
  y_std <- (y - mean(y)) / stats::sd(y)
  structure <- Quorvial:::model_structure("ANN", 1L)
  flat <- Quorvial:::model_prior(ets_prior(), y_std, structure, 0, 1, 1L)
  resume <- new.env()
  control <- utils::modifyList(Quorvial:::sampler_defaults, list(resume = resume))
  first <- Quorvial:::fit_structure(y_std, structure, flat, control)
  shaped <- flat
  shaped$shapes <- list(alpha = c(6, 2))
  second <- Quorvial:::fit_structure(y_std, structure, shaped, control)
  drawn <- seq_len(first$n_draws)
  expect_identical(second$params[drawn, , drop = FALSE], first$params)
  expect_identical(second$sigma_sum_squares[drawn], first$sigma_sum_squares)
  expect_false(second$maps)
  # Its first draws weighed again: the likelihood times the new prior over
  # the mixture the first fit drew from, under which alpha was uniform.
  reweighted <- first$weights * stats::dbeta(first$params[, "alpha"], 6, 2)
  expect_equal(second$weights[drawn] / sum(second$weights[drawn]),
               reweighted / sum(reweighted), tolerance = 1e-10)
})

test_that("a model short of its effective sample size is named in a warning", {
  set.seed(3)
  expect_warning(
    bayes_ets(Nile, model = "ANN", control = list(prior_draws = 64, max_stages = 1,
                                                  min_ess = 1000)),
    "the draws of a model ended short of the effective sample size asked for: ANN",
    class = "quorvial_short_of_ess")
  set.seed(3)
  expect_no_warning(bayes_ets(Nile, model = "ANN"))
})

test_that("only a model whose weight asks for more draws than it has is warned of", {
  # A structure of weight w is short when its effective sample size is below
  # w times its target: then its Monte Carlo error alone exceeds its share of
  # the mixture's.
  cases <- data.frame(
    weight = c(1, 1, 0.5, 0.5, 1e-5, 0.3),
    ess = c(25, 85, 40, 60, 2, 30),
    target = c(85, 85, 100, 100, 200, 200),
    warned = c(TRUE, FALSE, TRUE, FALSE, FALSE, TRUE)
  )
  for (i in seq_len(nrow(cases))) {
    fits <- list(list(structure = list(code = "AAA"), ess = cases$ess[i],
                      ess_target = cases$target[i], n_draws = 640L, stages = 1:3))
    caught <- tryCatch(Quorvial:::warn_short_of_ess(fits, cases$weight[i]),
                       quorvial_short_of_ess = function(w) w)
    expect_identical(inherits(caught, "quorvial_short_of_ess"), cases$warned[i],
                     label = paste("case", i))
  }
})

test_that("a long fit reports its progress, one step per draw the kernels take", {
  skip_if_not_installed("progressr")
  # progressr reports outside interactive sessions only when asked to.
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  set.seed(4)
  steps <- 0
  fit <- with_package_value("progress_seconds", -1, withCallingHandlers(
    bayes_ets(Nile, model = "ANN", lambda = NULL),
    progression = function(condition) {
      if (identical(condition$type, "update")) steps <<- steps + condition$amount
    }))
  model <- fit$models$ANN
  kept <- length(unique(model$keep$alpha))
  expect_equal(steps, model$n_draws + model$mode_evaluations + kept)
})

test_that("blocks of draws stay within the memory and the time of one kernel call", {
  # A state length of 1001 on 2100 observations: about 0.6 s a draw, one per
  # call; a level model on 100 observations: all draws in one call.
  expect_identical(unname(lengths(Quorvial:::draw_blocks(3, 1001, 2100))), rep(1L, 3))
  expect_identical(unname(lengths(Quorvial:::draw_blocks(500, 2, 100))), 500L)
})

test_that("a fit's weighted draws all lie in the forecastable region", {
  # A monthly series from a model outside the region (small alpha, beta near
  # it, large gamma): without the restriction nearly all the weight falls on
  # draws whose D has an eigenvalue outside the unit circle.
  set.seed(1)
  y <- stats::ts(simulate_ets(240, alpha = 0.15, beta = 0.12, gamma = 0.8,
                              season = 3 * sin(2 * pi * (1:12) / 12), level = 50, slope = 0.1),
                 frequency = 12)
  structure <- model_structure("AAA", 12)
  explosive <- function(model) {
    vapply(seq_len(nrow(model$params)), function(i) {
      draw <- model$params[i, ]
      spectral_radius(structure, draw[["alpha"]], draw[["beta"]], gamma = draw[["gamma"]]) >
        1 + forecastable_tolerance
    }, NA)
  }
  fit_with <- function(region) {
    set.seed(2)
    suppressWarnings(with_package_value("forecastable", region, {
      bayes_ets(y, model = "AAA", lambda = NULL, prior = ets_prior())
    }))$models$AAA
  }
  unrestricted <- fit_with(function(params, structure) rep(TRUE, nrow(params)))
  expect_gt(sum(unrestricted$weights[explosive(unrestricted)]), 0.9)
  restricted <- fit_with(forecastable)
  outside <- explosive(restricted)
  expect_true(any(outside))
  expect_true(all(restricted$weights[outside] == 0))
  expect_gte(restricted$ess, restricted$ess_target)
})
