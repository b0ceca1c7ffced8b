/*
 * Allocates, fills and frees the planes of an image pyramid. CopyPlane loads a gray plane,
 * HalveImage derives a smaller level from a larger one, and ComputeGradients turns a level into
 * two signed planes. The last three allocate nothing: they take their loop bounds from images that
 * must already exist at their final sizes.
 */
#include "OrvOpencv/OpticalFlow/track_image.h"

#include <algorithm>
#include <cstring>

#include "common/engine_log.h"

namespace dl::flow {

TrackImage* CreateTrackImage(CorvexMemMgr manager, int width, int height) {
  auto* image = static_cast<TrackImage*>(MMemAlloc(manager, sizeof(TrackImage)));
  if (image == nullptr) return nullptr;
  MMemSet(image, 0, sizeof(TrackImage));
  image->width = width;
  image->height = height;
  image->widthBytes = (width + 3) & ~3;
  // A width of 10 gives rows of 12 bytes. At least one byte is requested even for a height of 0,
  // and the 64-bit product keeps large sizes from overflowing int.
  image->data = static_cast<uint8_t*>(
      MMemAlloc(manager, std::max<int64_t>(1, int64_t{image->widthBytes} * height)));
  if (image->data == nullptr) {
    MMemFree(manager, image);
    return nullptr;
  }
  return image;
}

void DestroyTrackImage(CorvexMemMgr manager, TrackImage* image) {
  if (image == nullptr) return;
  // The data goes first, because its pointer is read from the struct.
  MMemFree(manager, image->data);
  MMemFree(manager, image);
}

void ComputeGradients(const TrackImage& image, TrackImage& dx, TrackImage& dy) {
  const int w = image.width, h = image.height;
  DL_ASSERT_AS(dx.width == w && dx.height == h,
               "pImgT_DX->width == width && pImgT_DX->height == height");
  DL_ASSERT_AS(dy.width == w && dy.height == h,
               "pImgT_DY->width == width && pImgT_DY->height == height");
  DL_ASSERT_AS(dx.widthBytes == dy.widthBytes, "pImgT_DX->widthBytes == pImgT_DY->widthBytes");
  for (int y = 0; y < h; ++y) {
    // Row y is read again as the upper neighbour of row y + 1, so dx and dy must not share storage
    // with the image.
    const uint8_t* up = image.Row(std::max(y - 1, 0));
    const uint8_t* mid = image.Row(y);
    const uint8_t* down = image.Row(std::min(y + 1, h - 1));
    auto* gx = reinterpret_cast<int8_t*>(dx.Row(y));
    auto* gy = reinterpret_cast<int8_t*>(dy.Row(y));
    for (int x = 0; x < w; ++x) {
      const int l = std::max(x - 1, 0), r = std::min(x + 1, w - 1);
      const int right = up[r] + 2 * mid[r] + down[r];
      const int left = up[l] + 2 * mid[l] + down[l];
      const int lower = down[l] + 2 * down[x] + down[r];
      const int upper = up[l] + 2 * up[x] + up[r];
      // Each side sums to at most 4 x 255 = 1020, so the shifted difference spans -128 to 127 and
      // just fits int8_t.
      gx[x] = static_cast<int8_t>((right - left) >> 3);
      gy[x] = static_cast<int8_t>((lower - upper) >> 3);
    }
  }
}

bool HalveImage(const TrackImage& in, TrackImage& out) {
  if (in.width < 2 * out.width || in.height < 2 * out.height) return false;
  for (int y = 0; y < out.height; ++y) {
    const uint8_t* r0 = in.Row(std::max(2 * y - 1, 0));
    const uint8_t* r1 = in.Row(2 * y);
    const uint8_t* r2 = in.Row(2 * y + 1);
    uint8_t* o = out.Row(y);
    for (int x = 0; x < out.width; ++x) {
      // The size check keeps 2x + 1 inside the input, so only the low side needs clamping: with
      // out.width 5 the last column read is 9, and in.width is at least 10.
      const int c0 = std::max(2 * x - 1, 0), c1 = 2 * x, c2 = 2 * x + 1;
      const int top = r0[c0] + 2 * r0[c1] + r0[c2];
      const int mid = r1[c0] + 2 * r1[c1] + r1[c2];
      const int bottom = r2[c0] + 2 * r2[c1] + r2[c2];
      o[x] = static_cast<uint8_t>((top + 2 * mid + bottom) >> 4);
    }
  }
  return true;
}

void CopyPlane(const uint8_t* plane, int pitch, TrackImage& out) {
  for (int y = 0; y < out.height; ++y)
    std::memcpy(out.Row(y), plane + static_cast<ptrdiff_t>(y) * pitch, out.width);
}

}  // namespace dl::flow
