// Proposal of decision rules at a leaf: the cutpoint and level ranges left open by the
// ancestors, supplied cutpoint sets, graph cuts, random combinations, the stops, and the exact
// consumption of R's stream (replayed in R) for each rule kind.
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "helpers.h"
#include "rule_proposal.h"
#include "tree_fixtures.h"

using quorle::edge_list;
using quorle::RNG;
using fixtures::aa_rule;
using fixtures::cat_rule;
using fixtures::enumerated_level_law;
using quorle::rule_t;
using quorle::tree;
using testing_r::capture_console;
using testing_r::r_draws;
using testing_r::stop_message;
using testing_r::with_rng;

namespace {

// Owns everything draw_rule reads through pointers; `link` must be called after the last
// change to a container and before proposing.
struct proposal_setup {
  int R_cont = 0;
  std::vector<double> theta;
  std::vector<int> unif_cuts;
  std::vector<std::set<double>> cutpoints;
  std::vector<std::set<int>> cat_levels;
  std::vector<edge_list> edges;
  std::vector<int> K;
  std::vector<int> graph_split;
  bool rc_split = false;
  double prob_rc = 0.0;
  double theta_rc = 0.0;

  quorle::data_info di;
  quorle::tree_prior_info pi;

  proposal_setup(int r_cont, int r_cat) : R_cont(r_cont) {
    const int R = r_cont + r_cat;
    theta.assign(R, 1.0 / R);
    unif_cuts.assign(std::max(r_cont, 1), 1);
    cutpoints.resize(r_cont);
    cat_levels.resize(r_cat);
    edges.resize(r_cat);
    K.resize(r_cat);
    graph_split.assign(std::max(r_cat, 1), 0);
  }
  proposal_setup(const proposal_setup&) = delete;

  void set_levels(int k, std::set<int> levels) {
    K[k] = static_cast<int>(levels.size());
    cat_levels[k] = std::move(levels);
  }

  void link() {
    di.R_cont = R_cont;
    di.R_cat = static_cast<int>(cat_levels.size());
    di.R = di.R_cont + di.R_cat;
    pi.theta = &theta;
    pi.unif_cuts = unif_cuts.data();
    pi.cutpoints = &cutpoints;
    pi.cat_levels = &cat_levels;
    pi.edges = &edges;
    pi.K = &K;
    pi.graph_split = graph_split.data();
    pi.graph_cut_type = 0;
    pi.rc_split = rc_split;
    pi.prob_rc = &prob_rc;
    pi.theta_rc = &theta_rc;
  }

  rule_t propose(const tree& t, int nid, RNG& gen) {
    link();
    rule_t rule;
    rule.c = 123.0;  // stale contents that draw_rule must reset
    rule.rc_weight[7] = 1.0;
    rule.l_vals = {42};
    quorle::draw_rule(rule, t, nid, di, pi, gen);
    return rule;
  }
};

std::string seeded(int seed, const std::string& code) {
  return "set.seed(" + std::to_string(seed) + "); " + code;
}

}  // namespace

// ------------------------------------------------------------------------------ replays

TEST(RuleProposal, AxisAlignedProposalReplaysRsStream) {
  // Two continuous modifiers with theta (0.3, 0.7): u = runif, the modifier by Gumbel-max over
  // two rexp, then the cutpoint runif on the open range. Node 5 lies below the left child of a
  // split of modifier 0 at 0.6 and below the right child of a split of modifier 1 at -0.2, so
  // modifier 0 draws on (-1, 0.6) and modifier 1 on (-0.2, 1).
  tree t;
  t.birth(1, aa_rule(0, 0.6));
  t.birth(2, aa_rule(1, -0.2));
  proposal_setup setup(2, 0);
  setup.theta = {0.3, 0.7};
  std::set<int> seen;
  for (int seed = 1; seed <= 30; ++seed) {
    const std::vector<double> r =
        r_draws(seeded(seed,
                       "u <- runif(1); v <- which.max(log(c(0.3, 0.7)) - log(rexp(2))) - 1; "
                       "c(v, if (v == 0) runif(1, -1, 0.6) else runif(1, -0.2, 1), runif(1))"));
    testing_r::set_seed(seed);
    rule_t rule;
    const double next = with_rng([&] {
      RNG gen;
      rule = setup.propose(t, 5, gen);
      return gen.uniform(0.0, 1.0);
    });
    EXPECT_TRUE(rule.is_aa);
    EXPECT_FALSE(rule.is_cat);
    EXPECT_EQ(rule.v_aa, r[0]) << "seed " << seed;
    EXPECT_EQ(rule.c, r[1]) << "seed " << seed;
    EXPECT_EQ(next, r[2]) << "seed " << seed;
    EXPECT_TRUE(rule.rc_weight.empty());
    EXPECT_TRUE(rule.l_vals.empty());
    seen.insert(rule.v_aa);
  }
  EXPECT_EQ(seen, std::set<int>({0, 1}));
}

