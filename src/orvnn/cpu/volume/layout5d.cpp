// The five-dimensional reshape (to and from the four-dimensional layout), transpose (any
// permutation of the five axes) and element-wise sum (float, or 8-bit with multipliers and a
// shift, and a fused rectifier for float).
#include <algorithm>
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

// Each tag is the first argument of OpReport for its own operator's reports, except where the name
// of a float or 8-bit path is passed instead.
constexpr char kReshapeTag[] = "5c1e8a3f0d7b4926c1e8a3f0d7b49265";
constexpr char kTransposeTag[] = "0a9d6c3f2e5b8147a0d9c6f3e2b58174";
constexpr char kEltwiseTag[] = "e4b1a7d0c3f69258b4e1d7a0f3c69582";

// Every forward function calls this first, on its first input, so that past the check "not float"
// can be read as 8-bit.
bool Supported(uint32_t type) { return type == dtype::kFloat32 || type == dtype::kUint8; }

// ---- Reshape3D. ----

// Rows of one tensor in dense order: `rows` runs of `run` elements `pitch` apart, grouped
// `per_group` rows to a group `group_pitch` apart (planes of the four-dimensional float layout).
struct Runs {
  // All three are counted in elements, not bytes; Gather and Scatter multiply by the element size.
  // One pitch spans the whole tensor, so the step from the last run of a channel or batch to the
  // next must equal the step between neighbouring runs.
  int64_t count, run, pitch;
};

// The dense runs of a tensor: five-dimensional rows, float planes, or 8-bit rows.
Runs RunsOf(const NetTensor& t) {
  // Here a run is one row of W elements, and every row of every depth, channel and batch counts as
  // a run of its own.
  if (t.layout == layout::kNcdhw)
    return {Extent(t, 0) * Extent(t, 1) * Extent(t, 2) * Extent(t, 3), Extent(t, 4), RowPitch(t)};
  const TensorStrides s = CpuStrides(t);
  // A float plane has its rows back to back and padding only at its end, so the whole H x W plane
  // is one run. A 3 x 5 plane gives a run of 15 elements; the pitch is the channel stride.
  if (t.data_type == dtype::kFloat32)
    return {int64_t{t.dims[kDimB]} * t.dims[kDimC], int64_t{t.dims[kDimH]} * t.dims[kDimW],
            static_cast<int64_t>(s.channel)};
  return {int64_t{t.dims[kDimB]} * t.dims[kDimC] * t.dims[kDimH], int64_t{t.dims[kDimW]},
          static_cast<int64_t>(s.row)};
}

// Run i starts at i * pitch in the tensor and at i * run in the dense buffer. With run 15 and
// pitch 16, the second float run is read from element 16 (byte 64) and lands at element 15 (byte
// 60), which drops the padding.
void Gather(const uint8_t* from, const Runs& r, size_t element, uint8_t* dense) {
  for (int64_t i = 0; i < r.count; ++i)
    std::memcpy(dense + static_cast<size_t>(i * r.run) * element,
                from + static_cast<size_t>(i * r.pitch) * element,
                static_cast<size_t>(r.run) * element);
}
// The inverse of Gather, with the runs of the other tensor. Only the run elements are written, so
// the padding between runs in the destination keeps its old content.
void Scatter(const uint8_t* dense, const Runs& r, size_t element, uint8_t* to) {
  for (int64_t i = 0; i < r.count; ++i)
    std::memcpy(to + static_cast<size_t>(i * r.pitch) * element,
                dense + static_cast<size_t>(i * r.run) * element,
                static_cast<size_t>(r.run) * element);
}

// Counts elements without padding, so two tensors with different pitches can be compared. The
// first factor is widened to 64 bits so that the whole product is computed in 64 bits.
int64_t Dense(const NetTensor& t) {
  return t.layout == layout::kNcdhw
             ? DenseElements(t)
             : int64_t{t.dims[kDimB]} * t.dims[kDimC] * t.dims[kDimH] * t.dims[kDimW];
}

