// The direct 8-bit kernels: 1x1, 3x3 stride 1 and 3x3 stride 2 over weights stored in groups of
// four output channels. Sums of 8-bit products are exact in any order, so one template covers
// the three: a register tile holds the four channels of a group (the lanes) at a run of output
// pixels. Each product is (weight - weight zero point) times the input byte as it is; the
// input zero point is the bias's business.
#include <hwy/highway.h>

#include <cstddef>

#include "orvnn/cpu/conv/conv_args.h"
#include "orvnn/cpu/conv/requantise.h"
#include "orvnn/cpu/conv/weights_layout.h"

namespace orvnn {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using D4 = hn::CappedTag<int32_t, 4>;
using V4 = hn::Vec<D4>;
using D4u8 = hn::Rebind<uint8_t, D4>;

constexpr int kWideTile = 8;
constexpr int kNarrowTile = 4;

struct DirectCall {
  const uint8_t* in;
  ptrdiff_t in_pitch, in_plane;
  int32_t cin;
  uint8_t* out;
  ptrdiff_t out_pitch, out_plane;
  int32_t oh, ow, cout;
  const uint8_t* weights;
  GroupedWeights layout;
  const int32_t* bias;  // null: 0
  int32_t weight_zero;
  Requantise requantise;

  int32_t Bias(int32_t oc) const { return bias != nullptr ? bias[oc] : 0; }
};

template <int K, int S, int N>
void GroupRun(const DirectCall& c, int32_t y, int32_t x0) {
  const D4 d;
  const D4u8 d8;
  const V4 zero = hn::Set(d, c.weight_zero);
  const uint8_t* in_at = c.in + (y * S) * c.in_pitch + x0 * S;
  for (int32_t g = 0; g < c.layout.groups; ++g) {
    const int32_t oc0 = 4 * g;
    const int32_t lanes = c.cout - oc0 < 4 ? c.cout - oc0 : 4;
    int32_t bias[4] = {0, 0, 0, 0};
    for (int32_t j = 0; j < lanes; ++j) bias[j] = c.Bias(oc0 + j);
    V4 acc[N];
    for (int i = 0; i < N; ++i) acc[i] = hn::LoadU(d, bias);
    const uint8_t* w = c.weights + c.layout.GroupStart(g);
    for (int32_t ic = 0; ic < c.cin; ++ic) {
      const uint8_t* src = in_at + ic * c.in_plane;
      const uint8_t* wc = w + ic * (4 * K * K);
#pragma GCC unroll 9
      for (int t = 0; t < K * K; ++t) {
        const V4 wv = hn::Sub(hn::PromoteTo(d, hn::LoadU(d8, wc + 4 * t)), zero);
        const uint8_t* s = src + (t / K) * c.in_pitch + t % K;
        for (int i = 0; i < N; ++i) acc[i] = hn::Add(acc[i], hn::Mul(wv, hn::Set(d, s[i * S])));
      }
    }
    int32_t sums[4 * N];
    for (int i = 0; i < N; ++i) hn::StoreU(acc[i], d, sums + 4 * i);
    for (int32_t j = 0; j < lanes; ++j) {
      uint8_t* out = c.out + (oc0 + j) * c.out_plane + y * c.out_pitch + x0;
      for (int i = 0; i < N; ++i) out[i] = c.requantise(sums[4 * i + j]);
    }
  }
}

template <int K, int S>
void SingleRuns(const DirectCall& c) {
  for (int32_t k = 0; k < c.layout.singles; ++k) {
    const int32_t oc = c.layout.groups * 4 + k;
    const uint8_t* w = c.weights + c.layout.SingleStart(k, c.cin);
    for (int32_t y = 0; y < c.oh; ++y)
      for (int32_t x = 0; x < c.ow; ++x) {
        uint32_t acc = static_cast<uint32_t>(c.Bias(oc));  // wraps like the vector lanes
        const uint8_t* at = c.in + (y * S) * c.in_pitch + x * S;
        for (int32_t ic = 0; ic < c.cin; ++ic)
          for (int t = 0; t < K * K; ++t)
            acc += static_cast<uint32_t>((w[ic * K * K + t] - c.weight_zero) *
                                         at[ic * c.in_plane + (t / K) * c.in_pitch + t % K]);
        c.out[oc * c.out_plane + y * c.out_pitch + x] = c.requantise(static_cast<int32_t>(acc));
      }
  }
}

template <int K, int S>
void RunDirect(const DirectCall& c) {
  for (int32_t y = 0; y < c.oh; ++y) {
    int32_t x = 0;
    for (; x + kWideTile <= c.ow; x += kWideTile) GroupRun<K, S, kWideTile>(c, y, x);
    for (; x + kNarrowTile <= c.ow; x += kNarrowTile) GroupRun<K, S, kNarrowTile>(c, y, x);
    for (; x < c.ow; ++x) GroupRun<K, S, 1>(c, y, x);
  }
  SingleRuns<K, S>(c);
}

template <int K, int S>
void RunKernel(ConvCacheArgs_U8* a) {
  mf_OrvN_ConvCache_PadInput_U8(a);
  if (a->i32InC < 1 || a->i32OutC < 1 || a->i32OutH < 1 || a->i32OutW < 1) return;
  const DirectCall c = {
      .in = a->pu8In,
      .in_pitch = a->i32InPitch,
      .in_plane = a->i32InPlane,
      .cin = a->i32InC,
      .out = a->pu8Out,
      .out_pitch = a->i32OutPitch,
      .out_plane = a->i32OutPlane,
      .oh = a->i32OutH,
      .ow = a->i32OutW,
      .cout = a->i32OutC,
      .weights = a->pu8Weight,
      .layout = K == 1 ? PointwiseWeights(a->i32InC, a->i32OutC)
                       : Direct3x3Weights(a->i32InC, a->i32OutC),
      .bias = a->i32BiasTerm != 0 ? a->pi32Bias : nullptr,
      .weight_zero = a->u8WeightZero,
      .requantise = {a->i32QuantMul, a->i32QuantShift, a->u8OutZero},
  };
  RunDirect<K, S>(c);
}

}  // namespace

void mf_OrvN_ConvCache_1x1_Neon_U8(ConvCacheArgs_U8* a) { RunKernel<1, 1>(a); }
void mf_OrvN_ConvCache_3x3S1_L36_Neon_U8(ConvCacheArgs_U8* a) { RunKernel<3, 1>(a); }
void mf_OrvN_ConvCache_3x3S2_Neon_U8(ConvCacheArgs_U8* a) { RunKernel<3, 2>(a); }

}  // namespace orvnn
