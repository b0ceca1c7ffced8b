/*
 * Prepares the one-kernel activation operators. Each descriptor joins a create step, which picks
 * the kernel by name, with a prepare step, which gathers memory handles and strides from the
 * layer's tensors, binds them in the kernel's argument order and sizes the dispatch over the
 * output. The operators differ in the constants and parameter words they add between the memory
 * handles and the stride block.
 */
#include "orvnn/gpu/ops/activation_ops.h"

#include <cstring>

#include "orvnn/core/arena.h"
#include "orvnn/core/net.h"
#include "orvnn/gpu/ops/op_frame.h"
#include "orvnn/gpu/ops/single_kernel_ops.h"

namespace orvnn::gpu {
namespace {

// The layer's first two parameter words.
uint32_t LayerWord(NetArena* net, uint32_t layer, uint32_t offset) {
  // Copied bytewise, so the parameter area needs no particular alignment or type.
  uint32_t v;
  std::memcpy(&v, At<uint8_t>(net, layer) + offset, sizeof v);
  return v;
}

// Binds, then sizes over the output; 2 when either fails.
template <typename... Args>
Status BindAndSize(NetArena* net, uint32_t op_env, uint32_t layer, const Args&... args) {
  // OclKernelBind passes each argument with the sizeof of its static type, so the types and order
  // at the call sites are part of the kernel's interface. An array of four uint32_t, for example,
  // is bound as one 16-byte value.
  OclKernelHandle* slot = FirstSlot(net, op_env);
  if (OclKernelBind(slot, args...) != 0) return kNnBadArgument;
  return SizeOver(slot, OutputOf(net, layer, 0)) == 0 ? kNnOk : kNnBadArgument;
}

// A per-channel constant: its memory and plane pitch, or a stand-in without it.
struct Constant {
  cl_mem mem;
  uint32_t row, plane;
};
Constant OwnedConstant(NetArena* net, uint32_t layer, uint32_t i) {
  if (LayerOwnedTensor(net, layer, i) == 0) {
    return {OclDataAbsentConstant(MemOf(OutputOf(net, layer, 0))), 0, 0};
  }
  const NetTensor* t = OwnedOf(net, layer, i);
  return {MemOf(t), Row(t), Plane(t)};
}

Status ReluPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor* in = InputOf(net, layer, 0);
  const NetTensor* out = OutputOf(net, layer, 0);
  // Without slopes the rectifier is the plain one: a zero slope for every channel.
  const Constant slope = LayerOwnedTensor(net, layer, 0) == 0
                             ? Constant{OclDataZeroConstant(), 0, 0}
                             : OwnedConstant(net, layer, 0);
  // This word comes from the operator's record, whereas the ELU and math operators read theirs
  // from the layer.
  const uint32_t word = At<OclSingleKernelOpEnv>(net, op_env)->words[0];
  const ShapeBlock8 shape{{Row(in), Plane(in), out->dims[kDimD], out->dims[kDimC], Row(out),
                           Plane(out), slope.row, slope.plane}};
  return BindAndSize(net, op_env, layer, MemOf(in), MemOf(out), slope.mem, word, shape);
}

Status PlainPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor* in = InputOf(net, layer, 0);
  const NetTensor* out = OutputOf(net, layer, 0);
  const uint32_t strides[4] = {Row(in), Plane(in), Row(out), Plane(out)};
  return BindAndSize(net, op_env, layer, MemOf(in), MemOf(out), strides);
}

// The layer word at 32 is bound as its four raw bytes, with no numeric conversion.
Status EluPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor* in = InputOf(net, layer, 0);
  const NetTensor* out = OutputOf(net, layer, 0);
  const uint32_t strides[4] = {Row(in), Plane(in), Row(out), Plane(out)};
  return BindAndSize(net, op_env, layer, MemOf(in), MemOf(out), LayerWord(net, layer, 32), strides);
}

Status ClampPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor* in = InputOf(net, layer, 0);
  const NetTensor* out = OutputOf(net, layer, 0);
  // Owned tensor 0 is the upper bound and 1 the lower; swapping them would exchange the limits.
  // Either may be absent, in which case its plane pitch below is 0.
  const Constant upper = OwnedConstant(net, layer, 0), lower = OwnedConstant(net, layer, 1);
  const ShapeBlock8 shape{{Row(in), Plane(in), out->dims[kDimD], out->dims[kDimC], Row(out),
                           Plane(out), upper.plane, lower.plane}};
  return BindAndSize(net, op_env, layer, MemOf(in), MemOf(out), upper.mem, lower.mem, shape);
}

Status MathPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor* in = InputOf(net, layer, 0);
  const NetTensor* out = OutputOf(net, layer, 0);
  uint32_t code = LayerWord(net, layer, 32), parameter = LayerWord(net, layer, 36);
  // The reciprocal overrides the layer's own parameter word; other codes pass both words on as
  // stored.
  if (code == kMathReciprocal) {
    code = kMathPower;
    parameter = 0xBF800000u;  // -1.0f
  }
  const ShapeBlock8 shape{{Row(in), Plane(in), Row(out), Plane(out), code, 0, 0, 0}};
  return BindAndSize(net, op_env, layer, MemOf(in), MemOf(out), parameter, shape);
}

// Named arrays, because a string literal cannot be a template argument.
constexpr char kRelu[] = "relu";
constexpr char kSigmoid[] = "sigmoid";
constexpr char kTanH[] = "tanh";
constexpr char kSoftPlus[] = "softplus";
constexpr char kElu[] = "elu";
constexpr char kClamp[] = "clamp";
constexpr char kMath[] = "math_function";

// Operators with the same prepare step differ only in the kernel name, so a new one needs a name
// here and a prepare function that matches its arguments.
template <const char* kName, auto Prepare>
constexpr OpEnvDesc Desc() {
  return OneKernelDesc<&CreateNamed<kName>, Prepare>(sizeof(OclSingleKernelOpEnv));
}

}  // namespace

const OpEnvDesc kOclReluDesc = Desc<kRelu, &ReluPrepare>();
const OpEnvDesc kOclSigmoidDesc = Desc<kSigmoid, &PlainPrepare>();
const OpEnvDesc kOclTanHDesc = Desc<kTanH, &PlainPrepare>();
const OpEnvDesc kOclSoftPlusDesc = Desc<kSoftPlus, &PlainPrepare>();
const OpEnvDesc kOclEluDesc = Desc<kElu, &EluPrepare>();
const OpEnvDesc kOclClampDesc = Desc<kClamp, &ClampPrepare>();
const OpEnvDesc kOclMathFunctionDesc = Desc<kMath, &MathPrepare>();

}  // namespace orvnn::gpu
