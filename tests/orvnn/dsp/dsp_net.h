// DSP models for the tests: a graph written for the CPU and marked as naming the DSP, created
// through the public interface, and the same graph as a CPU network to compare with.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "orvnn/core/layer_records.h"
#include "orvnn/core/orvnn.h"
#include "orvnn/core/tables.h"
#include "orvnn/cpu/cpu_backend.h"
#include "orvnn/dsp/dsp_backend.h"
#include "tools/model_writer/model_writer.h"

namespace orvnn::testing {

// The two blobs of a graph, the structure in an 8-byte aligned buffer.
struct Blobs {
  Blobs(const writer::Graph& graph, uint32_t backend) {
    writer::ModelBlobs blobs;
    EXPECT_EQ(writer::WriteModel(graph, {}, &blobs), kNnOk);
    size = static_cast<uint32_t>(blobs.structure.size());
    structure.assign((size + 7) / 8, 0);
    std::memcpy(structure.data(), blobs.structure.data(), size);
    weights = blobs.weights;
    Header().backend_type = backend;
  }
  NnModelHeader& Header() { return *reinterpret_cast<NnModelHeader*>(structure.data()); }
  uint32_t WeightsSize() const { return static_cast<uint32_t>(weights.size()); }
  std::vector<uint64_t> structure;
  std::vector<uint8_t> weights;
  uint32_t size = 0;
};

class DspNet {
 public:
  explicit DspNet(const writer::Graph& graph) : blobs_(graph, backend_type::kDsp) {
    DspBackendInstall();
    status_ = OrvNN_CreateNet(&net_, blobs_.structure.data(), blobs_.size, blobs_.weights.data(),
                              blobs_.WeightsSize(), nullptr, 0, nullptr);
  }
  ~DspNet() {
    if (net_ != nullptr && status_ == kNnOk) {
      EXPECT_EQ(OrvNN_DestroyNet(net_), kNnOk);
    }
  }
  DspNet(const DspNet&) = delete;
  DspNet& operator=(const DspNet&) = delete;

  OrvNN_Handle net() const { return net_; }
  Status status() const { return status_; }
  DspNetHandle& handle() const { return *reinterpret_cast<DspNetHandle*>(net_); }
  Blobs& blobs() { return blobs_; }

 private:
  Blobs blobs_;
  OrvNN_Handle net_ = nullptr;
  Status status_ = kNnOk;
};

class CpuReference {
 public:
  explicit CpuReference(const writer::Graph& graph) : blobs_(graph, backend_type::kCpu) {
    CpuBackendInstall();
    work_.assign(blobs_.Header().work_size + 16, 0);
    EXPECT_EQ(OrvNN_CreateNet(&net_, blobs_.structure.data(), blobs_.size, blobs_.weights.data(),
                              blobs_.WeightsSize(), work_.data(),
                              static_cast<uint32_t>(work_.size()), nullptr),
              kNnOk);
  }
  ~CpuReference() {
    if (net_ != nullptr) {
      EXPECT_EQ(OrvNN_DestroyNet(net_), kNnOk);
    }
  }
  CpuReference(const CpuReference&) = delete;
  CpuReference& operator=(const CpuReference&) = delete;
  OrvNN_Handle net() const { return net_; }

 private:
  Blobs blobs_;
  std::vector<uint8_t> work_;
  OrvNN_Handle net_ = nullptr;
};

// A quantised network: one input through a rectifier, or the sum of several inputs, each of
// its own scale and zero point; the output is u8 with scale 0.1 and zero point 7.
inline writer::Graph QuantSum(uint32_t inputs, writer::Shape shape = {.c = 2, .h = 3, .w = 5}) {
  writer::Graph g;
  std::vector<writer::TensorRef> refs;
  for (uint32_t i = 0; i < inputs; ++i) {
    refs.push_back(g.AddInput(shape, dtype::kUint8));
    g.SetTensorType(refs.back(), dtype::kUint8, 0.02f * static_cast<float>(i + 1),
                    static_cast<int32_t>(3 + i));
  }
  const uint32_t layer =
      inputs == 1 ? g.AddLayer(layer_id::kReLU, refs) : g.AddLayer(layer_id::kEltwise, refs);
  if (inputs > 1) g.Params<LayerEltwise>(layer).operation = eltwise_op::kSum;
  g.SetTensorType(g.Output(layer), dtype::kUint8, 0.1f, 7);
  g.MarkOutput(g.Output(layer));
  return g;
}

}  // namespace orvnn::testing
