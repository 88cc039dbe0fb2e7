// Batch design builder: the recursion run on coefficient vectors, so that every
// one-step prediction and the final state are affine maps of the initial state.
#include "lanes.h"
#include "model_layout.h"
#include "r_arrays.h"

#include <algorithm>
#include <string>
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

// The smoothing parameters of draws first, first + 1, ... into the W lanes;
// lanes past the last draw repeat it, and their results are dropped.
template <int W>
QUORVIAL_LANE_INLINE void load_parameters(const design_task& task, arma::uword first,
                                          arma::uword used, quorvial::lane<W>& a,
                                          quorvial::lane<W>& b, quorvial::lane<W>& f,
                                          quorvial::lane<W>& g) {
  for (arma::uword l = 0; l < W; ++l) {
    const arma::uword i = first + std::min<arma::uword>(l, used - 1);
    a[l] = task.alpha[i];
    b[l] = task.beta[i];
    f[l] = task.phi[i];
    g[l] = task.gamma[i];
  }
}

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
    lane_t a, b, f, g;
    load_parameters<W>(task, first, used, a, b, f, g);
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

// The shifted route, for seasonal models with finite parameters.  Each entry
// of a design row follows its own scalar recursion (the coefficient of one
// initial state), and in the rotating frame of the seasonal states those
// recursions are shift-invariant: the coefficient of seasonal slot k is that
// of slot 0 delayed by k steps, zero before.  So three zero-data responses
// (to the initial level, slope and seasonal slot 0) give every design row,
// the seasonal block of the Gram matrix is Toeplitz up to its truncation at
// the end of the series (lagged autocorrelations of the slot-0 response,
// recorded along each diagonal as the sums pass the end), and the cross terms
// and Xty are lagged cross-correlations: about 4 n m products per draw in
// place of n p^2 / 2.  Every sum adds the same products in the same order as
// the direct route, so the results agree bit for bit but for the signs of
// zeros; the zero coefficients before a delay are added as `v * 0` sums
// (`zero_prefix`), which keeps a response that overflowed to infinity
// spoiling the same entries.  A non-finite parameter would make those
// coefficients NaN rather than zero, so such draws take the direct route.

// Runs the recursion on one coefficient from the initial state held in
// `level`, `slope` and `season` (m lanes, phase-indexed), over every
// observation, writing the design entry of each step into `response`; they
// end holding the final state.  With `snapshot_coef`, the states from step
// `snapshot_from` on are written into the final map as rows (see below).
template <int W>
QUORVIAL_LANE_INLINE void zero_data_response(const design_task& task, const quorvial::lane<W>& a,
                                             const quorvial::lane<W>& b,
                                             const quorvial::lane<W>& f,
                                             const quorvial::lane<W>& g,
                                             quorvial::lane<W>& level, quorvial::lane<W>& slope,
                                             quorvial::lane<W>* season,
                                             quorvial::lane<W>* response,
                                             arma::uword snapshot_from, double* snapshot_coef,
                                             arma::uword used) {
  typedef quorvial::lane<W> lane_t;
  const arma::uword n = task.n, m = task.m, p = task.p, first_season = task.first_season;
  const bool trend = task.trend;
  arma::uword r = 0;
  for (arma::uword t = 0; t <= n; ++t) {
    // The state after t steps of the slot-0 response is the state after n
    // steps of the response to seasonal slot n - t: row first_season + n - t
    // of the final map, seasonal block in next-use order.
    if (snapshot_coef != nullptr && t >= snapshot_from) {
      const arma::uword row = first_season + (n - t);
      for (arma::uword l = 0; l < used; ++l) {
        double* coef = snapshot_coef + l * p * p + row;
        coef[0] = level[l];
        if (trend) coef[p] = slope[l];
        for (arma::uword j = 0, phase = r; j < m; ++j) {
          coef[(first_season + j) * p] = season[phase][l];
          if (++phase == m) phase = 0;
        }
      }
    }
    if (t == n) break;
    lane_t u = level;
    if (trend) u = level + f * slope;
    const lane_t x = u + season[r];
    response[t] = x;
    level = u - a * x;
    if (trend) slope = f * slope - b * x;
    season[r] -= g * x;
    if (++r == m) r = 0;
  }
}

