// Metropolis-Hastings grow / prune / update of one tree. The random-number order is pinned by
// replaying R's stream by hand; the acceptance decisions are checked against a log ratio
// computed independently (tree prior node by node, proposal probabilities from the trees
// themselves, exact marginal densities by dense linear algebra); a flat likelihood must give
// back the tree prior; and each move must behave as one transaction.
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>

#include "helpers.h"
#include "tree_fixtures.h"
#include "tree_moves.h"

using fixtures::aa_rule;
using fixtures::data_set;
using fixtures::prior_setup;
using quorle::suff_stat_map;
using quorle::tree;
using quorle::tree_state;
using testing_r::r_draws;
using testing_r::with_rng;

namespace {

double r_one(const std::string& code) {
  return Rcpp::as<double>(testing_r::eval(code));
}

std::vector<double> r_normals(int n) {
  if (n == 0) return {};
  return r_draws("rnorm(" + std::to_string(n) + ")");
}

// Everything one move works on, owned in one place.
struct move_setting {
  data_set train, test;
  prior_setup prior;
  double sigma = 1.0;
  double rho = 0.0;
  bool cs = false;
  int j = 0;

  explicit move_setting(int R_cont, const std::vector<std::set<int>>& levels = {})
      : prior(R_cont, levels) {}

  arma::mat covariance() const { return fixtures::error_covariance(train, rho, sigma); }
};

enum class move_kind { update, grow, prune };

// A tree with everything an update keeps about it, planted on the setting's data (the subject
// sums only for compound symmetry).
tree_state plant(const tree& t, move_setting& s) {
  tree_state ts;
  ts.t = t;
  quorle::plant_tree(ts, s.j, s.train.info(), s.test.info(), false, s.cs);
  return ts;
}

suff_stat_map train_lists(const tree_state& ts) {
  return quorle::leaf_lists(ts.train, ts.slots);
}
suff_stat_map test_lists(const tree_state& ts) {
  return quorle::leaf_lists(ts.test, ts.slots);
}

// Runs one move of the planted tree under set.seed(seed) and returns the uniform that R's
// stream gives next, which tells where the move left the stream. By default the residuals are
// the partial residuals, as the move sees them, and the data are read as the setting holds them.
double run_move(move_kind kind, int seed, move_setting& s, tree_state& ts, int& accept,
                const quorle::fit_link& link = quorle::fit_link(),
                const quorle::data_info* train = nullptr) {
  const quorle::data_info di_train = train ? *train : s.train.info();
  const quorle::data_info di_test = s.test.info();
  quorle::tree_prior_info pi = s.prior.info();
  quorle::RNG gen;
  quorle::move_workspace ws;
  testing_r::set_seed(seed);
  return with_rng([&] {
    if (s.cs) {
      if (kind == move_kind::update)
        quorle::update_tree_cs(ts, accept, s.j, s.rho, s.sigma, di_train, di_test, pi, gen, ws,
                               link);
      else if (kind == move_kind::grow)
        quorle::grow_tree_cs(ts, accept, s.j, s.rho, s.sigma, di_train, di_test, pi, gen, ws, link);
      else
        quorle::prune_tree_cs(ts, accept, s.j, s.rho, s.sigma, di_train, di_test, pi, gen, ws,
                              link);
    } else {
      if (kind == move_kind::update)
        quorle::update_tree_ind(ts, accept, s.j, s.sigma, di_train, di_test, pi, gen, ws, link);
      else if (kind == move_kind::grow)
        quorle::grow_tree_ind(ts, accept, s.j, s.sigma, di_train, di_test, pi, gen, ws, link);
      else
        quorle::prune_tree_ind(ts, accept, s.j, s.sigma, di_train, di_test, pi, gen, ws, link);
    }
    return gen.uniform(0.0, 1.0);
  });
}

// The leaf value each training observation reaches in `t`.
std::vector<double> reached_values(const tree& t, move_setting& s) {
  const quorle::data_info di = s.train.info();
  std::vector<double> out;
  for (int i = 0; i < s.train.N; ++i)
    out.push_back(t.get_bn(di.z_cont_row(i), di.z_cat_row(i))->mu);
  return out;
}

// Probability that an update of tree `t` proposes a grow.
double grow_choice(const tree& t, double prob_grow) {
  return t.get_treesize() == 1 ? 1.0 : prob_grow;
}

// Log Metropolis-Hastings ratio of the move `before` -> `after` computed from first principles:
// tree prior node by node; proposal probability = P(choose grow or prune) / number of leaves
// or nogs to choose from, in both directions (the rule's proposal density cancels against its
// prior); likelihood = exact log marginal density of the residuals given each tree.
double reference_log_ratio(const tree& before_in, const tree& after_in, move_setting& s) {
  tree before = before_in, after = after_in;
  const double pg = s.prior.prob_grow;
  auto q = [&](tree& from, tree& to) {
    if (to.get_nbots() > from.get_nbots())
      return std::log(grow_choice(from, pg)) - std::log(from.get_nbots());
    return std::log(1.0 - grow_choice(from, pg)) - std::log(from.get_nnogs());
  };
  const arma::mat Sigma = s.covariance();
  const arma::vec r(s.train.rp);
  const double lik = fixtures::log_marginal(fixtures::leaf_design(after, s.train, s.j), r, Sigma,
                                            s.prior.mu0, s.prior.tau) -
                     fixtures::log_marginal(fixtures::leaf_design(before, s.train, s.j), r, Sigma,
                                            s.prior.mu0, s.prior.tau);
  const double prior = fixtures::log_shape_prior(after, s.prior.alpha, s.prior.beta) -
                       fixtures::log_shape_prior(before, s.prior.alpha, s.prior.beta);
  return lik + prior + q(after, before) - q(before, after);
}

// Joint posterior draw of the leaf values of `t` from R's normals z (leaves in increasing id):
// posterior precision P = X' Sigma^-1 X + I / tau^2 and mean P^-1 (X' Sigma^-1 r + mu0 / tau^2),
// draw = mean + L^-T z with P = L L'.
std::map<int, double> reference_leaf_draw(const tree& t_in, move_setting& s,
                                          const std::vector<double>& z) {
  tree t = t_in;
  const arma::mat X = fixtures::leaf_design(t, s.train, s.j);
  const arma::mat Si = arma::inv(s.covariance());
  const double tau2 = s.prior.tau * s.prior.tau;
  const arma::mat P = X.t() * Si * X + arma::eye(X.n_cols, X.n_cols) / tau2;
  const arma::vec m =
      X.t() * Si * arma::vec(s.train.rp) + arma::ones<arma::vec>(X.n_cols) * (s.prior.mu0 / tau2);
  const arma::mat Lc = arma::chol(P, "lower");
  const arma::vec draw = arma::solve(P, m) + arma::solve(Lc.t(), arma::vec(z));
  std::map<int, double> out;
  arma::uword k = 0;
  for (int id : fixtures::leaf_ids(t)) out[id] = draw(k++);
  return out;
}

// The rule proposal's draws replayed from R's stream for a leaf of `t` (no random combinations;
// continuous modifiers with uniform cutpoints): the uniform for the rule kind, one exponential
// per modifier for the Gumbel-max choice when there are at least two, the cutpoint's uniform.
quorle::rule_t replay_rule(const tree& t, int nx, const move_setting& s) {
  r_one("runif(1)");
  int v = 0;
  const auto& theta = s.prior.theta;
  if (theta.size() >= 2) {
    const auto e = r_draws("rexp(" + std::to_string(theta.size()) + ")");
    double best = std::log(theta[0]) - std::log(e[0]);
    for (std::size_t k = 1; k < theta.size(); ++k) {
      const double score = std::log(theta[k]) - std::log(e[k]);
      if (score > best) {
        best = score;
        v = static_cast<int>(k);
      }
    }
  }
  double lower = -1.0, upper = 1.0;
  t.get_ptr(nx)->get_rg_aa(v, lower, upper);
  if (lower >= upper) {
    lower = -1.0;
    upper = 1.0;
  }
  const double u = r_one("runif(1)");
  return aa_rule(v, lower + (upper - lower) * u);
}

// One update replayed by hand from set.seed(seed): which move, which leaf or nog, which rule,
// the acceptance draw, the normals of the leaf draw and the next uniform.
struct replayed_move {
  bool grow = false;
  tree proposed;
  quorle::rule_t rule;
  double log_ratio = 0.0;
  double log_u = 0.0;
  bool accept = false;
  tree after;
  std::map<int, double> leaves;
  double next = 0.0;
};

replayed_move replay(move_kind kind, int seed, const tree& before, move_setting& s) {
  replayed_move out;
  testing_r::set_seed(seed);
  if (kind == move_kind::update)
    out.grow = grow_choice(before, s.prior.prob_grow) > r_one("runif(1)");
  else
    out.grow = kind == move_kind::grow;
  const double u = r_one("runif(1)");
  out.proposed = before;
  if (out.grow) {
    const auto ids = fixtures::leaf_ids(out.proposed);
    std::vector<int> sorted(ids.begin(), ids.end());
    const int nx = sorted[static_cast<std::size_t>(std::floor(sorted.size() * u))];
    out.rule = replay_rule(before, nx, s);
    out.proposed.birth(nx, out.rule);
  } else {
    std::vector<tree*> nogs;
    out.proposed.get_nogs(nogs);
    const int np = nogs[static_cast<std::size_t>(std::floor(nogs.size() * u))]->get_nid();
    out.rule = out.proposed.get_ptr(np)->rule;
    out.proposed.death(np);
  }
  out.log_u = -r_one("rexp(1)");
  out.log_ratio = reference_log_ratio(before, out.proposed, s);
  out.accept = out.log_u <= out.log_ratio;
  out.after = out.accept ? out.proposed : before;
  const auto z = r_normals(out.after.get_nbots());
  out.next = r_one("runif(1)");
  out.leaves = reference_leaf_draw(out.after, s, z);
  return out;
}

// Per leaf id, the kept sums of x x and the subject sums of x: equal, up to rounding (a pruned
// leaf's sums are its children's sums added; a direct sum rounds differently), for two states of
// one tree whose slots may differ.
void expect_same_kept_statistics(const tree_state& a, const tree_state& b) {
  auto by_leaf = [](const tree_state& ts) {
    std::map<int, std::pair<double, std::map<int, double>>> out;
    for (std::size_t k = 0; k < ts.slots.nid.size(); ++k)
      if (ts.slots.nid[k] != 0) out[ts.slots.nid[k]].first = ts.xx[k];
    const auto& en = ts.subjects;
    for (std::size_t e = 0; e < en.size(); ++e)
      out[ts.slots.nid[en.slot[e]]].second[en.subject[e]] = en.S[e];
    return out;
  };
  const auto want = by_leaf(b), got = by_leaf(a);
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [id, stats] : want) {
    ASSERT_TRUE(got.count(id)) << "leaf " << id;
    EXPECT_NEAR(got.at(id).first, stats.first, 1e-12 * std::max(1.0, std::fabs(stats.first)))
        << "leaf " << id;
    ASSERT_EQ(got.at(id).second.size(), stats.second.size()) << "leaf " << id;
    for (const auto& [subject, S] : stats.second)
      EXPECT_NEAR(got.at(id).second.at(subject), S, 1e-12 * std::max(1.0, std::fabs(S)))
          << "leaf " << id << ", subject " << subject;
  }
}

