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
#include <utility>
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

// Slots stored as plain integers of type T (const for a read-only view), one per observation.
template <typename T>
struct plain_slots {
  T* at;
  std::uint32_t get(std::size_t i) const { return at[i]; }
  void set(std::size_t i, std::uint32_t slot) const { at[i] = static_cast<T>(slot); }
  // Observations i .. i + 7 (i a multiple of 8) read and written as a block; for plain integers
  // the block is the array itself.
  struct block {
    T* at;
    template <std::size_t b>
    std::uint32_t get() const {
      return at[b];
    }
    template <std::size_t b>
    void set(std::uint32_t slot) {
      at[b] = static_cast<T>(slot);
    }
    void store() const {}
  };
  block block_at(std::size_t i) const { return {at + i}; }
};

// The word that packs eight slots of Bits bits (1, 2 or 4).
template <int Bits>
using packed_word = std::conditional_t<Bits == 1, std::uint8_t,
                                       std::conditional_t<Bits == 2, std::uint16_t, std::uint32_t>>;

// Slots stored Bits bits each, eight observations to a word of 8 Bits bits (Word, const for a
// read-only view): observation i is field i mod 8 of word i / 8. A block of eight observations
// is one word, loaded once, its fields taken apart with constant shifts, and stored once.
template <int Bits, typename Word = packed_word<Bits>>
struct packed_slots {
  static_assert(Bits == 1 || Bits == 2 || Bits == 4, "a word holds eight fields");
  static constexpr std::uint32_t mask = (1u << Bits) - 1u;
  Word* at;
  std::uint32_t get(std::size_t i) const { return (at[i / 8] >> (Bits * (i % 8))) & mask; }
  void set(std::size_t i, std::uint32_t slot) const {
    const unsigned shift = Bits * (i % 8);
    Word& w = at[i / 8];
    w = static_cast<Word>((w & ~(mask << shift)) | ((slot & mask) << shift));
  }
  struct block {
    Word* at;
    std::uint32_t w;
    template <std::size_t b>
    std::uint32_t get() const {
      return (w >> (Bits * b)) & mask;
    }
    template <std::size_t b>
    void set(std::uint32_t slot) {
      w = (w & ~(mask << (Bits * b))) | ((slot & mask) << (Bits * b));
    }
    void store() const { *at = static_cast<Word>(w); }
  };
  block block_at(std::size_t i) const { return {at + i / 8, at[i / 8]}; }
};

// For every observation of one data set, the slot of its leaf, in the narrowest storage that
// holds every slot of the tree: 1, 2 or 4 bits packed eight to a word while the tree has at
// most 2, 4 or 16 slots, then one, two or four bytes. Most trees of an ensemble are that small,
// so the index of a whole ensemble costs a fraction of a byte per observation and tree. The
// storage widens when a move needs more slots and narrows when a prune leaves fewer; an
// observation's slot never changes with the storage.
class leaf_index {
 public:
  std::size_t size() const { return n_; }
  int bits() const { return bits_; }
  std::uint32_t operator[](std::size_t i) const;
  // Stops the call when the slot does not fit the storage (hold_slots first); the passes, which
  // write through the accessors, rely on their caller having made room.
  void set(std::size_t i, std::uint32_t slot);
  // n observations, every one in `slot`, stored `bits` wide (0: the narrowest that holds slot).
  void assign(std::size_t n, std::uint32_t slot, int bits = 0);
  // Makes room for slots up to n_slots - 1, widening the storage if needed (values unchanged).
  void hold_slots(std::size_t n_slots);
  // The narrowest storage that holds slots up to n_slots - 1 (every slot in use must be below
  // n_slots; values unchanged).
  void fit_slots(std::size_t n_slots);
  // Same size and width as `other` (values unspecified), for use as its scratch twin.
  void shape_like(const leaf_index& other);
  void swap(leaf_index& other) noexcept;

  // Calls f(slots) with the storage as a plain_slots or packed_slots accessor (read-only from
  // a const index).
  template <typename F>
  decltype(auto) with_data(F&& f) {
    switch (bits_) {
      case 1:
        return f(packed_slots<1>{narrow_.data()});
      case 2:
        return f(packed_slots<2>{mid_.data()});
      case 4:
        return f(packed_slots<4>{wide_.data()});
      case 8:
        return f(plain_slots<std::uint8_t>{narrow_.data()});
      case 16:
        return f(plain_slots<std::uint16_t>{mid_.data()});
      default:
        return f(plain_slots<std::uint32_t>{wide_.data()});
    }
  }
  template <typename F>
  decltype(auto) with_data(F&& f) const {
    if (packed()) return with_packed_data(std::forward<F>(f));
    switch (bits_) {
      case 8:
        return f(plain_slots<const std::uint8_t>{narrow_.data()});
      case 16:
        return f(plain_slots<const std::uint16_t>{mid_.data()});
      default:
        return f(plain_slots<const std::uint32_t>{wide_.data()});
    }
  }

  // Whether the storage is packed (1, 2 or 4 bits), and then f(slots) with its read-only
  // packed_slots accessor: for code specialised to the packed widths alone.
  bool packed() const { return bits_ <= 4; }
  template <typename F>
  decltype(auto) with_packed_data(F&& f) const {
    switch (bits_) {
      case 1:
        return f(packed_slots<1, const std::uint8_t>{narrow_.data()});
      case 2:
        return f(packed_slots<2, const std::uint16_t>{mid_.data()});
      default:
        return f(packed_slots<4, const std::uint32_t>{wide_.data()});
    }
  }

  // The narrowest width, in bits, that holds slots up to n_slots - 1.
  static int bits_for(std::size_t n_slots);

 private:
  // Storage of `bits` wide for n observations, every one in slot 0.
  void allocate(int bits);

  std::size_t n_ = 0;
  int bits_ = 1;
  // Packed words of 1, 2 and 4 bits, or plain slots of 8, 16 and 32 bits: whichever bits_ says.
  std::vector<std::uint8_t> narrow_;
  std::vector<std::uint16_t> mid_;
  std::vector<std::uint32_t> wide_;
};

inline std::uint32_t leaf_index::operator[](std::size_t i) const {
  return with_data([i](const auto& s) { return s.get(i); });
}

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
  std::uint32_t from, to;  // the split slot and its right child's (what `moves` encodes)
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
  if (rule.is_aa && !rule.is_cat && (di.z_cont || di.z_cont_cols)) {
    if (di.z_cont_cols) {
      std::vector<std::uint32_t> moves(2 * std::max<std::size_t>(n_slots, from + 1));
      for (std::size_t l = 0; l < moves.size() / 2; ++l)
        moves[2 * l] = moves[2 * l + 1] = static_cast<std::uint32_t>(l);
      moves[2 * static_cast<std::size_t>(from) + 1] = to;
      f(aa_column_split{moves.data(), di.z_cont_cols + N * rule.v_aa, rule.c, from, to});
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
