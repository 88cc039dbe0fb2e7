// Residual filter: runs the exponential-smoothing recursion forward from given
// initial states, for every parameter draw at once.
#include "model_layout.h"

// [[Rcpp::export(rng = false)]]
Rcpp::List ets_residuals(Rcpp::NumericVector y, bool trend, bool seasonal,
                         bool damped, int period,
                         Rcpp::NumericMatrix init_states,
                         Rcpp::NumericMatrix params, bool return_residuals) {
  quorvial::require_period(seasonal, period, 0);

  // Views over R's memory: the inputs are read in place and never written.
  const arma::mat par(params.begin(), params.nrow(), params.ncol(), false, true);
  const arma::mat init(init_states.begin(), init_states.nrow(),
                       init_states.ncol(), false, true);
  const arma::uword n = y.size();
  const arma::uword draws = par.n_rows;
  const arma::uword m = seasonal ? static_cast<arma::uword>(period) : 0;
  const arma::uword first_season = quorvial::seasonal_offset(trend);

  const arma::vec alpha = par.col(0);
  arma::vec beta, phi, gamma;
  if (trend) {
    beta = par.col(quorvial::beta_column());
    phi = damped ? arma::vec(par.col(quorvial::phi_column()))
                 : arma::vec(draws, arma::fill::ones);
  }
  if (seasonal) gamma = par.col(quorvial::gamma_column(trend, damped));

  // Histories with draws along rows and time along columns, so that the
  // values of all draws at one time step are contiguous.
  arma::mat level(draws, n + 1, arma::fill::zeros);
  arma::mat slope;
  if (trend) slope.zeros(draws, n + 1);
  arma::mat season;
  if (seasonal) season.zeros(draws, n + m);
  arma::vec rss(draws, arma::fill::zeros);
  arma::mat residuals;
  if (return_residuals) residuals.zeros(draws, n);

  level.col(0) = init.col(0);
  if (trend) slope.col(0) = init.col(1);
  // The input block is newest-first; the history is indexed by time, so the
  // effect for the first observation (the last input slot) goes to column 0.
  for (arma::uword l = 0; l < m; ++l) {
    season.col(l) = init.col(first_season + m - 1 - l);
  }

  const double* obs = y.begin();
  for (arma::uword t = 0; t < n; ++t) {
    const double* l_now = level.colptr(t);
    double* l_next = level.colptr(t + 1);
    const double* b_now = trend ? slope.colptr(t) : nullptr;
    double* b_next = trend ? slope.colptr(t + 1) : nullptr;
    const double* s_now = seasonal ? season.colptr(t) : nullptr;
    double* s_next = seasonal ? season.colptr(t + m) : nullptr;
    double* e_out = return_residuals ? residuals.colptr(t) : nullptr;
    for (arma::uword d = 0; d < draws; ++d) {
      double prediction = l_now[d];
      if (trend) prediction += b_now[d] * phi[d];
      if (seasonal) prediction += s_now[d];
      const double e = obs[t] - prediction;
      if (return_residuals) e_out[d] = e;
      rss[d] += e * e;
      l_next[d] = l_now[d] + alpha[d] * e;
      if (trend) {
        l_next[d] += phi[d] * b_now[d];
        b_next[d] = phi[d] * b_now[d] + beta[d] * e;
      }
      if (seasonal) s_next[d] = s_now[d] + gamma[d] * e;
    }
  }

  arma::mat states(draws, first_season + m);
  states.col(0) = level.col(n);
  if (trend) states.col(1) = slope.col(n);
  for (arma::uword l = 0; l < m; ++l) {
    states.col(first_season + l) = season.col(n + l);
  }

  Rcpp::List result = Rcpp::List::create(Rcpp::Named("RSS") = rss,
                                         Rcpp::Named("states") = states);
  if (return_residuals) result["residuals"] = residuals;
  return result;
}
