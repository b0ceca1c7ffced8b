// The argument records of one cached-convolution kernel call, the kernels, and the cache
// each needs. The operator fills a record per batch item; the input padding may rewrite its
// input fields; a kernel returns nothing and reports nothing.
#pragma once

#include <cstdint>

namespace orvnn {

// The activation a convolution's record fuses (its `i32ActType`, and the kernels' own).
inline constexpr int32_t kConvActNone = 0;
inline constexpr int32_t kConvActRelu = 1;
inline constexpr int32_t kConvActRelu6 = 2;  // clipped at `fClipMax`
inline constexpr int32_t kConvActPRelu = 3;  // a slope a channel

struct ConvCacheArgs_FL {
  const float* pfIn;
  int32_t i32InC, i32InH, i32InW;
  int32_t i32InPlane;  // floats between input planes
  float* pfOut;
  int32_t i32OutC, i32OutH, i32OutW;
  int32_t i32OutPlane;
  const float* pfWeight;
  const float* pfBias;  // null without bias
  int32_t i32BiasTerm;
  int32_t i32PadLeft, i32PadTop, i32PadRight, i32PadBottom;
  float fPadValue;
  float fClipMax;  // 6 for ReLU6, else the largest finite float
  const float* pfSlope;
  int32_t i32ActType;  // a kConvAct code
  void* pCache;
  void* pScratch;  // padded input copy; null when no pad is positive
};

struct ConvCacheArgs_U8 {
  const uint8_t* pu8In;
  int32_t i32InC, i32InH, i32InW;
  int32_t i32InPitch, i32InPlane;  // bytes
  uint8_t* pu8Out;
  int32_t i32OutC, i32OutH, i32OutW;
  int32_t i32OutPitch, i32OutPlane;
  int32_t i32BiasTerm;
  const uint8_t* pu8Weight;
  const int32_t* pi32Bias;
  uint8_t u8WeightZero, u8OutZero, u8InZero;
  int32_t i32QuantMul;
  int32_t i32QuantShift;
  int32_t i32PadLeft, i32PadTop, i32PadRight, i32PadBottom;
  uint8_t u8PadValue;
  void* pCache;
  void* pScratch;
};

// Copies the input with its borders into pScratch and rewrites the record to describe the
// copy (pads 0). Nothing happens when all four pads are 0.
void mf_OrvN_ConvCache_PadInput_FL(ConvCacheArgs_FL* a);
void mf_OrvN_ConvCache_PadInput_U8(ConvCacheArgs_U8* a);

// Float kernels; weights in layout 35 (1x1), 36 (3x3 stride 1), 37 (3x3 stride 2) and 38
// (3x3 stride 1, Winograd).
void mf_OrvN_ConvCache_1x1_Neon_FL(ConvCacheArgs_FL* a);
void mf_OrvN_ConvCache_3x3S1_L36_Neon_FL(ConvCacheArgs_FL* a);
void mf_OrvN_ConvCache_3x3S1_L38_Neon_FL(ConvCacheArgs_FL* a);
// The Winograd kernel's steps on `tile_count` (16, 8 or 4) tiles from `first_tile` of rows of
// `tiles_per_row`: windows into the cache's transformed inputs, and products back into outputs.
void mf_OrvN_ConvCache_WinogradInput_FL(const ConvCacheArgs_FL* a, float* v, int32_t first_tile,
                                        int32_t tiles_per_row, int32_t tile_count);
void mf_OrvN_ConvCache_WinogradOutput_FL(const ConvCacheArgs_FL* a, float* m, int32_t first_tile,
                                         int32_t tiles_per_row, int32_t tile_count);
void mf_OrvN_ConvCache_3x3S2_Neon_FL(ConvCacheArgs_FL* a);
void mf_OrvN_ConvCache_DW3x3S1_Neon_FL(ConvCacheArgs_FL* a);
void mf_OrvN_ConvCache_DW3x3S2_Neon_FL(ConvCacheArgs_FL* a);

// 8-bit kernels, the same geometries and layouts; layout 38 holds 16-bit coefficients.
void mf_OrvN_ConvCache_1x1_Neon_U8(ConvCacheArgs_U8* a);
void mf_OrvN_ConvCache_3x3S1_L36_Neon_U8(ConvCacheArgs_U8* a);
void mf_OrvN_ConvCache_3x3S1_L38_Neon_U8(ConvCacheArgs_U8* a);
void mf_OrvN_ConvCache_3x3S2_Neon_U8(ConvCacheArgs_U8* a);
void mf_OrvN_ConvCache_DW3x3S1_Neon_U8(ConvCacheArgs_U8* a);
void mf_OrvN_ConvCache_DW3x3S2_Neon_U8(ConvCacheArgs_U8* a);

}  // namespace orvnn
