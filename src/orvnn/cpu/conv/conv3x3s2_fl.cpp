// The 3x3 stride-2 float kernel over weights in layout 37. The output goes row by row, each
// row in blocks of 26 columns, then of 8, then one of 5 or blocks of 2; a block copies the three
// input rows it reads, of every input channel, into the cache once, and every group of four
// output channels, and every channel stored alone, passes over that strip while the weights
// stream from their start.
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "orvnn/cpu/conv/activation_fl.h"
#include "orvnn/cpu/conv/conv3x3s2_lane_tiles.h"
#include "orvnn/cpu/conv/conv_args.h"
#include "orvnn/cpu/conv/direct3x3_tiles.h"
#include "orvnn/cpu/conv/weights_layout.h"

namespace orvnn {
namespace {

using direct3x3::AllGroups;
using direct3x3::kAccumulators;
using direct3x3::TileCall;
using direct3x3::WindowCall;

using Layer = direct3x3::DirectLayer;

// Sums of one pass: beside them live a kernel row's three tap vectors and a broadcast value.
constexpr int kPassSums = kAccumulators - 1;

// Floats of one strip row of a block of B columns.
constexpr int32_t StripRow(int b) { return 2 * b + 1; }

// Input rows 2 r .. 2 r + 2 of every channel from column 2 c0, FLOATS of each, at cache float
// 3 L ic + L ky; a size known here makes each copy a few vector moves.
// The two input rows that only the next output row reads are fetched ahead, the same columns
// of every channel: the channels' planes lie too far apart for the hardware to see the streams,
// and the copy would otherwise wait on memory for every row of the strip.
template <int32_t L, int32_t FLOATS>
void FillStrip(const Layer& l, int32_t r, int32_t c0) {
  const bool ahead = r + 1 < l.oh;
  for (int32_t ic = 0; ic < l.cin; ++ic) {
    const float* src = l.in + ic * l.in_plane + 2 * r * l.in_pitch + 2 * c0;
    float* dst = l.cache + ptrdiff_t{3} * L * ic;
    for (int ky = 0; ky < 3; ++ky) CopyFloats<FLOATS>(src + ky * l.in_pitch, dst + ky * L);
    if (!ahead) continue;
    for (int ky = 3; ky < 5; ++ky)
      for (int32_t x = 0; x < FLOATS; x += 16) __builtin_prefetch(src + ky * l.in_pitch + x, 0, 2);
  }
}

// A channel stored alone at column j of the block.
float SingleOutput(const Layer& l, int32_t row_floats, const float* w, int32_t oc, int32_t j) {
  float acc = l.epilogue.Bias(oc);
  for (int32_t ic = 0; ic < l.cin; ++ic) {
    const float* strip = l.cache + ptrdiff_t{3} * row_floats * ic + 2 * j;
    for (int t = 0; t < 9; ++t)
      acc = std::fma(w[9 * ic + t], strip[(t / 3) * row_floats + t % 3], acc);
  }
  return l.epilogue.Apply(acc, oc);
}

// The channels stored alone, over the block's `width` columns.
void Singles(const Layer& l, int32_t row_floats, float* out, int32_t width) {
  for (int32_t s = 0; s < l.layout.singles; ++s) {
    const int32_t oc = 4 * l.layout.groups + s;
    const float* w = l.weights + l.layout.SingleStart(s, l.cin);
    for (int32_t x = 0; x < width; ++x)
      out[oc * l.out_plane + x] = SingleOutput(l, row_floats, w, oc, x);
  }
}

// The groups over the block's columns [j0, j0 + N).
template <int N>
void GroupPass(const Layer& l, int32_t row_floats, float* out, int32_t j0, int32_t width) {
  const TileCall t = WindowCall(l, l.cache + 2 * j0, row_floats, 3 * row_floats);
  AllGroups<2, 1, N>(t, l.layout, l.cout, out + j0, l.out_plane, 0, std::min(N, width - j0));
}

// Block of B columns at c0 of output row r, of which `width` are stored: the strip, the
// groups in passes of at most the accumulators a tile keeps, then the channels alone.
template <int B>
void Block(const Layer& l, int32_t r, int32_t c0, int32_t width) {
  constexpr int32_t L = StripRow(B);
  // A one-column block reads only the first three floats of each row.
  if (width == 1) {
    FillStrip<L, 3>(l, r, c0);
  } else {
    FillStrip<L, L>(l, r, c0);
  }
  float* out = l.out + r * l.ow + c0;
#if ORVNN_STRIDE2_LANE_TILES
  // Eight-lane vectors on a full-width unit: the columns in the lanes where a block has eight
  // of them to give (a block of 8, the last eight of a block of 26), the two columns of a
  // block of 2 in the halves.
  if (!direct3x3::HalfWidthVectorUnit()) {
    if constexpr (B == 2) {
      direct3x3::PairGroups(WindowCall(l, l.cache, L, 3 * L), l.layout, l.cout, out, l.out_plane,
                            width);
      Singles(l, L, out, width);
      return;
    } else if constexpr (B == 8 || B == 26) {
      constexpr int32_t kLanes = B - 8;
      if constexpr (B == 26) {
        GroupPass<9>(l, L, out, 0, width);
        GroupPass<9>(l, L, out, 9, width);
      }
      direct3x3::ColumnGroups(WindowCall(l, l.cache + 2 * kLanes, L, 3 * L), l.layout, l.cout,
                              out + kLanes, l.out_plane);
      Singles(l, L, out, width);
      return;
    }
  }
#endif
  // On a unit of half the vector width a block of 26 goes in two passes of one group a vector,
  // 12 and 14 columns (the second keeps two sums in memory), which beat three passes of pairs.
  if constexpr (direct3x3::kMaxGroups == 2 && B == 26) {
    if (direct3x3::HalfWidthVectorUnit()) {
      static_assert(direct3x3::kOneGroupMinStride2 <= 12);
      GroupPass<12>(l, L, out, 0, width);
      GroupPass<14>(l, L, out, 12, width);
      Singles(l, L, out, width);
      return;
    }
  }
  constexpr int kPasses = (B + kPassSums - 1) / kPassSums;
  constexpr int kNarrow = B / kPasses, kWide = kNarrow + 1, kWidePasses = B % kPasses;
  int32_t j = 0;
  for (int p = 0; p < kWidePasses; ++p, j += kWide) GroupPass<kWide>(l, L, out, j, width);
  for (int p = kWidePasses; p < kPasses; ++p, j += kNarrow) GroupPass<kNarrow>(l, L, out, j, width);
  Singles(l, L, out, width);
}

void Row(const Layer& l, int32_t r) {
  const int32_t n26 = l.ow / 26 * 26, n8 = n26 + (l.ow - n26) / 8 * 8, tail = l.ow - n8;
  for (int32_t c0 = 0; c0 < n26; c0 += 26) Block<26>(l, r, c0, 26);
  for (int32_t c0 = n26; c0 < n8; c0 += 8) Block<8>(l, r, c0, 8);
  if (tail == 5) {
    Block<5>(l, r, n8, 5);
    return;
  }
  for (int32_t c0 = n8; c0 < l.ow; c0 += 2) Block<2>(l, r, c0, std::min(2, l.ow - c0));
}

}  // namespace

void mf_OrvN_ConvCache_3x3S2_Neon_FL(ConvCacheArgs_FL* a) {
  mf_OrvN_ConvCache_PadInput_FL(a);
  if (a->i32OutH < 1 || a->i32InC < 1 || a->i32OutC < 1 || a->i32OutW < 1) return;
  const Layer l = direct3x3::DirectLayerOf(*a);

  for (int32_t r = 0; r < a->i32OutH; ++r) Row(l, r);
}

}  // namespace orvnn
