// The engine's own network from a pair of model blobs, for the tests of the stand-ins.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "orvnn/core/orvnn.h"
#include "orvnn/cpu/cpu_backend.h"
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

}  // namespace dl::devices
