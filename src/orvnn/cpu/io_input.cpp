// The input operator: fills a network input tensor from the caller's buffer by a strided
// copy, a transposition from interleaved order, a widening of 8-bit values, a rearrangement
// of YUV planes, or a zero-copy binding when the buffer has the tensor's exact geometry.
#include <cstring>

#include "orvnn/core/net.h"
#include "orvnn/cpu/io_binding.h"
#include "orvnn/cpu/io_geometry.h"
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_log.h"

namespace orvnn {
namespace {

constexpr const char* kTag = "4f7d2c91a8e36b05d1c94e2a7b8f6031";

// What the run sees of the caller and the tensor.
struct InputJob {
  const LayerUserIo& user;
  // Not const, because a zero-copy binding rewrites the tensor's data pointer through it.
  NetTensor& t;
  // Both sets of strides count elements, so the typed copies add them to Src and Dst pointers
  // unscaled; for the YUV layouts an element is a byte.
  UserGeometry u;
  TensorStrides s;
  // Loop bounds come from the tensor's dims; the caller's own dims shape only u.
  uint32_t b, c, h, w, d;
  const uint8_t* src;
};

// Moves no bytes: the tensor aliases the caller's buffer, which must stay alive and unchanged
// while later operators read it. The next forward puts the planned address back before it looks at
// the new buffer.
Status ZeroCopy(InputJob& job) {
  job.t.data = job.user.buffer;
  return kNnOk;
}

// Tests the planned memory. The copy paths ask this after the zero-copy test, since a bound buffer
// needs no memory of the tensor's own.
bool HasTarget(const InputJob& job) { return job.t.data != nullptr; }

// Planar rows: for each (b, c[, d]) H rows of W elements.
template <class Src, class Dst>
void PlanarRows(const InputJob& job, bool five_d) {
  const auto* src = reinterpret_cast<const Src*>(job.src);
  auto* dst = reinterpret_cast<Dst*>(job.t.data);
  const uint32_t depth = five_d ? job.d : 1;
  // The plane stride changes meaning with the rank: in 4-D it steps from channel to channel, in
  // 5-D from depth slice to depth slice, and the channel stride takes over the outer step.
  const uint32_t u_c = five_d ? job.u.channel : job.u.plane;
  const uint32_t u_d = five_d ? job.u.plane : 0;
  const uint32_t t_c = job.s.channel;
  const uint32_t t_d = five_d ? job.s.slice : 0;
  for (uint32_t b = 0; b < job.b; ++b)
    for (uint32_t c = 0; c < job.c; ++c)
      for (uint32_t d = 0; d < depth; ++d)
        for (uint32_t y = 0; y < job.h; ++y) {
          // Each product is widened to size_t first, so that offsets in large batches do not wrap
          // at 32 bits.
          const Src* s = src + size_t{b} * job.u.batch + size_t{c} * u_c + size_t{d} * u_d +
                         size_t{y} * job.u.row;
          Dst* o = dst + size_t{b} * job.s.batch + size_t{c} * t_c + size_t{d} * t_d +
                   size_t{y} * job.s.row;
          // Values are converted, not scaled: a byte of 200 becomes 200.0f in a float tensor.
          // Padding past W is neither read nor written.
          for (uint32_t x = 0; x < job.w; ++x) o[x] = static_cast<Dst>(s[x]);
        }
}

// Interleaved to planar: tensor (b, c[, d], h, w) := caller (b[, d], h, w, c).
template <class Src, class Dst>
void Transpose(const InputJob& job, bool five_d) {
  const auto* src = reinterpret_cast<const Src*>(job.src);
  auto* dst = reinterpret_cast<Dst*>(job.t.data);
  const uint32_t depth = five_d ? job.d : 1;
  for (uint32_t b = 0; b < job.b; ++b)
    for (uint32_t c = 0; c < job.c; ++c)
      for (uint32_t d = 0; d < depth; ++d)
        for (uint32_t y = 0; y < job.h; ++y) {
          // The base already includes c, so stepping by whole pixels stays on one channel. With a
          // pixel stride of 4, channel 1 of a row reads elements 1, 5, 9 and so on. In 4-D the
          // plane stride is zero and depth is 1, so the slice term vanishes.
          const Src* s =
              src + size_t{b} * job.u.batch + size_t{d} * job.u.plane + size_t{y} * job.u.row + c;
          Dst* o = dst + size_t{b} * job.s.batch + size_t{c} * job.s.channel +
                   size_t{d} * job.s.slice + size_t{y} * job.s.row;
          for (uint32_t x = 0; x < job.w; ++x) o[x] = static_cast<Dst>(s[size_t{x} * job.u.pixel]);
        }
}

// Caller and tensor of one element type: planar rows (zero copy where the caller's rows,
// planes and batches are the tensor's own), planar 5-D rows, or a transposition.
template <class T>
Status SameType(InputJob& job) {
  const uint32_t l = job.user.layout;
  // All three strides must agree, since later operators walk the bound buffer with the tensor's
  // strides. Interleaved data has to be reordered, and 5-D rows are copied even when their strides
  // match.
  if (l == layout::kNchw && job.u.row == job.s.row && job.u.plane == job.s.channel &&
      job.u.batch == job.s.batch)
    return ZeroCopy(job);
  if (!HasTarget(job)) return kNnBadArgument;
  if (l == layout::kNhwc) {
    Transpose<T, T>(job, false);
  } else {
    PlanarRows<T, T>(job, l == layout::kNcdhw);
  }
  return kNnOk;
}

Status FromFloat(InputJob& job) {
  // Float input has no narrowing path, so the tensor must be float as well.
  if (job.t.data_type != dtype::kFloat32) return kNnNotSupported;
  switch (job.user.layout) {
    case layout::kNchw:
    case layout::kNhwc:
      return SameType<float>(job);
    case layout::kNcdhw:
      if (job.t.layout != layout::kNcdhw) return kNnOk;
      return SameType<float>(job);
    case layout::kNdhwc:
      if (job.t.layout != layout::kNcdhw) return kNnNotSupported;
      // Transpose writes without checking its target; the other float layouts get this check
      // inside SameType.
      if (!HasTarget(job)) return kNnBadArgument;
      Transpose<float, float>(job, true);
      return kNnOk;
    default:
      OpReport(kTag, 343, "Error: Unsupported Data Layout.");
      return kNnNotSupported;
  }
}

Status FromU16(InputJob& job) {
  const uint32_t l = job.user.layout;
  if (l != layout::kNchw && l != layout::kNhwc) {
    OpReport(kTag, 838, "[ERROR] Unsupported data layout in input(U16).");
    return kNnNotSupported;
  }
  // The refusal is the same for both caller layouts; only the reported message differs.
  if (job.t.layout != layout::kNchw) {
    if (l == layout::kNchw) {
      OpReport(kTag, 832, "[ERROR] Unsupported data layout in NCHW2NCHW(U16) of input.");
    } else {
      OpReport(kTag, 796, "[ERROR] Unsupported data layout in NHWC2NCHW(U16) of input.");
    }
    return kNnNotSupported;
  }
  // Two-byte values; a tensor of another element size would be overrun or misread.
  if (ElementSize(job.t.data_type) != 2) return kNnNotSupported;
  // There is no zero-copy path for 16-bit values: they are copied even when the strides match.
  if (!HasTarget(job)) return kNnBadArgument;
  if (l == layout::kNchw) {
    PlanarRows<uint16_t, uint16_t>(job, false);
  } else {
    Transpose<uint16_t, uint16_t>(job, false);
  }
  return kNnOk;
}

Status U8ToFloat(InputJob& job) {
  // Checked just for the two layouts that write, so that an unsupported layout still reaches its
  // own report below.
  if (!HasTarget(job) && (job.user.layout == layout::kNchw || job.user.layout == layout::kNhwc))
    return kNnBadArgument;
  switch (job.user.layout) {
    case layout::kNchw:
      PlanarRows<uint8_t, float>(job, false);
      return kNnOk;
    case layout::kNhwc:
      Transpose<uint8_t, float>(job, false);
      return kNnOk;
    default:
      OpReport(kTag, 764, "[ERROR] The data type of output.");
      return kNnBadArgument;
  }
}

// Luma rows of one batch: H rows of W bytes.
void CopyLuma(const InputJob& job, const uint8_t* src, uint8_t* dst) {
  // Strides in elements serve as byte strides here because both sides are 8-bit.
  CopyRows(dst, job.s.row, src, job.u.row, job.w, job.h);
}

Status TwoPlane420(InputJob& job) {
  const uint32_t l = job.user.layout;
  // The two channels stand for the luma plane and the interleaved chroma plane, each reached by
  // one plane stride.
  if (job.c != 2) {
    OpReport(kTag, 414, "[ERROR] Wrong channel size in NV21 or NV12 format!");
    return kNnBadArgument;
  }
  const bool same = job.t.layout == l;
  // These two layouts differ only in the byte order within a chroma pair, so one swap converts
  // either way. Such a conversion never binds the caller's buffer, because the bytes must change.
  const bool pair = (l == layout::kNv21 && job.t.layout == layout::kNv12) ||
                    (l == layout::kNv12 && job.t.layout == layout::kNv21);
  if (!same && !pair) {
    OpReport(kTag, 463, "[ERROR] Unsupported data layout transform in Input OpEnv!");
    return kNnNotSupported;
  }
  // Zero copy only where the caller's rows and planes are the tensor's own.
  if (same && job.b == 1 && job.u.row % 8 == 0 && job.u.row == job.s.row &&
      job.u.plane == job.s.channel)
    return ZeroCopy(job);
  if (!HasTarget(job)) return kNnBadArgument;
  // A batch is two planes, luma and chroma, rounded up to the third alignment: planes of 100 bytes
  // aligned to 64 give 256, not 200.
  const uint32_t u_batch = AlignUp(job.u.plane * 2, job.user.align[2]);
  for (uint32_t b = 0; b < job.b; ++b) {
    const uint8_t* src = job.src + size_t{b} * u_batch;
    uint8_t* dst = static_cast<uint8_t*>(job.t.data) + size_t{b} * job.s.batch;
    CopyLuma(job, src, dst);
    // Chroma has half the luma rows, so H = 6 copies 3. Its rows use the luma stride, as W/2 pairs
    // of two bytes fill W bytes again.
    for (uint32_t y = 0; y < job.h / 2; ++y) {
      const uint8_t* s = src + job.u.plane + size_t{y} * job.u.row;
      uint8_t* o = dst + job.s.channel + size_t{y} * job.s.row;
      if (same) {
        std::memcpy(o, s, job.w);
      } else {
        SwapChromaPairs(o, s, job.w);
      }
    }
  }
  return kNnOk;
}

// The caller's two chroma planes: rows of W/2 bytes `chroma_row` apart.
struct ChromaPlanes {
  // Row stride in bytes; the two offsets below are counted from the start of a batch.
  uint32_t row;
  size_t first;
  size_t second;
};

// The first plane begins where the aligned luma plane ends, the second after the aligned size of
// the first. With W = 6, H = 4, alignments 4 and 1, and rows = 2, luma takes 32 bytes, a chroma
// row 4, and the planes start at 32 and 40. The 4:2:2 path passes the full height as rows.
ChromaPlanes CallerChroma(const InputJob& job, uint32_t rows) {
  const uint32_t* a = job.user.align;
  const uint32_t row = AlignUp(job.w / 2, a[0]);
  return {row, job.u.plane, job.u.plane + AlignUp(row * rows, a[1])};
}

Status ThreePlane420(InputJob& job) {
  if (job.c != 2) {
    OpReport(kTag, 497, "[ERROR] Wrong channel size in YV12 or I420 format!");
    return kNnBadArgument;
  }
  const ChromaPlanes cp = CallerChroma(job, job.h / 2);
  const size_t t_row = job.s.row / 2;
  // H/2 rows of half a tensor row each: a row stride of 8 and H = 4 give 4-byte chroma rows and a
  // second plane 8 bytes after the first.
  const size_t t_second = size_t{job.s.row} * job.h / 4;
  // Dense luma alone is not enough, as alignment can move the chroma planes separately. With W =
  // 8, H = 4 and alignments 4 and 16, the second plane starts 16 bytes after the first where a
  // dense tensor expects 8, so the data is copied.
  if (job.b == 1 && job.u.row == job.w && job.w % 8 == 0 && job.s.row == job.w &&
      cp.first == job.s.channel && cp.row == t_row && cp.second == job.s.channel + t_second)
    return ZeroCopy(job);
  if (!HasTarget(job)) return kNnBadArgument;
  for (uint32_t b = 0; b < job.b; ++b) {
    const uint8_t* src = job.src + size_t{b} * job.u.batch;
    uint8_t* dst = static_cast<uint8_t*>(job.t.data) + size_t{b} * job.s.batch;
    CopyLuma(job, src, dst);
    uint8_t* plane1 = dst + job.s.channel;
    for (uint32_t r = 0; r < job.h / 2; ++r) {
      std::memcpy(plane1 + r * t_row, src + cp.first + size_t{r} * cp.row, job.w / 2);
      std::memcpy(plane1 + t_second + r * t_row, src + cp.second + size_t{r} * cp.row, job.w / 2);
    }
  }
  return kNnOk;
}

Status Planar422(InputJob& job) {
  if (job.c != 2) {
    OpReport(kTag, 550, "[ERROR] Wrong channel size in YUV422P format!");
    return kNnBadArgument;
  }
  const ChromaPlanes cp = CallerChroma(job, job.h);
  // Chroma keeps all H rows at half width, so a plane takes H/2 tensor rows.
  const size_t t_second = size_t{job.s.row} * job.h / 2;
  const uint32_t half = job.w / 2;
  // The tensor packs chroma rows in pairs, while the caller's are evenly spaced. The two agree
  // only if two half rows fill a tensor row exactly; a padded tensor row would leave a gap after
  // each pair.
  if (job.b == 1 && job.u.row % 8 == 0 && job.u.row == job.s.row && cp.first == job.s.channel &&
      cp.row == half && 2 * half == job.s.row && cp.second == job.s.channel + t_second)
    return ZeroCopy(job);
  if (!HasTarget(job)) return kNnBadArgument;
  for (uint32_t b = 0; b < job.b; ++b) {
    const uint8_t* src = job.src + size_t{b} * job.u.batch;
    uint8_t* dst = static_cast<uint8_t*>(job.t.data) + size_t{b} * job.s.batch;
    CopyLuma(job, src, dst);
    uint8_t* plane1 = dst + job.s.channel;
    // Two chroma rows share one tensor row.
    for (uint32_t y = 0; y < job.h; ++y) {
      // Odd rows go into the second half of the tensor row. With half = 4 and a row stride of 16,
      // y = 3 lands at 4 + 16 = 20.
      const size_t at = size_t{y % 2} * half + size_t{y / 2} * job.s.row;
      std::memcpy(plane1 + at, src + cp.first + size_t{y} * cp.row, half);
      std::memcpy(plane1 + t_second + at, src + cp.second + size_t{y} * cp.row, half);
    }
  }
  return kNnOk;
}

// One plane of H rows of W bytes (packed 4:2:2 and single image planes).
Status SinglePlane(InputJob& job) {
  // With one batch and one plane the row stride is the only one that matters, so plane and batch
  // strides are not compared.
  if (job.b == 1 && job.u.row % 8 == 0 && job.u.row == job.s.row) return ZeroCopy(job);
  if (!HasTarget(job)) return kNnBadArgument;
  for (uint32_t b = 0; b < job.b; ++b)
    CopyRows(static_cast<uint8_t*>(job.t.data) + size_t{b} * job.s.batch, job.s.row,
             job.src + size_t{b} * job.u.batch, job.u.row, job.w, job.h);
  return kNnOk;
}

constexpr uint32_t kLastU8Layout = 46;

Status U8ToU8(InputJob& job) {
  const uint32_t l = job.user.layout;
  if (l > kLastU8Layout) {
    OpReport(kTag, 720, "Error: Unsupported Data Layout (%d).\n", static_cast<int>(l));
    return kNnNotSupported;
  }
  switch (l) {
    case layout::kNchw:
    case layout::kNhwc:
      return SameType<uint8_t>(job);
    case layout::kNcdhw:
      // A planar 4-D tensor holds one slice per channel: deeper caller data would run past it.
      if (job.t.layout != layout::kNcdhw && job.d > 1) {
        OpReport(kTag, 720, "Error: Unsupported Data Layout (%d).\n", static_cast<int>(l));
        return kNnNotSupported;
      }
      return SameType<uint8_t>(job);
    case layout::kNv21:
    case layout::kNv12:
      return TwoPlane420(job);
    case layout::kYv12:
    case layout::kI420:
      return ThreePlane420(job);
    case layout::kYuv422p:
      return Planar422(job);
    case layout::kYuyv:
    case layout::kUyvy:
      if (job.c != 1) {
        OpReport(kTag, 600, "[ERROR] The YUYV's channel size is wrong in input layer!");
        return kNnBadArgument;
      }
      return SinglePlane(job);
    default:
      // Relies on the single-plane layouts having consecutive values between these two ends.
      if (l >= layout::kLumaPlane && l <= layout::kChromaPairsUv) {
        if (job.c != 1) {
          OpReport(kTag, 663, "[ERROR] Wrong channel size (%d) in Y/U/V format!\n",
                   static_cast<int>(job.c));
          return kNnBadArgument;
        }
        // Plane layouts are not converted into one another: a tensor of another layout falls
        // through to the report below.
        if (job.t.layout == l) return SinglePlane(job);
      }
      OpReport(kTag, 720, "Error: Unsupported Data Layout (%d).\n", static_cast<int>(l));
      return kNnNotSupported;
  }
}

// The tensor's type picks the path: float widens each byte, 8-bit keeps the bytes and may bind
// without a copy.
Status FromU8(InputJob& job) {
  if (job.t.data_type == dtype::kFloat32) return U8ToFloat(job);
  if (job.t.data_type == dtype::kUint8) return U8ToU8(job);
  OpReport(kTag, 770, "Error: Unsupported Data Layout.");
  return kNnNotSupported;
}

Status InputInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  // An input layer writes its output tensor, so that is the address to remember.
  return IoOpEnvInit(net, op_env, LayerOutputTensor(net, layer, 0));
}

}  // namespace

