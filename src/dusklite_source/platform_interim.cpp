// TEMPORARY: a stand-in for the tensor processor's clock, so that the interface links and runs
// before the device stand-ins land. Delete this file (and its line in CMakeLists.txt) once
// src/devices provides these functions; the linker reports the overlap.
#include "platform/orvanta_htp.h"

extern "C" {

uint32_t Orv_HTP_Rpcmem_Clock_Init(int32_t, int32_t, int32_t, int32_t) { return 0; }
int32_t Orv_HTP_Rpcmem_Clock_Deinit(int32_t) { return 0; }

}  // extern "C"
