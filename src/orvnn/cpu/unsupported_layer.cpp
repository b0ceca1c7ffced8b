// The placeholder operator of LayerOp64: its code decides between success without effect,
// a report, and a refusal.
#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_env.h"
#include "orvnn/cpu/op_log.h"

namespace orvnn {
namespace {

// Runs no computation: the forward function reads the code from the layer's record and returns
// success, success with a printed line, or a refusal, without touching the layer's tensors.
constexpr uint32_t kRecordSize = 40;
constexpr uint32_t kReportedCode = 4;
constexpr uint32_t kLastCode = 5;

}  // namespace

Status mf_OrvN_UnsupportedLayer_forward(NetArena* net, uint32_t, uint32_t layer) {
  const uint32_t code = At<LayerOp64>(net, layer)->code;
  if (code == kReportedCode) {
    OpReport("mf_OrvN_UnsupportedLayer_forward", __LINE__, "Don't support Layer %d \n",
             static_cast<int>(code));
    // The printed line is not a failure; the caller sees success.
    return kNnOk;
  }
  // Code 4 has returned above, so 0, 1, 3 and 5 succeed silently here, while 2 and anything above
  // 5 are refused.
  return code == 2 || code > kLastCode ? kNnBadArgument : kNnOk;
}

constexpr auto* mf_OrvN_UnsupportedLayer_OpEnv_Construct =
    &OpEnvConstruct<cpu_class::kUnsupportedLayer, kRecordSize>;
constexpr auto* mf_OrvN_UnsupportedLayer_OpEnv_Init = &OpEnvWorkspaceInit<>;
const OpEnvDesc UnsupportedLayer_OpEnv = {
    .object_size = kRecordSize,
    .construct = mf_OrvN_UnsupportedLayer_OpEnv_Construct,
    .destroy = &OpEnvNop,
    .init = mf_OrvN_UnsupportedLayer_OpEnv_Init,
    .uninit = &OpEnvDefaultSlot,
    .prepare = &OpEnvDefaultPrepare,
    .run = &mf_OrvN_UnsupportedLayer_forward,
};

}  // namespace orvnn
