// The passes' vector forms for CPUs with AVX2: a block's eight doubles in two 256-bit
// registers, its eight slots in one, and lane masks as all-ones doubles.
#include "pass_kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)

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
  using slots = __m256i;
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
    const __m256d z = _mm256_setzero_pd(), every = _mm256_castsi256_pd(_mm256_set1_epi32(-1));
    return {_mm256_mask_i32gather_pd(z, at, _mm256_castsi256_si128(k), every, 8),
            _mm256_mask_i32gather_pd(z, at, _mm256_extracti128_si256(k, 1), every, 8)};
  }
  // AVX2 has no two-register permute of doubles: a table is looked up by gathering.
  struct table {
    const double* at;
  };
  QUORLE_KERNEL_INLINE static table make_table(const double* at, std::size_t) { return {at}; }
  QUORLE_KERNEL_INLINE static reals lookup(const table& t, slots k) { return gather(t.at, k); }
  // Bit b set when lane b's slot is s or above (slots are far below 2^31).
  QUORLE_KERNEL_INLINE static unsigned lanes_from(slots l, std::uint32_t s) {
    const __m256i above = _mm256_cmpgt_epi32(l, all(s - 1));
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(above)));
  }
  QUORLE_KERNEL_INLINE static void spill(slots l, std::uint32_t* out) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), l);
  }
  QUORLE_KERNEL_INLINE static slots all(std::uint32_t v) {
    return _mm256_set1_epi32(static_cast<int>(v));
  }
  QUORLE_KERNEL_INLINE static slots lane_times(std::uint32_t v) {
    return _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), all(v));
  }
  QUORLE_KERNEL_INLINE static slots unpack(std::uint32_t w, slots shift, slots m) {
    return _mm256_and_si256(_mm256_srlv_epi32(all(w), shift), m);
  }
  QUORLE_KERNEL_INLINE static std::uint32_t pack(slots l, slots shift) {
    __m256i v = _mm256_sllv_epi32(l, shift);
    v = _mm256_or_si256(v, _mm256_permute2x128_si256(v, v, 1));
    v = _mm256_or_si256(v, _mm256_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm256_or_si256(v, _mm256_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<std::uint32_t>(_mm256_cvtsi256_si32(v));
  }
  // An eight-lane 32-bit mask widened to two four-lane 64-bit masks.
  QUORLE_KERNEL_INLINE static mask widen(slots m) {
    return {_mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(m))),
            _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(m, 1)))};
  }
  QUORLE_KERNEL_INLINE static mask lanes_in(slots l, std::uint32_t s) {
    return widen(_mm256_cmpeq_epi32(l, all(s)));
  }
  QUORLE_KERNEL_INLINE static std::size_t count_in(slots l, std::uint32_t s) {
    const int bits = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(l, all(s))));
    return static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(bits)));
  }
  // acc + v in the lanes of m, acc elsewhere (a select, not an added zero: exact whatever acc).
  QUORLE_KERNEL_INLINE static reals add_where(reals acc, mask m, reals v) {
    return {_mm256_blendv_pd(acc.lo, _mm256_add_pd(acc.lo, v.lo), m.lo),
            _mm256_blendv_pd(acc.hi, _mm256_add_pd(acc.hi, v.hi), m.hi)};
  }
  // Two four-lane 64-bit masks narrowed to one eight-lane 32-bit mask.
  QUORLE_KERNEL_INLINE static slots narrow(mask m) {
    const __m256i pick = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    const __m256i lo = _mm256_permutevar8x32_epi32(_mm256_castpd_si256(m.lo), pick);
    const __m256i hi = _mm256_permutevar8x32_epi32(_mm256_castpd_si256(m.hi), pick);
    return _mm256_permute2x128_si256(lo, hi, 0x20);
  }
  QUORLE_KERNEL_INLINE static slots split_column(slots l, std::uint32_t from, std::uint32_t to,
                                                 reals z, double c) {
    const __m256d cv = _mm256_set1_pd(c);
    const slots right =
        narrow({_mm256_cmp_pd(z.lo, cv, _CMP_NLT_UQ), _mm256_cmp_pd(z.hi, cv, _CMP_NLT_UQ)});
    const slots in = _mm256_and_si256(_mm256_cmpeq_epi32(l, all(from)), right);
    return _mm256_blendv_epi8(l, all(to), in);
  }
  QUORLE_KERNEL_INLINE static slots join(slots l, std::uint32_t keep, std::uint32_t gone) {
    return _mm256_blendv_epi8(l, all(keep), _mm256_cmpeq_epi32(l, all(gone)));
  }
};

#include "pass_kernels_body.h"

}  // namespace

__attribute__((target("avx2"))) void take_out_avx2(take_out_call& call) {
  take_out_any(call);
}
__attribute__((target("avx2"))) void put_back_avx2(const put_back_call& call) {
  put_back_any(call);
}

}  // namespace kernels
}  // namespace quorle

#endif
