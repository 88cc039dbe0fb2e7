// Integrated posterior: the conjugate normal / inverse-gamma integration over
// the initial states and the error variance, and the final states it implies.
#include "lanes.h"
#include "model_layout.h"
#include "r_arrays.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

// [[Rcpp::export(rng = false)]]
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

namespace {

// Whether `factor` * `coef` can skip the zeros above the factor's diagonal:
// a square lower-triangular factor (as marginal_likelihood_rb returns for
// every draw it scores) of a finite map of matching size, so that every
// skipped term is an exact zero.  Otherwise the general product runs, with
// its own size checks.
bool lower_factor_of(const arma::mat& factor, const arma::mat& coef) {
  return factor.n_rows == factor.n_cols && factor.n_cols == coef.n_rows &&
         factor.is_trimatl() && coef.is_finite();
}

// One tile of out = factor * coef: rows `row` to row + V W - 1 of columns
// `col` to col + C - 1, in V * C vector accumulators.  Each entry is the sum
// over k from 0 of coef(k, c) * factor(i, k), in that order, as the reference
// column-by-column product forms it; the tile runs k up to its last row, and
// for k past a row i the term is coef(k, c) times an exact zero above the
// factor's diagonal (coef is finite), which leaves the sum as it was.
// `scales` holds coef(k, col + c) in all W places of entry k C + c, so that
// the loop loads it instead of broadcasting it.
template <int W, int V, int C>
QUORVIAL_LANE_INLINE void lower_times_tile(const double* factor, const double* scales,
                                           arma::uword p, arma::uword row, double* out) {
  typedef quorvial::lane<W> lane_t;
  // Unrolled, so that the accumulators stay in registers.
  lane_t sum[V][C], term[V], scale;
#pragma GCC unroll 4
  for (int v = 0; v < V; ++v) {
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) quorvial::set_all<W>(sum[v][c], 0.0);
  }
  const arma::uword last = row + V * W;
  for (arma::uword k = 0; k < last; ++k) {
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) quorvial::load<W>(term[v], factor + k * p + row + v * W);
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) {
      quorvial::load<W>(scale, scales + (k * C + c) * W);
#pragma GCC unroll 4
      for (int v = 0; v < V; ++v) sum[v][c] += scale * term[v];
    }
  }
#pragma GCC unroll 4
  for (int c = 0; c < C; ++c) {
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) {
      std::memcpy(out + c * p + row + v * W, &sum[v][c], sizeof sum[v][c]);
    }
  }
}

// The tiles of the C columns of coef and out at `coef` and `out`: rows in
// groups of 3 W, then W, then the rows past the last full group one at a
// time with the same arithmetic.  `scales` has room for p C W doubles.
template <int W, int C>
QUORVIAL_LANE_INLINE void lower_times_columns(const double* factor, const double* coef,
                                              arma::uword p, double* scales, double* out) {
  for (arma::uword k = 0; k < p; ++k) {
    for (int c = 0; c < C; ++c) std::fill_n(scales + (k * C + c) * W, W, coef[c * p + k]);
  }
  arma::uword row = 0;
  for (; row + 3 * W <= p; row += 3 * W) {
    lower_times_tile<W, 3, C>(factor, scales, p, row, out);
  }
  for (; row + W <= p; row += W) lower_times_tile<W, 1, C>(factor, scales, p, row, out);
  for (; row < p; ++row) {
    for (int c = 0; c < C; ++c) {
      double sum = 0.0;
      for (arma::uword k = 0; k <= row; ++k) sum += coef[c * p + k] * factor[k * p + row];
      out[c * p + row] = sum;
    }
  }
}

// out (p x cols) = factor * coef for a lower-triangular p x p factor, entry
// by entry the sums of the reference matrix product (one scaled column of the
// factor added per row of coef, in order) without the terms above the
// factor's diagonal, in tiles of four columns that load each column of the
// factor once for all four.  `scales` has room for p 4 W doubles; the caller
// makes it once for all its products.
template <int W>
QUORVIAL_LANE_INLINE void lower_times(const double* factor, const double* coef, arma::uword p,
                                      arma::uword cols, double* scales, double* out) {
  arma::uword col = 0;
  for (; col + 4 <= cols; col += 4) {
    lower_times_columns<W, 4>(factor, coef + col * p, p, scales, out + col * p);
  }
  for (; col < cols; ++col) {
    lower_times_columns<W, 1>(factor, coef + col * p, p, scales, out + col * p);
  }
}

