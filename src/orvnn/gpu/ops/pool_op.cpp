/*
 * Picks pooling kernels by name from the layer's method, window and strides, then binds and runs
 * them for 2D and 3D layers. Init creates the main kernel and, when the record asks for it, a
 * padding kernel. In the 2D path Prepare points the padding pass at a pool block and lets the main
 * kernel read that block in place of the input, so Run has to keep padding before pooling. Global
 * pooling skips the padding pass, and both paths bind it through one helper.
 */
#include "orvnn/gpu/ops/pool_op.h"

#include <cstdio>
#include <cstring>

#include "orvnn/core/layer_records.h"
#include "orvnn/gpu/gpu_mem_env.h"
#include "orvnn/gpu/ops/op_frame.h"

namespace orvnn::gpu {
namespace {

// Indexed by the layer's method. Both Inits reject a method above 1 before they use it.
constexpr const char* kMethods[] = {"max", "ave"};

// The layer keeps the pad value as raw bits, so it is copied and not converted.
float PadValue(const LayerPooling& l) {
  float v;
  std::memcpy(&v, &l.pad_value, sizeof v);
  return v;
}

// One work group a plane, sized by the plane; the factor averages over W x H x D.
Status BindGlobalPooling(OclKernelHandle* slot, const NetTensor* in, const NetTensor* out,
                         uint32_t batch) {
  const uint32_t w = in->dims[kDimW], h = in->dims[kDimH];
  // A depth of 0 means no depth axis; taken as 1 it keeps the factor below from dividing by zero.
  const uint32_t d = in->dims[kDimD] == 0 ? 1 : in->dims[kDimD];
  // The width is rounded up to a multiple of 4 first: a 7 x 7 plane counts 7 * 8 = 56 elements,
  // which gives a group of 8 if the kernel allows it.
  const uint32_t group = ReductionGroupSize(h * AlignUp(w, 4), OclKernelMaxWorkGroup(slot));
  slot->local[0] = group;
  slot->local[1] = 1;
  slot->local[2] = 1;
  const ShapeBlock8 shape{{w, h, d, in->dims[kDimC], Row(in), Plane(in), Row(out), Plane(out)}};
  // Bound for max pooling too, since both methods share this argument list. A 7 x 7 plane without
  // depth gives 1/49.
  const float factor = 1.0f / static_cast<float>(d * w * h);
  if (OclKernelBind(slot, MemOf(in), MemOf(out), factor, shape) != 0 ||
      OclKernelSetDims(slot, group, in->dims[kDimC] * batch, 1, 1, 1) != 0) {
    return kNnBadArgument;
  }
  return kNnOk;
}

Status Pooling3DInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  OclPooling3DOpEnv* r = At<OclPooling3DOpEnv>(net, op_env);
  const LayerOp65& l = *At<LayerOp65>(net, layer);
  if (l.method > 1) return kNnBadArgument;
  const uint32_t type = OutputOf(net, layer, 0)->data_type;
  if (r->padding_flag != 0) {
    // Max pooling pads by replicating and average pooling with a constant.
    OclKernelCreate(&r->padding, l.method == 0 ? "padding3d_replicate" : "padding3d_constant",
                    type);
    if (r->padding.kernel() == nullptr) return kNnNoBackend;
  }
  char name[64];
  if (l.global == 1) {
    // The name carries no window or stride.
    std::snprintf(name, sizeof name, "global_pooling_%s", kMethods[l.method]);
  } else if (l.kernel_d == 1 && l.kernel_h == 1 && l.kernel_w == 1) {
    // The method is left out of the name because the maximum and the average of a single element
    // are the same.
    std::snprintf(name, sizeof name, "pooling3d_k1x1x1_s%ux%ux%u", l.stride_d, l.stride_h,
                  l.stride_w);
  } else {
    std::snprintf(name, sizeof name, "pooling3d_%s_k%ux%ux%u_s%ux%ux%u", kMethods[l.method],
                  l.kernel_d, l.kernel_h, l.kernel_w, l.stride_d, l.stride_h, l.stride_w);
  }
  OclKernelCreate(&r->main, name, type);
  return r->main.kernel() == nullptr ? kNnNoBackend : kNnOk;
}

// Only the global kernels exist: a window layer has failed its Init already.
Status Pooling3DPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  OclPooling3DOpEnv* r = At<OclPooling3DOpEnv>(net, op_env);
  if (At<LayerOp65>(net, layer)->global != 1) return kNnBadArgument;
  const NetTensor* in = InputOf(net, layer, 0);
  // The batch is passed apart from the tensor because the helper multiplies it into the number of
  // groups.
  return BindGlobalPooling(&r->main, in, OutputOf(net, layer, 0), in->dims[kDimB]);
}

Status Pooling3DRun(NetArena* net, uint32_t op_env, uint32_t) {
  // Prepare binds only the main kernel, so it is the only one to run.
  return RunSlots({&At<OclPooling3DOpEnv>(net, op_env)->main});
}

Status Pooling3DUninit(NetArena* net, uint32_t op_env, uint32_t, uint32_t) {
  OclPooling3DOpEnv* r = At<OclPooling3DOpEnv>(net, op_env);
  OclKernelDestroy(&r->main);
  OclKernelDestroy(&r->padding);
  ClearScratch(r->padded);
  return kNnOk;
}

}  // namespace

uint32_t ReductionGroupSize(uint32_t n, size_t kernel_limit) {
  // Doubles once for each threshold from 8 to 1024 that n reaches, which is n / 4 rounded down to
  // a power of two, from 1 up to 256. n = 100 passes 8, 16, 32 and 64 and gives 16; n below 8
  // gives 1.
  uint32_t size = 1;
  for (uint32_t at = 8; at <= 1024 && n >= at; at *= 2) size *= 2;
  // A kernel limit of 0 counts as no limit. Otherwise the limit caps the size and may be no power
  // of two: 64 against a limit of 48 gives 48.
  return kernel_limit != 0 && size >= kernel_limit ? static_cast<uint32_t>(kernel_limit) : size;
}

