// Change and swap, the two moves that keep a tree's shape and change its rules. A change redraws
// the rule of one interior node from the rule proposal (given its ancestors, which it keeps), a
// swap exchanges the rules of an interior node and its interior parent. Both reroute every
// observation below the node they touch, so they are evaluated on a whole copy of the tree (routed
// afresh) rather than by the slot bookkeeping of grow and prune; they are proposed less often than
// those.
//
// The tree prior is the depth prior over shapes times, for every interior node, the probability
// r(rule | ancestors) with which the rule proposal draws that node's rule given the rules above
// it (the grow and prune ratios hold no rule terms because the grown rule's r cancels against
// its proposal). The shape is the same on both sides of these moves, so the depth prior cancels,
// and the ratio of tree priors is the product of r over the touched node's subtree, new over
// old: a descendant's rule keeps its value but its range of admissible cutpoints or levels may
// change with the ancestors' rules, and with it its r (or r drops to 0, and the move is
// rejected).
//
// Change at interior node k (one of n_int, chosen uniformly), new rule drawn with r'(k):
//   log alpha = [lil(T') - lil(T)]                          integrated likelihoods
//             + sum_{k' below k} [log r'(k') - log r(k')]    descendants' rule priors
//             + [log r'(k) - log r(k)]                       k's own rule prior ...
//             + [log r(k) - log r'(k)]                       ... cancelled by the proposal ratio
//             + [log n_int - log n_int]                      node choice, same shape both ways
// so only the descendants' terms are computed. Swap of interior node c with its parent a (c one
// of the n_c interior nodes below the root, a number the swap does not change; the swap is its
// own reverse):
//   log alpha = [lil(T') - lil(T)] + sum_{k in subtree of a} [log r'(k) - log r(k)].
// Both are rejected, without looking at the data's fit, when a leaf below the touched node holds
// no training observation either before or after the move: the condition is symmetric in the
// two trees, so the restricted kernel still satisfies detailed balance.
//
// Random numbers, after the uniform that chose the move: the uniform that picks the node, (for a
// change) the draws of the rule proposal, the log-uniform of the acceptance test, then one
// standard normal per leaf (the leaves are redrawn whether or not the move is accepted).

#include "tree_reshape.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "diagnostics.h"
#include "leaf_posterior.h"
#include "rule_proposal.h"
#include "tree_passes.h"

