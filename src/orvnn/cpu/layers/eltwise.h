// The element-wise operator: product, sum or maximum of a layer's inputs, position by
// position, in float (with 1x1 and channel broadcasts, per-channel vectors and the fused
// activation) and in 8-bit (integer multipliers, a rounding shift).
#pragma once

#include <cstdint>

#include "orvnn/core/blob_format.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/core/nn_status.h"

namespace orvnn {

// The kernel descriptor holds this many inputs.
inline constexpr uint32_t kEltwiseMaxInputs = 20;
// Models from this format number on keep the 8-bit accumulator in the operator's workspace;
// older ones take it from the heap for each run.
inline constexpr uint32_t kEltwiseWorkspaceFormat = 45;
// Models after this format number accumulate three or more 8-bit inputs in 64-bit integers;
// this one and older ones in single-precision floats.
inline constexpr uint32_t kEltwiseFloatFormLastFormat = 282;

// The float path over the output tensor.
[[nodiscard]] Status mf_OrvN_EltwiseCommon_Neon_FL(NetArena* net, uint32_t layer);
// The float path over output channels first .. first + count - 1 of every batch item, the
// fused activation included. Each value depends only on its own channel's inputs, so calls on
// disjoint channels may run at once and give what the whole layer's run gives.
[[nodiscard]] Status mf_OrvN_EltwiseChannels_FL(NetArena* net, uint32_t layer, uint32_t first,
                                                uint32_t count);
// The 8-bit path.
[[nodiscard]] Status mf_OrvN_Eltwise_Neon_Qua(NetArena* net, uint32_t layer, uint32_t op_env);

// Bytes of the 8-bit accumulator (16-byte alignment slack included) at the current shapes; 0
// when the layer needs none. The model writer plans this workspace.
uint32_t EltwiseWorkspaceBytes(const NetArena* net, uint32_t layer);

}  // namespace orvnn
