/*
 * Runs deconvolution layers on float or 8-bit tensors and plans the workspace those runs use. The
 * forward call dispatches on the element type; each branch then checks the geometry and works
 * through the batch with a bank kernel, or with the plain routine where the bank has none. With
 * pads, a bank kernel writes its full result to scratch and a border cut fills the output from it.
 * Planning uses the same kernel lookup and size formulas as the run, so the two must change
 * together. Some float layers can also be run in ranges of channels or input rows, from a call
 * prepared beforehand.
 */
#include "orvnn/cpu/conv/deconv_op.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "orvnn/core/layer_records.h"
#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/cpu/activation.h"
#include "orvnn/cpu/conv/conv_args.h"
#include "orvnn/cpu/conv/deconv_bank.h"
#include "orvnn/cpu/conv/deconv_reference.h"
#include "orvnn/cpu/conv/heap_block.h"
#include "orvnn/cpu/conv/requantise.h"
#include "orvnn/cpu/cpu_backend.h"
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_env.h"
#include "orvnn/cpu/op_log.h"

namespace orvnn {
namespace {

constexpr const char* kForwardTag = "mf_OrvN_DeConv_forward";
constexpr const char* kFloatTag = "mf_OrvN_DeConv_FLOAT_OpEnv_KnlSlide";
constexpr const char* kQuantTag = "mf_OrvN_DeConv_Quant_OpEnv_KnlSlide";
constexpr const char* kTransposeTag = "mf_OrvN_Neon_Transpose_for_Dynamic_Weight";
// The top of the 1 to 63 range that the kernel block requires; QuantBranch rejects a layer outside
// it before any pixel is computed.
constexpr int32_t kMaxShift = 63;
// Must stay a power of two, since Aligned and Up round by masking with kAlign - 1. It is also the
// slack added to planned sizes, because rounding a start address up can use as much as 15 bytes.
constexpr uintptr_t kAlign = 16;
// From these model formats on the float plain path's full result, and the tap tables and 8-bit
// accumulators of the plain paths, lie in the operator's workspaces; before, on the heap.
constexpr uint32_t kKernelWorkspaceFormat = 45;
constexpr uint32_t kReferenceWorkspaceFormat = 283;

// The group split and window of a layer; the output must measure the full result less the pads
// plus the adjustments.
struct Geometry {
  // The channel counts here are those of one group, not of the tensor: 8 input and 12 output
  // channels in 4 groups give 2 and 3.
  int32_t in_cg, out_cg, groups;
  int32_t kh, kw, sh, sw, dh, dw;
  int32_t top, left;
};

// Fills the geometry and tells whether the layer and its tensors agree. The run and the workspace
// planning both call it, so a layer refused at run time is also planned with no workspace.
bool GeometryOf(const LayerDeConv& p, const NetTensor& in, const NetTensor& out, Geometry* g) {
  const int32_t groups = static_cast<int32_t>(p.group);
  const int32_t in_c = static_cast<int32_t>(in.dims[kDimC]);
  const int32_t out_c = static_cast<int32_t>(out.dims[kDimC]);
  // The test for groups below 1 has to come first, as the two remainders after it would divide by
  // zero. Uneven channel counts are refused because every group is given the same number of
  // channels.
  if (groups < 1 || in_c % groups != 0 || out_c % groups != 0) return false;
  const Paddings pad = p.pad;
  // ORing the four pads keeps the sign bit of each, so one comparison catches a value that turns
  // negative as int32_t in any of them.
  if (static_cast<int32_t>(pad.top | pad.left | pad.bottom | pad.right) < 0) return false;
  *g = {in_c / groups,
        out_c / groups,
        groups,
        static_cast<int32_t>(p.kernel_h),
        static_cast<int32_t>(p.kernel_w),
        static_cast<int32_t>(p.stride_h),
        static_cast<int32_t>(p.stride_w),
        static_cast<int32_t>(p.dilation_h),
        static_cast<int32_t>(p.dilation_w),
        static_cast<int32_t>(pad.top),
        static_cast<int32_t>(pad.left)};
  // Widened to 64 bits before multiplying, so that large dimensions can't wrap into a false match.
  // With 4 input rows, stride 2, a kernel of 3 and dilation 1 the full height is 3 * 2 + 2 * 1 + 1
  // = 9; pads of 1 and 1 and one extra row then require an output of 8 rows.
  const int64_t full_h = (int64_t{in.dims[kDimH]} - 1) * g->sh + (g->kh - 1) * int64_t{g->dh} + 1;
  const int64_t full_w = (int64_t{in.dims[kDimW]} - 1) * g->sw + (g->kw - 1) * int64_t{g->dw} + 1;
  return int64_t{out.dims[kDimH]} ==
             full_h - pad.top - pad.bottom + p.extra_rows_1 + p.extra_rows_2 &&
         int64_t{out.dims[kDimW]} ==
             full_w - pad.left - pad.right + p.extra_cols_1 + p.extra_cols_2;
}

// Null means that no bank kernel fits the shape, which selects the plain path. FloatBranch,
// PlanDeConvFloatCall and WorkspacesOf all ask here, so the path planned for is the path run.
DeconvKernel_FL FloatKernelOf(const LayerDeConv& p) {
  return FindDeconvKernel_FL(static_cast<int32_t>(p.kernel_h), static_cast<int32_t>(p.kernel_w),
                             static_cast<int32_t>(p.stride_h), static_cast<int32_t>(p.stride_w),
                             static_cast<int32_t>(p.dilation_h),
                             static_cast<int32_t>(p.dilation_w));
}

DeconvKernel_U8 QuantKernelOf(const LayerDeConv& p) {
  return FindDeconvKernel_U8(static_cast<int32_t>(p.kernel_h), static_cast<int32_t>(p.kernel_w),
                             static_cast<int32_t>(p.stride_h), static_cast<int32_t>(p.stride_w),
                             static_cast<int32_t>(p.dilation_h),
                             static_cast<int32_t>(p.dilation_w));
}

// Data of the layer's owned tensor number i, or null when that tensor doesn't exist. Callers check
// the weights for null before using them.
const uint8_t* Owned(NetArena* net, uint32_t layer, uint32_t i) {
  const NetTensor* t = TensorAt(net, LayerOwnedTensor(net, layer, i));
  return t != nullptr ? ConstantData(net, *t) : nullptr;
}

// The bias when the flag is not 0: the second owned tensor, or the only one.
const uint8_t* BiasData(NetArena* net, uint32_t layer, const LayerDeConv& p) {
  if (p.bias_term == 0) return nullptr;
  const NetLayer* l = LayerAt(net, layer);
  // A float layer with two inputs gets its weights as the second input, so its owned tensors begin
  // with the bias and index 0 is right. With stored weights and a bias the weights take index 0
  // and the bias index 1.
  const bool dynamic = l->inputs.count == 2 &&
                       TensorAt(net, LayerInputTensor(net, layer, 0))->data_type == dtype::kFloat32;
  return Owned(net, layer, dynamic || l->owned.count == 1 ? 0 : 1);
}

// Turns a workspace offset of the record into an address. The result has no alignment of its own,
// so callers that need 16 bytes pass it through Aligned.
uint8_t* WorkAt(NetArena* net, uint32_t offset) {
  return reinterpret_cast<uint8_t*>(net->header.work_base) + offset;
}

// Rounds up and never down, so the result stays inside the workspace: an address ending in 0x9
// moves 7 bytes on to the next multiple of 16, and an aligned one stays put.
uint8_t* Aligned(uint8_t* at) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(at);
  return reinterpret_cast<uint8_t*>((a + kAlign - 1) & ~(kAlign - 1));
}

// The plain routines' arguments for one batch item (data pointers and scratch left null).
template <class Args>
Args ReferenceArgsOf(const LayerDeConv& p, const NetTensor& in, const NetTensor& out) {
  // Value-initialised, so whatever isn't set below is zero or null. The caller still has to set
  // the weights, bias and scratch, and the input and output pointers again for each batch item.
  Args a{};
  a.in_c = static_cast<int32_t>(in.dims[kDimC]);
  a.in_h = static_cast<int32_t>(in.dims[kDimH]);
  a.in_w = static_cast<int32_t>(in.dims[kDimW]);
  a.out_c = static_cast<int32_t>(out.dims[kDimC]);
  a.out_h = static_cast<int32_t>(out.dims[kDimH]);
  a.out_w = static_cast<int32_t>(out.dims[kDimW]);
  a.kh = static_cast<int32_t>(p.kernel_h);
  a.kw = static_cast<int32_t>(p.kernel_w);
  a.dh = static_cast<int32_t>(p.dilation_h);
  a.dw = static_cast<int32_t>(p.dilation_w);
  a.sh = static_cast<int32_t>(p.stride_h);
  a.sw = static_cast<int32_t>(p.stride_w);
  a.groups = static_cast<int32_t>(p.group);
  a.bias_flag = static_cast<int32_t>(p.bias_term);
  a.pad_top = static_cast<int32_t>(p.pad.top);
  a.pad_left = static_cast<int32_t>(p.pad.left);
  a.pad_bottom = static_cast<int32_t>(p.pad.bottom);
  a.pad_right = static_cast<int32_t>(p.pad.right);
  // The first pair of extras belongs to the top and left edges, the second to the bottom and
  // right. GeometryOf adds both members of each pair to the size, so a swap here would pass its
  // check and still shift the image.
  a.adj_top = p.extra_rows_1;
  a.adj_left = p.extra_cols_1;
  a.adj_bottom = p.extra_rows_2;
  a.adj_right = p.extra_cols_2;
  const TensorStrides is = CpuStrides(in), os = CpuStrides(out);
  a.in_plane = static_cast<int32_t>(is.channel);
  a.out_plane = static_cast<int32_t>(os.channel);
  // The float argument struct takes no row pitch, as its rows are contiguous. The branch is
  // resolved at compile time, so these two fields need to exist in the 8-bit struct alone.
  if constexpr (std::is_same_v<Args, ReferenceDeConvArgs_U8>) {
    a.in_pitch = static_cast<int32_t>(is.row);
    a.out_pitch = static_cast<int32_t>(os.row);
  }
  return a;
}

// Weights given as the second input: planes of kh * kw taps, plane (g * inCg + i) * outCg + o
// holding input channel i and output channel o of group g. They are copied in the kernel order
// [output][input][taps] to `dense`; the input stays as its producer wrote it, so that a second
// run reads the same weights.
Status DynamicWeights(NetArena* net, uint32_t layer, const Geometry& g, float* dense,
                      const float** weights) {
  const NetTensor* w = TensorAt(net, LayerInputTensor(net, layer, 1));
  if (w == nullptr || w->data == nullptr || w->data_type != dtype::kFloat32) {
    OpReport(kFloatTag, __LINE__, "[ERROR] Unsupported dynamic weights.");
    return kNnNotSupported;
  }
  // The first factor is made 64-bit so that the whole product is computed in 64 bits; the same
  // holds for the two products below.
  const uint64_t taps = uint64_t(g.kh) * g.kw;
  const uint64_t have = uint64_t{w->dims[kDimB]} * w->dims[kDimC] * w->dims[kDimH] * w->dims[kDimW];
  const uint64_t need = taps * g.in_cg * g.out_cg * g.groups;
  // Planes of another tap count would leave weights unwritten: the sizes compared are then
  // the taps of a plane.
  const uint64_t plane_taps = uint64_t{w->dims[kDimH]} * w->dims[kDimW];
  // Equal totals aren't enough. A 4x4 kernel with 1 input and 2 output channels needs 32 weights,
  // and a tensor of 8 planes of 2x2 also holds 32, but its planes have 4 taps instead of 16 and
  // are refused here.
  if (have != need || plane_taps != taps) {
    OpReport(kTransposeTag, __LINE__,
             "[ERROR] The Parameters of deconvolution are wrong (weight size:%d vs %d).\n",
             static_cast<int>(have != need ? have : plane_taps),
             static_cast<int>(have != need ? need : taps));
    OpReport(kFloatTag, __LINE__, "Error: mf_OrvN_Neon_Transpose_for_Dynamic_Weight.");
    return kNnBadArgument;
  }
  // The tensor's own plane stride is passed because its planes may lie further apart than their
  // tap count, while the copy in `dense` is packed. `weights` is redirected only after this point,
  // so a failed call leaves the caller's pointer as it was.
  TransposeDynamicWeights(static_cast<const float*>(w->data), CpuStrides(*w).channel, dense,
                          g.groups, g.out_cg, g.in_cg, static_cast<int32_t>(taps));
  *weights = dense;
  return kNnOk;
}

// The float plain path's scratch: the tap table at ws2 (from format 283), and with pads the
// full result after it (from format 45; before, a heap block kept for the run).
struct FloatScratch {
  // Stays null for formats below 283, where FloatScratchOf reserves no tap table in the workspace.
  int32_t* taps = nullptr;
  float* full = nullptr;
  HeapBlock heap;

