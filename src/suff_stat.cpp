// Leaf slots, per-observation leaf indices, and routing observations into them.
#include "suff_stat.h"

#include <algorithm>
#include <climits>
#include <sstream>

#include "diagnostics.h"

namespace quorle {

// ------------------------------------------------------------------------------ leaf slots

int leaf_slots::slot_of(int id) const {
  // A linear scan is enough because a tree has few leaves. Pass a real node id: 0 marks free
  // entries, so looking it up would return a free slot instead of -1.
  for (std::size_t k = 0; k < nid.size(); ++k)
    if (nid[k] == id) return static_cast<int>(k);
  return -1;
}

// Holes are refilled before the vector grows: with nid {4, 0, 7} the answer is 1. Low slot numbers
// let leaf_index keep its narrow storage.
int leaf_slots::free_slot() const {
  for (std::size_t k = 0; k < nid.size(); ++k)
    if (nid[k] == 0) return static_cast<int>(k);
  return static_cast<int>(nid.size());
}

// Taking an occupied slot only relabels it and leaves the count alone, which is how a left child
// can inherit its parent's slot.
void leaf_slots::take(int slot, int id) {
  // Entries skipped by the resize are filled with 0 and so count as free.
  if (slot >= static_cast<int>(nid.size())) nid.resize(slot + 1, 0);
  if (nid[slot] == 0) ++leaves;
  nid[slot] = id;
}

// The slot must lie inside nid. Trailing free entries are dropped afterwards, so nid.size() stays
// one past the highest slot in use: releasing slot 2 of {2, 0, 5} leaves {2}.
void leaf_slots::release(int slot) {
  if (nid[slot] != 0) --leaves;
  nid[slot] = 0;
  while (!nid.empty() && nid.back() == 0) nid.pop_back();
}

// With nid {6, 0, 2, 3} the result is 2, 3, 0: slot 1 is free, and the others are ordered by the
// ids 2, 3, 6.
void leaf_slots::by_id(std::vector<int>& slots) const {
  slots.clear();
  for (std::size_t k = 0; k < nid.size(); ++k)
    if (nid[k] != 0) slots.push_back(static_cast<int>(k));
  // A tree has few leaves: insertion sort.
  for (std::size_t a = 1; a < slots.size(); ++a)
    for (std::size_t b = a; b > 0 && nid[slots[b]] < nid[slots[b - 1]]; --b)
      std::swap(slots[b], slots[b - 1]);
}

// ------------------------------------------------------------------------------ leaf index

void leaf_index::set(std::size_t i, std::uint32_t slot) {
  // The casts drop high bits silently, so hold_slots must have made room first; slot 300 written
  // one byte wide would be stored as 44.
  if (width_ == 1)
    narrow_[i] = static_cast<std::uint8_t>(slot);
  else if (width_ == 2)
    mid_[i] = static_cast<std::uint16_t>(slot);
  else
    wide_[i] = slot;
}

void leaf_index::assign(std::size_t n, std::uint32_t slot, int width) {
  n_ = n;
  width_ = width;
  // Only the array matching the width holds data. Clearing keeps the capacity, so repeated
  // assignments can reuse the memory.
  narrow_.clear();
  mid_.clear();
  wide_.clear();
  if (width == 1)
    narrow_.assign(n, static_cast<std::uint8_t>(slot));
  else if (width == 2)
    mid_.assign(n, static_cast<std::uint16_t>(slot));
  else
    wide_.assign(n, slot);
}

void leaf_index::hold_slots(std::size_t n_slots) {
  // The limit concerns the highest slot, n_slots - 1: 256 slots end at 255 and fit one byte, while
  // 257 need two.
  const int needed = n_slots <= 256 ? 1 : n_slots <= 65536 ? 2 : 4;
  // Storage is never narrowed here, so a tree that shrinks keeps its wider type until the next
  // assign.
  if (needed <= width_) return;
  // Two bytes can only be needed here when the current width is one, so the values must come from
  // the narrow array.
  if (needed == 2) {
    mid_.assign(narrow_.begin(), narrow_.end());
  } else if (width_ == 1) {
    wide_.assign(narrow_.begin(), narrow_.end());
  } else {
    wide_.assign(mid_.begin(), mid_.end());
  }
  // Replacing the vector gives its memory back, which clear would not do.
  narrow_ = std::vector<std::uint8_t>();
  if (needed == 4) mid_ = std::vector<std::uint16_t>();
  width_ = needed;
}

void leaf_index::shape_like(const leaf_index& other) {
  n_ = other.n_;
  width_ = other.width_;
  narrow_.resize(width_ == 1 ? n_ : 0);
  mid_.resize(width_ == 2 ? n_ : 0);
  wide_.resize(width_ == 4 ? n_ : 0);
}

void leaf_index::swap(leaf_index& other) noexcept {
  std::swap(n_, other.n_);
  std::swap(width_, other.width_);
  narrow_.swap(other.narrow_);
  mid_.swap(other.mid_);
  wide_.swap(other.wide_);
}

// ------------------------------------------------------------------------------ routing

void assign_leaves(leaf_index& index, leaf_slots& slots, const tree& t, const data_info& di,
                   bool keep_slots) {
  std::vector<const tree*> nodes;
  t.get_nodes(nodes);
  if (!keep_slots) {
    slots = leaf_slots();
    int next = 0;
    // get_nodes lists a node before its subtrees, left before right: leaves left to right.
    for (const tree* node : nodes)
      if (node->is_leaf()) slots.take(next++, node->get_nid());
  }
  // Starting at one byte is fine as long as the widening comes before the first set.
  index.assign(static_cast<std::size_t>(di.N), 0);
  index.hold_slots(slots.nid.size());
  for (int i = 0; i < di.N; ++i) {
    const tree* leaf = t.get_bn(di.z_cont_row(i), di.z_cat_row(i));
    if (!leaf) {
      print_line("i = ", i);
      t.print(true);
      fail("[tree_traversal]: could not find bottom node!");
    }
    // With keep_slots the given slots may not match the tree's leaves, and this lookup is what
    // detects it.
    const int slot = slots.slot_of(leaf->get_nid());
    if (slot < 0) fail("[tree_traversal]: bottom node not included in sufficient statistic map!");
    index.set(static_cast<std::size_t>(i), static_cast<std::uint32_t>(slot));
  }
}

namespace {

// Which child of a node splitting by `rule` observation i goes to: the decision of tree routing
// for one step, but an undecidable observation stops the call here.
bool goes_left(const rule_t& rule, int i, const data_info& di) {
  if (rule.is_aa) {
    if (rule.is_cat) fail("[compute_ss_grow]: cannot resolve the type of decision rule!");
    const double z = di.z_cont_row(i)[rule.v_aa];
    // Both comparisons are false when either side is NaN, so such an observation falls through to
    // the diagnostic instead of drifting to one side.
    if (z < rule.c) return true;
    if (z >= rule.c) return false;
    print_line("  i = ", i, " v = ", rule.v_aa + 1, "  value = ", z, " cutpoint = ", rule.c);
    fail(
        "[compute_ss_grow]: could not assign observation to left or right child in axis-aligned "
        "decision!");
  }
  if (rule.is_cat) {
    const int k = di.z_cat_row(i)[rule.v_cat];
    const bool left = rule.l_vals.count(k) > 0;
    const bool right = rule.r_vals.count(k) > 0;
    if (left && !right) return true;
    if (right && !left) return false;
    if (left && right) fail("[compute_ss_grow]: observation goes to both left and right child!");
    print_line("  i = ", i, " v = ", rule.v_cat + 1, "  value = ", k);
    std::ostringstream lv, rv;
    lv << "left values:";
    for (int level : rule.l_vals) lv << " " << level;
    rv << "right values:";
    for (int level : rule.r_vals) rv << " " << level;
    print_line(lv.str());
    print_line(rv.str());
    fail(
        "[compute_ss_grow]: could not assign observation to left or right child in categorical "
        "rule!");
  }
  const double* z = di.z_cont_row(i);
  double s = 0.0;
  for (const auto& [k, w] : rule.rc_weight) s += z[k] * w;
  if (s < rule.c) return true;
  if (s >= rule.c) return false;
  print_line("  i = ", i, " tmp_z = ", s, " cutpoint = ", rule.c);
  fail("[compute_ss_grow]: could not resolve random combination rule!");
}

}  // namespace

bool rule_goes_left(const rule_t& rule, int i, const data_info& di) {
  return goes_left(rule, i, di);
}

std::vector<unsigned char> level_sides(const rule_t& rule, int& lo) {
  // Both level sets must be non-empty, as with_split checks before calling. Left {2, 5} and right
  // {3} give lo = 2 and sides 1, 2, 0, 1.
  lo = std::min(*rule.l_vals.begin(), *rule.r_vals.begin());
  const int hi = std::max(*rule.l_vals.rbegin(), *rule.r_vals.rbegin());
  // The subtraction is done in long long because the distance between two extreme int codes can
  // overflow int.
  std::vector<unsigned char> side(static_cast<std::size_t>(static_cast<long long>(hi) - lo + 1), 0);
  for (int k : rule.l_vals) side[static_cast<std::size_t>(static_cast<long long>(k) - lo)] = 1;
  for (int k : rule.r_vals) {
    unsigned char& s = side[static_cast<std::size_t>(static_cast<long long>(k) - lo)];
    // A level already marked left becomes 0, so a code in both sets is reported as undecided, just
    // like one in neither.
    s = s == 1 ? 0 : 2;
  }
  return side;
}

void report_undecided(const leaf_index& index, std::uint32_t from, const rule_t& rule,
                      const data_info& di) {
  // Repeats the slot's routing through goes_left, which stops at the first observation it cannot
  // place. The final fail covers a pass that finds none, so the function never returns.
  for (std::size_t i = 0; i < index.size(); ++i)
    if (index[i] == from) goes_left(rule, static_cast<int>(i), di);
  fail("[compute_ss_grow]: could not assign observation to left or right child!");
}

void split_leaf(leaf_index& index, std::uint32_t from, std::uint32_t to, const rule_t& rule,
                const data_info& di) {
  // Widening comes first, since the new slot may not fit the current type and the moves below cast
  // to it.
  index.hold_slots(static_cast<std::size_t>(std::max(from, to)) + 1);
  std::uint32_t top = std::max(from, to);
  // The table in with_split is indexed by old slot, so its size must cover every slot present:
  // splitting slot 0 into 3 while slot 5 is in use needs six entries.
  for (std::size_t i = 0; i < index.size(); ++i) top = std::max(top, index[i]);
  // The moves go into a copy, so index still has its old slots if the rule proves undecidable. The
  // swap at the end commits the result.
  leaf_index split = index;
  bool decided = true;
  with_split(rule, from, to, static_cast<std::size_t>(top) + 1, di, [&](const auto& move) {
    split.with_data([&](auto* slot) {
      const std::size_t n = split.size();
      for (std::size_t i = 0; i < n; ++i) slot[i] = move(slot[i], i, decided);
    });
  });
  // The observations are still in their slots for the diagnostic.
  if (!decided) report_undecided(index, from, rule, di);
  index.swap(split);
}

void join_leaves(leaf_index& index, std::uint32_t keep, std::uint32_t gone) {
  // Relabelling cannot fail, so it runs in place without a copy; decided is there only because the
  // split forms share one signature.
  const join_split join{keep, gone};
  bool decided = true;
  index.with_data([&](auto* slot) {
    const std::size_t n = index.size();
    for (std::size_t i = 0; i < n; ++i) slot[i] = join(slot[i], i, decided);
  });
}

suff_stat_map leaf_lists(const leaf_index& index, const leaf_slots& slots) {
  suff_stat_map map;
  // Creating each entry up front gives leaves that no observation reaches an empty list instead of
  // leaving them out.
  for (int id : slots.nid)
    if (id != 0) map[id];
  for (std::size_t i = 0; i < index.size(); ++i)
    map[slots.nid.at(index[i])].push_back(static_cast<int>(i));
  return map;
}

std::vector<int> observations_in(const leaf_index& index, std::uint32_t slot) {
  std::vector<int> out;
  for (std::size_t i = 0; i < index.size(); ++i)
    if (index[i] == slot) out.push_back(static_cast<int>(i));
  return out;
}

void fit_ensemble(std::vector<double>& fit, const std::vector<tree>& trees, const data_info& di) {
  // The caller sizes fit beforehand; its old contents are overwritten, not added to.
  if (static_cast<int>(fit.size()) != di.N)
    fail("[fit_ensemble]: size of fit must be equal to di.N!");
  for (int i = 0; i < di.N; ++i) {
    fit[i] = 0.0;
    for (const tree& t : trees) fit[i] += t.evaluate(di.z_cont_row(i), di.z_cat_row(i));
  }
}

}  // namespace quorle
