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

void ind_leaf_accumulator::report_nan_inputs(const std::vector<int>& obs, int j,
                                             const data_info& di) {
  for (int i : obs) {
    if (std::isnan(di.x[j + static_cast<std::size_t>(di.p) * i]))
      print_line(" i = ", i, " j = ", j, " X[i,j] is nan!");
    if (std::isnan(di.rp[i])) print_line("i = ", i, "di.rp[i] is nan!");
  }
}

void add_leaf_ind(diag_posterior& post, int nid, const std::vector<int>& obs, int j, double sigma,
                  const data_info& di, const tree_prior_info& tree_pi) {
  ind_leaf_accumulator leaf(sigma, tree_pi);
  for (int i : obs) leaf.add(di.x[j + static_cast<std::size_t>(di.p) * i], di.rp[i]);
  leaf.finish(obs, j, di);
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

// The touched subjects in increasing order. Lists joined by prunes make a few ascending runs;
// when the touched subjects are dense in their range, reading the flags in order is cheaper than
// sorting.
void cs_leaf_accumulator::sort_touched() {
  const auto [lo, hi] = std::minmax_element(touched_.begin(), touched_.end());
  const int first = *lo, last = *hi;
  if (static_cast<std::size_t>(last - first) < 8 * touched_.size()) {
    touched_.clear();
    for (int s = first; s <= last; ++s)
      if (seen_[s]) touched_.push_back(s);
  } else {
    std::sort(touched_.begin(), touched_.end());
  }
}

void cs_leaf_accumulator::finish(cs_leaf_stats& out, int nid) {
  if (!ascending_) sort_touched();
  out.id = nid;
  out.Q = Q_;
  out.B = B_;
  out.subjects.assign(touched_.begin(), touched_.end());
  out.S.resize(touched_.size());
  for (std::size_t k = 0; k < touched_.size(); ++k) {
    const int s = touched_[k];
    out.S[k] = sum_[s];
    sum_[s] = 0.0;
    seen_[s] = 0;
  }
  touched_.clear();
  ascending_ = true;
  Q_ = 0.0;
  B_ = 0.0;
}

void add_leaf_cs(cs_leaf_stats& out, int nid, const std::vector<int>& obs, int j,
                 const data_info& di, cs_leaf_accumulator& scratch, std::vector<double>* T) {
  for (int i : obs) {
    const int s = di.subj_id[i];
    const double r = di.rp[i];
    scratch.add(s, di.x[j + static_cast<std::size_t>(di.p) * i], r);
    if (T) (*T)[s] += r;
  }
  scratch.finish(out, nid);
}

void compute_p_theta_cs(int j, arma::mat& P, arma::vec& Theta, leaf_position_map& leaf_map,
                        const suff_stat_map& map, double rho, double sigma, const data_info& di,
                        const tree_prior_info& tree_pi) {
  std::vector<cs_leaf_stats> stats(map.size());
  std::vector<const cs_leaf_stats*> leaves;
  std::vector<double> T(di.n, 0.0);
  cs_leaf_accumulator scratch(di.n);
  std::size_t a = 0;
  for (const auto& [nid, obs] : map) {
    add_leaf_cs(stats[a], nid, obs, j, di, scratch, &T);
    leaves.push_back(&stats[a++]);
  }
  cs_subject_weights weights;
  weights.update(rho, sigma, di);
  assemble_cs(leaves, T, weights, tree_pi, P, Theta, leaf_map);
}

void cs_subject_weights::update(double rho_now, double sigma_now, const data_info& di) {
  if (rho_now == rho && sigma_now == sigma && static_cast<int>(factor.size()) == di.n) return;
  rho = rho_now;
  sigma = sigma_now;
  factor.resize(di.n);
  theta_denom.resize(di.n);
  for (int s = 0; s < di.n; ++s) {
    const double w = di.ni[s];
    factor[s] = (((1.0 / (sigma * sigma)) * rho) / (1.0 - rho)) / (rho * (w - 1.0) + 1.0);
    theta_denom[s] = (w - 1.0) * rho + 1.0;
  }
}

// Subject s contributes X_s' C_s^-1 X_s / sigma^2 with C_s^-1 = [I - c_s 11'] / (1 - rho) and
// c_s = rho / (1 + (n_s - 1) rho). In terms of the leaf statistics:
//   P     = diag(1/tau^2) + [diag(Q) - sum_s c_s S_s S_s'] / (sigma^2 (1 - rho))
//   Theta = mu0/tau^2 + [B - sum_s c_s T[s] S_s] / (sigma^2 (1 - rho)).
// Only subjects with observations in a leaf touch that leaf's entries (the others add zeros),
// so the subject terms are visited sparsely, subject by subject in increasing index and, within
// a subject, leaf by leaf in increasing id.
void assemble_cs(const std::vector<const cs_leaf_stats*>& leaves, const std::vector<double>& T,
                 const cs_subject_weights& weights, const tree_prior_info& tree_pi,
                 arma::mat& P, arma::vec& Theta, leaf_position_map& leaf_map,
                 cs_subject_index* index) {
  const double rho = weights.rho;
  const double sigma = weights.sigma;
  const std::size_t L = leaves.size();
  P.zeros(L, L);
  Theta.zeros(L);
  double* p = P.memptr();  // column-major: entry (a, b) at a + L * b
  double* theta = Theta.memptr();
  leaf_map.clear();
  for (std::size_t a = 0; a < L; ++a) {
    leaf_map.emplace_hint(leaf_map.end(), leaves[a]->id, static_cast<int>(a));
    p[a + L * a] = 1.0 / (tree_pi.tau * tree_pi.tau);
    p[a + L * a] += ((1.0 / (1.0 - rho)) / (sigma * sigma)) * leaves[a]->Q;
    theta[a] += leaves[a]->B;
  }

  // Group the leaves' subject sums by subject (a counting sort): subject s's entries, in
  // increasing leaf position, end up in [start[s], start[s + 1]).
  cs_subject_index local;
  cs_subject_index& idx = index ? *index : local;
  const std::size_t n = weights.factor.size();
  idx.start.assign(n + 1, 0);
  std::size_t K = 0;
  for (const cs_leaf_stats* leaf : leaves) {
    for (int s : leaf->subjects) ++idx.start[s + 1];
    K += leaf->subjects.size();
  }
  for (std::size_t s = 0; s < n; ++s) idx.start[s + 1] += idx.start[s];
  idx.leaf.resize(K);
  idx.S.resize(K);
  std::vector<std::size_t> fill(idx.start.begin(), idx.start.end() - 1);
  for (std::size_t a = 0; a < L; ++a) {
    const cs_leaf_stats& leaf = *leaves[a];
    for (std::size_t k = 0; k < leaf.subjects.size(); ++k) {
      const std::size_t e = fill[leaf.subjects[k]]++;
      idx.leaf[e] = a;
      idx.S[e] = leaf.S[k];
    }
  }

  // Subject by subject in increasing index, each subject's terms for every leaf holding it.
  for (std::size_t s = 0; s < n; ++s) {
    const std::size_t first = idx.start[s], last = idx.start[s + 1];
    if (first == last) continue;
    const double factor = weights.factor[s];
    const double theta_factor = (T[s] * rho) / weights.theta_denom[s];
    for (std::size_t h = first; h < last; ++h) {
      const std::size_t a = idx.leaf[h];
      const double Sa = idx.S[h];
      p[a + L * a] -= factor * (Sa * Sa);
      theta[a] -= theta_factor * Sa;
      for (std::size_t g = first; g < h; ++g) {
        const std::size_t b = idx.leaf[g];
        const double off = factor * (Sa * idx.S[g]);
        p[a + L * b] -= off;
        p[b + L * a] -= off;
      }
    }
  }
  Theta *= (1.0 / (sigma * sigma)) / (1.0 - rho);
  Theta += tree_pi.mu0 / (tree_pi.tau * tree_pi.tau);
}

void assemble_cs_replaced(const arma::mat& P, const arma::vec& Theta,
                          const std::vector<const cs_leaf_stats*>& leaves,
                          const cs_subject_index& index, const std::vector<int>& removed,
                          const std::vector<cs_leaf_stats>& fresh, const std::vector<double>& T,
                          const cs_subject_weights& weights, const tree_prior_info& tree_pi,
                          arma::mat& P_new, arma::vec& Theta_new, leaf_position_map& leaf_map,
                          std::vector<const cs_leaf_stats*>& leaves_new) {
  const double rho = weights.rho;
  const double sigma = weights.sigma;
  // The new leaf order, and where each current leaf went (none when removed).
  constexpr std::size_t gone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> moved(leaves.size(), gone), fresh_at(fresh.size());
  leaves_new.clear();
  std::size_t next = 0;
  for (std::size_t a = 0; a < leaves.size(); ++a) {
    bool drop = false;
    for (int id : removed) drop = drop || leaves[a]->id == id;
    if (drop) continue;
    while (next < fresh.size() && fresh[next].id < leaves[a]->id) {
      fresh_at[next] = leaves_new.size();
      leaves_new.push_back(&fresh[next++]);
    }
    moved[a] = leaves_new.size();
    leaves_new.push_back(leaves[a]);
  }
  while (next < fresh.size()) {
    fresh_at[next] = leaves_new.size();
    leaves_new.push_back(&fresh[next++]);
  }

  const std::size_t L = leaves_new.size(), L_old = leaves.size();
  P_new.zeros(L, L);
  Theta_new.zeros(L);
  double* p = P_new.memptr();
  double* theta = Theta_new.memptr();
  const double* p_old = P.memptr();
  leaf_map.clear();
  for (std::size_t a = 0; a < L; ++a) leaf_map.emplace_hint(leaf_map.end(), leaves_new[a]->id, static_cast<int>(a));
  for (std::size_t a = 0; a < L_old; ++a) {
    if (moved[a] == gone) continue;
    theta[moved[a]] = Theta(a);
    for (std::size_t b = 0; b < L_old; ++b)
      if (moved[b] != gone) p[moved[a] + L * moved[b]] = p_old[a + L_old * b];
  }

  const double scale_theta = (1.0 / (sigma * sigma)) / (1.0 - rho);
  for (std::size_t f = 0; f < fresh.size(); ++f) {
    const cs_leaf_stats& leaf = fresh[f];
    const std::size_t c = fresh_at[f];
    p[c + L * c] = 1.0 / (tree_pi.tau * tree_pi.tau);
    p[c + L * c] += ((1.0 / (1.0 - rho)) / (sigma * sigma)) * leaf.Q;
    double th = 0.0;
    th += leaf.B;
    // Subjects shared with the fresh leaves before this one, found by merging the sorted lists.
    std::vector<std::size_t> cursor(f, 0);
    for (std::size_t k = 0; k < leaf.subjects.size(); ++k) {
      const int s = leaf.subjects[k];
      const double Sc = leaf.S[k];
      const double factor = weights.factor[s];
      p[c + L * c] -= factor * (Sc * Sc);
      th -= ((T[s] * rho) / weights.theta_denom[s]) * Sc;
      for (std::size_t e = index.start[s]; e < index.start[s + 1]; ++e) {
        const std::size_t b = moved[index.leaf[e]];
        if (b == gone) continue;
        const double off = factor * (Sc * index.S[e]);
        p[c + L * b] -= off;
        p[b + L * c] -= off;
      }
      for (std::size_t g = 0; g < f; ++g) {
        const cs_leaf_stats& other = fresh[g];
        while (cursor[g] < other.subjects.size() && other.subjects[cursor[g]] < s) ++cursor[g];
        if (cursor[g] < other.subjects.size() && other.subjects[cursor[g]] == s) {
          const std::size_t b = fresh_at[g];
          const double off = factor * (Sc * other.S[cursor[g]]);
          p[c + L * b] -= off;
          p[b + L * c] -= off;
        }
      }
    }
    theta[c] = th * scale_theta + tree_pi.mu0 / (tree_pi.tau * tree_pi.tau);
  }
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
