// What the layer operators read of their layer: its tensors, their planes and rows, and the
// model's format number.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvnn/core/blob_format.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/core/tables.h"
#include "orvnn/cpu/op_env.h"

namespace orvnn::layers {

inline uint32_t InputCount(const NetArena* net, uint32_t layer) {
  return At<NetLayer>(net, layer)->inputs.count;
}
inline uint32_t OwnedCount(const NetArena* net, uint32_t layer) {
  return At<NetLayer>(net, layer)->owned.count;
}
inline NetTensor* Input(NetArena* net, uint32_t layer, uint32_t i) {
  return TensorAt(net, LayerInputTensor(net, layer, i));
}
inline NetTensor* Output(NetArena* net, uint32_t layer, uint32_t i = 0) {
  return TensorAt(net, LayerOutputTensor(net, layer, i));
}
inline NetTensor* Owned(NetArena* net, uint32_t layer, uint32_t i) {
  return TensorAt(net, LayerOwnedTensor(net, layer, i));
}
inline uint32_t FormatNumber(const NetArena* net) { return net->header.version.format_number; }

// Extents in stored order.
inline uint32_t B(const NetTensor& t) { return t.dims[kDimB]; }
inline uint32_t C(const NetTensor& t) { return t.dims[kDimC]; }
inline uint32_t H(const NetTensor& t) { return t.dims[kDimH]; }
inline uint32_t W(const NetTensor& t) { return t.dims[kDimW]; }

// Values of one channel plane (float: H x W padded to the plane factor; 8-bit: H rows of
// padded width) and of one row.
inline size_t Plane(const NetTensor& t) { return CpuStrides(t).channel; }
inline size_t Row(const NetTensor& t) { return CpuStrides(t).row; }

inline float* FloatData(const NetTensor& t) { return static_cast<float*>(t.data); }
inline uint8_t* ByteData(const NetTensor& t) { return static_cast<uint8_t*>(t.data); }

// Plane (b, c) of a tensor, in elements from its start.
inline size_t PlaneAt(const NetTensor& t, uint32_t b, uint32_t c) {
  return (size_t{b} * C(t) + c) * Plane(t);
}

inline uint64_t ElementCount(const NetTensor& t) {
  return uint64_t{t.dims[kDimB]} * t.dims[kDimC] * t.dims[kDimH] * t.dims[kDimW] * t.dims[kDimD];
}

// The descriptor of a class without workspace: Construct writes the type word and zeroes the
// record; Init, Uninit and Prepare do nothing.
template <uint32_t ClassId, uint32_t Record, Status (*Run)(NetArena*, uint32_t, uint32_t)>
constexpr OpEnvDesc PlainOpEnvDesc() {
  return {
      .object_size = Record,
      .construct = &OpEnvConstruct<ClassId, Record>,
      .destroy = &OpEnvNop,
      .init = &OpEnvDefaultSlot,
      .uninit = &OpEnvDefaultSlot,
      .prepare = &OpEnvDefaultPrepare,
      .run = Run,
  };
}

}  // namespace orvnn::layers
