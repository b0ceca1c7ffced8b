// Maximum and average pooling of five-dimensional float and 8-bit tensors over kD x kH x kW
// windows. The padded input (input elements, the pad value within the pads, and past them, for
// windows rounded up, the extension) is copied to the workspace when the windows need it; for
// each output row and block of Q columns the windows' columns of every slice are staged with
// four channels interleaved, and a kernel computes the block for four channels at once.
#include <algorithm>
#include <cfloat>
#include <cstring>

#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/layers/layer_io.h"
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_log.h"
#include "orvnn/cpu/volume/conv3d.h"
#include "orvnn/cpu/volume/pool3d_kernels.h"
#include "orvnn/cpu/volume/volume.h"

namespace orvnn {
namespace volume {
namespace {

constexpr char kPoolTag[] = "7e2c5a8f1d0b4396e7c2a5f8d1b03964";
constexpr int64_t kGroup = 4;  // channels interleaved in one staged element

struct PoolAxis {
  int64_t in, k, s, pb, pe, out;

  int64_t Padded() const { return pb + in + pe; }
  int64_t Needed() const { return SizeProduct({out - 1, s}) + k; }
  // Window mode 0 extends the padded input to cover windows rounded up.
  int64_t Working(bool extend) const { return extend ? std::max(Padded(), Needed()) : Padded(); }
  int64_t Reserved(bool extend) const {
    const int64_t p = Padded();
    return extend ? k + ((p - k - 1 + s) / s) * s : p;
  }
  // The divisor's extent for the window of output o: within the input only (mode 1), else up
  // to the end of the trailing pad.
  int64_t Span(int64_t o, bool inside_only) const {
    int64_t lo = o * s - pb, hi = lo + k;
    if (inside_only) {
      lo = std::max<int64_t>(lo, 0);
      hi = std::min(hi, in);
    } else {
      hi = std::min(hi, in + pe);
    }
    return hi - lo;
  }
};

struct PoolGeometry {
  PoolAxis ax[3];  // D, H, W
  int64_t cin, cout, in_pitch, out_pitch;
  bool extend, inside_only, average;
  int64_t q, align;      // outputs per call; row alignment of the padded copy
  int64_t work[3];       // extents of the padded copy
  bool copied;           // whether the windows need the padded copy
  int64_t copy_pitch;    // its row, in elements
  int64_t stage_depth;   // slices staged: the working depth, or more where windows reach past
  int64_t row_w;         // staged columns of one block
  int64_t stage_offset;  // elements before the staging area
  int64_t group_elements;

