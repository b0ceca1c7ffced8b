#include "orvnn/core/nn_opencl.h"

#include <atomic>

namespace orvnn {
namespace {

// One use of the shared table, taken by the first successful load.
std::atomic<const dl::platform::ClApi*> g_table{nullptr};

}  // namespace

const dl::platform::ClApi* NnClTable() { return g_table.load(std::memory_order_acquire); }

int NnCl_LoadFrom(const dl::platform::ClLibraryNames& names) {
  if (NnClTable() != nullptr) return 1;
  const dl::platform::ClApi* api = dl::platform::AcquireOpenCl(names);
  if (api == nullptr) return 0;
  g_table.store(api, std::memory_order_release);
  return 1;
}

int NnCl_Load() { return NnCl_LoadFrom(dl::platform::ClLibraryNames{}); }

int NnCl_Unload() {
  if (g_table.exchange(nullptr, std::memory_order_acq_rel) != nullptr)
    dl::platform::ReleaseOpenCl();
  return 1;
}

}  // namespace orvnn
