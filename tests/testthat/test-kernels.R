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
