// The direct float kernels: 1x1, 3x3 stride 1 and 3x3 stride 2 over weights stored in groups of
// four output channels. One template computes them all: a register tile holds the four
// channels of a group (the lanes) at a run of output pixels, and every sum runs from the bias
// through input channels and taps in the order of the sum-order table.
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "orvnn/cpu/conv/activation_fl.h"
#include "orvnn/cpu/conv/conv_args.h"
#include "orvnn/cpu/conv/sum_order.h"
#include "orvnn/cpu/conv/weights_layout.h"

namespace orvnn {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
// Four lanes: a group of output channels.
using D4 = hn::CappedTag<float, 4>;
using V4 = hn::Vec<D4>;

// Output pixels of the widest register tile: as many sums as leave room for a weight vector
// and an input value in the register file.
#if HWY_ARCH_ARM_A64
constexpr int kWideTile = 24;
#else
constexpr int kWideTile = 12;
#endif
constexpr int kNarrowTile = 4;

// Outputs of the one-channel runs that use another tap order than row-major: in the rows
// past the last whole band of `band_rows`, the pixels from `first` to `run` - 1 of every whole
// run of `run` pixels.
struct SingleOrderRule {
  int32_t band_rows = 0;  // 0: row-major everywhere
  int32_t run = 0;
  int32_t first = 0;
  TapOrderId order = TapOrderId::kRowMajor;
};

struct DirectKernel {
  int32_t size;    // 1 (computed over the whole plane as one run, alignment gap included) or 3
  int32_t stride;  // 1 or 2
  GroupedWeights (*layout)(int32_t cin, int32_t cout);
  SingleOrderRule single_rule;
};

constexpr DirectKernel kPointwise = {1, 1, &PointwiseWeights, {}};
constexpr DirectKernel kDirect3x3S1 = {
    3, 1, &Direct3x3Weights, {4, 22, 20, TapOrderId::kRightBeforeCentre}};
constexpr DirectKernel kDirect3x3S2 = {3, 2, &Direct3x3Weights, {}};

struct DirectCall {
  const float* in;
  ptrdiff_t in_pitch, in_plane;
  int32_t cin;
  float* out;
  ptrdiff_t out_pitch, out_plane;
  int32_t oh, ow, cout;
  const float* weights;
  GroupedWeights layout;
  ConvEpilogue epilogue;
  ptrdiff_t odd_at = 0;  // split stride-2 rows: where a row's odd columns start
};

// Sums of one group at `N` output pixels, stored lane-interleaved into `sums`.
template <int K, int S, int N>
HWY_INLINE void GroupTile(const DirectCall& c, const float* in_at, const float* w, V4 bias,
                          float* sums) {
  const D4 d;
  V4 acc[N];
#pragma GCC unroll 24
  for (int i = 0; i < N; ++i) acc[i] = bias;
  for (int32_t ic = 0; ic < c.cin; ++ic) {
    const float* src = in_at + ic * c.in_plane;
    const float* wc = w + ic * (4 * K * K);
#pragma GCC unroll 3
    for (int ky = 0; ky < K; ++ky) {
#pragma GCC unroll 3
      for (int kx = 0; kx < K; ++kx) {
        const V4 wv = hn::LoadU(d, wc + 4 * (ky * K + kx));
        const float* s = src + ky * c.in_pitch + kx;
#pragma GCC unroll 24
        for (int i = 0; i < N; ++i) acc[i] = hn::MulAdd(wv, hn::Set(d, s[i * S]), acc[i]);
      }
    }
  }
  // Layout 35 pads an odd channel count with a channel of zeros, which the sum takes too.
  if (c.layout.group_cin > c.cin) {
    const V4 wv = hn::LoadU(d, w + c.cin * 4);
#pragma GCC unroll 24
    for (int i = 0; i < N; ++i) acc[i] = hn::MulAdd(wv, hn::Zero(d), acc[i]);
  }
#pragma GCC unroll 24
  for (int i = 0; i < N; ++i) hn::StoreU(acc[i], d, sums + 4 * i);
}

template <int K, int S, int N>
void GroupRun(const DirectCall& c, int32_t y, int32_t x0) {
  const D4 d;
  float sums[4 * N];
  const float* in_at = c.in + (y * S) * c.in_pitch + x0 * S;
  for (int32_t g = 0; g < c.layout.groups; ++g) {
    const int32_t oc0 = 4 * g;
    const int32_t lanes = c.cout - oc0 < 4 ? c.cout - oc0 : 4;
    float bias[4] = {0, 0, 0, 0};
    for (int32_t j = 0; j < lanes; ++j) bias[j] = c.epilogue.Bias(oc0 + j);
    GroupTile<K, S, N>(c, in_at, c.weights + c.layout.GroupStart(g), hn::LoadU(d, bias), sums);
    for (int32_t j = 0; j < lanes; ++j) {
      float* out = c.out + (oc0 + j) * c.out_plane + y * c.out_pitch + x0;
      for (int i = 0; i < N; ++i) out[i] = c.epilogue.Apply(sums[4 * i + j], oc0 + j);
    }
  }
}

// One output of a channel stored alone, its taps in `order`.
template <int K, int S>
float SingleOutput(const DirectCall& c, const float* w, int32_t oc, int32_t y, int32_t x,
                   const TapOrder& order) {
  float acc = c.epilogue.Bias(oc);
  const float* at = c.in + (y * S) * c.in_pitch + x * S;
  for (int32_t ic = 0; ic < c.cin; ++ic) {
    const float* src = at + ic * c.in_plane;
    const float* wc = w + ic * (K * K);
    for (int t = 0; t < K * K; ++t) {
      const int tap = K == 1 ? 0 : order.taps[t];
      acc = std::fma(wc[tap], src[(tap / K) * c.in_pitch + tap % K], acc);
    }
  }
  return c.epilogue.Apply(acc, oc);
}

template <int K, int S>
void SingleRuns(const DirectCall& c, const SingleOrderRule& rule) {
  const int32_t band_end = rule.band_rows > 0 ? c.oh - c.oh % rule.band_rows : c.oh;
  const int32_t run_end = rule.run > 0 ? c.ow - c.ow % rule.run : 0;
  for (int32_t k = 0; k < c.layout.singles; ++k) {
    const int32_t oc = c.layout.groups * 4 + k;
    const float* w = c.weights + c.layout.SingleStart(k, c.cin);
    for (int32_t y = 0; y < c.oh; ++y) {
      float* out = c.out + oc * c.out_plane + y * c.out_pitch;
      for (int32_t x = 0; x < c.ow; ++x) {
        const bool other = y >= band_end && x < run_end && x % rule.run >= rule.first;
        out[x] =
            SingleOutput<K, S>(c, w, oc, y, x, OrderOf(other ? rule.order : TapOrderId::kRowMajor));
      }
    }
  }
}

// The 3x3 kernels proper: vectors run along an output row, one lane an output pixel, and a
// register tile holds `G` groups of four output channels at `R` vectors of pixels. Each sum is
// still the bias, then one fused multiply-add per input channel and tap, row-major.
using DF = hn::ScalableTag<float>;

// Register tiles: output channels x vectors of pixels, with room left for the input vectors and
// one weight.
#if HWY_ARCH_ARM_A64
constexpr int kTileChannels = 8, kRowVectors = 3;
constexpr int kTileChannelsS2 = 8, kRowVectorsS2 = 2;
#else
constexpr int kTileChannels = 6, kRowVectors = 2;
constexpr int kTileChannelsS2 = 8, kRowVectorsS2 = 1;
#endif

// How the 3x3 kernels read their input: stride 1; stride 2 over plain rows; or stride 2 over
// rows whose even columns come first and odd columns after them (the padded copy is made so).
enum class Columns { kStride1, kStride2, kStride2Split };

template <Columns M>
constexpr int kStride = M == Columns::kStride1 ? 1 : 2;
// Values in memory from one output pixel's first input column to the next one's.
template <Columns M>
constexpr int kColumnStep = M == Columns::kStride2 ? 2 : 1;

// Where input column 2 x + kx (stride 2) or x + kx (stride 1) of a row lies, from the row's
// start; `x` is an output column.
template <Columns M>
ptrdiff_t ColumnAt(const DirectCall& c, int32_t x, int kx) {
  if constexpr (M == Columns::kStride2Split) return kx == 1 ? c.odd_at + x : x + kx / 2;
  return ptrdiff_t{x} * kStride<M> + kx;
}

// The input values of tap column `kx` for the lanes of one vector; `s` is the row at the
// vector's first output pixel. Plain stride-2 rows are read as pairs of vectors whose even or
// odd lanes are kept, never past column 2 x (last pixel + 1).
template <Columns M, class D>
HWY_INLINE hn::Vec<D> TapColumn(D d, const DirectCall& c, const float* s, int kx) {
  if constexpr (M == Columns::kStride1) {
    return hn::LoadU(d, s + kx);
  } else if constexpr (M == Columns::kStride2Split) {
    return hn::LoadU(d, s + (kx == 1 ? c.odd_at : kx / 2));
  } else {
    const size_t n = hn::Lanes(d);
    const float* at = s + (kx == 2 ? 1 : 0);
    const hn::Vec<D> lo = hn::LoadU(d, at), hi = hn::LoadU(d, at + n);
    return kx == 1 || kx == 2 ? hn::ConcatOdd(d, hi, lo) : hn::ConcatEven(d, hi, lo);
  }
}

// Groups of four output channels in the lanes, at runs of pixels read in place.
template <int K, int S>
void RunDirect(const DirectCall& c, const SingleOrderRule& rule) {
  for (int32_t y = 0; y < c.oh; ++y) {
    int32_t x = 0;
    for (; x + kWideTile <= c.ow; x += kWideTile) GroupRun<K, S, kWideTile>(c, y, x);
    for (; x + kNarrowTile <= c.ow; x += kNarrowTile) GroupRun<K, S, kNarrowTile>(c, y, x);
    for (; x < c.ow; ++x) GroupRun<K, S, 1>(c, y, x);
  }
  SingleRuns<K, S>(c, rule);
}

// The pointwise kernel proper: a block of input pixels is copied once into a panel in the
// cache, in tiles of 24, 8 and 4 pixels that list their pixels channel after channel, and every
// quad of output channels passes over the panel tile by tile. The lanes are a tile's pixels, so
// a quad keeps its sums as four channels by (tile / lanes) vectors; each sum is still the bias,
// then one fused multiply-add per input channel in ascending order.
struct PointwiseBlocks {
  int32_t pixels, channels;
};

// Pixel and output-channel blocks: the panel of a pixel block, or an output-channel block's
// weights, within a first-level budget of 8192 floats, both within a second-level one.
PointwiseBlocks PointwiseBlocking(int32_t cin2, int32_t cout, int32_t pixels) {
  constexpr int32_t kL1 = 8192, kL2 = 131072;
  const int32_t cout_r = (cout + 1) & ~3, pixels2 = (pixels + 1) & ~1;
  if (cout_r < 2 * pixels2) {
    const int32_t t = std::max(kL1 / cin2 - 4, 1);
    return {std::max(24, 24 * (t / 24)), std::max(4, 4 * (std::min(kL2 / cin2 - t, cout_r) / 4))};
  }
  const int32_t t = std::max(kL1 / cin2 - 24, 1);
  return {std::max(24, 24 * (std::min(kL2 / cin2 - t, pixels2) / 24)), std::max(4, 4 * (t / 4))};
}

// The largest panel, 24 pixels of every channel, that a cache of the operator's minimum size
// (513 KiB) holds.
constexpr int32_t kMaxPanelChannels = 513 * 1024 / (24 * sizeof(float));

// Output channels oc .. oc + C - 1 (a quad, or one channel alone) at the `W` pixels of one
// panel tile. A quad's weight for input channel ic and lane j is at [4 ic + j], a lone
// channel's at [ic].
template <int W, int C>
HWY_INLINE void PanelTile(const DirectCall& c, const float* tile, int32_t channels, const float* w,
                          int32_t oc, ptrdiff_t pixel) {
  using D = hn::CappedTag<float, W % 8 == 0 ? 8 : 4>;
  using V = hn::Vec<D>;
  const D d;
  constexpr int L = static_cast<int>(hn::MaxLanes(D()));
  constexpr int R = W / L;
  V acc[C][R];
#pragma GCC unroll 4
  for (int j = 0; j < C; ++j) {
    const V b = hn::Set(d, c.epilogue.Bias(oc + j));
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) acc[j][r] = b;
  }
  for (int32_t ic = 0; ic < channels; ++ic) {
    V v[R];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) v[r] = hn::LoadU(d, tile + ptrdiff_t{W} * ic + r * L);
#pragma GCC unroll 4
    for (int j = 0; j < C; ++j) {
      const V wv = hn::Set(d, w[C * ic + j]);
#pragma GCC unroll 6
      for (int r = 0; r < R; ++r) acc[j][r] = hn::MulAdd(wv, v[r], acc[j][r]);
    }
  }
