// The depthwise 3x3 float kernels, stride 1 and 2. Output rows are computed from input rows
// copied with zero borders into row buffers in the cache, so that padding costs nothing per
// pixel, each padded row once per channel (a ring of buffers). The columns of whole four-lane
// vectors go in the widest vectors (every lane sums alone, so the width changes no result), the
// last columns one by one, each with the sum form its kernel's row of the sum-order table names;
// the activation is applied before the store.
//
// At stride 1 four output rows are computed together from the six rows they need, each row's
// loads serving every output row that uses it.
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
  template <class V>
  static V Mul(V a, V b) {
    return hn::Mul(a, b);
  }
  template <class V>
  static V Add(V a, V b) {
    return hn::Add(a, b);
  }
  template <class V>
  static V MulAdd(V a, V b, V c) {
    return hn::MulAdd(a, b, c);
  }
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

// Copies input row `iy` (zeros outside the plane) into a buffer whose borders are zero.
void FillRow(const ConvCacheArgs_FL& a, const float* plane, int32_t iy, float* row) {
  float* interior = row + a.i32PadLeft;
  if (iy >= 0 && iy < a.i32InH)
    std::memcpy(interior, plane + static_cast<size_t>(iy) * a.i32InW,
                sizeof(float) * static_cast<size_t>(a.i32InW));
  else
    std::fill(interior, interior + a.i32InW, 0.0f);
}

// Row buffers of the padded width rounded up to whole vectors, zeroed once for the call.
float* RowBuffers(const ConvCacheArgs_FL& a, int32_t count, int32_t* pitch) {
  const int32_t padded = a.i32InW + a.i32PadLeft + a.i32PadRight;
  *pitch = (padded + 3) / 4 * 4 + kRowSlack;
  auto* cache = static_cast<float*>(a.pCache);
  std::fill(cache, cache + count * *pitch, 0.0f);
  return cache;
}

// Code 1 is a plain rectifier here; code 2 clips at fClipMax.
ConvEpilogue EpilogueOf(const ConvCacheArgs_FL& a) {
  return {
      .bias = nullptr,
      .slope = a.pfSlope,
      .act_type = a.i32ActType,
      .clip_max = a.i32ActType == kConvActRelu ? INFINITY : a.fClipMax,
  };
}

struct Channel {
  const float* plane;
  float w[9];
  float bias;
  float* out;
};

Channel ChannelOf(const ConvCacheArgs_FL& a, int32_t c) {
  Channel ch;
  ch.plane = a.pfIn + static_cast<size_t>(c) * a.i32InPlane;
  std::memcpy(ch.w, a.pfWeight + 9 * static_cast<size_t>(c), sizeof(ch.w));
  ch.bias = a.i32BiasTerm != 0 && a.pfBias != nullptr ? a.pfBias[c] : 0.0f;
  ch.out = a.pfOut + static_cast<size_t>(c) * a.i32OutPlane;
  return ch;
}

// Stride 1: output rows j < N of a group from padded rows rows[j .. j + 2], columns x to x
// + lanes - 1. Input row i serves output row j as its kernel row i - j, so each output still
// takes its taps in the chain's order.
template <int N, class D>
HWY_INLINE void GroupVector(D d, const float* const (&rows)[N + 2], const hn::Vec<D> (&w)[9],
                            hn::Vec<D> bias, const ConvEpilogue& e, int32_t c, int32_t x,
                            float* const (&out)[N]) {
  static_assert(kDepthwiseStride1Order.vector_columns == DepthwiseSum::kChain);
  using V = hn::Vec<D>;
  V acc[N];
#pragma GCC unroll 4
  for (int j = 0; j < N; ++j) acc[j] = bias;
#pragma GCC unroll 6
  for (int i = 0; i < N + 2; ++i) {
    const V r[3] = {hn::LoadU(d, rows[i] + x), hn::LoadU(d, rows[i] + x + 1),
                    hn::LoadU(d, rows[i] + x + 2)};
#pragma GCC unroll 3
    for (int ky = 2; ky >= 0; --ky) {
      const int j = i - ky;
      if (j < 0 || j >= N) continue;
#pragma GCC unroll 3
      for (int kx = 0; kx < 3; ++kx) acc[j] = hn::MulAdd(r[kx], w[3 * ky + kx], acc[j]);
    }
  }
#pragma GCC unroll 4
  for (int j = 0; j < N; ++j) hn::StoreU(ApplyEpilogue(d, e, acc[j], c), d, out[j] + x);
}

