/*
 * Runs the inner product and the matrix product as one GPU kernel each. Init picks the kernel by a
 * field of the record and by the output's data type. Prepare collects extents, row and plane sizes
 * in a shape block, binds it with the tensors' memory and sets the dispatch size. Run then submits
 * that same slot, so it relies on what the last Prepare stored in `main`. Uninit destroys the
 * slot.
 */
#include "orvnn/gpu/ops/matrix_ops.h"

#include <algorithm>

#include "orvnn/core/layer_records.h"
#include "orvnn/gpu/ocl_data.h"
#include "orvnn/gpu/ocl_runtime.h"
#include "orvnn/gpu/ops/op_frame.h"
#include "orvnn/gpu/ops/pool_op.h"

namespace orvnn::gpu {
namespace {

// Indexed by the record's `axis`, so the order must follow its values 0, 1 and 2.
constexpr const char* kInnerProductKernels[] = {"inner_product_axis_chw", "inner_product_axis_c",
                                                "inner_product_axis_w"};
// Values past which the whole-input inner product takes its largest group, 64.
constexpr uint32_t kLargestGroupFrom = 256;

Status InnerProductInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  OclInnerProductOpEnv* r = At<OclInnerProductOpEnv>(net, op_env);
  const char* name = r->axis < std::size(kInnerProductKernels) ? kInnerProductKernels[r->axis] : "";
  OclKernelCreate(&r->main, name, OutputOf(net, layer, 0)->data_type);
  return r->main.kernel() == nullptr ? kNnNoBackend : kNnOk;
}

// Binds input, output, weights, bias and a third constant, then sizes the dispatch in one of two
// ways. The channel and width forms run over the output's extents; the whole-input form reduces
// with one work group per output value.
Status InnerProductPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  OclInnerProductOpEnv* r = At<OclInnerProductOpEnv>(net, op_env);
  const NetTensor* in = InputOf(net, layer, 0);
  const NetTensor* out = OutputOf(net, layer, 0);
  const NetTensor* w = OwnedOf(net, layer, 0);
  const NetTensor* bias = OwnedOf(net, layer, 1);
  // Without a third constant the bias is bound in its place, so the argument list keeps one shape,
  // and its Row and Plane repeat the bias's.
  const NetTensor* third = LayerOwnedTensor(net, layer, 2) != 0 ? OwnedOf(net, layer, 2) : bias;
  const ShapeBlock16 shape{{in->dims[kDimW], in->dims[kDimH], in->dims[kDimC], Row(in), Plane(in),
                            out->dims[kDimC], Row(out), Plane(out), Row(w), Plane(w), Row(bias),
                            Plane(bias), Row(third), Plane(third), r->activation, 0}};
  if (OclKernelBind(&r->main, MemOf(in), MemOf(out), MemOf(w), MemOf(bias), MemOf(third), r->bound,
                    shape) != 0) {
    return kNnBadArgument;
  }
  if (r->axis != 0) return SizeOver(&r->main, out) == 0 ? kNnOk : kNnBadArgument;
  // Counts the input values of one batch item with the width padded to whole texels of four: W =
  // 6, H = 2, C = 8 gives 8 * 2 * 8 = 128.
  const uint32_t n = in->dims[kDimH] * in->dims[kDimC] * AlignUp(in->dims[kDimW], 4);
  const uint32_t group = InnerProductGroupSize(n, OclKernelMaxWorkGroup(&r->main));
  r->main.local[0] = group;
  r->main.local[1] = 1;
  r->main.local[2] = 1;
  // The first global extent equals the local one, so each pair of output channel and batch item
  // gets exactly one group, which can reduce the whole input in its local memory.
  return OclKernelSetDims(&r->main, group, out->dims[kDimC], out->dims[kDimB], 1, 1) == 0
             ? kNnOk
             : kNnBadArgument;
}

// Buffers have no layout restriction here. With images, a tensor without data or with another kind
// of storage fails the cast and is refused.
bool ReadableAsActivation(const NetTensor* t) {
  if (OclRuntimeUsesBuffers() != 0) return true;
  const auto* image = dynamic_cast<const OclDataImage*>(TensorData(t));
  return image != nullptr && image->IsArray();
}

