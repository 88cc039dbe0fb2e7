# Bad input at the native entry points.  Each argument of each routine is
# replaced in turn by the values of a table; every call must end in an
# ordinary R error with the expected message, or return a result where the
# value is legal.  No call may alter any argument, and afterwards every routine
# must still give the results it gave before.

native <- function(routine) getFromNamespace(routine, "Quorvial")

not_compatible <- function(type, target) {
  sprintf("Not compatible with requested type: [type=%s; target=%s].", type,
          target)
}
single_value <- function(extent) {
  sprintf("Expecting a single value: [extent=%d].", extent)
}
too_large <- function(kind) {
  sprintf("%s::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD",
          kind)
}
not_matrix <- "Not a matrix."
not_cube <- paste0("Error converting object to arma::Cube<T>:\n",
                   "Input array must have exactly 3 dimensions.\n")
column_bounds <- "Mat::col(): index out of bounds"
element_bounds <- "Mat::operator(): index out of bounds"
slice_bounds <- "Cube::slice(): index out of bounds"
mismatch <- function(operation, a, b) {
  sprintf("%s: incompatible matrix dimensions: %s and %s", operation, a, b)
}

# A case replaces one argument by `value`.  Its outcome is an error with
# exactly `message`, or a result; with `same_as`, the result must equal that of
# the call with `same_as` in the same place.
fails <- function(message) list(message = message)
succeeds <- function(same_as) {
  if (missing(same_as)) list() else list(same_as = list(same_as))
}
case <- function(label, value, outcome) {
  list(label = label, value = list(value), outcome = outcome)
}

# The conversion failures of each declared argument type.  `identity` and
# `emptyenv()` stand for any function and environment; unlike fresh ones they
# compare identical after a deep copy.
scalar_cases <- function(target) {
  list(
    case("NULL", NULL, fails(single_value(0))),
    case("a string", "a", fails(not_compatible("character", target))),
    case("NA string", NA_character_, fails(not_compatible("character", target))),
    case("a list", list(1), fails(not_compatible("list", target))),
    case("a function", identity, fails(not_compatible("closure", target))),
    case("an environment", emptyenv(), fails(single_value(0))),
    case("zero length", logical(0), fails(single_value(0))),
    case("two values", c(1, 0), fails(single_value(2))),
    case("a matrix", matrix(1, 2, 2), fails(single_value(4)))
  )
}
flag_cases <- c(scalar_cases("logical"), list(
  case("NA", NA, succeeds(same_as = TRUE)),
  case("NA_real_", NA_real_, succeeds(same_as = TRUE)),
  case("a number", 0.5, succeeds(same_as = TRUE))
))
vector_cases <- list(
  case("NULL", NULL, fails(not_compatible("NULL", "double"))),
  case("a string", "a", fails(not_compatible("character", "double"))),
  case("NA string", NA_character_, fails(not_compatible("character", "double"))),
  case("a list", list(1), fails(not_compatible("list", "double"))),
  case("a function", identity, fails(not_compatible("closure", "double"))),
  case("an environment", emptyenv(), fails(not_compatible("environment", "double")))
)
# Values without a two-dimensional dim attribute.
shapeless_cases <- c(vector_cases, list(
  case("a plain vector", c(1, 2), fails(not_matrix)),
  case("NA", NA, fails(not_matrix)),
  case("a cube", array(1, c(2, 2, 2)), fails(not_matrix))
))
typed_matrix_cases <- list(
  case("a string matrix", matrix("a", 2, 2), fails(not_compatible("character", "double"))),
  case("a list matrix", matrix(list(1), 2, 2), fails(not_compatible("list", "double")))
)
matrix_cases <- c(shapeless_cases, typed_matrix_cases)
# Matrices taken by value are checked for a dim attribute before their type.
copied_matrix_cases <- c(typed_matrix_cases, lapply(shapeless_cases, function(x) {
  x$outcome <- fails(not_matrix)
  x
}))
cube_cases <- c(vector_cases, list(
  case("a string cube", array("a", c(2, 2, 2)), fails(not_compatible("character", "double"))),
  case("a plain vector", c(1, 2), fails(not_compatible("NULL", "integer"))),
  case("a matrix", matrix(1, 2, 2), fails(not_cube)),
  case("a 4-dimensional array", array(1, c(1, 1, 1, 1)), fails(not_cube))
))
# Draw numbers: 0, NA and -1 wrap around to numbers past any end; the low 32
# bits of a large number are kept, and fractions are truncated.
index_cases <- function(valid, failure) {
  list(
    case("index 0", replace(valid, 1, 0), fails(failure)),
    case("index NA", replace(valid, 1, NA), fails(failure)),
    case("index -1", replace(valid, 1, -1), fails(failure)),
    case("index past the end", replace(valid, 1, 4), fails(failure)),
    case("index 2^32 + k", replace(valid, 1, 2^32 + valid[1]),
         succeeds(same_as = valid)),
    case("fractional index", replace(valid, 1, valid[1] + 0.9),
         succeeds(same_as = valid))
  )
}

