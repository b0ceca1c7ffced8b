// Test-only libion.so: ION over memfd. A handle names one memfd buffer with a reference
// count; a share descriptor is a duplicate of its memfd, and importing one finds the buffer
// by its file identity. libion_mtk.so adds the allocation and mapping calls on top.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>

#include "ion_stand_in.h"

namespace {

// Keeps one process-wide table of open clients and live buffers behind a mutex. A client has to be
// opened first, since the other calls look its descriptor up; allocation then creates a sized
// memfd, sharing duplicates its descriptor, and import and free move the reference count. Handles
// belong to the table and not to a client, so one client can use a handle that another allocated.
struct Buffer {
  int fd;
  int references;
};

struct Ion {
  std::mutex mutex;
  std::set<int> clients;
  std::map<ion_user_handle_t, Buffer> buffers;
  ion_user_handle_t next = 1;
};

Ion& TheIon() {
  static Ion ion;
  return ion;
}

bool SameFile(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_ino == sb.st_ino &&
         sa.st_dev == sb.st_dev;
}

}  // namespace

extern "C" {

ION_EXPORT int ion_stand_in_open_client() {
  const int fd = memfd_create("ion_client", MFD_CLOEXEC);
  if (fd < 0) return -1;
  Ion& ion = TheIon();
  std::lock_guard lock(ion.mutex);
  ion.clients.insert(fd);
  return fd;
}

ION_EXPORT int ion_stand_in_client_ok(int client) {
  Ion& ion = TheIon();
  std::lock_guard lock(ion.mutex);
  return ion.clients.count(client) == 1;
}

ION_EXPORT int ion_stand_in_alloc(int client, size_t length, ion_user_handle_t* handle) {
  // The client check takes and releases the mutex itself, so it has to finish before the lock
  // below: std::mutex is not recursive, and a check made with the lock held could deadlock.
  if (!ion_stand_in_client_ok(client) || handle == nullptr || length == 0) return -1;
  const int fd = memfd_create("ion_buffer", MFD_CLOEXEC);
  if (fd < 0) return -1;
  // A new memfd is empty, and touching a mapping past the end of its file raises SIGBUS, so it
  // gets its length here.
  if (ftruncate(fd, static_cast<off_t>(length)) != 0) {
    close(fd);
    return -1;
  }
  Ion& ion = TheIon();
  std::lock_guard lock(ion.mutex);
  *handle = ion.next++;
  ion.buffers.emplace(*handle, Buffer{fd, 1});
  return 0;
}

ION_EXPORT int ion_close(int fd) {
  Ion& ion = TheIon();
  std::lock_guard lock(ion.mutex);
  // Only the client goes; buffers stay in the table until ion_free drops their last reference.
  if (ion.clients.erase(fd) != 1) return -1;
  return close(fd);
}

ION_EXPORT int ion_share(int fd, ion_user_handle_t handle, int* share_fd) {
  if (!ion_stand_in_client_ok(fd) || share_fd == nullptr) return -1;
  Ion& ion = TheIon();
  std::lock_guard lock(ion.mutex);
  const auto found = ion.buffers.find(handle);
  if (found == ion.buffers.end()) return -1;
  *share_fd = fcntl(found->second.fd, F_DUPFD_CLOEXEC, 1);
  return *share_fd < 0 ? -1 : 0;
}

ION_EXPORT int ion_free(int fd, ion_user_handle_t handle) {
  if (!ion_stand_in_client_ok(fd)) return -1;
  Ion& ion = TheIon();
  std::lock_guard lock(ion.mutex);
  const auto found = ion.buffers.find(handle);
  if (found == ion.buffers.end()) return -1;
  // An allocation followed by one import counts 2: the first free leaves 1, the second closes the
  // memfd and retires the handle. Share descriptors and mappings still open keep the memory itself
  // alive.
  if (--found->second.references == 0) {
    close(found->second.fd);
    ion.buffers.erase(found);
  }
  return 0;
}

ION_EXPORT int ion_import(int fd, int share_fd, ion_user_handle_t* handle) {
  if (!ion_stand_in_client_ok(fd) || handle == nullptr) return -1;
  Ion& ion = TheIon();
  std::lock_guard lock(ion.mutex);
  for (auto& [h, buffer] : ion.buffers) {
    if (!SameFile(buffer.fd, share_fd)) continue;
    ++buffer.references;
    *handle = h;
    return 0;
  }
  return -1;
}

ION_EXPORT int ion_stand_in_has_handle(int fd, ion_user_handle_t handle) {
  if (!ion_stand_in_client_ok(fd)) return 0;
  Ion& ion = TheIon();
  std::lock_guard lock(ion.mutex);
  return ion.buffers.count(handle) == 1;
}

}  // extern "C"
