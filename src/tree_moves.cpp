// Grow and prune moves. A move is one transaction: before the acceptance test only local
// objects change; after it either the tree's shape, both maps and the split counts all change,
// or none of them does. The leaf values are redrawn in both cases.
//
// Random numbers are consumed in this order per update: the uniform that chooses grow or prune,
// the uniform that picks the leaf or nog, (for a grow) the draws of the rule proposal, the
// log-uniform of the acceptance test, then one standard normal per leaf of the resulting tree.
#include "tree_moves.h"

#include <cmath>
#include <sstream>
#include <vector>

#include "diagnostics.h"
#include "leaf_posterior.h"
#include "rule_proposal.h"

namespace quorle {

double split_prob(int d, const tree_prior_info& tree_pi) {
  if (d >= max_tree_depth) return 0.0;
  return tree_pi.alpha / std::pow(1.0 + d, tree_pi.beta);
}

namespace {

// The canonical-form leaf posterior of a tree given its training map: the only thing in which
// the two error models differ.
struct leaf_posterior {
  arma::mat P;
  arma::vec Theta;
  leaf_position_map leaf_map;
};

struct ind_errors {
  double sigma;
  void operator()(leaf_posterior& post, int j, const suff_stat_map& map, const data_info& di,
                  const tree_prior_info& tree_pi) const {
    compute_p_theta_ind(j, post.P, post.Theta, post.leaf_map, map, sigma, di, tree_pi);
  }
};

struct cs_errors {
  double rho;
  double sigma;
  void operator()(leaf_posterior& post, int j, const suff_stat_map& map, const data_info& di,
                  const tree_prior_info& tree_pi) const {
    compute_p_theta_cs(j, post.P, post.Theta, post.leaf_map, map, rho, sigma, di, tree_pi);
  }
};

std::string map_keys(const char* label, const suff_stat_map& map) {
  std::ostringstream line;
  line << label;
  for (const auto& entry : map) line << " " << entry.first;
  return line.str();
}

// After an accepted grow of leaf nx: the children's lists replace the parent's list.
void accept_grow_map(suff_stat_map& map, const suff_stat_map& proposed, int nx,
                     const char* data_name) {
  auto left = proposed.find(2 * nx);
  auto right = proposed.find(2 * nx + 1);
  if (left == proposed.end() || right == proposed.end()) {
    print_line("[grow_tree_ind]: sufficient stat map for ", data_name,
               " data not updated correctly in grow move!");
    print_line("  left child id = ", 2 * nx, " right child id ", 2 * nx + 1);
    print_line(map_keys("  available ids in map:", proposed));
    fail("missing id for either left or right child in the proposed suff_stat_map!");
  }
  map.insert(*left);
  map.insert(*right);
  map.erase(nx);
}

// After an accepted prune of nog np: its merged list replaces the children's lists.
void accept_prune_map(suff_stat_map& map, const suff_stat_map& proposed, int nxl, int nxr, int np,
                      const char* data_name) {
  auto merged = proposed.find(np);
  if (merged == proposed.end()) {
    print_line("[prune_tree]: did not find id of new leaf nod in keys of ", data_name,
               " sufficient stat map");
    print_line("  id of new leaf: ", np);
    print_line(map_keys("  ids in map:", proposed));
    return;
  }
  map.erase(nxl);
  map.erase(nxr);
  map.insert(*merged);
}

template <typename Errors>
void grow_tree(tree& t, int& accept, int j, const Errors& errors, suff_stat_map& train_map,
               suff_stat_map& test_map, const data_info& di_train, const data_info& di_test,
               tree_prior_info& tree_pi, RNG& gen) {
  std::vector<int> leaf_ids;
  leaf_ids.reserve(train_map.size());
  for (const auto& entry : train_map) leaf_ids.push_back(entry.first);
  const double u = gen.uniform(0.0, 1.0);
  const int nx = leaf_ids[static_cast<std::size_t>(std::floor(leaf_ids.size() * u))];
  const tree* leaf = t.get_ptr(nx);
  if (!leaf) fail("[grow_tree_ind]: leaf id of the training map is not in the tree!");

  // Proposal terms, on the current tree. The grown tree has one nog more unless the leaf's
  // parent was a nog (then the parent stops being one and the leaf becomes one).
  const double n_leaf = t.get_nbots();
  const double n_nog_star = t.get_nnogs() + ((!leaf->p || !leaf->p->is_nog()) ? 1 : 0);
  const double g = leaf->p ? tree_pi.prob_grow : 1.0;
  const int d = leaf->get_depth();

  rule_t rule;
  draw_rule(rule, t, nx, di_train, tree_pi, gen);

  // A leaf at the deepest admissible level has split probability 0: the proposal is rejected
  // without building the children, whose ids would not fit.
  const bool splittable = d < max_tree_depth;
  suff_stat_map train_proposed, test_proposed;
  if (splittable) {
    compute_suff_stat_grow(train_map, train_proposed, nx, rule, di_train);
    if (di_test.N > 0) compute_suff_stat_grow(test_map, test_proposed, nx, rule, di_test);
  }

  leaf_posterior current, proposed;
  errors(current, j, train_map, di_train, tree_pi);
  if (splittable) errors(proposed, j, train_proposed, di_train, tree_pi);
  const double lil = compute_lil(current.P, current.Theta, tree_pi);

  double log_ratio = -INFINITY;
  if (splittable) {
    const double lil_star = compute_lil(proposed.P, proposed.Theta, tree_pi);
    const double p_d = split_prob(d, tree_pi);
    const double p_child = split_prob(d + 1, tree_pi);
    // Reverse move: prune (probability 1 - prob_grow, as the grown tree has several nodes) of
    // one of n_nog* nogs; forward move: grow (probability g) of one of n_leaf leaves.
    const double proposal =
        (std::log(1.0 - tree_pi.prob_grow) - std::log(n_nog_star)) - (std::log(g) - std::log(n_leaf));
    // Tree prior: the leaf (1 - p(d)) becomes a split node (p(d)) with two leaves at depth d+1.
    const double prior = (std::log(1.0 - p_child) + (std::log(p_d) + std::log(1.0 - p_child))) -
                         std::log(1.0 - p_d);
    log_ratio = proposal + ((lil_star - lil) + prior);
  }

  const double a = gen.log_uniform();
  if (splittable && a <= log_ratio) {
    if (rule.is_aa) {
      if (rule.is_cat) fail("[grow_tree_ind]: after accepting a GROW move, we cannot resolve rule type!");
      ++tree_pi.var_count->at(rule.v_aa);
    } else if (rule.is_cat) {
      ++tree_pi.var_count->at(di_train.R_cont + rule.v_cat);
    }
    accept_grow_map(train_map, train_proposed, nx, "training");
    if (di_test.N > 0) accept_grow_map(test_map, test_proposed, nx, "testing");
    t.birth(nx, rule);
    draw_mu(t, proposed.P, proposed.Theta, proposed.leaf_map, gen);
    accept = 1;
  } else {
    draw_mu(t, current.P, current.Theta, current.leaf_map, gen);
    accept = 0;
  }
}

template <typename Errors>
void prune_tree(tree& t, int& accept, int j, const Errors& errors, suff_stat_map& train_map,
                suff_stat_map& test_map, const data_info& di_train, const data_info& di_test,
                tree_prior_info& tree_pi, RNG& gen) {
  std::vector<tree*> nogs;
  t.get_nogs(nogs);
  const double u = gen.uniform(0.0, 1.0);
  tree* nog = nogs[static_cast<std::size_t>(std::floor(nogs.size() * u))];

  // Pruning the root leaves a single leaf, which always proposes a grow.
  const double g_star = nog->p ? tree_pi.prob_grow : 1.0;
  const double n_leaf = t.get_nbots();
  const double n_nog = t.get_nnogs();
  const int d = nog->get_depth();
  const int np = nog->get_nid();
  const int nxl = 2 * np;
  const int nxr = 2 * np + 1;

  suff_stat_map train_proposed, test_proposed;
  compute_suff_stat_prune(train_map, train_proposed, nxl, nxr, np);
  if (di_test.N > 0) compute_suff_stat_prune(test_map, test_proposed, nxl, nxr, np);

  leaf_posterior current, proposed;
  errors(current, j, train_map, di_train, tree_pi);
  errors(proposed, j, train_proposed, di_train, tree_pi);
  const double lil = compute_lil(current.P, current.Theta, tree_pi);
  const double lil_star = compute_lil(proposed.P, proposed.Theta, tree_pi);

  const double p_d = split_prob(d, tree_pi);
  const double p_child = split_prob(d + 1, tree_pi);
  // Reverse move: grow (probability g*) of one of the n_leaf - 1 leaves of the pruned tree;
  // forward move: prune (probability 1 - prob_grow) of one of n_nog nogs.
  const double proposal = (std::log(g_star) - std::log(n_leaf - 1.0)) -
                          (std::log(1.0 - tree_pi.prob_grow) - std::log(n_nog));
  // Tree prior: a split node (p(d)) with two leaves at depth d+1 becomes a leaf (1 - p(d)).
  const double prior = std::log(1.0 - p_d) -
                       ((std::log(1.0 - p_child) + std::log(1.0 - p_child)) + std::log(p_d));
  const double log_ratio = proposal + ((lil_star - lil) + prior);

  const double a = gen.log_uniform();
  if (a <= log_ratio) {
    const rule_t& rule = nog->rule;
    if (rule.is_aa) {
      if (rule.is_cat) {
        print_line("[prune tree]: accepted a prune at nog node ", np,
                   " but unable to figure out its rule type");
        t.print(true);
        fail("Cannot resolve rule type!");
      }
      --tree_pi.var_count->at(rule.v_aa);
    } else if (rule.is_cat) {
      --tree_pi.var_count->at(di_train.R_cont + rule.v_cat);
    }
    accept_prune_map(train_map, train_proposed, nxl, nxr, np, "training");
    if (di_test.N > 0) accept_prune_map(test_map, test_proposed, nxl, nxr, np, "testing");
    t.death(np);
    draw_mu(t, proposed.P, proposed.Theta, proposed.leaf_map, gen);
    accept = 1;
  } else {
    draw_mu(t, current.P, current.Theta, current.leaf_map, gen);
    accept = 0;
  }
}

template <typename Errors>
void update_tree(tree& t, int& accept, int j, const Errors& errors, suff_stat_map& train_map,
                 suff_stat_map& test_map, const data_info& di_train, const data_info& di_test,
                 tree_prior_info& tree_pi, RNG& gen) {
  accept = 0;
  const double g = t.get_treesize() == 1 ? 1.0 : tree_pi.prob_grow;
  // Drawn even when a grow is certain, so that every update starts with the same draw.
  const double u = gen.uniform(0.0, 1.0);
  if (g > u) {
    grow_tree(t, accept, j, errors, train_map, test_map, di_train, di_test, tree_pi, gen);
  } else {
    prune_tree(t, accept, j, errors, train_map, test_map, di_train, di_test, tree_pi, gen);
  }
}

}  // namespace

void update_tree_ind(tree& t, int& accept, int j, double sigma, suff_stat_map& train_map,
                     suff_stat_map& test_map, const data_info& di_train,
                     const data_info& di_test, tree_prior_info& tree_pi, RNG& gen) {
  update_tree(t, accept, j, ind_errors{sigma}, train_map, test_map, di_train, di_test, tree_pi, gen);
}

void grow_tree_ind(tree& t, int& accept, int j, double sigma, suff_stat_map& train_map,
                   suff_stat_map& test_map, const data_info& di_train, const data_info& di_test,
                   tree_prior_info& tree_pi, RNG& gen) {
  grow_tree(t, accept, j, ind_errors{sigma}, train_map, test_map, di_train, di_test, tree_pi, gen);
}

void prune_tree_ind(tree& t, int& accept, int j, double sigma, suff_stat_map& train_map,
                    suff_stat_map& test_map, const data_info& di_train,
                    const data_info& di_test, tree_prior_info& tree_pi, RNG& gen) {
  prune_tree(t, accept, j, ind_errors{sigma}, train_map, test_map, di_train, di_test, tree_pi, gen);
}

void update_tree_cs(tree& t, int& accept, int j, double rho, double sigma,
                    suff_stat_map& train_map, suff_stat_map& test_map, const data_info& di_train,
                    const data_info& di_test, tree_prior_info& tree_pi, RNG& gen) {
  update_tree(t, accept, j, cs_errors{rho, sigma}, train_map, test_map, di_train, di_test, tree_pi,
              gen);
}

void grow_tree_cs(tree& t, int& accept, int j, double rho, double sigma, suff_stat_map& train_map,
                  suff_stat_map& test_map, const data_info& di_train, const data_info& di_test,
                  tree_prior_info& tree_pi, RNG& gen) {
  grow_tree(t, accept, j, cs_errors{rho, sigma}, train_map, test_map, di_train, di_test, tree_pi,
            gen);
}

void prune_tree_cs(tree& t, int& accept, int j, double rho, double sigma,
                   suff_stat_map& train_map, suff_stat_map& test_map, const data_info& di_train,
                   const data_info& di_test, tree_prior_info& tree_pi, RNG& gen) {
  prune_tree(t, accept, j, cs_errors{rho, sigma}, train_map, test_map, di_train, di_test, tree_pi,
             gen);
}

}  // namespace quorle
