// The Winograd 8-bit kernel for 3x3 stride-1 layers with weights in layout 38: the float
// kernel's tiles and transforms in exact integers. Input bytes become 16-bit transformed
// values, the products sum in 32 bits against 16-bit coefficients (four times the float ones),
// and the output transform is divided by 4 with rounding before the bias and the
// requantisation. The output goes by pairs of rows, 32 columns (16 tiles) at a time, then 8.
#include <hwy/highway.h>

#include <cstddef>

#include "orvnn/cpu/conv/conv_args.h"
#include "orvnn/cpu/conv/requantise.h"
#include "orvnn/cpu/conv/winograd.h"

namespace orvnn {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using DI = hn::CappedTag<int32_t, 4>;
using VI = hn::Vec<DI>;
using D16 = hn::CappedTag<int16_t, 4>;

constexpr int32_t kChunkTiles = 16, kGroupTiles = 4;

struct WinogradCall {
  const uint8_t* in;
  int32_t in_h, in_w, in_pitch, in_plane, cin, cin4;
  uint8_t* out;
  int32_t oh, out_pitch, out_plane, cout, cout4;
  const int16_t* coefficients;
  const int32_t* bias;  // null: 0
  Requantise requantise;
  int16_t* v;        // V[p][c][t]
  int32_t* m;        // M[q][p][t][k]
  uint8_t* staging;  // two output rows of a group of four channels
};

// Input transform of the T tiles at output rows r, r + 1 and columns x .. x + 2T - 1. Samples
// past the input read as 0: they reach only rows and columns that are not stored or that lie in
// the row's alignment filler.
template <int T>
void InputTransform(const WinogradCall& c, int32_t r, int32_t x) {
  constexpr int kCols = 2 * T + 2;
  for (int32_t ic = 0; ic < c.cin; ++ic) {
    const uint8_t* plane = c.in + ptrdiff_t{ic} * c.in_plane;
    int16_t col[4][kCols];  // the vertical pass, per input column
    int16_t rows[4][kCols];
    for (int a = 0; a < 4; ++a) {
      const int32_t y = r + a;
      const int32_t n = y < c.in_h ? (c.in_w - x < kCols ? c.in_w - x : kCols) : 0;
      for (int b = 0; b < kCols; ++b)
        rows[a][b] = b < n ? plane[ptrdiff_t{y} * c.in_pitch + x + b] : 0;
    }
    for (int b = 0; b < kCols; ++b) {
      col[0][b] = static_cast<int16_t>(rows[0][b] - rows[2][b]);
      col[1][b] = static_cast<int16_t>(rows[1][b] + rows[2][b]);
      col[2][b] = static_cast<int16_t>(rows[2][b] - rows[1][b]);
      col[3][b] = static_cast<int16_t>(rows[1][b] - rows[3][b]);
    }
    for (int t = 0; t < T; ++t)
      for (int i = 0; i < 4; ++i) {
        const int16_t* s = col[i] + 2 * t;
        const int16_t v[4] = {static_cast<int16_t>(s[0] - s[2]), static_cast<int16_t>(s[1] + s[2]),
                              static_cast<int16_t>(s[2] - s[1]), static_cast<int16_t>(s[1] - s[3])};
        for (int j = 0; j < 4; ++j) c.v[(ptrdiff_t{4 * i + j} * c.cin4 + ic) * T + t] = v[j];
      }
  }
  // The filler channels meet zero coefficients; zeros keep the cache's old bytes out.
  for (int32_t p = 0; p < kWinogradPositions; ++p)
    for (int32_t ic = c.cin; ic < c.cin4; ++ic)
      for (int t = 0; t < T; ++t) c.v[(ptrdiff_t{p} * c.cin4 + ic) * T + t] = 0;
}

// 32-bit sums of 16 x 16-bit products per position and group of four output channels.
template <int T>
void Product(const WinogradCall& c) {
  const DI di;
  const D16 d16;
  const int32_t groups = c.cout4 / 4;
  for (int32_t p = 0; p < kWinogradPositions; ++p) {
    const int16_t* vp = c.v + ptrdiff_t{p} * c.cin4 * T;
    for (int32_t q = 0; q < groups; ++q) {
      const int16_t* u = c.coefficients + WinogradIndex(c.cin4, c.cout4, p, 4 * q, 0);
      VI acc[T];
      for (int t = 0; t < T; ++t) acc[t] = hn::Zero(di);
      for (int32_t ic = 0; ic < c.cin4; ++ic) {
        const VI w = hn::PromoteTo(di, hn::LoadU(d16, u + 4 * ic));
        const int16_t* v = vp + ic * T;
        for (int t = 0; t < T; ++t) acc[t] = hn::Add(acc[t], hn::Mul(w, hn::Set(di, v[t])));
      }
      int32_t* m = c.m + (ptrdiff_t{q} * kWinogradPositions + p) * T * 4;
      for (int t = 0; t < T; ++t) hn::StoreU(acc[t], di, m + 4 * t);
    }
  }
}

// Output transform, rounding division by 4, bias and requantisation of the T tiles, through
// the staging rows into the real channels' planes.
template <int T>
void OutputTransform(const WinogradCall& c, int32_t r, int32_t x) {
  const int32_t groups = c.cout4 / 4;
  uint8_t* row0 = c.staging;
  uint8_t* row1 = c.staging + 8 * T;
  for (int32_t q = 0; q < groups; ++q) {
    const int32_t oc0 = 4 * q;
    const int32_t lanes = c.cout - oc0 < 4 ? c.cout - oc0 : 4;
    int32_t b[4] = {0, 0, 0, 0};
    for (int32_t k = 0; k < lanes && c.bias != nullptr; ++k) b[k] = c.bias[oc0 + k];
    for (int t = 0; t < T; ++t) {
      const int32_t* mt = c.m + (ptrdiff_t{q} * kWinogradPositions * T + t) * 4;
      for (int k = 0; k < 4; ++k) {
        int32_t m[kWinogradPositions];
        for (int p = 0; p < kWinogradPositions; ++p) m[p] = mt[ptrdiff_t{p} * T * 4 + k];
        // Wrapping 32-bit sums, as the products'.
        const auto add = [](int32_t u, int32_t v) {
          return static_cast<int32_t>(static_cast<uint32_t>(u) + static_cast<uint32_t>(v));
        };
        const auto sub = [](int32_t u, int32_t v) {
          return static_cast<int32_t>(static_cast<uint32_t>(u) - static_cast<uint32_t>(v));
        };
        int32_t cr[2][4];
        for (int j = 0; j < 4; ++j) {
          cr[0][j] = add(add(m[j], m[4 + j]), m[8 + j]);
          cr[1][j] = sub(sub(m[4 + j], m[8 + j]), m[12 + j]);
        }
        for (int rr = 0; rr < 2; ++rr) {
          const int32_t y[2] = {add(add(cr[rr][0], cr[rr][1]), cr[rr][2]),
                                sub(sub(cr[rr][1], cr[rr][2]), cr[rr][3])};
          uint8_t* stage = rr == 0 ? row0 : row1;
          for (int xx = 0; xx < 2; ++xx)
            stage[8 * t + 4 * xx + k] = c.requantise(add(add(y[xx], 2) >> 2, b[k]));
        }
      }
    }
    for (int32_t k = 0; k < lanes; ++k) {
      uint8_t* plane = c.out + ptrdiff_t{oc0 + k} * c.out_plane;
      for (int rr = 0; rr < 2 && r + rr < c.oh; ++rr) {
        const uint8_t* stage = rr == 0 ? row0 : row1;
        uint8_t* dst = plane + ptrdiff_t{r + rr} * c.out_pitch + x;
        for (int col = 0; col < 2 * T; ++col) dst[col] = stage[4 * col + k];
      }
    }
  }
}

template <int T>
void Step(const WinogradCall& c, int32_t r, int32_t x) {
  InputTransform<T>(c, r, x);
  Product<T>(c);
  OutputTransform<T>(c, r, x);
}

}  // namespace

