// Geometry shared by the input and output operators: the caller's buffer as the layer's
// user fields describe it, and the strided copies between it and a tensor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orvnn/core/layer_records.h"
#include "orvnn/core/net_tensor.h"

namespace orvnn {

// Strides of the caller's buffer, in elements of the caller's data type.
struct UserGeometry {
  uint32_t pixel;  // interleaved layouts
  uint32_t row;
  uint32_t plane;    // planar: a channel plane; 5-D: a depth slice
  uint32_t channel;  // 5-D planar
  uint32_t batch;
};

// Planar 4-D (0), interleaved 4-D (4), planar 5-D (18), interleaved 5-D (19).
UserGeometry UserGeometryOf(const LayerUserIo& io);

// The strides of C x H x W elements, interleaved (pixel, row, batch aligned to a[0..2]), and of
// C x D x H x W elements, planar (row, depth slice, channel, batch aligned to a[0..3]).
inline UserGeometry InterleavedGeometry(uint32_t c, uint32_t h, uint32_t w, const uint32_t* a) {
  UserGeometry g{};
  g.pixel = AlignUp(c, a[0]);
  g.row = AlignUp(g.pixel * w, a[1]);
  g.batch = AlignUp(g.row * h, a[2]);
  return g;
}
inline UserGeometry Planar5dGeometry(uint32_t c, uint32_t d, uint32_t h, uint32_t w,
                                     const uint32_t* a) {
  UserGeometry g{};
  g.row = AlignUp(w, a[0]);
  g.plane = AlignUp(g.row * h, a[1]);
  g.channel = AlignUp(g.plane * d, a[2]);
  g.batch = AlignUp(g.channel * c, a[3]);
  return g;
}

// Copies `rows` rows of `row_bytes` bytes between strided buffers (strides in bytes).
inline void CopyRows(uint8_t* dst, size_t dst_stride, const uint8_t* src, size_t src_stride,
                     size_t row_bytes, uint32_t rows) {
  for (uint32_t r = 0; r < rows; ++r)
    std::memmove(dst + r * dst_stride, src + r * src_stride, row_bytes);
}

// A row of W chroma bytes with the two bytes of every pair exchanged (dst[x] := src[x ^ 1]). A
// last byte without a partner (odd widths) is copied as it is: its partner lies past the row.
inline void SwapChromaPairs(uint8_t* dst, const uint8_t* src, uint32_t w) {
  const uint32_t pairs = w & ~1u;
  for (uint32_t x = 0; x < pairs; ++x) dst[x] = src[x ^ 1u];
  if (pairs != w) dst[pairs] = src[pairs];
}

inline uint32_t Dim(const uint32_t* dims, int i) { return dims[i]; }

}  // namespace orvnn
