// A CPU network written by the model writer and created over a caller's work buffer.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/core/orvnn.h"
#include "orvnn/cpu/cpu_backend.h"
#include "tools/model_writer/model_writer.h"

namespace orvnn::testing {

class CpuNet {
 public:
  // `edit` changes the structure blob before create, as a blob laid out by other hands would
  // differ from the writer's.
  explicit CpuNet(const writer::Graph& graph, writer::WriteOptions options = {},
                  const std::function<void(NetArena*)>& edit = {}) {
    CpuBackendInstall();
    EXPECT_EQ(writer::WriteModel(graph, options, &blobs_), kNnOk);
    structure_.assign((blobs_.structure.size() + 7) / 8, 0);
    std::memcpy(structure_.data(), blobs_.structure.data(), blobs_.structure.size());
    if (edit) edit(reinterpret_cast<NetArena*>(structure_.data()));
    work_.assign(OrvNN_QueryModel(structure_.data(), query::kWorkSize) + 16, 0);
    status_ = OrvNN_CreateNet(&net_, structure_.data(), StructureSize(), blobs_.weights.data(),
                              static_cast<uint32_t>(blobs_.weights.size()), work_.data(),
                              static_cast<uint32_t>(work_.size()), nullptr);
    EXPECT_EQ(status_, kNnOk);
  }
  ~CpuNet() {
    if (net_ != nullptr) {
      EXPECT_EQ(OrvNN_DestroyNet(net_), kNnOk);
    }
  }
  CpuNet(const CpuNet&) = delete;
  CpuNet& operator=(const CpuNet&) = delete;

  OrvNN_Handle net() const { return net_; }
  // The caller's work memory, to fill before a run.
  std::vector<uint8_t>& work() { return work_; }
  uint32_t StructureSize() const { return static_cast<uint32_t>(blobs_.structure.size()); }
  // The structure blob as written, before create worked on its copy.
  const NetArena* StoredStructure() const {
    return reinterpret_cast<const NetArena*>(blobs_.structure.data());
  }
  NetTensor& InputTensor(uint32_t i = 0) const {
    return *TensorAt(net_, LayerOutputTensor(net_, NetGetInputLayer(net_, i), 0));
  }
  NetTensor& OutputTensor(uint32_t i = 0) const {
    return *TensorAt(net_, LayerInputTensor(net_, NetGetOutputLayer(net_, i), 0));
  }
  void SetInput(uint32_t type, uint32_t layout_code, const uint32_t dims[5], void* buffer,
                const uint32_t align[4] = nullptr) {
    OrvNN_SetInputDataType(net_, 0, type);
    OrvNN_SetInputLayout(net_, 0, layout_code);
    OrvNN_SetInputShape(net_, 0, dims);
    if (align != nullptr) OrvNN_SetInputAlign(net_, 0, align);
    OrvNN_SetInputBuffer(net_, 0, buffer);
  }
  void SetOutput(uint32_t type, uint32_t layout_code, void* buffer,
                 const uint32_t align[4] = nullptr) {
    OrvNN_SetOutputDataType(net_, 0, type);
    OrvNN_SetOutputLayout(net_, 0, layout_code);
    if (align != nullptr) OrvNN_SetOutputAlign(net_, 0, align);
    OrvNN_SetOutputBuffer(net_, 0, buffer);
  }

 private:
  writer::ModelBlobs blobs_;
  std::vector<uint64_t> structure_;
  std::vector<uint8_t> work_;
  OrvNN_Handle net_ = nullptr;
  Status status_ = kNnOk;
};

// An input tensor passed straight to an output.
inline writer::Graph PassThrough(writer::Shape shape, uint32_t type = dtype::kFloat32,
                                 uint32_t layout_code = layout::kNchw) {
  writer::Graph g;
  g.MarkOutput(g.AddInput(shape, type, layout_code));
  return g;
}

}  // namespace orvnn::testing
