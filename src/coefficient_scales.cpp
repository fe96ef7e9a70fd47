// The learnt coefficient scales' Gibbs block.
#include "coefficient_scales.h"

#include <algorithm>
#include <cmath>

#include "chain_state.h"

namespace quorle {

void start_coefficient_scales(coefficient_scale_block& block, const std::vector<double>& tau) {
  block.scale = tau;
  block.xi.resize(tau.size());
  block.proposed.assign(tau.size(), 0);
  block.accepted.assign(tau.size(), 0);
  for (std::size_t j = 0; j < tau.size(); ++j) block.xi[j] = tau[j] * tau[j];
}

// With L leaves in all and S = sum_l (mu_l - mu0)^2:
//   tau^2 | mu, xi ~ IG((L + 1) / 2, 1 / xi + S / 2)
// (the IG(1/2, 1/xi) prior times L normal densities of variance tau^2), and
//   xi | tau^2 ~ IG(1, 1 / A^2 + 1 / tau^2)
// (the IG(1/2, 1/A^2) prior times tau^2's IG(1/2, 1/xi) density, which carries xi^(-1/2)).
// An IG(a, b) variate is b / Gamma(a, 1): tau^2 is drawn first, then xi.
void update_coefficient_scale(coefficient_scale_block& block, int j,
                              const std::vector<const tree*>& trees, tree_prior_info& pi,
                              RNG& gen) {
  double S = 0.0;
  double L = 0.0;
  std::vector<const tree*> nodes;
  for (const tree* t : trees) {
    nodes.clear();
    t->get_nodes(nodes);
    for (const tree* node : nodes) {
      if (!node->is_leaf()) continue;
      const double d = node->mu - pi.mu0;
      S += d * d;
      L += 1.0;
    }
  }
  const double xi = block.xi[j];
  const double tau2 = (1.0 / xi + 0.5 * S) / gen.gamma(0.5 * (L + 1.0), 1.0);
  const double A = block.scale[j];
  block.xi[j] = (1.0 / (A * A) + 1.0 / tau2) / gen.gamma(1.0, 1.0);
  pi.tau = std::sqrt(tau2);
}

// Tree t has L_t leaves with deviations d_tl = mu_tl - mu0, their sum s_t and squares Q_t. With
// shifts delta (sum 0) the prior exponent is -sum_t (Q_t + 2 delta_t s_t + L_t delta_t^2) /
// (2 tau^2), smallest at delta*_t = c / L_t - s_t / L_t, c = (sum_t s_t / L_t) / (sum_t 1 / L_t),
// where the sum of squares is S* = sum_t (Q_t + 2 delta*_t s_t + L_t delta*_t^2). Integrating
// delta over the (M - 1)-dimensional plane gives tau^-(L - M + 1) exp(-S* / (2 tau^2)), so
//   tau^2 | shapes, leaves up to shares, xi ~ IG((L - M + 2) / 2, 1 / xi + S* / 2),
// and then delta | tau^2 is normal about delta*: eta_t ~ N(0, tau^2 / L_t), conditioned on
// sum eta = 0 by eta_t - (1 / L_t) sum(eta) / sum(1 / L_t). xi is then drawn as above. With one
// tree this is the plain draw.
void update_coefficient_scale_shares(coefficient_scale_block& block, int j,
                                     const std::vector<tree*>& trees, tree_prior_info& pi,
                                     RNG& gen) {
  const std::size_t M = trees.size();
  // Every tree's leaves in one list, tree t's at first[t] up to first[t + 1].
  std::vector<tree*> leaves, nodes;
  std::vector<std::size_t> first(M + 1, 0);
  std::vector<double> count(M), sum(M);
  double Q = 0.0, L = 0.0, inv_count = 0.0, mean_sum = 0.0;
  for (std::size_t t = 0; t < M; ++t) {
    nodes.clear();
    trees[t]->get_nodes(nodes);
    double s = 0.0;
    for (tree* node : nodes) {
      if (!node->is_leaf()) continue;
      leaves.push_back(node);
      const double d = node->mu - pi.mu0;
      s += d;
      Q += d * d;
    }
    first[t + 1] = leaves.size();
    count[t] = static_cast<double>(first[t + 1] - first[t]);
    sum[t] = s;
    L += count[t];
    inv_count += 1.0 / count[t];
    mean_sum += s / count[t];
  }
  const double c = mean_sum / inv_count;
  std::vector<double> shift(M);
  double S = Q;
  for (std::size_t t = 0; t < M; ++t) {
    shift[t] = (c - sum[t]) / count[t];
    S += 2.0 * shift[t] * sum[t] + count[t] * shift[t] * shift[t];
  }
  S = std::max(S, 0.0);  // rounding, when every share is at its optimum
  const double xi = block.xi[j];
  const double tau2 = (1.0 / xi + 0.5 * S) / gen.gamma(0.5 * (L - M + 2.0), 1.0);
  const double tau = std::sqrt(tau2);
  if (M > 1) {
    std::vector<double> eta(M);
    double eta_sum = 0.0;
    for (std::size_t t = 0; t < M; ++t) {
      eta[t] = tau * gen.normal(0.0, 1.0) / std::sqrt(count[t]);
      eta_sum += eta[t];
    }
    for (std::size_t t = 0; t < M; ++t) {
      const double delta = shift[t] + eta[t] - eta_sum / (count[t] * inv_count);
      for (std::size_t k = first[t]; k < first[t + 1]; ++k) leaves[k]->mu += delta;
    }
  }
  const double A = block.scale[j];
  block.xi[j] = (1.0 / (A * A) + 1.0 / tau2) / gen.gamma(1.0, 1.0);
  pi.tau = tau;
}

// With the standardised leaves w = (mu - mu0) / tau_j fixed, coefficient j contributes
// x_ij beta_j(z_i) = x_ij M mu0 + c_i to observation i, where c_i = x_ij (beta_j(z_i) - M mu0)
// scales with tau_j. A new value t multiplies c by k = t / tau_j and turns the residuals e into
// e - (k - 1) c, so that the log-likelihood, -Q(e - (k - 1) c) / (2 sigma^2) for the quadratic
// form Q of the errors' inverse correlation, is a normal density in t:
//   t ~ N(tau_j (1 + B(c, e) / Q(c)), sigma^2 tau_j^2 / Q(c)),
// with B the bilinear form of Q. Independent errors: Q(v) = sum_i v_i^2. Compound symmetry:
// per subject of n_s observations the inverse correlation is (I - w_s J) / (1 - rho) with
// w_s = rho / (1 + (n_s - 1) rho), so Q(v) = sum_s (sum v^2 - w_s (sum v)^2) / (1 - rho).
// The w do not depend on tau_j (they are N(0, 1) a priori), so t's full conditional is that
// normal density times t's prior given xi_j, t^-2 exp(-1 / (xi_j t^2)) (tau^2 | xi ~
// IG(1/2, 1/xi) on the scale of t). The proposal is the normal truncated to t > 0, an
// independence proposal whose density cancels the likelihood's, so the Metropolis-Hastings
// ratio is the ratio of the prior densities alone. When the data pin the function's size
// (Q(c) large) the proposal is nearly the full conditional and nearly always accepted.
void interweave_coefficient_scale(coefficient_scale_block& block, int j,
                                  const std::vector<tree*>& trees, tree_prior_info& pi,
                                  double* beta, bool unit_x, data_info& di, double sigma,
                                  double rho, bool compound_symmetry, double* subject_residual,
                                  RNG& gen) {
  const int N = di.N;
  const double centre = static_cast<double>(trees.size()) * pi.mu0;
  auto contribution = [&](int i) {
    const double x = unit_x ? 1.0 : di.x_at(i, j);
    return x * (beta[i] - centre);
  };
  double Qc = 0.0, Bce = 0.0;
  std::vector<double> c_sum;
  if (compound_symmetry) {
    c_sum.assign(di.n, 0.0);
    std::vector<double> e_sum(di.n, 0.0);
    for (int i = 0; i < N; ++i) {
      const double c = contribution(i), e = di.rp[i];
      const int s = di.subj_id[i];
      Qc += c * c;
      Bce += c * e;
      c_sum[s] += c;
      e_sum[s] += e;
    }
    for (int s = 0; s < di.n; ++s) {
      const double w = rho / (1.0 + (di.ni[s] - 1.0) * rho);
      Qc -= w * c_sum[s] * c_sum[s];
      Bce -= w * c_sum[s] * e_sum[s];
    }
    Qc /= 1.0 - rho;
    Bce /= 1.0 - rho;
  } else {
    // Two running pairs of sums, so that the additions need not wait for each other.
    double Q[2] = {0.0, 0.0}, B[2] = {0.0, 0.0};
    int i = 0;
    for (; i + 2 <= N; i += 2)
      for (int k = 0; k < 2; ++k) {
        const double c = contribution(i + k);
        Q[k] += c * c;
        B[k] += c * di.rp[i + k];
      }
    for (; i < N; ++i) {
      const double c = contribution(i);
      Q[0] += c * c;
      B[0] += c * di.rp[i];
    }
    Qc = Q[0] + Q[1];
    Bce = B[0] + B[1];
  }
  // A function at its prior mean everywhere has no size to rescale.
  if (!(Qc > 0.0) || !std::isfinite(Bce)) return;
  const double tau = pi.tau;
  const double mean = tau * (1.0 + Bce / Qc), sd = sigma * tau / std::sqrt(Qc);
  const double t = mean + sd * gen.lo_trunc_std_norm(-mean / sd);
  const double xi = block.xi[j];
  auto log_prior = [xi](double v) { return -2.0 * std::log(v) - 1.0 / (xi * v * v); };
  ++block.proposed[j];
  if (!(t > 0.0) || gen.log_uniform() > log_prior(t) - log_prior(tau)) return;
  ++block.accepted[j];
  const double k = t / tau;
  pi.tau = t;
  std::vector<tree*> nodes;
  for (tree* tr : trees) {
    nodes.clear();
    tr->get_nodes(nodes);
    for (tree* node : nodes)
      if (node->is_leaf()) node->mu = pi.mu0 + k * (node->mu - pi.mu0);
  }
  const double shift = k - 1.0;
  for (int i = 0; i < N; ++i) {
    const double c = contribution(i);
    di.rp[i] -= shift * c;
    beta[i] = centre + k * (beta[i] - centre);
  }
  if (compound_symmetry && subject_residual)
    for (int s = 0; s < di.n; ++s) subject_residual[s] -= shift * c_sum[s];
}

void update_scales_before_trees(coefficient_scale_block& block, const scale_settings& settings,
                                chain_state& chain, int j, int t, RNG& gen) {
  if (!settings.learn) return;
  if (settings.shares)
    update_coefficient_scale_shares(block, j, ensemble_trees_mutable(chain, j), chain.tree_pi[j],
                                    gen);
  if (settings.interweave && t > 0) {
    // The draw rescales the leaf values, the residuals (and their subject sums) and the
    // coefficient values summed during the sweep.
    const bool correlated = chain.correlated_trees();
    interweave_coefficient_scale(block, j, ensemble_trees_mutable(chain, j), chain.tree_pi[j],
                                 chain.train.column(j), chain.unit_x[j], chain.di_train,
                                 chain.tree_sigma(), correlated ? chain.rho() : 0.0, correlated,
                                 correlated ? chain.r_sum.data() : nullptr, gen);
  }
}

void update_scales_after_trees(coefficient_scale_block& block, const scale_settings& settings,
                               chain_state& chain, int j, RNG& gen) {
  if (settings.learn && !settings.shares)
    update_coefficient_scale(block, j, ensemble_trees(chain, j), chain.tree_pi[j], gen);
}

}  // namespace quorle
