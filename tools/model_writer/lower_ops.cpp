// Lowering of the pooling, matrix, normalisation and detection families: workspaces by the
// operators' own formulas, and for the 8-bit inner product the requantising multiplier from
// the tensors' scales, M = round(S_in x S_w / S_out x 2^s), when the record leaves it 0.
#include "orvnn/core/arena.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/cpu/layers/workspaces.h"
#include "orvnn/cpu/op_env.h"
#include "tools/model_writer/lowering.h"

namespace orvnn::writer {
namespace {

constexpr uint32_t kBufferAlign = 16;

Status PackInnerProduct(LoweringContext& context) {
  const Status s = PackConstantsAsGiven(context);
  NetArena* net = context.net;
  auto* p = At<LayerInnerProduct>(net, context.layer);
  const NetTensor* in = TensorAt(net, LayerInputTensor(net, context.layer, 0));
  const NetTensor* out = TensorAt(net, LayerOutputTensor(net, context.layer, 0));
  if (s != kNnOk || in == nullptr || out == nullptr || in->data_type != dtype::kUint8 ||
      p->quant_mul != 0 || LayerAt(net, context.layer)->owned.count == 0)
    return s;
  const NetTensor* w = TensorAt(net, LayerOwnedTensor(net, context.layer, 0));
  p->quant_mul = FixedMultiplier(double{in->scale} * w->scale / out->scale, p->shift);
  return s;
}

// Records with two buffers in one planned block keep the offset of each: the first at the
// block, the second `First` bytes after it.
template <uint32_t (*First)(const NetArena*, uint32_t)>
void RecordTwoBuffers(NetArena* net, uint32_t layer, uint32_t op_env, uint32_t offset, uint32_t) {
  auto* words = At<uint32_t>(net, op_env);
  words[1] = offset;
  words[2] = offset + First(net, layer);
}

// Two buffers of equal size.
template <uint32_t (*Each)(const NetArena*, uint32_t)>
uint32_t TwoBuffersBytes(const NetArena* net, uint32_t layer) {
  return 2 * Each(net, layer);
}

// The detection output: the main workspace, then the suppression areas.
uint32_t DetectionMainBytes(const NetArena* net, uint32_t layer) {
  return AlignUp(DetectionOutputWorkspaceBytes(net, layer).main_bytes, kBufferAlign);
}

uint32_t DetectionBytes(const NetArena* net, uint32_t layer) {
  const DetectionWorkspace w = DetectionOutputWorkspaceBytes(net, layer);
  return w.main_bytes == 0 ? 0 : AlignUp(w.main_bytes, kBufferAlign) + w.area_bytes;
}

// The matrix product and the L2 normalisation store only the workspace offset; the words
// after it are reserved.
void RecordOffsetOnly(NetArena* net, uint32_t, uint32_t op_env, uint32_t offset, uint32_t) {
  At<OpEnvHead>(net, op_env)->workspace = offset;
}

}  // namespace

const FamilyLowering kSoftmaxLowering = {
    .op_type = op_type::kSoftmax,
    .pack_weights = nullptr,
    .cpu_workspace = &TwoBuffersBytes<&SoftmaxBufferBytes>,
    .record_workspace = &RecordTwoBuffers<&SoftmaxBufferBytes>,
};

const FamilyLowering kMaxSelectLowering = {
    .op_type = op_type::kMaxSelect,
    .pack_weights = nullptr,
    .cpu_workspace = &MaxSelectWorkspaceBytes,
    .record_workspace = &RecordOffsetOnly,
};

const FamilyLowering kMaxSelectNormLowering = {
    .op_type = op_type::kMaxSelectNorm,
    .pack_weights = nullptr,
    .cpu_workspace = &TwoBuffersBytes<&MaxSelectNormPlaneBytes>,
    .record_workspace = &RecordTwoBuffers<&MaxSelectNormPlaneBytes>,
};

const FamilyLowering kPoolingLowering = {
    .op_type = op_type::kPooling,
    .pack_weights = nullptr,
    .cpu_workspace = &PoolingWorkspaceBytes,
};

const FamilyLowering kInnerProductLowering = {
    .op_type = op_type::kInnerProduct,
    .pack_weights = &PackInnerProduct,
    .cpu_workspace = &InnerProductWorkspaceBytes,
};

const FamilyLowering kMatMulLowering = {
    .op_type = op_type::kMatMul,
    .pack_weights = nullptr,
    .cpu_workspace = &MatMulWorkspaceBytes,
    .record_workspace = &RecordOffsetOnly,
};

const FamilyLowering kNormalizeNNLowering = {
    .op_type = op_type::kNormalizeNN,
    .pack_weights = nullptr,
    .cpu_workspace = &NormalizeNNWorkspaceBytes,
    .record_workspace = &RecordOffsetOnly,
};

const FamilyLowering kDetectionOutputLowering = {
    .op_type = op_type::kDetectionOutput,
    .pack_weights = nullptr,
    .cpu_workspace = &DetectionBytes,
    .record_workspace = &RecordTwoBuffers<&DetectionMainBytes>,
};

}  // namespace orvnn::writer
