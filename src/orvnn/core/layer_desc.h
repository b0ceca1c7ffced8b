// Layer records: the common head every layer begins with, the per-type descriptor, the type
// ids that a blob stores and the operation numbers that backends switch on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "orvnn/core/blob_format.h"
#include "orvnn/core/nn_status.h"

namespace orvnn {

// The first 32 bytes of every layer record; the type's parameters follow.
struct NetLayer {
  uint32_t type_word;
  uint32_t op_env;  // 0 until one is generated
  IoPair outputs;
  IoPair inputs;
  IoPair owned;  // constant tensors (weights, biases, tables) the layer destroys with itself
};
static_assert(offsetof(NetLayer, op_env) == 4);
static_assert(offsetof(NetLayer, outputs) == 8);
static_assert(offsetof(NetLayer, inputs) == 16);
static_assert(offsetof(NetLayer, owned) == 24);
static_assert(sizeof(NetLayer) == 32);

struct LayerDesc {
  uint32_t object_size;
  Status (*init)(NetArena* net, void* record);
  void (*destroy)(NetArena* net, void* record);
  uint32_t op_type;                 // LayerOpType
  uint32_t (*supports_in_place)();  // null for the base layer
  Status (*infer_shape)(NetArena* net, uint32_t layer);
};

// LayerOpType numbers (0 to 126; 22 is unused). Both the base layer and the output are 0.
namespace op_type {
inline constexpr uint32_t kOutput = 0;
inline constexpr uint32_t kInput = 1;
inline constexpr uint32_t kConvolution = 2;
inline constexpr uint32_t kPooling = 3;
inline constexpr uint32_t kReLU = 4;
inline constexpr uint32_t kInnerProduct = 5;
inline constexpr uint32_t kSoftmax = 6;
inline constexpr uint32_t kPermute = 7;
inline constexpr uint32_t kFlatten = 8;
inline constexpr uint32_t kConcat = 9;
inline constexpr uint32_t kReshape = 10;
inline constexpr uint32_t kSigmoid = 11;
inline constexpr uint32_t kDequantize = 13;
inline constexpr uint32_t kIdentityCopy = 14;
inline constexpr uint32_t kEltwise = 15;
inline constexpr uint32_t kPReLU = 16;
inline constexpr uint32_t kSlice = 17;
inline constexpr uint32_t kChannelShuffle = 18;
inline constexpr uint32_t kUpSample = 19;
inline constexpr uint32_t kPriorBox = 20;
inline constexpr uint32_t kDeConv = 21;
inline constexpr uint32_t kResizeBilinear = 23;
inline constexpr uint32_t kScale = 25;
inline constexpr uint32_t kTranspose = 27;
inline constexpr uint32_t kDepth2Space = 28;
inline constexpr uint32_t kResizeNearestNeighbor = 33;
inline constexpr uint32_t kReLU6 = 34;
inline constexpr uint32_t kInstanceNorm = 35;
inline constexpr uint32_t kReduction = 36;
inline constexpr uint32_t kNormalize = 37;
inline constexpr uint32_t kNV21ToRGB = 38;
inline constexpr uint32_t kShuffleChannelConcat = 40;
inline constexpr uint32_t kRGBToNV21 = 42;
inline constexpr uint32_t kTanH = 43;
inline constexpr uint32_t kClamp = 44;
inline constexpr uint32_t kUnpooling = 45;
inline constexpr uint32_t kTile = 48;
inline constexpr uint32_t kAxpy = 50;
inline constexpr uint32_t kDetectionOutput = 51;
inline constexpr uint32_t kHardSwish = 52;
inline constexpr uint32_t kMaxSelectNorm = 55;
inline constexpr uint32_t kConv3d = 57;
inline constexpr uint32_t kEqualSelect = 59;
inline constexpr uint32_t kMaxSelect = 60;
inline constexpr uint32_t kNormalizeNN = 63;
inline constexpr uint32_t kOp64 = 64;
inline constexpr uint32_t kPooling3d = 65;
inline constexpr uint32_t kFixPoint = 66;
inline constexpr uint32_t kUnfixPoint = 67;
inline constexpr uint32_t kCrop = 69;
inline constexpr uint32_t kMatMul = 102;
inline constexpr uint32_t kOp103 = 103;
inline constexpr uint32_t kArgMax = 104;
inline constexpr uint32_t kHardSigmoid = 116;
}  // namespace op_type

// Raw type ids of the layer types that code names (the full list is the layer table).
namespace layer_id {
inline constexpr uint32_t kBase = 0x1;
inline constexpr uint32_t kConvolution = 0x2;
inline constexpr uint32_t kInnerProduct = 0x3;
inline constexpr uint32_t kPooling = 0x4;
inline constexpr uint32_t kReLU = 0x5;
inline constexpr uint32_t kSoftmax = 0x6;
inline constexpr uint32_t kInput = 0x7;
inline constexpr uint32_t kOutput = 0x8;
inline constexpr uint32_t kPermute = 0x1d;
inline constexpr uint32_t kFlatten = 0x1e;
inline constexpr uint32_t kConcat = 0x1f;
inline constexpr uint32_t kReshape = 0x25;
inline constexpr uint32_t kSigmoid = 0x26;
inline constexpr uint32_t kEltwise = 0x2e;
inline constexpr uint32_t kPReLU = 0x31;
inline constexpr uint32_t kSlice = 0x34;
inline constexpr uint32_t kUpSample = 0x37;
inline constexpr uint32_t kDeConv = 0x3d;
inline constexpr uint32_t kResizeBilinear = 0x75;
inline constexpr uint32_t kScale = 0x7a;
inline constexpr uint32_t kTranspose = 0x8b;
inline constexpr uint32_t kDepth2Space = 0x8d;
inline constexpr uint32_t kResizeNearestNeighbor = 0xc3;
inline constexpr uint32_t kReLU6 = 0xcc;
inline constexpr uint32_t kNV21ToRGB = 0xef;
inline constexpr uint32_t kTanH = 0x126;
inline constexpr uint32_t kHardSwish = 0x157;
inline constexpr uint32_t kOp64 = 0x251;
inline constexpr uint32_t kFixPoint = 0x263;
inline constexpr uint32_t kUnfixPoint = 0x265;
inline constexpr uint32_t kCrop = 0x271;
inline constexpr uint32_t kYV12ToRGB = 0x286;
inline constexpr uint32_t kMatMul = 0x2da;
}  // namespace layer_id

// Fused activation codes that several layer types carry after their result.
namespace fused_act {
inline constexpr uint32_t kNone = 0;
inline constexpr uint32_t kReLU = 1;
inline constexpr uint32_t kReLU6 = 2;
inline constexpr uint32_t kPReLU = 3;  // per-channel slopes from an owned tensor
}  // namespace fused_act

// The layer table: every layer type's descriptor with its raw id, sorted by id.
struct LayerTypeRow {
  uint32_t raw_id;
  const LayerDesc* desc;
};
std::span<const LayerTypeRow> LayerTypeRows();

// Base init (no OpEnv, empty pairs). Every type's Init runs it first.
Status LayerBase_Init(NetArena* net, void* record);
// Frees the output and input arrays and every owned tensor.
void LayerBase_Destroy(NetArena* net, void* record);

inline NetLayer* LayerAt(NetArena* net, uint32_t layer) { return At<NetLayer>(net, layer); }

}  // namespace orvnn
