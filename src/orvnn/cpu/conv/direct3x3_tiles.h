// The register tiles of the direct 3x3 float kernels (weights in groups of four output
// channels, layouts 36 and 37), over input windows copied into the cache. A vector holds the
// four channels of a group, or of two neighbouring groups where vectors are eight lanes wide;
// input values of the window are broadcast and multiply a kernel row's tap vectors into the
// output pixels that they feed. Each sum is the bias, then one fused multiply-add per input
// channel and tap, row-major.
#pragma once

#include <hwy/highway.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "orvnn/cpu/conv/activation_fl.h"
#include "orvnn/cpu/conv/conv_args.h"
#include "orvnn/cpu/conv/copy_floats.h"
#include "orvnn/cpu/conv/weights_layout.h"

namespace orvnn::direct3x3 {

namespace hn = hwy::HWY_NAMESPACE;

// Groups of four output channels that one vector holds.
constexpr int kMaxGroups = static_cast<int>(hn::MaxLanes(hn::ScalableTag<float>())) >= 8 ? 2 : 1;
// Whether this core's vector unit is half as wide as the vectors: each 8-lane broadcast then
// costs two operations on the same pipes as the multiply-adds, where a 4-lane one is a plain
// load, and the stride-1 tiles, which broadcast an input value for every three multiply-adds,
// run faster a group to a vector at the same multiply-add rate. A pair's tap vector, whose
// halves come from two places of the weights, also takes a cross-half insert, which such a unit
// runs at the cost of about three multiply-adds.
inline bool HalfWidthVectorUnit() {
#if HWY_ARCH_X86
  static const bool half = [] {
    __builtin_cpu_init();
    return __builtin_cpu_is("znver1") != 0;
  }();
  return half;
#else
  return false;
#endif
}

// Accumulators that a tile keeps beside its live tap vectors and a broadcast input value.
constexpr int kAccumulators = HWY_ARCH_ARM_A64 ? 28 : 13;

template <int NG>
using ChannelTag = hn::CappedTag<float, 4 * NG>;
template <int NG>
using ChannelVec = hn::Vec<ChannelTag<NG>>;

// The call's padded input, output, weights and activation, as the 3x3 kernels read them.
struct DirectLayer {
  const float* in;
  ptrdiff_t in_pitch, in_plane;
  int32_t cin;
  float* out;
  int32_t oh, ow, cout;
  ptrdiff_t out_plane;
  const float* weights;
  GroupedWeights layout;
  ConvEpilogue epilogue;
  float* cache;
};

inline DirectLayer DirectLayerOf(const ConvCacheArgs_FL& a) {
  return {
      .in = a.pfIn,
      .in_pitch = a.i32InW,
      .in_plane = a.i32InPlane,
      .cin = a.i32InC,
      .out = a.pfOut,
      .oh = a.i32OutH,
      .ow = a.i32OutW,
      .cout = a.i32OutC,
      .out_plane = a.i32OutPlane,
      .weights = a.pfWeight,
      .layout = Direct3x3Weights(a.i32InC, a.i32OutC),
      .epilogue = {.bias = a.i32BiasTerm != 0 ? a.pfBias : nullptr,
                   .slope = a.i32ActType >= kConvActPRelu ? a.pfSlope : nullptr,
                   .act_type = a.i32ActType,
                   .clip_max = a.fClipMax},
      .cache = static_cast<float*>(a.pCache),
  };
}

// The window and weights of one tile call.
struct TileCall {
  const float* window;   // row 0 of input channel 0
  ptrdiff_t row_pitch;   // floats between window rows
  ptrdiff_t chan_pitch;  // floats between the windows of two input channels
  int32_t cin;
  const float* weights;  // the first group's 36 Cin floats
  ptrdiff_t group_step;  // floats between two groups' weights
  const ConvEpilogue* epilogue;
};

// The tile call over a window of the cache at `window`, rows `row_pitch` and input channels
// `chan_pitch` floats apart.
inline TileCall WindowCall(const DirectLayer& l, const float* window, ptrdiff_t row_pitch,
                           ptrdiff_t chan_pitch) {
  return {.window = window,
          .row_pitch = row_pitch,
          .chan_pitch = chan_pitch,
          .cin = l.cin,
          .weights = l.weights,
          .group_step = 0,
          .epilogue = &l.epilogue};
}

// Tap (ky, kx) of input channel ic for NG groups.
template <int NG>
HWY_INLINE ChannelVec<NG> TapVector(const float* w, ptrdiff_t group_step) {
  const hn::CappedTag<float, 4> d4;
  if constexpr (NG == 1) {
    return hn::LoadU(d4, w);
  } else {
    return hn::Combine(ChannelTag<NG>(), hn::LoadU(d4, w + group_step), hn::LoadU(d4, w));
  }
}

// Taps kx = K0 .. K1 of one kernel row (`tap`) into the N sums of one output row, the row's
// input values broadcast in column order: a sum meets its taps in ascending kx.
template <int NG, int S, int N, int K0, int K1>
HWY_INLINE void Sweep(const float* row, const ChannelVec<NG> (&tap)[K1 - K0 + 1],
                      ChannelVec<NG> (&acc)[N]) {
  using V = ChannelVec<NG>;
  const ChannelTag<NG> d;
  // A sweep loads its own values: shared with the row's other sweeps, they would stay live
  // from one to the next and spill the sums.
  asm volatile("" : "+r"(row));
#pragma GCC unroll 64
  for (int x = K0; x <= S * (N - 1) + K1; ++x) {
    const V v = hn::Set(d, row[x]);
#pragma GCC unroll 3
    for (int kx = K1; kx >= K0; --kx) {
      const int j = (x - kx) / S;
      if (x < kx || (x - kx) % S != 0 || j >= N) continue;
      acc[j] = hn::MulAdd(tap[kx - K0], v, acc[j]);
    }
  }
}

// Taps K0 .. K1 of kernel row ky over every output row of the tile.
template <int NG, int S, int ROWS, int N, int K0, int K1>
HWY_INLINE void Sweeps(const float* win, ptrdiff_t row_pitch, const float* w, ptrdiff_t group_step,
                       int ky, ChannelVec<NG> (&acc)[ROWS][N]) {
  ChannelVec<NG> tap[K1 - K0 + 1];
#pragma GCC unroll 3
  for (int kx = K0; kx <= K1; ++kx) tap[kx - K0] = TapVector<NG>(w + 4 * kx, group_step);
#pragma GCC unroll 4
  for (int r = 0; r < ROWS; ++r) Sweep<NG, S, N, K0, K1>(win + (r + ky) * row_pitch, tap, acc[r]);
}

// The sums of ROWS output rows by N output pixels, from the bias: output (r, j) reads window
// row r + ky, column S j + kx. A kernel row's three taps go in one sweep, each broadcast value
// feeding up to three sums at stride 1 and, at an even column of stride 2, two (kx = 2 of one
// pixel, kx = 0 of the next). A tap vector serves every row of the tile.
template <int NG, int S, int ROWS, int N>
HWY_INLINE void Accumulate(const TileCall& t, ChannelVec<NG> (&acc)[ROWS][N]) {
  for (int32_t ic = 0; ic < t.cin; ++ic) {
    const float* win = t.window + ic * t.chan_pitch;
    const float* wc = t.weights + ptrdiff_t{36} * ic;
#pragma GCC unroll 3
    for (int ky = 0; ky < 3; ++ky)
      Sweeps<NG, S, ROWS, N, 0, 2>(win, t.row_pitch, wc + 12 * ky, t.group_step, ky, acc);
  }
}

// The biases or slopes of channels oc0 .. oc0 + `lanes` - 1 in the lanes, 0 past them and for
// a null array. A whole vector's worth is loaded straight from the array: gathered into a local
// array one by one, the vector load waits for the scalar stores to drain, which costs a short
// tile a fair part of its time.
template <class D>
HWY_INLINE hn::Vec<D> ChannelValues(D d, const float* values, int32_t oc0, int32_t lanes) {
  constexpr int32_t kLanes = static_cast<int32_t>(hn::MaxLanes(D()));
  if (values == nullptr || lanes <= 0) return hn::Zero(d);
  if (lanes >= kLanes) return hn::LoadU(d, values + oc0);
  float part[kLanes] = {};
  for (int32_t k = 0; k < lanes; ++k) part[k] = values[oc0 + k];
  return hn::LoadU(d, part);
}

// The lanes' activation: maximum and minimum keep a NaN sum a NaN; max(-0, +0) is +0.
template <class D>
HWY_INLINE hn::Vec<D> Activate(D d, const ConvEpilogue& e, hn::Vec<D> v, hn::Vec<D> slope) {
  if (e.act_type <= 0) return v;
  const hn::Vec<D> zero = hn::Zero(d);
  if (e.act_type <= 2) {
    const hn::Vec<D> clip = hn::Set(d, e.clip_max);
    hn::Vec<D> r = hn::IfThenElse(v > zero, v, zero);
    r = hn::IfThenElse(r < clip, r, clip);
    return hn::IfThenElse(hn::IsNaN(v), v, r);
  }
  return hn::IfThenElse(v <= zero, hn::Mul(v, slope), v);
}

// P tiles of NG groups side by side over one output row of N pixels, tap by tap: a short row
// gives one tile too few sums to hide the multiply-add's latency, P tiles give P times as
// many. Each sum still meets its input channels, kernel rows and columns in order.
template <int NG, int S, int P, int N>
HWY_INLINE void AccumulateTaps(const TileCall& t, ChannelVec<NG> (&acc)[P][1][N]) {
  using V = ChannelVec<NG>;
  const ChannelTag<NG> d;
  for (int32_t ic = 0; ic < t.cin; ++ic) {
    const float* win = t.window + ic * t.chan_pitch;
    const float* wc = t.weights + ptrdiff_t{36} * ic;
#pragma GCC unroll 3
    for (int ky = 0; ky < 3; ++ky)
#pragma GCC unroll 3
      for (int kx = 0; kx < 3; ++kx) {
        V tap[P];
#pragma GCC unroll 4
        for (int p = 0; p < P; ++p)
          tap[p] = TapVector<NG>(wc + 12 * ky + 4 * kx + p * NG * t.group_step, t.group_step);
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) {
          const V v = hn::Set(d, win[ky * t.row_pitch + S * j + kx]);
#pragma GCC unroll 4
          for (int p = 0; p < P; ++p) acc[p][0][j] = hn::MulAdd(tap[p], v, acc[p][0][j]);
        }
      }
  }
}

