// The Winograd scheme F(2x2x2, 3x3x3) of the 3-D convolution: output tiles of 2 x 2 x 8 (four
// W-tiles of two columns), each input channel's 4 x 4 x 16 patch transformed by B^T along W,
// H and D, multiplied position by position with the stored transformed weights over all input
// channels, and transformed back by A^T. One template over the two paths: float throughout, or
// 16-bit transforms of (x - zi) with 32-bit sums, whose result the stored weights make eight
// times the convolution.
#include <hwy/highway.h>

#include <algorithm>
#include <type_traits>

#include "orvnn/cpu/volume/conv3d.h"

namespace orvnn::volume {
namespace {

constexpr int kPositions = 64;  // 4 x 4 x 4, p = 16 a + 4 b + e
constexpr int kWTiles = 4;

// The float path's values, or the 8-bit path's 16-bit transforms and (wrapping) 32-bit sums.
template <class Math>
struct WinogradTypes;
template <>
struct WinogradTypes<FloatMath> {
  using Value = float;
  using Sum = float;
  static float Sub(float a, float b) { return a - b; }
  static float Plus(float a, float b) { return a + b; }
};
template <>
struct WinogradTypes<ByteMath> {
  using Value = int16_t;
  using Sum = int32_t;
  static int32_t Sub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
  }
  static int32_t Plus(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
  }
};

// B^T on four values: d0 - d2, d1 + d2, d2 - d1, d1 - d3.
template <class Ty, class V>
void InputStep(V& d0, V& d1, V& d2, V& d3) {
  const V r0 = static_cast<V>(Ty::Sub(d0, d2)), r1 = static_cast<V>(Ty::Plus(d1, d2));
  const V r2 = static_cast<V>(Ty::Sub(d2, d1)), r3 = static_cast<V>(Ty::Sub(d1, d3));
  d0 = r0, d1 = r1, d2 = r2, d3 = r3;
}

// A^T on four values: (x0 + x1) + x2 and (x1 - x2) - x3.
template <class Ty, class S>
void OutputStep(const S x[4], S* y0, S* y1) {
  *y0 = Ty::Plus(Ty::Plus(x[0], x[1]), x[2]);
  *y1 = Ty::Sub(Ty::Sub(x[1], x[2]), x[3]);
}

// The 64 transformed values of W-tile s of one channel's patch X[z][y][x], x < 16.
template <class Ty>
void TransformTile(const typename Ty::Value patch[4][4][16], int s,
                   typename Ty::Value v[kPositions]) {
  using V = typename Ty::Value;
  V t[4][4][4];
  for (int z = 0; z < 4; ++z)
    for (int y = 0; y < 4; ++y) {
      V d[4] = {patch[z][y][2 * s], patch[z][y][2 * s + 1], patch[z][y][2 * s + 2],
                patch[z][y][2 * s + 3]};
      InputStep<Ty>(d[0], d[1], d[2], d[3]);
      for (int e = 0; e < 4; ++e) t[z][y][e] = d[e];
    }
  for (int z = 0; z < 4; ++z)
    for (int e = 0; e < 4; ++e) InputStep<Ty>(t[z][0][e], t[z][1][e], t[z][2][e], t[z][3][e]);
  for (int y = 0; y < 4; ++y)
    for (int e = 0; e < 4; ++e) InputStep<Ty>(t[0][y][e], t[1][y][e], t[2][y][e], t[3][y][e]);
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b)
      for (int e = 0; e < 4; ++e) v[16 * a + 4 * b + e] = t[a][b][e];
}

// A^T along W, then H, then D: Y[dz][dy][dx] at 4 dz + 2 dy + dx.
template <class Ty>
void OutTransform(const typename Ty::Sum m[kPositions], typename Ty::Sum y[8]) {
  using S = typename Ty::Sum;
  S w[4][4][2], h[4][2][2];
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b) OutputStep<Ty>(&m[16 * a + 4 * b], &w[a][b][0], &w[a][b][1]);
  for (int a = 0; a < 4; ++a)
    for (int dx = 0; dx < 2; ++dx) {
      const S x[4] = {w[a][0][dx], w[a][1][dx], w[a][2][dx], w[a][3][dx]};
      OutputStep<Ty>(x, &h[a][0][dx], &h[a][1][dx]);
    }
  for (int dy = 0; dy < 2; ++dy)
    for (int dx = 0; dx < 2; ++dx) {
      const S x[4] = {h[0][dy][dx], h[1][dy][dx], h[2][dy][dx], h[3][dy][dx]};
      OutputStep<Ty>(x, &y[2 * dy + dx], &y[4 + 2 * dy + dx]);
    }
}

constexpr auto* mf_OrvN_Conv3D_FL_Winograd_OutTransform = &OutTransform<WinogradTypes<FloatMath>>;
constexpr auto* mf_OrvN_Conv3D_Winograd_OutTransform = &OutTransform<WinogradTypes<ByteMath>>;

namespace hn = hwy::HWY_NAMESPACE;

// The four output channels of a block as lanes: floats, or 32-bit sums of 16-bit products.
template <class Math>
struct BlockLanes;
template <>
struct BlockLanes<FloatMath> {
  using D = hn::FixedTag<float, 4>;
  static hn::Vec<D> Weights(D d, const float* u) { return hn::LoadU(d, u); }
};
template <>
struct BlockLanes<ByteMath> {
  using D = hn::FixedTag<int32_t, 4>;
  static hn::Vec<D> Weights(D d, const int16_t* u) {
    return hn::PromoteTo(d, hn::LoadU(hn::Rebind<int16_t, D>(), u));
  }
};