Status MatMulInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  OclMatMulOpEnv* r = At<OclMatMulOpEnv>(net, op_env);
  OclKernelCreate(&r->main, r->selector == 0 ? "matmul_axis_w" : "",
                  OutputOf(net, layer, 0)->data_type);
  return r->main.kernel() == nullptr ? kNnNoBackend : kNnOk;
}

// Resolves the two operands by `order`, then binds them with an optional bias and runs over the
// output's extents. Order 0 takes two inputs, 1 a constant left operand, 2 a constant right
// operand.
Status MatMulPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  OclMatMulOpEnv* r = At<OclMatMulOpEnv>(net, op_env);
  const LayerMatMul& l = *At<LayerMatMul>(net, layer);
  const NetTensor* a = nullptr;
  const NetTensor* b = nullptr;
  switch (l.order) {
    case 0:
      a = InputOf(net, layer, 0), b = InputOf(net, layer, 1);
      break;
    case 1:
      a = OwnedOf(net, layer, 0), b = InputOf(net, layer, 0);
      break;
    case 2:
      a = InputOf(net, layer, 0), b = OwnedOf(net, layer, 0);
      break;
    default:
      return kNnBadArgument;
  }
  // The kernel reads both operands as activations: in image memory a constant operand must be
  // an image array (a constant laid out as an activation, layout 0), not a 2-D constant image.
  if (!ReadableAsActivation(a) || !ReadableAsActivation(b)) return kNnBadArgument;
  const NetTensor* out = OutputOf(net, layer, 0);
  // The bias: the second constant when there are two, else the first; a constant operand is
  // no bias.
  const uint32_t owned = LayerAt(net, layer)->owned.count;
  // With one constant, order 0 uses it as the bias, while orders 1 and 2 have already taken it as
  // an operand and get none.
  const NetTensor* bias = owned >= 2                   ? OwnedOf(net, layer, 1)
                          : owned == 1 && l.order == 0 ? OwnedOf(net, layer, 0)
                                                       : nullptr;
  // The kernel argument must be bound even without a bias; a substitute memory object goes in, and
  // Row and Plane are passed as 0.
  const cl_mem bias_mem = bias != nullptr ? MemOf(bias) : OclDataAbsentConstant(MemOf(out));
  const ShapeBlock16 shape{{a->dims[kDimW], Row(a), Plane(a), out->dims[kDimD], out->dims[kDimC],
                            Row(out), Plane(out), Row(b), Plane(b), bias != nullptr ? Row(bias) : 0,
                            bias != nullptr ? Plane(bias) : 0, r->activation, 0, 0, 0, 0}};
  if (OclKernelBind(&r->main, MemOf(a), MemOf(out), MemOf(b), bias_mem, r->bound, shape) != 0 ||
      SizeOver(&r->main, out) != 0) {
    return kNnBadArgument;
  }
  return kNnOk;
}

// Works for both records because each names its single slot `main`.
template <class R>
Status SingleRun(NetArena* net, uint32_t op_env, uint32_t) {
  return RunSlots({&At<R>(net, op_env)->main});
}

template <class R>
Status SingleUninit(NetArena* net, uint32_t op_env, uint32_t, uint32_t) {
  OclKernelDestroy(&At<R>(net, op_env)->main);
  return kNnOk;
}

}  // namespace

// Clamping n first keeps the ladder from going past its 64 step: n = 5000 is looked up as 256, n =
// 128 as itself.
uint32_t InnerProductGroupSize(uint32_t n, size_t kernel_limit) {
  return ReductionGroupSize(std::min(n, kLargestGroupFrom), kernel_limit);
}

const OpEnvDesc kOclInnerProductDesc =
    MadeRecordDesc<&InnerProductInit, &SingleUninit<OclInnerProductOpEnv>, &InnerProductPrepare,
                   &SingleRun<OclInnerProductOpEnv>>(sizeof(OclInnerProductOpEnv));
const OpEnvDesc kOclMatMulDesc =
    MadeRecordDesc<&MatMulInit, &SingleUninit<OclMatMulOpEnv>, &MatMulPrepare,
                   &SingleRun<OclMatMulOpEnv>>(sizeof(OclMatMulOpEnv));

}  // namespace orvnn::gpu
