// The GPU input and output operators: they join the caller's host buffers to the network's
// device tensors, re-laying channel-interleaved buffers into planar order on the host and
// converting between the caller's element type and the network's with a kernel and a device
// staging tensor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvnn/core/net_tensor.h"
#include "orvnn/core/tables.h"
#include "orvnn/gpu/ocl_kernel.h"

namespace orvnn::gpu {

inline constexpr uint32_t kOclInputRawId = 124;
inline constexpr uint32_t kOclOutputRawId = 125;

struct OclInputOpEnv {
  uint32_t type_word;
  OclKernelHandle convert;             // empty when no conversion is needed
  uint8_t staging[sizeof(NetTensor)];  // device staging tensor in the caller's type
  uint8_t host_staging[8];             // heap pointer: planar copy of an interleaved buffer
  uint32_t host_bytes;
  uint32_t converting;  // 1 once the kernel and staging memory exist
  uint8_t reserved[120];
};
static_assert(alignof(OclInputOpEnv) == 4 && offsetof(OclInputOpEnv, staging) == 76 &&
              offsetof(OclInputOpEnv, host_staging) == 188 &&
              offsetof(OclInputOpEnv, host_bytes) == 196 &&
              offsetof(OclInputOpEnv, converting) == 200 && sizeof(OclInputOpEnv) == 324);
// The output operator's record has the input's layout.
using OclOutputOpEnv = OclInputOpEnv;

extern const OpEnvDesc kOclInputDesc;
extern const OpEnvDesc kOclOutputDesc;

}  // namespace orvnn::gpu