# Fixture: a damped trend with a season of period 2, three draws, eight
# observations.  Later fixtures are built from the results of earlier
# routines, as in a real forecast.
y <- c(3, 1, 4, 1, 5, 9, 2, 6)
params <- cbind(alpha = c(0.2, 0.3, 0.5), beta = 0.1, phi = 0.9, gamma = 0.2)
init_states <- cbind(1:3, 0.5, c(0.1, 0.2, 0.3), c(-0.3, -0.2, -0.1))
# The series argument of the filter and of the design builder.
series_cases <- c(vector_cases, list(
  case("integer values", as.integer(y), succeeds(same_as = y)),
  case("NA", NA, succeeds()),
  case("zero length", numeric(0), succeeds())
))
design <- native("build_design_and_c_batch")(y, TRUE, TRUE, TRUE, 2L, params,
                                             TRUE)
prior_mean <- c(3, 0, 0, 0)
fit <- native("marginal_likelihood_rb")(design$XtX, design$Xty, design$yty,
                                        prior_mean, diag(10, 4), 1, 4, 8L, TRUE)
draw <- c(2, 1, 3)
states <- native("final_states_posterior_rb")(design$final_coef,
                                              design$final_const, fit$mu_n,
                                              fit$Rn, draw)
smoothing <- list(alpha = c(0.2, 0.5, 0.3), beta = rep(0.1, 3),
                  phi = rep(0.9, 3), gamma = rep(0.2, 3), sigma2 = c(1, 2, 1))
predictive <- do.call(native("ets_t_components"),
                      c(list(states$mean, states$R, draw), smoothing,
                        list(TRUE, TRUE, 3L)))