#pragma GCC unroll 4
  for (int j = 0; j < C; ++j) {
    float* out = c.out + (oc + j) * c.out_plane + pixel;
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r)
      hn::StoreU(ApplyEpilogue(d, c.epilogue, acc[j][r], oc + j), d, out + r * L);
  }
}

// Where the tiles of a block of `pixels` pixels (a multiple of 4) start in its panel.
struct PanelTiles {
  int32_t t24, t8, t4;
  ptrdiff_t Start(int32_t cin2, int width, int32_t k) const {
    if (width == 24) return ptrdiff_t{24} * cin2 * k;
    if (width == 8) return ptrdiff_t{cin2} * (24 * t24 + 8 * k);
    return ptrdiff_t{cin2} * (24 * t24 + 8 * t8);
  }
};

PanelTiles TilesOf(int32_t pixels) {
  const int32_t t24 = pixels / 24, rest = pixels - 24 * t24, t8 = rest / 8;
  return {t24, t8, rest - 8 * t8 >= 4 ? 1 : 0};
}

// The input pixels p0 .. p0 + n - 1 into the panel; an odd channel count takes a channel of
// zeros after the last.
void BuildPanel(const DirectCall& c, int32_t cin2, int32_t p0, const PanelTiles& t, float* panel) {
  for (int32_t ic = 0; ic < cin2; ++ic) {
    const float* src = c.in + ic * c.in_plane + p0;
    const auto copy = [&](int width, int32_t k, int32_t from) {
      float* dst = panel + t.Start(cin2, width, k) + ptrdiff_t{width} * ic;
      if (ic < c.cin)
        std::copy(src + from, src + from + width, dst);
      else
        std::fill(dst, dst + width, 0.0f);
    };
    for (int32_t k = 0; k < t.t24; ++k) copy(24, k, 24 * k);
    for (int32_t k = 0; k < t.t8; ++k) copy(8, k, 24 * t.t24 + 8 * k);
    if (t.t4 != 0) copy(4, 0, 24 * t.t24 + 8 * t.t8);
  }
}

