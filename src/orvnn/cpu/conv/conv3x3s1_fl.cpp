// The 3x3 stride-1 float kernel over weights in layout 36. The output goes tile by tile: bands
// of four rows in tiles of 4 x 6 pixels, the last columns of a band in edge tiles of 4 x 4,
// the rows below the last band in row tiles of 22 pixels and row-edge tiles of 4. Each tile
// first copies its input window of every input channel into the cache, then every group of
// four output channels, and every channel stored alone, passes over that copy while the weights
// stream from their start.
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "orvnn/cpu/conv/activation_fl.h"
#include "orvnn/cpu/conv/conv_args.h"
#include "orvnn/cpu/conv/direct3x3_tiles.h"
#include "orvnn/cpu/conv/sum_order.h"
#include "orvnn/cpu/conv/weights_layout.h"

namespace orvnn {
namespace {

using direct3x3::AllGroups;
using direct3x3::kAccumulators;
using direct3x3::TileCall;
using direct3x3::WindowCall;

// A tile kind: its output rows and pixels, and the window slot of one input row in the cache.
struct TileKind {
  int32_t rows, pixels, slot;
};

constexpr TileKind kBandTile = {4, 6, 8};
constexpr TileKind kBandEdgeTile = {4, 4, 6};
constexpr TileKind kRowTile = {1, 22, 24};
constexpr TileKind kRowEdgeTile = {1, 4, 6};

using Layer = direct3x3::DirectLayer;

// Window rows 0 .. rows + 1 of every input channel at cache float (rows + 2) slot c + slot i.
// The edge tiles copy only what their `width` pixels read; the others whole slots, of a size
// known here, so that a copy is a few vector moves.
template <int SLOT>
void FillWindow(const Layer& l, const TileKind& k, int32_t y0, int32_t x0, int32_t width) {
  const int32_t window_rows = k.rows + 2;
  const int32_t floats = SLOT > 0 ? SLOT : std::min(k.slot, width + 2);
  for (int32_t c = 0; c < l.cin; ++c) {
    const float* src = l.in + c * l.in_plane + y0 * l.in_pitch + x0;
    float* dst = l.cache + ptrdiff_t{window_rows} * k.slot * c;
    for (int32_t i = 0; i < window_rows; ++i) {
      if constexpr (SLOT > 0) {
        CopyFloats<SLOT>(src + i * l.in_pitch, dst + i * k.slot);
      } else {
        std::memcpy(dst + i * k.slot, src + i * l.in_pitch, sizeof(float) * floats);
      }
    }
  }
}

// One channel stored alone at pixel (r, j) of the tile, from its 9 Cin weights; `right_first`
// adds each kernel row's right tap before its centre.
float SingleOutput(const Layer& l, const TileKind& k, const float* w, int32_t oc, int32_t r,
                   int32_t j, bool right_first) {
  const TapOrder& order =
      OrderOf(right_first ? TapOrderId::kRightBeforeCentre : TapOrderId::kRowMajor);
  const ptrdiff_t chan = ptrdiff_t{k.rows + 2} * k.slot;
  float acc = l.epilogue.Bias(oc);
  for (int32_t c = 0; c < l.cin; ++c) {
    const float* win = l.cache + c * chan + r * k.slot + j;
    for (int n = 0; n < 9; ++n) {
      const int t = order.taps[n];
      acc = std::fma(w[9 * c + t], win[(t / 3) * k.slot + t % 3], acc);
    }
  }
  return l.epilogue.Apply(acc, oc);
}

// The most rows of N pixels, a divisor of `rows`, whose sums fit the registers.
constexpr int RowsPerPass(int rows, int n) {
  int r = rows;
  while (r > 1 && (rows % r != 0 || r * n > kAccumulators)) --r;
  return r;
}

// Whether a tile goes in one pass although its sums outnumber the registers: on a unit of half
// the vector width the tiles hold one group a vector, and there a pass of every sum of the
// tile, a few of them kept in memory, outruns passes that fit the registers.
inline bool OnePass() { return direct3x3::kMaxGroups == 2 && direct3x3::HalfWidthVectorUnit(); }

// Output rows of a tile taken in passes that fit the registers (see OnePass).
template <int ROWS, int N>
void GroupPasses(const Layer& l, const TileKind& k, int32_t y0, int32_t x0, int32_t width) {
  const ptrdiff_t chan = ptrdiff_t{k.rows + 2} * k.slot;
  if constexpr (direct3x3::kMaxGroups == 2) {
    if (OnePass()) {
      const TileCall t = WindowCall(l, l.cache, k.slot, chan);
      AllGroups<1, ROWS, N>(t, l.layout, l.cout, l.out + y0 * l.ow + x0, l.out_plane, l.ow, width);
      return;
    }
  }
  constexpr int kRowsPerPass = RowsPerPass(ROWS, N);
  for (int r = 0; r < ROWS; r += kRowsPerPass) {
    const TileCall t = WindowCall(l, l.cache + r * k.slot, k.slot, chan);
    AllGroups<1, kRowsPerPass, N>(t, l.layout, l.cout, l.out + (y0 + r) * l.ow + x0, l.out_plane,
                                  l.ow, width);
  }
}

// The row tile's 22 pixels in passes of at most the accumulators a tile keeps (see OnePass).
template <int N>
void RowPasses(const Layer& l, const TileKind& k, int32_t y0, int32_t x0) {
  const ptrdiff_t chan = ptrdiff_t{3} * k.slot;
  if constexpr (direct3x3::kMaxGroups == 2) {
    if (OnePass()) {
      const TileCall t = WindowCall(l, l.cache, k.slot, chan);
      AllGroups<1, 1, N>(t, l.layout, l.cout, l.out + y0 * l.ow + x0, l.out_plane, l.ow, N);
      return;
    }
  }
  constexpr int kPass = N <= kAccumulators ? N : N / 2;
  static_assert(N % kPass == 0);
  for (int j = 0; j < N; j += kPass) {
    const TileCall t = WindowCall(l, l.cache + j, k.slot, chan);
    AllGroups<1, 1, kPass>(t, l.layout, l.cout, l.out + y0 * l.ow + x0 + j, l.out_plane, l.ow,
                           kPass);
  }
}

void Singles(const Layer& l, const TileKind& k, int32_t y0, int32_t x0, int32_t width) {
  for (int32_t s = 0; s < l.layout.singles; ++s) {
    const int32_t oc = 4 * l.layout.groups + s;
    const float* w = l.weights + l.layout.SingleStart(s, l.cin);
    for (int32_t r = 0; r < k.rows; ++r)
      for (int32_t j = 0; j < width; ++j) {
        // The row tile's last two pixels take each kernel row's right tap before its centre.
        const bool right_first = k.pixels == kRowTile.pixels && j >= 20;
        l.out[oc * l.out_plane + (y0 + r) * l.ow + x0 + j] =
            SingleOutput(l, k, w, oc, r, j, right_first);
      }
  }
}

template <int ROWS, int N>
void Tile(const Layer& l, const TileKind& k, int32_t y0, int32_t x0, int32_t width) {
  // Band and row tiles fill whole slots; edge tiles what they read.
  constexpr int kSlot = N == kBandTile.pixels  ? kBandTile.slot
                        : N == kRowTile.pixels ? kRowTile.slot
                                               : 0;
  FillWindow<kSlot>(l, k, y0, x0, width);
  if constexpr (ROWS == 1 && N == 22) {
    RowPasses<N>(l, k, y0, x0);
  } else {
    GroupPasses<ROWS, N>(l, k, y0, x0, width);
  }
  Singles(l, k, y0, x0, width);
}

}  // namespace

void mf_OrvN_ConvCache_3x3S1_L36_Neon_FL(ConvCacheArgs_FL* a) {
  mf_OrvN_ConvCache_PadInput_FL(a);
  if (a->i32InC < 1 || a->i32OutC < 1 || a->i32OutW < 1 || a->i32OutH < 1) return;
  const Layer l = direct3x3::DirectLayerOf(*a);

  const int32_t h = l.oh, w = l.ow;
  const int32_t hb = h - h % 4, wb = w - w % 6, w22 = w - w % 22;
  for (int32_t y0 = 0; y0 < hb; y0 += 4) {
    for (int32_t x0 = 0; x0 < wb; x0 += 6) Tile<4, 6>(l, kBandTile, y0, x0, 6);
    for (int32_t x0 = wb; x0 < w; x0 += 4)
      Tile<4, 4>(l, kBandEdgeTile, y0, x0, std::min(w - x0, 4));
  }
  for (int32_t y0 = hb; y0 < h; ++y0) {
    for (int32_t x0 = 0; x0 < w22; x0 += 22) Tile<1, 22>(l, kRowTile, y0, x0, 22);
    for (int32_t x0 = w22; x0 < w; x0 += 4)
      Tile<1, 4>(l, kRowEdgeTile, y0, x0, std::min(w - x0, 4));
  }
}

}  // namespace orvnn
