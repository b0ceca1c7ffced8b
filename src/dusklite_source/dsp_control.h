// Start and stop of the Hexagon DSP through its dspCV interface.
#pragma once

#include <cstdint>

namespace dl::iface {

// dspCV method 2 with the one attribute the DSP side expects; 0 on success.
int32_t ODL_Init_Dsp_IMP();
// dspCV method 1; its result is only logged by the callers.
int32_t ODL_Uninit_Dsp_IMP();

}  // namespace dl::iface
