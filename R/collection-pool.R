# Learning the prior of the smoothing parameters and of the structures from a
# collection of series (empirical Bayes). Every series is fitted once under a
# base prior; each fit's resampled draws, reweighted by the ratio of a
# candidate prior to the base one, estimate that series' evidence under the
# candidate, and the Beta shapes of the four positions (alpha, beta / alpha,
# phi's position in its range, gamma / (1 - alpha)) and the structures'
# probabilities are chosen to maximise the evidence summed over the series.
# The reweighting is only trusted near the base prior, so the series are then
# fitted again under the learned prior.

# The learned shapes stay within these bounds: beyond them the draws of the
# base fits say too little about the evidence, and a prior piled against an
# end of a position's range is tempered.
pool_shape_bounds <- c(0.5, 20)
# Structure logits stay within this distance of the first structure's.
pool_logit_bound <- 8
# Pseudo-series per structure added to the evidence (a Dirichlet prior on the
# structure probabilities), so that no structure's probability vanishes.
pool_pseudo_series <- 1
# Draws of a fit that the learning keeps: those of weight above this share
# of the largest; no shapes within the bounds lift the others to matter.
pool_min_weight_share <- 1e-12
# Fewest series of a frequency group to learn from; smaller groups keep the
# default prior.
pool_min_series <- 20L
# The effective draws the fits to learn from reach at least: the learned
# shapes move with the Monte Carlo error of the reweighted evidences, which
# the default 200 leave several times larger than the differences between
# nearby shapes. The refits under the learned prior continue from these
# draws, so they need few more.
pool_min_ess <- 600
# Most draws per structure and series that the learning reads: 1000 keep
# the Monte Carlo error of the reweighted evidences below the differences
# between nearby shapes, and a collection of thousands of series in a few
# gigabytes.
pool_max_draws <- 1000L
position_names <- c("alpha", "beta", "phi", "gamma")

# What the learning needs of one fit: per structure tried its data-scale log
# evidence and, for the structures kept, their weighted draws (all but those
# of negligible weight, resampled only past pool_max_draws, since resampling
# adds its own noise to the learned priors) as the logarithms of their
# positions and of one minus them, with the base prior's log density of the
# positions.
pool_summary <- function(fit) {
  phi_range <- fit$prior$phi_range
  shapes <- prior_shapes(fit$prior)
  models <- lapply(fit$models, function(model) {
    chosen <- which(model$weights > pool_min_weight_share * max(model$weights))
    weights <- model$weights[chosen]
    # Past pool_max_draws the draws are resampled, so that the learning's
    # memory grows with the series, not with their draws.
    if (length(chosen) > pool_max_draws) {
      resampled <- systematic_resample(weights / sum(weights), pool_max_draws)
      chosen <- chosen[resampled$index]
      weights <- resampled$count
    }
    params <- model$params[chosen, , drop = FALSE]
    position <- params_to_positions(params, phi_range)
    base <- position_shapes(model$structure, shapes)
    base_log_density <- rowSums(matrix(vapply(names(base), function(name) {
      if (is.null(base[[name]])) return(numeric(nrow(position)))
      stats::dbeta(position[, name], base[[name]][1], base[[name]][2], log = TRUE)
    }, numeric(nrow(position))), nrow(position)))
    list(parameters = colnames(params), log_position = log(position),
         log_rest = log1p(-position), base_log_density = base_log_density,
         log_weight = log(weights / sum(weights)))
  })
  list(evidence = fit$evidence, models = models)
}

# The summaries of a collection laid out for the learning: per (series,
# structure) pair a row of `pairs`, and the draws of all pairs one after
# another, each with its pair (`draw_pair`), so that no pair is padded to the
# most draws of any.
pool_layout <- function(summaries) {
  codes <- ets_structures$code
  pairs <- do.call(rbind, lapply(seq_along(summaries), function(s) {
    kept <- names(summaries[[s]]$models)
    if (length(kept) == 0L) return(NULL)
    data.frame(series = s, structure = match(kept, codes), code = kept)
  }))
  models <- lapply(seq_len(nrow(pairs)), function(g) {
    summaries[[pairs$series[g]]]$models[[pairs$code[g]]]
  })
  sizes <- vapply(models, function(model) length(model$log_weight), 0L)
  draw_pair <- rep(seq_along(models), sizes)
  gather <- function(name) unlist(lapply(models, `[[`, name), use.names = FALSE)
  present <- t(vapply(models, function(model) position_names %in% model$parameters,
                      logical(length(position_names))))
  colnames(present) <- position_names
  # Per position, the logarithms of every draw's position and of one minus
  # it, 0 in the pairs that have no such parameter.
  by_position <- function(part) {
    stats::setNames(lapply(position_names, function(name) {
      unlist(lapply(models, function(model) {
        if (name %in% model$parameters) model[[part]][, name]
        else numeric(length(model$log_weight))
      }), use.names = FALSE)
    }), position_names)
  }
  # Data-scale evidences and the structures each series was offered.
  n_series <- length(summaries)
  evidence <- matrix(-Inf, n_series, length(codes), dimnames = list(NULL, codes))
  offered <- matrix(FALSE, n_series, length(codes), dimnames = list(NULL, codes))
  for (s in seq_len(n_series)) {
    tried <- summaries[[s]]$evidence
    offered[s, names(tried)] <- TRUE
    evidence[s, names(tried)] <- tried
  }
  list(pairs = pairs, draw_pair = draw_pair, pair_end = cumsum(sizes),
       log_weight = gather("log_weight"),
       base = gather("base_log_density"), log_position = by_position("log_position"),
       log_rest = by_position("log_rest"), present = present,
       evidence = evidence, offered = offered)
}

