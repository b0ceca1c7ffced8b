// The 8-bit kernels of the general operator, one per kernel shape, stride and dilation, for
// depthwise layers and for ordinary ones. A kernel computes one output channel's outputs over an
// input whose border (the input zero point) the operator has already copied around it; every
// product is the input byte as it is times the weight less its zero point, summed
// exactly from the bias over the channel's input channels and requantised.
#pragma once

#include <cstdint>

#include "orvnn/cpu/conv/requantise.h"

namespace orvnn {

struct KernelArgs_U8 {
  const uint8_t* in;  // the first input plane of the output channel's group, bordered
  int32_t in_pitch;
  int32_t in_plane;  // bytes between input planes
  int32_t in_c;      // input channels of the group
  uint8_t* out;      // the channel's output plane
  int32_t out_pitch;
  int32_t y0, y1, x0, x1;  // the output rows and columns to compute, [y0, y1) x [x0, x1)
  int32_t pad_top, pad_left;
  const uint8_t* weights;  // in_c * kh * kw bytes
  int32_t weight_zero;
  int32_t bias;
  Requantise rq;
};

using ConvKernel_U8 = void (*)(const KernelArgs_U8*);

// The kernels of the table, each a row of the bank.
void mf_OrvN_DepthwiseConv2x2s1_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_DepthwiseConv3x3s1_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_DepthwiseConv3x3s1d2_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_DepthwiseConv3x3s1d4_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_DepthwiseConv3x3s2_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_DepthwiseConv5x5s1_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_DepthwiseConv5x5s2_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_DepthwiseConv7x6s1_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_DepthwiseConv7x7s1_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_DepthwiseConv7x7s2_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_Conv1x1s1_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_Conv1x1s2_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_Conv1x3s1_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_Conv1x5s1_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_Conv1x7s1_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_Conv2x2s1_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_Conv2x2s2_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_Conv3x1s1_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_Conv3x3s1_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_Conv3x3s1d2_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_Conv3x3s1d4_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_Conv3x3s1d8_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_Conv3x3s1d16_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_Conv3x3s2_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_Conv4x4s4_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_Conv5x1s1_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_Conv5x5s1_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_Conv5x5s2_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_Conv7x1s1_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_Conv7x7s1_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_Conv7x7s2_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_Conv7x7s3_Neon_Quant(const KernelArgs_U8* a);
void mf_OrvN_Conv9x9s1_Neon_Quant(const KernelArgs_U8* a);

// The kernel for this shape (both axes share stride and dilation), or null.
ConvKernel_U8 FindDepthwiseKernel_U8(int32_t kh, int32_t kw, int32_t sh, int32_t sw, int32_t dh,
                                     int32_t dw);
ConvKernel_U8 FindConvKernel_U8(int32_t kh, int32_t kw, int32_t sh, int32_t sw, int32_t dh,
                                int32_t dw);

// The most input channels a call may have (the kernels keep a channel's weights, adjusted,
// on their stack).
int32_t MaxKernelChannels_U8(int32_t kh, int32_t kw);

}  // namespace orvnn
