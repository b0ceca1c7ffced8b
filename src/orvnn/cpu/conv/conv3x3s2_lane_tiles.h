// Two register tiles of the 3x3 stride-2 float kernel for eight-lane vectors. There a tap vector
// of a pair of groups costs a cross-half insert, a tile of one sum a pixel keeps too few sums in
// 16 registers to hide the multiply-add's latency, and loads, not shuffles, are what the core
// runs short of: with a weight broadcast from memory for every multiply-add beside the strip's
// loads, the eight-column tile runs at about three quarters of its rate without them, while a
// shuffle within the halves beside each multiply-add costs next to nothing.
//
// - `ColumnTile`: eight output columns of one channel in a vector, the strip's even and odd
//   positions taken apart by one shuffle per kernel column; up to three groups (twelve channels,
//   twelve independent sums). A tap's four weights come in one load into both halves and are
//   spread over the lanes by shuffles. The shuffle of the input leaves the columns in the order
//   0 1 4 5 2 3 6 7, which a 64-bit permute sets right before the store.
// - `PairTile`: the two columns of a block of 2 in the halves of a vector, a group's four
//   channels in each half; a tap's four weights go to both halves by one load, the input values
//   of the two columns by a shuffle of a row's first four floats (or of its four from position 1)
//   loaded into both halves.
//
// Every sum is the bias, then one fused multiply-add per input channel and tap, row-major.
#pragma once

#include <hwy/highway.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "orvnn/cpu/conv/direct3x3_tiles.h"

#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
#define ORVNN_STRIDE2_LANE_TILES 1
#include <immintrin.h>
#else
#define ORVNN_STRIDE2_LANE_TILES 0
#endif

namespace orvnn::direct3x3 {

#if ORVNN_STRIDE2_LANE_TILES

using Wide = hn::CappedTag<float, 8>;
using WideVec = hn::Vec<Wide>;

// Kernel column KX of eight output columns from the strip row `row` (columns 0 .. 16 of it read,
// the last input column that they use): lanes hold the columns 0 1 4 5 2 3 6 7.
template <int KX>
HWY_INLINE WideVec ColumnOperand(const float* row) {
  const Wide d;
  // Loaded where it is used: kept from one kernel column to the next, the loads would hold
  // registers that the sums need.
  asm volatile("" : "+r"(row));
  if constexpr (KX < 2) {
    // Positions 0 2 8 10 | 4 6 12 14, or 1 3 9 11 | 5 7 13 15.
    const __m256 a = hn::LoadU(d, row).raw, b = hn::LoadU(d, row + 8).raw;
    return WideVec{KX == 0 ? _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))
                           : _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))};
  } else {
    // Positions 2 4 10 12 | 6 8 14 16: lanes 0 and 2 of each half of columns 2 .. 9, lanes 1
    // and 3 of columns 9 .. 16.
    const __m256 a = hn::LoadU(d, row + 2).raw, b = hn::LoadU(d, row + 9).raw;
    return WideVec{_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 2, 0))};
  }
}

// Tap KX of kernel row `tap_row` (a group's 12 floats of that row) into the sums of the group's
// four channels: the tap's four weights go to both halves by one load, then each is spread over
// its half in the register, since loads, not shuffles, are what this unit runs short of.
template <int KX>
HWY_INLINE void ColumnTap(const float* tap_row, WideVec op, WideVec* acc) {
  const __m256 w = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(tap_row + 4 * KX));
  acc[0] = hn::MulAdd(WideVec{_mm256_shuffle_ps(w, w, 0x00)}, op, acc[0]);
  acc[1] = hn::MulAdd(WideVec{_mm256_shuffle_ps(w, w, 0x55)}, op, acc[1]);
  acc[2] = hn::MulAdd(WideVec{_mm256_shuffle_ps(w, w, 0xaa)}, op, acc[2]);
  acc[3] = hn::MulAdd(WideVec{_mm256_shuffle_ps(w, w, 0xff)}, op, acc[3]);
}

