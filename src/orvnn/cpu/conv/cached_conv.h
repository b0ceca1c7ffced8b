// The cached-convolution operator (class 879): Run of a convolution layer whose geometry one of
// the kernels of the cached-convolution table covers. 0 done, 2 a batch mismatch or a negative
// pad, 101 no kernel fits (or no usable cache), or a data type other than float and 8-bit.
#pragma once

#include <cstdint>

#include "orvnn/core/blob_format.h"
#include "orvnn/core/nn_status.h"

namespace orvnn {

[[nodiscard]] Status mf_OrvN_Conv_Cached_Opt_forward(NetArena* net, uint32_t op_env,
                                                     uint32_t layer);

}  // namespace orvnn
