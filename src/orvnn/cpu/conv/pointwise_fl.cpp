// The pointwise float kernel over weights in layout 35 (quads of output channels, an even
// number of input channels). Every sum runs from the bias through the input channels in
// ascending order, one fused multiply-add each.
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <type_traits>

#include "orvnn/cpu/conv/activation_fl.h"
#include "orvnn/cpu/conv/broadcast_sums.h"
#include "orvnn/cpu/conv/conv_args.h"
#include "orvnn/cpu/conv/copy_floats.h"
#include "orvnn/cpu/conv/direct3x3_tiles.h"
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

// One output of a channel stored alone, its taps row-major.
template <int K, int S>
float SingleOutput(const DirectCall& c, const float* w, int32_t oc, int32_t y, int32_t x) {
  float acc = c.epilogue.Bias(oc);
  const float* at = c.in + (y * S) * c.in_pitch + x * S;
  for (int32_t ic = 0; ic < c.cin; ++ic) {
    const float* src = at + ic * c.in_plane;
    const float* wc = w + ic * (K * K);
    for (int t = 0; t < K * K; ++t) {
      acc = std::fma(wc[t], src[(t / K) * c.in_pitch + t % K], acc);
    }
  }
  return c.epilogue.Apply(acc, oc);
}

template <int K, int S>
void SingleRuns(const DirectCall& c) {
  for (int32_t k = 0; k < c.layout.singles; ++k) {
    const int32_t oc = c.layout.groups * 4 + k;
    const float* w = c.weights + c.layout.SingleStart(k, c.cin);
    for (int32_t y = 0; y < c.oh; ++y) {
      float* out = c.out + oc * c.out_plane + y * c.out_pitch;
      for (int32_t x = 0; x < c.ow; ++x) out[x] = SingleOutput<K, S>(c, w, oc, y, x);
    }
  }
}

// Groups of four output channels in the lanes, at runs of pixels read in place.
template <int K, int S>
void RunDirect(const DirectCall& c) {
  for (int32_t y = 0; y < c.oh; ++y) {
    int32_t x = 0;
    for (; x + kWideTile <= c.ow; x += kWideTile) GroupRun<K, S, kWideTile>(c, y, x);
    for (; x + kNarrowTile <= c.ow; x += kNarrowTile) GroupRun<K, S, kNarrowTile>(c, y, x);
    for (; x < c.ow; ++x) GroupRun<K, S, 1>(c, y, x);
  }
  SingleRuns<K, S>(c);
}

// The pointwise kernel proper: a block of input pixels is copied once into a panel in the
// cache, in tiles of 24, 8 and 4 pixels that list their pixels channel after channel, and every
// quad of output channels passes over the panel tile by tile. Each sum is the bias, then one
// fused multiply-add per input channel in ascending order.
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

// How a quad's sums lie in the vectors. Where the vector unit multiplies by one lane of a
// vector (arm64), a vector a pixel, lane k the quad's channel k: one vector of the quad's
// weights and one of four panel pixels feed four multiply-adds and nothing else. Elsewhere
// (x86) a lane taken out of a vector, or a value broadcast from memory, costs an operation of
// its own, one for every multiply-add with the quad's channels in the lanes, where with the
// tile's pixels in the lanes each broadcast weight serves a whole vector of pixels; that layout
// runs about a quarter faster there.
constexpr bool kQuadLanesAreChannels = HWY_ARCH_ARM_A64;

// Floats of weights fetched ahead of the multiply-adds that use them: 512 bytes.
constexpr ptrdiff_t kWeightsAhead = 128;