// Kernel column KX of kernel row `ky` into the sums of every group of the tile.
template <int G, int KX>
HWY_INLINE void ColumnKernelColumn(const float* row, const float* const (&wg)[G], int ky,
                                   WideVec (&acc)[4 * G]) {
  const WideVec op = ColumnOperand<KX>(row);
#pragma GCC unroll 3
  for (int g = 0; g < G; ++g) ColumnTap<KX>(wg[g] + 12 * ky, op, acc + 4 * g);
}

// Output channels oc0 .. oc0 + `lanes` - 1 of G groups at eight columns: the window is column 0
// of the block's strip at these columns, row 0 of input channel 0. Writes 8 floats a channel.
template <int G>
HWY_NOINLINE void ColumnTile(const TileCall& t, int32_t oc0, int32_t lanes, float* out,
                             ptrdiff_t out_plane) {
  constexpr int C = 4 * G;
  const Wide d;
  WideVec acc[C];
#pragma GCC unroll 12
  for (int k = 0; k < C; ++k) acc[k] = hn::Set(d, k < lanes ? t.epilogue->Bias(oc0 + k) : 0.0f);
  // One pointer a group, stepped by hand: left to itself the compiler keeps an address for
  // every weight of the loop, which spills.
  const float* wg[G];
  for (int g = 0; g < G; ++g) wg[g] = t.weights + g * t.group_step;
  const float* win = t.window;
  for (int32_t ic = 0; ic < t.cin; ++ic) {
#pragma GCC unroll 3
    for (int g = 0; g < G; ++g) asm volatile("" : "+r"(wg[g]));
#pragma GCC unroll 3
    for (int ky = 0; ky < 3; ++ky) {
      const float* row = win + ky * t.row_pitch;
      ColumnKernelColumn<G, 0>(row, wg, ky, acc);
      ColumnKernelColumn<G, 1>(row, wg, ky, acc);
      ColumnKernelColumn<G, 2>(row, wg, ky, acc);
    }
    win += t.chan_pitch;
#pragma GCC unroll 3
    for (int g = 0; g < G; ++g) wg[g] += 36;
  }
  for (int k = 0; k < lanes; ++k) {
    const WideVec y{_mm256_castpd_ps(
        _mm256_permute4x64_pd(_mm256_castps_pd(acc[k].raw), _MM_SHUFFLE(3, 1, 2, 0)))};
    hn::StoreU(ApplyEpilogue(d, *t.epilogue, y, oc0 + k), d, out + (oc0 + k) * out_plane);
  }
}

// Every group of the layer over eight columns: three groups a tile, then two, then one; four
// left go as two and two, so that no tile keeps fewer than eight sums where it can be helped.
inline void ColumnGroups(TileCall t, const GroupedWeights& layout, int32_t cout, float* out,
                         ptrdiff_t out_plane) {
  t.group_step = layout.GroupStart(1);
  const float* weights = t.weights;
  int32_t g = 0;
  const auto run = [&](auto tile, int32_t groups) {
    t.weights = weights + layout.GroupStart(g);
    tile(t, 4 * g, std::min(cout - 4 * g, 4 * groups), out, out_plane);
    g += groups;
  };
  while (layout.groups - g >= 3 && layout.groups - g != 4) run(ColumnTile<3>, 3);
  while (layout.groups - g >= 2) run(ColumnTile<2>, 2);
  if (g < layout.groups) run(ColumnTile<1>, 1);
}

