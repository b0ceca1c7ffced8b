// Border extension of float and 8-bit planes: copies a stack of planes into larger ones and
// fills the border with a constant or with the nearest edge value. Shared by the convolution
// family and pooling, which pad their inputs with it.
#pragma once

#include <cstdint>

#include "orvnn/core/nn_status.h"

namespace orvnn {

inline constexpr int32_t kBorderConstant = 0;
inline constexpr int32_t kBorderReplicate = 1;

struct MakeBorderArgs_FL {
  const float* pfSrcData;
  int32_t iChnl;
  int32_t iHeight;
  int32_t iWidth;  // also the source row pitch
  int32_t iSrcPlaneStride;
  int32_t iPadType;  // kBorderConstant or kBorderReplicate
  int32_t iPadTop;
  int32_t iPadLeft;
  int32_t iPadBottom;
  int32_t iPadRight;
  float fPadValue;
  int32_t iDstPlaneStride;  // destination rows are Left + Width + Right values long
  float* pfDstData;
};

// 0 done (also when all pads are 0: nothing is written), 2 bad pad type or negative pad,
// 100 a missing buffer. Values of a destination plane past its rows are not written.
[[nodiscard]] Status mf_OrvN_MakeBorder3D_Neon_FL(const MakeBorderArgs_FL* args);

// The 8-bit form: rows at their own pitches on both sides; the bytes between a destination
// row's end and its pitch are not written.
struct BorderRowsArgs_U8 {
  const uint8_t* pu8SrcData;
  int32_t iChnl;
  int32_t iHeight;
  int32_t iWidth;
  int32_t iSrcPitch;
  int32_t iSrcPlaneStride;
  int32_t iPadType;
  int32_t iPadTop;
  int32_t iPadLeft;
  int32_t iPadBottom;
  int32_t iPadRight;
  uint8_t u8PadValue;
  int32_t iDstPitch;
  int32_t iDstPlaneStride;
  uint8_t* pu8DstData;
};

[[nodiscard]] Status mf_OrvN_MakeBorder3D_Neon_U8(const BorderRowsArgs_U8* args);

// The 8-bit deconvolution kernels' form: the rows added below and the columns added on the
// right follow from the sizes; plane strides are pitch x rows on both sides.
struct MakeBorderArgs_U8 {
  const uint8_t* pu8SrcData;
  int32_t iSrcChnl;
  int32_t iSrcHeight;
  int32_t iSrcWidth;
  int32_t iSrcPitch;
  uint8_t* pu8DstData;
  int32_t iDstChnl;
  int32_t iDstHeight;
  int32_t iDstWidth;
  int32_t iDstPitch;
  int32_t iPadTop;
  int32_t iPadLeft;
  uint8_t u8PadValue;
  int32_t iPadType;  // kBorderConstant or kBorderReplicate; another type writes nothing
};

// 0 done (also for equal sizes, which write nothing), -1 channel counts that differ or a
// destination smaller than the source and its pads.
[[nodiscard]] Status mf_OrvN_MakeBorder3D_neon_qua(const MakeBorderArgs_U8* args);

}  // namespace orvnn
