// The 3-D convolution: the driver's checks and batch loop, the float worker (workspace check,
// padded copy of the input with constant, replicate, reflect or symmetric borders, the scheme
// named by the weights' arrangement) and the direct 3x3x3 scheme. The other arrangements and
// the 8-bit worker are refused with their statuses.
#include <cstring>

#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/image/image_common.h"
#include "orvnn/cpu/layers/layer_io.h"
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_log.h"
#include "orvnn/cpu/volume/volume.h"

namespace orvnn {
namespace volume {
namespace {

constexpr char kConvTag[] = "b3f8e1a6d0c94275b3f8e1a6d0c94257";
constexpr uint32_t kArrangementDirect = 20, kArrangementSlide = 32, kArrangementWinograd = 44,
                   kArrangementColumns = 45;

int64_t Align4(int64_t v) { return (v + 3) & ~int64_t{3}; }

// The real index that padded index p (counted from the first real element) reads, or -1 for
// the pad value; extent n.
int64_t Mapped(int64_t p, int64_t n, uint32_t type) {
  if (p >= 0 && p < n) return p;
  switch (type) {
    case 1:
      return p < 0 ? 0 : n - 1;
    case 2:
      return p < 0 ? -p : 2 * (n - 1) - p;
    case 3:
      return p < 0 ? -1 - p : 2 * n - 1 - p;
    default:
      return -1;
  }
}

struct Box {
  const float* data;
  int64_t c, d, h, w, pitch;
};

// The padded copy of one batch item (channel stride Dp * Hp * Pp); the returned box describes
// what the scheme reads.
Box Pad(const Box& in, const int64_t pb[3], const int64_t pe[3], uint32_t type, float value,
        float* dst) {
  const int64_t dp = in.d + pb[0] + pe[0], hp = in.h + pb[1] + pe[1], wp = in.w + pb[2] + pe[2];
  if (dp == in.d && hp == in.h && wp == in.w) return in;
  const Box out = {dst, in.c, dp, hp, wp, Align4(wp)};
  for (int64_t c = 0; c < in.c; ++c)
    for (int64_t d = 0; d < dp; ++d) {
      const int64_t sd = Mapped(d - pb[0], in.d, type);
      for (int64_t h = 0; h < hp; ++h) {
        const int64_t sh = Mapped(h - pb[1], in.h, type);
        float* row = dst + ((c * dp + d) * hp + h) * out.pitch;
        const float* src =
            sd < 0 || sh < 0 ? nullptr : in.data + ((c * in.d + sd) * in.h + sh) * in.pitch;
        for (int64_t w = 0; w < wp; ++w) {
          const int64_t sw = Mapped(w - pb[2], in.w, type);
          row[w] = src == nullptr || sw < 0 ? value : src[sw];
        }
      }
    }
  return out;
}

struct Activation {
  uint32_t kind;
  float clamp;
  const float* slopes;
};

float Activate(float v, const Activation& a, int64_t oc) {
  switch (a.kind) {
    case 1:
      return v < 0.0f ? 0.0f : v;
    case 2:
      return v < 0.0f ? 0.0f : (v > a.clamp ? a.clamp : v);
    case 3:
      return v < 0.0f ? v * a.slopes[oc] : v;
    default:
      return v;
  }
}

// The direct scheme: bias, then each input channel's 27 taps in the order kd, kh, kw; the
// output's real columns.
void DirectK3S1(const Box& in, float* out, int64_t oc_count, int64_t od_n, int64_t oh_n,
                int64_t ow_n, int64_t out_pitch, const float* weights, const float* bias,
                const Activation& act) {
  const int64_t slice = in.h * in.pitch, channel = in.d * slice;
  const int64_t s = od_n * oh_n * out_pitch;
  for (int64_t oc = 0; oc < oc_count; ++oc) {
    float* o = out + oc * s;
    const float b = bias != nullptr ? bias[oc] : 0.0f;
    for (int64_t i = 0; i < s; ++i) o[i] = b;
    for (int64_t ic = 0; ic < in.c; ++ic) {
      const float* w = weights + (oc * in.c + ic) * 27;
      const float* x = in.data + ic * channel;
      for (int64_t od = 0; od < od_n; ++od)
        for (int64_t oh = 0; oh < oh_n; ++oh) {
          float* row = o + (od * oh_n + oh) * out_pitch;
          for (int64_t ow = 0; ow < ow_n; ++ow) {
            float acc = row[ow];
            for (int kd = 0; kd < 3; ++kd)
              for (int kh = 0; kh < 3; ++kh)
                for (int kw = 0; kw < 3; ++kw) {
                  const float product = w[(kd * 3 + kh) * 3 + kw] *
                                        x[(od + kd) * slice + (oh + kh) * in.pitch + ow + kw];
                  acc = acc + product;
                }
            row[ow] = acc;
          }
        }
    }
    for (int64_t i = 0; i < s; ++i) o[i] = Activate(o[i], act, oc);
  }
}

const float* WeightData(NetArena* net, const NetTensor& t) {
  return reinterpret_cast<const float*>(net->header.weights_base + t.slot);
}

Status WorkerFl(NetArena* net, uint32_t op_env, uint32_t layer, int64_t b) {
  const NetTensor& in = *layers::Input(net, layer, 0);
  const NetTensor& out = *layers::Output(net, layer, 0);
  const NetTensor& wt = *layers::Owned(net, layer, 0);
  const auto& p = *At<LayerOp57>(net, layer);
  const uint8_t* rec = reinterpret_cast<const uint8_t*>(&p);
  uint32_t bias_flag, act_kind, pad_type;
  float pad_value;
  std::memcpy(&bias_flag, rec + 116, 4);
  std::memcpy(&act_kind, rec + 156, 4);
  std::memcpy(&pad_type, rec + 44, 4);
  std::memcpy(&pad_value, rec + 40, 4);
  const uint32_t owned = layers::OwnedCount(net, layer);
  const float* bias =
      bias_flag != 0 && owned >= 2 ? WeightData(net, *layers::Owned(net, layer, 1)) : nullptr;
  Activation act{act_kind, 3.4028235e38f, nullptr};
  if (act_kind == 2) act.clamp = 6.0f;
  if (act_kind == 3) {
    act.clamp = 0.0f;
    act.slopes = owned >= 2 ? WeightData(net, *layers::Owned(net, layer, owned - 1)) : nullptr;
  }
  const int64_t pb[3] = {p.pad_before_d, p.pad_before_h, p.pad_before_w};
  const int64_t pe[3] = {p.pad_after_d, p.pad_after_h, p.pad_after_w};
  const int64_t cin = Extent(in, 1), din = Extent(in, 2), hin = Extent(in, 3), win = Extent(in, 4);
  const int64_t dp = din + pb[0] + pe[0], hp = hin + pb[1] + pe[1], wp = win + pb[2] + pe[2];
  const bool padded = (pb[0] | pb[1] | pb[2] | pe[0] | pe[1] | pe[2]) != 0;
  const uint64_t n = padded ? static_cast<uint64_t>(4 * cin * dp * hp * Align4(wp)) : 0;
  const uint32_t size = At<OpEnvWorkspace>(net, op_env)->workspace_size;
  if (wt.layout != kArrangementColumns && n > size) {
    OpReport("mf_OrvN_Conv3D_FL_Struct_Set", 60, "Prepare Memory is not match %d %d\n",
             static_cast<int>(n), static_cast<int>(size));
    return kNnBadArgument;
  }
  if (wt.layout != kArrangementDirect && wt.layout != kArrangementSlide &&
      wt.layout != kArrangementWinograd && wt.layout != kArrangementColumns)
    return kNnNotReady;  // 7: an arrangement this worker does not know
  if (wt.layout != kArrangementDirect) {
    OpReport("mf_OrvN_Conv3D_SLIDEW_Forward_FL_Inner", 70,
             "[ERROR] The weight arrangement %d is not handled.\n", static_cast<int>(wt.layout));
    return kNnNotReady;
  }
  const bool k3s1 = p.kernel_d == 3 && p.kernel_h == 3 && p.kernel_w == 3 && p.stride_d == 1 &&
                    p.stride_h == 1 && p.stride_w == 1 && p.dilation_d == 1 && p.dilation_h == 1 &&
                    p.dilation_w == 1;
  if (!k3s1) {
    OpReport("mf_OrvN_Conv3D_SLIDEW_Forward_FL_Inner", 75, "Don't have match implement in SLIDEW");
    return kNnBadArgument;
  }
  // Refusals that keep every read inside the data: unknown padding types, reflection wider than
  // the axis allows, outputs larger than the padded input gives, short weights or slopes.
  bool ok = pad_type <= 3 && (act_kind != 3 || act.slopes != nullptr);
  const int64_t ext[3] = {din, hin, win};
  for (int a = 0; a < 3; ++a) {
    ok = ok && pb[a] >= 0 && pe[a] >= 0 && pb[a] < (1 << 20) && pe[a] < (1 << 20);
    if (pad_type == 2) ok = ok && pb[a] <= ext[a] - 1 && pe[a] <= ext[a] - 1;
    if (pad_type == 3) ok = ok && pb[a] <= ext[a] && pe[a] <= ext[a];
  }
  const int64_t cout = Extent(out, 1);
  ok = ok && Extent(out, 2) <= dp - 2 && Extent(out, 3) <= hp - 2 && Extent(out, 4) <= wp - 2 &&
       static_cast<uint64_t>(DenseElements(wt)) >= static_cast<uint64_t>(cout * cin * 27);
  if (!ok) {
    OpReport("mf_OrvN_Conv3D_SLIDEW_Forward_FL_Inner", 80,
             "[ERROR] The pads (type %d), output or weights do not fit the input.\n",
             static_cast<int>(pad_type));
    return kNnBadArgument;
  }
  const Box item = {layers::FloatData(in) + b * ItemElements(in), cin, din, hin, win, RowPitch(in)};
  float* dst = padded ? reinterpret_cast<float*>(OpEnvWorkspacePtr(net, op_env)) : nullptr;
  const Box src = Pad(item, pb, pe, pad_type, pad_value, dst);
  DirectK3S1(src, layers::FloatData(out) + b * ItemElements(out), cout, Extent(out, 2),
             Extent(out, 3), Extent(out, 4), RowPitch(out), WeightData(net, wt), bias, act);
  return kNnOk;
}

Status mf_OrvN_Conv3D_forward(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor& in = *layers::Input(net, layer, 0);
  if (in.data_type != dtype::kFloat32 && in.data_type != dtype::kUint8) {
    OpReport(kConvTag, 30, "[Error]: Unsupported Data Type.");
    return kNnNotSupported;
  }
  const bool fl = in.data_type == dtype::kFloat32;
  const char* name = fl ? "mf_OrvN_Conv3D_FL_forward" : "mf_OrvN_Conv3D_U8_forward";
  const char* closing =
      fl ? "[ERROR] mf_OrvN_Conv3D_FL_forward" : "[ERROR] mf_OrvN_Conv3D_U8_forward";
  const NetTensor& out = *layers::Output(net, layer, 0);
  const auto& p = *At<LayerOp57>(net, layer);
  if (Extent(out, 0) != Extent(in, 0)) {
    OpReport(name, 40, "Error: The batch size of input and output is not equal.");
    OpReport(kConvTag, 41, closing);
    return kNnBadArgument;
  }
  const uint32_t owned = layers::OwnedCount(net, layer);
  const NetTensor* wt = owned >= 1 ? layers::Owned(net, layer, 0) : nullptr;
  const void* weights = wt != nullptr ? WeightData(net, *wt) : nullptr;
  if (in.data == nullptr || out.data == nullptr || weights == nullptr) {
    OpReport(name, 45, "[PTR ERROR] In:%p Out:%p Knl:%p Bias:%p \n", in.data, out.data, weights,
             static_cast<const void*>(nullptr));
    OpReport(kConvTag, 46, closing);
    return kNnBadArgument;
  }
  const int64_t groups = static_cast<int32_t>(p.group);
  if (groups == 0 ? (Extent(in, 1) != 0 || Extent(out, 1) != 0)
                  : (Extent(in, 1) % groups != 0 || Extent(out, 1) % groups != 0)) {
    OpReport(name, 50, "[GRP ERROR]: In:%d Out:%d Grp:%d \n", static_cast<int>(Extent(in, 1)),
             static_cast<int>(Extent(out, 1)), static_cast<int>(groups));
    OpReport(kConvTag, 51, closing);
    return kNnBadArgument;
  }
  if (!fl || out.data_type != dtype::kFloat32 || groups != 1) {
    OpReport(name, 55, "[ERROR] This 3-D convolution (type %d, groups %d) is not built.\n",
             static_cast<int>(in.data_type), static_cast<int>(groups));
    OpReport(kConvTag, 56, closing);
    return kNnNotSupported;
  }
  for (int64_t b = 0; b < Extent(out, 0); ++b) {
    const Status s = WorkerFl(net, op_env, layer, b);
    if (s != kNnOk) {
      OpReport(kConvTag, 60, closing);
      return s;
    }
  }
  return kNnOk;
}

}  // namespace

uint32_t Conv3DWorkspaceBytes(const NetArena* net, uint32_t layer) {
  auto* arena = const_cast<NetArena*>(net);
  const NetTensor* in = TensorAt(arena, LayerInputTensor(arena, layer, 0));
  if (in == nullptr) return 0;
  const auto& p = *At<LayerOp57>(net, layer);
  const int64_t pb = int64_t{p.pad_before_d} + p.pad_before_h + p.pad_before_w;
  const int64_t pe = int64_t{p.pad_after_d} + p.pad_after_h + p.pad_after_w;
  if (pb + pe == 0) return 0;
  const int64_t dp = Extent(*in, 2) + p.pad_before_d + p.pad_after_d;
  const int64_t hp = Extent(*in, 3) + p.pad_before_h + p.pad_after_h;
  const int64_t wp = Extent(*in, 4) + p.pad_before_w + p.pad_after_w;
  return static_cast<uint32_t>(
      std::min<int64_t>(4 * Extent(*in, 1) * dp * hp * Align4(wp), UINT32_MAX));
}

}  // namespace volume

const OpEnvDesc kConv3DOpEnvDesc = {
    .object_size = 40,
    .construct = &volume::KeepSizeConstruct<cpu_class::kConv3D, 40>,
    .destroy = &OpEnvNop,
    .init = &OpEnvWorkspaceInit,
    .uninit = &OpEnvDefaultSlot,
    .prepare = &OpEnvDefaultPrepare,
    .run = &volume::mf_OrvN_Conv3D_forward,
};

}  // namespace orvnn