// Output channels oc0 .. oc0 + `lanes` - 1 of P groups at the two columns of a block of 2 (the
// first `width` of them stored): the window is the block's strip, row 0 of input channel 0.
template <int P>
HWY_NOINLINE void PairTile(const TileCall& t, int32_t oc0, int32_t lanes, float* out,
                           ptrdiff_t out_plane, int32_t width) {
  const Wide d;
  const hn::CappedTag<float, 4> d4;
  WideVec acc[P];
#pragma GCC unroll 12
  for (int p = 0; p < P; ++p) {
    const hn::Vec<decltype(d4)> b = ChannelValues(d4, t.epilogue->bias, oc0 + 4 * p, lanes - 4 * p);
    acc[p] = hn::Combine(d, b, b);
  }
  // Lane selectors within each half: element 0 below and 2 above, or 1 below and 3 above.
  const __m256i even = _mm256_setr_epi32(0, 0, 0, 0, 2, 2, 2, 2);
  const __m256i odd = _mm256_setr_epi32(1, 1, 1, 1, 3, 3, 3, 3);
  // Two weights pointers, for groups 0 .. 3 and 4 .. 7, and the groups' distance as an index:
  // a pointer a group would not fit the integer registers beside the loop's own.
  static_assert(P <= 8);
  const float* wlo = t.weights;
  const float* whi = t.weights + 4 * t.group_step;
  const ptrdiff_t step = t.group_step, step3 = 3 * t.group_step;
  const float* win = t.window;
  for (int32_t ic = 0; ic < t.cin; ++ic) {
    asm volatile("" : "+r"(wlo), "+r"(whi));
#pragma GCC unroll 3
    for (int ky = 0; ky < 3; ++ky) {
      const float* row = win + ky * t.row_pitch;
      // Column 0's input value in the low half, column 1's in the high half: positions kx and
      // kx + 2 of the row, taken from its first four and its four from position 1.
      const __m256 x03 = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(row));
      const __m256 x14 = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(row + 1));
      const WideVec v[3] = {WideVec{_mm256_permutevar_ps(x03, even)},
                            WideVec{_mm256_permutevar_ps(x03, odd)},
                            WideVec{_mm256_permutevar_ps(x14, odd)}};
#pragma GCC unroll 3
      for (int kx = 0; kx < 3; ++kx) {
#pragma GCC unroll 8
        for (int p = 0; p < P; ++p) {
          const float* base = p < 4 ? wlo : whi;
          const int q = p % 4;
          const float* w = base + (q == 3 ? step3 : q * step) + 12 * ky + 4 * kx;
          const WideVec tap{_mm256_broadcast_ps(reinterpret_cast<const __m128*>(w))};
          acc[p] = hn::MulAdd(tap, v[kx], acc[p]);
        }
      }
    }
    win += t.chan_pitch;
    wlo += 36;
    whi += 36;
  }
  for (int p = 0; p < P; ++p) {
    const hn::Vec<decltype(d4)> s4 =
        ChannelValues(d4, t.epilogue->slope, oc0 + 4 * p, lanes - 4 * p);
    const WideVec y = Activate(d, *t.epilogue, acc[p], hn::Combine(d, s4, s4));
    float sums[8];
    hn::StoreU(y, d, sums);
    for (int32_t j = 0; j < 4 && 4 * p + j < lanes; ++j)
      for (int32_t x = 0; x < width; ++x) out[(oc0 + 4 * p + j) * out_plane + x] = sums[4 * x + j];
  }
}

// Every group of the layer over a block of 2: eight groups a tile, then four, two and one.
inline void PairGroups(TileCall t, const GroupedWeights& layout, int32_t cout, float* out,
                       ptrdiff_t out_plane, int32_t width) {
  t.group_step = layout.GroupStart(1);
  const float* weights = t.weights;
  int32_t g = 0;
  const auto run = [&](auto tile, int32_t groups) {
    t.weights = weights + layout.GroupStart(g);
    tile(t, 4 * g, std::min(cout - 4 * g, 4 * groups), out, out_plane, width);
    g += groups;
  };
  while (layout.groups - g >= 8) run(PairTile<8>, 8);
  if (layout.groups - g >= 4) run(PairTile<4>, 4);
  if (layout.groups - g >= 2) run(PairTile<2>, 2);
  if (g < layout.groups) run(PairTile<1>, 1);
}

#endif  // ORVNN_STRIDE2_LANE_TILES

}  // namespace orvnn::direct3x3
