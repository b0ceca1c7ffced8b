// A CPU network of the engine written from a graph over work memory of its own, bound to the
// caller's buffers, for timing the operator slot of the layer that makes its output.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "bench.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/core/orvnn.h"
#include "orvnn/core/tables.h"
#include "orvnn/cpu/cpu_backend.h"
#include "tools/model_writer/model_writer.h"

namespace dl::bench {

class EngineNet {
 public:
  // False (with the row marked as failed) when the network cannot be written or created.
  bool Create(benchmark::State& state, const orvnn::writer::Graph& g,
              const orvnn::writer::WriteOptions& options = {}) {
    using namespace orvnn;
    CpuBackendInstall();
    writer::ModelBlobs blobs;
    if (writer::WriteModel(g, options, &blobs) != kNnOk) {
      state.SkipWithError("not written");
      return false;
    }
    weights_ = std::move(blobs.weights);
    structure_.assign((blobs.structure.size() + 7) / 8, 0);
    std::memcpy(structure_.data(), blobs.structure.data(), blobs.structure.size());
    work_.assign(OrvNN_QueryModel(structure_.data(), query::kWorkSize) + 16, 0);
    if (OrvNN_CreateNet(&net_, structure_.data(), static_cast<uint32_t>(blobs.structure.size()),
                        weights_.data(), static_cast<uint32_t>(weights_.size()), work_.data(),
                        static_cast<uint32_t>(work_.size()), nullptr) != kNnOk) {
      state.SkipWithError("not created");
      return false;
    }
    return true;
  }
  ~EngineNet() {
    if (net_ != nullptr) (void)orvnn::OrvNN_DestroyNet(net_);
  }

  void Bind(uint32_t type, uint32_t in_layout, const uint32_t dims[5], void* in,
            uint32_t out_layout, void* out) {
    using namespace orvnn;
    OrvNN_SetInputDataType(net_, 0, type);
    OrvNN_SetInputLayout(net_, 0, in_layout);
    OrvNN_SetInputShape(net_, 0, dims);
    OrvNN_SetInputBuffer(net_, 0, in);
    OrvNN_SetOutputDataType(net_, 0, type);
    OrvNN_SetOutputLayout(net_, 0, out_layout);
    OrvNN_SetOutputBuffer(net_, 0, out);
  }

  // After one whole run, the best time of the output layer's slot over the row's iterations;
  // 0 (with the row marked as failed) when the run fails.
  double BestSlotSeconds(benchmark::State& state, const orvnn::OpEnvDesc& desc) {
    using namespace orvnn;
    if (OrvNN_Forward(net_, nullptr) != kNnOk) {
      state.SkipWithError("not run");
      return 0.0;
    }
    const uint32_t layer =
        TensorAt(net_, LayerInputTensor(net_, NetGetOutputLayer(net_, 0), 0))->producer;
    const uint32_t op_env = LayerAt(net_, layer)->op_env;
    double best = 1e9;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(desc.run(net_, op_env, layer));
      best = std::min(
          best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
  }

 private:
  std::vector<uint64_t> structure_;
  std::vector<uint8_t> weights_, work_;
  orvnn::OrvNN_Handle net_ = nullptr;
};

}  // namespace dl::bench