QUORVIAL_LANE_DISPATCH(lower_times_lanes, lower_times,
                       (const double* factor, const double* coef, arma::uword p,
                        arma::uword cols, double* scales, double* out),
                       (factor, coef, p, cols, scales, out))

// Slice `h` of a cube as a matrix over the cube's own memory, with the
// bounds check of Cube::slice(). The cube's slice() makes a matrix object on
// the heap the first time each slice is asked for, which costs more than the
// small products of a kept draw.
arma::mat slice_view(const arma::cube& cube, arma::uword h) {
  if (h >= cube.n_slices) arma::arma_stop_bounds_error("Cube::slice(): index out of bounds");
  return arma::mat(const_cast<double*>(cube.slice_memptr(h)), cube.n_rows, cube.n_cols,
                   false, true);
}

}  // namespace

// [[Rcpp::export(rng = false)]]
Rcpp::List final_states_posterior_rb(const arma::cube& final_coef,
                                     const arma::mat& final_const,
                                     const arma::mat& mu_n,
                                     const arma::cube& Rn,
                                     const arma::uvec& draw_index) {
  const arma::uword entries = draw_index.n_elem;
  arma::mat mean(final_coef.n_cols, entries);
  // The factors are written straight into R's array: a p x p x entries cube
  // built apart and copied over would take its pages twice.
  quorvial::require_cube_size(Rn.n_rows, final_coef.n_cols, entries);
  Rcpp::NumericVector factor_array =
      quorvial::r_arrays({{Rn.n_rows, final_coef.n_cols, entries}})[0];
  arma::cube factor(factor_array.begin(), Rn.n_rows, final_coef.n_cols, entries, false, true);
  // The lane width and the triangular products' working storage are the
  // same for every draw (the widest lanes are 8 doubles).
  const int width = quorvial::lane_width(final_coef.n_rows);
  std::vector<double> scales(final_coef.n_rows * 4 * 8);
  for (arma::uword j = 0; j < entries; ++j) {
    const arma::uword h = draw_index[j] - 1;
    const auto constant = final_const.col(h);
    const auto initial_mean = mu_n.col(h);
    const arma::mat coef = slice_view(final_coef, h);
    const arma::vec mapped = coef.t() * initial_mean;
    mean.col(j) = mapped + constant;
    const arma::mat initial_factor = slice_view(Rn, h);
    if (lower_factor_of(initial_factor, coef)) {
      QUORVIAL_LANE_CALL(lower_times_lanes, width,
                         (initial_factor.memptr(), coef.memptr(), coef.n_rows, coef.n_cols,
                          scales.data(), factor.slice_memptr(j)));
    } else {
      factor.slice(j) = initial_factor * coef;
    }
  }
  return Rcpp::List::create(Rcpp::Named("mean") = mean,
                            Rcpp::Named("R") = factor_array);
}

