// Leaf posteriors. With leaf values mu_l ~ N(mu0, tau^2) a priori and residuals r = X_j mu + e,
// the posterior of mu is normal with precision P = diag(1/tau^2) + X_j' Sigma^-1 X_j and
// P * mean = mu0/tau^2 + X_j' Sigma^-1 r, where X_j maps leaf values to observations through
// covariate j.
//
// Every sum is accumulated in a fixed order (leaves in increasing id, observations in increasing
// index, subjects in increasing index), which fixes the rounding and so the chain for a seed.
#include "leaf_posterior.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "tree_passes.h"

namespace quorle {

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

// The interleaved partial sums of x r and x x over a list of observations, in list order.
void list_sums(const std::vector<int>& obs, int j, const data_info& di, double& xr, double& xx) {
  double pr[n_partials] = {}, px[n_partials] = {};
  for (int i : obs) {
    const double x = di.x_at(i, j);
    pr[i % n_partials] += x * di.rp[i];
    px[i % n_partials] += x * x;
  }
  xr = combine_partials(pr);
  xx = combine_partials(px);
}
}  // namespace

// ------------------------------------------------------------------ independent errors

void diag_posterior::clear() {
  ids.clear();
  slots.clear();
  P.clear();
  Theta.clear();
}

void diag_posterior::add_leaf(int id, int slot, double xx, double xr, double sigma,
                              const tree_prior_info& pi) {
  const leaf_canonical leaf = leaf_canonical_form(xx, xr, sigma, pi);
  ids.push_back(id);
  slots.push_back(slot);
  P.push_back(leaf.P);
  Theta.push_back(leaf.Theta);
}

void diag_posterior::replace(const diag_posterior& current, const std::vector<int>& removed,
                             const diag_posterior& fresh) {
  clear();
  std::size_t next = 0;
  auto take = [&](const diag_posterior& from, std::size_t k) {
    ids.push_back(from.ids[k]);
    slots.push_back(from.slots[k]);
    P.push_back(from.P[k]);
    Theta.push_back(from.Theta[k]);
  };
  for (std::size_t l = 0; l < current.ids.size(); ++l) {
    if (std::find(removed.begin(), removed.end(), current.ids[l]) != removed.end()) continue;
    while (next < fresh.ids.size() && fresh.ids[next] < current.ids[l]) take(fresh, next++);
    take(current, l);
  }
  while (next < fresh.ids.size()) take(fresh, next++);
}

namespace {
// Once residuals turn NaN every leaf of every tree in the sweep reports its observations, which
// used to print hundreds of lines before the failure they lead to. The listing is therefore cut
// after a few lines; the rest are counted and the count is printed with the failure. The tally
// starts afresh for new data and after each failure.
constexpr int nan_lines_listed = 5;
struct nan_report_tally {
  const data_info* data = nullptr;
  int listed = 0;
  long long unlisted = 0;
};
nan_report_tally nan_tally;

void nan_line(const data_info& di, const std::string& line) {
  if (nan_tally.data != &di) nan_tally = nan_report_tally{&di, 0, 0};
  if (nan_tally.listed < nan_lines_listed) {
    print_line(line);
    ++nan_tally.listed;
  } else {
    ++nan_tally.unlisted;
  }
}

// Called on the way to a failure: the count of lines left out, then a fresh tally.
void close_nan_report() {
  if (nan_tally.unlisted > 0)
    print_line("(", nan_tally.unlisted, " more lines of NaN inputs not shown)");
  nan_tally = nan_report_tally{};
}

// The matrix of a failed solve, at most its leading block: a tree with many leaves would
// otherwise print one long line per leaf.
void print_leading_block(const arma::mat& P) {
  constexpr arma::uword shown = 4;
  if (P.n_rows <= shown && P.n_cols <= shown) {
    P.print(Rcpp::Rcout);
  } else {
    P.submat(0, 0, std::min(shown, P.n_rows) - 1, std::min(shown, P.n_cols) - 1)
        .print(Rcpp::Rcout);
    print_line("(leading block of a ", P.n_rows, " x ", P.n_cols, " matrix)");
  }
}
}  // namespace

