// A small arena for tests: a header and free space, with helpers that create layers whose
// inputs and outputs are fresh tensors.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "orvnn/core/arena.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/core/tables.h"

namespace orvnn::testing {

class TestArena {
 public:
  explicit TestArena(uint32_t bytes = 1 << 16) : storage_(bytes / 8, 0) {
    NnModelHeader& h = net()->header;
    h.arena_size = bytes;
    h.free_pair_count = 1;
    h.first_free = kHeaderSizeLevel2;
    h.extension_level = kExtensionSubNets;
    ResetArenaFreeList(net());
  }
  NetArena* net() { return reinterpret_cast<NetArena*>(storage_.data()); }

  uint32_t Tensor(std::initializer_list<uint32_t> dims, uint32_t layout_code = layout::kNchw) {
    const uint32_t t = NetTensor_Create(net());
    uint32_t i = 0;
    for (uint32_t d : dims) At<NetTensor>(net(), t)->dims[i++] = d;
    At<NetTensor>(net(), t)->layout = layout_code;
    return t;
  }

  // A layer of the raw id with the given input tensors and `outputs` fresh output tensors.
  uint32_t Layer(uint32_t raw_id, const std::vector<uint32_t>& inputs, uint32_t outputs = 1) {
    const uint32_t layer = NetCreateObject(net(), raw_id);
    NetLayer* l = LayerAt(net(), layer);
    IoPair in{}, out{};
    IoPair_Init(net(), &in, static_cast<uint32_t>(inputs.size()));
    for (uint32_t i = 0; i < inputs.size(); ++i) IoPairSet(net(), in, i, inputs[i]);
    IoPair_Init(net(), &out, outputs);
    for (uint32_t i = 0; i < outputs; ++i) IoPairSet(net(), out, i, NetTensor_Create(net()));
    l = LayerAt(net(), layer);
    l->inputs = in;
    l->outputs = out;
    return layer;
  }

  template <class R>
  R& Params(uint32_t layer) {
    return *At<R>(net(), layer);
  }
  NetTensor& Out(uint32_t layer, uint32_t i = 0) {
    return *At<NetTensor>(net(), IoPairGet(net(), LayerAt(net(), layer)->outputs, i));
  }

 private:
  std::vector<uint64_t> storage_;
};

}  // namespace orvnn::testing
