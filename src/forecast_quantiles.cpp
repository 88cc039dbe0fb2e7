// Quantiles of Student-t mixtures: the ends of the forecast intervals.
#include "model_layout.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

const double grid_step = 0.02;
const int grid_last = 2000;  // the grid runs from 0 to 40

// Tabulated upper tail of the standard Student-t at a grid point, with the
// density there times the grid step (the Hermite slope), side by side so that
// one interpolation reads one short run of memory.
struct tail_point {
  double upper;
  double slope;
};

// Upper-tail probability and density of the standard Student-t at a >= 0:
// cubic Hermite interpolation of the tabulated tail on [0, 40), with the
// density as minus the derivative of the interpolant, so that Newton steps
// see a consistent distribution function; R's exact functions beyond.
inline void t_tail(double a, double df, const std::vector<tail_point>& table,
                   double& upper, double& dens) {
  const double Q = a / grid_step;
  if (Q < grid_last) {
    const int n = static_cast<int>(Q);
    const double q = Q - n, q2 = q * q, q3 = q2 * q;
    const double t0 = table[n].upper, t1 = table[n + 1].upper;
    const double u0 = table[n].slope, u1 = table[n + 1].slope;
    upper = (2 * q3 - 3 * q2 + 1) * t0 - (q3 - 2 * q2 + q) * u0 +
            (3 * q2 - 2 * q3) * t1 - (q3 - q2) * u1;
    dens = ((3 * q2 - 4 * q + 1) * u0 + (6 * q - 6 * q2) * (t0 - t1) +
            (3 * q2 - 2 * q) * u1) /
           grid_step;
  } else {
    upper = R::pt(a, df, 0, 0);
    dens = R::dt(a, df, 0);
  }
}

// Two components at a time, one per lane of a two-double vector type (a
// GCC/Clang vector extension): each lane does exactly the arithmetic of
// t_tail, and the sums take the lanes in component order, so the results are
// those of one component at a time.
typedef double lane_t __attribute__((vector_size(2 * sizeof(double))));
typedef long long lane_bits __attribute__((vector_size(2 * sizeof(double))));

inline lane_t load_pair(const double* x) {
  lane_t v;
  std::memcpy(&v, x, sizeof v);
  return v;
}

// Weighted distribution function and density terms of two components at
// standardised distances zk, from the tables; false when either lies 40 or
// more scales away (or at a NaN distance), beyond the tables.
inline bool tabulated_terms(lane_t zk, lane_t w_k, lane_t inv_k,
                            const tail_point* table, lane_t& wF, lane_t& wd) {
  const lane_bits magnitude = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
  const lane_t step = {grid_step, grid_step};
  const lane_t Q = reinterpret_cast<lane_t>(reinterpret_cast<lane_bits>(zk) & magnitude) / step;
  if (!(Q[0] < grid_last && Q[1] < grid_last)) return false;
  const int n0 = static_cast<int>(Q[0]), n1 = static_cast<int>(Q[1]);
  const lane_t q = Q - lane_t{static_cast<double>(n0), static_cast<double>(n1)};
  const lane_t q2 = q * q, q3 = q2 * q;
  const lane_t t0 = {table[n0].upper, table[n1].upper};
  const lane_t t1 = {table[n0 + 1].upper, table[n1 + 1].upper};
  const lane_t u0 = {table[n0].slope, table[n1].slope};
  const lane_t u1 = {table[n0 + 1].slope, table[n1 + 1].slope};
  const lane_t upper = (2 * q3 - 3 * q2 + 1) * t0 - (q3 - 2 * q2 + q) * u0 +
                       (3 * q2 - 2 * q3) * t1 - (q3 - q2) * u1;
  const lane_t dens = ((3 * q2 - 4 * q + 1) * u0 + (6 * q - 6 * q2) * (t0 - t1) +
                       (3 * q2 - 2 * q) * u1) /
                      step;
  wF = w_k * (zk >= 0 ? 1.0 - upper : upper);
  wd = (w_k * dens) * inv_k;
  return true;
}

// Mixture distribution function minus p, and its density, at M, from the
// tables alone; false when some component is beyond them.  The loop makes no
// call, so its sums stay in registers.
inline bool mixture_cdf_tabulated(double M, double p, arma::uword K,
                                  const double* wn, const double* loc,
                                  const double* inv, const tail_point* table,
                                  double& F, double& dF) {
  const lane_t at = {M, M};
  F = 0.0;
  dF = 0.0;
  lane_t wF, wd;
  arma::uword k = 0;
  for (; k + 1 < K; k += 2) {
    const lane_t inv_k = load_pair(inv + k);
    const lane_t zk = (at - load_pair(loc + k)) * inv_k;
    if (!tabulated_terms(zk, load_pair(wn + k), inv_k, table, wF, wd)) return false;
    F += wF[0];
    F += wF[1];
    dF += wd[0];
    dF += wd[1];
  }
  if (k < K) {  // the last of an odd number, in both lanes
    const lane_t inv_k = {inv[k], inv[k]};
    const lane_t zk = (at - lane_t{loc[k], loc[k]}) * inv_k;
    if (!tabulated_terms(zk, lane_t{wn[k], wn[k]}, inv_k, table, wF, wd)) return false;
    F += wF[0];
    dF += wd[0];
  }
  F -= p;
  return true;
}

