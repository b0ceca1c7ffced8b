// One template for every 8-bit kernel of the general operator, depthwise and ordinary. Integer
// sums are exact in any order, so a row of the shape table is all a kernel needs: a register
// tile of 32-bit accumulators along an output row takes every input channel's taps, the input
// bytes of a whole vector of columns widened to 32 bits (the first phase of a de-interleaving
// load at strides 2 to 4), and the columns after the last whole vector go one by one.
#include "orvnn/cpu/conv/kernel_bank_u8.h"

#include "orvnn/cpu/conv/bank_lookup.h"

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
constexpr int kLanes = static_cast<int>(hn::MaxLanes(D32()));
constexpr int kRowVectors = 3;

struct Shape {
  int kh, kw, stride, dilation;
  bool depthwise, ordinary;  // the kinds of layer that have this kernel
  constexpr bool Serves(bool dw) const { return dw ? depthwise : ordinary; }
};

inline constexpr Shape kShapes[] = {
    {1, 1, 1, 1, false, true},  {1, 1, 2, 1, false, true}, {1, 3, 1, 1, false, true},
    {1, 5, 1, 1, false, true},  {1, 7, 1, 1, false, true}, {2, 2, 1, 1, true, true},
    {2, 2, 2, 1, false, true},  {3, 1, 1, 1, false, true}, {3, 3, 1, 1, true, true},
    {3, 3, 1, 2, true, true},   {3, 3, 1, 4, true, true},  {3, 3, 1, 8, false, true},
    {3, 3, 1, 16, false, true}, {3, 3, 2, 1, true, true},  {4, 4, 4, 1, false, true},
    {5, 1, 1, 1, false, true},  {5, 5, 1, 1, true, true},  {5, 5, 2, 1, true, true},
    {7, 1, 1, 1, false, true},  {7, 6, 1, 1, true, false}, {7, 7, 1, 1, true, true},
    {7, 7, 2, 1, true, true},   {7, 7, 3, 1, false, true}, {9, 9, 1, 1, false, true},
};

// The phases of `kLanes` output columns from `p` (input columns p + S l + q for phase q),
// widened; stride 1 has one.
template <int S>
HWY_INLINE void Phases(const uint8_t* p, V32 (&out)[S]) {
  const D32 d32;
  const D8 d8;
  hn::Vec<D8> v[4];
  if constexpr (S == 1) {
    v[0] = hn::LoadU(d8, p);
  } else if constexpr (S == 2) {
    hn::LoadInterleaved2(d8, p, v[0], v[1]);
  } else if constexpr (S == 3) {
    hn::LoadInterleaved3(d8, p, v[0], v[1], v[2]);
  } else {
    static_assert(S == 4);
    hn::LoadInterleaved4(d8, p, v[0], v[1], v[2], v[3]);
  }
#pragma GCC unroll 4
  for (int q = 0; q < S; ++q) out[q] = hn::PromoteTo(d32, v[q]);
}

// A kernel no wider than its stride reads each kernel row's columns as the phases of one
// de-interleaving load per vector, kernel column q being phase q; the others load per tap.
template <int I>
constexpr bool kRowPhases = kShapes[I].stride > 1 && kShapes[I].kw <= kShapes[I].stride;

template <int I, int R>
struct RowBytes {
  V32 phase[R][kShapes[I].stride];
};

template <int I, int R, int T>
HWY_INLINE void Tap(const uint8_t* at, int32_t pitch, const int32_t* w, V32 (&acc)[R],
                    RowBytes<I, R>& row) {
  constexpr Shape s = kShapes[I];
  constexpr int ky = T / s.kw, kx = T % s.kw;
  const D32 d32;
  const uint8_t* line = at + static_cast<ptrdiff_t>(ky) * s.dilation * pitch;
  const V32 wv = hn::Set(d32, w[T]);
  if constexpr (kRowPhases<I>) {
    if constexpr (kx == 0) {
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) Phases<s.stride>(line + r * kLanes * s.stride, row.phase[r]);
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) acc[r] = hn::Add(acc[r], hn::Mul(row.phase[r][kx], wv));
  } else {
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      V32 v[s.stride];
      Phases<s.stride>(line + kx * s.dilation + r * kLanes * s.stride, v);
      acc[r] = hn::Add(acc[r], hn::Mul(v[0], wv));
    }
  }
}

