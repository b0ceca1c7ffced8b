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
inline cl_mem MemOf(const NetTensor* t) { return OclDataGetMem(TensorData(t)); }
inline uint32_t Row(const NetTensor* t) { return static_cast<uint32_t>(OclTensorRowStride(t)); }
inline uint32_t Plane(const NetTensor* t) { return static_cast<uint32_t>(OclTensorPlaneStride(t)); }

// The layer's per-channel vector (its first owned tensor) and that tensor's plane stride; with
// none, the runtime's absent constant and 0.
struct ChannelVector {
  cl_mem mem;
  uint32_t plane;
};
ChannelVector ChannelVectorOf(NetArena* net, uint32_t layer, const NetTensor* out);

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

// A 32-bit word of the layer record at a byte offset.
inline uint32_t LayerU32(NetArena* net, uint32_t layer, uint32_t offset) {
  uint32_t v;
  std::memcpy(&v, At<uint8_t>(net, layer) + offset, sizeof v);
  return v;
}
inline int32_t LayerI32(NetArena* net, uint32_t layer, uint32_t offset) {
  return static_cast<int32_t>(LayerU32(net, layer, offset));
}
// 1 for a tensor of float values (half or f32), else 0.
inline uint32_t IsFloat(const NetTensor* t) {
  return t->data_type == 34 || t->data_type == 20 ? 1 : 0;
}

// The kernel slot that follows a record's type word.
inline OclKernelHandle* FirstSlot(NetArena* net, uint32_t op_env) {
  return At<OclKernelHandle>(net, op_env + 4);
}
// Creates the kernel for the layer's first output; 3 when it cannot be made.
inline Status CreateFor(NetArena* net, uint32_t layer, OclKernelHandle* slot, const char* name) {
  OclKernelCreate(slot, name, OutputOf(net, layer, 0)->data_type);
  return slot->kernel() == nullptr ? kNnNoBackend : kNnOk;
}
// Binds the arguments, then sizes over (W, H, D, C, B); 2 when either fails.
template <typename... Args>
Status BindSized(OclKernelHandle* slot, const uint32_t (&dims)[5], const Args&... args) {
  if (OclKernelBind(slot, args...) != 0) return kNnBadArgument;
  return OclKernelSetDims(slot, dims[0], dims[1], dims[2], dims[3], dims[4]) == 0 ? kNnOk
                                                                                  : kNnBadArgument;
}
// (W, H, D, C, B) of a tensor.
inline void DimsOf(const NetTensor* t, uint32_t (&dims)[5]) {
  dims[0] = t->dims[kDimW];
  dims[1] = t->dims[kDimH];
  dims[2] = t->dims[kDimD];
  dims[3] = t->dims[kDimC];
  dims[4] = t->dims[kDimB];
}

// Input and output D, C, row, plane: the head of many blocks.
inline void PlanesOf(const NetTensor* in, const NetTensor* out, uint32_t* w) {
  const uint32_t v[8] = {in->dims[kDimD],  in->dims[kDimC],  Row(in),  Plane(in),
                         out->dims[kDimD], out->dims[kDimC], Row(out), Plane(out)};
  std::memcpy(w, v, sizeof v);
}
// W, H, D, C, B, row, plane of a tensor.
inline void ExtentsOf(const NetTensor* t, uint32_t* w) {
  const uint32_t v[7] = {t->dims[kDimW], t->dims[kDimH], t->dims[kDimD], t->dims[kDimC],
                         t->dims[kDimB], Row(t),         Plane(t)};
  std::memcpy(w, v, sizeof v);
}

// Classes of one kernel at byte 4: Init picks and creates it, Prepare binds it.
inline Status DestroyFirst(NetArena* net, uint32_t op_env, uint32_t, uint32_t) {
  OclKernelDestroy(FirstSlot(net, op_env));
  return kNnOk;
}
inline Status RunFirst(NetArena* net, uint32_t op_env, uint32_t) {
  return RunSlots({FirstSlot(net, op_env)});
}
// An Init that creates the kernel named kName.
template <const char* kName>
Status CreateNamed(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t) {
  return CreateFor(net, layer, FirstSlot(net, op_env), kName);
}
template <auto Init, auto Prepare>
constexpr OpEnvDesc OneKernelDesc(uint32_t size) {
  return MadeRecordDesc<Init, &DestroyFirst, Prepare, &RunFirst>(size);
}

}  // namespace orvnn::gpu
