// Batch design builder: the recursion run on coefficient vectors, so that every
// one-step prediction and the final state are affine maps of the initial state.
#include "lanes.h"
#include "model_layout.h"
#include "r_arrays.h"

#include <algorithm>
#include <vector>

namespace {

// What one call of the builder reads and writes: the series, the settings,
// the parameter columns and the outputs (R's arrays, column-major).
//
// Only the coefficients of the initial states that some observation reaches
// can be nonzero: the level, the slope and the first `reached` = min(m, n)
// seasonal slots, the first `active` = p - m + reached entries of the state
// vector.  The recursion runs on those; the other entries of the outputs are
// those of a state that stays as it is (zero rows and columns of the Gram
// matrix, identity columns of the final map).
struct design_task {
  const double* y;
  arma::uword n;
  bool trend, seasonal, keep_final;
  arma::uword m, first_season, p, draws, reached, active;
  const double *alpha, *beta, *phi, *gamma;
  double* xtx;
  double* xty;
  double* yty;
  double* final_coef;
  double* final_const;
};

// Draws are advanced W at a time, one per lane.
template <int W>
QUORVIAL_LANE_INLINE void build_design(const design_task& task) {
  typedef quorvial::lane<W> lane_t;
  const arma::uword n = task.n, m = task.m, p = task.p, draws = task.draws;
  const arma::uword first_season = task.first_season, reached = task.reached;
  const arma::uword q = task.active;
  const bool trend = task.trend, seasonal = task.seasonal;

  // Working storage of one group of draws, reused from step to step and from
  // group to group.  Phase r of the seasonal block (the state used by the
  // observations with t mod m == r) has its own run of q coefficients, so a
  // step touches one phase instead of shifting the block.  G holds the upper
  // triangle, packed: column s, rows 0 to s, from position s (s + 1) / 2.
  quorvial::lane_buffer<W> storage(5 * q + q * (q + 1) / 2 + q * reached + reached);
  lane_t* lc = storage.data();
  lane_t* bc = lc + q;
  lane_t* x = bc + q;
  lane_t* u = x + q;
  lane_t* hc = u + q;
  lane_t* G = hc + q;
  lane_t* season_coef = G + q * (q + 1) / 2;
  lane_t* season_const = season_coef + q * reached;

  lane_t zero, one, obs;
  quorvial::set_all<W>(zero, 0.0);
  quorvial::set_all<W>(one, 1.0);
  for (arma::uword first = 0; first < draws; first += W) {
    const arma::uword used = std::min<arma::uword>(W, draws - first);
    // Lanes past the last draw repeat it; their results are dropped.
    lane_t a, b, f, g;
    for (arma::uword l = 0; l < W; ++l) {
      const arma::uword i = first + std::min<arma::uword>(l, used - 1);
      a[l] = task.alpha[i];
      b[l] = task.beta[i];
      f[l] = task.phi[i];
      g[l] = task.gamma[i];
    }
    std::fill(lc, lc + q, zero);
    std::fill(bc, bc + q, zero);
    std::fill(season_coef, season_coef + q * reached, zero);
    std::fill(season_const, season_const + reached, zero);
    std::fill(G, G + q * (q + 1) / 2, zero);
    std::fill(hc, hc + q, zero);
    lc[0] = one;
    if (trend) bc[1] = one;
    for (arma::uword r = 0; r < reached; ++r) season_coef[r * q + first_season + r] = one;
    // unreached_cross: the sum of z * 0, the entry of Xty of a state that no
    // observation reaches (0, or NaN after a non-finite z).
    lane_t level_const = zero, slope_const = zero, sum_sq = zero, unreached_cross = zero;

    for (arma::uword t = 0; t < n; ++t) {
      // Design row: level + phi * slope (u, before the error correction),
      // plus the seasonal state of this phase.
      if (trend) {
        for (arma::uword k = 0; k < q; ++k) u[k] = lc[k] + f * bc[k];
        level_const += f * slope_const;
      } else {
        for (arma::uword k = 0; k < q; ++k) u[k] = lc[k];
      }
      lane_t offset = level_const;
      lane_t* sc = nullptr;
      arma::uword r = 0;
      if (seasonal) {
        r = t % m;
        sc = season_coef + r * q;
        for (arma::uword k = 0; k < q; ++k) x[k] = u[k] + sc[k];
        offset = level_const + season_const[r];
      } else {
        for (arma::uword k = 0; k < q; ++k) x[k] = u[k];
      }
      quorvial::set_all<W>(obs, task.y[t]);
      const lane_t z = obs - offset;

      // Rank-one update of the upper triangle only; mirrored once per draw.
      // Four columns per pass share the loads of x; the small triangle that
      // closes each block of four is added element by element.
      arma::uword s = 0;
      for (; s + 3 < q; s += 4) {
        lane_t* g0 = G + s * (s + 1) / 2;
        lane_t* g1 = g0 + (s + 1);
        lane_t* g2 = g1 + (s + 2);
        lane_t* g3 = g2 + (s + 3);
        const lane_t x0 = x[s], x1 = x[s + 1], x2 = x[s + 2], x3 = x[s + 3];
        for (arma::uword k = 0; k <= s; ++k) {
          const lane_t xk = x[k];
          g0[k] += xk * x0;
          g1[k] += xk * x1;
          g2[k] += xk * x2;
          g3[k] += xk * x3;
        }
        g1[s + 1] += x1 * x1;
        g2[s + 1] += x1 * x2;
        g2[s + 2] += x2 * x2;
        g3[s + 1] += x1 * x3;
        g3[s + 2] += x2 * x3;
        g3[s + 3] += x3 * x3;
      }
      for (; s < q; ++s) {
        lane_t* gs = G + s * (s + 1) / 2;
        const lane_t xs = x[s];
        for (arma::uword k = 0; k <= s; ++k) gs[k] += x[k] * xs;
      }
      sum_sq += z * z;
      unreached_cross += z * zero;
      level_const += a * z;
      for (arma::uword k = 0; k < q; ++k) {
        hc[k] += z * x[k];
        lc[k] = u[k] - a * x[k];
      }
      if (trend) {
        for (arma::uword k = 0; k < q; ++k) bc[k] = f * bc[k] - b * x[k];
        slope_const = f * slope_const + b * z;
      }
      if (seasonal) {
        for (arma::uword k = 0; k < q; ++k) sc[k] -= g * x[k];
        season_const[r] += g * z;
      }
    }

    for (arma::uword l = 0; l < used; ++l) {
      const arma::uword i = first + l;
      double* slice = task.xtx + i * p * p;
      double* xty_col = task.xty + i * p;
      for (arma::uword s = 0; s < q; ++s) {
        const lane_t* gs = G + s * (s + 1) / 2;
        for (arma::uword k = 0; k <= s; ++k) slice[s * p + k] = slice[k * p + s] = gs[k][l];
        std::fill(slice + s * p + q, slice + (s + 1) * p, 0.0);
        xty_col[s] = hc[s][l];
      }
      std::fill(slice + q * p, slice + p * p, 0.0);
      std::fill(xty_col + q, xty_col + p, unreached_cross[l]);
      task.yty[i] = sum_sq[l];
      if (!task.keep_final) continue;

      // Column j of the final map: the coefficients of final state j.
      double* coef = task.final_coef + i * p * p;
      double* constant = task.final_const + i * p;
      const auto store_column = [&](arma::uword j, const lane_t* coefficients) {
        double* column = coef + j * p;
        for (arma::uword k = 0; k < q; ++k) column[k] = coefficients[k][l];
        std::fill(column + q, column + p, 0.0);
      };
      store_column(0, lc);
      constant[0] = level_const[l];
      if (trend) {
        store_column(1, bc);
        constant[1] = slope_const[l];
      }
      // Rotate the phase-indexed block into next-use order; a phase that no
      // observation reached is still its own initial state.
      for (arma::uword j = 0; j < m; ++j) {
        const arma::uword phase = (n + j) % m;
        if (phase < reached) {
          store_column(first_season + j, season_coef + phase * q);
          constant[first_season + j] = season_const[phase][l];
        } else {
          double* column = coef + (first_season + j) * p;
          std::fill(column, column + p, 0.0);
          column[first_season + phase] = 1.0;
          constant[first_season + j] = 0.0;
        }
      }
    }
  }
}

QUORVIAL_LANE_DISPATCH(build_design_lanes, build_design, (const design_task& task), (task))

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
  const arma::uword p = quorvial::state_length(trend, seasonal, period);
  const arma::uword reached = std::min(m, n);

