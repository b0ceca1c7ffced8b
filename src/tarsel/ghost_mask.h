// Masks of moving areas between two small three-plane pictures, and the connected-component
// labelling that finds their blobs.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/corvex_mem.h"
#include "tarsel/tile_ops.h"

namespace dl::tarsel {

// Three 8-bit planes of one size (Y and two chroma channels).
struct Picture3 {
  Plane8 p[3];
  int width() const { return p[0].width; }
  int height() const { return p[0].height; }
};

struct Component {
  int32_t area;
  int32_t label;                     // -1 when rejected
  int32_t left, top, right, bottom;  // inclusive
};

// 4-connected components of the pixels equal to `value`, in scan order of their first pixel;
// as many as the plane holds. false when out of memory.
bool tarsel_label_run(CorvexMemMgr mem, Plane8 plane, uint8_t value, std::vector<Component>& out,
                      std::vector<int32_t>* labels);

// 255 where no place of the (2 radius + 1)-square around a pixel of P comes within 9 levels of
// A's luma there and within 4 of both its chroma samples, else 0.
void tarsel_mask_match(const Picture3& P, const Picture3& A, Plane8 mask, int radius);
// City-block erosion and dilation of a 0/255 mask by n (1..253; else nothing happens); the
// outside of the mask counts as zero. Both return the number of pixels changed.
int tarsel_mask_erode(Plane8 mask, int n);
int tarsel_mask_dilate(Plane8 mask, int n);

// The ghost mask of P against A: matched, eroded, blobs under 10 pixels or 3 rows or columns
// dropped, dilated back. false when out of memory (the mask is then cleared).
bool tarsel_ghost_mask(CorvexMemMgr mem, const Picture3& P, const Picture3& A, Plane8 mask);

// Brightness matching of two 8-bit histograms at their deciles: table[i] is the level of
// `target` that level i of `source` becomes. Both histograms count n pixels.
void tarsel_histogram_match(uint8_t table[256], const uint32_t source[256],
                            const uint32_t target[256], int32_t n);

// Last-frame fusion on 8-bit YUV: the positive brightness and the colour differences that the
// last frame's thumbnail L shows over the merged thumbnail M, ghosts filled from their sides,
// smoothed along the edges of M and then of frame 0, enlarged and added to frame 0 into `out`.
// The thumbnails are one eighth of the frame's size; A is the picture M is compared with for
// ghosts. Frames are two-plane YUV (0x801, 0x802): 2 for anything else or mismatched sizes,
// 4 when out of memory (out untouched).
int32_t tarsel_last_frame_fuse(CorvexMemMgr mem, const Picture3& M, const Picture3& L,
                               const Picture3& A, const PixdOffscreen& frame0,
                               const PixdOffscreen& out);

}  // namespace dl::tarsel
