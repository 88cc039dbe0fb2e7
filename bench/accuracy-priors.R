# Priors learned on one collection alone, for the protocol that scores them
# on another (sourced by bench/accuracy-holdout.R). The learning is that of
# bench/learn-priors.R, which ships the priors learned from M1 and Tcomp
# together: per frequency group the Beta shapes and structure probabilities
# that maximise the summed evidence of the training parts under the base
# prior, and for "other" the shapes learned from all the collection's series
# with equal structure probabilities.

learning_base_prior <- Quorvial::ets_prior(phi_range = c(0.5, 1))

# The priors learned from the training parts `series` (a list of ts), per
# group, cached in `path`. The first pass weighs the structures by their
# evidence alone, as the shipped learning does.
collection_priors <- function(series, path, workers) {
  if (file.exists(path)) return(readRDS(path))
  groups <- Quorvial:::frequency_group(vapply(series, function(x) round(frequency(x)), 0))
  summaries <- parallel::mclapply(seq_along(series), function(i) {
    set.seed(20261231L + i)
    fit <- tryCatch(Quorvial::bayes_ets(series[[i]], prior = learning_base_prior,
                                        holdout = FALSE),
                    error = function(e) NULL)
    if (!is.null(fit)) Quorvial:::pool_summary(fit)
  }, mc.cores = workers, mc.preschedule = FALSE)
  usable <- !vapply(summaries, is.null, TRUE)
  learned <- lapply(stats::setNames(nm = intersect(c("yearly", "quarterly", "monthly"), groups)),
                    function(group) {
    Quorvial:::learn_pool_prior(summaries[usable & groups == group], learning_base_prior)$prior
  })
  everything <- Quorvial:::learn_pool_prior(summaries[usable], learning_base_prior)$prior
  priors <- c(learned, list(other = Quorvial:::update_prior(everything, model_prob = NULL)))
  saveRDS(priors, path)
  priors
}

# The prior of a series of frequency group `group` under learned `priors`.
group_prior <- function(priors, group) {
  if (!is.null(priors[[group]])) priors[[group]] else priors$other
}
