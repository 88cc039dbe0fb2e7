// Student-t predictive components: the location and scale of the predictive
// distribution of every selected draw at every horizon.
#include "model_layout.h"

#include <cmath>

// [[Rcpp::export(rng = false)]]
Rcpp::List ets_t_components(const arma::mat& state_mean,
                            const arma::cube& state_factor,
                            const arma::uvec& draw_index,
                            const arma::vec& alpha, const arma::vec& beta,
                            const arma::vec& phi, const arma::vec& gamma,
                            const arma::vec& sigma2, bool trend, bool seasonal,
                            int horizon) {
  if (horizon < 0) Rcpp::stop("horizon must be 0 or more, not %i", horizon);
  const arma::uword first_season = quorvial::seasonal_offset(trend);
  // The period is implied by the rows after the level and slope.
  const long long m = seasonal ? static_cast<long long>(state_mean.n_rows) -
                                     static_cast<long long>(first_season)
                               : 0;
  if (seasonal && m == 0) {
    Rcpp::stop("a seasonal model needs seasonal rows in state_mean: it has "
               "only the %i level and slope rows", static_cast<int>(first_season));
  }

  const arma::uword rows = draw_index.n_elem;
  const arma::uword steps = static_cast<arma::uword>(horizon);
  arma::mat location(rows, steps, arma::fill::zeros);
  arma::mat scale(rows, steps, arma::fill::zeros);
  arma::vec loading(state_factor.n_rows, arma::fill::zeros);

  for (arma::uword j = 0; j < rows; ++j) {
    const arma::uword t = draw_index[j] - 1;
    const arma::mat& factor = state_factor.slice(t);
    // A zero horizon leaves both results with one row per selected draw and no columns.
    if (horizon <= 0) continue;

    // variance multiplier 1 + c_1^2 + ... + c_(h-1)^2, damping power, and the
    // damped-slope sum S_h = phi + ... + phi^h
    double multiplier = 1.0, damping = 1.0, slope_sum = 0.0;
    for (int h = 1; h <= horizon; ++h) {
      damping *= phi(j);
      // For phi = 0.8 the sum runs 0.8, 1.44, 1.952; for phi = 1 it equals h, an undamped line.
      slope_sum += damping;
      double g = state_mean(0, t);
      loading = factor.col(0);
      if (trend) {
        g += state_mean(1, t) * slope_sum;
        // The slope's column gets the same weight as its mean, so location and scale describe the
        // same linear combination of states.
        loading += slope_sum * factor.col(1);
      }
      if (seasonal) {
        const arma::uword k = first_season + static_cast<arma::uword>((h - 1) % m);
        g += state_mean(k, t);
        loading += factor.col(k);
      }
      location(j, h - 1) = g;
      scale(j, h - 1) =
          std::sqrt(sigma2(j) * (arma::dot(loading, loading) + multiplier));
      // c is what a unit error adds to the prediction h steps later: alpha through the level and
      // beta through the accumulated slope. beta and phi are read even without a trend, so both
      // need an element per row, and beta must be 0 for c to reduce to alpha.
      double c = alpha(j) + beta(j) * slope_sum;
      // An error changes only the seasonal state of its own phase, which returns every m steps:
      // with m = 4, gamma enters at h = 4, 8 and so on.
      if (seasonal && h % m == 0) c += gamma(j);
      multiplier += c * c;
    }
  }
  return Rcpp::List::create(Rcpp::Named("location") = location,
                            Rcpp::Named("scale") = scale);
}
