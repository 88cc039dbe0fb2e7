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

struct array_request {
  const std::size_t* dims;
  int rank;
};

inline SEXP allocate_array(void* data) {
  const array_request* request = static_cast<const array_request*>(data);
  R_xlen_t length = 1;
  for (int k = 0; k < request->rank; ++k) length *= static_cast<R_xlen_t>(request->dims[k]);
  SEXP array = PROTECT(Rf_allocVector(REALSXP, length));
  SEXP dim = PROTECT(Rf_allocVector(INTSXP, request->rank));
  for (int k = 0; k < request->rank; ++k) INTEGER(dim)[k] = static_cast<int>(request->dims[k]);
  Rf_setAttrib(array, R_DimSymbol, dim);
  UNPROTECT(2);
  return array;
}

inline SEXP allocation_failed(SEXP, void*) { return R_NilValue; }

}  // namespace detail

// An uninitialised double array of R with dimensions `dims` (a matrix for
// two, an array for three).  When R cannot allocate it the call fails with
// std::bad_alloc, as for any other allocation of the kernels.
inline Rcpp::NumericVector r_array(std::initializer_list<std::size_t> dims) {
  const detail::array_request request{dims.begin(), static_cast<int>(dims.size())};
  SEXP array = R_tryCatchError(detail::allocate_array, const_cast<detail::array_request*>(&request),
                               detail::allocation_failed, nullptr);
  if (array == R_NilValue) throw std::bad_alloc();
  return Rcpp::NumericVector(array);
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