// One input channel into a quad's sums at the N pixels of a tile: the quad's four weights for
// the channel times each pixel's value, a lane of its panel vector.
template <int N>
HWY_INLINE void QuadStep(const float* values, const float* w, V4 (&acc)[N]) {
  const D4 d;
  const V4 wv = hn::LoadU(d, w);
#pragma GCC unroll 6
  for (int g = 0; g < N / 4; ++g) {
    const V4 pv = hn::LoadU(d, values + 4 * g);
    acc[4 * g] = hn::MulAdd(wv, hn::Broadcast<0>(pv), acc[4 * g]);
    acc[4 * g + 1] = hn::MulAdd(wv, hn::Broadcast<1>(pv), acc[4 * g + 1]);
    acc[4 * g + 2] = hn::MulAdd(wv, hn::Broadcast<2>(pv), acc[4 * g + 2]);
    acc[4 * g + 3] = hn::MulAdd(wv, hn::Broadcast<3>(pv), acc[4 * g + 3]);
  }
}

// The quad of output channels oc .. oc + 3 (weights from `w`) at the N pixels of a panel tile
// N pixels wide, output pixels from `pixel`, with its channels in the lanes: the sums, the
// activation, then four pixels at a time transposed into the channels' planes.
template <int N>
HWY_NOINLINE void QuadTile(const DirectCall& c, const float* tile, const float* w, int32_t cin2,
                           int32_t oc, ptrdiff_t pixel) {
  const D4 d;
  const ConvEpilogue e = c.epilogue;
  V4 acc[N];
  const V4 bias = direct3x3::ChannelValues(d, e.bias, oc, 4);
#pragma GCC unroll 24
  for (int i = 0; i < N; ++i) acc[i] = bias;
  // Layout 35 holds an even number of input channels: steps of four, then a pair.
  int32_t ch = 0;
  for (; ch + 4 <= cin2; ch += 4) {
    // None in the tile of four pixels, which runs at most once a block.
    if constexpr (N > 4) __builtin_prefetch(w + 4 * ch + kWeightsAhead, 0, 3);
#pragma GCC unroll 4
    for (int s = 0; s < 4; ++s) QuadStep<N>(tile + (ch + s) * N, w + 4 * (ch + s), acc);
  }
  for (; ch < cin2; ++ch) QuadStep<N>(tile + ch * N, w + 4 * ch, acc);
  const V4 slope = direct3x3::ChannelValues(d, e.slope, oc, 4);
#pragma GCC unroll 24
  for (int i = 0; i < N; ++i) acc[i] = direct3x3::Activate(d, e, acc[i], slope);
  direct3x3::StoreRow<1, N>(acc, 4, c.out + oc * c.out_plane + pixel, c.out_plane, N);
}

// Output channels oc .. oc + C - 1 (a quad, or one channel alone) at the `W` pixels of one
// panel tile, the tile's pixels in the lanes. A quad's weight for input channel ic and lane j is at
// [4 ic + j], a lone channel's at [ic]. A function of its own, so that the sums of the widest tile,
// which fill the register file of a 16-register target, are allocated apart from the loops around
// it; the epilogue is copied, so that the stores do not make it read again.
template <int W, int C>
HWY_NOINLINE void PanelTile(const DirectCall& c, const float* tile, int32_t channels,
                            const float* w, int32_t oc, ptrdiff_t pixel) {
  const ConvEpilogue e = c.epilogue;
  using D = hn::CappedTag<float, W % 8 == 0 ? 8 : 4>;
  using V = hn::Vec<D>;
  const D d;
  constexpr int L = static_cast<int>(hn::MaxLanes(D()));
  constexpr int R = W / L;
  V acc[C][R];
#pragma GCC unroll 4
  for (int j = 0; j < C; ++j) {
    const V b = hn::Set(d, e.Bias(oc + j));
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) acc[j][r] = b;
  }
  AddBroadcastProducts<C, R>(d, tile, W, w, channels, acc);
#pragma GCC unroll 4
  for (int j = 0; j < C; ++j) {
    float* out = c.out + (oc + j) * c.out_plane + pixel;
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) hn::StoreU(ApplyEpilogue(d, e, acc[j][r], oc + j), d, out + r * L);
  }
}