namespace {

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

// Lower triangles are stored packed, column after column: column j holds
// rows j to p - 1, and lower_column(base, j, p)[i] is element (i, j), i >= j.
template <typename T>
QUORVIAL_LANE_INLINE T* lower_column(T* base, arma::uword j, arma::uword p) {
  return base + (j * p - j * (j + 1) / 2);
}

// In place: the lower Cholesky factor L of the packed lower triangle `L`,
// lane by lane.  Each column is scaled by the reciprocal of its pivot's root
// and then subtracted from the columns to its right, in panels of four
// columns: a panel's columns are finished among themselves, then each column
// to the right takes the panel's four updates in one pass, in the order of
// the columns, the same operations in the same order as one column at a time
// with a quarter of the passes over the trailing triangle.  A lane fails
// (its bit in `ok` cleared) at a pivot that is not positive or is NaN; its
// later values carry no meaning.
template <int W>
QUORVIAL_LANE_INLINE void factorise(quorvial::lane<W>* L, arma::uword p,
                                    quorvial::lane_bits<W>& ok) {
  typedef quorvial::lane<W> lane_t;
  const arma::uword panel = 4;
  lane_t zero, one;
  quorvial::set_all<W>(zero, 0.0);
  quorvial::set_all<W>(one, 1.0);
  ok = zero == zero;
  for (arma::uword first = 0; first < p; first += panel) {
    const arma::uword end = std::min(p, first + panel);
    for (arma::uword k = first; k < end; ++k) {
      lane_t* col = lower_column(L, k, p);
      ok &= col[k] > zero;
      for (int l = 0; l < W; ++l) col[k][l] = std::sqrt(col[k][l]);
      const lane_t scale = one / col[k];
      for (arma::uword i = k + 1; i < p; ++i) col[i] = scale * col[i];
      for (arma::uword j = k + 1; j < end; ++j) {
        const lane_t ljk = col[j];
        lane_t* target = lower_column(L, j, p);
        for (arma::uword i = j; i < p; ++i) target[i] -= ljk * col[i];
      }
    }
    if (end - first == panel) {
      const lane_t* c0 = lower_column(L, first, p);
      const lane_t* c1 = lower_column(L, first + 1, p);
      const lane_t* c2 = lower_column(L, first + 2, p);
      const lane_t* c3 = lower_column(L, first + 3, p);
      for (arma::uword j = end; j < p; ++j) {
        const lane_t l0 = c0[j], l1 = c1[j], l2 = c2[j], l3 = c3[j];
        lane_t* target = lower_column(L, j, p);
        for (arma::uword i = j; i < p; ++i) {
          lane_t t = target[i];
          t -= l0 * c0[i];
          t -= l1 * c1[i];
          t -= l2 * c2[i];
          t -= l3 * c3[i];
          target[i] = t;
        }
      }
    }
  }
}

// What one call of the marginal likelihood reads and writes.  The draws are
// scored W at a time, one per lane; `finish_group` then takes each draw of
// the group in order for the parts that may warn or stop.
struct likelihood_task {
  const arma::cube& XtX;
  const arma::mat& Xty;
  const arma::vec& yty;
  const double* prec;         // prior precision Q0, p x p
  const double* mean;         // prior mean m0
  const double* prior_shift;  // Q0 m0
  arma::uword p, draws;
  bool posterior;
  double score_constant;  // k1 - k2 - k3; then the other parts of the score
  double prior_prec_logdet, k4, shape, b;
  // Results, in R's arrays: D scores; with the posterior, D scales, the
  // p x D means and the p x p x D factors.
  double* log_marginal_lik;
  double* posterior_scale;
  double* mu_n;
  double* Rn;
};

// Per-lane results of a group of draws, for finish_group.  `residual` holds
// element i of lane l at i * width + l.
struct group_results {
  arma::uword first, used;
  int width;
  const double* residual;  // r = g - A m0, before the triangular solve
  const std::int64_t* factored;
  const std::int64_t* well_conditioned;
  const double* post_logdet;
  const double* prior_rss;
  const double* explained;  // z'z with z = L^-1 r, when well conditioned
};

// The score of draw d from its posterior sum of squares S = prior_rss -
// explained, or -Inf (and a posterior scale of +Inf) when S is not finite or
// not above 1e-8 of the prior sum of squares.
void store_score(const likelihood_task& task, arma::uword d, double post_logdet,
                 double prior_rss, double explained) {
  const double inf = std::numeric_limits<double>::infinity();
  const double post_rss = prior_rss - explained;
  const bool accepted = std::abs(post_rss) <= std::numeric_limits<double>::max() &&
                        post_rss > 1e-8 * prior_rss;
  if (accepted) {
    task.log_marginal_lik[d] = task.score_constant -
                               0.5 * ((post_logdet - task.prior_prec_logdet) + task.k4) -
                               task.shape * std::log(post_rss / task.b + 1.0);
    if (task.posterior) task.posterior_scale[d] = post_rss + task.b;
  } else {
    task.log_marginal_lik[d] = -inf;
    if (task.posterior) task.posterior_scale[d] = inf;
  }
}

// A draw whose factor may be close to singular: its factor again (one lane,
// the same bits as in the group), then Armadillo's triangular solves, with
// their warnings and least-squares fallback, and its triangular inverse.
// Returns z'z.
double solve_close_to_singular(const likelihood_task& task, arma::uword d,
                               const arma::vec& residual) {
  const arma::uword p = task.p;
  const double* gram = task.XtX.slice_memptr(d);
  quorvial::lane_buffer<1> storage(p * (p + 1) / 2);
  quorvial::lane<1>* packed = storage.data();
  for (arma::uword j = 0; j < p; ++j) {
    quorvial::lane<1>* col = lower_column(packed, j, p);
    for (arma::uword i = j; i < p; ++i) col[i][0] = task.prec[i + j * p] + gram[i + j * p];
  }
  quorvial::lane_bits<1> ok;
  factorise<1>(packed, p, ok);
  arma::mat chol_factor(p, p, arma::fill::zeros);
  for (arma::uword j = 0; j < p; ++j) {
    const quorvial::lane<1>* col = lower_column(packed, j, p);
    for (arma::uword i = j; i < p; ++i) chol_factor(i, j) = col[i][0];
  }
  const arma::vec whitened = arma::solve(arma::trimatl(chol_factor), residual);
  if (task.posterior) {
    const arma::vec shifted =
        arma::vec(const_cast<double*>(task.prior_shift), p, false, true) + task.Xty.col(d);
    const arma::vec half = arma::solve(arma::trimatl(chol_factor), shifted);
    const arma::mat chol_upper = chol_factor.t();
    arma::vec mu(task.mu_n + d * p, p, false, true);
    arma::mat rn(task.Rn + d * p * p, p, p, false, true);
    mu = arma::solve(arma::trimatu(chol_upper), half);
    rn = arma::inv(arma::trimatl(chol_factor));
  }
  return arma::dot(whitened, whitened);
}

// The draws of one group in order: the symmetry warning, the failed
// factorisations, the size test of Xty, the draws whose factor may be close
// to singular, then the scores.  Not inlined into the lane kernels, so that
// it is compiled once, for the baseline instruction set.
__attribute__((noinline)) void finish_group(const likelihood_task& task,
                                            const group_results& group) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const arma::uword p = task.p;
  for (arma::uword l = 0; l < group.used; ++l) {
    const arma::uword d = group.first + l;
    if (!corners_symmetric(task.prec, task.XtX.slice_memptr(d), p)) {
      arma::arma_warn(1, "chol(): given matrix is not symmetric");
    }
    if (!group.factored[l]) {
      // A failed draw is reported in the data; NaN keeps its posterior from
      // being mistaken for a real one.
      task.log_marginal_lik[d] = -inf;
      if (task.posterior) {
        task.posterior_scale[d] = inf;
        std::fill(task.mu_n + d * p, task.mu_n + (d + 1) * p, nan);
        std::fill(task.Rn + d * p * p, task.Rn + (d + 1) * p * p, nan);
      }
      continue;
    }
    if (task.Xty.n_rows != p) {
      arma::arma_stop_logic_error("dot(): objects must have the same number of elements");
    }
    double explained = group.explained[l];
    if (!group.well_conditioned[l]) {
      arma::vec residual(p);
      for (arma::uword i = 0; i < p; ++i) residual[i] = group.residual[i * group.width + l];
      explained = solve_close_to_singular(task, d, residual);
    }
    store_score(task, d, group.post_logdet[l], group.prior_rss[l], explained);
  }
}