// Output channels oc .. oc + C - 1 over every tile of one panel, in pixel order.
template <int C>
void PanelChannels(const DirectCall& c, const float* panel, int32_t cin2, int32_t channels,
                   const PanelTiles& t, const float* w, int32_t oc, int32_t p0) {
  int32_t p = p0;
  for (int32_t k = 0; k < t.t24; ++k, p += 24)
    PanelTile<24, C>(c, panel + t.Start(cin2, 24, k), channels, w, oc, p);
  for (int32_t k = 0; k < t.t8; ++k, p += 8)
    PanelTile<8, C>(c, panel + t.Start(cin2, 8, k), channels, w, oc, p);
  if (t.t4 != 0) PanelTile<4, C>(c, panel + t.Start(cin2, 4, 0), channels, w, oc, p);
}

void RunPointwise(const DirectCall& c, void* cache) {
  const int32_t cin2 = c.layout.group_cin, pixels = c.ow;
  const int32_t quads = c.layout.groups * 4;
  if (cin2 > kMaxPanelChannels) {
    RunDirect<1, 1>(c, {});
    return;
  }
  const PointwiseBlocks blocks = PointwiseBlocking(cin2, c.cout, pixels);
  auto* panel = static_cast<float*>(cache);
  // The panel's tiles cover whole groups of four pixels; a plane's last few take the tile of
  // one pixel, read in place.
  const int32_t tiled = pixels / 4 * 4;
  for (int32_t p0 = 0; p0 < tiled; p0 += blocks.pixels) {
    const PanelTiles t = TilesOf(std::min(blocks.pixels, tiled - p0));
    BuildPanel(c, cin2, p0, t, panel);
    for (int32_t oc0 = 0; oc0 < c.cout; oc0 += blocks.channels) {
      const int32_t end = std::min(c.cout, oc0 + blocks.channels);
      int32_t oc = oc0;
      for (; oc + 4 <= std::min(end, quads); oc += 4)
        PanelChannels<4>(c, panel, cin2, cin2, t, c.weights + c.layout.GroupStart(oc / 4), oc, p0);
      for (; oc < end; ++oc)
        PanelChannels<1>(c, panel, cin2, c.cin, t,
                         c.weights + c.layout.SingleStart(oc - quads, c.cin), oc, p0);
    }
  }
  for (int32_t x = tiled; x < pixels; ++x) GroupRun<1, 1, 1>(c, 0, x);
  for (int32_t k = 0; k < c.layout.singles; ++k) {
    const int32_t oc = quads + k;
    const float* w = c.weights + c.layout.SingleStart(k, c.cin);
    for (int32_t x = tiled; x < pixels; ++x)
      c.out[oc * c.out_plane + x] =
          SingleOutput<1, 1>(c, w, oc, 0, x, OrderOf(TapOrderId::kRowMajor));
  }
}

