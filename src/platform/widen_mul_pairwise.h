// A 16-bit multiply with pairwise 32-bit sums in a fixed lane order: lane i of the result is
// a[2i] * b[2i] + a[2i + 1] * b[2i + 1]. Highway 1.0 has only a widening multiply-accumulate
// whose lane order is left to the target (pairs on x86, halves on arm64), which integer kernels
// that lay out each output's products in adjacent lanes cannot use.
//
// On x86 this is one PMADDWD; on arm64 two widening multiplies and a pairwise add. The sums are
// exact except for the one case PMADDWD wraps, both products -32768 * -32768, which callers
// whose operands come from bytes never reach.
#pragma once

#include <hwy/highway.h>

#include <cstddef>
#include <cstdint>

#if HWY_ARCH_ARM_A64
#include <arm_neon.h>
#elif HWY_ARCH_X86
#include <immintrin.h>
#endif

namespace dl::platform {

template <class D32, class V16>
HWY_INLINE hwy::HWY_NAMESPACE::VFromD<D32> WidenMulPairwiseAdd(D32 d32, V16 a, V16 b) {
  namespace hn = hwy::HWY_NAMESPACE;
  using V32 = hn::VFromD<D32>;
  static_assert(sizeof(a.raw) == sizeof(V32{}.raw), "full vectors only");
#if HWY_ARCH_ARM_A64
  (void)d32;
  const int32x4_t low = vmull_s16(vget_low_s16(a.raw), vget_low_s16(b.raw));
  const int32x4_t high = vmull_high_s16(a.raw, b.raw);
  return V32{vpaddq_s32(low, high)};
#elif HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
  (void)d32;
  if constexpr (sizeof(a.raw) == 32)
    return V32{_mm256_madd_epi16(a.raw, b.raw)};
  else
    return V32{_mm_madd_epi16(a.raw, b.raw)};
#else
  const hn::Repartition<int16_t, D32> d16;
  constexpr size_t kLanes = hn::MaxLanes(D32());
  alignas(64) int16_t x[2 * kLanes], y[2 * kLanes];
  alignas(64) int32_t sums[kLanes];
  hn::Store(a, d16, x);
  hn::Store(b, d16, y);
  for (size_t i = 0; i < kLanes; ++i)
    sums[i] = int32_t{x[2 * i]} * y[2 * i] + int32_t{x[2 * i + 1]} * y[2 * i + 1];
  return hn::Load(d32, sums);
#endif
}

}  // namespace dl::platform