# Per routine: the valid arguments in order, and per argument its cases.
routines <- list(
  ets_residuals = list(
    args = list(y = y, trend = TRUE, seasonal = TRUE, damped = TRUE,
                period = 2L, init_states = init_states, params = params,
                return_residuals = TRUE),
    cases = list(
      y = series_cases,
      trend = flag_cases, seasonal = flag_cases, damped = flag_cases,
      period = c(scalar_cases("integer"), list(
        case("NA", NA, fails("a seasonal model needs a period of at least 0, not -2147483648")),
        case("-1", -1, fails("a seasonal model needs a period of at least 0, not -1")),
        case("2.9", 2.9, succeeds(same_as = 2L)),
        case("the largest integer", .Machine$integer.max, fails(too_large("Mat")))
      )),
      init_states = c(matrix_cases, list(
        case("integer values", matrix(1:12, 3), succeeds(same_as = matrix(1:12 + 0, 3))),
        case("too few rows", init_states[1:2, ], fails(mismatch("copy into submatrix", "3x1", "2x1"))),
        case("too few columns", init_states[, 1:3], fails(column_bounds)),
        case("no rows", init_states[0, ], fails(mismatch("copy into submatrix", "3x1", "0x1")))
      )),
      params = c(matrix_cases, list(
        case("too few columns", params[, 1:3], fails(column_bounds)),
        case("too few rows", params[1:2, ], fails(mismatch("copy into submatrix", "2x1", "3x1")))
      )),
      return_residuals = flag_cases
    )
  ),
  ets_t_components = list(
    args = c(list(state_mean = states$mean, state_factor = states$R,
                  draw_index = draw), smoothing,
             list(trend = TRUE, seasonal = TRUE, horizon = 3L)),
    cases = c(
      list(
        state_mean = c(matrix_cases, list(
          case("only level and slope rows", states$mean[1:2, ],
               fails("a seasonal model needs seasonal rows in state_mean: it has only the 2 level and slope rows")),
          case("too few columns", states$mean[, 1:2], fails(element_bounds))
        )),
        state_factor = c(cube_cases, list(
          case("no slices", states$R[, , 0], fails(slice_bounds)),
          case("too few columns", states$R[, 1, , drop = FALSE], fails(column_bounds))
        )),
        draw_index = c(vector_cases, index_cases(draw, slice_bounds), list(
          case("zero length", numeric(0), succeeds())
        ))
      ),
      lapply(smoothing, function(values) c(vector_cases, list(
        case("zero length", numeric(0), fails(element_bounds)),
        case("shorter than draw_index", values[1:2], fails(element_bounds))
      ))),
      list(
        trend = flag_cases, seasonal = flag_cases,
        horizon = c(scalar_cases("integer"), list(
          case("NA", NA, fails("horizon must be 0 or more, not -2147483648")),
          case("0", 0L, succeeds()),
          # Three draws by 2^31 - 1 horizons pass the 32-bit element limit.
          case("the largest integer", .Machine$integer.max, fails(too_large("Mat")))
        ))
      )
    )
  ),
  t_mixture_quantiles = list(
    args = list(w = c(0.5, 0.3, 0.2), location = predictive$location,
                scale = predictive$scale, df = 5, probs = c(0.1, 0.5, 0.9),
                tol = 1e-10),
    cases = list(
      w = c(vector_cases, list(
        case("zero length", numeric(0), fails("w, location and scale must have matching dimensions")),
        case("too short", c(1, 1), fails("w, location and scale must have matching dimensions")),
        case("an infinite weight", c(Inf, 1, 1), fails("the weights must have a finite positive sum")),
        case("zero weights", c(0, 0, 0), fails("the weights must have a finite positive sum"))
      )),
      location = c(matrix_cases, list(
        case("too few columns", predictive$location[, 1:2], fails("w, location and scale must have matching dimensions"))
      )),
      scale = c(matrix_cases, list(
        case("a zero scale", replace(predictive$scale, 1, 0), fails("at least one component, df > 0 and positive scales are needed")),
        case("a NaN scale", replace(predictive$scale, 1, NaN), fails("at least one component, df > 0 and positive scales are needed"))
      )),
      df = c(scalar_cases("double"), list(
        case("NA", NA, fails("at least one component, df > 0 and positive scales are needed")),
        case("0", 0, fails("at least one component, df > 0 and positive scales are needed")),
        case("Inf", Inf, succeeds())
      )),
      probs = c(vector_cases, list(
        case("zero length", numeric(0), succeeds()),
        case("NA", NA, succeeds()),
        case("0 and 1", c(0, 1), succeeds())
      )),
      tol = c(scalar_cases("double"), list(case("NA", NA, succeeds())))
    )
  ),
  build_design_and_c_batch = list(
    args = list(y = y, trend = TRUE, seasonal = TRUE, damped = TRUE,
                period = 2L, params = params, keep_final = TRUE),
    cases = list(
      y = series_cases,
      trend = flag_cases, seasonal = flag_cases, damped = flag_cases,
      period = c(scalar_cases("integer"), list(
        case("NA", NA, fails("a seasonal model needs a period of at least 1, not -2147483648")),
        case("0", 0L, fails("a seasonal model needs a period of at least 1, not 0")),
        case("2.9", 2.9, succeeds(same_as = 2L)),
        # (2 + 70000)^2 entries per draw pass the 32-bit element limit.
        case("70000", 70000L, fails(too_large("Cube")))
      )),
      params = c(matrix_cases, list(
        case("integer values", matrix(0L, 3, 4), succeeds(same_as = matrix(0, 3, 4))),
        case("too few columns", params[, 1:3], fails(column_bounds)),
        case("no rows", params[0, ], succeeds())
      )),
      keep_final = flag_cases
    )
  ),
  final_states_rb = list(
    args = list(final_coef = design$final_coef,
                final_const = design$final_const,
                init_samples = matrix(1, 4, 2), draw_index = c(3, 1)),
    cases = list(
      final_coef = c(cube_cases, list(
        case("no slices", design$final_coef[, , 0], fails(slice_bounds)),
        case("too small slices", design$final_coef[1:3, 1:3, ], fails(mismatch("matrix multiplication", "3x3", "4x1")))
      )),
      final_const = c(matrix_cases, list(
        case("too few columns", design$final_const[, 1:2], fails(column_bounds)),
        case("too few rows", design$final_const[1:3, ], fails(mismatch("addition", "4x1", "3x1")))
      )),
      init_samples = c(matrix_cases, list(
        case("too few rows", matrix(1, 2, 2), fails(mismatch("matrix multiplication", "4x4", "2x1"))),
        case("more columns than draws", matrix(1, 4, 3), fails(element_bounds))
      )),
      draw_index = c(vector_cases, index_cases(c(3, 1), column_bounds), list(
        case("zero length", numeric(0), fails(element_bounds))
      ))
    )
  ),
  final_states_posterior_rb = list(
    args = list(final_coef = design$final_coef,
                final_const = design$final_const, mu_n = fit$mu_n,
                Rn = fit$Rn, draw_index = c(3, 1)),
    cases = list(
      final_coef = c(cube_cases, list(
        case("no slices", design$final_coef[, , 0], fails(slice_bounds))
      )),
      final_const = c(matrix_cases, list(
        case("too few columns", design$final_const[, 1:2], fails(column_bounds))
      )),
      mu_n = c(matrix_cases, list(
        case("too few columns", fit$mu_n[, 1:2], fails(column_bounds)),
        case("too few rows", fit$mu_n[1:3, ], fails(mismatch("matrix multiplication", "4x4", "3x1")))
      )),
      Rn = c(cube_cases, list(
        case("no slices", fit$Rn[, , 0], fails(slice_bounds)),
        case("too few columns", fit$Rn[, 1:3, ], fails(mismatch("matrix multiplication", "4x3", "4x4")))
      )),
      draw_index = c(vector_cases, index_cases(c(3, 1), column_bounds), list(
        case("zero length", numeric(0), succeeds())
      ))
    )
  ),
  marginal_likelihood_rb = list(
    args = list(XtX = design$XtX, Xty = design$Xty, yty = design$yty,
                prior_mean = prior_mean, prior_cov = diag(10, 4),
                prior_df = 1, prior_scale = 4, n = 8L,
                return_posterior = TRUE),
    cases = list(
      XtX = c(cube_cases, list(
        case("no slices", design$XtX[, , 0], fails(slice_bounds)),
        case("too small slices", design$XtX[1:2, 1:2, ], fails(mismatch("addition", "4x4", "2x2")))
      )),
      Xty = c(copied_matrix_cases, list(
        case("too few columns", design$Xty[, 1:2], fails(column_bounds)),
        case("too few rows", design$Xty[1:3, ], fails("dot(): objects must have the same number of elements"))
      )),
      yty = c(vector_cases, list(
        case("more draws than slices", c(design$yty, 1), fails(slice_bounds)),
        case("zero length", numeric(0), succeeds()),
        case("NA", NA, succeeds())
      )),
      prior_mean = c(vector_cases, list(
        case("zero length", numeric(0), fails(mismatch("matrix multiplication", "4x4", "0x1"))),
        case("too short", c(3, 0), fails(mismatch("matrix multiplication", "4x4", "2x1")))
      )),
      prior_cov = c(copied_matrix_cases, list(
        case("not positive definite", -diag(4), fails("inv_sympd(): matrix is singular or not positive definite")),
        case("too small", diag(2), fails(mismatch("matrix multiplication", "2x2", "4x1")))
      )),
      prior_df = c(scalar_cases("double"), list(case("NA", NA, succeeds()))),
      prior_scale = c(scalar_cases("double"), list(case("NA", NA, succeeds()))),
      n = c(scalar_cases("integer"), list(case("NA", NA, succeeds()))),
      return_posterior = flag_cases
    )
  )
)

