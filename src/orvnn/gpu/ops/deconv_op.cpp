/*
 * Runs a GPU deconvolution as up to three passes: pad the input, deconvolve, then crop the result
 * into the output. Flags in the op record decide which outer passes exist, and each one puts a
 * scratch tensor on a planned block between itself and the main kernel. Init creates the kernels,
 * Prepare chooses the main kernel's source and destination and binds the passes, and Run launches
 * them in data order. Padding and argument binding are shared with the convolution operator.
 */
#include "orvnn/gpu/ops/deconv_op.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "orvnn/core/layer_records.h"
#include "orvnn/gpu/gpu_mem_env.h"
#include "orvnn/gpu/ops/conv_op.h"
#include "orvnn/gpu/ops/op_frame.h"

namespace orvnn::gpu {

// Crops are ordered top, left, bottom, right. The suffixed names apply only without a crop pass,
// for an ungrouped layer with stride 2 and dilation 1: a 4x4 kernel with four crops of 1 gives
// deconv_k4x4_s2x2_d1x1_p1x1x1x1. The 3x3 case tests just the top and left crops.
std::string OclDeConvKernelName(const LayerDeConv& l, uint32_t crop_flag,
                                const uint32_t (&crops)[4]) {
  const bool plain = l.dilation_h == 1 && l.dilation_w == 1 && l.stride_h == 2 && l.stride_w == 2;
  const char* family = l.group >= 2 ? "group_deconv" : "deconv";
  const char* suffix = "";
  if (l.group < 2 && crop_flag == 0 && plain) {
    if (l.kernel_h == 4 && l.kernel_w == 4 && crops[0] == 1 && crops[1] == 1 && crops[2] == 1 &&
        crops[3] == 1) {
      suffix = "_p1x1x1x1";
    } else if (l.kernel_h == 3 && l.kernel_w == 3 && crops[0] == 1 && crops[1] == 1) {
      suffix = "_p1x1";
    }
  }
  char name[96];
  std::snprintf(name, sizeof name, "%s_k%ux%u_s%ux%u_d%ux%u%s", family, l.kernel_h, l.kernel_w,
                l.stride_h, l.stride_w, l.dilation_h, l.dilation_w, suffix);
  return name;
}

Status OclDeConvInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  OclDeConvOpEnv* r = At<OclDeConvOpEnv>(net, op_env);
  const LayerDeConv l = *At<LayerDeConv>(net, layer);
  const uint32_t type = OutputOf(net, layer, 0)->data_type;
  if (r->padding_flag != 0) {
    OclKernelCreate(&r->padding, "padding_constant", type);
    if (r->padding.kernel() == nullptr) return kNnNoBackend;
  }
  OclKernelCreate(&r->main, OclDeConvKernelName(l, r->crop_flag, r->crops).c_str(), type);
  if (r->main.kernel() == nullptr) return kNnNoBackend;
  if (r->crop_flag != 0) {
    // The crops are unsigned, so this is true when all four are 0. Either kernel can then fill the
    // slot, because Prepare binds the crop pass with the same argument layout as a padding pass.
    const bool none = r->crops[0] < 1 && r->crops[1] < 1 && r->crops[2] < 1 && r->crops[3] < 1;
    OclKernelCreate(&r->crop, none ? "padding_constant" : "padding_remove", type);
    if (r->crop.kernel() == nullptr) return kNnNoBackend;
  }
  return kNnOk;
}

