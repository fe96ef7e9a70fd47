// Grow and prune moves. A move is one transaction: before the acceptance test only local
// objects change; after it either the tree's shape, both maps and the split counts all change,
// or none of them does. The leaf values are redrawn in both cases.
//
// Random numbers are consumed in this order per update: the uniform that chooses grow or prune,
// the uniform that picks the leaf or nog, (for a grow) the draws of the rule proposal, the
// log-uniform of the acceptance test, then one standard normal per leaf of the resulting tree.
//
// A proposal never copies a map or routes the whole data set: a grow splits the chosen leaf's
// observation list, a prune joins two lists, and the proposed tree's posterior reuses the
// current one wherever the leaves are unchanged.
#include "tree_moves.h"

#include <cmath>
#include <iterator>
#include <utility>
#include <vector>

#include "diagnostics.h"
#include "rule_proposal.h"

namespace quorle {

double split_prob(int d, const tree_prior_info& tree_pi) {
  if (d >= max_tree_depth) return 0.0;
  return tree_pi.alpha / std::pow(1.0 + d, tree_pi.beta);
}

namespace {

// Independent errors: diagonal posteriors. Leaves that a proposal leaves unchanged keep their
// entries; the new leaves are accumulated from their observation lists.
struct ind_errors {
  using posterior = diag_posterior;
  double sigma;
  const diag_posterior* given_current;
  bool unit_x;  // covariate j is 1 for every training observation

  // The current tree's posterior: the caller's if given, else computed into `storage`.
  const posterior& current(posterior& storage, const suff_stat_map& map, int j,
                           const data_info& di, const tree_prior_info& pi) const {
    if (given_current) return *given_current;
    compute_posterior_ind(storage, leaves_of(map), j, sigma, di, pi);
    return storage;
  }

  // The grown leaf's children: split its observations and accumulate the children's posterior
  // entries in the same pass (each child's sums in its own list order).
  using fresh_leaves = diag_posterior;
  void split(const std::vector<int>& obs, const rule_t& rule, int nx, const data_info& di,
             std::vector<int>& left, std::vector<int>& right, int j, const tree_prior_info& pi,
             fresh_leaves& fresh) const {
    ind_leaf_accumulator left_leaf(sigma, pi), right_leaf(sigma, pi);
    // The four sums live in registers; each observation's terms are added to its side's sums
    // only (selected, not branched on, since the side is unpredictable).
    double P_left = left_leaf.P, Theta_left = left_leaf.Theta;
    double P_right = right_leaf.P, Theta_right = right_leaf.Theta;
    const double inv_var = left_leaf.inv_var;
    const double* x = di.x + j;
    const std::size_t p = di.p;
    auto route = [&](int i, bool to_left, double xi) {
      const double r = di.rp[i];
      const double dP = inv_var * (xi * xi);
      const double dTheta = (inv_var * xi) * r;
      const double P_left_next = P_left + dP, Theta_left_next = Theta_left + dTheta;
      const double P_right_next = P_right + dP, Theta_right_next = Theta_right + dTheta;
      P_left = to_left ? P_left_next : P_left;
      Theta_left = to_left ? Theta_left_next : Theta_left;
      P_right = to_left ? P_right : P_right_next;
      Theta_right = to_left ? Theta_right : Theta_right_next;
    };
    if (unit_x) {
      split_observations(obs, rule, di, left, right,
                         [&](int i, bool to_left) { route(i, to_left, 1.0); });
    } else {
      split_observations(obs, rule, di, left, right,
                         [&](int i, bool to_left) { route(i, to_left, x[p * i]); });
    }
    left_leaf.P = P_left;
    left_leaf.Theta = Theta_left;
    right_leaf.P = P_right;
    right_leaf.Theta = Theta_right;
    left_leaf.finish(left, j, di);
    right_leaf.finish(right, j, di);
    fresh.ids = {2 * nx, 2 * nx + 1};
    fresh.P = {P_left, P_right};
    fresh.Theta = {Theta_left, Theta_right};
  }

