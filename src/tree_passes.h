// The passes a tree update makes over the training observations. The first, before the
// acceptance test, takes the tree's contribution out of the partial residuals and in the same
// pass sums what the leaf posteriors need per leaf; for a grow proposal (drawn before the pass:
// its draws need no data) it sums the proposed children instead of the leaf they split. The
// second, after the move, puts the new tree's contribution back, and after an accepted prune
// moves the pruned children's observations to their parent.
//
// Every sum over a leaf's observations runs in increasing observation index, split into eight
// interleaved partial sums (observation i adds to partial i mod 8) that are added pairwise at
// the end: the fixed order fixes the rounding and so the chain for a seed, and the interleaving
// lets consecutive observations of one leaf add without waiting for each other's result. Each
// observation is added once: the sums of a leaf proposed for a split are its two children's
// sums added, and those of a pruned nog its two children's sums added.
//
// Under a pass_rows_scope (the R interface's fits) the observations are cut into blocks of
// pass_block_rows rows, a function of N alone: each block keeps its own eight partial sums per
// slot, the blocks may run on several threads, and block k's sums are added to those of blocks
// 0 .. k-1 in increasing k. The numbers thus depend on N and never on the number of threads.
// A fit of at most pass_block_rows observations has one block and the sums described above.
// Without a scope (the registered fits) every pass is one block.
#ifndef QUORLE_TREE_PASSES_H
#define QUORLE_TREE_PASSES_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "model_records.h"
#include "suff_stat.h"

namespace quorle {

constexpr std::size_t n_partials = 8;

// ((p0 + p1) + (p2 + p3)) + ((p4 + p5) + (p6 + p7))
inline double combine_partials(const double* p) {
  return ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7]));
}

// Per slot, the partial sums of x r (and of x x when asked for) over the slot's observations.
struct slot_sums {
  std::vector<double> xr, xx;
  void reset(std::size_t n_slots, bool with_xx);
  double xr_of(std::size_t slot) const { return combine_partials(&xr[slot * n_partials]); }
  double xx_of(std::size_t slot) const { return combine_partials(&xx[slot * n_partials]); }
};

// What the passes read and write besides the leaf indices: covariate j of observation i is
// x[p * i]; with `unit_x` it is 1 for every observation and is not read.
struct pass_data {
  double* rp = nullptr;
  const double* x = nullptr;
  std::size_t p = 1;
  std::size_t N = 0;
  bool unit_x = false;
};

pass_data pass_data_of(const data_info& di, int j, bool unit_x);

// Rows per block under a pass_rows_scope: a multiple of 8, large enough that a block's work
// (a few microseconds) outweighs handing it to a thread.
constexpr std::size_t pass_block_rows = 16384;

struct pass_blocks;

// For its lifetime the passes cut the observations into blocks and run them on `threads`
// threads (the calling one included); threads = 1 gives the same numbers on one thread. One
// scope at a time, made and left on the thread that runs the chain.
class pass_rows_scope {
 public:
  explicit pass_rows_scope(int threads);
  ~pass_rows_scope();
  pass_rows_scope(const pass_rows_scope&) = delete;
  pass_rows_scope& operator=(const pass_rows_scope&) = delete;

 private:
  std::unique_ptr<pass_blocks> blocks_;
  pass_blocks* previous_;
};

// The first pass. With `in_fit`, rp holds the tree's contribution x mu[slot] on entry and this
// pass takes it out (rp then holds the partial residual without the tree); otherwise rp is that
// partial residual already and is only read. In both cases `sums` receives, per slot, the sums
// of x r with r the partial residual. `sums` must have room for every slot an observation is in
// (or moves to), and with `in_fit` `mu` must have a value for every slot of `sums`.
void take_out_pass(const leaf_index& index, const double* mu, const pass_data& d, bool in_fit,
                   slot_sums& sums);

// The first pass with a grow proposal (`split`, see suff_stat.h): `sums` receives the sums per
// slot of the proposed tree, with the sums of x x unless `unit_x` (they are then counts:
// `counted` is the number of observations that stay in the split leaf's slot, its left child).
struct grow_pass {
  std::uint32_t from = 0;
  // With `members`, the observations of the split leaf are listed there in increasing index
  // (the first `n_members` entries; the vector is resized to hold N).
  std::vector<int>* members = nullptr;
  // With `members`, also the side each member goes to (1: the left child, which keeps `from`).
  std::vector<unsigned char>* sides = nullptr;

  std::size_t counted = 0;
  std::size_t n_members = 0;
  bool decided = true;  // false when the split met a value it cannot place
};
template <typename Split>
void take_out_pass(const leaf_index& index, const double* mu, const pass_data& d, bool in_fit,
                   slot_sums& sums, const Split& split, grow_pass& out);

// The second pass: rp -= x mu[slot]; with `beta`, also beta[i] += mu[slot] (the coefficient
// value, accumulated over a coefficient's trees in a kept iteration). With `move` (the split of
// an accepted grow, or the join_split of an accepted prune), every observation first moves to
// its slot in the new tree; `mu` is the new tree's.
void put_back_pass(leaf_index& index, const double* mu, const pass_data& d, double* beta);
template <typename Split>
void put_back_pass(leaf_index& index, const double* mu, const pass_data& d, double* beta,
                   const Split& move);

// A second pass without a move (a rejected proposal's), held over so that it runs inside the
// next tree's first pass over the same residuals: the two then read and write each observation
// once instead of twice. The numbers are those of the two passes run one after the other: each
// residual takes the held tree's subtraction and then the next tree's addition, in that order.
// Whoever holds a pass runs it (finish_put_back) before anything else reads the residuals or
// the coefficient values.
struct held_put_back {
  leaf_index* index = nullptr;  // null: nothing is held
  std::vector<double> mu;       // per slot, the held tree's leaf value
  pass_data d;
  double* beta = nullptr;
};

// Runs the held pass, if any, and clears it.
void finish_put_back(held_put_back& held);

// The first pass in fit (take_out_pass with in_fit) after the held pass: one fused pass when
// both leaf indices are packed and the passes share their covariate, else the held pass and
// then this one. Without anything held, take_out_pass itself.
void take_out_pass(held_put_back& held, const leaf_index& index, const double* mu,
                   const pass_data& d, slot_sums& sums);
template <typename Split>
void take_out_pass(held_put_back& held, const leaf_index& index, const double* mu,
                   const pass_data& d, slot_sums& sums, const Split& split, grow_pass& out);

// Per slot, the sums of x x over the slot's observations (a tree's kept statistics, which
// depend on its shape only).
void sum_xx(const leaf_index& index, const pass_data& d, std::size_t n_slots, slot_sums& sums);

}  // namespace quorle

#endif
