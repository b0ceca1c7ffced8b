// The VPU vendor's libraries as the engine calls them: the VPU stream library (libvpu.so)
// and the ION allocator (libion.so, libion_mtk.so). They are opened at run time; none is
// present on a device without a VPU. Declared here in our own terms: the stream and request
// objects keep the vendor's virtual slot order, and slots the engine never calls are
// placeholders that keep the table's shape.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// The 68-byte buffer record of a request's add-buffer operation.
struct VpuBufferDesc {
  uint32_t one_0;  // 1
  uint32_t share_fd;
  uint32_t zero_8;
  uint32_t size_12;
  uint32_t size_16;
  uint8_t reserved_20[32];
  uint32_t zero_52;
  uint32_t size_56;
  uint32_t one_60;  // 1
  uint32_t port;
};
static_assert(offsetof(VpuBufferDesc, size_12) == 12 && offsetof(VpuBufferDesc, zero_52) == 52);
static_assert(offsetof(VpuBufferDesc, port) == 64 && sizeof(VpuBufferDesc) == 68);

// The request's extra-parameter record.
struct VpuExtraParam {
  uint8_t byte_0;  // 255
  uint8_t byte_1;  // 100
  uint8_t zero_2[2];
  uint32_t zero_4;
  uint64_t zero_8;
  uint8_t byte_16;  // 255
  uint8_t zero_17[3];
  uint32_t word_20;  // 0xFFFFFFFF
  uint16_t zero_24;
  uint8_t padding[6];
};
static_assert(offsetof(VpuExtraParam, word_20) == 20 && offsetof(VpuExtraParam, zero_24) == 24);

class VpuAlgo;

class VpuRequest {
 public:
  virtual void reserved_1() = 0;
  virtual void reserved_2() = 0;
  virtual void reserved_3() = 0;
  virtual void addBuffer(const VpuBufferDesc& buffer) = 0;
  virtual bool setProperty(const void* block, uint32_t bytes) = 0;
  virtual bool setExtraParam(const VpuExtraParam& param) = 0;

 protected:
  ~VpuRequest() = default;
};

class VpuStream {
 public:
  // "_ZN9VpuStream14createInstanceEv"
  static VpuStream* createInstance();

  virtual VpuAlgo* getAlgo(const char* name) = 0;
  virtual VpuRequest* acquire(VpuAlgo* algo, int mode) = 0;
  virtual void release(VpuRequest* request) = 0;
  virtual void reserved_4() = 0;
  virtual void reserved_5() = 0;
  virtual void reserved_6() = 0;
  virtual void reserved_7() = 0;
  virtual void reserved_8() = 0;
  virtual void reserved_9() = 0;
  virtual void reserved_10() = 0;
  virtual void reserved_11() = 0;
  virtual bool runReq(VpuRequest* request, int mode) = 0;
  virtual bool waitReq(VpuRequest* request) = 0;
  virtual void reserved_14() = 0;
  virtual void reserved_15() = 0;
  virtual void reserved_16() = 0;
  virtual void reserved_17() = 0;
  virtual void reserved_18() = 0;
  virtual void destroy() = 0;

 protected:
  ~VpuStream() = default;
};

// "_Z13getVPUVersionv"
int getVPUVersion();

typedef int ion_user_handle_t;

// The ION custom command that maintains caches.
struct IonCacheSyncRecord {
  uint32_t command;  // 0
  uint32_t zero_4;
  uint32_t handle;
  uint32_t zero_12;
  uint64_t address;
  uint32_t size;
  uint32_t sync_type;  // 2 before the device reads, 1 after it wrote
  uint8_t reserved_32[32];
};
static_assert(offsetof(IonCacheSyncRecord, address) == 16 &&
              offsetof(IonCacheSyncRecord, sync_type) == 28);

inline constexpr uint32_t kIonSyncForDevice = 2;
inline constexpr uint32_t kIonSyncForCpu = 1;
inline constexpr uint32_t kIonFlagCached = 3;

extern "C" {
// libion.so
int ion_close(int fd);
int ion_share(int fd, ion_user_handle_t handle, int* share_fd);
int ion_free(int fd, ion_user_handle_t handle);
int ion_import(int fd, int share_fd, ion_user_handle_t* handle);
// libion_mtk.so
int ion_alloc_mm(int fd, size_t length, size_t align, unsigned int flags,
                 ion_user_handle_t* handle);
void* ion_mmap(int fd, void* address, size_t length, int prot, int flags, int share_fd,
               off_t offset);
int ion_munmap(int fd, void* address, size_t length);
int ion_share_close(int fd, int share_fd);
int mt_ion_open(const char* name);
int ion_cache_sync_flush_all(int fd);
int ion_custom_ioctl(int fd, unsigned int command, void* record);
}
