// The engine's own network from a pair of model blobs, for the tests of the stand-ins.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "orvnn/core/orvnn.h"
#include "orvnn/cpu/cpu_backend.h"
#include "tools/model_writer/graph_file.h"
#include "tools/model_writer/model_writer.h"

namespace dl::devices {

// On one thread, with its own work memory; `structure` holds the structure blob meanwhile.
inline orvnn::OrvNN_Handle EngineNet(orvnn::writer::ModelBlobs& blobs,
                                     std::vector<uint64_t>& structure) {
  orvnn::CpuBackendInstall();
  structure.assign((blobs.structure.size() + 7) / 8, 0);
  std::memcpy(structure.data(), blobs.structure.data(), blobs.structure.size());
  orvnn::OrvNN_Handle net = nullptr;
  EXPECT_EQ(
      orvnn::OrvNN_CreateNetOwnMem(&net, structure.data(), uint32_t(blobs.structure.size()),
                                   blobs.weights.data(), uint32_t(blobs.weights.size()), nullptr),
      orvnn::kNnOk);
  return net;
}

// The float output, `outputs` values, of a network of one float input {1, c, h, w} at `in`,
// run by `forward(net)`, which returns the forward's status.
template <class Forward>
std::vector<float> FloatForward(orvnn::writer::ModelBlobs& blobs, std::vector<float>& in,
                                uint32_t c, uint32_t h, uint32_t w, size_t outputs,
                                Forward forward) {
  std::vector<uint64_t> structure;
  orvnn::OrvNN_Handle net = EngineNet(blobs, structure);
  std::vector<float> out(outputs, -1.0f);
  if (net == nullptr) return out;
  const uint32_t in_dims[5] = {1, c, h, w, 1};
  orvnn::OrvNN_SetInputShape(net, 0, in_dims);
  orvnn::OrvNN_SetInputDataType(net, 0, orvnn::dtype::kFloat32);
  orvnn::OrvNN_SetInputBuffer(net, 0, in.data());
  orvnn::OrvNN_SetOutputDataType(net, 0, orvnn::dtype::kFloat32);
  orvnn::OrvNN_SetOutputBuffer(net, 0, out.data());
  EXPECT_EQ(forward(net), orvnn::kNnOk);
  EXPECT_EQ(orvnn::OrvNN_DestroyNet(net), orvnn::kNnOk);
  return out;
}

// The blobs of a graph in the text form of graph_file.h at height x width, its `weights` values
// uniform in [-0.3, 0.3), drawn from `seed`.
inline orvnn::writer::ModelBlobs RandomGraphBlobs(const char* graph, size_t weights, uint32_t seed,
                                                  uint32_t height, uint32_t width) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-0.3f, 0.3f);
  std::vector<float> values(weights);
  for (float& w : values) w = value(rng);
  orvnn::writer::Graph g;
  EXPECT_EQ(orvnn::writer::ReadGraphFile(graph, values, height, width, &g), orvnn::kNnOk);
  orvnn::writer::ModelBlobs blobs;
  EXPECT_EQ(orvnn::writer::WriteModel(g, {}, &blobs), orvnn::kNnOk);
  return blobs;
}

// Binds float planes of one batch item, c x h x w, as the network's input and output.
inline void BindPlanes(orvnn::OrvNN_Handle net, uint32_t c, uint32_t h, uint32_t w, float* in,
                       float* out) {
  const uint32_t dims[5] = {1, c, h, w, 1};
  orvnn::OrvNN_SetInputShape(net, 0, dims);
  orvnn::OrvNN_SetInputDataType(net, 0, orvnn::dtype::kFloat32);
  orvnn::OrvNN_SetInputBuffer(net, 0, in);
  orvnn::OrvNN_SetOutputDataType(net, 0, orvnn::dtype::kFloat32);
  orvnn::OrvNN_SetOutputBuffer(net, 0, out);
}

// A one-layer test network: its graph, weights uniform in [-weight_scale, weight_scale) and an
// input uniform in [-1, 1) whose channel 0 is scaled by 1000, so that a rounding bound loose by
// that plane's size would let a wrong small term through; `seed` draws both.
struct LayerFixture {
  std::vector<float> weights, in;
  orvnn::writer::ModelBlobs blobs;
};

inline LayerFixture MakeLayerFixture(const std::string& graph, size_t weights, uint32_t cin,
                                     uint32_t h, uint32_t w, uint32_t seed, float weight_scale) {
  LayerFixture f;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  f.weights.resize(weights);
  f.in.resize(size_t(cin) * h * w);
  for (float& v : f.weights) v = value(rng) * weight_scale;
  for (float& v : f.in) v = value(rng);
  for (size_t i = 0; i < size_t(h) * w; ++i) f.in[i] *= 1000.0f;
  orvnn::writer::Graph g;
  EXPECT_EQ(orvnn::writer::ReadGraphFile(graph, f.weights, h, w, &g), orvnn::kNnOk);
  EXPECT_EQ(orvnn::writer::WriteModel(g, {}, &f.blobs), orvnn::kNnOk);
  return f;
}

// Outputs of `got` off the exact `sum` (then the leaky rectifier of `slope` if `leaky`) by more
// than a chain of `roundings` roundings can move it: gamma times the sum of the terms' magnitudes
// (scaled by the slope where it applies), and the rectifier's own rounding.
inline int OutsideTheRoundingBound(const std::vector<float>& got, const std::vector<double>& sum,
                                   const std::vector<double>& magnitude, double roundings,
                                   bool leaky, float slope) {
  const double u = std::ldexp(1.0, -24);
  const double gamma = roundings * u / (1 - roundings * u);
  int outside = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const bool scaled = leaky && sum[i] <= 0;
    const double expected = scaled ? sum[i] * double(slope) : sum[i];
    const double bound =
        gamma * magnitude[i] * (scaled ? double(slope) : 1.0) + 2 * u * std::abs(expected);
    if (!(std::abs(got[i] - expected) <= bound)) ++outside;
  }
  return outside;
}

}  // namespace dl::devices
