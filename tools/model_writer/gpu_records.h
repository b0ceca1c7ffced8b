// What the GPU lowering's record builders share: the padded extents of device memory, the
// memory plan's blocks, new operator records and the fused activations the kernels apply.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "orvnn/core/arena.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/core/nn_status.h"
#include "orvnn/core/tables.h"
#include "tools/model_writer/model_writer.h"

namespace orvnn::writer {

// Activations are padded to 4 in width, height and channels.
inline constexpr uint32_t kGpuPad = 4;
inline constexpr float kNoBound = std::numeric_limits<float>::max();

struct Extents {
  uint32_t w, h, c;  // the rows, the rows' count and the planes of the device memory
};

inline Extents PaddedExtents(uint32_t w, uint32_t h, uint32_t c) {
  return {AlignUp(w, kGpuPad), AlignUp(h, kGpuPad), AlignUp(c, kGpuPad)};
}

// The memory plan: blocks shared by tensors whose lifetimes do not overlap.
class BlockPlan {
 public:
  // A block for memory of these extents from now on.
  uint32_t Take(Extents e, uint32_t data_type);
  void Give(uint32_t k) { blocks_[k].free = true; }
  // A block live only while the current layer runs (its inputs and outputs stay taken).
  int32_t Scratch(Extents e, uint32_t data_type) {
    const uint32_t k = Take(e, data_type);
    Give(k);
    return static_cast<int32_t>(k);
  }

  struct Block {
    Extents e;
    uint32_t data_type;
    bool free;
  };
  const std::vector<Block>& blocks() const { return blocks_; }

 private:
  std::vector<Block> blocks_;
};

// A zeroed record of type R for the layer, its type word set; 0 when the arena is full.
template <class R>
uint32_t NewRecord(NetArena* net, uint32_t layer, uint32_t raw_id) {
  const uint32_t op = NetArenaAlloc(net, sizeof(R));
  if (op == 0) return 0;
  std::memset(At<uint8_t>(net, op), 0, sizeof(R));
  *At<uint32_t>(net, op) = RawTypeWord(raw_id);
  LayerAt(net, layer)->op_env = op;
  return op;
}

template <class R>
Status SingleRecord(NetArena* net, uint32_t layer, uint32_t raw_id) {
  return NewRecord<R>(net, layer, raw_id) != 0 ? kNnOk : kNnNoMemory;
}

// Fused activations the kernels apply: none, the rectifier, the rectifier up to 6 and the
// leaky rectifier with per-channel slopes (from the layer's per-channel vector; `slopes` says
// whether the layer has it). False for an activation the kernels lack.
bool GpuActivation(uint32_t act_type, bool slopes, uint32_t* kind, float* bound);

// The same for a layer whose kernels always add a bias: false also without one. `before` is
// the number of owned tensors (the bias among them) that come before the slopes.
bool BiasedGpuActivation(NetArena* net, uint32_t layer, uint32_t bias_term, uint32_t act_type,
                         uint32_t before, uint32_t* kind, float* bound);

// A scratch tensor of the element type of `like`, one batch item of `channels`.
NetTensor ScratchTensor(const NetTensor& like, uint32_t channels);

inline uint32_t OwnedCount(NetArena* net, uint32_t layer) {
  return LayerAt(net, layer)->owned.count;
}

// Record builders of the layers lowered outside the core lowering; each returns 101 for a
// form the GPU kernels do not have.
[[nodiscard]] Status LowerGpuPooling(NetArena* net, BlockPlan& plan, uint32_t layer);
[[nodiscard]] Status LowerGpuPooling3D(NetArena* net, uint32_t layer);
// Convolutions: the writer's choice of Winograd's form, and the records of that form, of
// weights given as a second input and of five-dimensional convolutions.
bool UseGpuWinograd(NetArena* net, uint32_t layer, const WriteOptions& options);
[[nodiscard]] Status LowerGpuWinograd(NetArena* net, BlockPlan& plan, uint32_t layer, uint32_t kind,
                                      float bound);
[[nodiscard]] Status LowerGpuDynamicConv(NetArena* net, BlockPlan& plan, uint32_t layer);
[[nodiscard]] Status LowerGpuConv3D(NetArena* net, BlockPlan& plan, uint32_t layer);
// Resampling, scale, hard swish, inner and matrix products: one record each.
[[nodiscard]] Status LowerGpuLayer(NetArena* net, uint32_t layer);

}  // namespace orvnn::writer
