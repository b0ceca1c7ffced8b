#include "orvnn/gpu/ops/concat_op.h"

#include "orvnn/core/layer_records.h"
#include "orvnn/gpu/ops/op_frame.h"

namespace orvnn::gpu {
namespace {

constexpr uint32_t kAxisChannels = 1, kAxisHeight = 2;

uint32_t Axis(NetArena* net, uint32_t layer) { return At<LayerConcat>(net, layer)->axis; }

NetTensor* Operand(NetArena* net, uint32_t layer, uint32_t i) {
  const uint32_t inputs = At<NetLayer>(net, layer)->inputs.count;
  return i < inputs ? InputOf(net, layer, i) : OwnedOf(net, layer, 0);
}

uint32_t Extent(const NetTensor* t, uint32_t axis) {
  return axis == kAxisHeight ? t->dims[kDimH] : t->dims[kDimC];
}

Status ConcatInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  OclConcatOpEnv* r = At<OclConcatOpEnv>(net, op_env);
  const NetLayer& l = *At<NetLayer>(net, layer);
  if (l.owned.count == 2) r->extra_operand = 1;
  r->operands = r->extra_operand + l.inputs.count;
  const uint32_t axis = Axis(net, layer);
  if (axis > kAxisHeight || r->operands > kConcatMaxOperands) return kNnBadArgument;
  if (axis == 0) return kNnNotSupported;  // batches: no stored model concatenates them
  for (uint32_t k = 0; k + 1 < r->operands; ++k) {
    OclKernelCreate(&r->passes[k], "concat_common", OutputOf(net, layer, 0)->data_type);
    if (r->passes[k].kernel() == nullptr) return kNnNoBackend;
  }
  return kNnOk;
}

Status ConcatPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  OclConcatOpEnv* r = At<OclConcatOpEnv>(net, op_env);
  const uint32_t axis = Axis(net, layer);
  NetTensor* out = OutputOf(net, layer, 0);
  const NetTensor* first = Operand(net, layer, 0);
  const NetLayer& l = *At<NetLayer>(net, layer);
  const cl_mem vector = l.owned.count == 2  ? MemOf(OwnedOf(net, layer, 1))
                        : l.owned.count > 0 ? MemOf(OwnedOf(net, layer, 0))
                                            : OclDataAbsentConstant(MemOf(out));
  // Where operand k + 1 begins along the axis: the extents before it.
  uint32_t offset = Extent(first, axis);
  for (uint32_t k = 0; k + 1 < r->operands; ++k) {
    const NetTensor* op = Operand(net, layer, k + 1);
    // Pass 0 covers the first two operands.
    const uint32_t extent = (k == 0 ? offset : 0) + Extent(op, axis);
    const uint32_t d = out->dims[kDimD] == 0 ? 1 : out->dims[kDimD];
    const ShapeBlock16 shape{{first->dims[kDimW], first->dims[kDimH], d, first->dims[kDimC],
                              first->dims[kDimB], Row(first), Plane(first), d, op->dims[kDimC],
                              Row(op), Plane(op), d, out->dims[kDimC], Row(out), Plane(out),
                              r->activation}};
    const uint32_t h_off = axis == kAxisHeight ? offset : 0;
    const uint32_t c_off = axis == kAxisChannels ? offset : 0;
    const uint32_t c_extent = axis == kAxisChannels ? extent : out->dims[kDimC];
    const uint32_t h_extent = axis == kAxisHeight ? extent : out->dims[kDimH];
    const ShapeBlock8 at{{0, h_off, 0, c_off, 0, d, c_extent, k}};
    if (OclKernelBind(&r->passes[k], MemOf(first), MemOf(op), MemOf(out), vector, r->bound, shape,
                      at) != 0 ||
        OclKernelSetDims(&r->passes[k], out->dims[kDimW], h_extent, d, c_extent,
                         out->dims[kDimB]) != 0) {
      return kNnBadArgument;
    }
    offset += Extent(op, axis);
  }
  return kNnOk;
}

Status ConcatRun(NetArena* net, uint32_t op_env, uint32_t) {
  OclConcatOpEnv* r = At<OclConcatOpEnv>(net, op_env);
  bool failed = false;
  for (uint32_t k = 0; k + 1 < r->operands && k < kConcatMaxOperands - 1; ++k) {
    failed |= RunSlots({&r->passes[k]}) != kNnOk;
  }
  return failed ? kNnNotReady : kNnOk;
}

Status ConcatUninit(NetArena* net, uint32_t op_env, uint32_t, uint32_t) {
  for (OclKernelHandle& pass : At<OclConcatOpEnv>(net, op_env)->passes) OclKernelDestroy(&pass);
  return kNnOk;
}

}  // namespace

const OpEnvDesc kOclConcatDesc =
    MadeRecordDesc<&ConcatInit, &ConcatUninit, &ConcatPrepare, &ConcatRun>(sizeof(OclConcatOpEnv));

}  // namespace orvnn::gpu