  void proposed(posterior& post, const posterior& current, const suff_stat_map& /*map*/,
                std::initializer_list<int> removed, const leaf_sequence& added, int j,
                const data_info& di, const tree_prior_info& pi,
                fresh_leaves* given = nullptr) const {
    diag_posterior computed;
    if (!given)
      for (const auto& [nid, obs] : added) add_leaf_ind(computed, nid, *obs, j, sigma, di, pi);
    const diag_posterior& fresh = given ? *given : computed;
    post.ids.clear();
    post.P.clear();
    post.Theta.clear();
    std::size_t next = 0;
    auto take_fresh = [&] {
      post.ids.push_back(fresh.ids[next]);
      post.P.push_back(fresh.P[next]);
      post.Theta.push_back(fresh.Theta[next]);
      ++next;
    };
    for (std::size_t l = 0; l < current.ids.size(); ++l) {
      bool drop = false;
      for (int id : removed) drop = drop || current.ids[l] == id;
      if (drop) continue;
      while (next < fresh.ids.size() && fresh.ids[next] < current.ids[l]) take_fresh();
      post.ids.push_back(current.ids[l]);
      post.P.push_back(current.P[l]);
      post.Theta.push_back(current.Theta[l]);
    }
    while (next < fresh.ids.size()) take_fresh();
  }

  void keep(const posterior& /*accepted*/) const {}
  double lil(const posterior& post, const tree_prior_info& pi) const { return compute_lil(post, pi); }
  void draw(tree& t, const posterior& post, RNG& gen) const { draw_mu(t, post, gen); }
};

// Compound-symmetry errors: dense posteriors, assembled from the leaves' statistics. A proposal
// reuses the statistics of the leaves it leaves unchanged and the subjects' residual sums T of
// the current tree.
struct cs_errors {
  struct posterior {
    arma::mat P;
    arma::vec Theta;
    leaf_position_map leaf_map;
    std::vector<const cs_leaf_stats*> leaves;  // increasing id
    const std::vector<double>* T = nullptr;
    std::vector<cs_leaf_stats> own;  // statistics computed for this posterior
    std::vector<double> own_T;
    cs_subject_index index;
  };
  using fresh_leaves = std::vector<cs_leaf_stats>;
  const cs_subject_weights* weights;
  cs_tree_stats* given_current;
  cs_leaf_accumulator* scratch;

  const posterior& current(posterior& post, const suff_stat_map& map, int j,
                           const data_info& di, const tree_prior_info& pi) const {
    post.leaves.clear();
    if (given_current) {
      for (const cs_leaf_stats& leaf : given_current->leaves) post.leaves.push_back(&leaf);
      post.T = &given_current->T;
    } else {
      post.own.resize(map.size());
      post.own_T.assign(di.n, 0.0);
      std::size_t a = 0;
      for (const auto& [nid, obs] : map) {
        add_leaf_cs(post.own[a], nid, obs, j, di, *scratch, &post.own_T);
        post.leaves.push_back(&post.own[a++]);
      }
      post.T = &post.own_T;
    }
    assemble_cs(post.leaves, *post.T, *weights, pi, post.P, post.Theta, post.leaf_map,
                &post.index);
    return post;
  }

  void split(const std::vector<int>& obs, const rule_t& rule, int nx, const data_info& di,
             std::vector<int>& left, std::vector<int>& right, int j,
             const tree_prior_info& /*pi*/, fresh_leaves& fresh) const {
    split_observations(obs, rule, di, left, right);
    fresh.resize(2);
    add_leaf_cs(fresh[0], 2 * nx, left, j, di, *scratch, nullptr);
    add_leaf_cs(fresh[1], 2 * nx + 1, right, j, di, *scratch, nullptr);
  }

  void proposed(posterior& post, const posterior& current, const suff_stat_map& /*map*/,
                std::initializer_list<int> removed, const leaf_sequence& added, int j,
                const data_info& di, const tree_prior_info& pi,
                fresh_leaves* given = nullptr) const {
    if (given) {
      post.own = std::move(*given);  // the split's children, not needed after this
    } else {
      post.own.resize(added.size());
      for (std::size_t k = 0; k < added.size(); ++k)
        add_leaf_cs(post.own[k], added[k].first, *added[k].second, j, di, *scratch, nullptr);
    }
    post.T = current.T;
    assemble_cs_replaced(current.P, current.Theta, current.leaves, current.index,
                         std::vector<int>(removed), post.own, *post.T, *weights, pi, post.P,
                         post.Theta, post.leaf_map, post.leaves);
  }

