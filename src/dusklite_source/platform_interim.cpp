// TEMPORARY: minimal stand-ins for the platform's shared buffers, dspCV and the tensor
// processor's clock, so that the interface links and runs before the platform layer
// and the device stand-ins land. Delete this file (and its line in CMakeLists.txt) once
// src/platform and src/devices provide these functions; the linker reports the overlap.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/dspcv.h"
#include "platform/fastrpc.h"
#include "platform/orvanta_htp.h"

namespace {

struct Interim {
  std::mutex lock;
  struct Shared {
    int fd;
    size_t size;
  };
  std::map<void*, Shared> shared;
};

Interim& State() {
  static Interim state;
  return state;
}

}  // namespace

extern "C" {

void* rpcmem_alloc(int, uint32_t, int size) {
  if (size <= 0) return nullptr;
  const int fd = memfd_create("rpcmem", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  if (ftruncate(fd, size) != 0) {
    close(fd);
    return nullptr;
  }
  void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  std::lock_guard guard(State().lock);
  State().shared[p] = {fd, static_cast<size_t>(size)};
  return p;
}

void rpcmem_free(void* po) {
  Interim::Shared s{};
  {
    std::lock_guard guard(State().lock);
    auto it = State().shared.find(po);
    if (it == State().shared.end()) return;
    s = it->second;
    State().shared.erase(it);
  }
  munmap(po, s.size);
  close(s.fd);
}

int rpcmem_to_fd(void* po) {
  std::lock_guard guard(State().lock);
  auto it = State().shared.find(po);
  return it == State().shared.end() ? -1 : it->second.fd;
}

void remote_register_buf(void*, int, int) {}

int dspCV_initQ6_with_attributes(const dspCV_Attribute*, int) { return 0; }
int dspCV_deinitQ6(void) { return 0; }

uint32_t Orv_HTP_Rpcmem_Clock_Init(int32_t, int32_t, int32_t, int32_t) { return 0; }
int32_t Orv_HTP_Rpcmem_Clock_Deinit(int32_t) { return 0; }

}  // extern "C"
