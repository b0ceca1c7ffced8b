// CPU operator environments: the record every CPU operator class begins with, the class ids
// of the object type table, and the shared slots.
//
// Contract of a class (descriptor order): Construct writes the type word and zeroes the
// rest; Init runs once at create after the plan is bound (workspace classes add the pool
// offset to their workspace offset); Prepare runs after shape inference and returns 2 when
// it leaves a tensor it needs without memory; Run dispatches on the first input's data type
// (20 float, 49 8-bit, 82 16-bit where supported; else 101); a bad shape or parameter is 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orvnn/core/blob_format.h"
#include "orvnn/core/nn_status.h"
#include "orvnn/core/tables.h"

namespace orvnn {

struct OpEnvHead {
  uint32_t type_word;
  uint32_t workspace;  // relative to the plan's pool while stored, to the work base after Init
};
static_assert(sizeof(OpEnvHead) == 8);

// A record with a workspace and its size, the layout of most classes that keep one.
struct OpEnvWorkspace {
  OpEnvHead head;
  uint32_t workspace_size;
};
static_assert(offsetof(OpEnvWorkspace, workspace_size) == 8);

// CPU operator class ids (raw ids of the object type table).
namespace cpu_class {
inline constexpr uint32_t kMemEnv = 106;
inline constexpr uint32_t kInput = 107;
inline constexpr uint32_t kOutput = 108;
inline constexpr uint32_t kConv = 109;
inline constexpr uint32_t kPooling = 110;
inline constexpr uint32_t kReLU = 111;
inline constexpr uint32_t kConcat = 112;
inline constexpr uint32_t kIdentityCopy = 113;
inline constexpr uint32_t kEltwise = 131;
inline constexpr uint32_t kDeConv = 132;
inline constexpr uint32_t kInnerProduct = 133;
inline constexpr uint32_t kSoftmax = 134;
inline constexpr uint32_t kFlatten = 252;
inline constexpr uint32_t kPermute = 253;
inline constexpr uint32_t kReshape = 254;
inline constexpr uint32_t kSlice = 255;
inline constexpr uint32_t kUpSample = 256;
inline constexpr uint32_t kPReLU = 257;
inline constexpr uint32_t kSigmoid = 258;
inline constexpr uint32_t kChannelShuffle = 259;
inline constexpr uint32_t kResizeBilinear = 260;
inline constexpr uint32_t kReLU6 = 261;
inline constexpr uint32_t kReduction = 274;
inline constexpr uint32_t kPriorBox = 378;
inline constexpr uint32_t kDetectionOutput = 379;
inline constexpr uint32_t kScale = 408;
inline constexpr uint32_t kNormalize = 409;
inline constexpr uint32_t kResizeNearestNeighbor = 410;
inline constexpr uint32_t kMaxSelectNorm = 446;
inline constexpr uint32_t kTranspose = 449;
inline constexpr uint32_t kDepth2Space = 459;
inline constexpr uint32_t kInstanceNorm = 477;
inline constexpr uint32_t kShuffleChannelConcat = 615;
inline constexpr uint32_t kTanH = 616;
inline constexpr uint32_t kMaxSelect = 620;
inline constexpr uint32_t kHardSwish = 621;
inline constexpr uint32_t kClamp = 622;
inline constexpr uint32_t kEqualSelect = 623;
inline constexpr uint32_t kAxpy = 624;
inline constexpr uint32_t kNormalizeNN = 629;
inline constexpr uint32_t kFixPoint = 702;
inline constexpr uint32_t kUnfixPoint = 703;
inline constexpr uint32_t kUnsupportedLayer = 704;
inline constexpr uint32_t kMatMul = 824;
inline constexpr uint32_t kOp103 = 846;  // named by the factory, never built
inline constexpr uint32_t kDequantize = 828;
inline constexpr uint32_t kUnpooling = 830;
inline constexpr uint32_t kTile = 842;
inline constexpr uint32_t kConv3D = 867;
inline constexpr uint32_t kPooling3D = 868;
inline constexpr uint32_t kReshape3D = 869;
inline constexpr uint32_t kEltwise3D = 870;
inline constexpr uint32_t kTranspose5D = 871;
inline constexpr uint32_t kConvCachedOpt = 879;
inline constexpr uint32_t kHardSigmoid = 976;
inline constexpr uint32_t kArgMax = 999;
}  // namespace cpu_class

// The CPU rows of the object type table, sorted by class id. Each operator family adds its
// row in cpu_object_types.cpp.
extern const ObjectTypeEntry kCpuObjectTypes[];
extern const uint32_t kCpuObjectTypeCount;

// Construct of a class: the raw type word, then zeros up to the record's size.
template <uint32_t ClassId, uint32_t Size>
void OpEnvConstruct(NetArena* net, void* record) {
  (void)net;
  std::memset(record, 0, Size);
  static_cast<OpEnvHead*>(record)->type_word = RawTypeWord(ClassId);
}

// The plan's pool offset of a memory environment (0 without one).
uint32_t OpEnvPoolOffset(NetArena* net, uint32_t mem_env);

// The shared Init of classes with planned work memory: add the plan's pool offset to the
// record's `Offsets` offsets, the words from byte 4 on.
template <uint32_t Offsets = 1>
Status OpEnvWorkspaceInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t mem_env) {
  (void)layer;
  const uint32_t pool = OpEnvPoolOffset(net, mem_env);
  auto* words = reinterpret_cast<uint32_t*>(At<OpEnvHead>(net, op_env));
  for (uint32_t i = 1; i <= Offsets; ++i) words[i] += pool;
  return kNnOk;
}

// Work memory of an OpEnv's workspace (after Init).
uint8_t* OpEnvWorkspacePtr(NetArena* net, uint32_t op_env);
// Bytes of work memory from an OpEnv's workspace (after Init) to the memory's end, at most
// INT32_MAX; 0 when the workspace lies outside it.
int32_t WorkMemoryLeft(const NetArena* net, uint32_t op_env);

// The class the factory chooses for a layer (0: none), giving its output tensors their CPU
// alignment factors on the way.
uint32_t CpuOpEnvClass(NetArena* net, uint32_t layer);

// The CPU factory: chooses the class and the output tensors' factors and creates the OpEnv.
Status CpuOpEnvFactory(DeviceEnv* env, NetArena* net, uint32_t layer);

}  // namespace orvnn
