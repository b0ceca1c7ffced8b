// The convolution operator (class 109) for the layers that no cached kernel covers: any kernel
// size, stride, dilation, padding and group count, float and 8-bit. Float groups run the plain
// reference convolution. 8-bit products take the input bytes as they are (the bias carries the
// zero point): layers with a kernel border with the input zero point, the generic path with the
// padding value's byte, a mirror or the nearest edge (the layer's padding type).
// Then float outputs get the fused activation.
#include <hwy/highway.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "orvnn/core/layer_records.h"
#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/cpu/activation.h"
#include "orvnn/cpu/conv/border.h"
#include "orvnn/cpu/conv/conv_args.h"
#include "orvnn/cpu/conv/conv_op.h"
#include "orvnn/cpu/conv/heap_block.h"
#include "orvnn/cpu/conv/kernel_bank_fl.h"
#include "orvnn/cpu/conv/kernel_bank_u8.h"
#include "orvnn/cpu/conv/reference_conv.h"
#include "orvnn/cpu/conv/requantise.h"
#include "orvnn/cpu/cpu_backend.h"
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_env.h"
#include "orvnn/cpu/op_log.h"

namespace orvnn {
namespace {

constexpr const char* kForwardTag = "mf_OrvN_Conv_forward";
constexpr const char* kFloatTag = "mf_OrvN_Conv_FLOAT_OpEnv_KnlSlide";
constexpr const char* kQuantTag = "mf_OrvN_Conv_Quant_OpEnv_KnlSlide";
constexpr int32_t kMaxShift = 63;
constexpr uintptr_t kAlign = 16;
constexpr uint32_t kFirstPackedLayout = 35, kLastPackedLayout = 38;
constexpr uint32_t kPadMirror = 1, kPadMirrorEdge = 2, kPadNearest = 3;
constexpr uint32_t kLastPadType = kPadNearest;
// From these model formats on the kernels' and the reference path's scratch is the operator's
// workspace.
constexpr uint32_t kKernelWorkspaceFormat = 45;
constexpr uint32_t kWorkspaceFormat = 283;

struct Io {
  const LayerConvolution* p;
  const NetTensor* in;
  NetTensor* out;
};

const uint8_t* Owned(NetArena* net, uint32_t layer, uint32_t i) {
  const NetTensor* t = TensorAt(net, LayerOwnedTensor(net, layer, i));
  return t != nullptr ? ConstantData(net, *t) : nullptr;
}

// The bias follows the owned weights; with weights given as an input it is the first owned
// tensor (slopes, when there are any, come after it).
const uint8_t* BiasData(NetArena* net, uint32_t layer, const LayerConvolution& p) {
  if (p.i32BiasTerm != 1) return nullptr;
  const NetLayer* l = LayerAt(net, layer);
  const bool dynamic = l->inputs.count == 2 &&
                       TensorAt(net, LayerInputTensor(net, layer, 0))->data_type == dtype::kFloat32;
  return Owned(net, layer, dynamic || l->owned.count == 1 ? 0 : 1);
}

uint8_t* Workspace(NetArena* net, uint32_t op_env) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(OpEnvWorkspacePtr(net, op_env));
  return reinterpret_cast<uint8_t*>((at + kAlign - 1) & ~(kAlign - 1));
}

bool PadsValid(const LayerConvolution& p) {
  return static_cast<int32_t>(p.i32PadTop | p.i32PadLeft | p.i32PadBottom | p.i32PadRight) >= 0;
}

struct Groups {
  int32_t g, in_cg, out_cg;
};

bool GroupsOf(const Io& io, Groups* out) {
  const int32_t g = static_cast<int32_t>(io.p->i32Group);
  const int32_t in_c = static_cast<int32_t>(io.in->dims[kDimC]);
  const int32_t out_c = static_cast<int32_t>(io.out->dims[kDimC]);
  if (g < 1 || in_c % g != 0 || out_c % g != 0) return false;
  *out = {g, in_c / g, out_c / g};
  return true;
}

// The float weights: owned, or the second input (dynamic weights, one channel, planes of
// H * W values that together hold every weight), copied dense to the workspace when its
// planes are padded. `cursor` is where the rest of the workspace starts.
Status FloatWeights(NetArena* net, uint32_t layer, const Io& io, const Groups& gr, uint8_t** cursor,
                    const float** weights) {
  const NetLayer* l = LayerAt(net, layer);
  const LayerConvolution& p = *io.p;
  if (l->inputs.count == 1) {
    *weights = reinterpret_cast<const float*>(Owned(net, layer, 0));
    return *weights != nullptr ? kNnOk : kNnBadArgument;
  }
  if (l->inputs.count != 2) {
    OpReport(kFloatTag, __LINE__, "[ERROR] The number of input is wrong.");
    return kNnBadArgument;
  }
  const NetTensor* w = TensorAt(net, LayerInputTensor(net, layer, 1));
  if (w == nullptr || w->data == nullptr || w->dims[kDimC] != 1 ||
      w->data_type != dtype::kFloat32) {
    OpReport(kFloatTag, __LINE__, "[ERROR] Unsupported Convolution.");
    return kNnNotSupported;
  }
  const uint64_t hw = uint64_t{w->dims[kDimH]} * w->dims[kDimW];
  const uint64_t need = uint64_t(gr.out_cg) * gr.g * gr.in_cg * p.i32KernelH * p.i32KernelW;
  if (hw * w->dims[kDimB] != need) return kNnBadArgument;  // not the layer's weights
  const uint32_t plane = CpuStrides(*w).channel;
  if (plane == hw) {
    *weights = static_cast<const float*>(w->data);
    return kNnOk;
  }
  auto* dense = reinterpret_cast<float*>(*cursor);
  for (uint32_t b = 0; b < w->dims[kDimB]; ++b)
    std::memcpy(dense + b * hw, static_cast<const float*>(w->data) + size_t{b} * plane,
                hw * sizeof(float));
  *cursor += need * sizeof(float);
  *weights = dense;
  return kNnOk;
}

// One group (a depthwise layer: one channel) on the bank's kernel: the group's borders (zeros)
// copied into `padded` first when the layer pads. 2 when the output does not fit the padded
// input.
Status BankGroup(ConvKernel_FL kernel, const ReferenceConvArgs& a) {
  const bool pads = a.pad_top > 0 || a.pad_left > 0 || a.pad_bottom > 0 || a.pad_right > 0;
  const int32_t h = a.pad_top + a.in_h + a.pad_bottom, w = a.pad_left + a.in_w + a.pad_right;
  if (a.out_h != ConvWindowCount(h, a.kh, a.sh, a.dh) ||
      a.out_w != ConvWindowCount(w, a.kw, a.sw, a.dw))
    return kNnBadArgument;
  const float* in = a.in;
  int32_t plane = a.in_plane;
  if (pads) {
    plane = static_cast<int32_t>(ReferencePaddedBytes(1, h, w) / sizeof(float));
    const MakeBorderArgs_FL border = {a.in, a.in_c,    a.in_h,     a.in_w,       a.in_plane,
                                      0,    a.pad_top, a.pad_left, a.pad_bottom, a.pad_right,
                                      0.0f, plane,     a.padded};
    if (mf_OrvN_MakeBorder3D_Neon_FL(&border) != kNnOk) return kNnBadArgument;
    in = a.padded;
  }
  const ConvKernelArgs_FL k = {
      .pfInpData = in,
      .iInpChnl = a.in_c,
      .iInpHeight = h,
      .iInpWidth = w,
      .iInpPlaneStride = plane,
      .pfOutData = a.out,
      .iOutChnl = a.out_c,
      .iOutHeight = a.out_h,
      .iOutWidth = a.out_w,
      .iOutPlaneStride = a.out_plane,
      .pfWeight = a.weights,
      .pfBias = a.bias,
      .iHasBias = a.bias != nullptr && a.bias_flag == 1 ? 1 : 0,
  };
  kernel(&k);
  return kNnOk;
}

// A layer whose kernel covers its whole unpadded input: one output pixel per channel.
bool CoversInput(const LayerConvolution& p, const NetTensor& in) {
  return p.i32KernelH >= 8 && p.i32KernelW >= 8 &&
         (p.i32PadTop | p.i32PadLeft | p.i32PadBottom | p.i32PadRight) == 0 &&
         in.dims[kDimH] == p.i32KernelH && in.dims[kDimW] == p.i32KernelW;
}

namespace hn = hwy::HWY_NAMESPACE;

// The full float convolution of one group: four lane sums over the positions of the input,
// reduced once per output channel. A depthwise group reads its one input channel, whichever of
// the group's output channels it computes.
void mf_OrvN_Conv_Full_Neon_FL(const ReferenceConvArgs& a) {
  const hn::CappedTag<float, 4> d;
  const int32_t t = a.in_h * a.in_w;
  const auto reduce = [&](hn::Vec<decltype(d)> v) {
    alignas(16) float l[4];
    hn::Store(v, d, l);
    return ((l[0] + l[1]) + l[2]) + l[3];
  };
  for (int32_t o = 0; o < a.out_c; ++o) {
    const float bias = a.bias != nullptr && a.bias_flag == 1 ? a.bias[o] : 0.0f;
    float* out = a.out + static_cast<ptrdiff_t>(o) * a.out_plane;
    auto lanes = hn::Zero(d);
    if (a.in_c == 1) {
      std::fill(out, out + a.out_plane, bias);
      const float* w = a.weights + static_cast<ptrdiff_t>(o) * t;
      int32_t i = 0;
      for (; i + 4 <= t; i += 4)
        lanes = hn::MulAdd(hn::LoadU(d, a.in + i), hn::LoadU(d, w + i), lanes);
      float v = bias + reduce(lanes);
      for (; i < t; ++i) {
        const float product = a.in[i] * w[i];
        v = v + product;
      }
      out[0] = v;
      continue;
    }
    float acc = bias;
    for (int32_t ic = 0; ic < a.in_c; ++ic) {
      const float* in = a.in + static_cast<ptrdiff_t>(ic) * a.in_plane;
      const float* w = a.weights + (static_cast<ptrdiff_t>(o) * a.in_c + ic) * t;
      int32_t i = 0;
      for (; i + 8 <= t; i += 8) {
        lanes = hn::MulAdd(hn::LoadU(d, in + i), hn::LoadU(d, w + i), lanes);
        lanes = hn::MulAdd(hn::LoadU(d, in + i + 4), hn::LoadU(d, w + i + 4), lanes);
      }
      for (; i < t; ++i) {
        const float product = in[i] * w[i];
        acc = acc + product;
      }
    }
    out[0] = acc + reduce(lanes);
  }
}

// Bytes of one group's padded input (0 without pads).
uint32_t PaddedGroupBytes(const LayerConvolution& p, const NetTensor& in, const Groups& gr) {
  if ((p.i32PadTop | p.i32PadLeft | p.i32PadBottom | p.i32PadRight) == 0) return 0;
  return ReferencePaddedBytes(gr.in_cg,
                              static_cast<int32_t>(in.dims[kDimH] + p.i32PadTop + p.i32PadBottom),
                              static_cast<int32_t>(in.dims[kDimW] + p.i32PadLeft + p.i32PadRight));
}

Status FloatBranch(NetArena* net, uint32_t op_env, uint32_t layer, const Io& io) {
  const LayerConvolution& p = *io.p;
  if (io.out->dims[kDimB] != io.in->dims[kDimB]) {
    OpReport(kFloatTag, __LINE__, "Error: The batch size of input and output is not equal.");
    return kNnBadArgument;
  }
  Groups gr{};
  if (!PadsValid(p) || !GroupsOf(io, &gr)) {
    OpReport(kFloatTag, __LINE__, "[ERROR]: Group convolution error.");
    return kNnBadArgument;
  }
  uint8_t* cursor = Workspace(net, op_env);
  const float* weights = nullptr;
  const Status ws = FloatWeights(net, layer, io, gr, &cursor, &weights);
  if (ws != kNnOk) return ws;
  const auto* bias = reinterpret_cast<const float*>(BiasData(net, layer, p));
  const auto* slopes =
      p.i32ActType == kConvActPRelu
          ? reinterpret_cast<const float*>(Owned(net, layer, LayerAt(net, layer)->owned.count - 1))
          : nullptr;
  const int32_t in_plane = static_cast<int32_t>(CpuStrides(*io.in).channel);
  const int32_t out_plane = static_cast<int32_t>(CpuStrides(*io.out).channel);
  const int32_t taps = static_cast<int32_t>(p.i32KernelH * p.i32KernelW);
  const ConvKernel_FL kernel =
      (gr.in_cg == 1 && gr.out_cg == 1 ? FindDepthwiseKernel_FL : FindConvKernel_FL)(
          static_cast<int32_t>(p.i32KernelH), static_cast<int32_t>(p.i32KernelW),
          static_cast<int32_t>(p.i32StrideH), static_cast<int32_t>(p.i32StrideW),
          static_cast<int32_t>(p.i32DilationH), static_cast<int32_t>(p.i32DilationW));
  const bool full = kernel == nullptr && CoversInput(p, *io.in);
  const uint32_t format = net->header.version.format_number;
  // A depthwise kernel takes every channel of an item in one call, from one padded copy; a model
  // whose workspace was planned for one channel's copy keeps a call a channel.
  const Groups item = {1, gr.g, gr.g};
  const uint64_t item_end =
      uint64_t(cursor - Workspace(net, op_env)) + PaddedGroupBytes(p, *io.in, item);
  const bool whole_item =
      kernel != nullptr && gr.in_cg == 1 && gr.out_cg == 1 &&
      (format < kKernelWorkspaceFormat || item_end <= At<ConvOpEnv>(net, op_env)->workspace_size);
  const Groups calls = whole_item ? item : gr;
  // The scratch: a kernel's padded input at the workspace cursor from format 45 on (a heap block
  // kept for the run before); the reference routine's tap table and padded copy there from
  // format 283 on (before, it takes its own).
  HeapBlock heap;
  int32_t* tap_table = nullptr;
  float* padded = nullptr;
  if (kernel != nullptr && format < kKernelWorkspaceFormat) {
    heap.at = FastMalloc_Align16Byte(PaddedGroupBytes(p, *io.in, calls));
    if (heap.at == nullptr) {
      OpReport(kFloatTag, __LINE__, "Error: Fast Malloc!");
      return kNnNoMemory;
    }
    padded = static_cast<float*>(heap.at);
  } else if (kernel != nullptr) {
    padded = reinterpret_cast<float*>(cursor);
  } else if (format >= kWorkspaceFormat) {
    tap_table = reinterpret_cast<int32_t*>(cursor);
    padded = reinterpret_cast<float*>(cursor + taps * sizeof(int32_t));
  }
  for (uint32_t b = 0; b < io.out->dims[kDimB]; ++b) {
    const float* in =
        static_cast<const float*>(io.in->data) + size_t{b} * io.in->dims[kDimC] * in_plane;
    float* out = static_cast<float*>(io.out->data) + size_t{b} * io.out->dims[kDimC] * out_plane;
    for (int32_t g = 0; g < calls.g; ++g) {
      const ReferenceConvArgs a = {
          .in = in + size_t(g) * calls.in_cg * in_plane,
          .in_c = calls.in_cg,
          .in_h = static_cast<int32_t>(io.in->dims[kDimH]),
          .in_w = static_cast<int32_t>(io.in->dims[kDimW]),
          .in_plane = in_plane,
          .out = out + size_t(g) * calls.out_cg * out_plane,
          .out_c = calls.out_cg,
          .out_h = static_cast<int32_t>(io.out->dims[kDimH]),
          .out_w = static_cast<int32_t>(io.out->dims[kDimW]),
          .out_plane = out_plane,
          .weights = weights + size_t(g) * calls.out_cg * calls.in_cg * taps,
          .bias = bias != nullptr ? bias + g * calls.out_cg : nullptr,
          .bias_flag = static_cast<int32_t>(p.i32BiasTerm),
          .kh = static_cast<int32_t>(p.i32KernelH),
          .kw = static_cast<int32_t>(p.i32KernelW),
          .sh = static_cast<int32_t>(p.i32StrideH),
          .sw = static_cast<int32_t>(p.i32StrideW),
          .dh = static_cast<int32_t>(p.i32DilationH),
          .dw = static_cast<int32_t>(p.i32DilationW),
          .pad_top = static_cast<int32_t>(p.i32PadTop),
          .pad_left = static_cast<int32_t>(p.i32PadLeft),
          .pad_bottom = static_cast<int32_t>(p.i32PadBottom),
          .pad_right = static_cast<int32_t>(p.i32PadRight),
          .pad_type = 0,
          .pad_value = 0.0f,
          .taps = tap_table,
          .padded = padded,
      };
      Status s = kNnOk;
      if (kernel != nullptr)
        s = BankGroup(kernel, a);
      else if (full)
        mf_OrvN_Conv_Full_Neon_FL(a);
      else
        s = mf_OrvN_Conv_C_FL(a);
      if (s != kNnOk) {
        OpReport(kFloatTag, __LINE__, "Error: mf_OrvN_Conv_C_FL in Conv.");
        return s;
      }
    }
    if (p.i32ActType != kConvActNone &&
        mf_OrvN_Neon_Relu_For_NonReluOp_FL(out, slopes, static_cast<int32_t>(io.out->dims[kDimC]),
                                           static_cast<int32_t>(io.out->dims[kDimH]),
                                           static_cast<int32_t>(io.out->dims[kDimW]), out_plane,
                                           static_cast<int32_t>(p.i32ActType)) != kNnOk) {
      OpReport(kFloatTag, __LINE__, "Error: mf_OrvN_Neon_Relu_For_NonReluOp_FL in convolution.");
      return kNnBadArgument;
    }
  }
  return kNnOk;
}

// The quantisation of output channel c: per channel from the record's tensors and the fifth
// owned tensor, else the layer's.
struct QuantParams {
  const int32_t* mul = nullptr;
  const int32_t* shift = nullptr;
  const int32_t* weight_zero = nullptr;
  int32_t layer_mul, layer_shift, layer_weight_zero;
  int32_t Mul(int32_t c) const { return mul != nullptr ? mul[c] : layer_mul; }
  int32_t Shift(int32_t c) const { return shift != nullptr ? shift[c] : layer_shift; }
  int32_t WeightZero(int32_t c) const {
    return weight_zero != nullptr ? weight_zero[c] : layer_weight_zero;
  }
};

Status QuantParamsOf(NetArena* net, uint32_t op_env, uint32_t layer, const Io& io, QuantParams* q) {
  const LayerConvolution& p = *io.p;
  const NetTensor* w = TensorAt(net, LayerOwnedTensor(net, layer, 0));
  *q = {.layer_mul = p.i32QuantMul,
        .layer_shift = p.u8QuantShift,
        .layer_weight_zero = w != nullptr ? w->zero_point : 0};
  if (p.i32PerChannelQuant == 1) {
    const auto& rec = *At<ConvOpEnv>(net, op_env);
    const NetTensor* m = TensorAt(net, rec.multiplier_tensor);
    const NetTensor* s = TensorAt(net, rec.shift_tensor);
    const NetLayer* l = LayerAt(net, layer);
    const uint32_t zero_index = l->owned.count == 1 ? 0 : 4;
    if (m == nullptr || s == nullptr || l->owned.count < zero_index + 1) return kNnBadArgument;
    q->mul = reinterpret_cast<const int32_t*>(ConstantData(net, *m));
    q->shift = reinterpret_cast<const int32_t*>(ConstantData(net, *s));
    q->weight_zero = reinterpret_cast<const int32_t*>(Owned(net, layer, zero_index));
  }
  for (int32_t c = 0; c < static_cast<int32_t>(io.out->dims[kDimC]); ++c)
    if (q->Shift(c) < 1 || q->Shift(c) > kMaxShift) return kNnBadArgument;
  return kNnOk;
}

// Where a row or column index outside the input reads on the 8-bit path, by padding type:
// 1 mirror without repeating the edge, 2 mirror repeating it, 3 the nearest edge; -1 (type 0)
// the padding value. Rows and columns are resolved apart, so corners take both.
int32_t BorderIndex(int32_t i, int32_t n, uint32_t type) {
  if (i >= 0 && i < n) return i;
  switch (type) {
    case kPadMirror:
      return i < 0 ? -i : 2 * (n - 1) - i;
    case kPadMirrorEdge:
      return i < 0 ? -i - 1 : 2 * n - 1 - i;
    case kPadNearest:
      return i < 0 ? 0 : n - 1;
    default:
      return -1;
  }
}

// A mirror reflects once: each pad must stay within the extent it mirrors.
bool MirrorPadsFit(const LayerConvolution& p, int32_t h, int32_t w) {
  if (p.i32PadType != kPadMirror && p.i32PadType != kPadMirrorEdge) return true;
  const int32_t edge = p.i32PadType == kPadMirror ? 1 : 0;
  const auto fits = [&](uint32_t pad, int32_t n) { return int64_t{pad} + edge <= n; };
  return fits(p.i32PadTop, h) && fits(p.i32PadBottom, h) && fits(p.i32PadLeft, w) &&
         fits(p.i32PadRight, w);
}

// The bordered copy of an 8-bit input: rows of the padded width at a pitch rounded up to the
// input's row alignment.
struct Bordered {
  uint8_t* data;
  int32_t channels, rows, pitch, plane;
  size_t Bytes() const { return size_t(channels) * plane; }
};

Bordered BorderedOf(const LayerConvolution& p, const NetTensor& in) {
  const int32_t rows = static_cast<int32_t>(in.dims[kDimH] + p.i32PadTop + p.i32PadBottom);
  const int32_t width = static_cast<int32_t>(in.dims[kDimW] + p.i32PadLeft + p.i32PadRight);
  const int32_t pitch = static_cast<int32_t>(AlignUp(uint32_t(width), in.factors[kFactorRow]));
  return {nullptr, static_cast<int32_t>(in.dims[kDimC]), rows, pitch, pitch * rows};
}

// What the 8-bit paths of one batch item read.
struct QuantItem {
  const LayerConvolution& p;
  const Groups& gr;
  const QuantParams& q;
  const uint8_t* weights;
  const int32_t* bias;
  const uint8_t* in;  // the item's input, unpadded
  TensorStrides is;
  int32_t ih, iw;
  uint8_t* out;
  TensorStrides os;
  int32_t oc, oh, ow, out_zero;
  uint8_t border;
};

// The full 8-bit path of a depthwise layer whose kernel covers its unpadded input: one sum
// in 32 bits per output channel, over the channel's group's input plane.
void FullQuant(const QuantItem& t) {
  const int32_t kh = static_cast<int32_t>(t.p.i32KernelH),
                kw = static_cast<int32_t>(t.p.i32KernelW);
  for (int32_t c = 0; c < t.oc; ++c) {
    const uint8_t* plane = t.in + size_t(c / t.gr.out_cg) * t.gr.in_cg * t.is.channel;
    const uint8_t* w = t.weights + size_t(c) * kh * kw;
    const int32_t zw = t.q.WeightZero(c);
    uint32_t acc = t.bias != nullptr ? static_cast<uint32_t>(t.bias[c]) : 0;  // wraps
    for (int32_t r = 0; r < kh; ++r)
      for (int32_t x = 0; x < kw; ++x)
        acc += static_cast<uint32_t>((w[r * kw + x] - zw) * plane[size_t(r) * t.is.row + x]);
    const Requantise rq = {t.q.Mul(c), t.q.Shift(c), t.out_zero};
    t.out[size_t(c) * t.os.channel] = rq(static_cast<int32_t>(acc));
  }
}

// The generic 8-bit path: a matrix of input patches, K rows (input channel, kernel row,
// kernel column) of N output positions, in the workspace (the heap for older formats), then
// each output channel's weight row times its group's rows, in 64 bits. 1 without memory for
// the patches.
Status GenericQuant(NetArena* net, uint32_t op_env, const QuantItem& t) {
  const LayerConvolution& p = t.p;
  const int32_t kh = static_cast<int32_t>(p.i32KernelH), kw = static_cast<int32_t>(p.i32KernelW);
  const int32_t in_c = t.gr.g * t.gr.in_cg;
  const size_t n = size_t(t.oh) * t.ow, k = size_t(kh) * kw * in_c;
  int32_t left = 0;
  uint8_t* workspace = nullptr;
  if (net->header.version.format_number >= kWorkspaceFormat) {
    left = static_cast<int32_t>(At<ConvOpEnv>(net, op_env)->workspace_size);
    workspace = OpEnvWorkspacePtr(net, op_env);
  }
  auto* patch =
      n * k > UINT32_MAX
          ? nullptr
          : static_cast<uint8_t*>(WorkspaceAlloc(static_cast<uint32_t>(n * k), &left, &workspace));
  if (patch == nullptr) {
    OpReport(kQuantTag, __LINE__, "[ERROR] Fail to Malloc");
    return kNnNoMemory;
  }
  uint8_t* row = patch;
  for (int32_t i = 0; i < in_c; ++i)
    for (int32_t r = 0; r < kh; ++r)
      for (int32_t c = 0; c < kw; ++c, row += n) {
        const uint8_t* plane = t.in + size_t(i) * t.is.channel;
        for (int32_t y = 0; y < t.oh; ++y) {
          const int32_t iy = BorderIndex(
              y * int32_t(p.i32StrideH) + r * int32_t(p.i32DilationH) - int32_t(p.i32PadTop), t.ih,
              p.i32PadType);
          for (int32_t x = 0; x < t.ow; ++x) {
            const int32_t ix = BorderIndex(
                x * int32_t(p.i32StrideW) + c * int32_t(p.i32DilationW) - int32_t(p.i32PadLeft),
                t.iw, p.i32PadType);
            row[size_t(y) * t.ow + x] = iy >= 0 && ix >= 0 ? plane[iy * t.is.row + ix] : t.border;
          }
        }
      }
  // Output blocks of a group: channel (g L + j) O + o takes weight row c and the group's rows,
  // which makes them the group's channels in order.
  const size_t kg = k / t.gr.g;
  for (int32_t c = 0; c < t.oc; ++c) {
    const uint8_t* rows = patch + size_t(c / t.gr.out_cg) * kg * n;
    const uint8_t* w = t.weights + size_t(c) * kg;
    const int32_t zw = t.q.WeightZero(c);
    const Requantise rq = {t.q.Mul(c), t.q.Shift(c), t.out_zero};
    for (size_t pos = 0; pos < n; ++pos) {
      int64_t acc = t.bias != nullptr ? t.bias[c] : 0;
      for (size_t j = 0; j < kg; ++j) acc += int64_t{w[j] - zw} * rows[j * n + pos];
      t.out[size_t(c) * t.os.channel + pos / t.ow * t.os.row + pos % t.ow] = rq.Wide(acc);
    }
  }
  WorkspaceFree(patch, workspace != nullptr);
  return kNnOk;
}

// The accumulator planes of an ordinary 8-bit kernel call: two output planes of sums.
uint64_t AccumulatorBytes(const NetTensor& out) {
  return 2 * sizeof(int32_t) * uint64_t{out.dims[kDimH]} * CpuStrides(out).row;
}

// Workspace bytes of an 8-bit layer: a kernel's bordered input and, for an ordinary layer, the
// accumulator planes after it; or the generic path's patches (0 for the full path).
uint64_t QuantWorkspaceBytes(const LayerConvolution& p, const NetTensor& in, const NetTensor& out) {
  const int32_t kh = static_cast<int32_t>(p.i32KernelH), kw = static_cast<int32_t>(p.i32KernelW);
  const int32_t g = p.i32Group < 1 ? 1 : static_cast<int32_t>(p.i32Group);
  const int32_t in_cg = static_cast<int32_t>(in.dims[kDimC]) / g;
  const bool depthwise = in_cg == 1 && static_cast<int32_t>(out.dims[kDimC]) == g;
  const auto find = depthwise ? FindDepthwiseKernel_U8 : FindConvKernel_U8;
  const bool kernel =
      find(kh, kw, static_cast<int32_t>(p.i32StrideH), static_cast<int32_t>(p.i32StrideW),
           static_cast<int32_t>(p.i32DilationH), static_cast<int32_t>(p.i32DilationW)) != nullptr;
  if (kernel) {
    const bool pads = (p.i32PadTop | p.i32PadLeft | p.i32PadBottom | p.i32PadRight) != 0;
    return (pads ? BorderedOf(p, in).Bytes() + kAlign : 0) +
           (depthwise ? 0 : AccumulatorBytes(out) + kAlign);
  }
  if (in_cg == 1 && CoversInput(p, in)) return 0;
  return uint64_t{out.dims[kDimH]} * out.dims[kDimW] * kh * kw * in.dims[kDimC] + kAlign;
}

// Output channel c's entry of a quantisation array of the kernel block.
const int32_t* QuantEntry(const int32_t* array, const int32_t* layer_value, int32_t c) {
  return array != nullptr ? array + c : layer_value;
}

Status QuantBranch(NetArena* net, uint32_t op_env, uint32_t layer, const Io& io) {
  const LayerConvolution& p = *io.p;
  Groups gr{};
  if (io.out->dims[kDimB] != io.in->dims[kDimB]) return kNnBadArgument;
  if (!PadsValid(p) || !GroupsOf(io, &gr)) {
    OpReport(kQuantTag, __LINE__, "[ERROR]: Group convolution error.");
    return kNnBadArgument;
  }
  QuantParams q;
  if (QuantParamsOf(net, op_env, layer, io, &q) != kNnOk) return kNnBadArgument;
  const uint8_t* weights = Owned(net, layer, 0);
  const auto* bias = reinterpret_cast<const int32_t*>(BiasData(net, layer, p));
  if (weights == nullptr) return kNnBadArgument;
  const TensorStrides is = CpuStrides(*io.in), os = CpuStrides(*io.out);
  const int32_t ih = static_cast<int32_t>(io.in->dims[kDimH]);
  const int32_t iw = static_cast<int32_t>(io.in->dims[kDimW]);
  const int32_t kh = static_cast<int32_t>(p.i32KernelH), kw = static_cast<int32_t>(p.i32KernelW);
  const int32_t oh = static_cast<int32_t>(io.out->dims[kDimH]);
  const int32_t ow = static_cast<int32_t>(io.out->dims[kDimW]);
  const bool depthwise = gr.in_cg == 1 && gr.out_cg == 1;
  const ConvKernel_U8 kernel = (depthwise ? FindDepthwiseKernel_U8 : FindConvKernel_U8)(
      kh, kw, static_cast<int32_t>(p.i32StrideH), static_cast<int32_t>(p.i32StrideW),
      static_cast<int32_t>(p.i32DilationH), static_cast<int32_t>(p.i32DilationW));
  // The kernels' border is the input zero point whatever the layer's padding type and value;
  // the generic path borders with the padding value's lowest byte, a mirror or the nearest edge.
  int32_t border = io.in->zero_point & 0xFF;
  if (kernel == nullptr) {
    if (p.i32PadType > kLastPadType) return kNnBadArgument;
    if (!MirrorPadsFit(p, ih, iw)) {
      OpReport(kQuantTag, __LINE__, "[ERROR]: Padding is larger than the input it mirrors.");
      return kNnBadArgument;
    }
    uint8_t border_byte;
    std::memcpy(&border_byte, &p.fPadValue, 1);
    border = border_byte;
  }
  // With a kernel and pads, each batch item is first copied into the bordered scratch, whose
  // border is the input zero point: the kernels then compute every output, borders included.
  const bool pads = p.i32PadTop > 0 || p.i32PadLeft > 0 || p.i32PadBottom > 0 || p.i32PadRight > 0;
  // An ordinary layer's kernels sum into the accumulator planes, which follow the bordered
  // scratch.
  HeapBlock heap, heap_acc;
  Bordered bordered{};
  int32_t* acc = nullptr;
  const size_t acc_values = 2 * size_t(oh) * os.row;
  const bool planned = net->header.version.format_number >= kKernelWorkspaceFormat;
  if (kernel != nullptr && pads) {
    bordered = BorderedOf(p, *io.in);
    if (planned) {
      bordered.data = Workspace(net, op_env);
    } else {
      heap.at = FastMalloc_Align16Byte(bordered.Bytes());
      if (heap.at == nullptr) {
        OpReport(kQuantTag, __LINE__, "Fast Malloc Error!");
        return kNnNoMemory;
      }
      bordered.data = static_cast<uint8_t*>(heap.at);
    }
  }
  if (kernel != nullptr && !depthwise) {
    if (planned) {
      const uintptr_t after = reinterpret_cast<uintptr_t>(pads ? bordered.data + bordered.Bytes()
                                                               : OpEnvWorkspacePtr(net, op_env));
      acc = reinterpret_cast<int32_t*>((after + kAlign - 1) & ~(kAlign - 1));
    } else {
      heap_acc.at = FastMalloc_Align16Byte(acc_values * sizeof(int32_t));
      if (heap_acc.at == nullptr) {
        OpReport(kQuantTag, __LINE__, "Fast Malloc Error!");
        return kNnNoMemory;
      }
      acc = static_cast<int32_t*>(heap_acc.at);
    }
  }
  for (uint32_t b = 0; b < io.out->dims[kDimB]; ++b) {
    const uint8_t* in =
        static_cast<const uint8_t*>(io.in->data) + size_t{b} * io.in->dims[kDimC] * is.channel;
    uint8_t* out =
        static_cast<uint8_t*>(io.out->data) + size_t{b} * io.out->dims[kDimC] * os.channel;
    if (kernel == nullptr) {
      const QuantItem t = {p,
                           gr,
                           q,
                           weights,
                           bias,
                           in,
                           is,
                           ih,
                           iw,
                           out,
                           os,
                           static_cast<int32_t>(io.out->dims[kDimC]),
                           oh,
                           ow,
                           io.out->zero_point & 0xFF,
                           static_cast<uint8_t>(border)};
      if (gr.in_cg == 1 && CoversInput(p, *io.in)) {
        FullQuant(t);
        continue;
      }
      const Status s = GenericQuant(net, op_env, t);
      if (s != kNnOk) return s;
      continue;
    }
    int32_t in_pitch = static_cast<int32_t>(is.row), in_plane = static_cast<int32_t>(is.channel);
    if (pads) {
      const BorderRowsArgs_U8 m = {in,
                                   static_cast<int32_t>(io.in->dims[kDimC]),
                                   ih,
                                   iw,
                                   in_pitch,
                                   in_plane,
                                   kBorderConstant,
                                   static_cast<int32_t>(p.i32PadTop),
                                   static_cast<int32_t>(p.i32PadLeft),
                                   static_cast<int32_t>(p.i32PadBottom),
                                   static_cast<int32_t>(p.i32PadRight),
                                   static_cast<uint8_t>(border),
                                   bordered.pitch,
                                   bordered.plane,
                                   bordered.data};
      if (mf_OrvN_MakeBorder3D_Neon_U8(&m) != kNnOk) return kNnBadArgument;
      in = bordered.data;
      in_pitch = bordered.pitch;
      in_plane = bordered.plane;
    }
    const int32_t out_zero = io.out->zero_point & 0xFF;
    const int32_t calls = depthwise ? 1 : gr.g;
    for (int32_t g = 0; g < calls; ++g) {
      const int32_t o = g * gr.out_cg;
      const ConvKernelArgs_U8 a = {
          .pu8InpData = in + size_t(g) * gr.in_cg * in_plane,
          .iInpChnl = gr.in_cg,
          .iInpHeight = pads ? bordered.rows : ih,
          .iInpWidth = iw + static_cast<int32_t>(p.i32PadLeft + p.i32PadRight),
          .iInpPitch = in_pitch,
          .iInpPlaneStride = in_plane,
          .pu8OutData = out + size_t(o) * os.channel,
          .iOutChnl = depthwise ? static_cast<int32_t>(io.out->dims[kDimC]) : gr.out_cg,
          .iOutHeight = oh,
          .iOutWidth = ow,
          .iOutPitch = static_cast<int32_t>(os.row),
          .iOutPlaneStride = static_cast<int32_t>(os.channel),
          .iHasBias = bias != nullptr ? 1 : 0,
          .pu8Weight = weights + size_t(o) * gr.in_cg * kh * kw,
          .pi32Bias = bias != nullptr ? bias + o : nullptr,
          .u8OutZeroPoint = static_cast<uint8_t>(out_zero),
          .pi32Multiplier = QuantEntry(q.mul, &q.layer_mul, o),
          .pi32Shift = QuantEntry(q.shift, &q.layer_shift, o),
          .pi32WeightZeroPoint = QuantEntry(q.weight_zero, &q.layer_weight_zero, o),
          .pi32AccBuf = acc,
          .iPerChannelQuant = q.mul != nullptr ? 1 : 0,
      };
      if (acc != nullptr) std::memset(acc, 0, acc_values * sizeof(int32_t));
      (void)kernel(&a);
    }
  }
  return kNnOk;
}

}  // namespace

