#include "orvnn/gpu/ops/reduce_ops.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "orvnn/gpu/ops/op_frame.h"
#include "orvnn/gpu/ops/pool_op.h"
#include "orvnn/gpu/ops/single_kernel_ops.h"

namespace orvnn::gpu {
namespace {

// ---- arg-max and arg-min ------------------------------------------------------------------

constexpr uint32_t kAxisChannels = 1, kAxisVolume = 7;

template <const char* kPrefix>
Status ArgInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  const uint32_t axis = LayerU32(net, layer, 32);
  if (axis != kAxisChannels && axis != kAxisVolume) return kNnBadArgument;
  char name[32];
  std::snprintf(name, sizeof name, "%s%s", kPrefix,
                axis == kAxisChannels ? "_axis_c" : "_axis_dhw");
  return CreateFor(net, layer, FirstSlot(net, op_env), name);
}

Status ArgPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor* in = InputOf(net, layer, 0);
  const NetTensor* out = OutputOf(net, layer, 0);
  OclKernelHandle* slot = FirstSlot(net, op_env);
  // W, H, D, C, row, plane of each side, then the float flag.
  const ShapeBlock16 b{{in->dims[kDimW], in->dims[kDimH], in->dims[kDimD], in->dims[kDimC], Row(in),
                        Plane(in), out->dims[kDimW], out->dims[kDimH], out->dims[kDimD],
                        out->dims[kDimC], Row(out), Plane(out), IsFloat(out)}};
  if (LayerU32(net, layer, 32) == kAxisChannels) {
    uint32_t dims[5];
    DimsOf(out, dims);
    return BindSized(slot, dims, MemOf(in), MemOf(out), b);
  }
  const uint32_t d = std::max(in->dims[kDimD], 1u);
  const uint32_t group = ReductionGroupSize(in->dims[kDimH] * d, OclKernelMaxWorkGroup(slot));
  slot->local[0] = group, slot->local[1] = 1, slot->local[2] = 1;
  return BindSized(slot, {group, out->dims[kDimC], out->dims[kDimB], 1, 1}, MemOf(in), MemOf(out),
                   b);
}

// ---- the general reduction ----------------------------------------------------------------

constexpr uint32_t kMean = 0, kSum = 1, kMax = 5, kMin = 6;

OclSingleKernelOpEnv* ReduceRecord(NetArena* net, uint32_t op_env) {
  return At<OclSingleKernelOpEnv>(net, op_env);
}

Status ReduceInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  const uint32_t mode = ReduceRecord(net, op_env)->words[0], op = LayerU32(net, layer, 32);
  const bool mean = op == kMean || op == kSum;
  const char* name = nullptr;
  if (mode == kReducePlanes)
    name = op == kMax ? "global_pooling_max" : mean ? "global_pooling_ave" : nullptr;
  if (mode == kReduceChannels)
    name = mean         ? "reduce_mean_axis_c"
           : op == kMax ? "reduce_max_axis_c"
           : op == kMin ? "reduce_min_axis_c"
                        : nullptr;
  if (name == nullptr) return kNnBadArgument;
  return CreateFor(net, layer, FirstSlot(net, op_env), name);
}

Status ReduceUninit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t mem_env) {
  const float one = 1.0f;
  std::memcpy(&ReduceRecord(net, op_env)->words[1], &one, sizeof one);
  return DestroyFirst(net, op_env, layer, mem_env);
}

Status ReducePrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  OclSingleKernelOpEnv* r = ReduceRecord(net, op_env);
  const NetTensor* in = InputOf(net, layer, 0);
  const NetTensor* out = OutputOf(net, layer, 0);
  const uint32_t mode = r->words[0], op = LayerU32(net, layer, 32);
  const uint32_t d = std::max(in->dims[kDimD], 1u);
  float scale;
  std::memcpy(&scale, &r->words[1], sizeof scale);
  if (op == kSum) scale = 1.0f;
  if (op == kMean) {
    const uint32_t count =
        mode == kReduceChannels ? in->dims[kDimC] : in->dims[kDimH] * in->dims[kDimW] * d;
    scale = 1.0f / static_cast<float>(count);
  }
  std::memcpy(&r->words[1], &scale, sizeof scale);
  const ShapeBlock8 b{{in->dims[kDimW], in->dims[kDimH], in->dims[kDimD], in->dims[kDimC], Row(in),
                       Plane(in), Row(out), Plane(out)}};
  OclKernelHandle* slot = FirstSlot(net, op_env);
  if (mode == kReduceChannels) {
    uint32_t dims[5];
    DimsOf(out, dims);
    return BindSized(slot, dims, MemOf(in), MemOf(out), scale, b);
  }
  const uint32_t group = ReductionGroupSize(AlignUp(in->dims[kDimW], 4) * in->dims[kDimH],
                                            OclKernelMaxWorkGroup(slot));
  slot->local[0] = group, slot->local[1] = 1, slot->local[2] = 1;
  return BindSized(slot, {group, in->dims[kDimB] * in->dims[kDimC], 1, 1, 1}, MemOf(in), MemOf(out),
                   scale, b);
}

