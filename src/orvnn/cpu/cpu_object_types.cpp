// The CPU part of the object type table: one row per operator class, sorted by class id.
// A family adds its descriptor's declaration and its row here; a class without a row is
// unknown, so the factory creates nothing for it (status 1).
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_env.h"

namespace orvnn {

const ObjectTypeEntry kCpuObjectTypes[] = {
    {.raw_id = cpu_class::kMemEnv, .mem_env = &kCpuMemEnvDesc},
    {.raw_id = cpu_class::kInput, .op = &kInputOpEnvDesc},
    {.raw_id = cpu_class::kOutput, .op = &kOutputOpEnvDesc},
    {.raw_id = cpu_class::kConv, .op = &kConvOpEnvDesc},
    {.raw_id = cpu_class::kPooling, .op = &kPoolingOpEnvDesc},
    {.raw_id = cpu_class::kReLU, .op = &kReluOpEnvDesc},
    {.raw_id = cpu_class::kConcat, .op = &kConcatOpEnvDesc},
    {.raw_id = cpu_class::kIdentityCopy, .op = &kIdentityCopyOpEnvDesc},
    {.raw_id = cpu_class::kEltwise, .op = &kEltwiseOpEnvDesc},
    {.raw_id = cpu_class::kDeConv, .op = &kDeConvOpEnvDesc},
    {.raw_id = cpu_class::kInnerProduct, .op = &kInnerProductOpEnvDesc},
    {.raw_id = cpu_class::kSoftmax, .op = &kSoftmaxOpEnvDesc},
    {.raw_id = cpu_class::kFlatten, .op = &kFlattenOpEnvDesc},
    {.raw_id = cpu_class::kPermute, .op = &kPermuteOpEnvDesc},
    {.raw_id = cpu_class::kReshape, .op = &kReshapeOpEnvDesc},
    {.raw_id = cpu_class::kSlice, .op = &kSliceOpEnvDesc},
    {.raw_id = cpu_class::kUpSample, .op = &kUpSampleOpEnvDesc},
    {.raw_id = cpu_class::kPReLU, .op = &kPReluOpEnvDesc},
    {.raw_id = cpu_class::kSigmoid, .op = &kSigmoidOpEnvDesc},
    {.raw_id = cpu_class::kChannelShuffle, .op = &kChannelShuffleOpEnvDesc},
    {.raw_id = cpu_class::kResizeBilinear, .op = &kResizeBilinearOpEnvDesc},  // image
    {.raw_id = cpu_class::kReLU6, .op = &kRelu6OpEnvDesc},
    {.raw_id = cpu_class::kReduction, .op = &kReductionOpEnvDesc},
    {.raw_id = cpu_class::kPriorBox, .op = &kPriorBoxOpEnvDesc},
    {.raw_id = cpu_class::kDetectionOutput, .op = &kDetectionOutputOpEnvDesc},
    {.raw_id = cpu_class::kScale, .op = &kScaleOpEnvDesc},
    {.raw_id = cpu_class::kNormalize, .op = &kNormalizeOpEnvDesc},
    {.raw_id = cpu_class::kResizeNearestNeighbor, .op = &kResizeNearestNeighborOpEnvDesc},  // image
    {.raw_id = cpu_class::kMaxSelectNorm, .op = &kMaxSelectNormOpEnvDesc},
    {.raw_id = cpu_class::kTranspose, .op = &kTransposeOpEnvDesc},
    {.raw_id = cpu_class::kDepth2Space, .op = &kDepth2SpaceOpEnvDesc},
    {.raw_id = cpu_class::kInstanceNorm, .op = &kInstanceNormOpEnvDesc},
    {.raw_id = cpu_class::kShuffleChannelConcat, .op = &kShuffleChannelConcatOpEnvDesc},
    {.raw_id = cpu_class::kTanH, .op = &kTanHOpEnvDesc},
    {.raw_id = cpu_class::kMaxSelect, .op = &kMaxSelectOpEnvDesc},
    {.raw_id = cpu_class::kHardSwish, .op = &kHardSwishOpEnvDesc},
    {.raw_id = cpu_class::kClamp, .op = &kClampOpEnvDesc},
    {.raw_id = cpu_class::kEqualSelect, .op = &kEqualSelectOpEnvDesc},
    {.raw_id = cpu_class::kAxpy, .op = &kAxpyOpEnvDesc},
    {.raw_id = cpu_class::kNormalizeNN, .op = &kNormalizeNNOpEnvDesc},
    {.raw_id = 644, .op = &kCropOpEnvDesc},                 // image
    {.raw_id = 645, .op = &kNv21ToRgbOpEnvDesc},            // image
    {.raw_id = 648, .op = &kYv12ToRgbOpEnvDesc},            // image
    {.raw_id = 653, .op = &kCropYv12ToRgbResizeOpEnvDesc},  // image
    {.raw_id = 681, .op = &kCropResizeOpEnvDesc},           // image
    {.raw_id = 682, .op = &kRgbToYv12OpEnvDesc},            // image
    {.raw_id = 683, .op = &kRgbToI420OpEnvDesc},            // image
    {.raw_id = 684, .op = &kRgbToYuv422pOpEnvDesc},         // image
    {.raw_id = 685, .op = &kI420ToRgbOpEnvDesc},            // image
    {.raw_id = 686, .op = &kYuv422pToRgbOpEnvDesc},         // image
    {.raw_id = 687, .op = &kRgbToNv21OpEnvDesc},            // image
    {.raw_id = 688, .op = &kRgbToYuyvOpEnvDesc},            // image
    {.raw_id = 689, .op = &kYuyvToRgbOpEnvDesc},            // image
    {.raw_id = 693, .op = &kCropI420ToRgbResizeOpEnvDesc},  // image
    {.raw_id = 700, .op = &kCropRotateResizeOpEnvDesc},     // image
    {.raw_id = cpu_class::kFixPoint, .op = &kFixPointOpEnvDesc},
    {.raw_id = cpu_class::kUnfixPoint, .op = &kUnfixPointOpEnvDesc},
    {.raw_id = cpu_class::kUnsupportedLayer, .op = &kUnsupportedLayerOpEnvDesc},
    {.raw_id = 735, .op = &kCropNv21ToRgbResizeOpEnvDesc},           // image
    {.raw_id = 736, .op = &kCropNv21ToRgbRotateResizeOpEnvDesc},     // image
    {.raw_id = 737, .op = &kCropYv12ToRgbRotateResizeOpEnvDesc},     // image
    {.raw_id = 738, .op = &kCropYuv422pToRgbResizeOpEnvDesc},        // image
    {.raw_id = 739, .op = &kCropYuv422pToRgbRotateResizeOpEnvDesc},  // image
    {.raw_id = 740, .op = &kCropYuyvToRgbResizeOpEnvDesc},           // image
    {.raw_id = 741, .op = &kCropYuyvToRgbRotateResizeOpEnvDesc},     // image
    {.raw_id = 742, .op = &kCropI420ToRgbRotateResizeOpEnvDesc},     // image
    {.raw_id = 743, .op = &kCropRgbToGrayRotateResizeOpEnvDesc},     // image
    {.raw_id = 744, .op = &kCropYPlaneToGrayRotateResizeOpEnvDesc},  // image
    {.raw_id = 745, .op = &kCropYuyvToGrayRotateResizeOpEnvDesc},    // image
    {.raw_id = cpu_class::kMatMul, .op = &kMatMulOpEnvDesc},
    {.raw_id = cpu_class::kDequantize, .op = &kDequantizeOpEnvDesc},
    {.raw_id = cpu_class::kUnpooling, .op = &kUnpoolingOpEnvDesc},
    {.raw_id = cpu_class::kTile, .op = &kTileOpEnvDesc},
    {.raw_id = cpu_class::kConv3D, .op = &kConv3DOpEnvDesc},            // five-dimensional
    {.raw_id = cpu_class::kPooling3D, .op = &kPooling3DOpEnvDesc},      // five-dimensional
    {.raw_id = cpu_class::kReshape3D, .op = &kReshape3DOpEnvDesc},      // five-dimensional
    {.raw_id = cpu_class::kEltwise3D, .op = &kEltwise3DOpEnvDesc},      // five-dimensional
    {.raw_id = cpu_class::kTranspose5D, .op = &kTranspose5DOpEnvDesc},  // five-dimensional
    {.raw_id = cpu_class::kConvCachedOpt, .op = &kConvCachedOptOpEnvDesc},
    {.raw_id = cpu_class::kHardSigmoid, .op = &kHardSigmoidOpEnvDesc},
    {.raw_id = 991, .op = &kCropUyvyToI444ResizeOpEnvDesc},  // image
    {.raw_id = 992, .op = &kCropNv21ToI444ResizeOpEnvDesc},  // image
    {.raw_id = cpu_class::kArgMax, .op = &kArgMaxOpEnvDesc},
};
const uint32_t kCpuObjectTypeCount = sizeof(kCpuObjectTypes) / sizeof(kCpuObjectTypes[0]);

}  // namespace orvnn
