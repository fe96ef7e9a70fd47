// The update of one tree (grow, prune, or the reshaping moves of tree_reshape.h) and the grow and
// prune moves themselves. A grow or prune is one transaction: before the acceptance test only local
// objects change (and, in a fit, the residuals, which the update restores with the new tree);
// after it either the tree's shape, its leaf indices, its kept statistics and the split counts
// all change, or none of them does. The leaf values are redrawn in both cases.
//
// Random numbers are consumed in this order per update: the uniform that chooses grow or prune,
// the uniform that picks the leaf or nog, (for a grow) the draws of the rule proposal, the
// log-uniform of the acceptance test, then one standard normal per leaf of the resulting tree.
// The proposal is drawn before the pass over the data, which consumes no random numbers, so the
// pass can sum the proposed leaves' statistics while it takes the tree out of the residuals.
#include "tree_moves.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

#include "diagnostics.h"
#include "rule_proposal.h"
#include "tree_reshape.h"

namespace quorle {

double split_prob(int d, const tree_prior_info& tree_pi) {
  if (d >= max_tree_depth) return 0.0;
  return tree_pi.alpha / std::pow(1.0 + d, tree_pi.beta);
}

void refresh_leaf_xx(tree_state& ts, int j, const data_info& di_train, bool unit_x) {
  const std::size_t n_slots = ts.slots.nid.size();
  slot_sums sums;
  sum_xx(ts.train, pass_data_of(di_train, j, unit_x), n_slots, sums);
  ts.xx.assign(n_slots, 0.0);
  for (std::size_t k = 0; k < n_slots; ++k) ts.xx[k] = sums.xx_of(k);
}

void plant_tree(tree_state& ts, int j, const data_info& di_train, const data_info& di_test,
                bool unit_x, bool compound_symmetry) {
  assign_leaves(ts.train, ts.slots, ts.t, di_train);
  if (di_test.N > 0)
    assign_leaves(ts.test, ts.slots, ts.t, di_test, true);
  else
    ts.test.assign(0, 0);
  const std::size_t n_slots = ts.slots.nid.size();
  refresh_leaf_xx(ts, j, di_train, unit_x);
  ts.subjects.clear();
  ts.leaf_lists.clear();
  if (!compound_symmetry) return;
  subject_accumulator acc(di_train.n);
  std::vector<leaf_subjects>& lists = ts.leaf_lists;
  lists.resize(n_slots);
  std::vector<const leaf_subjects*> fresh;
  std::vector<int> fresh_slots;
  for (std::size_t k = 0; k < n_slots; ++k) {
    if (ts.slots.nid[k] == 0) continue;
    for (int i : observations_in(ts.train, static_cast<std::uint32_t>(k)))
      acc.add(di_train.subj_id[i], unit_x ? 1.0 : di_train.x_at(i, j));
    acc.finish(lists[k]);
    fresh.push_back(&lists[k]);
    fresh_slots.push_back(static_cast<int>(k));
  }
  subject_entries none;
  ts.subjects.replace(none, {}, fresh, fresh_slots, di_train.n);
}

void sum_levels(const tree_state& ts, const std::vector<char>& in_node, const double* mu, int v,
                int j, bool unit_x, const data_info& di, const tree_prior_info& pi,
                std::vector<double>& xr, std::vector<double>& xx) {
  const std::set<int>& levels = pi.cat_levels->at(v);
  const std::size_t n_levels = levels.empty() ? 0 : static_cast<std::size_t>(*levels.rbegin()) + 1;
  xr.assign(n_levels, 0.0);
  xx.assign(n_levels, 0.0);
  const int* z = di.z_cat_cols ? di.z_cat_cols + di.cols_stride * v : nullptr;
  ts.train.with_data([&](const auto& slots) {
    for (std::size_t i = 0; i < ts.train.size(); ++i) {
      const std::size_t k = slots.get(i);
      if (k >= in_node.size() || !in_node[k]) continue;
      const int row = static_cast<int>(i);
      const int level = z ? z[i] : di.z_cat_row(row)[v];
      if (level < 0 || static_cast<std::size_t>(level) >= n_levels) continue;
      const double x = unit_x ? 1.0 : di.x_at(row, j);
      const double r = di.rp[i] + (mu ? x * mu[k] : 0.0);
      xr[level] += x * r;
      xx[level] += x * x;
    }
  });
}

level_informer informer_at(const tree_state& ts, const std::vector<char>* in_node,
                           const std::vector<double>* mu, int j, bool unit_x, double sigma,
                           const data_info& di, const tree_prior_info& pi) {
  level_informer inf;
  if (!(pi.level_random_weight < 1.0) || di.R_cat == 0 || !in_node) return inf;
  inf.random_weight = pi.level_random_weight;
  // Under the leaf prior N(mu0, tau^2) with error variance sigma^2 (the data arrive weighted,
  // so the sums are the weighted ones).
  inf.shrink = (sigma * sigma) / (pi.tau * pi.tau);
  if (!(inf.shrink > 0.0) || !std::isfinite(inf.shrink)) inf.shrink = 1.0;
  inf.mu0 = pi.mu0;
  const double* m = mu ? mu->data() : nullptr;
  inf.sum_levels = [&ts, in_node, m, j, unit_x, &di, &pi](int v, std::vector<double>& xr,
                                                           std::vector<double>& xx) {
    sum_levels(ts, *in_node, m, v, j, unit_x, di, pi, xr, xx);
  };
  return inf;
}

void leaf_values_by_slot(const tree_state& ts, std::vector<double>& mu) {
  mu.assign(ts.slots.nid.size() + 1, 0.0);
  for (std::size_t k = 0; k < ts.slots.nid.size(); ++k)
    if (ts.slots.nid[k] != 0) mu[k] = ts.t.get_ptr(ts.slots.nid[k])->mu;
}

namespace {

// What a move proposes, drawn before anything is computed from the data.
struct move_plan {
  bool grow = true;
  bool splittable = true;  // false for a grow at the deepest level: rejected without a proposal
  int nx = 0;              // grow: the leaf to split; prune: the nog to collapse
  // grow: the leaf's slot (kept by its left child) and the right child's; prune: the left
  // child's slot (taken by the nog) and the right child's (freed).
  std::uint32_t from = 0, to = 0;
  rule_t rule;            // grow: the proposed rule
  double proposal = 0.0;  // log proposal ratio
  double prior = 0.0;     // log prior ratio of the two shapes
  std::vector<int> removed_ids, fresh_ids;
};

// The informed level proposal at a node of the tree: its leaves' slots marked, and in a fit the
// leaf values by slot (rp still holds the tree). Inactive unless the prior asks for it.
struct node_evidence {
  std::vector<char> in_node;
  std::vector<double> mu;
  level_informer inf;

