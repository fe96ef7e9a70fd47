// Leaf posteriors. With leaf values mu_l ~ N(mu0, tau^2) a priori and residuals r = X_j mu + e,
// the posterior of mu is normal with precision P = diag(1/tau^2) + X_j' Sigma^-1 X_j and
// P * mean = mu0/tau^2 + X_j' Sigma^-1 r, where X_j maps leaf values to observations through
// covariate j.
//
// Every sum is accumulated in a fixed order (leaves in increasing id, observations in list
// order, subjects in increasing index), which fixes the rounding and so the chain for a seed.
#include "leaf_posterior.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "diagnostics.h"

namespace quorle {

leaf_sequence leaves_of(const suff_stat_map& map) {
  leaf_sequence leaves;
  leaves.reserve(map.size());
  for (const auto& [nid, obs] : map) leaves.emplace_back(nid, &obs);
  return leaves;
}

namespace {
void assign_positions(leaf_position_map& leaf_map, const leaf_sequence& leaves) {
  leaf_map.clear();
  int position = 0;
  for (const auto& leaf : leaves) leaf_map.emplace_hint(leaf_map.end(), leaf.first, position++);
}

// The shortcuts for a diagonal P below reproduce the dense linear algebra exactly (divisions by
// the diagonal, the same summation orders), but only while the dense path would not declare the
// system ill-conditioned (reciprocal condition number below machine epsilon) and fall back to
// an approximate solution. Comfortably inside that range they are used; otherwise the dense path
// is.
bool well_conditioned_diagonal(const std::vector<double>& d) {
  double lo = std::numeric_limits<double>::infinity(), hi = 0.0;
  for (double v : d) {
    if (!(v > 0.0) || !std::isfinite(v)) return false;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  return lo / hi > 1e6 * std::numeric_limits<double>::epsilon();
}

void to_dense(const diag_posterior& post, arma::mat& P, arma::vec& Theta,
              leaf_position_map& leaf_map) {
  const arma::uword L = post.ids.size();
  P.zeros(L, L);
  Theta.set_size(L);
  leaf_map.clear();
  for (arma::uword l = 0; l < L; ++l) {
    P(l, l) = post.P[l];
    Theta(l) = post.Theta[l];
    leaf_map.emplace_hint(leaf_map.end(), post.ids[l], static_cast<int>(l));
  }
}
}  // namespace

// ------------------------------------------------------------------ independent errors

void ind_leaf_accumulator::report_nan(double x, double r, int i, int j) {
  if (std::isnan(x)) print_line(" i = ", i, " j = ", j, " X[i,j] is nan!");
  if (std::isnan(r)) print_line("i = ", i, "di.rp[i] is nan!");
}

void add_leaf_ind(diag_posterior& post, int nid, const std::vector<int>& obs, int j, double sigma,
                  const data_info& di, const tree_prior_info& tree_pi) {
  ind_leaf_accumulator leaf(sigma, tree_pi);
  for (int i : obs) leaf.add(di.x[j + di.p * i], di.rp[i], i, j);
  post.ids.push_back(nid);
  post.P.push_back(leaf.P);
  post.Theta.push_back(leaf.Theta);
}

void compute_posterior_ind(diag_posterior& post, const leaf_sequence& leaves, int j, double sigma,
                           const data_info& di, const tree_prior_info& tree_pi) {
  post.ids.clear();
  post.P.clear();
  post.Theta.clear();
  for (const auto& [nid, obs] : leaves) add_leaf_ind(post, nid, *obs, j, sigma, di, tree_pi);
}

void compute_p_theta_ind(int j, arma::mat& P, arma::vec& Theta, leaf_position_map& leaf_map,
                         const suff_stat_map& map, double sigma, const data_info& di,
                         const tree_prior_info& tree_pi) {
  diag_posterior post;
  compute_posterior_ind(post, leaves_of(map), j, sigma, di, tree_pi);
  to_dense(post, P, Theta, leaf_map);
}

// ------------------------------------------------------------------ compound symmetry

void compute_p_theta_cs(int j, arma::mat& P, arma::vec& Theta, leaf_position_map& leaf_map,
                        const suff_stat_map& map, double rho, double sigma, const data_info& di,
                        const tree_prior_info& tree_pi) {
  compute_p_theta_cs(j, P, Theta, leaf_map, leaves_of(map), rho, sigma, di, tree_pi);
}

// Subject s contributes X_s' C_s^-1 X_s / sigma^2 with C_s^-1 = [I - c_s 11'] / (1 - rho) and
// c_s = rho / (1 + (n_s - 1) rho). In terms of S_l[s] (sum of x over subject s's observations
// in leaf l), Q_l = sum x^2, B_l = sum x r over leaf l and T[s] = sum of r over subject s:
//   P     = diag(1/tau^2) + [diag(Q) - sum_s c_s S_s S_s'] / (sigma^2 (1 - rho))
//   Theta = mu0/tau^2 + [B - sum_s c_s T[s] S_s] / (sigma^2 (1 - rho)).
// Only subjects with observations in a leaf touch that leaf's entries (the others add zeros),
// so the subject terms are visited sparsely, subject by subject in increasing index and, within
// a subject, leaf by leaf in increasing id.
void compute_p_theta_cs(int j, arma::mat& P, arma::vec& Theta, leaf_position_map& leaf_map,
                        const leaf_sequence& leaves, double rho, double sigma,
                        const data_info& di, const tree_prior_info& tree_pi) {
  const arma::uword L = leaves.size();
  P.zeros(L, L);
  P.diag().fill(1.0 / (tree_pi.tau * tree_pi.tau));
  Theta.zeros(L);
  assign_positions(leaf_map, leaves);

  struct subject_sum {
    int s;
    double S;
  };
  std::vector<std::vector<subject_sum>> S(L);  // per leaf, ascending subject
  std::vector<double> Q(L, 0.0), B(L, 0.0);
  std::vector<double> T(di.n, 0.0), acc(di.n, 0.0);
  std::vector<char> seen(di.n, 0);
  std::vector<int> touched;
  for (arma::uword a = 0; a < L; ++a) {
    touched.clear();
    bool ascending = true;
    for (int i : *leaves[a].second) {
      const int s = di.subj_id[i];
      const double x = di.x[j + di.p * i];
      const double r = di.rp[i];
      if (!seen[s]) {
        if (!touched.empty() && s < touched.back()) ascending = false;
        seen[s] = 1;
        touched.push_back(s);
      }
      acc[s] += x;
      Q[a] += x * x;
      B[a] += x * r;
      T[s] += r;
    }
    if (!ascending) std::sort(touched.begin(), touched.end());
    S[a].reserve(touched.size());
    for (int s : touched) {
      S[a].push_back({s, acc[s]});
      acc[s] = 0.0;
      seen[s] = 0;
    }
  }

  for (arma::uword a = 0; a < L; ++a) {
    P(a, a) += ((1.0 / (1.0 - rho)) / (sigma * sigma)) * Q[a];
    Theta(a) += B[a];
  }
  // Merge the leaves' subject lists: each round takes the smallest subject still pending and
  // applies its terms to every leaf holding it.
  std::vector<std::size_t> head(L, 0);
  std::vector<arma::uword> holders;
  while (true) {
    int s = -1;
    for (arma::uword a = 0; a < L; ++a)
      if (head[a] < S[a].size() && (s < 0 || S[a][head[a]].s < s)) s = S[a][head[a]].s;
    if (s < 0) break;
    holders.clear();
    for (arma::uword a = 0; a < L; ++a)
      if (head[a] < S[a].size() && S[a][head[a]].s == s) holders.push_back(a);
    const double w = di.ni[s];
    const double factor = (((1.0 / (sigma * sigma)) * rho) / (1.0 - rho)) / (rho * (w - 1.0) + 1.0);
    const double theta_factor = (T[s] * rho) / ((w - 1.0) * rho + 1.0);
    for (std::size_t h = 0; h < holders.size(); ++h) {
      const arma::uword a = holders[h];
      const double Sa = S[a][head[a]].S;
      P(a, a) -= factor * (Sa * Sa);
      Theta(a) -= theta_factor * Sa;
      for (std::size_t g = 0; g < h; ++g) {
        const arma::uword b = holders[g];
        const double off = factor * (Sa * S[b][head[b]].S);
        P(a, b) -= off;
        P(b, a) -= off;
      }
    }
    for (arma::uword a : holders) ++head[a];
  }
  Theta *= (1.0 / (sigma * sigma)) / (1.0 - rho);
  Theta += tree_pi.mu0 / (tree_pi.tau * tree_pi.tau);
}

// ------------------------------------------------------------------ likelihood and draw

// Log of the tree's likelihood with its leaf values integrated out, up to terms shared by all
// trees fitted to the same residuals: 0.5 Theta' P^-1 Theta - 0.5 log|P| plus the prior's
// normalising terms -L log(tau) - L mu0^2 / (2 tau^2).
double compute_lil(const arma::mat& P, const arma::vec& Theta, const tree_prior_info& tree_pi) {
  arma::vec v;
  if (!arma::solve(v, P, Theta)) {
    print_line("[[compute_lil]]: could not compute P_inv");
    P.print(Rcpp::Rcout);
    Rcpp::Rcout << std::flush;
    fail("Invalid posterior precision matrix for this tree.");
  }
  const double ld = arma::log_det_sympd(P);
  const double L = static_cast<double>(Theta.n_elem);
  const double tau = tree_pi.tau;
  const double mu0 = tree_pi.mu0;
  return 0.5 * arma::dot(Theta, v) + (-L * std::log(tau) - (mu0 * mu0 * 0.5 / (tau * tau)) * L) -
         0.5 * ld;
}

double compute_lil(const diag_posterior& post, const tree_prior_info& tree_pi) {
  if (!well_conditioned_diagonal(post.P)) {
    arma::mat P;
    arma::vec Theta;
    leaf_position_map leaf_map;
    to_dense(post, P, Theta, leaf_map);
    return compute_lil(P, Theta, tree_pi);
  }
  const std::size_t L_size = post.P.size();
  std::vector<double> v(L_size);
  for (std::size_t l = 0; l < L_size; ++l) v[l] = post.Theta[l] / post.P[l];
  const double dot = arma::op_dot::direct_dot(L_size, post.Theta.data(), v.data());
  double ld = 0.0;
  for (double p : post.P) ld += std::log(p);
  const double L = static_cast<double>(L_size);
  const double tau = tree_pi.tau;
  const double mu0 = tree_pi.mu0;
  return 0.5 * dot + (-L * std::log(tau) - (mu0 * mu0 * 0.5 / (tau * tau)) * L) - 0.5 * ld;
}

namespace {
void assign_leaf(tree& t, int nid, double value) {
  tree* leaf = t.get_ptr(nid);
  if (!leaf) {
    print_line("Trying to assign mu for leaf with id ", nid,
               " but could not find pointer to this node");
    t.print(true);
    fail("[draw_mu]: could not find node in the tree");
  }
  leaf->mu = value;
}
}  // namespace

void draw_mu(tree& t, const arma::mat& P, const arma::vec& Theta,
             const leaf_position_map& leaf_map, RNG& gen) {
  const arma::vec draw = gen.mvnormal(Theta, P);
  for (const auto& [nid, k] : leaf_map) assign_leaf(t, nid, draw(k));
}

// For diagonal P the Cholesky factor is diag(sqrt(P_ll)); the draw is
// mean + y with mean_l = (Theta_l / s_l) / s_l, y_l = z_l / s_l and s_l = sqrt(P_ll), the same
// operations the triangular solves perform.
void draw_mu(tree& t, const diag_posterior& post, RNG& gen) {
  if (!well_conditioned_diagonal(post.P)) {
    arma::mat P;
    arma::vec Theta;
    leaf_position_map leaf_map;
    to_dense(post, P, Theta, leaf_map);
    draw_mu(t, P, Theta, leaf_map, gen);
    return;
  }
  const int L = static_cast<int>(post.P.size());
  std::vector<double> s(L), mean(L);
  for (int l = 0; l < L; ++l) {
    s[l] = std::sqrt(post.P[l]);
    mean[l] = (post.Theta[l] / s[l]) / s[l];
  }
  const arma::vec z = gen.std_norm_vec(L);
  for (int l = 0; l < L; ++l) assign_leaf(t, post.ids[l], mean[l] + z(l) / s[l]);
}

}  // namespace quorle
