// The direct float kernels: 1x1, 3x3 stride 1 and 3x3 stride 2 over weights stored in groups of
// four output channels. One template computes them all: a register tile holds the four
// channels of a group (the lanes) at a run of output pixels, and every sum runs from the bias
// through input channels and taps in the order of the sum-order table.
#include <hwy/highway.h>

#include <cmath>
#include <cstddef>

#include "orvnn/cpu/conv/activation_fl.h"
#include "orvnn/cpu/conv/conv_args.h"
#include "orvnn/cpu/conv/sum_order.h"
#include "orvnn/cpu/conv/weights_layout.h"

namespace orvnn {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
// Four lanes: a group of output channels.
using D4 = hn::CappedTag<float, 4>;
using V4 = hn::Vec<D4>;

// Output pixels of the widest register tile: as many sums as leave room for a weight vector
// and an input value in the register file.
#if HWY_ARCH_ARM_A64
constexpr int kWideTile = 24;
#else
constexpr int kWideTile = 12;
#endif
constexpr int kNarrowTile = 4;

// Outputs of the one-channel runs that use another tap order than row-major: in the rows
// past the last whole band of `band_rows`, the pixels from `first` to `run` - 1 of every whole
// run of `run` pixels.
struct SingleOrderRule {
  int32_t band_rows = 0;  // 0: row-major everywhere
  int32_t run = 0;
  int32_t first = 0;
  TapOrderId order = TapOrderId::kRowMajor;
};

struct DirectKernel {
  int32_t size;    // 1 (computed over the whole plane as one run, alignment gap included) or 3
  int32_t stride;  // 1 or 2
  GroupedWeights (*layout)(int32_t cin, int32_t cout);
  SingleOrderRule single_rule;
};

constexpr DirectKernel kPointwise = {1, 1, &PointwiseWeights, {}};
constexpr DirectKernel kDirect3x3S1 = {
    3, 1, &Direct3x3Weights, {4, 22, 20, TapOrderId::kRightBeforeCentre}};
constexpr DirectKernel kDirect3x3S2 = {3, 2, &Direct3x3Weights, {}};

struct DirectCall {
  const float* in;
  ptrdiff_t in_pitch, in_plane;
  int32_t cin;
  float* out;
  ptrdiff_t out_pitch, out_plane;
  int32_t oh, ow, cout;
  const float* weights;
  GroupedWeights layout;
  ConvEpilogue epilogue;
};

// Sums of one group at `N` output pixels, stored lane-interleaved into `sums`.
template <int K, int S, int N>
HWY_INLINE void GroupTile(const DirectCall& c, const float* in_at, const float* w, V4 bias,
                          float* sums) {
  const D4 d;
  V4 acc[N];
  for (int i = 0; i < N; ++i) acc[i] = bias;
  for (int32_t ic = 0; ic < c.cin; ++ic) {
    const float* src = in_at + ic * c.in_plane;
    const float* wc = w + ic * (4 * K * K);
    for (int ky = 0; ky < K; ++ky) {
      for (int kx = 0; kx < K; ++kx) {
        const V4 wv = hn::LoadU(d, wc + 4 * (ky * K + kx));
        const float* s = src + ky * c.in_pitch + kx;
        for (int i = 0; i < N; ++i) acc[i] = hn::MulAdd(wv, hn::Set(d, s[i * S]), acc[i]);
      }
    }
  }
  // Layout 35 pads an odd channel count with a channel of zeros, which the sum takes too.
  if (c.layout.group_cin > c.cin) {
    const V4 wv = hn::LoadU(d, w + c.cin * 4);
    for (int i = 0; i < N; ++i) acc[i] = hn::MulAdd(wv, hn::Zero(d), acc[i]);
  }
  for (int i = 0; i < N; ++i) hn::StoreU(acc[i], d, sums + 4 * i);
}

template <int K, int S, int N>
void GroupRun(const DirectCall& c, int32_t y, int32_t x0) {
  const D4 d;
  float sums[4 * N];
  const float* in_at = c.in + (y * S) * c.in_pitch + x0 * S;
  for (int32_t g = 0; g < c.layout.groups; ++g) {
    const int32_t oc0 = 4 * g;
    const int32_t lanes = c.cout - oc0 < 4 ? c.cout - oc0 : 4;
    float bias[4] = {0, 0, 0, 0};
    for (int32_t j = 0; j < lanes; ++j) bias[j] = c.epilogue.Bias(oc0 + j);
    GroupTile<K, S, N>(c, in_at, c.weights + c.layout.GroupStart(g), hn::LoadU(d, bias), sums);
    for (int32_t j = 0; j < lanes; ++j) {
      float* out = c.out + (oc0 + j) * c.out_plane + y * c.out_pitch + x0;
      for (int i = 0; i < N; ++i) out[i] = c.epilogue.Apply(sums[4 * i + j], oc0 + j);
    }
  }
}

// One output of a channel stored alone, its taps in `order`.
template <int K, int S>
float SingleOutput(const DirectCall& c, const float* w, int32_t oc, int32_t y, int32_t x,
                   const TapOrder& order) {
  float acc = c.epilogue.Bias(oc);
  const float* at = c.in + (y * S) * c.in_pitch + x * S;
  for (int32_t ic = 0; ic < c.cin; ++ic) {
    const float* src = at + ic * c.in_plane;
    const float* wc = w + ic * (K * K);
    for (int t = 0; t < K * K; ++t) {
      const int tap = K == 1 ? 0 : order.taps[t];
      acc = std::fma(wc[tap], src[(tap / K) * c.in_pitch + tap % K], acc);
    }
  }
  return c.epilogue.Apply(acc, oc);
}

template <int K, int S>
void SingleRuns(const DirectCall& c, const SingleOrderRule& rule) {
  const int32_t band_end = rule.band_rows > 0 ? c.oh - c.oh % rule.band_rows : c.oh;
  const int32_t run_end = rule.run > 0 ? c.ow - c.ow % rule.run : 0;
  for (int32_t k = 0; k < c.layout.singles; ++k) {
    const int32_t oc = c.layout.groups * 4 + k;
    const float* w = c.weights + c.layout.SingleStart(k, c.cin);
    for (int32_t y = 0; y < c.oh; ++y) {
      float* out = c.out + oc * c.out_plane + y * c.out_pitch;
      for (int32_t x = 0; x < c.ow; ++x) {
        const bool other = y >= band_end && x < run_end && x % rule.run >= rule.first;
        out[x] =
            SingleOutput<K, S>(c, w, oc, y, x, OrderOf(other ? rule.order : TapOrderId::kRowMajor));
      }
    }
  }
}

template <int K, int S>
void RunDirect(const DirectCall& c, const SingleOrderRule& rule) {
  for (int32_t y = 0; y < c.oh; ++y) {
    int32_t x = 0;
    for (; x + kWideTile <= c.ow; x += kWideTile) GroupRun<K, S, kWideTile>(c, y, x);
    for (; x + kNarrowTile <= c.ow; x += kNarrowTile) GroupRun<K, S, kNarrowTile>(c, y, x);
    for (; x < c.ow; ++x) GroupRun<K, S, 1>(c, y, x);
  }
  SingleRuns<K, S>(c, rule);
}

void RunKernel(const DirectKernel& k, ConvCacheArgs_FL* a) {
  mf_OrvN_ConvCache_PadInput_FL(a);
  if (a->i32InC < 1 || a->i32OutC < 1 || a->i32OutH < 1 || a->i32OutW < 1) return;
  const ConvEpilogue epilogue = {
      .bias = a->i32BiasTerm != 0 ? a->pfBias : nullptr,
      .slope = a->i32ActType >= 3 ? a->pfSlope : nullptr,
      .act_type = a->i32ActType,
      .clip_max = a->fClipMax,
  };
  DirectCall c = {
      .in = a->pfIn,
      .in_pitch = a->i32InW,
      .in_plane = a->i32InPlane,
      .cin = a->i32InC,
      .out = a->pfOut,
      .out_pitch = a->i32OutW,
      .out_plane = a->i32OutPlane,
      .oh = a->i32OutH,
      .ow = a->i32OutW,
      .cout = a->i32OutC,
      .weights = a->pfWeight,
      .layout = k.layout(a->i32InC, a->i32OutC),
      .epilogue = epilogue,
  };
  if (k.size == 1) {
    // Output pixel p from input pixel p over the whole plane.
    c.oh = 1;
    c.ow = a->i32OutPlane;
    RunDirect<1, 1>(c, k.single_rule);
  } else if (k.stride == 1) {
    RunDirect<3, 1>(c, k.single_rule);
  } else {
    RunDirect<3, 2>(c, k.single_rule);
  }
}

}  // namespace

void mf_OrvN_ConvCache_1x1_Neon_FL(ConvCacheArgs_FL* a) { RunKernel(kPointwise, a); }
void mf_OrvN_ConvCache_3x3S1_L36_Neon_FL(ConvCacheArgs_FL* a) { RunKernel(kDirect3x3S1, a); }
void mf_OrvN_ConvCache_3x3S2_Neon_FL(ConvCacheArgs_FL* a) { RunKernel(kDirect3x3S2, a); }

}  // namespace orvnn
