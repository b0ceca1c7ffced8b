// The Winograd float kernel for 3x3 stride-1 layers with weights in layout 38: tiles of 2 x 2
// outputs, whose 4 x 4 input windows are transformed into 16 positions, multiplied position by
// position with the stored transformed weights over all input channels, and transformed back.
// Tiles go in blocks of 16 (the end of the plane in blocks of 8 and 4, then single tiles); the
// transformed inputs and the products of a block live in the convolution cache.
#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include <algorithm>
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
// Coefficients a product reads ahead of the one it multiplies: 512 bytes.
constexpr int32_t kPrefetchFloats = 128;

// The record's view of the call: the padded input, the output and the activation.
struct WinogradCall {
  const float* in;
  int32_t in_h, in_w, in_plane, cin, cin4;
  float* out;
  int32_t oh, ow, out_plane, cout, cout4;
  ConvEpilogue epilogue;
};

WinogradCall CallOf(const ConvCacheArgs_FL& a) {
  return {
      .in = a.pfIn,
      .in_h = a.i32InH,
      .in_w = a.i32InW,
      .in_plane = a.i32InPlane,
      .cin = a.i32InC,
      .cin4 = RoundUp4(a.i32InC),
      .out = a.pfOut,
      .oh = a.i32OutH,
      .ow = a.i32OutW,
      .out_plane = a.i32OutPlane,
      .cout = a.i32OutC,
      .cout4 = RoundUp4(a.i32OutC),
      .epilogue = EpilogueOfRecord(a),
  };
}

// The 4 x 4 window of a tile; samples past the input (the last tile row or column of an odd
// output) read as 0 and reach only outputs that are not stored.
void Window(const WinogradCall& c, const float* plane, int32_t y0, int32_t x0, float d[4][4]) {
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b) {
      const bool inside = y0 + a < c.in_h && x0 + b < c.in_w;
      d[a][b] = inside ? plane[(y0 + a) * c.in_w + x0 + b] : 0.0f;
    }
}

// The input transform of one window: rows first, then columns; V[p] for p = 4i + j.
template <class T, class Ops>
HWY_INLINE void TransformWindow(const T (&d)[4][4], T (&v)[16], Ops ops) {
  T h[4][4];
  for (int a = 0; a < 4; ++a) {
    h[a][0] = ops.sub(d[a][0], d[a][2]);
    h[a][1] = ops.add(d[a][1], d[a][2]);
    h[a][2] = ops.sub(d[a][2], d[a][1]);
    h[a][3] = ops.sub(d[a][1], d[a][3]);
  }
  for (int j = 0; j < 4; ++j) {
    v[j] = ops.sub(h[0][j], h[2][j]);
    v[4 + j] = ops.add(h[1][j], h[2][j]);
    v[8 + j] = ops.sub(h[2][j], h[1][j]);
    v[12 + j] = ops.sub(h[1][j], h[3][j]);
  }
}

struct ScalarOps {
  float add(float a, float b) const { return a + b; }
  float sub(float a, float b) const { return a - b; }
};
struct VectorOps {
  V4 add(V4 a, V4 b) const { return hn::Add(a, b); }
  V4 sub(V4 a, V4 b) const { return hn::Sub(a, b); }
};

// Whether the four tiles from `tile` lie in one tile row with their shared row segment (ten
// columns of four rows) inside the input.
bool SharedSegment(const WinogradCall& c, int32_t tile, int32_t tiles_per_row) {
  const int32_t ty = tile / tiles_per_row, tx = tile % tiles_per_row;
  return tx + 3 < tiles_per_row && 2 * ty + 4 <= c.in_h && 2 * tx + 10 <= c.in_w;
}

