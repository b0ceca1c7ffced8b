/*
 * Builds a network in memory as two growing lists, tensors and layers, that refer to one another
 * by number. A layer takes tensors that already exist and gets new output tensors of its own; the
 * setters then overwrite the defaults of a tensor through the reference handed back.
 */
#include <cstring>
#include <stdexcept>

#include "orvnn/core/layer_desc.h"
#include "orvnn/core/tables.h"
#include "orvnn/cpu/cpu_backend.h"
#include "tools/model_writer/model_writer.h"

namespace orvnn::writer {

TensorRef Graph::NewTensor(uint32_t data_type) {
  GraphTensor t;
  t.data_type = data_type;
  tensors_.push_back(t);
  // The id is the list's size after the push, so the first tensor is 1 and lookups subtract 1.
  return TensorRef{static_cast<uint32_t>(tensors_.size())};
}

TensorRef Graph::AddInput(Shape largest, uint32_t data_type, uint32_t layout) {
  const TensorRef ref = NewTensor(data_type);
  // Good only until the next tensor is added, since growth can move the elements.
  GraphTensor& t = tensors_.back();
  t.largest = largest;
  t.layout = layout;
  t.is_input = true;
  return ref;
}

uint32_t Graph::AddLayer(uint32_t raw_type_id, std::initializer_list<TensorRef> inputs,
                         uint32_t output_count) {
  return AddLayer(raw_type_id, std::vector<TensorRef>(inputs), output_count);
}

uint32_t Graph::AddLayer(uint32_t raw_type_id, const std::vector<TensorRef>& inputs,
                         uint32_t output_count) {
  CpuBackendInstall();
  const ObjectTypeEntry* entry = FindObjectType(raw_type_id);
  if (entry == nullptr || entry->layer == nullptr)
    throw std::invalid_argument("unknown layer type id");
  GraphLayer layer;
  layer.raw_type_id = raw_type_id;
  // The engine's own Init gives the defaults; it needs no arena for that.
  layer.record.assign(entry->layer->object_size, 0);
  (void)entry->layer->init(nullptr, layer.record.data());
  layer.inputs = inputs;
  // Outputs start with the first input's element type, float without inputs; SetTensorType can
  // change it later.
  const uint32_t type = inputs.empty() ? dtype::kFloat32 : tensor(inputs[0]).data_type;
  for (uint32_t i = 0; i < output_count; ++i) layer.outputs.push_back(NewTensor(type));
  layers_.push_back(std::move(layer));
  // Layers count from 0, unlike tensor ids.
  return static_cast<uint32_t>(layers_.size() - 1);
}

// Constants keep the order of the calls, and lowering finds the slopes by how many come before
// them.
void Graph::Own(uint32_t index, Constant constant) {
  layers_.at(index).owned.push_back(std::move(constant));
}

TensorRef Graph::Output(uint32_t index, uint32_t i) const {
  return layers_.at(index).outputs.at(i);
}

void Graph::SetTensorType(TensorRef t, uint32_t data_type, float scale, int32_t zero_point) {
  GraphTensor& g = tensors_.at(t.id - 1);
  g.data_type = data_type;
  g.scale = scale;
  g.zero_point = zero_point;
}

void Graph::SetTensorLayout(TensorRef t, uint32_t layout, std::array<uint32_t, 5> factors) {
  GraphTensor& g = tensors_.at(t.id - 1);
  g.layout = layout;
  g.factors = factors;
}

void Graph::SetTensorLayout(TensorRef t, uint32_t layout) { tensors_.at(t.id - 1).layout = layout; }

void Graph::MarkOutput(TensorRef t) { tensors_.at(t.id - 1).is_output = true; }

}  // namespace orvnn::writer
