// Decision rules and tree nodes: node numbering and the shape queries, routing for the three
// rule kinds, the ranges left open by ancestors, the console dump, birth and death with their
// failures, the depth limit, and the copy, move and assignment operations.
#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "helpers.h"
#include "tree.h"

using quorle::level_set;
using quorle::rule_t;
using quorle::tree;
using testing_r::capture_console;
using testing_r::stop_message;

namespace {

const double nan_value = std::numeric_limits<double>::quiet_NaN();

rule_t aa_rule(int v, double c) {
  rule_t rule;
  rule.is_aa = true;
  rule.is_cat = false;
  rule.v_aa = v;
  rule.c = c;
  return rule;
}

rule_t cat_rule(int v, std::set<int> left, std::set<int> right) {
  rule_t rule;
  rule.is_aa = false;
  rule.is_cat = true;
  rule.v_cat = v;
  rule.l_vals = std::move(left);
  rule.r_vals = std::move(right);
  return rule;
}

rule_t rc_rule(std::map<int, double> weights, double c) {
  rule_t rule;
  rule.is_aa = false;
  rule.is_cat = false;
  rule.rc_weight = std::move(weights);
  rule.c = c;
  return rule;
}

// Both flags set: invalid everywhere.
rule_t invalid_rule() {
  rule_t rule = aa_rule(0, 0.0);
  rule.is_cat = true;
  rule.l_vals = {0};
  rule.r_vals = {1};
  return rule;
}

void expect_default_rule(const rule_t& rule) {
  EXPECT_TRUE(rule.is_aa);
  EXPECT_FALSE(rule.is_cat);
  EXPECT_EQ(rule.v_aa, 0);
  EXPECT_TRUE(rule.rc_weight.empty());
  EXPECT_EQ(rule.c, 0.0);
  EXPECT_EQ(rule.v_cat, 0);
  EXPECT_TRUE(rule.l_vals.empty());
  EXPECT_TRUE(rule.r_vals.empty());
}

void expect_same_rule(const rule_t& got, const rule_t& want) {
  EXPECT_EQ(got.is_aa, want.is_aa);
  EXPECT_EQ(got.is_cat, want.is_cat);
  EXPECT_EQ(got.v_aa, want.v_aa);
  EXPECT_EQ(got.rc_weight, want.rc_weight);
  EXPECT_EQ(got.c, want.c);
  EXPECT_EQ(got.v_cat, want.v_cat);
  EXPECT_EQ(got.l_vals, want.l_vals);
  EXPECT_EQ(got.r_vals, want.r_vals);
}

// A rule with every field away from its default, to see that all eight travel.
rule_t full_rule() {
  rule_t rule;
  rule.is_aa = false;
  rule.is_cat = true;
  rule.v_aa = 4;
  rule.rc_weight = {{1, 0.25}, {3, -2.0}};
  rule.c = -0.75;
  rule.v_cat = 2;
  rule.l_vals = {1, 5};
  rule.r_vals = {2};
  return rule;
}

std::vector<int> preorder_ids(tree& t) {
  std::vector<tree*> nodes;
  t.get_nodes(nodes);
  std::vector<int> ids;
  for (tree* n : nodes) ids.push_back(n->get_nid());
  return ids;
}

std::vector<int> ids_of(const std::vector<tree*>& nodes) {
  std::vector<int> ids;
  for (tree* n : nodes) ids.push_back(n->get_nid());
  return ids;
}

std::vector<std::string> printed(const tree& t, bool pc) {
  capture_console console;
  t.print(pc);
  return console.lines();
}

// Five nodes: the root splits continuous column 0 at 0.5; its right child (3) splits
// categorical column 0 into {0, 1} | {2, 3}. Leaves 2, 6 and 7 hold -1, 2 and 3.
void grow_five(tree& t) {
  t.birth(1, aa_rule(0, 0.5));
  t.birth(3, cat_rule(0, {0, 1}, {2, 3}));
  t.get_ptr(2)->mu = -1.0;
  t.get_ptr(6)->mu = 2.0;
  t.get_ptr(7)->mu = 3.0;
}

// Fifteen nodes, built by births at 1, 2, 3, 4, 5, 7, 8. It has an interior node with two
// interior children (2), interior nodes with only a left (4) or only a right (3) interior
// child, and three nogs (8, 5, 7).
void grow_fifteen(tree& t) {
  for (int nid : {1, 2, 3, 4, 5, 7, 8}) t.birth(nid, aa_rule(0, 0.0));
}

}  // namespace

// ---------------------------------------------------------------- rules and fresh nodes

TEST(TreeRule, LevelSetBehavesAsAnOrderedSetOfDistinctLevels) {
  // Random inserts (single levels and ranges, in order, reversed, with repeats) applied to a
  // level_set and to a std::set<int> alike: the two must hold the same levels in the same order
  // after every step, and agree on count() for every level in and around the range.
  // A fixed linear congruential sequence: the inputs need only be varied and reproducible.
  unsigned long long state = 17;
  auto next = [&](int lo, int hi) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return lo + static_cast<int>((state >> 33) % static_cast<unsigned long long>(hi - lo + 1));
  };
  for (int round = 0; round < 200; ++round) {
    level_set mine;
    std::set<int> want;
    for (int step = 0; step < 20; ++step) {
      std::vector<int> batch(static_cast<std::size_t>(next(0, 12)));
      for (int& x : batch) x = next(-3, 60);
      switch (next(0, 3)) {
        case 0:
          for (int x : batch) {
            const bool fresh = want.insert(x).second;
            EXPECT_EQ(mine.insert(x).second, fresh);
          }
          break;
        case 1:
          std::sort(batch.begin(), batch.end());
          mine.insert(batch.begin(), batch.end());
          want.insert(batch.begin(), batch.end());
          break;
        case 2:
          std::sort(batch.rbegin(), batch.rend());
          mine.insert(batch.begin(), batch.end());
          want.insert(batch.begin(), batch.end());
          break;
        default:
          mine.insert(batch.begin(), batch.end());
          want.insert(batch.begin(), batch.end());
      }
      ASSERT_TRUE(mine == want) << "round " << round << " step " << step;
      ASSERT_EQ(mine.size(), want.size());
      for (int x = -5; x <= 62; ++x) ASSERT_EQ(mine.count(x), want.count(x)) << x;
      if (!want.empty()) {
        EXPECT_EQ(*mine.begin(), *want.begin());
        EXPECT_EQ(*mine.rbegin(), *want.rbegin());
      }
    }
    // Conversions both ways keep the levels; clearing empties.
    EXPECT_EQ(std::set<int>(mine), want);
    EXPECT_TRUE(level_set(want) == mine);
    mine.clear();
    EXPECT_TRUE(mine.empty());
  }
  EXPECT_FALSE(level_set({1, 2}) == std::set<int>({1, 3}));
  EXPECT_TRUE(level_set({3, 1, 2, 1}) == level_set({1, 2, 3}));
  EXPECT_TRUE(level_set({1, 2}) < level_set({1, 3}));
}