deep_copy <- function(x) unserialize(serialize(x, NULL))

call_native <- function(routine, args) {
  tryCatch(list(value = do.call(native(routine), unname(args))),
           error = function(e) list(error = conditionMessage(e)))
}

# Runs one case and checks its outcome and that no argument was touched.
check_case <- function(routine, args, position, bad) {
  args[position] <- bad$value
  untouched <- deep_copy(args)
  label <- sprintf("%s(%s = %s)", routine, names(args)[position], bad$label)
  outcome <- call_native(routine, args)
  if (!is.null(bad$outcome$message)) {
    expect_identical(outcome$error, bad$outcome$message, label = label)
  } else {
    expect_null(outcome$error, label = label)
    if (!is.null(bad$outcome$same_as)) {
      args_same <- args
      args_same[position] <- bad$outcome$same_as
      expect_identical(outcome$value, call_native(routine, args_same)$value,
                       label = label)
    }
  }
  expect_identical(args, untouched, label = paste(label, "arguments"))
}

test_that("every argument of every routine refuses bad values cleanly", {
  for (routine in names(routines)) {
    routine_table <- routines[[routine]]
    expect_setequal(names(routine_table$cases), names(routine_table$args))
    reference <- call_native(routine, routine_table$args)
    expect_null(reference$error, label = routine)
    for (arg in names(routine_table$cases)) {
      position <- match(arg, names(routine_table$args))
      for (bad in routine_table$cases[[arg]]) {
        check_case(routine, routine_table$args, position, bad)
      }
    }
    gc()
    expect_identical(call_native(routine, routine_table$args), reference,
                     label = paste(routine, "after the bad calls"))
  }
})

