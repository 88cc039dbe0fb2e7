# Where the time of a short yearly fit goes: processor microseconds per call
# of bayes_ets() and forecast() and of the steps inside them, on the first of
# the 20 yearly series of bench/workflow.R (28 values, "auto", h = 6), with
# the build in LIBRARY. Rprof() samples too few of these calls' ticks on a
# shared machine to weigh steps of tens of microseconds, so each step is
# timed on its own, many times over.
# Run pinned to one core, for example
#   taskset -c 3 Rscript bench/yearly-steps.R LIBRARY [REPEATS]
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1L) stop("usage: Rscript bench/yearly-steps.R LIBRARY [REPEATS]")
repeats <- if (length(args) >= 2L) as.integer(args[[2]]) else 200L
library(Quorvial, lib.loc = args[[1]])
internal <- asNamespace("Quorvial")
microseconds <- function(step) {
  set.seed(1)
  step()
  used <- system.time(for (i in seq_len(repeats)) step())
  (used[["user.self"]] + used[["sys.self"]]) / repeats * 1e6
}

set.seed(42)
y <- ts(50 + cumsum(rnorm(28, 0.5)), start = 1990)
fit <- bayes_ets(y)
series <- internal$check_series(y)
prior <- default_prior(1)
control <- internal$check_control(list())
values <- internal$box_cox(as.numeric(series), internal$auto_lambda(as.numeric(series), 1L))
structures <- internal$with_prior_probability(internal$choose_structures("auto", 28, 1L),
                                              prior$model_prob)
standard <- internal$standardise(values)
model_priors <- lapply(structures, function(structure) {
  internal$model_prior(prior, standard$values, structure, standard$center, standard$scale, 1L)
})
set.seed(3)
fits <- internal$fit_structures(standard$values, structures, model_priors, control)
distribution <- internal$fit_distribution(fit, 6)

steps <- list(
  `bayes_ets()` = function() bayes_ets(y),
  `forecast(h = 6)` = function() forecast(fit, h = 6),
  `sampler (fit_structures())` = function() {
    internal$fit_structures(standard$values, structures, model_priors, control)
  },
  `kept draws (keep_draws(), 3 structures)` = function() {
    lapply(fits, internal$keep_draws, keep = 200L, center = 0, data_scale = 1, df = 20)
  },
  `fitted values (mixture_fitted())` = function() {
    internal$mixture_fitted(fit$y, fit$models, fit$model_weights)
  },
  `prior-stage draws of the structures` = function() {
    span <- internal$halton_span(256)
    rows <- internal$halton_window(256, span)
    lapply(seq_along(structures), function(i) {
      internal$prior_stage_table(structures[[i]], model_priors[[i]], span)$params[rows, ]
    })
  },
  `forecast quantiles (forecast_quantiles())` = function() {
    internal$forecast_quantiles(distribution, c(0.5, 0.1, 0.025, 0.9, 0.975))
  }
)
times <- vapply(steps, microseconds, 0)
cat(sprintf("%s, %d calls per step\n\n| step | us per call |\n|---|---:|\n", args[[1]], repeats))
cat(sprintf("| %s | %.0f |\n", names(times), times), sep = "")
