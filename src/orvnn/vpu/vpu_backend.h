// The VPU backend (backend type 6). The network is not copied: the structure blob, the
// weights, the work memory and every input and output must be ION buffers of the registry
// (ion_registry.h), which the VPU reads and writes in place through their share descriptors.
// The setters write the arena's input and output layers; each run is one request to the
// VPU-side algorithm "vpu_lib_kesp_forward", whose result word is the run's status.
//
// A buffer that is not a registered ION buffer makes the load or the run fail with 100
// before any request is made. Calls on one network must be serialised by the caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvnn/core/tables.h"

namespace orvnn {

#pragma pack(push, 4)
struct VpuBufferPair {
  uint64_t address;
  uint32_t share_fd;  // 0 when the address is not the start of a registered buffer
};
#pragma pack(pop)
static_assert(sizeof(VpuBufferPair) == 12);

// Structure blob, weights, work memory, then each input and each output.
struct VpuNetHandle {
  void* zero;
  const BackendInterface* backend;
  NetArena* arena;
  uint32_t inputs;
  uint32_t outputs;
  VpuBufferPair pairs[1];  // 3 + inputs + outputs of them
};
static_assert(offsetof(VpuNetHandle, backend) == offsetof(NnModelHeader, backend));
static_assert(offsetof(VpuNetHandle, pairs) == 32);

// The request records that the VPU-side algorithms read (little-endian wire records).
struct VpuRequestEntry {
  uint64_t share_fd;
  uint64_t address;
  uint32_t size;
  uint32_t zero;
};
static_assert(sizeof(VpuRequestEntry) == 24);

inline constexpr uint32_t kVpuMaxInputs = 8;
inline constexpr uint32_t kVpuMaxOutputs = 8;
inline constexpr uint32_t kVpuRequestPending = 100;

struct VpuLoadRecord {
  VpuRequestEntry entries[3];  // structure, weights, work
  uint32_t result;
  uint32_t zero;
};
static_assert(offsetof(VpuLoadRecord, result) == 72 && sizeof(VpuLoadRecord) == 80);

struct VpuForwardRecord {
  VpuRequestEntry entries[3];
  VpuRequestEntry inputs[kVpuMaxInputs];
  VpuRequestEntry outputs[kVpuMaxOutputs];
  VpuRequestEntry extra;
  uint32_t input_count;
  uint32_t output_count;
  uint32_t result;
  uint32_t zero;
};
static_assert(offsetof(VpuForwardRecord, inputs) == 72 &&
              offsetof(VpuForwardRecord, outputs) == 264);
static_assert(offsetof(VpuForwardRecord, extra) == 456 &&
              offsetof(VpuForwardRecord, input_count) == 480);
static_assert(offsetof(VpuForwardRecord, result) == 488 && sizeof(VpuForwardRecord) == 496);

// Request ports of the buffers.
namespace vpu_port {
inline constexpr uint32_t kStructure = 0;
inline constexpr uint32_t kWeights = 1;
inline constexpr uint32_t kWork = 2;
inline constexpr uint32_t kExtra = 3;
inline constexpr uint32_t kRecord = 5;
inline constexpr uint32_t kFirstInput = 6;
inline constexpr uint32_t kFirstOutput = 14;
}  // namespace vpu_port

inline constexpr const char* kVpuLoadAlgorithm = "vpu_lib_kesp_load";
inline constexpr const char* kVpuForwardAlgorithm = "vpu_lib_kesp_forward";
inline constexpr uint32_t kVpuLoadPropertyBytes = 96;
inline constexpr uint32_t kVpuForwardPropertyBytes = 512;

extern const BackendInterface kVpuBackendInterface;

// Installs the table under backend type 6; call before creating VPU models.
void VpuBackendInstall();

}  // namespace orvnn
