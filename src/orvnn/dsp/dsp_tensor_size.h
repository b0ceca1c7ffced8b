// Sizes of the caller's buffers that a DSP run sends, from their descriptors.
#pragma once

#include <cstdint>

#include "orvnn/dsp/kesp_1_1.h"

namespace orvnn {

// ((x - 1) / a + 1) x a in signed 32-bit arithmetic, 0 when a is 0 (so AlignUp(0, a) is a
// for a of 2 or more).
int32_t DspAlignUp(int32_t x, int32_t a);

// Elements of one batch by the descriptor's layout code; 0 for a code without a rule.
uint32_t DspTensorSize(const DspTensorDesc& d);

// Bytes of the whole buffer: batches (B, or B rounded up to 128 for layout 22) times the
// batch's elements times the element size, in unsigned 32-bit arithmetic.
uint32_t DspTensorByteSize(const DspTensorDesc& d);

}  // namespace orvnn
