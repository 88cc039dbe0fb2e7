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
  null_flat = list(lambda = NULL, prior = "flat")
)
shipped_variant_weights <- list(
  yearly = c(auto_learned = 0.7844, null_learned = 0.1087, auto_flat = 0.0126, null_flat = 0.0943),
  quarterly = c(auto_learned = 0.7788, null_learned = 0.0000, auto_flat = 0.0739, null_flat = 0.1473),
  monthly = c(auto_learned = 0.8064, null_learned = 0.1448, auto_flat = 0.0000, null_flat = 0.0488),
  other = c(auto_learned = 0.8197, null_learned = 0.0707, auto_flat = 0.0044, null_flat = 0.1053)
)
