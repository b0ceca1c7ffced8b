// Turns a caller's image into a network input: an optional crop, resized without keeping the
// aspect ratio to the net's input size and turned clockwise by the orientation, as 8-bit blue,
// green, red (one gray plane for a gray source). Nothing of the geometry is kept in the net.
#pragma once

#include <cstdint>

#include "dusklite_types.h"
#include "segmentation/murvel_net.h"

// Preparation modes.
inline constexpr uint8_t kMurvelPrepareBilinear = 0;
inline constexpr uint8_t kMurvelPrepareBox = 1;
inline constexpr uint8_t kMurvelPrepareArea = 2;

// 0; 2 for a missing destination, an unknown format or an unsupported orientation; 4 for memory;
// negative statuses of the image steps pass through.
int32_t MurvelNet_PrepareInput(const MurvelNet* net, const PixdOffscreen* source,
                               const OrvRect* crop, int32_t orientation, uint8_t* destination,
                               uint8_t mode);