# Per pair of the layout, the largest of `x` over its draws, to within the
# rounding of the pair offsets that keep cummax() from running across pairs
# (enough for a shift that keeps exp() in range).
pair_max <- function(x, layout) {
  offset <- 1e7 * layout$draw_pair
  top <- cummax(pmax(x, -1e6) + offset)
  top[layout$pair_end] - offset[layout$pair_end]
}

# Per pair of the layout, the sum of `x` over its draws: differences of the
# running sum at the pairs' ends, which cost one pass and lose at most the
# rounding of the running sum (sums here are of shares and of their products
# with logarithms, far within the learning's needs).
pair_sum <- function(x, layout) {
  running <- cumsum(x)[layout$pair_end]
  running - c(0, running[-length(running)])
}

# Summed log evidence of the collection (with the Dirichlet term) under the
# shapes `shapes` (a 2 x 4 matrix, columns in position_names) and structure
# logits `logits` (six), with its gradient in log(shapes) and logits.
pool_objective <- function(layout, shapes, logits) {
  pairs <- layout$pairs
  draw_pair <- layout$draw_pair
  log_ratio <- -layout$base
  for (name in position_names) {
    if (!any(layout$present[, name])) next
    a <- shapes[1, name]
    b <- shapes[2, name]
    used <- layout$present[draw_pair, name]
    log_ratio <- log_ratio + ((a - 1) * layout$log_position[[name]] +
                                (b - 1) * layout$log_rest[[name]] - lbeta(a, b)) * used
  }
  weighted <- layout$log_weight + log_ratio
  top <- pair_max(weighted, layout)
  mass <- exp(weighted - top[draw_pair])
  pair_mass <- pair_sum(mass, layout)
  log_reweighted <- top + log(pair_mass)
  draw_share <- mass / pair_mass[draw_pair]

  # Per series: structures mixed by their probabilities renormalised over the
  # structures offered to the series.
  joint <- layout$evidence
  joint[] <- -Inf
  joint[cbind(pairs$series, pairs$structure)] <-
    layout$evidence[cbind(pairs$series, pairs$structure)] + log_reweighted
  with_prob <- sweep(joint, 2, logits, `+`)
  log_joint <- row_log_sum_exp(with_prob)
  scaled_prob <- exp(logits - max(logits))
  offered_prob <- sweep(layout$offered * 1, 2, scaled_prob, `*`)
  log_series <- log_joint - log(rowSums(offered_prob)) - max(logits)
  structure_share <- exp(with_prob - log_joint)
  prior_share <- offered_prob / rowSums(offered_prob)

  used <- is.finite(logits)
  probs <- exp(logits[used] - log_sum_exp(logits[used]))
  value <- sum(log_series) + pool_pseudo_series * sum(log(probs))
  gradient_logits <- colSums(structure_share - prior_share)
  gradient_logits[used] <- gradient_logits[used] +
    pool_pseudo_series * (1 - sum(used) * probs)

  pair_share <- structure_share[cbind(pairs$series, pairs$structure)]
  gradient_shapes <- matrix(0, 2, length(position_names),
                            dimnames = list(NULL, position_names))
  for (name in position_names) {
    used <- layout$present[, name]
    if (!any(used)) next
    a <- shapes[1, name]
    b <- shapes[2, name]
    share <- pair_share[used]
    total <- digamma(a + b)
    mean_log <- pair_sum(draw_share * layout$log_position[[name]], layout)[used]
    mean_log_rest <- pair_sum(draw_share * layout$log_rest[[name]], layout)[used]
    gradient_shapes[1, name] <- a * sum(share * (mean_log - digamma(a) + total))
    gradient_shapes[2, name] <- b * sum(share * (mean_log_rest - digamma(b) + total))
  }
  list(value = value, gradient_shapes = gradient_shapes,
       gradient_logits = gradient_logits,
       effective_draws = 1 / pair_sum(draw_share^2, layout))
}

