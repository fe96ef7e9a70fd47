// Leaf membership maps: building them by routing, deriving the map of a grow or a prune from
// the current map, and the fit of an ensemble.
#include <cmath>
#include <limits>

#include "helpers.h"
#include "suff_stat.h"
#include "tree_fixtures.h"

using fixtures::aa_rule;
using fixtures::cat_rule;
using fixtures::rc_rule;
using quorle::suff_stat_map;
using quorle::tree;
using capture_console = fixtures::r_console_capture;
using testing_r::stop_message;

namespace {

const double nan_value = std::numeric_limits<double>::quiet_NaN();

// Six observations with two continuous modifiers and one categorical modifier (levels 0..2).
//   i :  z0    z1   level
//   0 : -0.5   0.3   0
//   1 :  0.2  -0.7   1
//   2 :  0.0   0.9   2
//   3 : -0.9  -0.1   1
//   4 :  0.6   0.4   0
//   5 : -0.1   0.8   2
fixtures::data_set six_observations() {
  fixtures::data_set d;
  d.N = 6;
  d.p = 1;
  d.R_cont = 2;
  d.R_cat = 1;
  d.x.assign(6, 1.0);
  d.z_cont = {-0.5, 0.3, 0.2, -0.7, 0.0, 0.9, -0.9, -0.1, 0.6, 0.4, -0.1, 0.8};
  d.z_cat = {0, 1, 2, 1, 0, 2};
  return d;
}

// Root: z0 < 0 left. Node 2: levels {0,1} left, {2} right. Node 3: z0 + z1 < 0.5 left.
// Node 6: z1 < 5 left (node 13 receives nobody). Leaves 4, 5, 12, 13, 7.
// Routing by hand: 0 -> 4, 1 -> 12 (0.2 - 0.7 < 0.5), 2 -> 7 (z0 = 0 ties right at the root,
// then 0.9 >= 0.5), 3 -> 4, 4 -> 7 (1.0 >= 0.5), 5 -> 5.
tree five_leaf_tree() {
  tree t;
  t.birth(1, aa_rule(0, 0.0));
  t.birth(2, cat_rule(0, {0, 1}, {2}));
  t.birth(3, rc_rule({{0, 1.0}, {1, 1.0}}, 0.5));
  t.birth(6, aa_rule(1, 5.0));
  return t;
}

suff_stat_map junk_map() {
  return {{99, {1, 2}}, {3, {42}}};
}

}  // namespace

TEST(SuffStat, TraversalListsEveryLeafAndRoutesEachObservationInIndexOrder) {
  auto d = six_observations();
  const auto di = d.info();
  suff_stat_map map = junk_map();
  tree t = five_leaf_tree();
  quorle::tree_traversal(map, t, di);
  const suff_stat_map expected = {{4, {0, 3}}, {5, {5}}, {7, {2, 4}}, {12, {1}}, {13, {}}};
  EXPECT_EQ(map, expected);

  tree single;
  quorle::tree_traversal(map, single, di);
  EXPECT_EQ(map, (suff_stat_map{{1, {0, 1, 2, 3, 4, 5}}}));

  quorle::data_info empty = di;
  empty.N = 0;
  quorle::tree_traversal(map, t, empty);
  EXPECT_EQ(map, (suff_stat_map{{4, {}}, {5, {}}, {7, {}}, {12, {}}, {13, {}}}));
}

TEST(SuffStat, TraversalStopsOnAnObservationThatReachesNoLeaf) {
  auto d = six_observations();
  d.z_cont[2 * 3] = nan_value;  // z0 of observation 3 cannot be compared with the root's cutpoint
  const auto di = d.info();
  tree t = five_leaf_tree();
  suff_stat_map map;
  capture_console out;
  EXPECT_EQ(stop_message([&] { quorle::tree_traversal(map, t, di); }),
            "[tree_traversal]: could not find bottom node!");
  // Routing's own diagnostics, then the index, then the tree dump (9 nodes).
  const auto lines = out.lines();
  const auto at = std::find(lines.begin(), lines.end(), "i = 3");
  ASSERT_NE(at, lines.end()) << out.text();
  ASSERT_NE(at + 1, lines.end());
  EXPECT_EQ(*(at + 1), "tree size:9");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "i = 3"), 1);
}

// Growing leaf 3 (list in a deliberately unsorted order) by each kind of rule: children are
// the subsequences of the parent's list in the parent's order, ties go right, the other leaf's
// list is copied verbatim (it is not consistent with any tree, so re-routing would change it).
struct grow_case {
  const char* name;
  quorle::rule_t rule;
  std::vector<int> left, right;
};

