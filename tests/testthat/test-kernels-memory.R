test_that("result sizes past the native element limit or the memory left are refused", {
  expect_error(Quorvial:::check_result_size(c(10, 2^32), c("period", "params")),
               "^`period` and `params` ask for a result of 4.295e\\+09 elements, more than the 4294967295")
  # Native results count twice (built, then copied into R); working storage once.
  expect_identical(Quorvial:::check_result_size(c(10, 20), "h", working = 5), 520)
  expect_identical(Quorvial:::check_result_size(c(10, 20), "h", native = FALSE), 240)
  expect_error(Quorvial:::check_result_size(1e18, "h", native = FALSE),
               "^`h` asks for results of .*, more than the .* of memory available\\.$")
  available <- Quorvial:::available_memory()
  expect_true(is.numeric(available) && available > 0)
})