  node_evidence(const tree_state& ts, const std::vector<int>& leaf_slots, int j,
                const fit_link& link, double sigma, const data_info& di,
                const tree_prior_info& pi) {
    if (!(pi.level_random_weight < 1.0) || di.R_cat == 0) return;
    in_node.assign(ts.slots.nid.size() + 1, 0);
    for (int slot : leaf_slots) in_node[static_cast<std::size_t>(slot)] = 1;
    if (link.in_fit) leaf_values_by_slot(ts, mu);
    inf = informer_at(ts, &in_node, link.in_fit ? &mu : nullptr, j, link.unit_x, sigma, di, pi);
  }
  node_evidence(const node_evidence&) = delete;
  node_evidence& operator=(const node_evidence&) = delete;
};

void plan_grow(move_plan& plan, tree_state& ts, const data_info& di, const tree_prior_info& pi,
               RNG& gen, move_workspace& ws, int j, double sigma, const fit_link& link) {
  tree& t = ts.t;
  plan.grow = true;
  // The leaf: position floor(n u) among the n leaf ids in increasing order.
  ts.slots.by_id(ws.slots_by_id);
  const double u = gen.uniform(0.0, 1.0);
  const std::size_t position = static_cast<std::size_t>(std::floor(ws.slots_by_id.size() * u));
  plan.from = static_cast<std::uint32_t>(ws.slots_by_id[position]);
  plan.nx = ts.slots.nid[plan.from];
  const tree* leaf = t.get_ptr(plan.nx);
  if (!leaf) fail("[grow_tree_ind]: leaf id of the training map is not in the tree!");

  // Proposal terms, on the current tree. The grown tree has one nog more unless the leaf's
  // parent was a nog (then the parent stops being one and the leaf becomes one).
  const double n_leaf = t.get_nbots();
  const double n_nog_star = t.get_nnogs() + ((!leaf->p || !leaf->p->is_nog()) ? 1 : 0);
  const double g = leaf->p ? pi.prob_grow : 1.0;
  const int d = leaf->get_depth();

  // log q / r of the drawn rule's level set: 0 unless the informed level proposal drew it.
  const node_evidence evidence(ts, {static_cast<int>(plan.from)}, j, link, sigma, di, pi);
  double level_ratio = 0.0;
  draw_rule(plan.rule, t, plan.nx, di, pi, gen, &evidence.inf, &level_ratio);

  // A leaf at the deepest admissible level has split probability 0: the proposal is rejected
  // without building the children, whose ids would not fit.
  plan.splittable = d < max_tree_depth;
  if (!plan.splittable) return;
  // The passes read slots as 32-bit values, so the proposal needs no wider index: the index
  // widens only when an accepted grow writes the new slot (put_back).
  plan.to = static_cast<std::uint32_t>(ts.slots.free_slot());
  plan.removed_ids = {plan.nx};
  plan.fresh_ids = {2 * plan.nx, 2 * plan.nx + 1};
  const double p_d = split_prob(d, pi);
  const double p_child = split_prob(d + 1, pi);
  // Reverse move: prune (probability prob_prune(), as the grown tree has several nodes) of
  // one of n_nog* nogs; forward move: grow (probability g) of one of n_leaf leaves.
  // With the informed level proposal the rule was drawn with probability q instead of the tree
  // prior's r, which no longer cancel: the forward proposal's q / r leaves the ratio.
  plan.proposal =
      (std::log(pi.prob_prune()) - std::log(n_nog_star)) - (std::log(g) - std::log(n_leaf)) -
      level_ratio;
  // Tree prior: the leaf (1 - p(d)) becomes a split node (p(d)) with two leaves at depth d+1.
  plan.prior =
      (std::log(1.0 - p_child) + (std::log(p_d) + std::log(1.0 - p_child))) - std::log(1.0 - p_d);
}

void plan_prune(move_plan& plan, tree_state& ts, const data_info& di, const tree_prior_info& pi,
                RNG& gen, move_workspace& ws, int j, double sigma, const fit_link& link) {
  tree& t = ts.t;
  plan.grow = false;
  plan.splittable = true;
  ws.nogs.clear();
  t.get_nogs(ws.nogs);
  const double u = gen.uniform(0.0, 1.0);
  const tree* nog = ws.nogs[static_cast<std::size_t>(std::floor(ws.nogs.size() * u))];

  // Pruning the root leaves a single leaf, which always proposes a grow.
  const double g_star = nog->p ? pi.prob_grow : 1.0;
  const double n_leaf = t.get_nbots();
  const double n_nog = t.get_nnogs();
  const int d = nog->get_depth();
  plan.nx = nog->get_nid();
  const int nxl = 2 * plan.nx, nxr = 2 * plan.nx + 1;
  const int left = ts.slots.slot_of(nxl), right = ts.slots.slot_of(nxr);
  if (left < 0) fail("[compute_ss_prune]: did not find left node in suff stat map");
  if (right < 0) fail("[compute_ss_prune]: did not find right node in suff stat map");
  plan.from = static_cast<std::uint32_t>(left);
  plan.to = static_cast<std::uint32_t>(right);
  plan.removed_ids = {nxl, nxr};
  plan.fresh_ids = {plan.nx};
  ts.slots.by_id(ws.slots_by_id);

  const double p_d = split_prob(d, pi);
  const double p_child = split_prob(d + 1, pi);
  // Reverse move: grow (probability g*) of one of the n_leaf - 1 leaves of the pruned tree;
  // forward move: prune (probability prob_prune()) of one of n_nog nogs.
  // The reverse grow would draw the removed rule, at the same node over the same rows and the
  // same partial residual, with probability q instead of the prior's r: its q / r enters.
  const node_evidence evidence(ts, {left, right}, j, link, sigma, di, pi);
  const double level_ratio = log_level_ratio(*nog, nog->rule, pi, &evidence.inf);
  plan.proposal =
      (std::log(g_star) - std::log(n_leaf - 1.0)) - (std::log(pi.prob_prune()) - std::log(n_nog)) +
      level_ratio;
  // Tree prior: a split node (p(d)) with two leaves at depth d+1 becomes a leaf (1 - p(d)).
  plan.prior =
      std::log(1.0 - p_d) - ((std::log(1.0 - p_child) + std::log(1.0 - p_child)) + std::log(p_d));
}

// The pass that takes the tree out of the residuals (in a fit) and sums the leaves'
// statistics: per slot of the current tree, or, for a grow, per slot of the proposed tree.
void sum_leaves(const move_plan& plan, tree_state& ts, const data_info& di, const pass_data& pd,
                bool in_fit, bool list_members, move_workspace& ws, grow_pass& out) {
  const std::size_t n_slots = ts.slots.nid.size() + 1;
  const bool grow = plan.grow && plan.splittable;
  ws.sums.reset(n_slots, grow && !pd.unit_x);
  const double* mu = in_fit ? ws.mu.data() : nullptr;
  // A held second pass of the previous update runs within this pass (in fit only).
  if (!grow) {
    if (in_fit)
      take_out_pass(ws.held, ts.train, mu, pd, ws.sums);
    else
      take_out_pass(ts.train, mu, pd, in_fit, ws.sums);
    return;
  }
  out.from = plan.from;
  if (list_members) {
    out.members = &ws.members;
    out.sides = &ws.sides;
  }
  with_split(plan.rule, plan.from, plan.to, ts.slots.nid.size() + 1, di, [&](const auto& split) {
    if (in_fit)
      take_out_pass(ws.held, ts.train, mu, pd, ws.sums, split, out);
    else
      take_out_pass(ts.train, mu, pd, in_fit, ws.sums, split, out);
  });
  if (!out.decided) report_undecided(ts.train, plan.from, plan.rule, di);
}

// The current tree's x r per leaf: a leaf proposed for a split is summed as its two children.
double current_xr(const move_plan& plan, const move_workspace& ws, int slot) {
  if (plan.grow && plan.splittable && slot == static_cast<int>(plan.from))
    return ws.sums.xr_of(plan.from) + ws.sums.xr_of(plan.to);
  return ws.sums.xr_of(static_cast<std::size_t>(slot));
}

// x x and x r of the new leaves (the two children of a grow, or the pruned nog): with an
// all-ones covariate the sums of x x are counts, known without summing.
void fresh_sums(const move_plan& plan, const tree_state& ts, const pass_data& pd,
                const move_workspace& ws, const grow_pass& out, double xx[2], double xr[2]) {
  if (plan.grow) {
    xx[0] = pd.unit_x ? static_cast<double>(out.counted) : ws.sums.xx_of(plan.from);
    xx[1] =
        pd.unit_x ? ts.xx[plan.from] - static_cast<double>(out.counted) : ws.sums.xx_of(plan.to);
    xr[0] = ws.sums.xr_of(plan.from);
    xr[1] = ws.sums.xr_of(plan.to);
  } else {
    xx[0] = ts.xx[plan.from] + ts.xx[plan.to];
    xr[0] = ws.sums.xr_of(plan.from) + ws.sums.xr_of(plan.to);
    xx[1] = xr[1] = 0.0;
  }
}

// The observations of the new leaves (for diagnostics).
std::vector<int> fresh_observations(const move_plan& plan, const tree_state& ts,
                                    const data_info& di, int k) {
  if (plan.grow) {
    leaf_index children = ts.train;
    split_leaf(children, plan.from, plan.to, plan.rule, di);
    return observations_in(children, k == 0 ? plan.from : plan.to);
  }
  std::vector<int> obs = observations_in(ts.train, plan.from);
  for (int i : observations_in(ts.train, plan.to)) obs.push_back(i);
  std::sort(obs.begin(), obs.end());
  return obs;
}

void set_xx(tree_state& ts, std::uint32_t slot, double value) {
  if (ts.xx.size() <= slot) ts.xx.resize(static_cast<std::size_t>(slot) + 1, 0.0);
  ts.xx[slot] = value;
}

// Independent errors: diagonal posteriors; the proposed tree reuses the current entries of every
// leaf it keeps.
struct ind_model {
  double sigma;
  double lil = 0.0, lil_star = 0.0;
  double xx[2] = {0.0, 0.0}, xr[2] = {0.0, 0.0};