// P tiles of one group each side by side over one output row of N pixels, in one sweep of each
// kernel row: every broadcast input value feeds the P groups' sums that it meets, and each sum
// meets its input channels, kernel rows and columns in order.
template <int S, int P, int N>
HWY_INLINE void AccumulateSideBySide(const TileCall& t, ChannelVec<1> (&acc)[P][1][N]) {
  using V = ChannelVec<1>;
  const ChannelTag<1> d;
  for (int32_t ic = 0; ic < t.cin; ++ic) {
    const float* win = t.window + ic * t.chan_pitch;
    const float* wc = t.weights + ptrdiff_t{36} * ic;
#pragma GCC unroll 3
    for (int ky = 0; ky < 3; ++ky) {
      V tap[P][3];
#pragma GCC unroll 4
      for (int p = 0; p < P; ++p)
#pragma GCC unroll 3
        for (int kx = 0; kx < 3; ++kx)
          tap[p][kx] = TapVector<1>(wc + 12 * ky + 4 * kx + p * t.group_step, t.group_step);
      const float* row = win + ky * t.row_pitch;
      // As in Sweep: the row's values are loaded where they are used.
      asm volatile("" : "+r"(row));
#pragma GCC unroll 64
      for (int x = 0; x <= S * (N - 1) + 2; ++x) {
        const V v = hn::Set(d, row[x]);
#pragma GCC unroll 4
        for (int p = 0; p < P; ++p)
#pragma GCC unroll 3
          for (int kx = 2; kx >= 0; --kx) {
            const int j = (x - kx) / S;
            if (x < kx || (x - kx) % S != 0 || j >= N) continue;
            acc[p][0][j] = hn::MulAdd(tap[p][kx], v, acc[p][0][j]);
          }
      }
    }
  }
}