  // Every element of the outputs is written draw by draw, straight into R's
  // arrays.
  quorvial::require_cube_size(p, p, draws);
  Rcpp::NumericVector xtx = quorvial::r_array({p, p, draws});
  Rcpp::NumericVector xty = quorvial::r_array({p, draws});
  Rcpp::NumericVector yty = quorvial::r_array({draws, 1});
  Rcpp::NumericVector final_coef, final_const;
  if (keep_final) {
    final_coef = quorvial::r_array({p, p, draws});
    final_const = quorvial::r_array({p, draws});
  }

  const design_task task{y.begin(), n, trend, seasonal, keep_final,
                         m, quorvial::seasonal_offset(trend), p, draws,
                         reached, p - m + reached,
                         alpha.memptr(), beta.memptr(), phi.memptr(), gamma.memptr(),
                         xtx.begin(), xty.begin(), yty.begin(),
                         keep_final ? final_coef.begin() : nullptr,
                         keep_final ? final_const.begin() : nullptr};
  QUORVIAL_LANE_CALL(build_design_lanes, quorvial::lane_width(draws), (task));

  Rcpp::List result = Rcpp::List::create(Rcpp::Named("XtX") = xtx,
                                         Rcpp::Named("Xty") = xty,
                                         Rcpp::Named("yty") = yty);
  if (keep_final) {
    result["final_coef"] = final_coef;
    result["final_const"] = final_const;
  }
  return result;
}
