// What passes through the OpenCL table: the objects that its users made and have not released,
// by kind, the calls of each entry point, and calls armed to fail. The watch is the outermost
// slot of every entry point, so it sees exactly what the callers see; what the layer beneath
// makes for its own use is not counted. Tests use it to show that a path leaks no object and
// reports a driver's failure; it costs one relaxed counter a call.
#pragma once

#include <cstdint>

#include "platform/opencl.h"

namespace dl::platform {

enum class ClEntry : uint32_t {
#define DL_OPENCL_ENTRY(name) name,
  DL_OPENCL_ENTRY_POINTS(DL_OPENCL_ENTRY)
#undef DL_OPENCL_ENTRY
      clGetDeviceImageInfoQCOM,
  clCreateBufferFromImageQCOM,
  kCount
};

enum class ClObjectKind : uint32_t {
  kContext,
  kQueue,
  kProgram,
  kKernel,
  kMemory,
  kSampler,
  kSvm,
  kCount
};

// Objects made through the table less those released, since the process started. Events are
// not counted.
struct ClObjectCounts {
  int64_t live[static_cast<uint32_t>(ClObjectKind::kCount)] = {};
  int64_t of(ClObjectKind kind) const { return live[static_cast<uint32_t>(kind)]; }
  bool operator==(const ClObjectCounts&) const = default;
};
ClObjectCounts LiveOpenClObjects();

// Calls of `entry` since the process started, failed ones included.
uint64_t OpenClCalls(ClEntry entry);

// Makes the `nth` coming call of `entry` (1: the next one) fail, once: an entry that returns a
// status returns `error`; one that returns an object or a pointer returns null and writes
// `error` to its error out-arguments. Entries that return nothing are not failed.
void FailOpenClCall(ClEntry entry, int nth, cl_int error);
// Disarms every failure not yet spent.
void ClearOpenClFailures();

namespace opencl_layer {
// Puts the watch over every slot of `api` that is not null.
void WatchCalls(ClApi& api);
}  // namespace opencl_layer

}  // namespace dl::platform
