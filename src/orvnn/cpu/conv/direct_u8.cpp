// The direct 8-bit cached kernels: 1x1, 3x3 stride 1 and 3x3 stride 2 over weights stored in
// groups of four output channels. Each copies what a block of outputs reads into the cache
// first, so that the inner loops run forwards through one small buffer: the 1x1 kernel a panel
// of pixels of every input channel, the 3x3 kernels the three input rows of a block of columns.
// A register tile holds the four channels of a group (the lanes) at a run of outputs; channels
// left over go one at a time. Each product is (weight - weight zero point) times the input byte
// as it is; the input zero point is the bias's business. Sums are exact in any order.
#include <hwy/highway.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "orvnn/cpu/conv/conv_args.h"
#include "orvnn/cpu/conv/requantise.h"
#include "orvnn/cpu/conv/weights_layout.h"
#include "platform/widen_mul_pairwise.h"

namespace orvnn {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using D4 = hn::CappedTag<int32_t, 4>;
using V4 = hn::Vec<D4>;
using D4u8 = hn::Rebind<uint8_t, D4>;
using D8 = hn::Repartition<int16_t, D4>;
using V8 = hn::Vec<D8>;

// Outputs a register tile holds at once; a block of outputs is several tiles over one copy.
constexpr int kTile = 8;

struct Channels {
  const uint8_t* weights;
  GroupedWeights layout;
  int32_t cin, cout;
  const int32_t* bias;  // null: 0
  int32_t weight_zero;
  Requantise requantise;

