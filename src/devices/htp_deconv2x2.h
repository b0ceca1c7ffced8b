// The tensor processor's own kernel for the 2x2 stride-2 float transposed convolutions: a matrix
// product a row, one fused chain an output, the same on any split into rows.
#pragma once

#include "orvnn/cpu/conv/deconv_op.h"

namespace dl::devices {

// `call` with the stand-in's kernel, whole and by rows, where it plans the engine's 2x2
// stride-2 float kernel; any other call as it is.
orvnn::DeConvFloatCall WithHtpDeConvKernel(const orvnn::DeConvFloatCall& call);

}  // namespace dl::devices
