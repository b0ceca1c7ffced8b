// The deconvolution kernels of the common shapes (2x2 stride 2, 3x3 and 4x4 at strides 1, 2
// and 4 where they exist, 8x8 stride 8), float and 8-bit, one group a call. Each writes the full
// result of its group, bias included: rows 0 to (in H - 1) s + k - 1 and columns 0 to
// (in W - 1) s + k - 1 of a destination that may be larger, where pixels past the full result
// keep the bias. The operator then crops the pads off it. The stride-1 kernels first extend the
// input by k - 1 on every side into scratch and correlate it with the kernel turned by 180
// degrees; the others scatter every input pixel over its window.
#pragma once

#include <cstdint>

#include "orvnn/core/nn_status.h"
#include "orvnn/cpu/conv/requantise.h"

namespace orvnn {

// The float block; the first thirteen fields are those of the convolution kernels' block.
// Rows are contiguous: the input's pitch is iInpWidth, the destination's iOutWidth.
struct DeConvKernelArgs_FL {
  const float* pfInpData;  // the group's first input plane
  int32_t iInpChnl;
  int32_t iInpHeight;
  int32_t iInpWidth;
  int32_t iInpPlaneStride;
  float* pfOutData;  // the group's first destination plane
  int32_t iOutChnl;
  int32_t iOutHeight;
  int32_t iOutWidth;
  int32_t iOutPlaneStride;
  const float* pfWeight;  // [output channel][input channel][row][column]
  const float* pfBias;    // null without bias
  int32_t iHasBias;       // the layer's bias flag
  // The extended input of the stride-1 kernels: iInpChnl planes of DeConvPadPlane_FL values.
  float* pfPadBuf;
};

// The 8-bit block. Every byte of the destination's rows and of its pitch is written.
struct DeConvKernelArgs_U8 {
  const uint8_t* pu8InpData;  // the group's first input plane
  int32_t iInpChnl;
  int32_t iInpHeight;
  int32_t iInpWidth;
  int32_t iInpPitch;
  int32_t iInpPlaneStride;
  uint8_t* pu8OutData;  // the group's first destination plane
  int32_t iOutChnl;
  int32_t iOutHeight;
  int32_t iOutWidth;
  int32_t iOutPitch;
  int32_t iOutPlaneStride;
  int32_t iHasBias;          // 0 or 1
  const uint8_t* pu8Weight;  // [output channel][input channel][row][column]
  const int32_t* pi32Bias;   // read only when iHasBias is 1
  uint8_t u8WeightZeroPoint;
  uint8_t u8InpZeroPoint;
  uint8_t u8OutZeroPoint;
  int32_t i32Multiplier;
  int32_t i32Shift;  // 1 to 63
  // The stride-1 kernels' two accumulator planes of iOutPitch x iOutHeight values.
  int32_t* pi32AccBuf;
  // Their extended input: iInpChnl planes of DeConvPadPlane_U8 bytes.
  uint8_t* pu8PadBuf;

  Requantise Requantisation() const { return {i32Multiplier, i32Shift, u8OutZeroPoint}; }
};

// The extended input plane of a stride-1 kernel of size k: (H + 2 (k - 1)) rows of
// W + 2 (k - 1) values, float planes rounded up to four values, 8-bit rows to a pitch of eight.
inline int32_t DeConvPadPitch_U8(int32_t k, int32_t w) { return (w + 2 * (k - 1) + 7) / 8 * 8; }
inline int64_t DeConvPadPlane_FL(int32_t k, int32_t h, int32_t w) {
  return (int64_t{h + 2 * (k - 1)} * (w + 2 * (k - 1)) + 3) / 4 * 4;
}
inline int64_t DeConvPadPlane_U8(int32_t k, int32_t h, int32_t w) {
  return int64_t{h + 2 * (k - 1)} * DeConvPadPitch_U8(k, w);
}

using DeconvKernel_FL = void (*)(const DeConvKernelArgs_FL*);
using DeconvKernel_U8 = Status (*)(const DeConvKernelArgs_U8*);

void mf_OrvN_DeConv2x2s2_Neon_FL(const DeConvKernelArgs_FL* a);
void mf_OrvN_DeConv3x3s1_Neon_assembly_FL_64(const DeConvKernelArgs_FL* a);
void mf_OrvN_DeConv3x3s2_Neon_FL(const DeConvKernelArgs_FL* a);
void mf_OrvN_DeConv4x4s1_Neon_FL(const DeConvKernelArgs_FL* a);
void mf_OrvN_DeConv4x4s2_Neon_FL(const DeConvKernelArgs_FL* a);
void mf_OrvN_DeConv4x4s4_Neon_FL(const DeConvKernelArgs_FL* a);
void mf_OrvN_DeConv8x8s8_Neon_FL(const DeConvKernelArgs_FL* a);

// A float kernel whose windows do not overlap (the kernel as large as the stride: 2x2 s2, 4x4 s4,
// 8x8 s8) in two steps that together write what it writes, each value alike: `preset` the bias
// where no pixel reaches (past the full result, the planes' tails; a kernel that adds into its
// planes, as the engine's do, over every plane), `rows` the output rows that input rows
// y0 .. y1 - 1 reach, every output channel. `preset` runs first; ranges of rows run apart touch
// no common value. Null for the other kernels.
struct DeConvRowKernels_FL {
  DeconvKernel_FL whole;
  void (*preset)(const DeConvKernelArgs_FL* a);
  void (*rows)(const DeConvKernelArgs_FL* a, int32_t y0, int32_t y1);
};
const DeConvRowKernels_FL* DeConvRowKernelsOf(DeconvKernel_FL whole);

// The 8-bit kernels return 0, or the stride-1 ones the failure of their border extension.
Status mf_OrvN_DeConv2x2s2_Neon_Quant(const DeConvKernelArgs_U8* a);
Status mf_OrvN_DeConv3x3s1_Neon_Quant(const DeConvKernelArgs_U8* a);
Status mf_OrvN_DeConv3x3s2_Neon_Quant(const DeConvKernelArgs_U8* a);
Status mf_OrvN_DeConv4x4s1_Neon_Quant(const DeConvKernelArgs_U8* a);
Status mf_OrvN_DeConv4x4s2_Neon_Quant(const DeConvKernelArgs_U8* a);
Status mf_OrvN_DeConv4x4s4_Neon_Quant(const DeConvKernelArgs_U8* a);

// The kernel for a square kernel of k with stride s along both axes and dilation 1, or null.
DeconvKernel_FL FindDeconvKernel_FL(int32_t kh, int32_t kw, int32_t sh, int32_t sw, int32_t dh,
                                    int32_t dw);
DeconvKernel_U8 FindDeconvKernel_U8(int32_t kh, int32_t kw, int32_t sh, int32_t sw, int32_t dh,
                                    int32_t dw);

}  // namespace orvnn