# Learns the shapes and structure probabilities from the summaries of one
# group's fits (all under the same base prior) and returns `base` with them
# set, the summed log evidence at the optimum, and the median effective
# number of the reweighted draws there.
learn_pool_prior <- function(summaries, base) {
  layout <- pool_layout(summaries)
  codes <- ets_structures$code
  used_positions <- position_names[colSums(layout$present) > 0]
  used_codes <- codes[colSums(layout$offered) > 0]
  n_shapes <- 2L * length(used_positions)
  unpack <- function(theta) {
    shapes <- matrix(1, 2, length(position_names), dimnames = list(NULL, position_names))
    shapes[, used_positions] <- exp(theta[seq_len(n_shapes)])
    logits <- stats::setNames(rep(-Inf, length(codes)), codes)
    logits[used_codes] <- c(0, theta[-seq_len(n_shapes)])
    list(shapes = shapes, logits = logits)
  }
  cache <- new.env()
  evaluate <- function(theta) {
    if (!identical(cache$theta, theta)) {
      parts <- unpack(theta)
      cache$theta <- theta
      cache$result <- pool_objective(layout, parts$shapes, parts$logits)
    }
    cache$result
  }
  value <- function(theta) -evaluate(theta)$value
  gradient <- function(theta) {
    result <- evaluate(theta)
    -c(result$gradient_shapes[, used_positions],
       result$gradient_logits[used_codes][-1])
  }
  n_logits <- length(used_codes) - 1L
  start <- c(rep(0, n_shapes), rep(0, n_logits))
  bounds <- log(pool_shape_bounds)
  optimum <- stats::optim(
    start, value, gradient, method = "L-BFGS-B",
    lower = c(rep(bounds[1], n_shapes), rep(-pool_logit_bound, n_logits)),
    upper = c(rep(bounds[2], n_shapes), rep(pool_logit_bound, n_logits))
  )
  parts <- unpack(optimum$par)
  shapes <- lapply(stats::setNames(position_names, paste0(position_names, "_shape")),
                   function(name) {
    if (name %in% used_positions) unname(parts$shapes[, name])
  })
  probs <- exp(parts$logits[used_codes] - log_sum_exp(parts$logits[used_codes]))
  learned <- do.call(update_prior, c(list(base), shapes, list(model_prob = probs)))
  list(prior = learned, log_evidence = -optimum$value,
       median_effective_draws = stats::median(evaluate(optimum$par)$effective_draws))
}

# The priors to fit a collection's series under: NULL when each series takes
# `prior` as given, the earlier result's "ets_pool" object when one is given,
# otherwise learned from the collection (see bayes_ets_many()), at
# `horizons`, one per series.
collection_pool <- function(y, arguments, pool, horizons) {
  if (inherits(pool, "ets_pool")) return(pool)
  if (!is.logical(pool) || length(pool) != 1L || is.na(pool)) {
    stop_arg("pool", "must be TRUE, FALSE or the \"pool\" attribute of an earlier result of bayes_ets_many().")
  }
  candidates <- lambda_candidates(arguments)
  if (!isFALSE(pool) && any(vapply(candidates, identical, NA, "stack"))) {
    stop_arg("lambda", "= \"stack\" mixes fits under their own priors: use it with `pool = FALSE`.")
  }
  if (!pool) {
    if (length(candidates) > 1L) {
      stop_arg("lambda", "may list several candidates only when the prior is learned (`pool = TRUE`).")
    }
    return(NULL)
  }
  # The priors are learned on the series less their last h values, and a
  # group keeps them only where they beat its default prior on those values.
  splits <- Map(holdout_part, y, horizons)
  held <- which(!vapply(splits, is.null, NA))
  learned <- learn_collection_pool(lapply(splits[held], `[[`, "train"), arguments, candidates)
  if (is.null(learned)) return(NULL)
  helps <- pool_helps(learned, splits[held], arguments)
  kept <- names(helps)[helps]
  if (length(kept) == 0L) return(NULL)
  structure(list(priors = learned$priors[kept], lambda = learned$lambda[kept],
                 candidates = candidates, log_evidence = learned$log_evidence[kept],
                 series = learned$series[kept],
                 median_effective_draws = learned$median_effective_draws[kept],
                 holdout_helps = helps),
            class = "ets_pool")
}

