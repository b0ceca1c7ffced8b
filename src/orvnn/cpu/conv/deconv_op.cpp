#include "orvnn/cpu/conv/deconv_op.h"

#include <algorithm>
#include <cstring>

#include "orvnn/core/layer_records.h"
#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/cpu/activation.h"
#include "orvnn/cpu/conv/deconv_bank.h"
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
constexpr uint32_t kPReluCode = 3;
constexpr int32_t kMaxShift = 63;
constexpr uintptr_t kAlign = 16;
constexpr uint32_t kPlaneAlign = 4;
// Below these model formats the plain paths' accumulation planes come from the heap: the float
// branch's once per run, the 8-bit branch's per batch item.
constexpr uint32_t kFloatWorkspaceFormat = 45;
constexpr uint32_t kQuantWorkspaceFormat = 283;

// The accumulation geometry: the full result, widened to the adjusted output window.
struct Geometry {
  int32_t in_cg, out_cg, groups;
  int32_t kh, kw, sh, sw, dh, dw;
  int32_t top, left;
  int32_t rows, cols;  // of an accumulation plane
  uint32_t plane;      // values between accumulation planes
};

bool GeometryOf(const LayerDeConv& p, const NetTensor& in, const NetTensor& out, Geometry* g) {
  const int32_t groups = static_cast<int32_t>(p.group);
  const int32_t in_c = static_cast<int32_t>(in.dims[kDimC]);
  const int32_t out_c = static_cast<int32_t>(out.dims[kDimC]);
  if (groups < 1 || in_c % groups != 0 || out_c % groups != 0) return false;
  const Paddings pad = p.pad;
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
        static_cast<int32_t>(pad.left),
        0,
        0,
        0};
  const int32_t full_h =
      (static_cast<int32_t>(in.dims[kDimH]) - 1) * g->sh + (g->kh - 1) * g->dh + 1;
  const int32_t full_w =
      (static_cast<int32_t>(in.dims[kDimW]) - 1) * g->sw + (g->kw - 1) * g->dw + 1;
  g->rows = std::max(full_h, g->top + static_cast<int32_t>(out.dims[kDimH]));
  g->cols = std::max(full_w, g->left + static_cast<int32_t>(out.dims[kDimW]));
  g->plane = AlignUp(static_cast<uint32_t>(g->rows * g->cols), kPlaneAlign);
  return true;
}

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

const uint8_t* Owned(NetArena* net, uint32_t layer, uint32_t i) {
  const NetTensor* t = TensorAt(net, LayerOwnedTensor(net, layer, i));
  return t != nullptr ? ConstantData(net, *t) : nullptr;
}

template <class T>
T* Accumulators(NetArena* net, uint32_t op_env) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(net->header.work_base) +
                       At<DeConvOpEnv>(net, op_env)->workspace[0];
  return reinterpret_cast<T*>((at + kAlign - 1) & ~(kAlign - 1));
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
  const uint64_t taps = uint64_t(g.kh) * g.kw;
  const uint64_t have = uint64_t{w->dims[kDimB]} * w->dims[kDimC] * w->dims[kDimH] * w->dims[kDimW];
  const uint64_t need = taps * g.in_cg * g.out_cg * g.groups;
  // Planes of another tap count would leave weights unwritten: the sizes compared are then
  // the taps of a plane.
  const uint64_t plane_taps = uint64_t{w->dims[kDimH]} * w->dims[kDimW];
  if (have != need || plane_taps != taps) {
    OpReport(kTransposeTag, __LINE__,
             "[ERROR] The Parameters of deconvolution are wrong (weight size:%d vs %d).\n",
             static_cast<int>(have != need ? have : plane_taps),
             static_cast<int>(have != need ? need : taps));
    OpReport(kFloatTag, __LINE__, "Error: mf_OrvN_Neon_Transpose_for_Dynamic_Weight.");
    return kNnBadArgument;
  }
  const uint32_t plane = CpuStrides(*w).channel;
  const auto* src = static_cast<const float*>(w->data);
  for (int32_t grp = 0; grp < g.groups; ++grp)
    for (int32_t o = 0; o < g.out_cg; ++o)
      for (int32_t i = 0; i < g.in_cg; ++i)
        std::memcpy(dense + ((size_t(grp) * g.out_cg + o) * g.in_cg + i) * taps,
                    src + ((size_t(grp) * g.in_cg + i) * g.out_cg + o) * plane,
                    taps * sizeof(float));
  *weights = dense;
  return kNnOk;
}