// Reshapes in two copies: Gather packs the input into the workspace in dense order, then Scatter
// spreads it with the output's runs. Neither copy needs to know the other side's shape; only the
// element counts must agree. The workspace must hold the dense input, as sized by
// Reshape3DWorkspaceBytes.
Status mf_OrvN_Reshape3D_forward(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor& in = *layers::Input(net, layer, 0);
  const NetTensor& out = *layers::Output(net, layer, 0);
  if (!Supported(in.data_type)) {
    OpReport(kReshapeTag, 30, "Error: Unsupported Data Type.");
    return kNnNotSupported;
  }
  if (in.data == out.data) {
    OpReport(kReshapeTag, 35, "Error: Unsupported Inplace Operation in reshape.");
    return kNnNotSupported;
  }
  const char* path = in.data_type == dtype::kFloat32 ? "mf_OrvN_3DCNN_Reshape_FL_Imp"
                                                     : "mf_OrvN_3DCNN_Reshape_U8_Imp";
  // Exactly one side must be five-dimensional; a reshape between two tensors of the same layout is
  // refused.
  const bool to5d = in.layout == layout::kNchw && out.layout == layout::kNcdhw;
  const bool from5d = in.layout == layout::kNcdhw && out.layout == layout::kNchw;
  if (!to5d && !from5d) {
    OpReport(path, 40, "Error: Unsupported Data layout.");
    return kNnNotSupported;
  }
  if (out.data_type != in.data_type || Dense(in) != Dense(out)) {
    OpReport(path, 45, "Error: The output (type %d, %lld elements) differs from the input's.\n",
             static_cast<int>(out.data_type), static_cast<long long>(Dense(out)));
    // A type mismatch is reported as unsupported, while a differing element count is a bad
    // argument. If both differ, the type decides the code.
    return out.data_type != in.data_type ? kNnNotSupported : kNnBadArgument;
  }
  const size_t element = ElementSize(in.data_type);
  uint8_t* dense = OpEnvWorkspacePtr(net, op_env);
  Gather(static_cast<const uint8_t*>(in.data), RunsOf(in), element, dense);
  Scatter(dense, RunsOf(out), element, static_cast<uint8_t*>(out.data));
  return kNnOk;
}

// ---- Transpose5D. ----

// Element strides along B, C, D, H and W. A four-dimensional tensor met on either side keeps
// its own layout: float planes padded as a whole, not row by row.
void AxisStrides(const NetTensor& t, int64_t stride[5]) {
  // The strides are in elements, since Permute adds them to typed pointers. W always has stride 1
  // because the elements of a row are adjacent.
  const TensorStrides s = CpuStrides(t);
  stride[0] = s.batch, stride[1] = s.channel, stride[2] = s.slice, stride[3] = s.row;
  stride[4] = 1;
}

// Walks the output in its own order and looks up each source element by stride, so output rows are
// written contiguously. The caller must have checked that perm is a permutation and that the
// extents match, because nothing is bounds-checked here.
template <class T>
void Permute(const NetTensor& in, const NetTensor& out, const int perm[5]) {
  int64_t in_stride[5], out_stride[5];
  AxisStrides(in, in_stride);
  AxisStrides(out, out_stride);
  // Output axis j runs along input axis perm[j].
  int64_t step[5];
  // With perm = {0, 2, 1, 3, 4}, step[1] is the input's depth stride and step[2] its channel
  // stride, so moving one channel in the output moves one depth slice in the input.
  for (int j = 0; j < 5; ++j) step[j] = in_stride[perm[j]];
  const T* src = static_cast<const T*>(in.data);
  T* dst = static_cast<T*>(out.data);
  for (int64_t b = 0; b < Extent(out, 0); ++b)
    for (int64_t c = 0; c < Extent(out, 1); ++c)
      for (int64_t d = 0; d < Extent(out, 2); ++d)
        for (int64_t h = 0; h < Extent(out, 3); ++h) {
          const T* s = src + b * step[0] + c * step[1] + d * step[2] + h * step[3];
          T* o =
              dst + b * out_stride[0] + c * out_stride[1] + d * out_stride[2] + h * out_stride[3];
          // When perm[4] is 4 the step is 1 and this is a plain row copy; otherwise each output
          // element jumps by the stride of another input axis.
          for (int64_t w = 0; w < Extent(out, 4); ++w) o[w] = s[w * step[4]];
        }
}

