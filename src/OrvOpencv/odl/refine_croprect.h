// The region of interest as the engine works on it: at least 1024 pixels a side where the
// frame allows, grown by a margin of 32 and aligned so that it starts on a whole Bayer cell.
#pragma once

#include "dusklite_types.h"

// Refines `rect` for a frame of *width x *height and writes the refined size back.
// Returns 2 for a frame below 128 pixels a side, else 0.
int refine_croprect(int* width, int* height, OrvRect* rect);
