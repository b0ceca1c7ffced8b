// The softmax operator along channels, rows or columns. Float: each line's maximum is
// subtracted and the differences exponentiated, in groups of four along the tensor's rows (or
// planes, for channels) with the polynomial exponential and the rest with the library's, then
// summed and divided. 8-bit: the layer's table gives each value's weight by its distance
// below the line's maximum, and a per-line integer inverse requantises. Each line is finished
// before the next, so the operator needs no buffers of its own.
#include <algorithm>
#include <cmath>

#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/cpu_backend.h"
#include "orvnn/cpu/layers/layer_io.h"
#include "orvnn/cpu/layers/vector_exp.h"
#include "orvnn/cpu/layers/workspaces.h"
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_env.h"
#include "orvnn/cpu/op_log.h"

namespace orvnn {
namespace {

using namespace layers;

constexpr const char* kRunTag = "c3b8e5a1f7d24690a2e4b6c8d0f13579";
constexpr uint32_t kAxisC = 1, kAxisH = 2, kAxisW = 3;
constexpr uint32_t kGroup = 4;

// A line: `count` elements `step` apart from `first`, and which of them take the polynomial.
struct Line {
  size_t first, step;
  uint32_t count;
};

struct Geometry {
  uint32_t lines;
  uint32_t count;
};

// Line `i` of channel-plane batch geometry, for the element type's planes and rows.
Line LineAt(const NetTensor& t, uint32_t axis, uint32_t i) {
  const size_t plane = Plane(t), row = Row(t);
  if (axis == kAxisW) return {(i / H(t)) * plane + (i % H(t)) * row, 1, W(t)};
  if (axis == kAxisH) return {(i / W(t)) * plane + (i % W(t)), row, H(t)};
  return {(i / W(t)) * row + (i % W(t)), plane, C(t)};
}

Geometry LinesOf(const NetTensor& t, uint32_t axis) {
  if (axis == kAxisW) return {C(t) * H(t), W(t)};
  if (axis == kAxisH) return {C(t) * W(t), H(t)};
  return {H(t) * W(t), C(t)};
}

// Whether element k of line i is in a group of four: along rows for the row and column axes,
// along the plane for channels.
bool Grouped(const NetTensor& t, uint32_t axis, uint32_t i, uint32_t k) {
  if (axis == kAxisC) {
    const uint32_t n = H(t) * W(t);
    return i < n / kGroup * kGroup;
  }
  const uint32_t w = axis == kAxisW ? k : i % W(t);
  return w < W(t) / kGroup * kGroup;
}

void SoftmaxFloatLine(const NetTensor& in, NetTensor& out, uint32_t axis, uint32_t i,
                      size_t in_base, size_t out_base) {
  const Line li = LineAt(in, axis, i), lo = LineAt(out, axis, i);
  const float* x = FloatData(in) + in_base + li.first;
  float* y = FloatData(out) + out_base + lo.first;
  float m = -3.4028235e38f;
  for (uint32_t k = 0; k < li.count; ++k)
    if (!(m > x[k * li.step])) m = x[k * li.step];
  for (uint32_t k = 0; k < li.count; ++k) {
    const float d = x[k * li.step] - m;
    y[k * lo.step] = Grouped(in, axis, i, k) ? VectorExp(d)
                                             : static_cast<float>(std::exp(static_cast<double>(d)));
  }
  float sum = 0.0f;
  if (axis == kAxisW) {
    // Four lanes over the groups, then the rest in order.
    float lane[kGroup] = {};
    const uint32_t grouped = li.count / kGroup * kGroup;
    for (uint32_t k = 0; k < grouped; ++k) lane[k % kGroup] += y[k];
    sum = ((lane[0] + lane[1]) + lane[2]) + lane[3];
    for (uint32_t k = grouped; k < li.count; ++k) sum += y[k];
  } else {
    for (uint32_t k = 0; k < li.count; ++k) sum += y[k * lo.step];
  }
  for (uint32_t k = 0; k < li.count; ++k) y[k * lo.step] /= sum;
}

// 2 when a line's weights sum to 0: the inverse would divide by zero.
Status SoftmaxQuantLine(const LayerSoftmax& p, const NetTensor& in, NetTensor& out, uint32_t axis,
                        uint32_t i, size_t in_base, size_t out_base) {
  const Line li = LineAt(in, axis, i), lo = LineAt(out, axis, i);
  const uint8_t* x = ByteData(in) + in_base + li.first;
  uint8_t* y = ByteData(out) + out_base + lo.first;
  uint8_t m = 0;
  for (uint32_t k = 0; k < li.count; ++k) m = std::max(m, x[k * li.step]);
  uint32_t sum = 0;
  for (uint32_t k = 0; k < li.count; ++k) sum += p.exp_table[m - x[k * li.step]];
  if (sum == 0) return kNnBadArgument;
  const float inv_f = 4194304.0f / (out.scale * static_cast<float>(sum));
  const int32_t inv = std::isfinite(inv_f) && std::fabs(inv_f) < 2147483520.0f
                          ? static_cast<int32_t>(inv_f)
                          : (inv_f > 0 ? INT32_MAX : INT32_MIN);
  for (uint32_t k = 0; k < li.count; ++k) {
    const uint32_t v = static_cast<uint32_t>(inv) * p.exp_table[m - x[k * li.step]] + 2097152u;
    const int32_t q = static_cast<int32_t>(v) >> 22;
    y[k * lo.step] = static_cast<uint8_t>(std::clamp<int64_t>(int64_t{q} + out.zero_point, 0, 255));
  }
  return kNnOk;
}

// The maximum and sum buffers of the record, one float per line: from format 283 on at the work
// base plus the offsets at +4 and +8 (null when one would leave the work memory), before it
// from the heap for the run.
class LineBuffers {
 public:
  LineBuffers(NetArena* net, uint32_t op_env, uint32_t lines) : lines_(lines) {
    if (FormatNumber(net) < kScratchWorkspaceFormat) {
      heap_ = true;
      max_ = static_cast<float*>(FastMalloc_Align16Byte(size_t{lines} * sizeof(float)));
      sum_ = static_cast<float*>(FastMalloc_Align16Byte(size_t{lines} * sizeof(float)));
      return;
    }
    const uint32_t* words = At<uint32_t>(net, op_env);
    max_ = InWorkMemory(net, words[1]), sum_ = InWorkMemory(net, words[2]);
  }
  ~LineBuffers() {
    if (heap_) FastFree_Align16Byte(max_), FastFree_Align16Byte(sum_);
  }
  LineBuffers(const LineBuffers&) = delete;
  LineBuffers& operator=(const LineBuffers&) = delete;