void expect_leaves_near(tree& t, const std::map<int, double>& expected, double tol) {
  const auto values = fixtures::leaf_values(t);
  ASSERT_EQ(values.size(), expected.size());
  for (const auto& [id, mu] : expected) {
    ASSERT_TRUE(values.count(id)) << "leaf " << id;
    EXPECT_NEAR(values.at(id), mu, tol * std::max(1.0, std::fabs(mu))) << "leaf " << id;
  }
}

// Sixteen observations of five subjects (1, 2, 3, 4 and 6 observations, interleaved), one or
// two continuous modifiers on [-1, 1], two covariates (coefficient j = 1 is updated) and
// residuals that jump with z0, so that the likelihood prefers some splits without making them
// certain.
void fill_informative(move_setting& s, double jump, int R_cont = 2) {
  data_set& d = s.train;
  d.N = 16;
  d.p = 2;
  d.R_cont = R_cont;
  d.n = 5;
  const auto z = r_draws("set.seed(101); round(runif(32, -1, 1), 3)");  // (z0, z1) pairs
  const auto x1 = r_draws("set.seed(102); round(1 + 0.5 * rnorm(16), 3)");
  const auto e = r_draws("set.seed(103); round(rnorm(16), 3)");
  d.x.clear();
  d.rp.clear();
  d.z_cont.clear();
  for (int i = 0; i < d.N; ++i) {
    d.x.push_back(1.0);
    d.x.push_back(x1[i]);
    d.rp.push_back((z[2 * i] > 0 ? jump : -jump) * x1[i] + e[i]);
    for (int k = 0; k < R_cont; ++k) d.z_cont.push_back(z[2 * i + k]);
  }
  d.subj_id = {4, 3, 2, 4, 1, 3, 4, 2, 0, 4, 3, 1, 4, 2, 3, 4};
  d.ni = {1, 2, 3, 4, 6};
  s.j = 1;
}

// Three testing observations: z0 = -0.6, 0.1, 0.7 and (with two modifiers) z1 = 0.5, -0.2, 0.
void fill_testing(move_setting& s) {
  s.test.N = 3;
  s.test.p = s.train.p;
  s.test.R_cont = s.train.R_cont;
  s.test.x.assign(3 * s.test.p, 1.0);
  s.test.z_cont = s.test.R_cont == 2 ? std::vector<double>{-0.6, 0.5, 0.1, -0.2, 0.7, 0.0}
                                     : std::vector<double>{-0.6, 0.1, 0.7};
}

}  // namespace

// ----------------------------------------------------------------------- random-number order

// A grow from a single leaf, replayed by hand: runif (grow or prune, drawn although a grow is
// certain), runif (leaf), runif (rule kind), rexp x R (modifier, when R >= 2), runif
// (cutpoint), rexp (acceptance), rnorm x leaves. Both a one- and a two-modifier setting; the
// seeds cover acceptances and rejections.
TEST(TreeMoves, GrowFromASingleLeafConsumesTheDocumentedDraws) {
  for (int R_cont : {1, 2}) {
    move_setting s(R_cont);
    fill_informative(s, 0.45, R_cont);
    fill_testing(s);
    if (R_cont == 2) s.prior.theta = {0.3, 0.7};
    s.prior.prob_grow = 0.35;
    s.prior.alpha = 0.5;
    s.prior.mu0 = 0.1;
    s.prior.tau = 0.5;
    s.sigma = 1.1;
    s.prior.var_count = R_cont == 2 ? std::vector<int>{2, 5} : std::vector<int>{2};
    int accepted = 0, rejected = 0;
    for (int seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE("R_cont " + std::to_string(R_cont) + ", seed " + std::to_string(seed));
      tree t0;
      t0.mu = 9.0;
      tree_state ts = plant(t0, s);
      tree& t = ts.t;
      const std::vector<int> counts = s.prior.var_count;
      int accept = -1;
      const double next = run_move(move_kind::update, seed, s, ts, accept);
      const auto want = replay(move_kind::update, seed, tree(), s);
      ASSERT_TRUE(want.grow);
      EXPECT_EQ(accept, want.accept ? 1 : 0) << "log ratio " << want.log_ratio;
      EXPECT_TRUE(fixtures::same_shape(t, want.after));  // rule and cutpoint bit for bit
      expect_leaves_near(t, want.leaves, 1e-10);
      EXPECT_EQ(next, want.next);
      std::vector<int> expected_counts = counts;
      if (want.accept) {
        ++expected_counts[want.rule.v_aa];
        // Children lists are the subsequences of 0..N-1 that the rule sends each way.
        suff_stat_map train_expected = {{2, {}}, {3, {}}}, test_expected = {{2, {}}, {3, {}}};
        for (int i = 0; i < s.train.N; ++i)
          train_expected[s.train.z_cont[R_cont * i + want.rule.v_aa] < want.rule.c ? 2 : 3]
              .push_back(i);
        for (int i = 0; i < s.test.N; ++i)
          test_expected[s.test.z_cont[R_cont * i + want.rule.v_aa] < want.rule.c ? 2 : 3].push_back(
              i);
        EXPECT_EQ(train_lists(ts), train_expected);
        EXPECT_EQ(test_lists(ts), test_expected);
        ++accepted;
      } else {
        EXPECT_EQ(train_lists(ts),
                  (suff_stat_map{{1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}}));
        EXPECT_EQ(test_lists(ts), (suff_stat_map{{1, {0, 1, 2}}}));
        ++rejected;
      }
      EXPECT_EQ(s.prior.var_count, expected_counts);
      s.prior.var_count = counts;
    }
    // The seeds must exercise both branches for the replay to pin both.
    EXPECT_GT(accepted, 0);
    EXPECT_GT(rejected, 0);
  }
}

