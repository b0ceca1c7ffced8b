// The depthwise 3x3 float kernels, stride 1 and 2. Each output row is computed from three
// input rows copied with zero borders into row buffers in the cache, so that padding costs
// nothing per pixel; four columns at a time in vectors, the last columns one by one, each with
// the sum form its kernel's row of the sum-order table names.
#include <hwy/highway.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "orvnn/cpu/conv/activation_fl.h"
#include "orvnn/cpu/conv/conv_args.h"
#include "orvnn/cpu/conv/sum_order.h"

namespace orvnn {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using D4 = hn::CappedTag<float, 4>;
using V4 = hn::Vec<D4>;

// Row buffers reach this many floats past the padded width: the vector loads of the last
// columns of a stride-2 row.
constexpr int32_t kRowSlack = 8;
constexpr int32_t kLanes = 4;

struct ScalarOps {
  static float Mul(float a, float b) { return a * b; }
  static float Add(float a, float b) { return a + b; }
  static float MulAdd(float a, float b, float c) { return std::fma(a, b, c); }
};

struct VectorOps {
  static V4 Mul(V4 a, V4 b) { return hn::Mul(a, b); }
  static V4 Add(V4 a, V4 b) { return hn::Add(a, b); }
  static V4 MulAdd(V4 a, V4 b, V4 c) { return hn::MulAdd(a, b, c); }
};

// One output (or four, as vectors) from the window values r[ky][kx] and the taps w.
template <class Ops, class T>
T Sum(DepthwiseSum form, const T (&r)[3][3], const T (&w)[9], T bias) {
  switch (form) {
    case DepthwiseSum::kChain: {
      T o = bias;
      for (int t = 0; t < 9; ++t) o = Ops::MulAdd(r[t / 3][t % 3], w[t], o);
      return o;
    }
    case DepthwiseSum::kColumnPartials: {
      T p[3];
      for (int kx = 0; kx < 3; ++kx)
        p[kx] = Ops::MulAdd(r[2][kx], w[6 + kx],
                            Ops::MulAdd(r[1][kx], w[3 + kx], Ops::Mul(r[0][kx], w[kx])));
      return Ops::Add(Ops::Add(p[0], p[1]), Ops::Add(p[2], bias));
    }
    case DepthwiseSum::kEvenOdd: {
      T a = Ops::MulAdd(r[0][0], w[0], bias);
      T b = Ops::MulAdd(r[0][2], w[2], Ops::Mul(r[0][1], w[1]));
      for (int ky = 1; ky < 3; ++ky) {
        a = Ops::MulAdd(r[ky][0], w[3 * ky], a);
        b = Ops::MulAdd(r[ky][1], w[3 * ky + 1], b);
        b = Ops::MulAdd(r[ky][2], w[3 * ky + 2], b);
      }
      return Ops::Add(a, b);
    }
    case DepthwiseSum::kRowPartials: {
      T p[3];
      for (int kx = 0; kx < 3; ++kx)
        p[kx] = Ops::Add(Ops::Add(Ops::Mul(r[0][kx], w[kx]), Ops::Mul(r[1][kx], w[3 + kx])),
                         Ops::Mul(r[2][kx], w[6 + kx]));
      return Ops::Add(bias, Ops::Add(Ops::Add(p[0], p[1]), p[2]));
    }
  }
  return bias;
}

struct DepthwiseKernel {
  int32_t stride;
  DepthwiseOrder order;
};

constexpr DepthwiseKernel kStride1 = {1, kDepthwiseStride1Order};
constexpr DepthwiseKernel kStride2 = {2, kDepthwiseStride2Order};

// Copies input row `iy` (zeros outside the plane) into a buffer whose borders are zero.
void FillRow(const ConvCacheArgs_FL& a, const float* plane, int32_t iy, float* row) {
  float* interior = row + a.i32PadLeft;
  if (iy >= 0 && iy < a.i32InH)
    std::memcpy(interior, plane + static_cast<size_t>(iy) * a.i32InW,
                sizeof(float) * static_cast<size_t>(a.i32InW));
  else
    std::fill(interior, interior + a.i32InW, 0.0f);
}

template <int S>
void Row(const DepthwiseKernel& k, const ConvCacheArgs_FL& a, float* const rows[3],
         const float (&w)[9], float bias, float* out) {
  const D4 d;
  V4 wv[9];
  for (int t = 0; t < 9; ++t) wv[t] = hn::Set(d, w[t]);
  const V4 bv = hn::Set(d, bias);
  const int32_t vector_end = a.i32OutW / kLanes * kLanes;
  for (int32_t x = 0; x < vector_end; x += kLanes) {
    V4 r[3][3];
    for (int ky = 0; ky < 3; ++ky) {
      const float* at = rows[ky] + S * x;
      if constexpr (S == 1) {
        for (int kx = 0; kx < 3; ++kx) r[ky][kx] = hn::LoadU(d, at + kx);
      } else {
        V4 unused;
        hn::LoadInterleaved2(d, at, r[ky][0], r[ky][1]);
        hn::LoadInterleaved2(d, at + 2, r[ky][2], unused);
      }
    }
    hn::StoreU(Sum<VectorOps>(k.order.vector_columns, r, wv, bv), d, out + x);
  }
  for (int32_t x = vector_end; x < a.i32OutW; ++x) {
    float r[3][3];
    for (int ky = 0; ky < 3; ++ky)
      for (int kx = 0; kx < 3; ++kx) r[ky][kx] = rows[ky][S * x + kx];
    out[x] = Sum<ScalarOps>(k.order.last_columns, r, w, bias);
  }
}

template <int S>
void Run(const DepthwiseKernel& k, ConvCacheArgs_FL* args) {
  const ConvCacheArgs_FL& a = *args;
  if (a.i32OutC < 1 || a.i32OutH < 1 || a.i32OutW < 1) return;
  const int32_t padded = a.i32InW + a.i32PadLeft + a.i32PadRight;
  const int32_t pitch = (padded + 3) / 4 * 4 + kRowSlack;
  auto* cache = static_cast<float*>(a.pCache);
  std::fill(cache, cache + 3 * pitch, 0.0f);
  float* const rows[3] = {cache, cache + pitch, cache + 2 * pitch};
  // Code 1 is a plain rectifier here; code 2 clips at fClipMax.
  const ConvEpilogue epilogue = {
      .bias = nullptr,
      .slope = a.pfSlope,
      .act_type = a.i32ActType,
      .clip_max = a.i32ActType == 1 ? INFINITY : a.fClipMax,
  };
  for (int32_t c = 0; c < a.i32OutC; ++c) {
    const float* plane = a.pfIn + static_cast<size_t>(c) * a.i32InPlane;
    float w[9];
    std::memcpy(w, a.pfWeight + 9 * static_cast<size_t>(c), sizeof(w));
    const float bias = a.i32BiasTerm != 0 && a.pfBias != nullptr ? a.pfBias[c] : 0.0f;
    float* out_plane = a.pfOut + static_cast<size_t>(c) * a.i32OutPlane;
    for (int32_t y = 0; y < a.i32OutH; ++y) {
      for (int ky = 0; ky < 3; ++ky) FillRow(a, plane, S * y + ky - a.i32PadTop, rows[ky]);
      float* out = out_plane + static_cast<size_t>(y) * a.i32OutW;
      Row<S>(k, a, rows, w, bias, out);
      for (int32_t x = 0; x < a.i32OutW; ++x) out[x] = epilogue.Apply(out[x], c);
    }
  }
}

}  // namespace

void mf_OrvN_ConvCache_DW3x3S1_Neon_FL(ConvCacheArgs_FL* a) { Run<1>(kStride1, a); }
void mf_OrvN_ConvCache_DW3x3S2_Neon_FL(ConvCacheArgs_FL* a) { Run<2>(kStride2, a); }

}  // namespace orvnn
