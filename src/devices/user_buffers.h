// What the device stand-ins check before they run a network on a caller's buffers: the bytes
// that the CPU backend reads or writes for an input or output as its layer's user fields
// describe it.
#pragma once

#include <cstdint>

#include "orvnn/core/layer_records.h"

namespace dl::devices {

// Layouts whose buffers the stand-ins accept: planar and interleaved, 4-D and 5-D.
bool StandInLayout(uint32_t code);

// Bytes of the user buffer, with elements of `element_bytes` bytes.
uint64_t UserBufferBytes(const orvnn::LayerUserIo& io, uint32_t element_bytes);

// True when `length` bytes at `data` hold the buffer in the layer's own data type.
bool UserBufferFits(const orvnn::LayerUserIo& io, const void* data, uint64_t length);

}  // namespace dl::devices