  void evaluate(const move_plan& plan, tree_state& ts, int j, const data_info& di,
                const tree_prior_info& pi, const pass_data& pd, const fit_link& link,
                move_workspace& ws) {
    grow_pass out;
    sum_leaves(plan, ts, di, pd, link.in_fit, false, ws, out);
    diag_posterior& cur = ws.post_current;
    cur.clear();
    for (int slot : ws.slots_by_id) {
      cur.add_leaf(ts.slots.nid[slot], slot, ts.xx[slot], current_xr(plan, ws, slot), sigma, pi);
      if (std::isnan(cur.P.back()) || std::isnan(cur.Theta.back()))
        report_nan_inputs(observations_in(ts.train, static_cast<std::uint32_t>(slot)), j, di);
    }
    if (plan.splittable) {
      fresh_sums(plan, ts, pd, ws, out, xx, xr);
      diag_posterior& fresh = ws.post_fresh;
      fresh.clear();
      for (std::size_t k = 0; k < plan.fresh_ids.size(); ++k) {
        const std::uint32_t slot = k == 0 ? plan.from : plan.to;
        fresh.add_leaf(plan.fresh_ids[k], static_cast<int>(slot), xx[k], xr[k], sigma, pi);
        if (std::isnan(fresh.P[k]) || std::isnan(fresh.Theta[k]))
          report_nan_inputs(fresh_observations(plan, ts, di, static_cast<int>(k)), j, di);
      }
      ws.post_proposed.replace(cur, plan.removed_ids, fresh);
    }
    lil = compute_lil(cur, pi);
    if (plan.splittable) lil_star = compute_lil(ws.post_proposed, pi);
  }