TEST(TreeRule, FreshAndClearedRulesAreAxisAlignedOnColumnZeroAtZero) {
  rule_t fresh;
  expect_default_rule(fresh);
  rule_t used = full_rule();
  used.clear();
  expect_default_rule(used);
}

TEST(TreeShape, FreshRootIsASingleLeafThatRoutesEverything) {
  tree t;
  EXPECT_EQ(t.mu, 0.0);
  expect_default_rule(t.rule);
  EXPECT_EQ(t.p, nullptr);
  EXPECT_EQ(t.l, nullptr);
  EXPECT_EQ(t.r, nullptr);
  EXPECT_EQ(t.get_nid(), 1);
  EXPECT_EQ(t.get_depth(), 0);
  EXPECT_EQ(t.get_treesize(), 1);
  EXPECT_EQ(t.get_nbots(), 1);
  EXPECT_EQ(t.get_nnogs(), 0);
  EXPECT_FALSE(t.is_nog());
  EXPECT_EQ(t.get_ntype(), 't');
  std::vector<tree*> bots, nogs;
  t.get_bots(bots);
  t.get_nogs(nogs);
  EXPECT_EQ(bots, std::vector<tree*>{&t});
  EXPECT_TRUE(nogs.empty());
  const double z_cont[] = {nan_value};
  const int z_cat[] = {-5};
  capture_console console;
  EXPECT_EQ(t.get_bn(nullptr, nullptr), &t);
  EXPECT_EQ(t.get_bn(z_cont, z_cat), &t);
  EXPECT_EQ(t.evaluate(nullptr, nullptr), 0.0);
  EXPECT_EQ(console.text(), "");
}

TEST(TreeShape, FirstBirthMakesTheRootANogWithTwoLeaves) {
  tree t;
  t.mu = 4.5;
  t.birth(1, aa_rule(0, 0.1));
  EXPECT_EQ(t.mu, 0.0);
  ASSERT_NE(t.l, nullptr);
  ASSERT_NE(t.r, nullptr);
  for (tree* child : {t.l, t.r}) {
    EXPECT_EQ(child->p, &t);
    EXPECT_EQ(child->get_depth(), 1);
    EXPECT_EQ(child->get_ntype(), 'b');
    EXPECT_EQ(child->mu, 0.0);
    expect_default_rule(child->rule);
    EXPECT_TRUE(child->is_leaf());
  }
  EXPECT_EQ(t.l->get_nid(), 2);
  EXPECT_EQ(t.r->get_nid(), 3);
  EXPECT_TRUE(t.is_nog());
  EXPECT_EQ(t.get_ntype(), 't');
  EXPECT_EQ(t.get_nnogs(), 1);
  EXPECT_EQ(t.get_nbots(), 2);
  EXPECT_EQ(t.get_treesize(), 3);
}

