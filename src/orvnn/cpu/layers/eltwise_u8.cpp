// The 8-bit path of the element-wise operator. Values are q - z of each input, combined with
// the layer's integer multipliers and requantised with a rounding arithmetic shift. Every
// byte of a row is computed, its padding included. Three or more inputs accumulate plane by
// plane in a buffer: 64-bit integers for current models, single-precision floats for models
// of format 282 and older.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "orvnn/cpu/cpu_backend.h"
#include "orvnn/cpu/layers/eltwise.h"
#include "orvnn/cpu/layers/layer_io.h"
#include "orvnn/cpu/layers/requantise_u8.h"
#include "orvnn/cpu/op_env.h"
#include "orvnn/cpu/op_log.h"

namespace orvnn {
namespace {

using namespace layers;

constexpr const char* kTag = "mf_OrvN_Eltwise_Neon_Qua";
constexpr uintptr_t kAccumulatorAlign = 16;
// The sum takes one multiplier per input from the record.
constexpr uint32_t kMaxSumInputs = 10;

struct Operand {
  const uint8_t* data;  // this batch
  int32_t zero;
  bool one_by_one;
  size_t plane;  // bytes
};

struct Batch {
  uint32_t n;
  Operand in[kEltwiseMaxInputs];
  const int32_t* multipliers;
  uint32_t shift;
  int32_t out_zero;
  uint8_t* out;
  uint32_t channels;
  size_t plane;  // bytes of an output plane: H x padded row
  void* accumulator;
  bool float_form;
};

// 64-bit arithmetic that wraps, as the accumulator's lanes do.
int64_t WrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int32_t WrapMul32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

uint8_t Byte(const Operand& x, uint32_t c, size_t j) {
  const uint8_t* p = x.data + c * x.plane;
  return x.one_by_one ? p[0] : p[j];
}
int32_t Diff(const Operand& x, uint32_t c, size_t j) { return int32_t{Byte(x, c, j)} - x.zero; }

uint8_t Requantise(const Batch& k, int64_t acc) {
  return Clamp255(RoundingShift(acc, k.shift) + k.out_zero);
}

void TwoInputs(const Batch& k, bool product) {
  const int64_t m0 = k.multipliers[0], m1 = k.multipliers[1];
  // With a 1x1 operand u, d_u * M0 is formed per channel in 32 bits first.
  const bool u_is_1 = k.in[1].one_by_one, with_1x1 = k.in[0].one_by_one || k.in[1].one_by_one;
  const Operand& full = k.in[u_is_1 ? 0 : 1];
  const Operand& unit = k.in[u_is_1 ? 1 : 0];
  for (uint32_t c = 0; c < k.channels; ++c) {
    uint8_t* y = k.out + c * k.plane;
    const int64_t scaled_unit =
        product && with_1x1 ? WrapMul32(Diff(unit, c, 0), k.multipliers[0]) : 0;
    for (size_t j = 0; j < k.plane; ++j) {
      int64_t acc;
      if (!product) {
        acc = m0 * Diff(k.in[0], c, j) + m1 * Diff(k.in[1], c, j);
      } else if (with_1x1) {
        acc = WrapMul(Diff(full, c, j), scaled_unit);
      } else {
        acc = WrapMul(m0, WrapMul32(Diff(k.in[0], c, j), Diff(k.in[1], c, j)));
      }
      y[j] = Requantise(k, acc);
    }
  }
}

void ManyInputsInteger(const Batch& k, bool product) {
  auto* acc = static_cast<int64_t*>(k.accumulator);
  for (uint32_t c = 0; c < k.channels; ++c) {
    int64_t* a = acc + c * k.plane;
    std::fill(a, a + k.plane, product ? int64_t{k.multipliers[0]} : 0);
    for (uint32_t i = 0; i < k.n; ++i)
      for (size_t j = 0; j < k.plane; ++j) {
        const int64_t d = Diff(k.in[i], c, j);
        a[j] = product ? WrapMul(a[j], d) : WrapAdd(a[j], WrapMul(k.multipliers[i], d));
      }
    uint8_t* y = k.out + c * k.plane;
    for (size_t j = 0; j < k.plane; ++j) y[j] = Requantise(k, a[j]);
  }
}

// The older models' form: F accumulates in floats, then z_o + 0.5 is added and the clamped
// value truncated.
void ManyInputsFloat(const Batch& k, bool product) {
  auto* acc = static_cast<float*>(k.accumulator);
  const float scale = std::ldexp(1.0f, static_cast<int>(k.shift));
  for (uint32_t c = 0; c < k.channels; ++c) {
    float* a = acc + c * k.plane;
    std::fill(a, a + k.plane, product ? static_cast<float>(k.multipliers[0]) / scale : 0.0f);
    for (uint32_t i = 0; i < k.n; ++i) {
      const float m = static_cast<float>(k.multipliers[i]) / scale;
      for (size_t j = 0; j < k.plane; ++j) {
        const float e = static_cast<float>(Byte(k.in[i], c, j)) - static_cast<float>(k.in[i].zero);
        a[j] = product ? a[j] * e : a[j] + m * e;
      }
    }
    const float offset = static_cast<float>(k.out_zero) + 0.5f;
    uint8_t* y = k.out + c * k.plane;
    for (size_t j = 0; j < k.plane; ++j)
      y[j] = static_cast<uint8_t>(std::min(std::max(a[j] + offset, 0.0f), 255.0f));
  }
}

// One batch of the sum or the product: two inputs directly, more through the accumulators.
template <bool kProduct>
void Combine(const Batch& k) {
  if (k.n == 2) {
    TwoInputs(k, kProduct);
  } else if (k.float_form) {
    ManyInputsFloat(k, kProduct);
  } else {
    ManyInputsInteger(k, kProduct);
  }
}

// The kernels. Each operand reads its own form (full or 1x1), so the two products share one.
constexpr auto* mf_OrvN_EltwiseSum_Neon_Quant = &Combine<false>;
constexpr auto* mf_OrvN_EltwiseMUL_Neon_Quant = &Combine<true>;
constexpr auto* mf_OrvN_EltwiseMUL_Inp1x1_Neon_Quant = &Combine<true>;

// The full-size inputs must cover the output's planes byte for byte; 1x1 inputs hold one
// padded row per channel.
bool ShapesFit(NetArena* net, uint32_t layer, const NetTensor& out, bool product) {
  for (uint32_t i = 0; i < InputCount(net, layer); ++i) {
    const NetTensor& x = *Input(net, layer, i);
    if (C(x) != C(out)) return false;
    const bool one = H(x) == 1 && W(x) == 1;
    if (one && product) continue;
    if (H(x) != H(out) || Row(x) != Row(out)) return false;
  }
  return true;
}

// Bytes of one accumulator value, or 0 when the layer needs no buffer.
uint32_t AccumulatorValueBytes(const NetArena* net, uint32_t layer) {
  if (InputCount(net, layer) < 3) return 0;
  return FormatNumber(net) > kEltwiseFloatFormLastFormat ? sizeof(int64_t) : sizeof(float);
}

// The accumulator of one run: the workspace, or for old models a heap block.
class Accumulator {
 public:
  Accumulator(NetArena* net, uint32_t op_env, uint64_t bytes) {
    if (bytes == 0) return;
    if (FormatNumber(net) < kEltwiseWorkspaceFormat) {
      heap_ = FastMalloc_Align16Byte(bytes);
      data_ = heap_;
      return;
    }
    const auto* record = At<OpEnvWorkspace>(net, op_env);
    // A size of 0 was not recorded (models written elsewhere): the plan is trusted.
    if (record->workspace_size != 0 && record->workspace_size < bytes + kAccumulatorAlign - 1)
      return;
    const auto p = reinterpret_cast<uintptr_t>(OpEnvWorkspacePtr(net, op_env));
    data_ = reinterpret_cast<void*>((p + kAccumulatorAlign - 1) & ~(kAccumulatorAlign - 1));
  }
  ~Accumulator() { FastFree_Align16Byte(heap_); }
  Accumulator(const Accumulator&) = delete;
  Accumulator& operator=(const Accumulator&) = delete;
  void* data() const { return data_; }

