// The OpenCL state of one frame in the engine mode: the library's own program (chosen by the
// GPU), its four kernels, the frame's two shared buffers, the ramp and noise buffers and the
// network's input and output tensors. It borrows the engine's platform, device, context and
// queue and never releases them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvnn/core/orvnn.h"
#include "platform/opencl.h"

namespace dl::quenlo {

// What Quenlo_ClInit returns when the GPU is not one the library has a program for, or a frame
// buffer cannot be had; OpenCL failures come back as their own (negative) codes.
inline constexpr int32_t kNoGpuProgram = 3;

struct QuenloClObjects {
  cl_platform_id platform = nullptr;
  cl_device_id device = nullptr;
  cl_context context = nullptr;
  cl_command_queue queue = nullptr;
  cl_program program = nullptr;
  cl_kernel kernels[4] = {};  // Proc0 .. Proc3
  cl_mem ramp_y = nullptr, ramp_x = nullptr, noise = nullptr;
  uint32_t vendor = 0;
};

struct QuenloClState {
  QuenloClObjects* pObjects = nullptr;
  uint16_t* pSvmA = nullptr;  // the aligned frame, then the blended planes
  uint16_t* pSvmB = nullptr;  // the white-balanced planes, then the result frame
  orvnn::NetTensor* pInTensor = nullptr;
  orvnn::NetTensor* pOutTensor = nullptr;
  uint32_t iInBits = 0, iOutBits = 0;
  float fGainR = 1, fGainG = 1, fGainB = 1;
  int32_t iFrameH = 0, iFrameW = 0;
  int32_t iTileRow = 0, iTileCol = 0, iTile = 0;
  float fInMax = 0;
  int32_t iBase = 0;
  int32_t iHalfW = 0, iHalfH = 0;
  int32_t iTileCount = 0;
  int32_t iTop = 0, iBottomEnd = 0, iLeft = 0, iRightEnd = 0;
  float fFullY = 1, fFullX = 1;
  int32_t iOverlapY = 0, iOverlapX = 0;
  int32_t iNetLayout = 1;
  int32_t iKernelMode = 1;
  int32_t iAddNoise = 0;
  int32_t iTileH = 0, iTileW = 0;
  int32_t iChannels = 4;
};

// The program key of a GPU from its vendor, device name, device version and driver version and
// the product's device name: "arm64" and the suffix of its family; nullopt for an unknown
// vendor. Logs what it does not recognise.
std::optional<std::string> GpuProgramKey(std::string_view vendor, std::string_view name,
                                         std::string_view version, std::string_view driver,
                                         std::string_view product);

// Needs iFrameH, iFrameW, iTileH and iTileW; the noise block holds iTileH x iTileW values.
int32_t Quenlo_ClInit(QuenloClState* state, orvnn::OrvNN_Handle net, const float* noise);
// Releases what Quenlo_ClInit made; the status of the last OpenCL call it made.
int32_t Quenlo_ClRelease(QuenloClState* state);
int32_t Quenlo_ClSvmMap(uint16_t* svm, const QuenloClState* state);
int32_t Quenlo_ClSvmUnmap(uint16_t* svm, const QuenloClState* state);
int32_t Quenlo_ClFinish(const QuenloClState* state);

// Runs a kernel over a global size of `dims` (2 or 3 values) and flushes.
int32_t ClRun(const QuenloClState* state, int kernel, const size_t* global, uint32_t dims);

}  // namespace dl::quenlo