// Like std::max(most, value) in every lane: a NaN value leaves `most` as it
// was.
template <int W>
QUORVIAL_LANE_INLINE void keep_larger(quorvial::lane<W>& most, const quorvial::lane<W>& value) {
  const quorvial::lane_bits<W> larger = most < value;
  most = larger ? value : most;
}

template <int W>
QUORVIAL_LANE_INLINE void absolute(quorvial::lane<W>& v, const quorvial::lane<W>& x) {
  const quorvial::lane_bits<W> negative = x < 0.0;
  v = negative ? -x : x;
}

// log det P = 2 sum_i log L_ii for every lane whose factor succeeded (its
// diagonal is positive: normal numbers, or +Inf).  One logarithm per lane
// instead of p: each L_ii = m_i 2^e_i with m_i in [0.5, 1), the product of
// the m_i is kept in [0.5, 1) by taking its exponent out at every step
// (exactly), and the result is 2 (log(product) + (sum of exponents) log 2).
template <int W>
QUORVIAL_LANE_INLINE void log_det_from_factor(const quorvial::lane<W>* L, arma::uword p,
                                              double* log_det) {
  typedef quorvial::lane<W> lane_t;
  typedef quorvial::lane_bits<W> bits_t;
  const std::int64_t mantissa = 0x000fffffffffffffLL, half = 0x3fe0000000000000LL;
  lane_t product;
  quorvial::set_all<W>(product, 1.0);
  bits_t exponent = product < 0.0;  // all 0
  bits_t infinite = exponent;
  for (arma::uword i = 0; i < p; ++i) {
    const lane_t d = lower_column(L, i, p)[i];
    infinite |= d == std::numeric_limits<double>::infinity();
    const bits_t d_bits = (bits_t)d;
    exponent += ((d_bits >> 52) & 0x7ff) - 1022;
    product = product * (lane_t)((d_bits & mantissa) | half);
    const bits_t p_bits = (bits_t)product;
    exponent += ((p_bits >> 52) & 0x7ff) - 1022;
    product = (lane_t)((p_bits & mantissa) | half);
  }
  const double ln2 = 0.6931471805599453;
  for (int l = 0; l < W; ++l) {
    log_det[l] = infinite[l] ? std::numeric_limits<double>::infinity()
                             : 2.0 * (std::log(product[l]) + static_cast<double>(exponent[l]) * ln2);
  }
}

