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

// A calling handler for R's error when an allocation fails: it leaves by a
// return from the frame of the R function that called the routine, a jump
// that R_UnwindProtect() below stops before it gets there. No other handler
// sees the error and nothing is printed, as when an exiting handler caught
// it. That frame is the last one before the handler's own and before
// .handleSimpleError(), through which R signals some errors; the frames are
// listed from a function, whose own frame is the last. Called straight from
// the top level, with no function to return from, it jumps to the top level
// instead, which the same frame stops.
inline SEXP leave_allocation(SEXP, void*) {
  SEXP stack = PROTECT(
      R_ParseEvalString("(function() list(sys.calls(), sys.frames()))()", R_BaseEnv));
  SEXP calls = VECTOR_ELT(stack, 0);
  int caller_at = Rf_length(calls) - 3;
  if (caller_at >= 0 &&
      CAR(CAR(Rf_nthcdr(calls, caller_at))) == Rf_install(".handleSimpleError")) {
    --caller_at;
  }
  if (caller_at >= 0) {
    // base's return() itself, whatever the frame calls return.
    SEXP leave = PROTECT(Rf_lang2(Rf_findFun(Rf_install("return"), R_BaseEnv), R_NilValue));
    Rf_eval(leave, CAR(Rf_nthcdr(VECTOR_ELT(stack, 1), caller_at)));
  }
  R_ParseEvalString("invokeRestart(\"abort\")", R_BaseEnv);
  return R_NilValue;
}

inline SEXP allocate_with_handler(void* data) {
  return R_withCallingErrorHandler(allocate_arrays, data, leave_allocation, nullptr);
}

// Called once R_UnwindProtect() has stopped the jump: the routine then fails
// as any other allocation of the kernels does.
inline void allocation_unwound(void*, Rboolean jumped) {
  if (jumped) throw std::bad_alloc();
}

}  // namespace detail

// Uninitialised double arrays of R, one per list of dimensions in `shapes`
// (a matrix for two, an array for three), in a list in that order. When R
// cannot allocate them the call fails with std::bad_alloc, as for any other
// allocation of the kernels. The guard is a calling handler set up from C
// and an unwind-protect frame, which evaluate no R code unless an
// allocation fails: R's tryCatch() (R_tryCatchError()) costs more than a
// short series' kernels spend on their arrays.
inline Rcpp::List r_arrays(detail::shape_list shapes) {
  Rcpp::Shield<SEXP> continuation(R_MakeUnwindCont());
  SEXP arrays = R_UnwindProtect(detail::allocate_with_handler, &shapes,
                                detail::allocation_unwound, nullptr, continuation);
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
