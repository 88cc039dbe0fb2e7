// Batch design builder: the recursion run on coefficient vectors, so that every
// one-step prediction and the final state are affine maps of the initial state.
#include "model_layout.h"

namespace {

// G += x x' on the upper triangle (row <= column) of the square matrix G.
// Four columns per pass share the loads of x and cut the overhead of the
// short inner loops; the small triangle that closes each block of four is
// added element by element.
inline void add_upper_outer(arma::mat& G, const arma::vec& xv) {
  const arma::uword p = xv.n_elem;
  const double* __restrict x = xv.memptr();
  arma::uword s = 0;
  for (; s + 3 < p; s += 4) {
    double* __restrict g0 = G.colptr(s);
    double* __restrict g1 = G.colptr(s + 1);
    double* __restrict g2 = G.colptr(s + 2);
    double* __restrict g3 = G.colptr(s + 3);
    const double x0 = x[s], x1 = x[s + 1], x2 = x[s + 2], x3 = x[s + 3];
    for (arma::uword k = 0; k <= s; ++k) {
      g0[k] += x[k] * x0;
      g1[k] += x[k] * x1;
      g2[k] += x[k] * x2;
      g3[k] += x[k] * x3;
    }
    g1[s + 1] += x[s + 1] * x1;
    g2[s + 1] += x[s + 1] * x2;
    g2[s + 2] += x[s + 2] * x2;
    g3[s + 1] += x[s + 1] * x3;
    g3[s + 2] += x[s + 2] * x3;
    g3[s + 3] += x[s + 3] * x3;
  }
  for (; s < p; ++s) {
    double* __restrict gs = G.colptr(s);
    const double xs = x[s];
    for (arma::uword k = 0; k <= s; ++k) gs[k] += x[k] * xs;
  }
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List build_design_and_c_batch(Rcpp::NumericVector y, bool trend,
                                    bool seasonal, bool damped, int period,
                                    Rcpp::NumericMatrix params,
                                    bool keep_final) {
  const arma::mat par(params.begin(), params.nrow(), params.ncol(), false, true);
  const arma::uword n = y.size();
  const arma::uword draws = par.n_rows;

  // Every needed column is tested before anything is computed.
  const arma::vec alpha = par.col(0);
  const arma::vec beta = trend ? arma::vec(par.col(quorvial::beta_column()))
                               : arma::vec(draws, arma::fill::zeros);
  const arma::vec phi = (trend && damped)
                            ? arma::vec(par.col(quorvial::phi_column()))
                            : arma::vec(draws, arma::fill::ones);
  const arma::vec gamma =
      seasonal ? arma::vec(par.col(quorvial::gamma_column(trend, damped)))
               : arma::vec(draws, arma::fill::zeros);
  quorvial::require_period(seasonal, period, 1);

  const arma::uword m = seasonal ? static_cast<arma::uword>(period) : 0;
  const arma::uword first_season = quorvial::seasonal_offset(trend);
  const arma::uword p = first_season + m;

  arma::cube xtx(p, p, draws, arma::fill::zeros);
  arma::mat xty(p, draws, arma::fill::zeros);
  arma::vec yty(draws, arma::fill::zeros);
  arma::cube final_coef;
  arma::mat final_const;
  if (keep_final) {
    final_coef.zeros(p, p, draws);
    final_const.zeros(p, draws);
  }

  // Working storage of one draw, reused from step to step.  Column r of
  // season_coef holds the coefficients of the seasonal state of phase r (the
  // one used by observations with t mod m == r), so a step reads one
  // contiguous column instead of shifting the block.
  arma::vec level_coef(p), slope_coef(p), design_row(p), pre_error(p);
  arma::mat season_coef(p, m);
  arma::vec season_const(m);
  arma::mat gram(p, p);
  arma::vec cross(p);

  const double* obs = y.begin();
  for (arma::uword i = 0; i < draws; ++i) {
    const double a = alpha[i], b = beta[i], f = phi[i], g = gamma[i];

    level_coef.zeros();
    level_coef[0] = 1.0;
    slope_coef.zeros();
    if (trend) slope_coef[1] = 1.0;
    season_coef.zeros();
    for (arma::uword r = 0; r < m; ++r) season_coef(first_season + r, r) = 1.0;
    season_const.zeros();
    gram.zeros();
    cross.zeros();
    double level_const = 0.0, slope_const = 0.0, sum_sq = 0.0;

    double* __restrict x = design_row.memptr();
    double* __restrict u = pre_error.memptr();
    double* __restrict lc = level_coef.memptr();
    double* __restrict bc = slope_coef.memptr();
    double* __restrict hc = cross.memptr();
    for (arma::uword t = 0; t < n; ++t) {
      // Design row: level + phi * slope (u, before the error correction),
      // plus the seasonal state of this phase.
      if (trend) {
        for (arma::uword k = 0; k < p; ++k) u[k] = lc[k] + f * bc[k];
        level_const += f * slope_const;
      } else {
        for (arma::uword k = 0; k < p; ++k) u[k] = lc[k];
      }
      double offset = level_const;
      double* __restrict sc = nullptr;
      arma::uword r = 0;
      if (seasonal) {
        r = t % m;
        sc = season_coef.colptr(r);
        for (arma::uword k = 0; k < p; ++k) x[k] = u[k] + sc[k];
        offset = level_const + season_const[r];
      } else {
        for (arma::uword k = 0; k < p; ++k) x[k] = u[k];
      }
      const double z = obs[t] - offset;

      add_upper_outer(gram, design_row);
      sum_sq += z * z;
      level_const += a * z;
      for (arma::uword k = 0; k < p; ++k) {
        hc[k] += z * x[k];
        lc[k] = u[k] - a * x[k];
      }
      if (trend) {
        for (arma::uword k = 0; k < p; ++k) bc[k] = f * bc[k] - b * x[k];
        slope_const = f * slope_const + b * z;
      }
      if (seasonal) {
        for (arma::uword k = 0; k < p; ++k) sc[k] -= g * x[k];
        season_const[r] += g * z;
      }
    }

    xtx.slice(i) = arma::symmatu(gram);
    xty.col(i) = cross;
    yty[i] = sum_sq;

    if (keep_final) {
      arma::mat& coef = final_coef.slice(i);
      coef.col(0) = level_coef;
      final_const(0, i) = level_const;
      if (trend) {
        coef.col(1) = slope_coef;
        final_const(1, i) = slope_const;
      }
      // Rotate the phase-indexed block into next-use order.
      for (arma::uword k = 0; k < m; ++k) {
        const arma::uword r = (n + k) % m;
        coef.col(first_season + k) = season_coef.col(r);
        final_const(first_season + k, i) = season_const[r];
      }
    }
  }

  Rcpp::List result = Rcpp::List::create(Rcpp::Named("XtX") = xtx,
                                         Rcpp::Named("Xty") = xty,
                                         Rcpp::Named("yty") = yty);
  if (keep_final) {
    result["final_coef"] = final_coef;
    result["final_const"] = final_const;
  }
  return result;
}