  int32_t Bias(int32_t oc) const { return bias != nullptr ? bias[oc] : 0; }
};

Channels ChannelsOf(const ConvCacheArgs_U8& a, GroupedWeights layout) {
  return {a.pu8Weight,
          layout,
          a.i32InC,
          a.i32OutC,
          a.i32BiasTerm != 0 ? a.pi32Bias : nullptr,
          a.u8WeightZero,
          {a.i32QuantMul, a.i32QuantShift, a.u8OutZero}};
}

// Where a block's sums go: output channel oc's position i of the block is byte
// out + oc * plane + i.
struct Store {
  uint8_t* out;
  ptrdiff_t plane;
};

// The four lanes of group g at N outputs; `at(ic, t, i)` is the copied input byte of input
// channel ic, tap t and output i. Input channels go in pairs: the pair's two weights of each
// lane sit side by side as 16-bit values, each output's two input bytes are one broadcast
// 32-bit value, and one pairwise multiply-add adds both products to each lane (exact: a byte
// times a weight less its zero point fits in 16 bits). An odd last channel pairs with zeros.
template <int N, int Taps, typename At>
HWY_INLINE void GroupTile(const Channels& c, int32_t g, At at, const Store& s) {
  const D4 d;
  const D8 d16;
  const hn::Half<D8> d16h;
  const hn::Rebind<uint16_t, D4> du16h;
  const D4u8 d8;
  const auto zero = hn::Set(d16h, static_cast<int16_t>(c.weight_zero));
  const int32_t oc0 = 4 * g;
  const int32_t lanes = std::min(4, c.cout - oc0);
  int32_t bias[4] = {0, 0, 0, 0};
  for (int32_t j = 0; j < lanes; ++j) bias[j] = c.Bias(oc0 + j);
  V4 acc[N];
  for (int i = 0; i < N; ++i) acc[i] = hn::LoadU(d, bias);
  const uint8_t* w = c.weights + c.layout.GroupStart(g);
  const int32_t cin = c.layout.group_cin;
  for (int32_t ic = 0; ic < cin; ic += 2) {
    const uint8_t* wc = w + ic * (4 * Taps);
    const bool second = ic + 1 < cin;
#pragma GCC unroll 9
    for (int t = 0; t < Taps; ++t) {
      const auto widen = [&](const uint8_t* p) {
        return hn::ZeroExtendVector(
            d16, hn::Sub(hn::BitCast(d16h, hn::PromoteTo(du16h, hn::LoadU(d8, p))), zero));
      };
      const V8 first = widen(wc + 4 * t);
      const V8 next = second ? widen(wc + 4 * Taps + 4 * t) : hn::Zero(d16);
      const V8 wv = hn::InterleaveLower(d16, first, next);
#pragma GCC unroll 8
      for (int i = 0; i < N; ++i) {
        const uint32_t x = at(ic, t, i) | (second ? uint32_t{at(ic + 1, t, i)} << 16 : 0u);
        const V8 xv = hn::BitCast(d16, hn::Set(d, static_cast<int32_t>(x)));
        acc[i] = hn::Add(acc[i], dl::platform::WidenMulPairwiseAdd(d, xv, wv));
      }
    }
  }
  int32_t sums[4 * N];
  for (int i = 0; i < N; ++i) hn::StoreU(acc[i], d, sums + 4 * i);
  for (int32_t j = 0; j < lanes; ++j) {
    uint8_t* out = s.out + (oc0 + j) * s.plane;
    for (int i = 0; i < N; ++i) out[i] = c.requantise(sums[4 * i + j]);
  }
}

// A channel stored alone after the groups, at N outputs.
template <int N, int Taps, typename At>
HWY_INLINE void SingleTile(const Channels& c, int32_t k, At at, const Store& s) {
  const int32_t oc = c.layout.groups * 4 + k;
  const uint8_t* w = c.weights + c.layout.SingleStart(k, c.cin);
  uint32_t acc[N];  // wraps like the vector lanes
  for (int i = 0; i < N; ++i) acc[i] = static_cast<uint32_t>(c.Bias(oc));
  for (int32_t ic = 0; ic < c.cin; ++ic)
    for (int t = 0; t < Taps; ++t) {
      const int32_t wt = w[ic * Taps + t] - c.weight_zero;
      for (int i = 0; i < N; ++i) acc[i] += static_cast<uint32_t>(wt * at(ic, t, i));
    }
  uint8_t* out = s.out + oc * s.plane;
  for (int i = 0; i < N; ++i) out[i] = c.requantise(static_cast<int32_t>(acc[i]));
}

// Every channel of the layer at N outputs, groups first.
template <int N, int Taps, typename At>
void AllChannels(const Channels& c, At at, const Store& s) {
  for (int32_t g = 0; g < c.layout.groups; ++g) GroupTile<N, Taps>(c, g, at, s);
  for (int32_t k = 0; k < c.layout.singles; ++k) SingleTile<N, Taps>(c, k, at, s);
}

// --- 1x1: pixel blocks and their panel -------------------------------------------------------

constexpr int32_t kL1 = 32 * 1024;
constexpr int32_t kL2 = 512 * 1024;
constexpr int32_t kWideTilePixels = 24;
constexpr int32_t kNarrowTilePixels = 8;

struct PixelBlocks {
  int32_t pixels, out_channels;  // BP and BC
};

// Blocks sized so that the panel of a block (or the weights of a channel block) stays within
// the first-level budget together with one quad's weights (or one wide tile).
PixelBlocks BlocksOf(int32_t cin2, int32_t cout, int32_t pixels) {
  const int32_t cout_r = (cout + 1) & ~3, p2 = (pixels + 1) & ~1;
  if (cout_r < 2 * p2) {
    const int32_t t = std::max(kL1 / cin2 - 4, 1);
    return {std::max(24, 24 * (t / 24)), std::max(4, 4 * (std::min(kL2 / cin2 - t, cout_r) / 4))};
  }
  const int32_t t = std::max(kL1 / cin2 - 24, 1);
  return {std::max(24, 24 * (std::min(kL2 / cin2 - t, p2) / 24)), std::max(4, 4 * (t / 4))};
}

// The panel of n pixels from `in`: tiles of 24, then of 8 pixels, each holding every channel
// (a zero channel after an odd last one) one after another.
void FillPanel(const uint8_t* in, ptrdiff_t in_plane, int32_t cin, int32_t cin2, int32_t n,
               uint8_t* panel) {
  int32_t p = 0;
  const auto tiles = [&](int32_t width) {
    for (; p + width <= n; p += width, panel += ptrdiff_t{width} * cin2) {
      for (int32_t c = 0; c < cin; ++c)
        std::memcpy(panel + c * width, in + c * in_plane + p, width);
      if (cin2 > cin) std::memset(panel + cin * width, 0, width);
    }
  };
  tiles(kWideTilePixels);
  tiles(kNarrowTilePixels);
}

// A run of P pixels of every channel: input pixel p of channel c at in + c * in_plane + p,
// output pixel p of channel oc at out + oc * out_plane + p.
void PointwiseRun(const Channels& c, const uint8_t* in, ptrdiff_t in_plane, uint8_t* out,
                  ptrdiff_t out_plane, int32_t pixels, uint8_t* cache) {
  const int32_t cin2 = c.layout.group_cin;
  const PixelBlocks b = BlocksOf(cin2, c.cout, pixels);
  for (int32_t p0 = 0; p0 < pixels; p0 += b.pixels) {
    const int32_t n = std::min(b.pixels, pixels - p0);
    FillPanel(in + p0, in_plane, c.cin, cin2, n, cache);
    for (int32_t oc0 = 0; oc0 < c.cout; oc0 += b.out_channels) {
      const int32_t groups_end = std::min(c.layout.groups, (oc0 + b.out_channels) / 4);
      const int32_t oc_end = std::min(c.cout, oc0 + b.out_channels);
      const uint8_t* tile = cache;
      int32_t p = 0;
      const auto tiles = [&]<int W>() {
        for (; p + W <= n; p += W, tile += ptrdiff_t{W} * cin2)
          for (int32_t i0 = 0; i0 < W; i0 += kTile) {
            const auto at = [&](int32_t ic, int, int i) { return tile[ic * W + i0 + i]; };
            const Store s = {out + p0 + p + i0, out_plane};
            for (int32_t g = oc0 / 4; g < groups_end; ++g) GroupTile<kTile, 1>(c, g, at, s);
            for (int32_t oc = std::max(oc0, 4 * c.layout.groups); oc < oc_end; ++oc)
              SingleTile<kTile, 1>(c, oc - 4 * c.layout.groups, at, s);
          }
      };
      tiles.template operator()<kWideTilePixels>();
      tiles.template operator()<kNarrowTilePixels>();
      // Pixels after the last whole tile, read in place.
      for (; p < n; ++p) {
        const auto at = [&](int32_t ic, int, int) {
          return ic < c.cin ? in[ic * in_plane + p0 + p] : uint8_t{0};
        };
        const Store s = {out + p0 + p, out_plane};
        for (int32_t g = oc0 / 4; g < groups_end; ++g) GroupTile<1, 1>(c, g, at, s);
        for (int32_t oc = std::max(oc0, 4 * c.layout.groups); oc < oc_end; ++oc)
          SingleTile<1, 1>(c, oc - 4 * c.layout.groups, at, s);
      }
    }
  }
}

// --- 3x3: the rows of a block of columns ----------------------------------------------------

// Copies `len` bytes of the three input rows that a block of columns reads, channel after
// channel, into the cache. Bytes past the row pitch feed only the filler columns after the
// tensor's width: they are zeros, so that no read leaves the input.
void FillRows(const ConvCacheArgs_U8& a, int32_t row, int32_t col, int32_t len, uint8_t* cache) {
  const int32_t avail = std::clamp(a.i32InPitch - col, 0, len);
  for (int32_t ic = 0; ic < a.i32InC; ++ic)
    for (int32_t r = 0; r < 3; ++r, cache += len) {
      const uint8_t* src =
          a.pu8In + ptrdiff_t{ic} * a.i32InPlane + ptrdiff_t{row + r} * a.i32InPitch + col;
      std::memcpy(cache, src, avail);
      std::memset(cache + avail, 0, len - avail);
    }
}

// Output columns x0 .. x0 + B - 1 of row y for stride S, from the block's copy.
template <int S, int B>
void RowBlock(const ConvCacheArgs_U8& a, const Channels& c, int32_t y, int32_t x0, uint8_t* cache) {
  constexpr int32_t kRow = S * (B - 1) + 3;  // input bytes a row of the block reads
  FillRows(a, S * y, S * x0, kRow, cache);
  constexpr int N = B < kTile ? B : kTile;
  const uint8_t* copy = cache;
  for (int32_t i0 = 0; i0 < B; i0 += N) {
    const auto at = [&](int32_t ic, int t, int i) {
      return copy[ic * 3 * kRow + (t / 3) * kRow + S * (i0 + i) + t % 3];
    };
    AllChannels<N, 9>(c, at, {a.pu8Out + ptrdiff_t{y} * a.i32OutPitch + x0 + i0, a.i32OutPlane});
  }
}

// Every row over its whole pitch: blocks of `kWide` columns, then of 8 (then single columns,
// for a pitch that is not a multiple of 8).
template <int S, int kWide>
void Run3x3(ConvCacheArgs_U8* a) {
  mf_OrvN_ConvCache_PadInput_U8(a);
  if (a->i32OutH < 1 || a->i32OutC < 1 || a->i32InC < 1) return;
  const Channels c = ChannelsOf(*a, Direct3x3Weights(a->i32InC, a->i32OutC));
  auto* cache = static_cast<uint8_t*>(a->pCache);
  const int32_t pitch = a->i32OutPitch;
  const int32_t wide_end = pitch / kWide * kWide;
  for (int32_t y = 0; y < a->i32OutH; ++y) {
    int32_t x0 = 0;
    for (; x0 < wide_end; x0 += kWide) RowBlock<S, kWide>(*a, c, y, x0, cache);
    for (; x0 + kTile <= pitch; x0 += kTile) RowBlock<S, kTile>(*a, c, y, x0, cache);
    for (; x0 < pitch; ++x0) RowBlock<S, 1>(*a, c, y, x0, cache);
  }
}

}  // namespace

