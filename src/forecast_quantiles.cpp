// Quantiles of Student-t mixtures: the ends of the forecast intervals.
#include "lanes.h"
#include "model_layout.h"

#include <algorithm>
#include <cmath>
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
inline void t_tail(double a, double df, const tail_point* table,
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

// Weighted distribution function and density terms of W components at
// standardised distances zk, from the tables; false when any lies 40 or more
// scales away (or at a NaN distance), beyond the tables.  Each lane does
// exactly the arithmetic of t_tail.
template <int W>
QUORVIAL_LANE_INLINE bool tabulated_terms(const quorvial::lane<W>& zk,
                                          const quorvial::lane<W>& w_k,
                                          const quorvial::lane<W>& inv_k,
                                          const tail_point* table,
                                          quorvial::lane<W>& wF,
                                          quorvial::lane<W>& wd) {
  typedef quorvial::lane<W> lane_t;
  typedef quorvial::lane_bits<W> bits_t;
  bits_t magnitude;
  for (int l = 0; l < W; ++l) magnitude[l] = 0x7fffffffffffffffLL;
  lane_t step;
  quorvial::set_all<W>(step, grid_step);
  const lane_t Q = reinterpret_cast<lane_t>(reinterpret_cast<bits_t>(zk) & magnitude) / step;
  lane_t last;
  quorvial::set_all<W>(last, grid_last);
  const bits_t inside = Q < last;
  for (int l = 0; l < W; ++l) {
    if (!inside[l]) return false;
  }
  // Truncation, as static_cast<int>: 0 <= Q < grid_last here.
  const quorvial::lane_index<W> cell = __builtin_convertvector(Q, quorvial::lane_index<W>);
  const lane_t whole = __builtin_convertvector(cell, lane_t);
  lane_t t0, t1, u0, u1;
  quorvial::set_each<W>(t0, [&](int l) { return table[cell[l]].upper; });
  quorvial::set_each<W>(t1, [&](int l) { return table[cell[l] + 1].upper; });
  quorvial::set_each<W>(u0, [&](int l) { return table[cell[l]].slope; });
  quorvial::set_each<W>(u1, [&](int l) { return table[cell[l] + 1].slope; });
  const lane_t q = Q - whole;
  const lane_t q2 = q * q, q3 = q2 * q;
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
// tables alone; false when some component is beyond them.  W components at a
// time, the sums taking the lanes in component order, so the results are
// those of one component at a time whatever W.  The loop makes no call, so
// its sums stay in registers.
template <int W>
QUORVIAL_LANE_INLINE bool mixture_cdf_tabulated(double M, double p, arma::uword K,
                                                const double* wn, const double* loc,
                                                const double* inv,
                                                const tail_point* table, double& F,
                                                double& dF) {
  typedef quorvial::lane<W> lane_t;
  lane_t at, wF, wd, inv_k, loc_k, w_k;
  quorvial::set_all<W>(at, M);
  F = 0.0;
  dF = 0.0;
  arma::uword k = 0;
  for (; k + W <= K; k += W) {
    quorvial::load<W>(inv_k, inv + k);
    quorvial::load<W>(loc_k, loc + k);
    quorvial::load<W>(w_k, wn + k);
    const lane_t zk = (at - loc_k) * inv_k;
    if (!tabulated_terms<W>(zk, w_k, inv_k, table, wF, wd)) return false;
    for (int l = 0; l < W; ++l) F += wF[l];
    for (int l = 0; l < W; ++l) dF += wd[l];
  }
  if (k < K) {  // the last few; the spare lanes repeat the last component
    const arma::uword rest = K - k;
    for (arma::uword l = 0; l < W; ++l) {
      const arma::uword j = k + std::min<arma::uword>(l, rest - 1);
      inv_k[l] = inv[j];
      loc_k[l] = loc[j];
      w_k[l] = wn[j];
    }
    const lane_t zk = (at - loc_k) * inv_k;
    if (!tabulated_terms<W>(zk, w_k, inv_k, table, wF, wd)) return false;
    for (arma::uword l = 0; l < rest; ++l) F += wF[l];
    for (arma::uword l = 0; l < rest; ++l) dF += wd[l];
  }
  F -= p;
  return true;
}

// The same sums, one component at a time, with R's exact functions for the
// components beyond the tables.
void mixture_cdf_exact(double M, double p, double df, arma::uword K,
                       const double* wn, const double* loc, const double* inv,
                       const tail_point* table, double& F, double& dF) {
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

// One mixture quantile: the probability, the mixture (normalised weights,
// locations, inverse scales) and the tolerance on the step.
struct quantile_search {
  double p, df, tol_abs;
  arma::uword K;
  const double *wn, *loc, *inv;
  const tail_point* table;
};

// Safeguarded Newton from M inside the bracket [lo, hi]: Newton inside the
// bracket when it at least halves the last step, bisection otherwise.
template <int W>
QUORVIAL_LANE_INLINE void refine_quantile(const quantile_search& s, double lo,
                                          double hi, double& M) {
  double width = hi - lo;
  if (s.tol_abs >= width) return;
  for (int evaluations = 1;; ++evaluations) {
    double F, dF;
    if (!mixture_cdf_tabulated<W>(M, s.p, s.K, s.wn, s.loc, s.inv, s.table, F, dF)) {
      mixture_cdf_exact(M, s.p, s.df, s.K, s.wn, s.loc, s.inv, s.table, F, dF);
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
    double x = M - F / dF;
    if (lo < x && x < hi && std::fabs(x - M) <= 0.5 * width) {
      width = std::fabs(x - M);
    } else {
      x = (lo + hi) * 0.5;
      width = std::fabs(x - M);
    }
    M = x;
    if (s.tol_abs >= width || s.tol_abs >= hi - lo || evaluations >= 100) break;
  }
}

// The tail table of one call, filled only as far out as the searches reach:
// a short forecast's components lie a few scales from its quantiles, and R's
// pt() and dt() at all 2001 grid points cost more than its searches. Every
// point a search reads holds the same values as a table filled at once.
class tail_table {
 public:
  explicit tail_table(double df) : df_(df), points_(grid_last + 1), filled_(0) {}

  const tail_point* data() const { return points_.data(); }

  // Fills the grid points a search may read at standardised distances up to
  // `reach` (NaN or infinite: all of them), the interpolation's cell and the
  // point after it.
  void cover(double reach) {
    int needed = grid_last + 1;
    const double Q = reach / grid_step;
    if (Q < grid_last - 1) needed = static_cast<int>(Q) + 2;
    for (; filled_ < needed; ++filled_) {
      const double x = static_cast<double>(filled_) * grid_step;
      points_[filled_].upper = R::pt(x, df_, 0, 0);
      points_[filled_].slope = R::dt(x, df_, 0) * grid_step;
    }
  }

 private:
  double df_;
  std::vector<tail_point> points_;
  int filled_;
};

QUORVIAL_LANE_DISPATCH(refine_quantile_lanes, refine_quantile,
                       (const quantile_search& search, double lo, double hi, double& M),
                       (search, lo, hi, M))

}  // namespace

// [[Rcpp::export(rng = false)]]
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
  tail_table table(df);

  const double inf = std::numeric_limits<double>::infinity();
  const int width = quorvial::lane_width();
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
      // Every point the search evaluates lies in [lo, hi], so no component
      // lies farther from it than from one of the bracket's ends (rounding
      // keeps the order).
      double reach = 0.0;
      for (arma::uword k = 0; k < K; ++k) {
        const double z_k =
            std::max(std::fabs(lo - loc[k]), std::fabs(hi - loc[k])) * inv_scale[k];
        if (std::isnan(z_k)) {
          reach = inf;
          break;
        }
        reach = std::max(reach, z_k);
      }
      table.cover(reach);
      const quantile_search search{p, df, tol_abs, K, wn.memptr(), loc,
                                   inv_scale.memptr(), table.data()};
      QUORVIAL_LANE_CALL(refine_quantile_lanes, width, (search, lo, hi, M));
      result(i, j) = M;
    }
  }
  return result;
}
