#include "capture_networks.h"

#include <atomic>
#include <vector>

#include "quenlo/model_assets.h"
#include "quenlo/pass_through_network.h"

namespace dl {
namespace {

std::atomic<bool> g_broken = false;

}  // namespace

void test::BreakNetworks(bool broken) { g_broken = broken; }

std::span<const uint8_t> quenlo::HtpContextBlob(int32_t model) {
  static const std::vector<uint8_t> identity = quenlo::PassThroughContext(4);
  static const std::vector<uint8_t> broken = quenlo::PassThroughContext(3);
  if (model != 11 && model != 12 && model != 40) return {};
  return g_broken ? broken : identity;
}

// The capture takes the tensor processor's path only: no engine network is read.
quenlo::EngineModel quenlo::EngineModelOf(int32_t) { return {}; }

}  // namespace dl
