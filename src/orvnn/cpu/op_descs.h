// The descriptors of the CPU operator classes, one per class; each is defined in its
// operator's file and listed in cpu_object_types.cpp.
#pragma once

#include "orvnn/core/tables.h"

namespace orvnn {

// Gives the descriptors defined across the operator files external linkage, so that a table
// elsewhere can refer to them. A namespace-scope const is otherwise local to its file, and
// definitions such as those in upsample.cpp and mem_env.cpp do not repeat extern; they depend on
// including this header first. Without that include the definition would still compile, but
// references from other files would fail to link. The memory plan has its own descriptor type,
// while the operators share OpEnvDesc.
extern const NetMemEnvDesc kCpuMemEnvDesc;
extern const OpEnvDesc Input_OpEnv;
extern const OpEnvDesc Output_OpEnv;
extern const OpEnvDesc ReLU_OpEnv;
extern const OpEnvDesc PReLU_OpEnv;
extern const OpEnvDesc ReLU6_OpEnv;
extern const OpEnvDesc UnsupportedLayer_OpEnv;
extern const OpEnvDesc kConvCachedOptOpEnvDesc;
extern const OpEnvDesc kConvOpEnvDesc;
extern const OpEnvDesc kDeConvOpEnvDesc;

// Layer operators: element-wise, concatenation, enlarging and moving.
extern const OpEnvDesc Eltwise_OpEnv;
extern const OpEnvDesc Concat_OpEnv;
extern const OpEnvDesc ShuffleChannelConcat_OpEnv;
// Needs a second input, a float mask with the same height and width as the values, holding
// positions within one output plane. In an output plane 4 wide, position 6 is row 1, column 2. If
// two values name the same position, the later one stays.
extern const OpEnvDesc Unpooling_OpEnv;
// Float input requires output extents of exactly factor times the input, so 4 x 5 with factor 3
// needs 12 x 15. The 8-bit route copies bytes without the multiplier and limits source indices to
// the input instead of checking the extents.
extern const OpEnvDesc UpSample_OpEnv;
extern const OpEnvDesc Slice_OpEnv;
extern const OpEnvDesc Tile_OpEnv;
extern const OpEnvDesc Depth2Space_OpEnv;
extern const OpEnvDesc ChannelShuffle_OpEnv;
extern const OpEnvDesc IdentityCopy_OpEnv;
extern const OpEnvDesc Permute_OpEnv;
extern const OpEnvDesc Transpose_OpEnv;
extern const OpEnvDesc Flatten_OpEnv;
extern const OpEnvDesc Reshape_OpEnv;
extern const OpEnvDesc Sigmoid_OpEnv;
extern const OpEnvDesc TanH_OpEnv;
extern const OpEnvDesc HardSwish_OpEnv;
extern const OpEnvDesc HardSigmoid_OpEnv;
extern const OpEnvDesc Clamp_OpEnv;
extern const OpEnvDesc Scale_OpEnv;
extern const OpEnvDesc Axpy_OpEnv;
extern const OpEnvDesc Dequantize_OpEnv;
extern const OpEnvDesc Softmax_OpEnv;
extern const OpEnvDesc EqualSelect_OpEnv;
extern const OpEnvDesc MaxSelect_OpEnv;
extern const OpEnvDesc MaxSelectNorm_OpEnv;
extern const OpEnvDesc ArgMax_OpEnv;
extern const OpEnvDesc Reduction_OpEnv;

// Pooling, matrix, normalisation, conversion and detection operators.
extern const OpEnvDesc Pooling_OpEnv;
extern const OpEnvDesc InnerProduct_OpEnv;
extern const OpEnvDesc MatMul_OpEnv;
extern const OpEnvDesc Normalize_OpEnv;
extern const OpEnvDesc NormalizeNN_OpEnv;
extern const OpEnvDesc InstanceNorm_OpEnv;
extern const OpEnvDesc PriorBox_OpEnv;
extern const OpEnvDesc DetectionOutput_OpEnv;
// The memory plan sizes a tensor by the larger of its CPU stride size and its fixed-point size, so
// the padding of this layout is counted in its planned bytes.
extern const OpEnvDesc FixPoint_OpEnv;
extern const OpEnvDesc UnfixPoint_OpEnv;

// Image operators: crop, colour conversion and resize of 8-bit frames.
extern const OpEnvDesc Crop_OpEnv;
extern const OpEnvDesc Crop_Resize_OpEnv;
extern const OpEnvDesc Crop_NV21ToRGB_Resize_OpEnv;
extern const OpEnvDesc Crop_NV21ToI444_Resize_OpEnv;
extern const OpEnvDesc Crop_I420ToRGB_Resize_OpEnv;
extern const OpEnvDesc Crop_YV12ToRGB_Resize_OpEnv;
extern const OpEnvDesc Crop_YUV422PToRGB_Resize_OpEnv;
extern const OpEnvDesc Crop_YUYVToRGB_Resize_OpEnv;
extern const OpEnvDesc Crop_UYVYToI444_Resize_OpEnv;
extern const OpEnvDesc Crop_Rotate_Resize_OpEnv;
extern const OpEnvDesc Crop_I420ToRGB_Rotate_Resize_OpEnv;
extern const OpEnvDesc Crop_YV12ToRGB_Rotate_Resize_OpEnv;
extern const OpEnvDesc Crop_NV21ToRGB_Rotate_Resize_OpEnv;
extern const OpEnvDesc Crop_YUV422PToRGB_Rotate_Resize_OpEnv;
extern const OpEnvDesc Crop_YUYVToRGB_Rotate_Resize_OpEnv;
extern const OpEnvDesc Crop_RGBToGray_Rotate_Resize_OpEnv;
extern const OpEnvDesc Crop_YPlaneToGray_Rotate_Resize_OpEnv;
extern const OpEnvDesc Crop_YUYVToGray_Rotate_Resize_OpEnv;
extern const OpEnvDesc ResizeBilinear_OpEnv;
extern const OpEnvDesc NV21ToRGB_OpEnv;
extern const OpEnvDesc I420ToRGB_OpEnv;
extern const OpEnvDesc YV12ToRGB_OpEnv;
extern const OpEnvDesc YUV422PToRGB_OpEnv;
extern const OpEnvDesc YUYVToRGB_OpEnv;
extern const OpEnvDesc RGBToNV21_OpEnv;
extern const OpEnvDesc RGBToI420_OpEnv;
extern const OpEnvDesc RGBToYV12_OpEnv;
extern const OpEnvDesc RGBToYUV422P_OpEnv;
extern const OpEnvDesc RGBToYUYV_OpEnv;

// Five-dimensional operators.
extern const OpEnvDesc Reshape3D_OpEnv;
extern const OpEnvDesc Transpose5D_OpEnv;
extern const OpEnvDesc Eltwise3D_OpEnv;
extern const OpEnvDesc Pooling3D_OpEnv;
extern const OpEnvDesc Conv3D_OpEnv;
extern const OpEnvDesc ResizeNearestNeighbor_OpEnv;

}  // namespace orvnn
