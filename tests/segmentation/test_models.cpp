// Small CPU networks in place of the built-in GPU ones, so that both libraries, and the pipeline
// that calls them, run whole without a GPU. Models 96, 22 and 958: a 1 x 1 convolution of the
// 8-bit blue, green, red bytes, (blue - red) / 32 as the person score against 0, and the softmax.
// The scene network: from the normalised red, green, blue planes, scores (0, (blue - red) / 8 in
// bytes, -8), and the softmax: sky where blue exceeds red.
#include "test_models.h"

#include <vector>

#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/cpu_backend.h"
#include "segmentation/model_registry.h"
#include "segmentation/scene_net.h"
#include "tools/model_writer/model_writer.h"

namespace {

using namespace orvnn;

// A 1 x 1 convolution of three channels into `out`, then the softmax across the channels.
writer::ModelBlobs PointwiseSoftmax(uint32_t side, uint32_t out, std::vector<float> weights,
                                    std::vector<float> bias) {
  CpuBackendInstall();
  writer::Graph g;
  const writer::TensorRef x = g.AddInput({.c = 3, .h = side, .w = side});
  const uint32_t conv = g.AddLayer(layer_id::kConvolution, {x});
  auto& p = g.Params<LayerConvolution>(conv);
  p.i32Group = 1;
  p.i32NumOutput = out;
  p.i32KernelH = p.i32KernelW = 1;
  p.i32StrideH = p.i32StrideW = 1;
  p.i32DilationH = p.i32DilationW = 1;
  SetPads(p, {0, 0, 0, 0});
  p.i32BiasTerm = 1;
  g.Own(conv, {.shape = {.b = out, .c = 3, .h = 1, .w = 1}, .values = std::move(weights)});
  g.Own(conv, {.shape = {.w = out}, .values = std::move(bias)});
  const uint32_t soft = g.AddLayer(layer_id::kSoftmax, {g.Output(conv)});
  g.Params<LayerSoftmax>(soft).axis = 1;
  g.MarkOutput(g.Output(soft));
  writer::ModelBlobs blobs;
  (void)writer::WriteModel(g, {}, &blobs);
  return blobs;
}

writer::ModelBlobs PortraitBlobs(uint32_t side) {
  return PointwiseSoftmax(side, 2, {0, 0, 0, 1.0f / 32, 0, -1.0f / 32}, {0, 0});
}

const writer::ModelBlobs& Blobs(uint32_t side) {
  static const writer::ModelBlobs b512 = PortraitBlobs(512), b384 = PortraitBlobs(384),
                                  b640 = PortraitBlobs(640);
  return side == 512 ? b512 : side == 384 ? b384 : b640;
}

}  // namespace

float TestPortraitProbability(uint8_t blue, uint8_t red) {
  const float score = (static_cast<float>(blue) - static_cast<float>(red)) / 32.0f;
  return 1.0f / (1.0f + std::exp(-score));
}

MurvelStoredBlobs Murvel_BuiltInBlobs(int32_t model) {
  const uint32_t side = model == 96 ? 512 : model == 22 ? 384 : model == 958 ? 640 : 0;
  if (side == 0) return {};
  const writer::ModelBlobs& b = Blobs(side);
  return {b.structure, b.weights};
}

HolvaneStoredBlobs Holvane_BuiltInBlobs() {
  // From planes of (v - mean) / std back to bytes: blue - red = 57.375 b - 58.395 r - 20.145.
  static const writer::ModelBlobs scene = PointwiseSoftmax(
      384, 3, {0, 0, 0, -58.395f / 8, 0, 57.375f / 8, 0, 0, 0}, {0, -20.145f / 8, -8});
  return {scene.structure, scene.weights};
}