// ---- top-k --------------------------------------------------------------------------------

OclTopKOpEnv* TopKRecord(NetArena* net, uint32_t op_env) { return At<OclTopKOpEnv>(net, op_env); }

Status TopKUninit(NetArena* net, uint32_t op_env, uint32_t, uint32_t) {
  OclTopKOpEnv* r = TopKRecord(net, op_env);
  OclKernelDestroy(&r->slot);
  NetTensor marks = LoadTensor(r->scratch);
  OclDataDelete(TensorData(&marks));
  marks.data = nullptr;
  StoreTensor(r->scratch, marks);
  return kNnOk;
}

Status TopKInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  OclTopKOpEnv* r = TopKRecord(net, op_env);
  const Status s = CreateFor(net, layer, &r->slot, "topk");
  if (s != kNnOk) return s;
  NetTensor marks = LoadTensor(r->scratch);
  marks.data = OclDataCreateBuffer(marks.data_type, marks.factors[0], marks.factors[1],
                                   marks.factors[2], 1, 1, 1);
  StoreTensor(r->scratch, marks);
  return marks.data == nullptr ? kNnNoMemory : kNnOk;
}

// The input's extent along the axis B, C, H, W, D (0 to 4).
uint32_t AxisExtent(const NetTensor* t, int32_t axis) {
  static constexpr int kOrder[5] = {kDimB, kDimC, kDimH, kDimW, kDimD};
  return axis >= 0 && axis < 5 ? t->dims[kOrder[axis]] : 0;
}

Status TopKPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  OclTopKOpEnv* r = TopKRecord(net, op_env);
  const NetTensor* in = InputOf(net, layer, 0);
  const NetTensor* out0 = OutputOf(net, layer, 0);
  const NetTensor* out1 = OutputOf(net, layer, 1);
  const NetTensor marks = LoadTensor(r->scratch);
  const uint32_t n = AxisExtent(in, LayerI32(net, layer, 32));
  ShapeBlock16 b{{Row(in), Plane(in), out0->dims[kDimD], out0->dims[kDimC], Row(out0), Plane(out0),
                  Row(out1), Plane(out1), marks.factors[0], marks.factors[0] * marks.factors[1], n,
                  IsFloat(out1)}};
  uint32_t group = 1;
  while (group * 2 <= std::min(n, 256u)) group *= 2;
  const size_t limit = OclKernelMaxWorkGroup(&r->slot);
  if (limit != 0 && group >= limit) group = static_cast<uint32_t>(limit);
  r->slot.local[0] = group, r->slot.local[1] = 1, r->slot.local[2] = 1;
  const uint32_t pass = 0;
  return BindSized(
      &r->slot, {group, out0->dims[kDimW], out0->dims[kDimD], out0->dims[kDimC], out0->dims[kDimB]},
      MemOf(in), MemOf(out0), MemOf(out1), MemOf(&marks), b, pass);
}

// Argument 6 (index 5) is the pass; every pass runs even after one failed.
constexpr uint32_t kPassArgument = 5;

Status TopKRun(NetArena* net, uint32_t op_env, uint32_t layer) {
  OclKernelHandle* slot = &TopKRecord(net, op_env)->slot;
  const int32_t k = LayerI32(net, layer, 36);
  bool failed = false;
  for (int32_t i = 0; i < k; ++i) {
    slot->next_arg = kPassArgument;
    const uint32_t pass = static_cast<uint32_t>(i);
    failed |= OclKernelSetArg(slot, sizeof pass, &pass) != 0;
    failed |= OclKernelRun(slot) != 0;
  }
  return failed ? kNnNotReady : kNnOk;
}

constexpr char kArgMax[] = "argmax";
constexpr char kArgMin[] = "argmin";
constexpr uint32_t kRecordBytes = sizeof(OclSingleKernelOpEnv);

}  // namespace

const OpEnvDesc kOclArgMaxDesc = OneKernelDesc<&ArgInit<kArgMax>, &ArgPrepare>(kRecordBytes);
const OpEnvDesc kOclArgMinDesc = OneKernelDesc<&ArgInit<kArgMin>, &ArgPrepare>(kRecordBytes);
const OpEnvDesc kOclReduceDesc =
    MadeRecordDesc<&ReduceInit, &ReduceUninit, &ReducePrepare, &RunFirst>(kRecordBytes);
const OpEnvDesc kOclTopKDesc =
    MadeRecordDesc<&TopKInit, &TopKUninit, &TopKPrepare, &TopKRun>(sizeof(OclTopKOpEnv));

}  // namespace orvnn::gpu
