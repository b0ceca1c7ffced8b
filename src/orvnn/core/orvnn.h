// The inference engine's C interface.
//
// Calling order: read OrvNN_GetModelHeaderSize() bytes of a stored structure blob and size
// the buffers with OrvNN_QueryModel (1 arena, 2 weights, 3 work); copy the structure blob
// into a writable, 8-byte aligned buffer and the weights blob into another; OrvNN_CreateNet;
// per image set each input's and output's shape, layout, align factors, data type and
// buffer, then OrvNN_Forward; OrvNN_DestroyNet; free the buffers. The network handle is the
// structure buffer itself, which the engine works in until it is destroyed.
//
// Create checks the header against the buffers (sizes, format tag, pairing id, free-pair
// count). The records past the header are trusted as written: blobs come from this library.
//
// A backend must be installed before its models can be created (CpuBackendInstall for the
// CPU backend); an uninstalled backend type gives status 3.
#pragma once

#include <cstdint>

#include "orvnn/core/blob_format.h"
#include "orvnn/core/nn_status.h"

namespace orvnn {

struct NetTensor;

struct OrvNN_Options {
  uint32_t size;
  uint32_t mode;  // default 2
  uint8_t reserved_8[16];
  uint32_t flag_switch;
  uint32_t reserved_28;
  uint8_t bits[32];  // bit i is bit i % 8 of bits[i / 8]
};
static_assert(offsetof(OrvNN_Options, flag_switch) == 24);
static_assert(offsetof(OrvNN_Options, bits) == 32);
static_assert(sizeof(OrvNN_Options) == 64);

struct OrvNN_Version {
  uint32_t major, minor, patch, build;
};

using OrvNN_Handle = NetArena*;

namespace query {
inline constexpr uint32_t kArenaSize = 1;
inline constexpr uint32_t kWeightsSize = 2;
inline constexpr uint32_t kWorkSize = 3;
inline constexpr uint32_t kBackendType = 4;
inline constexpr uint32_t kCapability1 = 0x80000001;
inline constexpr uint32_t kCapability2 = 0x80000002;
inline constexpr uint32_t kCapability4 = 0x80000004;
inline constexpr uint32_t kBackendWorkSize = 0x40000001;
}  // namespace query

extern "C" {

OrvNN_Options* OrvNN_InitOptions(OrvNN_Options* options, uint32_t size);
Status OrvNN_SetOptionsMode(OrvNN_Options* options, uint32_t mode);
Status OrvNN_SetOptionsBit(OrvNN_Options* options, uint32_t index);
Status OrvNN_ClearOptionsBit(OrvNN_Options* options, uint32_t index);
Status OrvNN_EnableOptionsFlag(OrvNN_Options* options);
Status OrvNN_DisableOptionsFlag(OrvNN_Options* options);
void OrvNN_GetVersion(OrvNN_Version* out);

uint32_t OrvNN_GetModelHeaderSize();
uint32_t OrvNN_QueryModel(const void* header, uint32_t selector);
Status OrvNN_CheckModelPair(const void* structure, const void* weights, void* identity_out);

Status OrvNN_CreateNet(OrvNN_Handle* handle_out, void* structure, uint32_t structure_size,
                       const void* weights, uint32_t weights_size, void* work, uint32_t work_size,
                       const OrvNN_Options* options);
Status OrvNN_CreateNetOwnMem(OrvNN_Handle* handle_out, void* structure, uint32_t structure_size,
                             const void* weights, uint32_t weights_size,
                             const OrvNN_Options* options);
Status OrvNN_Forward(OrvNN_Handle handle, void* ext_param);
Status OrvNN_DestroyNet(OrvNN_Handle handle);

void OrvNN_SetInputBuffer(OrvNN_Handle handle, uint32_t index, void* buffer);
void OrvNN_GetInputTensor(OrvNN_Handle handle, uint32_t index, NetTensor** out);
void OrvNN_SetInputShape(OrvNN_Handle handle, uint32_t index, const uint32_t dims[5]);
uint32_t OrvNN_GetInputShape(OrvNN_Handle handle, uint32_t index, uint32_t* out, uint32_t capacity);
void OrvNN_SetInputAlign(OrvNN_Handle handle, uint32_t index, const uint32_t align[4]);
void OrvNN_SetInputDataType(OrvNN_Handle handle, uint32_t index, uint32_t data_type);
void OrvNN_SetInputLayout(OrvNN_Handle handle, uint32_t index, uint32_t layout);
float OrvNN_GetInputScale(OrvNN_Handle handle, uint32_t index);
uint32_t OrvNN_GetInputZeroPoint(OrvNN_Handle handle, uint32_t index);
void OrvNN_SetOutputBuffer(OrvNN_Handle handle, uint32_t index, void* buffer);
void OrvNN_GetOutputTensor(OrvNN_Handle handle, uint32_t index, NetTensor** out);
void OrvNN_SetOutputShape(OrvNN_Handle handle, uint32_t index, const uint32_t dims[5]);
uint32_t OrvNN_GetOutputShape(OrvNN_Handle handle, uint32_t index, uint32_t* out,
                              uint32_t capacity);
void OrvNN_SetOutputAlign(OrvNN_Handle handle, uint32_t index, const uint32_t align[4]);
void OrvNN_SetOutputDataType(OrvNN_Handle handle, uint32_t index, uint32_t data_type);
void OrvNN_SetOutputLayout(OrvNN_Handle handle, uint32_t index, uint32_t layout);
float OrvNN_GetOutputScale(OrvNN_Handle handle, uint32_t index);
uint32_t OrvNN_GetOutputZeroPoint(OrvNN_Handle handle, uint32_t index);
Status OrvNN_Reserved19(OrvNN_Handle handle, uint32_t value);
void OrvNN_SetParam(OrvNN_Handle handle, uint32_t id, const void* value, uint32_t data_type);

}  // extern "C"

}  // namespace orvnn