void mf_OrvN_ConvCache_3x3S1_L38_Neon_U8(ConvCacheArgs_U8* a) {
  mf_OrvN_ConvCache_PadInput_U8(a);
  if (a->i32OutH < 1 || a->i32OutPitch < 8 || a->i32InC < 1 || a->i32OutC < 1) return;
  const int32_t cin4 = RoundUp4(a->i32InC), cout4 = RoundUp4(a->i32OutC);
  auto* cache = static_cast<uint8_t*>(a->pCache);
  // 512 bytes per input slot for V, 1024 per output slot for M, then the staging rows.
  uint8_t* m_at = cache + ptrdiff_t{512} * cin4;
  const WinogradCall c = {
      .in = a->pu8In,
      .in_h = a->i32InH,
      .in_w = a->i32InW,
      .in_pitch = a->i32InPitch,
      .in_plane = a->i32InPlane,
      .cin = a->i32InC,
      .cin4 = cin4,
      .out = a->pu8Out,
      .oh = a->i32OutH,
      .out_pitch = a->i32OutPitch,
      .out_plane = a->i32OutPlane,
      .cout = a->i32OutC,
      .cout4 = cout4,
      .coefficients = reinterpret_cast<const int16_t*>(a->pu8Weight),
      .bias = a->i32BiasTerm != 0 ? a->pi32Bias : nullptr,
      .requantise = {a->i32QuantMul, a->i32QuantShift, a->u8OutZero},
      .v = reinterpret_cast<int16_t*>(cache),
      .m = reinterpret_cast<int32_t*>(m_at),
      .staging = m_at + ptrdiff_t{1024} * cout4,
  };
  // Whole groups of 8 columns up to the pitch, a multiple of 8 on this backend.
  const int32_t width = a->i32OutPitch & ~7;
  const int32_t chunks_end = width & ~31;
  for (int32_t r = 0; r < a->i32OutH; r += 2) {
    int32_t x = 0;
    for (; x < chunks_end; x += 2 * kChunkTiles) Step<kChunkTiles>(c, r, x);
    for (; x < width; x += 2 * kGroupTiles) Step<kGroupTiles>(c, r, x);
  }
}

}  // namespace orvnn
