// The cached-convolution operator (class 879): Run of a convolution layer whose geometry one of
// the kernels of the cached-convolution table covers. 0 done, 2 a batch mismatch or a negative
// pad, 101 no kernel fits (or no usable cache), or a data type other than float and 8-bit.
#pragma once

#include <cstdint>

#include "orvnn/core/blob_format.h"
#include "orvnn/core/nn_status.h"
#include "orvnn/cpu/conv/conv_args.h"

namespace orvnn {

[[nodiscard]] Status mf_OrvN_Conv_Cached_Opt_forward(NetArena* net, uint32_t op_env,
                                                     uint32_t layer);

// The operator's float call for batch item `b` of `layer`: the kernel its table selects, the
// record it fills and the size of the network's convolution cache (what another copy of the
// cache takes). False where the operator would not run the layer on its float path.
struct CachedFloatCall {
  void (*kernel)(ConvCacheArgs_FL*) = nullptr;
  ConvCacheArgs_FL args{};
  uint32_t cache_bytes = 0;
  int32_t size = 0, stride = 0;
  bool depthwise = false;
};
[[nodiscard]] bool PlanCachedFloatCall(NetArena* net, uint32_t layer, uint32_t b,
                                       CachedFloatCall* call);

}  // namespace orvnn