void report_nan_inputs(const std::vector<int>& obs, int j, const data_info& di) {
  for (int i : obs) {
    if (std::isnan(di.x_at(i, j))) {
      std::ostringstream line;
      line << " i = " << i << " j = " << j << " X[i,j] is nan!";
      nan_line(di, line.str());
    }
    if (std::isnan(di.rp[i])) nan_line(di, "i = " + std::to_string(i) + "di.rp[i] is nan!");
  }
}

void compute_p_theta_ind(int j, arma::mat& P, arma::vec& Theta, leaf_position_map& leaf_map,
                         const suff_stat_map& map, double sigma, const data_info& di,
                         const tree_prior_info& tree_pi) {
  diag_posterior post;
  for (const auto& [nid, obs] : map) {
    double xr = 0.0, xx = 0.0;
    list_sums(obs, j, di, xr, xx);
    post.add_leaf(nid, -1, xx, xr, sigma, tree_pi);
    if (std::isnan(post.P.back()) || std::isnan(post.Theta.back())) report_nan_inputs(obs, j, di);
  }
  to_dense(post, P, Theta, leaf_map);
}

// ------------------------------------------------------------------ compound symmetry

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

void subject_entries::clear() {
  subject.clear();
  slot.clear();
  S.clear();
  start.clear();
}

void subject_entries::replace(const subject_entries& current, const std::vector<int>& removed_slots,
                              const std::vector<const leaf_subjects*>& fresh,
                              const std::vector<int>& fresh_slots, int n_subjects) {
  clear();
  const std::size_t n = static_cast<std::size_t>(std::max(n_subjects, 0));
  std::size_t total = current.size();
  for (const leaf_subjects* f : fresh) total += f->subject.size();
  subject.reserve(total);
  slot.reserve(total);
  S.reserve(total);
  start.resize(n + 1);
  std::vector<std::size_t> cursor(fresh.size(), 0);
  const bool indexed = current.start.size() == n + 1;
  // A move removes at most two leaves.
  if (removed_slots.size() > 2) fail("[subject_entries::replace]: more than two leaves removed");
  const int gone_a = removed_slots.empty() ? -1 : removed_slots[0];
  const int gone_b = removed_slots.size() < 2 ? gone_a : removed_slots[1];
  std::size_t e = 0;
  const std::size_t E = current.size();
  // Subject by subject: the kept entries of the subject, then the new leaves' entries.
  for (std::size_t s = 0; s < n; ++s) {
    start[s] = subject.size();
    const int si = static_cast<int>(s);
    const std::size_t end = indexed ? current.start[s + 1] : E;
    for (; e < end && current.subject[e] == si; ++e) {
      if (current.slot[e] == gone_a || current.slot[e] == gone_b) continue;
      subject.push_back(si);
      slot.push_back(current.slot[e]);
      S.push_back(current.S[e]);
    }
    for (std::size_t f = 0; f < fresh.size(); ++f) {
      if (cursor[f] < fresh[f]->subject.size() && fresh[f]->subject[cursor[f]] == si) {
        subject.push_back(si);
        slot.push_back(fresh_slots[f]);
        S.push_back(fresh[f]->S[cursor[f]++]);
      }
    }
  }
  start[n] = subject.size();
  widest = 0;
  for (std::size_t k = 0; k < n; ++k) widest = std::max(widest, start[k + 1] - start[k]);
  slot.resize(subject.size() + widest, 0);
  S.resize(subject.size() + widest, 0.0);
}

void join_subjects(const leaf_subjects& keep, const leaf_subjects& gone, leaf_subjects& out) {
  out.subject.clear();
  out.S.clear();
  std::size_t a = 0, b = 0;
  const std::size_t A = keep.subject.size(), B = gone.subject.size();
  out.subject.resize(A + B);
  out.S.resize(A + B);
  std::size_t m = 0;
  // A subject in one list only adds 0 from the other, as a sum over both leaves' entries would.
  while (a < A || b < B) {
    const int sa = a < A ? keep.subject[a] : std::numeric_limits<int>::max();
    const int sb = b < B ? gone.subject[b] : std::numeric_limits<int>::max();
    const int s = std::min(sa, sb);
    const double k = sa == s ? keep.S[a++] : 0.0;
    const double g = sb == s ? gone.S[b++] : 0.0;
    out.subject[m] = s;
    out.S[m++] = k + g;
  }
  out.subject.resize(m);
  out.S.resize(m);
}

