// Integrated posterior: the conjugate normal / inverse-gamma integration over
// the initial states and the error variance, and the final states it implies.
#include "model_layout.h"

#include <cmath>
#include <limits>

// [[Rcpp::export]]
arma::mat final_states_rb(const arma::cube& final_coef,
                          const arma::mat& final_const,
                          const arma::mat& init_samples,
                          const arma::uvec& draw_index) {
  arma::mat final_states(init_samples.n_rows, init_samples.n_cols);
  for (arma::uword i = 0; i < init_samples.n_cols; ++i) {
    // 1-based draw numbers; an index of 0 wraps around and fails the bounds
    // tests below.
    const arma::uword h = draw_index(i) - 1;
    const auto constant = final_const.col(h);
    const arma::mat& coef = final_coef.slice(h);
    const arma::vec mapped = coef.t() * init_samples.col(i);
    final_states.col(i) = mapped + constant;
  }
  return final_states;
}

// [[Rcpp::export]]
Rcpp::List final_states_posterior_rb(const arma::cube& final_coef,
                                     const arma::mat& final_const,
                                     const arma::mat& mu_n,
                                     const arma::cube& Rn,
                                     const arma::uvec& draw_index) {
  const arma::uword entries = draw_index.n_elem;
  arma::mat mean(final_coef.n_cols, entries);
  arma::cube factor(Rn.n_rows, final_coef.n_cols, entries);
  for (arma::uword j = 0; j < entries; ++j) {
    const arma::uword h = draw_index[j] - 1;
    const auto constant = final_const.col(h);
    const auto initial_mean = mu_n.col(h);
    const arma::mat& coef = final_coef.slice(h);
    const arma::vec mapped = coef.t() * initial_mean;
    mean.col(j) = mapped + constant;
    const arma::mat& initial_factor = Rn.slice(h);
    factor.slice(j) = initial_factor * coef;
  }
  return Rcpp::List::create(Rcpp::Named("mean") = mean,
                            Rcpp::Named("R") = factor);
}

// [[Rcpp::export]]
Rcpp::List marginal_likelihood_rb(arma::cube XtX, arma::mat Xty, arma::vec yty,
                                  arma::vec prior_mean, arma::mat prior_cov,
                                  double prior_df, double prior_scale, int n,
                                  bool return_posterior) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const arma::uword draws = yty.n_elem;
  arma::vec log_marginal_lik(draws);

  // The prior is inverted once per call.
  const arma::mat prior_prec = arma::inv_sympd(prior_cov);
  const double prior_prec_logdet = arma::log_det_sympd(prior_prec);
  const double nobs = n;
  const double a = prior_df, b = prior_scale;
  const double k1 = std::lgamma((nobs + a) * 0.5);
  const double k2 = std::lgamma(a * 0.5);
  const double k3 = (nobs * 0.5) * std::log(M_PI * a);
  const double k4 = nobs * std::log(b / a);
  const double shape = (nobs + a) * 0.5;
  const arma::vec prior_shift = prior_prec * prior_mean;

  const arma::uword p = prior_mean.n_elem;
  arma::cube Rn;
  arma::mat mu_n;
  arma::vec posterior_scale;
  if (return_posterior) {
    Rn.zeros(p, p, draws);
    mu_n.zeros(p, draws);
    posterior_scale.zeros(draws);
  }

  // Working storage, sized once and overwritten draw by draw.
  arma::mat precision(p, p), chol_factor(p, p), chol_upper(p, p);
  arma::vec gram_mean(p), correction(p), whitened(p), rhs(p), half(p);
  for (arma::uword d = 0; d < draws; ++d) {
    const arma::mat& gram = XtX.slice(d);
    const auto cross = Xty.col(d);
    const double sum_sq = yty[d];

    precision = prior_prec + gram;
    if (!arma::chol(chol_factor, precision, "lower")) {
      // A failed draw is reported in the data; NaN keeps its posterior from
      // being mistaken for a real one.
      log_marginal_lik[d] = -inf;
      if (return_posterior) {
        posterior_scale[d] = inf;
        mu_n.col(d).fill(nan);
        Rn.slice(d).fill(nan);
      }
      continue;
    }
    const double post_logdet =
        2.0 * arma::accu(arma::log(chol_factor.diag()));

    gram_mean = gram * prior_mean;
    const double prior_rss = (sum_sq - 2.0 * arma::dot(prior_mean, cross)) +
                             arma::dot(prior_mean, gram_mean);
    correction = cross - gram_mean;
    whitened = arma::solve(arma::trimatl(chol_factor), correction);
    const double explained = arma::dot(whitened, whitened);

    if (return_posterior) {
      rhs = prior_shift + cross;
      half = arma::solve(arma::trimatl(chol_factor), rhs);
      chol_upper = chol_factor.t();
      mu_n.col(d) = arma::solve(arma::trimatu(chol_upper), half);
      Rn.slice(d) = arma::inv(arma::trimatl(chol_factor));
    }

    const double post_rss = prior_rss - explained;
    const bool accepted = std::abs(post_rss) <= std::numeric_limits<double>::max() &&
                          post_rss > 1e-8 * prior_rss;
    if (accepted) {
      log_marginal_lik[d] = k1 - k2 - k3 -
                            0.5 * ((post_logdet - prior_prec_logdet) + k4) -
                            shape * std::log(post_rss / b + 1.0);
      if (return_posterior) posterior_scale[d] = post_rss + b;
    } else {
      log_marginal_lik[d] = -inf;
      if (return_posterior) posterior_scale[d] = inf;
    }
  }

  Rcpp::List result =
      Rcpp::List::create(Rcpp::Named("log_marginal_lik") = log_marginal_lik);
  if (return_posterior) {
    result["Rn"] = Rn;
    result["mu_n"] = mu_n;
    result["posterior_scale"] = posterior_scale;
  }
  return result;
}
