// The deconvolution operator (class 132): every input value spreads over a window of the output,
// the full result is cropped by the pads, and output adjustments lengthen the kept window, where
// rows and columns past the full result hold the bias alone. The common shapes run on kernels
// that compute the kept window straight from the input. Float and 8-bit (the 8-bit sums
// subtract the input zero point). 0 done, 2 a layer or tensor mismatch, 101 an unsupported data
// type or dynamic weights.
#pragma once

#include <cstdint>

#include "orvnn/core/blob_format.h"
#include "orvnn/core/nn_status.h"

namespace orvnn {

struct DeConvOpEnv {
  uint32_t type_word;
  uint32_t workspace[3];  // the first holds the accumulation planes
  uint32_t workspace3, workspace3_size;
  uint32_t workspace4, workspace4_size;
  uint32_t reserved[4];
};
static_assert(sizeof(DeConvOpEnv) == 48);

[[nodiscard]] Status mf_OrvN_DeConv_forward(NetArena* net, uint32_t op_env, uint32_t layer);

// Workspace bytes of a layer at its current shapes: the accumulation planes of the plain paths,
// every output channel over the full result extended to the adjusted output window, and the
// dense copy of dynamic weights.
uint32_t DeConvOpWorkspace(const NetArena* net, uint32_t layer);

}  // namespace orvnn