TEST(RuleProposal, CategoricalProposalReplaysRsStream) {
  // One categorical modifier (R = 1, so choosing it makes no draw) with levels {0, 1, 2, 3}.
  // Node 2 is the left child of a split {0, 1} | {2, 3}, so only {0, 1} are offered, and half
  // of the attempts (both levels on one side) are redrawn: one runif per level per attempt.
  tree t;
  t.birth(1, cat_rule(0, {0, 1}, {2, 3}));
  proposal_setup setup(0, 1);
  setup.set_levels(0, {0, 1, 2, 3});
  for (int node : {1, 2}) {
    const std::string levels = node == 1 ? "0:3" : "0:1";
    for (int seed = 1; seed <= 30; ++seed) {
      const std::vector<double> r = r_draws(
          seeded(seed, "u <- runif(1); lv <- " + levels +
                           "; repeat { left <- runif(length(lv)) <= 0.5; "
                           "if (any(left) && !all(left)) break }; c(as.numeric(left), runif(1))"));
      testing_r::set_seed(seed);
      rule_t rule;
      const double next = with_rng([&] {
        RNG gen;
        rule = setup.propose(t, node, gen);
        return gen.uniform(0.0, 1.0);
      });
      EXPECT_FALSE(rule.is_aa);
      EXPECT_TRUE(rule.is_cat);
      EXPECT_EQ(rule.v_cat, 0);
      std::set<int> left, right;
      for (std::size_t k = 0; k + 1 < r.size(); ++k) (r[k] == 1 ? left : right).insert(k);
      EXPECT_EQ(rule.l_vals, left) << "node " << node << " seed " << seed;
      EXPECT_EQ(rule.r_vals, right) << "node " << node << " seed " << seed;
      EXPECT_EQ(next, r.back()) << "node " << node << " seed " << seed;
    }
  }
}

TEST(RuleProposal, CategoricalProposalOverScatteredLevelCodesReplaysRsStream) {
  // The registered fits accept any level codes. With levels {2, 5, 9, 11, 40} (not a run of
  // consecutive codes, and a run {7, 8, 9} for comparison) the root draws one runif per level
  // in increasing order, as for codes 0 .. K - 1; node 3 (the right child of a split
  // {2, 5} | {9, 11, 40}) draws over {9, 11, 40} only.
  const std::vector<std::pair<std::set<int>, std::vector<int>>> cases = {
      {{2, 5, 9, 11, 40}, {2, 5, 9, 11, 40}}, {{7, 8, 9}, {7, 8, 9}}};
  for (const auto& [levels, order] : cases) {
    for (int node : {1, 3}) {
      tree t;
      std::vector<int> offered = order;
      if (levels.size() == 5) {
        t.birth(1, cat_rule(0, {2, 5}, {9, 11, 40}));
        if (node == 3) offered = {9, 11, 40};
      } else if (node == 3) {
        continue;
      }
      proposal_setup setup(0, 1);
      setup.set_levels(0, levels);
      for (int seed = 1; seed <= 20; ++seed) {
        const std::vector<double> r = r_draws(seeded(
            seed, "u <- runif(1); n <- " + std::to_string(offered.size()) +
                      "; repeat { left <- runif(n) <= 0.5; "
                      "if (any(left) && !all(left)) break }; c(as.numeric(left), runif(1))"));
        testing_r::set_seed(seed);
        rule_t rule;
        const double next = with_rng([&] {
          RNG gen;
          rule = setup.propose(t, node, gen);
          return gen.uniform(0.0, 1.0);
        });
        std::set<int> left, right;
        for (std::size_t k = 0; k < offered.size(); ++k)
          (r[k] == 1 ? left : right).insert(offered[k]);
        EXPECT_EQ(rule.l_vals, left) << "node " << node << " seed " << seed;
        EXPECT_EQ(rule.r_vals, right) << "node " << node << " seed " << seed;
        EXPECT_EQ(next, r.back()) << "node " << node << " seed " << seed;
      }
    }
  }
}

