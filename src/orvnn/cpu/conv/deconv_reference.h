// The plain deconvolutions behind the operator's shapes without a kernel, float and 8-bit: any
// kernel size, stride, dilation and group count. Each spreads every input value over its window
// of a full result that starts at the bias, then crops the pads off it (the border removal).
// The border removal and the dense transposition of weights stored input channel first live
// here too.
#pragma once

#include <cstdint>

#include "orvnn/core/nn_status.h"

namespace orvnn {

// Copies the window of a full result that the pads and output adjustments keep: destination row
// r is source row r + top from column left. The destination measures source - pads +
// adjustments; a window past the source's last row or column is refused (2).
struct CutBorderArgs_FL {
  const float* pfSrcData;
  int32_t iSrcChnl;
  int32_t iSrcHeight;
  int32_t iSrcWidth;  // also the source row pitch
  int32_t iSrcPlaneStride;
  float* pfDstData;
  int32_t iDstChnl;
  int32_t iDstHeight;
  int32_t iDstWidth;  // also the destination row pitch
  int32_t iDstPlaneStride;
  int32_t iPadTop, iPadLeft, iPadBottom, iPadRight;
  uint8_t u8AdjTop, u8AdjRight, u8AdjBottom, u8AdjLeft;
};

struct CutBorderArgs_U8 {
  const uint8_t* pu8SrcData;
  int32_t iSrcChnl;
  int32_t iSrcHeight;
  int32_t iSrcWidth;
  int32_t iSrcPitch;
  int32_t iSrcPlaneStride;
  uint8_t* pu8DstData;
  int32_t iDstChnl;
  int32_t iDstHeight;
  int32_t iDstWidth;
  int32_t iDstPitch;
  int32_t iDstPlaneStride;
  int32_t iPadTop, iPadLeft, iPadBottom, iPadRight;
  uint8_t u8AdjTop, u8AdjRight, u8AdjBottom, u8AdjLeft;
};

// The operator's forms (after a kernel) and the reference routines' own, which differ only in
// the lines they log; the Run forms log the failure of the call they make.
[[nodiscard]] Status mf_OrvN_CutBorder3D_Neon_FL(const CutBorderArgs_FL* a);
[[nodiscard]] Status mf_OrvN_CutBorder3D_Neon_Quant(const CutBorderArgs_U8* a);
[[nodiscard]] Status mf_OrvN_CutBorder3D_C_FL(const CutBorderArgs_FL& a);
[[nodiscard]] Status mf_OrvN_CutBorder3D_C_Qua(const CutBorderArgs_U8& a);
[[nodiscard]] Status mf_OrvN_Neon_CutBorder_Run_FL(void* context, const CutBorderArgs_FL* a);
[[nodiscard]] Status mf_OrvN_Neon_CutBorder_Run_U8(void* context, const CutBorderArgs_U8* a);

// One batch item of a layer. Weights [group][output][input][row][column].
struct ReferenceDeConvArgs_FL {
  const float* in;
  int32_t in_c, in_h, in_w, in_plane;
  float* out;
  int32_t out_c, out_h, out_w, out_plane;
  int32_t kh, kw, dh, dw, sh, sw, groups;
  int32_t bias_flag;  // the bias is added when this is not 0
  const float* weights;
  const float* bias;
  int32_t pad_top, pad_left, pad_bottom, pad_right;
  uint8_t adj_top, adj_right, adj_bottom, adj_left;
  float* full;    // the full result, with pads: DeConvFullBytes_FL bytes
  int32_t* taps;  // kh * kw entries; null: taken from the heap
};

struct ReferenceDeConvArgs_U8 {
  const uint8_t* in;
  int32_t in_c, in_h, in_w, in_pitch, in_plane;
  uint8_t* out;
  int32_t out_c, out_h, out_w, out_pitch, out_plane;
  int32_t kh, kw, dh, dw, sh, sw, groups;
  int32_t bias_flag;  // the bias is added when this is 1
  const uint8_t* weights;
  const int32_t* bias;
  int32_t pad_top, pad_left, pad_bottom, pad_right;
  uint8_t adj_top, adj_right, adj_bottom, adj_left;
  uint8_t in_zero, out_zero, weight_zero;
  int32_t shift, multiplier;
  int32_t* taps;  // kh * kw entries
  int32_t* acc;   // DeConvAccBytes_U8 bytes
};

// 0 done; 1 no tap table (or accumulators); 2 groups that do not divide the channels, or a
// failed border removal; -1 (float) pads without a full-result buffer.
[[nodiscard]] Status mf_OrvN_DeConv_C_FL(const ReferenceDeConvArgs_FL& a);
[[nodiscard]] Status mf_OrvN_DeConv_C_Qua(const ReferenceDeConvArgs_U8& a);

// The full result of a layer's arguments, widened to the rows and columns that the output
// adjustments reach past it (which keep the bias alone), and its plane for `align` values.
struct DeConvFull {
  bool pads;
  int32_t full_h, full_w;
  int32_t rows, cols;
  int32_t Plane(int32_t align) const { return (rows * cols + align - 1) / align * align; }
};
DeConvFull DeConvFullOf(const ReferenceDeConvArgs_FL& a);
DeConvFull DeConvFullOf(const ReferenceDeConvArgs_U8& a);

// The border removal of a full result of `plane` values a channel (float) or rows of `pitch`
// bytes (8-bit) into the output of `a`.
CutBorderArgs_FL DeConvCut_FL(const ReferenceDeConvArgs_FL& a, const float* full, int32_t plane);
CutBorderArgs_U8 DeConvCut_U8(const ReferenceDeConvArgs_U8& a, const uint8_t* full, int32_t pitch);

// Scratch bytes of the two routines for their arguments' geometry (pointers unread).
uint64_t DeConvFullBytes_FL(const ReferenceDeConvArgs_FL& a);
uint64_t DeConvAccBytes_U8(const ReferenceDeConvArgs_U8& a);

// Weights stored input channel before output channel, G groups of A x B planes of th x tw taps,
// copied to the kernels' order: source planes ((g B + b) A + a) to destination ((g A + a) B + b).
// `src_plane` is the values between source planes (th x tw for dense planes).
template <class T>
void TransposeDynamicWeights(const T* src, uint32_t src_plane, T* dst, int32_t groups, int32_t a,
                             int32_t b, int32_t taps);
Status mf_OrvN_Transpose_for_Dynamic_Weight_C_FL(const float* src, float* dst, int32_t groups,
                                                 int32_t a, int32_t b, int32_t th, int32_t tw);
void mf_OrvN_Transpose_for_Dynamic_Weight_C_U8(const uint8_t* src, uint8_t* dst, int32_t groups,
                                               int32_t a, int32_t b, int32_t th, int32_t tw);

}  // namespace orvnn
