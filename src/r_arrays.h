// Results written straight into R's memory: a double array of R is made
// first and the kernel fills it in place, which saves building the result in
// the library's own matrices and copying it over.
#ifndef QUORVIAL_R_ARRAYS_H
#define QUORVIAL_R_ARRAYS_H

#include <RcppArmadillo.h>

#include <cstddef>
#include <initializer_list>
#include <new>

namespace quorvial {

namespace detail {

using shape_list = std::initializer_list<std::initializer_list<std::size_t>>;

inline SEXP allocate_array(std::initializer_list<std::size_t> dims) {
  R_xlen_t length = 1;
  for (std::size_t extent : dims) length *= static_cast<R_xlen_t>(extent);
  SEXP array = PROTECT(Rf_allocVector(REALSXP, length));
  SEXP dim = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(dims.size())));
  int k = 0;
  for (std::size_t extent : dims) INTEGER(dim)[k++] = static_cast<int>(extent);
  Rf_setAttrib(array, R_DimSymbol, dim);
  UNPROTECT(2);
  return array;
}

inline SEXP allocate_arrays(void* data) {
  const shape_list* shapes = static_cast<const shape_list*>(data);
  SEXP arrays = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(shapes->size())));
  R_xlen_t k = 0;
  for (const auto& dims : *shapes) SET_VECTOR_ELT(arrays, k++, allocate_array(dims));
  UNPROTECT(1);
  return arrays;
}

inline SEXP allocation_failed(SEXP, void*) { return R_NilValue; }

}  // namespace detail

// Uninitialised double arrays of R, one per list of dimensions in `shapes`
// (a matrix for two, an array for three), in a list in that order. They are
// made in one guarded call: R's guard against a failed allocation evaluates
// R code, which costs more than a short series' kernels spend on their
// arrays, so a routine asks for all of its arrays at once. When R cannot
// allocate them the call fails with std::bad_alloc, as for any other
// allocation of the kernels.
inline Rcpp::List r_arrays(detail::shape_list shapes) {
  SEXP arrays = R_tryCatchError(detail::allocate_arrays, &shapes,
                                detail::allocation_failed, nullptr);
  if (arrays == R_NilValue) throw std::bad_alloc();
  return Rcpp::List(arrays);
}

// Stops as Armadillo does when a cube of these dimensions would hold more
// elements than its 32-bit count allows.
inline void require_cube_size(arma::uword rows, arma::uword cols, arma::uword slices) {
  if (double(rows) * double(cols) * double(slices) > double(ARMA_MAX_UWORD)) {
    arma::arma_stop_logic_error(
        "Cube::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD");
  }
}

}  // namespace quorvial

#endif