  // The full result in a heap block of the run; 1, after `line`, without one.
  Status FromHeap(uint64_t bytes, const char* line) {
    // The comparison guards the cast to size_t: where size_t is 32 bits wide, a larger request
    // would be cut to a small block and then overrun. The block is held by this struct, which must
    // therefore live as long as `full` is in use.
    heap.at = bytes > SIZE_MAX ? nullptr : FastMalloc_Align16Byte(size_t(bytes));
    if (heap.at == nullptr) {
      OpReport(kFloatTag, __LINE__, line);
      return kNnNoMemory;
    }
    full = static_cast<float*>(heap.at);
    return kNnOk;
  }
};

Status FloatScratchOf(NetArena* net, uint32_t op_env, const ReferenceDeConvArgs_FL& a,
                      FloatScratch* s) {
  const uint32_t format = net->header.version.format_number;
  // The cursor starts at ws2 and moves past the tap table only when the format places one there. A
  // 3x3 kernel takes 36 bytes, after which the full result starts at the next 16-byte boundary.
  // WorkspacesOf plans ws2 as taps, 16 bytes of slack and the full result to match.
  uint8_t* at = WorkAt(net, At<DeConv_OpEnv>(net, op_env)->ws2);
  if (format >= kReferenceWorkspaceFormat) {
    s->taps = reinterpret_cast<int32_t*>(at);
    at += sizeof(int32_t) * size_t(a.kh) * a.kw;
  }
  const uint64_t bytes = DeConvFullBytes_FL(a);
  // A size of 0 means that the routine needs no separate full result, so `full` stays null and no
  // memory is taken.
  if (bytes == 0) return kNnOk;
  if (format >= kKernelWorkspaceFormat) {
    s->full = reinterpret_cast<float*>(Aligned(at));
    return kNnOk;
  }
  return s->FromHeap(bytes, "[ERROR] Failed to Malloc.");
}

// Bytes of the packed copy of dynamic weights, 0 for a layer with stored ones. Input channels
// count per group and output channels in total: 4 inputs, 6 outputs, 2 groups and a 2x2 kernel
// give 4 * 4 * 2 * 6 = 192 bytes. The test of groups also protects the division.
uint64_t DenseWeightBytes(const NetLayer* l, const ReferenceDeConvArgs_FL& a) {
  if (l->inputs.count != 2 || a.groups < 1) return 0;
  return sizeof(float) * uint64_t(a.kh) * a.kw * (a.in_c / a.groups) * a.out_c;
}

uint64_t Up(uint64_t v) { return (v + kAlign - 1) & ~uint64_t{kAlign - 1}; }

// The kernel path's scratch in ws0, each part at a 16-byte boundary after the one before: the
// dense copy of dynamic weights (float), the full result with pads, the extended input of the
// stride-1 kernels and their accumulator planes (8-bit). Offsets from ws0 rounded up to 16.
struct KernelScratch {
  // Sizes in bytes, where 0 marks a part that isn't needed. Such a part adds nothing, so its
  // offset is also that of the next part; test the size before using the pointer.
  uint64_t dense = 0, full = 0, pad = 0, acc = 0;
  uint64_t FullAt() const { return Up(dense); }
  uint64_t PadAt() const { return Up(FullAt() + full); }
  uint64_t AccAt() const { return Up(PadAt() + pad); }
  // Bytes to plan, with the rounding of ws0 itself.
  uint64_t Total() const { return dense + full + pad + acc == 0 ? 0 : AccAt() + acc + kAlign; }
};

// Where a kernel writes with pads: the full result, widened to the rows and columns that the
// output adjustments reach past it, at a plane (float) or row pitch (8-bit) of the output's
// alignment.
int32_t FullPlane_FL(const DeConvFull& full, const NetTensor& out) {
  return full.Plane(static_cast<int32_t>(std::max(out.factors[kFactorPlane], 1u)));
}
int32_t FullPitch_U8(const DeConvFull& full, const NetTensor& out) {
  const int32_t f = static_cast<int32_t>(std::max(out.factors[kFactorRow], 1u));
  // Rounds the columns up to a multiple of the row factor: 13 columns with a factor of 8 give (13
  // + 7) / 8 * 8 = 16.
  return (full.cols + f - 1) / f * f;
}

KernelScratch FloatKernelScratch(const NetLayer* l, const LayerDeConv& p,
                                 const ReferenceDeConvArgs_FL& a, const NetTensor& out) {
  KernelScratch k;
  k.dense = DenseWeightBytes(l, a);
  const DeConvFull full = DeConvFullOf(a);
  // The full result holds the channels of all groups, since the border cut runs once after the
  // last group. The extended input below holds one group's channels, because groups run in turn
  // and reuse it.
  if (full.pads) k.full = sizeof(float) * uint64_t(a.out_c) * uint64_t(FullPlane_FL(full, out));
  if (p.stride_h == 1 && a.groups >= 1)
    k.pad = sizeof(float) * uint64_t(a.in_c / a.groups) *
            uint64_t(DeConvPadPlane_FL(a.kh, a.in_h, a.in_w));
  return k;
}

KernelScratch QuantKernelScratch(const LayerDeConv& p, const ReferenceDeConvArgs_U8& a,
                                 const NetTensor& out) {
  KernelScratch k;
  const DeConvFull full = DeConvFullOf(a);
  // Without pads the kernel writes straight to the output, so the accumulators follow the output's
  // pitch and height. These must be the same pitch and rows that QuantKernelItem puts in the
  // block, or the two accumulator planes would be too small.
  const uint64_t pitch = full.pads ? uint64_t(FullPitch_U8(full, out)) : uint64_t(a.out_pitch);
  const uint64_t rows = full.pads ? uint64_t(full.rows) : uint64_t(a.out_h);
  if (full.pads) k.full = uint64_t(a.out_c) * pitch * rows;
  if (p.stride_h == 1 && a.groups >= 1) {
    // For a 3x3 kernel and a 5x5 input each extended plane has 5 + 4 = 9 rows at a pitch of (9 +
    // 7) / 8 * 8 = 16, which makes 144 bytes a channel.
    k.pad = uint64_t(a.in_c / a.groups) * uint64_t(DeConvPadPlane_U8(a.kh, a.in_h, a.in_w));
    k.acc = 2 * sizeof(int32_t) * pitch * rows;
  }
  return k;
}

// The float kernel path's buffers: from ws0 (format 45 on), else heap blocks of the run.
struct FloatKernelBuffers {
  float* full = nullptr;
  float* pad = nullptr;
  HeapBlock full_heap, pad_heap;
};

// The pointers returned serve every batch item and group. The dense weight copy isn't handled
// here: FloatBranch has already written it at the start of ws0, and FullAt leaves room for it.
Status FloatKernelBuffersOf(NetArena* net, uint32_t op_env, const KernelScratch& k,
                            FloatKernelBuffers* b) {
  if (net->header.version.format_number >= kKernelWorkspaceFormat) {
    uint8_t* ws0 = Aligned(WorkAt(net, At<DeConv_OpEnv>(net, op_env)->ws0));
    if (k.full != 0) b->full = reinterpret_cast<float*>(ws0 + k.FullAt());
    if (k.pad != 0) b->pad = reinterpret_cast<float*>(ws0 + k.PadAt());
    return kNnOk;
  }
  // The block goes into the holder passed in, one per buffer, so the pointer is valid while the
  // caller's FloatKernelBuffers exists. A size that doesn't fit size_t is treated like a failed
  // allocation.
  const auto take = [](uint64_t bytes, HeapBlock* h) {
    h->at = bytes > SIZE_MAX ? nullptr : FastMalloc_Align16Byte(size_t(bytes));
    return static_cast<float*>(h->at);
  };
  if (k.full != 0 && (b->full = take(k.full, &b->full_heap)) == nullptr) {
    OpReport(kFloatTag, __LINE__, "Error: Malloc in DeConv_Quant_OpEnv_Neon!");
    return kNnNoMemory;
  }
  if (k.pad != 0 && (b->pad = take(k.pad, &b->pad_heap)) == nullptr) {
    OpReport(kFloatTag, __LINE__, "[ERROR] Failed to Malloc.");
    return kNnNoMemory;
  }
  return kNnOk;
}

// One batch item on a float kernel: every group into the full result (with pads) or the
// output, then the border removal.
Status FloatKernelItem(DeconvKernel_FL kernel, const Geometry& g, const LayerDeConv& p,
                       const NetTensor& in, const NetTensor& out, const ReferenceDeConvArgs_FL& ref,
                       const FloatKernelBuffers& buf) {
  const DeConvFull full = DeConvFullOf(ref);
  const int32_t full_plane = FullPlane_FL(full, out);
  // With pads the kernel can't write to the output, which is smaller than the full result on the
  // padded sides. Base, plane stride, height and width must all switch together, or the kernel
  // would write past its destination.
  float* to = full.pads ? buf.full : ref.out;
  const int32_t plane = full.pads ? full_plane : ref.out_plane;
  const int32_t taps = g.kh * g.kw;
  const uint32_t in_plane = CpuStrides(in).channel;
  for (int32_t grp = 0; grp < g.groups; ++grp) {
    // Each pointer moves by whole groups. For group 1 with 2 input and 3 output channels and a 2x2
    // kernel, the input moves by 2 planes, the output by 3 planes, the weights by 3 * 2 * 4 = 24
    // values and the bias by 3 values.
    const DeConvKernelArgs_FL a = {
        .pfInpData = ref.in + size_t(grp) * g.in_cg * in_plane,
        .iInpChnl = g.in_cg,
        .iInpHeight = ref.in_h,
        .iInpWidth = ref.in_w,
        .iInpPlaneStride = static_cast<int32_t>(in_plane),
        .pfOutData = to + size_t(grp) * g.out_cg * plane,
        .iOutChnl = g.out_cg,
        .iOutHeight = full.pads ? full.rows : ref.out_h,
        .iOutWidth = full.pads ? full.cols : ref.out_w,
        .iOutPlaneStride = plane,
        .pfWeight = ref.weights + size_t(grp) * g.out_cg * g.in_cg * taps,
        .pfBias = ref.bias != nullptr ? ref.bias + grp * g.out_cg : nullptr,
        .iHasBias = static_cast<int32_t>(p.bias_term),
        .pfPadBuf = buf.pad,
    };
    kernel(&a);
  }
  if (!full.pads) return kNnOk;
  // The cut reads all channels from the full buffer and writes them to the output of this batch
  // item, so it has to wait until every group is done.
  const CutBorderArgs_FL cut = DeConvCut_FL(ref, buf.full, full_plane);
  const Status s = mf_OrvN_Neon_CutBorder_Run_FL(nullptr, &cut);
  if (s != kNnOk) OpReport(kFloatTag, __LINE__, "[ERROR] mf_OrvN_Neon_CutBorder_Run_FL");
  return s;
}

Status FloatBranch(NetArena* net, uint32_t op_env, uint32_t layer, const LayerDeConv& p,
                   const NetTensor& in, NetTensor& out) {
  const NetLayer* l = LayerAt(net, layer);
  if (l->inputs.count != 1 && l->inputs.count != 2) {
    OpReport(kFloatTag, __LINE__, "[ERROR] The number of inputs (%d) in deconvolution.\n",
             static_cast<int>(l->inputs.count));
    return kNnBadArgument;
  }
  Geometry g{};
  if (!GeometryOf(p, in, out, &g)) return kNnBadArgument;
  const bool dynamic = l->inputs.count == 2;
  const float* weights = reinterpret_cast<const float*>(Owned(net, layer, 0));
  // With dynamic weights the owned tensor read above isn't the weights, so the pointer is replaced
  // by the packed copy in ws0. This is done once, before the batch loop, and all items share the
  // copy.
  if (dynamic) {
    auto* dense =
        reinterpret_cast<float*>(Aligned(WorkAt(net, At<DeConv_OpEnv>(net, op_env)->ws0)));
    const Status s = DynamicWeights(net, layer, g, dense, &weights);
    if (s != kNnOk) return s;
  }
  if (out.dims[kDimB] != in.dims[kDimB] || weights == nullptr) return kNnBadArgument;
  const auto* bias = reinterpret_cast<const float*>(BiasData(net, layer, p));
  // PReLU slopes are the last owned tensor whether or not a bias precedes them, so they are found
  // from the end of the list.
  const auto* slopes = p.act_type == kConvActPRelu
                           ? reinterpret_cast<const float*>(Owned(net, layer, l->owned.count - 1))
                           : nullptr;
  const uint32_t in_plane = CpuStrides(in).channel, out_plane = CpuStrides(out).channel;
  const uint32_t oc = out.dims[kDimC], oh = out.dims[kDimH], ow = out.dims[kDimW];
  const DeconvKernel_FL kernel = FloatKernelOf(p);
  ReferenceDeConvArgs_FL ref = ReferenceArgsOf<ReferenceDeConvArgs_FL>(p, in, out);
  ref.weights = weights;
  ref.bias = bias;
  // An empty batch succeeds here, before any scratch is taken.
  if (out.dims[kDimB] < 1) return kNnOk;
  FloatScratch scratch;
  FloatKernelBuffers buffers;
  // The scratch of the path not chosen stays empty. Both holders are declared outside the loop, so
  // one set of buffers serves the whole batch.
  const Status ss =
      kernel == nullptr
          ? FloatScratchOf(net, op_env, ref, &scratch)
          : FloatKernelBuffersOf(net, op_env, FloatKernelScratch(l, p, ref, out), &buffers);
  if (ss != kNnOk) return ss;
  ref.taps = scratch.taps;
  ref.full = scratch.full;
  for (uint32_t b = 0; b < out.dims[kDimB]; ++b) {
    float* dst = static_cast<float*>(out.data) + size_t{b} * oc * out_plane;
    ref.in = static_cast<const float*>(in.data) + size_t{b} * in.dims[kDimC] * in_plane;
    ref.out = dst;
    if (kernel != nullptr) {
      const Status s = FloatKernelItem(kernel, g, p, in, out, ref, buffers);
      if (s != kNnOk) return s;
    } else {
      const Status s = mf_OrvN_DeConv_C_FL(ref);
      if (s != kNnOk) {
        OpReport(kFloatTag, __LINE__, "Error: mf_OrvN_DeConv_C_FL.");
        return s;
      }
    }
    // Runs in place on the output of this item, after the border cut, so the activation is applied
    // once to the final pixels on both the kernel and the plain path.
    if (p.act_type != 0 && mf_OrvN_Neon_Relu_For_NonReluOp_FL(
                               dst, slopes, static_cast<int32_t>(oc), static_cast<int32_t>(oh),
                               static_cast<int32_t>(ow), static_cast<int32_t>(out_plane),
                               static_cast<int32_t>(p.act_type)) != kNnOk) {
      OpReport(kFloatTag, __LINE__, "Error: mf_OrvN_Neon_Relu_For_NonReluOp_FL in deconvolution.");
      return kNnBadArgument;
    }
  }
  return kNnOk;
}

// One batch item of the 8-bit plain path: the tap table from ws3 and the accumulators from ws4,
// each within the bytes its workspace holds (heap blocks before format 283), released after the
// call.
Status QuantReference(NetArena* net, uint32_t op_env, ReferenceDeConvArgs_U8 a) {
  const DeConv_OpEnv& r = *At<DeConv_OpEnv>(net, op_env);
  const uint32_t format = net->header.version.format_number;
  const bool planned = format >= kReferenceWorkspaceFormat;
  // Before format 283 both cursors are null and both sizes 0, which makes the allocations below
  // come from the heap. The same null test later tells WorkspaceFree which kind of block it is
  // given.
  int32_t left3 = planned ? static_cast<int32_t>(r.ws3_size) : 0;
  int32_t left4 = planned ? static_cast<int32_t>(r.ws4_size) : 0;
  uint8_t* ws3 = planned ? WorkAt(net, r.ws3) : nullptr;
  uint8_t* ws4 = planned ? WorkAt(net, r.ws4) : nullptr;
  a.taps = static_cast<int32_t*>(
      WorkspaceAlloc(static_cast<uint32_t>(sizeof(int32_t) * a.kh * a.kw), &left3, &ws3));
  if (a.taps == nullptr) {
    OpReport(kQuantTag, __LINE__, "[ERROR] Fail to Malloc: %d %d %d \n", left3,
             static_cast<int>(r.ws3), static_cast<int>(format));
    return kNnNoMemory;
  }
  const uint64_t bytes = DeConvAccBytes_U8(a);
  // The size is narrowed to 32 bits for the call, so anything within 16 bytes of the limit or
  // above it is refused first and reported as a failed allocation.
  a.acc = bytes > UINT32_MAX - kAlign
              ? nullptr
              : static_cast<int32_t*>(WorkspaceAlloc(static_cast<uint32_t>(bytes), &left4, &ws4));
  if (a.acc == nullptr) {
    OpReport(kQuantTag, __LINE__, "[ERROR] Fail to Malloc: %d %p %d \n", left4,
             static_cast<void*>(ws4), static_cast<int>(format));
    // The tap table was already obtained, so it must be released on this early exit too.
    WorkspaceFree(a.taps, ws3 != nullptr);
    return kNnNoMemory;
  }
  const Status s = mf_OrvN_DeConv_C_Qua(a);
  WorkspaceFree(a.taps, ws3 != nullptr);
  WorkspaceFree(a.acc, ws4 != nullptr);
  if (s != kNnOk) OpReport(kQuantTag, __LINE__, "[ERROR] mf_OrvN_DeConv_C_Qua.");
  return s;
}

// The 8-bit kernel path's buffers in ws0, for every model format.
uint8_t* QuantKernelBase(NetArena* net, uint32_t op_env) {
  return Aligned(WorkAt(net, At<DeConv_OpEnv>(net, op_env)->ws0));
}

// One batch item on an 8-bit kernel: every group into the full result (with pads) or the
// output, then the border removal. `block` holds what the groups share.
Status QuantKernelItem(DeconvKernel_U8 kernel, const Geometry& g, const KernelScratch& k,
                       uint8_t* ws0, const NetTensor& out, const ReferenceDeConvArgs_U8& ref,
                       DeConvKernelArgs_U8 block) {
  const DeConvFull full = DeConvFullOf(ref);
  const int32_t full_pitch = FullPitch_U8(full, out);
  uint8_t* to = full.pads ? ws0 + k.FullAt() : ref.out;
  block.iOutHeight = full.pads ? full.rows : ref.out_h;
  block.iOutWidth = full.pads ? full.cols : ref.out_w;
  block.iOutPitch = full.pads ? full_pitch : ref.out_pitch;
  block.iOutPlaneStride = full.pads ? full_pitch * full.rows : ref.out_plane;
  block.pu8PadBuf = k.pad != 0 ? ws0 + k.PadAt() : nullptr;
  block.pi32AccBuf = reinterpret_cast<int32_t*>(ws0 + k.AccAt());
  const int32_t taps = g.kh * g.kw;
  // Keeps the start of the bias, because the loop overwrites block.pi32Bias. Stepping from the
  // overwritten field would add up the offsets: with 3 channels a group, group 2 would begin at 3
  // + 6 = 9 instead of 6.
  const int32_t* bias = block.pi32Bias;
  for (int32_t grp = 0; grp < g.groups; ++grp) {
    block.pu8InpData = ref.in + size_t(grp) * g.in_cg * ref.in_plane;
    block.pu8OutData = to + size_t(grp) * g.out_cg * block.iOutPlaneStride;
    block.pu8Weight = ref.weights + size_t(grp) * g.out_cg * g.in_cg * taps;
    block.pi32Bias = bias != nullptr ? bias + grp * g.out_cg : nullptr;
    (void)kernel(&block);
  }
  if (!full.pads) return kNnOk;
  // In this branch `to` is the full buffer in ws0, laid out with full_pitch. The cut takes it from
  // there to ref.out, whose own pitch is in `ref`.
  const CutBorderArgs_U8 cut = DeConvCut_U8(ref, to, full_pitch);
  const Status s = mf_OrvN_Neon_CutBorder_Run_U8(nullptr, &cut);
  if (s != kNnOk) OpReport(kQuantTag, __LINE__, "[ERROR] mf_OrvN_Neon_CutBorder_Run_U8.");
  return s;
}

Status QuantBranch(NetArena* net, uint32_t op_env, uint32_t layer, const LayerDeConv& p,
                   const NetTensor& in, NetTensor& out) {
  Geometry g{};
  if (out.dims[kDimB] != in.dims[kDimB] || !GeometryOf(p, in, out, &g)) return kNnBadArgument;
  const int32_t shift = p.quant_shift;
  if (shift < 1 || shift > kMaxShift) return kNnBadArgument;
  const NetTensor* wt = TensorAt(net, LayerOwnedTensor(net, layer, 0));
  const uint8_t* weights = Owned(net, layer, 0);
  if (wt == nullptr || weights == nullptr) return kNnBadArgument;
  const auto* bias = reinterpret_cast<const int32_t*>(BiasData(net, layer, p));
  // Masking keeps the low byte, as the kernels and the plain routine take zero points as uint8_t.
  const int32_t zi = in.zero_point & 0xFF, zw = wt->zero_point & 0xFF;
  const Requantise rq = {p.quant_mul, shift, out.zero_point & 0xFF};
  const TensorStrides is = CpuStrides(in), os = CpuStrides(out);
  const uint32_t oc = out.dims[kDimC];
  const DeconvKernel_U8 kernel = QuantKernelOf(p);
  ReferenceDeConvArgs_U8 ref = ReferenceArgsOf<ReferenceDeConvArgs_U8>(p, in, out);
  ref.weights = weights;
  ref.bias = bias;
  ref.in_zero = static_cast<uint8_t>(zi);
  ref.out_zero = static_cast<uint8_t>(rq.out_zero);
  ref.weight_zero = static_cast<uint8_t>(zw);
  ref.shift = shift;
  ref.multiplier = p.quant_mul;
  // The kernel block has a flag of 0 or 1, so it gets a bias only when the layer's flag is exactly
  // 1 and the data exists. The plain routine gets the flag unchanged in bias_flag, next to the
  // pointer.
  const bool biased = bias != nullptr && p.bias_term == 1;
  // What every group's block shares; QuantKernelItem sets the rest.
  const DeConvKernelArgs_U8 block = {
      .pu8InpData = nullptr,
      .iInpChnl = g.in_cg,
      .iInpHeight = static_cast<int32_t>(in.dims[kDimH]),
      .iInpWidth = static_cast<int32_t>(in.dims[kDimW]),
      .iInpPitch = static_cast<int32_t>(is.row),
      .iInpPlaneStride = static_cast<int32_t>(is.channel),
      .pu8OutData = nullptr,
      .iOutChnl = g.out_cg,
      .iOutHeight = 0,
      .iOutWidth = 0,
      .iOutPitch = 0,
      .iOutPlaneStride = 0,
      .iHasBias = biased ? 1 : 0,
      .pu8Weight = nullptr,
      .pi32Bias = biased ? bias : nullptr,
      .u8WeightZeroPoint = static_cast<uint8_t>(zw),
      .u8InpZeroPoint = static_cast<uint8_t>(zi),
      .u8OutZeroPoint = static_cast<uint8_t>(rq.out_zero),
      .i32Multiplier = rq.mul,
      .i32Shift = rq.shift,
      .pi32AccBuf = nullptr,
      .pu8PadBuf = nullptr,
  };
  // Both tensors step by their own channel stride times their channel count, so padding between
  // planes is skipped.
  for (uint32_t b = 0; b < out.dims[kDimB]; ++b) {
    const uint8_t* src =
        static_cast<const uint8_t*>(in.data) + size_t{b} * in.dims[kDimC] * is.channel;
    uint8_t* dst = static_cast<uint8_t*>(out.data) + size_t{b} * oc * os.channel;
    ref.in = src;
    ref.out = dst;
    const Status s = kernel == nullptr
                         ? QuantReference(net, op_env, ref)
                         : QuantKernelItem(kernel, g, QuantKernelScratch(p, ref, out),
                                           QuantKernelBase(net, op_env), out, ref, block);
    if (s != kNnOk) return s;
  }
  return kNnOk;
}

// The call's activation over `values` values of every output channel's plane from `offset`.
Status ActivateSpan(const DeConvFloatCall& call, size_t offset, int32_t values) {
  if (call.act_type == 0 || values <= 0) return kNnOk;
  for (int32_t o = 0; o < call.args.iOutChnl; ++o) {
    float* at = call.args.pfOutData + size_t(o) * call.args.iOutPlaneStride + offset;
    const float* slope = call.slopes != nullptr ? call.slopes + o : nullptr;
    if (mf_OrvN_Neon_Relu_For_NonReluOp_FL(at, slope, 1, 1, values, values, call.act_type) !=
        kNnOk) {
      OpReport(kFloatTag, __LINE__, "Error: mf_OrvN_Neon_Relu_For_NonReluOp_FL in deconvolution.");
      return kNnBadArgument;
    }
  }
  return kNnOk;
}

}  // namespace

