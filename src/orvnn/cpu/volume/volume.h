// Five-dimensional tensors (layout kind 18) as the CPU operators see them: B, C, D, H, W in
// memory order with rows padded to the factor at tensor byte 40; the dims field lists D last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orvnn/core/net.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/core/tables.h"
#include "orvnn/cpu/op_env.h"

namespace orvnn::volume {

// Axis numbers B 0, C 1, D 2, H 3, W 4 and the index of each in the dims field.
inline constexpr int kDimOfAxis[5] = {kDimB, kDimC, kDimD, kDimH, kDimW};

inline int64_t Extent(const NetTensor& t, int axis) {
  return static_cast<int64_t>(t.dims[kDimOfAxis[axis]]);
}
inline int64_t RowPitch(const NetTensor& t) {
  return static_cast<int64_t>(AlignUp(t.dims[kDimW], t.factors[kFactorRow5d]));
}
// Elements of one batch item over whole padded rows.
inline int64_t ItemElements(const NetTensor& t) {
  return Extent(t, 1) * Extent(t, 2) * Extent(t, 3) * RowPitch(t);
}
inline int64_t DenseElements(const NetTensor& t) {
  return Extent(t, 0) * Extent(t, 1) * Extent(t, 2) * Extent(t, 3) * Extent(t, 4);
}

// Workspace bytes of the five-dimensional reshape (a dense copy of the input) and of the 8-bit
// element-wise sum of three or more inputs (one 64-bit accumulator per element of an item).
uint32_t Reshape3DWorkspaceBytes(const NetArena* net, uint32_t layer);
uint32_t Eltwise3DWorkspaceBytes(const NetArena* net, uint32_t layer);
// The 3-D convolution's padded copy of one input item (none without pads).
uint32_t Conv3DWorkspaceBytes(const NetArena* net, uint32_t layer);
// The 3-D pooling's padded copy of one input item and its staging area.
uint32_t Pooling3DWorkspaceBytes(const NetArena* net, uint32_t layer);

// Construct of a workspace class: the class word and zeros, the stored size (+8) kept.
template <uint32_t ClassId, uint32_t Size>
void KeepSizeConstruct(NetArena*, void* record) {
  auto* head = static_cast<OpEnvHead*>(record);
  head->type_word = RawTypeWord(ClassId);
  head->workspace = 0;
  if constexpr (Size > 12) std::memset(static_cast<uint8_t*>(record) + 12, 0, Size - 12);
}

}  // namespace orvnn::volume
