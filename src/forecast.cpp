// Predictive distribution: Student-t components per draw and horizon, and
// quantiles of Student-t mixtures.
#include "model_layout.h"

#include <cmath>
#include <limits>

// [[Rcpp::export]]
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
  // The period divides h in both remainders of the horizon loop, so zero has to stop here. Without
  // a season m stays 0 and neither remainder is evaluated.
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
    // draw_index counts from 1. The states are read at t but the parameter vectors at j, so those
    // must already be in the order of the selected rows.
    const arma::uword t = draw_index[j] - 1;
    const arma::mat& factor = state_factor.slice(t);
    if (horizon <= 0) continue;

    // variance multiplier 1 + c_1^2 + ... + c_(h-1)^2, damping power, and the
    // damped-slope sum S_h = phi + ... + phi^h
    double multiplier = 1.0, damping = 1.0, slope_sum = 0.0;
    for (int h = 1; h <= horizon; ++h) {
      damping *= phi(j);
      slope_sum += damping;
      double g = state_mean(0, t);
      loading = factor.col(0);
      if (trend) {
        g += state_mean(1, t) * slope_sum;
        loading += slope_sum * factor.col(1);
      }
      if (seasonal) {
        // Seasonal rows are in next-use order: with m = 4, horizons 1 to 4 read offsets 0 to 3 and
        // horizon 5 returns to offset 0.
        const arma::uword k = first_season + static_cast<arma::uword>((h - 1) % m);
        g += state_mean(k, t);
        loading += factor.col(k);
      }
      location(j, h - 1) = g;
      // loading combines the columns of factor with the same weights that g gives the state means,
      // so its squared length is the variance due to the uncertain state, in units of sigma2.
      scale(j, h - 1) =
          std::sqrt(sigma2(j) * (arma::dot(loading, loading) + multiplier));
      double c = alpha(j) + beta(j) * slope_sum;
      if (seasonal && h % m == 0) c += gamma(j);
      // Added only after the scale is stored, because an error affects later horizons and not its
      // own. With alpha = 0.5 and beta = gamma = 0 the multiplier runs 1, 1.25, 1.5.
      multiplier += c * c;
    }
  }
  return Rcpp::List::create(Rcpp::Named("location") = location,
                            Rcpp::Named("scale") = scale);
}

