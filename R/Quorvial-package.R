#' @keywords internal
#' @useDynLib Quorvial, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