TEST(RuleProposal, RandomCombinationProposalReplaysRsStream) {
  // Three continuous modifiers, theta_rc = 0.5, prob_rc = 1: u, then per attempt one runif per
  // modifier, followed by runif(-1, 1) for each included one, until at least two are included;
  // finally c = runif(-1, 1) * sum |w|.
  proposal_setup setup(3, 0);
  setup.rc_split = true;
  setup.prob_rc = 1.0;
  setup.theta_rc = 0.5;
  tree t;
  for (int seed = 1; seed <= 30; ++seed) {
    const std::vector<double> r =
        r_draws(seeded(seed,
                       "u <- runif(1); repeat { w <- rep(NA, 3); "
                       "for (j in 1:3) if (runif(1) < 0.5) w[j] <- runif(1, -1, 1); "
                       "if (sum(!is.na(w)) >= 2) break }; "
                       "c(w, runif(1, -1, 1) * sum(abs(w), na.rm = TRUE), runif(1))"));
    testing_r::set_seed(seed);
    rule_t rule;
    const double next = with_rng([&] {
      RNG gen;
      rule = setup.propose(t, 1, gen);
      return gen.uniform(0.0, 1.0);
    });
    EXPECT_FALSE(rule.is_aa);
    EXPECT_FALSE(rule.is_cat);
    std::map<int, double> expected;
    for (int j = 0; j < 3; ++j)
      if (!std::isnan(r[j])) expected[j] = r[j];
    EXPECT_EQ(rule.rc_weight, expected) << "seed " << seed;
    EXPECT_EQ(rule.c, r[3]) << "seed " << seed;
    EXPECT_EQ(next, r[4]) << "seed " << seed;
  }
}

TEST(RuleProposal, UniformDrawIsMadeEvenWithoutRandomCombinationsAndSingleModifierChoiceIsFree) {
  // One continuous modifier, random combinations off (or on with u above prob_rc = 0): the
  // first runif is u, the modifier choice among one entry consumes nothing, so the cutpoint is
  // R's second draw.
  for (bool rc_split : {false, true}) {
    proposal_setup setup(1, 0);
    setup.rc_split = rc_split;
    setup.prob_rc = 0.0;
    tree t;
    for (int seed = 1; seed <= 10; ++seed) {
      const std::vector<double> r = r_draws(seeded(seed, "u <- runif(1); runif(2, -1, 1)"));
      testing_r::set_seed(seed);
      rule_t rule;
      const double next = with_rng([&] {
        RNG gen;
        rule = setup.propose(t, 1, gen);
        return gen.uniform(-1.0, 1.0);
      });
      EXPECT_TRUE(rule.is_aa);
      EXPECT_EQ(rule.v_aa, 0);
      EXPECT_EQ(rule.c, r[0]) << "rc_split " << rc_split << " seed " << seed;
      EXPECT_EQ(next, r[1]);
    }
  }
}

// ------------------------------------------------------------------------------ cutpoints

TEST(RuleProposal, UniformCutpointsStayInsideTheRangeLeftByAncestors) {
  // Tree: root splits modifier 0 at 0.2; node 3 (its right child) splits modifier 0 at 0.7 and
  // node 2 splits modifier 1 (another modifier, which must not narrow modifier 0's range).
  // 2,000 draws per node; the mean of a uniform on (a, b) has standard error
  // (b - a) / sqrt(12 * 2000) and must lie within 5 of them of (a + b) / 2.
  tree t;
  t.birth(1, aa_rule(0, 0.2));
  t.birth(3, aa_rule(0, 0.7));
  t.birth(2, aa_rule(1, -0.5));
  struct range_case {
    int nid;
    double lower, upper;
  };
  const std::vector<range_case> cases = {
      {1, -1.0, 1.0}, {2, -1.0, 0.2}, {4, -1.0, 0.2}, {6, 0.2, 0.7}, {7, 0.7, 1.0}};
  proposal_setup setup(2, 0);
  setup.theta = {1.0, 0.0};  // always modifier 0
  testing_r::set_seed(11);
  for (const range_case& rc : cases) {
    const int draws = 2000;
    double sum = 0.0;
    with_rng([&] {
      RNG gen;
      for (int d = 0; d < draws; ++d) {
        const rule_t rule = setup.propose(t, rc.nid, gen);
        ASSERT_EQ(rule.v_aa, 0);
        ASSERT_GT(rule.c, rc.lower) << "node " << rc.nid;
        ASSERT_LT(rule.c, rc.upper) << "node " << rc.nid;
        sum += rule.c;
      }
    });
    const double se = (rc.upper - rc.lower) / std::sqrt(12.0 * draws);
    EXPECT_NEAR(sum / draws, 0.5 * (rc.lower + rc.upper), 5 * se) << "node " << rc.nid;
  }
}

