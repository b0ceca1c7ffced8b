// Multi-stage mask refinement (task types 9 to 15): a first network finds the subject at a
// coarse size, a trimap (sure 255, unknown 127, background 0) is made from its probability, the
// region that holds the subject is cut out at full size and refined by a second network, and the
// refined crop is pasted back. Task type 14 blends a trimap with a second output of one network;
// task type 15 feeds one network the image at two sizes. Also the routines of that path.
#pragma once

#include <cstdint>
#include <vector>

#include "dusklite_types.h"
#include "platform/corvex_mem.h"
#include "segmentation/murvel_net.h"

// Writes the caller's mask (output width x output height bytes) from the prepared input. 2 for
// null buffers, task types outside 9..15 and 12; 4 for memory; a failed network run's status
// (the mask is then all zero); otherwise the status of the last resize.
int32_t MurvelNet_RunRefine(MurvelNet* net, const uint8_t* input, uint8_t* mask);

void MurvelMask_Trimap(const uint8_t* probability, uint8_t* trimap, int32_t rows,
                       int32_t row_length, int32_t high, int32_t low, int32_t erosions,
                       int32_t dilations);
// 3 x 3 maximum / minimum; source and destination may be one plane; the work plane holds
// width x height bytes. -1 for a null pointer, -2 below 2 x 2.
int32_t MurvelMorph_Dilate3x3(const uint8_t* src, uint8_t* dst, uint8_t* work, int32_t width,
                              int32_t height);
int32_t MurvelMorph_Erode3x3(const uint8_t* src, uint8_t* dst, uint8_t* work, int32_t width,
                             int32_t height);
// The rectangle of the bytes of 31 or more; 1 when there is one, else 0 (the rectangle is then
// {width - 1, height - 1, 0, 0}).
int32_t MurvelMask_BoundingBox(const uint8_t* plane, int32_t height, int32_t width, OrvRect* r);
// Ordered, inside the image, even in position and size. 2 below 2 x 2.
int32_t MurvelRect_Normalize(int32_t height, int32_t width, OrvRect* r);
void MurvelRect_NormalizeList(int32_t height, int32_t width, std::vector<OrvRect>* list);
// No two rectangles of the result overlap (touching sides count as overlap).
std::vector<OrvRect> MurvelRect_Merge(const std::vector<OrvRect>& list);
std::vector<OrvRect> MurvelRect_Expand(const std::vector<OrvRect>& list, int32_t min_x,
                                       int32_t min_y, int32_t max_x, int32_t max_y, float left,
                                       float top, float right, float bottom);

// Crops and resizes; 0, 4 when a block cannot be had, or the resize's status.
int32_t MurvelImg_GrayResizeTo(CorvexMemMgr manager, const uint8_t* src, int32_t sw, int32_t sh,
                               uint8_t* dst, int32_t dw, int32_t dh);
int32_t MurvelImg_GrayCropResize(CorvexMemMgr manager, const uint8_t* src, int32_t sw, int32_t sh,
                                 uint8_t* dst, int32_t dw, int32_t dh, const OrvRect* r);
int32_t MurvelImg_BgrCropResize(CorvexMemMgr manager, const uint8_t* src, int32_t sw, int32_t sh,
                                uint8_t* dst, int32_t dw, int32_t dh, const OrvRect& r);
int32_t MurvelImg_BgrResizeTo(CorvexMemMgr manager, const uint8_t* src, int32_t sw, int32_t sh,
                              uint8_t* dst, int32_t dw, int32_t dh);