// Channel oc's weight for input channel ic and tap t is at [4 x (9 ic + t)] from here.
const float* ChannelWeights(const DirectCall& c, int32_t oc) {
  return c.weights + c.layout.GroupStart(oc / 4) + oc % 4;
}

// Output pixels x0 .. x0 + R x lanes - 1 of row y, output channels oc0 .. oc0 + C - 1 (all in
// the four-lane groups; the padding lane of a group of three is computed, not stored).
template <Columns M, int C, int R, class D>
HWY_INLINE void RowTile(const DirectCall& c, D d, int32_t y, int32_t x0, int32_t oc0) {
  using V = hn::Vec<D>;
  const int32_t n = static_cast<int32_t>(hn::Lanes(d));
  V acc[C][R];
  const float* w[C];
#pragma GCC unroll 8
  for (int j = 0; j < C; ++j) {
    w[j] = ChannelWeights(c, oc0 + j);
    const V b = hn::Set(d, oc0 + j < c.cout ? c.epilogue.Bias(oc0 + j) : 0.0f);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) acc[j][r] = b;
  }
  const float* at = c.in + (y * kStride<M>)*c.in_pitch + x0 * kColumnStep<M>;
  for (int32_t ic = 0; ic < c.cin; ++ic) {
    const float* src = at + ic * c.in_plane;
#pragma GCC unroll 3
    for (int ky = 0; ky < 3; ++ky) {
#pragma GCC unroll 3
      for (int kx = 0; kx < 3; ++kx) {
        V v[R];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
          v[r] = TapColumn<M>(d, c, src + ky * c.in_pitch + r * n * kColumnStep<M>, kx);
        const int tap = 4 * (9 * ic + 3 * ky + kx);
#pragma GCC unroll 8
        for (int j = 0; j < C; ++j) {
          const V wv = hn::Set(d, w[j][tap]);
#pragma GCC unroll 8
          for (int r = 0; r < R; ++r) acc[j][r] = hn::MulAdd(wv, v[r], acc[j][r]);
        }
      }
    }
  }
