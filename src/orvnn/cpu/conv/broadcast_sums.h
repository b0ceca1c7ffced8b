// The inner loop of the register-blocked float kernels that take C outputs' weights one
// broadcast at a time: sums of R vectors each, over the input channels in their order.
#pragma once

#include <hwy/highway.h>

#include <cstddef>
#include <cstdint>

namespace orvnn {

// acc[j][r] += w[C i + j] * x[x_stride i + r L] for i = 0 .. n - 1, L the lanes of D, with a
// fused multiply-add each.
template <int C, int R, class D>
HWY_INLINE void AddBroadcastProducts(D d, const float* x, ptrdiff_t x_stride, const float* w,
                                     int32_t n, hwy::HWY_NAMESPACE::Vec<D> (&acc)[C][R]) {
  namespace hn = hwy::HWY_NAMESPACE;
  using V = hn::Vec<D>;
  constexpr int L = static_cast<int>(hn::MaxLanes(D()));
  for (int32_t i = 0; i < n; ++i) {
    V v[R];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) v[r] = hn::LoadU(d, x + x_stride * i + r * L);
#pragma GCC unroll 4
    for (int j = 0; j < C; ++j) {
      const V wv = hn::Set(d, w[C * i + j]);
#pragma GCC unroll 6
      for (int r = 0; r < R; ++r) acc[j][r] = hn::MulAdd(wv, v[r], acc[j][r]);
    }
  }
}

}  // namespace orvnn
