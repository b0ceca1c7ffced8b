// The output operator: writes a network output tensor into the caller's buffer by strided
// copies, a transposition into interleaved order, a saturating narrowing of float to 8-bit,
// or the inverse YUV rearrangements of the input operator.
#include <cmath>
#include <cstring>
#include <type_traits>

#include "orvnn/core/arena.h"
#include "orvnn/core/net.h"
#include "orvnn/core/tables.h"
#include "orvnn/cpu/io_binding.h"
#include "orvnn/cpu/io_geometry.h"
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_log.h"

namespace orvnn {
namespace {

constexpr const char* kTag = "b2e86d41f09c37a5e4d1068b9c7f2a13";

struct OutputJob {
  const LayerUserIo& user;
  const NetTensor& t;
  TensorStrides s;
  uint32_t b, c, h, w, d;
  uint8_t* dst;
};

// The caller's strides of each path (several planar paths take the plane from H x W).
using CallerStrides = UserGeometry;

CallerStrides Planar(const OutputJob& j, bool plane_from_hw, bool batch_is_c_planes) {
  const uint32_t* a = j.user.align;
  CallerStrides g{};
  g.row = AlignUp(j.w, a[0]);
  g.plane = AlignUp(plane_from_hw ? j.h * j.w : g.row * j.h, a[1]);
  g.batch = batch_is_c_planes ? j.c * g.plane : AlignUp(g.plane * j.c, a[2]);
  return g;
}

CallerStrides Interleaved(const OutputJob& j) {
  return InterleavedGeometry(j.c, j.h, j.w, j.user.align);
}

CallerStrides Planar5d(const OutputJob& j) {
  return Planar5dGeometry(j.c, j.d, j.h, j.w, j.user.align);
}

// Float to 8-bit: 255 for v >= 255 or NaN, 0 for v <= 0, else truncated.
uint8_t Narrow(float v) {
  if (!(v < 255.0f)) return 255;
  if (v <= 0.0f) return 0;
  return static_cast<uint8_t>(v);
}

template <class Src, class Dst>
Dst Convert(Src v) {
  if constexpr (std::is_same_v<Src, float> && std::is_same_v<Dst, uint8_t>) {
    return Narrow(v);
  } else {
    return static_cast<Dst>(v);
  }
}

// Planar rows for each (b, c[, d]). `five_d`: the caller's buffer is planar 5-D (channels
// `g.channel` apart, slices `g.plane` apart); `depth` slices of the tensor are copied.
template <class Src, class Dst>
void PlanarRows(const OutputJob& j, const CallerStrides& g, bool five_d, uint32_t depth = 1) {
  const auto* src = static_cast<const Src*>(j.t.data);
  auto* dst = reinterpret_cast<Dst*>(j.dst);
  const uint32_t g_c = five_d ? g.channel : g.plane;
  const uint32_t g_d = five_d ? g.plane : 0;
  const uint32_t t_d = depth > 1 ? j.s.slice : 0;
  for (uint32_t b = 0; b < j.b; ++b)
    for (uint32_t c = 0; c < j.c; ++c)
      for (uint32_t d = 0; d < depth; ++d)
        for (uint32_t y = 0; y < j.h; ++y) {
          const Src* s = src + size_t{b} * j.s.batch + size_t{c} * j.s.channel + size_t{d} * t_d +
                         size_t{y} * j.s.row;
          Dst* o =
              dst + size_t{b} * g.batch + size_t{c} * g_c + size_t{d} * g_d + size_t{y} * g.row;
          for (uint32_t x = 0; x < j.w; ++x) o[x] = Convert<Src, Dst>(s[x]);
        }
}

template <class Src, class Dst>
void Transpose(const OutputJob& j, const CallerStrides& g) {
  const auto* src = static_cast<const Src*>(j.t.data);
  auto* dst = reinterpret_cast<Dst*>(j.dst);
  for (uint32_t b = 0; b < j.b; ++b)
    for (uint32_t c = 0; c < j.c; ++c)
      for (uint32_t y = 0; y < j.h; ++y) {
        const Src* s = src + size_t{b} * j.s.batch + size_t{c} * j.s.channel + size_t{y} * j.s.row;
        Dst* o = dst + size_t{b} * g.batch + size_t{y} * g.row + c;
        for (uint32_t x = 0; x < j.w; ++x) o[size_t{x} * g.pixel] = Convert<Src, Dst>(s[x]);
      }
}

Status ToFloat(const OutputJob& j) {
  if (j.t.data_type != dtype::kFloat32) return kNnNotSupported;
  switch (j.user.layout) {
    case layout::kNchw:
      PlanarRows<float, float>(j, Planar(j, true, true), false);
      return kNnOk;
    case layout::kNhwc:
      Transpose<float, float>(j, Interleaved(j));
      return kNnOk;
    case layout::kNcdhw:
      // A planar 4-D tensor holds one slice per channel.
      if ((j.t.layout != layout::kNchw && j.t.layout != layout::kNcdhw) ||
          (j.t.layout == layout::kNchw && j.d > 1)) {
        OpReport(kTag, 544, "[ERROR] Unsupported data layout transform in Output OpEnv!");
        return kNnNotSupported;
      }
      PlanarRows<float, float>(j, Planar5d(j), true, j.d);
      return kNnOk;
    default:
      OpReport(kTag, 550, "[ERROR] Unsupported data layout transform in Output OpEnv!");
      return kNnNotSupported;
  }
}

Status FloatToU8(const OutputJob& j) {
  const uint32_t l = j.user.layout;
  const bool planar = l == layout::kNchw, interleaved = l == layout::kNhwc;
  if (!planar && !interleaved) {
    OpReport(kTag, 879, "Unsupported data layout transform in Output OpEnv!");
    return kNnNotSupported;
  }
  if (j.t.layout != layout::kNchw) {
    OpReport(kTag, planar ? 873 : 838, "Unsupported data layout transform in Output OpEnv!");
    return kNnNotSupported;
  }
  if (planar) {
    PlanarRows<float, uint8_t>(j, Planar(j, false, false), false);
  } else {
    Transpose<float, uint8_t>(j, Interleaved(j));
  }
  return kNnOk;
}

// The YUV layouts' caller strides, and the two chroma planes of the three-plane forms.
struct CallerChroma {
  uint32_t row;
  size_t first, second;
};

CallerChroma ChromaOf(const OutputJob& j, const CallerStrides& g, uint32_t rows) {
  const uint32_t* a = j.user.align;
  const uint32_t row = AlignUp(j.w / 2, a[0]);
  return {row, g.plane, g.plane + AlignUp(row * rows, a[1])};
}

Status U8TwoPlane(const OutputJob& j) {
  if (j.c != 2) {
    OpReport(kTag, 646, "[ERROR] Wrong channel size in NV21 or NV12 format!");
    return kNnBadArgument;
  }
  const uint32_t l = j.user.layout, k = j.t.layout;
  const bool swap = l == layout::kNv12 && k == layout::kNv21;
  if (!swap && l != k) {
    OpReport(kTag, 698, "[ERROR] Unsupported data layout transform in Output OpEnv!");
    return kNnNotSupported;
  }
  const CallerStrides g = Planar(j, false, false);
  for (uint32_t b = 0; b < j.b; ++b) {
    const auto* src = static_cast<const uint8_t*>(j.t.data) + size_t{b} * j.s.batch;
    uint8_t* dst = j.dst + size_t{b} * g.batch;
    CopyRows(dst, g.row, src, j.s.row, j.w, j.h);
    for (uint32_t y = 0; y < j.h / 2; ++y) {
      const uint8_t* s = src + j.s.channel + size_t{y} * j.s.row;
      uint8_t* o = dst + g.plane + size_t{y} * g.row;
      if (swap) {
        SwapChromaPairs(o, s, j.w);
      } else {
        std::memcpy(o, s, j.w);
      }
    }
  }
  return kNnOk;
}

Status U8ThreePlane(const OutputJob& j, bool planar422) {
  if (j.c != 2) {
    if (planar422) {
      OpReport(kTag, 761, "[ERROR] Wrong channel size in YUV422P format of output!");
    } else {
      OpReport(kTag, 717, "[ERROR] Wrong channel size in YV12 format!");
    }
    return kNnBadArgument;
  }
  const CallerStrides g = Planar(j, false, false);
  const uint32_t rows = planar422 ? j.h : j.h / 2;
  const CallerChroma cc = ChromaOf(j, g, rows);
  const uint32_t half = j.w / 2;
  const size_t t_second = planar422 ? size_t{j.s.row} * j.h / 2 : size_t{j.s.row} * j.h / 4;
  for (uint32_t b = 0; b < j.b; ++b) {
    const auto* src = static_cast<const uint8_t*>(j.t.data) + size_t{b} * j.s.batch;
    uint8_t* dst = j.dst + size_t{b} * g.batch;
    CopyRows(dst, g.row, src, j.s.row, j.w, j.h);
    const uint8_t* plane1 = src + j.s.channel;
    for (uint32_t y = 0; y < rows; ++y) {
      const size_t at =
          planar422 ? size_t{y % 2} * half + size_t{y / 2} * j.s.row : size_t{y} * (j.s.row / 2);
      std::memcpy(dst + cc.first + size_t{y} * cc.row, plane1 + at, half);
      std::memcpy(dst + cc.second + size_t{y} * cc.row, plane1 + t_second + at, half);
    }
  }
  return kNnOk;
}

Status U8ToU8(const OutputJob& j) {
  const uint32_t l = j.user.layout;
  switch (l) {
    case layout::kNchw:
      PlanarRows<uint8_t, uint8_t>(j, Planar(j, true, false), false);
      return kNnOk;
    case layout::kNhwc:
      Transpose<uint8_t, uint8_t>(j, Interleaved(j));
      return kNnOk;
    case layout::kNv21:
    case layout::kNv12:
      return U8TwoPlane(j);
    case layout::kNcdhw:
      if (j.t.layout != layout::kNcdhw) return kNnOk;
      PlanarRows<uint8_t, uint8_t>(j, Planar5d(j), true, j.d);
      return kNnOk;
    case layout::kYv12:
    case layout::kI420:
      return U8ThreePlane(j, false);
    case layout::kYuv422p:
      return U8ThreePlane(j, true);
    case layout::kYuyv: {
      if (j.c != 1) {
        OpReport(kTag, 806, "[ERROR] The channel size of output of YUYV is wrong!");
        return kNnBadArgument;
      }
      const CallerStrides g = Planar(j, false, false);
      for (uint32_t b = 0; b < j.b; ++b)
        CopyRows(j.dst + size_t{b} * g.batch, g.row,
                 static_cast<const uint8_t*>(j.t.data) + size_t{b} * j.s.batch, j.s.row, j.w, j.h);
      return kNnOk;
    }
    default:
      OpReport(kTag, 822, "[ERROR] Unsupported Layout of Output Data (%d).\n", static_cast<int>(l));
      return kNnNotSupported;
  }
}

Status ToU8(const OutputJob& j) {
  if (j.t.data_type == dtype::kFloat32) return FloatToU8(j);
  if (j.t.data_type == dtype::kUint8) return U8ToU8(j);
  std::puts("Unsupported data type in Output OpEnv!");
  return kNnNotSupported;
}

Status ToU16(const OutputJob& j) {
  const uint32_t l = j.user.layout;
  if (l != layout::kNchw && l != layout::kNhwc) {
    OpReport(kTag, 947, "[ERROR] Unsupported data layout in output(U16).");
    return kNnNotSupported;
  }
  if (j.t.layout != layout::kNchw) {
    if (l == layout::kNchw) {
      OpReport(kTag, 941, "[ERROR] Unsupported data layout in NCHW2NCHW(U16) of output.");
    } else {
      OpReport(kTag, 903, "[ERROR] Unsupported data layout in NHWC2NCHW(U16) of output.");
    }
    return kNnNotSupported;
  }
  if (ElementSize(j.t.data_type) != 2) return kNnNotSupported;
  if (l == layout::kNchw) {
    PlanarRows<uint16_t, uint16_t>(j, Planar(j, true, false), false);
  } else {
    Transpose<uint16_t, uint16_t>(j, Interleaved(j));
  }
  return kNnOk;
}

Status ToI32(const OutputJob& j) {
  if (j.user.layout != layout::kNchw || j.t.layout != layout::kNchw ||
      ElementSize(j.t.data_type) != 4)
    return kNnNotSupported;
  PlanarRows<int32_t, int32_t>(j, Planar(j, true, true), false);
  return kNnOk;
}

// The last middle layer is the placeholder operator: its data goes out byte for byte.
bool EndsInPlaceholder(NetArena* net) {
  const ArenaList& middle = net->header.middle_layers;
  if (middle.count == 0) return false;
  const LayerDesc* desc = LayerDescOf(net, ArenaListData(net, middle)[middle.count - 1]);
  return desc != nullptr && desc->op_type == op_type::kOp64;
}

Status OutputInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  return IoOpEnvInit(net, op_env, LayerInputTensor(net, layer, 0));
}

}  // namespace