// One output row's finished sums, a vector a pixel holding its channels, to the first `real`
// channels' rows at `out` + channel x `out_plane` + pixel, `width` pixels: four pixels at a
// time are transposed (within each block of four channels), so that a channel takes them in
// one vector store; the pixels past the last four, and the channels of a group cut short, go
// one at a time.
template <int NG, int N>
HWY_INLINE void StoreRow(const ChannelVec<NG> (&y)[N], int32_t real, float* out,
                         ptrdiff_t out_plane, int32_t width) {
  using V = ChannelVec<NG>;
  const ChannelTag<NG> d;
  const hn::Repartition<double, ChannelTag<NG>> dd;
  constexpr int L = 4 * NG;
  int32_t done = 0;
  if (real == L) {
#pragma GCC unroll 8
    for (int j = 0; j + 4 <= N; j += 4) {
      if (j + 4 > width) break;
      const V ab_lo = hn::InterleaveLower(d, y[j], y[j + 1]);
      const V cd_lo = hn::InterleaveLower(d, y[j + 2], y[j + 3]);
      const V ab_hi = hn::InterleaveUpper(d, y[j], y[j + 1]);
      const V cd_hi = hn::InterleaveUpper(d, y[j + 2], y[j + 3]);
      // Channel k of each block: pixels j .. j + 3.
      const V chan[4] = {
          hn::BitCast(d, hn::InterleaveLower(dd, hn::BitCast(dd, ab_lo), hn::BitCast(dd, cd_lo))),
          hn::BitCast(d, hn::InterleaveUpper(dd, hn::BitCast(dd, ab_lo), hn::BitCast(dd, cd_lo))),
          hn::BitCast(d, hn::InterleaveLower(dd, hn::BitCast(dd, ab_hi), hn::BitCast(dd, cd_hi))),
          hn::BitCast(d, hn::InterleaveUpper(dd, hn::BitCast(dd, ab_hi), hn::BitCast(dd, cd_hi)))};
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) {
        if constexpr (NG == 1) {
          hn::StoreU(chan[k], d, out + k * out_plane + j);
        } else {
          const hn::Half<ChannelTag<NG>> dh;
          hn::StoreU(hn::LowerHalf(dh, chan[k]), dh, out + k * out_plane + j);
          hn::StoreU(hn::UpperHalf(dh, chan[k]), dh, out + (k + 4) * out_plane + j);
        }
      }
      done = j + 4;
    }
    if (done == width) return;
  }
  float sums[N][L];
