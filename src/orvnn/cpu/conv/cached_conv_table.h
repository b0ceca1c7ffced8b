// The kernels of the cached-convolution operator, one row each, in the order in which they
// are preferred, with the weights layout each reads and the cache it needs. The operator
// selects from this table and the model writer sizes the network's cache from it.
#pragma once

#include <cstdint>
#include <span>

#include "orvnn/cpu/conv/conv_args.h"

namespace orvnn {

struct CacheShape {
  uint32_t in_c, out_c;
  uint32_t padded_w;  // input width with the left and right pads
};

// base + per_in_c * Cin + per_in_c4 * roundup(Cin, 4) + per_out_c4 * roundup(Cout, 4)
//      + per_col * roundup(padded width, col_align), in 32 bits.
struct CacheNeed {
  uint32_t base;
  uint32_t per_in_c = 0, per_in_c4 = 0, per_out_c4 = 0;
  uint32_t per_col = 0, col_align = 1;
  uint32_t Bytes(const CacheShape& s) const {
    const auto up = [](uint32_t x, uint32_t a) { return (x + a - 1) / a * a; };
    return base + per_in_c * s.in_c + per_in_c4 * up(s.in_c, 4) + per_out_c4 * up(s.out_c, 4) +
           per_col * up(s.padded_w, col_align);
  }
};

struct CachedKernel {
  bool is_float;
  bool depthwise;
  uint32_t size, stride;
  uint32_t layout;  // weights layout kind; 0: any
  CacheNeed need;
  void (*run_float)(ConvCacheArgs_FL*);
  void (*run_u8)(ConvCacheArgs_U8*);
};

std::span<const CachedKernel> CachedKernels();

}  // namespace orvnn