// A prune of a three-node tree, replayed by hand: runif (grow or prune), runif (nog), rexp
// (acceptance), rnorm x leaves.
TEST(TreeMoves, PruneOfAThreeNodeTreeConsumesTheDocumentedDraws) {
  move_setting s(2);
  fill_informative(s, 0.3);
  fill_testing(s);
  s.prior.prob_grow = 0.4;
  s.prior.alpha = 0.9;
  s.prior.mu0 = -0.2;
  s.prior.tau = 0.8;
  s.sigma = 0.9;
  // Seeds whose first uniform chooses a prune (u >= prob_grow).
  const auto seeds = r_draws(
      "s <- integer(0); k <- 0; while (length(s) < 12) { k <- k + 1; set.seed(k);"
      " if (runif(1) >= 0.4) s <- c(s, k) }; s");
  int accepted = 0, rejected = 0;
  for (double seed_value : seeds) {
    const int seed = static_cast<int>(seed_value);
    SCOPED_TRACE("seed " + std::to_string(seed));
    tree t0;
    t0.birth(1, aa_rule(0, 0.05));
    t0.l->mu = 3.0;
    t0.r->mu = 4.0;
    const tree before = t0;
    tree_state ts = plant(t0, s);
    tree& t = ts.t;
    const suff_stat_map train_before = train_lists(ts), test_before = test_lists(ts);
    s.prior.var_count = {3, 1};
    int accept = -1;
    const double next = run_move(move_kind::update, seed, s, ts, accept);
    const auto want = replay(move_kind::update, seed, before, s);
    ASSERT_FALSE(want.grow);
    EXPECT_EQ(accept, want.accept ? 1 : 0) << "log ratio " << want.log_ratio;
    EXPECT_TRUE(fixtures::same_shape(t, want.after));
    expect_leaves_near(t, want.leaves, 1e-10);
    EXPECT_EQ(next, want.next);
    if (want.accept) {
      // The pruned leaf holds every observation again.
      EXPECT_EQ(train_lists(ts),
                (suff_stat_map{{1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}}));
      EXPECT_EQ(test_lists(ts), (suff_stat_map{{1, {0, 1, 2}}}));
      EXPECT_EQ(s.prior.var_count, std::vector<int>({2, 1}));
      ++accepted;
    } else {
      EXPECT_EQ(train_lists(ts), train_before);
      EXPECT_EQ(test_lists(ts), test_before);
      EXPECT_EQ(s.prior.var_count, std::vector<int>({3, 1}));
      ++rejected;
    }
  }
  EXPECT_GT(accepted, 0);
  EXPECT_GT(rejected, 0);
}

// ------------------------------------------------------------------- Metropolis-Hastings ratio

// Every acceptance decision must agree with the reference log ratio for the same draws: over
// many seeds the log-uniform falls close to the ratio often enough that an error in any term
// (proposal counts, choice probabilities at the root, prior, likelihood) flips decisions. The
// start trees cover growing and pruning the root, growing next to a leaf sibling (nog count
// unchanged) and next to a sibling with children (nog count + 1). Both error models.
TEST(TreeMoves, AcceptanceAgreesWithAnIndependentlyComputedRatio) {
  std::vector<tree> starts(4);
  starts[1].birth(1, aa_rule(0, 0.1));
  starts[2].birth(1, aa_rule(0, 0.1));
  starts[2].birth(2, aa_rule(1, -0.3));
  starts[3].birth(1, aa_rule(1, 0.2));
  starts[3].birth(2, aa_rule(0, -0.4));
  starts[3].birth(3, aa_rule(0, 0.5));
  starts[3].birth(5, aa_rule(1, -0.5));
  // Two depth priors: with alpha = 0.9 growing the root is nearly always accepted, with
  // alpha = 0.4 it is a close call.
  const std::vector<std::pair<double, double>> depth_priors = {{0.9, 1.5}, {0.4, 1.0}};
  int close_calls = 0, skipped = 0, decisions = 0;
  for (bool cs : {false, true}) {
    for (const auto& [alpha, beta] : depth_priors) {
      move_setting s(2);
      fill_informative(s, 0.6);
      s.prior.theta = {0.45, 0.55};
      s.prior.prob_grow = 0.3;
      s.prior.alpha = alpha;
      s.prior.beta = beta;
      s.prior.mu0 = 0.15;
      s.prior.tau = 0.6;
      s.sigma = 0.95;
      s.cs = cs;
      s.rho = cs ? 0.45 : 0.0;
      for (std::size_t k = 0; k < starts.size(); ++k) {
        for (int seed = 1; seed <= 100; ++seed) {
          SCOPED_TRACE(std::string(cs ? "cs" : "ind") + ", alpha " + std::to_string(alpha) +
                       ", start " + std::to_string(k) + ", seed " + std::to_string(seed));
          tree_state ts = plant(starts[k], s);
          tree& t = ts.t;
          s.prior.var_count = {10, 10};
          int accept = -1;
          const double next = run_move(move_kind::update, seed, s, ts, accept);
          const auto want = replay(move_kind::update, seed, starts[k], s);
          const double p_accept = std::exp(std::min(0.0, want.log_ratio));
          if (p_accept > 0.05 && p_accept < 0.95) ++close_calls;
          ++decisions;
          // A log-uniform within rounding of the ratio could go either way.
          if (std::fabs(want.log_u - want.log_ratio) < 1e-9) {
            ++skipped;
            continue;
          }
          ASSERT_EQ(accept, want.accept ? 1 : 0)
              << "log ratio " << want.log_ratio << " log u " << want.log_u;
          EXPECT_TRUE(fixtures::same_shape(t, want.after));
          expect_leaves_near(t, want.leaves, 1e-9);
          EXPECT_EQ(next, want.next);
          // Between moves the leaf index holds exactly the tree's leaves and their observations,
          // and the kept statistics are those of the new leaves.
          const tree_state rebuilt = plant(t, s);
          EXPECT_EQ(train_lists(ts), train_lists(rebuilt));
          expect_same_kept_statistics(ts, rebuilt);
        }
      }
    }
  }
  std::printf(
      "[ measured ] %d of %d decisions had acceptance probability in (0.05, 0.95); "
      "%d skipped\n",
      close_calls, decisions, skipped);
  // Without uncertain decisions the comparison would have no power against small errors.
  EXPECT_GT(close_calls, 300);
}

// With every covariate 0 the likelihood is flat, so the chain of updates on one tree samples
// the tree prior: the number of leaves must follow the distribution implied by alpha and beta.
//
// Exact distribution: with G_d(s) the generating function of the leaf count of a subtree rooted
// at depth d, G_d(s) = (1 - p(d)) s + p(d) G_{d+1}(s)^2 and G_30(s) = s (nothing splits at
// depth 30). Coefficients up to degree K depend only on coefficients up to degree K, so
// truncating at K = 60 is exact for them; the mass beyond 60 leaves is below 1e-15 here.
std::vector<double> leaf_count_distribution(double alpha, double beta) {
  const int K = 60;
  std::vector<double> G(K + 1, 0.0);
  G[1] = 1.0;
  for (int d = quorle::max_tree_depth - 1; d >= 0; --d) {
    const double p = alpha / std::pow(1.0 + d, beta);
    std::vector<double> next(K + 1, 0.0);
    for (int a = 1; a <= K; ++a)
      for (int b = 1; a + b <= K; ++b) next[a + b] += p * G[a] * G[b];
    next[1] += 1.0 - p;
    G = next;
  }
  return G;
}

