// The Winograd float kernel for 3x3 stride-1 layers with weights in layout 38: tiles of 2 x 2
// outputs, whose 4 x 4 input windows are transformed into 16 positions, multiplied position by
// position with the stored transformed weights over all input channels, and transformed back.
// Tiles go in blocks of 16 (the end of the plane in blocks of 8 and 4, then single tiles); the
// transformed inputs and the products of a block live in the convolution cache.
#include <hwy/highway.h>

#include <cstddef>

#include "orvnn/cpu/conv/activation_fl.h"
#include "orvnn/cpu/conv/conv_args.h"
#include "orvnn/cpu/conv/winograd.h"

namespace orvnn {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using D4 = hn::CappedTag<float, 4>;
using V4 = hn::Vec<D4>;

constexpr int32_t kBlock = 16;

struct WinogradCall {
  const float* in;
  int32_t in_h, in_w, in_plane, cin, cin4;
  float* out;
  int32_t oh, ow, out_plane, cout, cout4;
  int32_t tiles_per_row;
  const float* coefficients;
  ConvEpilogue epilogue;
  float* v;  // V[p][c][t]
  float* m;  // M[q][p][t][k]
};

// The 4 x 4 window of a tile; samples past the input (the last tile row or column of an odd
// output) read as 0 and reach only outputs that are not stored.
void Window(const WinogradCall& c, const float* plane, int32_t y0, int32_t x0, float d[4][4]) {
  if (y0 + 4 <= c.in_h && x0 + 4 <= c.in_w) {
    for (int a = 0; a < 4; ++a)
      for (int b = 0; b < 4; ++b) d[a][b] = plane[(y0 + a) * c.in_w + x0 + b];
    return;
  }
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b) {
      const bool inside = y0 + a < c.in_h && x0 + b < c.in_w;
      d[a][b] = inside ? plane[(y0 + a) * c.in_w + x0 + b] : 0.0f;
    }
}

// Input transform of tiles t0 .. t0 + count - 1: rows first, then columns.
void InputTransform(const WinogradCall& c, int32_t t0, int32_t count) {
  for (int32_t ic = 0; ic < c.cin; ++ic) {
    const float* plane = c.in + ptrdiff_t{ic} * c.in_plane;
    for (int32_t t = 0; t < count; ++t) {
      const int32_t tile = t0 + t;
      const int32_t ty = tile / c.tiles_per_row, tx = tile % c.tiles_per_row;
      float d[4][4];
      Window(c, plane, 2 * ty, 2 * tx, d);
      float h[4][4];
      for (int a = 0; a < 4; ++a) {
        h[a][0] = d[a][0] - d[a][2];
        h[a][1] = d[a][1] + d[a][2];
        h[a][2] = d[a][2] - d[a][1];
        h[a][3] = d[a][1] - d[a][3];
      }
      for (int j = 0; j < 4; ++j) {
        const float v[4] = {h[0][j] - h[2][j], h[1][j] + h[2][j], h[2][j] - h[1][j],
                            h[1][j] - h[3][j]};
        for (int i = 0; i < 4; ++i) c.v[(ptrdiff_t{4 * i + j} * c.cin4 + ic) * count + t] = v[i];
      }
    }
  }
  // The filler channels meet zero coefficients; zeros keep whatever the cache held out of
  // the sums.
  for (int32_t p = 0; p < kWinogradPositions; ++p)
    for (int32_t ic = c.cin; ic < c.cin4; ++ic)
      for (int32_t t = 0; t < count; ++t) c.v[(ptrdiff_t{p} * c.cin4 + ic) * count + t] = 0.0f;
}

// The products of T tiles: per position and group of four output channels, T four-lane sums
// over the input channels in increasing order, each step one fused multiply-add.
template <int T>
void Product(const WinogradCall& c) {
  const D4 d;
  const int32_t groups = c.cout4 / 4;
  for (int32_t p = 0; p < kWinogradPositions; ++p) {
    const float* vp = c.v + ptrdiff_t{p} * c.cin4 * T;
    for (int32_t q = 0; q < groups; ++q) {
      const float* u = c.coefficients + WinogradIndex(c.cin4, c.cout4, p, 4 * q, 0);
      // The loops over the tiles are unrolled, so that the T sums stay in registers.
      V4 acc[T];
#pragma GCC unroll 16
      for (int t = 0; t < T; ++t) acc[t] = hn::Zero(d);
      for (int32_t ic = 0; ic < c.cin4; ++ic) {
        const V4 w = hn::LoadU(d, u + 4 * ic);
        const float* v = vp + ic * T;
#pragma GCC unroll 16
        for (int t = 0; t < T; ++t) acc[t] = hn::MulAdd(w, hn::Set(d, v[t]), acc[t]);
      }
      float* m = c.m + (ptrdiff_t{q} * kWinogradPositions + p) * T * 4;
#pragma GCC unroll 16
      for (int t = 0; t < T; ++t) hn::StoreU(acc[t], d, m + 4 * t);
    }
  }
}