Status OclPoolingInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  OclPoolingOpEnv* r = At<OclPoolingOpEnv>(net, op_env);
  const LayerPooling& l = *At<LayerPooling>(net, layer);
  if (l.method > 1) return kNnBadArgument;
  const uint32_t type = OutputOf(net, layer, 0)->data_type;
  if (r->padding_flag != 0) {
    OclKernelCreate(&r->padding, l.method == 0 ? "padding_replicate" : "padding_constant", type);
    if (r->padding.kernel() == nullptr) return kNnNoBackend;
  }
  char name[64];
  // The two axis cases need exactly one of the layer's global flag and the record's width flag;
  // any other pairing falls through to the window names. A 3 x 3 max window with stride 2 becomes
  // pooling_max_k3x3_s2x2.
  if (l.global == 1 && r->width_axis == 0) {
    std::snprintf(name, sizeof name, "global_pooling_%s", kMethods[l.method]);
  } else if (l.global == 0 && r->width_axis == 1) {
    std::snprintf(name, sizeof name, "global_pooling_%s_axis_w", kMethods[l.method]);
  } else if (l.kernel_h == 1 && l.kernel_w == 1) {
    std::snprintf(name, sizeof name, "pooling_k1x1_s%ux%u", l.stride_h, l.stride_w);
  } else {
    std::snprintf(name, sizeof name, "pooling_%s_k%ux%u_s%ux%u", kMethods[l.method], l.kernel_h,
                  l.kernel_w, l.stride_h, l.stride_w);
  }
  OclKernelCreate(&r->main, name, type);
  return r->main.kernel() == nullptr ? kNnNoBackend : kNnOk;
}

Status OclPoolingPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  OclPoolingOpEnv* r = At<OclPoolingOpEnv>(net, op_env);
  const LayerPooling& l = *At<LayerPooling>(net, layer);
  NetTensor* in = InputOf(net, layer, 0);
  NetTensor* out = OutputOf(net, layer, 0);
  // Declared outside the branch because pool_in may point to it until the function returns.
  NetTensor padded;
  const NetTensor* pool_in = in;
  if (r->padding_flag != 0 && l.global == 0) {
    padded = LoadTensor(r->padded);
    // The extents come from the record and only the memory from the pool. The copy is stored back,
    // and OclPoolingUninit later clears the pointer without freeing the block.
    padded.data = GpuMemEnv_GetBlockData(net, r->block);
    StoreTensor(r->padded, padded);
    const ShapeBlock8 pad{{in->dims[kDimW], in->dims[kDimH], Row(in), Plane(in), Row(&padded),
                           Plane(&padded), r->padding_pads[0], r->padding_pads[2]}};
    // The work size is the padded tensor's, so the border is written as well; only the batch comes
    // from the input.
    if (OclKernelBind(&r->padding, MemOf(in), MemOf(&padded), PadValue(l), pad) != 0 ||
        OclKernelSetDims(&r->padding, padded.dims[kDimW], padded.dims[kDimH], padded.dims[kDimD],
                         padded.dims[kDimC], in->dims[kDimB]) != 0) {
      return kNnBadArgument;
    }
    pool_in = &padded;
  }
  // Here pool_in is still the layer's input, because the padding branch is limited to layers that
  // are not global.
  if (l.global == 1) return BindGlobalPooling(&r->main, pool_in, out, in->dims[kDimB]);
  // The width-axis kernel takes this block too, since its layer is not marked global. The extents
  // and strides describe the tensor that is really read, padded or not.
  const ShapeBlock16 shape{
      {pool_in->dims[kDimW], pool_in->dims[kDimH], Row(pool_in), Plane(pool_in), Row(out),
       Plane(out), r->window_pads[0], r->window_pads[1], r->window_pads[2], r->window_pads[3],
       r->padding_pads[0], r->padding_pads[1], r->padding_pads[2], r->padding_pads[3], 0, 0}};
  if (OclKernelBind(&r->main, MemOf(pool_in), MemOf(out), shape) != 0 ||
      SizeOver(&r->main, out) != 0) {
    return kNnBadArgument;
  }
  return kNnOk;
}

Status OclPoolingRun(NetArena* net, uint32_t op_env, uint32_t layer) {
  OclPoolingOpEnv* r = At<OclPoolingOpEnv>(net, op_env);
  // For a global layer Prepare never binds the padding kernel, so it must not be run. In the other
  // case padding goes first, because the main kernel reads what it writes.
  if (At<LayerPooling>(net, layer)->global == 1) return RunSlots({&r->main});
  return RunSlots({&r->padding, &r->main});
}

Status OclPoolingUninit(NetArena* net, uint32_t op_env, uint32_t, uint32_t) {
  OclPoolingOpEnv* r = At<OclPoolingOpEnv>(net, op_env);
  OclKernelDestroy(&r->main);
  OclKernelDestroy(&r->padding);
  ClearScratch(r->padded);
  return kNnOk;
}

const OpEnvDesc kOclPoolingDesc =
    MadeRecordDesc<&OclPoolingInit, &OclPoolingUninit, &OclPoolingPrepare, &OclPoolingRun>(
        sizeof(OclPoolingOpEnv));
const OpEnvDesc kOclPooling3DDesc =
    MadeRecordDesc<&Pooling3DInit, &Pooling3DUninit, &Pooling3DPrepare, &Pooling3DRun>(
        sizeof(OclPooling3DOpEnv));

}  // namespace orvnn::gpu
