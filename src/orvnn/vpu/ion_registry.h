// The host-side glue of the VPU path: the vendor libraries opened at library start, one ION
// client, the registry of the ION buffers allocated here (so that any buffer address turns
// into its share descriptor and size), and the two process-wide locks. On a device without a
// VPU nothing loads, no client exists and every buffer operation reports failure.
//
// Lock order: the device lock first, the registry lock inside it.
#pragma once

#include <cstdint>

#include "platform/vpu_library.h"

namespace orvnn {

inline constexpr uint32_t kIonRegistryEntries = 500;
// ION allocations are at least this long; the registry keeps the size asked for.
inline constexpr uint32_t kIonMinLength = 256;

struct IonBufferEntry {
  uint64_t address;
  uint32_t size;
  int64_t delta;  // share descriptor - address
  uint32_t in_use;
  uint32_t share_fd;
  uint32_t cached;
};

// Start and exit (run once, single-threaded, at library load and process exit).
void VpuBackend_StaticInit();
void VpuBackend_StaticFini();

int VpuLib_Probe();
int VpuLib_Load(uint32_t flags);
int VpuLib_Unload();

// ION primitives; 1 on success, 0 on failure.
int IonAllocMap(int client, int32_t size, uint32_t alignment, bool cached, uint32_t* share_out,
                uint64_t* address_out);
int IonUnmapFree(int client, int32_t size, uint32_t share, uint64_t address);
int IonCacheSync2(int client, uint32_t share, uint64_t address, uint32_t size);
int IonCacheSync1(int client, uint32_t share, uint64_t address, uint32_t size);

// Registered buffers; 0 on failure.
uint64_t IonBuffer_Alloc(uint32_t size);
uint64_t IonBuffer_AllocCached(uint32_t size);
void IonBuffer_Free(uint64_t address);
void IonBuffer_SyncForDevice(uint64_t address, uint32_t size);
void IonBuffer_SyncForCpu(uint64_t address, uint32_t size);

uint32_t IonBufferRegistry_GetSize(uint64_t address);
uint32_t IonBufferRegistry_GetFd(uint64_t address);
uint32_t IonBufferRegistry_IsCached(uint64_t address);
uint64_t IonBufferRegistry_VaToMva(uint64_t address);
uint64_t IonBufferRegistry_MvaToVa(uint64_t value);
uint32_t IonBufferRegistry_Count();  // entries in use

int VpuIonCheck(uint64_t address);
int VpuIonCheckPair(uint64_t address, uint64_t unused, uint64_t second);
void VpuDeviceLockProbe();
int VpuIonOpenClient();

// The client opened at start, 0 when none; the stream constructor, null without the library.
int VpuIonClient();
VpuStream* VpuCreateStream();
// Mutexes of the pool in use (the two locks while the glue is up).
uint32_t VpuMutexPoolInUse();

}  // namespace orvnn
