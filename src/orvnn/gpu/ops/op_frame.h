// What every GPU operator shares: its record starts with the type word and its kernel slots,
// the layer's tensors are found through the layer, and a scratch pass writes a planned block.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "orvnn/core/arena.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/core/tables.h"
#include "orvnn/gpu/ocl_kernel.h"
#include "orvnn/gpu/ocl_tensor.h"

namespace orvnn::gpu {

// Scratch tensors sit 4-byte aligned inside operator records: copied out and back.
inline NetTensor LoadTensor(const void* bytes) {
  NetTensor t;
  std::memcpy(&t, bytes, sizeof t);
  return t;
}
inline void StoreTensor(void* bytes, const NetTensor& t) { std::memcpy(bytes, &t, sizeof t); }

// Shape words of the kernels: extents and strides in elements.
struct ShapeBlock8 {
  uint32_t v[8];
};
struct ShapeBlock16 {
  uint32_t v[16];
};

// Fused activations: kind 1 clamps to [0, bound]; kind 2 scales values below 0 by the channel's
// value of the layer's per-channel vector (a leaky rectifier).
inline constexpr uint32_t kActivationNone = 0;
inline constexpr uint32_t kActivationRectify = 1;
inline constexpr uint32_t kActivationLeaky = 2;

inline NetTensor* InputOf(NetArena* net, uint32_t layer, uint32_t i) {
  return TensorAt(net, LayerInputTensor(net, layer, i));
}
inline NetTensor* OutputOf(NetArena* net, uint32_t layer, uint32_t i) {
  return TensorAt(net, LayerOutputTensor(net, layer, i));
}
inline NetTensor* OwnedOf(NetArena* net, uint32_t layer, uint32_t i) {
  return TensorAt(net, LayerOwnedTensor(net, layer, i));
}
inline cl_mem MemOf(const NetTensor* t) {
  const OclData* data = TensorData(t);
  return data == nullptr ? nullptr : data->GetMem();
}
inline uint32_t Row(const NetTensor* t) { return static_cast<uint32_t>(OclTensorRowStride(t)); }
inline uint32_t Plane(const NetTensor* t) { return static_cast<uint32_t>(OclTensorPlaneStride(t)); }

// Sizes a bound kernel over a tensor's extents (W, H, D, C, B); -1 on failure.
inline int SizeOver(OclKernelHandle* slot, const NetTensor* t) {
  return OclKernelSetDims(slot, t->dims[kDimW], t->dims[kDimH], t->dims[kDimD], t->dims[kDimC],
                          t->dims[kDimB]);
}

// An Init that fails takes back what it made: the network core unwinds only the operators
// before the failing one.
template <auto Init, auto Uninit>
Status InitOrUndo(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t mem_env) {
  const Status s = Init(net, op_env, layer, mem_env);
  if (s != kNnOk) (void)Uninit(net, op_env, layer, mem_env);
  return s;
}

// The descriptor of a class whose record needs no construction (the blob carries it made).
template <auto Init, auto Uninit, auto Prepare, auto Run, auto IoReshape = nullptr>
constexpr OpEnvDesc MadeRecordDesc(uint32_t size) {
  return {.object_size = size,
          .construct = &OpEnvNop,
          .destroy = &OpEnvNop,
          .init = &InitOrUndo<Init, Uninit>,
          .uninit = Uninit,
          .prepare = Prepare,
          .run = Run,
          .io_reshape = IoReshape};
}

// Forgets the memory of a scratch tensor stored in a record (the pool owns it).
inline void ClearScratch(void* bytes) {
  NetTensor t = LoadTensor(bytes);
  t.data = nullptr;
  StoreTensor(bytes, t);
}

// Runs the slots in order; every slot runs even after one failed. 7 when one failed.
Status RunSlots(std::initializer_list<OclKernelHandle*> slots);

}  // namespace orvnn::gpu