Status mf_OrvN_Transpose5D_forward(NetArena* net, uint32_t, uint32_t layer) {
  const NetTensor& in = *layers::Input(net, layer, 0);
  const NetTensor& out = *layers::Output(net, layer, 0);
  if (!Supported(in.data_type)) {
    OpReport(kTransposeTag, 30, "Error: Unsupported Data Type.");
    return kNnNotSupported;
  }
  int perm[5];
  bool seen[5] = {};
  // A four-dimensional tensor holds one plane per channel: it has no room for a depth.
  const auto flat = [](const NetTensor& t) { return t.layout != layout::kNcdhw; };
  // Starts the running verdict with the type and depth conditions; the loop below narrows it and
  // never sets it back to true.
  bool ok = out.data_type == in.data_type && !(flat(in) && Extent(in, 2) != 1) &&
            !(flat(out) && Extent(out, 2) != 1);
  for (int j = 0; j < 5; ++j) {
    perm[j] = static_cast<int>(image::LayerWord(net, layer, 40 + 4 * j));
    // The range test comes before seen[] is indexed, and a failure keeps ok false, so neither seen
    // nor Extent is reached with an index outside 0 to 4. For {0, 1, 1, 3, 4} the check fails at j
    // = 2, as axis 1 was already taken.
    ok = ok && perm[j] >= 0 && perm[j] < 5 && !seen[perm[j]];
    if (ok) seen[perm[j]] = true;
    ok = ok && Extent(out, j) == Extent(in, perm[j]);
  }
  if (!ok) {
    OpReport(kTransposeTag, 40,
             "Error: The permutation or the output's type or extents do not fit the input.");
    return kNnBadArgument;
  }
  if (in.data_type == dtype::kFloat32) {
    Permute<float>(in, out, perm);
  } else {
    Permute<uint8_t>(in, out, perm);
  }
  return kNnOk;
}

// ---- Eltwise3D. ----

constexpr uint32_t kMaxInputs = 10;

// Makes sure that one item size and one offset per batch fit all operands, since the sums run over
// flat arrays. That is why row pitches must match as well as extents. Batch counts may be larger
// than the first input's; only the first input's count is processed.
Status CheckShapes(NetArena* net, uint32_t layer, uint32_t n, const NetTensor& out) {
  const NetTensor& first = *layers::Input(net, layer, 0);
  for (uint32_t k = 0; k < n; ++k) {
    const NetTensor& x = *layers::Input(net, layer, k);
    const bool same = Extent(x, 1) == Extent(out, 1) && Extent(x, 2) == Extent(out, 2) &&
                      Extent(x, 3) == Extent(out, 3) && Extent(x, 4) == Extent(out, 4) &&
                      RowPitch(x) == RowPitch(out) && Extent(x, 0) >= Extent(first, 0) &&
                      x.data_type == first.data_type && x.data != nullptr;
    if (!same) {
      OpReport(kEltwiseTag, 50, "Error: mf_OrvN_EltwiseSum_C_FL.");
      return kNnBadArgument;
    }
  }
  if (Extent(out, 0) < Extent(first, 0) || out.data_type != first.data_type) {
    OpReport(kEltwiseTag, 55, "Error: mf_OrvN_EltwiseSum_C_FL.");
    return out.data_type != first.data_type ? kNnNotSupported : kNnBadArgument;
  }
  return kNnOk;
}

