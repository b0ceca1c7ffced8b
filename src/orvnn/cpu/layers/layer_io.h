// What the layer operators read of their layer: its tensors, their planes and rows, and the
// model's format number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "orvnn/core/blob_format.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/core/tables.h"
#include "orvnn/cpu/activation.h"
#include "orvnn/cpu/cpu_backend.h"
#include "orvnn/cpu/op_env.h"
#include "platform/arm_float_twins.h"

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

// Data of an owned constant as floats.
inline const float* ConstFloats(const NetArena* net, const NetTensor& t) {
  return reinterpret_cast<const float*>(ConstantData(net, t));
}

// The fused activation step over batch b of a float result; `slopes` (mode 3) must hold one
// value per channel. 0 for mode 0.
inline Status ActivateBatch(NetArena* net, const NetTensor& out, uint32_t b, uint32_t act,
                            const NetTensor* slopes) {
  if (act == 0) return kNnOk;
  const float* s =
      slopes != nullptr && ElementCount(*slopes) >= C(out) ? ConstFloats(net, *slopes) : nullptr;
  return mf_OrvN_Neon_Relu_For_NonReluOp_FL(
      FloatData(out) + PlaneAt(out, b, 0), s, static_cast<int32_t>(C(out)),
      static_cast<int32_t>(H(out)), static_cast<int32_t>(W(out)), static_cast<int32_t>(Plane(out)),
      static_cast<int32_t>(act));
}

// 1 / d from the reciprocal estimate and one Newton-Raphson step, as the vector unit forms it.
inline float RefinedReciprocal(float d) {
  const float e = dl::platform::ArmRecipEstimate(d);
  return e * dl::platform::ArmRecipStep(d, e);
}

// Scratch blocks of one run: from the operator's workspace, one after another, when the model's
// format number is at least `first_format` (a block that does not fit gives null), else from
// the heap. Heap blocks are freed with the object.
//
// Records that store their workspace size after the offset are charged against it; records
// whose words after the offset are reserved (the matrix product, the L2 normalisation) against
// what is left of the work memory from the workspace on, so a run still stays inside it.
enum class WorkspaceCapacity { kStoredSize, kRestOfWorkMemory };

class RunScratch {
 public:
  RunScratch(NetArena* net, uint32_t op_env, uint32_t first_format,
             WorkspaceCapacity capacity = WorkspaceCapacity::kStoredSize) {
    if (FormatNumber(net) >= first_format) {
      workspace_ = OpEnvWorkspacePtr(net, op_env);
      remaining_ = capacity == WorkspaceCapacity::kStoredSize
                       ? static_cast<int32_t>(At<OpEnvWorkspace>(net, op_env)->workspace_size)
                       : WorkMemoryLeft(net, op_env);
    }
  }
  ~RunScratch() {
    for (uint32_t i = 0; i < count_; ++i) WorkspaceFree(blocks_[i], workspace_ != nullptr);
  }
  RunScratch(const RunScratch&) = delete;
  RunScratch& operator=(const RunScratch&) = delete;

  void* Take(uint64_t bytes) {
    if (bytes > UINT32_MAX - 64 || count_ == kBlocks) return nullptr;
    const auto size = static_cast<uint32_t>(bytes);
    void* block = WorkspaceAlloc(size, &remaining_, &workspace_);
    if (block == nullptr) return nullptr;
    if (workspace_ != nullptr) workspace_ += size + kSlack;
    blocks_[count_++] = block;
    return block;
  }
  // Gives the last block back (a heap block is freed; workspace is not reused).
  void Release(void* block) {
    if (count_ == 0 || blocks_[count_ - 1] != block) return;
    WorkspaceFree(block, workspace_ != nullptr);
    --count_;
  }

 private:
  static constexpr uint32_t kBlocks = 4;
  static constexpr uint32_t kSlack = 16;
  uint8_t* workspace_ = nullptr;
  int32_t remaining_ = 0;
  void* blocks_[kBlocks] = {};
  uint32_t count_ = 0;
};

// The workspace bytes that RunScratch needs for blocks of these sizes.
inline uint32_t ScratchBytes(std::initializer_list<uint64_t> sizes) {
  uint64_t total = 16;
  for (uint64_t s : sizes) total += s + 16;
  return total > UINT32_MAX / 2 ? 0 : static_cast<uint32_t>(total);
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

// The descriptor of a class with planned work memory: as above, with the shared Init that
// makes its `Offsets` offsets relative to the work base.
template <uint32_t ClassId, uint32_t Record, Status (*Run)(NetArena*, uint32_t, uint32_t),
          uint32_t Offsets = 1>
constexpr OpEnvDesc WorkspaceOpEnvDesc() {
  OpEnvDesc desc = PlainOpEnvDesc<ClassId, Record, Run>();
  desc.init = &OpEnvWorkspaceInit<Offsets>;
  return desc;
}

// The descriptor of a class whose slots carry its own names (one-line instances of the shared
// slots); Destroy and Uninit are the shared no-ops.
constexpr OpEnvDesc NamedOpEnvDesc(uint32_t record, decltype(OpEnvDesc::construct) construct,
                                   decltype(OpEnvDesc::init) init,
                                   decltype(OpEnvDesc::prepare) prepare,
                                   decltype(OpEnvDesc::run) run) {
  return {
      .object_size = record,
      .construct = construct,
      .destroy = &OpEnvNop,
      .init = init,
      .uninit = &OpEnvDefaultSlot,
      .prepare = prepare,
      .run = run,
  };
}

}  // namespace orvnn::layers
