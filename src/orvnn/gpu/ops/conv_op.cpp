#include "orvnn/gpu/ops/conv_op.h"

#include <cstdio>

#include "orvnn/core/layer_records.h"
#include "orvnn/gpu/gpu_mem_env.h"
#include "orvnn/gpu/ops/op_frame.h"

namespace orvnn::gpu {
namespace {

constexpr const char* kPaddingKernels[] = {"padding_constant", "padding_reflect",
                                           "padding_symmetric", "padding_replicate"};

// The main kernel's name from the layer's shape; the library holds only some shapes.
void MainKernelName(const LayerConvolution& l, bool depthwise, char (&name)[96]) {
  const char* family = l.group < 2 ? "conv" : depthwise ? "depthwise_conv" : "group_conv";
  const int n = std::snprintf(name, sizeof name, "%s_k%ux%u_s%ux%u_d%ux%u", family, l.kernel_h,
                              l.kernel_w, l.stride_h, l.stride_w, l.dilation_h, l.dilation_w);
  if (l.group >= 2 && depthwise && n > 0) {
    std::snprintf(name + n, sizeof name - n, "_p%ux%ux%ux%u", l.pad.left, l.pad.right, l.pad.top,
                  l.pad.bottom);
  }
}

// One value per channel and kernel covering the whole padded plane.
bool FullCover(const LayerConvolution& l, const NetTensor& in, const NetTensor& out) {
  return l.group == in.dims[kDimC] && l.group == out.dims[kDimC] &&
         l.pad.left + in.dims[kDimW] + l.pad.right == l.kernel_w &&
         l.pad.top + in.dims[kDimH] + l.pad.bottom == l.kernel_h;
}

}  // namespace

Status OclConvInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  OclConvOpEnv* r = At<OclConvOpEnv>(net, op_env);
  const LayerConvolution& l = *At<LayerConvolution>(net, layer);
  const NetTensor* in = InputOf(net, layer, 0);
  const NetTensor* out = OutputOf(net, layer, 0);
  const uint32_t type = out->data_type;
  if (r->padding_flag != 0) {
    OclKernelCreate(&r->padding, l.pad_type < 4 ? kPaddingKernels[l.pad_type] : "", type);
    if (r->padding.kernel() == nullptr) return kNnNoBackend;
  }
  char name[96];
  if (r->depthwise != 1 && FullCover(l, *in, *out)) {
    // The whole-plane kernel is not in this library.
    std::snprintf(name, sizeof name, "depthwise_full_conv");
  } else {
    MainKernelName(l, r->depthwise != 0, name);
  }
  OclKernelCreate(&r->main, name, type);
  return r->main.kernel() == nullptr ? kNnNoBackend : kNnOk;
}

Status OclConvPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  OclConvOpEnv* r = At<OclConvOpEnv>(net, op_env);
  const LayerConvolution& l = *At<LayerConvolution>(net, layer);
  NetTensor* in = InputOf(net, layer, 0);
  NetTensor* out = OutputOf(net, layer, 0);
  NetTensor* weights = OwnedOf(net, layer, 0);
  NetTensor* bias = OwnedOf(net, layer, 1);
  NetTensor* third = LayerOwnedTensor(net, layer, 2) != 0 ? OwnedOf(net, layer, 2) : bias;
  NetTensor* conv_in = in;
  NetTensor padded;
  if (r->padding_flag != 0) {
    NetTensor p = LoadTensor(r->padded);
    p.dims[kDimW] = in->dims[kDimW] + l.pad.left + l.pad.right;
    p.dims[kDimH] = in->dims[kDimH] + l.pad.top + l.pad.bottom;
    p.factors[0] = AlignUp(p.dims[kDimW], 4);
    p.factors[1] = AlignUp(p.dims[kDimH], 4);
    p.data = GpuMemEnv_GetBlockData(net, r->block);
    const ShapeBlock8 pad{{in->dims[kDimW], in->dims[kDimH], Row(in), Plane(in), Row(&p), Plane(&p),
                           l.pad.left, l.pad.top}};
    if (OclKernelBind(&r->padding, MemOf(in), MemOf(&p), l.pad_value, pad) != 0 ||
        OclKernelSetDims(&r->padding, p.dims[kDimW], p.dims[kDimH], p.dims[kDimD], p.dims[kDimC],
                         in->dims[kDimB]) != 0) {
      return kNnBadArgument;
    }
    StoreTensor(r->padded, p);
    padded = p;
    conv_in = &padded;
  }
  const ShapeBlock16 shape{{conv_in->dims[kDimW], conv_in->dims[kDimH], conv_in->dims[kDimC],
                            Row(conv_in), Plane(conv_in), out->dims[kDimW], out->dims[kDimH],
                            out->dims[kDimC], Row(out), Plane(out), Row(weights), Plane(weights),
                            Plane(bias), Plane(third), l.group, r->activation}};
  if (OclKernelBind(&r->main, MemOf(conv_in), MemOf(out), MemOf(weights), MemOf(bias), MemOf(third),
                    r->bound, shape) != 0 ||
      SizeOver(&r->main, out) != 0) {
    return kNnBadArgument;
  }
  return kNnOk;
}

Status OclConvRun(NetArena* net, uint32_t op_env, uint32_t) {
  OclConvOpEnv* r = At<OclConvOpEnv>(net, op_env);
  return RunSlots({&r->padding, &r->main});
}

Status OclConvUninit(NetArena* net, uint32_t op_env, uint32_t, uint32_t) {
  OclConvOpEnv* r = At<OclConvOpEnv>(net, op_env);
  OclKernelDestroy(&r->main);
  OclKernelDestroy(&r->padding);
  ClearScratch(r->padded);
  return kNnOk;
}

const OpEnvDesc kOclConvDesc =
    MadeRecordDesc<&OclConvInit, &OclConvUninit, &OclConvPrepare, &OclConvRun>(
        sizeof(OclConvOpEnv));

}  // namespace orvnn::gpu
