// The template of the 8-bit kernel bank and the table of its shapes, shared by the files that
// instantiate the rows (each a few kernel families, so that they compile side by side).
//
// One template for every 8-bit kernel of the general operator, depthwise and ordinary. Integer
// sums are exact in any order, so a row of the shape table is all a kernel needs: a register
// tile of 32-bit accumulators along an output row takes every input channel's taps, the input
// bytes of a whole vector of columns widened to 32 bits (the first phase of a de-interleaving
// load at strides 2 to 4), and the columns after the last whole vector go one by one.
//
// Shapes whose four-column windows fit in 16 bytes of a kernel row take their taps two at a
// time instead: one byte shuffle per pair of kernel columns lays out, for each of four outputs,
// its two input bytes as 16-bit lanes beside each other, and a pairwise multiply-add with the
// pair's two weights gives each output's sum in its own 32-bit lane. Both products are exact
// (a byte times a weight less its zero point fits in 16 bits each, the pair's sum in 32), and
// the multiply-add costs half a 32-bit multiply for twice the products.
#pragma once

#include "orvnn/cpu/conv/bank_lookup.h"
#include "orvnn/cpu/conv/kernel_bank_u8.h"
#include "orvnn/cpu/conv/requantise.h"
#include "orvnn/cpu/conv/requantise_lanes.h"
#include "platform/widen_mul_pairwise.h"

#include <hwy/highway.h>

#include <algorithm>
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

// The pair path: kernel columns 2m and 2m + 1 of a kernel row, for the four outputs of a
// 16-byte block of input, are one shuffle and one pairwise multiply-add. A kernel one column
// wide would leave half of each pair empty and keeps the plain path.
template <int I>
constexpr int kWindow = 3 * kShapes[I].stride + (kShapes[I].kw - 1) * kShapes[I].dilation + 1;
template <int I>
constexpr bool kPairs = kShapes[I].kw > 1 && kWindow<I> <= 16;
template <int I>
constexpr int kPairCount = (kShapes[I].kw + 1) / 2;

using D16 = hn::Repartition<int16_t, D32>;
using D8Full = hn::Repartition<uint8_t, D32>;
using VBytes = hn::Vec<D8Full>;
constexpr uint8_t kZeroByte = 0x80;  // a shuffle index that gives 0

// The shuffle of pair m: output j of a block takes the input bytes of kernel columns 2m and
// 2m + 1 (S j + 2m D and S j + (2m + 1) D) into the low bytes of 16-bit lanes 2j and 2j + 1
// (the second 0 past the kernel's last column).
template <int I>
constexpr auto kPairIndices = [] {
  constexpr Shape s = kShapes[I];
  std::array<std::array<uint8_t, 16>, kPairCount<I>> idx{};
  for (int m = 0; m < kPairCount<I>; ++m)
    for (int j = 0; j < 4; ++j)
      for (int h = 0; h < 2; ++h) {
        const int kx = 2 * m + h;
        idx[m][4 * j + 2 * h] =
            kx < s.kw ? static_cast<uint8_t>(s.stride * j + kx * s.dilation) : kZeroByte;
        idx[m][4 * j + 2 * h + 1] = kZeroByte;
      }
  return idx;
}();

// The 16-byte blocks of a vector of outputs from `p`, one per four outputs.
template <int S>
HWY_INLINE VBytes Blocks(const uint8_t* p) {
  const D8Full d8;
  constexpr size_t kBlocks = hn::MaxLanes(d8) / 16;
  static_assert(kBlocks == 1 || kBlocks == 2);
  if constexpr (kBlocks == 1 || 4 * S == 16) {
    return hn::LoadU(d8, p);
  } else {
    const hn::Half<D8Full> d8h;
    return hn::Combine(d8, hn::LoadU(d8h, p + 4 * S), hn::LoadU(d8h, p));
  }
}

