/*
 * Carries a convolution layer from kernel choice to launch on the GPU, and supplies the padding
 * pass and the argument binding that the deconvolution operator also uses. Init picks kernels from
 * the layer's shape and may rearrange the layer's weights. Prepare binds either the padded copy or
 * the input itself to the main kernel and sets the dims, then Run launches padding before the
 * convolution. The op record keeps kernels, flags and the padded tensor between calls, so the
 * order must be Init, Prepare, Run.
 */
#include "orvnn/gpu/ops/conv_op.h"

#include <cstdio>
#include <iterator>
#include <vector>

#include "orvnn/core/layer_records.h"
#include "orvnn/gpu/gpu_mem_env.h"
#include "orvnn/gpu/ocl_data.h"
#include "orvnn/gpu/ops/op_frame.h"

namespace orvnn::gpu {
namespace {

constexpr const char* kPaddingKernels[] = {"padding_constant", "padding_reflect",
                                           "padding_symmetric", "padding_replicate"};

// One value per channel and kernel covering the whole padded plane.
bool FullCover(const LayerConvolution& l, const NetTensor& in, const NetTensor& out) {
  // A 5x5 input padded by 1 on every side is 7x7, so a 7x7 kernel with as many groups as input and
  // output channels qualifies.
  return l.i32Group == in.dims[kDimC] && l.i32Group == out.dims[kDimC] &&
         l.i32PadLeft + in.dims[kDimW] + l.i32PadRight == l.i32KernelW &&
         l.i32PadTop + in.dims[kDimH] + l.i32PadBottom == l.i32KernelH;
}

// The weights of a full-cover depthwise layer in a memory of their own, a plane of kernel
// W x H values per channel; they stay as they were when it cannot be made.
Status RelayFullCoverWeights(NetTensor* w, const LayerConvolution& l) {
  const uint32_t e = ElementSize(w->data_type), taps = l.i32KernelW * l.i32KernelH;
  const uint32_t rows = w->dims[kDimC], planes = w->dims[kDimB];
  OclData* relaid = OclDataCreate3D(w->data_type, l.i32KernelW, l.i32KernelH, planes, 4, 4, 4);
  if (relaid == nullptr) return kNnNoMemory;
  // The old layout has taps values to a row: a 7x7 kernel with one row in each of 32 planes makes
  // 49 x 1 x 32 = 1568 values. Starting the product from size_t keeps it from being computed in 32
  // bits on a 64-bit build.
  std::vector<unsigned char> host(size_t{taps} * rows * planes * e);
  const size_t plane = size_t{taps} * rows;
  if (OclDataDownloadStrided(e, taps, rows, 1, planes, 1, TensorData(w),
                             {Row(w), Plane(w), Plane(w)}, host.data(),
                             {taps, plane, plane}) != 1) {
    // The tensor does not hold the new memory yet, so it must be deleted here or it would leak.
    OclDataDelete(relaid);
    return kNnNoMemory;
  }
  // The old memory goes only once its values are on the host. From here the tensor holds the new
  // memory, even when the upload below fails.
  OclDataDelete(TensorData(w));
  w->data = relaid;
  // The strides are asked of the new memory because its rows may be wider than the kernel.
  const OclStrides to{relaid->GetRowStride(), relaid->GetPlaneStride(), relaid->GetPlaneStride()};
  return OclDataUploadStrided(e, l.i32KernelW, l.i32KernelH, 1, planes, 1, host.data(),
                              {l.i32KernelW, plane, plane}, relaid, to) == 1
             ? kNnOk
             : kNnNoMemory;
}

}  // namespace

const char* OclPaddingKernelName(uint32_t pad_type) {
  return pad_type < std::size(kPaddingKernels) ? kPaddingKernels[pad_type] : "";
}

std::string OclConvKernelName(const LayerConvolution& l, bool depthwise) {
  // A group count of 0 or 1 means a plain convolution, whatever the depthwise flag says.
  const char* family = l.i32Group < 2 ? "conv" : depthwise ? "depthwise_conv" : "group_conv";
  char name[96];
  const int n =
      std::snprintf(name, sizeof name, "%s_k%ux%u_s%ux%u_d%ux%u", family, l.i32KernelH,
                    l.i32KernelW, l.i32StrideH, l.i32StrideW, l.i32DilationH, l.i32DilationW);
  if (l.i32Group >= 2 && depthwise && n > 0) {
    // The suffix starts on the terminator of the first part. That part has at most 83 characters,
    // 23 fixed ones and six numbers of up to ten digits, so n stays inside the buffer. A 3x3
    // depthwise layer with stride 2, dilation 1 and pads of 1 gives
    // depthwise_conv_k3x3_s2x2_d1x1_p1x1x1x1.
    std::snprintf(name + n, sizeof name - n, "_p%ux%ux%ux%u", l.i32PadLeft, l.i32PadRight,
                  l.i32PadTop, l.i32PadBottom);
  }
  return name;
}

std::optional<NetTensor> OclPreparePadding(NetArena* net, OclKernelHandle* slot, uint8_t* record,
                                           int32_t block, const NetTensor* in, const Paddings& pad,
                                           float value, uint32_t extra_w, uint32_t extra_h) {
  NetTensor p = LoadTensor(record);
  // Width 30 with pads 1 and 1 and extra_w 2 becomes 34, with a row factor of 36.
  p.dims[kDimW] = pad.left + in->dims[kDimW] + pad.right + extra_w;
  p.dims[kDimH] = pad.top + in->dims[kDimH] + pad.bottom + extra_h;
  p.factors[0] = AlignUp(p.dims[kDimW], 4);
  p.factors[1] = AlignUp(p.dims[kDimH], 4);
  p.data = GpuMemEnv_GetBlockData(net, block);
  // The right and bottom pads are not passed to the kernel; they show only in the dims set below.
  const ShapeBlock8 shape{{in->dims[kDimW], in->dims[kDimH], Row(in), Plane(in), Row(&p), Plane(&p),
                           pad.left, pad.top}};
  if (OclKernelBind(slot, MemOf(in), MemOf(&p), value, shape) != 0 ||
      OclKernelSetDims(slot, p.dims[kDimW], p.dims[kDimH], p.dims[kDimD], p.dims[kDimC],
                       in->dims[kDimB]) != 0) {
    return std::nullopt;
  }
  // The record is updated only after binding and sizing succeeded; a failure leaves it as it was.
  StoreTensor(record, p);
  return p;
}

// Sets no dims: the caller must size the slot itself, since a deconvolution may write to a tensor
// larger than the layer's output.
int OclBindConvFamily(OclKernelHandle* slot, const NetTensor* in, const NetTensor* out,
                      const NetTensor* weights, const NetTensor* bias, const NetTensor* third,
                      uint32_t groups, uint32_t activation, float bound) {
  const ShapeBlock16 shape{{in->dims[kDimW], in->dims[kDimH], in->dims[kDimC], Row(in), Plane(in),
                            out->dims[kDimW], out->dims[kDimH], out->dims[kDimC], Row(out),
                            Plane(out), Row(weights), Plane(weights), Plane(bias), Plane(third),
                            groups, activation}};
  return OclKernelBind(slot, MemOf(in), MemOf(out), MemOf(weights), MemOf(bias), MemOf(third),
                       bound, shape);
}

Status OclConvInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  OclConvOpEnv* r = At<OclConvOpEnv>(net, op_env);
  const LayerConvolution& l = *At<LayerConvolution>(net, layer);
  const NetTensor* in = InputOf(net, layer, 0);
  const NetTensor* out = OutputOf(net, layer, 0);
  const uint32_t type = out->data_type;
  if (r->padding_flag != 0) {
    OclKernelCreate(&r->padding, OclPaddingKernelName(l.i32PadType), type);
    if (r->padding.kernel() == nullptr) return kNnNoBackend;
  }
  // Only the value 1 rules out the full-cover path, while any non-zero value selects the depthwise
  // name in the other branch.
  if (r->depthwise != 1 && FullCover(l, *in, *out)) {
    // Without the padding pass the kernel reads the input from its corner: pads need the pass.
    const bool padded = l.i32PadLeft + l.i32PadRight + l.i32PadTop + l.i32PadBottom != 0;
    if (padded && r->padding_flag == 0) return kNnBadArgument;
    // This replaces the memory of the layer's own weight tensor, so it has to happen before
    // Prepare binds that memory.
    if (const Status s = RelayFullCoverWeights(OwnedOf(net, layer, 0), l); s != kNnOk) return s;
    OclKernelCreate(&r->main, "depthwise_full_conv", type);
  } else {
    OclKernelCreate(&r->main, OclConvKernelName(l, r->depthwise != 0).c_str(), type);
  }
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
  std::optional<NetTensor> padded;
  if (r->padding_flag != 0) {
    padded = OclPreparePadding(net, &r->padding, r->padded, r->block, in, PadsOf(l), l.fPadValue);
    if (!padded) return kNnBadArgument;
  }
  // The pointer may refer to the local optional, which therefore has to live until the main kernel
  // is bound.
  const NetTensor* conv_in = padded ? &*padded : in;
  if (OclBindConvFamily(&r->main, conv_in, out, weights, bias, third, l.i32Group, r->activation,
                        r->bound) != 0 ||
      SizeOver(&r->main, out) != 0) {
    return kNnBadArgument;
  }
  return kNnOk;
}

Status OclConvRun(NetArena* net, uint32_t op_env, uint32_t) {
  OclConvOpEnv* r = At<OclConvOpEnv>(net, op_env);
  return RunSlots({&r->padding, &r->main});
}

// Rearranged weights are not released here, as they belong to the layer's tensor and not to the op
// record.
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
