// The descriptors of the CPU operator classes, one per class; each is defined in its
// operator's file and listed in cpu_object_types.cpp.
#pragma once

#include "orvnn/core/tables.h"

namespace orvnn {

extern const NetMemEnvDesc kCpuMemEnvDesc;
extern const OpEnvDesc kInputOpEnvDesc;
extern const OpEnvDesc kOutputOpEnvDesc;
extern const OpEnvDesc kReluOpEnvDesc;
extern const OpEnvDesc kPReluOpEnvDesc;
extern const OpEnvDesc kRelu6OpEnvDesc;
extern const OpEnvDesc kUnsupportedLayerOpEnvDesc;
extern const OpEnvDesc kConvCachedOptOpEnvDesc;
extern const OpEnvDesc kConvOpEnvDesc;
extern const OpEnvDesc kDeConvOpEnvDesc;

// Layer operators: element-wise, concatenation, enlarging and moving.
extern const OpEnvDesc kEltwiseOpEnvDesc;
extern const OpEnvDesc kConcatOpEnvDesc;
extern const OpEnvDesc kShuffleChannelConcatOpEnvDesc;
extern const OpEnvDesc kUnpoolingOpEnvDesc;
extern const OpEnvDesc kUpSampleOpEnvDesc;
extern const OpEnvDesc kSliceOpEnvDesc;
extern const OpEnvDesc kTileOpEnvDesc;
extern const OpEnvDesc kDepth2SpaceOpEnvDesc;
extern const OpEnvDesc kChannelShuffleOpEnvDesc;
extern const OpEnvDesc kIdentityCopyOpEnvDesc;
extern const OpEnvDesc kPermuteOpEnvDesc;
extern const OpEnvDesc kTransposeOpEnvDesc;
extern const OpEnvDesc kFlattenOpEnvDesc;
extern const OpEnvDesc kReshapeOpEnvDesc;
extern const OpEnvDesc kSigmoidOpEnvDesc;
extern const OpEnvDesc kTanHOpEnvDesc;
extern const OpEnvDesc kHardSwishOpEnvDesc;
extern const OpEnvDesc kHardSigmoidOpEnvDesc;
extern const OpEnvDesc kClampOpEnvDesc;
extern const OpEnvDesc kScaleOpEnvDesc;
extern const OpEnvDesc kAxpyOpEnvDesc;
extern const OpEnvDesc kDequantizeOpEnvDesc;
extern const OpEnvDesc kSoftmaxOpEnvDesc;
extern const OpEnvDesc kEqualSelectOpEnvDesc;
extern const OpEnvDesc kMaxSelectOpEnvDesc;
extern const OpEnvDesc kMaxSelectNormOpEnvDesc;
extern const OpEnvDesc kArgMaxOpEnvDesc;
extern const OpEnvDesc kReductionOpEnvDesc;

// Pooling, matrix, normalisation, conversion and detection operators.
extern const OpEnvDesc kPoolingOpEnvDesc;
extern const OpEnvDesc kInnerProductOpEnvDesc;
extern const OpEnvDesc kMatMulOpEnvDesc;
extern const OpEnvDesc kNormalizeOpEnvDesc;
extern const OpEnvDesc kNormalizeNNOpEnvDesc;
extern const OpEnvDesc kInstanceNormOpEnvDesc;
extern const OpEnvDesc kPriorBoxOpEnvDesc;
extern const OpEnvDesc kDetectionOutputOpEnvDesc;
extern const OpEnvDesc kFixPointOpEnvDesc;
extern const OpEnvDesc kUnfixPointOpEnvDesc;

// Image operators: crop, colour conversion and resize of 8-bit frames.
extern const OpEnvDesc kCropOpEnvDesc;
extern const OpEnvDesc kCropResizeOpEnvDesc;
extern const OpEnvDesc kCropNv21ToRgbResizeOpEnvDesc;
extern const OpEnvDesc kCropNv21ToI444ResizeOpEnvDesc;
extern const OpEnvDesc kCropI420ToRgbResizeOpEnvDesc;
extern const OpEnvDesc kCropYv12ToRgbResizeOpEnvDesc;
extern const OpEnvDesc kCropYuv422pToRgbResizeOpEnvDesc;
extern const OpEnvDesc kCropYuyvToRgbResizeOpEnvDesc;
extern const OpEnvDesc kCropUyvyToI444ResizeOpEnvDesc;
extern const OpEnvDesc kCropRotateResizeOpEnvDesc;
extern const OpEnvDesc kCropI420ToRgbRotateResizeOpEnvDesc;
extern const OpEnvDesc kCropYv12ToRgbRotateResizeOpEnvDesc;
extern const OpEnvDesc kCropNv21ToRgbRotateResizeOpEnvDesc;
extern const OpEnvDesc kCropYuv422pToRgbRotateResizeOpEnvDesc;
extern const OpEnvDesc kCropYuyvToRgbRotateResizeOpEnvDesc;
extern const OpEnvDesc kCropRgbToGrayRotateResizeOpEnvDesc;
extern const OpEnvDesc kCropYPlaneToGrayRotateResizeOpEnvDesc;
extern const OpEnvDesc kCropYuyvToGrayRotateResizeOpEnvDesc;
extern const OpEnvDesc kResizeBilinearOpEnvDesc;
extern const OpEnvDesc kNv21ToRgbOpEnvDesc;
extern const OpEnvDesc kI420ToRgbOpEnvDesc;
extern const OpEnvDesc kYv12ToRgbOpEnvDesc;
extern const OpEnvDesc kYuv422pToRgbOpEnvDesc;
extern const OpEnvDesc kYuyvToRgbOpEnvDesc;
extern const OpEnvDesc kRgbToNv21OpEnvDesc;
extern const OpEnvDesc kRgbToI420OpEnvDesc;
extern const OpEnvDesc kRgbToYv12OpEnvDesc;
extern const OpEnvDesc kRgbToYuv422pOpEnvDesc;
extern const OpEnvDesc kRgbToYuyvOpEnvDesc;

// Five-dimensional operators.
extern const OpEnvDesc kReshape3DOpEnvDesc;
extern const OpEnvDesc kTranspose5DOpEnvDesc;
extern const OpEnvDesc kEltwise3DOpEnvDesc;
extern const OpEnvDesc kPooling3DOpEnvDesc;
extern const OpEnvDesc kConv3DOpEnvDesc;
extern const OpEnvDesc kResizeNearestNeighborOpEnvDesc;

}  // namespace orvnn
