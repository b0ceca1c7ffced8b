/*
 * Prepares and runs two GPU convolution classes for five-dimensional tensors through functions
 * that share one op record in the arena. Init creates the kernels, Prepare works out sizes and
 * binds memory, Run launches the slots in order and Uninit releases them. In the plain class
 * padding_flag picks the path: when set, the convolution reads a padded copy of the input,
 * otherwise the input itself. Prepare needs the kernels of Init, and Run needs the bindings of
 * Prepare.
 */
#include "orvnn/gpu/ops/conv3d_op.h"

#include <bit>
#include <cstdio>
#include <iterator>
#include <string>

#include "orvnn/core/layer_records.h"
#include "orvnn/gpu/gpu_mem_env.h"
#include "orvnn/gpu/ops/op_frame.h"
#include "orvnn/gpu/ops/winograd_op.h"

namespace orvnn::gpu {
namespace {

// By the padding kind of the layer as the GPU reads it (the CPU numbers the kinds otherwise).
constexpr const char* kPadding3DKernels[] = {"padding3d_constant", "padding3d_reflect",
                                             "padding3d_symmetric", "padding3d_replicate"};

// The size check keeps a kind of 4 or more from reading past the table.
const char* Padding3DKernel(uint32_t pad_type) {
  return pad_type < std::size(kPadding3DKernels) ? kPadding3DKernels[pad_type] : "";
}

// The main kernel is found by a name built from nine layer numbers, each triple in the order
// depth, height, width: a 3x3x3 kernel with stride 1 and dilation 1 asks for
// conv3d_k3x3x3_s1x1x1_d1x1x1. If that fails, a padding kernel already made stays in its slot for
// Conv3DUninit.
Status Conv3DInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  OclConv3DOpEnv* r = At<OclConv3DOpEnv>(net, op_env);
  const LayerOp57& l = *At<LayerOp57>(net, layer);
  const uint32_t type = OutputOf(net, layer, 0)->data_type;
  if (r->padding_flag != 0) {
    OclKernelCreate(&r->padding, Padding3DKernel(l.pad_type), type);
    if (r->padding.kernel() == nullptr) return kNnNoBackend;
  }
  char name[96];
  std::snprintf(name, sizeof name, "conv3d_k%ux%ux%u_s%ux%ux%u_d%ux%ux%u", l.kernel_d, l.kernel_h,
                l.kernel_w, l.stride_d, l.stride_h, l.stride_w, l.dilation_d, l.dilation_h,
                l.dilation_w);
  OclKernelCreate(&r->main, name, type);
  return r->main.kernel() == nullptr ? kNnNoBackend : kNnOk;
}

Status Conv3DPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  OclConv3DOpEnv* r = At<OclConv3DOpEnv>(net, op_env);
  const LayerOp57& l = *At<LayerOp57>(net, layer);
  NetTensor* in = InputOf(net, layer, 0);
  NetTensor* out = OutputOf(net, layer, 0);
  NetTensor* weights = OwnedOf(net, layer, 0);
  NetTensor* bias = OwnedOf(net, layer, 1);
  // A layer without a third owned tensor binds the bias twice, so the kernel's argument list keeps
  // one form.
  NetTensor* third = LayerOwnedTensor(net, layer, 2) != 0 ? OwnedOf(net, layer, 2) : bias;
  NetTensor padded;
  const NetTensor* conv_in = in;
  if (r->padding_flag != 0) {
    padded = LoadTensor(r->padded);
    // Width 30 with pads 1 and 2 becomes 33, and the row factor below rounds that up to 36. The
    // channel count is not set here; it comes from the stored record.
    padded.dims[kDimW] = l.pad_before_w + in->dims[kDimW] + l.pad_after_w;
    padded.dims[kDimH] = l.pad_before_h + in->dims[kDimH] + l.pad_after_h;
    padded.dims[kDimD] = l.pad_before_d + in->dims[kDimD] + l.pad_after_d;
    padded.factors[0] = AlignUp(padded.dims[kDimW], 4);
    padded.factors[1] = AlignUp(padded.dims[kDimH], 4);
    padded.data = GpuMemEnv_GetBlockData(net, r->block);
    const ShapeBlock16 pad{{in->dims[kDimW], in->dims[kDimH], in->dims[kDimD], Row(in), Plane(in),
                            padded.dims[kDimD], Row(&padded), Plane(&padded), l.pad_before_w,
                            l.pad_after_w, l.pad_before_h, l.pad_after_h, l.pad_before_d,
                            l.pad_after_d, 0, 0}};
    // The layer keeps the pad value as a 32-bit word whose bits are a float: 0x3F800000 is read as
    // 1.0, where a numeric conversion would give about 1.07e9. The batch count is taken from the
    // input because this function does not set it in the padded tensor.
    if (OclKernelBind(&r->padding, MemOf(in), MemOf(&padded), std::bit_cast<float>(l.pad_value),
                      pad) != 0 ||
        OclKernelSetDims(&r->padding, padded.dims[kDimW], padded.dims[kDimH], padded.dims[kDimD],
                         padded.dims[kDimC], in->dims[kDimB]) != 0) {
      return kNnBadArgument;
    }
    StoreTensor(r->padded, padded);
    conv_in = &padded;
  }
  const ShapeBlock16 shape{{conv_in->dims[kDimW], conv_in->dims[kDimH], conv_in->dims[kDimD],
                            conv_in->dims[kDimC], Row(conv_in), Plane(conv_in), out->dims[kDimW],
                            out->dims[kDimH], out->dims[kDimD], out->dims[kDimC], Row(out),
                            Plane(out), 0, 0, 0, 0}};
  const ShapeBlock8 constants{{Row(weights), Plane(weights), Row(bias), Plane(bias), Row(third),
                               Plane(third), l.group, r->activation}};
  if (OclKernelBind(&r->main, MemOf(conv_in), MemOf(out), MemOf(weights), MemOf(bias), MemOf(third),
                    r->bound, shape, constants) != 0 ||
      SizeOver(&r->main, out) != 0) {
    return kNnBadArgument;
  }
  return kNnOk;
}