template <int I, int R, size_t... T>
HWY_INLINE void Channel(const uint8_t* at, int32_t pitch, const int32_t* w, V32 (&acc)[R],
                        std::index_sequence<T...>) {
  RowBytes<I, R> row;
  (Tap<I, R, static_cast<int>(T)>(at, pitch, w, acc, row), ...);
}

// Columns x .. x + R lanes - 1 of output row y.
template <int I, int R>
void Vectors(const KernelArgs_U8& a, const int32_t* w, const uint8_t* row, int32_t x,
             uint8_t* out) {
  constexpr Shape s = kShapes[I];
  constexpr int kTaps = s.kh * s.kw;
  const D32 d32;
  V32 acc[R];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) acc[r] = hn::Set(d32, a.bias);
  const uint8_t* at = row + x * s.stride - a.pad_left;
  for (int32_t ic = 0; ic < a.in_c; ++ic)
    Channel<I, R>(at + static_cast<ptrdiff_t>(ic) * a.in_plane, a.in_pitch, w + ic * kTaps, acc,
                  std::make_index_sequence<kTaps>());
  alignas(64) int32_t sums[R * kLanes];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) hn::Store(acc[r], d32, sums + r * kLanes);
  for (int i = 0; i < R * kLanes; ++i) out[x + i] = a.rq(sums[i]);
}

// The adjusted weights of one output channel live on the kernel's stack.
constexpr int32_t kMaxWeights = 16384;

template <int I>
void Kernel(const KernelArgs_U8* args) {
  constexpr Shape s = kShapes[I];
  constexpr int kTaps = s.kh * s.kw;
  const KernelArgs_U8& a = *args;
  int32_t w[kMaxWeights];
  for (int32_t i = 0; i < a.in_c * kTaps; ++i) w[i] = a.weights[i] - a.weight_zero;
  // A de-interleaving load takes `stride` bytes per lane: the last one lies stride - 1 bytes
  // past the window of the last lane and must still be inside the input row.
  const int32_t reach = (s.kw - 1) * s.dilation + kLanes * s.stride;
  const int32_t row_end = (a.x1 - 1) * s.stride - a.pad_left + (s.kw - 1) * s.dilation + 1;
  const auto fits = [&](int32_t x) { return x * s.stride - a.pad_left + reach <= row_end; };
  for (int32_t y = a.y0; y < a.y1; ++y) {
    const uint8_t* row = a.in + static_cast<ptrdiff_t>(y * s.stride - a.pad_top) * a.in_pitch;
    uint8_t* out = a.out + static_cast<ptrdiff_t>(y) * a.out_pitch;
    int32_t x = a.x0;
    for (; x + kRowVectors * kLanes <= a.x1 && fits(x + (kRowVectors - 1) * kLanes);
         x += kRowVectors * kLanes)
      Vectors<I, kRowVectors>(a, w, row, x, out);
    for (; x + kLanes <= a.x1 && fits(x); x += kLanes) Vectors<I, 1>(a, w, row, x, out);
    for (; x < a.x1; ++x) {
      const uint8_t* at = row + x * s.stride - a.pad_left;
      int32_t acc = a.bias;
      for (int32_t ic = 0; ic < a.in_c; ++ic)
        for (int ky = 0; ky < s.kh; ++ky)
          for (int kx = 0; kx < s.kw; ++kx)
            acc += at[static_cast<ptrdiff_t>(ic) * a.in_plane + ky * s.dilation * a.in_pitch +
                      kx * s.dilation] *
                   w[ic * kTaps + ky * s.kw + kx];
      out[x] = a.rq(acc);
    }
  }
}

template <size_t... I>
constexpr std::array<ConvKernel_U8, sizeof...(I)> Kernels(std::index_sequence<I...>) {
  return {&Kernel<static_cast<int>(I)>...};
}

constexpr auto kKernels = Kernels(std::make_index_sequence<std::size(kShapes)>());

}  // namespace

int32_t MaxKernelChannels_U8(int32_t kh, int32_t kw) { return kMaxWeights / (kh * kw); }

ConvKernel_U8 FindDepthwiseKernel_U8(int32_t kh, int32_t kw, int32_t sh, int32_t sw, int32_t dh,
                                     int32_t dw) {
  return FindInBank(kShapes, kKernels, true, kh, kw, sh, sw, dh, dw);
}

ConvKernel_U8 FindConvKernel_U8(int32_t kh, int32_t kw, int32_t sh, int32_t sw, int32_t dh,
                                int32_t dw) {
  return FindInBank(kShapes, kKernels, false, kh, kw, sh, sw, dh, dw);
}

}  // namespace orvnn
