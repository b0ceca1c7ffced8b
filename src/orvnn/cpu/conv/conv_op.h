// The convolution operator (class 109): every convolution layer that the cached operator does
// not take. 0 done, 2 a layer or tensor mismatch, 7 a missing data pointer, 101 an unsupported
// data type or dynamic weights of more than one channel.
#pragma once

#include <cstdint>

#include "orvnn/core/blob_format.h"
#include "orvnn/core/nn_status.h"

namespace orvnn {

struct ConvOpEnv {
  uint32_t type_word;
  uint32_t workspace;
  uint32_t multiplier_tensor;  // 8-bit per-channel quantisation: arena offsets of the tensors
  uint32_t shift_tensor;
  uint32_t workspace_size;
  uint32_t reserved[5];
};
static_assert(sizeof(ConvOpEnv) == 40);

[[nodiscard]] Status mf_OrvN_Conv_forward(NetArena* net, uint32_t op_env, uint32_t layer);

// Workspace bytes of a layer at its current shapes: the dense copy of dynamic weights, the tap
// table and the padded input copy of one group.
uint32_t ConvOpWorkspace(const NetArena* net, uint32_t layer);

}  // namespace orvnn