// prefix[k] = sum over t < min(k, n) of values[t] * 0, for k = 0 .. m: 0, or
// NaN once a value before k is not finite.
template <int W>
QUORVIAL_LANE_INLINE void zero_prefix(const quorvial::lane<W>* values, arma::uword n,
                                      arma::uword m, const quorvial::lane<W>& zero,
                                      quorvial::lane<W>* prefix) {
  prefix[0] = zero;
  for (arma::uword k = 1; k <= m; ++k) {
    prefix[k] = prefix[k - 1];
    if (k - 1 < n) prefix[k] += values[k - 1] * zero;
  }
}

template <int W>
QUORVIAL_LANE_INLINE void build_design_shifted(const design_task& task) {
  typedef quorvial::lane<W> lane_t;
  const arma::uword n = task.n, m = task.m, p = task.p, draws = task.draws;
  const arma::uword first_season = task.first_season, reached = task.reached;
  const bool trend = task.trend;

  // Responses to the initial level, slope and seasonal slot 0, and the
  // adjusted observations z; the phase-indexed seasonal states of one run;
  // the zero prefixes of the four series.
  quorvial::lane_buffer<W> storage(4 * n + 2 * m + 4 * (m + 1));
  lane_t* level_response = storage.data();
  lane_t* slope_response = level_response + n;
  lane_t* season_response = slope_response + n;
  lane_t* adjusted = season_response + n;
  lane_t* season = adjusted + n;
  lane_t* season_const = season + m;
  lane_t* level_prefix = season_const + m;
  lane_t* slope_prefix = level_prefix + (m + 1);
  lane_t* season_prefix = slope_prefix + (m + 1);
  lane_t* adjusted_prefix = season_prefix + (m + 1);

  lane_t zero, one, obs;
  quorvial::set_all<W>(zero, 0.0);
  quorvial::set_all<W>(one, 1.0);
  for (arma::uword first = 0; first < draws; first += W) {
    const arma::uword used = std::min<arma::uword>(W, draws - first);
    lane_t a, b, f, g;
    load_parameters<W>(task, first, used, a, b, f, g);
    double* xtx = task.xtx + first * p * p;
    double* xty = task.xty + first * p;
    double* coef = task.keep_final ? task.final_coef + first * p * p : nullptr;
    double* constant = task.keep_final ? task.final_const + first * p : nullptr;
    // Every entry of the Gram matrix is written below once every seasonal
    // slot is reached, and every entry of the final map once the slot-0
    // response has a state for each slot (n + 1 >= m); short series leave
    // zeros to fill.
    if (reached < m) std::fill(xtx, xtx + used * p * p, 0.0);
    if (coef != nullptr && n + 1 < m) std::fill(coef, coef + used * p * p, 0.0);

    // The offsets c and the adjusted observations z: the recursion from the
    // zero state on the data, its constants updated in the direct route's order.
    lane_t level_const = zero, slope_const = zero, sum_sq = zero;
    std::fill(season_const, season_const + m, zero);
    for (arma::uword t = 0, r = 0; t < n; ++t) {
      if (trend) level_const += f * slope_const;
      const lane_t offset = level_const + season_const[r];
      quorvial::set_all<W>(obs, task.y[t]);
      const lane_t z = obs - offset;
      adjusted[t] = z;
      sum_sq += z * z;
      level_const += a * z;
      if (trend) slope_const = f * slope_const + b * z;
      season_const[r] += g * z;
      if (++r == m) r = 0;
    }

    // The three responses; with the final map, the final states they reach
    // are its rows: level, slope, and (through the snapshots of the slot-0
    // response at times n - k) seasonal slot k.
    const auto final_row = [&](arma::uword row, const lane_t& level, const lane_t& slope) {
      for (arma::uword l = 0; l < used; ++l) {
        double* row_start = coef + l * p * p + row;
        row_start[0] = level[l];
        if (trend) row_start[p] = slope[l];
        for (arma::uword j = 0; j < m; ++j) {
          row_start[(first_season + j) * p] = season[(n + j) % m][l];
        }
      }
    };
    lane_t level = one, slope = zero;
    std::fill(season, season + m, zero);
    zero_data_response<W>(task, a, b, f, g, level, slope, season, level_response, 0, nullptr,
                          used);
    if (coef != nullptr) final_row(0, level, slope);
    if (trend) {
      level = zero;
      slope = one;
      std::fill(season, season + m, zero);
      zero_data_response<W>(task, a, b, f, g, level, slope, season, slope_response, 0, nullptr,
                            used);
      if (coef != nullptr) final_row(1, level, slope);
    }
    level = zero;
    slope = zero;
    std::fill(season, season + m, zero);
    season[0] = one;
    zero_data_response<W>(task, a, b, f, g, level, slope, season, season_response,
                          n + 1 > m ? n + 1 - m : 0, coef, used);
    if (coef != nullptr) {
      // Seasonal slots beyond n are never reached: after n steps slot k has
      // only moved to slot k - n.
      for (arma::uword k = n + 1; k < m; ++k) {
        for (arma::uword l = 0; l < used; ++l) {
          coef[l * p * p + (first_season + k - n) * p + first_season + k] = 1.0;
        }
      }
    }

    zero_prefix<W>(level_response, n, m, zero, level_prefix);
    if (trend) zero_prefix<W>(slope_response, n, m, zero, slope_prefix);
    zero_prefix<W>(season_response, n, m, zero, season_prefix);
    zero_prefix<W>(adjusted, n, m, zero, adjusted_prefix);

    // Level and slope block, and their entries of Xty.
    lane_t level_level = zero, level_slope = zero, slope_slope = zero;
    lane_t level_cross = zero, slope_cross = zero;
    for (arma::uword t = 0; t < n; ++t) {
      const lane_t xl = level_response[t], z = adjusted[t];
      level_level += xl * xl;
      level_cross += z * xl;
      if (trend) {
        const lane_t xb = slope_response[t];
        level_slope += xl * xb;
        slope_slope += xb * xb;
        slope_cross += z * xb;
      }
    }

    // Lagged sums, every lag at once, over u: lag k of the slot-0 response
    // against itself (at the truncation below, entry (j, j + k) of the
    // seasonal block), and against the level and slope responses and z
    // (the entries of seasonal slot k in rows 0 and 1 and in Xty): the sums
    // over u < n - k of series[u + k] * response[u], each from its zero
    // prefix.  Entry (j, k) of the seasonal block is the sum of lag k - j
    // that stops at u = n - 1 - k, so column k is recorded just after that
    // term, when the sums of lag k take their last one too.  Until the first
    // record every lag takes a term at every u, four u at a time.
    lane_t* season_sums = season_prefix;
    lane_t* level_sums = level_prefix;
    lane_t* slope_sums = slope_prefix;
    lane_t* adjusted_sums = adjusted_prefix;
    const arma::uword quiet = n > m ? n - m : 0;
    arma::uword u = 0;
    for (; u + 4 <= quiet; u += 4) {
      const lane_t x0 = season_response[u], x1 = season_response[u + 1],
                   x2 = season_response[u + 2], x3 = season_response[u + 3];
      const lane_t* rs = season_response + u;
      const lane_t* ls = level_response + u;
      const lane_t* zs = adjusted + u;
      for (arma::uword k = 0; k < m; ++k) {
        lane_t s = season_sums[k], c = level_sums[k], h = adjusted_sums[k];
        s += rs[k] * x0;
        c += ls[k] * x0;
        h += zs[k] * x0;
        s += rs[k + 1] * x1;
        c += ls[k + 1] * x1;
        h += zs[k + 1] * x1;
        s += rs[k + 2] * x2;
        c += ls[k + 2] * x2;
        h += zs[k + 2] * x2;
        s += rs[k + 3] * x3;
        c += ls[k + 3] * x3;
        h += zs[k + 3] * x3;
        season_sums[k] = s;
        level_sums[k] = c;
        adjusted_sums[k] = h;
      }
      if (trend) {
        const lane_t* bs = slope_response + u;
        for (arma::uword k = 0; k < m; ++k) {
          lane_t c = slope_sums[k];
          c += bs[k] * x0;
          c += bs[k + 1] * x1;
          c += bs[k + 2] * x2;
          c += bs[k + 3] * x3;
          slope_sums[k] = c;
        }
      }
    }
    for (; u < n; ++u) {
      const lane_t x = season_response[u];
      const arma::uword lags = std::min(m, n - u);
      for (arma::uword k = 0; k < lags; ++k) {
        season_sums[k] += season_response[u + k] * x;
        level_sums[k] += level_response[u + k] * x;
        adjusted_sums[k] += adjusted[u + k] * x;
      }
      if (trend) {
        for (arma::uword k = 0; k < lags; ++k) slope_sums[k] += slope_response[u + k] * x;
      }
      if (u < quiet) continue;
      const arma::uword k = n - 1 - u;
      for (arma::uword l = 0; l < used; ++l) {
        double* column = xtx + l * p * p + (first_season + k) * p;
        column[0] = level_sums[k][l];
        if (trend) column[1] = slope_sums[k][l];
        for (arma::uword d = 0; d <= k; ++d) column[first_season + k - d] = season_sums[d][l];
      }
    }

    for (arma::uword l = 0; l < used; ++l) {
      double* slice = xtx + l * p * p;
      slice[0] = level_level[l];
      if (trend) {
        slice[p] = level_slope[l];
        slice[p + 1] = slope_slope[l];
      }
      // The lower triangle from the upper, in tiles of 16 x 16, so that the
      // columns read stay in cache while the rows are written.
      const arma::uword size = first_season + reached;
      for (arma::uword s0 = 0; s0 < size; s0 += 16) {
        const arma::uword s_end = std::min<arma::uword>(s0 + 16, size);
        for (arma::uword k = 0; k < s_end; ++k) {
          for (arma::uword s = std::max(s0, k + 1); s < s_end; ++s) {
            slice[k * p + s] = slice[s * p + k];
          }
        }
      }
      for (arma::uword k = 0; k < m; ++k) xty[l * p + first_season + k] = adjusted_sums[k][l];
    }

    for (arma::uword l = 0; l < used; ++l) {
      xty[l * p] = level_cross[l];
      if (trend) xty[l * p + 1] = slope_cross[l];
      task.yty[first + l] = sum_sq[l];
      if (constant == nullptr) continue;
      double* column = constant + l * p;
      column[0] = level_const[l];
      if (trend) column[1] = slope_const[l];
      for (arma::uword j = 0; j < m; ++j) column[first_season + j] = season_const[(n + j) % m][l];
    }
  }
}

