#include "segmentation/image_turns.h"

#include <algorithm>
#include <cstring>

namespace {

// Where source pixel (x, y) of a w x h image lands under a clockwise turn, and the
// destination's width.
struct TurnTarget {
  int64_t x, y;
};

TurnTarget Turn(int64_t angle, int64_t x, int64_t y, int64_t w, int64_t h) {
  switch (angle) {
    case 90:
      return {h - 1 - y, x};
    case 180:
      return {w - 1 - x, h - 1 - y};
    default:
      return {y, w - 1 - x};  // 270
  }
}

bool IsQuarterTurn(int64_t angle) { return angle == 90 || angle == 180 || angle == 270; }

// Turns elements of `size` bytes of a plane with pitches; `count` elements a source row.
void TurnElements(int64_t angle, const uint8_t* src, int32_t src_pitch, int32_t count,
                  int32_t src_height, uint8_t* dst, int32_t dst_pitch, int32_t dst_count,
                  int32_t dst_height, int32_t size) {
  if (src == nullptr || dst == nullptr || !IsQuarterTurn(angle)) return;
  for (int32_t y = 0; y < src_height; ++y) {
    for (int32_t x = 0; x < count; ++x) {
      int64_t tx, ty;
      if (angle == 90) {
        tx = src_height - 1 - y, ty = x;
      } else if (angle == 270) {
        tx = y, ty = dst_height - 1 - x;
      } else {
        tx = dst_count - 1 - x, ty = dst_height - 1 - y;
      }
      std::memcpy(dst + ty * dst_pitch + tx * size, src + int64_t{y} * src_pitch + x * size, size);
    }
  }
}

uint8_t Saturate(int32_t value) { return static_cast<uint8_t>(std::clamp(value, 0, 255)); }

int32_t YuvToBgr(const PixdOffscreen* src, PixdOffscreen* dst, uint32_t format, bool u_first) {
  if (src == nullptr || dst == nullptr) return kMurvelImgMissing;
  if (src->u32PixelArrayFormat != format || dst->u32PixelArrayFormat != kMurvelFormatBgr ||
      src->i32Width < 2 || dst->i32Height < 2 || dst->i32Width < 2 || src->i32Height < 2)
    return kMurvelImgUnsuitable;
  for (int32_t y = 0; y + 2 <= dst->i32Height; y += 2) {
    // Chroma has a pitch of its own.
    const uint8_t* chroma = src->ppu8Plane[1] + int64_t{y / 2} * src->pi32Pitch[1];
    for (int32_t x = 0; x + 2 <= dst->i32Width; x += 2) {
      const int32_t u = chroma[x + (u_first ? 0 : 1)], v = chroma[x + (u_first ? 1 : 0)];
      const int32_t d = u - 128, e = v - 128;
      for (int32_t dy = 0; dy < 2; ++dy) {
        const uint8_t* luma = src->ppu8Plane[0] + int64_t{y + dy} * src->pi32Pitch[0];
        uint8_t* out = dst->ppu8Plane[0] + int64_t{y + dy} * dst->pi32Pitch[0];
        for (int32_t dx = 0; dx < 2; ++dx) {
          const int32_t c = 32 * luma[x + dx] + 16;
          uint8_t* pixel = out + 3 * (x + dx);
          pixel[0] = Saturate((c + 57 * d) >> 5);
          pixel[1] = Saturate((c - 11 * d - 23 * e) >> 5);
          pixel[2] = Saturate((c + 45 * e) >> 5);
        }
      }
    }
  }
  return kMurvelImgOk;
}

}  // namespace

int32_t MurvelImg_RotatePacked(int64_t angle, const uint8_t* src, uint8_t* dst,
                               int64_t bytes_per_pixel, int64_t width, int64_t height) {
  if (angle != 0 && angle != 360 && !IsQuarterTurn(angle)) return 2;
  if (width < 1 || height < 1) return 0;
  if (!IsQuarterTurn(angle)) {
    std::memcpy(dst, src, width * height * bytes_per_pixel);
    return 0;
  }
  const int64_t dst_width = angle == 180 ? width : height;
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      const TurnTarget t = Turn(angle, x, y, width, height);
      std::memcpy(dst + (t.y * dst_width + t.x) * bytes_per_pixel,
                  src + (y * width + x) * bytes_per_pixel, bytes_per_pixel);
    }
  }
  return 0;
}

void MurvelImg_RotatePlaneU8(int64_t angle, const uint8_t* src, int32_t src_pitch,
                             int32_t src_width, int32_t src_height, uint8_t* dst, int32_t dst_pitch,
                             int32_t dst_width, int32_t dst_height) {
  TurnElements(angle, src, src_pitch, src_width, src_height, dst, dst_pitch, dst_width, dst_height,
               1);
}

void MurvelImg_RotatePlaneU8Pairs(int64_t angle, const uint8_t* src, int32_t src_pitch,
                                  int32_t src_width, int32_t src_height, uint8_t* dst,
                                  int32_t dst_pitch, int32_t dst_width, int32_t dst_height) {
  TurnElements(angle, src, src_pitch, src_width / 2, src_height, dst, dst_pitch, dst_width / 2,
               dst_height, 2);
}

int32_t MurvelImg_SwapRedBlue(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height) {
  if (src == nullptr || dst == nullptr) return kMurvelImgMissing;
  if (width < 1 || height < 1) return kMurvelImgUnsuitable;
  const int64_t count = int64_t{width} * height;
  for (int64_t i = 0; i < count; ++i) {
    const uint8_t b = src[3 * i], g = src[3 * i + 1], r = src[3 * i + 2];
    dst[3 * i] = r, dst[3 * i + 1] = g, dst[3 * i + 2] = b;
  }
  return kMurvelImgOk;
}

int32_t MurvelImg_Nv12ToBgr(const PixdOffscreen* src, PixdOffscreen* dst) {
  return YuvToBgr(src, dst, kMurvelFormatNv12, true);
}

int32_t MurvelImg_Nv21ToBgr(const PixdOffscreen* src, PixdOffscreen* dst) {
  return YuvToBgr(src, dst, kMurvelFormatNv21, false);
}