  void keep(const move_plan& plan, tree_state& ts, move_workspace& /*ws*/) {
    set_xx(ts, plan.from, xx[0]);
    if (plan.grow) set_xx(ts, plan.to, xx[1]);
  }
  void draw_proposed(tree& t, RNG& gen, move_workspace& ws) {
    draw_mu(t, ws.post_proposed, gen, &ws.mu);
  }
  void draw_current(tree& t, RNG& gen, move_workspace& ws) {
    draw_mu(t, ws.post_current, gen, &ws.mu);
  }
  void after(const tree_state&, const data_info&, const fit_link&, move_workspace&) {}
};

// Compound-symmetry errors: dense posteriors, assembled from the leaves' statistics; the tree
// keeps its subject sums, and a proposal computes only its new leaves'.
struct cs_model {
  double rho, sigma;
  double lil = 0.0, lil_star = 0.0;
  double xx[2] = {0.0, 0.0}, xr[2] = {0.0, 0.0};

  // T, the sums of the partial residuals by subject, summed from the residuals (when the fit
  // keeps no subject sums of them; otherwise the current posterior's assembly makes T).
  static void subject_sums(const data_info& di, move_workspace& ws) {
    std::vector<double>& T = ws.T;
    T.assign(di.n, 0.0);
    for (int i = 0; i < di.N; ++i) T[di.subj_id[i]] += di.rp[i];
  }