// Adds batch item b of all n inputs into o. With two inputs each o[i] is written after its
// operands are read; with more, o is cleared first and used as the accumulator, so it must not
// share memory with an input.
void SumFloat(NetArena* net, uint32_t layer, uint32_t n, int64_t count, int64_t item, int64_t b,
              float* o) {
  auto in = [&](uint32_t k) {
    return static_cast<const float*>(layers::Input(net, layer, k)->data) + b * item;
  };
  if (n == 2) {
    const float *x = in(0), *y = in(1);
    for (int64_t i = 0; i < count; ++i) o[i] = x[i] + y[i];
    return;
  }
  // Inputs are added in pairs half apart, and an odd last one alone. For n = 5, half is 2: (0 +
  // 2), then (1 + 3), then 4. This order fixes the float rounding, so changing it can change the
  // low bits of results.
  const uint32_t half = n / 2;
  std::fill(o, o + count, 0.0f);
  for (uint32_t k = 0; k < half; ++k) {
    const float *x = in(k), *y = in(k + half);
    for (int64_t i = 0; i < count; ++i) o[i] = o[i] + (x[i] + y[i]);
  }
  if (n % 2 == 1) {
    const float* z = in(n - 1);
    for (int64_t i = 0; i < count; ++i) o[i] = o[i] + z[i];
  }
}

// Computes the sum of (x - zero point) * multiplier over the inputs in 64 bits and rounds only
// once, in store. The acc buffer is touched only for three or more inputs and must then hold count
// 64-bit values.
void SumBytes(NetArena* net, uint32_t layer, uint32_t n, int64_t count, int64_t item, int64_t b,
              int64_t* acc, uint8_t* o, const int32_t* m, int32_t shift, int32_t zero_out) {
  auto in = [&](uint32_t k) { return layers::ByteData(*layers::Input(net, layer, k)) + b * item; };
  auto zero = [&](uint32_t k) { return layers::Input(net, layer, k)->zero_point & 0xFF; };
  auto store = [&](int64_t i, int64_t a) {
    // Adding half of 2^shift before the shift rounds to nearest, with ties going up. With shift 4,
    // a sum of 40 (2.5) gives 48 >> 4 = 3 and -40 gives -32 >> 4 = -2. The output zero point is
    // added after that, and the clamp keeps the result within a byte.
    const int64_t v = ((a + (int64_t{1} << (shift - 1))) >> shift) + zero_out;
    o[i] = static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
  };
  if (n == 2) {
    const uint8_t *x = in(0), *y = in(1);
    const int32_t z0 = zero(0), z1 = zero(1);
    for (int64_t i = 0; i < count; ++i)
      store(i, int64_t{x[i] - z0} * m[0] + int64_t{y[i] - z1} * m[1]);
    return;
  }
  std::fill(acc, acc + count, int64_t{0});
  for (uint32_t k = 0; k < n; ++k) {
    const uint8_t* x = in(k);
    const int32_t z = zero(k);
    // The difference lies within -255 to 255, but its product with a 32-bit multiplier can need
    // about 40 bits, hence the widening before the multiplication.
    for (int64_t i = 0; i < count; ++i) acc[i] += int64_t{x[i] - z} * m[k];
  }
  for (int64_t i = 0; i < count; ++i) store(i, acc[i]);
}

