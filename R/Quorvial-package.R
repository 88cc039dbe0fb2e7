#' @keywords internal
#' @useDynLib Quorvial, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"

# fabletools evaluates the specials of BAYES_ETS() with its model definition
# bound to `self`.
utils::globalVariables("self")
