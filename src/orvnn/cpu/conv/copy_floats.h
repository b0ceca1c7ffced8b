// Short copies of a size known at compile time, as a few vector moves: the rows of a window, a
// strip or a panel tile are too short for a call to the library's copy to pay.
#pragma once

#include <hwy/highway.h>

#include <cstdint>

namespace orvnn {

template <int32_t FLOATS>
HWY_INLINE void CopyFloats(const float* src, float* dst) {
  namespace hn = hwy::HWY_NAMESPACE;
  const hn::ScalableTag<float> d;
  const hn::CappedTag<float, 4> d4;
  constexpr int32_t kLanes = static_cast<int32_t>(hn::MaxLanes(d));
  int32_t i = 0;
#pragma GCC unroll 16
  for (; i + kLanes <= FLOATS; i += kLanes) hn::StoreU(hn::LoadU(d, src + i), d, dst + i);
  if (i == FLOATS) return;
  // The rest as one vector ending at the last float, over floats already copied, where the row
  // holds one: a move in place of a few narrower ones.
  if constexpr (FLOATS > kLanes) {
    hn::StoreU(hn::LoadU(d, src + FLOATS - kLanes), d, dst + FLOATS - kLanes);
    return;
  }
  if constexpr (kLanes > 4 && FLOATS > 4) {
    hn::StoreU(hn::LoadU(d4, src), d4, dst);
    hn::StoreU(hn::LoadU(d4, src + FLOATS - 4), d4, dst + FLOATS - 4);
    return;
  }
  if constexpr (kLanes > 4) {
    for (; i + 4 <= FLOATS; i += 4) hn::StoreU(hn::LoadU(d4, src + i), d4, dst + i);
  }
  for (; i < FLOATS; ++i) dst[i] = src[i];
}

}  // namespace orvnn
