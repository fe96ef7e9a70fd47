// Compound-symmetry errors through each subject's shared error term.
#include "subject_effects.h"

#include <algorithm>
#include <cmath>

#include "chain_state.h"
#include "diagnostics.h"

namespace quorle {

// With variance sigma^2 rho in the shared term, sigma^2 (1 - rho) is left to the independent part:
// sigma = 2 and rho = 0.75 give an sd of 1.
double within_subject_sd(const error_cs_block& cs) {
  return cs.sigma * std::sqrt(1.0 - cs.rho);
}

// One joint draw in two steps: (sigma, rho) with the shared terms integrated out, then each term
// given them. On entry and on exit di.rp excludes the terms; only in between does it hold the
// residual of the trees alone.
void update_subject_effects(error_cs_block& cs, subject_effects_block& fx, data_info& di, RNG& gen,
                            bool tuning) {
  if (static_cast<int>(fx.b.size()) != di.n) fx.b.assign(di.n, 0.0);
  for (int i = 0; i < di.N; ++i) di.rp[i] += fx.b[di.subject_of(i)];
  // (sigma, rho) given the trees alone; this refreshes the subjects' residual sums R_s.
  update_error_cs(cs, di, gen, tuning);
  // Written as a negation so that a NaN rho fails too. At rho = 0 or 1 one of the two variances
  // below is zero and the precision divides by it.
  if (!(cs.rho > 0.0 && cs.rho < 1.0))
    fail("[update_subject_effects]: rho must lie in (0, 1) for the subject terms, not " +
         std::to_string(cs.rho));
  const double within = cs.sigma * cs.sigma * (1.0 - cs.rho);
  const double between = cs.sigma * cs.sigma * cs.rho;
  // Normal posterior of each term, its subject's mean residual shrunk towards 0. With within =
  // between = 0.5, three rows and a residual sum of 3, the precision is 6 + 2 = 8 and the mean
  // 0.75, against a raw mean of 1.
  for (int s = 0; s < di.n; ++s) {
    const double precision = di.ni[s] / within + 1.0 / between;
    const double mean = di.r_sum[s] / within / precision;
    fx.b[s] = mean + gen.normal(0.0, 1.0) / std::sqrt(precision);
  }
  for (int i = 0; i < di.N; ++i) di.rp[i] -= fx.b[di.subject_of(i)];
}

// Gibbs draw of a shift d along a direction that leaves the fit unchanged: every term loses d and
// every leaf gains d / M, so the M trees together gain d. Only the priors of terms and leaves
// therefore enter A and B, and di.rp needs no update. The caller must add the returned d to any
// stored coefficient values.
double centre_subject_effects(subject_effects_block& fx, const error_cs_block& cs,
                              const std::vector<tree*>& ensemble, const tree_prior_info& pi,
                              RNG& gen) {
  std::vector<tree*>& leaves = fx.leaves;
  leaves.clear();
  for (tree* t : ensemble) t->get_bots(leaves);
  const double between = cs.sigma * cs.sigma * cs.rho;
  const double M = static_cast<double>(ensemble.size());
  const double t2 = pi.tau * pi.tau;
  double terms = 0.0, excess = 0.0;
  for (double b : fx.b) terms += b;
  for (const tree* leaf : leaves) excess += leaf->mu - pi.mu0;
  const double A = static_cast<double>(fx.b.size()) / between +
                   static_cast<double>(leaves.size()) / (M * M * t2);
  const double B = terms / between - excess / (M * t2);
  const double d = B / A + gen.normal(0.0, 1.0) / std::sqrt(A);
  for (double& b : fx.b) b -= d;
  for (tree* leaf : leaves) leaf->mu += d / M;
  return d;
}

void find_subject_level_modifiers(subject_effects_block& fx, const data_info& di) {
  fx.first_obs.assign(di.n, -1);
  // Running backwards leaves each subject's lowest row index in place.
  for (int i = di.N - 1; i >= 0; --i) fx.first_obs[di.subject_of(i)] = i;
  fx.cont_level.assign(di.R_cont, 1);
  fx.cat_level.assign(di.R_cat, 1);
  for (int i = 0; i < di.N; ++i) {
    const int first = fx.first_obs[di.subject_of(i)];
    // The negated equality makes a NaN count as varying within the subject, which rules the
    // modifier out.
    for (int k = 0; k < di.R_cont; ++k)
      if (!(di.z_cont_at(i, k) == di.z_cont_at(first, k))) fx.cont_level[k] = 0;
    for (int k = 0; k < di.R_cat; ++k)
      if (di.z_cat_row(i)[k] != di.z_cat_row(first)[k]) fx.cat_level[k] = 0;
  }
}

namespace {

// Whether every ancestor of `leaf` splits on a subject-level modifier.
bool holds_whole_subjects(const tree* leaf, const subject_effects_block& fx) {
  // If each split above the leaf is constant within subjects, a subject's rows go down together,
  // so the leaf holds all of them or none.
  for (const tree* node = leaf->p; node; node = node->p) {
    const rule_t& rule = node->rule;
    if (rule.is_aa && !rule.is_cat) {
      if (!fx.cont_level[rule.v_aa]) return false;
    } else if (rule.is_cat && !rule.is_aa) {
      if (!fx.cat_level[rule.v_cat]) return false;
    } else {
      return false;  // a random combination
    }
  }
  return true;
}

}  // namespace

// The same trade leaf by leaf: an eligible leaf gains d and the terms of the subjects in it lose
// d, which leaves every residual as it was. Needs fx.first_obs and the level flags from
// find_subject_level_modifiers.
void move_subject_leaves(subject_effects_block& fx, const error_cs_block& cs,
                         const std::vector<tree_state*>& trees, const tree_prior_info& pi,
                         RNG& gen) {
  const double between = cs.sigma * cs.sigma * cs.rho;
  const double t2 = pi.tau * pi.tau;
  const int n = static_cast<int>(fx.b.size());
  std::vector<int>& slot_of_subject = fx.slot_of_subject;
  std::vector<int>& count = fx.count;
  std::vector<double>& terms = fx.terms;
  std::vector<double>& shift = fx.shift;
  std::vector<tree*>& leaves = fx.leaves;
  std::vector<tree*>& eligible = fx.eligible;
  slot_of_subject.resize(n);
  for (tree_state* ts : trees) {
    if (ts->t.is_leaf()) continue;  // a single leaf is the level, which the caller trades
    leaves.clear();
    ts->t.get_bots(leaves);
    eligible.clear();
    for (tree* leaf : leaves)
      if (holds_whole_subjects(leaf, fx)) eligible.push_back(leaf);
    if (eligible.empty()) continue;  // no subject-level split: nothing to trade, no draw
    // Ordering by node id fixes which leaf receives which normal draw, whatever order get_bots
    // returns.
    std::sort(eligible.begin(), eligible.end(),
              [](const tree* a, const tree* b) { return a->get_nid() < b->get_nid(); });
    const std::size_t n_slots = ts->slots.nid.size();
    terms.assign(n_slots, 0.0);
    shift.assign(n_slots, 0.0);
    count.assign(n_slots, 0);
    for (int s = 0; s < n; ++s) {
      // One row stands for the subject. In an ineligible leaf its other rows may lie elsewhere,
      // but that slot's shift stays 0, so the term is not touched.
      const int slot = static_cast<int>(ts->train[static_cast<std::size_t>(fx.first_obs[s])]);
      slot_of_subject[s] = slot;
      terms[slot] += fx.b[s];
      ++count[slot];
    }
    bool moved = false;
    for (tree* leaf : eligible) {
      const int slot = ts->slots.slot_of(leaf->get_nid());
      if (count[slot] == 0) continue;
      // With two subjects whose terms sum to 3, between = 1, t2 = 0.25 and a leaf 0.25 above mu0,
      // A = 2 + 4 = 6 and B = 3 - 1 = 2, so d has mean 1/3.
      const double A = count[slot] / between + 1.0 / t2;
      const double B = terms[slot] / between - (leaf->mu - pi.mu0) / t2;
      const double d = B / A + gen.normal(0.0, 1.0) / std::sqrt(A);
      leaf->mu += d;
      shift[slot] = d;
      moved = true;
    }
    if (!moved) continue;
    for (int s = 0; s < n; ++s) fx.b[s] -= shift[slot_of_subject[s]];
  }
}

// Overwrites the residuals with fresh errors given the shared terms, hence the within-subject sd
// and not sigma.
void draw_errors_given_effects(const error_cs_block& cs, data_info& di, RNG& gen) {
  const double sd = within_subject_sd(cs);
  for (int i = 0; i < di.N; ++i) di.rp[i] = gen.normal(0.0, sd);
}

// Terms start at zero, so the residuals need no adjustment here.
void start_subject_effects(subject_effects_block& fx, const data_info& di) {
  fx.b.assign(di.n, 0.0);
  find_subject_level_modifiers(fx, di);
}

void centre_subject_effects(subject_effects_block& fx, chain_state& chain, int j, RNG& gen) {
  if (!chain.subject_effects || j != chain.centred_coefficient) return;
  const double d =
      centre_subject_effects(fx, chain.cs, ensemble_trees_mutable(chain, j), chain.tree_pi[j], gen);
  // Every row's coefficient value rose by the full d, so the stored column follows the leaves.
  chain.train.shift_column(j, chain.N, d);
}

void move_subject_leaves(subject_effects_block& fx, chain_state& chain, int j, RNG& gen) {
  if (!chain.subject_effects || j != chain.centred_coefficient) return;
  move_subject_leaves(fx, chain.cs, ensemble_states(chain, j), chain.tree_pi[j], gen);
}

}  // namespace quorle