  int64_t Groups(int64_t channels) const { return (channels + kGroup - 1) / kGroup; }
  int64_t SliceElements() const { return ax[1].k * row_w * kGroup; }
  int64_t WorkspaceElements() const {
    const int64_t staging = SizeProduct({Groups(cin), group_elements});
    return staging >= kSizeCeiling - stage_offset ? kSizeCeiling : stage_offset + staging;
  }
};

bool Valid(const PoolAxis& a) {
  const auto positive = [](int64_t v) { return static_cast<int32_t>(v) >= 1; };
  return positive(a.k) && positive(a.s) && static_cast<int32_t>(a.pb) >= 0 &&
         static_cast<int32_t>(a.pe) >= 0;
}

// The geometry of the layer, or false where its window, stride, pads or channels do not fit.
bool GeometryOf(const LayerOp65& p, const NetTensor& in, const NetTensor& out, PoolGeometry* g) {
  *g = {};
  g->ax[0] = {Extent(in, 2), p.kernel_d, p.stride_d, p.pad_before_d, p.pad_after_d, Extent(out, 2)};
  g->ax[1] = {Extent(in, 3), p.kernel_h, p.stride_h, p.pad_before_h, p.pad_after_h, Extent(out, 3)};
  g->ax[2] = {Extent(in, 4), p.kernel_w, p.stride_w, p.pad_before_w, p.pad_after_w, Extent(out, 4)};
  g->cin = Extent(in, 1), g->cout = Extent(out, 1);
  if (!(Valid(g->ax[0]) && Valid(g->ax[1]) && Valid(g->ax[2])) || g->cout > g->cin) return false;
  g->in_pitch = RowPitch(in), g->out_pitch = RowPitch(out);
  g->extend = p.convention == 0, g->inside_only = p.convention == 1, g->average = p.method == 1;
  const bool bytes = in.data_type == dtype::kUint8;
  g->q = bytes ? 8 : 4, g->align = bytes ? 8 : 4;
  const auto aligned = [&](int64_t v) { return (v + g->align - 1) / g->align * g->align; };
  int64_t reserved[3];
  for (int a = 0; a < 3; ++a) {
    g->work[a] = g->ax[a].Working(g->extend);
    reserved[a] = std::max(g->ax[a].Reserved(g->extend), g->work[a]);
    g->copied = g->copied || g->work[a] != g->ax[a].in;
  }
  g->copy_pitch = aligned(g->work[2]);
  g->stage_depth = std::max(g->work[0], g->ax[0].Needed());
  g->row_w = (g->q - 1) * g->ax[2].s + g->ax[2].k;
  g->stage_offset = SizeProduct({g->cin, reserved[0], reserved[1], aligned(reserved[2])});
  g->group_elements = SizeProduct({g->stage_depth, g->SliceElements()});
  return true;
}

// Values as the windows read them: the input itself, or its padded copy.
template <class T>
struct PoolSource {
  const T* data;
  int64_t d, h, w, pitch;
  T beyond;  // past the source's extents