QUORVIAL_LANE_DISPATCH(build_design_shifted_lanes, build_design_shifted,
                       (const design_task& task), (task))

// The shortest state vector for which the shifted route is the faster
// (bench/design.R measures both).
constexpr arma::uword shifted_route_min_states = 4;

// Which route builds the design: the shifted one for a seasonal model whose
// parameters are all finite and whose state is long enough for it to be the
// faster, the direct one otherwise.  The R option "quorvial.design_route"
// ("direct" or "shifted") overrides the length test, so that the tests can
// run both routes on the same input.
bool shifted_route(bool seasonal, arma::uword p, const arma::vec& alpha, const arma::vec& beta,
                   const arma::vec& phi, const arma::vec& gamma) {
  if (!seasonal || !alpha.is_finite() || !beta.is_finite() || !phi.is_finite() ||
      !gamma.is_finite()) {
    return false;
  }
  SEXP route = Rf_GetOption1(Rf_install("quorvial.design_route"));
  if (Rf_isString(route) && Rf_length(route) == 1) {
    const std::string chosen = CHAR(STRING_ELT(route, 0));
    if (chosen == "direct") return false;
    if (chosen == "shifted") return true;
  }
  return p >= shifted_route_min_states;
}

}  // namespace

// [[Rcpp::export(rng = false)]]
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
  const Rcpp::List arrays =
      keep_final ? quorvial::r_arrays({{p, p, draws}, {p, draws}, {draws, 1},
                                       {p, p, draws}, {p, draws}})
                 : quorvial::r_arrays({{p, p, draws}, {p, draws}, {draws, 1}});
  Rcpp::NumericVector xtx = arrays[0];
  Rcpp::NumericVector xty = arrays[1];
  Rcpp::NumericVector yty = arrays[2];
  Rcpp::NumericVector final_coef, final_const;
  if (keep_final) {
    final_coef = arrays[3];
    final_const = arrays[4];
  }

  const design_task task{y.begin(), n, trend, seasonal, keep_final,
                         m, quorvial::seasonal_offset(trend), p, draws,
                         reached, p - m + reached,
                         alpha.memptr(), beta.memptr(), phi.memptr(), gamma.memptr(),
                         xtx.begin(), xty.begin(), yty.begin(),
                         keep_final ? final_coef.begin() : nullptr,
                         keep_final ? final_const.begin() : nullptr};
  if (shifted_route(seasonal, p, alpha, beta, phi, gamma)) {
    QUORVIAL_LANE_CALL(build_design_shifted_lanes, quorvial::lane_width(draws), (task));
  } else {
    QUORVIAL_LANE_CALL(build_design_lanes, quorvial::lane_width(draws), (task));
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
