// The engine mode: every tile through the inference engine on the GPU, with the library's own
// kernels before and after each network run (cl_state.h).
#pragma once

#include <cstdint>

#include "dusklite_types.h"
#include "quenlo/quenlo.h"

namespace dl::quenlo {

int32_t ProcessOnEngine(QuenloHandle* handle, QuenloParam* param, uint16_t* frame,
                        fnCallback callback, void* user_data);

}  // namespace dl::quenlo
