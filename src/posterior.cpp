// Integrated posterior: the conjugate normal / inverse-gamma integration over
// the initial states and the error variance, and the final states it implies.
#include "model_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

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

namespace {

// The per-draw linear algebra of the marginal likelihood, written for the small
// state vectors that occur.  Each routine carries out the arithmetic of the
// reference LAPACK/BLAS routine that Armadillo would call (dpotrf2, dtrsm,
// dtrti2, dgemv) in the same order, so a draw gets the same bits without a
// library call or a temporary per draw.  Matrices are p x p, column-major.

// Armadillo's quick symmetry test of P = prec + gram: the last two entries of
// the first column against the last two of the first row, with a relative
// leeway of 1e4 machine epsilons.  Mirror entries that are equal pass even
// when infinite or NaN: the statistics of a draw whose design overflowed are
// symmetric, and such a draw fails the factorisation instead.
bool corners_symmetric(const double* prec, const double* gram, arma::uword p) {
  if (p <= 1) return true;
  const double tol = 10000 * std::numeric_limits<double>::epsilon();
  for (arma::uword r = p - 2; r < p; ++r) {
    const double below = prec[r] + gram[r];
    const double right = prec[r * p] + gram[r * p];
    if (below == right || (std::isnan(below) && std::isnan(right))) continue;
    const double delta = std::abs(below - right);
    const double size = std::max(std::abs(below), std::abs(right));
    if (!(delta <= tol || delta <= size * tol)) return false;
  }
  return true;
}

// In place: the lower Cholesky factor of the matrix whose lower triangle is in
// `a`.  Each column is scaled by the reciprocal of its pivot's root and then
// subtracted from the columns to its right, the order of dpotrf2.  False at
// the first pivot that is not positive or is NaN, where LAPACK stops.
bool cholesky_lower(double* a, arma::uword p) {
  for (arma::uword k = 0; k < p; ++k) {
    double* col = a + k * p;
    if (!(col[k] > 0)) return false;
    col[k] = std::sqrt(col[k]);
    const double scale = 1.0 / col[k];
    for (arma::uword i = k + 1; i < p; ++i) col[i] = scale * col[i];
    for (arma::uword j = k + 1; j < p; ++j) {
      const double ljk = col[j];
      if (ljk == 0) continue;
      double* target = a + j * p;
      for (arma::uword i = j; i < p; ++i) target[i] -= ljk * col[i];
    }
  }
  return true;
}

// x := L^-1 x (forward substitution, dtrsm's order).
void solve_lower(const double* L, arma::uword p, double* x) {
  for (arma::uword k = 0; k < p; ++k) {
    if (x[k] == 0) continue;
    x[k] /= L[k + k * p];
    const double xk = x[k];
    for (arma::uword i = k + 1; i < p; ++i) x[i] -= xk * L[i + k * p];
  }
}

// x := (L')^-1 x (back substitution with the transpose, dtrsm's order).
void solve_lower_transposed(const double* L, arma::uword p, double* x) {
  for (arma::uword k = p; k-- > 0;) {
    if (x[k] == 0) continue;
    x[k] /= L[k + k * p];
    const double xk = x[k];
    const double* row = L + k;
    for (arma::uword i = 0; i < k; ++i) x[i] -= xk * row[i * p];
  }
}

// y := A x for a full p x p matrix: Armadillo's explicit sums up to p = 4,
// dgemv's column sweep beyond.
void multiply(const double* A, const double* x, arma::uword p, double* y) {
  if (p <= 4) {
    for (arma::uword i = 0; i < p; ++i) {
      double acc = A[i] * x[0];
      for (arma::uword j = 1; j < p; ++j) acc = acc + A[i + j * p] * x[j];
      y[i] = acc;
    }
    return;
  }
  std::fill(y, y + p, 0.0);
  for (arma::uword j = 0; j < p; ++j) {
    const double xj = x[j];
    const double* col = A + j * p;
    for (arma::uword i = 0; i < p; ++i) y[i] = y[i] + xj * col[i];
  }
}

// Twice the sum of the logs of the diagonal, in Armadillo's pairwise order.
double log_det_from_factor(const double* L, arma::uword p) {
  double even = 0.0, odd = 0.0;
  arma::uword i = 0, j = 1;
  for (; j < p; i += 2, j += 2) {
    even += std::log(L[i + i * p]);
    odd += std::log(L[j + j * p]);
  }
  if (i < p) even += std::log(L[i + i * p]);
  return 2.0 * (even + odd);
}

// Armadillo inverts 2 x 2 and 3 x 3 matrices by cofactors when the
// determinant lies between eps and 1 / eps; false otherwise.
bool cofactor_inverse(const double* X, arma::uword p, double* Y) {
  const double det_min = std::numeric_limits<double>::epsilon();
  const double det_max = 1.0 / det_min;
  if (p == 2) {
    const double a = X[0], c = X[1], b = X[2], d = X[3];
    const double det = a * d - b * c;
    if (std::abs(det) < det_min || std::abs(det) > det_max || std::isnan(det)) return false;
    Y[0] = d / det;
    Y[2] = -b / det;
    Y[1] = -c / det;
    Y[3] = a / det;
    return true;
  }
  const double x00 = X[0], x10 = X[1], x20 = X[2], x01 = X[3], x11 = X[4],
               x21 = X[5], x02 = X[6], x12 = X[7], x22 = X[8];
  const double det = x00 * (x22 * x11 - x21 * x12) -
                     x10 * (x22 * x01 - x21 * x02) +
                     x20 * (x12 * x01 - x11 * x02);
  if (std::abs(det) < det_min || std::abs(det) > det_max || std::isnan(det)) return false;
  double Z[9];
  Z[0] = (x22 * x11 - x21 * x12) / det;
  Z[1] = -(x22 * x10 - x20 * x12) / det;
  Z[2] = (x21 * x10 - x20 * x11) / det;
  Z[3] = -(x22 * x01 - x21 * x02) / det;
  Z[4] = (x22 * x00 - x20 * x02) / det;
  Z[5] = -(x21 * x00 - x20 * x01) / det;
  Z[6] = (x12 * x01 - x11 * x02) / det;
  Z[7] = -(x12 * x00 - x10 * x02) / det;
  Z[8] = (x11 * x00 - x10 * x01) / det;
  const double check = x00 * Z[0] + x01 * Z[1] + x02 * Z[2];
  if (std::abs(1.0 - check) >= 1e-10) return false;
  std::copy(Z, Z + 9, Y);
  return true;
}

// R := L^-1 for the lower factor L with a positive diagonal; R is zero above
// its diagonal on entry.  Armadillo's choice of method: 1 / x for p = 1,
// cofactors for p = 2 and 3 when the determinant allows, reciprocals for a
// diagonal factor, else LAPACK's dtrti2 order (columns right to left, each a
// triangular product with the part already inverted, then scaled).
void invert_lower(const double* L, arma::uword p, double* R) {
  if (p == 1) {
    R[0] = 1.0 / L[0];
    return;
  }
  if (p <= 3) {
    double full[9] = {0.0};
    for (arma::uword j = 0; j < p; ++j)
      for (arma::uword i = j; i < p; ++i) full[i + j * p] = L[i + j * p];
    if (cofactor_inverse(full, p, R)) return;
  }
  bool diagonal = true;
  for (arma::uword j = 0; j < p && diagonal; ++j)
    for (arma::uword i = j + 1; i < p; ++i)
      if (L[i + j * p] != 0) {
        diagonal = false;
        break;
      }
  for (arma::uword j = 0; j < p; ++j) {
    R[j + j * p] = L[j + j * p];
    for (arma::uword i = j + 1; i < p; ++i) R[i + j * p] = L[i + j * p];
    for (arma::uword i = 0; i < j; ++i) R[i + j * p] = 0.0;
  }
  if (diagonal) {
    for (arma::uword j = 0; j < p; ++j) R[j + j * p] = 1.0 / R[j + j * p];
    return;
  }
  for (arma::uword j = p; j-- > 0;) {
    double* col = R + j * p;
    col[j] = 1.0 / col[j];
    const double scale = -col[j];
    for (arma::uword k = p; k-- > j + 1;) {
      if (col[k] == 0) continue;
      const double temp = col[k];
      const double* inverted = R + k * p;
      for (arma::uword i = p; i-- > k + 1;) col[i] = col[i] + temp * inverted[i];
      col[k] = col[k] * inverted[k];
    }
    for (arma::uword i = j + 1; i < p; ++i) col[i] = scale * col[i];
  }
}

// Whether LAPACK's reciprocal condition estimate (dtrcon, 1-norm) of L and
// of L' is surely at least machine epsilon, so that Armadillo's triangular
// solves would neither warn nor fall back to a least-squares solution.  The
// bound on the norm of L^-1 comes from the comparison matrix (|diagonal|,
// minus |off-diagonal|), whose inverse dominates |L^-1| entry by entry.
bool surely_well_conditioned(const double* L, arma::uword p, double* work) {
  double col_norm = 0.0, row_norm = 0.0, inv_col_norm = 0.0, inv_row_norm = 0.0;
  double* row_sum = work;
  std::fill(row_sum, row_sum + p, 0.0);
  for (arma::uword j = 0; j < p; ++j) {
    double sum = 0.0;
    for (arma::uword i = j; i < p; ++i) {
      const double v = std::abs(L[i + j * p]);
      sum += v;
      row_sum[i] += v;
    }
    col_norm = std::max(col_norm, sum);
  }
  for (arma::uword i = 0; i < p; ++i) row_norm = std::max(row_norm, row_sum[i]);
  // Forward: v = M^-1 e bounds the rows of |L^-1|; back: w = M^-T e its columns.
  double* v = work;
  for (arma::uword i = 0; i < p; ++i) {
    double sum = 1.0;
    for (arma::uword j = 0; j < i; ++j) sum += std::abs(L[i + j * p]) * v[j];
    v[i] = sum / L[i + i * p];
    inv_row_norm = std::max(inv_row_norm, v[i]);
  }
  double* w = work;
  for (arma::uword j = p; j-- > 0;) {
    double sum = 1.0;
    for (arma::uword i = j + 1; i < p; ++i) sum += std::abs(L[i + j * p]) * w[i];
    w[j] = sum / L[j + j * p];
    inv_col_norm = std::max(inv_col_norm, w[j]);
  }
  const double limit = 0.25 / std::numeric_limits<double>::epsilon();
  return col_norm * inv_col_norm < limit && row_norm * inv_row_norm < limit;
}

}  // namespace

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

  // Working storage, made once and overwritten draw by draw.  The factor's
  // upper triangle stays zero.
  std::vector<double> factor(p * p, 0.0), gram_mean(p), correction(p), work(p);
  const double* prec = prior_prec.memptr();
  const double* mean = prior_mean.memptr();
  for (arma::uword d = 0; d < draws; ++d) {
    if (d >= XtX.n_slices) arma::arma_stop_bounds_error("Cube::slice(): index out of bounds");
    if (d >= Xty.n_cols) arma::arma_stop_bounds_error("Mat::col(): index out of bounds");
    if (XtX.n_rows != prior_prec.n_rows || XtX.n_cols != prior_prec.n_cols) {
      arma::arma_stop_logic_error(arma::arma_incompat_size_string(
          prior_prec.n_rows, prior_prec.n_cols, XtX.n_rows, XtX.n_cols, "addition"));
    }
    const double* gram = XtX.slice_memptr(d);
    const double* cross = Xty.colptr(d);
    const double sum_sq = yty[d];

    if (!corners_symmetric(prec, gram, p)) {
      arma::arma_warn(1, "chol(): given matrix is not symmetric");
    }
    for (arma::uword j = 0; j < p; ++j)
      for (arma::uword i = j; i < p; ++i) factor[i + j * p] = prec[i + j * p] + gram[i + j * p];
    if (!cholesky_lower(factor.data(), p)) {
      // A failed draw is reported in the data; NaN keeps its posterior from
      // being mistaken for a real one.  The factor's lower triangle is
      // rewritten by the next draw.
      log_marginal_lik[d] = -inf;
      if (return_posterior) {
        posterior_scale[d] = inf;
        std::fill(mu_n.colptr(d), mu_n.colptr(d) + p, nan);
        std::fill(Rn.slice_memptr(d), Rn.slice_memptr(d) + p * p, nan);
      }
      continue;
    }
    const double* L = factor.data();
    const double post_logdet = log_det_from_factor(L, p);

    if (Xty.n_rows != p) {
      arma::arma_stop_logic_error("dot(): objects must have the same number of elements");
    }
    multiply(gram, mean, p, gram_mean.data());
    const double prior_rss = (sum_sq - 2.0 * arma::op_dot::direct_dot(p, mean, cross)) +
                             arma::op_dot::direct_dot(p, mean, gram_mean.data());
    for (arma::uword i = 0; i < p; ++i) correction[i] = cross[i] - gram_mean[i];

    double* mu = return_posterior ? mu_n.colptr(d) : nullptr;
    if (surely_well_conditioned(L, p, work.data())) {
      solve_lower(L, p, correction.data());
      if (return_posterior) {
        for (arma::uword i = 0; i < p; ++i) mu[i] = prior_shift[i] + cross[i];
        solve_lower(L, p, mu);
        solve_lower_transposed(L, p, mu);
        invert_lower(L, p, Rn.slice_memptr(d));
      }
    } else {
      // Near-singular factor: Armadillo's solves, with their warnings and
      // least-squares fallback.
      const arma::mat chol_factor(factor.data(), p, p, false, true);
      const arma::vec residual(correction.data(), p);
      const arma::vec whitened = arma::solve(arma::trimatl(chol_factor), residual);
      std::copy(whitened.begin(), whitened.end(), correction.begin());
      if (return_posterior) {
        const arma::vec shifted = prior_shift + Xty.col(d);
        const arma::vec half = arma::solve(arma::trimatl(chol_factor), shifted);
        const arma::mat chol_upper = chol_factor.t();
        mu_n.col(d) = arma::solve(arma::trimatu(chol_upper), half);
        Rn.slice(d) = arma::inv(arma::trimatl(chol_factor));
      }
    }
    const double explained = arma::op_dot::direct_dot(p, correction.data(), correction.data());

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
