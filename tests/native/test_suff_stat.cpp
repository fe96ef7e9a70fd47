// Leaf membership: the slots of a tree's leaves, every observation's slot, building them by
// routing, moving the observations of a split or pruned leaf, and the fit of an ensemble.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "helpers.h"
#include "suff_stat.h"
#include "tree_fixtures.h"

using fixtures::aa_rule;
using fixtures::cat_rule;
using fixtures::rc_rule;
using quorle::leaf_slots;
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

// A leaf index over six observations with the given slot of each.
// Stored `bits` wide (0: the narrowest that holds every slot given).
quorle::leaf_index index_of(const std::vector<std::uint32_t>& slots, int bits = 0) {
  quorle::leaf_index index;
  const std::uint32_t top = slots.empty() ? 0 : *std::max_element(slots.begin(), slots.end());
  index.assign(slots.size(), 0, bits > 0 ? bits : quorle::leaf_index::bits_for(top + 1));
  for (std::size_t i = 0; i < slots.size(); ++i) index.set(i, slots[i]);
  return index;
}

std::vector<std::uint32_t> slots_of(const quorle::leaf_index& index) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < index.size(); ++i) out.push_back(index[i]);
  return out;
}

// The same data with the modifiers also stored modifier by modifier, as the sampler stores
// them for its passes (the continuous copy only when no value is NaN).
// With `only`, the continuous modifiers are given modifier by modifier alone (no observation-
// major copy, as the R interface gives them), each column padded to `stride` entries.
struct column_copy {
  std::vector<double> cont;
  std::vector<int> cat;
  quorle::data_info info;
  explicit column_copy(fixtures::data_set& d, bool only = false, std::size_t stride = 0)
      : info(d.info()) {
    if (stride == 0) stride = static_cast<std::size_t>(d.N);
    cont.assign(stride * d.R_cont, -99.0);
    cat.assign(stride * d.R_cat, -99);
    for (int k = 0; k < d.R_cont; ++k)
      for (int i = 0; i < d.N; ++i) cont[stride * k + i] = d.z_cont[d.R_cont * i + k];
    for (int k = 0; k < d.R_cat; ++k)
      for (int i = 0; i < d.N; ++i) cat[stride * k + i] = d.z_cat[d.R_cat * i + k];
    info.z_cont_cols = cont.data();
    info.z_cat_cols = cat.data();
    info.cols_stride = stride;
    if (only) info.z_cont = nullptr;
  }
};

}  // namespace

TEST(SuffStat, TraversalListsEveryLeafAndRoutesEachObservationInIndexOrder) {
  auto d = six_observations();
  const auto di = d.info();
  quorle::leaf_index index = index_of({9, 9, 9});
  leaf_slots slots;
  slots.take(3, 99);  // replaced: the slots are rebuilt
  tree t = five_leaf_tree();
  quorle::assign_leaves(index, slots, t, di);
  // Leaves take slots left to right: 4, 5, 12, 13, 7.
  EXPECT_EQ(slots.nid, std::vector<int>({4, 5, 12, 13, 7}));
  EXPECT_EQ(slots.leaves, 5);
  EXPECT_EQ(slots_of(index), std::vector<std::uint32_t>({0, 2, 4, 0, 4, 1}));
  const suff_stat_map expected = {{4, {0, 3}}, {5, {5}}, {7, {2, 4}}, {12, {1}}, {13, {}}};
  EXPECT_EQ(quorle::leaf_lists(index, slots), expected);
  // Every kind of rule routes alike from modifiers given modifier by modifier only.
  column_copy only(d, true, 10);
  quorle::leaf_index by_column;
  quorle::assign_leaves(by_column, slots, t, only.info);
  EXPECT_EQ(slots_of(by_column), slots_of(index));

  tree single;
  quorle::assign_leaves(index, slots, single, di);
  EXPECT_EQ(quorle::leaf_lists(index, slots), (suff_stat_map{{1, {0, 1, 2, 3, 4, 5}}}));

  // The testing data keep the training data's slots.
  quorle::data_info empty = di;
  empty.N = 0;
  quorle::assign_leaves(index, slots, t, di);
  quorle::leaf_index none = index_of({1, 1});
  quorle::assign_leaves(none, slots, t, empty, true);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(quorle::leaf_lists(none, slots),
            (suff_stat_map{{4, {}}, {5, {}}, {7, {}}, {12, {}}, {13, {}}}));
}

