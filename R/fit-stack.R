# Fits stacked over variants: the series fitted under several transformations
# and priors, the forecasts the weighted mixture of the variants' predictive
# distributions on the data's scale (see R/dist-variants.R), with weights learned
# by stacking held-out forecasts (R/dist-variants-defaults.R).

# The variants of a stack for a series of `period`: each a Box-Cox choice
# ("auto" for Guerrero's) under a prior ("learned", default_prior(); "flat",
# ets_prior()), with its weight; those of weight zero are left out. A group
# the table does not know takes the "other" group's weights.
stacking_of <- function(period) {
  group <- frequency_group(period)
  weights <- shipped_variant_weights[[group]]
  if (is.null(weights)) weights <- shipped_variant_weights[["other"]]
  kept <- names(weights)[weights > 0]
  list(variants = shipped_variants[kept], weights = weights[kept] / sum(weights[kept]))
}

# The fit of `series` stacked over the variants of `stacking`: each variant
# fitted as bayes_ets() fits it, with its lambda resolved first (Guerrero's
# for "auto", none where the series cannot take the logarithm), so that
# variants that come out the same are fitted once with their weights added.
# A single variant left is an ordinary fit.
stacked_fit <- function(series, model, period, prior, control, call,
                        stacking = stacking_of(period), holdout = FALSE) {
  values <- as.numeric(series)
  settings <- lapply(stacking$variants, function(variant) {
    lambda <- variant$lambda
    if (identical(lambda, "auto")) lambda <- auto_lambda(values, period)
    if (!is.null(lambda) && lambda <= 0 && any(values <= 0, na.rm = TRUE)) lambda <- NULL
    variant_prior <- if (!is.null(prior)) prior
                     else if (identical(variant$prior, "flat")) ets_prior()
                     else default_prior(period)
    list(lambda = lambda, prior = variant_prior)
  })
  keys <- vapply(settings, function(s) paste(deparse(s), collapse = ""), "")
  weights <- tapply(stacking$weights, factor(keys, unique(keys)), sum)
  settings <- settings[!duplicated(keys)]
  fits <- lapply(settings, function(s) {
    bayes_ets(series, model = model, period = period, lambda = s$lambda,
              prior = s$prior, control = control, holdout = holdout)
  })
  names(fits) <- names(stacking$variants)[!duplicated(keys)]
  if (length(fits) == 1L) {
    fits[[1]]$call <- call
    return(fits[[1]])
  }
  new_bayes_ets_stack(series, period, fits, as.numeric(weights), call)
}

# A "bayes_ets_stack" object:
# - x: the series; period.
# - variants: the fits of the variants (each a "bayes_ets" fit, named by
#   variant); variant_weights: their weights, summing to 1.
# - model_weights: every variant's structures with their weights in the
#   stack (variant weight times structure weight), named "code variant";
#   lambda: NULL, each variant having its own; constant: FALSE (a constant
#   series gives an ordinary fit); call.
new_bayes_ets_stack <- function(x, period, variants, variant_weights, call) {
  names(variant_weights) <- names(variants)
  model_weights <- unlist(Map(function(fit, weight) weight * fit$model_weights,
                              variants, variant_weights), use.names = FALSE)
  names(model_weights) <- unlist(lapply(variants, function(fit) {
    paste(names(fit$model_weights), variant_label(fit))
  }), use.names = FALSE)
  structure(list(x = x, period = period, variants = variants,
                 variant_weights = variant_weights, model_weights = model_weights,
                 lambda = NULL, constant = FALSE, call = call),
            class = "bayes_ets_stack")
}

# "(none)", "(Box-Cox 0.42)", with ", flat prior" for a fit under ets_prior().
variant_label <- function(fit) {
  transform <- if (is.null(fit$lambda)) "none" else sprintf("Box-Cox %.3g", fit$lambda)
  flat <- is.null(fit$prior$model_prob) && is.null(unlist(prior_shapes(fit$prior)))
  sprintf("(%s%s)", transform, if (flat) ", flat prior" else "")
}

# The stack's predictive distribution: the variants' mixtures with their
# weights, each with its scales multiplied by a calibration's factors.
#' @export
fit_distribution.bayes_ets_stack <- function(object, h, factors = NULL) {
  variant_mixture(object$variants, object$variant_weights, h, factors)
}

# The longest of the variants' default horizons.
#' @export
fit_horizon.bayes_ets_stack <- function(object) {
  max(vapply(object$variants, fit_horizon, 0))
}