// V[p][c][t0 .. t0 + 3] of the four tiles from `tile`, one tile a lane: each row's ten samples
// de-interleaved into the even and odd columns of the four windows.
void FourTilesInRow(const WinogradCall& c, const float* plane, int32_t tile, int32_t tiles_per_row,
                    float* v, int32_t stride) {
  const D4 d;
  const int32_t ty = tile / tiles_per_row, tx = tile % tiles_per_row;
  V4 w[4][4];
  for (int a = 0; a < 4; ++a) {
    const float* row = plane + ptrdiff_t{2 * ty + a} * c.in_w + 2 * tx;
    hn::LoadInterleaved2(d, row, w[a][0], w[a][1]);
    hn::LoadInterleaved2(d, row + 2, w[a][2], w[a][3]);
  }
  V4 out[16];
  TransformWindow(w, out, VectorOps());
  for (int p = 0; p < kWinogradPositions; ++p) hn::StoreU(out[p], d, v + ptrdiff_t{p} * stride);
}

// The transformed windows of `count` tiles from `first`, each position of each channel at
// `v` + (p x cin4 + ic) x count + tile.
void InputTransform(const WinogradCall& c, float* v, int32_t first, int32_t tiles_per_row,
                    int32_t count) {
  const int32_t stride = c.cin4 * count;
  for (int32_t ic = 0; ic < c.cin; ++ic) {
    const float* plane = c.in + ptrdiff_t{ic} * c.in_plane;
    float* vc = v + ptrdiff_t{ic} * count;
    for (int32_t t = 0; t < count; t += 4) {
      if (count - t >= 4 && SharedSegment(c, first + t, tiles_per_row)) {
        FourTilesInRow(c, plane, first + t, tiles_per_row, vc + t, stride);
        continue;
      }
      for (int32_t k = t; k < std::min(count, t + 4); ++k) {
        const int32_t tile = first + k;
        float d[4][4], out[16];
        Window(c, plane, 2 * (tile / tiles_per_row), 2 * (tile % tiles_per_row), d);
        TransformWindow(d, out, ScalarOps());
        for (int p = 0; p < kWinogradPositions; ++p) vc[ptrdiff_t{p} * stride + k] = out[p];
      }
    }
  }
  // The filler channels meet zero coefficients; zeros keep whatever the cache held out of
  // the sums.
  for (int32_t p = 0; p < kWinogradPositions; ++p)
    for (int32_t ic = c.cin; ic < c.cin4; ++ic)
      std::fill_n(v + (ptrdiff_t{p} * c.cin4 + ic) * count, count, 0.0f);
}

// The products of T tiles: per position and group of four output channels, 4 x T sums over the
// input channels in increasing order, each step one fused multiply-add. The sums of one output
// channel lie in the lanes, a tile a lane, and go to M[q][p][t][k] interleaved.
template <int T>
void Product(const WinogradCall& c, const float* coefficients, const float* v, float* m) {
  using D = hn::CappedTag<float, T>;
  using V = hn::Vec<D>;
  const D d;
  constexpr int N = static_cast<int>(hn::MaxLanes(D()));
  constexpr int R = T / N;
  const int32_t groups = c.cout4 / 4;
  for (int32_t p = 0; p < kWinogradPositions; ++p) {
    const float* vp = v + ptrdiff_t{p} * c.cin4 * T;
    for (int32_t q = 0; q < groups; ++q) {
      const float* u = coefficients + WinogradIndex(c.cin4, c.cout4, p, 4 * q, 0);
      V acc[4][R];
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k)
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) acc[k][r] = hn::Zero(d);
      for (int32_t ic = 0; ic < c.cin4; ++ic) {
        hwy::Prefetch(u + 4 * ic + kPrefetchFloats);
        V x[R];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) x[r] = hn::LoadU(d, vp + ic * T + r * N);
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
          const V w = hn::Set(d, u[4 * ic + k]);
#pragma GCC unroll 4
          for (int r = 0; r < R; ++r) acc[k][r] = hn::MulAdd(w, x[r], acc[k][r]);
        }
      }
      float* mq = m + (ptrdiff_t{q} * kWinogradPositions + p) * T * 4;
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r)
        hn::StoreInterleaved4(acc[0][r], acc[1][r], acc[2][r], acc[3][r], d, mq + 4 * N * r);
    }
  }
}

