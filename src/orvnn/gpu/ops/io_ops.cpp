/*
 * Moves tensors between the caller's host memory and the network's device memory. On input the
 * data goes from the caller's buffer, through a planar host copy if it is interleaved, to the
 * device, and then through a conversion kernel if the element types differ; output takes the same
 * path backwards. Prepare checks the shapes and builds the host copy, the kernel and the device
 * staging that the Run functions rely on, so it has to come first. Both directions share one
 * record type and one Uninit, and without a caller buffer a run does nothing and succeeds.
 */
#include "orvnn/gpu/ops/io_ops.h"

#include <cstdlib>
#include <cstring>

#include "orvnn/core/layer_records.h"
#include "orvnn/gpu/gpu_mem_env.h"
#include "orvnn/gpu/ops/op_frame.h"

namespace orvnn::gpu {
namespace {

bool Interleaved(uint32_t layout) { return layout == 4 || layout == 19; }
bool DeviceRows(uint32_t layout) { return layout == 16 || layout == 17; }

// The caller's planar strides (elements): rows, planes and volumes rounded up to a0, a1, a2.
OclStrides CallerStrides(const LayerUserIo& u) {
  const uint32_t w = u.dims[kDimW], h = u.dims[kDimH], d = u.dims[kDimD] == 0 ? 1 : u.dims[kDimD];
  // Each level is rounded up after it is multiplied out: width 5, height 3 and alignments 4 and 16
  // give a row of 8 and a plane of 24 rounded up to 32.
  const uint32_t row = AlignUp(w, u.align[0]);
  const uint32_t plane = AlignUp(row * h, u.align[1]);
  return {row, plane, AlignUp(plane * d, u.align[2])};
}

// Interleaved element (b, d, h, w, c) of the caller's buffer, against planar (b, c, d, h, w).
size_t InterleavedIndex(const LayerUserIo& u, uint32_t b, uint32_t c, uint32_t d, uint32_t y,
                        uint32_t x) {
  // The strides grow from the inside out: pixel, row, plane, batch. With 3 channels, width 10 and
  // alignments of 1 they start as 3 and 30, so channel 2 at y = 1, x = 5 is element 30 + 15 + 2 =
  // 47. Here align[0] rounds the channels, not the width as in CallerStrides.
  const uint32_t q = AlignUp(u.dims[kDimC], u.align[0]);
  const uint32_t q2 = AlignUp(q * u.dims[kDimW], u.align[1]);
  const uint32_t s = AlignUp(q2 * u.dims[kDimH], u.align[2]);
  const uint32_t t = AlignUp(s * (u.dims[kDimD] == 0 ? 1 : u.dims[kDimD]), u.align[3]);
  return size_t{b} * t + size_t{d} * s + size_t{y} * q2 + size_t{x} * q + c;
}

// Copies between the interleaved caller buffer and the planar host staging, either way.
void Relay(const LayerUserIo& u, uint8_t* planar, bool to_planar) {
  const uint32_t e = ElementSize(u.data_type);
  const OclStrides p = CallerStrides(u);
  const uint32_t d_count = u.dims[kDimD] == 0 ? 1 : u.dims[kDimD];
  auto* caller = static_cast<uint8_t*>(u.buffer);
  for (uint32_t b = 0; b < u.dims[kDimB]; ++b)
    for (uint32_t c = 0; c < u.dims[kDimC]; ++c)
      for (uint32_t d = 0; d < d_count; ++d)
        for (uint32_t y = 0; y < u.dims[kDimH]; ++y)
          for (uint32_t x = 0; x < u.dims[kDimW]; ++x) {
            // Batches and channels form one run of volumes: with 3 channels, batch 1 channel 2 is
            // volume 5. The strides are those of CallerStrides, which the transfers also use for
            // this memory.
            uint8_t* plain = planar + e * ((size_t{b} * u.dims[kDimC] + c) * p.volume +
                                           d * p.plane + y * p.row + x);
            uint8_t* inter = caller + e * InterleavedIndex(u, b, c, d, y, x);
            std::memcpy(to_planar ? plain : inter, to_planar ? inter : plain, e);
          }
}

// The pointer is kept as bytes and copied out because the record is only 4-byte aligned and the
// field sits at offset 188, which is not a multiple of 8.
uint8_t* HostStaging(const OclInputOpEnv& r) {
  uint8_t* p;
  std::memcpy(&p, r.host_staging, sizeof p);
  return p;
}
void SetHostStaging(OclInputOpEnv& r, uint8_t* p) { std::memcpy(r.host_staging, &p, sizeof p); }

Status GrowHostStaging(OclInputOpEnv& r, const LayerUserIo& u) {
  const size_t bytes =
      size_t{u.dims[kDimB]} * u.dims[kDimC] * CallerStrides(u).volume * ElementSize(u.data_type);
  if (bytes <= r.host_bytes) return kNnOk;
  // The old contents are dropped, not copied, since each run fills the staging anew. It is freed
  // before the new allocation, so the two blocks never exist side by side.
  std::free(HostStaging(r));
  auto* p = static_cast<uint8_t*>(std::malloc(bytes));
  SetHostStaging(r, p);
  // After a failed allocation the record holds null and a size of 0, so the next Prepare tries
  // again.
  r.host_bytes = p == nullptr ? 0 : static_cast<uint32_t>(bytes);
  return p == nullptr ? kNnNoMemory : kNnOk;
}

// The conversion kernel between the caller's type and the network's; "" for none, null for a
// pair that is refused.
const char* ConversionKernel(bool input, uint32_t caller, uint32_t network) {
  // Equal types need no kernel, and the transfer then works on the network's tensor directly.
  if (caller == network) return "";
  if (caller == dtype::kFloat32 && network == dtype::kFloat16) {
    // The name follows the direction of the data: a float32 caller on a half network needs
    // float2half on the way in and half2float on the way out.
    return input ? "float2half" : "half2float";
  }
  if (caller == dtype::kFloat16 && network == dtype::kFloat32) {
    return input ? "half2float" : "float2half";
  }
  // These names leave the network's type open; EnsureConversion passes it when it creates the
  // kernel.
  if (caller == dtype::kUint8 && (network == dtype::kFloat32 || network == dtype::kFloat16)) {
    return input ? "uchar2dt" : "dt2uchar";
  }
  return nullptr;
}

// Kernel and staging memory in the caller's type; made again when the caller's type changed.
Status EnsureConversion(OclInputOpEnv& r, bool input, const LayerUserIo& u, const NetTensor& t) {
  const char* name = ConversionKernel(input, u.data_type, t.data_type);
  if (name == nullptr) return kNnBadArgument;
  NetTensor staging = LoadTensor(r.staging);
  if (*name == '\0') {
    r.converting = 0;
    return kNnOk;
  }
  // A repeated Prepare with the same caller type keeps the kernel and memory it already has.
  if (r.converting != 0 && staging.data_type == u.data_type && staging.data != nullptr) {
    return kNnOk;
  }
  OclKernelDestroy(&r.convert);
  OclDataDelete(TensorData(&staging));
  staging.data = nullptr;
  r.converting = 0;
  OclKernelCreate(&r.convert, name, t.data_type);
  if (r.convert.kernel() == nullptr) return kNnNoBackend;
  const uint32_t w = t.dims[kDimW], h = t.dims[kDimH];
  // Depth and batch are folded into the plane count: 3 channels, depth 2 and batch 2 make 12
  // planes.
  const uint32_t planes = t.dims[kDimC] * (t.dims[kDimD] == 0 ? 1 : t.dims[kDimD]) * t.dims[kDimB];
  staging.data_type = u.data_type;
  staging.layout = 0;
  // These strides must agree with the alignment of 4 given to the allocation below; a width of 13
  // gives a row of 16.
  staging.factors[0] = AlignUp(w, 4);
  staging.factors[1] = AlignUp(h, 4);
  for (int i = 0; i < 5; ++i) staging.dims[i] = t.dims[i];
  // Bytes stay in a buffer; float and half staging is memory of the runtime's kind.
  staging.data = u.data_type == dtype::kUint8
                     ? OclDataCreateBuffer(u.data_type, w, h, planes, 4, 4, 1)
                     : OclDataCreate3D(u.data_type, w, h, planes, 4, 4, 1);
  StoreTensor(r.staging, staging);
  if (staging.data == nullptr) return kNnNoMemory;
  r.converting = 1;
  return kNnOk;
}

Status Prepare(NetArena* net, uint32_t op_env, uint32_t layer, bool input) {
  OclInputOpEnv& r = *At<OclInputOpEnv>(net, op_env);
  const LayerUserIo& u = At<LayerInput>(net, layer)->user;
  NetTensor* t = input ? OutputOf(net, layer, 0) : InputOf(net, layer, 0);
  // An output nobody asked for has nothing to set up, so its layout and type are not checked.
  if (!input && u.buffer == nullptr) return kNnOk;
  if (input) {
    for (int i = 0; i < 5; ++i) {
      if (u.dims[i] != t->dims[i]) return kNnBatchMismatch;
    }
    const NetTensor staging = LoadTensor(r.staging);
    const uint32_t* s = staging.dims;
    // Staging whose five extents are set limits later shapes: width, height, depth and batch may
    // shrink but not grow, and the channels must stay equal. Staging 224 wide accepts 192 and
    // refuses 256.
    const bool preset = s[0] && s[1] && s[2] && s[3] && s[4];
    if (preset &&
        (u.dims[kDimW] > s[kDimW] || u.dims[kDimH] > s[kDimH] || u.dims[kDimD] > s[kDimD] ||
         u.dims[kDimB] > s[kDimB] || u.dims[kDimC] != s[kDimC])) {
      return kNnBadArgument;
    }
  }
  // A tensor in one of the device row layouts can be joined only to a caller buffer of the very
  // same layout.
  if (DeviceRows(t->layout) && t->layout != u.layout) return kNnBadArgument;
  // Comes after the shape and layout checks, so a bad input shape is refused even before a buffer
  // is set.
  if (input && u.buffer == nullptr) return kNnOk;
  if (Interleaved(u.layout)) {
    if (const Status s = GrowHostStaging(r, u); s != kNnOk) return s;
  }
  if (const Status s = EnsureConversion(r, input, u, *t); s != kNnOk) return s;
  if (r.converting == 0) return kNnOk;
  const NetTensor staging = LoadTensor(r.staging);
  const NetTensor* src = input ? &staging : t;
  const NetTensor* dst = input ? t : &staging;
  const uint32_t strides[4] = {Row(src), Plane(src), Row(dst), Plane(dst)};
  // The kernel is sized over the network's tensor in both directions, as the staging has the same
  // extents.
  if (OclKernelBind(&r.convert, MemOf(src), MemOf(dst), strides) != 0 || SizeOver(&r.convert, t)) {
    return kNnBadArgument;
  }
  return kNnOk;
}

Status OclInputPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  // The inputs come first: a shape past the plan would overrun the planned device memory.
  if (!GpuMemEnv_ShapesFit(net)) return kNnBadArgument;
  return Prepare(net, op_env, layer, true);
}
Status OclOutputPrepare(NetArena* net, uint32_t op_env, uint32_t layer) {
  return Prepare(net, op_env, layer, false);
}

// The device side of a transfer: the staging tensor while converting, else the network's.
NetTensor DeviceSide(const OclInputOpEnv& r, const NetTensor* t) {
  // While converting, this tensor has the caller's element type; otherwise both types are equal.
  // That is why the transfers can take the element size from the caller.
  return r.converting != 0 ? LoadTensor(r.staging) : *t;
}

Status OclInputRun(NetArena* net, uint32_t op_env, uint32_t layer) {
  OclInputOpEnv& r = *At<OclInputOpEnv>(net, op_env);
  const LayerUserIo& u = At<LayerInput>(net, layer)->user;
  if (u.buffer == nullptr) return kNnOk;
  const void* source = u.buffer;
  if (Interleaved(u.layout)) {
    // The planar copy has to be complete before the upload reads it.
    Relay(u, HostStaging(r), true);
    source = HostStaging(r);
  }
  const NetTensor* t = OutputOf(net, layer, 0);
  const NetTensor dev = DeviceSide(r, t);
  const size_t plane = Plane(&dev);
  const uint32_t d = u.dims[kDimD] == 0 ? 1 : u.dims[kDimD];
  // A transfer that cannot be made fails the forward instead of leaving stale data.
  const auto upload = DeviceRows(u.layout) ? &OclDataUploadRows : &OclDataUploadStrided;
  if (upload(ElementSize(u.data_type), u.dims[kDimW], u.dims[kDimH], d, u.dims[kDimC],
             u.dims[kDimB], source, CallerStrides(u), TensorData(&dev),
             {Row(&dev), plane, d * plane}) != 1) {
    return kNnNotReady;
  }
  // The conversion reads the staging that the upload has just filled, so it runs last on input.
  return RunSlots({&r.convert});
}

Status OclOutputRun(NetArena* net, uint32_t op_env, uint32_t layer) {
  OclInputOpEnv& r = *At<OclInputOpEnv>(net, op_env);
  const LayerUserIo& u = At<LayerInput>(net, layer)->user;
  if (u.buffer == nullptr) return kNnOk;
  // On output the conversion runs first, because the download reads the staging it writes.
  if (RunSlots({&r.convert}) != kNnOk) return kNnNotReady;
  const NetTensor* t = InputOf(net, layer, 0);
  const NetTensor dev = DeviceSide(r, t);
  const size_t plane = Plane(&dev);
  const uint32_t d = t->dims[kDimD] == 0 ? 1 : t->dims[kDimD];
  void* target = Interleaved(u.layout) ? static_cast<void*>(HostStaging(r)) : u.buffer;
  const auto download = DeviceRows(u.layout) ? &OclDataDownloadRows : &OclDataDownloadStrided;
  if (download(ElementSize(u.data_type), t->dims[kDimW], t->dims[kDimH], d, t->dims[kDimC],
               t->dims[kDimB], TensorData(&dev), {Row(&dev), plane, d * plane}, target,
               CallerStrides(u)) != 1) {
    return kNnNotReady;
  }
  // The data reaches an interleaved caller only here, after the download has filled the planar
  // copy.
  if (Interleaved(u.layout)) Relay(u, HostStaging(r), false);
  return kNnOk;
}

Status IoInit(NetArena* net, uint32_t op_env, uint32_t, uint32_t) {
  // No kernel is made yet, as its choice depends on the caller's type, which Prepare looks at. The
  // empty slot lets EnsureConversion and Uninit treat it like any other.
  At<OclInputOpEnv>(net, op_env)->convert.set_kernel(nullptr);
  return kNnOk;
}

Status OclInputUninit(NetArena* net, uint32_t op_env, uint32_t, uint32_t) {
  // An operator without a record has nothing to take down.
  OclInputOpEnv* record = At<OclInputOpEnv>(net, op_env);
  if (record == nullptr) return kNnOk;
  OclInputOpEnv& r = *record;
  OclKernelDestroy(&r.convert);
  const NetTensor staging = LoadTensor(r.staging);
  OclDataDelete(TensorData(&staging));
  ClearScratch(r.staging);
  // Freeing null does nothing, so a record that never needed the planar copy passes through here
  // too.
  std::free(HostStaging(r));
  SetHostStaging(r, nullptr);
  r.host_bytes = 0;
  r.converting = 0;
  return kNnOk;
}

// Both records are taken down alike.
constexpr auto OclOutputUninit = &OclInputUninit;

}  // namespace

const OpEnvDesc kOclInputDesc =
    MadeRecordDesc<&IoInit, &OclInputUninit, &OclInputPrepare, &OclInputRun,
                   &OpEnvDefaultIoReshape>(sizeof(OclInputOpEnv));
const OpEnvDesc kOclOutputDesc =
    MadeRecordDesc<&IoInit, OclOutputUninit, &OclOutputPrepare, &OclOutputRun,
                   &OpEnvDefaultIoReshape>(sizeof(OclOutputOpEnv));

}  // namespace orvnn::gpu
