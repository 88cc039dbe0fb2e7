# Stacking weights of the variants of a fit, per frequency group, learned on
# the hold-out forecasts of the M1 and tourism (Tcomp) training series by
# bench/accuracy-experiments.R (make accuracy-experiments), which writes this
# file. Each variant is a Box-Cox choice ("auto" for Guerrero's, NULL for
# none, 0 for the logarithm) under a prior ("learned": default_prior() of the
# series' group; "flat": ets_prior()).
shipped_variants <- list(
  auto_learned = list(lambda = "auto", prior = "learned"),
  null_learned = list(lambda = NULL, prior = "learned"),
  auto_flat = list(lambda = "auto", prior = "flat"),
  null_flat = list(lambda = NULL, prior = "flat"),
  log_learned = list(lambda = 0, prior = "learned")
)
shipped_variant_weights <- list(
  yearly = c(auto_learned = 0.3609, null_learned = 0.1914, auto_flat = 0.0000, null_flat = 0.0720, log_learned = 0.3758),
  quarterly = c(auto_learned = 0.2497, null_learned = 0.0000, auto_flat = 0.0000, null_flat = 0.2021, log_learned = 0.5481),
  monthly = c(auto_learned = 0.2671, null_learned = 0.2415, auto_flat = 0.0000, null_flat = 0.0160, log_learned = 0.4754),
  other = c(auto_learned = 0.3226, null_learned = 0.1665, auto_flat = 0.0000, null_flat = 0.0674, log_learned = 0.4435)
)
