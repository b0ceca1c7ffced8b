/*
 * Convolves input 0 on the GPU with weights that arrive as input 1. Init creates the kernels and a
 * weight buffer, and keeps that buffer's tensor in the operator record, where Prepare and Uninit
 * find it again. Prepare binds the optional padding, the re-laying of the weights and the
 * convolution to the current tensors. Run submits them in that order, because the convolution
 * reads what the other two write.
 */
#include "orvnn/gpu/ops/dynamic_weight_op.h"

#include "orvnn/core/layer_records.h"
#include "orvnn/gpu/gpu_mem_env.h"
#include "orvnn/gpu/ocl_data.h"
#include "orvnn/gpu/ops/conv_op.h"
#include "orvnn/gpu/ops/op_frame.h"

namespace orvnn::gpu {
namespace {

// A layout of constants, whose strides are those of their memory.
constexpr uint32_t kConstantLayout = 1;

bool SingleTap(const LayerConvolution& l) { return l.i32KernelH == 1 && l.i32KernelW == 1; }

Status DynamicInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  OclConvDynamicWeightOpEnv* r = At<OclConvDynamicWeightOpEnv>(net, op_env);
  const LayerConvolution& l = *At<LayerConvolution>(net, layer);
  const uint32_t type = OutputOf(net, layer, 0)->data_type;
  if (r->padding_flag != 0) {
    OclKernelCreate(&r->padding, OclPaddingKernelName(l.i32PadType), type);
    if (r->padding.kernel() == nullptr) return kNnNoBackend;
  }
  OclKernelCreate(&r->relayout, "nchw_to_oihw", type);
  if (r->relayout.kernel() == nullptr) return kNnNoBackend;
  OclKernelCreate(&r->main, OclConvKernelName(l, r->depthwise != 0).c_str(), type);
  if (r->main.kernel() == nullptr) return kNnNoBackend;
  NetTensor w = LoadTensor(r->weights);
  // A 1 x 1 kernel keeps its input channels along the plane's rows unpadded.
  const uint32_t align = SingleTap(l) ? 1 : 0;
  w.data = OclDataCreate2D(w.data_type, w.dims[kDimW], w.dims[kDimH], w.dims[kDimC], align,
                           SingleTap(l) ? 4 : 0, SingleTap(l) ? 4 : 0);
  if (w.data == nullptr) return kNnNoMemory;
  if (LayoutClassOf(w.layout) != LayoutClass::kConstant) w.layout = kConstantLayout;
  // LoadTensor gave a local copy, so the new handle and layout reach Prepare and Uninit through
  // this store.
  StoreTensor(r->weights, w);
  return kNnOk;
}

Status DynamicPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  OclConvDynamicWeightOpEnv* r = At<OclConvDynamicWeightOpEnv>(net, op_env);
  const LayerConvolution& l = *At<LayerConvolution>(net, layer);
  NetTensor* in = InputOf(net, layer, 0);
  NetTensor* given = InputOf(net, layer, 1);
  NetTensor* out = OutputOf(net, layer, 0);
  NetTensor* bias = OwnedOf(net, layer, 0);
  // Without a second owned tensor the bias also fills the third argument, so the bind below has a
  // tensor there either way.
  NetTensor* third = LayerOwnedTensor(net, layer, 1) != 0 ? OwnedOf(net, layer, 1) : bias;
  const NetTensor w = LoadTensor(r->weights);
  // A group count below 1 counts as 1; 32 input channels in 4 groups give cg = 8.
  const uint32_t cg = in->dims[kDimC] / (l.i32Group < 1 ? 1 : l.i32Group), out_c = out->dims[kDimC];
  const ShapeBlock8 relayout{{given->dims[kDimW], given->dims[kDimH], cg, out_c, Row(given),
                              Plane(given), Row(&w), Plane(&w)}};
  const bool single = SingleTap(l);
  // A single-tap kernel takes the output channels in fours: with 30 of them and cg = 8 it runs
  // over (30 + 3) / 4 = 8 by 8 items, while a larger kernel runs over 8 by 30.
  if (OclKernelBind(&r->relayout, MemOf(given), MemOf(&w), relayout) != 0 ||
      OclKernelSetDims(&r->relayout, single ? (out_c + 3) / 4 : cg, single ? cg : out_c, 1, 1, 1) !=
          0) {
    return kNnBadArgument;
  }
  std::optional<NetTensor> padded;
  if (r->padding_flag != 0) {
    padded = OclPreparePadding(net, &r->padding, r->padded, r->block, in, PadsOf(l), l.fPadValue);
    if (!padded) return kNnBadArgument;
  }
  // Points into `padded` when there is one, so that optional has to stay in scope until the bind
  // below is done.
  const NetTensor* conv_in = padded ? &*padded : in;
  if (OclBindConvFamily(&r->main, conv_in, out, &w, bias, third, l.i32Group, r->activation,
                        r->bound) != 0 ||
      SizeOver(&r->main, out) != 0) {
    return kNnBadArgument;
  }
  return kNnOk;
}

Status DynamicRun(NetArena* net, uint32_t op_env, uint32_t) {
  OclConvDynamicWeightOpEnv* r = At<OclConvDynamicWeightOpEnv>(net, op_env);
  return RunSlots({&r->padding, &r->relayout, &r->main});
}

Status DynamicUninit(NetArena* net, uint32_t op_env, uint32_t, uint32_t) {
  OclConvDynamicWeightOpEnv* r = At<OclConvDynamicWeightOpEnv>(net, op_env);
  OclKernelDestroy(&r->main);
  OclKernelDestroy(&r->padding);
  OclKernelDestroy(&r->relayout);
  NetTensor w = LoadTensor(r->weights);
  OclDataDelete(TensorData(&w));
  // Cleared before the store so that the record does not keep a deleted handle.
  w.data = nullptr;
  StoreTensor(r->weights, w);
  ClearScratch(r->padded);
  return kNnOk;
}

}  // namespace

const OpEnvDesc kOclConvDynamicWeightDesc =
    MadeRecordDesc<&DynamicInit, &DynamicUninit, &DynamicPrepare, &DynamicRun>(
        sizeof(OclConvDynamicWeightOpEnv));

}  // namespace orvnn::gpu