TEST(RuleProposal, SuppliedCutpointsFollowTheDocumentedCases) {
  // {-0.5, 0, 0.5} at the root: only 0 lies strictly inside. {0.1, 0.9}: nothing inside, so
  // both values with probability 1/2: over 2,000 draws the count of 0.1 has sd sqrt(500) ~ 22.4
  // and must lie within 5 sd of 1,000. Below the left child of a split at 0.5 above the right
  // child of a split at 0.9 (drawn from the whole set) lower 0.9 >= upper 0.5: the range falls
  // back to the set's ends and 0.5 is the only inner value.
  tree root_only;
  tree crossed;
  crossed.birth(1, aa_rule(0, 0.5));
  crossed.birth(2, aa_rule(0, 0.9));
  struct cut_case {
    const char* name;
    std::set<double> cuts;
    const tree* t;
    int nid;
    std::set<double> allowed;
  };
  const std::vector<cut_case> cases = {
      {"three cuts", {-0.5, 0.0, 0.5}, &root_only, 1, {0.0}},
      {"two cuts", {0.1, 0.9}, &root_only, 1, {0.1, 0.9}},
      {"crossed ancestors", {0.1, 0.5, 0.9}, &crossed, 5, {0.5}},
      {"below a split at 0.5", {0.1, 0.3, 0.5, 0.9}, &crossed, 4, {0.3}},
  };
  testing_r::set_seed(12);
  for (const cut_case& cc : cases) {
    proposal_setup setup(1, 0);
    setup.unif_cuts = {0};
    setup.cutpoints = {cc.cuts};
    const int draws = 2000;
    std::map<double, int> counts;
    with_rng([&] {
      RNG gen;
      for (int d = 0; d < draws; ++d) ++counts[setup.propose(*cc.t, cc.nid, gen).c];
    });
    std::set<double> seen;
    for (const auto& entry : counts) seen.insert(entry.first);
    EXPECT_EQ(seen, cc.allowed) << cc.name;
    if (cc.allowed.size() == 2) {
      EXPECT_NEAR(counts[0.1], 1000, 5 * std::sqrt(500.0)) << cc.name;
    }
  }
}

TEST(RuleProposal, UniformCutpointsFallBackToTheFullRangeWhenAncestorsCross) {
  // Same crossed ancestors as above with uniform cutpoints: (0.9, 0.5) is empty, so the
  // cutpoint is runif(-1, 1) after u (one modifier: no draw for its choice).
  tree t;
  t.birth(1, aa_rule(0, 0.5));
  t.birth(2, aa_rule(0, 0.9));
  proposal_setup setup(1, 0);
  for (int seed = 1; seed <= 10; ++seed) {
    const double expected = r_draws(seeded(seed, "u <- runif(1); runif(1, -1, 1)"))[0];
    testing_r::set_seed(seed);
    const double c = with_rng([&] {
      RNG gen;
      return setup.propose(t, 5, gen).c;
    });
    EXPECT_EQ(c, expected) << "seed " << seed;
  }
}

TEST(RuleProposal, AncestorCutpointOutsideTheSuppliedSetStops) {
  tree t;
  t.birth(1, aa_rule(0, 0.3));
  proposal_setup setup(1, 0);
  setup.unif_cuts = {0};
  setup.cutpoints = {{-0.5, 0.0, 0.5}};
  testing_r::set_seed(13);
  capture_console console;
  const std::string message = stop_message([&] {
    with_rng([&] {
      RNG gen;
      setup.propose(t, 2, gen);
    });
  });
  EXPECT_EQ(message, "we should never have a c that is outside the pre-defined set of cutpoints!");
  const std::vector<std::string> expected = {
      "[grow tree]: attempting to select a cutpoint from given set",
      "  lower bound is: -0.5 count in set is 1", "  upper bound is: 0.3 count in set is 0"};
  EXPECT_EQ(console.lines(), expected);
}

// ------------------------------------------------------------------------------ levels

