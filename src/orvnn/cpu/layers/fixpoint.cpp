// The fixed-point conversions. FixPoint turns float or 8-bit data into 8-bit or 32-bit
// fixed-point data in the padded layout that the output tensor's factors describe (rows padded
// to f0, or whole channels padded to a multiple of f2, with zeros); UnfixPoint reads that layout
// back into the CPU layout as float or 8-bit. Both also move data between the planar and the
// interleaved layouts and add or remove the CPU padding. Conversions truncate toward zero.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/layers/layer_io.h"
#include "orvnn/cpu/layers/workspaces.h"
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_env.h"
#include "orvnn/cpu/op_log.h"

namespace orvnn {
namespace {

using namespace layers;

constexpr const char* kFixTag = "c1e7a3f9b5d2408e96a4c2e0f8b6d357";
constexpr const char* kUnfixTag = "f5b1d7a3e9c2406b84f0a6c2e8d4b917";
constexpr uint32_t kConvert0 = 0, kConvert1 = 1, kInterleave = 2, kPadding = 3, kConvert5 = 5;
// The CPU layout that these operators read and write, whatever a tensor's factors say.
constexpr uint32_t kFloatPlaneAlign = 4, kU16RowAlign = 4, kU8RowAlign = 8;
constexpr uint32_t kRecord = 36;

// The fixed-point layout: rows padded to a multiple of `row`, or `planes` planes per batch
// (the channels rounded up), the rest dense.
struct FixedLayout {
  size_t row, plane, batch;
};

// 0 for a layout of the tensor's factors; else the code of the refusal.
int32_t FixedLayoutOf(const NetTensor& t, FixedLayout* out) {
  const uint32_t* f = t.factors;
  if (f[0] != 1) {
    const size_t row = AlignUp(W(t), f[0]);
    *out = {row, row * H(t), row * H(t) * C(t)};
    return 0;
  }
  if (f[1] != 1) return 1;
  if (f[2] != 1) {
    const size_t plane = size_t{H(t)} * W(t);
    *out = {W(t), plane, plane * AlignUp(C(t), f[2])};
    return 0;
  }
  return f[3] != 1 ? 3 : 4;
}

// The CPU layout of an element type: (row, plane) in elements.
struct CpuLayout {
  size_t row, plane;
};

CpuLayout CpuLayoutOf(const NetTensor& t, uint32_t type) {
  const size_t w = W(t), h = H(t);
  if (type == dtype::kFloat32) return {w, AlignUp(static_cast<uint32_t>(w * h), kFloatPlaneAlign)};
  const size_t row = AlignUp(W(t), type == dtype::kUint16 ? kU16RowAlign : kU8RowAlign);
  return {row, row * h};
}

bool SameSize(const NetTensor& a, const NetTensor& b) {
  return W(a) == W(b) && H(a) == H(b) && C(a) == C(b);
}

bool IsConvert(uint32_t kind) {
  return kind == kConvert0 || kind == kConvert1 || kind == kConvert5;
}

int32_t SaturateI32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

uint8_t SaturateU8(float v) {
  if (!(v > 0.0f)) return 0;
  return v >= 255.0f ? 255 : static_cast<uint8_t>(v);
}

// Kind 3 and the fallback of kind 2: the CPU padding removed (FixPoint) or added (UnfixPoint),
// every batch. 2 for an element type without a CPU layout.
Status CopyPadding(const NetTensor& in, NetTensor& out, bool add) {
  const uint32_t type = in.data_type;
  if (type != dtype::kFloat32 && type != dtype::kUint8 && type != dtype::kUint16)
    return kNnBadArgument;
  const size_t e = ElementSize(type);
  const CpuLayout cpu = CpuLayoutOf(in, type);
  const size_t w = W(in), h = H(in);
  const auto* src = static_cast<const uint8_t*>(in.data);
  auto* dst = static_cast<uint8_t*>(out.data);
  for (size_t bc = 0; bc < size_t{B(in)} * C(in); ++bc) {
    // Channels from the last backward when padding is added, so that the copy may run in
    // place; forward when it is removed.
    const size_t p = add ? size_t{B(in)} * C(in) - 1 - bc : bc;
    for (size_t r = 0; r < h; ++r) {
      const size_t r2 = add ? h - 1 - r : r;
      const size_t padded = p * cpu.plane + r2 * cpu.row, dense = (p * h + r2) * w;
      if (add) {
        std::memmove(dst + padded * e, src + dense * e, w * e);
      } else {
        std::memmove(dst + dense * e, src + padded * e, w * e);
      }
    }
  }
  return kNnOk;
}

// Kind 2 between the planar CPU layout of `type` and the interleaved layout (pixel (h, w) of
// a batch holds its C values side by side), every batch; 2 for another element type.
Status Interleave(const NetTensor& in, NetTensor& out, uint32_t type, bool to_interleaved) {
  if (in.data_type != type || out.data_type != type) return kNnBadArgument;
  const NetTensor& planar = to_interleaved ? in : out;
  const CpuLayout cpu = CpuLayoutOf(planar, type);
  const size_t e = ElementSize(type);
  const auto* src = static_cast<const uint8_t*>(in.data);
  auto* dst = static_cast<uint8_t*>(out.data);
  for (uint32_t b = 0; b < B(in); ++b)
    for (uint32_t c = 0; c < C(in); ++c)
      for (uint32_t h = 0; h < H(in); ++h)
        for (uint32_t w = 0; w < W(in); ++w) {
          const size_t at_planar = (size_t{b} * C(in) + c) * cpu.plane + h * cpu.row + w;
          const size_t at_pixel = ((size_t{b} * H(in) + h) * W(in) + w) * C(in) + c;
          const size_t from = to_interleaved ? at_planar : at_pixel;
          const size_t to = to_interleaved ? at_pixel : at_planar;
          std::memcpy(dst + to * e, src + from * e, e);
        }
  return kNnOk;
}

Status mf_OrvN_FixPoint_forward(NetArena* net, uint32_t, uint32_t layer) {
  const NetTensor& in = *Input(net, layer, 0);
  NetTensor& out = *Output(net, layer);
  const auto& p = *At<LayerFixPoint>(net, layer);
  if (!SameSize(in, out) || B(out) < B(in)) {
    OpReport(kFixTag, __LINE__, "Error size don't match.");
    return kNnBadArgument;
  }
  if (p.kind == kInterleave && in.layout == layout::kNchw && out.layout == layout::kNhwc)
    return Interleave(in, out, dtype::kUint8, true);
  if (p.kind == kInterleave || p.kind == kPadding) {
    if (out.data_type != in.data_type) return kNnBadArgument;
    return CopyPadding(in, out, false);
  }
  if (!IsConvert(p.kind)) {
    OpReport(kFixTag, __LINE__, "Error ,no support type in fixPoint [%d] \n", p.kind);
    return kNnBadArgument;
  }
  FixedLayout fixed{};
  if (const int32_t code = FixedLayoutOf(out, &fixed); code != 0) {
    OpReport(kFixTag, __LINE__, "Error Alignment in fixPoint [%d].\n", code);
    return kNnBadArgument;
  }
  const bool in_ok = in.data_type == dtype::kFloat32 || in.data_type == dtype::kUint8;
  const bool out_ok = out.data_type == dtype::kUint8 || out.data_type == dtype::kInt32;
  if (!in_ok || !out_ok) {
    OpReport(kFixTag, __LINE__, "Error data type. %d %d \n", in.data_type, out.data_type);
    return kNnBadArgument;
  }
  // A stored layout that the planned memory cannot hold is refused rather than overrun.
  if (out.planned_bytes != 0 && FixPointOutputBytes(out) > out.planned_bytes) {
    OpReport(kFixTag, __LINE__, "Error size don't match.");
    return kNnBadArgument;
  }
  const bool to_u8 = out.data_type == dtype::kUint8;
  const size_t e = ElementSize(out.data_type);
  std::memset(out.data, 0, fixed.batch * B(in) * e);
  const CpuLayout cpu = CpuLayoutOf(in, in.data_type);
  const float factor = static_cast<float>(p.factor);
  const float u8_factor = in.scale * factor;
  for (uint32_t b = 0; b < B(in); ++b)
    for (uint32_t c = 0; c < C(in); ++c)
      for (uint32_t h = 0; h < H(in); ++h)
        for (uint32_t w = 0; w < W(in); ++w) {
          const size_t src = (size_t{b} * C(in) + c) * cpu.plane + h * cpu.row + w;
          const size_t dst = b * fixed.batch + c * fixed.plane + h * fixed.row + w;
          if (in.data_type == dtype::kFloat32) {
            const float x = FloatData(in)[src];
            if (to_u8) {
              ByteData(out)[dst] = SaturateU8(std::trunc(x));
            } else {
              static_cast<int32_t*>(out.data)[dst] = SaturateI32(x * factor);
            }
          } else {
            const uint8_t x = ByteData(in)[src];
            if (to_u8) {
              ByteData(out)[dst] = x;
            } else {
              static_cast<int32_t*>(out.data)[dst] =
                  SaturateI32(static_cast<float>(x - in.zero_point) * u8_factor);
            }
          }
        }
  return kNnOk;
}

Status mf_OrvN_UnfixPoint_forward(NetArena* net, uint32_t, uint32_t layer) {
  const NetTensor& in = *Input(net, layer, 0);
  NetTensor& out = *Output(net, layer);
  const auto& p = *At<LayerFixPoint>(net, layer);
  if (!SameSize(in, out) || B(out) < B(in)) {
    OpReport(kUnfixTag, __LINE__, "Error size don't match.");
    return kNnBadArgument;
  }
  if (p.kind == kInterleave && in.layout == layout::kNhwc && out.layout == layout::kNchw)
    return Interleave(in, out, dtype::kFloat32, false);
  if (p.kind == kInterleave || p.kind == kPadding) {
    if (out.data_type != in.data_type) return kNnBadArgument;
    return CopyPadding(in, out, true);
  }
  if (!IsConvert(p.kind)) {
    OpReport(kUnfixTag, __LINE__, "Error ,no support type in unfixPoint [%d] \n", p.kind);
    return kNnBadArgument;
  }
  FixedLayout fixed{};
  if (const int32_t code = FixedLayoutOf(in, &fixed); code != 0) {
    OpReport(kUnfixTag, __LINE__, "Error Alignment in fixPoint [%d].\n", code);
    return kNnBadArgument;
  }
  if (in.data_type != dtype::kInt32) {
    OpReport(kUnfixTag, __LINE__, "Error data type. %d %d \n", in.data_type, out.data_type);
    return kNnBadArgument;
  }
  if (out.data_type == dtype::kInt32) {
    OpReport(kUnfixTag, __LINE__, "Error NEON Don't Support S32 type yet.");
    return kNnBadArgument;
  }
  if (out.data_type != dtype::kFloat32 && out.data_type != dtype::kUint8) {
    OpReport(kUnfixTag, __LINE__, "Error data type. %d %d \n", in.data_type, out.data_type);
    return kNnBadArgument;
  }
  const bool to_float = out.data_type == dtype::kFloat32;
  const CpuLayout cpu = CpuLayoutOf(out, out.data_type);
  const float divisor = static_cast<float>(p.factor);
  const float r = to_float ? 1.0f / divisor : 1.0f / (out.scale * divisor);
  const auto zero = static_cast<float>(out.zero_point);
  const auto* x = static_cast<const int32_t*>(in.data);
  for (uint32_t b = 0; b < B(in); ++b)
    for (uint32_t c = 0; c < C(in); ++c)
      for (uint32_t h = 0; h < H(in); ++h)
        for (uint32_t w = 0; w < W(in); ++w) {
          const float v =
              static_cast<float>(x[b * fixed.batch + c * fixed.plane + h * fixed.row + w]);
          const size_t dst = (size_t{b} * C(in) + c) * cpu.plane + h * cpu.row + w;
          if (to_float) {
            FloatData(out)[dst] = v * r;
          } else {
            ByteData(out)[dst] = SaturateU8(std::clamp(v * r + zero, 0.0f, 255.0f));
          }
        }
  return kNnOk;
}

}  // namespace

uint64_t FixPointOutputBytes(const NetTensor& t) {
  FixedLayout fixed{};
  if (FixedLayoutOf(t, &fixed) != 0) return CpuByteSize(t);
  return uint64_t{fixed.batch} * B(t) * ElementSize(t.data_type);
}

const OpEnvDesc FixPoint_OpEnv =
    PlainOpEnvDesc<cpu_class::kFixPoint, kRecord, &mf_OrvN_FixPoint_forward>();
const OpEnvDesc UnfixPoint_OpEnv =
    PlainOpEnvDesc<cpu_class::kUnfixPoint, kRecord, &mf_OrvN_UnfixPoint_forward>();

}  // namespace orvnn
