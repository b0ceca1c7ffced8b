// Box-average reduction: each destination pixel is the truncated mean of a rectangular cell of
// source pixels. Cells start at source column 1 and row 1 and end at the last ones.
#pragma once

#include <cstdint>

#include "dusklite_types.h"

// Two-plane 4:2:0 images labelled 0x802 (a box mean does not care for the chroma order); both
// sides must shrink. 0; -1 for a missing record; -2 for another format or a size that does not
// shrink. Chroma is read with the source's plane-1 pitch.
int32_t MurvelImg_ResizeTwoPlaneBox(const PixdOffscreen* src, PixdOffscreen* dst);

// Packed three-channel images; the width must not grow (-2). A cell that holds no source
// pixel takes the nearest one, so no line of the destination is left black.
int32_t MurvelImg_ResizeBgrBox(const PixdOffscreen* src, PixdOffscreen* dst);