// Must run after the plan has set the tensor's address, because the value is stored as it is now.
// A missing tensor stores null and still succeeds; the forward reports it later.
Status IoOpEnvInit(NetArena* net, uint32_t op_env, uint32_t tensor) {
  const NetTensor* t = TensorAt(net, tensor);
  RememberPlanned(*At<IoOpEnv>(net, op_env), t != nullptr ? t->data : nullptr);
  return kNnOk;
}

// Restores the planned address, describes both sides in a job, then dispatches on the caller's
// type; the chosen path checks the tensor's type or layout and either copies or binds.
Status mf_OrvN_Input_forward(NetArena* net, uint32_t op_env, uint32_t layer) {
  LayerInput& in = *At<LayerInput>(net, layer);
  NetTensor* t = TensorAt(net, LayerOutputTensor(net, layer, 0));
  if (t == nullptr) return kNnBadArgument;
  const LayerUserIo& user = in.user;
  // A caller without a data type is accepted only for a tensor without one, and then nothing is
  // touched, not even an earlier binding.
  if (user.data_type == dtype::kNone) return t->data_type == dtype::kNone ? kNnOk : kNnBadArgument;
  // A binding to an earlier caller's buffer ends here: start from the planned memory.
  t->data = PlannedData(*At<IoOpEnv>(net, op_env));
  // Tested after the planned address is back, so a run that fails here does not leave the tensor
  // on an earlier caller's buffer.
  if (user.buffer == nullptr) return kNnBadArgument;
  // The job holds references to the layer's user fields and the tensor, so it is valid for this
  // call only.
  InputJob job{user,
               *t,
               UserGeometryOf(user),
               CpuStrides(*t),
               t->dims[kDimB],
               t->dims[kDimC],
               t->dims[kDimH],
               t->dims[kDimW],
               t->dims[kDimD],
               static_cast<const uint8_t*>(user.buffer)};
  switch (user.data_type) {
    case dtype::kFloat32:
      return FromFloat(job);
    case dtype::kUint16:
      return FromU16(job);
    case dtype::kUint8:
      return FromU8(job);
    default:
      OpReport(kTag, 844, "Error: Unsupported Data Type in Input_OpEnv_Neon.");
      return kNnNotSupported;
  }
}

constexpr auto* mf_OrvN_Input_OpEnv_Construct = &OpEnvConstruct<cpu_class::kInput, sizeof(IoOpEnv)>;
constexpr auto* mf_OrvN_Input_OpEnv_Prepare = &OpEnvDefaultPrepare;
constexpr auto* mf_OrvN_Input_OpEnv_IoReshape = &OpEnvDefaultIoReshape;
// Init and run are the slots with code of their own, and init has to come first: run reads the
// address that init stored in the record.
const OpEnvDesc Input_OpEnv = {
    .object_size = sizeof(IoOpEnv),
    .construct = mf_OrvN_Input_OpEnv_Construct,
    .destroy = &OpEnvNop,
    .init = &InputInit,
    .uninit = &OpEnvDefaultSlot,
    .prepare = mf_OrvN_Input_OpEnv_Prepare,
    .run = &mf_OrvN_Input_forward,
    .extra = nullptr,
    .io_reshape = mf_OrvN_Input_OpEnv_IoReshape,
};

}  // namespace orvnn
