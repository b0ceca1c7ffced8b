// GPU records of the pooling, resampling and matrix layers and of the per-channel scale: each
// layer maps to one class, whose kernel name must be one the library holds.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "orvnn/core/layer_records.h"
#include "orvnn/core/net.h"
#include "orvnn/core/tables.h"
#include "orvnn/gpu/kernel_table.h"
#include "orvnn/gpu/ops/matrix_ops.h"
#include "orvnn/gpu/ops/op_frame.h"
#include "orvnn/gpu/ops/pool_op.h"
#include "orvnn/gpu/ops/single_kernel_ops.h"
#include "tools/model_writer/gpu_records.h"

namespace orvnn::writer {
namespace {

using gpu::InputOf;
using gpu::OclPoolingOpEnv;
using gpu::OclSingleKernelOpEnv;
using gpu::OutputOf;

constexpr uint32_t kSpace2Depth = 29;  // LayerOpType of space to depth
constexpr uint32_t kUpSample3D = 56;   // LayerOpType of the 3-D up-sampling
constexpr const char* kMethods[] = {"max", "ave"};

bool HasKernel(const char* format, uint32_t a, uint32_t b, uint32_t c = 0) {
  char name[48];
  std::snprintf(name, sizeof name, format, a, b, c);
  return gpu::HasBuiltInKernel(name);
}

// The name of a window kernel, as the pooling class forms it.
bool HasWindowKernel(const LayerPooling& l) {
  char name[48];
  if (l.kernel_h == 1 && l.kernel_w == 1) {
    std::snprintf(name, sizeof name, "pooling_k1x1_s%ux%u", l.stride_h, l.stride_w);
  } else {
    std::snprintf(name, sizeof name, "pooling_%s_k%ux%u_s%ux%u", kMethods[l.method], l.kernel_h,
                  l.kernel_w, l.stride_h, l.stride_w);
  }
  return gpu::HasBuiltInKernel(name);
}

// Average pooling over pads runs on a zero-padded copy (the zeros count in the average, as the
// CPU operator counts them under its first conventions); its extents are those of the largest
// input.
Status PadForAverage(NetArena* net, BlockPlan& plan, uint32_t layer, OclPoolingOpEnv& r) {
  const LayerPooling& l = *At<LayerPooling>(net, layer);
  const NetTensor& in = *InputOf(net, layer, 0);
  const NetTensor& out = *OutputOf(net, layer, 0);
  const uint32_t w = in.dims[kDimW] + l.pad.left + l.pad.right;
  const uint32_t h = in.dims[kDimH] + l.pad.top + l.pad.bottom;
  // The kernel divides by the whole window: pads the CPU places but does not count, and a last
  // window past the padded input, have no form.
  const bool counted = !(l.convention == pool_convention::kPadModeDriven ||
                         (l.convention != pool_convention::kCeilLastWindow && l.exclude_pad != 0));
  if (!counted || w < l.kernel_w || h < l.kernel_h ||
      (w - l.kernel_w) / l.stride_w + 1 != out.dims[kDimW] ||
      (h - l.kernel_h) / l.stride_h + 1 != out.dims[kDimH]) {
    return kNnNotSupported;
  }
  const Extents e = PaddedExtents(w, h, in.dims[kDimC]);
  NetTensor padded = ScratchTensor(in, in.dims[kDimC]);
  padded.dims[kDimW] = w;
  padded.dims[kDimH] = h;
  padded.factors[0] = e.w;
  padded.factors[1] = e.h;
  padded.factors[2] = e.c;
  gpu::StoreTensor(r.padded, padded);
  r.block = plan.Scratch(e, in.data_type);
  r.padding_flag = 1;
  const uint32_t pads[4] = {l.pad.left, l.pad.right, l.pad.top, l.pad.bottom};
  std::memcpy(r.padding_pads, pads, sizeof pads);
  return kNnOk;
}

Status Scale(NetArena* net, uint32_t layer) {
  const LayerScale& l = *At<LayerScale>(net, layer);
  uint32_t kind;
  float bound;
  if (OwnedCount(net, layer) < 2 ||
      !GpuActivation(l.act_type, OwnedCount(net, layer) > 2, &kind, &bound)) {
    return kNnNotSupported;
  }
  // Factors of the output's shape would have to follow its padded strides: per channel only.
  for (uint32_t i = 0; i < 2; ++i) {
    const NetTensor& t = *TensorAt(net, LayerOwnedTensor(net, layer, i));
    if (t.dims[kDimW] != 1 || t.dims[kDimH] != 1 || t.dims[kDimC] != 1) return kNnNotSupported;
  }
  const uint32_t op = NewRecord<OclSingleKernelOpEnv>(net, layer, gpu::OclScaleOpEnv::kRawId);
  if (op == 0) return kNnNoMemory;
  OclSingleKernelOpEnv& r = *At<OclSingleKernelOpEnv>(net, op);
  r.words[0] = kind;
  std::memcpy(&r.words[1], &bound, sizeof bound);
  return kNnOk;
}

// Inner product axis modes of the GPU class.
constexpr uint32_t kInnerProductAll = 0, kInnerProductRows = 2;

// The inner product of every value of each batch item, or of each row of a one-channel input
// (the CPU operator's row form). The weights keep their bytes, a row of K values an output:
// whole-input products see them as the input's channels of rows of H x W values.
Status InnerProduct(NetArena* net, uint32_t layer) {
  const LayerInnerProduct& l = *At<LayerInnerProduct>(net, layer);
  const NetTensor& in = *InputOf(net, layer, 0);
  const NetTensor& out = *OutputOf(net, layer, 0);
  uint32_t kind;
  float bound;
  if (!BiasedGpuActivation(net, layer, l.bias_term, l.act_type, 2, &kind, &bound))
    return kNnNotSupported;
  const bool rows = in.dims[kDimW] == l.row_width;
  if (rows ? in.dims[kDimC] != 1
           : out.dims[kDimH] != 1 || out.dims[kDimW] != 1 || in.dims[kDimD] > 1) {
    return kNnNotSupported;
  }
  const uint32_t op = NewRecord<gpu::OclInnerProductOpEnv>(net, layer, gpu::kOclInnerProductRawId);
  if (op == 0) return kNnNoMemory;
  gpu::OclInnerProductOpEnv& r = *At<gpu::OclInnerProductOpEnv>(net, op);
  r.axis = rows ? kInnerProductRows : kInnerProductAll;
  r.activation = kind;
  r.bound = bound;
  if (rows) return kNnOk;
  NetTensor& w = *TensorAt(net, LayerOwnedTensor(net, layer, 0));
  const uint64_t k = uint64_t{in.dims[kDimC]} * in.dims[kDimH] * in.dims[kDimW];
  if (uint64_t{w.dims[kDimC]} * w.dims[kDimH] * w.dims[kDimW] != k) return kNnBadArgument;
  w.dims[kDimC] = in.dims[kDimC];
  w.dims[kDimH] = in.dims[kDimH];
  w.dims[kDimW] = in.dims[kDimW];
  return kNnOk;
}

// The product of two inputs, or of an input and a constant operand (laid out as an
// activation by the writer) that has a plane for every plane of the input; the CPU operator
// adds no bias.
Status MatMul(NetArena* net, uint32_t layer) {
  const LayerMatMul& l = *At<LayerMatMul>(net, layer);
  const uint32_t inputs = LayerAt(net, layer)->inputs.count, owned = OwnedCount(net, layer);
  uint32_t kind;
  float bound;
  if (l.order > 2 || inputs != (l.order == 0 ? 2u : 1u) || owned != (l.order == 0 ? 0u : 1u) ||
      !GpuActivation(l.act_type, false, &kind, &bound)) {
    return kNnNotSupported;
  }
  if (l.order != 0) {
    const NetTensor& in = *InputOf(net, layer, 0);
    const NetTensor& c = *TensorAt(net, LayerOwnedTensor(net, layer, 0));
    const uint32_t planes = c.dims[kDimB] * c.dims[kDimC] * std::max(c.dims[kDimD], 1u);
    if (planes != in.dims[kDimB] * in.dims[kDimC] || (l.order == 2 && in.dims[kDimC] != 1))
      return kNnNotSupported;
  }
  const uint32_t op = NewRecord<gpu::OclMatMulOpEnv>(net, layer, gpu::kOclMatMulRawId);
  if (op == 0) return kNnNoMemory;
  gpu::OclMatMulOpEnv& r = *At<gpu::OclMatMulOpEnv>(net, op);
  r.activation = kind;
  r.bound = bound;
  return kNnOk;
}

}  // namespace

Status LowerGpuPooling(NetArena* net, BlockPlan& plan, uint32_t layer) {
  const LayerPooling& l = *At<LayerPooling>(net, layer);
  if (l.method > 1) return kNnNotSupported;
  const NetTensor& in = *InputOf(net, layer, 0);
  const NetTensor& out = *OutputOf(net, layer, 0);
  const bool pads = l.pad.top + l.pad.left + l.pad.bottom + l.pad.right != 0;
  // The maximum of every row: a window of one row and the whole width.
  const bool width_axis = l.global == 0 && l.method == 0 && !pads && l.kernel_h == 1 &&
                          l.stride_h == 1 && l.kernel_w == in.dims[kDimW] && out.dims[kDimW] == 1 &&
                          out.dims[kDimH] == in.dims[kDimH];
  if (l.global == 0 && !width_axis && !HasWindowKernel(l)) return kNnNotSupported;
  const uint32_t op = NewRecord<OclPoolingOpEnv>(net, layer, gpu::kOclPoolingRawId);
  if (op == 0) return kNnNoMemory;
  OclPoolingOpEnv& r = *At<OclPoolingOpEnv>(net, op);
  r.block = -1;
  r.width_axis = width_axis ? 1 : 0;
  if (l.global == 1 || !pads) return kNnOk;
  // The window kernel keeps inside the input, which leaves a maximum unchanged.
  if (l.method == 0) {
    const uint32_t window[4] = {l.pad.left, l.pad.right, l.pad.top, l.pad.bottom};
    std::memcpy(r.window_pads, window, sizeof window);
    return kNnOk;
  }
  return PadForAverage(net, plan, layer, r);
}

// Only the global kernels of the 3-D class exist.
Status LowerGpuPooling3D(NetArena* net, uint32_t layer) {
  const LayerOp65& l = *At<LayerOp65>(net, layer);
  if (l.global != 1 || l.method > 1) return kNnNotSupported;
  const uint32_t op = NewRecord<gpu::OclPooling3DOpEnv>(net, layer, gpu::kOclPooling3DRawId);
  if (op == 0) return kNnNoMemory;
  At<gpu::OclPooling3DOpEnv>(net, op)->block = -1;
  return kNnOk;
}

Status LowerGpuLayer(NetArena* net, uint32_t layer) {
  using R = OclSingleKernelOpEnv;
  switch (LayerDescOf(net, layer)->op_type) {
    case op_type::kUpSample: {
      const uint32_t f = At<LayerUpSample>(net, layer)->factor;
      if (!HasKernel("upsample_%ux%u", f, f)) return kNnNotSupported;
      return SingleRecord<R>(net, layer, gpu::OclUpSampleOpEnv::kRawId);
    }
    case kUpSample3D: {
      const LayerOp56& l = *At<LayerOp56>(net, layer);
      if (!HasKernel("upsample3d_%ux%ux%u", l.factor_d, l.factor_h, l.factor_w))
        return kNnNotSupported;
      return SingleRecord<R>(net, layer, gpu::OclUpSample3DOpEnv::kRawId);
    }
    case op_type::kResizeNearestNeighbor:
      return SingleRecord<gpu::OclResizeOpEnv>(net, layer, gpu::OclResizeNearestOpEnv::kRawId);
    case op_type::kDepth2Space:
      return SingleRecord<R>(net, layer, gpu::OclDepth2SpaceOpEnv::kRawId);
    case kSpace2Depth:
      return SingleRecord<R>(net, layer, gpu::OclSpace2DepthOpEnv::kRawId);
    case op_type::kScale:
      return Scale(net, layer);
    case op_type::kHardSwish:
      return SingleRecord<R>(net, layer, gpu::OclHardSwishOpEnv::kRawId);
    case op_type::kInnerProduct:
      return InnerProduct(net, layer);
    case op_type::kMatMul:
      return MatMul(net, layer);
    default:
      return kNnNotSupported;
  }
}

}  // namespace orvnn::writer
