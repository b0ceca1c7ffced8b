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
  int32_t label;                     // its index; -1 when rejected
  int32_t left, top, right, bottom;  // inclusive
};

// Labelling of one plane: its components and a label per pixel (0 for none, k + 1 for
// component k). The table grows with the plane, so no component is ever lost.
struct TarselLabeling {
  std::vector<Component> components;
  std::vector<int32_t> labels;  // width x height
  int32_t width = 0, height = 0;
  int32_t count = 0;
};

// Room for a plane of width x height; false when out of memory. The free releases both.
bool tarsel_label_create(TarselLabeling& labeling, int width, int height);
void tarsel_label_free(TarselLabeling& labeling);
// 4-connected components of the pixels equal to `value`, numbered in scan order of their first
// pixel, each pixel's label in the map; their count. -1 when the plane's size differs from the
// labelling's or memory runs out.
int32_t tarsel_label_run(TarselLabeling& labeling, Plane8 plane, uint8_t value);
// Rejects the components whose area lies outside [min_area, max_area], or whose width or height
// (right - left, bottom - top) is not below max_extent or not above min_extent - 1. With
// `compact` the kept ones move to the front in their order, renumbered, and rejected pixels
// lose their label. The number kept.
int32_t tarsel_label_filter(TarselLabeling& labeling, int32_t max_area, int32_t min_area,
                            int32_t min_extent, int32_t max_extent, bool compact);
// 255 where the map holds a kept component, else 0; false for a plane of another size.
bool tarsel_label_paint(const TarselLabeling& labeling, Plane8 plane);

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

// Table that maps the levels of the source image's plane 0 onto the target's (8-bit planes):
// their histograms matched at the deciles. 0, or 4 when the histograms' block cannot be
// allocated (the table is then the identity).
int32_t tarsel_plane_match_table(CorvexMemMgr mem, const PixdOffscreen& target,
                                 const PixdOffscreen& source, uint8_t table[256]);

// The pictures the last-frame fusion needs in the handle beside the thumbnails of slot 0
// (merged) and slot i32FrameCount - 1 (last), made when missing with the merged thumbnail's
// size: the comparison picture (the last thumbnail, its luma matched to the merged one's
// levels, so that only what moved stands out), the correction image and the one-plane ghost
// mask. 0, 2 when the two thumbnails are missing or differ in size, 4 when out of memory.
int32_t tarsel_last_frame_inputs(CorvexMemMgr mem, TarselHandle& handle);

// Table that maps the levels of the source image's plane 0 onto the target's (8-bit planes):
// their histograms matched at the deciles. 0, or 4 when the histograms' block cannot be
// allocated (the table is then the identity).
int32_t tarsel_plane_match_table(CorvexMemMgr mem, const PixdOffscreen& target,
                                 const PixdOffscreen& source, uint8_t table[256]);
// Every sample p of the image's plane 0 becomes table[p].
void tarsel_apply_lut(PixdOffscreen& image, const uint8_t table[256]);

// The pictures the last-frame fusion needs in the handle beside the thumbnails of slot 0
// (merged) and slot i32FrameCount - 1 (last), made when missing with the merged thumbnail's
// size: the comparison picture (the last thumbnail, its luma matched to the merged one's
// levels, so that only what moved stands out), the correction image and the one-plane ghost
// mask. 0, 2 when the two thumbnails are missing or differ in size, 4 when out of memory.
int32_t tarsel_last_frame_inputs(CorvexMemMgr mem, TarselHandle& handle);

// Last-frame fusion on 8-bit YUV: the positive brightness and the colour differences that the
// last frame's thumbnail shows over the merged thumbnail, ghosts (against the comparison
// picture) filled from their sides, smoothed along the merged picture's edges into the
// handle's correction image, enlarged, smoothed along frame 0's edges and added to frame 0
// into `out`. The thumbnails are one eighth of the frame's size. Frame 0, the last frame and
// out are two-plane YUV (0x801, 0x802) of one size: 2 for anything else, for mismatched sizes
// or for missing handle pictures, 4 when out of memory (out untouched).
int32_t tarsel_last_frame_fuse(CorvexMemMgr mem, TarselHandle& handle, const PixdOffscreen* frames,
                               const PixdOffscreen& last, PixdOffscreen& out, int64_t unused,
                               const TarselProcessOptions* options);

}  // namespace dl::tarsel