#pragma GCC unroll 8
  for (int j = 0; j < C; ++j) {
    const int32_t oc = oc0 + j;
    if (oc >= c.cout) continue;
    float* out = c.out + oc * c.out_plane + y * c.out_pitch + x0;
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
      hn::StoreU(ApplyEpilogue(d, c.epilogue, acc[j][r], oc), d, out + r * n);
  }
}

// The pixels of a row past the last whole vector, one at a time.
template <Columns M>
void RowTail(const DirectCall& c, int32_t y, int32_t x0, int32_t oc0, int32_t channels) {
  for (int32_t x = x0; x < c.ow; ++x)
    for (int32_t oc = oc0; oc < oc0 + channels && oc < c.cout; ++oc) {
      const float* w = ChannelWeights(c, oc);
      float acc = c.epilogue.Bias(oc);
      const float* at = c.in + (y * kStride<M>)*c.in_pitch;
      for (int32_t ic = 0; ic < c.cin; ++ic)
        for (int t = 0; t < 9; ++t)
          acc =
              std::fma(w[4 * (9 * ic + t)],
                       at[ic * c.in_plane + (t / 3) * c.in_pitch + ColumnAt<M>(c, x, t % 3)], acc);
      c.out[oc * c.out_plane + y * c.out_pitch + x] = c.epilogue.Apply(acc, oc);
    }
}

