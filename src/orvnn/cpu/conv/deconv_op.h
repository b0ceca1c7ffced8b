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
#include "orvnn/cpu/conv/deconv_bank.h"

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

// The operator's float kernel call for a layer of one batch item, one group, its weights its
// own and no pads (the kernel writes the output itself), on a kernel without an extended input
// (stride above 1), with the layer's fused activation. Each output channel's sums lie within
// the channel, so output channels run apart give the same values when every slice starts at a
// multiple of kDeConvChannelQuantum (a multiple of the kernels' blocks of output channels). False
// where the operator would take another path.
inline constexpr int32_t kDeConvChannelQuantum = 4;
struct DeConvFloatCall {
  DeconvKernel_FL kernel = nullptr;
  DeConvKernelArgs_FL args{};
  const float* slopes = nullptr;  // the activation's, one a channel, with act_type 3
  int32_t act_type = 0;
  int32_t taps = 0;  // of a kernel plane
  // The kernel in steps of input rows, where it has them (DeConvRowKernelsOf) and the output
  // has no rows past the full result; null otherwise.
  const DeConvRowKernels_FL* rows = nullptr;
  int32_t stride = 0;  // output rows an input row reaches, with `rows`
};
[[nodiscard]] bool PlanDeConvFloatCall(NetArena* net, uint32_t layer, DeConvFloatCall* call);

// Output channels first .. first + count - 1 of a planned call: the kernel, then the activation.
[[nodiscard]] Status RunDeConvChannels(const DeConvFloatCall& call, int32_t first, int32_t count);

// A planned call with `rows`, every output channel: RunDeConvPreset, then RunDeConvRows for
// ranges of input rows first .. first + count - 1 that cover the input, in any order or at once,
// give what the call gives.
[[nodiscard]] Status RunDeConvPreset(const DeConvFloatCall& call);
[[nodiscard]] Status RunDeConvRows(const DeConvFloatCall& call, int32_t first, int32_t count);

}  // namespace orvnn