// One input channel's taps for R vectors of outputs; `w` holds each kernel row's pairs of
// adjusted weights as one 32-bit value (the even column in the low half).
template <int I, int R>
HWY_INLINE void PairChannel(const uint8_t* at, int32_t pitch, const int32_t* w,
                            const VBytes (&idx)[kPairCount<I>], V32 (&acc)[R]) {
  constexpr Shape s = kShapes[I];
  const D32 d32;
  const D16 d16;
#pragma GCC unroll 9
  for (int ky = 0; ky < s.kh; ++ky) {
    const uint8_t* line = at + static_cast<ptrdiff_t>(ky) * s.dilation * pitch;
    VBytes bytes[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) bytes[r] = Blocks<s.stride>(line + r * kLanes * s.stride);
#pragma GCC unroll 4
    for (int m = 0; m < kPairCount<I>; ++m) {
      const auto wv = hn::BitCast(d16, hn::Set(d32, w[ky * kPairCount<I> + m]));
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) {
        const auto pair = hn::BitCast(d16, hn::TableLookupBytesOr0(bytes[r], idx[m]));
        acc[r] = hn::Add(acc[r], dl::platform::WidenMulPairwiseAdd(d32, pair, wv));
      }
    }
  }
}

// Kernels one column wide at stride 1 pair input channels instead: channels 2n and 2n + 1 at
// one kernel row are one byte interleave of their rows, widened, and one pairwise multiply-add
// with the two channels' weights (an odd last channel beside zeros).
template <int I>
constexpr bool kChannelPairs = kShapes[I].kw == 1 && kShapes[I].stride == 1;

using D8Pairs = hn::Rebind<uint8_t, D16>;  // two bytes for each 32-bit lane
using VPairs = hn::Vec<D8Pairs>;

template <int I, int R>
HWY_INLINE void ChannelPair(const uint8_t* at, ptrdiff_t plane, int32_t pitch, bool second,
                            const int32_t* w, V32 (&acc)[R]) {
  constexpr Shape s = kShapes[I];
  const D32 d32;
  const D16 d16;
  const D8Pairs d8;
  const hn::Half<D8Pairs> d8h;
  const hn::Rebind<uint16_t, D8Pairs> du16;
  const hn::Vec<hn::Half<D8Pairs>> none = hn::Zero(d8h);
#pragma GCC unroll 9
  for (int ky = 0; ky < s.kh; ++ky) {
    const uint8_t* line = at + static_cast<ptrdiff_t>(ky) * s.dilation * pitch;
    const auto wv = hn::BitCast(d16, hn::Set(d32, w[ky]));
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const auto even = hn::LoadU(d8h, line + r * kLanes);
      const auto odd = second ? hn::LoadU(d8h, line + plane + r * kLanes) : none;
      const VPairs bytes =
          hn::InterleaveLower(d8, hn::ZeroExtendVector(d8, even), hn::ZeroExtendVector(d8, odd));
      const auto pair = hn::BitCast(d16, hn::PromoteTo(du16, bytes));
      acc[r] = hn::Add(acc[r], dl::platform::WidenMulPairwiseAdd(d32, pair, wv));
    }
  }
}

template <int I, int R, size_t... T>
HWY_INLINE void Channel(const uint8_t* at, int32_t pitch, const int32_t* w, V32 (&acc)[R],
                        std::index_sequence<T...>) {
  RowBytes<I, R> row;
  (Tap<I, R, static_cast<int>(T)>(at, pitch, w, acc, row), ...);
}

// What the vector steps of one output channel read: its input planes (one block of input
// channels), their adjusted weights, and the last input byte a load may touch.
struct Pass {
  const uint8_t* in;
  int32_t pitch, plane, in_c;
  const int32_t* w;
};