Status OclDeConvPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  OclDeConvOpEnv* r = At<OclDeConvOpEnv>(net, op_env);
  const LayerDeConv l = *At<LayerDeConv>(net, layer);
  NetTensor* in = InputOf(net, layer, 0);
  NetTensor* out = OutputOf(net, layer, 0);
  NetTensor* weights = OwnedOf(net, layer, 0);
  NetTensor* bias = OwnedOf(net, layer, 1);
  NetTensor* third = LayerOwnedTensor(net, layer, 2) != 0 ? OwnedOf(net, layer, 2) : bias;
  std::optional<NetTensor> padded;
  // Both scratch tensors are declared out here because conv_in and dest may point at them until
  // the final binding.
  NetTensor raw;
  const NetTensor* conv_in = in;
  if (r->padding_flag != 0) {
    const Paddings pads{r->pads[0], r->pads[1], r->pads[2], r->pads[3]};
    padded = OclPreparePadding(net, &r->padding, r->padded, r->block, in, pads, l.pad_value);
    if (!padded) return kNnBadArgument;
    conv_in = &*padded;
  }
  const NetTensor* dest = out;
  if (r->crop_flag != 0) {
    raw = LoadTensor(r->raw);
    // An output 64 wide with left and right crops of 1 needs a raw width of 66, and its row factor
    // becomes 68.
    raw.dims[kDimW] = out->dims[kDimW] + r->crops[1] + r->crops[3];
    raw.dims[kDimH] = out->dims[kDimH] + r->crops[0] + r->crops[2];
    raw.factors[0] = AlignUp(raw.dims[kDimW], 4);
    raw.factors[1] = AlignUp(raw.dims[kDimH], 4);
    raw.data = GpuMemEnv_GetBlockData(net, r->raw_block);
    StoreTensor(r->raw, raw);
    // The crop starts where the pads, less the rows and columns the layer adds, leave off.
    const uint32_t cols = static_cast<uint32_t>(std::abs(int(l.pad.left) - int(l.extra_cols_1)));
    // Subtracting as int avoids unsigned wrap: a pad of 1 with 2 extra rows gives -1, and so 1.
    const uint32_t rows = static_cast<uint32_t>(std::abs(int(l.pad.top) - int(l.extra_rows_1)));
    const ShapeBlock8 crop{{raw.dims[kDimW], raw.dims[kDimH], Row(&raw), Plane(&raw), Row(out),
                            Plane(out), cols, rows}};
    if (OclKernelBind(&r->crop, MemOf(&raw), MemOf(out), l.pad_value, crop) != 0 ||
        SizeOver(&r->crop, out) != 0) {
      return kNnBadArgument;
    }
    dest = &raw;
  }
  // The main kernel is sized over dest, which is the larger raw tensor when a crop follows. The
  // batch count comes from the output because Prepare does not set it in the raw tensor.
  if (OclBindConvFamily(&r->main, conv_in, dest, weights, bias, third, l.group, r->activation,
                        r->bound) != 0 ||
      OclKernelSetDims(&r->main, dest->dims[kDimW], dest->dims[kDimH], dest->dims[kDimD],
                       dest->dims[kDimC], out->dims[kDimB]) != 0) {
    return kNnBadArgument;
  }
  return kNnOk;
}

// The order follows the data: the main kernel reads what padding wrote, and the crop reads what
// the main kernel wrote.
Status OclDeConvRun(NetArena* net, uint32_t op_env, uint32_t) {
  OclDeConvOpEnv* r = At<OclDeConvOpEnv>(net, op_env);
  return RunSlots({&r->padding, &r->main, &r->crop});
}

Status OclDeConvUninit(NetArena* net, uint32_t op_env, uint32_t, uint32_t) {
  OclDeConvOpEnv* r = At<OclDeConvOpEnv>(net, op_env);
  OclKernelDestroy(&r->main);
  OclKernelDestroy(&r->padding);
  OclKernelDestroy(&r->crop);
  ClearScratch(r->padded);
  ClearScratch(r->raw);
  return kNnOk;
}

const OpEnvDesc kOclDeConvDesc =
    MadeRecordDesc<&OclDeConvInit, &OclDeConvUninit, &OclDeConvPrepare, &OclDeConvRun>(
        sizeof(OclDeConvOpEnv));

}  // namespace orvnn::gpu