template <Columns M, int C, int R>
void RowChannels(const DirectCall& c, int32_t y, int32_t oc0) {
  const DF df;
  const hn::CappedTag<float, 4> d4;
  const int32_t n = static_cast<int32_t>(hn::Lanes(df));
  int32_t x = 0;
  for (; x + R * n <= c.ow; x += R * n) RowTile<M, C, R>(c, df, y, x, oc0);
  for (; x + n <= c.ow; x += n) RowTile<M, C, 1>(c, df, y, x, oc0);
  if (n > 4) {
    for (; x + 4 <= c.ow; x += 4) RowTile<M, C, 1>(c, d4, y, x, oc0);
  }
  RowTail<M>(c, y, x, oc0, C);
}

// Rows outermost, so that the three input rows of every channel stay in the cache while all
// output channels pass over them: tiles of `C` channels, then of four, then of two.
template <Columns M, int C, int R>
void RunDirect3x3(const DirectCall& c, const SingleOrderRule& rule) {
  static_assert(C % 2 == 0 && C >= 4);
  const int32_t grouped = 4 * c.layout.groups;
  for (int32_t y = 0; y < c.oh; ++y) {
    int32_t oc = 0;
    for (; oc + C <= grouped; oc += C) RowChannels<M, C, R>(c, y, oc);
    for (; oc + 4 <= grouped; oc += 4) RowChannels<M, 4, R>(c, y, oc);
    if (oc < grouped) RowChannels<M, 2, R>(c, y, oc);  // what tiles of six leave of a multiple of 4
  }
  // Channels stored alone read plain rows; split rows never have any.
  if constexpr (M != Columns::kStride2Split) SingleRuns<3, kStride<M>>(c, rule);
}

