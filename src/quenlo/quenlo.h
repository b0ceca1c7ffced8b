// The AI denoise library: denoises one 16-bit Bayer frame in place with a trained network,
// tile by tile, on the tensor processor (engine modes 1 and 2) or the inference engine (0).
//
// Per handle: Quenlo_DefaultParam, Quenlo_Init; per frame Quenlo_Prepare, Quenlo_Process (any
// number of times), Quenlo_End; then Quenlo_UnInit. A frame is left unchanged whenever
// Quenlo_Process reports a failure.
#pragma once

#include <cstdint>

#include "dusklite_types.h"
#include "platform/corvex_mem.h"

extern "C" {

struct QuenloParam {
  uint32_t iInBits;   // the largest input sample is 2^iInBits - 1
  uint32_t iOutBits;  // likewise for the output
  uint32_t iReserved;
  float fGainR;  // per quad position: red, the two greens, blue
  float fGainG;
  float fGainB;
  void* pReserved1;
  void* pReserved2;
  int32_t iHeight;  // samples
  int32_t iWidth;   // samples; also the row pitch
  int32_t iModelindex;
  int32_t iUse_hta;       // engine mode
  uint32_t iPatternCode;  // 0 to 3: where the red-gain sample lies in the first quad
  int32_t iAdd_noise;     // 1: add the stored noise pattern to the network's output
  void* pReserved3;
};

struct QuenloHandle;

const OrvVersion* Quenlo_GetVersion();
void Quenlo_DefaultParam(QuenloParam* param);
int32_t Quenlo_Init(QuenloHandle** out, QuenloParam* param);
int32_t Quenlo_Prepare(CorvexMemMgr manager, QuenloHandle* handle, QuenloParam* param);
int32_t Quenlo_Process(QuenloHandle* handle, QuenloParam* param, uint16_t* frame,
                       fnCallback callback, void* user_data);
int32_t Quenlo_End(CorvexMemMgr manager, QuenloHandle* handle, QuenloParam* param);
int32_t Quenlo_UnInit(QuenloHandle* handle, QuenloParam* param);

}  // extern "C"