TEST(TreeShape, QueriesOnAnUnevenTreeFollowTheDocumentedNumberingAndOrders) {
  tree t;
  grow_fifteen(t);
  // Expected lists written out from the ids: children of n are 2n and 2n+1.
  EXPECT_EQ(preorder_ids(t), (std::vector<int>{1, 2, 4, 8, 16, 17, 9, 5, 10, 11, 3, 6, 7, 14, 15}));
  std::vector<const tree*> const_nodes;
  static_cast<const tree&>(t).get_nodes(const_nodes);
  std::vector<tree*> nodes;
  t.get_nodes(nodes);
  ASSERT_EQ(const_nodes.size(), nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(const_nodes[i], nodes[i]);

  std::vector<tree*> bots, nogs;
  t.get_bots(bots);
  t.get_nogs(nogs);
  EXPECT_EQ(ids_of(bots), (std::vector<int>{16, 17, 9, 10, 11, 6, 14, 15}));
  EXPECT_EQ(ids_of(nogs), (std::vector<int>{8, 5, 7}));
  EXPECT_EQ(t.get_treesize(), 15);
  EXPECT_EQ(t.get_nbots(), 8);
  EXPECT_EQ(t.get_nnogs(), 3);

  struct row {
    int nid;
    int depth;
    char ntype;
    bool nog;
    int size, nbots, nnogs;
  };
  const row rows[] = {
      {1, 0, 't', false, 15, 8, 3}, {2, 1, 'n', false, 9, 5, 2},  {3, 1, 'i', false, 5, 3, 1},
      {4, 2, 'i', false, 5, 3, 1},  {5, 2, 'i', true, 3, 2, 1},   {7, 2, 'i', true, 3, 2, 1},
      {8, 3, 'i', true, 3, 2, 1},   {6, 2, 'b', false, 1, 1, 0},  {9, 3, 'b', false, 1, 1, 0},
      {17, 4, 'b', false, 1, 1, 0}, {14, 3, 'b', false, 1, 1, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE("node " + std::to_string(r.nid));
    tree* n = t.get_ptr(r.nid);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->get_nid(), r.nid);
    EXPECT_EQ(n->get_depth(), r.depth);
    EXPECT_EQ(n->get_ntype(), r.ntype);
    EXPECT_EQ(n->is_nog(), r.nog);
    EXPECT_EQ(n->get_treesize(), r.size);
    EXPECT_EQ(n->get_nbots(), r.nbots);
    EXPECT_EQ(n->get_nnogs(), r.nnogs);
  }
  // Lists taken from a subtree hold only that subtree.
  std::vector<tree*> sub_bots, sub_nogs, sub_nodes;
  t.get_ptr(2)->get_bots(sub_bots);
  t.get_ptr(2)->get_nogs(sub_nogs);
  t.get_ptr(3)->get_nodes(sub_nodes);
  EXPECT_EQ(ids_of(sub_bots), (std::vector<int>{16, 17, 9, 10, 11}));
  EXPECT_EQ(ids_of(sub_nogs), (std::vector<int>{8, 5}));
  EXPECT_EQ(ids_of(sub_nodes), (std::vector<int>{3, 6, 7, 14, 15}));
}

TEST(TreeShape, ListsAreAppendedToWhatTheCallerPassed) {
  tree t;
  grow_five(t);
  tree other;
  std::vector<tree*> nodes{&other}, bots{&other}, nogs{&other};
  t.get_nodes(nodes);
  t.get_bots(bots);
  t.get_nogs(nogs);
  EXPECT_EQ(nodes, (std::vector<tree*>{&other, &t, t.l, t.r, t.r->l, t.r->r}));
  EXPECT_EQ(bots, (std::vector<tree*>{&other, t.l, t.r->l, t.r->r}));
  EXPECT_EQ(nogs, (std::vector<tree*>{&other, t.r}));
}

TEST(TreeShape, GetPtrFindsNodesOfTheSubtreeOnly) {
  tree t;
  grow_five(t);
  tree* three = t.r;
  struct row {
    tree* from;
    int nid;
    tree* want;
  };
  const row rows[] = {
      {&t, 1, &t},          {&t, 2, t.l},         {&t, 3, three},       {&t, 6, three->l},
      {&t, 7, three->r},    {&t, 4, nullptr},                         // child of leaf 2
      {&t, 5, nullptr},     {&t, 12, nullptr},    {&t, 13, nullptr},  // below leaf 6
      {&t, 0, nullptr},     {&t, -1, nullptr},    {&t, -6, nullptr},    {&t, INT_MAX, nullptr},
      {three, 3, three},    {three, 6, three->l}, {three, 7, three->r}, {three, 1, nullptr},
      {three, 2, nullptr},  {three, 4, nullptr},  // outside the subtree
      {three, 12, nullptr}, {three, 0, nullptr},  {t.l, 2, t.l},        {t.l, 3, nullptr},
      {t.l, 4, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE("get_ptr(" + std::to_string(r.nid) + ") from node " +
                 std::to_string(r.from->get_nid()));
    EXPECT_EQ(r.from->get_ptr(r.nid), r.want);
    EXPECT_EQ(static_cast<const tree*>(r.from)->get_ptr(r.nid), r.want);
  }
}

// ---------------------------------------------------------------- routing

namespace {

enum class side { left, right, none };

struct route_case {
  std::string name;
  rule_t rule;
  std::vector<double> z_cont;  // empty: pass a null row
  std::vector<int> z_cat;      // empty: pass a null row
  side want;
  std::vector<std::string> lines;
};

const char* const missing_cont =
    "[get_bn]: encountered continuous decision rule but no continuous predictors were supplied!";
const char* const missing_cat =
    "[get_bn]: encountered categorical decision rule but no categorical predictors were "
    "supplied!";
const char* const missing_rc =
    "[get_bn]: encountered random combination rule but no continuous predictors were supplied!";
const char* const in_neither =
    "[get_bn]: could not find value of categorical predictor in either left or right cutset!";
const char* const in_both = "[get_bn]: value of categorical predictor in both left & right cutset!";
const char* const aa_unresolved = "[get_bn]: could not resolve axis-aligned decision rule: ";
const char* const rc_unresolved = "[get_bn]: unable to resolve a rc decision rule";
const char* const both_flags = "[get_bn]: rule cannot be both axis-aligned and categorical!";

}  // namespace

TEST(TreeRouting, OneSplitRoutesByRuleKindAndReportsWhatItCannotResolve) {
  const double n = nan_value;
  const std::vector<route_case> cases = {
      // Axis-aligned on column 1: only that column matters, ties go right.
      {"aa below", aa_rule(1, 0.5), {9.0, 0.4}, {}, side::left, {}},
      {"aa tie", aa_rule(1, 0.5), {-9.0, 0.5}, {}, side::right, {}},
      {"aa above", aa_rule(1, 0.5), {-9.0, 0.6}, {}, side::right, {}},
      {"aa nan elsewhere", aa_rule(1, 0.5), {n, 0.4}, {}, side::left, {}},
      {"aa negative tie", aa_rule(0, -1.0), {-1.0}, {7}, side::right, {}},
      {"aa nan value",
       aa_rule(1, 0.5),
       {0.0, n},
       {},
       side::none,
       {aa_unresolved, "    z = nan and c = 0.5"}},
      {"aa nan cutpoint",
       aa_rule(0, n),
       {0.3},
       {},
       side::none,
       {aa_unresolved, "    z = 0.3 and c = nan"}},
      {"aa no continuous row", aa_rule(0, 0.5), {}, {1}, side::none, {missing_cont}},
      {"both flags", invalid_rule(), {0.0}, {0}, side::none, {both_flags}},
      {"both flags, no rows", invalid_rule(), {}, {}, side::none, {both_flags}},
      // Categorical on column 1 with {1, 3} | {2}.
      {"cat left", cat_rule(1, {1, 3}, {2}), {}, {2, 3}, side::left, {}},
      {"cat right", cat_rule(1, {1, 3}, {2}), {}, {1, 2}, side::right, {}},
      {"cat in neither", cat_rule(1, {1, 3}, {2}), {}, {1, 5}, side::none, {in_neither}},
      {"cat in both", cat_rule(1, {1, 2}, {2}), {0.0}, {0, 2}, side::none, {in_both}},
      {"cat empty sets", cat_rule(0, {}, {}), {}, {0}, side::none, {in_neither}},
      {"cat no categorical row", cat_rule(0, {0}, {1}), {0.0}, {}, side::none, {missing_cat}},
      // Random combination 2 z0 - z2 against 0.5; column 1 is not used.
      {"rc below", rc_rule({{0, 2.0}, {2, -1.0}}, 0.5), {0.2, 99.0, 0.0}, {}, side::left, {}},
      {"rc tie", rc_rule({{0, 2.0}, {2, -1.0}}, 0.5), {0.5, -99.0, 0.5}, {}, side::right, {}},
      {"rc above", rc_rule({{0, 2.0}, {2, -1.0}}, 0.5), {1.0, n, 1.0}, {}, side::right, {}},
      {"rc nan",
       rc_rule({{0, 2.0}, {2, -1.0}}, 0.5),
       {1.0, 0.0, n},
       {},
       side::none,
       {rc_unresolved}},
      {"rc nan cutpoint", rc_rule({{0, 1.0}}, n), {0.0}, {}, side::none, {rc_unresolved}},
      {"rc no continuous row", rc_rule({{0, 1.0}}, 0.0), {}, {0}, side::none, {missing_rc}},
      // No weights: the sum is 0, so the rule compares 0 with c.
      {"rc empty, c > 0", rc_rule({}, 0.1), {5.0}, {}, side::left, {}},
      {"rc empty, c = 0", rc_rule({}, 0.0), {-5.0}, {}, side::right, {}},
      {"rc empty, c < 0", rc_rule({}, -0.1), {-5.0}, {}, side::right, {}},
      // Accumulated from 0 in increasing column order: (1e16 - 1e16) + 1 = 1 ties with c and
      // goes right, while any other order loses the 1 to rounding and goes left.
      {"rc summation order",
       rc_rule({{2, 1.0}, {0, 1e16}, {1, -1e16}}, 1.0),
       {1.0, 1.0, 1.0},
       {},
       side::right,
       {}},
  };
  for (const route_case& rc : cases) {
    SCOPED_TRACE(rc.name);
    tree t;
    t.birth(1, rc.rule);
    t.l->mu = -1.0;
    t.r->mu = 1.0;
    const double* z_cont = rc.z_cont.empty() ? nullptr : rc.z_cont.data();
    const int* z_cat = rc.z_cat.empty() ? nullptr : rc.z_cat.data();
    const tree* want = rc.want == side::left ? t.l : rc.want == side::right ? t.r : nullptr;
    {
      capture_console console;
      EXPECT_EQ(t.get_bn(z_cont, z_cat), want);
      EXPECT_EQ(console.lines(), rc.lines);
    }
    capture_console console;
    const double value = t.evaluate(z_cont, z_cat);
    if (want) {
      EXPECT_EQ(value, want->mu);
    } else {
      EXPECT_TRUE(std::isnan(value));
    }
    EXPECT_EQ(console.lines(), rc.lines);
    EXPECT_EQ(t.get_treesize(), 3);
  }
}

TEST(TreeRouting, DeeperTreesRouteThroughEveryLevelAndNeedOnlyTheRowsTheyUse) {
  tree t;
  grow_five(t);
  struct row {
    double z;
    int k;
    int leaf;  // 0: no leaf
  };
  const row rows[] = {
      {0.49, 3, 2}, {0.5, 0, 6}, {0.9, 1, 6}, {0.5, 2, 7}, {1.0, 3, 7}, {0.7, 4, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE("z = " + std::to_string(r.z) + ", level " + std::to_string(r.k));
    capture_console console;
    const tree* leaf = t.get_bn(&r.z, &r.k);
    if (r.leaf) {
      EXPECT_EQ(leaf, t.get_ptr(r.leaf));
      EXPECT_EQ(t.evaluate(&r.z, &r.k), t.get_ptr(r.leaf)->mu);
      EXPECT_EQ(console.text(), "");
    } else {
      // A failure below the root yields null, not the interior node reached so far.
      EXPECT_EQ(leaf, nullptr);
      EXPECT_EQ(console.lines(), std::vector<std::string>{in_neither});
    }
  }
  // The categorical rows are never read on the way to leaf 2, nor the continuous ones when
  // routing starts below the continuous split.
  const double low = 0.1;
  const int level = 1;
  capture_console console;
  EXPECT_EQ(t.evaluate(&low, nullptr), -1.0);
  EXPECT_EQ(t.r->get_bn(nullptr, &level), t.get_ptr(6));
  EXPECT_EQ(console.text(), "");
  const double high = 0.8;
  EXPECT_TRUE(std::isnan(t.evaluate(&high, nullptr)));
  EXPECT_EQ(console.lines(), std::vector<std::string>{missing_cat});
}

// ---------------------------------------------------------------- ranges left by ancestors

TEST(TreeRanges, CutpointRangeNarrowsOnlyOnAxisAlignedSplitsOfTheColumn) {
  // Path from the root to node 209: right of 1 (col 0 at 0.2), left of 3 (categorical rule
  // carrying v_aa 0, c 0.5), right of 6 (random combination carrying v_aa 0, c 0.45), left of
  // 13 (col 1 at 0.3), left of 26 (col 0 at 0.7), left of 52 (col 0 at 0.9: looser), right of
  // 104 (col 0 at 0.1: looser).
  tree t;
  t.birth(1, aa_rule(0, 0.2));
  rule_t cat = cat_rule(0, {0}, {1});
  cat.v_aa = 0;
  cat.c = 0.5;
  t.birth(3, cat);
  rule_t rc = rc_rule({{0, 1.0}}, 0.45);
  rc.v_aa = 0;
  t.birth(6, rc);
  t.birth(13, aa_rule(1, 0.3));
  t.birth(26, aa_rule(0, 0.7));
  t.birth(52, aa_rule(0, 0.9));
  t.birth(104, aa_rule(0, 0.1));
  const tree* deep = t.get_ptr(209);
  ASSERT_NE(deep, nullptr);

  struct row {
    int nid, v;
    double lower, upper, want_lower, want_upper;
  };
  const row rows[] = {
      {209, 0, -1.0, 1.0, 0.2, 0.7},   // nearest bounds on each side win
      {209, 0, 0.25, 0.6, 0.25, 0.6},  // a narrower caller interval is never widened
      {209, 0, -1.0, 0.65, 0.2, 0.65},
      {209, 1, -1.0, 1.0, -1.0, 0.3},  // column 1: only node 13 counts
      {209, 2, -1.0, 1.0, -1.0, 1.0},  // no split on column 2
      {1, 0, -1.0, 1.0, -1.0, 1.0},    // the root has no ancestors
      {2, 0, -1.0, 1.0, -1.0, 0.2},
      {3, 0, -1.0, 1.0, 0.2, 1.0},
      {13, 0, -1.0, 1.0, 0.2, 1.0},   // categorical and rc ancestors are passed over
      {53, 0, -1.0, 1.0, 0.7, 1.0},   // right of 26: the nearer lower bound 0.7 wins over 0.2
      {105, 0, -1.0, 1.0, 0.9, 0.7},  // right of 52, left of 26: the walk goes to the root
  };
  for (const row& r : rows) {
    SCOPED_TRACE("node " + std::to_string(r.nid) + ", column " + std::to_string(r.v));
    const tree* node = t.get_ptr(r.nid);
    ASSERT_NE(node, nullptr);
    double lower = r.lower, upper = r.upper;
    node->get_rg_aa(r.v, lower, upper);
    EXPECT_EQ(lower, r.want_lower);
    EXPECT_EQ(upper, r.want_upper);
  }
}

TEST(TreeRanges, CutpointRangeLooksOnlyAtTheAxisAlignedFlag) {
  // A rule with both flags set still carries an axis-aligned split of its v_aa.
  tree t;
  rule_t both = invalid_rule();
  both.v_aa = 2;
  both.c = -0.3;
  t.birth(1, both);
  double lower = -1.0, upper = 1.0;
  t.r->get_rg_aa(2, lower, upper);
  EXPECT_EQ(lower, -0.3);
  EXPECT_EQ(upper, 1.0);
}

TEST(TreeRanges, LevelRangeIsTakenFromTheNearestCategoricalSplitOfTheColumn) {
  // Path to node 22: left of 1 (col 0: {0,1,2} | {3,4}), right of 2 (col 1: {5} | {6}),
  // right of 5 (col 0: {0} | {1,2}), left of 11 (axis-aligned rule carrying v_cat 0).
  tree t;
  t.birth(1, cat_rule(0, {0, 1, 2}, {3, 4}));
  t.birth(2, cat_rule(1, {5}, {6}));
  t.birth(5, cat_rule(0, {0}, {1, 2}));
  rule_t aa = aa_rule(0, 0.0);
  aa.v_cat = 0;
  aa.l_vals = {9};
  aa.r_vals = {8};
  t.birth(11, aa);

  struct row {
    int nid, v;
    std::set<int> levels, want;
  };
  const std::set<int> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::vector<row> rows = {
      {22, 0, all, {1, 2}},  // the nearest split on column 0 decides, not the root's
      {22, 0, {9}, {1, 2}},  // replaced, not intersected
      {22, 1, all, {6}},    {22, 2, {7, 8}, {7, 8}},  // no split on column 2: left as supplied
      {10, 0, all, {0}},    {4, 0, all, {0, 1, 2}},  {4, 1, all, {5}},
      {3, 0, all, {3, 4}},  {3, 1, {5, 6}, {5, 6}},  {1, 0, all, all},
  };
  for (const row& r : rows) {
    SCOPED_TRACE("node " + std::to_string(r.nid) + ", column " + std::to_string(r.v));
    const tree* node = t.get_ptr(r.nid);
    ASSERT_NE(node, nullptr);
    std::set<int> levels = r.levels;
    node->get_rg_cat(r.v, levels);
    EXPECT_EQ(levels, r.want);
  }
}

TEST(TreeRanges, RangeQueriesStopOnANodeItsParentDoesNotOwn) {
  // A node whose parent pointer leads to a node that lists other children: a broken tree.
  tree host;
  host.birth(1, aa_rule(0, 0.4));
  host.rule.v_cat = 0;  // matches the categorical query below only if is_cat were ignored
  tree cat_host;
  cat_host.birth(1, cat_rule(3, {0}, {1}));
  tree stray;
  double lower = -1.0, upper = 1.0;
  std::set<int> levels{0, 1};

  stray.p = &host;
  EXPECT_EQ(stop_message([&] { stray.get_rg_aa(0, lower, upper); }),
            "[get_rg_aa]: this was not equal to either left or child of its parent...");
  // Ancestors with other rules are passed over without looking at the links.
  stray.get_rg_aa(1, lower, upper);
  stray.get_rg_cat(0, levels);
  EXPECT_EQ(levels, (std::set<int>{0, 1}));

  stray.p = &cat_host;
  EXPECT_EQ(stop_message([&] { stray.get_rg_cat(3, levels); }),
            "[get_rg_cat]: this was not equal to either left or right child of its parent!");
  EXPECT_EQ(lower, -1.0);
  EXPECT_EQ(upper, 1.0);
  EXPECT_EQ(levels, (std::set<int>{0, 1}));
  stray.p = nullptr;
}

// ---------------------------------------------------------------- console dump

TEST(TreePrint, EachRuleKindPrintsItsDocumentedLines) {
  struct print_case {
    std::string name;
    rule_t rule;
    std::vector<std::string> lines;  // the root's own lines, after "tree size:3"
  };
  const std::vector<print_case> cases = {
      {"axis-aligned, six significant digits",
       aa_rule(2, 0.123456789),
       {"id.1  axis-aligned split on Z_cont[,3] at c = 0.123457"}},
      {"axis-aligned, large cutpoint",
       aa_rule(0, -1234567.0),
       {"id.1  axis-aligned split on Z_cont[,1] at c = -1.23457e+06"}},
      {"categorical, levels as stored",
       cat_rule(0, {2, 0, 10}, {1}),
       {"id.1  split on categorical Z_cat[,1]", "    left levels:  0 2 10",
        "    right levels:  1"}},
      {"categorical, empty sets",
       cat_rule(4, {}, {}),
       {"id.1  split on categorical Z_cat[,5]", "    left levels: ", "    right levels: "}},
      {"random combination",
       rc_rule({{3, -1.25}, {0, 0.5}, {1, 1.0 / 3.0}}, 1e-7),
       {"id.1  split on random combination:", "      vars: 1 2 4",
        "      weights: 0.5 0.333333 -1.25", "      cutpoint = 1e-07"}},
      {"random combination, no weights",
       rc_rule({}, 0.0),
       {"id.1  split on random combination:", "      vars:", "      weights:",
        "      cutpoint = 0"}},
  };
  for (const print_case& pc : cases) {
    SCOPED_TRACE(pc.name);
    tree t;
    t.birth(1, pc.rule);
    t.l->mu = 1.0 / 7.0;
    t.r->mu = 2500000.0;
    std::vector<std::string> want = {"tree size:3"};
    want.insert(want.end(), pc.lines.begin(), pc.lines.end());
    want.push_back("id.2  mu: 0.142857");
    want.push_back("id.3  mu: 2.5e+06");
    EXPECT_EQ(printed(t, true), want);
    EXPECT_EQ(printed(t, false), pc.lines);
  }
}

TEST(TreePrint, WholeTreesPrintInPreOrderAndSubtreesWithoutTheSizeLine) {
  tree leaf;
  leaf.mu = -0.5;
  EXPECT_EQ(printed(leaf, true), (std::vector<std::string>{"tree size:1", "id.1  mu: -0.5"}));
  EXPECT_EQ(printed(leaf, false), (std::vector<std::string>{"id.1  mu: -0.5"}));

  tree t;
  grow_five(t);
  const std::vector<std::string> three = {"id.3  split on categorical Z_cat[,1]",
                                          "    left levels:  0 1", "    right levels:  2 3",
                                          "id.6  mu: 2", "id.7  mu: 3"};
  std::vector<std::string> whole = {
      "tree size:5", "id.1  axis-aligned split on Z_cont[,1] at c = 0.5", "id.2  mu: -1"};
  whole.insert(whole.end(), three.begin(), three.end());
  EXPECT_EQ(printed(t, true), whole);
  EXPECT_EQ(printed(*t.r, true), three);
  EXPECT_EQ(printed(*t.r, false), std::vector<std::string>(three.begin(), three.begin() + 3));
  EXPECT_EQ(printed(*t.r->r, false), std::vector<std::string>{"id.7  mu: 3"});
}

TEST(TreePrint, RuleWithBothFlagsStopsAfterTheLinesBeforeIt) {
  tree t;
  t.birth(1, aa_rule(0, 0.25));
  t.birth(3, invalid_rule());
  capture_console console;
  EXPECT_EQ(stop_message([&] { t.print(true); }),
            "[tree::print]: decision rule cannot be both axis-aligned continuous rule and a "
            "categorical rule!");
  // The offending node's id has been written, without an end of line, when the call stops.
  EXPECT_EQ(console.text(),
            "tree size:5\nid.1  axis-aligned split on Z_cont[,1] at c = 0.25\nid.2  mu: 0\nid.3");
}

// ---------------------------------------------------------------- birth and death

TEST(TreeBirth, CopiesTheWholeRuleAndResetsTheLeafValue) {
  tree t;
  grow_five(t);
  tree* six = t.get_ptr(6);
  const rule_t rule = full_rule();
  t.birth(6, rule);
  EXPECT_EQ(six->mu, 0.0);
  expect_same_rule(six->rule, rule);
  ASSERT_NE(six->l, nullptr);
  EXPECT_EQ(six->l->get_nid(), 12);
  EXPECT_EQ(six->r->get_nid(), 13);
  EXPECT_EQ(six->l->p, six);
  EXPECT_EQ(six->r->p, six);
  EXPECT_EQ(t.get_ptr(12), six->l);
  EXPECT_EQ(t.get_ptr(13), six->r);
  // Other nodes keep their values and rules.
  EXPECT_EQ(t.get_ptr(2)->mu, -1.0);
  EXPECT_EQ(t.get_ptr(7)->mu, 3.0);
  EXPECT_EQ(t.r->rule.l_vals, (std::set<int>{0, 1}));
  EXPECT_EQ(preorder_ids(t), (std::vector<int>{1, 2, 3, 6, 12, 13, 7}));
}

TEST(TreeBirth, FurtherBirthAndDeathFollowTheDocumentedShapes) {
  tree t;
  t.birth(1, aa_rule(0, 0.0));
  t.birth(3, aa_rule(1, 0.3));
  EXPECT_EQ(t.get_ptr(6), t.r->l);
  EXPECT_EQ(t.get_ptr(7), t.r->r);
  EXPECT_EQ(t.get_ptr(4), nullptr);
  std::vector<tree*> nogs;
  t.get_nogs(nogs);
  EXPECT_EQ(nogs, std::vector<tree*>{t.r});
  EXPECT_FALSE(t.is_nog());
  EXPECT_EQ(stop_message([&] { t.death(1); }),
            "[death]: cannot perform death move on a node with grandchildren.");
  t.r->mu = 8.0;
  t.death(3);
  EXPECT_EQ(preorder_ids(t), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(t.r->is_leaf());
  EXPECT_EQ(t.r->r, nullptr);
  EXPECT_EQ(t.r->mu, 0.0);
  expect_default_rule(t.r->rule);
  EXPECT_TRUE(t.is_nog());
  // The root collapses back into a single leaf.
  t.death(1);
  EXPECT_TRUE(t.is_leaf());
  EXPECT_EQ(t.r, nullptr);
  expect_default_rule(t.rule);
  EXPECT_EQ(t.get_treesize(), 1);
}

TEST(TreeBirth, FailuresStopBeforeChangingTheTree) {
  struct stop_case {
    std::string name;
    std::function<void(tree&)> change;
    std::string message;
    std::vector<std::string> lines;
  };
  const std::vector<stop_case> cases = {
      {"birth below a leaf",
       [](tree& t) { t.birth(4, aa_rule(0, 0.0)); },
       "[birth]: invalid pointer to node!",
       {"Trying birth at node w/ id 4 but pointer is invalid!"}},
      {"birth at id 0",
       [](tree& t) { t.birth(0, aa_rule(0, 0.0)); },
       "[birth]: invalid pointer to node!",
       {"Trying birth at node w/ id 0 but pointer is invalid!"}},
      {"birth at a negative id",
       [](tree& t) { t.birth(-3, aa_rule(0, 0.0)); },
       "[birth]: invalid pointer to node!",
       {"Trying birth at node w/ id -3 but pointer is invalid!"}},
      {"birth at an absent deep id",
       [](tree& t) { t.birth(1 << 30, aa_rule(0, 0.0)); },
       "[birth]: invalid pointer to node!",
       {"Trying birth at node w/ id 1073741824 but pointer is invalid!"}},
      {"birth at the root",
       [](tree& t) { t.birth(1, aa_rule(0, 0.0)); },
       "[birth]: trying to split a node that already has children!",
       {}},
      {"birth at a nog",
       [](tree& t) { t.birth(3, aa_rule(0, 0.0)); },
       "[birth]: trying to split a node that already has children!",
       {}},
      {"death at an absent id",
       [](tree& t) { t.death(4); },
       "[death]: missing pointer for nid!",
       {}},
      {"death at id 0", [](tree& t) { t.death(0); }, "[death]: missing pointer for nid!", {}},
      {"death at a leaf",
       [](tree& t) { t.death(2); },
       "[death]: cannot perform death move on a node with grandchildren.",
       {}},
      {"death above a nog",
       [](tree& t) { t.death(1); },
       "[death]: cannot perform death move on a node with grandchildren.",
       {}},
  };
  for (const stop_case& sc : cases) {
    SCOPED_TRACE(sc.name);
    tree t;
    grow_five(t);
    const std::vector<std::string> before = printed(t, true);
    capture_console console;
    EXPECT_EQ(stop_message([&] { sc.change(t); }), sc.message);
    if (!sc.lines.empty()) {
      EXPECT_EQ(console.lines(), sc.lines);
    }
    EXPECT_EQ(printed(t, true), before);
  }
}

TEST(TreeBirth, ChainsReachDepthThirtyAndStopThere) {
  // Three paths of 30 turns from the root: always left, always right, and alternating. The
  // expected id spells the path in binary below a leading 1.
  const int right_turns[3] = {0, 1, 2};  // 0: never, 1: always, 2: every other step
  const int want_ids[3] = {1 << 30, INT_MAX, 0x55555555};
  for (int path = 0; path < 3; ++path) {
    SCOPED_TRACE("path " + std::to_string(path));
    tree t;
    tree* node = &t;
    int nid = 1;
    for (int depth = 0; depth < quorle::max_tree_depth; ++depth) {
      t.birth(nid, aa_rule(0, 0.0));
      const bool right = right_turns[path] == 1 || (right_turns[path] == 2 && depth % 2 == 1);
      node = right ? node->r : node->l;
      nid = 2 * nid + (right ? 1 : 0);
      ASSERT_EQ(node->get_depth(), depth + 1);
      ASSERT_EQ(node->get_nid(), nid);
    }
    EXPECT_EQ(nid, want_ids[path]);
    EXPECT_EQ(t.get_ptr(nid), node);
    EXPECT_EQ(node->get_ptr(nid), node);
    EXPECT_EQ(t.get_treesize(), 61);
    EXPECT_EQ(t.get_nnogs(), 1);
    EXPECT_EQ(printed(*node, false),
              std::vector<std::string>{"id." + std::to_string(nid) + "  mu: 0"});
    // Both depth-30 leaves refuse to split, and the tree is left as it was.
    const int sibling = nid ^ 1;
    for (int at : {nid, sibling}) {
      capture_console console;
      EXPECT_EQ(stop_message([&] { t.birth(at, aa_rule(0, 0.0)); }),
                "[birth]: trees cannot grow deeper than depth 30 (node ids would overflow)");
    }
    EXPECT_EQ(t.get_treesize(), 61);
    EXPECT_TRUE(node->is_leaf());
    // Death still works at the bottom.
    t.death(nid >> 1);
    EXPECT_EQ(t.get_treesize(), 59);
  }
}

TEST(TreeBirth, LastSplittableLevelIsTwentyNine) {
  // The largest id of depth 29 is 2^30 - 1; its children 2^31 - 2 and 2^31 - 1 still fit.
  tree t;
  int nid = 1;
  for (int depth = 0; depth < 29; ++depth) {
    t.birth(nid, aa_rule(0, 0.0));
    nid = 2 * nid + 1;
  }
  ASSERT_EQ(nid, (1 << 30) - 1);
  t.birth(nid, aa_rule(0, 0.0));
  EXPECT_EQ(t.get_ptr(INT_MAX - 1)->get_nid(), INT_MAX - 1);
  EXPECT_EQ(t.get_ptr(INT_MAX)->get_depth(), 30);
}

// ---------------------------------------------------------------- copies and clearing

namespace {

std::set<const tree*> node_set(const tree& t) {
  std::vector<const tree*> nodes;
  t.get_nodes(nodes);
  return std::set<const tree*>(nodes.begin(), nodes.end());
}

bool shares_nodes(const tree& a, const tree& b) {
  const std::set<const tree*> na = node_set(a);
  for (const tree* n : node_set(b))
    if (na.count(n)) return true;
  return false;
}

// Every child points back at its parent.
void expect_linked(const tree& t) {
  std::vector<const tree*> nodes;
  t.get_nodes(nodes);
  for (const tree* n : nodes) {
    if (n->l) {
      EXPECT_EQ(n->l->p, n);
      EXPECT_EQ(n->r->p, n);
    }
  }
}

}  // namespace

TEST(TreeCopy, AssignmentReplacesTheTargetWithAnIndependentCopy) {
  tree source;
  source.birth(1, rc_rule({{0, 0.5}, {2, 1.5}}, 0.25));
  source.l->mu = 1.5;
  source.r->mu = -2.5;
  tree target;
  grow_five(target);
  target.get_ptr(6)->mu = 99.0;

  target = source;
  EXPECT_EQ(target.get_treesize(), 3);
  EXPECT_EQ(target.p, nullptr);
  EXPECT_FALSE(shares_nodes(source, target));
  expect_linked(target);
  EXPECT_EQ(printed(target, true), printed(source, true));
  expect_same_rule(target.rule, source.rule);

  // Changes on either side stay on that side.
  source.birth(2, aa_rule(0, 0.1));
  source.r->mu = 7.0;
  target.l->mu = -4.0;
  target.birth(3, cat_rule(0, {1}, {2}));
  EXPECT_EQ(target.get_treesize(), 5);
  EXPECT_EQ(target.r->mu, 0.0);
  EXPECT_TRUE(target.l->is_leaf());
  EXPECT_EQ(source.r->mu, 7.0);
  EXPECT_TRUE(source.r->is_leaf());
  EXPECT_EQ(source.get_treesize(), 5);
  source.death(2);
  EXPECT_EQ(target.get_treesize(), 5);
}

TEST(TreeCopy, SelfAssignmentChangesNothing) {
  tree t;
  grow_five(t);
  const std::vector<std::string> before = printed(t, true);
  std::vector<tree*> nodes_before, nodes_after;
  t.get_nodes(nodes_before);
  tree& alias = t;
  t = alias;
  t.get_nodes(nodes_after);
  EXPECT_EQ(nodes_after, nodes_before);
  EXPECT_EQ(printed(t, true), before);
}

TEST(TreeCopy, AssignmentFromASubtreeGivesARootWithRenumberedNodes) {
  tree t;
  grow_five(t);
  tree copy;
  copy = *t.r;
  EXPECT_EQ(copy.p, nullptr);
  EXPECT_EQ(preorder_ids(copy), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(copy.l->mu, 2.0);
  EXPECT_EQ(copy.r->mu, 3.0);
  expect_same_rule(copy.rule, t.r->rule);
  EXPECT_FALSE(shares_nodes(copy, t));

  // The target of an assignment always comes out as a root, even one that had a parent link.
  tree stray;
  stray.p = &t;
  stray = *t.r;
  EXPECT_EQ(stray.p, nullptr);
  EXPECT_EQ(preorder_ids(stray), (std::vector<int>{1, 2, 3}));
}

TEST(TreeCopy, CpFillsALeafInPlaceAndRefusesANodeWithChildren) {
  tree source;
  grow_five(source);
  tree t;
  t.birth(1, aa_rule(1, -0.2));
  tree* two = t.l;
  tree::cp(two, &source);
  // The copy hangs where the leaf was: its parent link is kept and ids follow the new place.
  EXPECT_EQ(two->p, &t);
  EXPECT_EQ(preorder_ids(t), (std::vector<int>{1, 2, 4, 5, 10, 11, 3}));
  EXPECT_EQ(t.get_ptr(4)->mu, -1.0);
  EXPECT_EQ(t.get_ptr(10)->mu, 2.0);
  EXPECT_EQ(t.get_ptr(11)->mu, 3.0);
  expect_same_rule(two->rule, source.rule);
  expect_same_rule(t.get_ptr(5)->rule, source.r->rule);
  expect_same_rule(t.rule, aa_rule(1, -0.2));
  expect_linked(t);
  EXPECT_FALSE(shares_nodes(t, source));

  const std::vector<std::string> before = printed(t, true);
  EXPECT_EQ(stop_message([&] { tree::cp(&t, &source); }), "[cp]:tree n has children.");
  EXPECT_EQ(printed(t, true), before);
}

TEST(TreeCopy, CopyConstructionIsDeepAndLeafCopiesCarryValueAndRule) {
  tree proto;
  proto.mu = 0.75;
  proto.rule = full_rule();
  const std::vector<tree> ensemble(3, proto);
  for (const tree& t : ensemble) {
    EXPECT_EQ(t.mu, 0.75);
    expect_same_rule(t.rule, proto.rule);
    EXPECT_EQ(t.p, nullptr);
    EXPECT_TRUE(t.is_leaf());
  }

  tree source;
  grow_five(source);
  tree copy(source);
  EXPECT_EQ(copy.p, nullptr);
  EXPECT_FALSE(shares_nodes(copy, source));
  expect_linked(copy);
  EXPECT_EQ(printed(copy, true), printed(source, true));
  source.get_ptr(6)->mu = 50.0;
  source.death(3);
  EXPECT_EQ(copy.get_ptr(6)->mu, 2.0);
  EXPECT_EQ(copy.get_treesize(), 5);
}

TEST(TreeCopy, MovesHandOverTheNodesAndLeaveAFreshLeaf) {
  tree source;
  grow_five(source);
  const std::vector<std::string> shape = printed(source, true);
  std::vector<tree*> children;
  source.l->get_nodes(children);
  source.r->get_nodes(children);

  tree moved(std::move(source));
  std::vector<tree*> moved_children;
  moved.l->get_nodes(moved_children);
  moved.r->get_nodes(moved_children);
  EXPECT_EQ(moved_children, children);
  EXPECT_EQ(moved.l->p, &moved);
  EXPECT_EQ(moved.r->p, &moved);
  EXPECT_EQ(printed(moved, true), shape);
  EXPECT_TRUE(source.is_leaf());
  EXPECT_EQ(source.mu, 0.0);
  expect_default_rule(source.rule);

  tree target;
  target.birth(1, aa_rule(0, 0.9));
  target = std::move(moved);
  std::vector<tree*> target_children;
  target.l->get_nodes(target_children);
  target.r->get_nodes(target_children);
  EXPECT_EQ(target_children, children);
  EXPECT_EQ(target.l->p, &target);
  EXPECT_EQ(printed(target, true), shape);
  EXPECT_TRUE(moved.is_leaf());
  expect_default_rule(moved.rule);
}

TEST(TreeCopy, ToNullClearsTheSubtreeAndDetachesTheNode) {
  tree t;
  grow_five(t);
  t.to_null();
  EXPECT_TRUE(t.is_leaf());
  EXPECT_EQ(t.r, nullptr);
  EXPECT_EQ(t.mu, 0.0);
  expect_default_rule(t.rule);
  EXPECT_EQ(t.get_treesize(), 1);

  grow_five(t);
  tree* three = t.r;
  three->mu = 5.0;
  three->to_null();
  EXPECT_EQ(three->p, nullptr);
  EXPECT_TRUE(three->is_leaf());
  EXPECT_EQ(three->mu, 0.0);
  expect_default_rule(three->rule);
  EXPECT_EQ(t.r, three);  // the parent still owns it
  three->p = &t;          // relink so the tree is whole again
  EXPECT_EQ(preorder_ids(t), (std::vector<int>{1, 2, 3}));
}