test_that("results past the 32-bit element limit are refused before allocation", {
  # Each call asks for more than 2^32 - 1 elements of working storage or
  # result from inputs of a few megabytes.  final_states_rb is missing: its
  # result is no larger than its init_samples argument.
  big <- 70000
  sizes <- list(
    list(routine = "ets_residuals",
         args = list(rep(1, big), FALSE, FALSE, FALSE, 1L, matrix(0, big, 1),
                     matrix(0.1, big, 1), FALSE),
         message = too_large("Mat")),
    list(routine = "t_mixture_quantiles",
         args = list(1, matrix(0, 1, big), matrix(1, 1, big), 5,
                     rep(0.5, big), 1e-10),
         message = too_large("Mat")),
    list(routine = "final_states_posterior_rb",
         args = list(array(1, c(1, 1, 1)), matrix(0, 1, 1), matrix(0, 1, 1),
                     array(1, c(big, 1, 1)), rep(1, big)),
         message = too_large("Cube")),
    list(routine = "marginal_likelihood_rb",
         args = list(array(diag(300), c(300, 300, 1)), matrix(0, 300, 1),
                     rep(1, big), numeric(300), diag(300), 1, 1, 10L, TRUE),
         message = too_large("Cube"))
  )
  for (size in sizes) {
    untouched <- deep_copy(size$args)
    outcome <- call_native(size$routine, size$args)
    expect_identical(outcome$error, size$message, label = size$routine)
    expect_identical(size$args, untouched, label = paste(size$routine, "arguments"))
  }
})

# A design of 3001 states and 20 draws: about 1.4 GB of results from inputs
# of a few bytes, which R refuses under a limit on its vector heap.
unallocatable_design <- list(rnorm(100), FALSE, TRUE, FALSE, 3000L, matrix(0.1, 20, 2),
                             FALSE)

test_that("results R cannot allocate end the call with std::bad_alloc alone", {
  design <- native("build_design_and_c_batch")
  seen <- character()
  record <- function(e) seen <<- c(seen, conditionMessage(e))
  # Called as the package calls it, through a function, and with a function
  # between the handlers and the call.
  calls <- list(
    direct = function() design(unallocatable_design[[1]], FALSE, TRUE, FALSE, 3000L,
                               unallocatable_design[[6]], FALSE),
    nested = function() do.call(design, unallocatable_design)
  )
  for (label in names(calls)) {
    seen <- character()
    limit <- mem.maxVSize()
    mem.maxVSize(gc()[2, 2] + 200)
    printed <- capture.output(type = "message", outcome <- tryCatch(
      withCallingHandlers(calls[[label]](), error = record),
      error = conditionMessage))
    mem.maxVSize(limit)
    expect_identical(outcome, "std::bad_alloc", label = label)
    # R's own error about the heap never reaches a handler or the console.
    expect_identical(seen, "std::bad_alloc", label = label)
    expect_identical(printed, character(), label = label)
  }
  small <- replace(unallocatable_design, 5, list(3L))
  expect_identical(call_native("build_design_and_c_batch", small)$value,
                   do.call(design, small))
})

