// The Gibbs block of constant coefficients: the conjugate normal draw of gamma given the
// residuals, under independent errors, under compound symmetry with the subject terms
// integrated out, or with one grouping factor's random effects integrated out (the algebra is
// in the header).
#include "constant_coefficients.h"

#include "chain_state.h"

#include <RcppArmadillo.h>

#include <cmath>
#include <sstream>
#include <string>

#include "diagnostics.h"
#include "global_updates.h"

namespace quorle {

namespace {

std::size_t at(int row, int col, int n_rows) {
  return static_cast<std::size_t>(row) + static_cast<std::size_t>(n_rows) * col;
}

bool all_finite(const double* v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// Fills the upper triangle of a q x q column-major matrix from its lower one, so that the
// matrices the draw factorises are exactly symmetric.
void mirror_lower(std::vector<double>& M, int q) {
  for (int c = 0; c < q; ++c)
    for (int a = c + 1; a < q; ++a) M[at(c, a, q)] = M[at(a, c, q)];
}

void check_weights(const constant_covariates& cov, int N) {
  if (!cov.weight) return;
  for (int i = 0; i < N; ++i) {
    const double w = cov.weight[i];
    if (!(std::isfinite(w) && w >= 0.0)) {
      std::ostringstream msg;
      msg << "constant coefficients: the weight of observation " << i + 1 << " is " << w
          << "; weights must be finite and non-negative";
      fail(msg.str());
    }
  }
}

// X_c' diag(weight) X_c, lower triangle by column pairs (each a contiguous pass over two
// columns), then mirrored.
void weighted_gram(const constant_covariates& cov, int N, int q, std::vector<double>& G) {
  G.assign(static_cast<std::size_t>(q) * q, 0.0);
  for (int c = 0; c < q; ++c) {
    const double* xc = cov.X + at(0, c, N);
    for (int a = c; a < q; ++a) {
      const double* xa = cov.X + at(0, a, N);
      double sum = 0.0;
      if (cov.weight) {
        for (int i = 0; i < N; ++i) sum += cov.weight[i] * xa[i] * xc[i];
      } else {
        for (int i = 0; i < N; ++i) sum += xa[i] * xc[i];
      }
      G[at(a, c, q)] = sum;
    }
  }
  mirror_lower(G, q);
}

enum design_form { independent_form = 0, compound_symmetry_form = 1, random_effects_form = 2 };

bool cache_holds(const constant_coefficients_block::design_cache& d, design_form form,
                 const constant_covariates& cov, const data_info& di, const int* groups, int n,
                 const double* W, int rq) {
  if (d.form != form || d.N != di.N || d.X != cov.X) return false;
  if (form == compound_symmetry_form) return d.groups == groups && d.n == n;
  if (!cov.weights_fixed || d.weight != cov.weight) return false;
  return form == independent_form || (d.groups == groups && d.n == n && d.W == W && d.rq == rq);
}

void set_cache_keys(constant_coefficients_block::design_cache& d, design_form form,
                    const constant_covariates& cov, const data_info& di, const int* groups, int n,
                    const double* W, int rq) {
  d.form = form;
  d.X = cov.X;
  d.weight = form == compound_symmetry_form ? nullptr : cov.weight;
  d.groups = groups;
  d.W = W;
  d.N = di.N;
  d.n = n;
  d.rq = rq;
}

// L L' = A for a q x q column-major matrix (L lower, its upper triangle zero). Returns the first
// column whose pivot is zero, or lost to rounding against its diagonal entry (that coordinate's
// information left once the earlier ones are known), or -1 when the factor exists.
int cholesky_lower(const double* A, int q, std::vector<double>& L) {
  L.assign(static_cast<std::size_t>(q) * q, 0.0);
  for (int c = 0; c < q; ++c) {
    double d = A[at(c, c, q)];
    for (int k = 0; k < c; ++k) d -= L[at(c, k, q)] * L[at(c, k, q)];
    if (!(d > 1e-12 * A[at(c, c, q)])) return c;
    const double root = std::sqrt(d);
    L[at(c, c, q)] = root;
    for (int a = c + 1; a < q; ++a) {
      double s = A[at(a, c, q)];
      for (int k = 0; k < c; ++k) s -= L[at(a, k, q)] * L[at(c, k, q)];
      L[at(a, c, q)] = s / root;
    }
  }
  return -1;
}

// v <- L^-1 v and v <- L'^-1 v for the factor above.
void solve_lower(const std::vector<double>& L, int q, double* v) {
  for (int a = 0; a < q; ++a) {
    for (int k = 0; k < a; ++k) v[a] -= L[at(a, k, q)] * v[k];
    v[a] /= L[at(a, a, q)];
  }
}
void solve_upper(const std::vector<double>& L, int q, double* v) {
  for (int a = q - 1; a >= 0; --a) {
    for (int k = a + 1; k < q; ++k) v[a] -= L[at(k, a, q)] * v[k];
    v[a] /= L[at(a, a, q)];
  }
}

// Gamma's draw N(A^-1 b, A^-1) for block.A and block.b, into block.delta as its change from the
// current gamma. The normals are drawn only once the factor exists, so a failed update consumes
// no random numbers.
void draw_change(constant_coefficients_block& block, RNG& gen) {
  const int q = block.q;
  if (!all_finite(block.b.data(), q) || !all_finite(block.A.data(), block.A.size()))
    fail(
        "constant coefficients: their full conditional is not finite (a residual, weight or "
        "error parameter is NaN or infinite)");
  const int lost = cholesky_lower(block.A.data(), q, block.L);
  if (lost >= 0) {
    std::ostringstream msg;
    msg << "constant coefficients: the data and the prior do not determine coefficient " << lost + 1
        << " (X_c' W X_c plus the prior precision is not positive definite: under a flat "
           "prior the constant covariates are collinear, or one is zero wherever the weights "
           "are not); give the constant coefficients a proper prior or drop the redundant "
           "covariates";
    fail(msg.str());
  }
  // mean = L'^-1 L^-1 b and noise L'^-1 z, in one back substitution of L^-1 b + z.
  std::vector<double> draw(block.b);
  solve_lower(block.L, q, draw.data());
  const arma::vec z = gen.std_norm_vec(q);
  for (int a = 0; a < q; ++a) draw[a] += z(a);
  solve_upper(block.L, q, draw.data());
  block.delta.resize(q);
  for (int a = 0; a < q; ++a) block.delta[a] = draw[a] - block.gamma[a];
}

// e <- e - X_c delta, column by column; then the subject sums where the chain keeps them.
void shift_residuals(const constant_covariates& cov, const std::vector<double>& delta,
                     data_info& di) {
  const int N = di.N;
  for (std::size_t k = 0; k < delta.size(); ++k) {
    const double d = delta[k];
    if (d == 0.0) continue;
    const double* x = cov.X + at(0, static_cast<int>(k), N);
    for (int i = 0; i < N; ++i) di.rp[i] -= x[i] * d;
  }
  refresh_subject_sums(di);
}

// A = f G + P0 and b = f h + P0 m0, for the errors' scale f, the (unscaled) X_c' W X_c in G
// and X_c' W r in h (r the partial residual without the constant part); then the draw and the
// residuals' shift.
void finish_update(constant_coefficients_block& block, double f, const std::vector<double>& G,
                   const std::vector<double>& h, const constant_covariates& cov, data_info& di,
                   RNG& gen) {
  const int q = block.q;
  block.A.resize(static_cast<std::size_t>(q) * q);
  block.b.resize(q);
  for (int a = 0; a < q; ++a) {
    for (int c = 0; c < q; ++c)
      block.A[at(a, c, q)] = f * G[at(a, c, q)] + block.prior_precision[at(a, c, q)];
    block.b[a] = f * h[a] + block.prior_term[a];
  }
  draw_change(block, gen);
  shift_residuals(cov, block.delta, di);
  for (int a = 0; a < q; ++a) block.gamma[a] += block.delta[a];
}

// g + G gamma: X_c' W r from X_c' W e, with r = e + X_c gamma, without a pass over the data.
void add_constant_term(const std::vector<double>& G, const std::vector<double>& gamma,
                       std::vector<double>& g) {
  const int q = static_cast<int>(gamma.size());
  for (int a = 0; a < q; ++a)
    for (int c = 0; c < q; ++c) g[a] += G[at(a, c, q)] * gamma[c];
}

void check_view(const constant_coefficients_block& block, const constant_covariates& cov,
                const data_info& di) {
  if (block.q > 0 && (!cov.X || !di.rp))
    fail("constant coefficients: the block was given no covariates or no residuals");
}

}  // namespace

void start_constant_coefficients(constant_coefficients_block& block,
                                 const std::vector<double>& prior_mean,
                                 const std::vector<double>& prior_precision,
                                 const constant_covariates& cov, data_info& di,
                                 const std::vector<double>* initial) {
  const int q = static_cast<int>(prior_mean.size());
  if (prior_precision.size() != static_cast<std::size_t>(q) * q) {
    std::ostringstream msg;
    msg << "constant coefficients: the prior precision has " << prior_precision.size()
        << " entries; " << q << " coefficients need a " << q << " x " << q << " matrix";
    fail(msg.str());
  }
  if (!all_finite(prior_mean.data(), prior_mean.size()) ||
      !all_finite(prior_precision.data(), prior_precision.size()))
    fail("constant coefficients: the prior mean and precision must be finite");
  if (q > 0) {
    double largest = 0.0;
    for (double v : prior_precision) largest = std::max(largest, std::fabs(v));
    const double tol = 1e-10 * std::max(1.0, largest);
    for (int c = 0; c < q; ++c)
      for (int a = c + 1; a < q; ++a)
        if (std::fabs(prior_precision[at(a, c, q)] - prior_precision[at(c, a, q)]) > tol)
          fail("constant coefficients: the prior precision must be a symmetric matrix");
    const arma::mat P0(prior_precision.data(), q, q);
    const arma::vec eigen = arma::eig_sym(arma::symmatl(P0));
    if (eigen.min() < -tol)
      fail(
          "constant coefficients: the prior precision must be positive semi-definite (zero for "
          "a flat prior)");
  }
  if (initial && initial->size() != static_cast<std::size_t>(q))
    fail("constant coefficients: the starting values must have one entry per coefficient");
  if (initial && !all_finite(initial->data(), initial->size()))
    fail("constant coefficients: the starting values must be finite");

  block.q = q;
  block.prior_mean = prior_mean;
  block.prior_precision = prior_precision;
  mirror_lower(block.prior_precision, q);
  block.prior_term.assign(q, 0.0);
  for (int a = 0; a < q; ++a)
    for (int c = 0; c < q; ++c)
      block.prior_term[a] += block.prior_precision[at(a, c, q)] * prior_mean[c];
  block.gamma.assign(q, 0.0);
  block.design = constant_coefficients_block::design_cache();
  if (q == 0) return;

  check_view(block, cov, di);
  if (!all_finite(cov.X, static_cast<std::size_t>(di.N) * q))
    fail("constant coefficients: the constant covariates must be finite (no NaN or Inf)");
  if (cov.weights_fixed) check_weights(cov, di.N);
  block.delta = initial ? *initial : prior_mean;
  shift_residuals(cov, block.delta, di);
  block.gamma = block.delta;
}

void update_constant_coefficients_ind(constant_coefficients_block& block,
                                      const constant_covariates& cov, double precision,
                                      data_info& di, RNG& gen) {
  const int q = block.q, N = di.N;
  if (q == 0) return;
  check_view(block, cov, di);
  if (!(std::isfinite(precision) && precision > 0.0))
    fail("constant coefficients: the errors' precision must be finite and positive");
  auto& d = block.design;
  if (!cache_holds(d, independent_form, cov, di, nullptr, -1, nullptr, -1)) {
    if (!cov.weights_fixed) check_weights(cov, N);
    weighted_gram(cov, N, q, d.gram);
    set_cache_keys(d, independent_form, cov, di, nullptr, -1, nullptr, -1);
  }
  std::vector<double> g(q, 0.0);
  for (int k = 0; k < q; ++k) {
    const double* x = cov.X + at(0, k, N);
    double sum = 0.0;
    if (cov.weight) {
      for (int i = 0; i < N; ++i) sum += cov.weight[i] * x[i] * di.rp[i];
    } else {
      for (int i = 0; i < N; ++i) sum += x[i] * di.rp[i];
    }
    g[k] = sum;
  }
  add_constant_term(d.gram, block.gamma, g);
  finish_update(block, precision, d.gram, g, cov, di, gen);
}

void update_constant_coefficients_cs(constant_coefficients_block& block,
                                     const constant_covariates& cov, double sigma, double rho,
                                     data_info& di, RNG& gen) {
  const int q = block.q, N = di.N, n = di.n;
  if (q == 0) return;
  check_view(block, cov, di);
  if (!(std::isfinite(sigma) && sigma > 0.0))
    fail("constant coefficients: the residual sd sigma must be finite and positive");
  auto& d = block.design;
  if (!cache_holds(d, compound_symmetry_form, cov, di, di.subj_id, n, nullptr, -1)) {
    constant_covariates plain = cov;
    plain.weight = nullptr;
    weighted_gram(plain, N, q, d.gram);
    d.subject_x.assign(static_cast<std::size_t>(q) * n, 0.0);
    d.count.assign(n, 0);
    for (int i = 0; i < N; ++i) {
      const int s = di.subject_of(i);
      if (s < 0 || s >= n) {
        std::ostringstream msg;
        msg << "constant coefficients: observation " << i + 1 << " has subject " << s + 1
            << ", outside the " << n << " subjects";
        fail(msg.str());
      }
      ++d.count[s];
      for (int k = 0; k < q; ++k) d.subject_x[at(k, s, q)] += cov.X[at(i, k, N)];
    }
    set_cache_keys(d, compound_symmetry_form, cov, di, di.subj_id, n, nullptr, -1);
  }
  // Every subject's block of the correlation matrix must be positive definite: 1 - rho > 0 and
  // 1 + (n_s - 1) rho > 0, the two eigenvalues of (1 - rho) I + rho 1 1'.
  int widest = 0;
  for (int s = 0; s < n; ++s) widest = std::max(widest, d.count[s]);
  if (!(std::isfinite(rho) && rho < 1.0 && 1.0 + (widest - 1) * rho > 0.0)) {
    std::ostringstream msg;
    msg << "constant coefficients: the within-subject correlation rho = " << rho
        << " does not give a positive-definite covariance for a subject of " << widest
        << " observations (it needs " << (widest > 1 ? -1.0 / (widest - 1) : -INFINITY)
        << " < rho < 1)";
    fail(msg.str());
  }

  block.subject_e.assign(n, 0.0);
  for (int i = 0; i < N; ++i) block.subject_e[di.subject_of(i)] += di.rp[i];
  std::vector<double> G(d.gram), g(q, 0.0);
  for (int k = 0; k < q; ++k) {
    const double* x = cov.X + at(0, k, N);
    double sum = 0.0;
    for (int i = 0; i < N; ++i) sum += x[i] * di.rp[i];
    g[k] = sum;
  }
  for (int s = 0; s < n; ++s) {
    if (d.count[s] == 0 || rho == 0.0) continue;  // no term: S_s = 0, or c_s = 0
    const double c = rho / (1.0 + (d.count[s] - 1) * rho);
    const double* S = d.subject_x.data() + at(0, s, q);
    const double cE = c * block.subject_e[s];
    for (int a = 0; a < q; ++a) {
      g[a] -= S[a] * cE;
      const double cS = c * S[a];
      for (int k = 0; k <= a; ++k) G[at(a, k, q)] -= cS * S[k];
    }
  }
  mirror_lower(G, q);
  add_constant_term(G, block.gamma, g);
  finish_update(block, 1.0 / (sigma * sigma * (1.0 - rho)), G, g, cov, di, gen);
}

void update_constant_coefficients_re(constant_coefficients_block& block,
                                     const constant_covariates& cov, double precision,
                                     const constant_random_view& re, data_info& di, RNG& gen) {
  const int q = block.q, N = di.N, rq = re.q, L = re.L;
  if (q == 0) return;
  check_view(block, cov, di);
  if (!(std::isfinite(precision) && precision > 0.0))
    fail("constant coefficients: the errors' precision must be finite and positive");
  if (rq < 1 || L < 1 || !re.level || !re.W || !re.Sigma || !re.b)
    fail("constant coefficients: the block was given no random effects to integrate out");
  auto& d = block.design;
  const std::size_t qq = static_cast<std::size_t>(rq) * rq, qx = static_cast<std::size_t>(rq) * q;
  if (!cache_holds(d, random_effects_form, cov, di, re.level, L, re.W, rq)) {
    if (!cov.weights_fixed) check_weights(cov, N);
    weighted_gram(cov, N, q, d.gram);
    d.wdw.assign(qq * L, 0.0);
    d.wdx.assign(qx * L, 0.0);
    d.count.assign(L, 0);
    for (int i = 0; i < N; ++i) {
      const int l = re.level[i];
      if (l < 0 || l >= L) {
        std::ostringstream msg;
        msg << "constant coefficients: observation " << i + 1 << " has level " << l + 1
            << ", outside the " << L << " levels of its grouping factor";
        fail(msg.str());
      }
      ++d.count[l];
      const double w = cov.weight ? cov.weight[i] : 1.0;
      const double* wi = re.W + at(0, i, rq);
      double* G = d.wdw.data() + qq * l;
      double* K = d.wdx.data() + qx * l;
      for (int a = 0; a < rq; ++a) {
        for (int c = 0; c < rq; ++c) G[at(a, c, rq)] += w * wi[a] * wi[c];
        for (int c = 0; c < q; ++c) K[at(a, c, rq)] += w * wi[a] * cov.X[at(i, c, N)];
      }
    }
    set_cache_keys(d, random_effects_form, cov, di, re.level, L, re.W, rq);
  }
  // Sigma^-1, column by column from Sigma's factor.
  std::vector<double> factor, Sigma_inv(qq, 0.0);
  if (!all_finite(re.Sigma, qq) || cholesky_lower(re.Sigma, rq, factor) >= 0)
    fail(
        "constant coefficients: the random effects' covariance is not positive definite, so "
        "they cannot be integrated out");
  for (int c = 0; c < rq; ++c) {
    double* col = Sigma_inv.data() + at(0, c, rq);
    col[c] = 1.0;
    solve_lower(factor, rq, col);
    solve_upper(factor, rq, col);
  }

  // r = e + X_c gamma + W b, then X_c' diag(weight) r and each level's W_l' diag(weight) r_l.
  block.full_r.assign(di.rp, di.rp + N);
  add_constant_part(block, cov.X, N, block.full_r.data());
  block.level_r.assign(static_cast<std::size_t>(rq) * L, 0.0);
  for (int i = 0; i < N; ++i) {
    const double* wi = re.W + at(0, i, rq);
    const double* bl = re.b + at(0, re.level[i], rq);
    double part = 0.0;
    for (int a = 0; a < rq; ++a) part += wi[a] * bl[a];
    block.full_r[i] += part;
  }
  std::vector<double> h(q, 0.0);
  for (int k = 0; k < q; ++k) {
    const double* x = cov.X + at(0, k, N);
    double sum = 0.0;
    for (int i = 0; i < N; ++i) sum += (cov.weight ? cov.weight[i] : 1.0) * x[i] * block.full_r[i];
    h[k] = precision * sum;
  }
  for (int i = 0; i < N; ++i) {
    const double wr = (cov.weight ? cov.weight[i] : 1.0) * block.full_r[i];
    const double* wi = re.W + at(0, i, rq);
    double* u = block.level_r.data() + at(0, re.level[i], rq);
    for (int a = 0; a < rq; ++a) u[a] += wi[a] * wr;
  }

  // Per level, with M_l = F F': Z = F^-1 [K_l u_l] (both scaled by the precision), whose
  // columns' inner products are K_l' M_l^-1 K_l and K_l' M_l^-1 u_l.
  std::vector<double> G(d.gram.size()), M(qq), Z(static_cast<std::size_t>(rq) * (q + 1));
  for (std::size_t k = 0; k < G.size(); ++k) G[k] = precision * d.gram[k];
  for (int l = 0; l < L; ++l) {
    if (d.count[l] == 0) continue;
    const double* WW = d.wdw.data() + qq * l;
    const double* K = d.wdx.data() + qx * l;
    for (std::size_t k = 0; k < qq; ++k) M[k] = Sigma_inv[k] + precision * WW[k];
    if (cholesky_lower(M.data(), rq, factor) >= 0)
      fail(
          "constant coefficients: a level's posterior precision of its random effects is not "
          "positive definite");
    for (std::size_t k = 0; k < qx; ++k) Z[k] = precision * K[k];
    for (int a = 0; a < rq; ++a) Z[qx + a] = precision * block.level_r[at(a, l, rq)];
    for (int c = 0; c <= q; ++c) solve_lower(factor, rq, Z.data() + at(0, c, rq));
    const double* Zu = Z.data() + qx;
    for (int a = 0; a < q; ++a) {
      const double* Za = Z.data() + at(0, a, rq);
      double s = 0.0;
      for (int k = 0; k < rq; ++k) s += Za[k] * Zu[k];
      h[a] -= s;
      for (int c = 0; c <= a; ++c) {
        const double* Zc = Z.data() + at(0, c, rq);
        double t = 0.0;
        for (int k = 0; k < rq; ++k) t += Za[k] * Zc[k];
        G[at(a, c, q)] -= t;
      }
    }
  }
  mirror_lower(G, q);
  finish_update(block, 1.0, G, h, cov, di, gen);
}

void add_constant_part(const constant_coefficients_block& block, const double* X, int N,
                       double* out) {
  for (int k = 0; k < block.q; ++k) {
    const double gk = block.gamma[k];
    const double* x = X + at(0, k, N);
    for (int i = 0; i < N; ++i) out[i] += x[i] * gk;
  }
}

void update_constant_part(chain_state& s, RNG& gen) {
  if (s.constant.q == 0) return;
  // A probit model's latent errors have variance 1 (sigma is held at 1).
  const double sigma = s.probit && !s.compound_symmetry ? 1.0 : s.sigma();
  if (s.random.factors.size() == 1) {
    const random_factor& f = s.random.factors[0];
    constant_random_view view;
    view.q = f.q;
    view.L = f.L;
    view.level = f.level.data();
    view.W = s.random_w.data();
    view.Sigma = f.Sigma.data();
    view.b = f.b.data();
    update_constant_coefficients_re(s.constant, s.constant_x, 1.0 / (sigma * sigma), view,
                                    s.di_train, gen);
  } else if (s.subject_effects) {
    // The shared terms are a random intercept by subject of variance sigma^2 rho beside
    // independent errors of variance sigma^2 (1 - rho).
    const double shared = sigma * sigma * s.rho();
    constant_random_view view;
    view.q = 1;
    view.L = s.n;
    view.level = s.di_train.subj_id;
    view.W = s.ones.data();
    view.Sigma = &shared;
    view.b = s.effects.b.data();
    const double within = s.tree_sigma();
    update_constant_coefficients_re(s.constant, s.constant_x, 1.0 / (within * within), view,
                                    s.di_train, gen);
  } else if (s.compound_symmetry) {
    update_constant_coefficients_cs(s.constant, s.constant_x, sigma, s.rho(), s.di_train, gen);
  } else {
    update_constant_coefficients_ind(s.constant, s.constant_x, 1.0 / (sigma * sigma), s.di_train,
                                     gen);
  }
}

}  // namespace quorle
