// The table of the 127 layer types: object size, LayerOpType, in-place property, shape rule
// and Init defaults. Every type's Init runs the base init, zeroes its parameters, writes its
// defaults and the raw type word.
#include <array>
#include <cfloat>
#include <cstring>
#include <type_traits>
#include <utility>

#include "orvnn/core/layer_records.h"
#include "orvnn/core/shape_rules.h"
#include "orvnn/core/tables.h"

namespace orvnn {
namespace {

using DefaultsFn = void (*)(void* record);

// One row per layer type and the single source for it: MakeDescs turns a row into a LayerDesc,
// MakeTypeRows pairs that descriptor with the raw id, and RowInit reads the size and defaults back
// at run time. The rows in kRows are positional initializers, so reordering these fields means
// reordering all the rows.
struct LayerRow {
  // The key under which the type is listed in kTypeRows. RowInit also passes it through
  // RawTypeWord to form the record's type word.
  uint32_t raw_id;
  // Not unique and not the row index: LayerBase and LayerOutput both hold 0.
  uint32_t op_type;
  // Size of the whole record in bytes, counting the NetLayer header at its start. It need not be a
  // multiple of four (LayerFlatten has 69, LayerDeConv 171), and it bounds what RowInit zeroes.
  uint32_t size;
  // Chooses between InPlaceYes and LayerDefaultInPlace in MakeDescs. The LayerBase row is tested
  // first there, so its value has no effect.
  bool in_place;
  // Null in the LayerBase row alone, and copied into the descriptor as it is, so code calling
  // through infer_shape has to allow for a null pointer.
  InferShapeFn infer;
  // Null where zeroed parameters are already the right start. Otherwise RowInit calls it after
  // zeroing, so a defaults function needs to write the nonzero fields only.
  DefaultsFn defaults;
};

template <class R>
R& Rec(void* record) {
  // The cast is unchecked. It is right only if the row that names the defaults function belongs to
  // a record laid out as R, because the void pointer carries no type to test.
  return *static_cast<R*>(record);
}

// Sets the same ones as WindowDefaults, but this record spells its fields differently, so the
// template cannot serve it. Fields not named here keep the zero from RowInit.
void ConvolutionDefaults(void* record) {
  auto& r = Rec<LayerConvolution>(record);
  r.i32Group = r.i32NumOutput = 1;
  r.i32KernelH = r.i32KernelW = r.i32StrideH = r.i32StrideW = r.i32DilationH = r.i32DilationW = 1;
  r.block_count = 1;
}
// The group, output count, kernel, strides and dilations of a sliding-window record: 1 each.
template <class R>
void WindowDefaults(R& r) {
  // R can be any record with these member names; LayerDeConv and LayerOp57 use it. Starting from 1
  // matters because a zero group, stride or dilation would be no usable divisor or step.
  r.group = r.num_output = 1;
  r.kernel_h = r.kernel_w = r.stride_h = r.stride_w = r.dilation_h = r.dilation_w = 1;
}
void DeConvDefaults(void* record) { WindowDefaults(Rec<LayerDeConv>(record)); }
// Only kernel and stride are set, which is why WindowDefaults is not used: it would also write
// group, output count and dilation.
void PoolingDefaults(void* record) {
  auto& r = Rec<LayerPooling>(record);
  r.kernel_h = r.kernel_w = r.stride_h = r.stride_w = 1;
}
void Op57Defaults(void* record) {
  auto& r = Rec<LayerOp57>(record);
  // The shared window fields come first, then the one field that belongs to this record alone.
  WindowDefaults(r);
  r.word_120 = 1;
}
// The multiplier starts neutral, since scaling by 1.0 changes nothing, while the factor starts at
// 2 and not at 1.
void UpSampleDefaults(void* record) {
  auto& r = Rec<LayerUpSample>(record);
  r.multiplier = 1.0f;
  r.factor = 2;
}
void Op56Defaults(void* record) {
  auto& r = Rec<LayerOp56>(record);
  r.factor_d = r.factor_w = r.factor_h = 1;
}
// Also named by the LayerShuffleChannelConcat row, which is written through the LayerConcat
// layout. Both records are 116 bytes, and axis and shift must stay at the same offsets in both.
void ConcatDefaults(void* record) {
  auto& r = Rec<LayerConcat>(record);
  r.axis = 1;
  r.shift = 22;
}
void ReshapeDefaults(void* record) {
  // All five extents become 1, so a record with only some of them filled in later still has a
  // nonzero product: setting c to 8 alone gives 1 * 8 * 1 * 1 * 1 = 8.
  auto& r = Rec<LayerReshape>(record);
  r.b = r.c = r.h = r.w = r.d = 1;
}
void PermuteDefaults(void* record) {
  auto& r = Rec<LayerPermute>(record);
  // The starting order is 0, 2, 3, 1 and not the identity, so a record whose order is left alone
  // still describes a real reordering. The count of 4 below matches the entries written here and
  // has to change with them.
  r.order[0] = 0;
  r.order[1] = 2;
  r.order[2] = 3;
  r.order[3] = 1;
  r.order_count = 4;
  r.word_88 = 1;
}
void Op61Defaults(void* record) {
  auto& r = Rec<LayerOp61>(record);
  // Both arrays are filled in all five entries, because the zeros from RowInit would otherwise
  // read as axis 0 with a step of 0.
  for (int i = 0; i < 5; ++i) {
    r.axes[i] = -1;
    r.step[i] = 1;
  }
}
// Shared by LayerDepth2Space and LayerOp29, both 76 bytes, so block has to keep one offset in the
// two records.
void BlockDefaults(void* record) { Rec<LayerBlockRearrange>(record).block = 1; }
// Shared by LayerOp86 (68 bytes) and LayerOp87 (72 bytes). Both are written through the 68-byte
// instantiation, which works as long as block lies at the same place in each.
void BlockFirstDefaults(void* record) { Rec<LayerBlockFirst<68>>(record).block = 1; }
void ChannelShuffleDefaults(void* record) { Rec<LayerChannelShuffle>(record).group = 1; }
void Op30Defaults(void* record) {
  // The loop variable is a reference; a plain copy would leave the array at zero.
  for (uint32_t& e : Rec<LayerOp30>(record).out) e = 1;
}
void Op32Defaults(void* record) {
  auto& r = Rec<LayerOp32>(record);
  r.word_32 = 2;
  for (uint32_t& e : r.out) e = 1;
}
void Op58Defaults(void* record) { Rec<LayerOp58>(record).channels_added = 1; }
void EltwiseDefaults(void* record) {
  auto& r = Rec<LayerEltwise>(record);
  // The operation is named outright, so the default does not depend on which operation has the
  // value zero.
  r.operation = eltwise_op::kSum;
  r.shift = 22;
}
void AxpyDefaults(void* record) { Rec<LayerAxpy>(record).shift = 22; }
void SoftmaxDefaults(void* record) {
  auto& r = Rec<LayerSoftmax>(record);
  r.axis = r.inner = r.outer = 1;
}
void NormalizeNNDefaults(void* record) {
  auto& r = Rec<LayerNormalizeNN>(record);
  r.order = 2.0f;
  r.mode = 1;
  // Small but far above the smallest normal float, so the constant does not round to zero when
  // stored.
  r.epsilon = 1e-12f;
}
void InnerProductDefaults(void* record) {
  auto& r = Rec<LayerInnerProduct>(record);
  r.out_n = r.word_48 = r.out_c = r.out_h = r.out_w = 1;
}
// Serves both LayerFixPoint and LayerUnfixPoint, which are 68 bytes each and must agree on where
// factor lies.
void FixPointDefaults(void* record) { Rec<LayerFixPoint>(record).factor = 1; }
void PriorBoxDefaults(void* record) {
  auto& r = Rec<LayerPriorBox>(record);
  r.offset = 0.5f;
  r.word_448 = 1;
}
void DetectionOutputDefaults(void* record) {
  // Only these six fields differ from zero at the start; the rest of the 116 bytes stays as
  // RowInit cleared it. Note that keep_top_k starts at -1 while top_k starts at 1.
  auto& r = Rec<LayerDetectionOutput>(record);
  r.word_36 = 1;
  r.nms_threshold = 0.3f;
  r.top_k = 1;
  r.word_56 = 1.0f;
  r.word_60 = 1;
  r.keep_top_k = -1;
}
template <uint32_t Offset, class T, T Value>
void WordDefault(void* record) {
  // A template value has no address, so it is first put into a local that memcpy can read from.
  const T value = Value;
  // Offset counts from the start of the record, header included, and Offset + sizeof(T) must not
  // pass the row's size. For LayerOp46 the write covers bytes 32 to 35 of 65. Copying bytes avoids
  // needing a struct type or an aligned address.
  std::memcpy(static_cast<uint8_t*>(record) + Offset, &value, sizeof(T));
}
// Each of these constants gives one instantiation a name for use in kRows. The arguments are byte
// offset, type and value, so this one stores the integer 2 at byte 32.
constexpr DefaultsFn Op46Defaults = &WordDefault<32, uint32_t, 2>;
constexpr DefaultsFn Op47Defaults = &WordDefault<36, uint32_t, 1>;
constexpr DefaultsFn Op62Defaults = &WordDefault<32, uint32_t, 5>;
constexpr DefaultsFn Op41Defaults = &WordDefault<64, uint32_t, 1>;
// The counterpart of WordDefault for a float: it stores 1.0f at byte 32 of a 72-byte record.
void Op72Defaults(void* record) {
  const float one = 1.0f;
  std::memcpy(static_cast<uint8_t*>(record) + 32, &one, sizeof(one));
}
void IoDefaults(void* record) {
  // LayerOutput and LayerInput both carry a LayerUserIo block at byte 32, so one function serves
  // both. The block has to fit the smaller record, LayerOutput, which leaves 88 - 32 = 56 bytes
  // for it.
  LayerUserIo& io = *reinterpret_cast<LayerUserIo*>(static_cast<uint8_t*>(record) + 32);
  io.data_type = dtype::kFloat32;
  // Extents of 1 give an unset shape one element and not none, since the product of the five is 1.
  for (int i = 0; i < 5; ++i) io.align[i] = io.dims[i] = 1;
}

// Neither raw_id nor op_type can serve as an index here. Raw ids are not sorted (0x8 comes before
// 0x7, 0xc0 before 0xb5), so a binary search on them would fail. Op types skip 22 and use 0 twice:
// op type 21 is at index 22, while op type 23 is at index 23. The trailing name on each row is
// only a comment, so size, shape rule and defaults must be matched to the record by hand.
constexpr LayerRow kRows[] = {
    {0x1, 0, 32, false, nullptr, nullptr},                                    // LayerBase
    {0x8, 0, 88, false, LayerOutput_InferShape, IoDefaults},                  // LayerOutput
    {0x7, 1, 104, false, LayerInput_InferShape, IoDefaults},                  // LayerInput
    {0x2, 2, 172, false, LayerConvolution_InferShape, ConvolutionDefaults},   // LayerConvolution
    {0x4, 3, 120, false, LayerPooling_InferShape, PoolingDefaults},           // LayerPooling
    {0x5, 4, 76, true, LayerCopy5_InferShape, nullptr},                       // LayerReLU
    {0x3, 5, 96, false, LayerInnerProduct_InferShape, InnerProductDefaults},  // LayerInnerProduct
    {0x6, 6, 592, false, LayerSoftmax_InferShape, SoftmaxDefaults},           // LayerSoftmax
    {0x1d, 7, 124, false, LayerPermute_InferShape, PermuteDefaults},          // LayerPermute
    {0x1e, 8, 69, true, LayerFlatten_InferShape, nullptr},                    // LayerFlatten
    {0x1f, 9, 116, false, LayerConcat_InferShape, ConcatDefaults},            // LayerConcat
    {0x25, 10, 84, true, LayerReshape_InferShape, ReshapeDefaults},           // LayerReshape
    {0x26, 11, 320, false, LayerCopy5_InferShape, nullptr},                   // LayerSigmoid
    {0x22, 12, 68, false, LayerNothing_InferShape, nullptr},                  // LayerOp12
    {0x29, 13, 64, false, LayerCopy5_InferShape, nullptr},                    // LayerDequantize
    {0x2b, 14, 68, true, LayerCopy4_InferShape, nullptr},                     // LayerIdentityCopy
    {0x2e, 15, 116, false, LayerEltwise_InferShape, EltwiseDefaults},         // LayerEltwise
    {0x31, 16, 72, true, LayerCopy4_InferShape, nullptr},                     // LayerPReLU
    {0x34, 17, 160, false, LayerSlice_InferShape, nullptr},                   // LayerSlice
    {0x3a, 18, 76, false, LayerCopy4_InferShape, ChannelShuffleDefaults},     // LayerChannelShuffle
    {0x37, 19, 72, false, LayerUpSample_InferShape, UpSampleDefaults},        // LayerUpSample
    {0x3f, 20, 488, false, LayerPriorBox_InferShape, PriorBoxDefaults},       // LayerPriorBox
    {0x3d, 21, 171, false, LayerDeConv_InferShape, DeConvDefaults},           // LayerDeConv
    {0x75, 23, 81, false, LayerResizeBilinear_InferShape, nullptr},           // LayerResizeBilinear
    {0x79, 24, 68, true, LayerCopy4_InferShape, nullptr},                     // LayerOp24
    {0x7a, 25, 80, true, LayerCopy5_InferShape, nullptr},                     // LayerScale
    {0x88, 26, 104, false, LayerOp26_InferShape, nullptr},                    // LayerOp26
    {0x8b, 27, 112, false, LayerTranspose_InferShape, nullptr},               // LayerTranspose
    {0x8d, 28, 76, false, LayerDepth2Space_InferShape, BlockDefaults},        // LayerDepth2Space
    {0xc0, 29, 76, false, LayerOp29_InferShape, BlockDefaults},               // LayerOp29
    {0xb5, 30, 80, true, LayerOp30_InferShape, Op30Defaults},                 // LayerOp30
    {0xb7, 31, 64, false, LayerCopy4_InferShape, nullptr},                    // LayerOp31
    {0xb9, 32, 100, false, LayerOp32_InferShape, Op32Defaults},               // LayerOp32
    {0xc3, 33, 88, false, LayerResizeNearestNeighbor_InferShape,
     nullptr},                                                  // LayerResizeNearestNeighbor
    {0xcc, 34, 76, true, LayerCopy5_InferShape, nullptr},       // LayerReLU6
    {0xce, 35, 76, false, LayerCopy4_InferShape, nullptr},      // LayerInstanceNorm
    {0xe8, 36, 92, false, LayerReduction_InferShape, nullptr},  // LayerReduction
    {0xed, 37, 100, false, LayerCopy4_InferShape, nullptr},     // LayerNormalize
    {0xef, 38, 72, false, LayerImage_InferShape, nullptr},      // LayerNV21ToRGB
    {0xf0, 39, 80, false, LayerCopy5_InferShape, nullptr},      // LayerOp39
    {0xf2, 40, 116, false, LayerShuffleChannelConcat_InferShape,
     ConcatDefaults},                                             // LayerShuffleChannelConcat
    {0xfa, 41, 100, false, LayerCopy4_InferShape, Op41Defaults},  // LayerOp41
    {0x10f, 42, 72, false, LayerImage_InferShape, nullptr},       // LayerRGBToNV21
    {0x126, 43, 320, false, LayerCopy4_InferShape, nullptr},      // LayerTanH
    {0x129, 44, 64, false, LayerClamp_InferShape, nullptr},       // LayerClamp
    {0x12b, 45, 88, false, LayerUnpooling_InferShape, nullptr},   // LayerUnpooling
    {0x130, 46, 65, false, LayerCopy5_InferShape, Op46Defaults},  // LayerOp46
    {0x132, 47, 80, false, LayerCopy5_InferShape, Op47Defaults},  // LayerOp47
    {0x134, 48, 84, false, LayerTile_InferShape, nullptr},        // LayerTile
    {0x139, 49, 64, false, LayerCopy4_InferShape, nullptr},       // LayerOp49
    {0x144, 50, 80, false, LayerAxpy_InferShape, AxpyDefaults},   // LayerAxpy
    {0x155, 51, 116, false, LayerDetectionOutput_InferShape,
     DetectionOutputDefaults},                                             // LayerDetectionOutput
    {0x157, 52, 76, false, LayerCopy4_InferShape, nullptr},                // LayerHardSwish
    {0x17c, 53, 72, false, LayerCopy4_InferShape, nullptr},                // LayerOp53
    {0x187, 54, 88, false, LayerOp54_InferShape, nullptr},                 // LayerOp54
    {0x19b, 55, 76, false, LayerCopy4_InferShape, nullptr},                // LayerMaxSelectNorm
    {0x1b8, 56, 76, false, LayerOp56_InferShape, Op56Defaults},            // LayerOp56
    {0x1ba, 57, 192, false, LayerOp57_InferShape, Op57Defaults},           // LayerOp57
    {0x1bc, 58, 76, false, LayerOp58_InferShape, Op58Defaults},            // LayerOp58
    {0x1cc, 59, 64, false, LayerCopyFirstOf2_InferShape, nullptr},         // LayerEqualSelect
    {0x1cf, 60, 68, false, LayerCopy5_InferShape, nullptr},                // LayerMaxSelect
    {0x1d2, 61, 144, false, LayerOp61_InferShape, Op61Defaults},           // LayerOp61
    {0x244, 62, 84, false, LayerCopy5_InferShape, Op62Defaults},           // LayerOp62
    {0x248, 63, 76, false, LayerCopy5_InferShape, NormalizeNNDefaults},    // LayerNormalizeNN
    {0x251, 64, 84, false, LayerNothing_InferShape, nullptr},              // LayerOp64
    {0x252, 65, 144, false, LayerOp65_InferShape, nullptr},                // LayerOp65
    {0x263, 66, 68, false, LayerFixPoint_InferShape, FixPointDefaults},    // LayerFixPoint
    {0x265, 67, 68, false, LayerUnfixPoint_InferShape, FixPointDefaults},  // LayerUnfixPoint
    {0x26a, 68, 104, false, LayerOp68_InferShape, nullptr},                // LayerOp68
    {0x271, 69, 80, false, LayerImage_InferShape, nullptr},                // LayerCrop
    {0x27c, 70, 68, false, LayerCopy5_InferShape, nullptr},                // LayerOp70
    {0x286, 71, 68, false, LayerImage_InferShape, nullptr},                // LayerYV12ToRGB
    {0x289, 72, 72, false, LayerCopy5_InferShape, Op72Defaults},           // LayerOp72
    {0x28b, 73, 96, false, LayerImage_InferShape, nullptr},            // LayerCrop_YV12ToRGB_Resize
    {0x28e, 74, 92, false, LayerImage_InferShape, nullptr},            // LayerCrop_Resize
    {0x290, 75, 68, false, LayerImage_InferShape, nullptr},            // LayerRGBToYV12
    {0x292, 76, 68, false, LayerImage_InferShape, nullptr},            // LayerI420ToRGB
    {0x294, 77, 68, false, LayerImage_InferShape, nullptr},            // LayerRGBToI420
    {0x296, 78, 68, false, LayerImage_InferShape, nullptr},            // LayerYUV422PToRGB
    {0x298, 79, 68, false, LayerImage_InferShape, nullptr},            // LayerRGBToYUV422P
    {0x29a, 80, 68, false, LayerImage_InferShape, nullptr},            // LayerYUYVToRGB
    {0x29c, 81, 68, false, LayerImage_InferShape, nullptr},            // LayerRGBToYUYV
    {0x29f, 82, 76, false, LayerOp82_InferShape, nullptr},             // LayerOp82
    {0x2a7, 83, 96, false, LayerImage_InferShape, nullptr},            // LayerCrop_I420ToRGB_Resize
    {0x2b2, 84, 100, false, LayerOp84_InferShape, nullptr},            // LayerOp84
    {0x2b3, 85, 116, false, LayerImage_InferShape, nullptr},           // LayerCrop_Rotate_Resize
    {0x2b6, 86, 68, false, LayerOp86_InferShape, BlockFirstDefaults},  // LayerOp86
    {0x2b8, 87, 72, false, LayerOp87_InferShape, BlockFirstDefaults},  // LayerOp87
    {0x2c1, 88, 120, false, LayerImage_InferShape, nullptr},  // LayerCrop_YV12ToRGB_Rotate_Resize
    {0x2c3, 89, 96, false, LayerImage_InferShape, nullptr},   // LayerCrop_NV21ToRGB_Resize
    {0x2c5, 90, 120, false, LayerImage_InferShape, nullptr},  // LayerCrop_NV21ToRGB_Rotate_Resize
    {0x2c7, 91, 96, false, LayerImage_InferShape, nullptr},   // LayerCrop_YUV422PToRGB_Resize
    {0x2c9, 92, 120, false, LayerImage_InferShape,
     nullptr},                                               // LayerCrop_YUV422PToRGB_Rotate_Resize
    {0x2cb, 93, 96, false, LayerImage_InferShape, nullptr},  // LayerCrop_YUYVToRGB_Resize
    {0x2cd, 94, 120, false, LayerImage_InferShape, nullptr},  // LayerCrop_YUYVToRGB_Rotate_Resize
    {0x2cf, 95, 68, false, LayerImage_InferShape, nullptr},   // LayerOp95
    {0x2d0, 96, 64, false, LayerImage_InferShape, nullptr},   // LayerOp96
    {0x2d1, 97, 64, false, LayerImage_InferShape, nullptr},   // LayerOp97
    {0x2d2, 98, 120, false, LayerImage_InferShape, nullptr},  // LayerCrop_RGBToGray_Rotate_Resize
    {0x2d4, 99, 116, false, LayerImage_InferShape,
     nullptr},  // LayerCrop_YPlaneToGray_Rotate_Resize
    {0x2d6, 100, 116, false, LayerImage_InferShape, nullptr},  // LayerCrop_YUYVToGray_Rotate_Resize
    {0x2d8, 101, 120, false, LayerImage_InferShape, nullptr},  // LayerCrop_I420ToRGB_Rotate_Resize
    {0x2da, 102, 64, false, LayerMatMul_InferShape, nullptr},  // LayerMatMul
    {0x31d, 103, 76, false, LayerOp103_InferShape, nullptr},   // LayerOp103
    {0x341, 104, 68, false, LayerArgMax_InferShape, nullptr},  // LayerArgMax
    {0x347, 105, 80, false, LayerCopyFirstOf3_InferShape, nullptr},  // LayerOp105
    {0x349, 106, 64, false, LayerCopy5_InferShape, nullptr},         // LayerOp106
    {0x35b, 107, 76, false, LayerOp107_InferShape, nullptr},         // LayerOp107
    {0x35d, 108, 68, false, LayerArgMax_InferShape, nullptr},        // LayerOp108
    {0x36a, 109, 68, true, LayerCopy5_InferShape, nullptr},          // LayerOp109
    {0x370, 110, 64, false, LayerCopyFirstOf2_InferShape, nullptr},  // LayerOp110
    {0x371, 111, 72, false, LayerOp111_InferShape, nullptr},         // LayerOp111
    {0x373, 112, 72, false, LayerOp112_InferShape, nullptr},         // LayerOp112
    {0x37c, 113, 92, false, LayerOp113_InferShape, nullptr},         // LayerOp113
    {0x385, 114, 68, false, LayerOp114_InferShape, nullptr},         // LayerOp114
    {0x38a, 115, 84, false, LayerCopy5_InferShape, nullptr},         // LayerOp115
    {0x3ce, 116, 72, false, LayerCopy5_InferShape, nullptr},         // LayerHardSigmoid
    {0x3d2, 117, 64, false, LayerImage_InferShape, nullptr},         // LayerOp117
    {0x3d4, 118, 80, false, LayerImage_InferShape, nullptr},         // LayerOp118
    {0x3d8, 119, 92, false, LayerImage_InferShape, nullptr},         // LayerCrop_NV21ToI444_Resize
    {0x3db, 120, 64, false, LayerImage_InferShape, nullptr},         // LayerOp120
    {0x3dc, 121, 92, false, LayerImage_InferShape, nullptr},         // LayerCrop_UYVYToI444_Resize
    {0x3e1, 122, 64, false, LayerImage_InferShape, nullptr},         // LayerOp122
    {0x3e2, 123, 116, false, LayerImage_InferShape, nullptr},        // LayerOp123
    {0x3e8, 124, 68, false, LayerImage_InferShape, nullptr},         // LayerOp124
    {0x3e9, 125, 96, false, LayerImage_InferShape, nullptr},         // LayerOp125
    {0x3ea, 126, 120, false, LayerImage_InferShape, nullptr},        // LayerOp126
};
constexpr size_t kRowCount = std::size(kRows);
// Stops the build when a row is added or dropped without changing this number. It does not notice
// a duplicated id or a wrong size.
static_assert(kRowCount == 127);

// A function and not a flag, because supports_in_place in the descriptor is a function pointer.
uint32_t InPlaceYes() { return 1; }
// The default of the types that cannot run in place.
uint32_t LayerDefaultInPlace() { return 0; }

// An init pointer receives only the net and the record, with no hint of the type. Making the row
// index a template argument gives each row its own function, which finds its row without a lookup.
template <size_t I>
Status RowInit(NetArena* net, void* record) {
  const LayerRow& row = kRows[I];
  // Runs first because it fills the header. The status is kept and returned at the end, and the
  // steps below run whatever it is.
  const Status status = LayerBase_Init(net, record);
  // Clearing starts after the NetLayer header, so what the base init wrote there survives. The
  // subtraction is unsigned: a row size below sizeof(NetLayer) would wrap to a huge length. The
  // smallest row is LayerBase with 32.
  std::memset(static_cast<uint8_t*>(record) + sizeof(NetLayer), 0, row.size - sizeof(NetLayer));
  // Has to follow the clearing, which would otherwise wipe the defaults.
  if (row.defaults != nullptr) row.defaults(record);
  // Written last, so the row's own id replaces any type word that the base init left in the
  // header.
  static_cast<NetLayer*>(record)->type_word = RawTypeWord(row.raw_id);
  return status;
}

template <size_t... I>
constexpr std::array<LayerDesc, kRowCount> MakeDescs(std::index_sequence<I...>) {
  return {
      LayerDesc{.object_size = kRows[I].size,
                .init = &RowInit<I>,
                .destroy = &LayerBase_Destroy,
                .op_type = kRows[I].op_type,
                .supports_in_place = kRows[I].raw_id == layer_id::kBase
                                         ? nullptr
                                         : (kRows[I].in_place ? &InPlaceYes : &LayerDefaultInPlace),
                .infer_shape = kRows[I].infer}...};
}

// Must stay a namespace-level object defined ahead of kTypeRows, which stores the addresses of its
// elements.
constexpr std::array<LayerDesc, kRowCount> kDescs =
    MakeDescs(std::make_index_sequence<kRowCount>());

template <size_t... I>
constexpr std::array<LayerTypeRow, kRowCount> MakeTypeRows(std::index_sequence<I...>) {
  // Uses the same index for the id and the descriptor, which keeps each pair from one row.
  return {LayerTypeRow{kRows[I].raw_id, &kDescs[I]}...};
}

// Built at compile time, so it is ready even for code that runs while other static objects are
// being initialized.
constexpr std::array<LayerTypeRow, kRowCount> kTypeRows =
    MakeTypeRows(std::make_index_sequence<kRowCount>());

}  // namespace

// The span views a constant array that lives as long as the program, so callers may keep it and
// have nothing to free. The rows come in kRows order, not sorted by id.
std::span<const LayerTypeRow> LayerTypeRows() { return kTypeRows; }

}  // namespace orvnn
