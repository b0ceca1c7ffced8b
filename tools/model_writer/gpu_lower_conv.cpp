// GPU records of the convolutions beyond the direct kernels: Winograd's 3 x 3 form, weights
// given as a second input, and convolutions of five-dimensional tensors.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "orvnn/core/layer_records.h"
#include "orvnn/core/net.h"
#include "orvnn/gpu/kernel_table.h"
#include "orvnn/gpu/ops/conv3d_op.h"
#include "orvnn/gpu/ops/conv_op.h"
#include "orvnn/gpu/ops/dynamic_weight_op.h"
#include "orvnn/gpu/ops/op_frame.h"
#include "orvnn/gpu/ops/winograd_op.h"
#include "tools/model_writer/gpu_records.h"

namespace orvnn::writer {
namespace {

using gpu::InputOf;
using gpu::OutputOf;
using gpu::StoreTensor;

// Winograd's form from this many input and output channels on: there it ran about as fast as
// the register-blocked direct kernel on PoCL (47 ms against 47 at 64 channels of 128 x 128;
// between 15 percent faster and 20 percent slower from 96 to 192 channels of 96 x 96, under
// load), while at 16 and 32 channels it took twice and 1.6 times as long.
constexpr uint32_t kWinogradChannels = 64;
constexpr uint32_t kPositions = 36;  // values of a transformed 6 x 6 tile

uint32_t Tiles(uint32_t extent) { return (extent + 3) / 4; }

bool AnyPad(const Paddings& p) { return p.top + p.left + p.bottom + p.right != 0; }

// A scratch record of `type` and of the given extents; its block, taken from the plan, is the
// caller's to give back once the layer's other scratch blocks are taken.
int32_t TakeScratch(BlockPlan& plan, uint8_t* record, const NetTensor& like, uint32_t w, uint32_t h,
                    uint32_t planes, uint32_t type) {
  const Extents e = PaddedExtents(w, h, planes);
  NetTensor t = ScratchTensor(like, planes);
  t.data_type = type;
  t.dims[kDimW] = w;
  t.dims[kDimH] = h;
  t.factors[0] = e.w;
  t.factors[1] = e.h;
  t.factors[2] = e.c;
  StoreTensor(record, t);
  return static_cast<int32_t>(plan.Take(e, type));
}

}  // namespace

// Where asked for: float 3 x 3 convolutions of unit stride and dilation between wide enough
// layers. Half networks keep the direct kernels, which stay within the half storage's
// precision. The transformed input and the products take a row per tile and 36 planes per
// batch item; in image memory those are image arrays, so the tiles must stay within the height
// and the planes within the array size that every device takes (8192 and 2048, the least a
// device may offer); larger layers keep the direct kernels too.
bool UseGpuWinograd(NetArena* net, uint32_t layer, const WriteOptions& options) {
  constexpr uint32_t kImageRows = 8192, kImageLayers = 2048;
  const LayerConvolution& l = *At<LayerConvolution>(net, layer);
  const NetTensor& in = *InputOf(net, layer, 0);
  const NetTensor& out = *OutputOf(net, layer, 0);
  const uint32_t tiles = Tiles(out.dims[kDimW]) * Tiles(out.dims[kDimH]);
  const uint32_t planes = kPositions * std::max(in.dims[kDimB], 1u);
  return options.gpu_winograd && AlignUp(tiles, 4) <= kImageRows && planes <= kImageLayers &&
         LayerAt(net, layer)->inputs.count == 1 && in.data_type == dtype::kFloat32 &&
         l.i32Group == 1 && l.i32KernelH == 3 && l.i32KernelW == 3 && l.i32StrideH == 1 &&
         l.i32StrideW == 1 && l.i32DilationH == 1 && l.i32DilationW == 1 && l.i32BiasTerm == 1 &&
         in.dims[kDimC] >= kWinogradChannels && out.dims[kDimC] >= kWinogradChannels;
}

// The input is always padded to whole 4 x 4 output tiles, so that no tile reads past it; the
// transformed tiles and the products live in float blocks of their own, as the kernels keep
// them.
Status LowerGpuWinograd(NetArena* net, BlockPlan& plan, uint32_t layer, uint32_t kind,
                        float bound) {
  const LayerConvolution& l = *At<LayerConvolution>(net, layer);
  const NetTensor& in = *InputOf(net, layer, 0);
  const NetTensor& out = *OutputOf(net, layer, 0);
  const uint32_t op = NewRecord<gpu::OclConvWinogradOpEnv>(net, layer, gpu::kOclConvWinogradRawId);
  if (op == 0) return kNnNoMemory;
  gpu::OclConvWinogradOpEnv& r = *At<gpu::OclConvWinogradOpEnv>(net, op);
  r.activation = kind;
  r.bound = bound;
  r.padding_flag = 1;
  const uint32_t ow = out.dims[kDimW], oh = out.dims[kDimH], batch = in.dims[kDimB];
  r.block = TakeScratch(plan, r.padded, in,
                        l.i32PadLeft + in.dims[kDimW] + l.i32PadRight + AlignUp(ow, 4) - ow,
                        l.i32PadTop + in.dims[kDimH] + l.i32PadBottom + AlignUp(oh, 4) - oh,
                        in.dims[kDimC], in.data_type);
  const uint32_t tiles = Tiles(ow) * Tiles(oh);
  r.transformed_block = TakeScratch(plan, r.transformed, in, in.dims[kDimC], tiles,
                                    kPositions * batch, dtype::kFloat32);
  r.products_block = TakeScratch(plan, r.products, in, out.dims[kDimC], tiles, kPositions * batch,
                                 dtype::kFloat32);
  // The three blocks are live together while the layer runs.
  for (int32_t k : {r.block, r.transformed_block, r.products_block})
    plan.Give(static_cast<uint32_t>(k));
  return kNnOk;
}

// The weights are the layer's second input, planes (o x Cg + i) of kernel rows, re-laid at
// every run; the bias and the slopes are its owned tensors.
Status LowerGpuDynamicConv(NetArena* net, BlockPlan& plan, uint32_t layer) {
  const LayerConvolution& l = *At<LayerConvolution>(net, layer);
  const NetTensor& in = *InputOf(net, layer, 0);
  const NetTensor& out = *OutputOf(net, layer, 0);
  uint32_t kind;
  float bound;
  if (!BiasedGpuActivation(net, layer, l.i32BiasTerm, l.i32ActType, 1, &kind, &bound))
    return kNnNotSupported;
  const bool depthwise = l.i32Group >= 2 && l.i32Group == in.dims[kDimC] &&
                         l.i32Group == out.dims[kDimC] &&
                         gpu::HasBuiltInKernel(gpu::OclConvKernelName(l, true));
  if (!gpu::HasBuiltInKernel(gpu::OclConvKernelName(l, depthwise))) return kNnNotSupported;
  const uint32_t op =
      NewRecord<gpu::OclConvDynamicWeightOpEnv>(net, layer, gpu::kOclConvDynamicWeightRawId);
  if (op == 0) return kNnNoMemory;
  gpu::OclConvDynamicWeightOpEnv& r = *At<gpu::OclConvDynamicWeightOpEnv>(net, op);
  r.activation = kind;
  r.bound = bound;
  r.depthwise = depthwise ? 1 : 0;
  r.block = -1;
  NetTensor w{};
  w.data_type = out.data_type;
  w.dims[kDimW] = l.i32KernelH * l.i32KernelW;
  w.dims[kDimH] = in.dims[kDimC] / std::max(l.i32Group, 1u);
  w.dims[kDimC] = out.dims[kDimC];
  StoreTensor(r.weights, w);
  // Depthwise kernels carry their pads in their names.
  if (depthwise || !AnyPad(PadsOf(l))) return kNnOk;
  r.padding_flag = 1;
  r.block =
      TakeScratch(plan, r.padded, in, in.dims[kDimW] + l.i32PadLeft + l.i32PadRight,
                  in.dims[kDimH] + l.i32PadTop + l.i32PadBottom, in.dims[kDimC], in.data_type);
  plan.Give(static_cast<uint32_t>(r.block));
  return kNnOk;
}

// Only the constant border agrees between the backends: the layer's padding-kind word numbers
// the other borders differently on the CPU.
Status LowerGpuConv3D(NetArena* net, BlockPlan& plan, uint32_t layer) {
  const LayerOp57& l = *At<LayerOp57>(net, layer);
  const NetTensor& in = *InputOf(net, layer, 0);
  uint32_t kind;
  float bound;
  if (!BiasedGpuActivation(net, layer, l.bias_term, l.act_type, 2, &kind, &bound))
    return kNnNotSupported;
  char name[96];
  std::snprintf(name, sizeof name, "conv3d_k%ux%ux%u_s%ux%ux%u_d%ux%ux%u", l.kernel_d, l.kernel_h,
                l.kernel_w, l.stride_d, l.stride_h, l.stride_w, l.dilation_d, l.dilation_h,
                l.dilation_w);
  if (!gpu::HasBuiltInKernel(name)) return kNnNotSupported;
  const uint32_t pads[6] = {l.pad_before_h, l.pad_before_w, l.pad_before_d,
                            l.pad_after_h,  l.pad_after_w,  l.pad_after_d};
  const bool padded = pads[0] + pads[1] + pads[2] + pads[3] + pads[4] + pads[5] != 0;
  if (padded && l.pad_type != 0) return kNnNotSupported;
  const uint32_t op = NewRecord<gpu::OclConv3DOpEnv>(net, layer, gpu::kOclConv3DRawId);
  if (op == 0) return kNnNoMemory;
  gpu::OclConv3DOpEnv& r = *At<gpu::OclConv3DOpEnv>(net, op);
  r.activation = kind;
  r.bound = bound;
  r.block = -1;
  if (!padded) return kNnOk;
  r.padding_flag = 1;
  const uint32_t depth = std::max(in.dims[kDimD], 1u) + pads[2] + pads[5];
  NetTensor t = ScratchTensor(in, in.dims[kDimC]);
  t.dims[kDimD] = depth;
  StoreTensor(r.padded, t);
  const Extents e = PaddedExtents(in.dims[kDimW] + pads[1] + pads[4],
                                  in.dims[kDimH] + pads[0] + pads[3], in.dims[kDimC] * depth);
  r.block = plan.Scratch(e, in.data_type);
  return kNnOk;
}

}  // namespace orvnn::writer