  // The new leaves' subject sums: a grow's children over their observations in increasing
  // index; a pruned nog's as its children's added.
  void fresh_subjects(const move_plan& plan, const tree_state& ts, int j, const data_info& di,
                      const pass_data& pd, const grow_pass& out, move_workspace& ws) {
    if (!plan.grow) {
      join_subjects(ts.leaf_lists[plan.from], ts.leaf_lists[plan.to], ws.left_subjects);
      return;
    }
    if (ws.accumulator_subjects != di.n) {
      ws.left_sums = subject_accumulator(di.n);
      ws.right_sums = subject_accumulator(di.n);
      ws.accumulator_subjects = di.n;
    }
    if (di.subjects_sorted) {
      grouped_children_subjects(j, di, pd, out, ws);
      return;
    }
    for (std::size_t k = 0; k < out.n_members; ++k) {
      const int i = ws.members[k];
      const double x = pd.unit_x ? 1.0 : di.x_at(i, j);
      if (ws.sides[k])
        ws.left_sums.add(di.subj_id[i], x);
      else
        ws.right_sums.add(di.subj_id[i], x);
    }
    ws.left_sums.finish(ws.left_subjects);
    ws.right_sums.finish(ws.right_subjects);
  }

  // The children's subject sums when every subject's observations are consecutive: the
  // split leaf's observations come subject by subject, so each child's sum for a subject runs
  // in a register and is written out when the subject ends; nothing branches on which child an
  // observation goes to. The sums are those of running sums in increasing index (an observation
  // of the other child adds 0).
  static void grouped_children_subjects(int j, const data_info& di, const pass_data& pd,
                                        const grow_pass& out, move_workspace& ws) {
    const std::size_t n_members = out.n_members;
    std::vector<int>& subjects = ws.member_subjects;
    std::vector<double>& left = ws.member_left;
    std::vector<double>& right = ws.member_right;
    std::vector<int>& n_left = ws.member_n_left;
    std::vector<int>& n_right = ws.member_n_right;
    subjects.resize(n_members);
    left.resize(n_members);
    right.resize(n_members);
    n_left.resize(n_members);
    n_right.resize(n_members);
    std::size_t groups = 0;
    int previous = -1, count_left = 0, count_right = 0;
    double sum_left = 0.0, sum_right = 0.0;
    for (std::size_t k = 0; k < n_members; ++k) {
      const int i = ws.members[k];
      const int s = di.subj_id[i];
      const double x = pd.unit_x ? 1.0 : di.x_at(i, j);
      const bool to_left = ws.sides[k] != 0;
      const bool same = s == previous;
      groups += !same;
      previous = s;
      // This subject's sums so far, rewritten at each of its observations.
      sum_left = (same ? sum_left : 0.0) + (to_left ? x : 0.0);
      sum_right = (same ? sum_right : 0.0) + (to_left ? 0.0 : x);
      count_left = (same ? count_left : 0) + to_left;
      count_right = (same ? count_right : 0) + !to_left;
      subjects[groups - 1] = s;
      left[groups - 1] = sum_left;
      right[groups - 1] = sum_right;
      n_left[groups - 1] = count_left;
      n_right[groups - 1] = count_right;
    }
    leaf_subjects& l = ws.left_subjects;
    leaf_subjects& r = ws.right_subjects;
    l.subject.clear();
    l.S.clear();
    r.subject.clear();
    r.S.clear();
    for (std::size_t g = 0; g < groups; ++g) {
      if (n_left[g] > 0) {
        l.subject.push_back(subjects[g]);
        l.S.push_back(left[g]);
      }
      if (n_right[g] > 0) {
        r.subject.push_back(subjects[g]);
        r.S.push_back(right[g]);
      }
    }
  }

