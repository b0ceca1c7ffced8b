// The AI denoise library's interface, as the driver calls it.
// TODO(quenlo): replace this file by the library's header when the library joins the build.
#pragma once

#include <cstdint>

#include "dusklite_types.h"
#include "platform/corvex_mem.h"

struct QuenloParam {
  uint32_t input_bits;
  uint32_t output_bits;
  uint32_t total_gain;  // the frame's total gain, stored by the driver
  float gains[3];
  uint64_t reserved[2];
  int32_t height;
  int32_t width;
  int32_t iModelindex;
  int32_t iUse_hta;
  uint32_t pattern_code;  // 1, 2, 3, 0 for RGGB, GRBG, GBRG, BGGR
  int32_t iAdd_noise;
  void* map;
};

using QuenloHandle = void*;

const OrvVersion* Quenlo_GetVersion();
void Quenlo_DefaultParam(QuenloParam* param);
int32_t Quenlo_Init(QuenloHandle* handle, QuenloParam* param);
int32_t Quenlo_Prepare(CorvexMemMgr manager, QuenloHandle handle, QuenloParam* param);
// Denoises `frame` in place; 6 when the callback answered 6.
int32_t Quenlo_Process(QuenloHandle handle, QuenloParam* param, uint16_t* frame,
                       fnCallback callback, void* user_data);
int32_t Quenlo_End(CorvexMemMgr manager, QuenloHandle handle, QuenloParam* param);
int32_t Quenlo_UnInit(QuenloHandle handle, QuenloParam* param);