struct prior_case {
  double alpha, beta, prob_grow;
  int last_bin;  // leaf counts >= last_bin share one bin
};

TEST(TreeMoves, FlatLikelihoodChainSamplesTheTreePrior) {
  // prob_grow away from 0.5 in the second case, so that log(prob_grow) and log(1 - prob_grow)
  // cannot be confused without effect.
  const std::vector<prior_case> cases = {{0.95, 2.0, 0.5, 7}, {0.5, 1.0, 0.35, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE("alpha " + std::to_string(c.alpha) + " beta " + std::to_string(c.beta));
    move_setting s(1);
    data_set& d = s.train;
    d.N = 10;
    d.p = 1;
    d.R_cont = 1;
    d.x.assign(10, 0.0);
    d.rp = r_draws("set.seed(5); rnorm(10)");
    d.z_cont = r_draws("set.seed(6); runif(10, -1, 1)");
    s.prior.alpha = c.alpha;
    s.prior.beta = c.beta;
    s.prior.prob_grow = c.prob_grow;
    const quorle::data_info di = d.info(), di_test = s.test.info();
    quorle::tree_prior_info pi = s.prior.info();

    const auto exact = leaf_count_distribution(c.alpha, c.beta);
    std::vector<double> p_bin(c.last_bin + 1, 0.0);
    for (std::size_t k = 1; k < exact.size(); ++k) p_bin[std::min<int>(k, c.last_bin)] += exact[k];

    // 100,000 updates after 1,000 of burn-in, in 50 batches of 2,000. The leaf count's
    // autocorrelation dies out within a few dozen updates (the batch-means variance is 1 to 13
    // times the variance of independent draws, i.e. an integrated autocorrelation time below
    // about 7 updates), so batch means of 2,000 updates are nearly independent and their
    // spread gives the Monte Carlo standard error of each bin without assuming independent
    // draws. With 50 batches the z-score is t-distributed with 49 degrees of freedom:
    // P(|t| > 5) is about 1e-5 per bin, so |z| < 5 over at most 8 bins fails by chance with
    // probability below 1e-4, while the standard errors (0.1 to 0.4 percentage points) make a
    // bias of 2 points in a large bin fail.
    const int burn_in = 1000, n_batches = 50, batch = 2000;
    tree_state ts = plant(tree(), s);
    quorle::move_workspace ws;
    quorle::RNG gen;
    testing_r::set_seed(2024);
    std::vector<std::vector<double>> freq(n_batches, std::vector<double>(c.last_bin + 1, 0.0));
    with_rng([&] {
      int accept = 0;
      for (int it = 0; it < burn_in; ++it)
        quorle::update_tree_ind(ts, accept, 0, 1.0, di, di_test, pi, gen, ws);
      for (int b = 0; b < n_batches; ++b)
        for (int it = 0; it < batch; ++it) {
          quorle::update_tree_ind(ts, accept, 0, 1.0, di, di_test, pi, gen, ws);
          freq[b][std::min(ts.t.get_nbots(), c.last_bin)] += 1.0 / batch;
        }
      return 0;
    });
    double max_z = 0.0, chi2 = 0.0;
    for (int k = 1; k <= c.last_bin; ++k) {
      double mean = 0.0, var = 0.0;
      for (int b = 0; b < n_batches; ++b) mean += freq[b][k] / n_batches;
      for (int b = 0; b < n_batches; ++b) var += (freq[b][k] - mean) * (freq[b][k] - mean);
      const double se = std::sqrt(var / (n_batches - 1) / n_batches);
      const double z = (mean - p_bin[k]) / se;
      max_z = std::max(max_z, std::fabs(z));
      chi2 += z * z;
      EXPECT_LT(std::fabs(z), 5.0)
          << "leaves " << k << (k == c.last_bin ? "+" : "") << ": observed " << mean << ", prior "
          << p_bin[k] << ", standard error " << se;
    }
    std::printf("[ measured ] alpha %.2f beta %.1f: max |z| %.2f over %d bins, sum z^2 %.2f\n",
                c.alpha, c.beta, max_z, c.last_bin, chi2);
  }
}

// ------------------------------------------------------------- compound symmetry at rho = 0

struct cs_equivalence_case {
  const char* name;
  move_kind kind;
  int start;  // index into the start trees
};

TEST(TreeMoves, CompoundSymmetryWithoutCorrelationMovesLikeIndependentErrors) {
  std::vector<tree> starts(3);
  starts[1].birth(1, aa_rule(0, 0.1));
  starts[2].birth(1, aa_rule(1, 0.2));
  starts[2].birth(2, aa_rule(0, -0.4));
  starts[2].birth(3, aa_rule(0, 0.5));
  const std::vector<cs_equivalence_case> cases = {
      {"update", move_kind::update, 0}, {"update", move_kind::update, 2},
      {"grow", move_kind::grow, 1},     {"grow", move_kind::grow, 2},
      {"prune", move_kind::prune, 1},   {"prune", move_kind::prune, 2}};
  move_setting ind(2), cs(2);
  for (move_setting* s : {&ind, &cs}) {
    fill_informative(*s, 0.6);
    fill_testing(*s);
    s->prior.theta = {0.5, 0.5};
    s->prior.mu0 = 0.2;
    s->prior.tau = 0.7;
    s->sigma = 0.8;
  }
  cs.cs = true;
  cs.rho = 0.0;
  int accepted = 0, rejected = 0;
  for (const auto& c : cases) {
    // A chain of 25 moves per case, both variants from the same start.
    tree_state ts_ind = plant(starts[c.start], ind), ts_cs = plant(starts[c.start], cs);
    tree &t_ind = ts_ind.t, &t_cs = ts_cs.t;
    for (int step = 0; step < 25; ++step) {
      SCOPED_TRACE(std::string(c.name) + " from start " + std::to_string(c.start) + ", step " +
                   std::to_string(step));
      const int seed = 500 + 37 * step + c.start;
      move_kind kind = c.kind;
      if (kind == move_kind::prune && t_ind.get_treesize() == 1) kind = move_kind::grow;
      int a_ind = -1, a_cs = -1;
      const double n_ind = run_move(kind, seed, ind, ts_ind, a_ind);
      const double n_cs = run_move(kind, seed, cs, ts_cs, a_cs);
      ASSERT_EQ(a_cs, a_ind);
      ASSERT_TRUE(fixtures::same_shape(t_cs, t_ind));
      expect_leaves_near(t_cs, fixtures::leaf_values(t_ind), 1e-12);
      EXPECT_EQ(n_cs, n_ind);
      EXPECT_EQ(train_lists(ts_cs), train_lists(ts_ind));
      EXPECT_EQ(test_lists(ts_cs), test_lists(ts_ind));
      EXPECT_EQ(cs.prior.var_count, ind.prior.var_count);
      (a_ind ? accepted : rejected)++;
    }
  }
  EXPECT_GT(accepted, 0);
  EXPECT_GT(rejected, 0);
}

// Each tree keeps the statistics of its leaves that depend on its shape only (the sums of x x
// and the subject sums of x) between its updates; an accepted move replaces those of the leaves
// it changes. Along a chain of updates with correlation, the tree that carries its kept
// statistics must decide, draw and consume random numbers as a copy re-planted from its shape
// before every move, and after each step its kept statistics must be those of its leaves. The
// subjects are interleaved, so leaves meet them out of order.
TEST(TreeMoves, CompoundSymmetryUpdateWithKeptLeafStatisticsMatchesTheFullUpdate) {
  move_setting s(2);
  fill_informative(s, 0.6);
  s.prior.theta = {0.5, 0.5};
  s.prior.tau = 0.7;
  s.sigma = 0.8;
  s.rho = 0.45;
  s.cs = true;
  tree_state kept = plant(tree(), s);
  int accepted = 0;
  for (int step = 0; step < 60; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int seed = 900 + step;
    tree_state fresh = plant(kept.t, s);
    int a_fresh = -1, a_kept = -1;
    const double next_fresh = run_move(move_kind::update, seed, s, fresh, a_fresh);
    const double next_kept = run_move(move_kind::update, seed, s, kept, a_kept);
    ASSERT_EQ(a_kept, a_fresh);
    ASSERT_TRUE(fixtures::same_shape(kept.t, fresh.t));
    expect_leaves_near(kept.t, fixtures::leaf_values(fresh.t), 1e-12);
    EXPECT_EQ(next_kept, next_fresh);
    EXPECT_EQ(train_lists(kept), train_lists(fresh));
    expect_same_kept_statistics(kept, plant(kept.t, s));
    accepted += a_fresh;
  }
  // The comparison needs accepted grows and prunes to replace kept statistics.
  EXPECT_GE(accepted, 5);
}

// ------------------------------------------------------------------------------ transactions

// Flat likelihood (x = 0): the prior settings alone decide. A grow deep in the tree with
// alpha = 1e-12 has log ratio near log(1e-12) and a prune of the root with alpha = 1 - 1e-12,
// beta = 40 has log ratio near log(1e-12): both are rejected. Shape, maps and counts must stay
// as they were while every leaf is redrawn from R's normals (prior N(0, 1): the value is z).
struct rejection_case {
  const char* name;
  move_kind kind;
  bool deep_tree;
  double alpha, beta;
};

TEST(TreeMoves, RejectedMovesOnlyRedrawTheLeaves) {
  const std::vector<rejection_case> cases = {
      {"grow", move_kind::grow, true, 1e-12, 2.0},
      {"prune", move_kind::prune, false, 1.0 - 1e-12, 40.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    move_setting s(1);
    s.train.N = 6;
    s.train.R_cont = 1;
    s.train.x.assign(6, 0.0);
    s.train.rp = {0.5, -1.0, 2.0, 0.3, 0.0, 1.5};
    s.train.z_cont = {-0.8, -0.2, 0.1, 0.4, 0.6, 0.9};
    fill_testing(s);
    s.prior.alpha = c.alpha;
    s.prior.beta = c.beta;
    s.prior.var_count = {4};
    tree t0;
    t0.birth(1, aa_rule(0, 0.0));
    if (c.deep_tree) t0.birth(3, aa_rule(0, 0.5));
    double sentinel = 100.0;
    std::vector<tree*> bots;
    t0.get_bots(bots);
    for (tree* b : bots) b->mu = sentinel++;
    const tree before = t0;
    tree_state ts = plant(t0, s);
    tree& t = ts.t;
    const suff_stat_map train_before = train_lists(ts), test_before = test_lists(ts);
    const std::vector<double> xx_before = ts.xx;
    int accept = -1;
    const double next = run_move(c.kind, 77, s, ts, accept);
    const auto want = replay(c.kind, 77, before, s);
    ASSERT_LT(want.log_ratio, -20.0);
    EXPECT_EQ(accept, 0);
    EXPECT_TRUE(fixtures::same_shape(t, before));
    EXPECT_EQ(train_lists(ts), train_before);
    EXPECT_EQ(test_lists(ts), test_before);
    EXPECT_EQ(ts.xx, xx_before);
    EXPECT_EQ(s.prior.var_count, std::vector<int>({4}));
    expect_leaves_near(t, want.leaves, 1e-12);
    for (const auto& [id, mu] : fixtures::leaf_values(t)) EXPECT_LT(std::fabs(mu), 50.0);
    EXPECT_EQ(next, want.next);
  }
}

// Accepted moves keep the split counts: a categorical rule on categorical modifier k counts at
// R_cont + k, a random-combination rule nowhere. Flat likelihood; with alpha = 0.95, beta = 2
// growing the root has log ratio log(0.5) + log(0.95) + 2 log(0.7625) - log(0.05) = 1.71 > 0
// and with alpha = 0.1 pruning the root has log ratio log(0.9) - 2 log(0.975) - log(0.1) -
// log(0.5) = 2.94 > 0, so both are accepted whatever the draws.
TEST(TreeMoves, AcceptedCategoricalMovesCountAtTheirModifier) {
  move_setting s(1, {{0, 1, 2}, {0, 1, 2}});
  data_set& d = s.train;
  d.N = 6;
  d.R_cont = 1;
  d.R_cat = 2;
  d.x.assign(6, 0.0);
  d.rp.assign(6, 1.0);
  d.z_cont = {-0.5, 0.5, -0.2, 0.2, 0.9, -0.9};
  d.z_cat = {0, 2, 1, 1, 2, 0, 0, 1, 1, 2, 2, 0};  // modifier 1: 2, 1, 0, 1, 2, 0
  s.test.N = 3;
  s.test.R_cont = 1;
  s.test.R_cat = 2;
  s.test.x.assign(3, 1.0);
  s.test.z_cont = {0.0, 0.0, 0.0};
  s.test.z_cat = {0, 0, 1, 1, 2, 2};
  s.prior.theta = {0.0, 0.0, 1.0};  // always categorical modifier 1
  s.prior.var_count = {4, 7, 9};
  tree_state ts = plant(tree(), s);
  tree& t = ts.t;
  int accept = -1;
  run_move(move_kind::update, 3, s, ts, accept);
  ASSERT_EQ(accept, 1);
  ASSERT_FALSE(t.is_leaf());
  ASSERT_TRUE(t.rule.is_cat);
  EXPECT_FALSE(t.rule.is_aa);
  EXPECT_EQ(t.rule.v_cat, 1);
  EXPECT_EQ(s.prior.var_count, std::vector<int>({4, 7, 10}));
  // Maps follow the levels of modifier 1.
  suff_stat_map train_expected = {{2, {}}, {3, {}}}, test_expected = {{2, {}}, {3, {}}};
  for (int i = 0; i < d.N; ++i)
    train_expected[t.rule.l_vals.count(d.z_cat[2 * i + 1]) ? 2 : 3].push_back(i);
  for (int i = 0; i < s.test.N; ++i)
    test_expected[t.rule.l_vals.count(s.test.z_cat[2 * i + 1]) ? 2 : 3].push_back(i);
  EXPECT_EQ(train_lists(ts), train_expected);
  EXPECT_EQ(test_lists(ts), test_expected);

  s.prior.alpha = 0.1;
  run_move(move_kind::prune, 4, s, ts, accept);
  ASSERT_EQ(accept, 1);
  EXPECT_TRUE(t.is_leaf());
  EXPECT_EQ(s.prior.var_count, std::vector<int>({4, 7, 9}));
  EXPECT_EQ(train_lists(ts), (suff_stat_map{{1, {0, 1, 2, 3, 4, 5}}}));
  EXPECT_EQ(test_lists(ts), (suff_stat_map{{1, {0, 1, 2}}}));
}

// Random-combination rules are not counted; without testing data (N = 0) the testing map is
// neither read nor written, whatever it holds.
TEST(TreeMoves, RandomCombinationMovesAndAbsentTestingDataLeaveCountsAndTestingMapAlone) {
  move_setting s(2);
  data_set& d = s.train;
  d.N = 5;
  d.R_cont = 2;
  d.x.assign(5, 0.0);
  d.rp.assign(5, 0.0);
  d.z_cont = {-0.5, 0.5, -0.2, 0.2, 0.9, -0.9, 0.3, 0.3, -0.7, -0.1};
  s.prior.rc_split = true;
  s.prior.prob_rc = 1.0;
  s.prior.theta_rc = 1.0;  // every modifier enters the combination
  s.prior.var_count = {3, 5};
  tree_state ts = plant(tree(), s);
  tree& t = ts.t;
  // Whatever the testing index holds is left alone.
  ts.test.assign(2, 7);
  int accept = -1;
  run_move(move_kind::update, 8, s, ts, accept);
  ASSERT_EQ(accept, 1);
  ASSERT_FALSE(t.is_leaf());
  EXPECT_FALSE(t.rule.is_aa);
  EXPECT_FALSE(t.rule.is_cat);
  EXPECT_EQ(t.rule.rc_weight.size(), 2u);
  EXPECT_EQ(s.prior.var_count, std::vector<int>({3, 5}));
  EXPECT_EQ(ts.test.size(), 2u);
  EXPECT_EQ(ts.test[0] + ts.test[1], 14u);
  EXPECT_EQ(fixtures::map_keys(train_lists(ts)), std::set<int>({2, 3}));

  s.prior.alpha = 0.1;
  run_move(move_kind::prune, 9, s, ts, accept);
  ASSERT_EQ(accept, 1);
  EXPECT_TRUE(t.is_leaf());
  EXPECT_EQ(s.prior.var_count, std::vector<int>({3, 5}));
  EXPECT_EQ(ts.test.size(), 2u);
  EXPECT_EQ(ts.test[0] + ts.test[1], 14u);
  EXPECT_EQ(fixtures::map_keys(train_lists(ts)), std::set<int>({1}));
}

// A NaN residual makes the integrated likelihood and so the log ratio NaN: the move is
// rejected (with the residual diagnostics printed), for a grow that the prior alone would
// accept and for a prune likewise.
TEST(TreeMoves, NanResidualRejects) {
  for (move_kind kind : {move_kind::grow, move_kind::prune}) {
    SCOPED_TRACE(kind == move_kind::grow ? "grow" : "prune");
    move_setting s(1);
    s.train.N = 4;
    s.train.R_cont = 1;
    s.train.x.assign(4, 1.0);
    s.train.rp = {0.2, std::numeric_limits<double>::quiet_NaN(), -0.4, 0.1};
    s.train.z_cont = {-0.5, -0.1, 0.3, 0.8};
    s.prior.alpha = kind == move_kind::grow ? 0.95 : 0.1;
    s.prior.var_count = {1};
    tree t0;
    if (kind == move_kind::prune) t0.birth(1, aa_rule(0, 0.0));
    const tree before = t0;
    tree_state ts = plant(t0, s);
    const suff_stat_map train_before = train_lists(ts);
    int accept = -1;
    fixtures::r_console_capture out;
    run_move(kind, 12, s, ts, accept);
    EXPECT_EQ(accept, 0);
    EXPECT_TRUE(fixtures::same_shape(ts.t, before));
    EXPECT_EQ(train_lists(ts), train_before);
    EXPECT_EQ(s.prior.var_count, std::vector<int>({1}));
    // Once for the current tree and once for the proposed tree.
    const auto lines = out.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "i = 1di.rp[i] is nan!"), 2);
  }
}