// Step k of inverting column j of L in place (k > j, the columns past k
// already inverted): the triangular product of the inverted column k with
// L_kj, read before the step changes it, added to the rows below k.
template <int W>
QUORVIAL_LANE_INLINE void inversion_step(quorvial::lane<W>* L, arma::uword p, arma::uword j,
                                         arma::uword k) {
  typedef quorvial::lane<W> lane_t;
  lane_t* col = lower_column(L, j, p);
  const lane_t temp = col[k];
  const lane_t* inverted = lower_column(L, k, p);
  for (arma::uword i = p; i-- > k + 1;) col[i] = col[i] + temp * inverted[i];
  col[k] = col[k] * inverted[k];
}

// L^-1 in place of the packed lower triangle L, lane by lane: columns right
// to left, each the triangular product of its entries with the part already
// inverted (steps k from the right), then scaled by minus its inverted
// pivot.  Four columns at a time take their steps past the four together,
// one pass over each inverted column for all four; every entry sees the same
// operations in the same order as one column at a time.
template <int W>
QUORVIAL_LANE_INLINE void invert_lower(quorvial::lane<W>* L, arma::uword p) {
  typedef quorvial::lane<W> lane_t;
  lane_t one;
  quorvial::set_all<W>(one, 1.0);
  const arma::uword group = 4;
  arma::uword end = p;  // columns from `end` on are inverted
  while (end > 0) {
    const arma::uword width = std::min(group, end);
    const arma::uword first = end - width;
    for (arma::uword j = first; j < end; ++j) {
      lane_t* col = lower_column(L, j, p);
      col[j] = one / col[j];
    }
    if (width == group) {
      lane_t* c0 = lower_column(L, first, p);
      lane_t* c1 = lower_column(L, first + 1, p);
      lane_t* c2 = lower_column(L, first + 2, p);
      lane_t* c3 = lower_column(L, first + 3, p);
      for (arma::uword k = p; k-- > end;) {
        const lane_t t0 = c0[k], t1 = c1[k], t2 = c2[k], t3 = c3[k];
        const lane_t* inverted = lower_column(L, k, p);
        for (arma::uword i = p; i-- > k + 1;) {
          const lane_t v = inverted[i];
          c0[i] = c0[i] + t0 * v;
          c1[i] = c1[i] + t1 * v;
          c2[i] = c2[i] + t2 * v;
          c3[i] = c3[i] + t3 * v;
        }
        c0[k] = c0[k] * inverted[k];
        c1[k] = c1[k] * inverted[k];
        c2[k] = c2[k] * inverted[k];
        c3[k] = c3[k] * inverted[k];
      }
    } else {
      for (arma::uword j = first; j < end; ++j) {
        for (arma::uword k = p; k-- > end;) inversion_step<W>(L, p, j, k);
      }
    }
    // Within the group, right to left: each column is scaled once its steps
    // are done, then the columns to its left take their step with it.
    for (arma::uword k = end; k-- > first;) {
      lane_t* col = lower_column(L, k, p);
      const lane_t scale = -col[k];
      for (arma::uword i = k + 1; i < p; ++i) col[i] = scale * col[i];
      for (arma::uword j = first; j < k; ++j) inversion_step<W>(L, p, j, k);
    }
    end = first;
  }
}

