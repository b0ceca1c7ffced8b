#include "capture_networks.h"

#include <atomic>
#include <vector>

#include "devices/htp_context_blob.h"
#include "quenlo/model_assets.h"
#include "tools/model_writer/model_writer.h"

namespace dl {
namespace {

std::atomic<bool> g_broken = false;

// A network of `channels` planes that returns its input; the library feeds four.
std::vector<uint8_t> Identity(uint32_t channels) {
  orvnn::writer::Graph g;
  g.MarkOutput(g.AddInput({.c = channels, .h = 512, .w = 512}));
  orvnn::writer::ModelBlobs blobs;
  if (orvnn::writer::WriteModel(g, {}, &blobs) != orvnn::kNnOk) return {};
  return devices::WrapHtpContext(blobs.structure, blobs.weights, channels, 995768);
}

}  // namespace

void test::BreakNetworks(bool broken) { g_broken = broken; }

std::span<const uint8_t> quenlo::HtpContextBlob(int32_t model) {
  static const std::vector<uint8_t> identity = Identity(4);
  static const std::vector<uint8_t> broken = Identity(3);
  if (model != 11 && model != 12 && model != 40) return {};
  return g_broken ? broken : identity;
}

}  // namespace dl
