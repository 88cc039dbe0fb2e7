test_that("the module registers its seven routines and nothing else", {
  routines <- getDLLRegisteredRoutines("Quorvial")
  calls <- routines$.Call
  expect_identical(
    vapply(calls, function(r) r$numParameters, 0L),
    c(`_Quorvial_ets_residuals` = 8L,
      `_Quorvial_ets_t_components` = 11L,
      `_Quorvial_t_mixture_quantiles` = 6L,
      `_Quorvial_build_design_and_c_batch` = 7L,
      `_Quorvial_final_states_rb` = 4L,
      `_Quorvial_final_states_posterior_rb` = 5L,
      `_Quorvial_marginal_likelihood_rb` = 9L)
  )
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)

  module <- getLoadedDLLs()[["Quorvial"]]
  expect_false(unclass(module)$dynamicLookup)
})

# A small seasonal model with a slope whose results show every setting.
series <- c(3, 5, 4, 6, 5, 7)
init_states <- matrix(c(4, 4.5, 0.2, 0.1, 1, -1, -1, 1), 2)
params <- matrix(c(0.3, 0.5, 0.1, 0.2, 0.25, 0.15), 2)

call_filter <- function(y = series, trend = TRUE,
                        seasonal = TRUE, damped = FALSE, period = 2L,
                        init = init_states, par = params,
                        return_residuals = TRUE) {
  .Call(Quorvial:::`_Quorvial_ets_residuals`, y, trend, seasonal, damped,
        period, init, par, return_residuals)
}

test_that("scalar arguments are coerced by R's rules", {
  expected <- call_filter()
  # NA flags are taken as true.
  expect_identical(call_filter(trend = NA), expected)
  expect_named(call_filter(return_residuals = NA),
               c("RSS", "states", "residuals"))
  # Integer, double, complex and raw values are accepted as flags.
  for (flag in list(1L, 2.5, 1 + 0i, as.raw(1))) {
    expect_identical(call_filter(trend = flag, seasonal = flag), expected)
  }
  expect_identical(call_filter(trend = 0), call_filter(trend = FALSE))
  # A double setting is truncated toward zero.
  expect_identical(call_filter(period = 2.9), expected)
  expect_identical(call_filter(period = TRUE, init = init_states[, 1:3]),
                   call_filter(period = 1L, init = init_states[, 1:3]))
  # NA becomes R's integer NA, the most negative 32-bit integer, which the
  # seasonal model refuses as a period.
  na_period <- "a seasonal model needs a period of at least 0, not -2147483648"
  for (period in list(NA_integer_, NA_real_, NA)) {
    expect_error(call_filter(period = period), na_period, fixed = TRUE)
  }
  # So does a double outside the integer range, with R's coercion warning.
  expect_warning(
    expect_error(call_filter(period = 3e9), na_period, fixed = TRUE),
    "NAs introduced by coercion to integer range", fixed = TRUE
  )
})

test_that("vectors and matrices of any numeric-like type are converted", {
  integer_init <- matrix(c(4L, 5L, 0L, 1L, 1L, -1L, -1L, 1L), 2)
  integer_params <- matrix(c(1L, 0L, 0L, 1L, 1L, 0L), 2)
  expect_identical(
    call_filter(y = as.integer(series), init = integer_init, par = integer_params),
    call_filter(init = integer_init + 0, par = integer_params + 0)
  )
  expect_identical(
    call_filter(y = c(TRUE, FALSE), init = init_states > 0, par = params > 0.2),
    call_filter(y = c(1, 0), init = (init_states > 0) + 0,
                par = (params > 0.2) + 0)
  )
})

test_that("conversion failures carry Rcpp's messages and classes", {
  cases <- list(
    list(args = list(trend = c(TRUE, FALSE)),
         msg = "Expecting a single value: [extent=2].",
         class = "Rcpp::not_compatible"),
    list(args = list(return_residuals = logical(0)),
         msg = "Expecting a single value: [extent=0].",
         class = "Rcpp::not_compatible"),
    list(args = list(seasonal = "yes"),
         msg = "Not compatible with requested type: [type=character; target=logical].",
         class = "Rcpp::not_compatible"),
    list(args = list(period = "2"),
         msg = "Not compatible with requested type: [type=character; target=integer].",
         class = "Rcpp::not_compatible"),
    list(args = list(damped = list(TRUE)),
         msg = "Not compatible with requested type: [type=list; target=logical].",
         class = "Rcpp::not_compatible"),
    list(args = list(y = NULL),
         msg = "Not compatible with requested type: [type=NULL; target=double].",
         class = "Rcpp::not_compatible"),
    list(args = list(y = sum),
         msg = "Not compatible with requested type: [type=builtin; target=double].",
         class = "Rcpp::not_compatible"),
    list(args = list(init = c(4, 4.5)), msg = "Not a matrix.",
         class = "Rcpp::not_a_matrix"),
    list(args = list(par = array(0.5, c(2, 3, 1))), msg = "Not a matrix.",
         class = "Rcpp::not_a_matrix"),
    # By-value arguments are converted from the last to the first, so the
    # right-most bad argument decides the message.
    list(args = list(y = "a", return_residuals = "b"),
         msg = "Not compatible with requested type: [type=character; target=logical].",
         class = "Rcpp::not_compatible"),
    list(args = list(y = "a", init = 1:8), msg = "Not a matrix.",
         class = "Rcpp::not_a_matrix"),
    list(args = list(trend = 1:2, period = "2"),
         msg = "Not compatible with requested type: [type=character; target=integer].",
         class = "Rcpp::not_compatible")
  )
  for (case in cases) {
    err <- expect_error(do.call(call_filter, case$args), case$msg,
                        fixed = TRUE)
    expect_s3_class(err, c(case$class, "C++Error", "error", "condition"),
                    exact = TRUE)
  }

  # The design builder takes its by-value arguments the same way.
  expect_error(
    Quorvial:::build_design_and_c_batch("a", TRUE, FALSE, FALSE, 1L, params,
                                        "b"),
    "Not compatible with requested type: [type=character; target=logical].",
    fixed = TRUE
  )
  expect_error(
    Quorvial:::build_design_and_c_batch(series, TRUE, FALSE, FALSE, 1L, 1:4,
                                        TRUE),
    "Not a matrix.", fixed = TRUE
  )
})

test_that("failures inside the routines become errors classed by their type", {
  cases <- list(
    list(args = list(par = params[, 1, drop = FALSE]),
         msg = "Mat::col(): index out of bounds", class = "std::out_of_range"),
    list(args = list(init = init_states[1, , drop = FALSE]),
         msg = "copy into submatrix: incompatible matrix dimensions: 2x1 and 1x1",
         class = "std::logic_error"),
    list(args = list(period = -1L),
         msg = "a seasonal model needs a period of at least 0, not -1",
         class = "Rcpp::exception")
  )
  for (case in cases) {
    err <- expect_error(do.call(call_filter, case$args), case$msg,
                        fixed = TRUE)
    expect_s3_class(err, c(case$class, "C++Error", "error", "condition"),
                    exact = TRUE)
  }
})

test_that("the routines read their inputs without changing them", {
  snapshot <- function(x) unserialize(serialize(x, NULL))
  inputs <- list(y = series, init = init_states, par = params)
  before <- snapshot(inputs)

  call_filter(inputs$y, init = inputs$init, par = inputs$par)
  Quorvial:::build_design_and_c_batch(inputs$y, TRUE, TRUE, FALSE, 2L,
                                      inputs$par, TRUE)
  expect_identical(inputs, before)
})