// Scores W draws at a time, one per lane, each lane carrying out the scalar
// arithmetic of its own draw: the Cholesky factor L of P = Q0 + A, the
// triangular solves and, with the posterior, the triangular inverse of L
// (columns right to left, each a triangular product with the part already
// inverted, then scaled), made in place of L.
template <int W>
QUORVIAL_LANE_INLINE void score_draws(const likelihood_task& task) {
  typedef quorvial::lane<W> lane_t;
  typedef quorvial::lane_bits<W> bits_t;
  const arma::uword p = task.p, draws = task.draws;
  const bool posterior = task.posterior;
  const bool cross_fits = task.Xty.n_rows == p;

  // Working storage of one group, reused from group to group: the packed
  // lower triangle of P, then of L, then of L^-1, and six vectors.
  quorvial::lane_buffer<W> storage(p * (p + 1) / 2 + 6 * p);
  lane_t* factor = storage.data();
  lane_t* gram_mean = factor + p * (p + 1) / 2;
  lane_t* residual = gram_mean + p;
  lane_t* whitened = residual + p;
  lane_t* mu = whitened + p;
  lane_t* work = mu + p;
  lane_t* gram_column = work + p;

  lane_t zero, one;
  quorvial::set_all<W>(zero, 0.0);
  quorvial::set_all<W>(one, 1.0);
  std::int64_t factored[W], well_conditioned[W];
  double post_logdet[W], prior_rss[W], explained[W];
  const double* slices[W];
  const double* crosses[W];
  lane_t limit;
  quorvial::set_all<W>(limit, 0.25 / std::numeric_limits<double>::epsilon());

  for (arma::uword first = 0; first < draws; first += W) {
    const arma::uword used = std::min<arma::uword>(W, draws - first);
    // Lanes past the last draw repeat it; their results are dropped.
    lane_t sum_sq;
    for (int l = 0; l < W; ++l) {
      const arma::uword d = first + std::min<arma::uword>(l, used - 1);
      slices[l] = task.XtX.slice_memptr(d);
      crosses[l] = cross_fits ? task.Xty.colptr(d) : nullptr;
      sum_sq[l] = task.yty[d];
    }
    // P = Q0 + A (lower triangle) and A m0, one column of A at a time. With
    // 8 lanes the column of every lane's slice is copied into `gram_column`
    // first, slice after slice, and read back as whole vectors: faster than
    // building each vector from 8 slices, which with fewer lanes is the
    // faster (bench/results/kernels.md).
    std::fill(gram_mean, gram_mean + p, zero);
    double* column_values = reinterpret_cast<double*>(gram_column);
    for (arma::uword j = 0; j < p; ++j) {
      if (W == 8) {
        for (int l = 0; l < W; ++l) {
          const double* source = slices[l] + j * p;
          for (arma::uword i = 0; i < p; ++i) column_values[i * W + l] = source[i];
        }
      }
      lane_t mj;
      quorvial::set_all<W>(mj, task.mean[j]);
      lane_t* col = lower_column(factor, j, p);
      for (arma::uword i = 0; i < p; ++i) {
        lane_t a;
        if (W == 8) {
          a = gram_column[i];
        } else {
          quorvial::set_each<W>(a, [&](int l) { return slices[l][i + j * p]; });
        }
        gram_mean[i] = gram_mean[i] + mj * a;
        if (i >= j) col[i] = task.prec[i + j * p] + a;
      }
    }

    bits_t ok;
    factorise<W>(factor, p, ok);
    log_det_from_factor<W>(factor, p, post_logdet);
    for (int l = 0; l < W; ++l) factored[l] = ok[l];
    if (!cross_fits) {
      // finish_group stops at the first draw that factorised.
      const group_results group{first, used, W, nullptr, factored, nullptr,
                                nullptr, nullptr, nullptr};
      finish_group(task, group);
      continue;
    }

    // Prior residual sum of squares q = (s - 2 m0'g) + m0'(A m0) and the
    // correction r = g - A m0.
    lane_t mean_cross = zero, mean_gram_mean = zero;
    for (arma::uword i = 0; i < p; ++i) {
      lane_t mi, gi;
      quorvial::set_all<W>(mi, task.mean[i]);
      quorvial::set_each<W>(gi, [&](int l) { return crosses[l][i]; });
      mean_cross += mi * gi;
      mean_gram_mean += mi * gram_mean[i];
      residual[i] = gi - gram_mean[i];
      mu[i] = gi;
    }
    const lane_t rss = (sum_sq - 2.0 * mean_cross) + mean_gram_mean;

    // Whether LAPACK's reciprocal condition estimate (dtrcon, 1-norm) of L
    // and of L' is surely at least machine epsilon, so that Armadillo's
    // triangular solves would neither warn nor fall back to a least-squares
    // solution.  The bound on the norm of L^-1 comes from the comparison
    // matrix (|diagonal|, minus |off-diagonal|), whose inverse dominates
    // |L^-1| entry by entry.
    lane_t col_norm = zero, row_norm = zero, inv_col_norm = zero, inv_row_norm = zero;
    lane_t* row_sum = work;
    std::fill(row_sum, row_sum + p, zero);
    for (arma::uword j = 0; j < p; ++j) {
      const lane_t* col = lower_column(factor, j, p);
      lane_t sum = zero;
      for (arma::uword i = j; i < p; ++i) {
        lane_t v;
        absolute<W>(v, col[i]);
        sum += v;
        row_sum[i] += v;
      }
      keep_larger<W>(col_norm, sum);
    }
    for (arma::uword i = 0; i < p; ++i) keep_larger<W>(row_norm, row_sum[i]);
    // Forward: v = M^-1 e bounds the rows of |L^-1|; back: w = M^-T e its
    // columns.
    lane_t* bound = work;
    for (arma::uword i = 0; i < p; ++i) {
      lane_t sum = one;
      for (arma::uword j = 0; j < i; ++j) {
        lane_t v;
        absolute<W>(v, lower_column(factor, j, p)[i]);
        sum += v * bound[j];
      }
      bound[i] = sum / lower_column(factor, i, p)[i];
      keep_larger<W>(inv_row_norm, bound[i]);
    }
    for (arma::uword j = p; j-- > 0;) {
      const lane_t* col = lower_column(factor, j, p);
      lane_t sum = one;
      for (arma::uword i = j + 1; i < p; ++i) {
        lane_t v;
        absolute<W>(v, col[i]);
        sum += v * bound[i];
      }
      bound[j] = sum / col[j];
      keep_larger<W>(inv_col_norm, bound[j]);
    }
    const bits_t conditioned = (col_norm * inv_col_norm < limit) & (row_norm * inv_row_norm < limit);

    // z = L^-1 r by forward substitution; t = z'z.
    for (arma::uword i = 0; i < p; ++i) whitened[i] = residual[i];
    for (arma::uword k = 0; k < p; ++k) {
      const lane_t* col = lower_column(factor, k, p);
      whitened[k] /= col[k];
      const lane_t zk = whitened[k];
      for (arma::uword i = k + 1; i < p; ++i) whitened[i] -= zk * col[i];
    }
    lane_t whitened_sq = zero;
    for (arma::uword i = 0; i < p; ++i) whitened_sq += whitened[i] * whitened[i];

    if (posterior) {
      // mu = (L')^-1 L^-1 (Q0 m0 + g).
      for (arma::uword i = 0; i < p; ++i) {
        lane_t shift;
        quorvial::set_all<W>(shift, task.prior_shift[i]);
        mu[i] = shift + mu[i];
      }
      for (arma::uword k = 0; k < p; ++k) {
        const lane_t* col = lower_column(factor, k, p);
        mu[k] /= col[k];
        const lane_t mk = mu[k];
        for (arma::uword i = k + 1; i < p; ++i) mu[i] -= mk * col[i];
      }
      for (arma::uword k = p; k-- > 0;) {
        mu[k] /= lower_column(factor, k, p)[k];
        const lane_t mk = mu[k];
        for (arma::uword i = 0; i < k; ++i) mu[i] -= mk * lower_column(factor, i, p)[k];
      }
      invert_lower<W>(factor, p);
    }

    for (arma::uword l = 0; l < used; ++l) {
      well_conditioned[l] = conditioned[l];
      prior_rss[l] = rss[l];
      explained[l] = whitened_sq[l];
    }
    if (posterior) {
      // Every draw of the group; finish_group overwrites those that failed
      // or were close to singular.
      double* mu_cols[W];
      double* rn_slices[W];
      for (arma::uword l = 0; l < used; ++l) {
        mu_cols[l] = task.mu_n + (first + l) * p;
        rn_slices[l] = task.Rn + (first + l) * p * p;
      }
      for (arma::uword i = 0; i < p; ++i) {
        for (arma::uword l = 0; l < used; ++l) mu_cols[l][i] = mu[i][l];
      }
      for (arma::uword j = 0; j < p; ++j) {
        const lane_t* col = lower_column(factor, j, p);
        for (arma::uword i = 0; i < j; ++i) {
          for (arma::uword l = 0; l < used; ++l) rn_slices[l][i + j * p] = 0.0;
        }
        for (arma::uword i = j; i < p; ++i) {
          for (arma::uword l = 0; l < used; ++l) rn_slices[l][i + j * p] = col[i][l];
        }
      }
    }
    const group_results group{first, used, W, reinterpret_cast<const double*>(residual),
                              factored, well_conditioned, post_logdet, prior_rss, explained};
    finish_group(task, group);
  }
}