// Refuses by type, operation, input count and shape in turn, then sums one batch item at a time.
// On the 8-bit path act_type is not consulted.
Status mf_OrvN_Eltwise3D_forward(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor& first = *layers::Input(net, layer, 0);
  const NetTensor& out = *layers::Output(net, layer, 0);
  const auto& p = *At<LayerEltwise>(net, layer);
  const bool fl = first.data_type == dtype::kFloat32;
  if (!Supported(first.data_type)) {
    OpReport(kEltwiseTag, 30, "Error: Unsupported Data Type.");
    return kNnNotSupported;
  }
  const char* path = fl ? "mf_OrvN_EltwiseCommon_FL_3D" : "mf_OrvN_EltwiseCommon_U8_3D";
  if (p.operation == 0 || p.operation == 3) {
    OpReport(path, 35, "[ERROR] elementwise 3D not support mul.");
    return kNnNotSupported;
  }
  // Operation 1, the sum, is the only one that gets past this point.
  if (p.operation != 1) {
    OpReport(path, 36, "Error: Unsupported eltwise type[%d].\n", static_cast<int>(p.operation));
    return kNnNotSupported;
  }
  const uint32_t n = layers::InputCount(net, layer);
  if (n < 2) {
    OpReport(path, 40, "[Error]: The Input Size in Eltwise Sum need greater than 2.");
    return kNnBadArgument;
  }
  if (const Status s = CheckShapes(net, layer, n, out); s != kNnOk) return s;
  const int64_t item = ItemElements(out), batches = Extent(first, 0);
  const int32_t shift = static_cast<int32_t>(p.shift);
  int64_t* acc = nullptr;
  if (!fl) {
    const uint32_t stored = At<OpEnvWorkspace>(net, op_env)->workspace_size;
    // The accumulator takes 8 bytes per element and is needed from three inputs on. For three
    // inputs of 1000 elements per item that is 8000 bytes, reused for every batch item.
    const uint64_t need = n >= 3 ? static_cast<uint64_t>(item) * 8 : 0;
    // A shift below 1 would make the rounding term's own shift count negative, and one above 63
    // would exceed the width of the 64-bit sum. One multiplier is read per input, so the input
    // count is capped here; the float path has no such cap.
    if (n > kMaxInputs || shift < 1 || shift > 63 || (stored != 0 && stored < need)) {
      OpReport(path, 45, "Error: %u inputs, shift %d or a workspace of %u bytes is out of range.\n",
               n, shift, stored);
      return kNnBadArgument;
    }
    acc = reinterpret_cast<int64_t*>(OpEnvWorkspacePtr(net, op_env));
  }
  // Type 0 leaves the sum as it is and type 1 applies the rectifier. For higher types the output
  // already holds the plain sum when the error is returned.
  if (fl && p.act_type > 1) {
    // The sum is written first; the activation's refusal follows it.
    for (int64_t b = 0; b < batches; ++b)
      SumFloat(net, layer, n, item, item, b, layers::FloatData(out) + b * item);
    OpReport("mf_OrvN_3D_Neon_Relu_For_NonReluOp_C_FL", 60, "Error: Unsupported relu(%d).\n",
             static_cast<int>(p.act_type));
    OpReport(kEltwiseTag, 61, "Error: mf_OrvN_Neon_Relu_For_NonReluOp_C_FL in eltwise");
    return kNnBadArgument;
  }
  for (int64_t b = 0; b < batches; ++b) {
    if (fl) {
      float* o = layers::FloatData(out) + b * item;
      SumFloat(net, layer, n, item, item, b, o);
      // A NaN fails the comparison and therefore passes through unchanged instead of becoming 0.
      if (p.act_type == 1)
        for (int64_t i = 0; i < item; ++i) o[i] = o[i] < 0.0f ? 0.0f : o[i];
    } else {
      SumBytes(net, layer, n, item, item, b, acc, layers::ByteData(out) + b * item, p.multipliers,
               shift, out.zero_point & 0xFF);
    }
  }
  return kNnOk;
}

}  // namespace

// Gives the size of the dense copy made by the reshape: a float input of 1152 elements needs 4608
// bytes. The result is 0 when a tensor is absent or neither side is five-dimensional.
uint32_t Reshape3DWorkspaceBytes(const NetArena* net, uint32_t layer) {
  auto* arena = const_cast<NetArena*>(net);
  const NetTensor* in = TensorAt(arena, LayerInputTensor(arena, layer, 0));
  const NetTensor* out = TensorAt(arena, LayerOutputTensor(arena, layer, 0));
  if (in == nullptr || out == nullptr ||
      (in->layout != layout::kNcdhw && out->layout != layout::kNcdhw))
    return 0;
  // The product is formed in 64 bits and capped, so a huge tensor yields the largest 32-bit value
  // instead of wrapping to a small size.
  return static_cast<uint32_t>(std::min<uint64_t>(
      static_cast<uint64_t>(Dense(*in)) * ElementSize(in->data_type), UINT32_MAX));
}