#pragma GCC unroll 32
  for (int j = 0; j < N; ++j) hn::StoreU(y[j], d, sums[j]);
  for (int32_t k = 0; k < real; ++k)
    for (int32_t j = done; j < width; ++j) out[k * out_plane + j] = sums[j][k];
}

// Output channels oc0 .. oc0 + `lanes` - 1 (the real ones of P x NG groups) at ROWS rows of
// `width` <= N pixels: bias, sums, activation, then each channel's pixels to its plane at
// `out` + channel x `out_plane` + r x `out_pitch` + j.
template <int NG, int S, int ROWS, int N, int P = 1>
HWY_NOINLINE void GroupTile(const TileCall& t, int32_t oc0, int32_t lanes, float* out,
                            ptrdiff_t out_plane, ptrdiff_t out_pitch, int32_t width) {
  using V = ChannelVec<NG>;
  const ChannelTag<NG> d;
  constexpr int L = 4 * NG;
  V acc[P][ROWS][N];
  for (int p = 0; p < P; ++p) {
    const V b = ChannelValues(d, t.epilogue->bias, oc0 + p * L, lanes - p * L);
#pragma GCC unroll 4
    for (int r = 0; r < ROWS; ++r)
#pragma GCC unroll 32
      for (int j = 0; j < N; ++j) acc[p][r][j] = b;
  }
  if constexpr (P == 1) {
    Accumulate<NG, S, ROWS, N>(t, acc[0]);
  } else {
    static_assert(ROWS == 1);
    // Two pixels give a kernel row's taps two sums each: taken tap by tap, the groups' sums and
    // the one tap in use fit the registers, where a whole row's taps for every group do not.
    if constexpr (NG == 1 && N > 2) {
      AccumulateSideBySide<S, P, N>(t, acc);
    } else {
      AccumulateTaps<NG, S, P, N>(t, acc);
    }
  }
  for (int p = 0; p < P; ++p) {
    const V s = ChannelValues(d, t.epilogue->slope, oc0 + p * L, lanes - p * L);
    const int32_t real = std::min(lanes - p * L, L);
    for (int r = 0; r < ROWS; ++r) {
      V y[N];
#pragma GCC unroll 32
      for (int j = 0; j < N; ++j) y[j] = Activate(d, *t.epilogue, acc[p][r][j], s);
      StoreRow<NG, N>(y, real, out + (oc0 + p * L) * out_plane + r * out_pitch, out_plane, width);
    }
  }
}