  // After an accepted move: the caller's statistics become the new tree's.
  void keep(const posterior& accepted) const {
    if (!given_current) return;
    std::vector<cs_leaf_stats> next;
    next.reserve(accepted.leaves.size());
    for (const cs_leaf_stats* leaf : accepted.leaves) next.push_back(*leaf);
    given_current->leaves.swap(next);
  }

  double lil(const posterior& post, const tree_prior_info& pi) const {
    return compute_lil(post.P, post.Theta, pi);
  }
  void draw(tree& t, const posterior& post, RNG& gen) const {
    draw_mu(t, post.P, post.Theta, post.leaf_map, gen);
  }
};

template <typename Errors>
void grow_tree(tree& t, int& accept, int j, const Errors& errors, suff_stat_map& train_map,
               suff_stat_map& test_map, const data_info& di_train, const data_info& di_test,
               tree_prior_info& tree_pi, RNG& gen) {
  // The leaf: position floor(n u) among the n leaf ids in increasing order.
  const double u = gen.uniform(0.0, 1.0);
  const int nx =
      std::next(train_map.begin(), static_cast<long>(std::floor(train_map.size() * u)))->first;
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
  std::vector<int> left, right;
  typename Errors::fresh_leaves children;
  if (splittable) {
    errors.split(train_map.at(nx), rule, nx, di_train, left, right, j, tree_pi, children);
  }

  typename Errors::posterior current_storage, proposed;
  const auto& current = errors.current(current_storage, train_map, j, di_train, tree_pi);
  if (splittable) {
    errors.proposed(proposed, current, train_map, {nx}, {{2 * nx, &left}, {2 * nx + 1, &right}},
                    j, di_train, tree_pi, &children);
  }
  const double lil = errors.lil(current, tree_pi);

  double log_ratio = -INFINITY;
  if (splittable) {
    const double lil_star = errors.lil(proposed, tree_pi);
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
    train_map.erase(nx);
    train_map.emplace(2 * nx, std::move(left));
    train_map.emplace(2 * nx + 1, std::move(right));
    // The testing map plays no part in the decision, so it is only split once the grow is
    // accepted.
    if (di_test.N > 0) {
      std::vector<int> test_left, test_right;
      split_observations(test_map.at(nx), rule, di_test, test_left, test_right);
      test_map.erase(nx);
      test_map.emplace(2 * nx, std::move(test_left));
      test_map.emplace(2 * nx + 1, std::move(test_right));
    }
    t.birth(nx, rule);
    errors.draw(t, proposed, gen);
    errors.keep(proposed);
    accept = 1;
  } else {
    errors.draw(t, current, gen);
    accept = 0;
  }
}

// A pruned leaf's observations: the left child's list followed by the right child's.
std::vector<int> joined_lists(const suff_stat_map& map, int nxl, int nxr) {
  auto left = map.find(nxl);
  if (left == map.end()) fail("[compute_ss_prune]: did not find left node in suff stat map");
  auto right = map.find(nxr);
  if (right == map.end()) fail("[compute_ss_prune]: did not find right node in suff stat map");
  std::vector<int> joined;
  joined.reserve(left->second.size() + right->second.size());
  joined.insert(joined.end(), left->second.begin(), left->second.end());
  joined.insert(joined.end(), right->second.begin(), right->second.end());
  return joined;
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

  std::vector<int> merged = joined_lists(train_map, nxl, nxr);

  typename Errors::posterior current_storage, proposed;
  const auto& current = errors.current(current_storage, train_map, j, di_train, tree_pi);
  errors.proposed(proposed, current, train_map, {nxl, nxr}, {{np, &merged}}, j, di_train,
                  tree_pi);
  const double lil = errors.lil(current, tree_pi);
  const double lil_star = errors.lil(proposed, tree_pi);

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
    train_map.erase(nxl);
    train_map.erase(nxr);
    train_map.emplace(np, std::move(merged));
    if (di_test.N > 0) {
      std::vector<int> test_merged = joined_lists(test_map, nxl, nxr);
      test_map.erase(nxl);
      test_map.erase(nxr);
      test_map.emplace(np, std::move(test_merged));
    }
    t.death(np);
    errors.draw(t, proposed, gen);
    errors.keep(proposed);
    accept = 1;
  } else {
    errors.draw(t, current, gen);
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
  update_tree(t, accept, j, ind_errors{sigma, nullptr, false}, train_map, test_map, di_train, di_test,
              tree_pi, gen);
}

void update_tree_ind(tree& t, int& accept, int j, double sigma, suff_stat_map& train_map,
                     suff_stat_map& test_map, const data_info& di_train,
                     const data_info& di_test, tree_prior_info& tree_pi, RNG& gen,
                     const diag_posterior& current, bool unit_x) {
  update_tree(t, accept, j, ind_errors{sigma, &current, unit_x}, train_map, test_map, di_train,
              di_test, tree_pi, gen);
}

void grow_tree_ind(tree& t, int& accept, int j, double sigma, suff_stat_map& train_map,
                   suff_stat_map& test_map, const data_info& di_train, const data_info& di_test,
                   tree_prior_info& tree_pi, RNG& gen) {
  grow_tree(t, accept, j, ind_errors{sigma, nullptr, false}, train_map, test_map, di_train, di_test,
            tree_pi, gen);
}

void prune_tree_ind(tree& t, int& accept, int j, double sigma, suff_stat_map& train_map,
                    suff_stat_map& test_map, const data_info& di_train,
                    const data_info& di_test, tree_prior_info& tree_pi, RNG& gen) {
  prune_tree(t, accept, j, ind_errors{sigma, nullptr, false}, train_map, test_map, di_train, di_test,
             tree_pi, gen);
}

namespace {
// The compound-symmetry moves' working storage when the caller provides none.
struct cs_workspace {
  cs_subject_weights weights;
  cs_leaf_accumulator scratch;
  cs_workspace(double rho, double sigma, const data_info& di) : scratch(di.n) {
    weights.update(rho, sigma, di);
  }
};
}  // namespace

void update_tree_cs(tree& t, int& accept, int j, double rho, double sigma,
                    suff_stat_map& train_map, suff_stat_map& test_map, const data_info& di_train,
                    const data_info& di_test, tree_prior_info& tree_pi, RNG& gen) {
  cs_workspace ws(rho, sigma, di_train);
  update_tree(t, accept, j, cs_errors{&ws.weights, nullptr, &ws.scratch}, train_map, test_map,
              di_train, di_test, tree_pi, gen);
}

void update_tree_cs(tree& t, int& accept, int j, suff_stat_map& train_map,
                    suff_stat_map& test_map, const data_info& di_train, const data_info& di_test,
                    tree_prior_info& tree_pi, RNG& gen, const cs_subject_weights& weights,
                    cs_tree_stats& current, cs_leaf_accumulator& scratch) {
  update_tree(t, accept, j, cs_errors{&weights, &current, &scratch}, train_map, test_map,
              di_train, di_test, tree_pi, gen);
}

void grow_tree_cs(tree& t, int& accept, int j, double rho, double sigma, suff_stat_map& train_map,
                  suff_stat_map& test_map, const data_info& di_train, const data_info& di_test,
                  tree_prior_info& tree_pi, RNG& gen) {
  cs_workspace ws(rho, sigma, di_train);
  grow_tree(t, accept, j, cs_errors{&ws.weights, nullptr, &ws.scratch}, train_map, test_map,
            di_train, di_test, tree_pi, gen);
}

void prune_tree_cs(tree& t, int& accept, int j, double rho, double sigma,
                   suff_stat_map& train_map, suff_stat_map& test_map, const data_info& di_train,
                   const data_info& di_test, tree_prior_info& tree_pi, RNG& gen) {
  cs_workspace ws(rho, sigma, di_train);
  prune_tree(t, accept, j, cs_errors{&ws.weights, nullptr, &ws.scratch}, train_map, test_map,
             di_train, di_test, tree_pi, gen);
}

}  // namespace quorle
