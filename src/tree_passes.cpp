// The passes over a tree's observations, specialised at compile time to the width of the leaf
// index, to whether covariate j is the all-ones intercept, to whether the tree is taken out of
// the residuals, and to the kind of proposal, so that each inner loop carries no test that
// could be decided before it starts. The loops are branch-free: which slot an observation adds
// to is computed, not branched on, as it is unpredictable. Where the CPU has vector
// instructions, the whole blocks of packed indices run in their vector forms (pass_kernels.h)
// and the plain loops here take the rest, from where those stopped.
#include "tree_passes.h"

#include <algorithm>
#include <functional>
#include <type_traits>
#include <utility>

#include "pass_kernels.h"
#include "thread_pool.h"

namespace quorle {

// Slot s owns entries 8s to 8s + 7 of each vector. Without `with_xx`, xx is emptied rather than
// left stale, and take_out_dispatch hands the kernel a null pointer for an empty xx.
void slot_sums::reset(std::size_t n_slots, bool with_xx) {
  xr.assign(n_slots * n_partials, 0.0);
  if (with_xx)
    xx.assign(n_slots * n_partials, 0.0);
  else
    xx.clear();
}

// The offset j is applied once here, so x[p * i] reads covariate j of observation i from row-major
// data. A null di.x stays null instead of being offset.
pass_data pass_data_of(const data_info& di, int j, bool unit_x) {
  pass_data d;
  d.rp = di.rp;
  d.x = di.x ? di.x + j : nullptr;
  d.p = static_cast<std::size_t>(di.p);
  d.N = static_cast<std::size_t>(di.N);
  d.unit_x = unit_x;
  return d;
}

// The state of a pass_rows_scope: the pool (none for one thread) and, per block after the
// first, the block's own sums and counts, kept between passes to save their allocation.
struct pass_blocks {
  std::unique_ptr<thread_pool> pool;
  std::vector<slot_sums> sums;
  std::vector<grow_pass> outs;
};

namespace {

pass_blocks* current_blocks = nullptr;

}  // namespace

pass_rows_scope::pass_rows_scope(int threads)
    : blocks_(std::make_unique<pass_blocks>()), previous_(current_blocks) {
  // The passes' forms are chosen here, on R's thread, not first by a worker.
  kernels::active_isa();
  if (threads > 1) blocks_->pool = std::make_unique<thread_pool>(static_cast<std::size_t>(threads));
  current_blocks = blocks_.get();
}

pass_rows_scope::~pass_rows_scope() {
  current_blocks = previous_;
}

namespace {

// Blocks of pass_block_rows rows (the last one shorter) under a scope; otherwise one.
std::size_t block_count(std::size_t N) {
  if (!current_blocks || N <= pass_block_rows) return 1;
  return (N + pass_block_rows - 1) / pass_block_rows;
}

// Calls task(k) for every block k, on the scope's threads when `threaded` (false for splits that
// go through the checked path, which may print and stop the call: those stay on R's thread).
void run_blocks(std::size_t n_blocks, bool threaded, const std::function<void(std::size_t)>& task) {
  if (threaded && current_blocks->pool) {
    current_blocks->pool->run(n_blocks, task);
    return;
  }
  for (std::size_t k = 0; k < n_blocks; ++k) task(k);
}

// Runs range(lo, hi, sums_k, out_k) over the blocks of N rows, block 0 into `sums` and `out`
// themselves, then adds each later block's partial sums to those in increasing block order
// (counts are integers: their order does not matter).
template <typename Range>
void summed_blocks(std::size_t N, slot_sums& sums, grow_pass* out, bool threaded, Range&& range) {
  const std::size_t n_blocks = block_count(N);
  if (n_blocks == 1) {
    range(std::size_t{0}, N, sums, out);
    return;
  }
  pass_blocks& b = *current_blocks;
  if (b.sums.size() < n_blocks) b.sums.resize(n_blocks);
  b.outs.assign(n_blocks, grow_pass{});
  for (std::size_t k = 1; k < n_blocks; ++k) {
    b.sums[k].xr.assign(sums.xr.size(), 0.0);
    b.sums[k].xx.assign(sums.xx.size(), 0.0);
  }
  if (out)
    for (grow_pass& o : b.outs) o.from = out->from;
  run_blocks(n_blocks, threaded, [&](std::size_t k) {
    const std::size_t lo = k * pass_block_rows, hi = std::min(N, lo + pass_block_rows);
    range(lo, hi, k == 0 ? sums : b.sums[k], out ? &b.outs[k] : nullptr);
  });
  for (std::size_t k = 1; k < n_blocks; ++k) {
    for (std::size_t e = 0; e < sums.xr.size(); ++e) sums.xr[e] += b.sums[k].xr[e];
    for (std::size_t e = 0; e < sums.xx.size(); ++e) sums.xx[e] += b.sums[k].xx[e];
  }
  if (out) {
    std::size_t counted = 0;
    bool decided = true;
    for (const grow_pass& o : b.outs) {
      counted += o.counted;
      decided = decided && o.decided;
    }
    out->counted = counted;
    out->decided = out->decided && decided;
    out->n_members = 0;
  }
}

// The same blocks for a pass without sums.
template <typename Range>
void row_blocks(std::size_t N, bool threaded, Range&& range) {
  const std::size_t n_blocks = block_count(N);
  if (n_blocks == 1) {
    range(std::size_t{0}, N);
    return;
  }
  run_blocks(n_blocks, threaded, [&](std::size_t k) {
    const std::size_t lo = k * pass_block_rows;
    range(lo, std::min(N, lo + pass_block_rows));
  });
}

// Splits whose form may be run off R's thread: all but the checked path.
template <typename Split>
constexpr bool off_main_thread() {
  return !std::is_same_v<Split, any_split>;
}

// Stands for "no proposal": every observation stays in its slot.
struct no_split {
  template <typename Index>
  Index operator()(Index l, std::size_t, bool&) const {
    return l;
  }
};

// The vector forms' description of a move, for the kinds of move they have (false otherwise).
inline bool vector_move(const no_split&, kernels::slot_move& m) {
  m.kind = kernels::move_kind::none;
  return true;
}
inline bool vector_move(const aa_column_split& split, kernels::slot_move& m) {
  m = {kernels::move_kind::column, split.from, split.to, split.z, split.c};
  return true;
}
inline bool vector_move(const join_split& join, kernels::slot_move& m) {
  m = {kernels::move_kind::join, join.keep, join.gone, nullptr, 0.0};
  return true;
}
template <typename Split>
bool vector_move(const Split&, kernels::slot_move&) {
  return false;
}

// The words of a packed leaf index, for the vector forms (a null pointer for plain slots).
template <typename T>
kernels::packed_words words_of(const plain_slots<T>&) {
  return {};
}
template <int Bits, typename Word>
kernels::packed_words words_of(const packed_slots<Bits, Word>& s) {
  return {s.at, Bits};
}

// Whole blocks of eight the vector forms can take among `rows` observations: none for fewer
// than eight, or when the CPU or the case is not theirs.
std::size_t vector_blocks(std::size_t rows) {
  return kernels::active_isa() == kernels::isa::baseline ? 0 : rows / n_partials;
}

// The vector forms start at their pointers' observation 0: for rows from `lo` (a multiple of 8)
// on, each pointer moves to observation lo.
kernels::packed_words words_from(kernels::packed_words w, std::size_t lo) {
  if (w.at)
    w.at = static_cast<const char*>(w.at) +
           (lo / n_partials) * static_cast<std::size_t>(w.bits);  // a word is `bits` bytes
  return w;
}
const double* covariates_from(const pass_data& d, std::size_t lo) {
  return d.x ? d.x + d.p * lo : nullptr;
}
void move_from(kernels::slot_move& m, std::size_t lo) {
  if (m.z) m.z += lo;
}

// The first pass's blocks over rows lo .. hi - 1 in their vector form where it applies: the
// number of observations done from lo (0 when none), with `counted` for those.
template <typename Split>
std::size_t take_out_vector(kernels::packed_words index, const double* mu, bool in_fit,
                            const held_put_back* held, kernels::packed_words held_words,
                            const pass_data& d, std::size_t lo, std::size_t hi, slot_sums& sums,
                            const Split& split, std::size_t& counted) {
  kernels::take_out_call call;
  const std::size_t n_slots = sums.xr.size() / n_partials;
  call.blocks = vector_blocks(hi - lo);
  if (call.blocks == 0 || !index.at || n_slots > kernels::max_vector_slots ||
      !vector_move(split, call.split) || call.split.kind == kernels::move_kind::join)
    return 0;
  if (held && !held_words.at) return 0;
  call.index = words_from(index, lo);
  call.mu = mu;
  call.in_fit = in_fit;
  if (held) {
    call.fused = true;
    call.held = words_from(held_words, lo);
    call.held_mu = held->mu.data();
    call.held_n = held->mu.size();
    call.held_beta = held->beta ? held->beta + lo : nullptr;
  }
  move_from(call.split, lo);
  call.rp = d.rp + lo;
  call.x = covariates_from(d, lo);
  call.p = d.p;
  call.unit_x = d.unit_x;
  call.sum_xr = sums.xr.data();
  call.sum_xx = sums.xx.empty() ? nullptr : sums.xx.data();
  call.n_slots = n_slots;
  if (!kernels::take_out_vector(call)) return 0;
  counted = call.counted;
  return call.blocks * n_partials;
}

// Calls step(i + b, b, slot) for b = 0 .. 7 with b a compile-time constant, so that the partial
// sum each observation adds to needs no index arithmetic, and the slot taken from the block
// with a constant shift when the slots are packed.
template <typename Step, typename Block, std::size_t... b>
inline void eight_steps(Step& step, std::size_t i, const Block& block, std::index_sequence<b...>) {
  (step(i + b, std::integral_constant<std::size_t, b>(), block.template get<b>()), ...);
}

// Calls f(b) for b = 0 .. 7, each a compile-time constant.
template <typename F, std::size_t... b>
inline void each_bank(F&& f, std::index_sequence<b...>) {
  (f(std::integral_constant<std::size_t, b>()), ...);
}

// What a first pass adds for one observation (covariate xi, partial residual r) in slot c of the
// current or proposed tree: x r to the slot's partial sum `bank`, and for a grow x x (or, for
// the intercept, the count of observations left in the split slot `from`).
template <bool unit_x, bool grow, typename Index>
inline void add_to_sums(Index c, std::size_t bank, double xi, double r, Index from, double* sum_xr,
                        double* sum_xx, std::size_t& counted) {
  sum_xr[c * n_partials + bank] += unit_x ? r : xi * r;
  if (grow) {
    if (unit_x)
      counted += static_cast<std::size_t>(c == from);
    else
      sum_xx[c * n_partials + bank] += xi * xi;
  }
}

// Observations `first` (a multiple of 8) .. end - 1; `counted` counts those before.
template <bool in_fit, bool unit_x, bool grow, bool collect, typename Slots, typename Split>
void take_out_kernel(const Slots idx, const double* mu, const pass_data& d, double* sum_xr,
                     double* sum_xx, const Split split, grow_pass* out, std::size_t first,
                     std::size_t end, std::size_t counted) {
  using Index = std::uint32_t;
  double* rp = d.rp;
  const double* x = d.x;
  const std::size_t p = d.p, N = end;
  const Index from = grow ? static_cast<Index>(out->from) : 0;
  int* members = collect ? out->members->data() : nullptr;
  unsigned char* sides = collect && out->sides ? out->sides->data() : nullptr;
  bool decided = true;
  std::size_t n_members = 0;
  auto step = [&](std::size_t i, auto bank, const Index l) {
    const double xi = unit_x ? 1.0 : x[p * i];
    double r = rp[i];
    if (in_fit) {
      r += xi * mu[l];
      rp[i] = r;
    }
    const Index c = split(l, i, decided);
    add_to_sums<unit_x, grow>(c, bank, xi, r, from, sum_xr, sum_xx, counted);
    if (collect) {
      // Written every time, kept only when the observation is a member: no branch.
      members[n_members] = static_cast<int>(i);
      if (sides) sides[n_members] = static_cast<unsigned char>(c == from);
      n_members += static_cast<std::size_t>(l == from);
    }
  };
  std::size_t i = first;
  for (; i + n_partials <= N; i += n_partials)
    eight_steps(step, i, idx.block_at(i), std::make_index_sequence<n_partials>());
  for (; i < N; ++i) step(i, i % n_partials, idx.get(i));
  if (grow) {
    out->decided = out->decided && decided;
    out->counted = counted;
    out->n_members = n_members;
  }
}

template <bool grow, typename Split>
void take_out_dispatch(const leaf_index& index, const double* mu, const pass_data& d, bool in_fit,
                       slot_sums& sums, const Split& split, grow_pass* out) {
  const bool collect = grow && out->members;
  if (collect && out->members->size() < d.N) out->members->resize(d.N);
  if (collect && out->sides && out->sides->size() < d.N) out->sides->resize(d.N);
  index.with_data([&](const auto& idx) {
    // Rows lo .. hi - 1 into the sums s (and counts o).
    auto range = [&](std::size_t lo, std::size_t hi, slot_sums& s, grow_pass* o) {
      double* sum_xr = s.xr.data();
      double* sum_xx = s.xx.empty() ? nullptr : s.xx.data();
      std::size_t counted = 0;
      const std::size_t first = lo + (collect ? 0
                                              : take_out_vector(words_of(idx), mu, in_fit, nullptr,
                                                                {}, d, lo, hi, s, split, counted));
      auto run = [&](auto in_fit_c, auto unit_c, auto collect_c) {
        take_out_kernel<decltype(in_fit_c)::value, decltype(unit_c)::value, grow,
                        decltype(collect_c)::value>(idx, mu, d, sum_xr, sum_xx, split, o, first, hi,
                                                    counted);
      };
      using yes = std::true_type;
      using no = std::false_type;
      if (in_fit) {
        if (d.unit_x)
          collect ? run(yes{}, yes{}, yes{}) : run(yes{}, yes{}, no{});
        else
          collect ? run(yes{}, no{}, yes{}) : run(yes{}, no{}, no{});
      } else {
        if (d.unit_x)
          collect ? run(no{}, yes{}, yes{}) : run(no{}, yes{}, no{});
        else
          collect ? run(no{}, no{}, yes{}) : run(no{}, no{}, no{});
      }
    };
    // Listing the members in increasing index needs one block: a grow that lists them
    // (compound symmetry's) runs as one, on this thread.
    if (collect)
      range(0, d.N, sums, out);
    else
      summed_blocks(d.N, sums, out, off_main_thread<Split>(), range);
  });
}

// Observations `first` (a multiple of 8) .. end - 1.
template <bool unit_x, bool keep_beta, bool relabel, typename Slots, typename Split>
void put_back_kernel(const Slots idx, const double* mu, const pass_data& d, double* beta,
                     const Split move, std::size_t first, std::size_t end) {
  using Index = std::uint32_t;
  double* rp = d.rp;
  const double* x = d.x;
  const std::size_t p = d.p, N = end;
  bool decided = true;  // the move's split was checked in the first pass
  // The new slot of observation i (its old one with a move), with the tree's contribution put
  // back on the way.
  auto step = [&](std::size_t i, Index l) {
    if (relabel) l = move(l, i, decided);
    const double m = mu[l];
    rp[i] -= (unit_x ? 1.0 : x[p * i]) * m;
    if (keep_beta) beta[i] += m;
    return l;
  };
  auto eight = [&](std::size_t i, auto& block, auto b) {
    const Index l = step(i + b, block.template get<decltype(b)::value>());
    if (relabel) block.template set<decltype(b)::value>(l);
  };
  std::size_t i = first;
  for (; i + n_partials <= N; i += n_partials) {
    auto block = idx.block_at(i);
    each_bank([&](auto b) { eight(i, block, b); }, std::make_index_sequence<n_partials>());
    if (relabel) block.store();
  }
  for (; i < N; ++i) {
    const Index l = step(i, idx.get(i));
    if (relabel) idx.set(i, l);
  }
}

template <bool relabel, typename Split>
void put_back_dispatch(leaf_index& index, const double* mu, const pass_data& d, double* beta,
                       const Split& move) {
  index.with_data([&](const auto& idx) {
    // Rows lo .. hi - 1; blocks of rows share no word of a packed index (lo is a multiple of 8).
    auto range = [&](std::size_t lo, std::size_t hi) {
      std::size_t first = lo;
      kernels::put_back_call call;
      call.blocks = vector_blocks(hi - lo);
      const kernels::packed_words words = words_from(words_of(idx), lo);
      if (call.blocks > 0 && words.at && vector_move(move, call.move)) {
        call.words = const_cast<void*>(words.at);  // the index is ours to write
        call.bits = words.bits;
        call.mu = mu;
        call.rp = d.rp + lo;
        call.x = covariates_from(d, lo);
        call.p = d.p;
        call.unit_x = d.unit_x;
        call.beta = beta ? beta + lo : nullptr;
        move_from(call.move, lo);
        if (kernels::put_back_vector(call)) first = lo + call.blocks * n_partials;
      }
      auto run = [&](auto unit_c, auto beta_c) {
        put_back_kernel<decltype(unit_c)::value, decltype(beta_c)::value, relabel>(idx, mu, d, beta,
                                                                                   move, first, hi);
      };
      using yes = std::true_type;
      using no = std::false_type;
      if (d.unit_x)
        beta ? run(yes{}, yes{}) : run(yes{}, no{});
      else
        beta ? run(no{}, yes{}) : run(no{}, no{});
    };
    row_blocks(d.N, off_main_thread<Split>(), range);
  });
}

// A held second pass (no move) and the next tree's first pass in fit, as one: per observation
// the held tree's value comes off the residual (and onto the coefficient value with keep_beta)
// and the next tree's goes on, with the operations of put_back_kernel and then take_out_kernel,
// so the residuals and the sums are theirs to the last bit. No members are listed.
// Observations `first` (a multiple of 8) .. end - 1; `counted` counts those before.
template <bool unit_x, bool keep_beta, bool grow, typename Held, typename Slots, typename Split>
void fused_kernel(const Held held_idx, const double* held_mu, double* beta, const Slots idx,
                  const double* mu, const pass_data& d, double* sum_xr, double* sum_xx,
                  const Split split, grow_pass* out, std::size_t first, std::size_t end,
                  std::size_t counted) {
  using Index = std::uint32_t;
  double* rp = d.rp;
  const double* x = d.x;
  const std::size_t p = d.p, N = end;
  const Index from = grow ? static_cast<Index>(out->from) : 0;
  bool decided = true;
  auto step = [&](std::size_t i, auto bank, const Index h, const Index l) {
    const double xi = unit_x ? 1.0 : x[p * i];
    const double m = held_mu[h];
    double r = rp[i] - xi * m;
    if (keep_beta) beta[i] += m;
    r += xi * mu[l];
    rp[i] = r;
    add_to_sums<unit_x, grow>(split(l, i, decided), bank, xi, r, from, sum_xr, sum_xx, counted);
  };
  std::size_t i = first;
  for (; i + n_partials <= N; i += n_partials) {
    const auto held_block = held_idx.block_at(i);
    const auto block = idx.block_at(i);
    each_bank(
        [&](auto b) {
          constexpr std::size_t k = decltype(b)::value;
          step(i + k, b, held_block.template get<k>(), block.template get<k>());
        },
        std::make_index_sequence<n_partials>());
  }
  for (; i < N; ++i) step(i, i % n_partials, held_idx.get(i), idx.get(i));
  if (grow) {
    out->decided = out->decided && decided;
    out->counted = counted;
    out->n_members = 0;
  }
}

// Only packed indices are fused (most trees' are), which keeps the kernels to nine pairs of
// widths; the passes must also meet the same residuals through the same covariate.
bool fusable(const held_put_back& held, const leaf_index& index, const pass_data& d) {
  return held.index->packed() && index.packed() && held.d.rp == d.rp && held.d.x == d.x &&
         held.d.p == d.p && held.d.N == d.N && held.d.unit_x == d.unit_x;
}

template <bool grow, typename Split>
void fused_dispatch(held_put_back& held, const leaf_index& index, const double* mu,
                    const pass_data& d, slot_sums& sums, const Split& split, grow_pass* out) {
  const leaf_index& held_index = *held.index;
  held_index.with_packed_data([&](const auto& h) {
    index.with_packed_data([&](const auto& idx) {
      auto range = [&](std::size_t lo, std::size_t hi, slot_sums& s, grow_pass* o) {
        double* sum_xr = s.xr.data();
        double* sum_xx = s.xx.empty() ? nullptr : s.xx.data();
        std::size_t counted = 0;
        const std::size_t first = lo + take_out_vector(words_of(idx), mu, true, &held, words_of(h),
                                                       d, lo, hi, s, split, counted);
        auto run = [&](auto unit_c, auto beta_c) {
          fused_kernel<decltype(unit_c)::value, decltype(beta_c)::value, grow>(
              h, held.mu.data(), held.beta, idx, mu, d, sum_xr, sum_xx, split, o, first, hi,
              counted);
        };
        using yes = std::true_type;
        using no = std::false_type;
        if (d.unit_x)
          held.beta ? run(yes{}, yes{}) : run(yes{}, no{});
        else
          held.beta ? run(no{}, yes{}) : run(no{}, no{});
      };
      summed_blocks(d.N, sums, out, off_main_thread<Split>(), range);
    });
  });
  held.index = nullptr;
}

}  // namespace

void finish_put_back(held_put_back& held) {
  if (!held.index) return;
  leaf_index& index = *held.index;
  held.index = nullptr;
  put_back_pass(index, held.mu.data(), held.d, held.beta);
}

void take_out_pass(held_put_back& held, const leaf_index& index, const double* mu,
                   const pass_data& d, slot_sums& sums) {
  if (held.index && fusable(held, index, d)) {
    fused_dispatch<false>(held, index, mu, d, sums, no_split{}, nullptr);
    return;
  }
  finish_put_back(held);
  take_out_pass(index, mu, d, true, sums);
}

template <typename Split>
void take_out_pass(held_put_back& held, const leaf_index& index, const double* mu,
                   const pass_data& d, slot_sums& sums, const Split& split, grow_pass& out) {
  // Grow proposals on continuous modifiers (by column or by row) and on categorical ones are
  // fused; random combinations, which route through the checked path, run the two passes.
  if constexpr (!std::is_same_v<Split, any_split>) {
    if (held.index && !out.members && fusable(held, index, d)) {
      fused_dispatch<true>(held, index, mu, d, sums, split, &out);
      return;
    }
  }
  finish_put_back(held);
  take_out_pass(index, mu, d, true, sums, split, out);
}

template void take_out_pass<aa_split>(held_put_back&, const leaf_index&, const double*,
                                      const pass_data&, slot_sums&, const aa_split&, grow_pass&);
template void take_out_pass<aa_column_split>(held_put_back&, const leaf_index&, const double*,
                                             const pass_data&, slot_sums&, const aa_column_split&,
                                             grow_pass&);
template void take_out_pass<cat_split>(held_put_back&, const leaf_index&, const double*,
                                       const pass_data&, slot_sums&, const cat_split&, grow_pass&);
template void take_out_pass<any_split>(held_put_back&, const leaf_index&, const double*,
                                       const pass_data&, slot_sums&, const any_split&, grow_pass&);

// Sums by the current slots and leaves sums.xx untouched, so a reset without xx is enough.
void take_out_pass(const leaf_index& index, const double* mu, const pass_data& d, bool in_fit,
                   slot_sums& sums) {
  take_out_dispatch<false>(index, mu, d, in_fit, sums, no_split{}, nullptr);
}

template <typename Split>
void take_out_pass(const leaf_index& index, const double* mu, const pass_data& d, bool in_fit,
                   slot_sums& sums, const Split& split, grow_pass& out) {
  take_out_dispatch<true>(index, mu, d, in_fit, sums, split, &out);
}

// The template bodies are visible only in this source file, so each split type used elsewhere
// needs its instantiation here; a new one without it fails to link.
template void take_out_pass<aa_split>(const leaf_index&, const double*, const pass_data&, bool,
                                      slot_sums&, const aa_split&, grow_pass&);
template void take_out_pass<aa_column_split>(const leaf_index&, const double*, const pass_data&,
                                             bool, slot_sums&, const aa_column_split&, grow_pass&);
template void take_out_pass<cat_split>(const leaf_index&, const double*, const pass_data&, bool,
                                       slot_sums&, const cat_split&, grow_pass&);
template void take_out_pass<any_split>(const leaf_index&, const double*, const pass_data&, bool,
                                       slot_sums&, const any_split&, grow_pass&);

void put_back_pass(leaf_index& index, const double* mu, const pass_data& d, double* beta) {
  put_back_dispatch<false>(index, mu, d, beta, no_split{});
}

template <typename Split>
void put_back_pass(leaf_index& index, const double* mu, const pass_data& d, double* beta,
                   const Split& move) {
  put_back_dispatch<true>(index, mu, d, beta, move);
}

template void put_back_pass<aa_split>(leaf_index&, const double*, const pass_data&, double*,
                                      const aa_split&);
template void put_back_pass<aa_column_split>(leaf_index&, const double*, const pass_data&, double*,
                                             const aa_column_split&);
template void put_back_pass<cat_split>(leaf_index&, const double*, const pass_data&, double*,
                                       const cat_split&);
template void put_back_pass<any_split>(leaf_index&, const double*, const pass_data&, double*,
                                       const any_split&);
// Only the second pass takes a join_split: it relabels observations after a prune, while the first
// pass with a split is for grow proposals.
template void put_back_pass<join_split>(leaf_index&, const double*, const pass_data&, double*,
                                        const join_split&);

void sum_xx(const leaf_index& index, const pass_data& d, std::size_t n_slots, slot_sums& sums) {
  sums.reset(n_slots, true);
  index.with_data([&](const auto& idx) {
    for (std::size_t i = 0; i < d.N; ++i) {
      const double xi = d.unit_x ? 1.0 : d.x[d.p * i];
      sums.xx[idx.get(i) * n_partials + i % n_partials] += xi * xi;
    }
  });
}

}  // namespace quorle
