// Maximum and average pooling of five-dimensional float and 8-bit tensors over kD x kH x kW
// windows. Each window is read from the padded input: input elements, the pad value within the
// pads, and past them (windows rounded up) the value that the padded copy is prefilled with.
#include <cfloat>
#include <cstring>

#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/image/image_common.h"
#include "orvnn/cpu/layers/layer_io.h"
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_log.h"
#include "orvnn/cpu/volume/volume.h"
#include "platform/arm_float_twins.h"

namespace orvnn {
namespace volume {
namespace {

constexpr char kPoolTag[] = "7e2c5a8f1d0b4396e7c2a5f8d1b03964";

struct Axis {
  int64_t in, k, s, pb, pe, out;
};

// The average's divisor along one axis for the window starting at padded index start.
int64_t Span(const Axis& a, int64_t o, bool inside_only) {
  int64_t lo = o * a.s - a.pb, hi = lo + a.k;
  if (inside_only) {
    lo = std::max<int64_t>(lo, 0);
    hi = std::min(hi, a.in);
  } else {
    hi = std::min(hi, a.in + a.pe);
  }
  return hi - lo;
}

template <class T>
struct Source {
  const T* data;
  Axis ax[3];  // D, H, W
  int64_t pitch;
  T pad, beyond;  // within the pads; past them
  // Element at padded coordinates.
  T At(int64_t d, int64_t h, int64_t w) const {
    const int64_t id = d - ax[0].pb, ih = h - ax[1].pb, iw = w - ax[2].pb;
    if (id >= 0 && id < ax[0].in && ih >= 0 && ih < ax[1].in && iw >= 0 && iw < ax[2].in)
      return data[(id * ax[1].in + ih) * pitch + iw];
    const bool within = d < ax[0].pb + ax[0].in + ax[0].pe && h < ax[1].pb + ax[1].in + ax[1].pe &&
                        w < ax[2].pb + ax[2].in + ax[2].pe;
    return within ? pad : beyond;
  }
};

template <class T>
T Pool(const Source<T>& s, int64_t od, int64_t oh, int64_t ow, bool average, float multiplier) {
  const int64_t d0 = od * s.ax[0].s, h0 = oh * s.ax[1].s, w0 = ow * s.ax[2].s;
  if constexpr (sizeof(T) == 4) {
    float acc = average ? 0.0f : -FLT_MAX;
    for (int64_t d = d0; d < d0 + s.ax[0].k; ++d)
      for (int64_t h = h0; h < h0 + s.ax[1].k; ++h)
        for (int64_t w = w0; w < w0 + s.ax[2].k; ++w) {
          const float v = s.At(d, h, w);
          acc = average ? acc + v : dl::platform::ArmMax(acc, v);
        }
    return average ? acc * multiplier : acc;
  } else {
    int32_t acc = 0;
    for (int64_t d = d0; d < d0 + s.ax[0].k; ++d)
      for (int64_t h = h0; h < h0 + s.ax[1].k; ++h)
        for (int64_t w = w0; w < w0 + s.ax[2].k; ++w) {
          const int32_t v = s.At(d, h, w);
          acc = average ? acc + v : std::max(acc, v);
        }
    if (!average) return static_cast<uint8_t>(acc);
    volatile float scaled = static_cast<float>(acc) * multiplier;
    const float rounded = scaled + 0.5f;
    return static_cast<uint8_t>(std::min(static_cast<int32_t>(rounded), 255));
  }
}

template <class T>
void PoolItem(const NetTensor& in, const NetTensor& out, int64_t b, const LayerOp65& p,
              const Axis ax[3]) {
  const bool average = p.method == 1;
  const bool inside_only = p.convention == 1;
  const int64_t planes = Extent(out, 1);
  uint32_t pad_word;
  std::memcpy(&pad_word, &p.pad_value, 4);
  Source<T> s{};
  std::copy(ax, ax + 3, s.ax);
  s.pitch = RowPitch(in);
  if constexpr (sizeof(T) == 4) {
    s.pad = s.beyond = average ? 0.0f : -FLT_MAX;
  } else {
    s.pad = average ? static_cast<uint8_t>(pad_word & 0xFF) : 0;
    s.beyond = 0;
  }
  const int64_t in_plane = ax[0].in * ax[1].in * RowPitch(in);
  const int64_t out_plane = ax[0].out * ax[1].out * RowPitch(out);
  for (int64_t c = 0; c < planes; ++c) {
    s.data = static_cast<const T*>(in.data) + (b * Extent(in, 1) + c) * in_plane;
    T* o = static_cast<T*>(out.data) + (b * planes + c) * out_plane;
    for (int64_t od = 0; od < ax[0].out; ++od)
      for (int64_t oh = 0; oh < ax[1].out; ++oh)
        for (int64_t ow = 0; ow < ax[2].out; ++ow) {
          float multiplier = 1.0f;
          if (average) {
            const float count = static_cast<float>(Span(ax[0], od, inside_only)) *
                                static_cast<float>(Span(ax[1], oh, inside_only)) *
                                static_cast<float>(Span(ax[2], ow, inside_only));
            multiplier = count > 0.0f ? 1.0f / count : 1.0f;
          }
          o[(od * ax[1].out + oh) * RowPitch(out) + ow] = Pool(s, od, oh, ow, average, multiplier);
        }
  }
}

Status mf_OrvN_Pooling3D_forward(NetArena* net, uint32_t, uint32_t layer) {
  const NetTensor& in = *layers::Input(net, layer, 0);
  const NetTensor& out = *layers::Output(net, layer, 0);
  if (in.data_type != dtype::kFloat32 && in.data_type != dtype::kUint8) {
    OpReport(kPoolTag, 30, "[Error]: Unsupported Data Type.");
    return kNnNotSupported;
  }
  if (Extent(out, 0) != Extent(in, 0)) {
    OpReport("mf_OrvN_Pooling3D_Batch_forward", 35,
             "Error: The batch size of input and output is not equal.");
    OpReport(kPoolTag, 36, "[ERROR] mf_OrvN_Pooling_FLOAT_OpEnv_KnlSlide");
    return kNnBadArgument;
  }
  if (out.data_type != in.data_type) {
    OpReport(kPoolTag, 40, "[Error]: The output's data type differs from the input's.");
    return kNnNotSupported;
  }
  const auto& p = *At<LayerOp65>(net, layer);
  const Axis ax[3] = {
      {Extent(in, 2), p.kernel_d, p.stride_d, p.pad_before_d, p.pad_after_d, Extent(out, 2)},
      {Extent(in, 3), p.kernel_h, p.stride_h, p.pad_before_h, p.pad_after_h, Extent(out, 3)},
      {Extent(in, 4), p.kernel_w, p.stride_w, p.pad_before_w, p.pad_after_w, Extent(out, 4)}};
  bool ok = Extent(out, 1) <= Extent(in, 1);
  for (const Axis& a : ax)
    ok = ok && a.k >= 1 && a.s >= 1 && static_cast<int32_t>(a.pb) >= 0 &&
         static_cast<int32_t>(a.pe) >= 0;
  if (!ok) {
    OpReport(kPoolTag, 45, "[Error]: The window, stride, pads or channels do not fit the input.");
    return kNnBadArgument;
  }
  for (int64_t b = 0; b < Extent(in, 0); ++b) {
    if (in.data_type == dtype::kFloat32) {
      PoolItem<float>(in, out, b, p, ax);
    } else {
      PoolItem<uint8_t>(in, out, b, p, ax);
    }
  }
  return kNnOk;
}

}  // namespace
}  // namespace volume

const OpEnvDesc Pooling3D_OpEnv =
    layers::PlainOpEnvDesc<cpu_class::kPooling3D, 44, &volume::mf_OrvN_Pooling3D_forward>();

}  // namespace orvnn
