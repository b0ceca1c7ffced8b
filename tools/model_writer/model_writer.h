// Turns a backend-neutral graph into a pair of model blobs, for the tests and the built-in
// models; never linked into the product.
//
// A Graph holds typed layers (the engine's own parameter records, with the defaults of the
// engine's layer Init), plain float weights and the largest shape of every input. Writing
// lowers it for one backend: the engine creates the layers and tensors in an arena, infers
// the shapes at the largest inputs, builds the operator records (CPU: the engine's factory;
// each family's lowering adds workspace, packed weights and quantisation constants; GPU: the
// backend's records made whole, constants in device layout and a plan of device blocks, see
// gpu_lowering.h), then a liveness planner places the tensors and one serialiser writes the
// structure and weights blobs. On the GPU a rectifier after a convolution or sum is best
// written as the layer's fused activation (LayerConvolution / LayerEltwise act_type); a layer
// the GPU backend cannot run makes the write fail with 101.
//
//   Graph g;
//   TensorRef x = g.AddInput({.c = 3, .h = 64, .w = 64});
//   uint32_t relu = g.AddLayer(layer_id::kReLU, {x});
//   g.MarkOutput(g.Output(relu));
//   ModelBlobs blobs;
//   Status s = WriteModel(g, {}, &blobs);
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "orvnn/core/net_tensor.h"
#include "orvnn/core/nn_status.h"

namespace orvnn::writer {

// Blobs are written with this model format number unless the options say otherwise.
inline constexpr uint32_t kDefaultFormatNumber = 283;
// The weights proper start at this byte of the weights blob (the GPU backend relies on it).
inline constexpr uint32_t kWeightsDataStart = 128;

enum class Target { kCpu, kGpu };

struct Shape {
  uint32_t b = 1, c = 1, h = 1, w = 1, d = 1;
};

struct TensorRef {
  uint32_t id = 0;  // 1-based; 0 = none
};

// A constant the layer owns: float values in the layer's natural order, or raw bytes of
// another data type (`raw` non-empty).
struct Constant {
  Shape shape;
  std::vector<float> values = {};
  uint32_t data_type = dtype::kFloat32;
  std::vector<uint8_t> raw = {};
  float scale = 1.0f;
  int32_t zero_point = 0;
};

struct GraphTensor {
  Shape largest;  // inputs only; the rest follow from shape inference
  uint32_t data_type = dtype::kFloat32;
  uint32_t layout = layout::kNchw;
  float scale = 1.0f;
  int32_t zero_point = 0;
  std::array<uint32_t, 5> factors = {1, 1, 1, 1, 1};  // kept only where the operator keeps them
  bool is_input = false;
  bool is_output = false;
};

struct GraphLayer {
  uint32_t raw_type_id = 0;
  std::vector<uint8_t> record;  // the whole layer record; the head is rebuilt on writing
  std::vector<TensorRef> inputs;
  std::vector<TensorRef> outputs;
  std::vector<Constant> owned;
};

class Graph {
 public:
  TensorRef AddInput(Shape largest, uint32_t data_type = dtype::kFloat32,
                     uint32_t layout = layout::kNchw);
  // A layer of the raw type id with the engine's default parameters; returns its index.
  // Output tensors take the data type of the first input unless set with SetTensorType.
  uint32_t AddLayer(uint32_t raw_type_id, std::initializer_list<TensorRef> inputs,
                    uint32_t output_count = 1);
  uint32_t AddLayer(uint32_t raw_type_id, const std::vector<TensorRef>& inputs,
                    uint32_t output_count = 1);
  // The parameter record of layer `index` as the engine's struct R (sizes must match).
  template <class R>
  R& Params(uint32_t index) {
    return *reinterpret_cast<R*>(layers_.at(index).record.data());
  }
  void Own(uint32_t index, Constant constant);
  TensorRef Output(uint32_t index, uint32_t i = 0) const;
  void SetTensorType(TensorRef t, uint32_t data_type, float scale = 1.0f, int32_t zero_point = 0);
  // A layout kind and the factors that describe it (a FixPoint output's padded layout).
  void SetTensorLayout(TensorRef t, uint32_t layout, std::array<uint32_t, 5> factors);

  // The layout kind of a layer's output (five-dimensional outputs are layout 18).
  void SetTensorLayout(TensorRef t, uint32_t layout);
  void MarkOutput(TensorRef t);

  const std::vector<GraphLayer>& layers() const { return layers_; }
  const std::vector<GraphTensor>& tensors() const { return tensors_; }
  const GraphTensor& tensor(TensorRef t) const { return tensors_.at(t.id - 1); }

 private:
  TensorRef NewTensor(uint32_t data_type);
  std::vector<GraphLayer> layers_;
  std::vector<GraphTensor> tensors_;
};

struct WriteOptions {
  Target target = Target::kCpu;
  uint32_t format_number = kDefaultFormatNumber;
  uint32_t revision = 0;
  uint64_t pairing_id = 0x5EED;
  uint32_t extension_level = 0;
  bool with_parameters = false;  // header flag bit 28
  // Weights of the CPU's 3x3 stride-1 convolutions with group 1: 36 for the direct kernels, 38
  // for the Winograd kernels (which need a larger convolution cache).
  uint32_t cpu_3x3_layout = 36;
  // Weights of the CPU's 3-D convolutions: 20 direct, 32 sliding window, 44 Winograd, 45
  // column matrix; 0 lets the writer choose by the layer (see lower_image.cpp).
  uint32_t cpu_conv3d_layout = 0;
  // The GPU's float 3x3 stride-1 convolutions between layers of 64 channels or more by
  // Winograd's form; otherwise by the direct kernel, which on PoCL runs as fast.
  bool gpu_winograd = false;
  uint32_t arena_slack = 4096;  // free arena bytes left for run-time objects
};

struct ModelBlobs {
  std::vector<uint8_t> structure;
  std::vector<uint8_t> weights;
};

// What a written plan looks like, for tests and tools.
struct PlanReport {
  struct Block {
    uint32_t tensor_id;  // graph tensor
    uint32_t offset;     // in the plan's pool; on the GPU the device block
    uint32_t size;
    uint32_t first_step, last_step;  // layer positions, inputs 0 .. outputs last
    // The tensor whose block this one took over at its first step, where the layer writing it
    // works in place (0: a block of its own).
    uint32_t taken_from = 0;
  };
  std::vector<Block> blocks;
  uint32_t planned_size = 0;
  uint32_t work_size = 0;
};

[[nodiscard]] Status WriteModel(const Graph& graph, const WriteOptions& options, ModelBlobs* out,
                                PlanReport* report = nullptr);

}  // namespace orvnn::writer