TEST(RuleProposal, CategoricalSplitsRespectAncestorsAndGraphs) {
  // Levels {0, 1, 2, 3}; the root splits them {0, 1} | {2, 3} and its left child splits
  // {0} | {1}. Node 2's subtree is offered {0, 1}, node 3 {2, 3}; node 4 would be offered only
  // {0}, too few, so all four levels come back. Every allowed outcome has probability at least
  // 1/14 per draw, so 1,000 draws miss one with probability below 14 (13/14)^1000 ~ 1e-31.
  using split_set = std::set<std::pair<std::set<int>, std::set<int>>>;
  tree t;
  t.birth(1, cat_rule(0, {0, 1}, {2, 3}));
  tree deeper = t;
  deeper.birth(2, cat_rule(0, {0}, {1}));
  split_set all_splits;
  for (int mask = 1; mask < 15; ++mask) {
    std::set<int> left, right;
    for (int level = 0; level < 4; ++level) (mask & (1 << level) ? left : right).insert(level);
    all_splits.insert({left, right});
  }
  const edge_list path = {{0, 1, 1.0}, {1, 2, 1.0}, {2, 3, 1.0}};
  struct level_case {
    const char* name;
    edge_list edges;  // a graph split when not empty
    const tree* t;
    int nid;
    split_set allowed;
  };
  const std::vector<level_case> cases = {
      {"left child", {}, &t, 2, {{{0}, {1}}, {{1}, {0}}}},
      {"right child", {}, &t, 3, {{{2}, {3}}, {{3}, {2}}}},
      {"single level left: all levels return", {}, &deeper, 4, all_splits},
      {"path 0-1-2-3 at the root",
       path,
       &t,
       1,
       {{{0}, {1, 2, 3}}, {{0, 1}, {2, 3}}, {{0, 1, 2}, {3}}}},
      {"path below the left child", path, &t, 2, {{{0}, {1}}}},
      {"graph without edge 2-3 below the right child",
       {{0, 1, 1.0}, {1, 2, 1.0}},
       &t,
       3,
       {{{2}, {3}}, {{3}, {2}}}},
  };
  testing_r::set_seed(14);
  for (const level_case& lc : cases) {
    proposal_setup setup(0, 1);
    setup.set_levels(0, {0, 1, 2, 3});
    setup.edges[0] = lc.edges;
    setup.graph_split = {lc.edges.empty() ? 0 : 1};
    split_set seen;
    with_rng([&] {
      RNG gen;
      for (int d = 0; d < 1000; ++d) {
        const rule_t rule = setup.propose(*lc.t, lc.nid, gen);
        EXPECT_TRUE(rule.is_cat);
        EXPECT_FALSE(rule.is_aa);
        seen.insert({rule.l_vals, rule.r_vals});
      }
    });
    EXPECT_EQ(seen, lc.allowed) << lc.name;
  }
  // The documented graph case: path 0-1-2 over levels {0, 1, 2}.
  proposal_setup setup(0, 1);
  setup.set_levels(0, {0, 1, 2});
  setup.edges[0] = {{0, 1, 1.0}, {1, 2, 1.0}};
  setup.graph_split = {1};
  tree root;
  split_set seen;
  with_rng([&] {
    RNG gen;
    for (int d = 0; d < 200; ++d) {
      const rule_t rule = setup.propose(root, 1, gen);
      seen.insert({rule.l_vals, rule.r_vals});
    }
  });
  EXPECT_EQ(seen, (split_set{{{0}, {1, 2}}, {{0, 1}, {2}}}));
}

TEST(RuleProposal, ModifierIsChosenWithTheSplittingProbabilities) {
  // theta = (0.2, 0.8) over one continuous and one categorical modifier: over 4,000 draws the
  // number of categorical rules has sd sqrt(4000 * 0.16) ~ 25.3; allow 5 sd around 3,200.
  proposal_setup setup(1, 1);
  setup.theta = {0.2, 0.8};
  setup.set_levels(0, {0, 1, 2});
  tree t;
  int categorical = 0;
  testing_r::set_seed(15);
  with_rng([&] {
    RNG gen;
    for (int d = 0; d < 4000; ++d) {
      const rule_t rule = setup.propose(t, 1, gen);
      ASSERT_NE(rule.is_aa, rule.is_cat);
      categorical += rule.is_cat;
      if (rule.is_cat) {
        ASSERT_EQ(rule.v_cat, 0);
      }
    }
  });
  EXPECT_NEAR(categorical, 3200, 5 * std::sqrt(640.0));
}

TEST(RuleProposal, RandomCombinationRulesAreWellFormed) {
  // prob_rc = 1 always gives a random combination; at least two modifiers, weights in (-1, 1),
  // and a cutpoint within the attainable range (|c| <= sum |w|).
  proposal_setup setup(4, 1);
  setup.set_levels(0, {0, 1});
  setup.rc_split = true;
  setup.prob_rc = 1.0;
  setup.theta_rc = 0.5;
  tree t;
  t.birth(1, aa_rule(0, 0.1));
  std::set<std::size_t> sizes;
  testing_r::set_seed(16);
  with_rng([&] {
    RNG gen;
    for (int d = 0; d < 1000; ++d) {
      const rule_t rule = setup.propose(t, 3, gen);
      ASSERT_FALSE(rule.is_aa);
      ASSERT_FALSE(rule.is_cat);
      ASSERT_GE(rule.rc_weight.size(), 2u);
      double abs_sum = 0.0;
      for (const auto& [k, w] : rule.rc_weight) {
        ASSERT_GE(k, 0);
        ASSERT_LT(k, 4);
        ASSERT_GT(w, -1.0);
        ASSERT_LT(w, 1.0);
        abs_sum += std::fabs(w);
      }
      ASSERT_LE(std::fabs(rule.c), abs_sum);
      sizes.insert(rule.rc_weight.size());
    }
  });
  EXPECT_EQ(sizes, std::set<std::size_t>({2, 3, 4}));
}

