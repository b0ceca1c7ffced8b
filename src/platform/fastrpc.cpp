// FastRPC inside one process: shared buffers are memfd mappings, and a remote handle is a
// number that routes each invoke to the server registered under the interface's name.
#include "platform/fastrpc.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/android_log.h"

namespace {

using dl::platform::RemoteServer;

constexpr const char* kTag = "fastrpc";

class Routes {
 public:
  bool Register(const RemoteServer& server) {
    std::lock_guard lock(mutex_);
    return servers_.emplace(server.name, server).second;
  }

  int Open(const char* name, remote_handle* handle) {
    std::lock_guard lock(mutex_);
    const auto server = servers_.find(name);
    if (server == servers_.end()) return dl::platform::kRemoteNoSuchInterface;
    // Handles are never reused, so a stale one cannot reach another interface.
    if (next_ == dl::platform::kRemoteHandleNotOpen) return dl::platform::kRemoteOutOfMemory;
    *handle = next_++;
    open_.emplace(*handle, server->second);
    return 0;
  }

  bool Find(remote_handle handle, RemoteServer* server) {
    std::lock_guard lock(mutex_);
    const auto found = open_.find(handle);
    if (found == open_.end()) return false;
    *server = found->second;
    return true;
  }

  bool Close(remote_handle handle) {
    std::lock_guard lock(mutex_);
    return open_.erase(handle) == 1;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, RemoteServer, std::less<>> servers_;
  std::map<remote_handle, RemoteServer> open_;
  remote_handle next_ = 1;
};

Routes& TheRoutes() {
  static Routes routes;
  return routes;
}

struct Mapping {
  int fd;
  size_t length;
};

// Shared buffers by address, and the buffers registered with the DSP.
class SharedBuffers {
 public:
  void* Allocate(int size) {
    const int fd = memfd_create("rpcmem", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    const size_t length = static_cast<size_t>(size);
    void* address = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(length)) == 0)
      address = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
      close(fd);
      return nullptr;
    }
    std::lock_guard lock(mutex_);
    mappings_.emplace(address, Mapping{fd, length});
    return address;
  }

  void Free(void* address) {
    Mapping mapping;
    {
      std::lock_guard lock(mutex_);
      const auto found = mappings_.find(address);
      if (found == mappings_.end()) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "rpcmem_free: %p is not a shared buffer",
                            address);
        return;
      }
      mapping = found->second;
      mappings_.erase(found);
    }
    munmap(address, mapping.length);
    close(mapping.fd);
  }

  int FdOf(void* address) {
    std::lock_guard lock(mutex_);
    const auto found = mappings_.find(address);
    return found == mappings_.end() ? -1 : found->second.fd;
  }

  void Register(void* address, int size, int fd) {
    std::lock_guard lock(mutex_);
    if (fd == -1) {
      // Deregistering a buffer that was never registered is allowed and silent: a caller without
      // descriptors passes -1 on both calls.
      registered_.erase(address);
      return;
    }
    if (fd < 0 || fcntl(fd, F_GETFD) == -1) {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "remote_register_buf: bad descriptor %d", fd);
      return;
    }
    registered_[address] = Mapping{fd, static_cast<size_t>(size)};
  }

 private:
  std::mutex mutex_;
  std::map<void*, Mapping> mappings_;
  std::map<void*, Mapping> registered_;
};

SharedBuffers& TheBuffers() {
  static SharedBuffers buffers;
  return buffers;
}

}  // namespace

extern "C" {

int remote_handle_open(const char* name, remote_handle* handle) {
  if (name == nullptr || handle == nullptr) return dl::platform::kRemoteBadArgument;
  return TheRoutes().Open(name, handle);
}

int remote_handle_invoke(remote_handle handle, uint32_t scalars, remote_arg* args) {
  RemoteServer server;
  if (!TheRoutes().Find(handle, &server)) return dl::platform::kRemoteBadHandle;
  const uint32_t buffers = REMOTE_SCALARS_INBUFS(scalars) + REMOTE_SCALARS_OUTBUFS(scalars);
  if (buffers > 0 && args == nullptr) return dl::platform::kRemoteBadArgument;
  return server.invoke(server.state, scalars, args);
}

int remote_handle_close(remote_handle handle) {
  return TheRoutes().Close(handle) ? 0 : dl::platform::kRemoteBadHandle;
}

void* rpcmem_alloc(int heapid, uint32_t flags, int size) {
  return size > 0 ? TheBuffers().Allocate(size) : nullptr;
}

void rpcmem_free(void* po) {
  if (po != nullptr) TheBuffers().Free(po);
}

int rpcmem_to_fd(void* po) { return po != nullptr ? TheBuffers().FdOf(po) : -1; }

void remote_register_buf(void* buf, int size, int fd) {
  if (buf != nullptr) TheBuffers().Register(buf, size, fd);
}

}  // extern "C"

namespace dl::platform {

bool RegisterRemoteServer(const RemoteServer& server) {
  if (server.name == nullptr || server.invoke == nullptr) return false;
  return TheRoutes().Register(server);
}

remote_handle OpenShared(std::atomic<remote_handle>& slot, const char* name) {
  remote_handle handle = slot.load(std::memory_order_acquire);
  if (handle != kRemoteHandleNotOpen) return handle;
  remote_handle local = kRemoteHandleNotOpen;
  if (remote_handle_open(name, &local) != 0) return kRemoteHandleNotOpen;
  remote_handle expected = kRemoteHandleNotOpen;
  if (!slot.compare_exchange_strong(expected, local, std::memory_order_acq_rel))
    remote_handle_close(local);  // another thread published first
  return slot.load(std::memory_order_acquire);
}

}  // namespace dl::platform
