// FastRPC: remote handles and buffers shared with the DSP. On a phone this is libcdsprpc.so.
// Here shared buffers are memfd mappings and a remote handle is routed by interface name to a
// server in this process (see RegisterRemoteServer).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {

typedef uint32_t remote_handle;
typedef uint64_t remote_handle64;

typedef struct {
  void* pv;
  size_t nLen;
} remote_buf;

typedef union {
  remote_buf buf;
  remote_handle h;
} remote_arg;

// Scalars word of remote_handle_invoke: method, input and output buffer counts.
constexpr uint32_t REMOTE_SCALARS_MAKE(uint32_t method, uint32_t in, uint32_t out) {
  return ((method & 0x1f) << 24) | ((in & 0xff) << 16) | ((out & 0xff) << 8);
}
constexpr uint32_t REMOTE_SCALARS_METHOD(uint32_t sc) { return (sc >> 24) & 0x1f; }
constexpr uint32_t REMOTE_SCALARS_INBUFS(uint32_t sc) { return (sc >> 16) & 0xff; }
constexpr uint32_t REMOTE_SCALARS_OUTBUFS(uint32_t sc) { return (sc >> 8) & 0xff; }

int remote_handle_open(const char* name, remote_handle* handle);
int remote_handle_invoke(remote_handle handle, uint32_t scalars, remote_arg* args);
int remote_handle_close(remote_handle handle);

#define RPCMEM_HEAP_ID_SYSTEM 25
#define RPCMEM_DEFAULT_FLAGS 1

void* rpcmem_alloc(int heapid, uint32_t flags, int size);
void rpcmem_free(void* po);
// The file descriptor of a buffer from rpcmem_alloc, or -1 for memory FastRPC does not know.
int rpcmem_to_fd(void* po);

// Registers (fd >= 0) or deregisters (fd == -1) a buffer with the DSP.
void remote_register_buf(void* buf, int size, int fd);

}  // extern "C"

namespace dl::platform {

// Results of the calls above besides 0; an invoke otherwise returns what the server returns.
inline constexpr int kRemoteNoSuchInterface = 0x100;  // no server under that name
inline constexpr int kRemoteBadHandle = 0x101;        // not open, or closed
inline constexpr int kRemoteBadArgument = 0x102;
inline constexpr int kRemoteOutOfMemory = 0x103;

inline constexpr remote_handle kRemoteHandleNotOpen = 0xffffffff;

// Opens the interface on first use and publishes its handle in `slot` by compare-and-swap;
// a thread that loses the race closes the handle it opened. Returns the published handle, or
// kRemoteHandleNotOpen when the interface cannot be opened (a later call tries again). The
// published handle stays open for the life of the process.
remote_handle OpenShared(std::atomic<remote_handle>& slot, const char* name);

// A server that plays a DSP-side interface inside this process.
using RemoteMethod = int (*)(void* server_state, uint32_t scalars, remote_arg* args);
struct RemoteServer {
  const char* name;  // interface name, such as "dspCV" or "kesp_1_1"
  RemoteMethod invoke;
  void* state;
};

// Routes remote_handle_open(name) to the server. Returns false when the name is taken.
bool RegisterRemoteServer(const RemoteServer& server);

}  // namespace dl::platform