// ------------------------------------------------------------------------------- depth limit

// A chain of splits down to depth 30 (always the left child): the leaves 2^30 and 2^30 + 1
// cannot be split, because their children's ids would not fit. A grow proposed there is
// rejected after consuming its draws: runif (grow or prune), runif (leaf), runif (rule kind),
// runif (cutpoint), rexp (acceptance), then one normal for each of the 31 leaves.
TEST(TreeMoves, LeafAtDepthThirtyIsNeverSplit) {
  move_setting s(1);
  s.train.N = 4;
  s.train.R_cont = 1;
  s.train.x.assign(4, 0.0);
  s.train.rp.assign(4, 0.0);
  s.train.z_cont = {-1.0, -1.0, 0.6, 0.215};
  s.prior.alpha = 0.95;
  s.prior.beta = 0.0;  // every node above depth 30 splits with probability 0.95
  s.prior.var_count = {30};
  tree t;
  for (int d = 0; d < quorle::max_tree_depth; ++d) t.birth(1 << d, aa_rule(0, 0.5 - 0.01 * d));
  ASSERT_EQ(t.get_nbots(), 31);
  // Positions in the sorted leaf ids: 29 is 2^30, 30 is 2^30 + 1.
  for (int position : {29, 30}) {
    SCOPED_TRACE("leaf position " + std::to_string(position));
    const int seed =
        static_cast<int>(r_one("k <- 0; repeat { k <- k + 1; set.seed(k); u <- runif(2);"
                               " if (u[1] < 0.5 && floor(31 * u[2]) == " +
                               std::to_string(position) + ") break }; k"));
    tree_state ts = plant(t, s);
    tree& u = ts.t;
    const suff_stat_map train_before = train_lists(ts);
    EXPECT_EQ(train_before.at(1 << 30), std::vector<int>({0, 1}));
    int accept = -1;
    const double next = run_move(move_kind::update, seed, s, ts, accept);
    EXPECT_EQ(accept, 0);
    EXPECT_TRUE(fixtures::same_shape(u, t));
    EXPECT_EQ(train_lists(ts), train_before);
    EXPECT_EQ(s.prior.var_count, std::vector<int>({30}));
    testing_r::set_seed(seed);
    const auto draws = r_draws("c(runif(4), rexp(1), rnorm(31), runif(1))");
    // Flat likelihood, prior N(0, 1): each leaf value is its normal, leaves in increasing id.
    std::vector<double> z(draws.begin() + 5, draws.begin() + 36);
    std::map<int, double> expected;
    std::size_t k = 0;
    for (int id : fixtures::leaf_ids(u)) expected[id] = z[k++];
    expect_leaves_near(u, expected, 1e-12);
    EXPECT_EQ(next, draws[36]);
  }
}

