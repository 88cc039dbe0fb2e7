library(testthat)
library(Quorvial)

test_check("Quorvial")