# A series less its last h values (`train`) and those values (`actual`);
# NULL where too little would be left to fit (fewer than two seasons or six
# values).
holdout_part <- function(series, h) {
  n <- length(series)
  h <- min(h, n - max(6, 2 * stats::frequency(series)))
  if (h < 1) return(NULL)
  list(train = stats::ts(as.numeric(series)[seq_len(n - h)], start = stats::start(series),
                         frequency = stats::frequency(series)),
       actual = as.numeric(series)[n - h + seq_len(h)])
}

# Per group of the pool, whether its learned prior lowers both the mean MASE
# and the mean MSIS (95%) of the hold-out forecasts of `splits` against the
# prior the series take without a pool, over the series both forecast.
pool_helps <- function(learned, splits, arguments) {
  # Each series' records travel with its item, not with the closure that goes
  # to every worker.
  records <- attr(learned, "records")
  learned <- without_records(learned)
  items <- lapply(seq_along(splits), function(index) {
    list(split = splits[[index]], records = records[[index]])
  })
  scores <- map_series(items, function(item) {
    train <- item$split$train
    score <- function(series_arguments) {
      tryCatch({
        fc <- forecast(do.call(bayes_ets, c(list(train), series_arguments)),
                       h = length(item$split$actual), level = 95)
        holdout_scores(train, item$split$actual, fc)
      }, error = function(e) c(mase = NA_real_, msis = NA_real_))
    }
    c(default = score(pool_arguments(NULL, arguments, train)),
      pooled = score(pool_arguments(learned, arguments, train, item$records)))
  }, "pool hold-out")
  scores <- do.call(rbind, scores)
  groups <- frequency_group(vapply(splits, function(split) {
    series_period(split$train, arguments$period)
  }, 0))
  vapply(stats::setNames(nm = names(learned$priors)), function(group) {
    rows <- groups == group & stats::complete.cases(scores)
    any(rows) &&
      mean(scores[rows, "pooled.mase"]) < mean(scores[rows, "default.mase"]) &&
      mean(scores[rows, "pooled.msis"]) < mean(scores[rows, "default.msis"])
  }, NA)
}

# MASE and MSIS (95%) of a forecast of `actual`, scaled by the in-sample mean
# absolute error of the seasonal naive forecast of `train`.
holdout_scores <- function(train, actual, fc) {
  lag <- max(1, stats::frequency(train))
  if (length(train) <= lag) lag <- 1
  scale <- mean(abs(diff(as.numeric(train), lag = lag)), na.rm = TRUE)
  lower <- as.numeric(fc$lower[, 1])
  upper <- as.numeric(fc$upper[, 1])
  interval_score <- upper - lower + 2 / 0.05 * ((lower - actual) * (actual < lower) +
                                                  (actual - upper) * (actual > upper))
  c(mase = mean(abs(actual - as.numeric(fc$mean))) / scale,
    msis = mean(interval_score) / scale)
}