// ------------------------------------------------------------------ updates inside the fit

// In the chain an update takes the tree out of the residuals, moves it and puts the new tree
// back, all in its two passes. Step by step along a chain of updates of one tree, that must
// decide, draw and consume random numbers as the update given the partial residuals; leave rp
// at the partial residual minus the new tree's contribution; add the new leaf values to beta;
// and, for compound symmetry, keep the residuals' subject sums. The partial residual is
// recovered as (r - x mu) + x mu, which rounds, so values are compared to 1e-12 relative
// (rounding errors here are near 1e-16) and decisions exactly.
TEST(TreeMoves, UpdateInsideTheFitMatchesTheUpdateOnPartialResiduals) {
  for (bool cs : {false, true}) {
    SCOPED_TRACE(cs ? "compound symmetry" : "independent errors");
    move_setting s(2);
    fill_informative(s, 0.6);
    fill_testing(s);
    s.prior.theta = {0.5, 0.5};
    s.prior.tau = 0.7;
    s.sigma = 0.8;
    s.cs = cs;
    s.rho = cs ? 0.45 : 0.0;
    move_setting in_fit = s;
    const std::vector<double> partial = s.train.rp;
    tree_state ref = plant(tree(), s), fit = plant(tree(), in_fit);
    int accepted = 0;
    for (int step = 0; step < 40; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const int seed = 700 + step;
      int a_ref = -1, a_fit = -1;
      const double next_ref = run_move(move_kind::update, seed, s, ref, a_ref);

      // The residuals with the tree in: partial - x mu.
      const std::vector<double> before = reached_values(fit.t, in_fit);
      std::vector<double> R(in_fit.train.n, 0.0), beta(in_fit.train.N, 0.5);
      for (int i = 0; i < in_fit.train.N; ++i) {
        in_fit.train.rp[i] = partial[i] - in_fit.train.x_at(i, s.j) * before[i];
        R[in_fit.train.subj_id[i]] += in_fit.train.rp[i];
      }
      quorle::fit_link link;
      link.in_fit = true;
      link.beta = beta.data();
      link.subject_residual = cs ? R.data() : nullptr;
      const double next_fit = run_move(move_kind::update, seed, in_fit, fit, a_fit, link);

      ASSERT_EQ(a_fit, a_ref);
      ASSERT_TRUE(fixtures::same_shape(fit.t, ref.t));
      expect_leaves_near(fit.t, fixtures::leaf_values(ref.t), 1e-12);
      EXPECT_EQ(next_fit, next_ref);
      EXPECT_EQ(train_lists(fit), train_lists(ref));
      EXPECT_EQ(test_lists(fit), test_lists(ref));
      const std::vector<double> after = reached_values(fit.t, in_fit);
      std::vector<double> R_want(in_fit.train.n, 0.0);
      for (int i = 0; i < in_fit.train.N; ++i) {
        EXPECT_NEAR(in_fit.train.rp[i], partial[i] - in_fit.train.x_at(i, s.j) * after[i], 1e-12)
            << "observation " << i;
        EXPECT_NEAR(beta[i], 0.5 + after[i], 1e-12) << "observation " << i;
        R_want[in_fit.train.subj_id[i]] += in_fit.train.rp[i];
      }
      if (cs) {
        for (int k = 0; k < in_fit.train.n; ++k) {
          EXPECT_NEAR(R[k], R_want[k], 1e-12) << "subject " << k;
        }
      }
      accepted += a_ref;
    }
    EXPECT_GE(accepted, 5);
  }
}