test_that("at the top level, an allocation failure prints only its error", {
  # A child R, whose top level sees the error: the error, then the warnings
  # deferred before it, as for any other error of a routine.
  code <- c(
    "design <- getFromNamespace('build_design_and_c_batch', 'Quorvial')",
    sprintf("args <- %s", deparse1(replace(unallocatable_design, 1, list(1:100 / 7)))),
    "invisible(mem.maxVSize(500))",
    "options(error = function() cat('options(error) ran\\n'))",
    "f <- function() { warning('before'); do.call(design, args) }",
    "f()",
    "invisible(mem.maxVSize(Inf))",
    "cat(names(do.call(design, replace(args, 5, list(3L)))), '\\n')"
  )
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("suppressPackageStartupMessages(library(Quorvial))", code), script)
  output <- system2(file.path(R.home("bin"), "R"),
                    c("--vanilla", "--slave", "-f", shQuote(script)),
                    stdout = TRUE, stderr = TRUE,
                    env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  expect_identical(output, c("Error: std::bad_alloc", "In addition: Warning message:",
                             "In f() : before", "options(error) ran", "XtX Xty yty "))
})

# The user-facing functions check their arguments before any native code
# runs: every bad value gives an error whose message begins with the name of
# the argument (or of the part of it that is wrong, as in `design$XtX`).
# Values that no argument accepts, then per argument the values that are bad
# for it alone.  A case in `elsewhere` breaks the agreement between two
# arguments and is blamed on the one named.
junk <- list(NULL, "a", NA_character_, list(1), identity, emptyenv(), NA,
             factor("a"), data.frame(a = 1))
flag_bad <- list(c(TRUE, FALSE), 1, logical(0))
count_bad <- list(-1, 2.5, Inf, NA_real_, c(2, 3), 2^31)
positive_bad <- list(0, -1, Inf, NA_real_, c(1, 2))
index_bad <- function(valid) {
  lapply(c(0, -1, 4, 1.5, NA, 2^32 + 1), function(v) replace(valid, 1, v))
}
blame <- function(arg, value, named) list(arg = arg, value = value, named = named)

wrapper_draw <- c(2, 1, 3)
wrapper_states <- ets_final_state_posterior(design, fit, 1:3)
wrappers <- list(
  ets_filter = list(
    args = list(y = y, init_states = init_states, params = params,
                trend = TRUE, seasonal = TRUE, damped = TRUE, period = 2L,
                residuals = TRUE),
    bad = list(init_states = list(init_states[1:2, ], init_states[, 1:3], 1:2),
               params = list(params[, 1:3], c(0.1, 0.2)),
               trend = flag_bad, seasonal = flag_bad, damped = flag_bad,
               period = c(count_bad, 0), residuals = flag_bad),
    elsewhere = list(blame("params", params[1:2, ], "init_states"))
  ),
  ets_design = list(
    args = list(y = y, params = params, trend = TRUE, seasonal = TRUE,
                damped = TRUE, period = 2L, keep_final = TRUE),
    bad = list(params = list(params[, 1:3], c(0.1, 0.2)),
               trend = flag_bad, seasonal = flag_bad, damped = flag_bad,
               period = c(count_bad, 0), keep_final = flag_bad)
  ),
  ets_marginal_likelihood = list(
    args = list(design = design, prior_mean = prior_mean,
                prior_cov = diag(10, 4), prior_df = 1, prior_scale = 4, n = 8,
                posterior = TRUE),
    bad = list(
      design = list(design["XtX"], replace(design, "XtX", list(design$Xty)),
                    replace(design, "Xty", list(design$Xty[, 1:2]))),
      prior_mean = list(prior_mean[1:3], numeric(0)),
      prior_cov = list(diag(3), -diag(4), replace(diag(4), 2, 1),
                       diag(NA_real_, 4), matrix(0, 4, 4)),
      prior_df = positive_bad, prior_scale = positive_bad,
      n = count_bad, posterior = flag_bad
    )
  ),
  ets_final_states = list(
    args = list(design = design, init_samples = matrix(1, 4, 2),
                draw = c(3, 1)),
    bad = list(design = list(design[c("XtX", "Xty", "yty")]),
               init_samples = list(matrix(1, 3, 2), 1:4),
               draw = index_bad(c(3, 1)))
  ),
  ets_final_state_posterior = list(
    args = list(design = design, fit = fit, draw = c(3, 1)),
    bad = list(design = list(design[c("XtX", "Xty", "yty")]),
               fit = list(fit["mu_n"], replace(fit, "Rn", list(fit$Rn[, , 1])),
                          replace(fit, "mu_n", list(fit$mu_n[1:3, ]))),
               draw = index_bad(c(3, 1)))
  ),
  ets_predictive = list(
    args = c(list(states = wrapper_states, draw = wrapper_draw), smoothing,
             list(trend = TRUE, seasonal = TRUE, horizon = 3)),
    bad = c(
      list(states = list(wrapper_states["mean"],
                         replace(wrapper_states, "R", list(wrapper_states$mean)),
                         replace(wrapper_states, "R", list(wrapper_states$R[, 1:3, ]))),
           draw = index_bad(wrapper_draw)),
      lapply(smoothing, function(values) list(values[1:2])),
      list(trend = flag_bad, seasonal = flag_bad, horizon = count_bad)
    ),
    elsewhere = list(blame("draw", c(1, 2), "alpha"))
  ),
  qtmix = list(
    args = list(p = c(0.1, 0.5, 0.9), w = c(1, 1, 2),
                location = predictive$location, scale = predictive$scale,
                df = 5, tol = 1e-10),
    bad = list(w = list(c(1, -1, 1), c(0, 0, 0), c(1, Inf, 1)),
               location = list(predictive$location[1:2, ]),
               scale = list(replace(predictive$scale, 1, 0),
                            replace(predictive$scale, 1, NA),
                            predictive$scale[, 1:2]),
               df = positive_bad, tol = list(-1, NA_real_, c(1, 2))),
    elsewhere = list(blame("w", c(1, 1), "location"),
                     blame("location", predictive$location[, 0], "scale"))
  )
)

