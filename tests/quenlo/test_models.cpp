// Networks of the tests in the place of the built-in models: models 11 and 40 pass a tile
// through unchanged; model 12's networks refuse the library's tiles (the context expects three
// channels, the engine's input a layout the library does not give), so every tile fails. The
// engine's pairs are GPU networks when QUENLO_TEST_ENGINE_GPU is set, else CPU networks.
#include <vector>

#include "devices/htp_context_blob.h"
#include "quenlo/model_assets.h"
#include "tools/model_writer/model_writer.h"

namespace dl::quenlo {
namespace {

#ifdef QUENLO_TEST_ENGINE_GPU
constexpr auto kEngineTarget = orvnn::writer::Target::kGpu;
#else
constexpr auto kEngineTarget = orvnn::writer::Target::kCpu;
#endif

orvnn::writer::ModelBlobs PassThrough(uint32_t channels, uint32_t side,
                                      orvnn::writer::Target target,
                                      uint32_t layout = orvnn::layout::kNchw) {
  orvnn::writer::Graph g;
  g.MarkOutput(g.AddInput({.c = channels, .h = side, .w = side}, orvnn::dtype::kFloat32, layout));
  orvnn::writer::ModelBlobs blobs;
  orvnn::writer::WriteOptions options;
  options.target = target;
  if (orvnn::writer::WriteModel(g, options, &blobs) != orvnn::kNnOk) return {};
  return blobs;
}

std::vector<uint8_t> PassThroughContext(uint32_t channels) {
  const auto blobs = PassThrough(channels, 512, orvnn::writer::Target::kCpu);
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

EngineModel EngineModelOf(int32_t model) {
  static const auto identity = PassThrough(4, 768, kEngineTarget);
  static const auto refusing = PassThrough(4, 768, kEngineTarget, orvnn::layout::kNv21);
  const auto* m = model == 11 || model == 40 ? &identity : model == 12 ? &refusing : nullptr;
  if (m == nullptr) return {};
  return {m->structure, m->weights};
}

}  // namespace dl::quenlo
