// The vector passes, written once over a set of eight-lane operations `V` that each instruction
// set's unit defines (with QUORLE_KERNEL and QUORLE_KERNEL_INLINE marking every function for that
// instruction set) before including this file inside an unnamed namespace. Lane b of a block is
// observation 8k + b and partial sum b, which is why the order of every sum is that of the plain
// loops. Products are rounded before they are added, as the plain loops round them: the instruction
// sets named exclude FMA, so nothing is contracted.
//
// Every function here must be marked so: a function without the mark could not use
// the vector operations (so no lambdas), and one with it must not be reachable on a CPU
// without the instruction set.

// Slot masks of the eight lanes of a packed word: lane b holds bits [bits b, bits (b + 1)).
QUORLE_KERNEL_INLINE inline std::uint32_t load_word(const void* words, int bits, std::size_t k) {
  switch (bits) {
    case 1:
      return static_cast<const std::uint8_t*>(words)[k];
    case 2:
      return static_cast<const std::uint16_t*>(words)[k];
    default:
      return static_cast<const std::uint32_t*>(words)[k];
  }
}

QUORLE_KERNEL_INLINE inline void store_word(void* words, int bits, std::size_t k, std::uint32_t w) {
  switch (bits) {
    case 1:
      static_cast<std::uint8_t*>(words)[k] = static_cast<std::uint8_t>(w);
      break;
    case 2:
      static_cast<std::uint16_t*>(words)[k] = static_cast<std::uint16_t>(w);
      break;
    default:
      static_cast<std::uint32_t*>(words)[k] = w;
  }
}

// The shifts and the mask that take a word's eight fields apart.
struct unpacking {
  typename V::slots shift, mask;
};
QUORLE_KERNEL_INLINE inline unpacking unpacking_for(int bits) {
  return {V::lane_times(static_cast<std::uint32_t>(bits)),
          V::all(static_cast<std::uint32_t>((1u << bits) - 1u))};
}
QUORLE_KERNEL_INLINE inline typename V::slots unpack(std::uint32_t w, const unpacking& u) {
  return V::unpack(w, u.shift, u.mask);
}

// The slots after the move: the move's rule applied to the lanes in slot `from` (column), or
// the lanes in slot `to` joining `from` (join).
template <int kind>
QUORLE_KERNEL_INLINE inline typename V::slots moved(typename V::slots l,
                                                    const kernels::slot_move& m, std::size_t i) {
  if (kind == 1) return V::split_column(l, m.from, m.to, V::load(m.z + i), m.c);
  if (kind == 2) return V::join(l, m.from, m.to);
  return l;
}

// Covariate values of the block starting at observation i.
template <bool unit_x>
QUORLE_KERNEL_INLINE inline typename V::reals covariates(const double* x, std::size_t p,
                                                         const typename V::slots& offsets,
                                                         std::size_t i) {
  if (unit_x) return V::zero();
  if (p == 1) return V::load(x + i);
  return V::strided(x + p * i, p, offsets);
}

// The lanes of one block whose slot is NS or above add to their partial sums in memory, lane
// by lane: slots below NS are summed in registers, those from NS on only here, so every
// partial sum still takes its values in increasing observation order.
template <bool with_xx>
QUORLE_KERNEL_INLINE inline void add_beyond(unsigned lanes, typename V::slots c,
                                            typename V::reals v, typename V::reals x2,
                                            kernels::take_out_call& a) {
  alignas(64) std::uint32_t slot[8];
  alignas(64) double value[8], square[8];
  V::spill(c, slot);
  V::store(value, v);
  if (with_xx) V::store(square, x2);
  for (unsigned b = 0; b < 8; ++b) {
    if (!(lanes >> b & 1u)) continue;
    a.sum_xr[8 * slot[b] + b] += value[b];
    if (with_xx) a.sum_xx[8 * slot[b] + b] += square[b];
  }
}

