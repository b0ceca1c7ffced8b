// A debugging dump of a GPU tensor: one text line per element, batch, channel, depth, row and
// column in that order, into "./kesp_ocl_dump/%d_%s.data" (a process-wide count and the name).
// Float and half as "%f", 32-bit and 16-bit integers as "%d"; other types write nothing.
// Nothing in the engine calls it.
#pragma once

#include "orvnn/core/net_tensor.h"

namespace orvnn::gpu {

// The first argument is not used.
void DumpOclTensor(void* context, const NetTensor* tensor, const char* name);

}  // namespace orvnn::gpu