 private:
  void* heap_ = nullptr;
  void* data_ = nullptr;
};

}  // namespace

uint32_t EltwiseWorkspaceBytes(const NetArena* net, uint32_t layer) {
  const NetTensor* x = TensorAt(const_cast<NetArena*>(net), LayerInputTensor(net, layer, 0));
  const NetTensor* out = TensorAt(const_cast<NetArena*>(net), LayerOutputTensor(net, layer, 0));
  const uint32_t value = AccumulatorValueBytes(net, layer);
  if (x == nullptr || out == nullptr || x->data_type != dtype::kUint8 || value == 0 ||
      FormatNumber(net) < kEltwiseWorkspaceFormat)
    return 0;
  const uint64_t bytes = uint64_t{C(*out)} * H(*out) * Row(*out) * value + kAccumulatorAlign - 1;
  return static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX));
}

Status mf_OrvN_Eltwise_Neon_Qua(NetArena* net, uint32_t layer, uint32_t op_env) {
  NetTensor& out = *Output(net, layer);
  const auto& p = *At<LayerEltwise>(net, layer);
  const uint32_t n = InputCount(net, layer);
  const bool product = p.operation == eltwise_op::kProduct || p.operation == eltwise_op::kProduct3;
  if (p.operation > eltwise_op::kProduct3) {
    OpReport(kTag, __LINE__, "[ERROR] The type of eltwise.");
    return kNnBadArgument;
  }
  if (p.operation == eltwise_op::kMax) {
    OpReport(kTag, __LINE__, "[ERROR] Unsupport Eltwise (ORVN_ELTWISEMETHOD_MAX).");
    return kNnNotSupported;
  }
  if (n < 2) {
    OpReport(product ? kTag : "mf_OrvN_EltwiseSum_Neon_Quant", __LINE__,
             product ? "[ERROR] Unsupported Eltwise Quant."
                     : "[ERROR] The number of inputs is less than 2.");
    return kNnBadArgument;
  }
  if (n > (product ? kEltwiseMaxInputs : kMaxSumInputs) || p.shift > kMaxRequantShift ||
      !ShapesFit(net, layer, out, product))
    return kNnBadArgument;

  bool with_1x1 = false;
  for (uint32_t i = 0; i < n; ++i) {
    const NetTensor& x = *Input(net, layer, i);
    with_1x1 = with_1x1 || (H(x) == 1 && W(x) == 1);
  }
  void (*const kernel)(const Batch&) = !product   ? mf_OrvN_EltwiseSum_Neon_Quant
                                       : with_1x1 ? mf_OrvN_EltwiseMUL_Inp1x1_Neon_Quant
                                                  : mf_OrvN_EltwiseMUL_Neon_Quant;
  Batch k{};
  k.n = n;
  k.multipliers = p.multipliers;
  k.shift = p.shift;
  k.out_zero = out.zero_point;
  k.channels = C(out);
  k.plane = Plane(out);
  k.float_form = FormatNumber(net) <= kEltwiseFloatFormLastFormat;
  const Accumulator acc(net, op_env,
                        uint64_t{AccumulatorValueBytes(net, layer)} * k.channels * k.plane);
  k.accumulator = acc.data();
  if (n >= 3 && k.accumulator == nullptr) {
    OpReport(kTag, __LINE__, "[ERROR] Failed to Malloc in Eltwise.");
    return kNnNoMemory;
  }
  for (uint32_t b = 0; b < B(out); ++b) {
    for (uint32_t i = 0; i < n; ++i) {
      const NetTensor& x = *Input(net, layer, i);
      k.in[i] = {ByteData(x) + PlaneAt(x, b, 0), x.zero_point, H(x) == 1 && W(x) == 1, Plane(x)};
    }
    k.out = ByteData(out) + PlaneAt(out, b, 0);
    kernel(k);
  }
  return kNnOk;
}

}  // namespace orvnn
