// The dspCV service: a server in this process that counts the DSP's starts and releases, and
// the two client calls that reach it through FastRPC.
#include "platform/dspcv.h"

#include <algorithm>
#include <mutex>

#include "platform/fastrpc.h"

namespace {

using dl::platform::kRemoteBadArgument;

constexpr const char* kInterface = "dspCV";
constexpr uint32_t kDeinitMethod = 1;
constexpr uint32_t kInitMethod = 2;

struct DspcvServer {
  std::mutex mutex;
  int sessions = 0;
};

DspcvServer& TheServer() {
  static DspcvServer server;
  return server;
}

int ServeInit(DspcvServer& server, uint32_t scalars, const remote_arg* args) {
  if (REMOTE_SCALARS_INBUFS(scalars) != 1 || REMOTE_SCALARS_OUTBUFS(scalars) != 0)
    return kRemoteBadArgument;
  const remote_buf& attributes = args[0].buf;
  if (attributes.nLen % sizeof(dspCV_Attribute) != 0 ||
      (attributes.nLen > 0 && attributes.pv == nullptr))
    return kRemoteBadArgument;
  std::lock_guard lock(server.mutex);
  ++server.sessions;
  return 0;
}

int ServeDeinit(DspcvServer& server, uint32_t scalars) {
  if (REMOTE_SCALARS_INBUFS(scalars) != 0 || REMOTE_SCALARS_OUTBUFS(scalars) != 0)
    return kRemoteBadArgument;
  std::lock_guard lock(server.mutex);
  server.sessions = std::max(0, server.sessions - 1);
  return 0;
}

int Serve(void* state, uint32_t scalars, remote_arg* args) {
  DspcvServer& server = *static_cast<DspcvServer*>(state);
  switch (REMOTE_SCALARS_METHOD(scalars)) {
    case kInitMethod:
      return ServeInit(server, scalars, args);
    case kDeinitMethod:
      return ServeDeinit(server, scalars);
    default:
      return kRemoteBadArgument;
  }
}

remote_handle Interface() {
  static const bool registered =
      dl::platform::RegisterRemoteServer({kInterface, Serve, &TheServer()});
  static std::atomic<remote_handle> handle{dl::platform::kRemoteHandleNotOpen};
  (void)registered;
  return dl::platform::OpenShared(handle, kInterface);
}

}  // namespace

extern "C" {

int dspCV_initQ6_with_attributes(const dspCV_Attribute* attributes, int count) {
  if (count < 0 || (count > 0 && attributes == nullptr)) return kRemoteBadArgument;
  const remote_handle handle = Interface();
  if (handle == dl::platform::kRemoteHandleNotOpen) return dl::platform::kRemoteNoSuchInterface;
  remote_arg args[1];
  args[0].buf = {const_cast<dspCV_Attribute*>(attributes), count * sizeof(dspCV_Attribute)};
  return remote_handle_invoke(handle, REMOTE_SCALARS_MAKE(kInitMethod, 1, 0), args);
}

int dspCV_deinitQ6(void) {
  const remote_handle handle = Interface();
  if (handle == dl::platform::kRemoteHandleNotOpen) return dl::platform::kRemoteNoSuchInterface;
  return remote_handle_invoke(handle, REMOTE_SCALARS_MAKE(kDeinitMethod, 0, 0), nullptr);
}

}  // extern "C"

namespace dl::platform {

int DspcvSessions() {
  DspcvServer& server = TheServer();
  std::lock_guard lock(server.mutex);
  return server.sessions;
}

}  // namespace dl::platform
