// The float path of the element-wise operator. Inputs are combined in input order, one
// operation at a time in single precision (no fused multiply-add), over the H x W values of
// every channel plane; the plane padding of the output is left as it was.
#include <hwy/highway.h>

#include <cstring>

#include "orvnn/cpu/activation.h"
#include "orvnn/cpu/layers/eltwise.h"
#include "orvnn/cpu/layers/layer_io.h"
#include "orvnn/cpu/op_log.h"
#include "platform/arm_float_twins.h"

namespace orvnn {
namespace {

using namespace layers;
namespace hn = hwy::HWY_NAMESPACE;
using DF = hn::ScalableTag<float>;

constexpr const char* kTag = "mf_OrvN_EltwiseCommon_Neon_FL";

struct Mul {
  static constexpr float kIdentity = 1.0f;
  float operator()(float x, float y) const { return x * y; }
  static hn::Vec<DF> Vector(hn::Vec<DF> x, hn::Vec<DF> y) { return hn::Mul(x, y); }
};
struct Add {
  static constexpr float kIdentity = 0.0f;
  float operator()(float x, float y) const { return x + y; }
  static hn::Vec<DF> Vector(hn::Vec<DF> x, hn::Vec<DF> y) { return hn::Add(x, y); }
};
// The maximum follows the vector instruction: a NaN operand gives a NaN.
struct Max {
  float operator()(float x, float y) const { return dl::platform::ArmMax(x, y); }
};

// The forms of the float path, one kernel each.
enum class Form { kFull, kWith1x1, kChannelVector, kChannelBroadcast };

struct Batch {
  uint32_t n;
  const float* in[kEltwiseMaxInputs];
  bool one_by_one[kEltwiseMaxInputs];
  size_t in_plane[kEltwiseMaxInputs];
  uint32_t in_channels[kEltwiseMaxInputs];
  float* out;
  uint32_t channels;
  uint32_t first, end;  // the channels run: first .. end - 1
  size_t count;         // H x W
  size_t plane;
  const float* vector;  // per-channel factor or bias
};

// The operations with a vector twin of the same rounding (the maximum has none: its NaN rule).
template <class Op>
concept HasVector = requires(hn::Vec<DF> v) {
  Op::Vector(v, v);
};

// y[j] = op(a[j], b[j]) for j < n, a vector at a time where the operation has a twin; y may be
// a or b.
template <class Op>
void CombineRow(const float* a, const float* b, float* y, size_t n, Op op) {
  size_t j = 0;
  if constexpr (HasVector<Op>) {
    const DF d;
    for (const size_t lanes = hn::Lanes(d); j + lanes <= n; j += lanes)
      hn::StoreU(Op::Vector(hn::LoadU(d, a + j), hn::LoadU(d, b + j)), d, y + j);
  }
  for (; j < n; ++j) y[j] = op(a[j], b[j]);
}

// y = op(x0, x1), then y = op(x_i, y).
template <class Op>
void CombineFull(const Batch& k, Op op) {
  for (uint32_t c = k.first; c < k.end; ++c) {
    float* y = k.out + c * k.plane;
    CombineRow(k.in[0] + c * k.in_plane[0], k.in[1] + c * k.in_plane[1], y, k.count, op);
    for (uint32_t i = 2; i < k.n; ++i) CombineRow(k.in[i] + c * k.in_plane[i], y, y, k.count, op);
  }
}

// y = identity, then y = op(x_i, y) with a 1x1 input's channel value at every position.
template <class Op>
void CombineWith1x1(const Batch& k, Op op) {
  for (uint32_t c = k.first; c < k.end; ++c) {
    float* y = k.out + c * k.plane;
    for (size_t j = 0; j < k.count; ++j) y[j] = Op::kIdentity;
    for (uint32_t i = 0; i < k.n; ++i) {
      const float* x = k.in[i] + c * k.in_plane[i];
      if (k.one_by_one[i]) {
        const float v = x[0];
        for (size_t j = 0; j < k.count; ++j) y[j] = op(v, y[j]);
      } else {
        for (size_t j = 0; j < k.count; ++j) y[j] = op(x[j], y[j]);
      }
    }
  }
}

template <class Op>
void CombineChannelVector(const Batch& k, Op op) {
  for (uint32_t c = k.first; c < k.end; ++c) {
    float* y = k.out + c * k.plane;
    const float* x = k.in[0] + c * k.in_plane[0];
    const float v = k.vector[c];
    for (size_t j = 0; j < k.count; ++j) y[j] = op(x[j], v);
  }
}

// Two inputs whose channel counts both divide the output's: y[c] = x0[c / r0] * x1[c / r1].
void MultiplyChannelBroadcast(const Batch& k) {
  const uint32_t r0 = k.channels / k.in_channels[0], r1 = k.channels / k.in_channels[1];
  for (uint32_t c = k.first; c < k.end; ++c) {
    float* y = k.out + c * k.plane;
    const float* x0 = k.in[0] + (c / r0) * k.in_plane[0];
    const float* x1 = k.in[1] + (c / r1) * k.in_plane[1];
    for (size_t j = 0; j < k.count; ++j) y[j] = x0[j] * x1[j];
  }
}

bool Is1x1(const NetTensor& t) { return H(t) == 1 && W(t) == 1; }
bool SameShape(const NetTensor& a, const NetTensor& b) {
  return C(a) == C(b) && H(a) == H(b) && W(a) == W(b);
}

struct Plan {
  Form form;
  uint32_t op;
};

// The form the layer takes, or a status; the shapes are checked here, since the kernels read
// every input over the output's extents.
Status ChooseForm(NetArena* net, uint32_t layer, const NetTensor& out, Plan* plan) {
  const uint32_t n = InputCount(net, layer);
  const uint32_t op = At<LayerEltwise>(net, layer)->operation;
  if (op > eltwise_op::kProduct3) {
    OpReport(kTag, __LINE__, "[ERROR] The type of eltwise.");
    return kNnNotSupported;
  }
  if (n > kEltwiseMaxInputs) {
    OpReport(kTag, __LINE__, "[ERROR] The input size of eltwise (%u).\n", n);
    return kNnBadArgument;
  }
  const bool product = op == eltwise_op::kProduct || op == eltwise_op::kProduct3;
  plan->op = product ? eltwise_op::kProduct : op;
  if (op != eltwise_op::kMax && n == 1 && OwnedCount(net, layer) >= 1) {
    const NetTensor* v = Owned(net, layer, 0);
    if (!SameShape(*Input(net, layer, 0), out) || ElementCount(*v) < C(out)) return kNnBadArgument;
    plan->form = Form::kChannelVector;
    return kNnOk;
  }
  if (n < 2) {
    OpReport(kTag, __LINE__,
             op == eltwise_op::kMax ? "[ERROR] The number of input."
                                    : "[ERROR] The input size of eltwise sum.");
    return kNnBadArgument;
  }
  const NetTensor& x0 = *Input(net, layer, 0);
  const NetTensor& x1 = *Input(net, layer, 1);
  if (product && n == 2 && C(x0) != C(x1) && C(x0) != 0 && C(x1) != 0 && C(out) % C(x0) == 0 &&
      C(out) % C(x1) == 0) {
    if (H(x0) != H(out) || W(x0) != W(out) || H(x1) != H(out) || W(x1) != W(out))
      return kNnBadArgument;
    plan->form = Form::kChannelBroadcast;
    return kNnOk;
  }
  bool any_1x1 = false;
  for (uint32_t i = 0; i < n; ++i) {
    const NetTensor& x = *Input(net, layer, i);
    if (SameShape(x, out)) continue;
    if (op == eltwise_op::kMax || !Is1x1(x) || C(x) != C(out)) return kNnBadArgument;
    any_1x1 = true;
  }
  plan->form = any_1x1 && !Is1x1(out) ? Form::kWith1x1 : Form::kFull;
  return kNnOk;
}

// The kernels of the float path, each a form of one of the templates above.
void mf_OrvN_EltwiseMUL_Neon_FL(const Batch& k) { CombineFull(k, Mul{}); }
void mf_OrvN_EltwiseMUL_Inp1x1_Neon_FL(const Batch& k) { CombineWith1x1(k, Mul{}); }
void mf_OrvN_EltwiseMUL_ChnScale_Neon_FL(const Batch& k) { CombineChannelVector(k, Mul{}); }
void mf_OrvN_EltwiseSum_Neon_FL(const Batch& k) { CombineFull(k, Add{}); }
void mf_OrvN_EltwiseSum_Inp1x1_Neon_FL(const Batch& k) { CombineWith1x1(k, Add{}); }
void mf_OrvN_EltwiseSum_ChnBias_Neon_FL(const Batch& k) { CombineChannelVector(k, Add{}); }
void mf_OrvN_EltwiseMax_Neon_FL(const Batch& k) { CombineFull(k, Max{}); }

void Run(const Plan& plan, const Batch& k) {
  const bool sum = plan.op == eltwise_op::kSum;
  switch (plan.form) {
    case Form::kChannelBroadcast:
      return MultiplyChannelBroadcast(k);
    case Form::kChannelVector:
      return sum ? mf_OrvN_EltwiseSum_ChnBias_Neon_FL(k) : mf_OrvN_EltwiseMUL_ChnScale_Neon_FL(k);
    case Form::kWith1x1:
      return sum ? mf_OrvN_EltwiseSum_Inp1x1_Neon_FL(k) : mf_OrvN_EltwiseMUL_Inp1x1_Neon_FL(k);
    case Form::kFull:
      if (sum) return mf_OrvN_EltwiseSum_Neon_FL(k);
      if (plan.op == eltwise_op::kMax) return mf_OrvN_EltwiseMax_Neon_FL(k);
      return mf_OrvN_EltwiseMUL_Neon_FL(k);
  }
}

}  // namespace

Status mf_OrvN_EltwiseCommon_Neon_FL(NetArena* net, uint32_t layer) {
  const NetTensor* out = Output(net, layer);
  return mf_OrvN_EltwiseChannels_FL(net, layer, 0, out != nullptr ? C(*out) : 0);
}

Status mf_OrvN_EltwiseChannels_FL(NetArena* net, uint32_t layer, uint32_t first, uint32_t count) {
  if (Output(net, layer) == nullptr) return kNnBadArgument;
  NetTensor& out = *Output(net, layer);
  if (first > C(out) || count > C(out) - first) return kNnBadArgument;
  Plan plan{};
  const Status chosen = ChooseForm(net, layer, out, &plan);
  if (chosen != kNnOk) return chosen;
  const auto& p = *At<LayerEltwise>(net, layer);
  const uint32_t owned = OwnedCount(net, layer);
  const float* slopes =
      owned > 0 ? reinterpret_cast<const float*>(ConstantData(net, *Owned(net, layer, owned - 1)))
                : nullptr;
  if (p.act_type == 3 && (owned == 0 || ElementCount(*Owned(net, layer, owned - 1)) < C(out)))
    slopes = nullptr;  // the step refuses a slope vector shorter than the channels

  Batch k{};
  k.n = InputCount(net, layer);
  k.channels = C(out);
  k.first = first;
  k.end = first + count;
  k.count = size_t{H(out)} * W(out);
  k.plane = Plane(out);
  if (plan.form == Form::kChannelVector)
    k.vector = reinterpret_cast<const float*>(ConstantData(net, *Owned(net, layer, 0)));
  for (uint32_t i = 0; i < k.n; ++i) {
    const NetTensor& x = *Input(net, layer, i);
    k.one_by_one[i] = Is1x1(x);
    k.in_plane[i] = Plane(x);
    k.in_channels[i] = C(x);
  }
  for (uint32_t b = 0; b < B(out); ++b) {
    for (uint32_t i = 0; i < k.n; ++i) {
      const NetTensor& x = *Input(net, layer, i);
      k.in[i] = FloatData(x) + PlaneAt(x, b, 0);
    }
    k.out = FloatData(out) + PlaneAt(out, b, 0);
    Run(plan, k);
    if (p.act_type == 0) continue;
    const Status s = mf_OrvN_Neon_Relu_For_NonReluOp_FL(
        k.out + first * k.plane, slopes != nullptr ? slopes + first : nullptr,
        static_cast<int32_t>(count), static_cast<int32_t>(H(out)), static_cast<int32_t>(W(out)),
        static_cast<int32_t>(k.plane), static_cast<int32_t>(p.act_type));
    if (s != kNnOk) {
      OpReport(kTag, __LINE__, "Error: mf_OrvN_Neon_Relu_For_NonReluOp_FL in eltwise.");
      return s;
    }
  }
  return kNnOk;
}

}  // namespace orvnn