// Output transform of the block's tiles, then bias, activation and the stores of the real
// channels inside the output plane.
void OutputTransform(const WinogradCall& c, int32_t t0, int32_t count) {
  const D4 d;
  const int32_t groups = c.cout4 / 4;
  for (int32_t q = 0; q < groups; ++q) {
    const int32_t oc0 = 4 * q;
    const int32_t lanes = c.cout - oc0 < 4 ? c.cout - oc0 : 4;
    float bias_lanes[4] = {0, 0, 0, 0};
    for (int32_t k = 0; k < lanes; ++k) bias_lanes[k] = c.epilogue.Bias(oc0 + k);
    const V4 b = hn::LoadU(d, bias_lanes);
    for (int32_t t = 0; t < count; ++t) {
      const float* mq = c.m + (ptrdiff_t{q} * kWinogradPositions * count + t) * 4;
      V4 m[kWinogradPositions];
      for (int p = 0; p < kWinogradPositions; ++p)
        m[p] = hn::LoadU(d, mq + ptrdiff_t{p} * count * 4);
      V4 c0[4], c1[4];
      for (int j = 0; j < 4; ++j) {
        c0[j] = hn::Add(m[j], hn::Add(m[4 + j], m[8 + j]));
        c1[j] = hn::Sub(m[4 + j], hn::Add(m[8 + j], m[12 + j]));
      }
      const V4* cr[2] = {c0, c1};
      float y[2][2][4];
      for (int r = 0; r < 2; ++r) {
        hn::StoreU(hn::Add(b, hn::Add(cr[r][0], hn::Add(cr[r][1], cr[r][2]))), d, y[r][0]);
        hn::StoreU(hn::Add(b, hn::Sub(cr[r][1], hn::Add(cr[r][2], cr[r][3]))), d, y[r][1]);
      }
      const int32_t tile = t0 + t;
      const int32_t oy = 2 * (tile / c.tiles_per_row), ox = 2 * (tile % c.tiles_per_row);
      const int32_t rows = oy + 1 < c.oh ? 2 : 1, cols = ox + 1 < c.ow ? 2 : 1;
      for (int32_t k = 0; k < lanes; ++k) {
        float* out = c.out + ptrdiff_t{oc0 + k} * c.out_plane + ptrdiff_t{oy} * c.ow + ox;
        for (int32_t r = 0; r < rows; ++r)
          for (int32_t x = 0; x < cols; ++x)
            out[r * c.ow + x] = c.epilogue.Apply(y[r][x][k], oc0 + k);
      }
    }
  }
}

template <int T>
void Block(const WinogradCall& c, int32_t t0) {
  InputTransform(c, t0, T);
  Product<T>(c);
  OutputTransform(c, t0, T);
}

}  // namespace

void mf_OrvN_ConvCache_3x3S1_L38_Neon_FL(ConvCacheArgs_FL* a) {
  mf_OrvN_ConvCache_PadInput_FL(a);
  const int32_t tw = (a->i32OutW + 1) / 2, th = (a->i32OutH + 1) / 2;
  if (a->i32OutW < 1 || a->i32OutH < 1 || a->i32InC < 1 || a->i32OutC < 1) return;
  const int32_t cin4 = RoundUp4(a->i32InC), cout4 = RoundUp4(a->i32OutC);
  auto* cache = static_cast<float*>(a->pCache);
  const WinogradCall c = {
      .in = a->pfIn,
      .in_h = a->i32InH,
      .in_w = a->i32InW,
      .in_plane = a->i32InPlane,
      .cin = a->i32InC,
      .cin4 = cin4,
      .out = a->pfOut,
      .oh = a->i32OutH,
      .ow = a->i32OutW,
      .out_plane = a->i32OutPlane,
      .cout = a->i32OutC,
      .cout4 = cout4,
      .tiles_per_row = tw,
      .coefficients = a->pfWeight,
      .epilogue = {.bias = a->i32BiasTerm != 0 ? a->pfBias : nullptr,
                   .slope = a->i32ActType == 3 ? a->pfSlope : nullptr,
                   .act_type = a->i32ActType,
                   .clip_max = a->fClipMax},
      .v = cache,
      // 1024 bytes per input slot: the V buffer of a block of 16 tiles.
      .m = cache + ptrdiff_t{kBlock} * kWinogradPositions * cin4,
  };
  const int32_t n = tw * th;
  for (int32_t s = 0; s < n; s += kBlock) {
    const int32_t left = n - s < kBlock ? n - s : kBlock;
    if (left == kBlock) {
      Block<16>(c, s);
      continue;
    }
    int32_t t0 = s;
    if (left >= 8) Block<8>(c, t0), t0 += 8;
    if ((left & 4) != 0) Block<4>(c, t0), t0 += 4;
    switch (left % 4) {
      case 3:
        Block<3>(c, t0);
        break;
      case 2:
        Block<2>(c, t0);
        break;
      case 1:
        Block<1>(c, t0);
        break;
      default:
        break;
    }
  }
}

}  // namespace orvnn