// A record made anew: the class word, with the first workspace and the reserved words zero;
// the other workspaces keep what the stored model holds.
void mf_OrvN_DeConv_OpEnv_Construct(NetArena*, void* record) {
  auto* r = static_cast<DeConv_OpEnv*>(record);
  r->type_word = RawTypeWord(cpu_class::kDeConv);
  r->ws0 = 0;
  std::fill(std::begin(r->reserved), std::end(r->reserved), 0u);
}

// Nothing is prepared ahead: the kernel is looked up and the geometry checked again in each
// forward call.
Status mf_OrvN_DeConv_OpEnv_Prepare(NetArena*, uint32_t, uint32_t) { return kNnOk; }

Status mf_OrvN_DeConv_OpEnv_Init(NetArena* net, uint32_t op_env, uint32_t, uint32_t mem_env) {
  const CpuMemEnv* env = At<CpuMemEnv>(net, mem_env);
  if (env == nullptr) return kNnOk;
  auto& r = *At<DeConv_OpEnv>(net, op_env);
  // The offsets are shifted in place, so a second call on the same record would add the pool
  // offset twice. The sizes of ws3 and ws4 aren't offsets and stay as they are.
  for (uint32_t* w : {&r.ws0, &r.ws1, &r.ws2, &r.ws3, &r.ws4}) *w += env->pool_offset;
  return kNnOk;
}

