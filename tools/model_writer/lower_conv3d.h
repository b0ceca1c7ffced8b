// The 3-D convolution's weights in the arrangement its CPU scheme reads.
#pragma once

#include "tools/model_writer/lowering.h"

namespace orvnn::writer {

// Packs owned[0] ([Cout][Cin / groups][kD][kH][kW], float or 8-bit) in the arrangement that
// the options name, or that the writer chooses for the layer, and marks the tensor with it.
// On the 8-bit path the input zero point is folded into the bias for every arrangement but
// Winograd's, which subtracts it itself; a zero multiplier is formed from the scales.
[[nodiscard]] Status PackConv3D(LoweringContext& context);

}  // namespace orvnn::writer