// A channel alone at T neighbouring 24-pixel tiles of a panel (`tile_step` floats apart), side
// by side: on eight-lane vectors one tile keeps three sums, too few to hide the multiply-add's
// latency, where five tiles keep fifteen beside the broadcast weight. Each tile's sums are those of
// `PanelTile<24, 1>`: the bias, then the input channels in order.
template <int T>
HWY_NOINLINE void SingleTiles(const DirectCall& c, const float* tile, ptrdiff_t tile_step,
                              int32_t channels, const float* w, int32_t oc, ptrdiff_t pixel) {
  const ConvEpilogue e = c.epilogue;
  using D = hn::CappedTag<float, 8>;
  using V = hn::Vec<D>;
  const D d;
  constexpr int L = static_cast<int>(hn::MaxLanes(D()));
  constexpr int R = 24 / L;
  V acc[T][R];
  const V b = hn::Set(d, e.Bias(oc));
#pragma GCC unroll 5
  for (int k = 0; k < T; ++k)
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) acc[k][r] = b;
  for (int32_t i = 0; i < channels; ++i) {
    const V wv = hn::Set(d, w[i]);
#pragma GCC unroll 5
    for (int k = 0; k < T; ++k)
#pragma GCC unroll 6
      for (int r = 0; r < R; ++r)
        acc[k][r] = hn::MulAdd(wv, hn::LoadU(d, tile + k * tile_step + 24 * i + r * L), acc[k][r]);
  }
  float* out = c.out + oc * c.out_plane + pixel;
#pragma GCC unroll 5
  for (int k = 0; k < T; ++k)
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r)
      hn::StoreU(ApplyEpilogue(d, e, acc[k][r], oc), d, out + 24 * k + r * L);
}

// Whether a channel alone takes several 24-pixel tiles side by side: where a vector holds eight
// lanes. Four-lane vectors keep six sums a tile.
constexpr bool kSingleTilesSideBySide = hn::MaxLanes(hn::CappedTag<float, 8>()) == 8;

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

// Input channels whose pixels the panel copy fetches ahead of the one it copies: the planes
// lie too far apart for the hardware to follow every channel's stream, and each copy would
// otherwise wait on memory.
constexpr int32_t kPanelFetchAhead = 8;

// The input pixels p0 .. p0 + n - 1 into the panel; an odd channel count takes a channel of
// zeros after the last.
void BuildPanel(const DirectCall& c, int32_t cin2, int32_t p0, int32_t n, const PanelTiles& t,
                float* panel) {
  for (int32_t ic = 0; ic < cin2; ++ic) {
    const float* src = c.in + ic * c.in_plane + p0;
    if (ic + kPanelFetchAhead < c.cin)
      for (int32_t x = 0; x < n; x += 16)
        __builtin_prefetch(src + kPanelFetchAhead * c.in_plane + x, 0, 3);
    const auto copy = [&]<int W>(std::integral_constant<int, W>, int32_t k, int32_t from) {
      float* dst = panel + t.Start(cin2, W, k) + ptrdiff_t{W} * ic;
      if (ic < c.cin)
        CopyFloats<W>(src + from, dst);
      else
        std::fill(dst, dst + W, 0.0f);
    };
    for (int32_t k = 0; k < t.t24; ++k) copy(std::integral_constant<int, 24>(), k, 24 * k);
    for (int32_t k = 0; k < t.t8; ++k)
      copy(std::integral_constant<int, 8>(), k, 24 * t.t24 + 8 * k);
    if (t.t4 != 0) copy(std::integral_constant<int, 4>(), 0, 24 * t.t24 + 8 * t.t8);
  }
}

