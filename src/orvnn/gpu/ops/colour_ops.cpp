#include "orvnn/gpu/ops/colour_ops.h"

#include "orvnn/gpu/ops/op_frame.h"
#include "orvnn/gpu/ops/single_kernel_ops.h"

namespace orvnn::gpu {
namespace {

// The NV21 tensor layout whose chroma pairs the kernels read as U, V.
constexpr uint32_t kLayoutFlagged = 16;

template <const char* kName>
Status Init(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  return CreateFor(net, layer, FirstSlot(net, op_env), kName);
}

// Dispatched over the RGB image: the output of the one, the input of the other.
template <bool kToRgb>
Status Prepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor* in = InputOf(net, layer, 0);
  const NetTensor* out = OutputOf(net, layer, 0);
  const NetTensor* nv21 = kToRgb ? in : out;
  const NetTensor* rgb = kToRgb ? out : in;
  const ShapeBlock8 b{{in->dims[kDimH], Row(in), Plane(in), out->dims[kDimH], Row(out), Plane(out),
                       LayerU32(net, layer, 32) == 0 ? 1u : 0u,
                       nv21->layout == kLayoutFlagged ? 1u : 0u}};
  return BindSized(FirstSlot(net, op_env), {rgb->dims[kDimW], rgb->dims[kDimH], 1, 1, 1}, MemOf(in),
                   MemOf(out), b);
}

constexpr char kToRgb[] = "nv21_to_rgb";
constexpr char kToNv21[] = "rgb_to_nv21";
constexpr uint32_t kRecordBytes = sizeof(OclSingleKernelOpEnv);

}  // namespace

const OpEnvDesc kOclNV21ToRGBDesc = OneKernelDesc<&Init<kToRgb>, &Prepare<true>>(kRecordBytes);
const OpEnvDesc kOclRGBToNV21Desc = OneKernelDesc<&Init<kToNv21>, &Prepare<false>>(kRecordBytes);

}  // namespace orvnn::gpu