Status mf_OrvN_Output_OpEnv_Prepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  const LayerOutput& out = *At<LayerOutput>(net, layer);
  NetTensor* t = TensorAt(net, LayerInputTensor(net, layer, 0));
  if (t == nullptr) return kNnBadArgument;
  // A binding made by an earlier prepare ends here.
  t->data = PlannedData(*At<IoOpEnv>(net, op_env));
  if (t->producer == 0) return kNnOk;
  const LayerDesc* producer = LayerDescOf(net, t->producer);
  if (producer != nullptr && producer->op_type == op_type::kUnfixPoint) {
    if (out.user.layout != layout::kNchw) return kNnOk;
    const uint32_t w = t->dims[kDimW], hw = t->dims[kDimH] * w;
    const bool fits = (t->data_type == dtype::kUint8 && w % 8 == 0) ||
                      (t->data_type == dtype::kFloat32 && hw % 4 == 0);
    if (fits && out.user.buffer != nullptr) t->data = out.user.buffer;
  }
  return t->data == nullptr ? kNnBadArgument : kNnOk;
}

Status mf_OrvN_Output_forward(NetArena* net, uint32_t, uint32_t layer) {
  const LayerOutput& out = *At<LayerOutput>(net, layer);
  const NetTensor* t = TensorAt(net, LayerInputTensor(net, layer, 0));
  if (t == nullptr || out.user.buffer == nullptr || t->data == nullptr) return kNnBadArgument;
  if (t->data == out.user.buffer) return kNnOk;
  const uint32_t* d = t->dims;
  if (EndsInPlaceholder(net)) {
    std::memcpy(out.user.buffer, t->data,
                size_t{d[kDimC]} * d[kDimH] * d[kDimW] * ElementSize(t->data_type));
    return kNnOk;
  }
  const OutputJob job{out.user, *t,       CpuStrides(*t),
                      d[kDimB], d[kDimC], d[kDimH],
                      d[kDimW], d[kDimD], static_cast<uint8_t*>(out.user.buffer)};
  switch (out.user.data_type) {
    case dtype::kFloat32:
      return ToFloat(job);
    case dtype::kUint8:
      return ToU8(job);
    case dtype::kUint16:
      return ToU16(job);
    case dtype::kInt32:
      return ToI32(job);
    default:
      OpReport(kTag, 1002, "[ERROR] Unsupported Data Type in output.");
      return kNnNotSupported;
  }
}

constexpr auto* mf_OrvN_Output_OpEnv_Construct =
    &OpEnvConstruct<cpu_class::kOutput, sizeof(IoOpEnv)>;
constexpr auto* mf_OrvN_Output_OpEnv_IoReshape = &OpEnvDefaultIoReshape;
const OpEnvDesc Output_OpEnv = {
    .object_size = sizeof(IoOpEnv),
    .construct = mf_OrvN_Output_OpEnv_Construct,
    .destroy = &OpEnvNop,
    .init = &OutputInit,
    .uninit = &OpEnvDefaultSlot,
    .prepare = &mf_OrvN_Output_OpEnv_Prepare,
    .run = &mf_OrvN_Output_forward,
    .extra = nullptr,
    .io_reshape = mf_OrvN_Output_OpEnv_IoReshape,
};

}  // namespace orvnn
