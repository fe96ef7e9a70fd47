// The choice of the passes' vector forms: made once from the CPU (and the environment, for
// comparisons), then read on every pass.
#include "pass_kernels.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace quorle {
namespace kernels {

namespace {

isa detect() {
#ifdef QUORLE_X86_KERNELS
  // libgcc's check covers the operating system's support for the wide registers too.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return isa::avx512;
  if (__builtin_cpu_supports("avx2")) return isa::avx2;
#endif
  return isa::baseline;
}

isa from_environment(isa best) {
  const char* want = std::getenv("QUORLE_PASS_KERNELS");
  if (!want) return best;
  isa asked = best;
  if (std::strcmp(want, "baseline") == 0) asked = isa::baseline;
  if (std::strcmp(want, "avx2") == 0) asked = isa::avx2;
  return asked < best ? asked : best;
}

// -1 until the first pass asks.
std::atomic<int> active{-1};

}  // namespace

isa supported_isa() {
  static const isa best = detect();
  return best;
}

isa active_isa() {
  int level = active.load(std::memory_order_relaxed);
  if (level < 0) {
    level = static_cast<int>(from_environment(supported_isa()));
    active.store(level, std::memory_order_relaxed);
  }
  return static_cast<isa>(level);
}

isa use_isa(isa level) {
  const isa previous = active_isa();
  if (level > supported_isa()) level = supported_isa();
  active.store(static_cast<int>(level), std::memory_order_relaxed);
  return previous;
}

const char* isa_name(isa level) {
  switch (level) {
    case isa::avx512:
      return "avx512";
    case isa::avx2:
      return "avx2";
    default:
      return "baseline";
  }
}

bool take_out_vector(take_out_call& call) {
#ifdef QUORLE_X86_KERNELS
  switch (active_isa()) {
    case isa::avx512:
      take_out_avx512(call);
      return true;
    case isa::avx2:
      take_out_avx2(call);
      return true;
    default:
      break;
  }
#else
  (void)call;
#endif
  return false;
}

bool put_back_vector(const put_back_call& call) {
#ifdef QUORLE_X86_KERNELS
  switch (active_isa()) {
    case isa::avx512:
      put_back_avx512(call);
      return true;
    case isa::avx2:
      put_back_avx2(call);
      return true;
    default:
      break;
  }
#else
  (void)call;
#endif
  return false;
}

}  // namespace kernels
}  // namespace quorle