#' Forecasts, fitted values and summaries of a stacked fit
#'
#' `bayes_ets(y, lambda = "stack")` fits the series under several variants
#' (transformations and priors) and mixes them with the weights shipped for
#' the series' frequency group, learned by stacking held-out forecasts of the
#' M1 and tourism competitions. Its forecasts are the quantiles of the
#' weighted mixture of the variants' predictive distributions on the data's
#' scale; its fitted values the weighted mean of the variants'; its sample
#' paths take a variant by its weight; its log-likelihood is the log of the
#' weighted mean of the variants' data-scale evidences. Its residuals are on
#' the data's scale whatever `type`, since the variants' transformed scales
#' differ. `coef()`, `vcov()` and `plot()` show the variant of the highest
#' weight.
#'
#' @param object,x A stacked fit.
#' @param ... Passed on as for a [bayes_ets()] fit.
#' @name stacked-fit
#' @keywords internal
NULL

#' @rdname stacked-fit
#' @export
fitted.bayes_ets_stack <- function(object, ...) {
  values <- Reduce(`+`, Map(function(fit, weight) weight * as.numeric(fitted(fit)),
                            object$variants, object$variant_weights))
  as_series_ts(object, values)
}

#' @rdname stacked-fit
#' @param type As for a [bayes_ets()] fit; both are on the data's scale.
#' @export
residuals.bayes_ets_stack <- function(object, type = c("innovation", "response"), ...) {
  match.arg(type)
  as_series_ts(object, as.numeric(object$x) - as.numeric(fitted(object)))
}

#' @rdname stacked-fit
#' @param nsim,seed,h As for [simulate.bayes_ets()].
#' @export
simulate.bayes_ets_stack <- function(object, nsim = 1, seed = NULL, h = NULL, ...) {
  stop_unknown_arguments("simulate", ...)
  nsim <- check_whole_number(nsim, "nsim", min = 1)
  h <- check_whole_number(if (is.null(h)) fit_horizon(object) else h, "h", min = 1)
  # The paths of every variant together: the size a plain fit refuses up front.
  check_result_size(c(rep(as.numeric(h) * nsim, 4), 8 * nsim), c("nsim", "h"), native = FALSE)
  stream <- seed_stream(seed)
  if (!is.null(seed)) on.exit(stream$restore())
  variant <- sample.int(length(object$variants), nsim, replace = TRUE,
                        prob = object$variant_weights)
  parts <- lapply(seq_along(object$variants), function(i) {
    if (any(variant == i)) simulate(object$variants[[i]], sum(variant == i), h = h)
  })
  used <- which(!vapply(parts, is.null, NA))
  first <- parts[[used[1]]]
  paths <- matrix(0, nrow(first), nsim)
  for (i in used) paths[, variant == i] <- unclass(parts[[i]])[, seq_len(sum(variant == i))]
  paths <- stats::ts(paths, start = stats::start(first), frequency = stats::frequency(first))
  colnames(paths) <- paste0("sim_", seq_len(nsim))
  attr(paths, "seed") <- stream$state
  paths
}

#' @rdname stacked-fit
#' @export
logLik.bayes_ets_stack <- function(object, ...) {
  evidences <- vapply(object$variants, function(fit) as.numeric(logLik(fit)), 0)
  top <- logLik(top_variant(object))
  structure(log_sum_exp(evidences + log(object$variant_weights)),
            df = attr(top, "df"), nobs = attr(top, "nobs"), class = "logLik")
}

#' @rdname stacked-fit
#' @export
nobs.bayes_ets_stack <- function(object, ...) nobs(top_variant(object))

#' @rdname stacked-fit
#' @export
coef.bayes_ets_stack <- function(object, ...) coef(top_variant(object))

#' @rdname stacked-fit
#' @export
vcov.bayes_ets_stack <- function(object, ...) vcov(top_variant(object))

#' @rdname stacked-fit
#' @export
summary.bayes_ets_stack <- function(object, ...) {
  structure(list(weights = object$variant_weights,
                 variants = lapply(object$variants, summary, ...)),
            class = "summary.bayes_ets_stack")
}

#' @rdname stacked-fit
#' @export
augment.bayes_ets_stack <- function(x, ...) augment.bayes_ets(x, ...)

#' @rdname stacked-fit
#' @export
tidy.bayes_ets_stack <- function(x, ...) {
  do.call(rbind, Map(function(fit, name, weight) {
    cbind(variant = name, variant_weight = weight, tidy(fit, ...))
  }, x$variants, names(x$variants), x$variant_weights))
}

#' @rdname stacked-fit
#' @export
glance.bayes_ets_stack <- function(x, ...) {
  out <- glance(top_variant(x))
  out$logLik <- as.numeric(logLik(x))
  out$variant_weights <- list(x$variant_weights)
  out
}

#' @rdname stacked-fit
#' @export
accuracy.bayes_ets_stack <- function(object, ...) accuracy.bayes_ets(object, ...)

#' @rdname stacked-fit
#' @exportS3Method ggplot2::autoplot
autoplot.bayes_ets_stack <- function(object, ...) autoplot.bayes_ets(object, ...)

#' @rdname stacked-fit
#' @export
plot.bayes_ets_stack <- function(x, ...) {
  plot(top_variant(x), ...)
  invisible(x)
}

top_variant <- function(object) object$variants[[which.max(object$variant_weights)]]