// Columns x .. x + R lanes - 1 of one output row, from `start` (the bias, or the sums so far);
// the sums go to `sums`.
template <int I, int R>
HWY_INLINE void Vectors(const Pass& a, const uint8_t* row, int32_t x, const int32_t* start,
                        int32_t* sums) {
  constexpr Shape s = kShapes[I];
  constexpr int kTaps = s.kh * s.kw;
  const D32 d32;
  V32 acc[R];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) acc[r] = hn::LoadU(d32, start + r * kLanes);
  const uint8_t* at = row + x * s.stride;
  if constexpr (kPairs<I>) {
    constexpr int kPairsPerChannel = s.kh * kPairCount<I>;
    const D8Full d8;
    VBytes idx[kPairCount<I>];
#pragma GCC unroll 4
    for (int m = 0; m < kPairCount<I>; ++m) idx[m] = hn::LoadDup128(d8, kPairIndices<I>[m].data());
    for (int32_t ic = 0; ic < a.in_c; ++ic)
      PairChannel<I, R>(at + static_cast<ptrdiff_t>(ic) * a.plane, a.pitch,
                        a.w + ic * kPairsPerChannel, idx, acc);
  } else if constexpr (kChannelPairs<I>) {
    for (int32_t ic = 0; ic < a.in_c; ic += 2)
      ChannelPair<I, R>(at + static_cast<ptrdiff_t>(ic) * a.plane, a.plane, a.pitch,
                        ic + 1 < a.in_c, a.w + (ic / 2) * s.kh, acc);
  } else {
    for (int32_t ic = 0; ic < a.in_c; ++ic)
      Channel<I, R>(at + static_cast<ptrdiff_t>(ic) * a.plane, a.pitch, a.w + ic * kTaps, acc,
                    std::make_index_sequence<kTaps>());
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) hn::StoreU(acc[r], d32, sums + r * kLanes);
}

// The adjusted weights of one block of input channels live on the kernel's stack; an output
// channel with more input channels takes them in blocks, its sums kept in the accumulator plane.
constexpr int32_t kMaxWeights = 16384;

template <int I>
constexpr int32_t kBlockChannels = kMaxWeights / (kShapes[I].kh * kShapes[I].kw);

// Two adjusted weights as the 16-bit halves of one 32-bit value, the first in the low half.
inline int32_t WeightPair(int32_t first, int32_t second) {
  return static_cast<int32_t>(static_cast<uint16_t>(first) |
                              static_cast<uint32_t>(static_cast<uint16_t>(second)) << 16);
}

// The adjusted weights of `in_c` input channels: one per tap; on the pair path one 32-bit pair
// of 16-bit weights per pair of kernel columns (the last column of an odd kernel beside 0); on
// the channel-pair path one per pair of input channels and kernel row.
template <int I>
void AdjustWeights(const uint8_t* weights, int32_t in_c, int32_t zero, int32_t* w) {
  constexpr Shape s = kShapes[I];
  if constexpr (kChannelPairs<I>) {
    for (int32_t ic = 0; ic < in_c; ic += 2)
      for (int ky = 0; ky < s.kh; ++ky) {
        const int32_t first = static_cast<int16_t>(weights[ic * s.kh + ky] - zero);
        const int32_t second =
            ic + 1 < in_c ? static_cast<int16_t>(weights[(ic + 1) * s.kh + ky] - zero) : 0;
        w[(ic / 2) * s.kh + ky] = WeightPair(first, second);
      }
  } else if constexpr (kPairs<I>) {
    const int32_t rows = in_c * s.kh;
    for (int32_t r = 0; r < rows; ++r)
      for (int m = 0; m < kPairCount<I>; ++m) {
        const uint8_t* k = weights + r * s.kw + 2 * m;
        const int32_t even = static_cast<int16_t>(k[0] - zero);
        const int32_t odd = 2 * m + 1 < s.kw ? static_cast<int16_t>(k[1] - zero) : 0;
        w[r * kPairCount<I> + m] = WeightPair(even, odd);
      }
  } else {
    for (int32_t i = 0; i < in_c * s.kh * s.kw; ++i) w[i] = static_cast<int16_t>(weights[i] - zero);
  }
}