describe <- function(value) {
  if (is.atomic(value) && length(value) <= 4) return(deparse1(value))
  sprintf("<%s %s>", class(value)[1],
          paste(if (is.null(dim(value))) length(value) else dim(value),
                collapse = "x"))
}

expect_blames <- function(fn, args, arg, value, named) {
  args[arg] <- list(value)
  message <- tryCatch({
    do.call(getFromNamespace(fn, "Quorvial"), args)
    "no error"
  }, error = conditionMessage)
  expect_match(message, sprintf("^`%s(\\$\\w+)?` ", named),
               label = sprintf("%s(%s = %s)", fn, arg, describe(value)))
}

test_that("the user-facing functions name the argument of every bad value", {
  for (fn in names(wrappers)) {
    wrapper <- wrappers[[fn]]
    expect_error(do.call(getFromNamespace(fn, "Quorvial"), wrapper$args), NA,
                 label = fn)
    for (arg in names(wrapper$args)) {
      for (value in c(junk, wrapper$bad[[arg]])) {
        expect_blames(fn, wrapper$args, arg, value, arg)
      }
    }
    for (case in wrapper$elsewhere) {
      expect_blames(fn, wrapper$args, case$arg, case$value, case$named)
    }
  }
})

# The workflow at its limits, each call in a child R under an address-space
# cap (ulimit -v): memory that follows what is returned, or a refusal that
# names the argument before anything large is allocated. A case gives the
# code run in the child and the pattern its last line of output must match.
workflow_cases <- list(
  list(label = "40000 horizons of a level model, in blocks",
       code = c("set.seed(1); fit <- bayes_ets(Nile, model = 'ANN', lambda = NULL)",
                "fc <- forecast(fit, h = 4e4, level = 95)",
                "cat(length(fc$mean), all(is.finite(fc$upper)))"),
       expect = "^40000 TRUE$"),
  list(label = "a horizon whose forecasts cannot be held",
       code = c("set.seed(1); fit <- bayes_ets(Nile, model = 'ANN')",
                "forecast(fit, h = 2e9)"),
       expect = "^`h` asks for results of .* of memory available\\.$"),
  list(label = "a period no seasonal model was fitted with",
       code = c("set.seed(1); fc <- forecast(bayes_ets(AirPassengers, period = 1e6))",
                "cat(length(fc$mean))"),
       expect = "^10$"),
  list(label = "a design of a 30001-state model",
       code = "ets_design(rnorm(100), cbind(.1, .1), seasonal = TRUE, period = 3e4)",
       expect = "^`period` and `params` ask for results of .* of memory available\\.$"),
  list(label = "a filter of 1e5 draws over 1e4 observations",
       code = "ets_filter(rnorm(1e4), matrix(0, 1e5, 1), matrix(.1, 1e5, 1))",
       expect = "^`y` and `params` ask for results of 8.0\\d* GB, more than")
)

