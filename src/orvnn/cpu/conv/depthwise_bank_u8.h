// The 8-bit depthwise kernels of the general operator, one per kernel shape, stride and
// dilation. A kernel computes one channel's outputs whose windows lie wholly inside the input
// (the operator's plain loop takes the border outputs); every product is the input byte as it
// is times the weight less its zero point, summed exactly from the bias and requantised.
#pragma once

#include <cstdint>

#include "orvnn/cpu/conv/requantise.h"

namespace orvnn {

struct DepthwiseArgs_U8 {
  const uint8_t* in;  // the channel's input plane, unpadded
  int32_t in_pitch;
  uint8_t* out;  // the channel's output plane
  int32_t out_pitch;
  int32_t y0, y1, x0, x1;  // the output rows and columns to compute, [y0, y1) x [x0, x1)
  int32_t pad_top, pad_left;
  const uint8_t* weights;  // kh * kw bytes
  int32_t weight_zero;
  int32_t bias;
  Requantise rq;
};

using DepthwiseKernel_U8 = void (*)(const DepthwiseArgs_U8*);

// The kernel for this shape (both axes share stride and dilation), or null.
DepthwiseKernel_U8 FindDepthwiseKernel_U8(int32_t kh, int32_t kw, int32_t sh, int32_t sw,
                                          int32_t dh, int32_t dw);

}  // namespace orvnn