// One pass of a block of input channels over columns [x0, x1) of every output row: `from(y)`
// gives the row's starting sums, `to(y)` where its new ones go (both from column x0), and
// `done(y)` runs after each row. Vectors run while their loads stay before `end`; the last
// columns go one by one, a byte past `end` counting as 0 (only filler columns reach there).
template <int I, typename From, typename To, typename Done>
void RunPass(const Pass& a, const uint8_t* weights, int32_t zero, int32_t oh, int32_t x0,
             int32_t x1, const uint8_t* end, From from, To to, Done done) {
  constexpr Shape s = kShapes[I];
  const int32_t pitch = a.pitch;
  // A de-interleaving load takes `stride` bytes per lane; the pair path loads 16 bytes for each
  // four outputs; the channel-pair path reads the lanes' own bytes of its second channel too.
  const ptrdiff_t reach = kPairs<I>          ? (kLanes / 4 - 1) * 4 * s.stride + 16
                          : kChannelPairs<I> ? kLanes
                                             : (s.kw - 1) * s.dilation + kLanes * s.stride;
  const ptrdiff_t last = static_cast<ptrdiff_t>(a.in_c - 1) * a.plane +
                         static_cast<ptrdiff_t>(s.kh - 1) * s.dilation * pitch;
  for (int32_t y = 0; y < oh; ++y) {
    const uint8_t* row = a.in + static_cast<ptrdiff_t>(y) * s.stride * pitch;
    const int32_t* f = from(y);
    int32_t* t = to(y);
    const auto fits = [&](int32_t x) { return end - (row + last + x * s.stride) >= reach; };
    int32_t x = x0;
    for (; x + kRowVectors * kLanes <= x1 && fits(x + (kRowVectors - 1) * kLanes);
         x += kRowVectors * kLanes)
      Vectors<I, kRowVectors>(a, row, x, f + (x - x0), t + (x - x0));
    for (; x + kLanes <= x1 && fits(x); x += kLanes)
      Vectors<I, 1>(a, row, x, f + (x - x0), t + (x - x0));
    // The last columns as one more vector that ends at the last column, its sums taken from 0
    // and added to the columns not yet done (the sums may be updated in place).
    if (x < x1 && x1 - x0 >= kLanes && fits(x1 - kLanes)) {
      alignas(64) int32_t zeros[kLanes] = {}, part[kLanes];
      Vectors<I, 1>(a, row, x1 - kLanes, zeros, part);
      for (; x < x1; ++x)
        t[x - x0] = static_cast<int32_t>(static_cast<uint32_t>(f[x - x0]) +
                                         static_cast<uint32_t>(part[x - (x1 - kLanes)]));
    }
    for (; x < x1; ++x) {
      uint32_t acc = static_cast<uint32_t>(f[x - x0]);  // wraps like the vector lanes
      for (int32_t ic = 0; ic < a.in_c; ++ic)
        for (int ky = 0; ky < s.kh; ++ky)
          for (int kx = 0; kx < s.kw; ++kx) {
            const uint8_t* p = row + static_cast<ptrdiff_t>(ic) * a.plane +
                               static_cast<ptrdiff_t>(ky) * s.dilation * pitch + x * s.stride +
                               kx * s.dilation;
            const int32_t v = p < end ? *p : 0;
            const int32_t wt = static_cast<int16_t>(weights[(ic * s.kh + ky) * s.kw + kx] - zero);
            acc += static_cast<uint32_t>(v * wt);
          }
      t[x - x0] = static_cast<int32_t>(acc);
    }
    done(y);
  }
}

// A depthwise call, which has no accumulator planes, takes its rows in runs of this many
// columns (a multiple of every vector step).
constexpr int32_t kDepthwiseRun = 480;

