// Operators that change where values lie: permute and transpose reorder the axes, flatten
// and reshape change the extents. Each reads every value through the input's padded planes
// (float) or rows (8-bit) and writes it through the output's; none runs in place.
#include <algorithm>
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

// The element strides of the four axes (B, C, H, W) of a tensor by the stride rule.
struct AxisStrides {
  size_t s[4];
};

AxisStrides StridesOf(const NetTensor& t) {
  return {{size_t{C(t)} * Plane(t), Plane(t), Row(t), 1}};
}

// out[o0][o1][o2][o3] := in at sum(o_i * from[i]): `from` holds, for each output axis, the
// input's stride along the axis that it takes. The strides are fixed before the walk, so the
// innermost loop only adds one.
template <class T>
void Gather(const NetTensor& in, const NetTensor& out, const size_t from[4]) {
  const auto* x = static_cast<const T*>(in.data);
  auto* y = static_cast<T*>(out.data);
  const AxisStrides to = StridesOf(out);
  const uint32_t e[4] = {B(out), C(out), H(out), W(out)};
  for (uint32_t o0 = 0; o0 < e[0]; ++o0)
    for (uint32_t o1 = 0; o1 < e[1]; ++o1)
      for (uint32_t o2 = 0; o2 < e[2]; ++o2) {
        const T* src = x + o0 * from[0] + o1 * from[1] + o2 * from[2];
        T* dst = y + o0 * to.s[0] + o1 * to.s[1] + o2 * to.s[2];
        if (from[3] == 1) {
          std::memcpy(dst, src, size_t{e[3]} * sizeof(T));
        } else {
          for (uint32_t o3 = 0; o3 < e[3]; ++o3) dst[o3] = src[o3 * from[3]];
        }
      }
}

void GatherElements(const NetTensor& in, const NetTensor& out, const size_t from[4]) {
  if (ElementSize(in.data_type) == 1) {
    Gather<uint8_t>(in, out, from);
  } else {
    Gather<uint32_t>(in, out, from);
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
  const AxisStrides s = StridesOf(in);
  const size_t from[4] = {s.s[0], s.s[axes[0]], s.s[axes[1]], s.s[axes[2]]};
  GatherElements(in, out, from);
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
  // Output axis i walks input axis perm[i].
  const AxisStrides s = StridesOf(in);
  const size_t from[4] = {s.s[p.perm[0]], s.s[p.perm[1]], s.s[p.perm[2]], s.s[p.perm[3]]};
  Gather<uint32_t>(in, out, from);
  return kNnOk;
}

// A walk over a tensor in dense order (NCHW, or NHWC for the channel-last code): the position
// of the current value, advanced by runs along the innermost axis with a carry into the outer
// ones, so that no step divides.
class DenseCursor {
 public:
  DenseCursor(const NetTensor& t, bool channel_last) {
    const AxisStrides s = StridesOf(t);
    const uint32_t axes[4] = {0, channel_last ? 2u : 1u, channel_last ? 3u : 2u,
                              channel_last ? 1u : 3u};
    const uint32_t e[4] = {B(t), C(t), H(t), W(t)};
    for (int i = 0; i < 4; ++i) extent_[i] = e[axes[i]], stride_[i] = s.s[axes[i]];
  }
  size_t at() const { return at_; }
  size_t step() const { return stride_[3]; }
  // Values left in the current innermost run.
  uint32_t run() const { return extent_[3] - index_[3]; }
  void Advance(uint32_t n) {
    index_[3] += n;
    at_ += n * stride_[3];
    for (int i = 3; i > 0 && index_[i] == extent_[i]; --i) {
      at_ += stride_[i - 1] - size_t{extent_[i]} * stride_[i];
      index_[i] = 0;
      ++index_[i - 1];
    }
  }

 private:
  uint32_t extent_[4];
  size_t stride_[4];
  uint32_t index_[4] = {};
  size_t at_ = 0;
};

// Value n of the input's dense order becomes value n of the output's, run by run.
template <class T>
void MoveDense(const NetTensor& in, const NetTensor& out, bool channel_last, uint64_t count) {
  const auto* x = static_cast<const T*>(in.data);
  auto* y = static_cast<T*>(out.data);
  DenseCursor a(in, channel_last), b(out, channel_last);
  while (count > 0) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({a.run(), b.run(), count}));
    if (a.step() == 1 && b.step() == 1) {
      std::memcpy(y + b.at(), x + a.at(), size_t{n} * sizeof(T));
    } else {
      for (uint32_t i = 0; i < n; ++i) y[b.at() + i * b.step()] = x[a.at() + i * a.step()];
    }
    a.Advance(n);
    b.Advance(n);
    count -= n;
  }
}

void MoveAll(const NetTensor& in, const NetTensor& out, bool channel_last) {
  const uint64_t count = uint64_t{B(in)} * C(in) * H(in) * W(in);
  if (ElementSize(in.data_type) == 1) {
    MoveDense<uint8_t>(in, out, channel_last, count);
  } else {
    MoveDense<uint32_t>(in, out, channel_last, count);
  }
}