// Bias and activation of the tile's 2 x 2 outputs of channels oc0 .. oc0 + lanes - 1, stored
// inside the output plane.
void StoreTile(const WinogradCall& c, const float (&y)[2][2][4], int32_t tile,
               int32_t tiles_per_row, int32_t oc0, int32_t lanes) {
  const int32_t oy = 2 * (tile / tiles_per_row), ox = 2 * (tile % tiles_per_row);
  const int32_t rows = oy + 1 < c.oh ? 2 : 1, cols = ox + 1 < c.ow ? 2 : 1;
  for (int32_t k = 0; k < lanes; ++k) {
    float* out = c.out + ptrdiff_t{oc0 + k} * c.out_plane + ptrdiff_t{oy} * c.ow + ox;
    for (int32_t r = 0; r < rows; ++r)
      for (int32_t x = 0; x < cols; ++x) out[r * c.ow + x] = c.epilogue.Apply(y[r][x][k], oc0 + k);
  }
}

// The output transform of one tile of a group: m[p] holds the four channels' products at
// position p; y[r][x] the outputs with the bias b added.
void TransformProducts(const V4 (&m)[16], V4 b, float (&y)[2][2][4]) {
  const D4 d;
  V4 c0[4], c1[4];
  for (int j = 0; j < 4; ++j) {
    c0[j] = hn::Add(m[j], hn::Add(m[4 + j], m[8 + j]));
    c1[j] = hn::Sub(m[4 + j], hn::Add(m[8 + j], m[12 + j]));
  }
  const V4* cr[2] = {c0, c1};
  for (int r = 0; r < 2; ++r) {
    hn::StoreU(hn::Add(b, hn::Add(cr[r][0], hn::Add(cr[r][1], cr[r][2]))), d, y[r][0]);
    hn::StoreU(hn::Add(b, hn::Sub(cr[r][1], hn::Add(cr[r][2], cr[r][3]))), d, y[r][1]);
  }
}

V4 GroupBias(const WinogradCall& c, int32_t oc0, int32_t lanes) {
  float bias_lanes[4] = {0, 0, 0, 0};
  for (int32_t k = 0; k < lanes; ++k) bias_lanes[k] = c.epilogue.Bias(oc0 + k);
  return hn::LoadU(D4(), bias_lanes);
}

// The output transform of `count` tiles from `first`; M[q][p][t][k] at `m` +
// ((q x 16 + p) x count + t) x 4 + k.
void OutputTransform(const WinogradCall& c, const float* m, int32_t first, int32_t tiles_per_row,
                     int32_t count) {
  const D4 d;
  for (int32_t q = 0; q < c.cout4 / 4; ++q) {
    const int32_t oc0 = 4 * q, lanes = std::min(c.cout - oc0, 4);
    const V4 b = GroupBias(c, oc0, lanes);
    for (int32_t t = 0; t < count; ++t) {
      const float* mq = m + (ptrdiff_t{q} * kWinogradPositions * count + t) * 4;
      V4 products[kWinogradPositions];
      for (int p = 0; p < kWinogradPositions; ++p)
        products[p] = hn::LoadU(d, mq + ptrdiff_t{p} * count * 4);
      float y[2][2][4];
      TransformProducts(products, b, y);
      StoreTile(c, y, first + t, tiles_per_row, oc0, lanes);
    }
  }
}