template <int I, bool kDepthwise>
int32_t Kernel(const ConvKernelArgs_U8* args) {
  constexpr Shape s = kShapes[I];
  constexpr int kTaps = s.kh * s.kw;
  const ConvKernelArgs_U8& a = *args;
  const int32_t oh = a.iOutHeight, wa = a.iOutPitch;
  const int32_t in_c = kDepthwise ? 1 : a.iInpChnl;
  const int32_t planes = kDepthwise ? a.iOutChnl : a.iInpChnl;
  if (a.iOutChnl < 1 || oh < 1 || wa < 1 || planes < 1) return 0;
  const uint8_t* end = a.pu8InpData + static_cast<ptrdiff_t>(planes) * a.iInpPlaneStride;
  int32_t w[kMaxWeights];
  for (int32_t k = 0; k < a.iOutChnl; ++k) {
    const int32_t q = a.iPerChannelQuant == 1 ? k : 0;
    const int32_t zero = a.pi32WeightZeroPoint[q];
    const Requantise rq = {a.pi32Multiplier[q], a.pi32Shift[q], a.u8OutZeroPoint};
    const int32_t bias = a.iHasBias == 1 ? a.pi32Bias[k] : 0;
    uint8_t* out = a.pu8OutData + static_cast<ptrdiff_t>(k) * a.iOutPlaneStride;
    const uint8_t* weights = a.pu8Weight + static_cast<ptrdiff_t>(k) * in_c * kTaps;
    if constexpr (kDepthwise) {
      // The channel's sums start at the bias and go straight to the output, a run at a time.
      alignas(64) int32_t from[kDepthwiseRun], sums[kDepthwiseRun];
      std::fill(from, from + kDepthwiseRun, bias);
      AdjustWeights<I>(weights, 1, zero, w);
      const Pass pass = {a.pu8InpData + static_cast<ptrdiff_t>(k) * a.iInpPlaneStride, a.iInpPitch,
                         a.iInpPlaneStride, 1, w};
      for (int32_t x0 = 0; x0 < wa; x0 += kDepthwiseRun) {
        const int32_t x1 = std::min(wa, x0 + kDepthwiseRun);
        RunPass<I>(
            pass, weights, zero, oh, x0, x1, end, [&](int32_t) { return from; },
            [&](int32_t) { return sums; },
            [&](int32_t y) {
              uint8_t* o = out + static_cast<ptrdiff_t>(y) * a.iOutPitch;
              RequantiseRun(D32(), rq, sums, x1 - x0, o + x0);
            });
      }
      continue;
    }
    // The sums of the channel's plane start at the bias and take the input channels a block at
    // a time; the plane is then requantised.
    int32_t* plane = a.pi32AccBuf;
    const auto row_of = [&](int32_t y) { return plane + static_cast<ptrdiff_t>(y) * wa; };
    std::fill(plane, plane + static_cast<ptrdiff_t>(oh) * wa, bias);
    for (int32_t c0 = 0; c0 < in_c; c0 += kBlockChannels<I>) {
      const int32_t n = std::min(kBlockChannels<I>, in_c - c0);
      const uint8_t* block_weights = weights + static_cast<ptrdiff_t>(c0) * kTaps;
      AdjustWeights<I>(block_weights, n, zero, w);
      const Pass pass = {a.pu8InpData + static_cast<ptrdiff_t>(c0) * a.iInpPlaneStride, a.iInpPitch,
                         a.iInpPlaneStride, n, w};
      RunPass<I>(pass, block_weights, zero, oh, 0, wa, end, row_of, row_of, [](int32_t) {});
    }
    for (int32_t y = 0; y < oh; ++y) {
      const int32_t* sums = row_of(y);
      uint8_t* o = out + static_cast<ptrdiff_t>(y) * a.iOutPitch;
      RequantiseRun(D32(), rq, sums, wa, o);
    }
  }
  return 0;
}

constexpr int BankRow(bool depthwise, int kh, int kw, int stride, int dilation) {
  return BankRowOf(kShapes, depthwise, kh, kw, stride, dilation);
}

}  // namespace

}  // namespace orvnn