# 350 MB, about 240 MB more than R takes to start: the mixture of the first
# case at all horizons at once (200 components by 4e4 horizons, location and
# scale, and their copies) needs more.
cap_kb <- 350000

run_capped <- function(code) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("suppressPackageStartupMessages(library(Quorvial))",
               "out <- tryCatch({", code, "}, error = function(e) cat(conditionMessage(e)))"),
             script)
  rscript <- shQuote(file.path(R.home("bin"), "Rscript"))
  command <- sprintf("ulimit -v %d && R_LIBS=%s %s --vanilla %s 2>&1", cap_kb,
                     shQuote(paste(.libPaths(), collapse = .Platform$path.sep)),
                     rscript, shQuote(script))
  output <- suppressWarnings(system2("sh", c("-c", shQuote(command)), stdout = TRUE))
  paste(output, collapse = "\n")
}

test_that("the workflow keeps to a memory cap or refuses by argument", {
  skip_on_os("windows")
  # Where there is no ulimit, or R does not start under the cap (as under
  # AddressSanitizer, which reserves a vast address space), nothing is shown.
  skip_if(!identical(run_capped("cat('started')"), "started"),
          "R does not run under ulimit -v here")
  for (case in workflow_cases) {
    expect_match(run_capped(case$code), case$expect, label = case$label)
  }
})

# Refusals of the R layer that name the argument where a message of R, stats
# or Armadillo, or no message at all, came before; the collection functions
# refuse before any series is fitted.
test_that("refusals name the argument, the collections' before any fit", {
  nile_design <- ets_design(as.numeric(Nile), params = cbind(alpha = c(0.1, 0.3)))
  marginal <- function(prior_cov) {
    ets_marginal_likelihood(nile_design, 1000, prior_cov, 1, 1, 100)
  }
  refusals <- list(
    list(quote(default_prior(NULL)), "`period` must be a single whole number"),
    list(quote(default_prior(c(1, 12))), "`period` must be a single whole number"),
    list(quote(marginal(matrix(Inf))), "`prior_cov` must hold finite numbers."),
    list(quote(marginal(matrix(1e-320))), "`prior_cov` is too small: its inverse"),
    list(quote(ets_prior(alpha_shape = c(1e300, 1e300))), "`alpha_shape` = c(1e+300, 1e+300) is out of range"),
    list(quote(ets_prior(level_var = 1e-40)), "`level_var` = 1e-40 is too small"),
    # 1e5 draws by 5e4 observations pass 2^31 and the native routines' 2^32.
    list(quote(ets_filter(numeric(5e4), matrix(0, 1e5, 1), matrix(0.1, 1e5, 1))),
         "`y` and `params` ask for a result of 5e+09 elements"),
    list(quote(qtmix(95, 1, matrix(0), matrix(1), 5)), "`p` must hold probabilities"),
    list(quote(qtmix(NaN, 1, matrix(0), matrix(1), 5)), "`p` must hold probabilities"),
    list(quote(qtmix(0.5, 1, matrix(0), matrix(1), 1e-300)), "`df` = 1e-300 is too small"),
    list(quote(bayes_ets_many(list(Nile), level = 150)), "`level` must hold numbers between 0 and 100."),
    list(quote(bayes_ets_many(list(Nile), modle = "ANN")),
         "unknown argument to bayes_ets_many(): `modle`"),
    list(quote(bayes_ets_many(list(Nile), lambda = list(NULL, "bogus"))),
         "`lambda` must be NULL, \"auto\", \"stack\" or a finite number."),
    list(quote(learn_calibration(list(Nile), h = 3, modle = "ANN")),
         "unknown argument to learn_calibration(): `modle`")
  )
  for (refusal in refusals) {
    # An error, not a warning about failed series.
    expect_error(eval(refusal[[1]]), refusal[[2]], fixed = TRUE,
                 label = deparse1(refusal[[1]]))
  }
})