QUORVIAL_LANE_DISPATCH(score_draws_lanes, score_draws, (const likelihood_task& task), (task))

}  // namespace

// [[Rcpp::export(rng = false)]]
Rcpp::List marginal_likelihood_rb(arma::cube XtX, arma::mat Xty, arma::vec yty,
                                  arma::vec prior_mean, arma::mat prior_cov,
                                  double prior_df, double prior_scale, int n,
                                  bool return_posterior) {
  const arma::uword draws = yty.n_elem;
  // Results are written straight into R's arrays, all made in one call.
  const arma::uword p = prior_mean.n_elem;
  if (return_posterior) quorvial::require_cube_size(p, p, draws);
  const Rcpp::List arrays =
      return_posterior
          ? quorvial::r_arrays({{draws, 1}, {p, p, draws}, {p, draws}, {draws, 1}})
          : quorvial::r_arrays({{draws, 1}});
  Rcpp::NumericVector log_marginal_lik = arrays[0];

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

  Rcpp::NumericVector Rn, mu_n, posterior_scale;
  if (return_posterior) {
    Rn = arrays[1];
    mu_n = arrays[2];
    posterior_scale = arrays[3];
  }

  // The bounds and the size of the statistics are the same for every draw:
  // the draws before the first one missing are scored, then the call stops
  // where the first missing draw would be read.
  const arma::uword present = std::min({draws, XtX.n_slices, Xty.n_cols});
  if (present > 0 && (XtX.n_rows != prior_prec.n_rows || XtX.n_cols != prior_prec.n_cols)) {
    arma::arma_stop_logic_error(arma::arma_incompat_size_string(
        prior_prec.n_rows, prior_prec.n_cols, XtX.n_rows, XtX.n_cols, "addition"));
  }
  const likelihood_task task{XtX, Xty, yty, prior_prec.memptr(), prior_mean.memptr(),
                             prior_shift.memptr(), p, present, return_posterior,
                             k1 - k2 - k3, prior_prec_logdet, k4, shape, b,
                             log_marginal_lik.begin(),
                             return_posterior ? posterior_scale.begin() : nullptr,
                             return_posterior ? mu_n.begin() : nullptr,
                             return_posterior ? Rn.begin() : nullptr};
  QUORVIAL_LANE_CALL(score_draws_lanes, quorvial::lane_width(present), (task));
  if (present < draws) {
    if (present >= XtX.n_slices) arma::arma_stop_bounds_error("Cube::slice(): index out of bounds");
    arma::arma_stop_bounds_error("Mat::col(): index out of bounds");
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