  void evaluate(const move_plan& plan, tree_state& ts, int j, const data_info& di,
                const tree_prior_info& pi, const pass_data& pd, const fit_link& link,
                move_workspace& ws) {
    ws.weights.update(rho, sigma, di);
    grow_pass out;
    sum_leaves(plan, ts, di, pd, link.in_fit, true, ws, out);
    ws.B.assign(ts.slots.nid.size() + 1, 0.0);
    ws.ids.clear();
    for (int slot : ws.slots_by_id) {
      ws.B[slot] = current_xr(plan, ws, slot);
      ws.ids.push_back(ts.slots.nid[slot]);
    }
    cs_inputs in{&ts.xx, &ws.B, &ts.subjects, &ws.T, &ws.weights};
    if (link.in_fit && link.subject_residual) {
      // The residuals' subject sums plus this tree's contribution to them.
      in.R = link.subject_residual;
      in.mu = ws.mu.data();
      in.T_out = &ws.T;
    } else {
      subject_sums(di, ws);
    }
    in.theta_factor = &ws.theta_factor;
    in.lists = &ts.leaf_lists;
    assemble_cs(ws.ids, ws.slots_by_id, in, pi, ws.dense_current);
    lil = compute_lil(ws.dense_current.P, ws.dense_current.Theta, pi);
    if (!plan.splittable) return;

    fresh_subjects(plan, ts, j, di, pd, out, ws);
    fresh_sums(plan, ts, pd, ws, out, xx, xr);
    ws.fresh.clear();
    ws.fresh.push_back(fresh_leaf{plan.fresh_ids[0], static_cast<int>(plan.from), xx[0], xr[0],
                                  &ws.left_subjects});
    if (plan.grow)
      ws.fresh.push_back(fresh_leaf{plan.fresh_ids[1], static_cast<int>(plan.to), xx[1], xr[1],
                                    &ws.right_subjects});
    assemble_cs_replaced(ws.dense_current, in, plan.removed_ids, ws.fresh, pi, ws.dense_proposed);
    lil_star = compute_lil(ws.dense_proposed.P, ws.dense_proposed.Theta, pi);
  }

