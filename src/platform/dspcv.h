// The DSP's dspCV service, reached through FastRPC under the interface name "dspCV".
#pragma once

#include <cstdint>

extern "C" {

typedef struct {
  int32_t id;
  int32_t value;
} dspCV_Attribute;

// Method 2: starts the DSP with attributes; 0 on success.
int dspCV_initQ6_with_attributes(const dspCV_Attribute* attributes, int count);
// Method 1: releases the DSP; 0 on success.
int dspCV_deinitQ6(void);

}  // extern "C"

namespace dl::platform {

// How many starts the DSP has had that were not yet released.
int DspcvSessions();

}  // namespace dl::platform
