// The passes' vector forms for CPUs with AVX2: a block's eight doubles, and its eight slots as
// 64-bit integers, each in two 256-bit registers, so that a slot's lane mask is the mask of
// its double; leaf values are looked up in registers by permutes, not gathered.
#include "pass_kernels.h"

#ifdef QUORLE_X86_KERNELS

#include <immintrin.h>

#define QUORLE_KERNEL __attribute__((target("avx2")))
#define QUORLE_KERNEL_INLINE __attribute__((target("avx2"), always_inline))

namespace quorle {
namespace kernels {
namespace {

struct V {
  struct reals {
    __m256d lo, hi;
  };
  struct slots {
    __m256i lo, hi;
  };
  using mask = reals;

  QUORLE_KERNEL_INLINE static reals zero() { return {_mm256_setzero_pd(), _mm256_setzero_pd()}; }
  QUORLE_KERNEL_INLINE static reals load(const double* at) {
    return {_mm256_loadu_pd(at), _mm256_loadu_pd(at + 4)};
  }
  QUORLE_KERNEL_INLINE static void store(double* at, reals v) {
    _mm256_storeu_pd(at, v.lo);
    _mm256_storeu_pd(at + 4, v.hi);
  }
  QUORLE_KERNEL_INLINE static reals add(reals a, reals b) {
    return {_mm256_add_pd(a.lo, b.lo), _mm256_add_pd(a.hi, b.hi)};
  }
  QUORLE_KERNEL_INLINE static reals sub(reals a, reals b) {
    return {_mm256_sub_pd(a.lo, b.lo), _mm256_sub_pd(a.hi, b.hi)};
  }
  // AVX2 has no fused multiply-add (FMA is not asked for), so products are rounded on their
  // own as in the plain loops; the empty asm keeps it so for a compiler that would enable FMA.
  QUORLE_KERNEL_INLINE static reals mul(reals a, reals b) {
    reals product{_mm256_mul_pd(a.lo, b.lo), _mm256_mul_pd(a.hi, b.hi)};
    __asm__("" : "+x"(product.lo), "+x"(product.hi));
    return product;
  }
  QUORLE_KERNEL_INLINE static reals gather(const double* at, slots k) {
    // (The masked form, from zeros: the plain one reads an undefined register.)
    const __m256d z = _mm256_setzero_pd(), every = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    return {_mm256_mask_i64gather_pd(z, at, k.lo, every, 8),
            _mm256_mask_i64gather_pd(z, at, k.hi, every, 8)};
  }

  // at[p b] in lane b: eight loads, which cost less than gathers here.
  QUORLE_KERNEL_INLINE static reals strided(const double* at, std::size_t p, slots) {
    return {_mm256_setr_pd(at[0], at[p], at[2 * p], at[3 * p]),
            _mm256_setr_pd(at[4 * p], at[5 * p], at[6 * p], at[7 * p])};
  }

  // Up to 16 values as four registers of four doubles (each seen as eight floats): a lookup
  // permutes the float pairs of the value's register, then picks among the registers by the
  // slot's bits 2 and 3 (moved into the sign bit, which is what blendv reads).
  struct table {
    __m256 part[4];
    std::size_t n;
  };
  QUORLE_KERNEL_INLINE static table make_table(const double* at, std::size_t n) {
    alignas(32) double held[16] = {};
    for (std::size_t k = 0; k < n && k < 16; ++k) held[k] = at[k];
    table t;
    for (int q = 0; q < 4; ++q) t.part[q] = _mm256_castpd_ps(_mm256_load_pd(held + 4 * q));
    t.n = n;
    return t;
  }
  QUORLE_KERNEL_INLINE static __m256d lookup4(const table& t, __m256i l) {
    const __m256i twice = _mm256_slli_epi64(l, 1);
    const __m256i pairs = _mm256_or_si256(
        twice, _mm256_slli_epi64(_mm256_add_epi64(twice, _mm256_set1_epi64x(1)), 32));
    __m256d v = _mm256_castps_pd(_mm256_permutevar8x32_ps(t.part[0], pairs));
    if (t.n > 4) {
      const __m256d bit2 = _mm256_castsi256_pd(_mm256_slli_epi64(l, 61));
      v = _mm256_blendv_pd(v, _mm256_castps_pd(_mm256_permutevar8x32_ps(t.part[1], pairs)), bit2);
      if (t.n > 8) {
        __m256d w = _mm256_castps_pd(_mm256_permutevar8x32_ps(t.part[2], pairs));
        w = _mm256_blendv_pd(w, _mm256_castps_pd(_mm256_permutevar8x32_ps(t.part[3], pairs)), bit2);
        v = _mm256_blendv_pd(v, w, _mm256_castsi256_pd(_mm256_slli_epi64(l, 60)));
      }
    }
    return v;
  }
  QUORLE_KERNEL_INLINE static reals lookup(const table& t, slots k) {
    return {lookup4(t, k.lo), lookup4(t, k.hi)};
  }