Status mf_OrvN_DeConv_forward(NetArena* net, uint32_t op_env, uint32_t layer) {
  const LayerDeConv& p = *At<LayerDeConv>(net, layer);
  const NetTensor* in = TensorAt(net, LayerInputTensor(net, layer, 0));
  NetTensor* out = TensorAt(net, LayerOutputTensor(net, layer, 0));
  if (in == nullptr || out == nullptr || in->data == nullptr || out->data == nullptr)
    return kNnBadArgument;
  Status s;
  // Types are compared first, so each branch can rely on input and output having the same element
  // type. The weight tensor of a two-input layer isn't looked at here; DynamicWeights checks its
  // type.
  if (out->data_type != in->data_type) {
    OpReport(kForwardTag, __LINE__, "Error: Unsupported data element type.");
    s = kNnNotSupported;
  } else if (in->data_type == dtype::kFloat32) {
    s = FloatBranch(net, op_env, layer, p, *in, *out);
    if (s != kNnOk) OpReport(kForwardTag, __LINE__, "Error: mf_OrvN_DeConv_FLOAT_OpEnv_KnlSlide.");
  } else if (in->data_type == dtype::kUint8) {
    s = QuantBranch(net, op_env, layer, p, *in, *out);
    if (s != kNnOk) OpReport(kQuantTag, __LINE__, "Error: mf_OrvN_DeConv_Quant_OpEnv_KnlSlide.");
  } else {
    OpReport(kForwardTag, __LINE__, "Error: Unsupported data element type.");
    s = kNnNotSupported;
  }
  return s;
}

