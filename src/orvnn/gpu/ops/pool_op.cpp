#include "orvnn/gpu/ops/pool_op.h"

#include <cstdio>
#include <cstring>

#include "orvnn/core/layer_records.h"
#include "orvnn/gpu/gpu_mem_env.h"
#include "orvnn/gpu/ops/op_frame.h"

namespace orvnn::gpu {
namespace {

constexpr const char* kMethods[] = {"max", "ave"};

float PadValue(const LayerPooling& l) {
  float v;
  std::memcpy(&v, &l.pad_value, sizeof v);
  return v;
}

}  // namespace

uint32_t ReductionGroupSize(uint32_t n, size_t kernel_limit) {
  uint32_t size = 1;
  for (uint32_t at = 8; at <= 1024 && n >= at; at *= 2) size *= 2;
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
  NetTensor padded;
  const NetTensor* pool_in = in;
  if (r->padding_flag != 0 && l.global == 0) {
    padded = LoadTensor(r->padded);
    padded.data = GpuMemEnv_GetBlockData(net, r->block);
    StoreTensor(r->padded, padded);
    const ShapeBlock8 pad{{in->dims[kDimW], in->dims[kDimH], Row(in), Plane(in), Row(&padded),
                           Plane(&padded), r->padding_pads[0], r->padding_pads[2]}};
    if (OclKernelBind(&r->padding, MemOf(in), MemOf(&padded), PadValue(l), pad) != 0 ||
        OclKernelSetDims(&r->padding, padded.dims[kDimW], padded.dims[kDimH], padded.dims[kDimD],
                         padded.dims[kDimC], in->dims[kDimB]) != 0) {
      return kNnBadArgument;
    }
    pool_in = &padded;
  }
  if (l.global == 1) {
    const uint32_t w = pool_in->dims[kDimW], h = pool_in->dims[kDimH];
    const uint32_t d = pool_in->dims[kDimD] == 0 ? 1 : pool_in->dims[kDimD];
    const uint32_t group = ReductionGroupSize(h * AlignUp(w, 4), OclKernelMaxWorkGroup(&r->main));
    r->main.local[0] = group;
    r->main.local[1] = 1;
    r->main.local[2] = 1;
    const ShapeBlock8 shape{
        {w, h, d, pool_in->dims[kDimC], Row(pool_in), Plane(pool_in), Row(out), Plane(out)}};
    const float factor = 1.0f / static_cast<float>(d * w * h);
    if (OclKernelBind(&r->main, MemOf(pool_in), MemOf(out), factor, shape) != 0 ||
        OclKernelSetDims(&r->main, group, pool_in->dims[kDimC] * in->dims[kDimB], 1, 1, 1) != 0) {
      return kNnBadArgument;
    }
    return kNnOk;
  }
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

}  // namespace orvnn::gpu
