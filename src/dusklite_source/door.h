// The last line of every exported function: no exception reaches the host. An allocation that
// fails anywhere below becomes status 4; any other exception is a bug of ours, logged, and
// reported as a refused call.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>

#include "common/status.h"
#include "dusklite_source/interface_log.h"

namespace dl::iface {

template <class Body>
int64_t Guarded(const char* function, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    ODL_LOG_ALWAYS("%s: out of memory", function);
    return kOutOfMemory;
  } catch (const std::length_error&) {  // a size no allocator can serve
    ODL_LOG_ALWAYS("%s: out of memory", function);
    return kOutOfMemory;
  } catch (const std::exception& e) {
    ODL_LOG_ALWAYS("%s: %s", function, e.what());
    return kInvalidArgument;
  } catch (...) {
    ODL_LOG_ALWAYS("%s: unknown exception", function);
    return kInvalidArgument;
  }
}

}  // namespace dl::iface