TEST(SuffStat, GrowReroutesOnlyTheSplitLeafKeepingItsOrder) {
  const std::vector<grow_case> cases = {
      // z1: 4 -> 0.4 (tie, right), 1 -> -0.7, 2 -> 0.9, 0 -> 0.3
      {"axis-aligned", aa_rule(1, 0.4), {1, 0}, {4, 2}},
      // levels: 4 -> 0, 1 -> 1, 2 -> 2, 0 -> 0
      {"categorical", cat_rule(0, {1, 2}, {0}), {1, 2}, {4, 0}},
      // z0 - z1: 4 -> 0.2, 1 -> 0.9, 2 -> -0.9, 0 -> -0.8
      {"random combination", rc_rule({{0, 1.0}, {1, -1.0}}, 0.0), {2, 0}, {4, 1}},
      // 0.6 * 1 equals the cutpoint for observation 4: a tie goes right
      {"random combination tie", rc_rule({{0, 1.0}}, 0.6), {1, 2, 0}, {4}},
  };
  auto d = six_observations();
  const auto di = d.info();
  const suff_stat_map current = {{2, {5, 0}}, {3, {4, 1, 2, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    suff_stat_map proposed = junk_map();
    quorle::compute_suff_stat_grow(current, proposed, 3, c.rule, di);
    const suff_stat_map expected = {{2, {5, 0}}, {6, c.left}, {7, c.right}};
    EXPECT_EQ(proposed, expected);
    EXPECT_EQ(current, (suff_stat_map{{2, {5, 0}}, {3, {4, 1, 2, 0}}}));
  }
}

TEST(SuffStat, GrowingAnEmptyLeafMakesTwoEmptyChildrenWithoutLookingAtTheRule) {
  auto d = six_observations();
  const auto di = d.info();
  quorle::rule_t invalid = aa_rule(0, 0.0);
  invalid.is_cat = true;  // would stop if any observation had to be routed
  const suff_stat_map current = {{2, {}}, {3, {0, 1, 2, 3, 4, 5}}};
  suff_stat_map proposed;
  quorle::compute_suff_stat_grow(current, proposed, 2, invalid, di);
  EXPECT_EQ(proposed, (suff_stat_map{{3, {0, 1, 2, 3, 4, 5}}, {4, {}}, {5, {}}}));
}

struct grow_stop_case {
  const char* name;
  quorle::rule_t rule;
  std::vector<int> list;
  std::string message;
  std::vector<std::string> lines;
};

TEST(SuffStat, GrowStopsOnObservationsItCannotPlace) {
  auto d = six_observations();
  d.z_cont[2 * 2] = nan_value;      // z0 of observation 2
  d.z_cont[2 * 2 + 1] = nan_value;  // z1 of observation 2
  const auto di = d.info();
  quorle::rule_t both = aa_rule(0, 0.0);
  both.is_cat = true;
  const std::vector<grow_stop_case> cases = {
      {"both flags", both, {0}, "[compute_ss_grow]: cannot resolve the type of decision rule!", {}},
      {"axis-aligned nan",
       aa_rule(0, 0.25),
       {0, 2},
       "[compute_ss_grow]: could not assign observation to left or right child in axis-aligned "
       "decision!",
       {"  i = 2 v = 1  value = nan cutpoint = 0.25"}},
      {"level in both sets",
       cat_rule(0, {0, 1}, {1, 2}),
       {0, 1},
       "[compute_ss_grow]: observation goes to both left and right child!",
       {}},
      {"level in neither set",
       cat_rule(0, {0, 3}, {2, 4}),
       {0, 1},
       "[compute_ss_grow]: could not assign observation to left or right child in categorical "
       "rule!",
       {"  i = 1 v = 1  value = 1", "left values: 0 3", "right values: 2 4"}},
      {"random combination nan",
       rc_rule({{0, 1.0}, {1, 1.0}}, 0.5),
       {0, 2},
       "[compute_ss_grow]: could not resolve random combination rule!",
       {"  i = 2 tmp_z = nan cutpoint = 0.5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const suff_stat_map current = {{1, c.list}};
    suff_stat_map proposed;
    capture_console out;
    EXPECT_EQ(
        stop_message([&] { quorle::compute_suff_stat_grow(current, proposed, 1, c.rule, di); }),
        c.message);
    EXPECT_EQ(out.lines(), c.lines);
  }
}

TEST(SuffStat, GrowOfALeafThatIsNotInTheMapStops) {
  auto d = six_observations();
  const auto di = d.info();
  const suff_stat_map current = {{2, {0}}, {3, {1}}};
  suff_stat_map proposed;
  const std::string message = stop_message(
      [&] { quorle::compute_suff_stat_grow(current, proposed, 4, aa_rule(0, 0.0), di); });
  EXPECT_EQ(message.rfind("[compute_ss_grow]", 0), 0u) << message;
}

TEST(SuffStat, PruneConcatenatesLeftThenRightWithoutSorting) {
  const suff_stat_map current = {{3, {0, 1}}, {4, {5, 9}}, {5, {2, 7}}};
  suff_stat_map proposed = junk_map();
  quorle::compute_suff_stat_prune(current, proposed, 4, 5, 2);
  EXPECT_EQ(proposed, (suff_stat_map{{2, {5, 9, 2, 7}}, {3, {0, 1}}}));
  EXPECT_EQ(current, (suff_stat_map{{3, {0, 1}}, {4, {5, 9}}, {5, {2, 7}}}));

  quorle::compute_suff_stat_prune({{2, {}}, {3, {}}}, proposed, 2, 3, 1);
  EXPECT_EQ(proposed, (suff_stat_map{{1, {}}}));
}

TEST(SuffStat, PruneStopsWhenAChildIsMissing) {
  const suff_stat_map current = {{3, {0, 1}}, {4, {5, 9}}, {5, {2, 7}}};
  suff_stat_map proposed;
  EXPECT_EQ(stop_message([&] { quorle::compute_suff_stat_prune(current, proposed, 8, 5, 4); }),
            "[compute_ss_prune]: did not find left node in suff stat map");
  EXPECT_EQ(stop_message([&] { quorle::compute_suff_stat_prune(current, proposed, 4, 11, 2); }),
            "[compute_ss_prune]: did not find right node in suff stat map");
}

TEST(SuffStat, GrowThenPruneOfTheSameChildrenRestoresTheMembership) {
  auto d = six_observations();
  const auto di = d.info();
  tree t = five_leaf_tree();
  suff_stat_map current, grown, pruned;
  quorle::tree_traversal(current, t, di);
  quorle::compute_suff_stat_grow(current, grown, 7, aa_rule(1, 0.5), di);
  // Observation 2 (z1 = 0.9) goes right, observation 4 (z1 = 0.4) left.
  EXPECT_EQ(grown.at(14), std::vector<int>({4}));
  EXPECT_EQ(grown.at(15), std::vector<int>({2}));
  quorle::compute_suff_stat_prune(grown, pruned, 14, 15, 7);
  EXPECT_EQ(fixtures::map_keys(pruned), fixtures::map_keys(current));
  for (const auto& [id, list] : current) {
    if (id == 7) continue;
    EXPECT_EQ(pruned.at(id), list) << "leaf " << id;
  }
  EXPECT_EQ(pruned.at(7), std::vector<int>({4, 2}));  // left child's list first
}

TEST(SuffStat, FitEnsembleSumsTheLeafValuesOfEveryTree) {
  auto d = six_observations();
  const auto di = d.info();
  std::vector<tree> trees(3);
  trees[0] = five_leaf_tree();
  const std::map<int, double> values = {{4, 1.0}, {5, 2.0}, {12, 3.0}, {13, 4.0}, {7, 5.0}};
  for (const auto& [id, mu] : values) trees[0].get_ptr(id)->mu = mu;
  trees[1].mu = 0.25;
  trees[2].birth(1, aa_rule(1, 0.35));  // z1 < 0.35: observations 0, 1, 3 left
  trees[2].l->mu = -1.0;
  trees[2].r->mu = 10.0;
  std::vector<double> fit(6, 123.0);
  quorle::fit_ensemble(fit, trees, di);
  // Leaves reached in tree 0: 4, 12, 7, 4, 7, 5.
  const std::vector<double> expected = {1.0 + 0.25 - 1.0, 3.0 + 0.25 - 1.0,  5.0 + 0.25 + 10.0,
                                        1.0 + 0.25 - 1.0, 5.0 + 0.25 + 10.0, 2.0 + 0.25 + 10.0};
  for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(fit[i], expected[i]) << "observation " << i;

  std::vector<tree> zeros(4);
  quorle::fit_ensemble(fit, zeros, di);
  EXPECT_EQ(fit, std::vector<double>(6, 0.0));
}

TEST(SuffStat, FitEnsembleGivesNanWhereRoutingFailsAndStopsOnlyOnTheSize) {
  auto d = six_observations();
  d.z_cont[2 * 3] = nan_value;
  const auto di = d.info();
  std::vector<tree> trees(2);
  trees[0] = five_leaf_tree();
  trees[1].mu = 0.5;
  std::vector<double> fit(6, 0.0);
  {
    capture_console out;
    quorle::fit_ensemble(fit, trees, di);
    EXPECT_NE(out.text().find("[get_bn]: could not resolve axis-aligned decision rule: "),
              std::string::npos);
  }
  for (int i = 0; i < 6; ++i) EXPECT_EQ(std::isnan(fit[i]), i == 3) << "observation " << i;

  std::vector<double> short_fit(5, 7.0);
  EXPECT_EQ(stop_message([&] { quorle::fit_ensemble(short_fit, trees, di); }),
            "[fit_ensemble]: size of fit must be equal to di.N!");
  EXPECT_EQ(short_fit, std::vector<double>(5, 7.0));
}