// Output channels oc .. oc + C - 1 over every tile of one panel, in pixel order.
template <int C>
void PanelChannels(const DirectCall& c, const float* panel, int32_t cin2, int32_t channels,
                   const PanelTiles& t, const float* w, int32_t oc, int32_t p0) {
  int32_t p = p0;
  if constexpr (C == 4 && kQuadLanesAreChannels) {
    for (int32_t k = 0; k < t.t24; ++k, p += 24)
      QuadTile<24>(c, panel + t.Start(cin2, 24, k), w, cin2, oc, p);
    for (int32_t k = 0; k < t.t8; ++k, p += 8)
      QuadTile<8>(c, panel + t.Start(cin2, 8, k), w, cin2, oc, p);
    if (t.t4 != 0) QuadTile<4>(c, panel + t.Start(cin2, 4, 0), w, cin2, oc, p);
    return;
  }
  int32_t k = 0;
  if constexpr (C == 1 && kSingleTilesSideBySide) {
    const ptrdiff_t step = t.Start(cin2, 24, 1);
    for (; k + 5 <= t.t24; k += 5, p += 120)
      SingleTiles<5>(c, panel + t.Start(cin2, 24, k), step, channels, w, oc, p);
    for (; k + 4 <= t.t24; k += 4, p += 96)
      SingleTiles<4>(c, panel + t.Start(cin2, 24, k), step, channels, w, oc, p);
    for (; k + 3 <= t.t24; k += 3, p += 72)
      SingleTiles<3>(c, panel + t.Start(cin2, 24, k), step, channels, w, oc, p);
    for (; k + 2 <= t.t24; k += 2, p += 48)
      SingleTiles<2>(c, panel + t.Start(cin2, 24, k), step, channels, w, oc, p);
  }
  for (; k < t.t24; ++k, p += 24)
    PanelTile<24, C>(c, panel + t.Start(cin2, 24, k), channels, w, oc, p);
  for (int32_t k = 0; k < t.t8; ++k, p += 8)
    PanelTile<8, C>(c, panel + t.Start(cin2, 8, k), channels, w, oc, p);
  if (t.t4 != 0) PanelTile<4, C>(c, panel + t.Start(cin2, 4, 0), channels, w, oc, p);
}

void RunPointwise(const DirectCall& c, void* cache) {
  const int32_t cin2 = c.layout.group_cin, pixels = c.ow;
  const int32_t quads = c.layout.groups * 4;
  if (cin2 > kMaxPanelChannels) {
    RunDirect<1, 1>(c);
    return;
  }
  const PointwiseBlocks blocks = PointwiseBlocking(cin2, c.cout, pixels);
  auto* panel = static_cast<float*>(cache);
  // The panel's tiles cover whole groups of four pixels; a plane's last few take the tile of
  // one pixel, read in place.
  const int32_t tiled = pixels / 4 * 4;
  for (int32_t p0 = 0; p0 < tiled; p0 += blocks.pixels) {
    const int32_t n = std::min(blocks.pixels, tiled - p0);
    const PanelTiles t = TilesOf(n);
    BuildPanel(c, cin2, p0, n, t, panel);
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
      c.out[oc * c.out_plane + x] = SingleOutput<1, 1>(c, w, oc, 0, x);
  }
}

}  // namespace

void mf_OrvN_ConvCache_1x1_Neon_FL(ConvCacheArgs_FL* a) {
  mf_OrvN_ConvCache_PadInput_FL(a);
  if (a->i32InC < 1 || a->i32OutC < 1 || a->i32OutH < 1 || a->i32OutW < 1) return;
  // Output pixel p from input pixel p over the whole plane, alignment gap included.
  const DirectCall c = {
      .in = a->pfIn,
      .in_pitch = a->i32InW,
      .in_plane = a->i32InPlane,
      .cin = a->i32InC,
      .out = a->pfOut,
      .out_pitch = a->i32OutW,
      .out_plane = a->i32OutPlane,
      .oh = 1,
      .ow = a->i32OutPlane,
      .cout = a->i32OutC,
      .weights = a->pfWeight,
      .layout = PointwiseWeights(a->i32InC, a->i32OutC),
      .epilogue = {.bias = a->i32BiasTerm != 0 ? a->pfBias : nullptr,
                   .slope = a->i32ActType >= kConvActPRelu ? a->pfSlope : nullptr,
                   .act_type = a->i32ActType,
                   .clip_max = a->fClipMax},
  };
  RunPointwise(c, a->pCache);
}

}  // namespace orvnn