template <class D>
struct Taps {
  hn::Vec<D> w[9], bias;
  Taps(D d, const Channel& ch) : bias(hn::Set(d, ch.bias)) {
    for (int t = 0; t < 9; ++t) w[t] = hn::Set(d, ch.w[t]);
  }
};

template <int N>
void Group(const float* const (&rows)[N + 2], const Channel& ch, const ConvEpilogue& e, int32_t c,
           int32_t width, float* const (&out)[N]) {
  const hn::ScalableTag<float> dw;
  const D4 d4;
  const int32_t vector_end = width / kLanes * kLanes;
  const Taps<hn::ScalableTag<float>> wide(dw, ch);
  const int32_t n = static_cast<int32_t>(hn::Lanes(dw));
  int32_t x = 0;
  for (; x + n <= vector_end; x += n) GroupVector<N>(dw, rows, wide.w, wide.bias, e, c, x, out);
  if (x < vector_end) {
    const Taps<D4> narrow(d4, ch);
    for (; x < vector_end; x += kLanes)
      GroupVector<N>(d4, rows, narrow.w, narrow.bias, e, c, x, out);
  }
  for (; x < width; ++x)
    for (int j = 0; j < N; ++j) {
      float r[3][3];
      for (int ky = 0; ky < 3; ++ky)
        for (int kx = 0; kx < 3; ++kx) r[ky][kx] = rows[j + ky][x + kx];
      out[j][x] = e.Apply(Sum<ScalarOps>(kDepthwiseStride1Order.last_columns, r, ch.w, ch.bias), c);
    }
}

// Padded row p of a channel lives in buffer p mod kRing; a group of four output rows refills
// the four buffers whose rows lie above it.
constexpr int32_t kRing = 6;

void RunStride1(const ConvCacheArgs_FL& a) {
  int32_t pitch = 0;
  float* cache = RowBuffers(a, kRing, &pitch);
  const auto buffer = [&](int32_t p) { return cache + (p % kRing) * pitch; };
  const ConvEpilogue epilogue = EpilogueOf(a);
  for (int32_t c = 0; c < a.i32OutC; ++c) {
    const Channel ch = ChannelOf(a, c);
    const auto out_row = [&](int32_t y) { return ch.out + static_cast<size_t>(y) * a.i32OutW; };
    const auto fill = [&](int32_t p) { FillRow(a, ch.plane, p - a.i32PadTop, buffer(p)); };
    fill(0);
    fill(1);
    int32_t y = 0;
    for (; y + 4 <= a.i32OutH; y += 4) {
      for (int32_t p = y + 2; p < y + 6; ++p) fill(p);
      const float* const rows[6] = {buffer(y),     buffer(y + 1), buffer(y + 2),
                                    buffer(y + 3), buffer(y + 4), buffer(y + 5)};
      float* const out[4] = {out_row(y), out_row(y + 1), out_row(y + 2), out_row(y + 3)};
      Group<4>(rows, ch, epilogue, c, a.i32OutW, out);
    }
    for (; y < a.i32OutH; ++y) {
      fill(y + 2);
      const float* const rows[3] = {buffer(y), buffer(y + 1), buffer(y + 2)};
      float* const out[1] = {out_row(y)};
      Group<1>(rows, ch, epilogue, c, a.i32OutW, out);
    }
  }
}