// Prepares a call that can be run in parts. It accepts a single batch item, a single group, stored
// weights and a layer that needs no scratch. On false `call` is left untouched and the layer has
// to go through the forward function.
bool PlanDeConvFloatCall(NetArena* net, uint32_t layer, DeConvFloatCall* call) {
  const NetLayer* l = LayerAt(net, layer);
  const NetTensor* in = TensorAt(net, LayerInputTensor(net, layer, 0));
  const NetTensor* out = TensorAt(net, LayerOutputTensor(net, layer, 0));
  if (l == nullptr || l->inputs.count != 1 || in == nullptr || out == nullptr ||
      in->data == nullptr || out->data == nullptr || in->data_type != dtype::kFloat32 ||
      out->data_type != dtype::kFloat32 || in->dims[kDimB] != 1 || out->dims[kDimB] != 1)
    return false;
  const LayerDeConv& p = *At<LayerDeConv>(net, layer);
  Geometry g{};
  // Kernels of stride 1 are left out because they build an extended input in a buffer, and the
  // call carries a null pfPadBuf. Layers with pads are refused further down for a like reason:
  // they would need the full-result buffer.
  if (!GeometryOf(p, *in, *out, &g) || g.groups != 1 || g.sh == 1 || p.act_type > kConvActPRelu)
    return false;
  const DeconvKernel_FL kernel = FloatKernelOf(p);
  const auto* weights = reinterpret_cast<const float*>(Owned(net, layer, 0));
  if (kernel == nullptr || weights == nullptr) return false;
  const ReferenceDeConvArgs_FL ref = ReferenceArgsOf<ReferenceDeConvArgs_FL>(p, *in, *out);
  if (DeConvFullOf(ref).pads) return false;
  const auto* slopes = p.act_type == kConvActPRelu
                           ? reinterpret_cast<const float*>(Owned(net, layer, l->owned.count - 1))
                           : nullptr;
  *call = {.kernel = kernel,
           .args = {.pfInpData = static_cast<const float*>(in->data),
                    .iInpChnl = g.in_cg,
                    .iInpHeight = ref.in_h,
                    .iInpWidth = ref.in_w,
                    .iInpPlaneStride = ref.in_plane,
                    .pfOutData = static_cast<float*>(out->data),
                    .iOutChnl = g.out_cg,
                    .iOutHeight = ref.out_h,
                    .iOutWidth = ref.out_w,
                    .iOutPlaneStride = ref.out_plane,
                    .pfWeight = weights,
                    .pfBias = reinterpret_cast<const float*>(BiasData(net, layer, p)),
                    .iHasBias = static_cast<int32_t>(p.bias_term),
                    .pfPadBuf = nullptr},
           .slopes = slopes,
           .act_type = static_cast<int32_t>(p.act_type),
           .taps = g.kh * g.kw};
  // Splitting by rows needs each input row to own exactly `stride` output rows. A 2x2 kernel at
  // stride 2 turns 5 rows into 10 and qualifies; with an extra output row the height is 11 and
  // only the split by channels remains. The lookup can still give null, which the row functions
  // check.
  if (ref.out_h == g.sh * ref.in_h) {
    call->rows = DeConvRowKernelsOf(kernel);
    call->stride = g.sh;
  }
  return true;
}