// NS slots' sums kept in registers: the caller's guess of the slots in use; any others are
// summed through memory (add_beyond), which is slower but the same.
template <bool fused, bool in_fit, bool unit_x, bool keep_beta, bool grow, int NS>
QUORLE_KERNEL void take_out_blocks(kernels::take_out_call& a) {
  using reals = typename V::reals;
  constexpr bool with_xx = grow && !unit_x;
  reals xr[NS], xx[with_xx ? NS : 1];
  for (int s = 0; s < NS; ++s) {
    const bool kept = static_cast<std::size_t>(s) < a.n_slots;
    xr[s] = kept ? V::load(a.sum_xr + 8 * s) : V::zero();
    if (with_xx) xx[s] = kept ? V::load(a.sum_xx + 8 * s) : V::zero();
  }
  const unpacking u = unpacking_for(a.index.bits);
  const unpacking uh = unpacking_for(fused ? a.held.bits : 1);
  // A packed index's slots are below 16: the tables need no more values.
  const typename V::table mu = V::make_table(a.mu, (fused || in_fit) ? a.n_slots : 0);
  const typename V::table held_mu = V::make_table(a.held_mu, fused ? a.held_n : 0);
  const typename V::slots offsets = V::lane_times(static_cast<std::uint32_t>(a.p));
  std::size_t counted = 0;
  // Locals, not the call's fields: the stores into rp and beta could otherwise alias them, and
  // they would be loaded again for every block.
  double* const rp = a.rp;
  double* const beta = a.held_beta;
  const double* const x = a.x;
  const std::size_t p = a.p, blocks = a.blocks;
  const void* const words = a.index.at;
  const void* const held_words = a.held.at;
  const int bits = a.index.bits, held_bits = a.held.bits;
  const kernels::slot_move split = a.split;
  for (std::size_t k = 0; k < blocks; ++k) {
    const std::size_t i = 8 * k;
    const typename V::slots l = unpack(load_word(words, bits, k), u);
    const reals xi = covariates<unit_x>(x, p, offsets, i);
    reals r = V::load(rp + i);
    if (fused) {
      const reals hm = V::lookup(held_mu, unpack(load_word(held_words, held_bits, k), uh));
      r = V::sub(r, unit_x ? hm : V::mul(xi, hm));
      if (keep_beta) V::store(beta + i, V::add(V::load(beta + i), hm));
    }
    if (fused || in_fit) {
      const reals m = V::lookup(mu, l);
      r = V::add(r, unit_x ? m : V::mul(xi, m));
      V::store(rp + i, r);
    }
    const typename V::slots c = moved<(grow ? 1 : 0)>(l, split, i);
    const reals v = unit_x ? r : V::mul(xi, r);
    reals x2 = V::zero();
    if (with_xx) x2 = V::mul(xi, xi);
      // Unrolled, so that the sums stay in registers rather than going through memory and
      // waiting on their own stores, block after block.
#pragma GCC unroll 16
    for (int s = 0; s < NS; ++s) {
      const typename V::mask m = V::lanes_in(c, static_cast<std::uint32_t>(s));
      xr[s] = V::add_where(xr[s], m, v);
      if (with_xx) xx[s] = V::add_where(xx[s], m, x2);
    }
    const unsigned beyond = V::lanes_from(c, NS);
    if (__builtin_expect(beyond != 0, 0)) add_beyond<with_xx>(beyond, c, v, x2, a);
    if (grow && unit_x) counted += V::count_in(c, split.from);
  }
  for (int s = 0; s < NS; ++s) {
    if (static_cast<std::size_t>(s) >= a.n_slots) break;
    V::store(a.sum_xr + 8 * s, xr[s]);
    if (with_xx) V::store(a.sum_xx + 8 * s, xx[s]);
  }
  a.counted = counted;
}

