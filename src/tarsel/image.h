// Images of the library in the system's offscreen record: made with their record (image
// routines) or into a record the caller owns (plane routines), laid out by pixel format, copied
// whole or by rectangle. Memory comes from the manager passed in; the planes of one image are
// one block, plane 0 first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/corvex_mem.h"
#include "tarsel/tarsel.h"

namespace dl::tarsel {

// Row y of plane k of an image, as samples of type T.
template <typename T = uint8_t>
T* PlaneRow(const PixdOffscreen& image, int y, int k = 0) {
  return reinterpret_cast<T*>(image.ppu8Plane[k] +
                              static_cast<std::ptrdiff_t>(y) * image.pi32Pitch[k]);
}

// Pitches of planes 0..2 and their row counts by the image routines' table; 3 for a format
// they do not lay out, 2 for a null record.
int32_t tarsel_image_layout(PixdOffscreen* image, int32_t width, int32_t height, uint32_t format,
                            int32_t rows[3]);
int32_t tarsel_image_create(PixdOffscreen** image, int32_t width, int32_t height, uint32_t format,
                            CorvexMemMgr mem);
void tarsel_image_free(PixdOffscreen** image, CorvexMemMgr mem);
// Rectangles {left, top, right, bottom}, right and bottom exclusive; null for the whole image.
// 2 for a missing image, other formats, or a rectangle that is reversed, of another size than
// the other one, or reaches past its image; 3 for a format outside the copy's table.
int32_t tarsel_image_copy_rect(PixdOffscreen* dst, const OrvRect* dst_rect,
                               const PixdOffscreen* src, const OrvRect* src_rect);
inline int32_t tarsel_image_copy(PixdOffscreen* dst, const PixdOffscreen* src) {
  return tarsel_image_copy_rect(dst, nullptr, src, nullptr);
}

// Plane routines: the record is the caller's. tarsel_planes_layout rounds the size down to even and
// returns the bytes the planes need (0xFFFFFFFF when refused), leaving the planes null.
uint32_t tarsel_planes_layout(int32_t width, int32_t height, uint32_t format, PixdOffscreen* rec);
int32_t tarsel_planes_alloc(CorvexMemMgr mem, int32_t width, int32_t height, uint32_t format,
                            PixdOffscreen* rec);
void tarsel_planes_free(CorvexMemMgr mem, PixdOffscreen* rec);
// All rows of all planes of the format, each plane with its own pitch on either side.
int32_t tarsel_image_copy_full(PixdOffscreen* dst, const PixdOffscreen* src);

}  // namespace dl::tarsel
