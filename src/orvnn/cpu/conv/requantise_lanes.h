// Requantisation of a vector of 32-bit sums into bytes, lane for lane as `Requantise` gives it:
// the product with the multiplier in 64 bits, the rounding shift, then the clamp (applied before
// the output zero point is added, so that the low 32 bits of each lane carry the value).
#pragma once

#include <hwy/highway.h>

#include <cstdint>

#include "orvnn/cpu/conv/requantise.h"

namespace orvnn {

template <class D32>
HWY_INLINE void StoreRequantised(D32 d, const Requantise& r, hwy::HWY_NAMESPACE::Vec<D32> sums,
                                 uint8_t* out) {
  namespace hn = hwy::HWY_NAMESPACE;
  using V = hn::Vec<D32>;
  const hn::Repartition<int64_t, D32> d64;
  const hn::Rebind<uint8_t, D32> d8;
  const V mul = hn::Set(d, r.mul);
  const auto round = hn::Set(d64, int64_t{1} << (r.shift - 1));
  const auto low = hn::Set(d64, int64_t{-r.out_zero}), high = hn::Set(d64, 255 - r.out_zero);
  // The even lanes of v, scaled and clamped, each in 64 bits.
  const auto scaled = [&](V v) {
    const auto t = hn::ShiftRightSame(hn::Add(hn::MulEven(v, mul), round), r.shift);
    return hn::BitCast(d, hn::Min(hn::Max(t, low), high));
  };
  const V even = scaled(sums), odd = scaled(hn::Shuffle2301(sums));
  const V values = hn::Add(hn::OddEven(hn::Shuffle2301(odd), even), hn::Set(d, r.out_zero));
  hn::StoreU(hn::DemoteTo(d8, values), d8, out);
}

// A run of n sums into n bytes: whole vectors, then one by one.
template <class D32>
HWY_INLINE void RequantiseRun(D32 d, const Requantise& r, const int32_t* sums, int32_t n,
                              uint8_t* out) {
  const int32_t lanes = static_cast<int32_t>(hwy::HWY_NAMESPACE::Lanes(d));
  int32_t x = 0;
  for (; x + lanes <= n; x += lanes)
    StoreRequantised(d, r, hwy::HWY_NAMESPACE::LoadU(d, sums + x), out + x);
  for (; x < n; ++x) out[x] = r(sums[x]);
}

}  // namespace orvnn