# The priors learned from the series `y` (see collection_pool()), with the
# sampler records of each series' first fit as the attribute "records".
learn_collection_pool <- function(y, arguments, candidates) {
  groups <- frequency_group(vapply(y, series_period, 0, period = arguments$period))
  sizes <- table(groups)
  learnable <- names(sizes)[sizes >= pool_min_series]
  # The learning starts from flat shapes, whose draws cover the region widely.
  base_priors <- lapply(stats::setNames(nm = learnable), function(group) {
    if (!is.null(arguments$prior)) return(arguments$prior)
    flat_shapes(default_prior(group))
  })
  in_pool <- which(groups %in% learnable)
  # One fit per series and candidate transformation under its group's base
  # prior, with the records of its samplers, from which its refit under the
  # learned prior continues; a series that fails under any candidate takes
  # no part.
  first_pass <- lapply(candidates, function(lambda) {
    out <- vector("list", length(y))
    out[in_pool] <- map_series(in_pool, function(index) {
      series_arguments <- with_resume(arguments, new.env(parent = emptyenv()))
      min_ess <- series_arguments$control$min_ess
      series_arguments$control$min_ess <- max(pool_min_ess, min_ess, sampler_defaults$min_ess)
      series_arguments["lambda"] <- list(lambda)
      series_arguments$prior <- base_priors[[groups[index]]]
      fit <- tryCatch(do.call(bayes_ets, c(list(y[[index]]), series_arguments)),
                      error = function(e) NULL)
      # A constant series has no draws to learn from.
      if (!is.null(fit) && !fit$constant) {
        list(summary = pool_summary(fit),
             records = as.list(series_arguments$control$resume))
      }
    }, "pool learning")
    out
  })
  summaries <- lapply(first_pass, function(pass) lapply(pass, `[[`, "summary"))
  usable <- Reduce(`&`, lapply(summaries, function(s) !vapply(s, is.null, TRUE)))
  learned <- lapply(names(base_priors), function(group) {
    members <- which(groups == group & usable)
    if (length(members) < pool_min_series) return(NULL)
    fits <- lapply(summaries, function(s) {
      learn_pool_prior(s[members], base_priors[[group]])
    })
    evidence <- vapply(fits, `[[`, 0, "log_evidence")
    best <- which.max(evidence)
    list(prior = fits[[best]]$prior, lambda = candidates[[best]],
         log_evidence = evidence, series = length(members),
         median_effective_draws = fits[[best]]$median_effective_draws)
  })
  names(learned) <- names(base_priors)
  learned <- Filter(Negate(is.null), learned)
  if (length(learned) == 0L) return(NULL)
  # Per series of a learned group, the sampler records of its first fit under
  # the transformation chosen for the group.
  records <- vector("list", length(y))
  for (group in names(learned)) {
    chosen <- match(list(learned[[group]]$lambda), candidates)
    members <- which(groups == group)
    records[members] <- lapply(first_pass[[chosen]][members], `[[`, "records")
  }
  structure(list(priors = lapply(learned, `[[`, "prior"),
                 lambda = lapply(learned, `[[`, "lambda"),
                 candidates = candidates,
                 log_evidence = lapply(learned, `[[`, "log_evidence"),
                 series = vapply(learned, `[[`, 0L, "series"),
                 median_effective_draws = vapply(learned, `[[`, 0, "median_effective_draws")),
            class = "ets_pool", records = records)
}

# `arguments` of bayes_ets() with `resume` (an environment of sampler
# records, see fit_structures()) in its control.
with_resume <- function(arguments, resume) {
  arguments$control <- c(arguments$control[setdiff(names(arguments$control), "resume")],
                         list(resume = resume))
  arguments
}

# A pool without the sampler records of the collection it was learned on,
# as the result of bayes_ets_many() carries it.
without_records <- function(pool) {
  if (!is.null(pool)) attr(pool, "records") <- NULL
  pool
}

# A prior without learned shapes and structure probabilities.
flat_shapes <- function(prior) {
  update_prior(prior, alpha_shape = NULL, beta_shape = NULL, phi_shape = NULL,
               gamma_shape = NULL, model_prob = NULL)
}

# A learned prior raised to the power `power` in (0, 1] and renormalised:
# Beta(a, b) becomes Beta(1 + power (a - 1), 1 + power (b - 1)) and the
# structure probabilities p become p^power, halfway to flat at power 1/2.
# Priors learned on one collection and used on others are tempered so, as a
# hedge against collections that differ.
temper_prior <- function(prior, power) {
  shapes <- prior_shapes(prior)
  tempered <- lapply(shapes, function(shape) 1 + power * (shape - 1))
  names(tempered) <- paste0(names(shapes), "_shape")
  probs <- prior$model_prob
  if (!is.null(probs)) probs <- probs^power / sum(probs^power)
  do.call(update_prior, c(list(prior), tempered, list(model_prob = probs)))
}

# The Box-Cox candidates of a collection: a list given as `lambda`, else the
# one value given, else bayes_ets()'s default.
lambda_candidates <- function(arguments) {
  if (!"lambda" %in% names(arguments)) return(list(eval(formals(bayes_ets)$lambda)))
  lambda <- arguments$lambda
  if (is.list(lambda)) {
    if (length(lambda) == 0L) stop_arg("lambda", "must not be an empty list.")
    lapply(lambda, check_lambda)
    return(lambda)
  }
  list(lambda)
}

# bayes_ets()'s arguments for a series of the collection under a pool: its
# frequency group's prior and transformation, and `records`, the sampler
# records of its first fit when the pool was learned on this collection; a
# group the pool does not know keeps the arguments given (the first
# candidate transformation of a list).
pool_arguments <- function(pool, arguments, series, records = NULL) {
  group <- frequency_group(series_period(series, arguments$period))
  if (group %in% names(pool$priors)) {
    arguments$prior <- pool$priors[[group]]
    arguments["lambda"] <- list(pool$lambda[[group]])
    if (length(records)) arguments <- with_resume(arguments, list2env(records))
  } else if (is.list(arguments$lambda)) {
    arguments["lambda"] <- list(arguments$lambda[[1]])
  }
  arguments
}
