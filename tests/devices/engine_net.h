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

}  // namespace dl::devices