void mf_OrvN_Conv_OpEnv_Construct(NetArena* net, void* record) {
  OpEnvConstruct<cpu_class::kConv, sizeof(ConvOpEnv)>(net, record);
}

Status mf_OrvN_Conv_OpEnv_Init(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t mem_env) {
  return OpEnvWorkspaceInit<>(net, op_env, layer, mem_env);
}

Status mf_OrvN_Conv_OpEnv_Prepare(NetArena*, uint32_t, uint32_t) { return kNnOk; }

Status mf_OrvN_Conv_forward(NetArena* net, uint32_t op_env, uint32_t layer) {
  const Io io = {At<LayerConvolution>(net, layer), TensorAt(net, LayerInputTensor(net, layer, 0)),
                 TensorAt(net, LayerOutputTensor(net, layer, 0))};
  if (io.in == nullptr || io.out == nullptr || io.in->data == nullptr || io.out->data == nullptr) {
    OpReport(kForwardTag, __LINE__, "Error: In Ptr:%p, Out Ptr:%p.\n",
             io.in != nullptr ? io.in->data : nullptr, io.out != nullptr ? io.out->data : nullptr);
    return kNnNotReady;
  }
  const bool is_float = io.in->data_type == dtype::kFloat32;
  const NetTensor* weights = TensorAt(net, LayerOwnedTensor(net, layer, 0));
  // Weights packed for the cached kernels, or an output of another type, would be misread.
  const bool packed = LayerAt(net, layer)->inputs.count == 1 && weights != nullptr &&
                      weights->layout >= kFirstPackedLayout && weights->layout <= kLastPackedLayout;
  if ((!is_float && io.in->data_type != dtype::kUint8) || io.out->data_type != io.in->data_type ||
      packed) {
    OpReport(kForwardTag, __LINE__, "Error: Unsupported Data Type.");
    return kNnNotSupported;
  }
  const Status s =
      is_float ? FloatBranch(net, op_env, layer, io) : QuantBranch(net, op_env, layer, io);
  if (s != kNnOk)
    OpReport(kForwardTag, __LINE__,
             is_float ? "[ERROR] mf_OrvN_Conv_FLOAT_OpEnv_KnlSlide"
                      : "[ERROR] mf_OrvN_Conv_Quant_OpEnv_KnlSlide");
  return s;
}

