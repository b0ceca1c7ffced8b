// The rectifier family: the float kernel, the 8-bit kernel and the fused activation step
// that other float operators run in place over their result.
#pragma once

#include <cstdint>

#include "orvnn/core/blob_format.h"
#include "orvnn/core/nn_status.h"

namespace orvnn {

enum class ReluVariant { kRectify, kClip6, kSlopes };

struct ReluPlanes {
  uint32_t width, height, channels;
};

// One batch: every channel's `plane` values (plane padding included), channel c at c * plane.
[[nodiscard]] Status mf_OrvN_Relu_Neon_FL(const float* in, float* out, const float* slopes,
                                          int32_t slope_count, ReluPlanes in_shape,
                                          ReluPlanes out_shape, int32_t plane, ReluVariant variant);

// The float path of a ReLU, ReLU6 or PReLU layer over channels first .. first + count - 1 of
// every batch item. Channels are rectified apart, so calls on disjoint channels may run at once
// and give what the layer's own run gives.
[[nodiscard]] Status mf_OrvN_ReluChannels_FL(NetArena* net, uint32_t layer, uint32_t first,
                                             uint32_t count);

// In place over one batch; mode 1 ReLU, 2 clip to [0, 6], 3 per-channel slopes.
[[nodiscard]] Status mf_OrvN_Neon_Relu_For_NonReluOp_FL(float* data, const float* slopes,
                                                        int32_t channels, int32_t height,
                                                        int32_t width, int32_t plane, int32_t mode);

// Argument record of the 8-bit kernel.
struct ReluQuantArgs {
  int32_t channels;
  int32_t rows;
  int32_t columns;
  int32_t row_pitch;     // bytes
  int32_t plane_stride;  // bytes
  const uint8_t* in;
  uint8_t* out;
  float in_scale;
  int32_t in_zero;
  float out_scale;
  int32_t out_zero;
  int32_t mode;  // 0 rectify, 2 per-channel slopes
  const int32_t* slopes = nullptr;
  int32_t shift = 0;
  int32_t positive_mul = 0;
};

inline constexpr int32_t kReluQuantRectify = 0;
inline constexpr int32_t kReluQuantSlopes = 2;

[[nodiscard]] Status mf_OrvN_Relu_Neon_Quant(const ReluQuantArgs& args);

}  // namespace orvnn
