// The plain float convolution of one group: borders made by the routine itself, taps through a
// table of offsets, one rounded product and one addition per tap. Any kernel size, stride and
// dilation; it defines the float convolution's result.
#pragma once

#include <cstdint>

#include "orvnn/core/nn_status.h"

namespace orvnn {

struct ReferenceConvArgs {
  const float* in;
  int32_t in_c, in_h, in_w, in_plane;
  float* out;
  int32_t out_c, out_h, out_w, out_plane;
  const float* weights;  // [out][in][kh][kw]
  const float* bias;
  int32_t bias_flag;  // the bias is added when this is 1
  int32_t kh, kw, sh, sw, dh, dw;
  int32_t pad_top, pad_left, pad_bottom, pad_right;
  int32_t pad_type;  // 0 constant, 1 replicated
  float pad_value;
  int32_t* taps;  // kh * kw entries; null: taken from the heap
  float* padded;  // the padded copy; null: taken from the heap
};

// 0 done, 1 no heap block, 2 bad padding or an output size that does not match.
[[nodiscard]] Status mf_OrvN_Conv_C_FL(const ReferenceConvArgs& a);

// The plain full convolution: channel c's H x W plane times its H x W weights, each product
// rounded, summed row by row from 0, plus bias[c] (always added), to out[c]. 2 (and nothing
// written) when the kernel is not the size of the plane.
[[nodiscard]] Status mf_OrvN_FullConv_C_FL(const float* in, int32_t c, int32_t h, int32_t w,
                                           float* out, int32_t kh, int32_t kw, const float* weights,
                                           const float* bias);

// Output positions along one axis of n read values: (n - extent) / stride + 1, with a stride
// of 0 counting as a quotient of 0 (every position reads the first window).
int32_t ConvWindowCount(int32_t n, int32_t k, int32_t stride, int32_t dilation);

// Bytes of the padded copy that the routine needs (0 without padding).
uint32_t ReferencePaddedBytes(int32_t in_c, int32_t padded_h, int32_t padded_w);

}  // namespace orvnn
