// The matrix product operator: for every batch and channel the H x W plane of A times the plane
// of B, either operand possibly a constant. B's planes are transposed into the workspace so
// that every dot product reads both operands along rows; sums follow the vector unit's four
// lanes (4 x 4 output tiles combine them pairwise, a lone output in order). A vector times a
// constant matrix has a path of its own.
#include <algorithm>

#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/layers/layer_io.h"
#include "orvnn/cpu/layers/workspaces.h"
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_env.h"
#include "orvnn/cpu/op_log.h"

namespace orvnn {
namespace {

using namespace layers;

constexpr const char* kRunTag = "9c5e1a7d3b0f46e2a8c4d6b2f0e8a153";
constexpr const char* kTag = "mf_OrvN_MatMul_OpEnv_Neon_FL";
constexpr uint32_t kGroup = 4;
// The record: class word, workspace offset, reserved words.
constexpr uint32_t kMatMulRecord = 40;
// The matrix product always works in its workspace, whatever the format number.
constexpr uint32_t kAnyFormat = 0;

struct Operand {
  const NetTensor* t;
  const float* data;
};

struct Operands {
  Operand a, b;
  bool ok;
};

Operands OperandsOf(NetArena* net, uint32_t layer, uint32_t order) {
  auto net_operand = [&](uint32_t i) {
    const NetTensor* t = Input(net, layer, i);
    return Operand{t, t != nullptr ? FloatData(*t) : nullptr};
  };
  auto constant = [&]() {
    const NetTensor* t = OwnedCount(net, layer) > 0 ? Owned(net, layer, 0) : nullptr;
    return Operand{t, t != nullptr ? ConstFloats(net, *t) : nullptr};
  };
  switch (order) {
    case 0:
      return {net_operand(0), net_operand(InputCount(net, layer) > 1 ? 1 : 0), true};
    case 1:
      return {constant(), net_operand(0), true};
    case 2:
      return {net_operand(0), constant(), true};
    default:
      return {{}, {}, false};
  }
}

// Packed row j of B's channel plane c: column j, H_B values.
void TransposePlanes(const float* b, const NetTensor& bt, uint32_t channels, float* packed) {
  for (uint32_t c = 0; c < channels; ++c)
    for (uint32_t j = 0; j < W(bt); ++j)
      for (uint32_t i = 0; i < H(bt); ++i)
        packed[c * Plane(bt) + size_t{j} * H(bt) + i] = b[c * Plane(bt) + size_t{i} * W(bt) + j];
}

// Four lanes over the first 4 floor(K/4) elements; `paired` combines them as ((l0 + l2) + (l1 +
// l3)), else in order; the rest is added to the stored value.
float LaneDot(const float* x, const float* y, size_t k, bool paired) {
  float lane[kGroup] = {};
  const size_t blocks = k / kGroup * kGroup;
  for (size_t t = 0; t < blocks; t += kGroup)
    for (uint32_t i = 0; i < kGroup; ++i) lane[i] += x[t + i] * y[t + i];
  float r = paired ? (lane[0] + lane[2]) + (lane[1] + lane[3])
                   : ((lane[0] + lane[1]) + lane[2]) + lane[3];
  for (size_t t = blocks; t < k; ++t) r += x[t] * y[t];
  return r;
}

// The operands must cover every batch of input 0 and every output channel, and agree in K.
bool Covers(const Operands& o, const NetTensor& out, uint32_t batches, bool vector) {
  const NetTensor& a = *o.a.t;
  const NetTensor& b = *o.b.t;
  if (vector) return H(b) == C(a) && W(out) <= W(b) && C(out) == 1 && H(out) == 1 && B(out) >= B(a);
  return B(a) >= batches && B(b) >= batches && C(a) >= C(out) && C(b) >= C(out) && W(a) == H(b) &&
         H(out) == H(a) && W(out) == W(b) && B(out) >= batches;
}

Status mf_OrvN_MatMul_OpEnv_Neon_FL(NetArena* net, uint32_t op_env, uint32_t layer) {
  const auto& p = *At<LayerMatMul>(net, layer);
  const NetTensor& in = *Input(net, layer, 0);
  NetTensor& out = *Output(net, layer);
  if (in.data_type != dtype::kFloat32 || in.layout != layout::kNchw ||
      out.data_type != dtype::kFloat32) {
    OpReport(kTag, __LINE__, "[ERROR] Wrong input data type or layout in mf_OrvN_MatMul");
    return kNnBadArgument;
  }
  const Operands o = OperandsOf(net, layer, p.order);
  if (!o.ok) {
    OpReport(kTag, __LINE__, "[ERROR] Unsupported matmul_input_order in MatMulOp_compute_dims");
    return kNnNotSupported;
  }
  if (o.a.t == nullptr || o.b.t == nullptr || o.a.t->data_type != dtype::kFloat32 ||
      o.b.t->data_type != dtype::kFloat32)
    return kNnBadArgument;
  const NetTensor& a = *o.a.t;
  const NetTensor& b = *o.b.t;
  const bool vector = p.order == 2 && H(a) == 1 && W(a) == 1;
  const uint32_t batches = B(in);
  if (!Covers(o, out, batches, vector)) {
    OpReport(kTag, __LINE__, "[ERROR] The operands of MatMul do not cover its output.");
    return kNnBadArgument;
  }
  RunScratch scratch(net, op_env, kAnyFormat, WorkspaceCapacity::kRestOfWorkMemory);
  const uint32_t owned = OwnedCount(net, layer);
  const NetTensor* slopes = owned > 0 ? Owned(net, layer, owned - 1) : nullptr;
  if (vector) {
    const size_t k = C(a);
    auto* rows = static_cast<float*>(scratch.Take(size_t{B(a)} * k * sizeof(float)));
    auto* packed = static_cast<float*>(scratch.Take(size_t{C(b)} * Plane(b) * sizeof(float)));
    if (rows == nullptr || packed == nullptr) return kNnNoMemory;
    for (uint32_t n = 0; n < B(a); ++n)
      for (size_t c = 0; c < k; ++c) rows[n * k + c] = o.a.data[PlaneAt(a, n, 0) + c * Plane(a)];
    TransposePlanes(o.b.data, b, C(b), packed);
    for (uint32_t n = 0; n < B(a); ++n) {
      float* y = FloatData(out) + PlaneAt(out, n, 0);
      for (uint32_t j = 0; j < W(out); ++j) y[j] = LaneDot(rows + n * k, packed + j * k, k, false);
      if (ActivateBatch(net, out, n, p.act_type, slopes) != kNnOk) {
        OpReport(kTag, __LINE__, "Error: mf_OrvN_Neon_Relu_For_NonReluOp_FL in MatMul(H1W1).");
        return kNnBadArgument;
      }
    }
    return kNnOk;
  }
  auto* packed = static_cast<float*>(scratch.Take(size_t{C(b)} * Plane(b) * sizeof(float)));
  if (packed == nullptr) return kNnNoMemory;
  const size_t k = W(a);
  const uint32_t row_groups = H(a) / kGroup * kGroup, col_groups = W(b) / kGroup * kGroup;
  for (uint32_t n = 0; n < batches; ++n) {
    TransposePlanes(o.b.data + PlaneAt(b, n, 0), b, C(b), packed);
    for (uint32_t c = 0; c < C(out); ++c) {
      const float* pa = o.a.data + PlaneAt(a, n, c);
      const float* pb = packed + c * Plane(b);
      float* y = FloatData(out) + PlaneAt(out, n, c);
      for (uint32_t i = 0; i < H(a); ++i)
        for (uint32_t j = 0; j < W(b); ++j)
          y[size_t{i} * W(b) + j] =
              LaneDot(pa + i * k, pb + j * k, k, i < row_groups || j < col_groups);
    }
    if (ActivateBatch(net, out, n, p.act_type, slopes) != kNnOk) {
      OpReport(kTag, __LINE__, "Error: mf_OrvN_Neon_Relu_For_NonReluOp_FL in MatMul.");
      return kNnBadArgument;
    }
  }
  return kNnOk;
}

Status mf_OrvN_MatMul_forward(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor& in = *Input(net, layer, 0);
  if (in.data_type != dtype::kFloat32) {
    OpReport(kRunTag, __LINE__, "[ERROR] Unsupported Data Type (%d) in MatMul.\n", in.data_type);
    return kNnNotSupported;
  }
  const Status s = mf_OrvN_MatMul_OpEnv_Neon_FL(net, op_env, layer);
  if (s != kNnOk) OpReport(kRunTag, __LINE__, "[ERROR] mf_OrvN_MatMul_OpEnv_Neon_FL");
  return s;
}

}  // namespace

uint32_t MatMulWorkspaceBytes(const NetArena* net, uint32_t layer) {
  auto* arena = const_cast<NetArena*>(net);
  const auto& p = *At<LayerMatMul>(net, layer);
  const Operands o = OperandsOf(arena, layer, p.order);
  if (!o.ok || o.a.t == nullptr || o.b.t == nullptr) return 0;
  const uint64_t rows = uint64_t{B(*o.a.t)} * C(*o.a.t) * sizeof(float);
  const uint64_t packed = uint64_t{C(*o.b.t)} * Plane(*o.b.t) * sizeof(float);
  return ScratchBytes({rows, packed});
}

constexpr auto* mf_OrvN_MatMul_OpEnv_Construct = &OpEnvConstruct<cpu_class::kMatMul, kMatMulRecord>;
constexpr auto* mf_OrvN_MatMul_OpEnv_Init = &OpEnvWorkspaceInit<>;
constexpr auto* mf_OrvN_MatMul_OpEnv_Prepare = &OpEnvDefaultPrepare;
const OpEnvDesc MatMul_OpEnv =
    NamedOpEnvDesc(kMatMulRecord, mf_OrvN_MatMul_OpEnv_Construct, mf_OrvN_MatMul_OpEnv_Init,
                   mf_OrvN_MatMul_OpEnv_Prepare, &mf_OrvN_MatMul_forward);

}  // namespace orvnn
