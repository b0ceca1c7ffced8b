// The stored parameter records of the layer types: a NetLayer head, then the type's fields
// at fixed offsets. Each record has exactly its type's object size. Types whose fields no
// shape rule reads are a LayerRecord of their size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvnn/core/layer_desc.h"

namespace orvnn {

template <uint32_t Size>
struct LayerRecord {
  NetLayer head;
  uint8_t params[Size - sizeof(NetLayer)];
};

// The caller's buffer of an input or output layer, as the I/O operators read it.
struct LayerUserIo {
  void* buffer;  // run time
  uint32_t data_type;
  uint32_t layout;
  uint32_t align[5];  // a0..a4
  uint32_t dims[5];   // B, C, H, W, D
};

struct LayerInput {
  NetLayer head;
  LayerUserIo user;
  uint8_t reserved_88[8];
  float input_scale;  // quantisation the model expects of 8-bit input
  uint32_t input_zero_point;
};
static_assert(offsetof(LayerInput, user) == 32);
static_assert(offsetof(LayerInput, user.data_type) == 40);
static_assert(offsetof(LayerInput, user.layout) == 44);
static_assert(offsetof(LayerInput, user.align) == 48);
static_assert(offsetof(LayerInput, user.dims) == 68);
static_assert(offsetof(LayerInput, input_scale) == 96);
static_assert(sizeof(LayerInput) == 104);

struct LayerOutput {
  NetLayer head;
  LayerUserIo user;
};
static_assert(sizeof(LayerOutput) == 88);

namespace pad_mode {
inline constexpr uint32_t kExplicit = 0;
inline constexpr uint32_t kSame = 1;
inline constexpr uint32_t kValid = 2;
inline constexpr uint32_t kExplicit3 = 3;
}  // namespace pad_mode

struct Paddings {
  uint32_t top, left, bottom, right;
};

struct LayerConvolution {
  NetLayer head;
  uint32_t source_convention;  // 1 computed paddings, 2 explicit; the shape rule ignores it
  uint32_t i32PadMode;
  float fPadValue;      // constant padding of float data; its low byte for 8-bit data
  uint32_t i32PadType;  // border mode of the general convolution
  uint32_t i32Group;
  uint32_t i32NumOutput;
  uint32_t i32KernelH, i32KernelW;
  uint32_t i32StrideH, i32StrideW;
  uint32_t i32DilationH, i32DilationW;
  // Written by the shape rule in modes 1 and 2.
  uint32_t i32PadTop, i32PadLeft, i32PadBottom, i32PadRight;
  uint32_t i32BiasTerm;
  uint32_t block_count;  // output block count of the general 8-bit path
  uint8_t reserved_104[12];
  int32_t i32QuantMul;  // 8-bit requantisation multiplier
  uint8_t reserved_120[3];
  uint8_t u8QuantShift;
  uint8_t reserved_124[12];
  uint32_t i32ActType;          // fused_act
  uint32_t i32PerChannelQuant;  // 8-bit: per-channel multipliers, shifts and zero points
  uint8_t reserved_144[28];
};
static_assert(offsetof(LayerConvolution, i32PadMode) == 36);
static_assert(offsetof(LayerConvolution, fPadValue) == 40);
static_assert(offsetof(LayerConvolution, i32PadType) == 44);
static_assert(offsetof(LayerConvolution, i32Group) == 48);
static_assert(offsetof(LayerConvolution, i32NumOutput) == 52);
static_assert(offsetof(LayerConvolution, i32KernelH) == 56);
static_assert(offsetof(LayerConvolution, i32StrideH) == 64);
static_assert(offsetof(LayerConvolution, i32DilationH) == 72);
static_assert(offsetof(LayerConvolution, i32PadTop) == 80);
static_assert(offsetof(LayerConvolution, i32PadLeft) == 84);
static_assert(offsetof(LayerConvolution, i32PadBottom) == 88);
static_assert(offsetof(LayerConvolution, i32PadRight) == 92);
static_assert(offsetof(LayerConvolution, i32BiasTerm) == 96);
static_assert(offsetof(LayerConvolution, block_count) == 100);
static_assert(offsetof(LayerConvolution, i32QuantMul) == 116);
static_assert(offsetof(LayerConvolution, u8QuantShift) == 123);
static_assert(offsetof(LayerConvolution, i32ActType) == 136);
static_assert(offsetof(LayerConvolution, i32PerChannelQuant) == 140);
static_assert(sizeof(LayerConvolution) == 172);

inline Paddings PadsOf(const LayerConvolution& p) {
  return {p.i32PadTop, p.i32PadLeft, p.i32PadBottom, p.i32PadRight};
}
inline void SetPads(LayerConvolution& p, const Paddings& pad) {
  p.i32PadTop = pad.top;
  p.i32PadLeft = pad.left;
  p.i32PadBottom = pad.bottom;
  p.i32PadRight = pad.right;
}

#pragma pack(push, 1)
struct LayerDeConv {
  NetLayer head;
  uint32_t source_convention;
  uint32_t pad_mode;  // 3 is explicit like 0
  float pad_value;
  uint32_t pad_type;
  uint32_t group;
  uint32_t num_output;
  uint32_t kernel_h, kernel_w;
  uint32_t stride_h, stride_w;
  uint32_t dilation_h, dilation_w;
  Paddings pad;
  uint32_t bias_term;
  uint32_t word_100;
  uint8_t reserved_104[8];
  int32_t quant_mul;  // handed to the 8-bit kernels
  uint8_t reserved_116[3];
  int32_t quant_shift;  // unaligned
  uint8_t reserved_123[12];
  uint32_t act_type;  // unaligned
  uint8_t extra_rows_1, extra_cols_1, extra_rows_2, extra_cols_2;
  uint8_t reserved_143[28];
};
#pragma pack(pop)
static_assert(offsetof(LayerDeConv, bias_term) == 96);
static_assert(offsetof(LayerDeConv, quant_mul) == 112);
static_assert(offsetof(LayerDeConv, quant_shift) == 119);
static_assert(offsetof(LayerDeConv, act_type) == 135);
static_assert(offsetof(LayerDeConv, extra_rows_1) == 139);
static_assert(offsetof(LayerDeConv, extra_cols_2) == 142);
static_assert(sizeof(LayerDeConv) == 171);

namespace pool_convention {
inline constexpr uint32_t kCeilLastWindow = 0;
inline constexpr uint32_t kPadModeDriven = 1;
}  // namespace pool_convention

struct LayerPooling {
  NetLayer head;
  uint32_t convention;
  uint32_t pad_mode;   // under convention 1
  uint32_t pad_value;  // low byte: padded cells of 8-bit average pooling
  uint32_t reserved_44;
  uint32_t kernel_h, kernel_w;
  uint32_t stride_h, stride_w;
  Paddings pad;
  uint32_t global;
  uint32_t method;  // 0 maximum, 1 average
  uint32_t ceil;
  uint32_t exclude_pad;
  uint8_t reserved_96[24];
};
static_assert(offsetof(LayerPooling, kernel_h) == 48);
static_assert(offsetof(LayerPooling, pad) == 64);
static_assert(offsetof(LayerPooling, global) == 80);
static_assert(offsetof(LayerPooling, exclude_pad) == 92);
static_assert(sizeof(LayerPooling) == 120);

// Convolution over five-dimensional tensors (logical axes N, C, D, H, W).
struct LayerOp57 {
  NetLayer head;
  uint32_t word_32;
  uint32_t pad_mode;
  uint32_t pad_value;  // float path: the bits of an f32; 8-bit path: its lowest byte
  uint32_t pad_type;   // 0 constant, 1 replicate, 2 reflect, 3 symmetric
  uint32_t group;
  uint32_t num_output;
  uint32_t kernel_d, kernel_h, kernel_w;
  uint32_t stride_d, stride_h, stride_w;
  uint32_t dilation_d, dilation_h, dilation_w;
  uint32_t pad_before_h, pad_before_w, pad_before_d;
  uint32_t pad_after_h, pad_after_w, pad_after_d;
  uint32_t bias_term;
  uint32_t word_120;
  uint8_t reserved_124[12];
  int32_t quant_mul;  // 8-bit path
  uint8_t reserved_140[3];
  uint8_t quant_shift;  // 8-bit path
  uint8_t reserved_144[12];
  uint32_t act_type;  // float path: 1 rectifier, 2 clip to [0, 6], 3 slopes per channel
  uint8_t reserved_160[32];
};
static_assert(offsetof(LayerOp57, group) == 48);
static_assert(offsetof(LayerOp57, kernel_d) == 56);
static_assert(offsetof(LayerOp57, stride_d) == 68);
static_assert(offsetof(LayerOp57, dilation_d) == 80);
static_assert(offsetof(LayerOp57, pad_before_h) == 92);
static_assert(offsetof(LayerOp57, pad_after_h) == 104);
static_assert(offsetof(LayerOp57, bias_term) == 116);
static_assert(offsetof(LayerOp57, quant_mul) == 136 && offsetof(LayerOp57, quant_shift) == 143);
static_assert(offsetof(LayerOp57, act_type) == 156);
static_assert(sizeof(LayerOp57) == 192);

// Pooling over five-dimensional tensors.
struct LayerOp65 {
  NetLayer head;
  uint32_t convention;
  uint32_t pad_mode;
  float pad_value;
  uint32_t reserved_44;
  uint32_t kernel_d, kernel_h, kernel_w;
  uint32_t stride_d, stride_h, stride_w;
  uint32_t pad_before_d, pad_before_h, pad_before_w;
  uint32_t pad_after_h, pad_after_w, pad_after_d;
  uint32_t global;
  uint32_t method;
  uint32_t ceil;
  uint8_t reserved_108[36];
};
static_assert(offsetof(LayerOp65, kernel_d) == 48);
static_assert(offsetof(LayerOp65, pad_before_d) == 72);
static_assert(offsetof(LayerOp65, pad_after_h) == 84);
static_assert(offsetof(LayerOp65, global) == 96);
static_assert(offsetof(LayerOp65, ceil) == 104);
static_assert(sizeof(LayerOp65) == 144);

struct LayerUnpooling {
  NetLayer head;
  uint32_t factor_h, factor_w;
  uint32_t rows_removed, cols_removed;
  uint32_t out_h, out_w;
  uint8_t reserved_56[32];
};
static_assert(sizeof(LayerUnpooling) == 88);

struct LayerUpSample {
  NetLayer head;
  float multiplier;  // applied to float output values
  uint32_t factor;
  uint8_t reserved_40[32];
};
static_assert(sizeof(LayerUpSample) == 72);

struct LayerOp56 {
  NetLayer head;
  uint32_t factor_d, factor_w, factor_h;
  uint8_t reserved_44[32];
};
static_assert(sizeof(LayerOp56) == 76);

#pragma pack(push, 1)
struct LayerResizeBilinear {
  NetLayer head;
  uint32_t align_corners;
  uint32_t half_pixel;
  uint32_t out_h, out_w;
  uint8_t fraction_bits;  // fixed-point weights of the 8-bit path
  float ratio_h;          // input / output, unaligned
  float ratio_w;
  uint8_t reserved_57[23];
  uint8_t byte_80;
};
#pragma pack(pop)
static_assert(offsetof(LayerResizeBilinear, fraction_bits) == 48);
static_assert(offsetof(LayerResizeBilinear, ratio_h) == 49);
static_assert(offsetof(LayerResizeBilinear, ratio_w) == 53);
static_assert(offsetof(LayerResizeBilinear, byte_80) == 80);
static_assert(sizeof(LayerResizeBilinear) == 81);

struct LayerResizeNearestNeighbor {
  NetLayer head;
  uint32_t ratio_mode;  // 1 align corners, 0 plain ratio
  uint32_t reserved_36;
  uint32_t out_h, out_w;
  float ratio_h, ratio_w;  // written by the shape rule in modes 0 and 1
  float requested_ratio_h, requested_ratio_w;
  uint8_t reserved_64[24];
};
static_assert(offsetof(LayerResizeNearestNeighbor, ratio_h) == 48);
static_assert(offsetof(LayerResizeNearestNeighbor, requested_ratio_h) == 56);
static_assert(sizeof(LayerResizeNearestNeighbor) == 88);

// LayerConcat and LayerShuffleChannelConcat.
struct LayerConcat {
  NetLayer head;
  uint32_t axis;
  int32_t multipliers[10];  // 8-bit requantisation, per input
  uint32_t shift;
  uint32_t act_type;
  uint32_t with_constant;  // 1: the first owned tensor follows the inputs
  uint8_t reserved_88[28];
};
static_assert(offsetof(LayerConcat, shift) == 76);
static_assert(offsetof(LayerConcat, with_constant) == 84);
static_assert(sizeof(LayerConcat) == 116);

inline constexpr uint32_t kInferredExtent = 0xFFFFFFFFu;

struct LayerReshape {
  NetLayer head;
  uint32_t b, c, h, w;  // 0 keeps the input's extent, kInferredExtent infers it
  uint32_t order;       // 4 channel-last; 18 or 19 five-dimensional output
  uint32_t d;
  uint8_t reserved_56[28];
};
static_assert(offsetof(LayerReshape, order) == 48);
static_assert(offsetof(LayerReshape, d) == 52);
static_assert(sizeof(LayerReshape) == 84);

struct LayerPermute {
  NetLayer head;
  uint32_t order[4];
  uint32_t in_strides[4];   // written by the shape rule
  uint32_t out_strides[4];  // written by the shape rule
  uint32_t out_count;       // written by the shape rule
  uint32_t order_count;
  uint32_t word_88;
  uint8_t reserved_92[32];
};
static_assert(offsetof(LayerPermute, in_strides) == 48);
static_assert(offsetof(LayerPermute, out_count) == 80);
static_assert(offsetof(LayerPermute, order_count) == 84);
static_assert(sizeof(LayerPermute) == 124);

struct LayerTranspose {
  NetLayer head;
  uint32_t word_32;
  uint32_t reserved_36;
  uint32_t perm[5];
  uint32_t reserved_60;
  uint32_t block[4];  // extents the five-dimensional CPU path reads
  uint8_t reserved_80[32];
};
static_assert(offsetof(LayerTranspose, perm) == 40);
static_assert(offsetof(LayerTranspose, block) == 64);
static_assert(sizeof(LayerTranspose) == 112);

inline constexpr uint32_t kMaxSlices = 10;

struct LayerSlice {
  NetLayer head;
  uint32_t axis;  // an index into the stored dims
  uint32_t points[kMaxSlices];
  uint32_t sizes[kMaxSlices];  // written by the shape rule
  uint32_t outer;              // written by the shape rule
  uint32_t inner;              // written by the shape rule
  uint32_t count;
  uint8_t reserved_128[32];
};
static_assert(offsetof(LayerSlice, sizes) == 76);
static_assert(offsetof(LayerSlice, outer) == 116);
static_assert(offsetof(LayerSlice, count) == 124);
static_assert(sizeof(LayerSlice) == 160);

// Strided slice.
struct LayerOp61 {
  NetLayer head;
  int32_t axes[5];  // -1 = unused slot
  int32_t begin[5];
  int32_t end[5];
  int32_t step[5];
  uint8_t reserved_112[32];
};
static_assert(offsetof(LayerOp61, begin) == 52);
static_assert(offsetof(LayerOp61, step) == 92);
static_assert(sizeof(LayerOp61) == 144);

struct LayerTile {
  NetLayer head;
  uint32_t out_b, out_c, out_h, out_w;
  uint32_t reserved_48;
  uint32_t repeat_b, repeat_c, repeat_h, repeat_w;
  uint32_t repeat_d;
  uint32_t out_d;
  uint8_t reserved_76[8];
};
static_assert(offsetof(LayerTile, repeat_b) == 52);
static_assert(offsetof(LayerTile, out_d) == 72);
static_assert(sizeof(LayerTile) == 84);

// LayerDepth2Space and LayerOp29.
struct LayerBlockRearrange {
  NetLayer head;
  uint32_t reserved_32;
  uint32_t block;
  uint32_t word_40;  // Depth2Space: at most 1; Op29: 0
  uint32_t mode;     // 0 depth-column-row, 1 column-row-depth
  uint8_t reserved_48[28];
};
static_assert(offsetof(LayerBlockRearrange, block) == 36);
static_assert(sizeof(LayerBlockRearrange) == 76);

// LayerOp86 (68 bytes) and LayerOp87 (72 bytes): the block size first.
template <uint32_t Size>
struct LayerBlockFirst {
  NetLayer head;
  uint32_t block;
  uint8_t reserved_36[Size - 36];
};

struct LayerChannelShuffle {
  NetLayer head;
  uint32_t group;
  uint8_t reserved_36[40];
};
static_assert(sizeof(LayerChannelShuffle) == 76);

// Padding of five-dimensional tensors.
struct LayerOp26 {
  NetLayer head;
  uint32_t reserved_32;
  uint32_t b_before, b_after, h_before, h_after, w_before, w_after, c_before, c_after;
  uint32_t reserved_68;
  uint32_t d_before, d_after;
  uint8_t reserved_80[24];
};
static_assert(offsetof(LayerOp26, d_before) == 72);
static_assert(sizeof(LayerOp26) == 104);

// Padding of four-dimensional tensors.
struct LayerOp68 {
  NetLayer head;
  uint32_t reserved_32[2];
  uint32_t b_before, b_after, c_before, c_after, h_before, h_after, w_before, w_after;
  uint8_t reserved_72[32];
};
static_assert(offsetof(LayerOp68, b_before) == 40);
static_assert(sizeof(LayerOp68) == 104);

// Extents given as parameters: LayerOp30 at 32, LayerOp32 at 52.
struct LayerOp30 {
  NetLayer head;
  uint32_t out[4];  // B, C, H, W
  uint8_t reserved_48[32];
};
static_assert(sizeof(LayerOp30) == 80);

struct LayerOp32 {
  NetLayer head;
  uint32_t word_32;
  uint32_t reserved_36[4];
  uint32_t out[4];
  uint8_t reserved_68[32];
};
static_assert(offsetof(LayerOp32, out) == 52);
static_assert(sizeof(LayerOp32) == 100);

struct LayerOp82 {
  NetLayer head;
  uint32_t reserved_32;
  uint32_t out_w;
  uint8_t reserved_40[36];
};
static_assert(sizeof(LayerOp82) == 76);

struct LayerOp84 {
  NetLayer head;
  uint32_t reserved_32[7];
  uint32_t out_h, out_w;
  uint8_t reserved_68[32];
};
static_assert(offsetof(LayerOp84, out_h) == 60);
static_assert(sizeof(LayerOp84) == 100);

struct LayerOp58 {
  NetLayer head;
  uint32_t reserved_32;
  uint32_t channels_added;
  uint32_t must_be_one;
  uint8_t reserved_44[32];
};
static_assert(sizeof(LayerOp58) == 76);

// LayerOp111 (rotate code) and LayerOp112 (extent) share one layout.
struct LayerAxisValue {
  NetLayer head;
  uint32_t axis;
  uint32_t value;
  uint8_t reserved_40[32];
};
static_assert(sizeof(LayerAxisValue) == 72);

struct LayerOp113 {
  NetLayer head;
  uint32_t reserved_32[2];
  uint32_t out_c;
  uint8_t reserved_44[48];
};
static_assert(sizeof(LayerOp113) == 92);

struct LayerOp114 {
  NetLayer head;
  uint32_t axis;
  uint8_t reserved_36[32];
};
static_assert(sizeof(LayerOp114) == 68);

struct LayerPReLU {
  NetLayer head;
  int32_t positive_mul;  // 8-bit path
  uint32_t shift;
  uint8_t reserved_40[32];
};
static_assert(sizeof(LayerPReLU) == 72);

// LayerSigmoid and LayerTanH: the 8-bit path's lookup table.
struct LayerLookup {
  NetLayer head;
  uint8_t table[256];
  uint8_t reserved_288[32];
};
static_assert(sizeof(LayerLookup) == 320);

struct LayerHardSwish {
  NetLayer head;
  int32_t rescale_mul;
  int32_t gate_mul;
  uint32_t shift;
  uint8_t reserved_44[32];
};
static_assert(sizeof(LayerHardSwish) == 76);

struct LayerHardSigmoid {
  NetLayer head;
  float alpha;
  float beta;
  uint8_t reserved_40[32];
};
static_assert(sizeof(LayerHardSigmoid) == 72);

namespace eltwise_op {
inline constexpr uint32_t kProduct = 0;
inline constexpr uint32_t kSum = 1;
inline constexpr uint32_t kMax = 2;
inline constexpr uint32_t kProduct3 = 3;
}  // namespace eltwise_op

struct LayerEltwise {
  NetLayer head;
  uint32_t operation;
  int32_t multipliers[10];
  uint32_t shift;
  uint32_t act_type;
  uint8_t reserved_84[32];
};
static_assert(offsetof(LayerEltwise, shift) == 76);
static_assert(offsetof(LayerEltwise, act_type) == 80);
static_assert(sizeof(LayerEltwise) == 116);

struct LayerAxpy {
  NetLayer head;
  int32_t product_mul;
  int32_t addend_mul;
  uint32_t shift;
  uint32_t act_type;
  uint8_t reserved_48[32];
};
static_assert(sizeof(LayerAxpy) == 80);

struct LayerScale {
  NetLayer head;
  uint32_t reserved_32;
  int32_t scale_mul;
  uint32_t shift;
  uint32_t act_type;
  uint8_t reserved_48[32];
};
static_assert(offsetof(LayerScale, act_type) == 44);
static_assert(sizeof(LayerScale) == 80);

struct LayerMaxSelectNorm {
  NetLayer head;
  uint32_t reserved_32;
  float epsilon;
  float threshold;
  uint8_t reserved_44[32];
};
static_assert(sizeof(LayerMaxSelectNorm) == 76);

struct LayerSoftmax {
  NetLayer head;
  uint32_t axis;
  uint32_t inner;  // written by the shape rule
  uint32_t outer;  // written by the shape rule
  uint32_t reserved_44;
  uint16_t exp_table[256];  // 8-bit path
  uint8_t reserved_560[32];
};
static_assert(offsetof(LayerSoftmax, exp_table) == 48);
static_assert(sizeof(LayerSoftmax) == 592);

struct LayerNormalize {
  NetLayer head;
  float means[4];
  float scales[4];
  uint8_t reserved_64[36];
};
static_assert(sizeof(LayerNormalize) == 100);

struct LayerNormalizeNN {
  NetLayer head;
  float order;
  uint32_t mode;
  float epsilon;
  uint8_t reserved_44[32];
};
static_assert(sizeof(LayerNormalizeNN) == 76);

struct LayerInstanceNorm {
  NetLayer head;
  float epsilon;
  uint32_t affine;  // 4: scale (owned 0) and offset (owned 1) present
  uint32_t act_type;
  uint8_t reserved_44[32];
};
static_assert(sizeof(LayerInstanceNorm) == 76);

struct LayerReduction {
  NetLayer head;
  uint32_t operation;  // 0 mean, 1 sum, 5 maximum
  uint32_t reduce[5];  // B, C, H, W, D (five-dimensional input: N, C, D, H, W)
  uint8_t reserved_56[36];
};
static_assert(sizeof(LayerReduction) == 92);

// LayerArgMax and LayerOp108.
struct LayerArgMax {
  NetLayer head;
  uint32_t axis_code;  // 1 channels, 3 width, 7 the three-column form
  uint8_t reserved_36[32];
};
static_assert(sizeof(LayerArgMax) == 68);

struct LayerInnerProduct {
  NetLayer head;
  int32_t quant_mul;
  uint32_t shift;
  uint32_t out_n;
  uint32_t bias_term;
  uint32_t word_48;
  uint32_t out_c, out_h, out_w;
  uint32_t act_type;
  uint32_t row_width;  // K
  uint8_t reserved_72[24];
};
static_assert(offsetof(LayerInnerProduct, out_c) == 52);
static_assert(offsetof(LayerInnerProduct, row_width) == 68);
static_assert(sizeof(LayerInnerProduct) == 96);

struct LayerMatMul {
  NetLayer head;
  uint32_t act_type;
  uint32_t order;  // 0 inputs, 1 A owned, 2 B owned
  uint32_t n;
  uint8_t reserved_44[20];
};
static_assert(sizeof(LayerMatMul) == 64);

inline constexpr uint32_t kFixPointPadKind = 4;

// LayerFixPoint (P, rows and columns added) and LayerUnfixPoint (Q, removed).
struct LayerFixPoint {
  NetLayer head;
  uint32_t factor;
  uint32_t kind;
  uint8_t rows[2];
  uint8_t cols[2];
  uint8_t reserved_44[24];
};
static_assert(offsetof(LayerFixPoint, rows) == 40);
static_assert(sizeof(LayerFixPoint) == 68);

struct LayerPriorBox {
  NetLayer head;
  int32_t image_h, image_w;
  float step_h, step_w;
  float variances[4];
  uint32_t variance_count;
  float min_sizes[30];
  uint32_t min_count;
  float max_sizes[30];
  uint32_t max_count;
  float aspect_ratios[30];
  uint32_t aspect_count;
  float offset;
  uint32_t priors_per_location;
  uint32_t word_448;
  uint32_t clip;
  uint8_t reserved_456[32];
};
static_assert(offsetof(LayerPriorBox, min_sizes) == 68);
static_assert(offsetof(LayerPriorBox, min_count) == 188);
static_assert(offsetof(LayerPriorBox, aspect_count) == 436);
static_assert(offsetof(LayerPriorBox, priors_per_location) == 444);
static_assert(offsetof(LayerPriorBox, clip) == 452);
static_assert(sizeof(LayerPriorBox) == 488);

struct LayerDetectionOutput {
  NetLayer head;
  uint32_t num_classes;
  uint32_t word_36;
  uint32_t reserved_40;
  int32_t background_label;
  float nms_threshold;
  int32_t top_k;
  float word_56;
  uint32_t word_60;
  uint32_t reserved_64;
  int32_t keep_top_k;  // the output's H; a model must set it
  float confidence_threshold;
  uint8_t reserved_76[40];
};
static_assert(offsetof(LayerDetectionOutput, keep_top_k) == 68);
static_assert(sizeof(LayerDetectionOutput) == 116);

struct LayerOp54 {
  NetLayer head;
  uint32_t divisor_plus_one;
  uint32_t out_b;
  uint32_t reserved_40[3];
  uint32_t c_dividend;
  uint8_t reserved_56[32];
};
static_assert(offsetof(LayerOp54, c_dividend) == 52);
static_assert(sizeof(LayerOp54) == 88);

struct LayerOp103 {
  NetLayer head;
  uint32_t out_h, out_w;
  uint8_t reserved_40[36];
};
static_assert(sizeof(LayerOp103) == 76);

// The CPU placeholder operator's code.
struct LayerOp64 {
  NetLayer head;
  uint32_t code;
  uint8_t reserved_36[48];
};
static_assert(sizeof(LayerOp64) == 84);

// LayerCrop and LayerOp118.
struct LayerCrop {
  NetLayer head;
  uint32_t left, top;
  uint32_t height, width;  // limits
  uint8_t reserved_48[32];
};
static_assert(offsetof(LayerCrop, height) == 40);
static_assert(sizeof(LayerCrop) == 80);

// What the colour conversions (NV21, YV12, I420, YUV422P and YUYV to RGB and back; 68 or 72
// bytes) read of their records: the channel order after the common head.
struct LayerColourOrder {
  NetLayer head;
  uint32_t order;  // 0 planes R, G, B; 1 planes B, G, R
};
static_assert(offsetof(LayerColourOrder, order) == 32);

// LayerCrop_Resize and the two I444 types (92 bytes).
struct LayerCropResize {
  NetLayer head;
  uint32_t left, top;
  uint32_t crop_h, crop_w;
  uint32_t method;  // 0 weight tables of 22 fraction bits, 1 the aligned-workspace method
  uint32_t out_w, out_h;
  uint8_t reserved_60[32];
};
static_assert(offsetof(LayerCropResize, out_w) == 52);
static_assert(sizeof(LayerCropResize) == 92);

// The 96-byte crop, colour-convert and resize types: the crop rectangle where LayerCrop_Resize
// keeps it, then the channel order and the resize mode.
struct LayerCropConvertResize {
  NetLayer head;
  uint32_t left, top;
  uint32_t crop_h, crop_w;
  uint32_t order;  // 0 planes R, G, B; 1 planes B, G, R
  uint32_t mode;   // 0 bilinear, 1 nearest
  uint32_t out_w, out_h;
  uint8_t reserved_64[32];
};
static_assert(offsetof(LayerCropConvertResize, order) == 48);
static_assert(offsetof(LayerCropConvertResize, mode) == 52);
static_assert(offsetof(LayerCropConvertResize, out_w) == 56);
static_assert(sizeof(LayerCropConvertResize) == 96);

// The rotating types (116 and 120 bytes): output H and W at 76 and 80.
template <uint32_t Size>
struct LayerRotateResize {
  NetLayer head;
  uint8_t reserved_32[8];
  int32_t crop_h, crop_w;  // source rows and columns that the output spans at zoom 1
  int32_t angle;           // whole degrees, signed
  int32_t centre_x, centre_y;
  int32_t anchor_x, anchor_y;  // the output pixel that samples the centre
  uint32_t reserved_68;
  float zoom;
  uint32_t out_h, out_w;
  uint32_t order;  // 0 planes R, G, B; 1 planes B, G, R
  uint8_t reserved_88[Size - 88];
};
static_assert(offsetof(LayerRotateResize<116>, crop_h) == 40);
static_assert(offsetof(LayerRotateResize<116>, zoom) == 72);
static_assert(offsetof(LayerRotateResize<116>, out_h) == 76);
static_assert(offsetof(LayerRotateResize<116>, order) == 84);
static_assert(sizeof(LayerRotateResize<116>) == 116 && sizeof(LayerRotateResize<120>) == 120);

}  // namespace orvnn
