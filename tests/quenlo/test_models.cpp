// Networks of the tests in the place of the built-in models: models 11 and 40 pass a tile
// through unchanged; model 12 expects three channels, so every tile of the library fails.
#include <vector>

#include "devices/htp_context_blob.h"
#include "quenlo/model_assets.h"
#include "tools/model_writer/model_writer.h"

namespace dl::quenlo {
namespace {

std::vector<uint8_t> PassThroughContext(uint32_t channels) {
  orvnn::writer::Graph g;
  g.MarkOutput(g.AddInput({.c = channels, .h = 512, .w = 512}));
  orvnn::writer::ModelBlobs blobs;
  if (orvnn::writer::WriteModel(g, {}, &blobs) != orvnn::kNnOk) return {};
  return devices::WrapHtpContext(blobs.structure, blobs.weights, channels, 995768);
}

}  // namespace

std::span<const uint8_t> HtpContextBlob(int32_t model) {
  static const std::vector<uint8_t> identity = PassThroughContext(4);
  static const std::vector<uint8_t> wrong_channels = PassThroughContext(3);
  if (model == 11 || model == 40) return identity;
  if (model == 12) return wrong_channels;
  return {};
}

}  // namespace dl::quenlo
