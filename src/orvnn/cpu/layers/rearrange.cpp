// Operators that move values without computing new ones: slice, tile, depth-to-space, channel
// shuffle and identity copy. Values are read through each tensor's padded planes (float) or
// rows (8-bit) and written through the output's.
#include <cstring>

#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/layers/layer_io.h"
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_env.h"
#include "orvnn/cpu/op_log.h"

namespace orvnn {
namespace {

using namespace layers;

constexpr uint32_t kAxisC = 1, kAxisH = 2, kAxisW = 3;
constexpr uint32_t kModeDcr = 0, kModeCrd = 1;
constexpr uint32_t kDcrBlock = 2;

// A tensor's element (b, c, h, w) as a typed pointer: float planes, 8-bit rows.
template <class T>
T* ElementAt(const NetTensor& t, uint32_t b, uint32_t c, uint32_t h, uint32_t w) {
  return static_cast<T*>(t.data) + PlaneAt(t, b, c) + size_t{h} * Row(t) + w;
}

template <class T>
void CopyRow(const NetTensor& from, uint32_t b, uint32_t c, uint32_t h, uint32_t w,
             const NetTensor& to, uint32_t tb, uint32_t tc, uint32_t th, uint32_t tw, uint32_t n) {
  std::memcpy(ElementAt<T>(to, tb, tc, th, tw), ElementAt<T>(from, b, c, h, w), n * sizeof(T));
}

// Slice: output i takes the input's indices [S_i, S_i + e_i) along the axis; whatever lies
// beyond the last output is dropped.
template <class T>
Status SliceInto(NetArena* net, uint32_t layer, uint32_t axis) {
  const NetTensor& in = *Input(net, layer, 0);
  const uint32_t n = At<NetLayer>(net, layer)->outputs.count;
  uint32_t start = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const NetTensor& out = *Output(net, layer, i);
    const uint32_t in_dims[4] = {B(in), C(in), H(in), W(in)};
    const uint32_t out_dims[4] = {B(out), C(out), H(out), W(out)};
    for (uint32_t a = 0; a < 4; ++a)
      if (a != axis && in_dims[a] != out_dims[a]) return kNnBadArgument;
    if (uint64_t{start} + out_dims[axis] > in_dims[axis]) return kNnBadArgument;
    for (uint32_t b = 0; b < B(out); ++b)
      for (uint32_t c = 0; c < C(out); ++c)
        for (uint32_t h = 0; h < H(out); ++h) {
          const uint32_t ic = axis == kAxisC ? c + start : c, ih = axis == kAxisH ? h + start : h;
          CopyRow<T>(in, b, ic, ih, axis == kAxisW ? start : 0, out, b, c, h, 0, W(out));
        }
    start += out_dims[axis];
  }
  return kNnOk;
}

Status mf_OrvN_Slice_forward(NetArena* net, uint32_t, uint32_t layer) {
  constexpr const char* kTag = "mf_OrvN_Slice_forward";
  const NetTensor& in = *Input(net, layer, 0);
  const uint32_t axis = At<LayerSlice>(net, layer)->axis;
  if (in.data_type != dtype::kFloat32 && in.data_type != dtype::kUint8) {
    OpReport(kTag, __LINE__, "Error: Unsupported Data Type.");
    return kNnNotSupported;
  }
  // A vector (C = H = 1) slices along W, a matrix (C = 1) along H or W, a tensor along any.
  const bool vector = C(in) == 1 && H(in) == 1, matrix = !vector && C(in) == 1 && W(in) >= 2;
  const int kind = vector ? 1 : (matrix ? 2 : 3);
  const bool accepted = vector   ? axis == kAxisW
                        : matrix ? axis == kAxisH || axis == kAxisW
                                 : axis >= kAxisC && axis <= kAxisW;
  if (!accepted) {
    if (vector)
      OpReport("mf_OrvN_Slice_C_FL", __LINE__, "slice not supported");
    else
      OpReport("mf_OrvN_Slice_C_FL", __LINE__, "Dims: %d,  Axis: %d\n", kind,
               static_cast<int>(axis) - 1);
    return kNnBadArgument;
  }
  const bool f = in.data_type == dtype::kFloat32;
  const Status s = f ? SliceInto<float>(net, layer, axis) : SliceInto<uint8_t>(net, layer, axis);
  if (s != kNnOk) {
    OpReport(kTag, __LINE__, f ? "Error: mf_OrvN_Slice_C_FL." : "Error: mf_OrvN_Slice_C_Qua.");
    return f ? s : kNnBadArgument;
  }
  return kNnOk;
}

// Tile: out[b][c][d][h][w] = in[b mod B][c mod C][d mod D][h mod H][w mod W]; a tensor is B
// blocks of C x D padded planes of H x W values.
Status mf_OrvN_Tile_forward(NetArena* net, uint32_t, uint32_t layer) {
  const NetTensor& in = *Input(net, layer, 0);
  const NetTensor& out = *Output(net, layer);
  if (in.data_type != dtype::kFloat32) {
    OpReport("mf_OrvN_Tile_forward", __LINE__, "[ERROR] Unsupported Data Type (%d).\n",
             in.data_type);
    return kNnNotSupported;
  }
  auto plane = [](const NetTensor& t) {
    return size_t{AlignUp(H(t) * W(t), t.factors[kFactorPlane])};
  };
  const uint32_t id = in.dims[kDimD], od = out.dims[kDimD];
  // An empty input repeats into nothing: only an empty output can come of it.
  if (B(in) == 0 || C(in) == 0 || id == 0 || H(in) == 0 || W(in) == 0) {
    const bool empty = B(out) == 0 || C(out) == 0 || od == 0 || H(out) == 0 || W(out) == 0;
    return empty ? kNnOk : kNnBadArgument;
  }
  for (uint32_t b = 0; b < B(out); ++b)
    for (uint32_t c = 0; c < C(out); ++c)
      for (uint32_t d = 0; d < od; ++d) {
        const float* x =
            FloatData(in) + ((size_t{b % B(in)} * C(in) + c % C(in)) * id + d % id) * plane(in);
        float* y = FloatData(out) + ((size_t{b} * C(out) + c) * od + d) * plane(out);
        for (uint32_t h = 0; h < H(out); ++h)
          for (uint32_t w = 0; w < W(out); ++w)
            y[size_t{h} * W(out) + w] = x[size_t{h % H(in)} * W(in) + w % W(in)];
      }
  return kNnOk;
}

Status mf_OrvN_Depth2Space_forward(NetArena* net, uint32_t, uint32_t layer) {
  constexpr const char* kTag = "mf_OrvN_Depth2Space_forward";
  const NetTensor& in = *Input(net, layer, 0);
  const NetTensor& out = *Output(net, layer);
  const auto& p = *At<LayerBlockRearrange>(net, layer);
  if (in.data_type != dtype::kFloat32) {
    OpReport(kTag, __LINE__, "[ERROR]: Unsupported data type in depth2space.");
    return kNnNotSupported;
  }
  const uint32_t s = p.block;
  if (p.mode == kModeDcr && s != kDcrBlock) {
    OpReport(kTag, __LINE__, "[ERROR]: Unsupported block size = %d in depth2space Mode DCR.\n", s);
    return kNnNotSupported;
  }
  if (p.mode != kModeDcr && p.mode != kModeCrd) {
    OpReport(kTag, __LINE__, "[ERROR]: Unsupported Mode:%d.\n", p.mode);
    return kNnNotSupported;
  }
  if (s == 0 || uint64_t{C(out)} * s * s != C(in) || uint64_t{H(in)} * s != H(out) ||
      uint64_t{W(in)} * s != W(out) || B(in) != B(out))
    return kNnBadArgument;
  for (uint32_t b = 0; b < B(out); ++b)
    for (uint32_t c = 0; c < C(out); ++c)
      for (uint32_t h = 0; h < H(out); ++h) {
        float* y = ElementAt<float>(out, b, c, h, 0);
        for (uint32_t w = 0; w < W(out); ++w) {
          const uint32_t i = h % s, j = w % s;
          const uint32_t ic = p.mode == kModeCrd ? c * s * s + i * s + j : (s * i + j) * C(out) + c;
          y[w] = *ElementAt<float>(in, b, ic, h / s, w / s);
        }
      }
  return kNnOk;
}

// Channel i * n + j becomes channel j * g + i, n = C / g.
Status mf_OrvN_ChannelShuffle_forward(NetArena* net, uint32_t, uint32_t layer) {
  constexpr const char* kTag = "mf_OrvN_ChannelShuffle_forward";
  const NetTensor& in = *Input(net, layer, 0);
  const NetTensor& out = *Output(net, layer);
  const uint32_t g = At<LayerChannelShuffle>(net, layer)->group;
  const bool f = in.data_type == dtype::kFloat32;
  if (!f && in.data_type != dtype::kUint8) {
    OpReport(kTag, __LINE__, "Error: Unsupported Data Type.");
    return kNnNotSupported;
  }
  if (!f && (H(in) != H(out) || W(in) != W(out))) {
    OpReport(kTag, __LINE__,
             "[ERROR] The input's size (H:%d W:%d) is not equal to output's (H:%d W:%d)\n", H(in),
             W(in), H(out), W(out));
    return kNnBadArgument;
  }
  if (g == 0 || C(in) % g != 0 || C(in) != C(out) || Plane(in) != Plane(out) || B(in) < B(out)) {
    OpReport(kTag, __LINE__,
             f ? "Error: group number error in channelshuffle."
               : "Error: group number error in channelshuffle quantification.");
    OpReport(kTag, __LINE__,
             f ? "Error: mf_OrvN_ChannelShuffle_C_FL." : "Error: mf_OrvN_ChannelShuffle_C_Qua.");
    return kNnBadArgument;
  }
  const uint32_t n = C(in) / g;
  const size_t bytes = Plane(in) * (f ? sizeof(float) : 1);
  const auto* x = static_cast<const uint8_t*>(in.data);
  auto* y = static_cast<uint8_t*>(out.data);
  for (uint32_t b = 0; b < B(out); ++b)
    for (uint32_t i = 0; i < g; ++i)
      for (uint32_t j = 0; j < n; ++j)
        std::memcpy(y + (size_t{b} * C(out) + j * g + i) * bytes,
                    x + (size_t{b} * C(in) + i * n + j) * bytes, bytes);
  return kNnOk;
}

// The whole tensor, padding included, when input and output are distinct buffers of one
// geometry.
Status mf_OrvN_IdentityCopy_forward(NetArena* net, uint32_t, uint32_t layer) {
  const NetTensor& in = *Input(net, layer, 0);
  const NetTensor& out = *Output(net, layer);
  if (in.data == out.data) return kNnOk;
  if (in.data_type != out.data_type || CpuByteSize(in) < CpuByteSize(out) ||
      CpuStrides(in).batch != CpuStrides(out).batch)
    return kNnBadArgument;
  std::memmove(out.data, in.data, CpuByteSize(out));
  return kNnOk;
}

// Each record is the class word and zeroed words.
constexpr uint32_t kRecord = 36;

}  // namespace

const OpEnvDesc Slice_OpEnv = PlainOpEnvDesc<cpu_class::kSlice, kRecord, &mf_OrvN_Slice_forward>();
const OpEnvDesc Tile_OpEnv = PlainOpEnvDesc<cpu_class::kTile, kRecord, &mf_OrvN_Tile_forward>();
const OpEnvDesc Depth2Space_OpEnv =
    PlainOpEnvDesc<cpu_class::kDepth2Space, kRecord, &mf_OrvN_Depth2Space_forward>();
const OpEnvDesc ChannelShuffle_OpEnv =
    PlainOpEnvDesc<cpu_class::kChannelShuffle, kRecord, &mf_OrvN_ChannelShuffle_forward>();
const OpEnvDesc IdentityCopy_OpEnv =
    PlainOpEnvDesc<cpu_class::kIdentityCopy, kRecord, &mf_OrvN_IdentityCopy_forward>();

}  // namespace orvnn
