// The deconvolution operator (class 132): every input value spreads over a window of the output,
// the full result is cropped by the pads, and output adjustments lengthen the kept window, where
// rows and columns past the full result hold the bias alone. The common shapes run on kernels
// (the float ones write the full result, which the border removal crops; the 8-bit ones the
// kept window straight from the input), the others on the plain routines.
// Float and 8-bit (the 8-bit sums subtract the input zero point). 0 done, 1 no scratch, 2 a
// layer or tensor mismatch, 101 an unsupported data type or dynamic weights.
#pragma once

#include <cstdint>

#include "orvnn/core/blob_format.h"
#include "orvnn/core/nn_status.h"

namespace orvnn {

// Five workspaces in the network's work memory (offsets rebased by Init): ws0 the dense copy of
// dynamic weights; ws1 unused; ws2 the float plain path's tap table and full result; ws3 and ws4,
// with the bytes they hold, the 8-bit plain path's tap table and accumulators.
struct DeConv_OpEnv {
  uint32_t type_word;
  uint32_t ws0, ws1, ws2;
  uint32_t ws3, ws3_size;
  uint32_t ws4, ws4_size;
  uint32_t reserved[4];
};
static_assert(sizeof(DeConv_OpEnv) == 48);

void mf_OrvN_DeConv_OpEnv_Construct(NetArena* net, void* record);
// Adds the network's pool base to the five workspace offsets (not to the sizes).
Status mf_OrvN_DeConv_OpEnv_Init(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t mem_env);
Status mf_OrvN_DeConv_OpEnv_Prepare(NetArena* net, uint32_t op_env, uint32_t layer);
[[nodiscard]] Status mf_OrvN_DeConv_forward(NetArena* net, uint32_t op_env, uint32_t layer);

// Workspace bytes of a layer at its current shapes, all five workspaces one after the other.
uint32_t DeConvOpWorkspace(const NetArena* net, uint32_t layer);

// Places the workspaces of a layer in the region of DeConvOpWorkspace bytes at `offset`.
void DeConvRecordWorkspaces(NetArena* net, uint32_t layer, uint32_t op_env, uint32_t offset);

}  // namespace orvnn
