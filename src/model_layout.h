// Layout of the additive exponential-smoothing models that every kernel shares.
//
// State vector: level, then the slope (trend models), then the m seasonal
// states (seasonal models).  Parameter matrices hold one draw per row with the
// columns alpha, beta, phi, gamma, each present only when the settings call
// for it.  The seasonal block is in next-use order (slot j is applied j + 1
// steps after the time of the state) everywhere except the initial states given
// to the residual filter, which are newest-first (slot j updated j steps ago).
#ifndef QUORVIAL_MODEL_LAYOUT_H
#define QUORVIAL_MODEL_LAYOUT_H

#include <RcppArmadillo.h>

namespace quorvial {

// Position of the first seasonal state: after the level and the optional slope.
inline arma::uword seasonal_offset(bool trend) { return trend ? 2 : 1; }

// Length of the state vector.
inline arma::uword state_length(bool trend, bool seasonal, int period) {
  return seasonal_offset(trend) + (seasonal ? static_cast<arma::uword>(period) : 0);
}

// Parameter columns, 0-based: alpha is always column 0.
inline arma::uword beta_column() { return 1; }
inline arma::uword phi_column() { return 2; }
inline arma::uword gamma_column(bool trend, bool damped) {
  return 1 + (trend ? 1 : 0) + (trend && damped ? 1 : 0);
}

// A seasonal model needs a period of at least `smallest`; stops otherwise.
inline void require_period(bool seasonal, int period, int smallest) {
  if (seasonal && period < smallest) {
    Rcpp::stop("a seasonal model needs a period of at least %i, not %i",
               smallest, period);
  }
}

}  // namespace quorvial

#endif