namespace {

const double grid_step = 0.02;
const int grid_last = 2000;  // the grid runs from 0 to 40

// Upper-tail probability and density of the standard Student-t at a >= 0:
// cubic Hermite interpolation of the tabulated tail on [0, 40), with the
// density as minus the derivative of the interpolant, so that Newton steps
// see a consistent distribution function; R's exact functions beyond.
inline void t_tail(double a, double df, const arma::vec& tail,
                   const arma::vec& density, double& upper, double& dens) {
  const double Q = a / grid_step;
  // The strict bound keeps n + 1 at or below grid_last, the last table entry. A NaN distance fails
  // the test and goes to R's functions.
  if (Q < grid_last) {
    const int n = static_cast<int>(Q);
    const double q = Q - n, q2 = q * q, q3 = q2 * q;
    // Densities times the grid step are slopes per cell, as the Hermite basis on [0, 1] needs. The
    // tail falls as a grows, so these terms enter upper with the opposite sign.
    const double u0 = density[n] * grid_step, u1 = density[n + 1] * grid_step;
    upper = (2 * q3 - 3 * q2 + 1) * tail[n] - (q3 - 2 * q2 + q) * u0 +
            (3 * q2 - 2 * q3) * tail[n + 1] - (q3 - q2) * u1;
    dens = ((3 * q2 - 4 * q + 1) * u0 + (6 * q - 6 * q2) * (tail[n] - tail[n + 1]) +
            (3 * q2 - 2 * q) * u1) /
           grid_step;
  } else {
    upper = R::pt(a, df, 0, 0);
    dens = R::dt(a, df, 0);
  }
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
  // The negated comparison also refuses NaN, and has_nan() covers a NaN that min() could pass
  // over.
  if (!(scale.min() > 0) || scale.has_nan()) Rcpp::stop(bad_components);
  const double weight_sum = arma::accu(w);
  if (!std::isfinite(weight_sum) || !(weight_sum > 0)) {
    Rcpp::stop("the weights must have a finite positive sum");
  }

  const arma::uword K = w.n_elem, mixtures = location.n_cols, P = probs.n_elem;
  const arma::vec wn = w / weight_sum;
  // The tables depend on df alone, so one filling serves every mixture and probability of the
  // call.
  arma::vec tail(grid_last + 1), density(grid_last + 1);
  for (int n = 0; n <= grid_last; ++n) {
    const double x = static_cast<double>(n) * grid_step;
    tail[n] = R::pt(x, df, 0, 0);
    density[n] = R::dt(x, df, 0);
  }

  const double inf = std::numeric_limits<double>::infinity();
  arma::mat result(mixtures, P, arma::fill::zeros);
  arma::vec inv_scale(K), component_q(K);
  for (arma::uword i = 0; i < mixtures; ++i) {
    const double* loc = location.colptr(i);
    const double* sc = scale.colptr(i);
    double mean_scale = 0.0;
    for (arma::uword k = 0; k < K; ++k) {
      inv_scale[k] = 1.0 / sc[k];
      mean_scale += wn[k] * sc[k];
    }
    // The tolerance is relative to the weighted mean scale: equal weights on scales 1 and 3 with
    // tol = 0.001 allow a step of 0.002.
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
      // At lo every component has at most probability p below it, at hi at least p, so the root
      // lies between. For locations 0 and 10, unit scales and p = 0.5, the bracket is [0, 10] and
      // equal weights start M at 5.
      double lo = inf, hi = -inf, M = 0.0;
      for (arma::uword k = 0; k < K; ++k) {
        const double q = sc[k] * z + loc[k];
        if (q < lo) lo = q;
        if (q > hi) hi = q;
        M += wn[k] * q;
      }
      double width = hi - lo;
      // One component, or several with equal quantiles, gives width 0 and M is already the answer.
      // A NaN p leaves lo = inf and hi = -inf, so with an ordinary tol the search is skipped and
      // NaN is returned.
      if (!(tol_abs >= width)) {
        for (int evaluations = 1;; ++evaluations) {
          double F = 0.0, dF = 0.0;
          for (arma::uword k = 0; k < K; ++k) {
            const double zk = (M - loc[k]) * inv_scale[k];
            double upper, dens;
            t_tail(std::fabs(zk), df, tail, density, upper, dens);
            // The tables cover distances from 0 up only; by symmetry the tail beyond |zk| is
            // itself the distribution function when zk is negative.
            F += wn[k] * (zk >= 0 ? 1.0 - upper : upper);
            dF += (wn[k] * dens) * inv_scale[k];
          }
          F -= p;
          // A NaN sum counts as too high, so the bracket still shrinks. The Newton point is then
          // NaN too, fails the comparisons below and gives way to bisection.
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
          // After a step of 10, a Newton step of 4 is taken but one of 6 is replaced by the
          // midpoint. A zero dF gives a point that is not finite, which also leads to bisection.
          if (lo < x && x < hi && std::fabs(x - M) <= 0.5 * width) {
            width = std::fabs(x - M);
          } else {
            x = (lo + hi) * 0.5;
            width = std::fabs(x - M);
          }
          M = x;
          // M has already moved to a point where F was not evaluated, so the result rests on the
          // size of the last step or bracket. After 100 evaluations the current M is returned
          // without an error.
          if (tol_abs >= width || tol_abs >= hi - lo || evaluations >= 100) break;
        }
      }
      result(i, j) = M;
    }
  }
  return result;
}
