// The float kernels of the general convolution operator, one per kernel shape, stride and
// dilation, for depthwise layers (any channels a call) and for ordinary ones (the channels of a
// group). A kernel reads an input whose borders are already in its planes and writes
// convolution plus bias; the operator applies the activation afterwards.
#pragma once

#include <cstdint>

namespace orvnn {

struct ConvKernelArgs_FL {
  const float* pfInpData;
  int32_t iInpChnl;
  int32_t iInpHeight;       // rows, padding included
  int32_t iInpWidth;        // columns, padding included; also the row pitch
  int32_t iInpPlaneStride;  // values between input channels
  float* pfOutData;
  int32_t iOutChnl;
  int32_t iOutHeight;
  int32_t iOutWidth;  // also the output row pitch
  int32_t iOutPlaneStride;
  const float* pfWeight;  // [output channel][input channel][row][column]
  const float* pfBias;    // null without bias
  int32_t iHasBias;       // the bias is added when this is 1
};

using ConvKernel_FL = void (*)(const ConvKernelArgs_FL*);

// The kernels of the table, each a row of the bank.
void mf_OrvN_DepthwiseConv2x2s1_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_DepthwiseConv3x3s1_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_DepthwiseConv3x3s1d2_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_DepthwiseConv3x3s1d4_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_DepthwiseConv3x3s2_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_DepthwiseConv5x5s1_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_DepthwiseConv5x5s2_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_DepthwiseConv7x6s1_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_DepthwiseConv7x7s1_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_DepthwiseConv7x7s2_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_Conv1x1s1_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_Conv1x1s2_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_Conv1x3s1_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_Conv1x5s1_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_Conv1x7s1_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_Conv2x2s1_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_Conv2x2s2_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_Conv3x1s1_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_Conv3x3s1_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_Conv3x3s1d2_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_Conv3x3s1d4_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_Conv3x3s1d8_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_Conv3x3s1d16_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_Conv3x3s2_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_Conv4x4s2_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_Conv4x4s4_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_Conv5x1s1_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_Conv5x5s1_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_Conv5x5s2_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_Conv5x5s3_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_Conv7x1s1_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_Conv7x7s1_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_Conv7x7s2_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_Conv7x7s3_Neon_FL(const ConvKernelArgs_FL* a);
void mf_OrvN_Conv9x9s1_Neon_FL(const ConvKernelArgs_FL* a);

// The kernel for this shape (both axes share stride and dilation), or null.
ConvKernel_FL FindDepthwiseKernel_FL(int32_t kh, int32_t kw, int32_t sh, int32_t sw, int32_t dh,
                                     int32_t dw);
ConvKernel_FL FindConvKernel_FL(int32_t kh, int32_t kw, int32_t sh, int32_t sw, int32_t dh,
                                int32_t dw);

}  // namespace orvnn