TEST(SuffStat, TraversalStopsOnAnObservationThatReachesNoLeaf) {
  auto d = six_observations();
  d.z_cont[2 * 3] = nan_value;  // z0 of observation 3 cannot be compared with the root's cutpoint
  const auto di = d.info();
  tree t = five_leaf_tree();
  quorle::leaf_index index;
  leaf_slots slots;
  capture_console out;
  EXPECT_EQ(stop_message([&] { quorle::assign_leaves(index, slots, t, di); }),
            "[tree_traversal]: could not find bottom node!");
  // Routing's own diagnostics, then the index, then the tree dump (9 nodes).
  const auto lines = out.lines();
  const auto at = std::find(lines.begin(), lines.end(), "i = 3");
  ASSERT_NE(at, lines.end()) << out.text();
  ASSERT_NE(at + 1, lines.end());
  EXPECT_EQ(*(at + 1), "tree size:9");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "i = 3"), 1);
}

// Slots stay compact: a pruned nog takes its left child's slot and frees its right child's,
// which the next new leaf takes.
TEST(SuffStat, FreedSlotsAreTakenAgainAndSlotsListInIncreasingLeafId) {
  leaf_slots slots;
  slots.take(0, 1);
  EXPECT_EQ(slots.free_slot(), 1);
  slots.take(0, 2);  // grow leaf 1: its left child keeps slot 0
  slots.take(1, 3);
  slots.take(0, 4);  // grow leaf 2
  slots.take(2, 5);
  slots.take(1, 6);  // grow leaf 3
  slots.take(3, 7);
  EXPECT_EQ(slots.leaves, 4);
  std::vector<int> by_id;
  slots.by_id(by_id);
  EXPECT_EQ(by_id, std::vector<int>({0, 2, 1, 3}));  // leaves 4, 5, 6, 7
  slots.take(0, 2);  // prune node 2: it takes slot 0, slot 2 is free
  slots.release(2);
  EXPECT_EQ(slots.leaves, 3);
  EXPECT_EQ(slots.free_slot(), 2);
  EXPECT_EQ(slots.slot_of(5), -1);
  EXPECT_EQ(slots.slot_of(7), 3);
  slots.by_id(by_id);
  EXPECT_EQ(by_id, std::vector<int>({0, 1, 3}));  // leaves 2, 6, 7
  slots.take(1, 3);  // prune node 3: slot 3 is released and the table shrinks
  slots.release(3);
  EXPECT_EQ(slots.nid, std::vector<int>({2, 3}));
  slots.take(0, 1);  // prune the root
  slots.release(1);
  EXPECT_EQ(slots.nid, std::vector<int>({1}));
  EXPECT_EQ(slots.free_slot(), 1);
}

// A tree with more than 256 leaves needs wider slots: the index widens without changing any
// observation's slot, to 2 and then 4 bytes.
TEST(SuffStat, LeafIndexWidensToHoldEverySlot) {
  quorle::leaf_index index = index_of({0, 255, 7, 1, 200, 3});
  EXPECT_EQ(index.bits(), 8);
  index.hold_slots(256);
  EXPECT_EQ(index.bits(), 8);
  index.hold_slots(257);
  EXPECT_EQ(index.bits(), 16);
  EXPECT_EQ(slots_of(index), std::vector<std::uint32_t>({0, 255, 7, 1, 200, 3}));
  index.set(2, 60000);
  index.hold_slots(70000);
  EXPECT_EQ(index.bits(), 32);
  index.set(3, 69999);
  EXPECT_EQ(slots_of(index), std::vector<std::uint32_t>({0, 255, 60000, 69999, 200, 3}));
  quorle::leaf_index twin;
  twin.shape_like(index);
  EXPECT_EQ(twin.bits(), 32);
  EXPECT_EQ(twin.size(), 6u);
}

