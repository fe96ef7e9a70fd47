// Which observations reach which leaf. Every leaf of a tree holds a small integer, its slot, and
// the tree keeps for every observation of a data set the slot of the leaf it reaches: one byte
// per observation and tree while the tree has at most 256 leaves. A move never routes the
// whole data set: a grow re-routes the observations of the split leaf, a prune relabels one
// slot, and both happen in the passes that a tree update makes over the observations anyway.
#ifndef QUORLE_SUFF_STAT_H
#define QUORLE_SUFF_STAT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <type_traits>
#include <vector>

#include "model_records.h"
#include "tree.h"

namespace quorle {

// Which leaf holds which slot. A grown leaf passes its slot to its left child and its right child
// takes the lowest free slot; a pruned nog takes its left child's slot and frees its right
// child's. Slots therefore stay below the number of leaves plus the number freed since.
struct leaf_slots {
  std::vector<int> nid;  // per slot, the node id of the leaf holding it (0: free)
  int leaves = 0;

  int slot_of(int id) const;  // -1 when no leaf has this id
  int free_slot() const;      // the slot a new leaf would take (nid.size() when none is free)
  void take(int slot, int id);
  void release(int slot);
  // The slots in use, in increasing node id of their leaves.
  void by_id(std::vector<int>& slots) const;
};

// For every observation of one data set, the slot of its leaf, in the narrowest unsigned type of
// 1, 2 or 4 bytes that holds every slot of the tree.
class leaf_index {
 public:
  std::size_t size() const { return n_; }
  int width() const { return width_; }
  std::uint32_t operator[](std::size_t i) const {
    return width_ == 1 ? narrow_[i] : width_ == 2 ? std::uint32_t(mid_[i]) : wide_[i];
  }
  void set(std::size_t i, std::uint32_t slot);
  // n observations, every one in `slot`, stored `width` bytes wide.
  void assign(std::size_t n, std::uint32_t slot, int width = 1);
  // Makes room for slots up to n_slots - 1, widening the storage if needed (values unchanged).
  void hold_slots(std::size_t n_slots);
  // Same size and width as `other` (values unspecified), for use as its scratch twin.
  void shape_like(const leaf_index& other);
  void swap(leaf_index& other) noexcept;

  // Calls f(data) with the storage as a pointer to its integer type.
  template <typename F>
  decltype(auto) with_data(F&& f) {
    if (width_ == 1) return f(narrow_.data());
    if (width_ == 2) return f(mid_.data());
    return f(wide_.data());
  }
  template <typename F>
  decltype(auto) with_data(F&& f) const {
    if (width_ == 1) return f(static_cast<const std::uint8_t*>(narrow_.data()));
    if (width_ == 2) return f(static_cast<const std::uint16_t*>(mid_.data()));
    return f(static_cast<const std::uint32_t*>(wide_.data()));
  }

