// The random-effects blocks: small dense algebra per level, written out for q x q matrices so
// that thousands of levels cost no allocations.
#include "random_effects.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "chain_state.h"
#include "diagnostics.h"

namespace quorle {

namespace {

// In-place lower Cholesky factor of a q x q positive-definite matrix (column-major); false when
// it is not positive definite.
bool cholesky(std::vector<double>& A, int q) {
  for (int j = 0; j < q; ++j) {
    double d = A[j + q * j];
    for (int k = 0; k < j; ++k) d -= A[j + q * k] * A[j + q * k];
    if (!(d > 0.0) || !std::isfinite(d)) return false;
    d = std::sqrt(d);
    A[j + q * j] = d;
    for (int i = j + 1; i < q; ++i) {
      double s = A[i + q * j];
      for (int k = 0; k < j; ++k) s -= A[i + q * k] * A[j + q * k];
      A[i + q * j] = s / d;
    }
    for (int i = 0; i < j; ++i) A[i + q * j] = 0.0;
  }
  return true;
}

// x <- L^-1 x and x <- L^-T x for a lower-triangular L.
void solve_lower(const std::vector<double>& L, int q, double* x) {
  for (int i = 0; i < q; ++i) {
    double s = x[i];
    for (int k = 0; k < i; ++k) s -= L[i + q * k] * x[k];
    x[i] = s / L[i + q * i];
  }
}
void solve_upper_t(const std::vector<double>& L, int q, double* x) {
  for (int i = q - 1; i >= 0; --i) {
    double s = x[i];
    for (int k = i + 1; k < q; ++k) s -= L[k + q * i] * x[k];
    x[i] = s / L[i + q * i];
  }
}

// The inverse of a positive-definite matrix from its Cholesky factor, column by column.
std::vector<double> inverse_from_cholesky(const std::vector<double>& L, int q) {
  std::vector<double> inv(static_cast<std::size_t>(q) * q, 0.0);
  std::vector<double> e(q);
  for (int c = 0; c < q; ++c) {
    std::fill(e.begin(), e.end(), 0.0);
    e[c] = 1.0;
    solve_lower(L, q, e.data());
    solve_upper_t(L, q, e.data());
    for (int r = 0; r < q; ++r) inv[r + q * c] = e[r];
  }
  return inv;
}

// Log-determinant of a matrix from its lower Cholesky factor.
double log_det_from_cholesky(const std::vector<double>& L, int q) {
  double out = 0.0;
  for (int a = 0; a < q; ++a) out += 2.0 * std::log(L[a + q * a]);
  return out;
}

// Per level, W_l'r_l, with r the residuals with the level's effect put back: what the collapsed
// density of Sigma and the effects' conditional need from the data besides W_l'W_l. With one or
// two columns the same pass makes h's part of the per-level terms that the closed forms of
// collapsed_log_density read: for one column G and h^2, for two the lower triangle of G and
// h0^2, 2 h0 h1, h1^2 (G's part is set once by start_random_factor).
void refresh_moments(random_factor& f, const data_info& di) {
  const int q = f.q;
  std::fill(f.h.begin(), f.h.end(), 0.0);
  // One pass over the rows in level order (each level's rows in increasing index), rather than
  // a loop per level: with one or two rows per level, the inner loops' exits would be
  // mispredicted at nearly every level.
  const int n_rows = static_cast<int>(f.rows.size());
  if (q == 1) {
    for (int k = 0; k < n_rows; ++k) {
      const int l = f.row_level[k];
      const double w = f.w[k];
      f.h[l] += w * (di.rp[f.rows[k]] + w * f.b[l]);
    }
  } else if (q == 2) {
    for (int k = 0; k < n_rows; ++k) {
      const std::size_t l = static_cast<std::size_t>(f.row_level[k]) * 2;
      const double w0 = f.w[2 * static_cast<std::size_t>(k)],
                   w1 = f.w[2 * static_cast<std::size_t>(k) + 1];
      double r = di.rp[f.rows[k]];
      r += w0 * f.b[l];
      r += w1 * f.b[l + 1];
      f.h[l] += w0 * r;
      f.h[l + 1] += w1 * r;
    }
  } else {
    for (int k = 0; k < n_rows; ++k) {
      const std::size_t l = static_cast<std::size_t>(f.row_level[k]) * q;
      const double* w = f.w.data() + static_cast<std::size_t>(k) * q;
      const double* b = f.b.data() + l;
      double* h = f.h.data() + l;
      double r = di.rp[f.rows[k]];
      for (int a = 0; a < q; ++a) r += w[a] * b[a];
      for (int a = 0; a < q; ++a) h[a] += w[a] * r;
    }
    return;
  }
  // The walk's per-level terms: G's (set once by start_random_factor) and h's products.
  double* t = f.walk_terms.data();
  for (int l = 0; l < f.L; ++l) {
    const double* h = f.h.data() + static_cast<std::size_t>(l) * q;
    if (q == 1) {
      t[1] = h[0] * h[0];
      t += 2;
    } else {
      t[3] = h[0] * h[0];
      t[4] = 2.0 * h[0] * h[1];
      t[5] = h[1] * h[1];
      t += 6;
    }
  }
}

// log p(Sigma | r) up to a constant, with every b integrated out, for Sigma = C C' given by its
// lower Cholesky factor C, on the log-Cholesky scale (log C_aa, C_ab below the diagonal):
//   the IW(nu0, S0) prior: -(nu0 + q + 1) / 2 log|Sigma| - tr(S0 Sigma^-1) / 2;
//   the Jacobian of Sigma = C C' in C, 2^q prod_a C_aa^(q - a) (a = 0..q-1), times that of
//   C_aa = exp(log C_aa), prod_a C_aa;
//   per level, r_l ~ N(0, sigma^2 I + W_l Sigma W_l'), whose log density is, by the matrix
//   determinant lemma and Woodbury's identity, up to terms free of Sigma,
//   -(log|Sigma| + log|Q_l|) / 2 + h_l' Q_l^-1 h_l / (2 sigma^4), Q_l = Sigma^-1 + G_l / sigma^2.
// Minus infinity when C is not a valid factor.
double collapsed_log_density(const random_factor& f, const std::vector<double>& C, double s2) {
  const int q = f.q;
  double log_det_sigma = 0.0, jacobian = 0.0;
  for (int a = 0; a < q; ++a) {
    const double d = C[a + q * a];
    if (!(d > 0.0) || !std::isfinite(d)) return -INFINITY;
    log_det_sigma += 2.0 * std::log(d);
    jacobian += (q - a + 1) * std::log(d);
  }
  const std::vector<double> Sigma_inv = inverse_from_cholesky(C, q);
  double trace = 0.0;
  for (int a = 0; a < q; ++a)
    for (int c = 0; c < q; ++c) trace += f.S0[a + q * c] * Sigma_inv[c + q * a];
  double out = -0.5 * (f.nu0 + q + 1.0) * log_det_sigma - 0.5 * trace + jacobian;
  // One and two columns (random intercepts, an intercept and a slope) in closed form, from the
  // per-level terms of refresh_moments: with thousands of levels this sum is most of the
  // block's work. It is written with sigma^2 Q_l = sigma^2 Sigma^-1 + G_l, whose terms need no
  // division per level: log|Q_l| = log|sigma^2 Q_l| - q log sigma^2, and
  // h' Q_l^-1 h / sigma^4 = h' (sigma^2 Q_l)^-1 h / sigma^2. The determinants are multiplied
  // and their logarithm taken only when the product leaves [1e-150, 1e150]: one logarithm per
  // level would cost more than the rest.
  if (q <= 2) {
    double quad_sum = 0.0, log_dets = 0.0, product = 1.0;
    const double* t = f.walk_terms.data();
    const double u0 = s2 * Sigma_inv[0], u1 = q == 2 ? s2 * Sigma_inv[1] : 0.0,
                 u3 = q == 2 ? s2 * Sigma_inv[3] : 0.0;
    bool positive = true;
    for (int l = 0; l < f.L; ++l) {
      double det;
      if (q == 1) {
        det = u0 + t[0];
        quad_sum += t[1] / det;
        t += 2;
      } else {
        const double a = u0 + t[0], b = u1 + t[1], c = u3 + t[2];
        det = a * c - b * b;
        positive = positive && det > 0.0;
        quad_sum += (c * t[3] - b * t[4] + a * t[5]) / det;
        t += 6;
      }
      product *= det;
      if (!(product > 1e-150 && product < 1e150)) {
        if (!(product > 0.0)) return -INFINITY;
        log_dets += std::log(product);
        product = 1.0;
      }
    }
    if (!positive) return -INFINITY;
    log_dets += std::log(product) - static_cast<double>(f.L) * q * std::log(s2);
    return out - 0.5 * f.L * log_det_sigma - 0.5 * log_dets + 0.5 * quad_sum / s2;
  }
  std::vector<double> Q(static_cast<std::size_t>(q) * q);
  std::vector<double> v(q);
  for (int l = 0; l < f.L; ++l) {
    const double* G = f.G.data() + static_cast<std::size_t>(l) * q * q;
    const double* h = f.h.data() + static_cast<std::size_t>(l) * q;
    for (int a = 0; a < q; ++a)
      for (int c = 0; c <= a; ++c) Q[a + q * c] = Sigma_inv[a + q * c] + G[a + q * c] / s2;
    if (!cholesky(Q, q)) return -INFINITY;
    for (int a = 0; a < q; ++a) v[a] = h[a];
    solve_lower(Q, q, v.data());
    double quad = 0.0;
    for (int a = 0; a < q; ++a) quad += v[a] * v[a];
    out += -0.5 * (log_det_sigma + log_det_from_cholesky(Q, q)) + 0.5 * quad / (s2 * s2);
  }
  return out;
}

// Random-walk Metropolis steps for Sigma on the log-Cholesky scale, one coordinate at a time
// (symmetric proposals, so each ratio is that of the densities above), the effects integrated
// out. Coordinates get their own steps: the log standard deviation of a weakly identified
// component needs much longer ones than a well identified covariance.
constexpr int collapsed_sweeps = 3;

constexpr int tuning_interval = 50;
constexpr double target_acceptance = 0.44;

void walk_covariance(random_factor& f, double s2, RNG& gen, bool warm_up) {
  const int q = f.q;
  std::vector<double> C = f.Sigma;
  if (!cholesky(C, q)) fail("a random-effect covariance matrix is not positive definite");
  double current = collapsed_log_density(f, C, s2);
  std::vector<double> proposal;
  for (int sweep = 0; sweep < collapsed_sweeps; ++sweep) {
    for (int c = 0; c < q; ++c) {
      for (int a = c; a < q; ++a) {
        const int k = a + q * c;
        proposal = C;
        const double z = f.walk_step[k] * gen.normal(0.0, 1.0);
        if (a == c) {
          proposal[k] = C[k] * std::exp(z);
        } else {
          proposal[k] = C[k] + z;
        }
        const double next = collapsed_log_density(f, proposal, s2);
        ++f.walk_proposed[k];
        if (gen.log_uniform() <= next - current) {
          C.swap(proposal);
          current = next;
          ++f.walk_accepted[k];
        }
      }
    }
  }
  for (int a = 0; a < q; ++a)
    for (int c = 0; c < q; ++c) {
      double v = 0.0;
      for (int k = 0; k <= std::min(a, c); ++k) v += C[a + q * k] * C[c + q * k];
      f.Sigma[a + q * c] = v;
    }
  if (!warm_up) return;
  for (int c = 0; c < q; ++c)
    for (int a = c; a < q; ++a) {
      const int k = a + q * c;
      if (f.walk_proposed[k] < tuning_interval) continue;
      // Multiplicative tuning: longer steps when too many are accepted, shorter when too few.
      const double rate = static_cast<double>(f.walk_accepted[k]) / f.walk_proposed[k];
      f.walk_step[k] *= std::exp(rate - target_acceptance);
      f.walk_proposed[k] = f.walk_accepted[k] = 0;
    }
}

}  // namespace

void start_random_factor(random_factor& f, int N, const std::string& name) {
  const int q = f.q;
  if (q < 1) fail(name + ": a random-effect factor needs at least one column");
  if (f.L < 1) fail(name + ": a random-effect factor needs at least one level");
  if (static_cast<int>(f.level.size()) != N)
    fail(name + ": one level per observation is needed (" + std::to_string(N) + ")");
  if (f.w.size() != static_cast<std::size_t>(N) * q)
    fail(name + ": the random-effect columns must be a " + std::to_string(q) + " x " +
         std::to_string(N) + " matrix");
  for (int l : f.level)
    if (l < 0 || l >= f.L)
      fail(name + ": levels must be 0-based codes below " + std::to_string(f.L));
  for (double v : f.w)
    if (!std::isfinite(v)) fail(name + ": the random-effect columns must be finite");
  if (!(f.nu0 > q - 1.0) || !std::isfinite(f.nu0))
    fail(name + ": nu0 must be finite and exceed q - 1 = " + std::to_string(q - 1));
  if (f.S0.size() != static_cast<std::size_t>(q) * q)
    fail(name + ": S0 must be a " + std::to_string(q) + " x " + std::to_string(q) + " matrix");
  std::vector<double> check = f.S0;
  if (!cholesky(check, q)) fail(name + ": S0 must be symmetric positive definite");
  f.start.assign(f.L + 1, 0);
  for (int l : f.level) ++f.start[l + 1];
  for (int l = 0; l < f.L; ++l) f.start[l + 1] += f.start[l];
  f.rows.assign(N, 0);
  std::vector<int> next(f.start.begin(), f.start.end() - 1);
  for (int i = 0; i < N; ++i) f.rows[next[f.level[i]]++] = i;
  f.row_level.resize(N);
  for (int k = 0; k < N; ++k) f.row_level[k] = f.level[f.rows[k]];
  f.G.assign(static_cast<std::size_t>(f.L) * q * q, 0.0);
  for (int i = 0; i < N; ++i) {
    const double* w = f.w.data() + static_cast<std::size_t>(i) * q;
    double* G = f.G.data() + static_cast<std::size_t>(f.level[i]) * q * q;
    for (int a = 0; a < q; ++a)
      for (int c = 0; c <= a; ++c) G[a + q * c] += w[a] * w[c];
  }
  std::vector<double> by_level(f.w.size());
  for (int k = 0; k < N; ++k)
    std::copy_n(f.w.data() + static_cast<std::size_t>(f.rows[k]) * q, q,
                by_level.data() + static_cast<std::size_t>(k) * q);
  f.w.swap(by_level);
  f.h.assign(static_cast<std::size_t>(f.L) * q, 0.0);
  if (q <= 2) {
    const int stride = q == 1 ? 2 : 6;
    f.walk_terms.assign(static_cast<std::size_t>(f.L) * stride, 0.0);
    for (int l = 0; l < f.L; ++l) {
      const double* G = f.G.data() + static_cast<std::size_t>(l) * q * q;
      double* t = f.walk_terms.data() + static_cast<std::size_t>(l) * stride;
      if (q == 1) {
        t[0] = G[0];
      } else {
        t[0] = G[0];
        t[1] = G[1];
        t[2] = G[3];
      }
    }
  }
  f.b.assign(static_cast<std::size_t>(f.L) * q, 0.0);
  f.change.assign(static_cast<std::size_t>(f.L) * q, 0.0);
  f.Sigma = f.S0;
  for (double& v : f.Sigma) v /= f.nu0;
  // A first step of the size of the posterior sd of a log standard deviation with L levels.
  f.walk_step.assign(static_cast<std::size_t>(q) * q, 1.0 / std::sqrt(2.0 * f.L));
  f.walk_proposed.assign(static_cast<std::size_t>(q) * q, 0);
  f.walk_accepted.assign(static_cast<std::size_t>(q) * q, 0);
}

void add_random_part(const random_effects_block& block, std::vector<double>& fit) {
  for (const random_factor& f : block.factors) {
    const int n_rows = static_cast<int>(f.rows.size());
    for (int k = 0; k < n_rows; ++k) {
      const double* b = f.b.data() + static_cast<std::size_t>(f.row_level[k]) * f.q;
      const double* w = f.w.data() + static_cast<std::size_t>(k) * f.q;
      double v = 0.0;
      for (int a = 0; a < f.q; ++a) v += w[a] * b[a];
      fit[f.rows[k]] += v;
    }
  }
}

std::vector<double> draw_inverse_wishart(double nu, const std::vector<double>& Psi, int q,
                                         RNG& gen) {
  // Sigma ~ IW(nu, Psi) iff Sigma^-1 ~ Wishart(nu, Psi^-1). With Psi^-1 = C C' and A lower
  // triangular with A_ii^2 ~ chi^2(nu - i) and A_ij ~ N(0, 1) below the diagonal, C A A' C' is
  // that Wishart; its inverse is (C A)^-T (C A)^-1.
  std::vector<double> P = Psi;
  if (!cholesky(P, q)) fail("the inverse-Wishart scale matrix is not positive definite");
  std::vector<double> C = inverse_from_cholesky(P, q);  // Psi^-1
  if (!cholesky(C, q)) fail("the inverse-Wishart scale matrix is not positive definite");
  std::vector<double> A(static_cast<std::size_t>(q) * q, 0.0);
  for (int i = 0; i < q; ++i) {
    A[i + q * i] = std::sqrt(gen.chi_square(nu - i));
    for (int j = 0; j < i; ++j) A[i + q * j] = gen.normal(0.0, 1.0);
  }
  std::vector<double> CA(static_cast<std::size_t>(q) * q, 0.0);  // lower triangular
  for (int i = 0; i < q; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0.0;
      for (int k = j; k <= i; ++k) s += C[i + q * k] * A[k + q * j];
      CA[i + q * j] = s;
    }
  return inverse_from_cholesky(CA, q);  // (CA CA')^-1
}

// Level l with rows R_l: r_i = rp_i + w_i' b_l is the residual with l's effect put back;
// b_l | r ~ N(Q^-1 h_l / sigma^2, Q^-1) with Q = Sigma^-1 + G_l / sigma^2 and h_l = W_l'r_l
// (Sigma's walk changes neither b nor the residuals, so the moments taken before it serve here).
// The draw is mean + L^-T z (Q = L L'). One and two columns are written out, their normals drawn
// by the ziggurat (RNG::fast_normal): with thousands of levels the general q x q algebra and R's
// normal generator are most of the block. More columns draw z's entries in order from R's
// generator.
namespace {

// One and two columns: every level's factor of its precision Q = Sigma^-1 + G_l / sigma^2 and its
// forward substitution, in a loop without random numbers, whose levels the processor can overlap
// (each is a chain of square roots and divisions). Per level, q = 1: the mean and the sd;
// q = 2: i11, l21, i22 of Q = L L' with L = [1 / i11, 0; l21, 1 / i22], and y = L^-1 h / sigma^2.
void factor_level_precisions(random_factor& f, const std::vector<double>& Sigma_inv,
                             double inv_s2) {
  f.draw_terms.resize(static_cast<std::size_t>(f.L) * (f.q == 1 ? 2 : 5));
  double* t = f.draw_terms.data();
  bool positive = true;
  if (f.q == 1) {
    for (int l = 0; l < f.L; ++l, t += 2) {
      const double prec = Sigma_inv[0] + f.G[l] * inv_s2;
      positive = positive && prec > 0.0;
      t[1] = 1.0 / std::sqrt(prec);          // sd
      t[0] = f.h[l] * inv_s2 * t[1] * t[1];  // mean
    }
  } else if (f.q == 2) {
    for (int l = 0; l < f.L; ++l, t += 5) {
      const double* G = f.G.data() + static_cast<std::size_t>(l) * 4;
      const double* h = f.h.data() + static_cast<std::size_t>(l) * 2;
      const double a = Sigma_inv[0] + G[0] * inv_s2, c = Sigma_inv[1] + G[1] * inv_s2,
                   e = Sigma_inv[3] + G[3] * inv_s2;
      const double i11 = 1.0 / std::sqrt(a), l21 = c * i11, d22 = e - l21 * l21;
      const double i22 = 1.0 / std::sqrt(d22);
      positive = positive && a > 0.0 && d22 > 0.0;
      t[0] = i11;
      t[1] = l21;
      t[2] = i22;
      t[3] = h[0] * inv_s2 * i11;
      t[4] = (h[1] * inv_s2 - l21 * t[3]) * i22;
    }
  }
  if (!positive) fail("a random-effect precision matrix is not positive definite");
}

// Every level's b given Sigma, the residuals and sigma, in level order; each level's change goes
// to f.change. Returns the covariance draw's scale S0 + sum_l b_l b_l' (its lower triangle, all
// that the draw reads), summed as the levels are drawn.
std::vector<double> draw_levels(random_factor& f, double s2, RNG& gen) {
  const int q = f.q;
  std::vector<double> LS = f.Sigma;
  if (!cholesky(LS, q)) fail("a random-effect covariance matrix is not positive definite");
  const std::vector<double> Sigma_inv = inverse_from_cholesky(LS, q);
  factor_level_precisions(f, Sigma_inv, 1.0 / s2);
  std::vector<double> Q(static_cast<std::size_t>(q) * q), m(q), z(q);
  const double* t = f.draw_terms.data();
  std::vector<double> Psi = f.S0;
  double psi00 = Psi[0], psi10 = q == 2 ? Psi[1] : 0.0, psi11 = q == 2 ? Psi[3] : 0.0;
  for (int l = 0; l < f.L; ++l) {
    double* b = f.b.data() + static_cast<std::size_t>(l) * q;
    const double* G = f.G.data() + static_cast<std::size_t>(l) * q * q;
    const double* h = f.h.data() + static_cast<std::size_t>(l) * q;
    if (q == 1) {
      const double b_new = t[0] + gen.fast_normal() * t[1];
      t += 2;
      f.change[l] = b_new - b[0];
      b[0] = b_new;
      psi00 += b_new * b_new;
    } else if (q == 2) {
      // The mean and the noise together: b = L^-T (y + z).
      const double z0 = gen.fast_normal(), z1 = gen.fast_normal();
      const double v1 = (t[4] + z1) * t[2], v0 = (t[3] + z0 - t[1] * v1) * t[0];
      t += 5;
      f.change[2 * static_cast<std::size_t>(l)] = v0 - b[0];
      f.change[2 * static_cast<std::size_t>(l) + 1] = v1 - b[1];
      b[0] = v0;
      b[1] = v1;
      psi00 += v0 * v0;
      psi10 += v1 * v0;
      psi11 += v1 * v1;
    } else {
      for (int a = 0; a < q; ++a) {
        for (int c = 0; c <= a; ++c) Q[a + q * c] = Sigma_inv[a + q * c] + G[a + q * c] / s2;
        for (int c = a + 1; c < q; ++c) Q[a + q * c] = 0.0;
        m[a] = h[a] / s2;
      }
      if (!cholesky(Q, q)) fail("a random-effect precision matrix is not positive definite");
      solve_lower(Q, q, m.data());
      solve_upper_t(Q, q, m.data());  // the conditional mean
      for (int a = 0; a < q; ++a) z[a] = gen.normal(0.0, 1.0);
      solve_upper_t(Q, q, z.data());
      for (int a = 0; a < q; ++a) {
        const double b_new = m[a] + z[a];
        f.change[static_cast<std::size_t>(l) * q + a] = b_new - b[a];
        b[a] = b_new;
      }
      for (int a = 0; a < q; ++a)
        for (int c = 0; c <= a; ++c) Psi[a + q * c] += b[a] * b[c];
    }
  }
  if (q == 1) {
    Psi[0] = psi00;
  } else if (q == 2) {
    Psi[0] = psi00;
    Psi[1] = psi10;
    Psi[3] = psi11;
  }
  return Psi;
}

// The residuals follow the levels' changes, row by row in one pass.
void follow_level_changes(const random_factor& f, data_info& di) {
  const int n_rows = static_cast<int>(f.rows.size());
  for (int k = 0; k < n_rows; ++k) {
    const double* w = f.w.data() + static_cast<std::size_t>(k) * f.q;
    const double* delta = f.change.data() + static_cast<std::size_t>(f.row_level[k]) * f.q;
    double change = 0.0;
    for (int a = 0; a < f.q; ++a) change += w[a] * delta[a];
    di.rp[f.rows[k]] -= change;
  }
}

// Sigma | b ~ IW(nu0 + L, S0 + sum_l b_l b_l').
void draw_covariance(random_factor& f, const std::vector<double>& Psi, RNG& gen) {
  f.Sigma = draw_inverse_wishart(f.nu0 + f.L, Psi, f.q, gen);
}

}  // namespace

void update_random_effects(random_effects_block& block, double sigma, data_info& di, RNG& gen,
                           bool warm_up) {
  const double s2 = sigma * sigma;
  for (random_factor& f : block.factors) {
    refresh_moments(f, di);
    walk_covariance(f, s2, gen, warm_up);
    const std::vector<double> Psi = draw_levels(f, s2, gen);
    follow_level_changes(f, di);
    draw_covariance(f, Psi, gen);
  }
}

// Along the direction, with a_j = centre[j, k] and P = Sigma^-1, the log density of d is
//   - sum_j sum_{leaves of j} (mu + a_j d / M - mu0_j)^2 / (2 tau_j^2)
//   - sum_l (b_l - d e_k)' P (b_l - d e_k) / 2
// (the leaf priors and the random effects' prior; the likelihood is constant along it and the
// move is a translation, whose Jacobian is 1), a normal with precision
//   A = sum_j n_j a_j^2 / (M^2 tau_j^2) + L P_kk   (n_j: coefficient j's leaves)
// and A times its mean equal to
//   B = - sum_j a_j sum_{leaves of j} (mu - mu0_j) / (M tau_j^2) + sum_l (P b_l)_k.
void centre_random_effects(random_effects_block& block, const std::vector<std::vector<tree*>>& ensembles,
                           const std::vector<tree_prior_info>& pi, std::vector<double>& shift,
                           RNG& gen) {
  const int p = static_cast<int>(ensembles.size());
  // The moves change leaf values only, never the trees' shapes, so each coefficient's leaves are
  // gathered once for every column of every factor.
  std::vector<std::vector<tree*>> leaves(p);
  for (int j = 0; j < p; ++j)
    for (tree* t : ensembles[j]) t->get_bots(leaves[j]);
  for (random_factor& f : block.factors) {
    if (f.centre.empty()) continue;
    const int q = f.q;
    std::vector<double> LS = f.Sigma;
    if (!cholesky(LS, q)) fail("a random-effect covariance matrix is not positive definite");
    const std::vector<double> P = inverse_from_cholesky(LS, q);
    for (int k = 0; k < q; ++k) {
      const double* a = f.centre.data() + static_cast<std::size_t>(p) * k;
      if (!std::isfinite(a[0])) continue;
      double A = 0.0, B = 0.0;
      for (int j = 0; j < p; ++j) {
        if (a[j] == 0.0) continue;
        // The leaves' sum changes with every move, so it is taken afresh for each column.
        double excess = 0.0;
        for (const tree* leaf : leaves[j]) excess += leaf->mu - pi[j].mu0;
        const double M = static_cast<double>(ensembles[j].size());
        const double t2 = pi[j].tau * pi[j].tau;
        A += static_cast<double>(leaves[j].size()) * a[j] * a[j] / (M * M * t2);
        B -= a[j] * excess / (M * t2);
      }
      A += f.L * P[k + q * k];
      for (int l = 0; l < f.L; ++l) {
        const double* b = f.b.data() + static_cast<std::size_t>(l) * q;
        for (int c = 0; c < q; ++c) B += P[k + q * c] * b[c];
      }
      const double d = B / A + gen.normal(0.0, 1.0) / std::sqrt(A);
      for (int l = 0; l < f.L; ++l) f.b[static_cast<std::size_t>(l) * q + k] -= d;
      for (int j = 0; j < p; ++j) {
        if (a[j] == 0.0) continue;
        const double per_leaf = a[j] * d / static_cast<double>(ensembles[j].size());
        for (tree* leaf : leaves[j]) leaf->mu += per_leaf;
        shift[j] += a[j] * d;
      }
    }
  }
}

void update_random_effects(random_effects_block& block, chain_state& chain, bool warm_up,
                           RNG& gen) {
  if (block.factors.empty()) return;
  update_random_effects(block, chain.sigma(), chain.di_train, gen, warm_up);
  std::vector<std::vector<tree*>> ensembles(chain.p);
  for (int j = 0; j < chain.p; ++j) ensembles[j] = ensemble_trees_mutable(chain, j);
  std::vector<double> shift(chain.p, 0.0);
  centre_random_effects(block, ensembles, chain.tree_pi, shift, gen);
  for (int j = 0; j < chain.p; ++j)
    if (shift[j] != 0.0) chain.train.shift_column(j, chain.N, shift[j]);
}

}  // namespace quorle