// ------------------------------------------------------------------------------ stops

TEST(RuleProposal, StopsWithTheDocumentedMessages) {
  const std::string rc_message =
      "[propose_rule]: failed to generate a valid random combination rule in 1000 attempts!";
  struct stop_case {
    const char* name;
    int r_cont;
    double theta_rc;
    double prob_rc;
    std::set<int> levels;  // one categorical modifier when not empty
    bool graph;
    std::string message;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<stop_case> cases = {
      {"one continuous modifier", 1, 1.0, 1.0, {}, false, rc_message},
      {"theta_rc = 0", 3, 0.0, 1.0, {}, false, rc_message},
      {"NaN prob_rc",
       2,
       0.5,
       nan,
       {},
       false,
       "[draw_rule]: unable to draw a rule. check values of rc_split & prob_rc"},
      {"single level",
       0,
       0.0,
       0.0,
       {5},
       false,
       "failed to generate valid categorical split in 1000 attempts"},
      {"single level with a graph",
       0,
       0.0,
       0.0,
       {5},
       true,
       "[graph_partition]: unable to compute the random spanning tree. Quitting now!"},
  };
  testing_r::set_seed(17);
  for (const stop_case& sc : cases) {
    proposal_setup setup(sc.r_cont, sc.levels.empty() ? 0 : 1);
    setup.rc_split = sc.r_cont > 0;
    setup.prob_rc = sc.prob_rc;
    setup.theta_rc = sc.theta_rc;
    if (!sc.levels.empty()) {
      setup.set_levels(0, sc.levels);
      if (sc.graph) {
        setup.edges[0] = {{5, 6, 1.0}};
        setup.graph_split = {1};
      }
    }
    tree t;
    const std::string message = stop_message([&] {
      with_rng([&] {
        RNG gen;
        setup.propose(t, 1, gen);
      });
    });
    EXPECT_EQ(message, sc.message) << sc.name;
  }
}

TEST(RuleProposal, PlainCategoricalSplitGivesUpAfterExactly1000Attempts) {
  // A single level: u, then one runif per attempt; the next draw after the stop is R's 1002nd.
  proposal_setup setup(0, 1);
  setup.set_levels(0, {3});
  tree t;
  const double expected = r_draws("set.seed(18); invisible(runif(1001)); runif(1)")[0];
  testing_r::set_seed(18);
  stop_message([&] {
    with_rng([&] {
      RNG gen;
      setup.propose(t, 1, gen);
    });
  });
  EXPECT_EQ(r_draws("runif(1)")[0], expected);
}

// ------------------------------------------------------------- draw against log-probability

namespace {

// Pearson's statistic of observed counts against n times the given probabilities.
double chi_square(const std::vector<double>& counts, const std::vector<double>& p, double n) {
  double x2 = 0.0;
  for (std::size_t k = 0; k < p.size(); ++k) {
    const double e = n * p[k];
    x2 += (counts[k] - e) * (counts[k] - e) / e;
  }
  return x2;
}

}  // namespace

TEST(RuleProposal, DrawnRulesFollowTheirComputedLogProbabilities) {
  // A grid modifier and a categorical one, theta (0.4, 0.6), at node 6: below the right side
  // ({1, 2, 3}) of a split of levels {0 | 1, 2, 3} and the left side of a cut at 0 of the grid
  // {-0.75, ..., 0.75}. The node can draw the two grid points strictly inside (-0.75, 0) and the
  // six ordered splits of three levels: eight outcomes, whose probabilities from log_rule_prob
  // must sum to 1 and match the draws' frequencies.
  tree t;
  t.birth(1, cat_rule(0, {0}, {1, 2, 3}));
  t.birth(3, aa_rule(0, 0.0));
  proposal_setup setup(1, 1);
  setup.theta = {0.4, 0.6};
  setup.unif_cuts = {0};
  setup.cutpoints[0] = {-0.75, -0.5, -0.25, 0.0, 0.25, 0.5, 0.75};
  setup.set_levels(0, {0, 1, 2, 3});
  setup.link();
  const tree& node = *t.get_ptr(6);
  std::vector<rule_t> outcomes = {aa_rule(0, -0.5), aa_rule(0, -0.25)};
  for (int mask = 1; mask < 7; ++mask) {
    std::set<int> left, right;
    for (int b = 0; b < 3; ++b) ((mask >> b) & 1 ? left : right).insert(b + 1);
    outcomes.push_back(cat_rule(0, left, right));
  }
  std::vector<double> p;
  double total = 0.0;
  for (const rule_t& r : outcomes) {
    p.push_back(std::exp(quorle::log_rule_prob(node, r, setup.di, setup.pi)));
    total += p.back();
  }
  EXPECT_NEAR(total, 1.0, 1e-12);
  // Rules the node cannot draw: a grid point outside the open interval, a level outside the
  // open set, a side left empty.
  EXPECT_EQ(quorle::log_rule_prob(node, aa_rule(0, 0.25), setup.di, setup.pi), -INFINITY);
  EXPECT_EQ(quorle::log_rule_prob(node, cat_rule(0, {0, 1}, {2, 3}), setup.di, setup.pi),
            -INFINITY);
  EXPECT_EQ(quorle::log_rule_prob(node, cat_rule(0, {}, {1, 2, 3}), setup.di, setup.pi),
            -INFINITY);

  const int n = 20000;
  std::vector<double> counts(outcomes.size(), 0.0);
  testing_r::set_seed(41);
  with_rng([&] {
    RNG gen;
    for (int draw = 0; draw < n; ++draw) {
      const rule_t rule = setup.propose(t, 6, gen);
      std::size_t k = 0;
      while (k < outcomes.size() &&
             !(rule.is_aa == outcomes[k].is_aa &&
               (rule.is_aa ? rule.c == outcomes[k].c
                           : rule.l_vals == outcomes[k].l_vals &&
                                 rule.r_vals == outcomes[k].r_vals)))
        ++k;
      ASSERT_LT(k, outcomes.size()) << "a drawn rule outside the enumerated outcomes";
      counts[k] += 1.0;
    }
  });
  // 8 cells, 7 degrees of freedom: the 0.999 quantile of chi-square(7) is 24.32, so a correct
  // law fails this one time in a thousand (the seed is fixed); a law off by 5% in one cell of
  // probability 0.1 adds about (0.005 n)^2 / (0.1 n) = 5 at n = 20,000, and the cells of the
  // two modifiers swapped (0.2 against 0.1) about 2,000.
  EXPECT_LT(chi_square(counts, p, n), 24.32);
}

TEST(RuleProposal, UniformCutpointDensityMatchesTheDrawnCutpoints) {
  // Two uniform modifiers, theta (0.3, 0.7), at node 2 (left of a cut of modifier 0 at 0.5):
  // modifier 0 draws on (-1, 0.5), modifier 1 on (-1, 1). Each interval in four equal bins;
  // a bin's probability is log_rule_prob's density (constant on the interval) times its width.
  tree t;
  t.birth(1, aa_rule(0, 0.5));
  proposal_setup setup(2, 0);
  setup.theta = {0.3, 0.7};
  setup.link();
  const tree& node = *t.get_ptr(2);
  const double lower[2] = {-1.0, -1.0}, upper[2] = {0.5, 1.0};
  std::vector<double> p;
  for (int v = 0; v < 2; ++v) {
    const double width = (upper[v] - lower[v]) / 4.0;
    for (int b = 0; b < 4; ++b) {
      const double mid = lower[v] + (b + 0.5) * width;
      p.push_back(std::exp(quorle::log_rule_prob(node, aa_rule(v, mid), setup.di, setup.pi)) *
                  width);
    }
  }
  double total = 0.0;
  for (double x : p) total += x;
  EXPECT_NEAR(total, 1.0, 1e-12);
  EXPECT_EQ(quorle::log_rule_prob(node, aa_rule(0, 0.75), setup.di, setup.pi), -INFINITY);

  const int n = 20000;
  std::vector<double> counts(p.size(), 0.0);
  testing_r::set_seed(42);
  with_rng([&] {
    RNG gen;
    for (int draw = 0; draw < n; ++draw) {
      const rule_t rule = setup.propose(t, 2, gen);
      ASSERT_TRUE(rule.is_aa);
      const int v = rule.v_aa;
      const double width = (upper[v] - lower[v]) / 4.0;
      const int b = static_cast<int>(std::floor((rule.c - lower[v]) / width));
      ASSERT_TRUE(b >= 0 && b < 4) << "cutpoint " << rule.c << " outside its open interval";
      counts[4 * v + b] += 1.0;
    }
  });
  // 8 cells, 7 degrees of freedom, the 0.999 quantile 24.32 as above.
  EXPECT_LT(chi_square(counts, p, n), 24.32);
}

// ----------------------------------------------------------------- informed level proposal

TEST(RuleProposal, InformedLevelProposalIsALawOverAllSplitsAndMatchesItsDraws) {
  // Six levels at the root of a tree with one categorical modifier. The evidence: levels 1 and 4
  // tie, level 5 has no rows (it sits at the prior mean 0.2), and the shrinkage reorders levels
  // 0 and 3 (least-squares values 2 and 1.5, shrunk 1.0 and 1.25). The 62 ordered splits'
  // probabilities, from log_rule_prob (the prior's law) plus log_level_ratio (q / r), must sum
  // to 1 and equal the explicit enumeration, and 20,000 draws must follow them.
  proposal_setup setup(0, 1);
  setup.set_levels(0, {0, 1, 2, 3, 4, 5});
  setup.link();
  const std::vector<double> xr = {2.0, -1.0, 0.5, 6.0, -1.0, 0.0};
  const std::vector<double> xx = {1.0, 2.0, 4.0, 4.0, 2.0, 0.0};
  quorle::level_informer inf;
  inf.random_weight = 0.3;
  inf.shrink = 1.0;
  inf.mu0 = 0.2;
  inf.sum_levels = [&](int v, std::vector<double>& r, std::vector<double>& x) {
    EXPECT_EQ(v, 0);
    r = xr;
    x = xx;
  };
  ASSERT_TRUE(quorle::informs(&inf, 0, setup.pi));
  tree t;
  const auto law = enumerated_level_law({0, 1, 2, 3, 4, 5}, xr, xx, 0.3, 1.0, 0.2);
  ASSERT_EQ(law.size(), 62u);
  std::vector<rule_t> outcomes;
  std::vector<double> p;
  double total = 0.0;
  for (const auto& [left, prob] : law) {
    std::set<int> right;
    for (int l = 0; l < 6; ++l)
      if (!left.count(l)) right.insert(l);
    outcomes.push_back(cat_rule(0, left, right));
    const double log_q = quorle::log_rule_prob(t, outcomes.back(), setup.di, setup.pi) +
                         quorle::log_level_ratio(t, outcomes.back(), setup.pi, &inf);
    EXPECT_NEAR(std::exp(log_q), prob, 1e-14);
    p.push_back(std::exp(log_q));
    total += p.back();
  }
  EXPECT_NEAR(total, 1.0, 1e-12);

  const int n = 20000;
  std::vector<double> counts(outcomes.size(), 0.0);
  testing_r::set_seed(43);
  with_rng([&] {
    RNG gen;
    for (int draw = 0; draw < n; ++draw) {
      rule_t rule;
      double ratio = NAN;
      quorle::draw_rule(rule, t, 1, setup.di, setup.pi, gen, &inf, &ratio);
      std::size_t k = 0;
      while (k < outcomes.size() && !(rule.l_vals == outcomes[k].l_vals)) ++k;
      ASSERT_LT(k, outcomes.size()) << "a drawn rule outside the enumerated splits";
      ASSERT_EQ(rule.r_vals, outcomes[k].r_vals);
      // The ratio the draw reports is the one the prune would compute for the same rule.
      ASSERT_DOUBLE_EQ(ratio, quorle::log_level_ratio(t, rule, setup.pi, &inf));
      counts[k] += 1.0;
    }
  });
  // 62 cells, 61 degrees of freedom: the 0.999 quantile of chi-square(61) is 100.89, so a
  // correct law fails one time in a thousand (the seed is fixed). The smallest cell holds
  // 0.3 / 62 of the draws, about 97 expected.
  EXPECT_LT(chi_square(counts, p, n), 100.89);
}

TEST(RuleProposal, InformedLevelProposalLeavesGraphsAndOtherRulesToTheirOwnLaw) {
  proposal_setup setup(1, 1);
  setup.set_levels(0, {0, 1, 2});
  setup.link();
  quorle::level_informer inf;
  inf.random_weight = 0.5;
  int calls = 0;
  inf.sum_levels = [&](int, std::vector<double>& r, std::vector<double>& x) {
    ++calls;
    r.assign(3, 0.0);
    x.assign(3, 0.0);
  };
  tree t;
  // Not informed: a random-only weight, no informer, a continuous rule, a level graph.
  quorle::level_informer off = inf;
  off.random_weight = 1.0;
  EXPECT_FALSE(quorle::informs(&off, 0, setup.pi));
  EXPECT_FALSE(quorle::informs(nullptr, 0, setup.pi));
  EXPECT_EQ(quorle::log_level_ratio(t, aa_rule(0, 0.1), setup.pi, &inf), 0.0);
  setup.graph_split = {1};
  setup.edges[0] = {quorle::edge{0, 1, 1.0}, quorle::edge{1, 2, 1.0}};
  setup.link();
  EXPECT_FALSE(quorle::informs(&inf, 0, setup.pi));
  EXPECT_EQ(quorle::log_level_ratio(t, cat_rule(0, {0}, {1, 2}), setup.pi, &inf), 0.0);
  EXPECT_EQ(calls, 0);
}