// Small trees pack their slots 1, 2 or 4 bits to the observation, eight observations to a word.
// Over 21 observations (two whole words and a part of a third) the index widens through every
// width as slots are added and narrows back as they go, each observation keeping its slot, and
// writing one observation's slot leaves its neighbours' alone.
TEST(SuffStat, PackedLeafIndexWidensAndNarrowsKeepingEverySlot) {
  std::vector<std::uint32_t> want(21);
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<std::uint32_t>(i % 2);
  quorle::leaf_index index = index_of(want);
  EXPECT_EQ(index.bits(), 1);
  EXPECT_EQ(slots_of(index), want);
  const std::vector<std::pair<std::uint32_t, int>> steps = {{3, 2},   {15, 4},   {16, 8},
                                                            {255, 8}, {256, 16}, {65536, 32}};
  for (const auto& [top, bits] : steps) {
    SCOPED_TRACE("slot " + std::to_string(top));
    index.hold_slots(static_cast<std::size_t>(top) + 1);
    EXPECT_EQ(index.bits(), bits);
    EXPECT_EQ(slots_of(index), want);
    const std::size_t at = top % want.size();
    index.set(at, top);
    want[at] = top;
    EXPECT_EQ(slots_of(index), want);
  }
  // The wide slots go again; the narrowest storage for what is left is taken.
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = std::min<std::uint32_t>(want[i], 3);
  for (std::size_t i = 0; i < want.size(); ++i) index.set(i, want[i]);
  index.fit_slots(4);
  EXPECT_EQ(index.bits(), 2);
  EXPECT_EQ(slots_of(index), want);
  for (std::size_t i = 0; i < want.size(); ++i) index.set(i, want[i] % 2);
  index.fit_slots(2);
  EXPECT_EQ(index.bits(), 1);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(index[i], want[i] % 2) << "i = " << i;
  index.hold_slots(2);  // already held: nothing changes
  EXPECT_EQ(index.bits(), 1);
  // A slot the storage cannot hold is refused, not cut down to another leaf's slot.
  EXPECT_EQ(testing_r::stop_message([&] { index.set(3, 2); }),
            "[leaf_index]: slot 2 does not fit 1-bit storage");
  EXPECT_EQ(index[3], want[3] % 2);
  // Every observation in one slot from the start, at the narrowest width that holds it.
  index.assign(21, 5);
  EXPECT_EQ(index.bits(), 4);
  EXPECT_EQ(slots_of(index), std::vector<std::uint32_t>(21, 5));
}

// Splitting the leaf in slot 1 (observations 0, 1, 2, 4) by each kind of rule, with the right
// child in slot 2: the children hold the observations the rule sends each way, ties go right,
// the other leaf (slot 0: 3, 5) keeps its observations. The modifiers are read in either
// layout, observation by observation or modifier by modifier, and wider indices split alike.
struct grow_case {
  const char* name;
  quorle::rule_t rule;
  std::vector<int> left, right;
};

TEST(SuffStat, GrowReroutesOnlyTheSplitLeaf) {
  const std::vector<grow_case> cases = {
      // z1: 0 -> 0.3, 1 -> -0.7, 2 -> 0.9, 4 -> 0.4 (tie, right)
      {"axis-aligned", aa_rule(1, 0.4), {0, 1}, {2, 4}},
      // levels: 0 -> 0, 1 -> 1, 2 -> 2, 4 -> 0
      {"categorical", cat_rule(0, {1, 2}, {0}), {1, 2}, {0, 4}},
      // z0 - z1: 0 -> -0.8, 1 -> 0.9, 2 -> -0.9, 4 -> 0.2
      {"random combination", rc_rule({{0, 1.0}, {1, -1.0}}, 0.0), {0, 2}, {1, 4}},
      // 0.6 * 1 equals the cutpoint for observation 4: a tie goes right
      {"random combination tie", rc_rule({{0, 1.0}}, 0.6), {0, 1, 2}, {4}},
  };
  auto d = six_observations();
  column_copy columns(d), only(d, true, 11);
  const std::vector<std::pair<const char*, quorle::data_info>> layouts = {
      {"by observation", d.info()},
      {"by modifier", columns.info},
      {"by modifier only", only.info}};
  leaf_slots slots;
  slots.take(0, 2);
  slots.take(1, 3);
  for (const auto& c : cases) {
    for (const auto& [layout, info] : layouts) {
      for (int bits : {1, 2, 4, 8, 16}) {
        SCOPED_TRACE(std::string(c.name) + ", " + layout + ", " + std::to_string(bits) + " bits");
        quorle::leaf_index index = index_of({1, 1, 1, 0, 1, 0}, bits);
        quorle::split_leaf(index, 1, 2, c.rule, info);
        leaf_slots grown = slots;
        grown.take(1, 6);
        grown.take(2, 7);
        const suff_stat_map expected = {{2, {3, 5}}, {6, c.left}, {7, c.right}};
        EXPECT_EQ(quorle::leaf_lists(index, grown), expected);
      }
    }
  }
}

