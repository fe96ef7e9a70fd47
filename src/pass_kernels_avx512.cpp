// The passes' vector forms for CPUs with AVX-512 (foundation and vector-length extensions):
// one 512-bit register holds a block's eight doubles, a 256-bit one its eight slots, and a
// mask register says which lanes are in a slot.
#include "pass_kernels.h"

#ifdef QUORLE_X86_KERNELS

#include <immintrin.h>

#define QUORLE_KERNEL __attribute__((target("avx512f,avx512vl")))
#define QUORLE_KERNEL_INLINE __attribute__((target("avx512f,avx512vl"), always_inline))

namespace quorle {
namespace kernels {
namespace {

struct V {
  using reals = __m512d;
  using slots = __m256i;
  using mask = __mmask8;

  QUORLE_KERNEL_INLINE static reals zero() { return _mm512_setzero_pd(); }
  QUORLE_KERNEL_INLINE static reals load(const double* at) { return _mm512_loadu_pd(at); }
  QUORLE_KERNEL_INLINE static void store(double* at, reals v) { _mm512_storeu_pd(at, v); }
  QUORLE_KERNEL_INLINE static reals add(reals a, reals b) { return _mm512_add_pd(a, b); }
  QUORLE_KERNEL_INLINE static reals sub(reals a, reals b) { return _mm512_sub_pd(a, b); }
  // A product rounded on its own: AVX-512 has fused multiply-adds, and a compiler allowed to
  // contract would fuse it with the sum it feeds, which rounds differently from the plain loops.
  // The empty asm hides the product from the compiler so that nothing fuses it.
  QUORLE_KERNEL_INLINE static reals mul(reals a, reals b) {
    reals product = _mm512_mul_pd(a, b);
    __asm__("" : "+v"(product));
    return product;
  }
  // at[k_b] in lane b.
  QUORLE_KERNEL_INLINE static reals gather(const double* at, slots k) {
    // (The masked form, from zeros: the plain one reads an undefined register.)
    return _mm512_mask_i32gather_pd(_mm512_setzero_pd(), 0xFF, k, at, 8);
  }
  // A table of up to 16 values held in two registers, looked up by lane without memory.
  struct table {
    __m512d lo, hi;
  };
  QUORLE_KERNEL_INLINE static table make_table(const double* at, std::size_t n) {
    alignas(64) double held[16] = {};
    for (std::size_t k = 0; k < n && k < 16; ++k) held[k] = at[k];
    return {_mm512_load_pd(held), _mm512_load_pd(held + 8)};
  }
  QUORLE_KERNEL_INLINE static reals lookup(const table& t, slots k) {
    return _mm512_permutex2var_pd(t.lo, _mm512_maskz_cvtepu32_epi64(0xFF, k), t.hi);
  }
  // Bit b set when lane b's slot is s or above.
  QUORLE_KERNEL_INLINE static unsigned lanes_from(slots l, std::uint32_t s) {
    return _mm256_cmp_epu32_mask(l, all(s), _MM_CMPINT_NLT);
  }
  QUORLE_KERNEL_INLINE static void spill(slots l, std::uint32_t* out) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), l);
  }
  // at[p b] in lane b: eight loads, which cost less than a gather here.
  QUORLE_KERNEL_INLINE static reals strided(const double* at, std::size_t p, slots) {
    return _mm512_setr_pd(at[0], at[p], at[2 * p], at[3 * p], at[4 * p], at[5 * p], at[6 * p],
                          at[7 * p]);
  }
  QUORLE_KERNEL_INLINE static slots all(std::uint32_t v) {
    return _mm256_set1_epi32(static_cast<int>(v));
  }
  // b v in lane b.
  QUORLE_KERNEL_INLINE static slots lane_times(std::uint32_t v) {
    return _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), all(v));
  }
  QUORLE_KERNEL_INLINE static slots unpack(std::uint32_t w, slots shift, slots m) {
    return _mm256_and_si256(_mm256_srlv_epi32(all(w), shift), m);
  }
  // The fields back into one word (they do not overlap, so an OR of the lanes).
  QUORLE_KERNEL_INLINE static std::uint32_t pack(slots l, slots shift) {
    __m256i v = _mm256_sllv_epi32(l, shift);
    v = _mm256_or_si256(v, _mm256_permute2x128_si256(v, v, 1));
    v = _mm256_or_si256(v, _mm256_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm256_or_si256(v, _mm256_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<std::uint32_t>(_mm256_cvtsi256_si32(v));
  }
  QUORLE_KERNEL_INLINE static mask lanes_in(slots l, std::uint32_t s) {
    return _mm256_cmpeq_epi32_mask(l, all(s));
  }
  QUORLE_KERNEL_INLINE static std::size_t count_in(slots l, std::uint32_t s) {
    return static_cast<std::size_t>(__builtin_popcount(lanes_in(l, s)));
  }
  // acc + v in the lanes of m, acc elsewhere.
  QUORLE_KERNEL_INLINE static reals add_where(reals acc, mask m, reals v) {
    return _mm512_mask_add_pd(acc, m, acc, v);
  }
  // Lanes in `from` whose z is not below c (NaN included, as the plain rule has it) go to `to`.
  QUORLE_KERNEL_INLINE static slots split_column(slots l, std::uint32_t from, std::uint32_t to,
                                                 reals z, double c) {
    const mask right = _mm512_cmp_pd_mask(z, _mm512_set1_pd(c), _CMP_NLT_UQ);
    return _mm256_mask_blend_epi32(static_cast<mask>(lanes_in(l, from) & right), l, all(to));
  }
  QUORLE_KERNEL_INLINE static slots join(slots l, std::uint32_t keep, std::uint32_t gone) {
    return _mm256_mask_blend_epi32(lanes_in(l, gone), l, all(keep));
  }
};

#include "pass_kernels_body.h"

}  // namespace

__attribute__((target("avx512f,avx512vl"))) void take_out_avx512(take_out_call& call) {
  take_out_any(call);
}
__attribute__((target("avx512f,avx512vl"))) void put_back_avx512(const put_back_call& call) {
  put_back_any(call);
}

}  // namespace kernels
}  // namespace quorle

#endif
