// The inner product (fully connected) operator: each batch, flattened in channel, row, column
// order, times a constant weight matrix of one row per output, plus an optional bias. Float
// chooses among three loop forms, whose sums follow the vector unit's lanes (the batched form
// four lanes a channel, the row form and the single outputs four lanes over blocks of eight,
// groups of four outputs with fused multiply-adds); 8-bit accumulates exact integer products and
// requantises by the layer's multiplier and shift. Padded inputs are compacted and padded
// outputs staged in the operator's workspace.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/layers/layer_io.h"
#include "orvnn/cpu/layers/requantise_u8.h"
#include "orvnn/cpu/layers/workspaces.h"
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_env.h"
#include "orvnn/cpu/op_log.h"

namespace orvnn {
namespace {

using namespace layers;

constexpr const char* kRunTag = "e4a1c7f3b9d5480ea2c6f8b0d4e1a937";
constexpr const char* kFloatTag = "mf_OrvN_InnerProduct_Float_OpEnv_Neon";
constexpr const char* kQuantTag = "mf_OrvN_InnerProduct_Quant_OpEnv_Neon";
// kGroup is both the number of lanes and the number of outputs in a group. kWideGroup must stay
// twice kGroup, because the eight-wide loops read lanes at j + i and j + kGroup + i.
constexpr uint32_t kGroup = 4, kWideGroup = 8;
// The record: class word, workspace offset and size, reserved words.
constexpr uint32_t kInnerProductRecord = 36;

// k is the length of one flattened input batch and n the number of outputs per batch. An input
// with C = 2, H = 3, W = 4 gives k = 24.
struct Extents {
  size_t k, n;
};

Extents ExtentsOf(const NetTensor& in, const NetTensor& out) {
  return {size_t{C(in)} * H(in) * W(in), size_t{C(out)} * H(out) * W(out)};
}

// Four lanes over blocks of eight (each product rounded), the rest added to `start` in order:
// (((lane0 + lane1) + lane2) + lane3) + s.
float EightLaneDot(const float* x, const float* w, size_t k, float start) {
  // With k = 11, elements 0 to 7 go through the lanes (lane 0 takes 0 and 4) and 8 to 10 join
  // `start` in s. Float addition is not associative, so another order of these sums can change the
  // last bits of the result.
  float lane[kGroup] = {};
  const size_t blocks = k / kWideGroup * kWideGroup;
  for (size_t j = 0; j < blocks; j += kWideGroup)
    for (uint32_t i = 0; i < kGroup; ++i)
      lane[i] = (lane[i] + x[j + i] * w[j + i]) + x[j + kGroup + i] * w[j + kGroup + i];
  float s = start;
  for (size_t j = blocks; j < k; ++j) s += x[j] * w[j];
  return (((lane[0] + lane[1]) + lane[2]) + lane[3]) + s;
}

// The same lanes with fused multiply-adds; result s + ((lane0 + lane1) + (lane2 + lane3)).
float FusedEightLaneDot(const float* x, const float* w, size_t k, float start) {
  float lane[kGroup] = {};
  const size_t blocks = k / kWideGroup * kWideGroup;
  // The inner fma takes the first four elements of the block and the outer one the next four, so
  // each step rounds once. The tail below uses a separate multiply and add.
  for (size_t j = 0; j < blocks; j += kWideGroup)
    for (uint32_t i = 0; i < kGroup; ++i)
      lane[i] =
          std::fma(x[j + kGroup + i], w[j + kGroup + i], std::fma(x[j + i], w[j + i], lane[i]));
  float s = start;
  for (size_t j = blocks; j < k; ++j) s += x[j] * w[j];
  return s + ((lane[0] + lane[1]) + (lane[2] + lane[3]));
}

// The owned tensors: weights, then the bias when the flag asks for it.
struct Constants {
  const NetTensor* weights;
  const NetTensor* bias;
};

// A null bias means either that the flag is not 1 or that a second owned tensor is absent.
// FloatPath and QuantPath test bias_term again to tell the two apart and refuse the second.
Constants ConstantsOf(NetArena* net, uint32_t layer) {
  const auto& p = *At<LayerInnerProduct>(net, layer);
  const uint32_t owned = OwnedCount(net, layer);
  return {owned > 0 ? Owned(net, layer, 0) : nullptr,
          p.bias_term == 1 && owned > 1 ? Owned(net, layer, 1) : nullptr};
}

// Dense rows of the input (all batches) when its planes or rows are padded; null when it can
// be read in place or the scratch is short (`*failed` set).
template <class T>
const T* DenseInput(const NetTensor& in, bool in_place, RunScratch& scratch, bool* failed) {
  // Data read in place keeps the tensor's own plane stride, so a caller that accepts padded data
  // here must step batches by C * Plane instead of k.
  if (in_place) return static_cast<const T*>(in.data);
  const size_t rows = size_t{B(in)} * C(in) * H(in);
  // The copy belongs to `scratch` and stays valid only as long as that object. It holds every
  // batch at once, so batch b starts at b * k.
  T* copy = static_cast<T*>(scratch.Take(rows * W(in) * sizeof(T)));
  if (copy == nullptr) {
    *failed = true;
    return nullptr;
  }
  const T* src = static_cast<const T*>(in.data);
  for (uint32_t b = 0; b < B(in); ++b)
    for (uint32_t c = 0; c < C(in); ++c) {
      // Bytes carry padding after each row, so they are copied row by row: with W = 5 and a padded
      // row of 8, row 1 moves from offset 8 to offset 5. Floats are padded only at the end of a
      // plane, so H * W values move in one copy.
      if constexpr (sizeof(T) == 1) {
        for (uint32_t h = 0; h < H(in); ++h)
          std::memcpy(copy + ((size_t{b} * C(in) + c) * H(in) + h) * W(in),
                      src + PlaneAt(in, b, c) + size_t{h} * Row(in), W(in));
      } else {
        std::memcpy(copy + (size_t{b} * C(in) + c) * H(in) * W(in), src + PlaneAt(in, b, c),
                    sizeof(T) * H(in) * W(in));
      }
    }
  return copy;
}

// Batched form: output [B, C_out, 1, 1], four lanes per (batch, channel).
void BatchedForm(const float* x, size_t k, const float* w, const float* bias, NetTensor& out) {
  const uint32_t batches = B(out), channels = C(out);
  // Blocks are four wide here, not eight, so k = 11 leaves the same three tail elements but k = 14
  // leaves two instead of six.
  const size_t blocks = k / kGroup * kGroup;
  for (uint32_t b = 0; b < batches; ++b)
    for (uint32_t ch = 0; ch < channels; ++ch) {
      const float* xb = x + b * k;
      const float* wc = w + ch * k;
      float lane[kGroup] = {};
      for (size_t j = 0; j < blocks; j += kGroup)
        for (uint32_t i = 0; i < kGroup; ++i) lane[i] += xb[j + i] * wc[j + i];
      const float start = bias != nullptr ? bias[ch] : 0.0f;
      // Only a channel left over from the groups of four, in a batch also left over, is summed
      // lane by lane. With 5 batches and 6 channels that is batch 4 with channels 4 and 5; the
      // other results add the lanes in pairs. The bias enters before the lanes in both cases, and
      // the tail comes last.
      const bool alone = ch >= channels / kGroup * kGroup && b >= batches / kGroup * kGroup;
      float r = alone ? (((start + lane[0]) + lane[1]) + lane[2]) + lane[3]
                      : start + ((lane[0] + lane[2]) + (lane[1] + lane[3]));
      for (size_t j = blocks; j < k; ++j) r = r + xb[j] * wc[j];
      // Each result is the single value of its own plane, so it is placed by PlaneAt, which steps
      // over any plane padding.
      FloatData(out)[PlaneAt(out, b, ch)] = r;
    }
}

// Row form: input [B, 1, H, K], output [B, 1, H, W_out], each row times the weight rows.
void RowForm(const NetTensor& in, const float* w, const float* bias, NetTensor& out) {
  const size_t k = W(in);
  // The same W(out) weight rows serve every input row. The loop runs over H(in) but also writes
  // output rows, which is why FloatPath requires equal heights before calling.
  for (uint32_t b = 0; b < B(out); ++b)
    for (uint32_t h = 0; h < H(in); ++h) {
      const float* x = FloatData(in) + PlaneAt(in, b, 0) + h * k;
      float* y = FloatData(out) + PlaneAt(out, b, 0) + size_t{h} * W(out);
      for (uint32_t n = 0; n < W(out); ++n)
        y[n] = EightLaneDot(x, w + n * k, k, bias != nullptr ? bias[n] : 0.0f);
    }
}

// General form for one batch: groups of four outputs with fused lanes, then single outputs.
void GeneralForm(const float* x, size_t k, size_t n_out, const float* w, const float* bias,
                 float* y) {
  // With n_out = 10, outputs 0 to 7 use the fused sum and 8 and 9 the unfused one, so an output's
  // rounding depends on its position.
  const size_t grouped = n_out / kGroup * kGroup;
  for (size_t n = 0; n < n_out; ++n) {
    const float start = bias != nullptr ? bias[n] : 0.0f;
    y[n] = n < grouped ? FusedEightLaneDot(x, w + n * k, k, start)
                       : EightLaneDot(x, w + n * k, k, start);
  }
}

enum class Form { kBatched, kRow, kGeneral };

// The first match wins, and the form decides how many weights are read. Input [3, 8, 2, 2] with
// output [3, 10, 1, 1] and 32 weight channels is batched; input [1, 1, 5, 16] with output [1, 1,
// 5, 20] and 16 weight channels is the row form. Whatever fits neither is general.
Form FormOf(const NetTensor& in, const NetTensor& out, const NetTensor& weights) {
  if (B(in) >= 2 && W(in) != C(weights) && W(out) == 1 && H(out) == 1 && B(out) == B(in))
    return Form::kBatched;
  if (W(in) == C(weights) && C(in) == 1 && B(out) == B(in) && C(out) == 1) return Form::kRow;
  return Form::kGeneral;
}

Status FloatPath(NetArena* net, uint32_t op_env, uint32_t layer, const NetTensor& in,
                 NetTensor& out) {
  const auto& p = *At<LayerInnerProduct>(net, layer);
  const Constants k = ConstantsOf(net, layer);
  // The loops run over the output's batches, so more output than input batches would read past the
  // input. Fewer are accepted, and the remaining input batches are then not used.
  if (k.weights == nullptr || out.data_type != dtype::kFloat32 || B(out) > B(in))
    return kNnBadArgument;
  const Form form = FormOf(in, out, *k.weights);
  const Extents e = ExtentsOf(in, out);
  // The weights and the bias must hold what the form reads.
  const uint64_t rows = form == Form::kRow ? W(out) : e.n;
  // The row form needs weights for one row only: W(in) = 16 and W(out) = 20 need 320 values
  // whatever the height. The other forms need n rows of the whole flattened batch.
  const uint64_t need_k = form == Form::kRow ? W(in) : e.k;
  const uint64_t bias_n = form == Form::kBatched ? C(out) : form == Form::kRow ? W(out) : e.n;
  if (ElementCount(*k.weights) < rows * need_k ||
      (k.bias != nullptr && ElementCount(*k.bias) < bias_n) ||
      (form == Form::kRow && H(out) != H(in)) || (p.bias_term == 1 && k.bias == nullptr)) {
    OpReport(kFloatTag, __LINE__,
             "[ERROR] The number of weight is wrong. Need: %dx%dx%dx%d  Real: %dx%dx%dx%d\n",
             C(out), C(in), H(in), W(in), B(*k.weights), C(*k.weights), H(*k.weights),
             W(*k.weights));
    return kNnBadArgument;
  }
  const float* w = ConstFloats(net, *k.weights);
  const float* bias = k.bias != nullptr ? ConstFloats(net, *k.bias) : nullptr;
  // Blocks taken from `scratch` are released when this function returns, so `dense` and `stage`
  // must not outlive it. Sizes taken here must stay within what InnerProductWorkspaceBytes plans.
  RunScratch scratch(net, op_env, kScratchWorkspaceFormat);
  bool failed = false;
  if (form == Form::kBatched) {
    // BatchedForm steps batches by k, so the input may be read in place only when its planes have
    // no padding at all.
    const float* x = DenseInput<float>(in, size_t{H(in)} * W(in) == Plane(in), scratch, &failed);
    if (failed) {
      OpReport(kFloatTag, __LINE__, "[ERROR] Failed to malloc in FC.");
      return kNnNoMemory;
    }
    BatchedForm(x, e.k, w, bias, out);
  } else if (form == Form::kRow) {
    RowForm(in, w, bias, out);
  } else {
    // A single channel can be read in place even when padded, because the padding follows its k
    // values. The batch step must then include it: with H = 1, W = 6 and a plane of 8, k is 6 but
    // batch 1 starts at 8.
    const bool in_place = C(in) == 1 || size_t{H(in)} * W(in) == Plane(in);
    const float* dense = DenseInput<float>(in, in_place, scratch, &failed);
    if (failed) {
      OpReport(kFloatTag, __LINE__, "[ERROR] Failed to malloc in FC.");
      return kNnNoMemory;
    }
    const size_t in_batch = in_place ? size_t{C(in)} * Plane(in) : e.k;
    const size_t out_plane = size_t{H(out)} * W(out);
    // GeneralForm writes its n results without gaps, so padded output planes need a staging block.
    // It holds one batch and is reused: with 1x1 planes padded to 4, value c is then copied to
    // offset 4c.
    const bool staged = out_plane != Plane(out);
    float* stage = staged ? static_cast<float*>(scratch.Take(e.n * sizeof(float))) : nullptr;
    if (staged && stage == nullptr) {
      OpReport("mf_OrvN_InnerProduct_Neon_FL_assembly_Imp", __LINE__,
               "[ERROR] malloc fail in FC: %lu .\n", static_cast<unsigned long>(e.n * 4));
      OpReport("mf_OrvN_NEON_InnerProduct_FL_Run", __LINE__,
               "[ERROR] mf_OrvN_InnerProduct_Neon_FL.");
      OpReport(kFloatTag, __LINE__, "[ERROR] mf_OrvN_NEON_InnerProduct_FL_Run_With_Thread.");
      return kNnBadArgument;
    }
    for (uint32_t b = 0; b < B(out); ++b) {
      float* y = FloatData(out) + PlaneAt(out, b, 0);
      GeneralForm(dense + b * in_batch, e.k, e.n, w, bias, staged ? stage : y);
      if (!staged) continue;
      for (uint32_t c = 0; c < C(out); ++c)
        std::memcpy(y + c * Plane(out), stage + c * out_plane, sizeof(float) * out_plane);
    }
  }
  const uint32_t owned = OwnedCount(net, layer);
  // Activation runs after the results are in their final layout. The last owned tensor is offered
  // as slopes; ActivateBatch passes null instead when it holds fewer values than the output has
  // channels, and returns at once for mode 0.
  for (uint32_t b = 0; b < B(out); ++b)
    if (ActivateBatch(net, out, b, p.act_type,
                      owned > 0 ? Owned(net, layer, owned - 1) : nullptr) != kNnOk) {
      OpReport(kFloatTag, __LINE__, "Error: mf_OrvN_Neon_Relu_For_NonReluOp_FL in innerproduct.");
      return kNnBadArgument;
    }
  return kNnOk;
}

// The zero points are expected in 0 to 255, and the shift must have passed QuantPath's limit,
// because the kernel shifts 64-bit values by it unchecked.
struct QuantKernel {
  int32_t in_zero, weight_zero, out_zero;
  int64_t multiplier;
  uint32_t shift;
};

// One batch into a dense output of N bytes: exact products in a wrapping 32-bit sum, the bias,
// then (acc M + 2^(s-1)) >> s in 64 bits and the output zero point.
void mf_OrvN_InnerProduct_Neon_U8_Knl(const uint8_t* x, const uint8_t* w, const int32_t* bias,
                                      size_t k, size_t n_out, const QuantKernel& q, uint8_t* y) {
  for (size_t n = 0; n < n_out; ++n) {
    // The sum is unsigned so that wrapping is defined, and is read back as signed below. A product
    // is at most 255 * 255 = 65025 in size, so up to 33025 inputs cannot overflow 32 bits before
    // the bias is added.
    uint32_t acc = 0;
    const uint8_t* row = w + n * k;
    for (size_t j = 0; j < k; ++j)
      acc += static_cast<uint32_t>((x[j] - q.in_zero) * (row[j] - q.weight_zero));
    if (bias != nullptr) acc += static_cast<uint32_t>(bias[n]);
    int64_t v = int64_t{static_cast<int32_t>(acc)} * q.multiplier;
    // Halves round upward: with multiplier 3 and shift 4, a sum of 1000 gives 3008 >> 4 = 188
    // (from 187.5) and -1000 gives -2992 >> 4 = -187. A zero shift is skipped, as it would make
    // the rounding term shift by -1.
    if (q.shift > 0) v = (v + (int64_t{1} << (q.shift - 1))) >> q.shift;
    y[n] = static_cast<uint8_t>(std::clamp<int64_t>(v + q.out_zero, 0, 255));
  }
}

Status QuantPath(NetArena* net, uint32_t op_env, uint32_t layer, const NetTensor& in,
                 NetTensor& out) {
  const auto& p = *At<LayerInnerProduct>(net, layer);
  const Constants k = ConstantsOf(net, layer);
  const Extents e = ExtentsOf(in, out);
  if (k.weights == nullptr || out.data_type != dtype::kUint8 || B(out) > B(in) ||
      p.shift > kMaxRequantShift || ElementCount(*k.weights) < e.n * e.k ||
      (p.bias_term == 1 && (k.bias == nullptr || ElementCount(*k.bias) < e.n))) {
    OpReport(kQuantTag, __LINE__, "[ERROR] The weights or the shift are wrong in FC.");
    return kNnBadArgument;
  }
  // The masks keep the low eight bits of each zero point, which puts it in the range of the data
  // bytes and bounds the kernel's differences to -255 to 255.
  const QuantKernel q = {in.zero_point & 0xFF, k.weights->zero_point & 0xFF, out.zero_point & 0xFF,
                         p.quant_mul, p.shift};
  const auto* bias =
      k.bias != nullptr ? reinterpret_cast<const int32_t*>(ConstantData(net, *k.bias)) : nullptr;
  RunScratch scratch(net, op_env, kScratchWorkspaceFormat);
  bool failed = false;
  // Byte rows are padded one by one, so a single channel is not enough here: with several rows,
  // gaps would fall between the values. One row per batch is fine, because its padding comes after
  // the last value read.
  const bool in_place = W(in) == Row(in) || (C(in) == 1 && H(in) == 1);
  const uint8_t* dense = DenseInput<uint8_t>(in, in_place, scratch, &failed);
  if (failed) {
    OpReport(kQuantTag, __LINE__, "[ERROR] Failed to Malloc.");
    return kNnNoMemory;
  }
  const size_t in_batch = in_place ? size_t{C(in)} * Plane(in) : e.k;
  const bool staged = size_t{Row(out)} != W(out);
  uint8_t* stage = staged ? static_cast<uint8_t*>(scratch.Take(e.n)) : nullptr;
  if (staged && stage == nullptr) {
    OpReport("mf_OrvN_InnerProduct_Neon_Quant", __LINE__, "[ERROR] malloc fail in FC: %lu .\n",
             static_cast<unsigned long>(e.n));
    OpReport("mf_OrvN_NEON_InnerProduct_U8_Run", __LINE__, "[ERROR] FC U8 Single Thread.");
    OpReport(kQuantTag, __LINE__, "[ERROR] mf_OrvN_NEON_InnerProduct_U8_Run_With_Thread.");
    return kNnBadArgument;
  }
  const auto* w = ConstantData(net, *k.weights);
  for (uint32_t b = 0; b < B(out); ++b) {
    uint8_t* y = ByteData(out) + PlaneAt(out, b, 0);
    mf_OrvN_InnerProduct_Neon_U8_Knl(dense + b * in_batch, w, bias, e.k, e.n, q,
                                     staged ? stage : y);
    if (!staged) continue;
    // Byte planes are H padded rows with nothing between them, so one row index can run across
    // channels: with C = 2 and H = 3, r = 4 is row 1 of channel 1.
    for (size_t r = 0; r < size_t{C(out)} * H(out); ++r)
      std::memcpy(y + r * Row(out), stage + r * W(out), W(out));
  }
  return kNnOk;
}

Status mf_OrvN_InnerProduct_forward(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor& in = *Input(net, layer, 0);
  NetTensor& out = *Output(net, layer);
  if (in.data_type != dtype::kFloat32 && in.data_type != dtype::kUint8) {
    OpReport(kRunTag, __LINE__, "[ERROR] Unsupported Data Type (%d) in FC.\n", in.data_type);
    return kNnNotSupported;
  }
  // The input's type alone picks the path; each path then checks that the output has the matching
  // type. Its status is returned unchanged after the extra report.
  const bool f = in.data_type == dtype::kFloat32;
  const Status s =
      f ? FloatPath(net, op_env, layer, in, out) : QuantPath(net, op_env, layer, in, out);
  if (s != kNnOk)
    OpReport(kRunTag, __LINE__,
             f ? "[ERROR] mf_OrvN_InnerProduct_Float_OpEnv_Neon"
               : "[ERROR] mf_OrvN_InnerProduct_Quant_OpEnv_Neon");
  return s;
}

}  // namespace

uint32_t InnerProductWorkspaceBytes(const NetArena* net, uint32_t layer) {
  // Below this format RunScratch takes its blocks from the heap, so no work memory is planned.
  if (FormatNumber(net) < kScratchWorkspaceFormat) return 0;
  auto* arena = const_cast<NetArena*>(net);
  const NetTensor* in = Input(arena, layer, 0);
  const NetTensor* out = Output(arena, layer);
  if (in == nullptr || out == nullptr) return 0;
  const uint64_t element = in->data_type == dtype::kUint8 ? 1 : sizeof(float);
  const Extents e = ExtentsOf(*in, *out);
  // Both blocks are counted even if the run needs neither. The input copy covers all batches, the
  // stage only one: floats with k = 24, two batches and n = 10 give 192 and 40 bytes, and with the
  // slack of ScratchBytes 16 + 208 + 56 = 280.
  return ScratchBytes({e.k * B(*in) * element, e.n * element});
}

constexpr auto* mf_OrvN_InnerProduct_OpEnv_Construct =
    &OpEnvConstruct<cpu_class::kInnerProduct, kInnerProductRecord>;
// The workspace Init is used in place of the do-nothing slot because the forward pass takes its
// scratch from the planned work memory, through the offset and size stored in this record.
constexpr auto* mf_OrvN_InnerProduct_OpEnv_Init = &OpEnvWorkspaceInit<>;
constexpr auto* mf_OrvN_InnerProduct_OpEnv_Prepare = &OpEnvDefaultPrepare;
const OpEnvDesc InnerProduct_OpEnv = NamedOpEnvDesc(
    kInnerProductRecord, mf_OrvN_InnerProduct_OpEnv_Construct, mf_OrvN_InnerProduct_OpEnv_Init,
    mf_OrvN_InnerProduct_OpEnv_Prepare, &mf_OrvN_InnerProduct_forward);

}  // namespace orvnn