// Computes output channels first to first + count - 1 from the whole input. The weights are
// ordered by output channel first, so a range is a plain offset: first = 4 with 3 inputs and 4
// taps skips 48 values. Ranges that don't overlap write separate planes, and the shared call isn't
// changed since the arguments are copied.
Status RunDeConvChannels(const DeConvFloatCall& call, int32_t first, int32_t count) {
  DeConvKernelArgs_FL a = call.args;
  a.pfOutData += size_t(first) * a.iOutPlaneStride;
  a.iOutChnl = count;
  a.pfWeight += size_t(first) * a.iInpChnl * call.taps;
  if (a.pfBias != nullptr) a.pfBias += first;
  call.kernel(&a);
  if (call.act_type != 0 &&
      mf_OrvN_Neon_Relu_For_NonReluOp_FL(
          a.pfOutData, call.slopes != nullptr ? call.slopes + first : nullptr, count, a.iOutHeight,
          a.iOutWidth, a.iOutPlaneStride, call.act_type) != kNnOk) {
    OpReport(kFloatTag, __LINE__, "Error: mf_OrvN_Neon_Relu_For_NonReluOp_FL in deconvolution.");
    return kNnBadArgument;
  }
  return kNnOk;
}

// The preset, then the activation of each plane's tail past its rows, which no rows reach.
Status RunDeConvPreset(const DeConvFloatCall& call) {
  // A call without row kernels can't be split this way, and the failure is returned before
  // anything is written.
  if (call.rows == nullptr) return kNnBadArgument;
  call.rows->preset(&call.args);
  // With 10 x 10 pixels and a plane stride of 104, the tail is the 4 values from 100 on. The rows
  // are left out here because RunDeConvRows activates them after computing them; doing it twice
  // would, for example, scale a negative value by its PReLU slope twice.
  const size_t rows_end = size_t(call.args.iOutHeight) * call.args.iOutWidth;
  return ActivateSpan(call, rows_end,
                      static_cast<int32_t>(size_t(call.args.iOutPlaneStride) - rows_end));
}