// The last 1 to 3 tiles of the plane, each alone: V1[k][c][p] and M1[q][k][p][lane].
void SingleTiles(const WinogradCall& c, const float* coefficients, float* v1, float* m1,
                 int32_t first, int32_t tiles_per_row, int32_t count) {
  const D4 d;
  for (int32_t k = 0; k < count; ++k) {
    const int32_t tile = first + k;
    for (int32_t ic = 0; ic < c.cin4; ++ic) {
      float* to = v1 + (ptrdiff_t{k} * c.cin4 + ic) * kWinogradPositions;
      if (ic >= c.cin) {
        std::fill_n(to, kWinogradPositions, 0.0f);
        continue;
      }
      float w[4][4], out[16];
      Window(c, c.in + ptrdiff_t{ic} * c.in_plane, 2 * (tile / tiles_per_row),
             2 * (tile % tiles_per_row), w);
      TransformWindow(w, out, ScalarOps());
      std::copy_n(out, kWinogradPositions, to);
    }
  }
  const int32_t groups = c.cout4 / 4;
  for (int32_t q = 0; q < groups; ++q)
    for (int32_t k = 0; k < count; ++k) {
      V4 acc[kWinogradPositions];
      for (V4& a : acc) a = hn::Zero(d);
      const float* vk = v1 + ptrdiff_t{k} * c.cin4 * kWinogradPositions;
      for (int32_t ic = 0; ic < c.cin4; ++ic)
        for (int p = 0; p < kWinogradPositions; ++p)
          acc[p] =
              hn::MulAdd(hn::LoadU(d, coefficients + WinogradIndex(c.cin4, c.cout4, p, 4 * q, ic)),
                         hn::Set(d, vk[ic * kWinogradPositions + p]), acc[p]);
      float* to = m1 + (ptrdiff_t{q} * count + k) * kWinogradPositions * 4;
      for (int p = 0; p < kWinogradPositions; ++p) hn::StoreU(acc[p], d, to + 4 * p);
    }
  for (int32_t q = 0; q < groups; ++q) {
    const int32_t oc0 = 4 * q, lanes = std::min(c.cout - oc0, 4);
    const V4 b = GroupBias(c, oc0, lanes);
    for (int32_t k = 0; k < count; ++k) {
      const float* from = m1 + (ptrdiff_t{q} * count + k) * kWinogradPositions * 4;
      V4 products[kWinogradPositions];
      for (int p = 0; p < kWinogradPositions; ++p) products[p] = hn::LoadU(d, from + 4 * p);
      float y[2][2][4];
      TransformProducts(products, b, y);
      StoreTile(c, y, first + k, tiles_per_row, oc0, lanes);
    }
  }
}

template <int T>
void Block(const ConvCacheArgs_FL& a, const WinogradCall& c, float* v, float* m, int32_t first,
           int32_t tiles_per_row) {
  mf_OrvN_ConvCache_WinogradInput_FL(&a, v, first, tiles_per_row, T);
  Product<T>(c, a.pfWeight, v, m);
  mf_OrvN_ConvCache_WinogradOutput_FL(&a, m, first, tiles_per_row, T);
}

}  // namespace

void mf_OrvN_ConvCache_WinogradInput_FL(const ConvCacheArgs_FL* a, float* v, int32_t first_tile,
                                        int32_t tiles_per_row, int32_t tile_count) {
  InputTransform(CallOf(*a), v, first_tile, tiles_per_row, tile_count);
}

void mf_OrvN_ConvCache_WinogradOutput_FL(const ConvCacheArgs_FL* a, float* m, int32_t first_tile,
                                         int32_t tiles_per_row, int32_t tile_count) {
  OutputTransform(CallOf(*a), m, first_tile, tiles_per_row, tile_count);
}

void mf_OrvN_ConvCache_3x3S1_L38_Neon_FL(ConvCacheArgs_FL* a) {
  mf_OrvN_ConvCache_PadInput_FL(a);
  const int32_t tw = (a->i32OutW + 1) / 2, th = (a->i32OutH + 1) / 2;
  if (a->i32OutW < 1 || a->i32OutH < 1 || a->i32InC < 1 || a->i32OutC < 1) return;
  const WinogradCall c = CallOf(*a);
  auto* v = static_cast<float*>(a->pCache);
  // 1024 bytes per input slot: the V buffer of a block of 16 tiles.
  float* m = v + ptrdiff_t{kBlock} * kWinogradPositions * c.cin4;
  const int32_t n = tw * th;
  for (int32_t s = 0; s < n; s += kBlock) {
    const int32_t left = std::min(n - s, kBlock);
    if (left == kBlock) {
      Block<16>(*a, c, v, m, s, tw);
      continue;
    }
    int32_t t0 = s;
    if (left >= 8) Block<8>(*a, c, v, m, t0, tw), t0 += 8;
    if ((left & 4) != 0) Block<4>(*a, c, v, m, t0, tw), t0 += 4;
    if (left % 4 != 0) SingleTiles(c, a->pfWeight, v, m, t0, tw, left % 4);
  }
}

}  // namespace orvnn
