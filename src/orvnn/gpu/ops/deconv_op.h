// The GPU deconvolution operator: an optional constant padding of the input into a planned
// block, the deconvolution kernel named by the kernel shape, stride and dilation (into a raw
// block when the result is cropped), and the crop into the output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "orvnn/core/layer_records.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/core/tables.h"
#include "orvnn/gpu/ocl_kernel.h"

namespace orvnn::gpu {

inline constexpr uint32_t kOclDeConvRawId = 276;

struct OclDeConvOpEnv {
  uint32_t type_word;
  OclKernelHandle main;               // slot 0
  OclKernelHandle padding;            // slot 1
  uint8_t padded[sizeof(NetTensor)];  // the padded input, stored 4-byte aligned
  int32_t block;                      // its work-memory block, -1 none
  uint32_t padding_flag;
  uint32_t pads[4];                // input pads: top, left, bottom, right
  OclKernelHandle crop;            // slot 2
  uint8_t raw[sizeof(NetTensor)];  // the uncropped result
  int32_t raw_block;
  uint32_t crop_flag;
  uint32_t activation;
  float bound;
  uint32_t reserved_484;
  uint32_t crops[4];  // top, left, bottom, right
  uint8_t reserved[108];
};
static_assert(alignof(OclDeConvOpEnv) == 4 && offsetof(OclDeConvOpEnv, padding) == 76 &&
              offsetof(OclDeConvOpEnv, padded) == 148 && offsetof(OclDeConvOpEnv, block) == 260 &&
              offsetof(OclDeConvOpEnv, pads) == 268 && offsetof(OclDeConvOpEnv, crop) == 284 &&
              offsetof(OclDeConvOpEnv, raw) == 356 && offsetof(OclDeConvOpEnv, raw_block) == 468 &&
              offsetof(OclDeConvOpEnv, crop_flag) == 472 &&
              offsetof(OclDeConvOpEnv, activation) == 476 &&
              offsetof(OclDeConvOpEnv, bound) == 480 && offsetof(OclDeConvOpEnv, crops) == 488 &&
              sizeof(OclDeConvOpEnv) == 612);

// The main kernel's name: the layer's kernel, stride and dilation, and the crop that a kernel of
// its own carries (a record without the crop pass whose crops match one).
std::string OclDeConvKernelName(const LayerDeConv& l, uint32_t crop_flag,
                                const uint32_t (&crops)[4]);

Status OclDeConvInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t mem_env);
Status OclDeConvPrepare(NetArena* net, uint32_t op_env, uint32_t layer);
Status OclDeConvRun(NetArena* net, uint32_t op_env, uint32_t layer);
Status OclDeConvUninit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t mem_env);

extern const OpEnvDesc kOclDeConvDesc;

}  // namespace orvnn::gpu
