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
  pool_draws_summary(fit$prior, fit$models, fit$evidence)
}

# The same from the draws of `models` (each with its `structure`, `params`
# and normalised `weights`) fitted under `prior`, and the data-scale log
# evidence of every structure tried (`evidence`).
pool_draws_summary <- function(prior, models, evidence) {
  models <- lapply(models, function(model) {
    draws <- capped_draws(model)
    params <- model$params[draws$index, , drop = FALSE]
    position <- params_to_positions(params, prior$phi_range)
    list(parameters = colnames(params), log_position = log(position),
         log_rest = log1p(-position),
         base_log_density = log_shape_density(model$structure, params, prior),
         log_weight = log(draws$weights))
  })
  list(evidence = evidence, models = models)
}

# The draws of a structure that carry weight (see weighted_draws(); no shapes
# within the pool's bounds lift the others to matter), as their indices and
# normalised weights; past pool_max_draws resampled, so that the learning's
# memory and its kernel calls grow with the series, not with their draws
# (resampling adds its own noise, so only then).
capped_draws <- function(model) {
  index <- weighted_draws(model$weights)
  weights <- model$weights[index]
  if (length(index) > pool_max_draws) {
    resampled <- systematic_resample(weights / sum(weights), pool_max_draws)
    index <- index[resampled$index]
    weights <- resampled$count
  }
  list(index = index, weights = weights / sum(weights))
}

# Per draw (rows of `params`) of a structure, the log density of its
# positions under the Beta shapes of `prior` (those the structure has).
log_shape_density <- function(structure, params, prior) {
  position <- params_to_positions(params, prior$phi_range)
  shapes <- position_shapes(structure, prior_shapes(prior))
  densities <- vapply(names(shapes), function(name) {
    if (is.null(shapes[[name]])) return(numeric(nrow(position)))
    stats::dbeta(position[, name], shapes[[name]][1], shapes[[name]][2], log = TRUE)
  }, numeric(nrow(position)))
  rowSums(matrix(densities, nrow(position)))
}

# The hold-out of a collection's series from its fit of the whole series:
# the draws of every structure (at most pool_max_draws, see capped_draws())
# reweighted to the posterior of the series less its last `h` values (see
# prefix_posterior() and holdout_split()), with what forecasting the values
# held out under another prior needs (see holdout_prior_scores()) and the
# scores of that forecast under the fit's own prior. NULL where no value can
# be held out or a structure of the fit cannot be fitted to what is left.
collection_holdout <- function(fit, h, period) {
  split <- holdout_split(fit$x, h, period)
  if (is.null(split)) return(NULL)
  if (length(holdout_origins(fit$models, fit, length(split$actual), 1L,
                             length(split$actual))) == 0L) {
    return(NULL)
  }
  prefix <- standardised_values(fit)[seq_along(split$train)]
  models <- lapply(fit$models, function(model) {
    draws <- capped_draws(model)
    capped <- list(structure = model$structure, model_prior = model$model_prior,
                   params = model$params[draws$index, , drop = FALSE],
                   weights = draws$weights, log_lik = model$log_lik[draws$index])
    reweighted <- prefix_posterior(capped, prefix)
    list(structure = model$structure, model_prior = model$model_prior,
         params = reweighted$params, weights = reweighted$weights,
         sigma_sum_squares = reweighted$sigma_sum_squares,
         log_evidence = fit$log_evidence[[model$structure$code]] + reweighted$log_ratio)
  })
  # Structures dropped from the whole series' fit take no part.
  evidence <- stats::setNames(rep(-Inf, length(fit$evidence)), names(fit$evidence))
  evidence[names(models)] <- vapply(models, `[[`, 0, "log_evidence") +
    log_jacobian(as.numeric(split$train), fit$lambda, fit$scale)
  holdout <- list(split = split, period = period, prefix = prefix, center = fit$center,
                  scale = fit$scale, lambda = fit$lambda,
                  df = sigma_dfs(fit$models, fit$prior, sum(!is.na(prefix))),
                  prior = fit$prior, models = models, evidence = evidence)
  holdout$scores <- holdout_prior_scores(holdout, fit$prior)
  holdout
}