  void keep(const move_plan& plan, tree_state& ts, move_workspace& ws) {
    set_xx(ts, plan.from, xx[0]);
    if (plan.grow) set_xx(ts, plan.to, xx[1]);
    std::vector<const leaf_subjects*> fresh = {&ws.left_subjects};
    std::vector<int> fresh_slots = {static_cast<int>(plan.from)};
    std::vector<int> removed = {static_cast<int>(plan.from)};
    if (plan.grow) {
      fresh.push_back(&ws.right_subjects);
      fresh_slots.push_back(static_cast<int>(plan.to));
    } else {
      removed.push_back(static_cast<int>(plan.to));
    }
    const int n_subjects = static_cast<int>(ts.subjects.start.size()) - 1;
    ws.entries_next.replace(ts.subjects, removed, fresh, fresh_slots, n_subjects);
    // Copied rather than swapped: the workspace serves trees of every size, and a swap would
    // hand each tree's buffers to the next, which then reallocates (and, buffers of this size
    // being returned to the system and taken back, faults their pages in) on most accepted moves.
    ts.subjects = ws.entries_next;
    std::vector<leaf_subjects>& lists = ts.leaf_lists;
    const std::size_t top = plan.grow ? plan.to : plan.from;
    if (lists.size() <= top) lists.resize(top + 1);
    lists[plan.from] = ws.left_subjects;
    if (plan.grow) {
      lists[plan.to] = ws.right_subjects;
    } else {
      lists[plan.to].subject.clear();
      lists[plan.to].S.clear();
    }
  }
  void draw_proposed(tree& t, RNG& gen, move_workspace& ws) {
    draw_mu(t, ws.dense_proposed, gen, &ws.mu);
  }
  void draw_current(tree& t, RNG& gen, move_workspace& ws) {
    draw_mu(t, ws.dense_current, gen, &ws.mu);
  }
  // The residuals' subject sums after the new tree is put back.
  void after(const tree_state& ts, const data_info& /*di*/, const fit_link& link,
             move_workspace& ws) {
    if (!link.in_fit || !link.subject_residual) return;
    subtract_tree(ts.subjects, ws.T, ws.mu.data(), link.subject_residual);
  }
};

void count_rule(const move_plan& plan, tree_state& ts, const data_info& di, tree_prior_info& pi) {
  if (plan.grow) {
    const rule_t& rule = plan.rule;
    if (rule.is_aa) {
      if (rule.is_cat)
        fail("[grow_tree_ind]: after accepting a GROW move, we cannot resolve rule type!");
      ++pi.var_count->at(rule.v_aa);
    } else if (rule.is_cat) {
      ++pi.var_count->at(di.R_cont + rule.v_cat);
    }
    return;
  }
  const rule_t& rule = ts.t.get_ptr(plan.nx)->rule;
  if (rule.is_aa) {
    if (rule.is_cat) {
      print_line("[prune tree]: accepted a prune at nog node ", plan.nx,
                 " but unable to figure out its rule type");
      ts.t.print(true);
      fail("Cannot resolve rule type!");
    }
    --pi.var_count->at(rule.v_aa);
  } else if (rule.is_cat) {
    --pi.var_count->at(di.R_cont + rule.v_cat);
  }
}

// The accepted shape: slots, testing leaf indices and the tree itself. (The training
// observations move to their new slots in the pass that puts the tree back.)
void change_shape(const move_plan& plan, tree_state& ts, const data_info& di_test) {
  if (plan.grow) {
    ts.slots.take(static_cast<int>(plan.from), 2 * plan.nx);
    ts.slots.take(static_cast<int>(plan.to), 2 * plan.nx + 1);
    // The testing indices play no part in the decision, so they are only split now.
    if (di_test.N > 0) split_leaf(ts.test, plan.from, plan.to, plan.rule, di_test);
    ts.t.birth(plan.nx, plan.rule);
  } else {
    ts.slots.take(static_cast<int>(plan.from), plan.nx);
    ts.slots.release(static_cast<int>(plan.to));
    if (di_test.N > 0) {
      join_leaves(ts.test, plan.from, plan.to);
      ts.test.fit_slots(ts.slots.nid.size());
    }
    ts.t.death(plan.nx);
  }
}

// The tree's new contribution back into the residuals (in a fit), moving the training
// observations to their slots in the new tree after an accepted move.
void put_back(const move_plan& plan, bool accepted, tree_state& ts, const data_info& di,
              const pass_data& pd, const fit_link& link, move_workspace& ws) {
  // The shape has changed already (change_shape): the slots in use are those of the new tree.
  if (!link.in_fit) {
    if (accepted && plan.grow) split_leaf(ts.train, plan.from, plan.to, plan.rule, di);
    if (accepted && !plan.grow) join_leaves(ts.train, plan.from, plan.to);
  } else if (!accepted && link.hold_put_back && !link.subject_residual) {
    // Held for the next update's first pass (the tree is unchanged, so is its index); the
    // leaf values move to the held pass, and the workspace's are refilled by the next update.
    finish_put_back(ws.held);
    ws.held.index = &ts.train;
    ws.held.mu.swap(ws.mu);
    ws.held.d = pd;
    ws.held.beta = link.beta;
  } else if (!accepted) {
    put_back_pass(ts.train, ws.mu.data(), pd, link.beta);
  } else if (plan.grow) {
    ts.train.hold_slots(ts.slots.nid.size());
    with_split(plan.rule, plan.from, plan.to, ts.slots.nid.size() + 1, di, [&](const auto& split) {
      put_back_pass(ts.train, ws.mu.data(), pd, link.beta, split);
    });
  } else {
    put_back_pass(ts.train, ws.mu.data(), pd, link.beta, join_split{plan.from, plan.to});
  }
  if (accepted && !plan.grow) ts.train.fit_slots(ts.slots.nid.size());
}

template <typename Model>
void run_move(bool grow, tree_state& ts, int& accept, int j, Model& model,
              const data_info& di_train, const data_info& di_test, tree_prior_info& tree_pi,
              RNG& gen, move_workspace& ws, const fit_link& link) {
  move_plan plan;
  // The informed level proposal reads the residuals before the pass: a held pass runs first.
  if (link.in_fit && tree_pi.level_random_weight < 1.0 && di_train.R_cat > 0)
    finish_put_back(ws.held);
  if (grow)
    plan_grow(plan, ts, di_train, tree_pi, gen, ws, j, model.sigma, link);
  else
    plan_prune(plan, ts, di_train, tree_pi, gen, ws, j, model.sigma, link);
  if (link.in_fit) leaf_values_by_slot(ts, ws.mu);
  const pass_data pd = pass_data_of(di_train, j, link.unit_x);
  model.evaluate(plan, ts, j, di_train, tree_pi, pd, link, ws);

  double log_ratio = -INFINITY;
  if (plan.splittable) log_ratio = plan.proposal + ((model.lil_star - model.lil) + plan.prior);
  const double a = gen.log_uniform();
  const bool accepted = plan.splittable && a <= log_ratio;
  if (accepted) {
    count_rule(plan, ts, di_train, tree_pi);
    model.keep(plan, ts, ws);
    change_shape(plan, ts, di_test);
    model.draw_proposed(ts.t, gen, ws);
    accept = 1;
  } else {
    model.draw_current(ts.t, gen, ws);
    accept = 0;
  }
  put_back(plan, accepted, ts, di_train, pd, link, ws);
  model.after(ts, di_train, link, ws);
}

}  // namespace

namespace {

// Grow or prune with probabilities prob_grow and prob_prune(), then change and swap: one uniform
// chooses among them in that order. With change and swap off the update draws exactly as grow
// and prune alone always have (a grow when u < prob_grow, else a prune).
template <typename Model>
void update_tree(tree_state& ts, int& accept, int j, Model& model, bool cs, double rho,
                 double sigma, const data_info& di_train, const data_info& di_test,
                 tree_prior_info& tree_pi, RNG& gen, move_workspace& ws, const fit_link& link) {
  accept = 0;
  const double g = ts.t.get_treesize() == 1 ? 1.0 : tree_pi.prob_grow;
  // Drawn even when a grow is certain, so that every update starts with the same draw.
  const double u = gen.uniform(0.0, 1.0);
  const bool reshaping = tree_pi.prob_change > 0.0 || tree_pi.prob_swap > 0.0;
  if (g > u || !reshaping || u < tree_pi.prob_grow + tree_pi.prob_prune()) {
    run_move(g > u, ts, accept, j, model, di_train, di_test, tree_pi, gen, ws, link);
    return;
  }
  const bool change = u < tree_pi.prob_grow + tree_pi.prob_prune() + tree_pi.prob_change;
  reshape_move(change, ts, accept, j, cs, rho, sigma, di_train, di_test, tree_pi, gen, ws, link);
}

}  // namespace

void update_tree_ind(tree_state& ts, int& accept, int j, double sigma, const data_info& di_train,
                     const data_info& di_test, tree_prior_info& tree_pi, RNG& gen,
                     move_workspace& ws, const fit_link& link) {
  ind_model model{sigma};
  update_tree(ts, accept, j, model, false, 0.0, sigma, di_train, di_test, tree_pi, gen, ws, link);
}

void grow_tree_ind(tree_state& ts, int& accept, int j, double sigma, const data_info& di_train,
                   const data_info& di_test, tree_prior_info& tree_pi, RNG& gen, move_workspace& ws,
                   const fit_link& link) {
  ind_model model{sigma};
  run_move(true, ts, accept, j, model, di_train, di_test, tree_pi, gen, ws, link);
}

void prune_tree_ind(tree_state& ts, int& accept, int j, double sigma, const data_info& di_train,
                    const data_info& di_test, tree_prior_info& tree_pi, RNG& gen,
                    move_workspace& ws, const fit_link& link) {
  ind_model model{sigma};
  run_move(false, ts, accept, j, model, di_train, di_test, tree_pi, gen, ws, link);
}

void update_tree_cs(tree_state& ts, int& accept, int j, double rho, double sigma,
                    const data_info& di_train, const data_info& di_test, tree_prior_info& tree_pi,
                    RNG& gen, move_workspace& ws, const fit_link& link) {
  cs_model model{rho, sigma};
  update_tree(ts, accept, j, model, true, rho, sigma, di_train, di_test, tree_pi, gen, ws, link);
}

void grow_tree_cs(tree_state& ts, int& accept, int j, double rho, double sigma,
                  const data_info& di_train, const data_info& di_test, tree_prior_info& tree_pi,
                  RNG& gen, move_workspace& ws, const fit_link& link) {
  cs_model model{rho, sigma};
  run_move(true, ts, accept, j, model, di_train, di_test, tree_pi, gen, ws, link);
}

void prune_tree_cs(tree_state& ts, int& accept, int j, double rho, double sigma,
                   const data_info& di_train, const data_info& di_test, tree_prior_info& tree_pi,
                   RNG& gen, move_workspace& ws, const fit_link& link) {
  cs_model model{rho, sigma};
  run_move(false, ts, accept, j, model, di_train, di_test, tree_pi, gen, ws, link);
}

}  // namespace quorle
