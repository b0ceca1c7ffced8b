// One template for every 8-bit depthwise kernel of the general operator. Integer sums are
// exact in any order, so one 32-bit accumulator per output takes the taps row by row; the
// input bytes of a whole vector of columns are widened to 32 bits (the even ones of a
// de-interleaving load at stride 2), and the columns after the last whole vector go one by
// one.
#include "orvnn/cpu/conv/depthwise_bank_u8.h"

#include <hwy/highway.h>

#include <array>
#include <cstddef>
#include <utility>

namespace orvnn {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using D32 = hn::CappedTag<int32_t, 8>;
using D8 = hn::Rebind<uint8_t, D32>;
using V32 = hn::Vec<D32>;
constexpr int kMaxTaps = 49;

struct Shape {
  int kh, kw, stride, dilation;
};

inline constexpr Shape kShapes[] = {
    {2, 2, 1, 1}, {3, 3, 1, 1}, {3, 3, 1, 2}, {3, 3, 1, 4}, {3, 3, 2, 1},
    {5, 5, 1, 1}, {5, 5, 2, 1}, {7, 6, 1, 1}, {7, 7, 1, 1}, {7, 7, 2, 1},
};

template <int I, int T>
HWY_INLINE void Tap(const uint8_t* at, int32_t pitch, const V32* w, V32& acc) {
  constexpr Shape s = kShapes[I];
  constexpr int ky = T / s.kw, kx = T % s.kw;
  const D32 d32;
  const D8 d8;
  const uint8_t* p = at + static_cast<ptrdiff_t>(ky) * s.dilation * pitch + kx * s.dilation;
  hn::Vec<D8> bytes;
  if constexpr (s.stride == 1) {
    bytes = hn::LoadU(d8, p);
  } else {
    hn::Vec<D8> odd;
    hn::LoadInterleaved2(d8, p, bytes, odd);
  }
  acc = hn::Add(acc, hn::Mul(hn::PromoteTo(d32, bytes), w[T]));
}

template <int I, size_t... T>
HWY_INLINE V32 Vector(const uint8_t* at, int32_t pitch, const V32* w, V32 bias,
                      std::index_sequence<T...>) {
  V32 acc = bias;
  (Tap<I, static_cast<int>(T)>(at, pitch, w, acc), ...);
  return acc;
}

template <int I>
void Kernel(const DepthwiseArgs_U8* args) {
  constexpr Shape s = kShapes[I];
  constexpr int kTaps = s.kh * s.kw;
  const DepthwiseArgs_U8& a = *args;
  const D32 d32;
  const int32_t lanes = static_cast<int32_t>(hn::Lanes(d32));
  int32_t w[kMaxTaps];
  V32 wv[kTaps];
  for (int t = 0; t < kTaps; ++t) {
    w[t] = a.weights[t] - a.weight_zero;
    wv[t] = hn::Set(d32, w[t]);
  }
  const V32 bv = hn::Set(d32, a.bias);
  // A de-interleaving load takes two bytes per lane: the last one lies a byte past the
  // window of the last lane and must still be inside the input row.
  const int32_t reach = (s.kw - 1) * s.dilation + (s.stride == 1 ? lanes : 2 * lanes);
  const int32_t row_end = (a.x1 - 1) * s.stride - a.pad_left + (s.kw - 1) * s.dilation + 1;
  alignas(64) int32_t sums[16];
  for (int32_t y = a.y0; y < a.y1; ++y) {
    const uint8_t* row = a.in + static_cast<ptrdiff_t>(y * s.stride - a.pad_top) * a.in_pitch;
    uint8_t* out = a.out + static_cast<ptrdiff_t>(y) * a.out_pitch;
    int32_t x = a.x0;
    for (; x + lanes <= a.x1 && x * s.stride - a.pad_left + reach <= row_end; x += lanes) {
      const uint8_t* at = row + x * s.stride - a.pad_left;
      hn::Store(Vector<I>(at, a.in_pitch, wv, bv, std::make_index_sequence<kTaps>()), d32, sums);
      for (int32_t i = 0; i < lanes; ++i) out[x + i] = a.rq(sums[i]);
    }
    for (; x < a.x1; ++x) {
      const uint8_t* at = row + x * s.stride - a.pad_left;
      int32_t acc = a.bias;
      for (int ky = 0; ky < s.kh; ++ky)
        for (int kx = 0; kx < s.kw; ++kx)
          acc += at[ky * s.dilation * a.in_pitch + kx * s.dilation] * w[ky * s.kw + kx];
      out[x] = a.rq(acc);
    }
  }
}

template <size_t... I>
constexpr std::array<DepthwiseKernel_U8, sizeof...(I)> Kernels(std::index_sequence<I...>) {
  return {&Kernel<static_cast<int>(I)>...};
}

constexpr auto kKernels = Kernels(std::make_index_sequence<std::size(kShapes)>());

}  // namespace

DepthwiseKernel_U8 FindDepthwiseKernel_U8(int32_t kh, int32_t kw, int32_t sh, int32_t sw,
                                          int32_t dh, int32_t dw) {
  if (sh != sw || dh != dw) return nullptr;
  for (size_t i = 0; i < std::size(kShapes); ++i) {
    const Shape& s = kShapes[i];
    if (s.kh == kh && s.kw == kw && s.stride == sh && s.dilation == dh) return kKernels[i];
  }
  return nullptr;
}

}  // namespace orvnn