// `first` and `count` are input rows, and RunDeConvPreset must have finished before. At stride 2
// and width 10, first = 3 and count = 2 compute output rows 6 to 9, so the activation covers 40
// values from offset 60. Calls on separate ranges touch separate rows.
Status RunDeConvRows(const DeConvFloatCall& call, int32_t first, int32_t count) {
  if (call.rows == nullptr) return kNnBadArgument;
  call.rows->rows(&call.args, first, first + count);
  const int32_t out_rows = call.stride * count, width = call.args.iOutWidth;
  return ActivateSpan(call, size_t(call.stride) * first * width, out_rows * width);
}

namespace {

// Bytes of the five workspaces of a layer, ws1 always empty.
struct Workspaces {
  uint64_t ws0 = 0, ws2 = 0, ws3 = 0, ws4 = 0;
  uint64_t Total() const { return ws0 + ws2 + ws3 + ws4; }
};

Workspaces WorkspacesOf(const NetArena* net, uint32_t layer) {
  // The accessors take a non-const net; the cast serves them, and this function itself only reads.
  auto* n = const_cast<NetArena*>(net);
  const NetTensor* in = TensorAt(n, LayerInputTensor(n, layer, 0));
  const NetTensor* out = TensorAt(n, LayerOutputTensor(n, layer, 0));
  const LayerDeConv& p = *At<LayerDeConv>(n, layer);
  Geometry g{};
  Workspaces w;
  // All sizes stay 0 for missing tensors or a geometry that doesn't fit, which the forward call
  // refuses before it touches a workspace.
  if (in == nullptr || out == nullptr || !GeometryOf(p, *in, *out, &g)) return w;
  const uint64_t taps = sizeof(int32_t) * uint64_t(g.kh) * g.kw;
  if (in->data_type == dtype::kFloat32) {
    const ReferenceDeConvArgs_FL a = ReferenceArgsOf<ReferenceDeConvArgs_FL>(p, *in, *out);
    const NetLayer* l = LayerAt(n, layer);
    if (FloatKernelOf(p) != nullptr) {
      w.ws0 = FloatKernelScratch(l, p, a, *out).Total();
    } else {
      const uint64_t dense = DenseWeightBytes(l, a);
      // The 16 bytes cover the rounding of ws0 when FloatBranch places the dense weights. With
      // stored weights nothing is planned, so the slack is dropped too.
      w.ws0 = dense != 0 ? dense + kAlign : 0;
      // Planned alike for every model format, although older ones take some of this scratch from
      // the heap at run time.
      w.ws2 = taps + kAlign + DeConvFullBytes_FL(a);
    }
  } else {
    const ReferenceDeConvArgs_U8 a = ReferenceArgsOf<ReferenceDeConvArgs_U8>(p, *in, *out);
    if (QuantKernelOf(p) != nullptr) {
      w.ws0 = QuantKernelScratch(p, a, *out).Total();
    } else {
      // The tap table and the accumulators have a workspace each, because QuantReference takes
      // them through separate cursors with separate limits. Each has 16 bytes to spare for
      // alignment.
      w.ws3 = taps + kAlign;
      w.ws4 = DeConvAccBytes_U8(a) + kAlign;
    }
  }
  return w;
}

}  // namespace