namespace quorle {

namespace {

// Sum of log r over the interior nodes of the subtree at `top` (itself included unless
// `skip_top`).
double log_rules_below(const tree& top, bool skip_top, const data_info& di,
                       const tree_prior_info& pi) {
  double sum = 0.0;
  std::vector<const tree*> stack = {&top};
  while (!stack.empty()) {
    const tree* n = stack.back();
    stack.pop_back();
    if (n->is_leaf()) continue;
    if (!(skip_top && n == &top)) sum += log_rule_prob(*n, n->rule, di, pi);
    stack.push_back(n->l);
    stack.push_back(n->r);
  }
  return sum;
}

bool in_subtree(int id, int top) {
  while (id > top) id /= 2;
  return id == top;
}

// Whether some leaf in the subtree at node id `top` holds no training observation.
bool empty_leaf_below(const tree_state& ts, int top) {
  std::vector<int> counts(ts.slots.nid.size(), 0);
  ts.train.with_data([&](const auto& slot) {
    for (std::size_t i = 0; i < ts.train.size(); ++i) ++counts[slot.get(i)];
  });
  for (std::size_t k = 0; k < ts.slots.nid.size(); ++k)
    if (ts.slots.nid[k] != 0 && counts[k] == 0 && in_subtree(ts.slots.nid[k], top)) return true;
  return false;
}

int rule_column(const rule_t& rule, const data_info& di) {
  return rule.is_aa ? rule.v_aa : di.R_cont + rule.v_cat;
}

// Per slot of `ts`, x r over the partial residual in rp (which the pass only reads).
void sum_xr(const tree_state& ts, const pass_data& pd, slot_sums& sums) {
  sums.reset(ts.slots.nid.size() + 1, false);
  take_out_pass(ts.train, nullptr, pd, false, sums);
}

// A tree's leaf posterior and integrated likelihood for the reshaping moves: the diagonal
// posterior (independent errors) or the dense one (compound symmetry), built from scratch.
struct reshape_posterior {
  diag_posterior diag;
  dense_posterior dense;
  double lil = 0.0;
};

void reshape_evaluate(const tree_state& ts, const slot_sums& sums, bool cs, double rho,
                      double sigma, const std::vector<double>& T, const data_info& di,
                      const tree_prior_info& pi, move_workspace& ws, reshape_posterior& out) {
  std::vector<int> by_id;
  ts.slots.by_id(by_id);
  if (!cs) {
    out.diag.clear();
    for (int slot : by_id)
      out.diag.add_leaf(ts.slots.nid[slot], slot, ts.xx[slot], sums.xr_of(slot), sigma, pi);
    out.lil = compute_lil(out.diag, pi);
    return;
  }
  ws.weights.update(rho, sigma, di);
  std::vector<double> B(ts.slots.nid.size() + 1, 0.0);
  std::vector<int> ids;
  for (int slot : by_id) {
    B[slot] = sums.xr_of(slot);
    ids.push_back(ts.slots.nid[slot]);
  }
  cs_inputs in{&ts.xx, &B, &ts.subjects, &T, &ws.weights};
  in.lists = &ts.leaf_lists;
  assemble_cs(ids, by_id, in, pi, out.dense);
  out.lil = compute_lil(out.dense.P, out.dense.Theta, pi);
}

// One change (`change`) or swap proposal, evaluated and decided; the leaf values are redrawn
// and, in a fit, the tree's contribution taken out of and put back into the residuals.
}  // namespace

void reshape_move(bool change, tree_state& ts, int& accept, int j, bool cs, double rho,
                  double sigma, const data_info& di_train, const data_info& di_test,
                  tree_prior_info& pi, RNG& gen, move_workspace& ws, const fit_link& link) {
  accept = 0;
  finish_put_back(ws.held);  // these moves read the residuals in passes of their own
  // The proposal, drawn before the data are read.
  std::vector<tree*> nodes, candidates;
  ts.t.get_nodes(nodes);
  for (tree* n : nodes)
    if (!n->is_leaf() && (change || n->p)) candidates.push_back(n);
  const double u = gen.uniform(0.0, 1.0);
  tree_state next;
  bool possible = !candidates.empty();
  double log_prior = 0.0;
  int top = 1, nid = 1;
  rule_t old_rule, new_rule;
  if (possible) {
    const tree* chosen = candidates[static_cast<std::size_t>(std::floor(candidates.size() * u))];
    nid = chosen->get_nid();
    next.t = ts.t;
    tree* k = next.t.get_ptr(nid);
    old_rule = k->rule;
    if (change) {
      draw_rule(new_rule, next.t, nid, di_train, pi, gen);
      k->rule = new_rule;
      top = nid;
      log_prior = log_rules_below(*k, true, di_train, pi) -
                  log_rules_below(*ts.t.get_ptr(nid), true, di_train, pi);
    } else {
      top = nid / 2;
      std::swap(k->rule, k->p->rule);
      log_prior = log_rules_below(*k->p, false, di_train, pi) -
                  log_rules_below(*ts.t.get_ptr(top), false, di_train, pi);
    }
    possible = std::isfinite(log_prior);
  }

  if (link.in_fit) leaf_values_by_slot(ts, ws.mu);
  const pass_data pd = pass_data_of(di_train, j, link.unit_x);
  ws.sums.reset(ts.slots.nid.size() + 1, false);
  take_out_pass(ts.train, link.in_fit ? ws.mu.data() : nullptr, pd, link.in_fit, ws.sums);
  std::vector<double> T;
  if (cs) {
    T.assign(di_train.n, 0.0);
    for (int i = 0; i < di_train.N; ++i) T[di_train.subj_id[i]] += di_train.rp[i];
  }
  reshape_posterior current, proposed;
  reshape_evaluate(ts, ws.sums, cs, rho, sigma, T, di_train, pi, ws, current);
  double log_ratio = -INFINITY;
  if (possible) {
    plant_tree(next, j, di_train, di_test, link.unit_x, cs);
    if (!empty_leaf_below(ts, top) && !empty_leaf_below(next, top)) {
      slot_sums next_sums;
      sum_xr(next, pd, next_sums);
      reshape_evaluate(next, next_sums, cs, rho, sigma, T, di_train, pi, ws, proposed);
      log_ratio = (proposed.lil - current.lil) + log_prior;
    }
  }
  const double a = gen.log_uniform();
  const bool accepted = possible && a <= log_ratio;
  if (accepted) {
    if (change) {
      --pi.var_count->at(rule_column(old_rule, di_train));
      ++pi.var_count->at(rule_column(new_rule, di_train));
    }
    ts = std::move(next);
    accept = 1;
  }
  const reshape_posterior& post = accepted ? proposed : current;
  ws.mu.assign(ts.slots.nid.size() + 1, 0.0);
  if (cs)
    draw_mu(ts.t, post.dense, gen, &ws.mu);
  else
    draw_mu(ts.t, post.diag, gen, &ws.mu);
  if (!link.in_fit) return;
  put_back_pass(ts.train, ws.mu.data(), pd, link.beta);
  if (cs && link.subject_residual)
    subtract_tree(ts.subjects, T, ws.mu.data(), link.subject_residual);
}

}  // namespace quorle
