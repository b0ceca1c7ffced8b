// The engine's OpenCL accessors for code outside the engine that shares the engine's OpenCL
// objects (the AI denoise library runs its own kernels on the engine's queue, on the memory of
// the engine's tensors). The GPU backend owns the OpenCL runtime and installs its accessor
// table; without it OrvNN_OclInit reports 9 and the getters return null or 0.
#pragma once

#include <cstddef>

#include "orvnn/core/nn_status.h"
#include "platform/opencl.h"

namespace orvnn {

struct NetTensor;

// What the GPU backend's runtime answers.
struct OclAccessors {
  int (*runtime_init)();    // 1 when initialised (counts a user)
  int (*runtime_uninit)();  // 1
  cl_platform_id (*platform)();
  cl_device_id (*device)();
  cl_context (*context)();
  cl_command_queue (*queue)();
  cl_mem (*tensor_buffer)(NetTensor* tensor);
  size_t (*tensor_byte_size)(NetTensor* tensor);
  size_t (*tensor_row_stride)(NetTensor* tensor);
  size_t (*tensor_plane_stride)(NetTensor* tensor);
};

void InstallOclAccessors(const OclAccessors* accessors);

extern "C" {

Status OrvNN_OclInit();
Status OrvNN_OclUninit();
cl_platform_id OrvNN_OclGetPlatform();
cl_device_id OrvNN_OclGetDevice();
cl_context OrvNN_OclGetContext();
cl_command_queue OrvNN_OclGetQueue();
cl_mem OrvNN_GetTensorClBuffer(NetTensor* tensor);
size_t OrvNN_GetTensorClByteSize(NetTensor* tensor);
size_t OrvNN_GetTensorClWidth(NetTensor* tensor);
size_t OrvNN_GetTensorClHeight(NetTensor* tensor);

}  // extern "C"

}  // namespace orvnn