// The padding slot comes first because the main kernel reads the block it fills.
Status Conv3DRun(NetArena* net, uint32_t op_env, uint32_t) {
  OclConv3DOpEnv* r = At<OclConv3DOpEnv>(net, op_env);
  return RunSlots({&r->padding, &r->main});
}

Status Conv3DUninit(NetArena* net, uint32_t op_env, uint32_t, uint32_t) {
  OclConv3DOpEnv* r = At<OclConv3DOpEnv>(net, op_env);
  OclKernelDestroy(&r->main);
  OclKernelDestroy(&r->padding);
  ClearScratch(r->padded);
  return kNnOk;
}

// The padding pass and the steps by name, as the 2-D class; no step is in the library.
Status Winograd3DInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  OclConvWinogradOpEnv* r = At<OclConvWinogradOpEnv>(net, op_env);
  const uint32_t type = OutputOf(net, layer, 0)->data_type;
  if (r->padding_flag != 0) {
    OclKernelCreate(&r->padding, Padding3DKernel(At<LayerOp57>(net, layer)->pad_type), type);
    if (r->padding.kernel() == nullptr) return kNnNoBackend;
  }
  // Names count from 0, as in winograd3d_4x4_3x3_step0; the first step without a kernel ends Init.
  for (uint32_t k = 0; k < std::size(r->steps); ++k) {
    OclKernelCreate(&r->steps[k], ("winograd3d_4x4_3x3_step" + std::to_string(k)).c_str(), type);
    if (r->steps[k].kernel() == nullptr) return kNnNoBackend;
  }
  return kNnOk;
}

Status Winograd3DPrepare(NetArena*, uint32_t, uint32_t) { return kNnBadArgument; }

// Launches padding and then steps 1 to 3; step 0 is created and destroyed with the others but is
// not in this list.
Status Winograd3DRun(NetArena* net, uint32_t op_env, uint32_t) {
  OclConvWinogradOpEnv* r = At<OclConvWinogradOpEnv>(net, op_env);
  return RunSlots({&r->padding, &r->steps[1], &r->steps[2], &r->steps[3]});
}

Status Winograd3DUninit(NetArena* net, uint32_t op_env, uint32_t, uint32_t) {
  OclConvWinogradOpEnv* r = At<OclConvWinogradOpEnv>(net, op_env);
  for (OclKernelHandle& step : r->steps) OclKernelDestroy(&step);
  OclKernelDestroy(&r->padding);
  return kNnOk;
}

}  // namespace

const OpEnvDesc kOclConv3DDesc =
    MadeRecordDesc<&Conv3DInit, &Conv3DUninit, &Conv3DPrepare, &Conv3DRun>(sizeof(OclConv3DOpEnv));
// The size is that of the wrapped class, while the functions above address the record as
// OclConvWinogradOpEnv.
const OpEnvDesc kOclConv3DWinogradDesc =
    MadeRecordDesc<&Winograd3DInit, &Winograd3DUninit, &Winograd3DPrepare, &Winograd3DRun>(
        sizeof(OclConv3DWinogradOpEnv));

}  // namespace orvnn::gpu
