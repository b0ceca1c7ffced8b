// The VPU glue: vendor libraries, the ION client, the buffer registry and the mutex pool.
#include "orvnn/vpu/ion_registry.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace orvnn {
namespace {

constexpr uint32_t kPoolMutexes = 32;
constexpr uint32_t kIonAlignment = 64;
constexpr const char* kClientName = "orv_mtk";
constexpr const char* kSecondClientName = "Orv_NN";

// ---- mutex pool

struct MutexPool {
  // The three arrays share one index: in_use[i] tells whether mutexes[i] is initialised and handed
  // out, and table[i] points to it once VpuBackend_StaticInit has filled the table.
  pthread_mutex_t mutexes[kPoolMutexes];
  uint32_t in_use[kPoolMutexes];
  pthread_mutex_t* table[kPoolMutexes];
};
MutexPool VpuMutexPool;

// Hands out the first free slot, marked only after its initialisation succeeded. The scan itself
// takes no lock; its two calls are made in VpuBackend_StaticInit. Null means a full pool or a
// failed initialisation.
pthread_mutex_t* TakeMutex() {
  for (uint32_t i = 0; i < kPoolMutexes; ++i) {
    if (VpuMutexPool.in_use[i] != 0) continue;
    if (pthread_mutex_init(VpuMutexPool.table[i], nullptr) != 0) return nullptr;
    VpuMutexPool.in_use[i] = 1;
    return VpuMutexPool.table[i];
  }
  return nullptr;
}

// Only a mutex of the pool is destroyed and given back.
void ReturnMutex(pthread_mutex_t*& mutex) {
  // The pointer is taken by reference and nulled, so a Hold made from the same variable later
  // locks nothing instead of touching a destroyed mutex. A null or foreign pointer leaves the pool
  // unchanged.
  for (uint32_t i = 0; i < kPoolMutexes; ++i) {
    if (mutex == nullptr || VpuMutexPool.table[i] != mutex) continue;
    pthread_mutex_destroy(mutex);
    VpuMutexPool.in_use[i] = 0;
    mutex = nullptr;
    return;
  }
}

pthread_mutex_t* VpuDeviceLock = nullptr;
pthread_mutex_t* g_registry_lock = nullptr;

// Holds a pool mutex for a scope; a lock the pool could not provide guards nothing.
class Hold {
 public:
  explicit Hold(pthread_mutex_t* mutex) : mutex_(mutex) {
    if (mutex_ != nullptr) pthread_mutex_lock(mutex_);
  }
  ~Hold() {
    if (mutex_ != nullptr) pthread_mutex_unlock(mutex_);
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  pthread_mutex_t* mutex_;
};

// ---- libraries

struct VendorLibraries {
  // A null member means not opened or not resolved, and several functions below test the one they
  // need before doing any work.
  void* vpu = nullptr;
  void* ion_mtk = nullptr;
  void* ion = nullptr;
  VpuStream* (*create_instance)() = nullptr;
  int (*get_vpu_version)() = nullptr;
  decltype(&::ion_close) ion_close = nullptr;
  decltype(&::ion_share) ion_share = nullptr;
  decltype(&::ion_free) ion_free = nullptr;
  decltype(&::ion_import) ion_import = nullptr;
  decltype(&::ion_alloc_mm) ion_alloc_mm = nullptr;
  decltype(&::ion_mmap) ion_mmap = nullptr;
  decltype(&::ion_munmap) ion_munmap = nullptr;
  decltype(&::ion_share_close) ion_share_close = nullptr;
  decltype(&::mt_ion_open) mt_ion_open = nullptr;
  decltype(&::ion_cache_sync_flush_all) ion_cache_sync_flush_all = nullptr;
  decltype(&::ion_custom_ioctl) ion_custom_ioctl = nullptr;
};
VendorLibraries g_lib;
bool g_libraries_loaded = false;
// 0 stands for no client; allocation, freeing and syncing return early on it.
int g_client = 0;

// Every mapped buffer: its address, size, share descriptor and cache mode.
IonBufferEntry IonBufferRegistry[kIonRegistryEntries];

bool FileOpens(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

// The vendor path is tried first, then the bare name through the loader's own search.
void* OpenEither(const char* vendor_path, const char* name) {
  void* h = dlopen(vendor_path, RTLD_NOW);
  return h != nullptr ? h : dlopen(name, RTLD_NOW);
}

template <class F>
bool Resolve(void* library, const char* symbol, F& out) {
  // Reading dlerror also clears it, so each call judges its own lookup only if no older error is
  // pending when it starts.
  out = reinterpret_cast<F>(dlsym(library, symbol));
  return dlerror() == nullptr && out != nullptr;
}

// ---- registry scans (under the registry lock)

IonBufferEntry* EntryAt(uint64_t address) {
  for (IonBufferEntry& e : IonBufferRegistry)
    if (e.in_use == 1 && e.address == address) return &e;
  return nullptr;
}

// Matches any address inside a buffer, end excluded. The range uses the size asked for, not the
// longer mapping: for a request of 100 bytes, offset 99 is found and offset 100 is not, although
// 256 bytes are mapped.
IonBufferEntry* EntryContaining(uint64_t address) {
  for (IonBufferEntry& e : IonBufferRegistry)
    if (e.in_use == 1 && address >= e.address && address < e.address + e.size) return &e;
  return nullptr;
}

// Allocation and unmapping both pass through here, so the size kept in the registry leads to the
// same length both times: 100 becomes 256 and 300 stays 300.
uint32_t Length(int32_t size) {
  return size <= static_cast<int32_t>(kIonMinLength) ? kIonMinLength : static_cast<uint32_t>(size);
}

// The cached argument is only noted in the entry; the mapping is requested as cached either way.
// The device lock is held throughout, so no IonBuffer_Free can run between the mapping and its
// registration.
uint64_t Allocate(uint32_t size, uint32_t cached) {
  if (g_client == 0) return 0;
  Hold device(VpuDeviceLock);
  uint32_t share = 0;
  uint64_t address = 0;
  if (IonAllocMap(g_client, static_cast<int32_t>(size), kIonAlignment, true, &share, &address) ==
          0 ||
      share == 0 || address == 0)
    return 0;
  {
    // Held for the slot search only, and released before a buffer that found no slot is unmapped.
    Hold registry(g_registry_lock);
    for (IonBufferEntry& e : IonBufferRegistry) {
      if (e.in_use == 1) continue;
      // The entry's delta is the descriptor minus the address, usually negative. With address
      // 0x7000 and descriptor 12 it is 12 - 28672 = -28660.
      e = {address, size,  static_cast<int64_t>(share) - static_cast<int64_t>(address),
           1,       share, cached};
      return address;
    }
  }
  // A full registry: the new buffer goes back with its own descriptor and size.
  (void)IonUnmapFree(g_client, static_cast<int32_t>(size), share, address);
  return 0;
}

int CacheSync(int client, uint32_t share, uint64_t address, uint32_t size, uint32_t type) {
  if (client == 0 || g_lib.ion_import == nullptr) return 0;
  ion_user_handle_t handle = 0;
  // The import takes a reference on the handle, which the ion_free below gives back whether or not
  // the sync succeeded.
  if (g_lib.ion_import(client, static_cast<int>(share), &handle) != 0) return 0;
  IonCacheSyncRecord record{};
  record.handle = static_cast<uint32_t>(handle);
  record.address = address;
  record.size = size;
  record.sync_type = type;
  const int result = g_lib.ion_custom_ioctl(client, 0, &record);
  (void)g_lib.ion_free(client, handle);
  // Turns the ioctl's 0 for success into this layer's 1.
  return result == 0 ? 1 : 0;
}

void Sync(uint64_t address, bool for_device) {
  if (g_client == 0) return;
  Hold device(VpuDeviceLock);
  uint32_t share = 0, size = 0;
  {
    // Share and size are copied out so that the registry lock is not held during the driver call.
    // The device lock stays held, which keeps IonBuffer_Free from releasing the buffer meanwhile.
    Hold registry(g_registry_lock);
    if (const IonBufferEntry* e = EntryAt(address)) {
      share = e->share_fd;
      size = e->size;
    }
  }
  // An address that is not the start of a registered buffer ends here without effect.
  if (share == 0) return;
  if (for_device)
    (void)IonCacheSync2(g_client, share, address, size);
  else
    (void)IonCacheSync1(g_client, share, address, size);
}

// Runs the start-up before any other code of the library and the exit after all of it.
struct StaticStart {
  StaticStart() { VpuBackend_StaticInit(); }
};
// Must stay below the pool, the library table and the registry: globals of one source file are
// initialised in the order of their definition.
const StaticStart g_static_start;

}  // namespace

void VpuBackend_StaticInit() {
  // TakeMutex reads these pointers, so the table has to be filled before the two locks are taken.
  for (uint32_t i = 0; i < kPoolMutexes; ++i) VpuMutexPool.table[i] = &VpuMutexPool.mutexes[i];
  VpuDeviceLock = TakeMutex();
  g_registry_lock = TakeMutex();
  std::memset(IonBufferRegistry, 0, sizeof IonBufferRegistry);
  if (!g_libraries_loaded) {
    // Set before the attempt, so a failed load is not tried again and the client stays 0.
    g_libraries_loaded = true;
    if (VpuLib_Load(0) == 0) g_client = g_lib.mt_ion_open(kClientName);
  }
  std::atexit(VpuBackend_StaticFini);
}

void VpuBackend_StaticFini() {
  std::memset(IonBufferRegistry, 0, sizeof IonBufferRegistry);
  // The client is closed while ion_close is still loaded; unloading comes after it.
  if (g_client != 0) {
    (void)g_lib.ion_close(g_client);
    g_client = 0;
    (void)VpuLib_Unload();
  }
  ReturnMutex(g_registry_lock);
  ReturnMutex(VpuDeviceLock);
}

// Both libraries must be readable, each under its vendor path or its bare name. For fopen a bare
// name is relative to the working directory.
int VpuLib_Probe() {
  if (!FileOpens("/vendor/lib64/libvpu.so") && !FileOpens("libvpu.so")) return -1;
  if (!FileOpens("/vendor/lib64/libion_mtk.so") && !FileOpens("libion_mtk.so")) return -1;
  return 0;
}

int VpuLib_Load(uint32_t flags) {
  if (VpuLib_Probe() != 0) return -1;
  g_lib.vpu = OpenEither("/vendor/lib64/libvpu.so", "libvpu.so");
  if (g_lib.vpu == nullptr) return -1;
  g_lib.ion_mtk = OpenEither("/vendor/lib64/libion_mtk.so", "libion_mtk.so");
  if (g_lib.ion_mtk == nullptr) return -1;
  g_lib.ion = OpenEither("libion.so", "libion.so");
  if (g_lib.ion == nullptr) return -1;
  // Drops the error left by a dlopen that failed before its fallback succeeded; otherwise the
  // first Resolve would take it for its own.
  dlerror();
  VendorLibraries& l = g_lib;
  bool ok = Resolve(l.vpu, "_ZN9VpuStream14createInstanceEv", l.create_instance);
  // The version function is looked up only when bit 0 of flags is set; the start-up passes 0.
  if (ok && (flags & 1) != 0) ok = Resolve(l.vpu, "_Z13getVPUVersionv", l.get_vpu_version);
  ok = ok && Resolve(l.ion, "ion_close", l.ion_close) && Resolve(l.ion, "ion_share", l.ion_share) &&
       Resolve(l.ion, "ion_free", l.ion_free) && Resolve(l.ion, "ion_import", l.ion_import) &&
       Resolve(l.ion_mtk, "ion_alloc_mm", l.ion_alloc_mm) &&
       Resolve(l.ion_mtk, "ion_mmap", l.ion_mmap) &&
       Resolve(l.ion_mtk, "ion_munmap", l.ion_munmap) &&
       Resolve(l.ion_mtk, "ion_share_close", l.ion_share_close) &&
       Resolve(l.ion_mtk, "mt_ion_open", l.mt_ion_open) &&
       Resolve(l.ion_mtk, "ion_cache_sync_flush_all", l.ion_cache_sync_flush_all) &&
       Resolve(l.ion_mtk, "ion_custom_ioctl", l.ion_custom_ioctl);
  return ok ? 0 : -1;
}

int VpuLib_Unload() {
  for (void* h : {g_lib.vpu, g_lib.ion_mtk, g_lib.ion})
    if (h != nullptr) dlclose(h);
  // Clearing the table also nulls the function pointers, so later calls that test them report
  // failure rather than jump into unloaded code.
  g_lib = {};
  return 0;
}

// Allocates, exports a descriptor, then maps through it; a failing step gives back what the
// earlier ones took. The unnamed alignment argument is ignored in favour of kIonAlignment.
int IonAllocMap(int client, int32_t size, uint32_t, bool cached, uint32_t* share_out,
                uint64_t* address_out) {
  if (client == 0 || g_lib.ion_alloc_mm == nullptr) return 0;
  const uint32_t length = Length(size);
  ion_user_handle_t handle = 0;
  if (g_lib.ion_alloc_mm(client, length, kIonAlignment, cached ? kIonFlagCached : 0, &handle) !=
      0) {
    std::printf("fail to get ion buffer handle (drv_h=0x%x, len=%d)\n", client, length);
    return 0;
  }
  int share = 0;
  if (g_lib.ion_share(client, handle, &share) != 0) {
    std::puts("fail to get ion buffer share handle");
    if (g_lib.ion_free(client, handle) != 0) std::puts("ion free fail");
    return 0;
  }
  *share_out = static_cast<uint32_t>(share);
  void* address =
      g_lib.ion_mmap(client, nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, share, 0);
  // Both null and MAP_FAILED count as a failed mapping.
  if (address != nullptr && address != MAP_FAILED) {
    *address_out = reinterpret_cast<uintptr_t>(address);
    return 1;
  }
  (void)g_lib.ion_share_close(client, share);
  (void)g_lib.ion_free(client, handle);
  *address_out = 0;
  std::puts("fail to get buffer virtual address");
  return 0;
}

// The caller has no ION handle, only the descriptor, so an import recovers it. That import adds a
// reference, hence two frees: the first undoes the import, the last one the allocation.
int IonUnmapFree(int client, int32_t size, uint32_t share, uint64_t address) {
  if (client == 0 || g_lib.ion_import == nullptr) return 0;
  ion_user_handle_t handle = 0;
  if (g_lib.ion_import(client, static_cast<int>(share), &handle) != 0) {
    std::puts("fail to get import share buffer fd");
    return 0;
  }
  if (g_lib.ion_free(client, handle) != 0) {
    std::puts("fail to free ion buffer (free ion_import ref cnt)");
    return 0;
  }
  const int unmapped = g_lib.ion_munmap(
      client, reinterpret_cast<void*>(static_cast<uintptr_t>(address)), Length(size));
  // Runs before the unmap result is checked, so a failed unmap does not leave the descriptor open.
  const int closed = g_lib.ion_share_close(client, static_cast<int>(share));
  if (unmapped != 0) {
    (void)g_lib.ion_free(client, handle);
    std::puts("fail to get unmap virtual memory");
    return 0;
  }
  if (closed != 0) {
    std::puts("fail to close share buffer fd");
    return 0;
  }
  if (g_lib.ion_free(client, handle) != 0) {
    std::puts("fail to free ion buffer (free ion_alloc_mm ref cnt)");
    return 0;
  }
  return 1;
}

int IonCacheSync2(int client, uint32_t share, uint64_t address, uint32_t size) {
  return CacheSync(client, share, address, size, kIonSyncForDevice);
}
int IonCacheSync1(int client, uint32_t share, uint64_t address, uint32_t size) {
  return CacheSync(client, share, address, size, kIonSyncForCpu);
}

uint64_t IonBuffer_Alloc(uint32_t size) { return Allocate(size, 0); }
uint64_t IonBuffer_AllocCached(uint32_t size) { return Allocate(size, 1); }

void IonBuffer_Free(uint64_t address) {
  // Without a client nothing can have been allocated, so this returns before the lookup that
  // aborts on an unknown address.
  if (g_client == 0) return;
  Hold device(VpuDeviceLock);
  uint32_t share = 0, size = 0;
  {
    Hold registry(g_registry_lock);
    const IonBufferEntry* e = EntryAt(address);
    // Freeing what was never allocated here is a bug of the caller.
    if (e == nullptr) std::abort();
    share = e->share_fd;
    size = e->size;
  }
  (void)IonUnmapFree(g_client, static_cast<int32_t>(size), share, address);
  // The entry goes last and is cleared even when the release failed. The device lock, still held,
  // keeps an allocation from registering the same address again in between.
  Hold registry(g_registry_lock);
  if (IonBufferEntry* e = EntryAt(address)) *e = {};
}

// The size argument is ignored here and in the next function; Sync covers the whole registered
// size.
void IonBuffer_SyncForDevice(uint64_t address, uint32_t) { Sync(address, true); }
void IonBuffer_SyncForCpu(uint64_t address, uint32_t) { Sync(address, false); }

uint32_t IonBufferRegistry_GetSize(uint64_t address) {
  Hold registry(g_registry_lock);
  const IonBufferEntry* e = EntryAt(address);
  return e != nullptr ? e->size : 0;
}

uint32_t IonBufferRegistry_GetFd(uint64_t address) {
  Hold registry(g_registry_lock);
  const IonBufferEntry* e = EntryAt(address);
  return e != nullptr ? e->share_fd : 0;
}

uint32_t IonBufferRegistry_IsCached(uint64_t address) {
  Hold registry(g_registry_lock);
  const IonBufferEntry* e = EntryContaining(address);
  return e != nullptr ? e->cached : 0;
}

uint64_t IonBufferRegistry_VaToMva(uint64_t address) {
  Hold registry(g_registry_lock);
  const IonBufferEntry* e = EntryContaining(address);
  // The result is the descriptor plus the offset in the buffer: with address 0x7000 and descriptor
  // 12, address 0x7010 gives 28. The unsigned addition wraps, which makes a negative delta work. 0
  // means not found.
  return e != nullptr ? address + static_cast<uint64_t>(e->delta) : 0;
}

uint64_t IonBufferRegistry_MvaToVa(uint64_t value) {
  Hold registry(g_registry_lock);
  for (const IonBufferEntry& e : IonBufferRegistry) {
    if (e.in_use != 1) continue;
    // Undoes IonBufferRegistry_VaToMva with each entry's delta and accepts the result only if it
    // lies in that entry's range, since the value alone does not name its buffer.
    const uint64_t va = value - static_cast<uint64_t>(e.delta);
    if (va >= e.address && va < e.address + e.size) return va;
  }
  return 0;
}

uint32_t IonBufferRegistry_Count() {
  Hold registry(g_registry_lock);
  uint32_t n = 0;
  for (const IonBufferEntry& e : IonBufferRegistry) n += e.in_use == 1;
  return n;
}

// The lookup's result is dropped and 0 returned in every case, so the return value does not tell
// whether the address is registered.
int VpuIonCheck(uint64_t address) {
  (void)IonBufferRegistry_VaToMva(address);
  return 0;
}

int VpuIonCheckPair(uint64_t address, uint64_t, uint64_t second) {
  (void)IonBufferRegistry_VaToMva(address);
  (void)IonBufferRegistry_VaToMva(second);
  return 0;
}

// Returns once the device lock has been taken and released, so it waits for an operation that
// holds it.
void VpuDeviceLockProbe() { Hold device(VpuDeviceLock); }

// Opens a further client on each call and keeps no record of it; g_client is not changed.
int VpuIonOpenClient() {
  return g_lib.mt_ion_open != nullptr ? g_lib.mt_ion_open(kSecondClientName) : 0;
}

int VpuIonClient() { return g_client; }

VpuStream* VpuCreateStream() {
  return g_lib.create_instance != nullptr ? g_lib.create_instance() : nullptr;
}

uint32_t VpuMutexPoolInUse() {
  uint32_t n = 0;
  for (uint32_t i = 0; i < kPoolMutexes; ++i) n += VpuMutexPool.in_use[i];
  return n;
}

}  // namespace orvnn