TEST(SuffStat, GrowingAnEmptyLeafMakesTwoEmptyChildrenWithoutLookingAtTheRule) {
  auto d = six_observations();
  const auto di = d.info();
  quorle::rule_t invalid = aa_rule(0, 0.0);
  invalid.is_cat = true;  // would stop if any observation had to be routed
  quorle::leaf_index index = index_of({1, 1, 1, 1, 1, 1});
  quorle::split_leaf(index, 0, 2, invalid, di);
  EXPECT_EQ(slots_of(index), std::vector<std::uint32_t>(6, 1));
}

struct grow_stop_case {
  const char* name;
  quorle::rule_t rule;
  std::vector<std::uint32_t> slots;  // the split leaf is slot 0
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
      {"both flags",
       both,
       {0, 1, 1, 1, 1, 1},
       "[compute_ss_grow]: cannot resolve the type of decision rule!",
       {}},
      {"axis-aligned nan",
       aa_rule(0, 0.25),
       {0, 1, 0, 1, 1, 1},
       "[compute_ss_grow]: could not assign observation to left or right child in axis-aligned "
       "decision!",
       {"  i = 2 v = 1  value = nan cutpoint = 0.25"}},
      {"level in both sets",
       cat_rule(0, {0, 1}, {1, 2}),
       {0, 0, 1, 1, 1, 1},
       "[compute_ss_grow]: observation goes to both left and right child!",
       {}},
      {"level in neither set",
       cat_rule(0, {0, 3}, {2, 4}),
       {0, 0, 1, 1, 1, 1},
       "[compute_ss_grow]: could not assign observation to left or right child in categorical "
       "rule!",
       {"  i = 1 v = 1  value = 1", "left values: 0 3", "right values: 2 4"}},
      {"random combination nan",
       rc_rule({{0, 1.0}, {1, 1.0}}, 0.5),
       {0, 1, 0, 1, 1, 1},
       "[compute_ss_grow]: could not resolve random combination rule!",
       {"  i = 2 tmp_z = nan cutpoint = 0.5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorle::leaf_index index = index_of(c.slots);
    capture_console out;
    EXPECT_EQ(stop_message([&] { quorle::split_leaf(index, 0, 2, c.rule, di); }), c.message);
    EXPECT_EQ(out.lines(), c.lines);
  }
}

TEST(SuffStat, PruneMovesTheRightChildsObservationsToTheLeftChildsSlot) {
  quorle::leaf_index index = index_of({0, 1, 2, 0, 2, 1});
  EXPECT_EQ(index.bits(), 2);
  quorle::join_leaves(index, 1, 2);
  EXPECT_EQ(slots_of(index), std::vector<std::uint32_t>({0, 1, 1, 0, 1, 1}));
  quorle::join_leaves(index, 0, 3);  // an empty slot: nothing moves
  EXPECT_EQ(slots_of(index), std::vector<std::uint32_t>({0, 1, 1, 0, 1, 1}));
}

TEST(SuffStat, GrowThenPruneOfTheSameChildrenRestoresTheMembership) {
  auto d = six_observations();
  const auto di = d.info();
  tree t = five_leaf_tree();
  quorle::leaf_index index;
  leaf_slots slots;
  quorle::assign_leaves(index, slots, t, di);
  const suff_stat_map before = quorle::leaf_lists(index, slots);
  const quorle::leaf_index original = index;
  const int from = slots.slot_of(7), to = slots.free_slot();
  quorle::split_leaf(index, from, to, aa_rule(1, 0.5), di);
  leaf_slots grown = slots;
  grown.take(from, 14);
  grown.take(to, 15);
  // Observation 2 (z1 = 0.9) goes right, observation 4 (z1 = 0.4) left.
  const suff_stat_map lists = quorle::leaf_lists(index, grown);
  EXPECT_EQ(lists.at(14), std::vector<int>({4}));
  EXPECT_EQ(lists.at(15), std::vector<int>({2}));
  quorle::join_leaves(index, from, to);
  EXPECT_EQ(slots_of(index), slots_of(original));
  EXPECT_EQ(quorle::leaf_lists(index, slots), before);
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
  // The same routing from the modifiers given modifier by modifier only.
  column_copy only(d, true, 9);
  std::fill(fit.begin(), fit.end(), 123.0);
  quorle::fit_ensemble(fit, trees, only.info);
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