  float* max() const { return max_; }
  float* sum() const { return sum_; }
  bool on_heap() const { return heap_; }

 private:
  float* InWorkMemory(NetArena* net, uint32_t offset) const {
    const uint64_t end = uint64_t{net->header.work_size} + kWorkBaseBias;
    if (offset == 0 || offset + uint64_t{lines_} * sizeof(float) > end) return nullptr;
    return reinterpret_cast<float*>(net->header.work_base + offset);
  }

  uint32_t lines_;
  bool heap_ = false;
  float* max_ = nullptr;
  float* sum_ = nullptr;
};

// Softmax across channels, pass by pass over the planes: all maxima of the batch, then every
// exponential, all sums, every division. Each position keeps the order of its operations, so
// the result is that of the line walk.
void SoftmaxChannels(const NetTensor& in, NetTensor& out, uint32_t b, float* m, float* s) {
  const uint32_t n = H(in) * W(in);
  std::fill(m, m + n, -3.4028235e38f);
  for (uint32_t c = 0; c < C(in); ++c) {
    const float* x = FloatData(in) + PlaneAt(in, b, c);
    for (uint32_t j = 0; j < n; ++j)
      if (!(m[j] > x[j])) m[j] = x[j];
  }
  const uint32_t grouped = n / kGroup * kGroup;
  for (uint32_t c = 0; c < C(in); ++c) {
    const float* x = FloatData(in) + PlaneAt(in, b, c);
    float* y = FloatData(out) + PlaneAt(out, b, c);
    for (uint32_t j = 0; j < grouped; ++j) y[j] = VectorExp(x[j] - m[j]);
    for (uint32_t j = grouped; j < n; ++j)
      y[j] = static_cast<float>(std::exp(static_cast<double>(x[j] - m[j])));
  }
  std::fill(s, s + n, 0.0f);
  for (uint32_t c = 0; c < C(out); ++c) {
    const float* y = FloatData(out) + PlaneAt(out, b, c);
    for (uint32_t j = 0; j < n; ++j) s[j] += y[j];
  }
  for (uint32_t c = 0; c < C(out); ++c) {
    float* y = FloatData(out) + PlaneAt(out, b, c);
    for (uint32_t j = 0; j < n; ++j) y[j] /= s[j];
  }
}

// The float softmax of every axis: across the channels plane by plane through the record's
// buffers, along H or W line by line.
Status mf_OrvN_Softmax_Neon_Outplace_Img_FL(NetArena* net, uint32_t op_env, const NetTensor& in,
                                            NetTensor& out, uint32_t axis) {
  const Geometry g = LinesOf(in, axis);
  if (axis == kAxisC) {
    const LineBuffers buffers(net, op_env, g.lines);
    if (buffers.max() == nullptr || buffers.sum() == nullptr) {
      if (buffers.on_heap()) {
        OpReport("mf_OrvN_Softmax_Neon_Outplace_Img_FL", __LINE__,
                 "[ERROR] Failed to Malloc in softmax_FL max_buffer:%p total_buffer:%p.\n",
                 static_cast<void*>(buffers.max()), static_cast<void*>(buffers.sum()));
      } else {
        OpReport("mf_OrvN_Softmax_Neon_Outplace_Img_FL", __LINE__,
                 "Error: no room for the softmax buffers.");
      }
      return kNnNoMemory;
    }
    for (uint32_t b = 0; b < B(out); ++b) SoftmaxChannels(in, out, b, buffers.max(), buffers.sum());
    return kNnOk;
  }
  for (uint32_t b = 0; b < B(out); ++b)
    for (uint32_t i = 0; i < g.lines; ++i)
      SoftmaxFloatLine(in, out, axis, i, PlaneAt(in, b, 0), PlaneAt(out, b, 0));
  return kNnOk;
}

// The 8-bit softmax along one axis, line by line; 2 when a line's weights sum to 0.
template <uint32_t kAxis>
Status SoftmaxQuantAxis(const LayerSoftmax& p, const NetTensor& in, NetTensor& out) {
  const Geometry g = LinesOf(in, kAxis);
  for (uint32_t b = 0; b < B(out); ++b)
    for (uint32_t i = 0; i < g.lines; ++i)
      if (SoftmaxQuantLine(p, in, out, kAxis, i, PlaneAt(in, b, 0), PlaneAt(out, b, 0)) != kNnOk) {
        OpReport(kRunTag, __LINE__, "Error: the weights of a softmax line sum to 0.");
        return kNnBadArgument;
      }
  return kNnOk;
}

constexpr auto* mf_OrvN_Softmax_Chl_Neon_Quant = &SoftmaxQuantAxis<kAxisC>;
constexpr auto* mf_OrvN_Softmax_Height_Neon_Quant = &SoftmaxQuantAxis<kAxisH>;
constexpr auto* mf_OrvN_Softmax_Width_Neon_Quant = &SoftmaxQuantAxis<kAxisW>;

struct QuantPath {
  Status (*run)(const LayerSoftmax&, const NetTensor&, NetTensor&);
  const char* failed;
};
// By axis: channels, rows, columns.
constexpr QuantPath kQuantPaths[] = {
    {mf_OrvN_Softmax_Chl_Neon_Quant, "Error: mf_OrvN_Softmax_Chl_Neon_Quant."},
    {mf_OrvN_Softmax_Height_Neon_Quant, "Error: mf_OrvN_Softmax_Height_Neon_Quant."},
    {mf_OrvN_Softmax_Width_Neon_Quant, "Error: mf_OrvN_Softmax_Width_Neon_Quant."},
};

Status mf_OrvN_Softmax_forward(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor& in = *Input(net, layer, 0);
  NetTensor& out = *Output(net, layer);
  const auto& p = *At<LayerSoftmax>(net, layer);
  const bool f = in.data_type == dtype::kFloat32;
  if (!f && in.data_type != dtype::kUint8) {
    OpReport(kRunTag, __LINE__, "Error: Unsupported data element type.");
    return kNnNotSupported;
  }
  if (p.axis < kAxisC || p.axis > kAxisW) {
    if (f && FormatNumber(net) >= kScratchWorkspaceFormat) {
      OpReport("mf_OrvN_Softmax_Neon_Outplace_Img_FL", __LINE__,
               "Error: Unsupported Softmax Type.");
      OpReport(kRunTag, __LINE__, "Error: mf_OrvN_Softmax_Neon_Outplace_Img_FL.");
    } else {
      OpReport(kRunTag, __LINE__, "Error: Unsupported softmax.");
    }
    return kNnNotSupported;
  }
  if (C(in) != C(out) || H(in) != H(out) || W(in) != W(out) || B(in) < B(out) ||
      out.data_type != in.data_type)
    return kNnBadArgument;
  if (f) {
    const Status s = mf_OrvN_Softmax_Neon_Outplace_Img_FL(net, op_env, in, out, p.axis);
    if (s != kNnOk) OpReport(kRunTag, __LINE__, "Error: mf_OrvN_Softmax_Neon_Outplace_Img_FL.");
    return s;
  }
  const QuantPath& path = kQuantPaths[p.axis - kAxisC];
  const Status s = path.run(p, in, out);
  if (s != kNnOk) OpReport(kRunTag, __LINE__, path.failed);
  return s;
}

// The class word, the offsets of the maximum and sum buffers (which the float channel path uses;
// the other paths finish their lines one at a time), zeros.
constexpr uint32_t kSoftmaxRecord = 44;

}  // namespace

constexpr auto* mf_OrvN_Softmax_OpEnv_Construct =
    &OpEnvConstruct<cpu_class::kSoftmax, kSoftmaxRecord>;
constexpr auto* mf_OrvN_Softmax_OpEnv_Init = &OpEnvWorkspaceInit<2>;
constexpr auto* mf_OrvN_Softmax_OpEnv_Prepare = &OpEnvDefaultPrepare;
const OpEnvDesc Softmax_OpEnv =
    NamedOpEnvDesc(kSoftmaxRecord, mf_OrvN_Softmax_OpEnv_Construct, mf_OrvN_Softmax_OpEnv_Init,
                   mf_OrvN_Softmax_OpEnv_Prepare, &mf_OrvN_Softmax_forward);

uint32_t SoftmaxBufferBytes(const NetArena* net, uint32_t layer) {
  const NetTensor* in = Input(const_cast<NetArena*>(net), layer, 0);
  const auto& p = *At<LayerSoftmax>(net, layer);
  if (in == nullptr || p.axis < kAxisC || p.axis > kAxisW) return 0;
  const uint64_t bytes = (uint64_t{LinesOf(*in, p.axis).lines} * sizeof(float) + 15) / 16 * 16;
  return bytes > UINT32_MAX / 4 ? 0 : static_cast<uint32_t>(bytes);
}

}  // namespace orvnn