uint32_t ConvOpWorkspace(const NetArena* net, uint32_t layer) {
  auto* n = const_cast<NetArena*>(net);
  const auto& p = *At<LayerConvolution>(n, layer);
  const NetTensor* in = TensorAt(n, LayerInputTensor(n, layer, 0));
  if (in == nullptr) return 0;
  if (in->data_type != dtype::kFloat32) {
    const NetTensor* out = TensorAt(n, LayerOutputTensor(n, layer, 0));
    return out == nullptr ? 0
                          : static_cast<uint32_t>(
                                std::min<uint64_t>(QuantWorkspaceBytes(p, *in, *out), UINT32_MAX));
  }
  uint64_t bytes = kAlign + sizeof(int32_t) * uint64_t{p.i32KernelH} * p.i32KernelW;
  if (LayerAt(n, layer)->inputs.count == 2) {
    const NetTensor* w = TensorAt(n, LayerInputTensor(n, layer, 1));
    bytes += sizeof(float) * uint64_t{w->dims[kDimB]} * w->dims[kDimH] * w->dims[kDimW];
  }
  const int32_t g = p.i32Group < 1 ? 1 : static_cast<int32_t>(p.i32Group);
  // A depthwise layer's kernel pads every channel of an item at once.
  const NetTensor* out = TensorAt(n, LayerOutputTensor(n, layer, 0));
  const int32_t in_c = static_cast<int32_t>(in->dims[kDimC]);
  const bool depthwise = out != nullptr && g == in_c && g == static_cast<int32_t>(out->dims[kDimC]);
  bytes +=
      ReferencePaddedBytes(depthwise ? in_c : in_c / g,
                           static_cast<int32_t>(in->dims[kDimH] + p.i32PadTop + p.i32PadBottom),
                           static_cast<int32_t>(in->dims[kDimW] + p.i32PadLeft + p.i32PadRight));
  return static_cast<uint32_t>(bytes);
}

const OpEnvDesc kConvOpEnvDesc = {
    .object_size = sizeof(ConvOpEnv),
    .construct = &mf_OrvN_Conv_OpEnv_Construct,
    .destroy = &OpEnvNop,
    .init = &mf_OrvN_Conv_OpEnv_Init,
    .uninit = &OpEnvDefaultSlot,
    .prepare = &mf_OrvN_Conv_OpEnv_Prepare,
    .run = &mf_OrvN_Conv_forward,
};

}  // namespace orvnn