// The same sums, one component at a time, with R's exact functions for the
// components beyond the tables.
void mixture_cdf_exact(double M, double p, double df, arma::uword K,
                       const double* wn, const double* loc, const double* inv,
                       const std::vector<tail_point>& table, double& F,
                       double& dF) {
  F = 0.0;
  dF = 0.0;
  for (arma::uword k = 0; k < K; ++k) {
    const double zk = (M - loc[k]) * inv[k];
    double upper, dens;
    t_tail(std::fabs(zk), df, table, upper, dens);
    F += wn[k] * (zk >= 0 ? 1.0 - upper : upper);
    dF += (wn[k] * dens) * inv[k];
  }
  F -= p;
}

}  // namespace

// [[Rcpp::export]]
arma::mat t_mixture_quantiles(const arma::vec& w, const arma::mat& location,
                              const arma::mat& scale, double df,
                              const arma::vec& probs, double tol) {
  const char* bad_components =
      "at least one component, df > 0 and positive scales are needed";
  if (w.n_elem != location.n_rows || scale.n_rows != w.n_elem ||
      scale.n_cols != location.n_cols) {
    Rcpp::stop("w, location and scale must have matching dimensions");
  }
  if (w.n_elem < 1 || !(df > 0)) Rcpp::stop(bad_components);
  if (!(scale.min() > 0) || scale.has_nan()) Rcpp::stop(bad_components);
  const double weight_sum = arma::accu(w);
  if (!std::isfinite(weight_sum) || !(weight_sum > 0)) {
    Rcpp::stop("the weights must have a finite positive sum");
  }

  const arma::uword K = w.n_elem, mixtures = location.n_cols, P = probs.n_elem;
  const arma::vec wn = w / weight_sum;
  std::vector<tail_point> table(grid_last + 1);
  for (int n = 0; n <= grid_last; ++n) {
    const double x = static_cast<double>(n) * grid_step;
    table[n].upper = R::pt(x, df, 0, 0);
    table[n].slope = R::dt(x, df, 0) * grid_step;
  }

  const double inf = std::numeric_limits<double>::infinity();
  arma::mat result(mixtures, P, arma::fill::zeros);
  arma::vec inv_scale(K);
  for (arma::uword i = 0; i < mixtures; ++i) {
    const double* loc = location.colptr(i);
    const double* sc = scale.colptr(i);
    double mean_scale = 0.0;
    for (arma::uword k = 0; k < K; ++k) {
      inv_scale[k] = 1.0 / sc[k];
      mean_scale += wn[k] * sc[k];
    }
    const double tol_abs = mean_scale * tol;

    for (arma::uword j = 0; j < P; ++j) {
      const double p = probs[j];
      if (p <= 0) {
        result(i, j) = -inf;
        continue;
      }
      if (p >= 1) {
        result(i, j) = inf;
        continue;
      }
      // The component quantiles bracket the mixture quantile.
      const double z = R::qt(p, df, 1, 0);
      double lo = inf, hi = -inf, M = 0.0;
      for (arma::uword k = 0; k < K; ++k) {
        const double q = sc[k] * z + loc[k];
        if (q < lo) lo = q;
        if (q > hi) hi = q;
        M += wn[k] * q;
      }
      double width = hi - lo;
      if (!(tol_abs >= width)) {
        for (int evaluations = 1;; ++evaluations) {
          double F, dF;
          if (!mixture_cdf_tabulated(M, p, K, wn.memptr(), loc, inv_scale.memptr(),
                                     table.data(), F, dF)) {
            mixture_cdf_exact(M, p, df, K, wn.memptr(), loc, inv_scale.memptr(), table,
                              F, dF);
          }
          if (std::isnan(F)) {
            hi = M;
          } else if (F == 0) {
            break;
          } else if (F > 0) {
            hi = M;
          } else {
            lo = M;
          }
          // Newton inside the bracket when it at least halves the last step;
          // bisection otherwise.
          double x = M - F / dF;
          if (lo < x && x < hi && std::fabs(x - M) <= 0.5 * width) {
            width = std::fabs(x - M);
          } else {
            x = (lo + hi) * 0.5;
            width = std::fabs(x - M);
          }
          M = x;
          if (tol_abs >= width || tol_abs >= hi - lo || evaluations >= 100) break;
        }
      }
      result(i, j) = M;
    }
  }
  return result;
}