// Lists joined by prunes make a few ascending runs; when the touched subjects are dense in
// their range, reading the flags in order is cheaper than sorting.
void subject_accumulator::finish(leaf_subjects& out) {
  if (!ascending_) {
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
  out.subject.assign(touched_.begin(), touched_.end());
  out.S.resize(touched_.size());
  for (std::size_t k = 0; k < touched_.size(); ++k) {
    const int s = touched_[k];
    out.S[k] = sum_[s];
    sum_[s] = 0.0;
    seen_[s] = 0;
  }
  touched_.clear();
  ascending_ = true;
}

namespace {
// `yes ? a : b` for doubles by masks (see choose in suff_stat.h), bit for bit: a masked term of
// a sum is b, the value that leaves every sum as it is (-0 for an addition, +0 for a
// subtraction), whatever a holds.
inline double pick(bool yes, double a, double b) {
  std::uint64_t ua, ub;
  std::memcpy(&ua, &a, sizeof a);
  std::memcpy(&ub, &b, sizeof b);
  const std::uint64_t r = choose<std::uint64_t>(yes, ua, ub);
  double out;
  std::memcpy(&out, &r, sizeof out);
  return out;
}

void fill_positions(dense_posterior& post) {
  post.leaf_map.clear();
  for (std::size_t a = 0; a < post.ids.size(); ++a)
    post.leaf_map.emplace_hint(post.leaf_map.end(), post.ids[a], static_cast<int>(a));
}

// Position of each slot in `slots` (positions of absent slots are left as `none`).
constexpr std::size_t none = static_cast<std::size_t>(-1);
void position_of_slot(const std::vector<int>& slots, std::vector<std::size_t>& pos) {
  int top = -1;
  for (int s : slots) top = std::max(top, s);
  pos.assign(static_cast<std::size_t>(top + 1), none);
  for (std::size_t a = 0; a < slots.size(); ++a) pos[slots[a]] = a;
}

// T[s] = R[s] plus the tree's contribution mu[slot] S over the subject's entries, in order.
void subject_totals(const subject_entries& en, const double* R, const double* mu, double* T) {
  const std::size_t n = en.start.size() - 1;
  const std::size_t K = en.widest;
  for (std::size_t s = 0; s < n; ++s) {
    const std::size_t first = en.start[s], last = en.start[s + 1];
    double t = R[s];
    for (std::size_t h = first; h < first + K; ++h)
      t += pick(h < last, mu[en.slot[h]] * en.S[h], -0.0);
    T[s] = t;
  }
}
}  // namespace

// Only subjects with observations in a leaf touch that leaf's entries (the others add zeros),
// so the subject terms are visited sparsely, subject by subject in increasing index.
void assemble_cs(const std::vector<int>& ids, const std::vector<int>& slots, const cs_inputs& in,
                 const tree_prior_info& tree_pi, dense_posterior& post) {
  const cs_subject_weights& weights = *in.weights;
  const double rho = weights.rho;
  const double sigma = weights.sigma;
  const std::size_t L = slots.size();
  post.ids = ids;
  post.slots = slots;
  post.P.zeros(L, L);
  post.Theta.zeros(L);
  double* p = post.P.memptr();  // column-major: entry (a, b) at a + L * b
  double* theta = post.Theta.memptr();
  for (std::size_t a = 0; a < L; ++a) {
    p[a + L * a] = 1.0 / (tree_pi.tau * tree_pi.tau);
    p[a + L * a] += ((1.0 / (1.0 - rho)) / (sigma * sigma)) * (*in.Q)[slots[a]];
    theta[a] += (*in.B)[slots[a]];
  }
  std::vector<std::size_t> pos;
  position_of_slot(slots, pos);
  const subject_entries& en = *in.entries;
  const std::size_t n = en.start.size() - 1;
  if (in.R) {
    in.T_out->resize(n);
    subject_totals(en, in.R, in.mu, in.T_out->data());
  }
  const double* T = in.R ? in.T_out->data() : in.T->data();
  // Each subject's factor of its Theta terms, in a loop of its own that the compiler can
  // vectorise (the divisions would otherwise stall the walk over the entries).
  std::vector<double>& tf = in.theta_factor ? *in.theta_factor : post.scratch;
  tf.resize(n);
  const double* denom = weights.theta_denom.data();
  for (std::size_t s = 0; s < n; ++s) tf[s] = (T[s] * rho) / denom[s];
  // Each diagonal entry and Theta entry takes one term per subject of its leaf, in increasing
  // subject order either way; summed leaf by leaf they stay in registers instead of waiting on
  // the previous subject's store to the same entry.
  const bool by_leaf = in.lists != nullptr;
  if (by_leaf) {
    const double* f = weights.factor.data();
    const double* t = tf.data();
    for (std::size_t a = 0; a < L; ++a) {
      const leaf_subjects& leaf = (*in.lists)[slots[a]];
      const int* subject = leaf.subject.data();
      const double* S = leaf.S.data();
      double diagonal = p[a + L * a], th = theta[a];
      for (std::size_t k = 0, K = leaf.subject.size(); k < K; ++k) {
        const std::size_t s = static_cast<std::size_t>(subject[k]);
        diagonal -= f[s] * (S[k] * S[k]);
        th -= t[s] * S[k];
      }
      p[a + L * a] = diagonal;
      theta[a] = th;
    }
  }
  for (std::size_t s = 0; s < n; ++s) {
    const std::size_t first = en.start[s], last = en.start[s + 1];
    if (last - first < (by_leaf ? 2u : 1u)) continue;
    const double factor = weights.factor[s];
    const double theta_factor = tf[s];
    for (std::size_t h = first; h < last; ++h) {
      const std::size_t a = pos[en.slot[h]];
      const double Sa = en.S[h];
      if (!by_leaf) {
        p[a + L * a] -= factor * (Sa * Sa);
        theta[a] -= theta_factor * Sa;
      }
      for (std::size_t g = first; g < h; ++g) {
        const std::size_t b = pos[en.slot[g]];
        p[std::max(a, b) + L * std::min(a, b)] -= factor * (Sa * en.S[g]);
      }
    }
  }
  // Both triangles take the same terms in the same order: the lower one is summed, the upper
  // one copied from it.
  for (std::size_t b = 0; b < L; ++b)
    for (std::size_t a = b + 1; a < L; ++a) p[b + L * a] = p[a + L * b];
  post.Theta *= (1.0 / (sigma * sigma)) / (1.0 - rho);
  post.Theta += tree_pi.mu0 / (tree_pi.tau * tree_pi.tau);
}

void subtract_tree(const subject_entries& en, const std::vector<double>& T, const double* mu,
                   double* R) {
  const std::size_t n = en.start.size() - 1;
  const std::size_t K = en.widest;
  for (std::size_t s = 0; s < n; ++s) {
    const std::size_t first = en.start[s], last = en.start[s + 1];
    double r = T[s];
    for (std::size_t h = first; h < first + K; ++h)
      r -= pick(h < last, mu[en.slot[h]] * en.S[h], 0.0);
    R[s] = r;
  }
}

void assemble_cs_replaced(const dense_posterior& current, const cs_inputs& in,
                          const std::vector<int>& removed, const std::vector<fresh_leaf>& fresh,
                          const tree_prior_info& tree_pi, dense_posterior& post) {
  const cs_subject_weights& weights = *in.weights;
  const double rho = weights.rho;
  const double sigma = weights.sigma;
  // The new leaf order, and where each current leaf went (none when removed).
  const std::size_t L_old = current.ids.size();
  std::vector<std::size_t> moved(L_old, none), fresh_at(fresh.size());
  post.ids.clear();
  post.slots.clear();
  std::size_t next = 0;
  for (std::size_t a = 0; a < L_old; ++a) {
    if (std::find(removed.begin(), removed.end(), current.ids[a]) != removed.end()) continue;
    while (next < fresh.size() && fresh[next].id < current.ids[a]) {
      fresh_at[next] = post.ids.size();
      post.ids.push_back(fresh[next].id);
      post.slots.push_back(fresh[next++].slot);
    }
    moved[a] = post.ids.size();
    post.ids.push_back(current.ids[a]);
    post.slots.push_back(current.slots[a]);
  }
  while (next < fresh.size()) {
    fresh_at[next] = post.ids.size();
    post.ids.push_back(fresh[next].id);
    post.slots.push_back(fresh[next++].slot);
  }

  const std::size_t L = post.ids.size();
  post.P.zeros(L, L);
  post.Theta.zeros(L);
  double* p = post.P.memptr();
  double* theta = post.Theta.memptr();
  const double* p_old = current.P.memptr();
  for (std::size_t a = 0; a < L_old; ++a) {
    if (moved[a] == none) continue;
    theta[moved[a]] = current.Theta(a);
    for (std::size_t b = 0; b < L_old; ++b)
      if (moved[b] != none) p[moved[a] + L * moved[b]] = p_old[a + L_old * b];
  }
  // Current leaves by slot: the new position of the leaf in each slot, L (a spare entry of the
  // row being filled) when removed.
  std::vector<std::size_t> slot_pos;
  position_of_slot(current.slots, slot_pos);
  for (std::size_t& k : slot_pos) k = k != none && moved[k] != none ? moved[k] : L;

  const subject_entries& en = *in.entries;
  const std::vector<double>& T = *in.T;
  const double scale_theta = (1.0 / (sigma * sigma)) / (1.0 - rho);
  const bool stored = in.theta_factor && in.theta_factor->size() + 1 == en.start.size();
  const std::size_t K = en.widest;
  std::vector<double>& row = post.scratch;
  std::vector<std::size_t> cursor(fresh.size(), 0);
  for (std::size_t f = 0; f < fresh.size(); ++f) {
    const fresh_leaf& leaf = fresh[f];
    const leaf_subjects& subjects = *leaf.subjects;
    const std::size_t c = fresh_at[f];
    // The new leaf's row, each entry summed over the subjects in increasing order (entry L
    // takes the masked terms), and its diagonal and Theta in registers.
    row.assign(L + 1, 0.0);
    double pcc = 1.0 / (tree_pi.tau * tree_pi.tau);
    pcc += ((1.0 / (1.0 - rho)) / (sigma * sigma)) * leaf.Q;
    double th = 0.0;
    th += leaf.B;
    // The current tree's entries of each subject, found through the entries' offsets and read
    // `widest` at a time, and the subjects shared with the fresh leaves before this one, found
    // by merging their increasing lists.
    std::fill(cursor.begin(), cursor.end(), 0);
    for (std::size_t k = 0; k < subjects.subject.size(); ++k) {
      const int s = subjects.subject[k];
      const double Sc = subjects.S[k];
      const double factor = weights.factor[s];
      pcc -= factor * (Sc * Sc);
      th -= (stored ? (*in.theta_factor)[s] : (T[s] * rho) / weights.theta_denom[s]) * Sc;
      const std::size_t first = en.start[s], end = en.start[s + 1];
      for (std::size_t h = first; h < first + K; ++h) {
        const std::size_t b = choose<std::size_t>(h < end, slot_pos[en.slot[h]], L);
        row[b] -= factor * (Sc * en.S[h]);
      }
      for (std::size_t g = 0; g < f; ++g) {
        const leaf_subjects& other = *fresh[g].subjects;
        while (cursor[g] < other.subject.size() && other.subject[cursor[g]] < s) ++cursor[g];
        if (cursor[g] < other.subject.size() && other.subject[cursor[g]] == s)
          row[fresh_at[g]] -= factor * (Sc * other.S[cursor[g]]);
      }
    }
    // Rows of later fresh leaves are still zero here; they overwrite their entries of this
    // column when they are filled.
    for (std::size_t b = 0; b < L; ++b) {
      if (b == c) continue;
      p[c + L * b] = row[b];
      p[b + L * c] = row[b];
    }
    p[c + L * c] = pcc;
    theta[c] = th * scale_theta + tree_pi.mu0 / (tree_pi.tau * tree_pi.tau);
  }
}

void compute_p_theta_cs(int j, arma::mat& P, arma::vec& Theta, leaf_position_map& leaf_map,
                        const suff_stat_map& map, double rho, double sigma, const data_info& di,
                        const tree_prior_info& tree_pi) {
  const std::size_t L = map.size();
  std::vector<double> Q(L), B(L);
  std::vector<int> ids, slots;
  std::vector<leaf_subjects> per_leaf(L);
  subject_accumulator scratch(di.n);
  std::size_t a = 0;
  for (const auto& [nid, obs] : map) {
    list_sums(obs, j, di, B[a], Q[a]);
    for (int i : obs) scratch.add(di.subj_id[i], di.x_at(i, j));
    scratch.finish(per_leaf[a]);
    ids.push_back(nid);
    slots.push_back(static_cast<int>(a));
    ++a;
  }
  subject_entries none_yet, entries;
  std::vector<const leaf_subjects*> fresh;
  for (const leaf_subjects& leaf : per_leaf) fresh.push_back(&leaf);
  entries.replace(none_yet, {}, fresh, slots, di.n);
  std::vector<double> T(di.n, 0.0);
  for (int i = 0; i < di.N; ++i) T[di.subj_id[i]] += di.rp[i];
  cs_subject_weights weights;
  weights.update(rho, sigma, di);
  dense_posterior post;
  assemble_cs(ids, slots, cs_inputs{&Q, &B, &entries, &T, &weights}, tree_pi, post);
  P = post.P;
  Theta = post.Theta;
  fill_positions(post);
  leaf_map = post.leaf_map;
}

// ------------------------------------------------------------------ likelihood and draw

// Log of the tree's likelihood with its leaf values integrated out, up to terms shared by all
// trees fitted to the same residuals: 0.5 Theta' P^-1 Theta - 0.5 log|P| plus the prior's
// normalising terms -L log(tau) - L mu0^2 / (2 tau^2).
double compute_lil(const arma::mat& P, const arma::vec& Theta, const tree_prior_info& tree_pi) {
  arma::vec v;
  if (!arma::solve(v, P, Theta)) {
    close_nan_report();
    print_line("[[compute_lil]]: could not compute P_inv");
    print_leading_block(P);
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
  double dot = 0.0, ld = 0.0;
  for (std::size_t l = 0; l < L_size; ++l) {
    dot += post.Theta[l] * (post.Theta[l] / post.P[l]);
    ld += std::log(post.P[l]);
  }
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

void store_by_slot(std::vector<double>* mu_by_slot, int slot, double value) {
  if (!mu_by_slot || slot < 0) return;
  if (static_cast<std::size_t>(slot) >= mu_by_slot->size()) mu_by_slot->resize(slot + 1, 0.0);
  (*mu_by_slot)[slot] = value;
}
}  // namespace

void draw_mu(tree& t, const arma::mat& P, const arma::vec& Theta, const leaf_position_map& leaf_map,
             RNG& gen) {
  const arma::vec draw = gen.mvnormal(Theta, P);
  for (const auto& [nid, k] : leaf_map) assign_leaf(t, nid, draw(k));
}

void draw_mu(tree& t, const dense_posterior& post, RNG& gen, std::vector<double>* mu_by_slot) {
  const arma::vec draw = gen.mvnormal(post.Theta, post.P);
  for (std::size_t k = 0; k < post.ids.size(); ++k) {
    assign_leaf(t, post.ids[k], draw(k));
    store_by_slot(mu_by_slot, post.slots[k], draw(k));
  }
}

// For diagonal P the Cholesky factor is diag(sqrt(P_ll)); the draw is
// mean + y with mean_l = (Theta_l / s_l) / s_l, y_l = z_l / s_l and s_l = sqrt(P_ll), the same
// operations the triangular solves perform.
void draw_mu(tree& t, const diag_posterior& post, RNG& gen, std::vector<double>* mu_by_slot) {
  if (!well_conditioned_diagonal(post.P)) {
    dense_posterior dense;
    to_dense(post, dense.P, dense.Theta, dense.leaf_map);
    dense.ids = post.ids;
    dense.slots = post.slots;
    draw_mu(t, dense, gen, mu_by_slot);
    return;
  }
  const std::size_t L = post.P.size();
  const arma::vec z = gen.std_norm_vec(static_cast<int>(L));
  for (std::size_t l = 0; l < L; ++l) {
    const double s = std::sqrt(post.P[l]);
    const double value = (post.Theta[l] / s) / s + z(l) / s;
    assign_leaf(t, post.ids[l], value);
    store_by_slot(mu_by_slot, post.slots[l], value);
  }
}

}  // namespace quorle
