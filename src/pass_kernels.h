// Vector forms of the passes over a tree's observations (tree_passes.cpp), for x86-64 CPUs with
// AVX2 or AVX-512, chosen once at run time from what the CPU offers; a build for any other CPU
// has only the plain forms. A vector lane is one of the eight interleaved partial sums, so the
// vector forms add every value to the same partial sum in the same order as the plain loops:
// residuals, coefficient values and sums are the same to the last bit, and so is the chain.
// They take whole blocks of eight observations of packed leaf indices; the caller runs the rest.
#ifndef QUORLE_PASS_KERNELS_H
#define QUORLE_PASS_KERNELS_H

#include <cstddef>
#include <cstdint>

// The vector forms are built for x86-64 with GCC or Clang, except on Windows, whose GCC does
// not align the stack for the spills of 32- and 64-byte registers (GCC bug 54412).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#define QUORLE_X86_KERNELS 1
#endif

namespace quorle {
namespace kernels {

// Which forms run: the plain loops, or vectors of AVX2 or of AVX-512.
enum class isa : int { baseline = 0, avx2 = 1, avx512 = 2 };

// The best that this CPU runs and this build has.
isa supported_isa();
// The forms in use: supported_isa(), or less when the environment variable QUORLE_PASS_KERNELS
// says "baseline" or "avx2" (for comparing the forms in one build: the results do not change).
isa active_isa();
// Switches the forms (never above supported_isa()) and returns the previous choice; for tests.
isa use_isa(isa level);
const char* isa_name(isa level);

// A packed leaf index: word k holds the slots of observations 8k .. 8k + 7, `bits` each
// (words of 1, 2 or 4 bytes for bits 1, 2, 4).
struct packed_words {
  const void* at = nullptr;
  int bits = 1;
};

// How observations move to a new slot: not at all, by an axis-aligned rule on a contiguous
// modifier column `z` without NaN (slot `from` sends z >= c, or unordered, to `to`), or by a
// prune (slot `to` joins `from`).
enum class move_kind : int { none = 0, column = 1, join = 2 };
struct slot_move {
  move_kind kind = move_kind::none;
  std::uint32_t from = 0, to = 0;
  const double* z = nullptr;
  double c = 0.0;
};

// The first pass (optionally after a held second pass, `fused`) over blocks 0 .. blocks - 1.
// Covariate of observation i: x[p i], unless unit_x. Slots of `sums` (8 partials each) number
// n_slots, at most 16, and with in_fit or fused `mu` has a value for each. `counted` receives, for
// a column grow with unit_x, the observations that end in slot split.from.
struct take_out_call {
  packed_words index;
  const double* mu = nullptr;  // with in_fit: the tree's value per slot
  bool in_fit = false;
  bool fused = false;
  packed_words held;                // with fused: the held pass's index,
  const double* held_mu = nullptr;  // its value per slot (held_n of them),
  std::size_t held_n = 0;
  double* held_beta = nullptr;  // and its coefficient values (or null)
  double* rp = nullptr;
  const double* x = nullptr;
  std::size_t p = 1;
  bool unit_x = false;
  std::size_t blocks = 0;
  double* sum_xr = nullptr;
  double* sum_xx = nullptr;  // with a grow and !unit_x
  std::size_t n_slots = 0;
  slot_move split;  // none or column
  std::size_t counted = 0;
};

// The second pass over blocks 0 .. blocks - 1: every observation moves by `move`, then
// rp -= x mu[slot] and, with beta, beta += mu[slot]. With a move the words are rewritten.
struct put_back_call {
  void* words = nullptr;
  int bits = 1;
  const double* mu = nullptr;
  double* rp = nullptr;
  const double* x = nullptr;
  std::size_t p = 1;
  bool unit_x = false;
  double* beta = nullptr;
  std::size_t blocks = 0;
  slot_move move;
};

// The largest number of slots whose sums the vector first pass keeps in registers.
constexpr std::size_t max_vector_slots = 16;

// The vector forms of one instruction set (defined only where the build has them).
void take_out_avx2(take_out_call& call);
void put_back_avx2(const put_back_call& call);
void take_out_avx512(take_out_call& call);
void put_back_avx512(const put_back_call& call);

// Runs the active vector form; false when the active forms are the plain loops.
bool take_out_vector(take_out_call& call);
bool put_back_vector(const put_back_call& call);

}  // namespace kernels
}  // namespace quorle

#endif