// acc[q][s][p][i] = sum over c of U[p][q][c][i] V[p][c][s], c ascending: four output channels
// a vector against one broadcast transformed input.
template <class Math, class Value, class Sum>
void ChannelSums(const Value* u, const Value* v, int64_t blocks, int64_t cin, Sum* acc) {
  using L = BlockLanes<Math>;
  const typename L::D d;
  for (int64_t q = 0; q < blocks; ++q)
    for (int s = 0; s < kWTiles; ++s)
      for (int p = 0; p < kPositions; ++p) {
        auto sum = hn::Zero(d);
        const Value* up = u + (p * blocks + q) * cin * 4;
        const Value* vp = v + p * cin * kWTiles + s;
        for (int64_t ci = 0; ci < cin; ++ci) {
          const auto product =
              hn::Mul(L::Weights(d, up + 4 * ci), hn::Set(d, static_cast<Sum>(vp[ci * kWTiles])));
          sum = hn::Add(sum, product);
        }
        hn::StoreU(sum, d, acc + ((q * kWTiles + s) * kPositions + p) * 4);
      }
}

template <class Math>
void RunWinograd(const Conv3DCall<Math>& c) {
  using Ty = WinogradTypes<Math>;
  using Value = typename Ty::Value;
  using Sum = typename Ty::Sum;
  using Elem = typename Math::Elem;
  constexpr bool kFloat = std::is_same_v<Math, FloatMath>;
  const Conv3DGeometry& g = *c.g;
  const Box<Elem>& in = c.in;
  const auto* u = static_cast<const Value*>(c.weights);  // U[p][q][c][i]
  const int64_t blocks = Align4(g.cout) / 4, cin = g.cin;
  const int64_t td_n = (g.out[0] + 1) / 2, th_n = (g.out[1] + 1) / 2, tw_n = (g.out[2] + 7) / 8;
  const int64_t plane = g.out[0] * g.out[1] * g.out_pitch;
  auto* acc = reinterpret_cast<Sum*>(c.work);                                   // [q][s][p][i]
  auto* v = reinterpret_cast<Value*>(acc + blocks * kWTiles * kPositions * 4);  // [p][c][s]
  for (int64_t t = 0; t < td_n * th_n * tw_n; ++t) {
    const int64_t td = t / (th_n * tw_n), th = t % (th_n * tw_n) / tw_n, tw = t % tw_n;
    const int64_t z0 = 2 * td, y0 = 2 * th, x0 = 8 * tw;
    for (int64_t ci = 0; ci < cin; ++ci) {
      // Elements past the padded box are 0; on the 8-bit path the others are x - zi.
      Value patch[4][4][16];
      const Elem* channel = in.Channel(ci);
      for (int z = 0; z < 4; ++z)
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < 16; ++x) {
            const bool inside = z0 + z < in.d && y0 + y < in.h && x0 + x < in.w;
            const Elem e = inside ? channel[((z0 + z) * in.h + y0 + y) * in.pitch + x0 + x] : 0;
            if constexpr (kFloat) {
              patch[z][y][x] = inside ? e : 0.0f;
            } else {
              patch[z][y][x] = static_cast<Value>(inside ? int32_t{e} - c.math.zi : 0);
            }
          }
      for (int s = 0; s < kWTiles; ++s) {
        Value tile[kPositions];
        TransformTile<Ty>(patch, s, tile);
        for (int p = 0; p < kPositions; ++p) v[(p * cin + ci) * kWTiles + s] = tile[p];
      }
    }
    ChannelSums<Math>(u, v, blocks, cin, acc);
    for (int64_t q = 0; q < blocks; ++q)
      for (int s = 0; s < kWTiles && 2 * s < std::min<int64_t>(8, g.out[2] - x0); ++s)
        for (int i = 0; i < 4 && 4 * q + i < g.cout; ++i) {
          const int64_t oc = 4 * q + i;
          Sum m[kPositions], y[8];
          for (int p = 0; p < kPositions; ++p)
            m[p] = acc[((q * kWTiles + s) * kPositions + p) * 4 + i];
          if constexpr (kFloat) {
            mf_OrvN_Conv3D_FL_Winograd_OutTransform(m, y);
          } else {
            mf_OrvN_Conv3D_Winograd_OutTransform(m, y);
          }
          for (int dz = 0; dz < std::min<int64_t>(2, g.out[0] - z0); ++dz)
            for (int dy = 0; dy < std::min<int64_t>(2, g.out[1] - y0); ++dy)
              for (int dx = 0; dx < std::min<int64_t>(2, g.out[2] - x0 - 2 * s); ++dx) {
                const Sum r = y[4 * dz + 2 * dy + dx];
                typename Math::Acc a;
                if constexpr (kFloat) {
                  a = c.math.Start(oc) + r;
                } else {
                  a = Ty::Plus(c.math.Start(oc), r >> 3);  // rounding toward minus infinity
                }
                c.out[oc * plane + ((z0 + dz) * g.out[1] + y0 + dy) * g.out_pitch + x0 + 2 * s +
                      dx] = c.math.Finish(a, oc);
              }
        }
  }
}

}  // namespace

uint64_t WinogradWorkBytes(const Conv3DGeometry& g, bool is_float) {
  const int64_t accumulators = SizeProduct({1024, Align4(g.cout)});
  const int64_t inputs = SizeProduct({is_float ? 1024 : 512, g.cin});
  return static_cast<uint64_t>(std::min(accumulators + inputs, kSizeCeiling));
}

void RunWinogradFloat(const Conv3DCall<FloatMath>& c) { RunWinograd(c); }
void RunWinogradByte(const Conv3DCall<ByteMath>& c) { RunWinograd(c); }

}  // namespace orvnn::volume
