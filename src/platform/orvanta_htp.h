// The tensor processor's library (liborvanta_qnnhtp.so on a phone): the clock that the
// capture handle starts and stops.
#pragma once

#include <cstdint>

extern "C" {

// Starts the processor's clock; 0 on success. The interface passes zeros.
uint32_t Orv_HTP_Rpcmem_Clock_Init(int32_t a, int32_t b, int32_t c, int32_t d);
// Stops it; tolerates a stop without a start. The result is not read.
int32_t Orv_HTP_Rpcmem_Clock_Deinit(int32_t a);

}  // extern "C"
