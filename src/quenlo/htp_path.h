// The tensor-processor modes of Quenlo_Process.
#pragma once

#include <cstdint>

#include "quenlo/quenlo_handle.h"

namespace dl::quenlo {

// Denoises the frame in place; on any failure the frame is left as it was.
int32_t ProcessOnHtp(QuenloHandle* handle, QuenloParam* param, uint16_t* frame);

// Adds a tile's weighted contribution (0 to 65535) to a sample of a band that it shares with
// neighbouring tiles, which other workers may be adding to at the same time. The contribution is
// truncated on its own and added as an integer, saturating at 65535, so that a band sample is
// the sum of its truncated contributions whichever worker comes first; a running sum rounded to
// f32 before each truncation would let the order of the workers change the result.
void AddBandContribution(uint16_t* sample, float weighted);

}  // namespace dl::quenlo
