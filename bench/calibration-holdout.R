# Shared by bench/learn-calibration.R and bench/calibration-experiments.R: the
# hold-out of a competition's training parts, each training series fitted
# without its last h values (h the competition's horizon) and its PITs
# evaluated over the calibration grid (Quorvial's learn_calibration() does the
# same for a plain list of series).

# The frequency group of every series of an Mdata collection.
collection_groups <- function(collection) {
  vapply(collection, function(s) Quorvial:::frequency_group(round(frequency(s$x))), "")
}

# Hold-out PITs, one matrix (horizons x grid) per series; NULL where the series
# is too short to hold h values out or the fit failed (counted in the
# attribute "failed").
holdout_pits <- function(collection, arguments = list()) {
  pits <- future.apply::future_lapply(collection, function(series) {
    tryCatch(Quorvial:::holdout_pit(series$x, series$h, arguments),
             error = function(e) structure(list(), failed = conditionMessage(e)))
  }, future.seed = 20261230L, future.chunk.size = 10L)
  failed <- vapply(pits, function(p) !is.null(attr(p, "failed")), FALSE)
  pits[failed] <- list(NULL)
  structure(pits, failed = sum(failed))
}

calibration_groups <- c("yearly", "quarterly", "monthly", "other")
