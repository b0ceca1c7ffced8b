// The 8-bit kernels of the general operator, one per kernel shape, stride and dilation, for
// depthwise layers and for ordinary ones. A kernel computes its call's output channels over an
// input whose border (the input zero point) the operator has already copied around it; every
// product is the input byte as it is times the weight less its zero point, summed
// exactly from the bias over the channel's input channels and requantised.
#pragma once

#include <cstdint>

namespace orvnn {

// The block of one kernel call: a depthwise call covers every channel of a batch item, an
// ordinary one a group. Every output row is computed over its whole pitch.
struct ConvKernelArgs_U8 {
  const uint8_t* pu8InpData;  // the bordered input
  int32_t iInpChnl;           // ordinary calls: the group's input channels
  int32_t iInpHeight, iInpWidth;
  int32_t iInpPitch, iInpPlaneStride;  // bytes
  uint8_t* pu8OutData;
  int32_t iOutChnl;
  int32_t iOutHeight, iOutWidth;
  int32_t iOutPitch, iOutPlaneStride;  // bytes; the pitch is also the columns computed
  int32_t iHasBias;                    // the bias is added when 1
  const uint8_t* pu8Weight;            // [output channel][input channel][row][column]
  const int32_t* pi32Bias;
  uint8_t u8OutZeroPoint;
  // One entry for the call, or one an output channel when iPerChannelQuant is 1.
  const int32_t* pi32Multiplier;
  const int32_t* pi32Shift;
  const int32_t* pi32WeightZeroPoint;
  int32_t* pi32AccBuf;  // ordinary calls: two output planes of sums; depthwise calls: null
  int32_t iPerChannelQuant;
};

using ConvKernel_U8 = int32_t (*)(const ConvKernelArgs_U8*);

// The kernels of the table, each a row of the bank.
int32_t mf_OrvN_DepthwiseConv2x2s1_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_DepthwiseConv3x3s1_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_DepthwiseConv3x3s1d2_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_DepthwiseConv3x3s1d4_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_DepthwiseConv3x3s2_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_DepthwiseConv5x5s1_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_DepthwiseConv5x5s2_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_DepthwiseConv7x6s1_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_DepthwiseConv7x7s1_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_DepthwiseConv7x7s2_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_Conv1x1s1_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_Conv1x1s2_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_Conv1x3s1_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_Conv1x5s1_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_Conv1x7s1_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_Conv2x2s1_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_Conv2x2s2_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_Conv3x1s1_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_Conv3x3s1_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_Conv3x3s1d2_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_Conv3x3s1d4_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_Conv3x3s1d8_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_Conv3x3s1d16_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_Conv3x3s2_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_Conv4x4s4_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_Conv5x1s1_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_Conv5x5s1_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_Conv5x5s2_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_Conv7x1s1_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_Conv7x7s1_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_Conv7x7s2_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_Conv7x7s3_Neon_Quant(const ConvKernelArgs_U8* a);
int32_t mf_OrvN_Conv9x9s1_Neon_Quant(const ConvKernelArgs_U8* a);

// The kernel for this shape (both axes share stride and dilation), or null.
ConvKernel_U8 FindDepthwiseKernel_U8(int32_t kh, int32_t kw, int32_t sh, int32_t sw, int32_t dh,
                                     int32_t dw);
ConvKernel_U8 FindConvKernel_U8(int32_t kh, int32_t kw, int32_t sh, int32_t sw, int32_t dh,
                                int32_t dw);

}  // namespace orvnn