// The sampler reads the modifiers stored modifier by modifier and skips loading an all-ones
// covariate; neither changes anything: the same chain of updates, in the fit, bit for bit.
TEST(TreeMoves, ModifierColumnsAndTheInterceptShortcutGiveTheSameChain) {
  for (bool cs : {false, true}) {
    SCOPED_TRACE(cs ? "compound symmetry" : "independent errors");
    move_setting plain(2);
    fill_informative(plain, 0.6);
    fill_testing(plain);
    plain.prior.theta = {0.5, 0.5};
    plain.sigma = 0.9;
    plain.cs = cs;
    plain.rho = cs ? 0.3 : 0.0;
    plain.j = 0;  // the intercept
    move_setting fast = plain;
    std::vector<double> cols;
    for (int k = 0; k < fast.train.R_cont; ++k)
      for (int i = 0; i < fast.train.N; ++i)
        cols.push_back(fast.train.z_cont[fast.train.R_cont * i + k]);
    tree_state a = plant(tree(), plain), b = plant(tree(), fast);
    std::vector<double> R_a(plain.train.n, 0.0), R_b(fast.train.n, 0.0);
    for (int i = 0; i < plain.train.N; ++i) {
      R_a[plain.train.subj_id[i]] += plain.train.rp[i];
      R_b[fast.train.subj_id[i]] += fast.train.rp[i];
    }
    int accepted = 0;
    for (int step = 0; step < 40; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      quorle::fit_link link_a, link_b;
      link_a.in_fit = link_b.in_fit = true;
      link_b.unit_x = true;
      link_a.subject_residual = cs ? R_a.data() : nullptr;
      link_b.subject_residual = cs ? R_b.data() : nullptr;
      quorle::data_info di_b = fast.train.info();
      di_b.z_cont_cols = cols.data();
      di_b.cols_stride = static_cast<std::size_t>(fast.train.N);
      int a_a = -1, a_b = -1;
      const double next_a = run_move(move_kind::update, 300 + step, plain, a, a_a, link_a);
      const double next_b = run_move(move_kind::update, 300 + step, fast, b, a_b, link_b, &di_b);
      ASSERT_EQ(a_b, a_a);
      ASSERT_TRUE(fixtures::same_shape(b.t, a.t));
      EXPECT_EQ(fixtures::leaf_values(b.t), fixtures::leaf_values(a.t));
      EXPECT_EQ(next_b, next_a);
      EXPECT_EQ(fast.train.rp, plain.train.rp);
      EXPECT_EQ(R_b, R_a);
      EXPECT_EQ(b.xx, a.xx);
      accepted += a_a;
    }
    EXPECT_GE(accepted, 5);
  }
}

// When every subject's observations are consecutive the compound-symmetry update sums the new
// leaves' subject sums in registers, subject by subject; the chain is the same as with the
// general path, bit for bit.
TEST(TreeMoves, SubjectsInOrderGiveTheSameCompoundSymmetryChain) {
  move_setting general(2);
  fill_informative(general, 0.6);
  general.train.subj_id = {0, 1, 1, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4};
  general.prior.theta = {0.5, 0.5};
  general.sigma = 0.9;
  general.cs = true;
  general.rho = 0.4;
  move_setting grouped = general;
  tree_state a = plant(tree(), general), b = plant(tree(), grouped);
  int accepted = 0;
  for (int step = 0; step < 60; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    quorle::data_info di_b = grouped.train.info();
    di_b.subjects_sorted = true;
    int a_a = -1, a_b = -1;
    const double next_a = run_move(move_kind::update, 200 + step, general, a, a_a);
    const double next_b =
        run_move(move_kind::update, 200 + step, grouped, b, a_b, quorle::fit_link(), &di_b);
    ASSERT_EQ(a_b, a_a);
    ASSERT_TRUE(fixtures::same_shape(b.t, a.t));
    EXPECT_EQ(fixtures::leaf_values(b.t), fixtures::leaf_values(a.t));
    EXPECT_EQ(next_b, next_a);
    EXPECT_EQ(b.subjects.subject, a.subjects.subject);
    EXPECT_EQ(b.subjects.S, a.subjects.S);
    accepted += a_a;
  }
  EXPECT_GE(accepted, 5);
}

// A tree may outgrow one-byte slots: residuals that rise steeply with the modifier and a small
// sigma make nearly every split worth its prior cost, so a chain of updates grows one tree past
// 256 leaves; its leaf indices widen, and along the way they hold exactly the tree's leaves and
// observations. Pruned back, they narrow again.
TEST(TreeMoves, LeafIndicesWidenWhenATreeOutgrows256LeavesAndNarrowWhenPruned) {
  move_setting s(1);
  data_set& d = s.train;
  d.N = 600;
  d.R_cont = 1;
  d.x.assign(600, 1.0);
  d.z_cont = r_draws("set.seed(9); runif(600, -1, 1)");
  for (double z : d.z_cont) d.rp.push_back(100.0 * z);
  s.test.N = 50;
  s.test.R_cont = 1;
  s.test.x.assign(50, 1.0);
  s.test.z_cont = r_draws("set.seed(10); runif(50, -1, 1)");
  s.sigma = 0.01;
  s.prior.tau = 100.0;
  s.prior.beta = 0.0;
  s.prior.prob_grow = 0.9;
  s.prior.var_count = {0};
  tree_state ts = plant(tree(), s);
  int accept = 0;
  for (int step = 0; step < 3000 && ts.t.get_nbots() <= 300; ++step) {
    run_move(move_kind::update, 4000 + step, s, ts, accept);
    if (step % 100 == 0) {
      const tree_state rebuilt = plant(ts.t, s);
      ASSERT_EQ(train_lists(ts), train_lists(rebuilt)) << "step " << step;
      ASSERT_EQ(test_lists(ts), test_lists(rebuilt)) << "step " << step;
    }
  }
  ASSERT_GT(ts.t.get_nbots(), 300);
  EXPECT_EQ(ts.train.bits(), 16);
  EXPECT_EQ(ts.test.bits(), 16);
  EXPECT_EQ(ts.slots.leaves, ts.t.get_nbots());
  const tree_state rebuilt = plant(ts.t, s);
  EXPECT_EQ(train_lists(ts), train_lists(rebuilt));
  EXPECT_EQ(test_lists(ts), test_lists(rebuilt));

  // Flat residuals and a large sigma make every split worthless: the tree is pruned back, and
  // after every move both indices are stored in the narrowest width for the slots in use, down
  // to packed bits, with the same leaves and observations.
  std::fill(d.rp.begin(), d.rp.end(), 0.0);
  s.sigma = 100.0;
  s.prior.prob_grow = 0.1;
  s.prior.alpha = 0.05;
  for (int step = 0; step < 20000 && ts.t.get_nbots() > 2; ++step) {
    run_move(move_kind::update, 9000 + step, s, ts, accept);
    const int bits = quorle::leaf_index::bits_for(ts.slots.nid.size());
    ASSERT_EQ(ts.train.bits(), bits) << "step " << step;
    ASSERT_EQ(ts.test.bits(), bits) << "step " << step;
    if (step % 200 == 0 || ts.t.get_nbots() <= 2) {
      const tree_state again = plant(ts.t, s);
      ASSERT_EQ(train_lists(ts), train_lists(again)) << "step " << step;
      ASSERT_EQ(test_lists(ts), test_lists(again)) << "step " << step;
    }
  }
  ASSERT_LE(ts.t.get_nbots(), 2);
  EXPECT_LE(ts.train.bits(), 2);
}

