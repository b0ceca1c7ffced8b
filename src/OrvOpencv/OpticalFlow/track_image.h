// Image planes of the feature tracker: 8-bit gray pyramids and their signed 8-bit Sobel
// gradients, in storage from the base library's memory manager.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/corvex_mem.h"

namespace dl::flow {

struct TrackImage {
  int32_t width;
  int32_t height;
  int32_t widthBytes;  // width rounded up to a multiple of 4
  uint8_t* data;       // gray samples, or int8_t gradients read through Gradient()

  const uint8_t* Row(int y) const { return data + static_cast<ptrdiff_t>(y) * widthBytes; }
  uint8_t* Row(int y) { return data + static_cast<ptrdiff_t>(y) * widthBytes; }
  const int8_t* GradientRow(int y) const { return reinterpret_cast<const int8_t*>(Row(y)); }
};

// Null when either allocation fails; the data is not cleared.
TrackImage* CreateTrackImage(CorvexMemMgr manager, int width, int height);
void DestroyTrackImage(CorvexMemMgr manager, TrackImage* image);

// 3 x 3 Sobel derivatives, each sum shifted right by 3; edge rows and columns repeat.
void ComputeGradients(const TrackImage& image, TrackImage& dx, TrackImage& dy);

// out(x, y) = [1 2 1] x [1 2 1] / 16 around in(2x, 2y), truncated; row and column -1 repeat
// row and column 0. False, and nothing written, when `out` is more than half of `in`.
bool HalveImage(const TrackImage& in, TrackImage& out);

// Copies `width` bytes of each row of an 8-bit plane into level 0.
void CopyPlane(const uint8_t* plane, int pitch, TrackImage& out);

}  // namespace dl::flow