// Spreads one batch item over the accumulation planes, which start at the bias. `Sum` adds
// one product: float rounds the product, then adds; 8-bit adds exact integers.
template <class Acc, class In, class Product>
void Spread(const Geometry& g, const In* in, uint32_t in_pitch, uint32_t in_plane, int32_t in_h,
            int32_t in_w, Acc* acc, const Acc* bias, Product product) {
  const int32_t taps = g.kh * g.kw;
  for (int32_t grp = 0; grp < g.groups; ++grp)
    for (int32_t o = 0; o < g.out_cg; ++o) {
      const int32_t q = grp * g.out_cg + o;
      Acc* plane = acc + size_t(q) * g.plane;
      std::fill(plane, plane + g.plane, bias != nullptr ? bias[q] : Acc{0});
      for (int32_t y = 0; y < in_h; ++y)
        for (int32_t x = 0; x < in_w; ++x)
          for (int32_t i = 0; i < g.in_cg; ++i) {
            const int32_t ic = grp * g.in_cg + i;
            const In v = in[size_t(ic) * in_plane + size_t(y) * in_pitch + x];
            const size_t weight = ((size_t(q) * g.in_cg) + i) * taps;
            Acc* at = plane + size_t(y) * g.sh * g.cols + size_t(x) * g.sw;
            for (int32_t r = 0; r < g.kh; ++r)
              for (int32_t c = 0; c < g.kw; ++c)
                product(at[r * g.dh * g.cols + c * g.dw], v, weight + r * g.kw + c);
          }
    }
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
  // Dynamic weights go after the accumulation planes in the first workspace.
  const bool dynamic = l->inputs.count == 2;
  const float* weights = reinterpret_cast<const float*>(Owned(net, layer, 0));
  if (dynamic) {
    float* dense = Accumulators<float>(net, op_env) + size_t{out.dims[kDimC]} * g.plane;
    const Status s = DynamicWeights(net, layer, g, dense, &weights);
    if (s != kNnOk) return s;
  }
  if (out.dims[kDimB] != in.dims[kDimB] || weights == nullptr) return kNnBadArgument;
  // With dynamic weights the bias is the first owned tensor (the slopes, if any, the last).
  const auto* bias = p.bias_term == 1 ? reinterpret_cast<const float*>(Owned(
                                            net, layer, dynamic || l->owned.count == 1 ? 0 : 1))
                                      : nullptr;
  const auto* slopes = p.act_type == kPReluCode
                           ? reinterpret_cast<const float*>(Owned(net, layer, l->owned.count - 1))
                           : nullptr;
  const uint32_t in_plane = CpuStrides(in).channel, out_plane = CpuStrides(out).channel;
  const uint32_t oc = out.dims[kDimC], oh = out.dims[kDimH], ow = out.dims[kDimW];
  const DeconvKernel_FL kernel = FloatKernelOf(p);
  // The plain path's accumulation planes: the first workspace, or for older formats a heap
  // block taken for the first batch item and kept for the run.
  HeapBlock heap;
  float* acc = Accumulators<float>(net, op_env);
  if (kernel == nullptr && net->header.version.format_number < kFloatWorkspaceFormat) {
    heap.at = FastMalloc_Align16Byte(size_t{oc} * g.plane * sizeof(float));
    if (heap.at == nullptr) {
      OpReport(kFloatTag, __LINE__, "[ERROR] Failed to Malloc.");
      return kNnNoMemory;
    }
    acc = static_cast<float*>(heap.at);
  }
  const int32_t taps = g.kh * g.kw;
  for (uint32_t b = 0; b < out.dims[kDimB]; ++b) {
    const float* src = static_cast<const float*>(in.data) + size_t{b} * in.dims[kDimC] * in_plane;
    float* dst = static_cast<float*>(out.data) + size_t{b} * oc * out_plane;
    if (kernel != nullptr) {
      for (int32_t grp = 0; grp < g.groups; ++grp) {
        const DeconvArgs_FL a = {
            .in = src + size_t(grp) * g.in_cg * in_plane,
            .in_c = g.in_cg,
            .in_h = static_cast<int32_t>(in.dims[kDimH]),
            .in_w = static_cast<int32_t>(in.dims[kDimW]),
            .in_pitch = static_cast<int32_t>(in.dims[kDimW]),
            .in_plane = static_cast<int32_t>(in_plane),
            .out = dst + size_t(grp) * g.out_cg * out_plane,
            .out_c = g.out_cg,
            .out_h = static_cast<int32_t>(oh),
            .out_w = static_cast<int32_t>(ow),
            .out_pitch = static_cast<int32_t>(ow),
            .out_plane = static_cast<int32_t>(out_plane),
            .weights = weights + size_t(grp) * g.out_cg * g.in_cg * taps,
            .bias = bias != nullptr ? bias + grp * g.out_cg : nullptr,
            .top = g.top,
            .left = g.left,
            .in_zero = 0,
            .weight_zero = 0,
            .rq = {},
        };
        kernel(&a);
      }
    } else {
      Spread(g, src, in.dims[kDimW], in_plane, static_cast<int32_t>(in.dims[kDimH]),
             static_cast<int32_t>(in.dims[kDimW]), acc, bias, [&](float& a, float v, size_t w) {
               const float product = v * weights[w];
               a = product + a;
             });
      for (uint32_t c = 0; c < oc; ++c)
        for (uint32_t r = 0; r < oh; ++r)
          std::memcpy(dst + size_t{c} * out_plane + size_t{r} * ow,
                      acc + size_t{c} * g.plane + size_t(g.top + r) * g.cols + g.left,
                      ow * sizeof(float));
    }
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

Status QuantBranch(NetArena* net, uint32_t op_env, uint32_t layer, const LayerDeConv& p,
                   const NetTensor& in, NetTensor& out) {
  Geometry g{};
  if (out.dims[kDimB] != in.dims[kDimB] || !GeometryOf(p, in, out, &g)) return kNnBadArgument;
  const int32_t shift = p.quant_shift;
  if (shift < 1 || shift > kMaxShift) return kNnBadArgument;
  const NetTensor* wt = TensorAt(net, LayerOwnedTensor(net, layer, 0));
  const uint8_t* weights = Owned(net, layer, 0);
  if (wt == nullptr || weights == nullptr) return kNnBadArgument;
  const auto* bias =
      p.bias_term == 1 ? reinterpret_cast<const int32_t*>(Owned(net, layer, 1)) : nullptr;
  const int32_t zi = in.zero_point & 0xFF, zw = wt->zero_point & 0xFF;
  const Requantise rq = {p.quant_mul, shift, out.zero_point & 0xFF};
  const TensorStrides is = CpuStrides(in), os = CpuStrides(out);
  const uint32_t oc = out.dims[kDimC], oh = out.dims[kDimH], ow = out.dims[kDimW];
  const DeconvKernel_U8 kernel = QuantKernelOf(p);
  const uint32_t format = net->header.version.format_number;
  const int32_t taps = g.kh * g.kw;
  for (uint32_t b = 0; b < out.dims[kDimB]; ++b) {
    const uint8_t* src =
        static_cast<const uint8_t*>(in.data) + size_t{b} * in.dims[kDimC] * is.channel;
    uint8_t* dst = static_cast<uint8_t*>(out.data) + size_t{b} * oc * os.channel;
    if (kernel != nullptr) {
      for (int32_t grp = 0; grp < g.groups; ++grp) {
        const DeconvArgs_U8 a = {
            .in = src + size_t(grp) * g.in_cg * is.channel,
            .in_c = g.in_cg,
            .in_h = static_cast<int32_t>(in.dims[kDimH]),
            .in_w = static_cast<int32_t>(in.dims[kDimW]),
            .in_pitch = static_cast<int32_t>(is.row),
            .in_plane = static_cast<int32_t>(is.channel),
            .out = dst + size_t(grp) * g.out_cg * os.channel,
            .out_c = g.out_cg,
            .out_h = static_cast<int32_t>(oh),
            .out_w = static_cast<int32_t>(ow),
            .out_pitch = static_cast<int32_t>(os.row),
            .out_plane = static_cast<int32_t>(os.channel),
            .weights = weights + size_t(grp) * g.out_cg * g.in_cg * taps,
            .bias = bias != nullptr ? bias + grp * g.out_cg : nullptr,
            .top = g.top,
            .left = g.left,
            .in_zero = zi,
            .weight_zero = zw,
            .rq = rq,
        };
        kernel(&a);
      }
      continue;
    }
    // The plain path's accumulation planes: the first workspace, or for older formats a heap
    // block for the batch item.
    HeapBlock heap;
    int32_t* acc = Accumulators<int32_t>(net, op_env);
    if (format < kQuantWorkspaceFormat) {
      heap.at = FastMalloc_Align16Byte(size_t{oc} * g.plane * sizeof(int32_t));
      if (heap.at == nullptr) {
        OpReport(kQuantTag, __LINE__, "[ERROR] Fail to Malloc: %d %p %d \n", 0, nullptr,
                 static_cast<int>(format));
        return kNnNoMemory;
      }
      acc = static_cast<int32_t*>(heap.at);
    }
    Spread(g, src, is.row, is.channel, static_cast<int32_t>(in.dims[kDimH]),
           static_cast<int32_t>(in.dims[kDimW]), acc, bias, [&](int32_t& a, uint8_t v, size_t w) {
             // 32-bit sums that wrap.
             a = static_cast<int32_t>(static_cast<uint32_t>(a) +
                                      static_cast<uint32_t>((weights[w] - zw) * (v - zi)));
           });
    for (uint32_t c = 0; c < oc; ++c)
      for (uint32_t r = 0; r < oh; ++r) {
        const int32_t* row = acc + size_t{c} * g.plane + size_t(g.top + r) * g.cols + g.left;
        uint8_t* to = dst + size_t{c} * os.channel + size_t{r} * os.row;
        for (uint32_t x = 0; x < ow; ++x) to[x] = rq(row[x]);
      }
  }
  return kNnOk;
}

Status DeConvInit(NetArena* net, uint32_t op_env, uint32_t, uint32_t mem_env) {
  const CpuMemEnv* env = At<CpuMemEnv>(net, mem_env);
  if (env == nullptr) return kNnOk;
  auto& r = *At<DeConvOpEnv>(net, op_env);
  for (uint32_t& w : r.workspace) w += env->pool_offset;
  r.workspace3 += env->pool_offset;
  r.workspace4 += env->pool_offset;
  return kNnOk;
}

}  // namespace

Status mf_OrvN_DeConv_forward(NetArena* net, uint32_t op_env, uint32_t layer) {
  const LayerDeConv& p = *At<LayerDeConv>(net, layer);
  const NetTensor* in = TensorAt(net, LayerInputTensor(net, layer, 0));
  NetTensor* out = TensorAt(net, LayerOutputTensor(net, layer, 0));
  if (in == nullptr || out == nullptr || in->data == nullptr || out->data == nullptr)
    return kNnBadArgument;
  Status s;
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

uint32_t DeConvOpWorkspace(const NetArena* net, uint32_t layer) {
  auto* n = const_cast<NetArena*>(net);
  const NetTensor* in = TensorAt(n, LayerInputTensor(n, layer, 0));
  const NetTensor* out = TensorAt(n, LayerOutputTensor(n, layer, 0));
  Geometry g{};
  if (in == nullptr || out == nullptr || !GeometryOf(*At<LayerDeConv>(n, layer), *in, *out, &g))
    return 0;
  // The planes are planned for every shape, though only the plain paths use them: the plans
  // of stored models stay as they were.
  uint64_t bytes = uint64_t{4} * out->dims[kDimC] * g.plane + kAlign;
  // The dense copy of dynamic weights.
  if (LayerAt(n, layer)->inputs.count == 2)
    bytes += uint64_t{4} * g.kh * g.kw * g.in_cg * out->dims[kDimC];
  return static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX));
}

const OpEnvDesc kDeConvOpEnvDesc = {
    .object_size = sizeof(DeConvOpEnv),
    .construct = &OpEnvConstruct<cpu_class::kDeConv, sizeof(DeConvOpEnv)>,
    .destroy = &OpEnvNop,
    .init = &DeConvInit,
    .uninit = &OpEnvDefaultSlot,
    .prepare = &OpEnvDefaultPrepare,
    .run = &mf_OrvN_DeConv_forward,
};

}  // namespace orvnn