// On a unit of half the vector width every stride-2 pass holds one group a vector, since a
// pair's tap vectors cost a cross-half insert each (about three multiply-adds' worth). A pass of
// at least this many pixels keeps enough four-lane sums in flight with one group; narrower
// passes take several groups side by side.
constexpr int kOneGroupMinStride2 = 12;

// Tiles of group pairs that one pass of a row of N pixels takes side by side: short rows of
// stride 2 take several, so that enough independent sums are in flight.
template <int S, int ROWS, int N>
constexpr int kSideBySide = S == 2 && ROWS == 1 && kMaxGroups == 2 ? (N <= 2   ? 4
                                                                      : N <= 5 ? 2
                                                                               : 1)
                                                                   : 1;

// Every group of the layer over one window: pairs of groups where vectors hold eight lanes
// (several pairs at once where the row is short), then a group alone. On a unit of half that
// width every group is alone in its vectors, several side by side in the short stride-2 passes.
// `rows` x `width` pixels at `out`; tiles of up to ROWS rows and N pixels.
template <int S, int ROWS, int N>
void AllGroups(TileCall t, const GroupedWeights& layout, int32_t cout, float* out,
               ptrdiff_t out_plane, ptrdiff_t out_pitch, int32_t width) {
  const ptrdiff_t step = layout.GroupStart(1);
  t.group_step = step;
  int32_t g = 0;
  const auto lanes_of = [&](int32_t groups) { return std::min(cout - 4 * g, 4 * groups); };
  const auto at_group = [&] {
    TileCall at = t;
    at.weights = t.weights + layout.GroupStart(g);
    return at;
  };
  if constexpr (kMaxGroups == 2) {
    // The short stride-2 passes, on a unit of half the vector width: one group a vector, several
    // side by side in one sweep, then two, then one.
    if constexpr (S == 2 && ROWS == 1 && N < kOneGroupMinStride2) {
      if (HalfWidthVectorUnit()) {
        constexpr int P = N <= 2 ? 4 : 3;
        for (; g + P <= layout.groups; g += P)
          GroupTile<1, S, 1, N, P>(at_group(), 4 * g, lanes_of(P), out, out_plane, out_pitch,
                                   width);
        for (; g + 2 <= layout.groups; g += 2)
          GroupTile<1, S, 1, N, 2>(at_group(), 4 * g, lanes_of(2), out, out_plane, out_pitch,
                                   width);
      }
    }
    constexpr int P = kSideBySide<S, ROWS, N>;
    const bool pairs = !HalfWidthVectorUnit();
    if constexpr (P > 1) {
      for (; pairs && g + 2 * P <= layout.groups; g += 2 * P)
        GroupTile<2, S, ROWS, N, P>(at_group(), 4 * g, lanes_of(2 * P), out, out_plane, out_pitch,
                                    width);
    }
    for (; pairs && g + 2 <= layout.groups; g += 2)
      GroupTile<2, S, ROWS, N>(at_group(), 4 * g, lanes_of(2), out, out_plane, out_pitch, width);
  }
  for (; g < layout.groups; ++g)
    GroupTile<1, S, ROWS, N>(at_group(), 4 * g, lanes_of(1), out, out_plane, out_pitch, width);
}

}  // namespace orvnn::direct3x3
