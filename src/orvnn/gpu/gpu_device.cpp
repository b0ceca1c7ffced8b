/*
 * Gives each constant tensor of a network its device memory and keeps the optional device copy of
 * an external parameter block. GpuDevInitTensorMemory first tries to set up the shared payload
 * buffer, then either cuts a view out of it or creates and fills an object for that one tensor.
 * The shared buffer's pointer sits in the network's work memory and the copy's pointer inside the
 * block, so both follow the network. A release call drops both, whichever tensor it names.
 * GpuDevBindExtParam has to run before GpuDevSyncExtParam, which otherwise finds no copy and
 * writes nothing.
 */
#include "orvnn/gpu/gpu_device.h"

#include <cstring>

#include "orvnn/core/arena.h"
#include "orvnn/core/blob_format.h"
#include "orvnn/core/ext_param_block.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/gpu/ocl_tensor.h"

namespace orvnn::gpu {
namespace {

// False below 16 bytes of work memory or with none attached; such a network gets one device object
// per constant even in buffer mode.
bool HasSharedSlot(const NetArena* net) {
  return net->header.work_size >= kSharedConstantsMinWork && net->header.work_base != nullptr;
}

// The first 8 bytes of the work memory.
OclData* SharedConstants(const NetArena* net) {
  // The slot is raw bytes of work memory, so memcpy reads the pointer without relying on its
  // alignment.
  OclData* data = nullptr;
  std::memcpy(&data, net->header.work_base + kWeightsBaseBias, sizeof data);
  return data;
}
void SetSharedConstants(NetArena* net, OclData* data) {
  std::memcpy(net->header.work_base + kWeightsBaseBias, &data, sizeof data);
}

// One upload of the whole payload, on the first constant of the network.
Status EnsureSharedConstants(NetArena* net) {
  // A non-null slot means an earlier constant already did the upload. Outside buffer mode the slot
  // is left alone.
  if (!HasSharedSlot(net) || SharedConstants(net) != nullptr ||
      Runtime().memory_mode != kBufferMode) {
    return kNnOk;
  }
  const uint32_t size = net->header.weights_size;
  OclData* shared = OclDataCreateBuffer(dtype::kUint8, size, 1, 1, 1, 1, 1);
  if (shared == nullptr) return kNnNoMemory;
  // The buffer is sized for the whole blob but filled only with what follows the 128-byte head: a
  // weights_size of 1000 uploads 872 bytes, and 128 or less uploads nothing instead of wrapping
  // below zero.
  const uint32_t payload = size > kWeightsPayloadStart ? size - kWeightsPayloadStart : 0;
  if (payload > 0 &&
      OclDataUploadStrided(1, payload, 1, 1, 1, 1, net->header.weights_base + kFirstConstantOffset,
                           {payload, payload, payload}, shared, {payload, payload, payload}) != 1) {
    OclDataDelete(shared);
    return kNnNoMemory;
  }
  SetSharedConstants(net, shared);
  return kNnOk;
}

// A constant laid out like an activation (planes of rows), not in two-plane rows.
bool IsActivationConstant(uint32_t layout) {
  return LayoutClassOf(layout) == LayoutClass::kActivation && !IsRowLayout(layout);
}

struct ConstantExtents {
  uint32_t w, h, c;
  size_t host_row, host_plane;
};

// In an activation layout the factors are the host strides themselves; in other layouts they are
// the multiples that rows and planes are rounded up to. A depth of 0 counts as 1.
ConstantExtents ExtentsOf(const NetTensor& t) {
  const uint32_t b = t.dims[kDimB], c = t.dims[kDimC], h = t.dims[kDimH], w = t.dims[kDimW];
  const uint32_t d = t.dims[kDimD] == 0 ? 1 : t.dims[kDimD];
  if (IsActivationConstant(t.layout)) {
    return {w, h, c * d * b, t.factors[0], size_t{t.factors[0]} * t.factors[1]};
  }
  // With b = 32, c = 16, h = w = 3, no depth and factors 4 and 128, a row is 9 elements padded to
  // 12, and a plane is 12 * 16 = 192 padded to 256.
  const uint32_t row = AlignUp(h * w * d, t.factors[0]);
  return {h * w * d, c, b, row, AlignUp(row * c, t.factors[1])};
}

// The bound external parameter block of a network with external parameters, else null.
ExtParamBlock* BoundExtBlock(NetArena* net) {
  if ((net->header.flags & header_flags::kHasParameters) == 0 || net->header.extension_level == 0)
    return nullptr;
  const NnModelHeaderExt* ext = HeaderExt(net, 1);
  return ext == nullptr ? nullptr : static_cast<ExtParamBlock*>(ext->bound_ext_block);
}
// The block stores the byte offset, from its own start, of the place that holds the pointer to its
// copy.
OclData** DeviceCopySlot(ExtParamBlock* block) {
  return reinterpret_cast<OclData**>(reinterpret_cast<uint8_t*>(block) + block->device_copy_slot);
}
OclData* DeviceCopy(ExtParamBlock* block) {
  OclData* copy;
  std::memcpy(&copy, DeviceCopySlot(block), sizeof copy);
  return copy;
}
void SetDeviceCopy(ExtParamBlock* block, OclData* copy) {
  std::memcpy(DeviceCopySlot(block), &copy, sizeof copy);
}

}  // namespace

// One environment for all callers, built on the first call. GpuDeviceInterface only takes this
// function's address, so the two statics do not wait on each other.
DeviceEnv* GpuDevGetEnv() {
  static DeviceEnv env{&GpuDeviceInterface(), backend_type::kGpu};
  return &env;
}

Status GpuDevInit(DeviceEnv*) { return OclRuntimeInitSingleton() == 0 ? kNnOk : kNnOpenClFailed; }

void GpuDevUninit(DeviceEnv*) { OclRuntimeUninitSingleton(); }

Status GpuDevInitTensorMemory(DeviceEnv*, NetArena* net, uint32_t tensor) {
  if (const Status s = EnsureSharedConstants(net); s != kNnOk) return s;
  if (net->header.mem_env == 0) return kNnOk;
  NetTensor* t = At<NetTensor>(net, tensor);
  const ConstantExtents x = ExtentsOf(*t);
  const OclData* shared = HasSharedSlot(net) ? SharedConstants(net) : nullptr;
  if (shared != nullptr) {
    // Slot 136 is the first payload byte, so slot 264 becomes a view at offset 128. A smaller slot
    // would wrap the unsigned subtraction.
    if (t->slot < kFirstConstantOffset) return kNnNoMemory;
    OclData* view = OclDataCreateView(shared, t->slot - kFirstConstantOffset, t->layout,
                                      t->data_type, x.w, x.h, x.c);
    if (view == nullptr) return kNnNoMemory;
    t->data = view;
    return kNnOk;
  }
  const bool activation_layout =
      t->layout == 0 || t->layout == 4 || t->layout == 18 || t->layout == 19;
  OclData* data = activation_layout ? OclDataCreate3D(t->data_type, x.w, x.h, x.c, 4, 4, 1)
                                    : OclDataCreateByLayout(t->layout, t->data_type, x.w, x.h, x.c);
  if (data == nullptr) return kNnNoMemory;
  // Attached before the upload because the stride helpers below take the tensor, and so that after
  // a failed upload GpuDevReleaseTensorMemory can still find the object and delete it.
  t->data = data;
  const size_t plane = OclTensorPlaneStride(t);
  if (OclDataUploadStrided(ElementSize(t->data_type), x.w, x.h, 1, x.c, 1,
                           net->header.weights_base + t->slot,
                           {x.host_row, x.host_plane, x.host_plane}, data,
                           {OclTensorRowStride(t), plane, plane}) != 1) {
    return kNnNoMemory;
  }
  return kNnOk;
}

void GpuDevReleaseTensorMemory(DeviceEnv*, NetArena* net, uint32_t tensor) {
  // The block's device copy lives until the first constant is released.
  if (ExtParamBlock* block = BoundExtBlock(net); block != nullptr && DeviceCopy(block) != nullptr) {
    OclDataDelete(DeviceCopy(block));
    SetDeviceCopy(block, nullptr);
  }
  // Clearing the slot keeps the release of the next constant from deleting the same buffer again.
  if (HasSharedSlot(net)) {
    OclDataDelete(SharedConstants(net));
    SetSharedConstants(net, nullptr);
  }
  // Tensor 0 names no tensor; such a call drops just the network-wide objects above.
  if (tensor == 0) return;
  NetTensor* t = At<NetTensor>(net, tensor);
  OclDataDelete(TensorData(t));
  t->data = nullptr;
}

// A device copy of the block for blocks that ask for one (device-copy flag bit 0), made once.
Status GpuDevBindExtParam(DeviceEnv*, NetArena* net) {
  ExtParamBlock* block = BoundExtBlock(net);
  if (block == nullptr) return kNnNotSupported;
  if ((block->device_copy_flags & ext_block_flags::kKeepDeviceCopy) == 0 ||
      DeviceCopy(block) != nullptr)
    return kNnOk;
  constexpr uint32_t kBytes = 49;  // one-byte elements
  // Only creates the buffer; its contents arrive with GpuDevSyncExtParam.
  OclData* copy = OclDataCreateBuffer(kBytes, block->byte_size, 1, 1, 1, 1, 1);
  if (copy == nullptr) return kNnNoMemory;
  SetDeviceCopy(block, copy);
  return kNnOk;
}

// The whole block into its device copy, one plain write.
Status GpuDevSyncExtParam(DeviceEnv*, NetArena* net) {
  ExtParamBlock* block = BoundExtBlock(net);
  if (block == nullptr) return kNnNotSupported;
  OclData* copy = DeviceCopy(block);
  if ((block->device_copy_flags & ext_block_flags::kKeepDeviceCopy) == 0 || copy == nullptr)
    return kNnOk;
  const size_t n = block->byte_size;
  return OclDataUploadStrided(1, block->byte_size, 1, 1, 1, 1, block, {n, n, n}, copy, {n, n, n}) ==
                 1
             ? kNnOk
             : kNnNoMemory;
}

const DeviceInterface& GpuDeviceInterface() {
  // The GPU models carry their memory environment and operator records ready-made.
  static const DeviceInterface kInterface = {
      .get_env = &GpuDevGetEnv,
      .init = &GpuDevInit,
      .uninit = &GpuDevUninit,
      .init_tensor_memory = &GpuDevInitTensorMemory,
      .release_tensor_memory = &GpuDevReleaseTensorMemory,
      .create_net_mem_env = nullptr,
      .create_op_env = nullptr,
      .bind_ext_param = &GpuDevBindExtParam,
      .sync_ext_param = &GpuDevSyncExtParam,
  };
  return kInterface;
}

}  // namespace orvnn::gpu