uint32_t DeConvOpWorkspace(const NetArena* net, uint32_t layer) {
  // The total saturates at the 32-bit maximum instead of wrapping, so an oversized layer can't
  // appear to need little memory.
  return static_cast<uint32_t>(std::min<uint64_t>(WorkspacesOf(net, layer).Total(), UINT32_MAX));
}

void DeConvRecordWorkspaces(NetArena* net, uint32_t layer, uint32_t op_env, uint32_t offset) {
  const Workspaces w = WorkspacesOf(net, layer);
  // Clipped to INT32_MAX because QuantReference reads the stored sizes as int32_t, where a larger
  // value would turn negative.
  const auto clip = [](uint64_t v) {
    return static_cast<uint32_t>(std::min<uint64_t>(v, INT32_MAX));
  };
  DeConv_OpEnv& r = *At<DeConv_OpEnv>(net, op_env);
  // The workspaces follow each other in the order of their numbers, and ws1 shares the offset of
  // ws0 because it is empty. With offset 1000, a ws0 of 176 bytes and nothing else, ws2, ws3 and
  // ws4 all become 1176. The init step adds the pool offset to these values.
  r.ws0 = r.ws1 = offset;
  r.ws2 = offset + clip(w.ws0);
  r.ws3 = r.ws2 + clip(w.ws2);
  r.ws3_size = clip(w.ws3);
  r.ws4 = r.ws3 + clip(w.ws3);
  r.ws4_size = clip(w.ws4);
}

// The entry points through which the operator is driven. Init has to run before run, since forward
// adds the recorded offsets directly to the work base.
const OpEnvDesc kDeConvOpEnvDesc = {
    .object_size = sizeof(DeConv_OpEnv),
    .construct = &mf_OrvN_DeConv_OpEnv_Construct,
    .destroy = &OpEnvNop,
    .init = &mf_OrvN_DeConv_OpEnv_Init,
    .uninit = &OpEnvDefaultSlot,
    .prepare = &mf_OrvN_DeConv_OpEnv_Prepare,
    .run = &mf_OrvN_DeConv_forward,
};

}  // namespace orvnn
