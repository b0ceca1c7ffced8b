// The deconvolution kernels of the common shapes (2x2 stride 2, 3x3 and 4x4 at strides 1, 2
// and 4 where they exist, 8x8 stride 8), float and 8-bit, one group a call. Output pixel (r, c)
// is full-result pixel (r + top, c + left), the sum over the input pixels whose windows reach it;
// pixels past the full result keep the bias. The float kernels are given the full result itself
// (top and left 0), which the operator crops; the 8-bit kernels compute the kept window straight
// from the input, so the pads' crop needs no buffer (their sums are exact, in any order).
#pragma once

#include <cstdint>

#include "orvnn/cpu/conv/requantise.h"

namespace orvnn {

struct DeConvKernelArgs_FL {
  const float* in;  // the group's first input plane
  int32_t in_c, in_h, in_w;
  int32_t in_pitch, in_plane;
  float* out;  // the group's first output plane
  int32_t out_c, out_h, out_w;
  int32_t out_pitch, out_plane;
  const float* weights;  // [output channel][input channel][row][column]
  const float* bias;     // null without bias
  int32_t top, left;     // where the output window starts in the full result
};

// The 8-bit block. The kernels compute the kept window of the full result straight from the
// input, from row `top` and column `left`, so they need neither a full-result buffer nor
// scratch for a padded input or accumulators.
struct DeConvKernelArgs_U8 {
  const uint8_t* pu8InpData;  // the group's first input plane
  int32_t iInpChnl, iInpHeight, iInpWidth;
  int32_t iInpPitch, iInpPlaneStride;
  uint8_t* pu8OutData;  // the group's first output plane
  int32_t iOutChnl, iOutHeight, iOutWidth;
  int32_t iOutPitch, iOutPlaneStride;
  int32_t iHasBias;          // 0 or 1
  const uint8_t* pu8Weight;  // [output channel][input channel][row][column]
  const int32_t* pi32Bias;   // read only when iHasBias is 1
  uint8_t u8WeightZeroPoint;
  uint8_t u8InpZeroPoint;
  uint8_t u8OutZeroPoint;
  int32_t i32Multiplier;
  int32_t i32Shift;  // 1 to 63
  int32_t top, left;

  Requantise Requantisation() const { return {i32Multiplier, i32Shift, u8OutZeroPoint}; }
};

using DeconvKernel_FL = void (*)(const DeConvKernelArgs_FL*);
using DeconvKernel_U8 = void (*)(const DeConvKernelArgs_U8*);

// Float kernels: the stride-1 ones gather, the others scatter into the full result, which is
// then their destination (top and left 0).
void mf_OrvN_DeConv2x2s2_Neon_FL(const DeConvKernelArgs_FL* a);
void mf_OrvN_DeConv3x3s1_Neon_assembly_FL_64(const DeConvKernelArgs_FL* a);
void mf_OrvN_DeConv3x3s2_Neon_FL(const DeConvKernelArgs_FL* a);
void mf_OrvN_DeConv4x4s1_Neon_FL(const DeConvKernelArgs_FL* a);
void mf_OrvN_DeConv4x4s2_Neon_FL(const DeConvKernelArgs_FL* a);
void mf_OrvN_DeConv4x4s4_Neon_FL(const DeConvKernelArgs_FL* a);
void mf_OrvN_DeConv8x8s8_Neon_FL(const DeConvKernelArgs_FL* a);

void mf_OrvN_DeConv2x2s2_Neon_Quant(const DeConvKernelArgs_U8* a);
void mf_OrvN_DeConv3x3s1_Neon_Quant(const DeConvKernelArgs_U8* a);
void mf_OrvN_DeConv3x3s2_Neon_Quant(const DeConvKernelArgs_U8* a);
void mf_OrvN_DeConv4x4s1_Neon_Quant(const DeConvKernelArgs_U8* a);
void mf_OrvN_DeConv4x4s2_Neon_Quant(const DeConvKernelArgs_U8* a);
void mf_OrvN_DeConv4x4s4_Neon_Quant(const DeConvKernelArgs_U8* a);

// The kernel for a square kernel of k with stride s along both axes and dilation 1, or null.
DeconvKernel_FL FindDeconvKernel_FL(int32_t kh, int32_t kw, int32_t sh, int32_t sw, int32_t dh,
                                    int32_t dw);
DeconvKernel_U8 FindDeconvKernel_U8(int32_t kh, int32_t kw, int32_t sh, int32_t sw, int32_t dh,
                                    int32_t dw);

}  // namespace orvnn
