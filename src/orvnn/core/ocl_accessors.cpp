/*
 * Forwards the C accessors to a function table that InstallOclAccessors publishes through one
 * atomic pointer. Calls go through Ask, which returns the caller's fallback while no table is
 * installed or the table's slot is empty. The tensor getters also answer null or 0 for a null
 * tensor, without consulting the table.
 */
#include "orvnn/core/ocl_accessors.h"

#include <atomic>

namespace orvnn {
namespace {

std::atomic<const OclAccessors*> g_accessors{nullptr};

const OclAccessors* Accessors() { return g_accessors.load(std::memory_order_acquire); }

template <class R, class... A>
R Ask(R (*OclAccessors::*slot)(A...), R fallback, A... args) {
  const OclAccessors* a = Accessors();
  return a != nullptr && a->*slot != nullptr ? (a->*slot)(args...) : fallback;
}

}  // namespace

// Only the pointer is kept, so the table must outlive its use here; passing null brings the
// fallbacks back.
void InstallOclAccessors(const OclAccessors* accessors) {
  g_accessors.store(accessors, std::memory_order_release);
}

extern "C" {

// The runtime answers 1 for success, so the fallback 0 turns a missing table into kNnOpenClFailed.
Status OrvNN_OclInit() {
  return Ask(&OclAccessors::runtime_init, 0) == 1 ? kNnOk : kNnOpenClFailed;
}
Status OrvNN_OclUninit() {
  return Ask(&OclAccessors::runtime_uninit, 0) == 1 ? kNnOk : kNnOpenClFailed;
}
cl_platform_id OrvNN_OclGetPlatform() {
  return Ask(&OclAccessors::platform, static_cast<cl_platform_id>(nullptr));
}
cl_device_id OrvNN_OclGetDevice() {
  return Ask(&OclAccessors::device, static_cast<cl_device_id>(nullptr));
}
cl_context OrvNN_OclGetContext() {
  return Ask(&OclAccessors::context, static_cast<cl_context>(nullptr));
}
cl_command_queue OrvNN_OclGetQueue() {
  return Ask(&OclAccessors::queue, static_cast<cl_command_queue>(nullptr));
}
cl_mem OrvNN_GetTensorClBuffer(NetTensor* t) {
  return t == nullptr ? nullptr
                      : Ask(&OclAccessors::tensor_buffer, static_cast<cl_mem>(nullptr), t);
}
size_t OrvNN_GetTensorClByteSize(NetTensor* t) {
  return t == nullptr ? 0 : Ask(&OclAccessors::tensor_byte_size, size_t{0}, t);
}
size_t OrvNN_GetTensorClWidth(NetTensor* t) {
  return t == nullptr ? 0 : Ask(&OclAccessors::tensor_row_stride, size_t{0}, t);
}
size_t OrvNN_GetTensorClHeight(NetTensor* t) {
  return t == nullptr ? 0 : Ask(&OclAccessors::tensor_plane_stride, size_t{0}, t);
}

}  // extern "C"

}  // namespace orvnn