// Stride 2: output columns x to x + lanes - 1 of one row, from three row buffers whose columns
// the loads de-interleave.
template <class D>
HWY_INLINE void Stride2Vector(D d, const float* const (&rows)[3], const Taps<D>& taps,
                              const ConvEpilogue& e, int32_t c, int32_t x, float* out) {
  using V = hn::Vec<D>;
  V r[3][3];
  for (int ky = 0; ky < 3; ++ky) {
    const float* at = rows[ky] + 2 * x;
    V unused;
    hn::LoadInterleaved2(d, at, r[ky][0], r[ky][1]);
    hn::LoadInterleaved2(d, at + 2, r[ky][2], unused);
  }
  const V sum = Sum<VectorOps>(kDepthwiseStride2Order.vector_columns, r, taps.w, taps.bias);
  hn::StoreU(ApplyEpilogue(d, e, sum, c), d, out + x);
}

void RowStride2(const float* const (&rows)[3], const Channel& ch, const ConvEpilogue& e, int32_t c,
                int32_t width, float* out) {
  const hn::ScalableTag<float> dw;
  const D4 d4;
  const int32_t vector_end = width / kLanes * kLanes;
  const int32_t n = static_cast<int32_t>(hn::Lanes(dw));
  int32_t x = 0;
  if (x + n <= vector_end) {
    const Taps<hn::ScalableTag<float>> wide(dw, ch);
    for (; x + n <= vector_end; x += n) Stride2Vector(dw, rows, wide, e, c, x, out);
  }
  if (x < vector_end) {
    const Taps<D4> narrow(d4, ch);
    for (; x < vector_end; x += kLanes) Stride2Vector(d4, rows, narrow, e, c, x, out);
  }
  for (; x < width; ++x) {
    float r[3][3];
    for (int ky = 0; ky < 3; ++ky)
      for (int kx = 0; kx < 3; ++kx) r[ky][kx] = rows[ky][2 * x + kx];
    out[x] = e.Apply(Sum<ScalarOps>(kDepthwiseStride2Order.last_columns, r, ch.w, ch.bias), c);
  }
}

// Padded row p of a channel lives in buffer p mod 3; consecutive output rows share one.
void RunStride2(const ConvCacheArgs_FL& a) {
  int32_t pitch = 0;
  float* cache = RowBuffers(a, 3, &pitch);
  const ConvEpilogue epilogue = EpilogueOf(a);
  for (int32_t c = 0; c < a.i32OutC; ++c) {
    const Channel ch = ChannelOf(a, c);
    int32_t filled = -1;  // the last padded row in the ring
    for (int32_t y = 0; y < a.i32OutH; ++y) {
      for (int32_t p = std::max(filled + 1, 2 * y); p <= 2 * y + 2; ++p)
        FillRow(a, ch.plane, p - a.i32PadTop, cache + (p % 3) * pitch);
      filled = 2 * y + 2;
      const float* const rows[3] = {cache + (2 * y % 3) * pitch, cache + ((2 * y + 1) % 3) * pitch,
                                    cache + ((2 * y + 2) % 3) * pitch};
      RowStride2(rows, ch, epilogue, c, a.i32OutW, ch.out + static_cast<size_t>(y) * a.i32OutW);
    }
  }
}

bool Empty(const ConvCacheArgs_FL& a) { return a.i32OutC < 1 || a.i32OutH < 1 || a.i32OutW < 1; }

}  // namespace

void mf_OrvN_ConvCache_DW3x3S1_Neon_FL(ConvCacheArgs_FL* a) {
  if (!Empty(*a)) RunStride1(*a);
}

void mf_OrvN_ConvCache_DW3x3S2_Neon_FL(ConvCacheArgs_FL* a) {
  if (!Empty(*a)) RunStride2(*a);
}

}  // namespace orvnn
