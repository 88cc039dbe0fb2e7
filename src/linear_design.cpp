// Batch design builder: the recursion run on coefficient vectors, so that every
// one-step prediction and the final state are affine maps of the initial state.
#include "model_layout.h"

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

    double* x = design_row.memptr();
    double* u = pre_error.memptr();
    double* lc = level_coef.memptr();
    double* bc = slope_coef.memptr();
    for (arma::uword t = 0; t < n; ++t) {
      for (arma::uword k = 0; k < p; ++k) x[k] = lc[k];
      if (trend) {
        for (arma::uword k = 0; k < p; ++k) x[k] += f * bc[k];
        level_const += f * slope_const;
      }
      for (arma::uword k = 0; k < p; ++k) u[k] = x[k];
      double offset = level_const;
      double* sc = nullptr;
      arma::uword r = 0;
      if (seasonal) {
        r = t % m;
        sc = season_coef.colptr(r);
        for (arma::uword k = 0; k < p; ++k) x[k] += sc[k];
        offset = level_const + season_const[r];
      }
      const double z = obs[t] - offset;

      // Rank-one update of the upper triangle only; mirrored once per draw.
      for (arma::uword s = 0; s < p; ++s) {
        double* gs = gram.colptr(s);
        const double xs = x[s];
        for (arma::uword k = 0; k <= s; ++k) gs[k] += x[k] * xs;
      }
      for (arma::uword k = 0; k < p; ++k) cross[k] += z * x[k];
      sum_sq += z * z;

      for (arma::uword k = 0; k < p; ++k) lc[k] = u[k] - a * x[k];
      level_const += a * z;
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
