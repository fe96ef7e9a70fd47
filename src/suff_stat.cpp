// Leaf slots, per-observation leaf indices, and routing observations into them.
#include "suff_stat.h"

#include <algorithm>
#include <climits>
#include <sstream>
#include <string>
#include <utility>

#include "diagnostics.h"

namespace quorle {

// ------------------------------------------------------------------------------ leaf slots

int leaf_slots::slot_of(int id) const {
  for (std::size_t k = 0; k < nid.size(); ++k)
    if (nid[k] == id) return static_cast<int>(k);
  return -1;
}

// Slots freed in the middle are reused before the table grows. With nid {4, 0, 5} the answer is 1;
// with {4, 5} it is 2, one past the end, which take then makes room for.
int leaf_slots::free_slot() const {
  for (std::size_t k = 0; k < nid.size(); ++k)
    if (nid[k] == 0) return static_cast<int>(k);
  return static_cast<int>(nid.size());
}

void leaf_slots::take(int slot, int id) {
  // Entries created by the resize are 0, so a gap below the new slot counts as free.
  if (slot >= static_cast<int>(nid.size())) nid.resize(slot + 1, 0);
  // Only a free slot adds a leaf. Handing an occupied slot to another id, as when a grown leaf
  // passes its slot to its left child, leaves the count alone.
  if (nid[slot] == 0) ++leaves;
  nid[slot] = id;
}

// Trailing free slots are trimmed, so nid.size() is the highest slot in use plus one, which is
// what the index storage is sized by. Releasing slot 2 of {4, 0, 5} leaves {4}. Slots in use are
// never renumbered, since the observations' indices refer to them. The slot must lie inside the
// table.
void leaf_slots::release(int slot) {
  if (nid[slot] != 0) --leaves;
  nid[slot] = 0;
  while (!nid.empty() && nid.back() == 0) nid.pop_back();
}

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

int leaf_index::bits_for(std::size_t n_slots) {
  // The argument counts slots, so the largest value to store is one less: 16 slots still fit 4
  // bits, while 17 need 8.
  if (n_slots <= 2) return 1;
  if (n_slots <= 4) return 2;
  if (n_slots <= 16) return 4;
  if (n_slots <= 256) return 8;
  if (n_slots <= 65536) return 16;
  return 32;
}

void leaf_index::set(std::size_t i, std::uint32_t slot) {
  // The width test comes first because shifting a 32-bit value by 32 is undefined.
  if (bits_ < 32 && slot >> bits_ != 0)
    fail("[leaf_index]: slot " + std::to_string(slot) + " does not fit " + std::to_string(bits_) +
         "-bit storage");
  with_data([i, slot](const auto& s) { s.set(i, slot); });
}

void leaf_index::allocate(int bits) {
  // Packed storage holds whole words of eight observations; the fields past n stay 0.
  const std::size_t words = (n_ + 7) / 8;
  // Each vector serves two widths, one packed and one plain, and the two not in use become empty.
  // For 20 observations, 1 bit takes 3 one-byte words and 8 bits take 20 bytes. Earlier values are
  // discarded.
  narrow_ = std::vector<std::uint8_t>(bits == 1 ? words : bits == 8 ? n_ : 0);
  mid_ = std::vector<std::uint16_t>(bits == 2 ? words : bits == 16 ? n_ : 0);
  wide_ = std::vector<std::uint32_t>(bits == 4 ? words : bits == 32 ? n_ : 0);
  bits_ = bits;
}

void leaf_index::assign(std::size_t n, std::uint32_t slot, int bits) {
  n_ = n;
  // An explicit width must already hold the slot: the accessors below cut off excess bits without
  // a check.
  allocate(bits > 0 ? bits : bits_for(static_cast<std::size_t>(slot) + 1));
  // Fresh storage is all zeros, so slot 0 needs no pass.
  if (slot != 0)
    with_data([&](const auto& s) {
      for (std::size_t i = 0; i < n_; ++i) s.set(i, slot);
    });
}

namespace {

template <typename From, typename To, std::size_t... b>
inline void copy_block(const From& from, const To& to, std::size_t i, std::index_sequence<b...>) {
  // For packed storage this loads a whole word, so i must be a multiple of 8.
  const auto in = from.block_at(i);
  auto out = to.block_at(i);
  (out.template set<b>(in.template get<b>()), ...);
  out.store();
}

// Every observation's slot from one storage into another, eight at a time.
template <typename From, typename To>
void copy_slots(const From& from, const To& to, std::size_t n) {
  std::size_t i = 0;
  // The blocks stop at the last full eight and the rest go singly: for n = 20, blocks at 0 and 8,
  // then observations 16 to 19.
  for (; i + 8 <= n; i += 8) copy_block(from, to, i, std::make_index_sequence<8>());
  for (; i < n; ++i) to.set(i, from.get(i));
}

}  // namespace

void leaf_index::fit_slots(std::size_t n_slots) {
  const int needed = bits_for(n_slots);
  if (needed == bits_) return;
  // The new storage is built apart because two widths can share a vector (1 and 8 bits both use
  // narrow_), so converting in place would overwrite slots not yet read.
  leaf_index moved;
  moved.n_ = n_;
  moved.allocate(needed);
  with_data([&](const auto& from) {
    moved.with_data([&](const auto& to) { copy_slots(from, to, n_); });
  });
  swap(moved);
}

void leaf_index::hold_slots(std::size_t n_slots) {
  // Unlike fit_slots, this only ever widens.
  if (bits_for(n_slots) > bits_) fit_slots(n_slots);
}

void leaf_index::shape_like(const leaf_index& other) {
  n_ = other.n_;
  allocate(other.bits_);
}

void leaf_index::swap(leaf_index& other) noexcept {
  // The size and width must travel with the vectors, since bits_ decides which of them is read.
  std::swap(n_, other.n_);
  std::swap(bits_, other.bits_);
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
  index.assign(static_cast<std::size_t>(di.N), 0);
  // Room is made before the loop because set stops the call on a slot that does not fit. The
  // table's length is used, not the leaf count, since kept slots may have gaps.
  index.hold_slots(slots.nid.size());
  for (int i = 0; i < di.N; ++i) {
    const tree* leaf = t.get_bn(di.z_cont_row(i), di.z_cat_row(i), di.z_cont_step());
    if (!leaf) {
      print_line("i = ", i);
      t.print(true);
      fail("[tree_traversal]: could not find bottom node!");
    }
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
    const double z = di.z_cont_at(i, rule.v_aa);
    // Both comparisons are written out because a NaN fails each of them and so reaches the
    // diagnostic instead of silently going right.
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
  // A NaN in any weighted term makes the whole sum NaN, which fails both comparisons below.
  double s = 0.0;
  for (const auto& [k, w] : rule.rc_weight) s += di.z_cont_at(i, k) * w;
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
  // Both level sets must be non-empty, as their first and last elements are dereferenced.
  lo = std::min(*rule.l_vals.begin(), *rule.r_vals.begin());
  const int hi = std::max(*rule.l_vals.rbegin(), *rule.r_vals.rbegin());
  // The span is computed in long long because hi - lo can overflow an int.
  std::vector<unsigned char> side(static_cast<std::size_t>(static_cast<long long>(hi) - lo + 1), 0);
  for (int k : rule.l_vals) side[static_cast<std::size_t>(static_cast<long long>(k) - lo)] = 1;
  for (int k : rule.r_vals) {
    unsigned char& s = side[static_cast<std::size_t>(static_cast<long long>(k) - lo)];
    // A level already marked left is in both sets and goes back to 0. With left {2, 5} and right
    // {3, 5}, lo is 2 and the table is {1, 2, 0, 0}: level 4 is in neither set, level 5 in both.
    s = s == 1 ? 0 : 2;
  }
  return side;
}

void report_undecided(const leaf_index& index, std::uint32_t from, const rule_t& rule,
                      const data_info& di) {
  // The index must still hold the slots from before the split. goes_left is called only for its
  // diagnostic, and its result is dropped.
  for (std::size_t i = 0; i < index.size(); ++i)
    if (index[i] == from) goes_left(rule, static_cast<int>(i), di);
  fail("[compute_ss_grow]: could not assign observation to left or right child!");
}

namespace {

template <typename Slots, typename Move, std::size_t... b>
inline void relabel_block(const Slots& slots, std::size_t i, const Move& move, bool& decided,
                          std::index_sequence<b...>) {
  auto block = slots.block_at(i);
  (block.template set<b>(move(block.template get<b>(), i + b, decided)), ...);
  block.store();
}

// Every observation i moves from slot l to move(l, i, decided), eight observations at a time.
template <typename Slots, typename Move>
void relabel(const Slots& slots, std::size_t n, const Move& move, bool& decided) {
  // The move receives each observation's index in the full data set, since it looks up the
  // modifier by it.
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) relabel_block(slots, i, move, decided, std::make_index_sequence<8>());
  for (; i < n; ++i) slots.set(i, move(slots.get(i), i, decided));
}

}  // namespace

void split_leaf(leaf_index& index, std::uint32_t from, std::uint32_t to, const rule_t& rule,
                const data_info& di) {
  index.hold_slots(static_cast<std::size_t>(std::max(from, to)) + 1);
  // The column form of the split looks up every observation's slot in a table, so that table must
  // reach the highest slot present, not just the two involved. Splitting slot 0 into 0 and 1 while
  // some observation sits in slot 5 needs 6 slots, hence 12 entries.
  std::uint32_t top = std::max(from, to);
  index.with_data([&](const auto& slot) {
    for (std::size_t i = 0; i < index.size(); ++i) top = std::max(top, slot.get(i));
  });
  // The relabelling runs on a copy, so an undecidable observation leaves the index as it was.
  leaf_index split = index;
  bool decided = true;
  with_split(rule, from, to, static_cast<std::size_t>(top) + 1, di, [&](const auto& move) {
    split.with_data([&](const auto& slot) { relabel(slot, split.size(), move, decided); });
  });
  // The observations are still in their slots for the diagnostic.
  if (!decided) report_undecided(index, from, rule, di);
  index.swap(split);
}

void join_leaves(leaf_index& index, std::uint32_t keep, std::uint32_t gone) {
  const join_split join{keep, gone};
  // Required by relabel's signature; a join places every observation and never changes it.
  bool decided = true;
  // This works in place and keeps the storage width; narrowing is left to fit_slots.
  index.with_data([&](const auto& slot) { relabel(slot, index.size(), join, decided); });
}

suff_stat_map leaf_lists(const leaf_index& index, const leaf_slots& slots) {
  suff_stat_map map;
  // Every leaf gets its entry first, so one that no observation reaches appears with an empty
  // list.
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
  if (static_cast<int>(fit.size()) != di.N)
    fail("[fit_ensemble]: size of fit must be equal to di.N!");
  for (int i = 0; i < di.N; ++i) {
    // Earlier contents of fit are overwritten, and with no trees the fit is 0. Each tree is
    // traversed afresh, without any leaf index.
    fit[i] = 0.0;
    for (const tree& t : trees)
      fit[i] += t.evaluate(di.z_cont_row(i), di.z_cat_row(i), di.z_cont_step());
  }
}

}  // namespace quorle