void mf_OrvN_ConvCache_1x1_Neon_U8(ConvCacheArgs_U8* a) {
  mf_OrvN_ConvCache_PadInput_U8(a);
  if (a->i32InC < 1 || a->i32OutC < 1 || a->i32OutH < 1) return;
  const Channels c = ChannelsOf(*a, PointwiseWeights(a->i32InC, a->i32OutC));
  auto* cache = static_cast<uint8_t*>(a->pCache);
  // Equal pitches make pixel p of an input plane the position of output pixel p, and a plane
  // one flat run; otherwise each row is a run of its own.
  if (a->i32InPitch == a->i32OutPitch) {
    PointwiseRun(c, a->pu8In, a->i32InPlane, a->pu8Out, a->i32OutPlane, a->i32OutPlane, cache);
    return;
  }
  for (int32_t y = 0; y < a->i32OutH; ++y)
    PointwiseRun(c, a->pu8In + ptrdiff_t{y} * a->i32InPitch, a->i32InPlane,
                 a->pu8Out + ptrdiff_t{y} * a->i32OutPitch, a->i32OutPlane, a->i32OutW, cache);
}

void mf_OrvN_ConvCache_3x3S1_L36_Neon_U8(ConvCacheArgs_U8* a) { Run3x3<1, 16>(a); }
void mf_OrvN_ConvCache_3x3S2_Neon_U8(ConvCacheArgs_U8* a) { Run3x3<2, 24>(a); }

}  // namespace orvnn
