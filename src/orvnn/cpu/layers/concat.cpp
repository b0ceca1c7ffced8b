// The concatenation operators. Concat joins its inputs (and the layer's constant, when the
// shape rule counted one) along channels, rows or columns; the 8-bit form requantises each
// input into the output's scale with its own multiplier. ShuffleChannelConcat interleaves the
// channels of two inputs: input i's channel c becomes output channel 2c + i.
#include <cstring>

#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/activation.h"
#include "orvnn/cpu/layers/layer_io.h"
#include "orvnn/cpu/layers/requantise_u8.h"
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_env.h"
#include "orvnn/cpu/op_log.h"

namespace orvnn {
namespace {

using namespace layers;

constexpr const char* kConcatTag = "mf_OrvN_Concat_forward";
constexpr const char* kCommonTag = "mf_OrvN_ConcatCommon_Neon_FL";
constexpr const char* kShuffleTag = "mf_OrvN_ShuffleChannelConcat_forward";
constexpr uint32_t kAxisC = 1, kAxisH = 2, kAxisW = 3;
// The record keeps one multiplier per 8-bit input.
constexpr uint32_t kMaxQuantParts = 10;
constexpr uint32_t kMaxParts = 64;
constexpr uint32_t kShuffleInputs = 2;

// One piece of the output: an input tensor or the layer's constant (dense: planes of H x W
// values, rows of W bytes, batches repeated when it has fewer).
struct Part {
  const uint8_t* data;
  uint32_t b, c, h, w;
  size_t plane, row;  // elements
  int32_t zero;
};

Part PartOf(const NetTensor& t) {
  return {
      static_cast<const uint8_t*>(t.data), B(t), C(t), H(t), W(t), Plane(t), Row(t), t.zero_point};
}

Part ConstantPart(NetArena* net, const NetTensor& t) {
  return {ConstantData(net, t), B(t), C(t), H(t), W(t), size_t{H(t)} * W(t), W(t), t.zero_point};
}

struct Parts {
  uint32_t count = 0;
  Part part[kMaxParts];
};

// The inputs, then the constant the shape rule added; 2 when their extents off the axis
// differ from the output's or the extents along it do not add up to the output's.
Status Collect(NetArena* net, uint32_t layer, uint32_t axis, const NetTensor& out, Parts* parts) {
  const uint32_t n = InputCount(net, layer);
  const auto& p = *At<LayerConcat>(net, layer);
  const bool constant = (n == 1 || p.with_constant == 1) && OwnedCount(net, layer) > 0;
  if (n + (constant ? 1 : 0) > kMaxParts) return kNnBadArgument;
  for (uint32_t i = 0; i < n; ++i) parts->part[parts->count++] = PartOf(*Input(net, layer, i));
  if (constant) parts->part[parts->count++] = ConstantPart(net, *Owned(net, layer, 0));
  const uint32_t want[4] = {B(out), C(out), H(out), W(out)};
  uint64_t along = 0;
  for (uint32_t i = 0; i < parts->count; ++i) {
    const Part& q = parts->part[i];
    const uint32_t got[4] = {i < n ? q.b : want[0], q.c, q.h, q.w};
    for (uint32_t a = 0; a < 4; ++a)
      if (a != axis && got[a] != want[a]) return kNnBadArgument;
    along += got[axis];
  }
  return along == want[axis] ? kNnOk : kNnBadArgument;
}

// Each part's planes (axis 1), plane blocks (axis 2) or rows (axis 3) in order.
template <class T, class Copy>
void Join(const Parts& parts, uint32_t axis, const NetTensor& out, const Copy& copy) {
  T* base = static_cast<T*>(out.data);
  const size_t plane = Plane(out), row = Row(out);
  for (uint32_t b = 0; b < B(out); ++b) {
    uint32_t offset = 0;
    for (uint32_t i = 0; i < parts.count; ++i) {
      const Part& q = parts.part[i];
      const T* in = reinterpret_cast<const T*>(q.data) + (b % q.b) * q.c * q.plane;
      for (uint32_t c = 0; c < q.c; ++c)
        for (uint32_t r = 0; r < q.h; ++r) {
          const uint32_t oc = axis == kAxisC ? c + offset : c;
          const uint32_t orow = axis == kAxisH ? r + offset : r;
          const uint32_t ocol = axis == kAxisW ? offset : 0;
          T* y = base + (size_t{b} * C(out) + oc) * plane + orow * row + ocol;
          copy(i, in + c * q.plane + r * q.row, y, q.w);
        }
      offset += axis == kAxisC ? q.c : (axis == kAxisH ? q.h : q.w);
    }
  }
}

Status ConcatFloat(NetArena* net, uint32_t layer, uint32_t axis, NetTensor& out) {
  Parts parts;
  const Status s = Collect(net, layer, axis, out, &parts);
  if (s != kNnOk) {
    OpReport(kCommonTag, __LINE__, "[ERROR]: mf_OrvN_ConcatCommon_Neon_FL");
    return s;
  }
  Join<float>(parts, axis, out, [](uint32_t, const float* x, float* y, size_t n) {
    std::memcpy(y, x, n * sizeof(float));
  });
  const auto& p = *At<LayerConcat>(net, layer);
  if (p.act_type == 0) return kNnOk;
  const uint32_t owned = OwnedCount(net, layer);
  const NetTensor* slopes = owned > 0 ? Owned(net, layer, owned - 1) : nullptr;
  // One slope per output channel, or a single one that every channel shares.
  const bool shared = slopes != nullptr && ElementCount(*slopes) == 1 && C(out) > 1;
  const float* slope_data = slopes != nullptr && (shared || ElementCount(*slopes) >= C(out))
                                ? reinterpret_cast<const float*>(ConstantData(net, *slopes))
                                : nullptr;
  const uint32_t groups = shared ? C(out) : 1;
  const uint32_t channels = shared ? 1 : C(out);
  for (uint32_t b = 0; b < B(out); ++b)
    for (uint32_t g = 0; g < groups; ++g) {
      const Status a = mf_OrvN_Neon_Relu_For_NonReluOp_FL(
          FloatData(out) + PlaneAt(out, b, g), slope_data, static_cast<int32_t>(channels),
          static_cast<int32_t>(H(out)), static_cast<int32_t>(W(out)),
          static_cast<int32_t>(Plane(out)), static_cast<int32_t>(p.act_type));
      if (a != kNnOk) {
        OpReport(kConcatTag, __LINE__, "Error: mf_OrvN_Neon_Relu_For_NonReluOp_FL in concat.");
        return kNnBadArgument;
      }
    }
  return kNnOk;
}

Status ConcatQuant(NetArena* net, uint32_t layer, uint32_t axis, NetTensor& out) {
  Parts parts;
  const auto& p = *At<LayerConcat>(net, layer);
  Status s = Collect(net, layer, axis, out, &parts);
  if (s == kNnOk && (parts.count > kMaxQuantParts || p.shift > kMaxRequantShift))
    s = kNnBadArgument;
  if (s != kNnOk) return s;
  Requantiser rq[kMaxQuantParts];
  for (uint32_t i = 0; i < parts.count; ++i)
    rq[i] = Requantiser{p.multipliers[i], p.shift, parts.part[i].zero, out.zero_point};
  // Rows along channels and heights carry their padding.
  Join<uint8_t>(parts, axis, out, [&](uint32_t i, const uint8_t* x, uint8_t* y, size_t n) {
    rq[i].Row(x, y, axis == kAxisW ? n : parts.part[i].row);
  });
  return kNnOk;
}

Status mf_OrvN_Concat_forward(NetArena* net, uint32_t, uint32_t layer) {
  const uint32_t axis = At<LayerConcat>(net, layer)->axis;
  if (axis < kAxisC || axis > kAxisW) {
    OpReport(kConcatTag, __LINE__, "[ERROR] The unsupported axis of concat (%d).\n", axis);
    return kNnNotSupported;
  }
  NetTensor& out = *Output(net, layer);
  const uint32_t type = Input(net, layer, 0)->data_type;
  if (type == dtype::kFloat32) return ConcatFloat(net, layer, axis, out);
  if (type == dtype::kUint8) return ConcatQuant(net, layer, axis, out);
  OpReport(kConcatTag, __LINE__, "[ERROR] Unsupported Data Type (%d) in Concat\n", type);
  return kNnNotSupported;
}

// Every batch is interleaved.
Status ShuffleWorker(NetArena* net, uint32_t layer, bool quant) {
  const char* tag = quant ? "mf_OrvN_ShuffleChannelConcat_Quant_OpEnv_Neon_Qua"
                          : "mf_OrvN_ShuffleChannelConcat_Quant_OpEnv_Neon_FL";
  const auto& p = *At<LayerConcat>(net, layer);
  if (p.axis != kAxisC) {
    OpReport(tag, __LINE__, "[ERROR] Unsupported Axis (%d) in ShuffleChannelConcat.\n", p.axis);
    return kNnNotSupported;
  }
  const uint32_t n = InputCount(net, layer);
  if (n != kShuffleInputs) {
    OpReport(tag, __LINE__, "[ERROR] Unsupported input number (%d) in ShuffleChannelConcat.\n", n);
    return kNnNotSupported;
  }
  NetTensor& out = *Output(net, layer);
  const NetTensor* in[2] = {Input(net, layer, 0), Input(net, layer, 1)};
  for (const NetTensor* x : in)
    if (H(*x) != H(out) || W(*x) != W(out) || C(*x) != C(*in[0]) || B(*x) < B(out) ||
        Plane(*x) != Plane(out) || 2 * C(*x) != C(out)) {
      OpReport(tag, __LINE__, "[ERROR] mf_OrvN_ShuffleChannelConcat_Neon_FL");
      return kNnBadArgument;
    }
  if (quant && p.shift > kMaxRequantShift) return kNnBadArgument;
  const size_t plane = Plane(out);
  for (uint32_t b = 0; b < B(out); ++b)
    for (uint32_t i = 0; i < kShuffleInputs; ++i)
      for (uint32_t c = 0; c < C(*in[i]); ++c) {
        const size_t from = PlaneAt(*in[i], b, c), to = PlaneAt(out, b, 2 * c + i);
        if (!quant) {
          std::memcpy(FloatData(out) + to, FloatData(*in[i]) + from, plane * sizeof(float));
          continue;
        }
        const Requantiser rq = {p.multipliers[i], p.shift, static_cast<int16_t>(in[i]->zero_point),
                                out.zero_point};
        rq.Row(ByteData(*in[i]) + from, ByteData(out) + to, plane);
      }
  return kNnOk;
}

Status mf_OrvN_ShuffleChannelConcat_forward(NetArena* net, uint32_t, uint32_t layer) {
  const uint32_t axis = At<LayerConcat>(net, layer)->axis;
  if (axis >= 3) {
    OpReport(kShuffleTag, __LINE__, "Error: invalid concat_axis");
    return kNnNotSupported;
  }
  const uint32_t type = Input(net, layer, 0)->data_type;
  if (type != dtype::kFloat32 && type != dtype::kUint8) {
    OpReport(kShuffleTag, __LINE__, "[ERROR] Unsupported Data Type (%d) in ShuffleChannelConcat\n",
             type);
    return kNnNotSupported;
  }
  const Status s = ShuffleWorker(net, layer, type == dtype::kUint8);
  if (s != kNnOk)
    OpReport(kShuffleTag, __LINE__, "[ERROR] mf_OrvN_ShuffleChannelConcat_Quant_OpEnv_Neon_FL");
  return s;
}

// Both records: the class word and zeroed words.
constexpr uint32_t kConcatRecord = 36, kShuffleRecord = 36;

}  // namespace

const OpEnvDesc Concat_OpEnv =
    layers::PlainOpEnvDesc<cpu_class::kConcat, kConcatRecord, &mf_OrvN_Concat_forward>();

const OpEnvDesc ShuffleChannelConcat_OpEnv =
    layers::PlainOpEnvDesc<cpu_class::kShuffleChannelConcat, kShuffleRecord,
                           &mf_OrvN_ShuffleChannelConcat_forward>();

}  // namespace orvnn
