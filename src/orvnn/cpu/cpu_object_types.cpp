// The CPU part of the object type table: one row per operator class, sorted by class id.
// A family adds its descriptor's declaration and its row here; a class without a row is
// unknown, so the factory creates nothing for it (status 1).
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_env.h"

namespace orvnn {

// Maps each class id of the CPU backend to the descriptor that serves it; CpuBackendInstall hands
// the whole table to the engine as a span. The first row fills mem_env and the others fill op,
// with the remaining members left at their defaults. A new row goes at its numeric place, not at
// the end: an id of 690 would belong between 689 and 693. Named constants and plain numbers are
// mixed, so compare values, not names; kFixPoint, for one, has to lie between 700 and 735. The
// trailing remarks on rows are labels for the reader and change nothing.
const ObjectTypeEntry kCpuObjectTypes[] = {
    {.raw_id = cpu_class::kMemEnv, .mem_env = &kCpuMemEnvDesc},
    {.raw_id = cpu_class::kInput, .op = &Input_OpEnv},
    {.raw_id = cpu_class::kOutput, .op = &Output_OpEnv},
    {.raw_id = cpu_class::kConv, .op = &kConvOpEnvDesc},
    {.raw_id = cpu_class::kPooling, .op = &Pooling_OpEnv},
    {.raw_id = cpu_class::kReLU, .op = &ReLU_OpEnv},
    {.raw_id = cpu_class::kConcat, .op = &Concat_OpEnv},
    {.raw_id = cpu_class::kIdentityCopy, .op = &IdentityCopy_OpEnv},
    {.raw_id = cpu_class::kEltwise, .op = &Eltwise_OpEnv},
    {.raw_id = cpu_class::kDeConv, .op = &kDeConvOpEnvDesc},
    {.raw_id = cpu_class::kInnerProduct, .op = &InnerProduct_OpEnv},
    {.raw_id = cpu_class::kSoftmax, .op = &Softmax_OpEnv},
    {.raw_id = cpu_class::kFlatten, .op = &Flatten_OpEnv},
    {.raw_id = cpu_class::kPermute, .op = &Permute_OpEnv},
    {.raw_id = cpu_class::kReshape, .op = &Reshape_OpEnv},
    {.raw_id = cpu_class::kSlice, .op = &Slice_OpEnv},
    {.raw_id = cpu_class::kUpSample, .op = &UpSample_OpEnv},
    {.raw_id = cpu_class::kPReLU, .op = &PReLU_OpEnv},
    {.raw_id = cpu_class::kSigmoid, .op = &Sigmoid_OpEnv},
    {.raw_id = cpu_class::kChannelShuffle, .op = &ChannelShuffle_OpEnv},
    {.raw_id = cpu_class::kResizeBilinear, .op = &ResizeBilinear_OpEnv},  // image
    {.raw_id = cpu_class::kReLU6, .op = &ReLU6_OpEnv},
    {.raw_id = cpu_class::kReduction, .op = &Reduction_OpEnv},
    {.raw_id = cpu_class::kPriorBox, .op = &PriorBox_OpEnv},
    {.raw_id = cpu_class::kDetectionOutput, .op = &DetectionOutput_OpEnv},
    {.raw_id = cpu_class::kScale, .op = &Scale_OpEnv},
    {.raw_id = cpu_class::kNormalize, .op = &Normalize_OpEnv},
    {.raw_id = cpu_class::kResizeNearestNeighbor, .op = &ResizeNearestNeighbor_OpEnv},  // image
    {.raw_id = cpu_class::kMaxSelectNorm, .op = &MaxSelectNorm_OpEnv},
    {.raw_id = cpu_class::kTranspose, .op = &Transpose_OpEnv},
    {.raw_id = cpu_class::kDepth2Space, .op = &Depth2Space_OpEnv},
    {.raw_id = cpu_class::kInstanceNorm, .op = &InstanceNorm_OpEnv},
    {.raw_id = cpu_class::kShuffleChannelConcat, .op = &ShuffleChannelConcat_OpEnv},
    {.raw_id = cpu_class::kTanH, .op = &TanH_OpEnv},
    {.raw_id = cpu_class::kMaxSelect, .op = &MaxSelect_OpEnv},
    {.raw_id = cpu_class::kHardSwish, .op = &HardSwish_OpEnv},
    {.raw_id = cpu_class::kClamp, .op = &Clamp_OpEnv},
    {.raw_id = cpu_class::kEqualSelect, .op = &EqualSelect_OpEnv},
    {.raw_id = cpu_class::kAxpy, .op = &Axpy_OpEnv},
    {.raw_id = cpu_class::kNormalizeNN, .op = &NormalizeNN_OpEnv},
    {.raw_id = 644, .op = &Crop_OpEnv},                   // image
    {.raw_id = 645, .op = &NV21ToRGB_OpEnv},              // image
    {.raw_id = 648, .op = &YV12ToRGB_OpEnv},              // image
    {.raw_id = 653, .op = &Crop_YV12ToRGB_Resize_OpEnv},  // image
    {.raw_id = 681, .op = &Crop_Resize_OpEnv},            // image
    {.raw_id = 682, .op = &RGBToYV12_OpEnv},              // image
    {.raw_id = 683, .op = &RGBToI420_OpEnv},              // image
    {.raw_id = 684, .op = &RGBToYUV422P_OpEnv},           // image
    {.raw_id = 685, .op = &I420ToRGB_OpEnv},              // image
    {.raw_id = 686, .op = &YUV422PToRGB_OpEnv},           // image
    {.raw_id = 687, .op = &RGBToNV21_OpEnv},              // image
    {.raw_id = 688, .op = &RGBToYUYV_OpEnv},              // image
    {.raw_id = 689, .op = &YUYVToRGB_OpEnv},              // image
    {.raw_id = 693, .op = &Crop_I420ToRGB_Resize_OpEnv},  // image
    {.raw_id = 700, .op = &Crop_Rotate_Resize_OpEnv},     // image
    {.raw_id = cpu_class::kFixPoint, .op = &FixPoint_OpEnv},
    {.raw_id = cpu_class::kUnfixPoint, .op = &UnfixPoint_OpEnv},
    {.raw_id = cpu_class::kUnsupportedLayer, .op = &UnsupportedLayer_OpEnv},
    {.raw_id = 735, .op = &Crop_NV21ToRGB_Resize_OpEnv},            // image
    {.raw_id = 736, .op = &Crop_NV21ToRGB_Rotate_Resize_OpEnv},     // image
    {.raw_id = 737, .op = &Crop_YV12ToRGB_Rotate_Resize_OpEnv},     // image
    {.raw_id = 738, .op = &Crop_YUV422PToRGB_Resize_OpEnv},         // image
    {.raw_id = 739, .op = &Crop_YUV422PToRGB_Rotate_Resize_OpEnv},  // image
    {.raw_id = 740, .op = &Crop_YUYVToRGB_Resize_OpEnv},            // image
    {.raw_id = 741, .op = &Crop_YUYVToRGB_Rotate_Resize_OpEnv},     // image
    {.raw_id = 742, .op = &Crop_I420ToRGB_Rotate_Resize_OpEnv},     // image
    {.raw_id = 743, .op = &Crop_RGBToGray_Rotate_Resize_OpEnv},     // image
    {.raw_id = 744, .op = &Crop_YPlaneToGray_Rotate_Resize_OpEnv},  // image
    {.raw_id = 745, .op = &Crop_YUYVToGray_Rotate_Resize_OpEnv},    // image
    {.raw_id = cpu_class::kMatMul, .op = &MatMul_OpEnv},
    {.raw_id = cpu_class::kDequantize, .op = &Dequantize_OpEnv},
    {.raw_id = cpu_class::kUnpooling, .op = &Unpooling_OpEnv},
    {.raw_id = cpu_class::kTile, .op = &Tile_OpEnv},
    {.raw_id = cpu_class::kConv3D, .op = &Conv3D_OpEnv},            // five-dimensional
    {.raw_id = cpu_class::kPooling3D, .op = &Pooling3D_OpEnv},      // five-dimensional
    {.raw_id = cpu_class::kReshape3D, .op = &Reshape3D_OpEnv},      // five-dimensional
    {.raw_id = cpu_class::kEltwise3D, .op = &Eltwise3D_OpEnv},      // five-dimensional
    {.raw_id = cpu_class::kTranspose5D, .op = &Transpose5D_OpEnv},  // five-dimensional
    {.raw_id = cpu_class::kConvCachedOpt, .op = &kConvCachedOptOpEnvDesc},
    {.raw_id = cpu_class::kHardSigmoid, .op = &HardSigmoid_OpEnv},
    {.raw_id = 991, .op = &Crop_UYVYToI444_Resize_OpEnv},  // image
    {.raw_id = 992, .op = &Crop_NV21ToI444_Resize_OpEnv},  // image
    {.raw_id = cpu_class::kArgMax, .op = &ArgMax_OpEnv},
};
// Derived from the array, so adding or removing a row needs no second edit: a table of 3 rows of
// 24 bytes would give 72 / 24 = 3. It has to stand after the table in the same file, because
// sizeof needs the complete array type, which an unsized extern declaration does not give. As a
// constant expression it is set before any dynamic initialiser runs. Both names are const at
// namespace scope, so they are visible to cpu_backend.cpp only through an earlier extern
// declaration from the headers; without one they would be local to this file.
const uint32_t kCpuObjectTypeCount = sizeof(kCpuObjectTypes) / sizeof(kCpuObjectTypes[0]);

}  // namespace orvnn
