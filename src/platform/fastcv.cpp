#include "platform/fastcv.h"

#include <vector>

extern "C" {

// Destination pixel x takes source pixel floor(x * src_width / dst_width): the source pixel
// whose span holds the destination pixel's left edge, so that a plane shrunk by taking the
// pixels at floor(i * src / dst) comes back to the same places.
int fcvScaleu8(const uint8_t* src, uint32_t src_width, uint32_t src_height, uint32_t src_stride,
               uint8_t* dst, uint32_t dst_width, uint32_t dst_height, uint32_t dst_stride,
               fcvInterpolationType interpolation) {
  if (src == nullptr || dst == nullptr || src_width == 0 || src_height == 0 || dst_width == 0 ||
      dst_height == 0 || src_stride < src_width || dst_stride < dst_width ||
      interpolation != FASTCV_INTERPOLATION_TYPE_NEAREST_NEIGHBOR)
    return 1;
  std::vector<uint32_t> columns(dst_width);
  for (uint32_t x = 0; x < dst_width; ++x)
    columns[x] = static_cast<uint32_t>(uint64_t{x} * src_width / dst_width);
  for (uint32_t y = 0; y < dst_height; ++y) {
    const uint8_t* in = src + uint64_t{y} * src_height / dst_height * src_stride;
    uint8_t* out = dst + uint64_t{y} * dst_stride;
    for (uint32_t x = 0; x < dst_width; ++x) out[x] = in[columns[x]];
  }
  return 0;
}

}  // extern "C"
