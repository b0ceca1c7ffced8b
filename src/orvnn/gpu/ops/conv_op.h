// The GPU convolution operator: an optional padding pass into a planned block, then the main
// kernel named by the layer's kernel shape, stride and dilation, with bias and the fused
// rectifier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "orvnn/core/layer_records.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/core/tables.h"
#include "orvnn/gpu/ocl_kernel.h"

namespace orvnn::gpu {

inline constexpr uint32_t kOclConvRawId = 123;

struct OclConvOpEnv {
  uint32_t type_word;
  OclKernelHandle main;     // slot 0
  OclKernelHandle padding;  // slot 1
  // The padded input, a NetTensor stored 4-byte aligned (read and written through copies);
  // factors 0 and 1: its memory's row and height.
  uint8_t padded[sizeof(NetTensor)];
  int32_t block;  // work-memory block of the padded input, -1 none
  uint32_t padding_flag;
  uint32_t activation;
  float bound;
  uint32_t depthwise;
  uint8_t reserved[124];
};
static_assert(alignof(OclConvOpEnv) == 4 && offsetof(OclConvOpEnv, main) == 4 &&
              offsetof(OclConvOpEnv, padding) == 76 && offsetof(OclConvOpEnv, padded) == 148 &&
              offsetof(OclConvOpEnv, block) == 260 && offsetof(OclConvOpEnv, activation) == 268 &&
              offsetof(OclConvOpEnv, depthwise) == 276 && sizeof(OclConvOpEnv) == 404);

// The padding kernel of a layer's padding kind (0 constant, 1 reflect, 2 symmetric, 3
// replicate); "" for another kind.
const char* OclPaddingKernelName(uint32_t pad_type);
// The main kernel's name from the layer's shape; the library holds only some shapes.
std::string OclConvKernelName(const LayerConvolution& l, bool depthwise);
// The padded copy of `in`: the scratch tensor stored at `record`, grown by the pads and by
// `extra_w` columns and `extra_h` rows at the end, on the memory of `block`, stored back; and
// the padding pass into it bound and sized. Nothing when a binding failed.
std::optional<NetTensor> OclPreparePadding(NetArena* net, OclKernelHandle* slot, uint8_t* record,
                                           int32_t block, const NetTensor* in, const Paddings& pad,
                                           float value, uint32_t extra_w = 0, uint32_t extra_h = 0);

// Binds a kernel of the convolution families: input, output, weights, bias, third vector,
// bound and the 16 shape words; -1 on failure.
int OclBindConvFamily(OclKernelHandle* slot, const NetTensor* in, const NetTensor* out,
                      const NetTensor* weights, const NetTensor* bias, const NetTensor* third,
                      uint32_t groups, uint32_t activation, float bound);

Status OclConvInit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t mem_env);
Status OclConvPrepare(NetArena* net, uint32_t op_env, uint32_t layer);
Status OclConvRun(NetArena* net, uint32_t op_env, uint32_t layer);
Status OclConvUninit(NetArena* net, uint32_t op_env, uint32_t layer, uint32_t mem_env);

extern const OpEnvDesc kOclConvDesc;

}  // namespace orvnn::gpu