// The informed level proposal's probability of a root's rule, as a prune computes it from the
// grown tree (in a fit: the residuals still hold the tree, each row's leaf value differs by
// child), equals the probability with which a grow of the pruned single leaf proposes that
// rule, and both equal an explicit enumeration from the partial residuals by level.
TEST(TreeMoves, InformedPruneTakesTheGrowsProbabilityOfTheRuleItRemoves) {
  const std::vector<std::set<int>> levels = {{0, 1, 2, 3, 4, 5}};
  move_setting s(0, levels);
  s.j = 1;
  s.sigma = 0.8;
  s.prior.tau = 0.5;
  s.prior.mu0 = 0.1;
  const int N = 24;
  fixtures::data_set& d = s.train;
  d.N = d.n = N;
  d.p = 2;
  d.R_cat = 1;
  std::vector<double> partial(N);
  for (int i = 0; i < N; ++i) {
    d.z_cat.push_back(i % 5 == 0 ? 0 : i % 6);  // level 0 holds rows 0, 5, ..., uneven counts
    d.x.push_back(1.0);
    d.x.push_back(std::sin(1.3 * i) + 0.2);
    partial[i] = std::cos(0.7 * i) * (1 + d.z_cat.back());
  }
  const quorle::rule_t rule = fixtures::cat_rule(0, {0, 2, 3}, {1, 4, 5});
  tree grown;
  grown.birth(1, rule);
  grown.get_ptr(2)->mu = 0.4;
  grown.get_ptr(3)->mu = -0.3;
  s.prior.prob_grow = 0.5;
  quorle::tree_prior_info pi = s.prior.info();
  pi.level_random_weight = 0.25;

  // Reference: per-level sums of x r over all rows (the root's), enumerated law.
  std::vector<double> xr(6, 0.0), xx(6, 0.0);
  for (int i = 0; i < N; ++i) {
    xr[d.z_cat[i]] += d.x_at(i, 1) * partial[i];
    xx[d.z_cat[i]] += d.x_at(i, 1) * d.x_at(i, 1);
  }
  const double shrink = (0.8 * 0.8) / (0.5 * 0.5);
  const auto law = fixtures::enumerated_level_law({0, 1, 2, 3, 4, 5}, xr, xx, 0.25, shrink, 0.1);
  const double expected = law.at({0, 2, 3});

  // The prune's side: rp holds the grown tree's contribution, as inside a fit.
  d.rp.resize(N);
  for (int i = 0; i < N; ++i)
    d.rp[i] = partial[i] - d.x_at(i, 1) * (rule.l_vals.count(d.z_cat[i]) ? 0.4 : -0.3);
  tree_state ts = plant(grown, s);
  std::vector<double> mu;
  quorle::leaf_values_by_slot(ts, mu);
  std::vector<char> in_node(ts.slots.nid.size() + 1, 0);
  in_node[ts.slots.slot_of(2)] = 1;
  in_node[ts.slots.slot_of(3)] = 1;
  const quorle::data_info di = d.info();
  const quorle::level_informer at_nog =
      quorle::informer_at(ts, &in_node, &mu, s.j, false, s.sigma, di, pi);
  const double prune_q = std::exp(quorle::log_rule_prob(ts.t, rule, di, pi) +
                                  quorle::log_level_ratio(ts.t, rule, pi, &at_nog));
  EXPECT_NEAR(prune_q, expected, 1e-13);

  // The grow's side: the pruned leaf, rp the partial residual.
  d.rp = partial;
  tree stump;
  tree_state leaf = plant(stump, s);
  const quorle::data_info di_leaf = d.info();
  std::vector<char> root_slot(leaf.slots.nid.size() + 1, 0);
  root_slot[leaf.slots.slot_of(1)] = 1;
  const quorle::level_informer at_leaf =
      quorle::informer_at(leaf, &root_slot, nullptr, s.j, false, s.sigma, di_leaf, pi);
  const double grow_q = std::exp(quorle::log_rule_prob(leaf.t, rule, di_leaf, pi) +
                                 quorle::log_level_ratio(leaf.t, rule, pi, &at_leaf));
  EXPECT_NEAR(grow_q, expected, 1e-13);
  // The rule is a cut of the order or not; either way the enumeration gives it mass.
  EXPECT_GT(expected, 0.25 / 62.0 * (1 - 1e-12));
}

// Flat likelihood (x = 0) with the informed level proposal: the proposal then cuts the levels'
// order (all at the prior mean, so by level code) far more often than the prior splits them so,
// and only its q / r terms in the grow and prune ratios bring the chain back to the tree prior.
// Events: the leaf count (as above) and the root splitting off one level alone, whose prior
// probability is p(0) 2k / (2^k - 2) (a cut proposes it with probability 2 / (k - 1) at the
// root, 0.5 for k = 5, against the prior's 1/3). Batch means as above: 50 batches of 2,000
// updates, |z| < 5 per event.
TEST(TreeMoves, FlatLikelihoodChainWithInformedLevelsSamplesTheTreePrior) {
  const int k = 5;
  move_setting s(0, {{0, 1, 2, 3, 4}});
  data_set& d = s.train;
  d.N = 20;
  d.p = 1;
  d.R_cat = 1;
  d.x.assign(20, 0.0);
  d.rp = r_draws("set.seed(5); rnorm(20)");
  for (int i = 0; i < 20; ++i) d.z_cat.push_back(i % k);
  const quorle::data_info di = d.info(), di_test = s.test.info();
  quorle::tree_prior_info pi = s.prior.info();
  pi.level_random_weight = 0.2;
  const auto exact = leaf_count_distribution(pi.alpha, pi.beta);
  const int last_bin = 7;
  std::vector<double> prob(last_bin + 2, 0.0);
  for (std::size_t m = 1; m < exact.size(); ++m) prob[std::min<int>(m, last_bin)] += exact[m];
  prob[last_bin + 1] = pi.alpha * 2.0 * k / (std::pow(2.0, k) - 2.0);  // one level alone

  const int n_batches = 50, batch = 2000;
  tree_state ts = plant(tree(), s);
  quorle::move_workspace ws;
  quorle::RNG gen;
  testing_r::set_seed(2027);
  std::vector<std::vector<double>> freq(n_batches, std::vector<double>(last_bin + 2, 0.0));
  with_rng([&] {
    int accept = 0;
    for (int it = 0; it < 1000; ++it)
      quorle::update_tree_ind(ts, accept, 0, 1.0, di, di_test, pi, gen, ws);
    for (int b = 0; b < n_batches; ++b)
      for (int it = 0; it < batch; ++it) {
        quorle::update_tree_ind(ts, accept, 0, 1.0, di, di_test, pi, gen, ws);
        freq[b][std::min(ts.t.get_nbots(), last_bin)] += 1.0 / batch;
        const quorle::rule_t& root = ts.t.rule;
        if (ts.t.get_treesize() > 1 && (root.l_vals.size() == 1 || root.r_vals.size() == 1))
          freq[b][last_bin + 1] += 1.0 / batch;
      }
    return 0;
  });
  for (int m = 1; m <= last_bin + 1; ++m) {
    double mean = 0.0, var = 0.0;
    for (int b = 0; b < n_batches; ++b) mean += freq[b][m] / n_batches;
    for (int b = 0; b < n_batches; ++b) var += (freq[b][m] - mean) * (freq[b][m] - mean);
    const double se = std::sqrt(var / (n_batches - 1) / n_batches);
    EXPECT_LT(std::fabs((mean - prob[m]) / se), 5.0)
        << (m <= last_bin ? "leaves " + std::to_string(m) : std::string("one level alone"))
        << ": observed " << mean << ", prior " << prob[m] << ", standard error " << se;
  }
}
