// The tensor-processor modes of Quenlo_Process.
#pragma once

#include <cstdint>

#include "quenlo/quenlo_handle.h"

namespace dl::quenlo {

// Denoises the frame in place; on any failure the frame is left as it was.
int32_t ProcessOnHtp(QuenloHandle* handle, QuenloParam* param, uint16_t* frame);

}  // namespace dl::quenlo
