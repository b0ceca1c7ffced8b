#include "orvnn/core/nn_opencl.h"

#include <atomic>
#include <mutex>

namespace orvnn {
namespace {

// One use of the shared table, taken by the first successful load.
std::atomic<const dl::platform::ClApi*> g_table{nullptr};
// Load and unload check, take or give back that use and publish the table as one step: two
// loads at once would otherwise both take a use and keep one.
std::mutex g_load_lock;

}  // namespace

const dl::platform::ClApi* NnClTable() { return g_table.load(std::memory_order_acquire); }

int NnCl_LoadFrom(const dl::platform::ClLibraryNames& names) {
  if (NnClTable() != nullptr) return 1;
  std::lock_guard<std::mutex> guard(g_load_lock);
  if (NnClTable() != nullptr) return 1;
  const dl::platform::ClApi* api = dl::platform::AcquireOpenCl(names);
  if (api == nullptr) return 0;
  g_table.store(api, std::memory_order_release);
  return 1;
}

int NnCl_Load() { return NnCl_LoadFrom(dl::platform::ClLibraryNames{}); }

int NnCl_Unload() {
  std::lock_guard<std::mutex> guard(g_load_lock);
  if (g_table.exchange(nullptr, std::memory_order_acq_rel) != nullptr)
    dl::platform::ReleaseOpenCl();
  return 1;
}

}  // namespace orvnn