 private:
  std::size_t n_ = 0;
  int width_ = 1;
  std::vector<std::uint8_t> narrow_;
  std::vector<std::uint16_t> mid_;
  std::vector<std::uint32_t> wide_;
};

// Routes every observation of `di` through `t` and gives the tree's leaves slots 0, 1, ... in
// left-to-right order (`slots` is rebuilt unless `keep_slots`, in which case the leaves must
// already hold slots). Stops the call when an observation reaches no leaf.
void assign_leaves(leaf_index& index, leaf_slots& slots, const tree& t, const data_info& di,
                   bool keep_slots = false);

// The side `rule` sends observation i to (true: left), stopping the call with a diagnostic when
// the rule cannot decide (a NaN value, or a level in neither or both level sets).
bool rule_goes_left(const rule_t& rule, int i, const data_info& di);

// For a categorical rule with two non-empty level sets: the side of every level code from `lo`
// up, 1 for left only, 2 for right only, 0 for neither or both.
std::vector<unsigned char> level_sides(const rule_t& rule, int& lo);

// Branch-free choices for the passes over the data, where the condition is unpredictable:
// `yes ? a : b` by masks, which compilers do not turn back into jumps (a plain conditional
// compiles to jumps as often as to conditional moves).
template <typename T>
inline T choose(bool yes, T a, T b) {
  using U = std::make_unsigned_t<decltype(+T())>;
  const U mask = static_cast<U>(0) - static_cast<U>(yes);
  return static_cast<T>(static_cast<U>(b) ^ ((static_cast<U>(a) ^ static_cast<U>(b)) & mask));
}
template <typename T>
inline const T* choose(bool yes, const T* a, const T* b) {
  return reinterpret_cast<const T*>(choose<std::uintptr_t>(yes, reinterpret_cast<std::uintptr_t>(a),
                                                           reinterpret_cast<std::uintptr_t>(b)));
}

// The slot every observation moves to when the leaf in slot `from` is split by a rule and its
// right child takes slot `to`: evaluated only for the observations in `from`. Each kind of rule
// has its own form so that the passes over the data can be specialised to it; `decided` turns
// false when an axis-aligned or categorical rule meets a value it cannot place, and the caller
// then calls report_undecided, which stops the call with the diagnostic of the checked path.
struct aa_split {
  std::uint32_t from, to;
  const double* z;  // the rule's modifier of observation 0; observation i's at z[stride * i]
  std::size_t stride;
  double c;
  template <typename Index>
  Index operator()(Index l, std::size_t i, bool& decided) const {
    static const double placeholder = 0.0;
    const bool in = l == from;
    // Only observations of the split leaf read their modifier; the others read a placeholder.
    const double zi = *choose(in, z + stride * i, &placeholder);
    const bool left = zi < c;
    decided &= !in | left | (zi >= c);
    return choose<Index>(in & !left, static_cast<Index>(to), l);
  }
};

// An axis-aligned rule on a modifier stored contiguously and known to hold no NaN (see
// data_info::z_cont_cols): every observation reads its value, which streams through the cache,
// and no value can be undecidable. The new slot is looked up, by the old slot and the side, in
// `moves` (at 2 l + 1 for the right side: `to` for the split leaf, l for the others).
struct aa_column_split {
  const std::uint32_t* moves;
  const double* z;
  double c;
  template <typename Index>
  Index operator()(Index l, std::size_t i, bool& /*decided*/) const {
    return static_cast<Index>(moves[2 * static_cast<std::size_t>(l) + !(z[i] < c)]);
  }
};

struct cat_split {
  std::uint32_t from, to;
  const int* z;
  std::size_t stride;
  long long lo;
  const unsigned char* side;  // per level code from lo: 1 left, 2 right, 0 neither or both
  std::size_t levels;
  template <typename Index>
  Index operator()(Index l, std::size_t i, bool& decided) const {
    static const int placeholder = 0;
    const bool in = l == from;
    const std::size_t k = static_cast<std::size_t>(
        static_cast<long long>(*choose(in, z + stride * i, &placeholder)) - lo);
    const unsigned char where = side[choose<std::size_t>(k < levels, k, 0)];
    decided &= !in | (k < levels && where != 0);
    return choose<Index>(in & (k < levels) & (where == 2), static_cast<Index>(to), l);
  }
};

// Random-combination rules (and any rule the fast forms do not cover): the checked path for
// each observation of the split leaf.
struct any_split {
  std::uint32_t from, to;
  const rule_t* rule;
  const data_info* di;
  template <typename Index>
  Index operator()(Index l, std::size_t i, bool& /*decided*/) const {
    if (l != from) return l;
    return static_cast<Index>(rule_goes_left(*rule, static_cast<int>(i), *di) ? from : to);
  }
};

// A prune: the observations of slot `gone` join slot `keep`.
struct join_split {
  std::uint32_t keep, gone;
  template <typename Index>
  Index operator()(Index l, std::size_t /*i*/, bool& /*decided*/) const {
    return choose<Index>(l == gone, static_cast<Index>(keep), l);
  }
};

// Calls f(split) with the fastest form for `rule` splitting slot `from` (right child `to`) of a
// leaf index whose slots are below n_slots.
template <typename F>
void with_split(const rule_t& rule, std::uint32_t from, std::uint32_t to, std::size_t n_slots,
                const data_info& di, F&& f) {
  const std::size_t N = di.cols_stride;
  if (rule.is_aa && !rule.is_cat && di.z_cont) {
    if (di.z_cont_cols) {
      std::vector<std::uint32_t> moves(2 * std::max<std::size_t>(n_slots, from + 1));
      for (std::size_t l = 0; l < moves.size() / 2; ++l)
        moves[2 * l] = moves[2 * l + 1] = static_cast<std::uint32_t>(l);
      moves[2 * static_cast<std::size_t>(from) + 1] = to;
      f(aa_column_split{moves.data(), di.z_cont_cols + N * rule.v_aa, rule.c});
    } else {
      f(aa_split{from, to, di.z_cont + rule.v_aa, static_cast<std::size_t>(di.R_cont), rule.c});
    }
  } else if (rule.is_cat && !rule.is_aa && di.z_cat && !rule.l_vals.empty() &&
             !rule.r_vals.empty()) {
    int lo = 0;
    const std::vector<unsigned char> side = level_sides(rule, lo);
    if (di.z_cat_cols)
      f(cat_split{from, to, di.z_cat_cols + N * rule.v_cat, 1, lo, side.data(), side.size()});
    else
      f(cat_split{from, to, di.z_cat + rule.v_cat, static_cast<std::size_t>(di.R_cat), lo,
                  side.data(), side.size()});
  } else {
    f(any_split{from, to, &rule, &di});
  }
}

// Stops the call with the checked path's diagnostic for the first observation of slot `from`
// that `rule` cannot place (called after a fast form reported one).
[[noreturn]] void report_undecided(const leaf_index& index, std::uint32_t from, const rule_t& rule,
                                   const data_info& di);

// Moves the observations of the split leaf (slot `from`) that `rule` sends right to slot `to`.
void split_leaf(leaf_index& index, std::uint32_t from, std::uint32_t to, const rule_t& rule,
                const data_info& di);
// Moves the observations of slot `gone` to slot `keep`.
void join_leaves(leaf_index& index, std::uint32_t keep, std::uint32_t gone);

// Leaf id -> the increasing indices of the observations that reach it, for every leaf (a view
// for checks and diagnostics; the chain itself never builds it).
using suff_stat_map = std::map<int, std::vector<int>>;
suff_stat_map leaf_lists(const leaf_index& index, const leaf_slots& slots);
// The observations in one slot, in increasing index.
std::vector<int> observations_in(const leaf_index& index, std::uint32_t slot);

// fit[i] = sum over the trees, in order, of the leaf value that observation i reaches.
void fit_ensemble(std::vector<double>& fit, const std::vector<tree>& trees, const data_info& di);

}  // namespace quorle

#endif
