// VPU models for the tests: the blobs and the work memory in registered ION buffers.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "orvnn/core/layer_records.h"
#include "orvnn/core/orvnn.h"
#include "orvnn/core/tables.h"
#include "orvnn/vpu/ion_registry.h"
#include "orvnn/vpu/vpu_backend.h"
#include "tools/model_writer/model_writer.h"

namespace orvnn::testing {

// A registered ION buffer (or, with `ion` false, a heap block), freed with its owner.
class IonBlock {
 public:
  IonBlock(uint32_t size, bool ion = true) : ion_(ion), size_(size) {
    address_ = ion ? IonBuffer_Alloc(size) : reinterpret_cast<uintptr_t>(std::calloc(1, size));
  }
  ~IonBlock() {
    if (address_ == 0) return;
    if (ion_)
      IonBuffer_Free(address_);
    else
      std::free(reinterpret_cast<void*>(address_));
  }
  IonBlock(const IonBlock&) = delete;
  IonBlock& operator=(const IonBlock&) = delete;
  template <class T = uint8_t>
  T* data() const {
    return reinterpret_cast<T*>(address_);
  }
  uint32_t size() const { return size_; }

 private:
  bool ion_;
  uint32_t size_;
  uint64_t address_ = 0;
};

class VpuNet {
 public:
  explicit VpuNet(const writer::Graph& graph, bool ion = true) {
    VpuBackendInstall();
    writer::ModelBlobs blobs;
    EXPECT_EQ(writer::WriteModel(graph, {}, &blobs), kNnOk);
    structure_ = std::make_unique<IonBlock>(static_cast<uint32_t>(blobs.structure.size()), ion);
    weights_ = std::make_unique<IonBlock>(static_cast<uint32_t>(blobs.weights.size()), ion);
    std::memcpy(structure_->data(), blobs.structure.data(), blobs.structure.size());
    std::memcpy(weights_->data(), blobs.weights.data(), blobs.weights.size());
    auto& header = *structure_->data<NnModelHeader>();
    header.backend_type = backend_type::kVpu;
    work_ = std::make_unique<IonBlock>(header.work_size == 0 ? 1 : header.work_size, ion);
    status_ = OrvNN_CreateNet(&net_, structure_->data(), structure_->size(), weights_->data(),
                              weights_->size(), work_->data(), work_->size(), nullptr);
  }
  ~VpuNet() {
    if (net_ != nullptr) {
      EXPECT_EQ(OrvNN_DestroyNet(net_), kNnOk);
    }
  }
  VpuNet(const VpuNet&) = delete;
  VpuNet& operator=(const VpuNet&) = delete;
  OrvNN_Handle net() const { return net_; }
  Status status() const { return status_; }
  IonBlock& structure() const { return *structure_; }

 private:
  std::unique_ptr<IonBlock> structure_, weights_, work_;
  OrvNN_Handle net_ = nullptr;
  Status status_ = kNnOk;
};

// The sum of `inputs` float inputs of 2 x 3 x 5 (for one input a rectifier, the identity on
// the tests' values, which are never negative).
inline writer::Graph FloatSum(uint32_t inputs) {
  writer::Graph g;
  std::vector<writer::TensorRef> refs;
  for (uint32_t i = 0; i < inputs; ++i) refs.push_back(g.AddInput({.c = 2, .h = 3, .w = 5}));
  const uint32_t layer = g.AddLayer(inputs == 1 ? layer_id::kReLU : layer_id::kEltwise, refs);
  if (inputs > 1) g.Params<LayerEltwise>(layer).operation = eltwise_op::kSum;
  g.MarkOutput(g.Output(layer));
  return g;
}

}  // namespace orvnn::testing
