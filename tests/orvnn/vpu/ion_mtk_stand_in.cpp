// Test-only libion_mtk.so: allocation, mapping and cache maintenance over libion.so's buffers.
#include <sys/mman.h>
#include <unistd.h>

#include "ion_stand_in.h"

extern "C" {

ION_EXPORT int ion_alloc_mm(int fd, size_t length, size_t, unsigned int,
                            ion_user_handle_t* handle) {
  return ion_stand_in_alloc(fd, length, handle);
}

ION_EXPORT void* ion_mmap(int fd, void* address, size_t length, int prot, int flags, int share_fd,
                          off_t offset) {
  // An unknown client gets MAP_FAILED rather than null, the same value a failed mmap returns, so a
  // caller has one failure to test.
  if (!ion_stand_in_client_ok(fd)) return MAP_FAILED;
  return mmap(address, length, prot, flags, share_fd, offset);
}

ION_EXPORT int ion_munmap(int fd, void* address, size_t length) {
  if (!ion_stand_in_client_ok(fd)) return -1;
  return munmap(address, length);
}

ION_EXPORT int ion_share_close(int fd, int share_fd) {
  if (!ion_stand_in_client_ok(fd)) return -1;
  return close(share_fd);
}

ION_EXPORT int mt_ion_open(const char*) { return ion_stand_in_open_client(); }

ION_EXPORT int ion_cache_sync_flush_all(int fd) { return ion_stand_in_client_ok(fd) ? 0 : -1; }

// Memory here is coherent: a cache command only has to name a live buffer.
ION_EXPORT int ion_custom_ioctl(int fd, unsigned int command, void* record) {
  const auto* sync = static_cast<const IonCacheSyncRecord*>(record);
  if (command != 0 || sync == nullptr || sync->command != 0) return -1;
  if (sync->sync_type != kIonSyncForDevice && sync->sync_type != kIonSyncForCpu) return -1;
  // The lookup checks the client too, so an unregistered fd fails here even with a live handle.
  return ion_stand_in_has_handle(fd, static_cast<ion_user_handle_t>(sync->handle)) ? 0 : -1;
}

}  // extern "C"