// The padded copy for stride 2, each row's even columns first and its odd ones after them, so
// that every tap column is a plain run. Same size as the plain padded copy.
void PadSplitColumns(ConvCacheArgs_FL* a, ptrdiff_t* odd_at) {
  const int32_t h = a->i32InH + a->i32PadTop + a->i32PadBottom;
  const int32_t w = a->i32InW + a->i32PadLeft + a->i32PadRight;
  const int32_t plane = (h * w + 3) / 4 * 4;
  const int32_t evens = (w + 1) / 2;
  auto* scratch = static_cast<float*>(a->pScratch);
  for (int32_t ch = 0; ch < a->i32InC; ++ch) {
    const float* src = a->pfIn + ptrdiff_t{ch} * a->i32InPlane;
    float* dst = scratch + ptrdiff_t{ch} * plane;
    for (int32_t r = 0; r < h; ++r, dst += w) {
      const int32_t sr = r - a->i32PadTop;
      if (sr < 0 || sr >= a->i32InH) {
        std::fill(dst, dst + w, 0.0f);
        continue;
      }
      const float* row = src + ptrdiff_t{sr} * a->i32InW;
      for (int32_t p = 0; p < w; ++p) {
        const int32_t sc = p - a->i32PadLeft;
        dst[(p % 2 == 0 ? 0 : evens) + p / 2] = sc >= 0 && sc < a->i32InW ? row[sc] : 0.0f;
      }
    }
  }
  a->pfIn = scratch;
  a->i32InH = h;
  a->i32InW = w;
  a->i32InPlane = plane;
  a->i32PadLeft = a->i32PadTop = a->i32PadRight = a->i32PadBottom = 0;
  *odd_at = evens;
}

void RunKernel(const DirectKernel& k, ConvCacheArgs_FL* a) {
  // Stride 2 with borders and only four-lane groups splits its rows' columns in the copy.
  const bool split = k.size == 3 && k.stride == 2 && a->i32OutC % 4 != 1 && a->i32OutC % 4 != 2 &&
                     (a->i32PadLeft | a->i32PadTop | a->i32PadRight | a->i32PadBottom) != 0;
  ptrdiff_t odd_at = 0;
  if (split) {
    PadSplitColumns(a, &odd_at);
  } else {
    mf_OrvN_ConvCache_PadInput_FL(a);
  }
  if (a->i32InC < 1 || a->i32OutC < 1 || a->i32OutH < 1 || a->i32OutW < 1) return;
  const ConvEpilogue epilogue = {
      .bias = a->i32BiasTerm != 0 ? a->pfBias : nullptr,
      .slope = a->i32ActType >= 3 ? a->pfSlope : nullptr,
      .act_type = a->i32ActType,
      .clip_max = a->fClipMax,
  };
  DirectCall c = {
      .in = a->pfIn,
      .in_pitch = a->i32InW,
      .in_plane = a->i32InPlane,
      .cin = a->i32InC,
      .out = a->pfOut,
      .out_pitch = a->i32OutW,
      .out_plane = a->i32OutPlane,
      .oh = a->i32OutH,
      .ow = a->i32OutW,
      .cout = a->i32OutC,
      .weights = a->pfWeight,
      .layout = k.layout(a->i32InC, a->i32OutC),
      .epilogue = epilogue,
  };
  c.odd_at = odd_at;
  if (k.size == 1) {
    // Output pixel p from input pixel p over the whole plane.
    c.oh = 1;
    c.ow = a->i32OutPlane;
    RunPointwise(c, a->pCache);
  } else if (k.stride == 1) {
    RunDirect3x3<Columns::kStride1, kTileChannels, kRowVectors>(c, k.single_rule);
  } else if (split) {
    RunDirect3x3<Columns::kStride2Split, kTileChannelsS2, kRowVectorsS2>(c, k.single_rule);
  } else {
    RunDirect3x3<Columns::kStride2, kTileChannelsS2, kRowVectorsS2>(c, k.single_rule);
  }
}

}  // namespace

void mf_OrvN_ConvCache_1x1_Neon_FL(ConvCacheArgs_FL* a) { RunKernel(kPointwise, a); }
void mf_OrvN_ConvCache_3x3S1_L36_Neon_FL(ConvCacheArgs_FL* a) { RunKernel(kDirect3x3S1, a); }
void mf_OrvN_ConvCache_3x3S2_Neon_FL(ConvCacheArgs_FL* a) { RunKernel(kDirect3x3S2, a); }

}  // namespace orvnn