  QUORLE_KERNEL_INLINE static slots all(std::uint32_t v) {
    const __m256i a = _mm256_set1_epi64x(static_cast<long long>(v));
    return {a, a};
  }
  QUORLE_KERNEL_INLINE static slots lane_times(std::uint32_t v) {
    const long long w = static_cast<long long>(v);
    return {_mm256_setr_epi64x(0, w, 2 * w, 3 * w), _mm256_setr_epi64x(4 * w, 5 * w, 6 * w, 7 * w)};
  }
  QUORLE_KERNEL_INLINE static slots unpack(std::uint32_t w, slots shift, slots m) {
    const __m256i word = _mm256_set1_epi64x(static_cast<long long>(w));
    return {_mm256_and_si256(_mm256_srlv_epi64(word, shift.lo), m.lo),
            _mm256_and_si256(_mm256_srlv_epi64(word, shift.hi), m.hi)};
  }
  // The fields back into one word (they do not overlap, so an OR of the lanes).
  QUORLE_KERNEL_INLINE static std::uint32_t pack(slots l, slots shift) {
    __m256i v =
        _mm256_or_si256(_mm256_sllv_epi64(l.lo, shift.lo), _mm256_sllv_epi64(l.hi, shift.hi));
    __m128i h = _mm_or_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    h = _mm_or_si128(h, _mm_unpackhi_epi64(h, h));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(h));
  }
  QUORLE_KERNEL_INLINE static mask lanes_in(slots l, std::uint32_t s) {
    const __m256i v = _mm256_set1_epi64x(static_cast<long long>(s));
    return {_mm256_castsi256_pd(_mm256_cmpeq_epi64(l.lo, v)),
            _mm256_castsi256_pd(_mm256_cmpeq_epi64(l.hi, v))};
  }
  QUORLE_KERNEL_INLINE static unsigned bits_of(mask m) {
    return static_cast<unsigned>(_mm256_movemask_pd(m.lo) | (_mm256_movemask_pd(m.hi) << 4));
  }
  QUORLE_KERNEL_INLINE static std::size_t count_in(slots l, std::uint32_t s) {
    return static_cast<std::size_t>(__builtin_popcount(bits_of(lanes_in(l, s))));
  }
  // Bit b set when lane b's slot is s or above.
  QUORLE_KERNEL_INLINE static unsigned lanes_from(slots l, std::uint32_t s) {
    const __m256i below = _mm256_set1_epi64x(static_cast<long long>(s) - 1);
    return bits_of({_mm256_castsi256_pd(_mm256_cmpgt_epi64(l.lo, below)),
                    _mm256_castsi256_pd(_mm256_cmpgt_epi64(l.hi, below))});
  }
  QUORLE_KERNEL_INLINE static void spill(slots l, std::uint32_t* out) {
    alignas(32) long long wide[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(wide), l.lo);
    _mm256_store_si256(reinterpret_cast<__m256i*>(wide + 4), l.hi);
    for (int b = 0; b < 8; ++b) out[b] = static_cast<std::uint32_t>(wide[b]);
  }
  // acc + v in the lanes of m, acc elsewhere (a select, not an added zero: exact whatever acc).
  QUORLE_KERNEL_INLINE static reals add_where(reals acc, mask m, reals v) {
    return {_mm256_blendv_pd(acc.lo, _mm256_add_pd(acc.lo, v.lo), m.lo),
            _mm256_blendv_pd(acc.hi, _mm256_add_pd(acc.hi, v.hi), m.hi)};
  }
  // Lanes in `from` whose z is not below c (NaN included, as the plain rule has it) go to `to`.
  QUORLE_KERNEL_INLINE static slots split_column(slots l, std::uint32_t from, std::uint32_t to,
                                                 reals z, double c) {
    const __m256d cv = _mm256_set1_pd(c);
    const mask in = lanes_in(l, from);
    const __m256i t = _mm256_set1_epi64x(static_cast<long long>(to));
    const __m256d lo = _mm256_and_pd(in.lo, _mm256_cmp_pd(z.lo, cv, _CMP_NLT_UQ));
    const __m256d hi = _mm256_and_pd(in.hi, _mm256_cmp_pd(z.hi, cv, _CMP_NLT_UQ));
    return {_mm256_blendv_epi8(l.lo, t, _mm256_castpd_si256(lo)),
            _mm256_blendv_epi8(l.hi, t, _mm256_castpd_si256(hi))};
  }
  QUORLE_KERNEL_INLINE static slots join(slots l, std::uint32_t keep, std::uint32_t gone) {
    const mask g = lanes_in(l, gone);
    const __m256i k = _mm256_set1_epi64x(static_cast<long long>(keep));
    return {_mm256_blendv_epi8(l.lo, k, _mm256_castpd_si256(g.lo)),
            _mm256_blendv_epi8(l.hi, k, _mm256_castpd_si256(g.hi))};
  }
};

#include "pass_kernels_body.h"

}  // namespace

QUORLE_KERNEL void take_out_avx2(take_out_call& call) {
  take_out_any(call);
}
QUORLE_KERNEL void put_back_avx2(const put_back_call& call) {
  put_back_any(call);
}

}  // namespace kernels
}  // namespace quorle

#endif