// Must stay in step with the need computed in the forward function: 8 bytes per output item
// element, and only for 8-bit sums of three or more inputs. Float sums accumulate in the output,
// and two-input sums store directly.
uint32_t Eltwise3DWorkspaceBytes(const NetArena* net, uint32_t layer) {
  auto* arena = const_cast<NetArena*>(net);
  const NetTensor* in = TensorAt(arena, LayerInputTensor(arena, layer, 0));
  const NetTensor* out = TensorAt(arena, LayerOutputTensor(arena, layer, 0));
  if (in == nullptr || out == nullptr || in->data_type != dtype::kUint8 ||
      LayerAt(arena, layer)->inputs.count < 3)
    return 0;
  return static_cast<uint32_t>(
      std::min<uint64_t>(static_cast<uint64_t>(ItemElements(*out)) * 8, UINT32_MAX));
}

}  // namespace volume

constexpr auto* mf_OrvN_Reshape3D_OpEnv_Construct = &OpEnvConstruct<cpu_class::kReshape3D, 8>;
constexpr auto* mf_OrvN_Reshape3D_OpEnv_Init = &OpEnvWorkspaceInit<>;
constexpr auto* mf_OrvN_Reshape3D_OpEnv_Prepare = &OpEnvDefaultPrepare;
// The object size has to agree with the size given to the construct template above. The workspace
// init belongs with the run function, which fetches its dense buffer through OpEnvWorkspacePtr.
const OpEnvDesc Reshape3D_OpEnv = {
    .object_size = 8,
    .construct = mf_OrvN_Reshape3D_OpEnv_Construct,
    .destroy = &OpEnvNop,
    .init = mf_OrvN_Reshape3D_OpEnv_Init,
    .uninit = &OpEnvDefaultSlot,
    .prepare = mf_OrvN_Reshape3D_OpEnv_Prepare,
    .run = &volume::mf_OrvN_Reshape3D_forward,
};
constexpr auto* mf_OrvN_Transpose5D_OpEnv_Construct = &OpEnvConstruct<cpu_class::kTranspose5D, 40>;
constexpr auto* mf_OrvN_Transpose5D_OpEnv_Init = &OpEnvDefaultSlot;
constexpr auto* mf_OrvN_Transpose5D_OpEnv_Prepare = &OpEnvDefaultPrepare;
// Init is the default slot rather than the workspace one, because Permute copies straight from
// input to output and uses no scratch memory.
const OpEnvDesc Transpose5D_OpEnv =
    layers::NamedOpEnvDesc(40, mf_OrvN_Transpose5D_OpEnv_Construct, mf_OrvN_Transpose5D_OpEnv_Init,
                           mf_OrvN_Transpose5D_OpEnv_Prepare, &volume::mf_OrvN_Transpose5D_forward);
constexpr auto* mf_OrvN_Eltwise3D_OpEnv_Construct =
    &volume::KeepSizeConstruct<cpu_class::kEltwise3D, 40>;
constexpr auto* mf_OrvN_Eltwise3D_OpEnv_Init = &OpEnvWorkspaceInit<>;
constexpr auto* mf_OrvN_Eltwise3D_OpEnv_Prepare = &OpEnvDefaultPrepare;
// Uses the workspace init like the reshape, since the 8-bit run reads the stored workspace size
// and takes its accumulator from there.
const OpEnvDesc Eltwise3D_OpEnv = {
    .object_size = 40,
    .construct = mf_OrvN_Eltwise3D_OpEnv_Construct,
    .destroy = &OpEnvNop,
    .init = mf_OrvN_Eltwise3D_OpEnv_Init,
    .uninit = &OpEnvDefaultSlot,
    .prepare = mf_OrvN_Eltwise3D_OpEnv_Prepare,
    .run = &volume::mf_OrvN_Eltwise3D_forward,
};

}  // namespace orvnn