# MASE and MSIS of the forecast of a hold-out's values (see
# collection_holdout()) under `prior`: its draws reweighted by the ratio of
# `prior`'s shapes to those they were drawn under, its structures weighted by
# their reweighted evidences and `prior`'s probabilities, the mixture
# forecast from `keep` of its draws.
holdout_prior_scores <- function(holdout, prior, keep = 200L) {
  codes <- names(holdout$models)
  parts <- lapply(holdout$models, function(model) {
    log_weights <- log(model$weights) +
      log_shape_density(model$structure, model$params, prior) -
      log_shape_density(model$structure, model$params, holdout$prior)
    list(weights = normalise_log_weights(log_weights),
         log_evidence = model$log_evidence + log_sum_exp(log_weights))
  })
  structure_weights <- normalise_log_weights(vapply(parts, `[[`, 0, "log_evidence") +
                                               log_model_prob(prior, codes))
  # `keep` draws of the whole mixture, so that structures of little weight
  # cost few kernel calls.
  chosen <- even_resample(unlist(Map(`*`, structure_weights, lapply(parts, `[[`, "weights")),
                                 use.names = FALSE), keep)
  owner <- rep(seq_along(parts), vapply(parts, function(part) length(part$weights), 0L))
  offsets <- c(0, cumsum(vapply(parts, function(part) length(part$weights), 0L)))
  h <- length(holdout$split$actual)
  components <- lapply(unique(owner[chosen$index]), function(k) {
    model <- holdout$models[[k]]
    mine <- owner[chosen$index] == k
    rows <- chosen$index[mine] - offsets[k]
    out <- prefix_components(model, model$params[rows, , drop = FALSE],
                             model$sigma_sum_squares[rows], holdout$prefix,
                             holdout$df$scale, h)
    out$weight <- chosen$count[mine] / sum(chosen$count)
    out
  })
  gather <- function(name) do.call(rbind, lapply(components, `[[`, name))
  standard <- kernel_mixture_quantiles(unlist(lapply(components, `[[`, "weight")),
                                       gather("location"), gather("scale"),
                                       holdout$df$predictive, c(0.5, 0.025, 0.975),
                                       interval_tolerance, args = "h")
  to_data <- function(values) standard_to_data(values, holdout)
  forecast <- list(mean = to_data(standard[, 1]), lower = cbind(to_data(standard[, 2])),
                   upper = cbind(to_data(standard[, 3])))
  holdout_scores(holdout$split$train, holdout$split$actual, forecast, holdout$period)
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
  # Per draw, the logarithms of its positions and of one minus them (one
  # column each, 0 where its structure has no such parameter), and which
  # positions its structure has.
  log_terms <- do.call(rbind, lapply(models, function(model) {
    terms <- matrix(0, length(model$log_weight), 2L * length(position_names))
    columns <- match(model$parameters, position_names)
    columns <- columns[!is.na(columns)]
    named <- position_names[columns]
    terms[, columns] <- model$log_position[, named, drop = FALSE]
    terms[, length(position_names) + columns] <- model$log_rest[, named, drop = FALSE]
    terms
  }))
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
       base = gather("base_log_density"), log_terms = log_terms,
       present = present, present_draw = present[draw_pair, , drop = FALSE] * 1,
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
# logits `logits` (one per structure), with its gradient in log(shapes) and logits. Every
# draw's log density under the shapes is one product of its logarithms
# (`layout$log_terms`, one column per shape) with the shapes less one, so
# that an evaluation costs a few passes over the draws.
pool_objective <- function(layout, shapes, logits) {
  pairs <- layout$pairs
  draw_pair <- layout$draw_pair
  a <- shapes[1, position_names]
  b <- shapes[2, position_names]
  log_ratio <- drop(layout$log_terms %*% c(a - 1, b - 1)) - layout$base -
    drop(layout$present_draw %*% lbeta(a, b))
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

  # d/d log(a) of a pair's log evidence: a times the reweighted mean of
  # log(position) less digamma(a) - digamma(a + b); likewise for b.
  pair_share <- structure_share[cbind(pairs$series, pairs$structure)]
  # Summed over the pairs by their shares, the reweighted means of the draws'
  # logarithms are one product over the draws.
  shared_terms <- drop(crossprod(layout$log_terms, pair_share[draw_pair] * draw_share))
  shared_present <- colSums(pair_share * layout$present)
  total <- digamma(a + b)
  gradient_shapes <- rbind(
    a * (shared_terms[seq_along(a)] - (digamma(a) - total) * shared_present),
    b * (shared_terms[length(a) + seq_along(b)] - (digamma(b) - total) * shared_present)
  )
  dimnames(gradient_shapes) <- list(NULL, position_names)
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

# Guard of a learned prior: a group keeps it only where, over its series'
# hold-outs, the mean paired difference of MASE (learned less default) lies
# below zero by more than this many standard errors, and that of MSIS does not
# lie above zero by more.
pool_guard_se <- 2

# The transformations a collection is fitted under (see lambda_candidates()),
# with `pool` checked: TRUE to learn, FALSE or an earlier "ets_pool" object.
pool_candidates <- function(pool, arguments) {
  if (!inherits(pool, "ets_pool") && (!is.logical(pool) || length(pool) != 1L || is.na(pool))) {
    stop_arg("pool", "must be TRUE, FALSE or the \"pool\" attribute of an earlier result of bayes_ets_many().")
  }
  candidates <- lambda_candidates(arguments)
  if (!isFALSE(pool) && any(vapply(candidates, identical, NA, "stack"))) {
    stop_arg("lambda", "= \"stack\" mixes fits under their own priors: use it with `pool = FALSE`.")
  }
  if (!isTRUE(pool) && !inherits(pool, "ets_pool") && length(candidates) > 1L) {
    stop_arg("lambda", "may list several candidates only when the prior is learned (`pool = TRUE`).")
  }
  candidates
}

# A collection fitted with its prior learned from it (empirical Bayes) (see
# bayes_ets_many()):
# 1. every series is fitted whole, once per candidate transformation, under
#    the prior it takes without a pool; the series of groups large enough to
#    learn from with pool_min_ess effective draws, their sampler records, and
#    their draws reweighted to the series less its last `horizons` values
#    (collection_holdout()), which give the learning its evidences and draws
#    and the default prior's hold-out scores;
# 2. per group, the shapes and structure probabilities that maximise the
#    summed evidence of those shortened series (learn_pool_prior());
# 3. the same reweighted draws, reweighted once more to the learned prior,
#    forecast the held-out values (holdout_prior_scores()); the group keeps
#    the learned prior only where the paired test of pool_guard_se says it
#    helps there;
# 4. the series of a group that kept its learned prior are fitted whole under
#    it, continuing from their first fit's draws; the others keep their first
#    fits.
# Returns the final fit (or error) of every series and the "ets_pool" object
# that says, per group, what was tried and decided.
pooled_fits <- function(y, arguments, candidates, horizons, periods, progress) {
  groups <- frequency_group(periods)
  sizes <- table(groups)
  learnable <- names(sizes)[sizes >= pool_min_series]
  items <- lapply(seq_along(y), function(index) {
    list(series = y[[index]], period = periods[[index]],
         h = horizons[[index]], learns = groups[index] %in% learnable)
  })
  first <- lapply(candidates, function(lambda) {
    map_series(items, function(item) {
      collection_fit(item, arguments, lambda, learns = item$learns)
    }, "fits", progress)
  })
  usable <- Reduce(`&`, lapply(first, function(pass) {
    vapply(pass, function(result) !is.null(result$holdout), NA)
  }))
  learned <- list()
  for (group in learnable) {
    members <- which(groups == group & usable)
    if (length(members) < pool_min_series) next
    base <- first[[1]][[members[1]]]$fit$prior
    tried <- lapply(first, function(pass) {
      learn_pool_prior(lapply(pass[members], function(result) {
        holdout <- result$holdout
        pool_draws_summary(holdout$prior, holdout$models, holdout$evidence)
      }), base)
    })
    evidence <- vapply(tried, `[[`, 0, "log_evidence")
    best <- which.max(evidence)
    learned[[group]] <- list(prior = tried[[best]]$prior, candidate = best,
                             log_evidence = evidence, members = members,
                             median_effective_draws = tried[[best]]$median_effective_draws)
  }

  # The hold-outs of the groups that learned a prior, forecast under it.
  checked <- unlist(lapply(learned, `[[`, "members"), use.names = FALSE)
  checks <- lapply(checked, function(index) {
    group <- learned[[groups[index]]]
    list(holdout = first[[group$candidate]][[index]]$holdout, prior = group$prior)
  })
  progress(amount = length(y) - length(checked), message = "hold-out check")
  pooled_scores <- map_series(checks, function(check) {
    tryCatch(holdout_prior_scores(check$holdout, check$prior),
             error = function(e) c(mase = NA_real_, msis = NA_real_))
  }, "hold-out check", progress)
  default_scores <- lapply(first[[1]][checked], function(result) result$holdout$scores)
  decisions <- pool_decisions(groups, learned, default_scores, pooled_scores, groups[checked])
  kept <- decisions$group[decisions$holdout_helps %in% TRUE]

  # The series of the groups that kept their learned prior, fitted under it.
  final <- lapply(first[[1]], function(result) {
    if (inherits(result, "error")) result else result$fit
  })
  refitted <- checked[groups[checked] %in% kept]
  refits <- lapply(refitted, function(index) {
    group <- learned[[groups[index]]]
    c(items[[index]], list(prior = group$prior, lambda = candidates[group$candidate],
                           records = first[[group$candidate]][[index]]$records))
  })
  progress(amount = length(y) - length(refitted), message = "fits under learned priors")
  final[refitted] <- map_series(refits, function(item) {
    result <- collection_fit(item, arguments, item$lambda[[1]], learns = FALSE,
                             prior = item$prior, records = item$records)
    if (inherits(result, "error")) result else result$fit
  }, "fits under learned priors", progress)

  pool <- structure(
    list(priors = lapply(learned[kept], `[[`, "prior"),
         lambda = lapply(learned, function(group) candidates[[group$candidate]]),
         candidates = candidates,
         log_evidence = lapply(learned, `[[`, "log_evidence"),
         series = vapply(learned, function(group) length(group$members), 0L),
         median_effective_draws = vapply(learned, `[[`, 0, "median_effective_draws"),
         holdout_helps = stats::setNames(decisions$holdout_helps, decisions$group)[
           decisions$learned],
         learned = lapply(learned, `[[`, "prior"),
         decisions = decisions),
    class = "ets_pool")
  list(fits = final, pool = pool)
}

# One series of a collection fitted whole (`item`: its series, period and
# horizon) under `lambda` and `prior` (NULL: the arguments'). With `learns`,
# the fit draws at least pool_min_ess effective draws, keeps its sampler
# records, and its draws are reweighted to its hold-out (see
# collection_holdout(); NULL where there is none, or for a constant series);
# with `records`, it continues from those. Returns the fit, its records and
# that hold-out, or the error of a series that fails.
collection_fit <- function(item, arguments, lambda, learns, prior = NULL, records = NULL) {
  arguments["lambda"] <- list(lambda)
  if (!is.null(prior)) arguments$prior <- prior
  resume <- NULL
  if (learns || !is.null(records)) {
    resume <- if (is.null(records)) new.env(parent = emptyenv()) else list2env(records)
    arguments <- with_resume(arguments, resume)
  }
  if (learns) {
    min_ess <- arguments$control$min_ess
    arguments$control$min_ess <- max(pool_min_ess, min_ess, sampler_defaults$min_ess)
  }
  tryCatch({
    fit <- do.call(bayes_ets, c(list(item$series), arguments))
    # The call would carry the records' environment wherever the fit goes.
    if (!is.null(resume)) fit$call$control$resume <- NULL
    # A series whose hold-out fails numerically is still fitted; it only
    # takes no part in the learning.
    holdout <- if (learns && !isTRUE(fit$constant)) {
      tryCatch(collection_holdout(fit, item$h, item$period), error = function(e) NULL)
    }
    list(fit = fit, records = if (learns) as.list(resume), holdout = holdout)
  }, error = identity)
}

# Per frequency group of a collection, what its pool tried and decided: the
# number of series, whether a prior was learned (groups of fewer than
# pool_min_series usable series keep the default), and for those that
# learned one the paired differences (learned less default) of the hold-out
# MASE and MSIS (`default` and `pooled`: per series checked, its scores or
# NULL; `pooled_groups`: its group), their standard errors and whether the
# learned prior was kept (`holdout_helps`, by pool_guard_se).
pool_decisions <- function(groups, learned, default, pooled, pooled_groups) {
  scores <- function(results) {
    t(vapply(results, function(result) {
      if (is.null(result)) c(mase = NA_real_, msis = NA_real_) else result
    }, c(mase = 0, msis = 0)))
  }
  difference <- scores(pooled) - scores(default)
  rows <- lapply(sort(unique(groups)), function(group) {
    row <- data.frame(group = group, series = sum(groups == group),
                      learned = group %in% names(learned), scored = 0L,
                      mase_difference = NA_real_, mase_se = NA_real_,
                      msis_difference = NA_real_, msis_se = NA_real_,
                      holdout_helps = NA)
    if (!row$learned) return(row)
    paired <- difference[pooled_groups == group, , drop = FALSE]
    paired <- paired[stats::complete.cases(paired), , drop = FALSE]
    row$scored <- nrow(paired)
    if (row$scored < 2L) {
      row$holdout_helps <- FALSE
      return(row)
    }
    means <- colMeans(paired)
    se <- apply(paired, 2, stats::sd) / sqrt(nrow(paired))
    row[c("mase_difference", "mase_se", "msis_difference", "msis_se")] <-
      list(means[["mase"]], se[["mase"]], means[["msis"]], se[["msis"]])
    row$holdout_helps <- means[["mase"]] + pool_guard_se * se[["mase"]] < 0 &&
      means[["msis"]] - pool_guard_se * se[["msis"]] <= 0
    row
  })
  do.call(rbind, rows)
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