  const T* Row(int64_t c, int64_t z, int64_t y) const {
    return data + ((c * d + z) * h + y) * pitch;
  }
};

// The padded copy of one batch item: pads hold `pad`, the extension past them `beyond`.
template <class T>
PoolSource<T> BuildPaddedCopy(const PoolGeometry& g, const T* item, T pad, T beyond, T* copy) {
  const PoolAxis &D = g.ax[0], &H = g.ax[1], &W = g.ax[2];
  for (int64_t c = 0; c < g.cin; ++c)
    for (int64_t z = 0; z < g.work[0]; ++z)
      for (int64_t y = 0; y < g.work[1]; ++y) {
        T* row = copy + ((c * g.work[0] + z) * g.work[1] + y) * g.copy_pitch;
        const int64_t iz = z - D.pb, iy = y - H.pb;
        const bool padded_row = z < D.Padded() && y < H.Padded();
        const bool input_row = iz >= 0 && iz < D.in && iy >= 0 && iy < H.in;
        std::fill(row, row + g.copy_pitch, beyond);
        if (!padded_row) continue;
        std::fill(row, row + W.Padded(), pad);
        if (input_row)
          std::copy_n(item + ((c * D.in + iz) * H.in + iy) * g.in_pitch, W.in, row + W.pb);
      }
  return {copy, g.work[0], g.work[1], g.work[2], g.copy_pitch, beyond};
}

// Stages the windows of output row y_out, columns from w0 on, for every input channel group:
// channels past the input read 0, positions past the source its `beyond` value.
template <class T>
void Stage(const PoolGeometry& g, const PoolSource<T>& src, int64_t y_out, int64_t w0, T* stage) {
  const int64_t x0 = w0 * g.ax[2].s;
  const int64_t inside = std::clamp<int64_t>(src.w - x0, 0, g.row_w);
  for (int64_t grp = 0; grp < g.Groups(g.cin); ++grp)
    for (int64_t z = 0; z < g.stage_depth; ++z)
      for (int64_t r = 0; r < g.ax[1].k; ++r) {
        T* out = stage + grp * g.group_elements + z * g.SliceElements() + r * g.row_w * kGroup;
        const int64_t y = y_out * g.ax[1].s + r;
        for (int64_t lane = 0; lane < kGroup; ++lane) {
          const int64_t c = grp * kGroup + lane;
          if (c >= g.cin) {
            for (int64_t x = 0; x < g.row_w; ++x) out[x * kGroup + lane] = T(0);
            continue;
          }
          const int64_t n = z < src.d && y < src.h ? inside : 0;
          const T* row = n > 0 ? src.Row(c, z, y) + x0 : nullptr;
          for (int64_t x = 0; x < n; ++x) out[x * kGroup + lane] = row[x];
          for (int64_t x = n; x < g.row_w; ++x) out[x * kGroup + lane] = src.beyond;
        }
      }
}

// The averaging multipliers of the block's outputs at depth d_out of row y_out.
void Multipliers(const PoolGeometry& g, int64_t d_out, int64_t y_out, int64_t w0, float* m) {
  for (int64_t j = 0; j < g.q; ++j) {
    const float count = static_cast<float>(g.ax[0].Span(d_out, g.inside_only)) *
                        static_cast<float>(g.ax[1].Span(y_out, g.inside_only)) *
                        static_cast<float>(g.ax[2].Span(w0 + j, g.inside_only));
    m[j] = count > 0.0f ? 1.0f / count : 1.0f;
  }
}

// Pools one batch item from its source into its output.
template <class T>
void PoolItem(const PoolGeometry& g, const PoolSource<T>& src, T* stage, T* out,
              Pooling3DKernel kernel) {
  Pooling3DKernelArgs a{};
  a.staging = stage;
  a.q = static_cast<int32_t>(g.q), a.row_w = static_cast<int32_t>(g.row_w);
  a.kd = static_cast<int32_t>(g.ax[0].k), a.kh = static_cast<int32_t>(g.ax[1].k);
  a.kw = static_cast<int32_t>(g.ax[2].k);
  a.sd = static_cast<int32_t>(g.ax[0].s), a.sh = static_cast<int32_t>(g.ax[1].s);
  a.sw = static_cast<int32_t>(g.ax[2].s);
  a.group_elements = static_cast<int32_t>(g.group_elements);
  a.slice_elements = static_cast<int32_t>(g.SliceElements());
  const int64_t d_out = g.ax[0].out, h_out = g.ax[1].out;
  for (int64_t y = 0; y < h_out; ++y)
    for (int64_t w0 = 0; w0 < g.ax[2].out; w0 += g.q) {
      Stage(g, src, y, w0, stage);
      a.columns = static_cast<int32_t>(std::min(g.q, g.out_pitch - w0));
      for (int64_t grp = 0; grp < g.Groups(g.cout); ++grp)
        for (int64_t z = 0; z < d_out; ++z) {
          for (int64_t lane = 0; lane < kGroup; ++lane) {
            const int64_t c = grp * kGroup + lane;
            a.out[lane] =
                c < g.cout ? out + ((c * d_out + z) * h_out + y) * g.out_pitch + w0 : nullptr;
          }
          if (g.average) Multipliers(g, z, y, w0, a.multipliers);
          a.d_out = static_cast<int32_t>(z), a.group = static_cast<int32_t>(grp);
          kernel(a);
        }
    }
}

template <class T>
void PoolBatch(NetArena* net, uint32_t op_env, const LayerOp65& p, const PoolGeometry& g,
               const NetTensor& in, const NetTensor& out) {
  T pad, beyond;
  Pooling3DKernel kernel;
  if constexpr (sizeof(T) == 4) {
    pad = beyond = g.average ? 0.0f : -FLT_MAX;
    kernel = Pooling3DFloatKernel(g.ax[0].k, g.ax[1].k, g.ax[2].k, g.ax[2].s, p.method);
  } else {
    uint32_t pad_word;
    std::memcpy(&pad_word, &p.pad_value, 4);
    pad = g.average ? static_cast<uint8_t>(pad_word & 0xFF) : 0;
    beyond = 0;
    kernel = g.average ? &mf_OrvN_Pooling3DAve_Neon_U8 : &mf_OrvN_Pooling3DMax_Neon_U8;
  }
  T* work = reinterpret_cast<T*>(OpEnvWorkspacePtr(net, op_env));
  for (int64_t b = 0; b < Extent(in, 0); ++b) {
    const T* item = static_cast<const T*>(in.data) + b * ItemElements(in);
    const PoolSource<T> src =
        g.copied ? BuildPaddedCopy(g, item, pad, beyond, work)
                 : PoolSource<T>{item, g.ax[0].in, g.ax[1].in, g.ax[2].in, g.in_pitch, pad};
    PoolItem(g, src, work + g.stage_offset, static_cast<T*>(out.data) + b * ItemElements(out),
             kernel);
  }
}

Status mf_OrvN_Pooling3D_forward(NetArena* net, uint32_t op_env, uint32_t layer) {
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
  if (Extent(in, 0) == 0) return kNnOk;
  const auto& p = *At<LayerOp65>(net, layer);
  PoolGeometry g;
  if (!GeometryOf(p, in, out, &g)) {
    OpReport(kPoolTag, 45, "[Error]: The window, stride, pads or channels do not fit the input.");
    return kNnBadArgument;
  }
  if (g.cout == 0 || g.ax[0].out == 0 || g.ax[1].out == 0 || g.ax[2].out == 0) return kNnOk;
  // The stored size must hold the padded copy and the staging area, inside the work memory.
  const int64_t need =
      std::min<int64_t>(g.WorkspaceElements(), INT64_MAX / 4) * ElementSize(in.data_type);
  const uint32_t size = At<OpEnvWorkspace>(net, op_env)->workspace_size;
  if (need > size || need > WorkMemoryLeft(net, op_env)) {
    OpReport(kPoolTag, 52, "[Error]: The workspace of %u bytes is smaller than the %lld needed.\n",
             size, static_cast<long long>(need));
    return kNnBadArgument;
  }
  if (in.data_type == dtype::kFloat32) {
    PoolBatch<float>(net, op_env, p, g, in, out);
  } else {
    PoolBatch<uint8_t>(net, op_env, p, g, in, out);
  }
  return kNnOk;
}

}  // namespace

uint32_t Pooling3DWorkspaceBytes(const NetArena* net, uint32_t layer) {
  auto* arena = const_cast<NetArena*>(net);
  const NetTensor* in = TensorAt(arena, LayerInputTensor(arena, layer, 0));
  const NetTensor* out = TensorAt(arena, LayerOutputTensor(arena, layer, 0));
  PoolGeometry g;
  if (in == nullptr || out == nullptr || !GeometryOf(*At<LayerOp65>(net, layer), *in, *out, &g))
    return 0;
  const int64_t bytes =
      std::min<int64_t>(g.WorkspaceElements(), INT64_MAX / 4) * ElementSize(in->data_type);
  return static_cast<uint32_t>(std::min<int64_t>(bytes, UINT32_MAX));
}

}  // namespace volume

constexpr auto* mf_OrvN_Pooling3D_OpEnv_Construct =
    &volume::KeepSizeConstruct<cpu_class::kPooling3D, 44>;
constexpr auto* mf_OrvN_Pooling3D_OpEnv_Init = &OpEnvWorkspaceInit<>;
constexpr auto* mf_OrvN_Pooling3D_OpEnv_Prepare = &OpEnvDefaultPrepare;

const OpEnvDesc Pooling3D_OpEnv = {
    .object_size = 44,
    .construct = mf_OrvN_Pooling3D_OpEnv_Construct,
    .destroy = &OpEnvNop,
    .init = mf_OrvN_Pooling3D_OpEnv_Init,
    .uninit = &OpEnvDefaultSlot,
    .prepare = mf_OrvN_Pooling3D_OpEnv_Prepare,
    .run = &volume::mf_OrvN_Pooling3D_forward,
};

}  // namespace orvnn
