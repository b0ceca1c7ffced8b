// Tensor records, data types, layout codes and the CPU stride rule.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvnn/core/blob_format.h"

namespace orvnn {

// The low four bits of a data-type code are the element size in bytes.
namespace dtype {
inline constexpr uint32_t kNone = 0;
inline constexpr uint32_t kFloat32 = 20;
inline constexpr uint32_t kFloat16 = 34;
inline constexpr uint32_t kUint8 = 49;  // quantised: real = scale * (q - zero point)
inline constexpr uint32_t kInt32 = 68;
inline constexpr uint32_t kUint16 = 82;
inline constexpr uint32_t kGpuHalf = 98;  // GPU backend only
}  // namespace dtype

constexpr uint32_t ElementSize(uint32_t data_type) { return data_type & 0xF; }

// Layout codes of tensors and of the caller's buffers. Codes the GPU backend adds for its
// images (2, 20, 32, 35 to 38, 44, 45) have no CPU meaning and are only carried here.
namespace layout {
inline constexpr uint32_t kNchw = 0;
inline constexpr uint32_t kNhwc = 4;
inline constexpr uint32_t kNv21 = 16;  // two-plane 4:2:0
inline constexpr uint32_t kNv12 = 17;  // the same with the chroma bytes swapped
inline constexpr uint32_t kNcdhw = 18;
inline constexpr uint32_t kNdhwc = 19;
inline constexpr uint32_t kYv12 = 23;  // three-plane 4:2:0
inline constexpr uint32_t kI420 = 24;
inline constexpr uint32_t kYuv422p = 25;
inline constexpr uint32_t kYuyv = 26;  // packed 4:2:2
inline constexpr uint32_t kLumaPlane = 39;
inline constexpr uint32_t kChromaPlaneU = 40;
inline constexpr uint32_t kChromaPlaneV = 41;
inline constexpr uint32_t kChromaPairsVu = 42;  // interleaved chroma in the order of code 17
inline constexpr uint32_t kChromaPairsUv = 43;  // in the order of code 16
inline constexpr uint32_t kUyvy = 46;
}  // namespace layout

// Indices into NetTensor::factors. (Some texts number the factors from 1: f1 there is
// kFactorBatch here.)
inline constexpr int kFactorBatch = 0;
inline constexpr int kFactorPlane = 1;  // a float plane is align(row * H, factor)
inline constexpr int kFactorChannel = 2;
inline constexpr int kFactorRow = 3;    // a 4-D row is align(W, factor)
inline constexpr int kFactorRow5d = 4;  // a 5-D row is align(W, factor)

inline constexpr int kDimB = 0, kDimC = 1, kDimH = 2, kDimW = 3, kDimD = 4;

namespace tensor_flags {
inline constexpr uint32_t kActivation = 0x101;
inline constexpr uint32_t kNetworkInput = 0x103;
inline constexpr uint32_t kNetworkOutput = 0x105;
}  // namespace tensor_flags

struct NetTensor {
  uint32_t flags;
  uint32_t word_4;  // meaning given by the convolution cache and the GPU backend
  // A tensor that a layer writes: 1-based block of the memory plan, 0 = none. An owned
  // constant: offset of its data from the weights base.
  uint32_t slot;
  // Bytes of the planned block, written by the model writer; stored models keep 0 here, and
  // the CPU plan records the stored shape's bytes when it binds the tensor. A shape whose data
  // would not fit is refused at prepare.
  uint32_t planned_bytes;
  uint32_t data_type;
  uint32_t layout;
  uint32_t factors[5];  // CPU: alignment multipliers; GPU: padded extents
  uint32_t dims[5];     // B, C, H, W, D
  float scale;
  int32_t zero_point;
  uint8_t reserved_72[8];
  void* data;         // run time: CPU address of element 0, or the device memory object
  uint32_t producer;  // layer that writes this tensor (0 in level-0 blobs)
  uint32_t word_92;   // GPU: offset in the constant pool
  uint8_t reserved_96[16];
};
static_assert(offsetof(NetTensor, slot) == 8);
static_assert(offsetof(NetTensor, planned_bytes) == 12);
static_assert(offsetof(NetTensor, data_type) == 16);
static_assert(offsetof(NetTensor, layout) == 20);
static_assert(offsetof(NetTensor, factors) == 24);
static_assert(offsetof(NetTensor, dims) == 44);
static_assert(offsetof(NetTensor, scale) == 64);
static_assert(offsetof(NetTensor, zero_point) == 68);
static_assert(offsetof(NetTensor, data) == 80);
static_assert(offsetof(NetTensor, producer) == 88);
static_assert(offsetof(NetTensor, word_92) == 92);
static_assert(sizeof(NetTensor) == 112);

constexpr uint32_t AlignUp(uint32_t x, uint32_t a) { return a <= 1 ? x : (x + a - 1) / a * a; }

// Element strides of a CPU tensor. `channel` is the plane for 4-D tensors.
struct TensorStrides {
  uint32_t row;
  uint32_t slice;    // 5-D only: row * H
  uint32_t channel;  // 4-D: the plane
  uint32_t batch;
};

TensorStrides CpuStrides(const NetTensor& t);
// Bytes of the tensor's data: batch stride * B * element size, in 64-bit arithmetic throughout
// (UINT64_MAX when even that overflows).
uint64_t CpuByteSize(const NetTensor& t);
// Whether the strides of CpuStrides, which are 32-bit, hold the tensor's batch stride.
bool CpuStridesFit(const NetTensor& t);

struct FactorSet {
  uint32_t f[5];
};
inline constexpr FactorSet kFactorsFloat4d = {{1, 4, 1, 1, 1}};
inline constexpr FactorSet kFactorsU8_4d = {{1, 1, 1, 8, 1}};
inline constexpr FactorSet kFactorsU16_4d = {{1, 1, 1, 4, 1}};
inline constexpr FactorSet kFactorsFloat5d = {{1, 1, 1, 1, 4}};
inline constexpr FactorSet kFactorsU8_5d = {{1, 1, 1, 1, 8}};

void SetFactors(NetTensor& t, const FactorSet& set);

// 112 bytes from the arena with the defaults (float, NCHW, factors and dims 1, scale 1.0);
// 0 when the arena is full.
uint32_t NetTensor_Create(NetArena* net);
void NetTensor_Free(NetArena* net, uint32_t offset);

// Data of an owned constant tensor: weights base + its offset.
inline const uint8_t* ConstantData(const NetArena* net, const NetTensor& t) {
  return net->header.weights_base + t.slot;
}

}  // namespace orvnn
