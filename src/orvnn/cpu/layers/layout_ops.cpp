// Operators that change where values lie: permute and transpose reorder the axes, flatten
// and reshape change the extents. Each reads every value through the input's padded planes
// (float) or rows (8-bit) and writes it through the output's; none runs in place.
#include <cstring>

#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/layers/layer_io.h"
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_env.h"
#include "orvnn/cpu/op_log.h"

namespace orvnn {
namespace {

using namespace layers;

constexpr uint32_t kChannelLast = 4;
constexpr uint32_t kOrderEntries = 4;

// Offset of element (b, c, h, w) in elements: float planes and 8-bit rows both follow the
// stride rule.
size_t OffsetOf(const NetTensor& t, uint32_t b, uint32_t c, uint32_t h, uint32_t w) {
  return PlaneAt(t, b, c) + size_t{h} * Row(t) + w;
}

template <class T>
void MoveElement(const NetTensor& from, size_t at, const NetTensor& to, size_t to_at) {
  static_cast<T*>(to.data)[to_at] = static_cast<const T*>(from.data)[at];
}

void Move(const NetTensor& from, size_t at, const NetTensor& to, size_t to_at) {
  if (ElementSize(from.data_type) == 1) {
    MoveElement<uint8_t>(from, at, to, to_at);
  } else {
    MoveElement<uint32_t>(from, at, to, to_at);
  }
}

// The permute's order reduced to one of its six cases: the input axis (1 C, 2 H, 3 W) that
// each output axis takes; {1, 2, 3} is the identity. 101 for an order that moves the batch.
Status PermuteCase(const LayerPermute& p, uint32_t axes[3]) {
  axes[0] = 1, axes[1] = 2, axes[2] = 3;
  const uint32_t n = p.order_count;
  if (n == 0 || n > kOrderEntries) return kNnOk;
  if (p.order[0] != 0) return kNnNotSupported;
  if (n == 1) return kNnOk;
  // Two entries name the case by their second one.
  uint32_t first = p.order[1], second = n == 2 ? 1 : p.order[2];
  if (n == 2 && first != 2 && first != 3) return kNnOk;
  if (first < 1 || first > 3 || second < 1 || second > 3 || first == second) return kNnOk;
  axes[0] = first, axes[1] = second, axes[2] = 6 - first - second;
  return kNnOk;
}

Status mf_OrvN_Permute_forward(NetArena* net, uint32_t, uint32_t layer) {
  constexpr const char* kTag = "mf_OrvN_Permute_forward";
  const NetTensor& in = *Input(net, layer, 0);
  const NetTensor& out = *Output(net, layer);
  const bool f = in.data_type == dtype::kFloat32;
  if (!f && in.data_type != dtype::kUint8) {
    OpReport(kTag, __LINE__, "Error: Unsupported Data Type.");
    return kNnNotSupported;
  }
  uint32_t axes[3];
  if (PermuteCase(*At<LayerPermute>(net, layer), axes) != kNnOk) {
    OpReport(f ? "mf_OrvN_Permute_OpEnv_C_FL" : "mf_OrvN_Permute_OpEnv_C_Qua", __LINE__,
             "Error: Permute with N not supported.");
    OpReport(kTag, __LINE__,
             f ? "Error: mf_OrvN_Permute_OpEnv_C_FL." : "Error: mf_OrvN_Permute_OpEnv_C_Qua.");
    return kNnNotSupported;
  }
  const uint32_t in_ext[4] = {B(in), C(in), H(in), W(in)};
  const uint32_t out_ext[4] = {B(out), C(out), H(out), W(out)};
  for (uint32_t a = 0; a < 3; ++a)
    if (out_ext[a + 1] != in_ext[axes[a]]) return kNnBadArgument;
  if (B(in) < B(out)) return kNnBadArgument;
  if (B(out) >= 1 && (in.data == nullptr || out.data == nullptr)) {
    OpReport(f ? "mf_OrvN_Permute_OpEnv_C_FL" : "mf_OrvN_Permute_OpEnv_C_Qua", __LINE__,
             f ? "pfInData: %p, pfOutData: %p\n" : "pucInData: %p, pucOutData: %p\n", in.data,
             out.data);
    OpReport(kTag, __LINE__,
             f ? "Error: mf_OrvN_Permute_OpEnv_C_FL." : "Error: mf_OrvN_Permute_OpEnv_C_Qua.");
    return kNnBadArgument;
  }
  for (uint32_t b = 0; b < B(out); ++b)
    for (uint32_t c = 0; c < C(out); ++c)
      for (uint32_t h = 0; h < H(out); ++h)
        for (uint32_t w = 0; w < W(out); ++w) {
          uint32_t j[4] = {b, 0, 0, 0};
          j[axes[0]] = c, j[axes[1]] = h, j[axes[2]] = w;
          Move(in, OffsetOf(in, b, j[1], j[2], j[3]), out, OffsetOf(out, b, c, h, w));
        }
  return kNnOk;
}

// Five-dimensional swaps on a four-dimensional tensor: blocks (i, j) of an a x b grid move
// to (j, i).
Status TransposeBlocks(const LayerTranspose& p, const NetTensor& in, const NetTensor& out) {
  const bool swap_hw =
      p.perm[0] == 0 && p.perm[1] == 1 && p.perm[2] == 2 && p.perm[3] == 4 && p.perm[4] == 3;
  const bool swap_cd =
      p.perm[0] == 0 && p.perm[1] == 2 && p.perm[2] == 1 && p.perm[3] == 3 && p.perm[4] == 4;
  if (!swap_hw && !swap_cd) {
    OpReport("mf_OrvN_Transpose_forward", __LINE__, "Unsupported perm in Transpose op.");
    return kNnBadArgument;
  }
  const uint32_t* e = p.block;
  const uint32_t a = swap_cd ? e[0] : e[2], b = swap_cd ? e[1] : e[3];
  const size_t length = AlignUp(swap_cd ? e[2] * e[3] : e[0] * e[1], out.factors[kFactorPlane]);
  const size_t in_batch = size_t{C(in)} * length, out_batch = size_t{C(out)} * Plane(out);
  const size_t bytes = ElementSize(in.data_type);
  if (uint64_t{a} * b * length > std::min(in_batch, out_batch) || B(in) < B(out))
    return kNnBadArgument;
  for (uint32_t n = 0; n < B(out); ++n)
    for (uint32_t i = 0; i < a; ++i)
      for (uint32_t j = 0; j < b; ++j)
        std::memcpy(ByteData(out) + (n * out_batch + (size_t{j} * a + i) * length) * bytes,
                    ByteData(in) + (n * in_batch + (size_t{i} * b + j) * length) * bytes,
                    length * bytes);
  return kNnOk;
}

Status mf_OrvN_Transpose_forward(NetArena* net, uint32_t, uint32_t layer) {
  const auto& p = *At<LayerTranspose>(net, layer);
  const NetTensor& in = *Input(net, layer, 0);
  const NetTensor& out = *Output(net, layer);
  if (ElementSize(in.data_type) != 4) return kNnNotSupported;
  if (in.data == nullptr || out.data == nullptr) return kNnBadArgument;
  if (p.perm[4] != 0) return TransposeBlocks(p, in, out);
  const uint32_t in_ext[4] = {B(in), C(in), H(in), W(in)};
  const uint32_t out_ext[4] = {B(out), C(out), H(out), W(out)};
  bool seen[4] = {};
  for (uint32_t i = 0; i < 4; ++i) {
    if (p.perm[i] > 3 || seen[p.perm[i]] || out_ext[i] != in_ext[p.perm[i]]) return kNnBadArgument;
    seen[p.perm[i]] = true;
  }
  uint32_t o[4];
  for (o[0] = 0; o[0] < out_ext[0]; ++o[0])
    for (o[1] = 0; o[1] < out_ext[1]; ++o[1])
      for (o[2] = 0; o[2] < out_ext[2]; ++o[2])
        for (o[3] = 0; o[3] < out_ext[3]; ++o[3]) {
          uint32_t j[4];
          for (uint32_t i = 0; i < 4; ++i) j[p.perm[i]] = o[i];
          Move(in, OffsetOf(in, j[0], j[1], j[2], j[3]), out,
               OffsetOf(out, o[0], o[1], o[2], o[3]));
        }
  return kNnOk;
}

// The n-th value in dense order (NCHW, or NHWC for the channel-last code) of a tensor.
size_t DenseOffset(const NetTensor& t, uint64_t n, bool channel_last) {
  uint32_t b, c, h, w;
  if (channel_last) {
    c = static_cast<uint32_t>(n % C(t)), n /= C(t);
    w = static_cast<uint32_t>(n % W(t)), n /= W(t);
    h = static_cast<uint32_t>(n % H(t)), n /= H(t);
  } else {
    w = static_cast<uint32_t>(n % W(t)), n /= W(t);
    h = static_cast<uint32_t>(n % H(t)), n /= H(t);
    c = static_cast<uint32_t>(n % C(t)), n /= C(t);
  }
  b = static_cast<uint32_t>(n);
  return OffsetOf(t, b, c, h, w);
}

// Value n of the input's dense order becomes value n of the output's.
Status Redistribute(NetArena* net, uint32_t layer, const char* tag, const char* in_place,
                    bool channel_last) {
  const NetTensor& in = *Input(net, layer, 0);
  const NetTensor& out = *Output(net, layer);
  if (in.data_type != dtype::kFloat32 && in.data_type != dtype::kUint8) {
    OpReport(tag, __LINE__, "Error: Unsupported Data Type.");
    return kNnNotSupported;
  }
  if (in.data == out.data) {
    OpReport(tag, __LINE__, in_place);
    return kNnNotSupported;
  }
  const uint64_t count = uint64_t{B(in)} * C(in) * H(in) * W(in);
  if (in.data == nullptr || out.data == nullptr ||
      count != uint64_t{B(out)} * C(out) * H(out) * W(out) || in.data_type != out.data_type) {
    OpReport(tag, __LINE__,
             "Error: Reshape iInCh(%d)*iInH(%d)*iInW(%d) != iOutCh(%d)*iOutH(%d)*iOutW(%d).\n",
             C(in), H(in), W(in), C(out), H(out), W(out));
    return kNnBadArgument;
  }
  for (uint64_t n = 0; n < count; ++n)
    Move(in, DenseOffset(in, n, channel_last), out, DenseOffset(out, n, channel_last));
  return kNnOk;
}

Status mf_OrvN_Flatten_forward(NetArena* net, uint32_t, uint32_t layer) {
  const bool f = Input(net, layer, 0)->data_type == dtype::kFloat32;
  return Redistribute(net, layer, "mf_OrvN_Flatten_forward",
                      f ? "Error: Unsupported Inplace Operation in Flatten."
                        : "Error: Unsupported Inplace Operation in Flatten Quant.",
                      false);
}

Status mf_OrvN_Reshape_forward(NetArena* net, uint32_t, uint32_t layer) {
  return Redistribute(net, layer, "mf_OrvN_Reshape_forward",
                      "Error: Unsupported Inplace Operation in reshape.",
                      At<LayerReshape>(net, layer)->order == kChannelLast);
}

// Records: the class word and zeroed words; flatten the class word alone, reshape the class
// word and a workspace word that stays unused (the values move without scratch).
constexpr uint32_t kPermuteRecord = 36, kFlattenRecord = 4, kReshapeRecord = 8;

}  // namespace

const OpEnvDesc Permute_OpEnv =
    PlainOpEnvDesc<cpu_class::kPermute, kPermuteRecord, &mf_OrvN_Permute_forward>();
const OpEnvDesc Transpose_OpEnv =
    PlainOpEnvDesc<cpu_class::kTranspose, kPermuteRecord, &mf_OrvN_Transpose_forward>();
const OpEnvDesc Flatten_OpEnv =
    PlainOpEnvDesc<cpu_class::kFlatten, kFlattenRecord, &mf_OrvN_Flatten_forward>();
const OpEnvDesc Reshape_OpEnv =
    PlainOpEnvDesc<cpu_class::kReshape, kReshapeRecord, &mf_OrvN_Reshape_forward>();

}  // namespace orvnn