bool SameCount(const NetTensor& in, const NetTensor& out) {
  return uint64_t{B(in)} * C(in) * H(in) * W(in) == uint64_t{B(out)} * C(out) * H(out) * W(out) &&
         in.data_type == out.data_type;
}

// The checks both operators make first: a type of theirs, and an output of its own.
Status CheckTypeAndPlace(const NetTensor& in, const NetTensor& out, const char* tag,
                         const char* in_place) {
  if (in.data_type != dtype::kFloat32 && in.data_type != dtype::kUint8) {
    OpReport(tag, __LINE__, "Error: Unsupported Data Type.");
    return kNnNotSupported;
  }
  if (in.data == out.data) {
    OpReport(tag, __LINE__, in_place);
    return kNnNotSupported;
  }
  return kNnOk;
}

// A reshape's count check, with the line of the tensor's type.
bool ReportCount(const char* tag, const NetTensor& in, const NetTensor& out) {
  if (SameCount(in, out)) return true;
  if (in.data_type == dtype::kFloat32) {
    OpReport(tag, __LINE__,
             "Error: Reshape iInCh(%d)*iInH(%d)*iInW(%d) != iOutCh(%d)*iOutH(%d)*iOutW(%d).\n",
             C(in), H(in), W(in), C(out), H(out), W(out));
  } else {
    OpReport(tag, __LINE__, "Error: Reshape iInCh*iInH*iInW != iOutCh*iOutH*iOutW.");
  }
  return false;
}

// Batch b of a tensor as a tensor of one batch.
NetTensor BatchOf(const NetTensor& t, uint32_t b) {
  NetTensor one = t;
  one.dims[kDimB] = 1;
  if (t.data != nullptr) one.data = ByteData(t) + PlaneAt(t, b, 0) * ElementSize(t.data_type);
  return one;
}

constexpr const char* kReshapeRun = "mf_OrvN_Reshape_forward";

// One batch of a planar reshape: value n of the input's dense order becomes value n of the
// output's, through both sides' padded planes (8-bit: rows).
Status mf_OrvN_Reshape_C_FL(const NetTensor& in, const NetTensor& out) {
  if (in.data == nullptr || out.data == nullptr || in.data == out.data) return kNnBadArgument;
  if (!ReportCount("mf_OrvN_Reshape_C_FL", in, out)) return kNnBadArgument;
  MoveAll(in, out, false);
  return kNnOk;
}

Status mf_OrvN_Flatten_forward(NetArena* net, uint32_t, uint32_t layer) {
  constexpr const char* kTag = "mf_OrvN_Flatten_forward";
  const NetTensor& in = *Input(net, layer, 0);
  const NetTensor& out = *Output(net, layer);
  const bool f = in.data_type == dtype::kFloat32;
  if (const Status s =
          CheckTypeAndPlace(in, out, kTag,
                            f ? "Error: Unsupported Inplace Operation in Flatten."
                              : "Error: Unsupported Inplace Operation in Flatten Quant.");
      s != kNnOk)
    return s;
  if (B(out) < 1) return kNnOk;
  const char* failed = f ? "Error: mf_OrvN_Flatten_C_FL." : "Error: mf_OrvN_Flatten_C_Qua.";
  if (in.data == nullptr || out.data == nullptr) {
    OpReport(kTag, __LINE__,
             f ? "pfInData: %p, pfOutData: %p\n" : "pucInData: %p, pucOutData: %p\n", in.data,
             out.data);
    OpReport(kTag, __LINE__, failed);
    return kNnBadArgument;
  }
  if (!SameCount(in, out)) {
    OpReport(kTag, __LINE__, failed);
    return kNnBadArgument;
  }
  MoveAll(in, out, false);
  return kNnOk;
}

// Planar reshapes between equal batch counts go batch by batch; the channel-last order and
// reshapes that change the batch count move the whole tensor in one walk.
Status mf_OrvN_Reshape_forward(NetArena* net, uint32_t, uint32_t layer) {
  const NetTensor& in = *Input(net, layer, 0);
  const NetTensor& out = *Output(net, layer);
  if (const Status s = CheckTypeAndPlace(in, out, kReshapeRun,
                                         "Error: Unsupported Inplace Operation in reshape.");
      s != kNnOk)
    return s;
  const bool channel_last = At<LayerReshape>(net, layer)->order == kChannelLast;
  if (!channel_last && B(in) == B(out)) {
    for (uint32_t b = 0; b < B(out); ++b)
      if (const Status s = mf_OrvN_Reshape_C_FL(BatchOf(in, b), BatchOf(out, b)); s != kNnOk) {
        OpReport(kReshapeRun, __LINE__, "Error: mf_OrvN_Reshape_C_FL.");
        return s;
      }
    return kNnOk;
  }
  if (in.data == nullptr || out.data == nullptr || !ReportCount(kReshapeRun, in, out))
    return kNnBadArgument;
  MoveAll(in, out, channel_last);
  return kNnOk;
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