// The slots in use are guessed from the sums' size: a grow's sums have room for the new child
// and are all in use, otherwise the last slot of the sums is the spare that a grow would take.
template <bool fused, bool in_fit, bool unit_x, bool keep_beta, bool grow>
QUORLE_KERNEL void take_out_slots(kernels::take_out_call& a) {
  const std::size_t guess = grow || a.n_slots < 2 ? a.n_slots : a.n_slots - 1;
  switch (guess) {
    case 0:
    case 1:
      return take_out_blocks<fused, in_fit, unit_x, keep_beta, grow, 1>(a);
    case 2:
      return take_out_blocks<fused, in_fit, unit_x, keep_beta, grow, 2>(a);
    case 3:
      return take_out_blocks<fused, in_fit, unit_x, keep_beta, grow, 3>(a);
    case 4:
      return take_out_blocks<fused, in_fit, unit_x, keep_beta, grow, 4>(a);
    case 5:
    case 6:
      return take_out_blocks<fused, in_fit, unit_x, keep_beta, grow, 6>(a);
    case 7:
    case 8:
      return take_out_blocks<fused, in_fit, unit_x, keep_beta, grow, 8>(a);
    default:
      return take_out_blocks<fused, in_fit, unit_x, keep_beta, grow, 16>(a);
  }
}

template <bool fused, bool in_fit, bool unit_x>
QUORLE_KERNEL void take_out_grow(kernels::take_out_call& a) {
  const bool keep_beta = fused && a.held_beta;
  const bool grow = a.split.kind == kernels::move_kind::column;
  if (keep_beta)
    grow ? take_out_slots<fused, in_fit, unit_x, true, true>(a)
         : take_out_slots<fused, in_fit, unit_x, true, false>(a);
  else
    grow ? take_out_slots<fused, in_fit, unit_x, false, true>(a)
         : take_out_slots<fused, in_fit, unit_x, false, false>(a);
}

QUORLE_KERNEL void take_out_any(kernels::take_out_call& a) {
  if (a.fused)
    a.unit_x ? take_out_grow<true, true, true>(a) : take_out_grow<true, true, false>(a);
  else if (a.in_fit)
    a.unit_x ? take_out_grow<false, true, true>(a) : take_out_grow<false, true, false>(a);
  else
    a.unit_x ? take_out_grow<false, false, true>(a) : take_out_grow<false, false, false>(a);
}

template <bool unit_x, bool keep_beta, int kind>
QUORLE_KERNEL void put_back_blocks(const kernels::put_back_call& a) {
  using reals = typename V::reals;
  const unpacking u = unpacking_for(a.bits);
  const typename V::slots offsets = V::lane_times(static_cast<std::uint32_t>(a.p));
  // Locals, as in take_out_blocks.
  double* const rp = a.rp;
  double* const beta = a.beta;
  const double* const x = a.x;
  const double* const mu = a.mu;
  void* const words = a.words;
  const int bits = a.bits;
  const std::size_t p = a.p, blocks = a.blocks;
  const kernels::slot_move move = a.move;
  for (std::size_t k = 0; k < blocks; ++k) {
    const std::size_t i = 8 * k;
    typename V::slots l = unpack(load_word(words, bits, k), u);
    if (kind != 0) l = moved<kind>(l, move, i);
    const reals m = V::gather(mu, l);
    const reals xi = covariates<unit_x>(x, p, offsets, i);
    V::store(rp + i, V::sub(V::load(rp + i), unit_x ? m : V::mul(xi, m)));
    if (keep_beta) V::store(beta + i, V::add(V::load(beta + i), m));
    if (kind != 0) store_word(words, bits, k, V::pack(l, u.shift));
  }
}

template <bool unit_x, bool keep_beta>
QUORLE_KERNEL void put_back_moved(const kernels::put_back_call& a) {
  switch (a.move.kind) {
    case kernels::move_kind::column:
      put_back_blocks<unit_x, keep_beta, 1>(a);
      break;
    case kernels::move_kind::join:
      put_back_blocks<unit_x, keep_beta, 2>(a);
      break;
    default:
      put_back_blocks<unit_x, keep_beta, 0>(a);
  }
}

QUORLE_KERNEL void put_back_any(const kernels::put_back_call& a) {
  if (a.unit_x)
    a.beta ? put_back_moved<true, true>(a) : put_back_moved<true, false>(a);
  else
    a.beta ? put_back_moved<false, true>(a) : put_back_moved<false, false>(a);
}
