// The fused activation of the float convolution kernels, applied to a finished sum.
#pragma once

#include <hwy/highway.h>

#include <cstdint>

#include "orvnn/cpu/conv/conv_args.h"

namespace orvnn {

struct ConvEpilogue {
  const float* bias;   // null: every bias is 0
  const float* slope;  // null: every slope is 0
  int32_t act_type;    // kConvActRelu and kConvActRelu6 clip to [0, clip_max]
  float clip_max;

  float Bias(int32_t oc) const { return bias != nullptr ? bias[oc] : 0.0f; }
  float Slope(int32_t oc) const { return slope != nullptr ? slope[oc] : 0.0f; }

  // Maximum and minimum keep a NaN sum a NaN; max(-0, +0) is +0.
  float Apply(float v, int32_t oc) const {
    if (act_type <= 0 || v != v) return v;
    if (act_type <= 2) {
      v = v > 0.0f ? v : 0.0f;
      return v < clip_max ? v : clip_max;
    }
    return v <= 0.0f ? v * Slope(oc) : v;
  }
};

// The epilogue of a cached convolution's record: its bias when the record has one, its slopes
// for PReLU.
inline ConvEpilogue EpilogueOfRecord(const ConvCacheArgs_FL& a) {
  return {.bias = a.i32BiasTerm != 0 ? a.pfBias : nullptr,
          .slope = a.i32ActType == kConvActPRelu ? a.pfSlope : nullptr,
          .act_type = a.i32ActType,
          .clip_max = a.fClipMax};
}

// Apply for a vector of sums of one channel, lane by lane the same. The clip is a maximum and a
// minimum, which for a number agree on every target (x86 gives the second operand where the
// first is not greater, so max(-0, +0) is +0 as on arm64); only a NaN differs, and it is put back.
template <class D>
HWY_INLINE hwy::HWY_NAMESPACE::Vec<D> ApplyEpilogue(D d, const ConvEpilogue& e,
                                                    hwy::HWY_NAMESPACE::Vec<D> v, int32_t oc) {
  namespace hn = hwy::HWY_NAMESPACE;
  if (e.act_type <= 0) return v;
  const hn::Vec<D> zero = hn::Zero(d);
  if (e.act_type <= 2) {
    const hn::Vec<D> r = hn::Min(hn::Max(v, zero), hn::Set(d, e.clip_max));
    return hn::IfThenElse(hn::IsNaN(v), v, r);
  }
  return hn::IfThenElse(v <= zero, hn::Mul(v, hn::Set(d, e.Slope(oc))), v);
}

}  // namespace orvnn
