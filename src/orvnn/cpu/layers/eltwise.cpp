// The element-wise operator's class: its record, its run (a dispatch on the first input's
// data type) and its descriptor.
#include "orvnn/cpu/layers/eltwise.h"

#include "orvnn/cpu/layers/layer_io.h"
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_env.h"
#include "orvnn/cpu/op_log.h"

namespace orvnn {
namespace {

constexpr const char* kRunTag = "5d1c0a4e9b7f42d6a3e8c1f0b2d49e67";
// The class word, the workspace offset, and zeros.
constexpr uint32_t kEltwiseRecord = 40;

Status mf_OrvN_Eltwise_forward(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor* x = layers::Input(net, layer, 0);
  const uint32_t type = x != nullptr ? x->data_type : 0;
  if (type == dtype::kFloat32) {
    const Status s = mf_OrvN_EltwiseCommon_Neon_FL(net, layer);
    if (s != kNnOk) OpReport(kRunTag, __LINE__, "Error: mf_OrvN_EltwiseCommon_Neon_FL. %d\n", s);
    return s;
  }
  if (type == dtype::kUint8) {
    const Status s = mf_OrvN_Eltwise_Neon_Qua(net, layer, op_env);
    if (s != kNnOk) OpReport(kRunTag, __LINE__, "Error: mf_OrvN_Eltwise_Neon_Qua. %d\n", s);
    return s;
  }
  OpReport(kRunTag, __LINE__, "Error: Unsupported Data Type.");
  return kNnNotSupported;
}

}  // namespace

constexpr auto* mf_OrvN_Eltwise_OpEnv_Construct =
    &OpEnvConstruct<cpu_class::kEltwise, kEltwiseRecord>;
constexpr auto* mf_OrvN_Eltwise_OpEnv_Init = &OpEnvWorkspaceInit<>;
constexpr auto* mf_OrvN_Eltwise_OpEnv_Prepare = &OpEnvDefaultPrepare;
const OpEnvDesc Eltwise_OpEnv = layers::NamedOpEnvDesc(
    kEltwiseRecord, mf_OrvN_Eltwise_OpEnv_Construct, mf_OrvN_Eltwise_OpEnv_Init,
    mf_OrvN_Eltwise_OpEnv_Prepare, &mf_OrvN_Eltwise_forward);

}  // namespace orvnn
