// The kernels this backend holds, registered under the program keys of every buffer and image
// target, in float and half storage. A name is listed once its kernel exists. Each row gives its
// family's defines; the shape comes from the name (conv_k3x3_s1x1_d1x1: 3 x 3 taps, stride 1,
// dilation 1), the work per item from the variant records.
#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nn_kernels_cl.h"
#include "orvnn/gpu/kernel_table.h"
#include "orvnn/gpu/ocl_program.h"
#include "platform/opencl_program.h"

namespace orvnn::gpu {
namespace {

// One kernel of the table. The string views point at literals and the lists at arrays that live as
// long as kKernels, so rows can be read until exit without a copy.
struct KernelRow {
  std::string_view name;
  // The order of the records is the variant order: VariantDefines numbers them V0, V1, V2 by
  // position, and the registry gets them in the same sequence. A list needs one to three records,
  // because RegisterBuiltInKernels has a branch for just those sizes.
  std::initializer_list<KernelVariant> variants;
  // The records of the image keys where they differ from the buffer keys'.
  std::initializer_list<KernelVariant> image = {};
  // The family's defines; its shape's come from the name.
  std::string_view defines;
};

// Records that several rows share. VariantDefines reads the first value as W, the second as H and
// the fourth as C, so k4c4 compiles with W=4, H=1, C=4. The third and fifth values reach the
// registry but no define.
constexpr KernelVariant k4{4, 1, 1, 1, 1};
constexpr KernelVariant k1{1, 1, 1, 1, 1};
constexpr KernelVariant k4c4{4, 1, 1, 4, 1};
constexpr KernelVariant k4h2{4, 2, 1, 1, 1};
constexpr KernelVariant k1h4{1, 4, 1, 1, 1};
constexpr KernelVariant k1h2{1, 2, 1, 1, 1};
constexpr KernelVariant k1c4{1, 1, 1, 4, 1};
constexpr KernelVariant k8h2{8, 2, 1, 1, 1};
constexpr KernelVariant k4h4{4, 4, 1, 1, 1};

// An empty third column means the image keys reuse the buffer records. Names must be unique, since
// a key that is already registered keeps its first program and records. A row's position is also
// its index in BuiltInKernelName and in the program list of RegisterBuiltInKernels, while the
// registration order comes from a sort and does not depend on it.
const KernelRow kKernels[] = {
    {"conv_k1x1_s1x1_d1x1", {k4c4}, {}, "-D CONV"},
    {"conv_k1x1_s2x2_d1x1", {k4c4}, {}, "-D CONV"},
    {"conv_k1x3_s1x1_d1x1", {{4, 2, 1, 2, 1}}, {{4, 1, 1, 2, 1}}, "-D CONV"},
    {"conv_k1x5_s1x1_d1x1", {k1}, {{4, 1, 1, 2, 1}}, "-D CONV"},
    {"conv_k1x7_s1x1_d1x1", {{4, 2, 1, 2, 1}}, {{4, 1, 1, 2, 1}}, "-D CONV"},
    {"conv_k2x2_s1x1_d1x1", {k4h2, {4, 4, 1, 4, 1}}, {{4, 2, 1, 2, 1}}, "-D CONV"},
    {"conv_k2x2_s2x2_d1x1", {{2, 1, 1, 2, 1}, {4, 2, 1, 4, 1}}, {{4, 1, 1, 2, 1}}, "-D CONV"},
    {"conv_k3x1_s1x1_d1x1", {{4, 2, 1, 2, 1}}, {}, "-D CONV"},
    {"conv_k3x3_s1x1_d1x1", {{4, 4, 1, 2, 1}, {2, 2, 1, 2, 1}, k1h2}, {{4, 2, 1, 2, 1}}, "-D CONV"},
    {"conv_k3x3_s1x1_d2x2", {k4}, {k4c4}, "-D CONV"},
    {"conv_k3x3_s1x1_d4x4", {k4}, {k4c4}, "-D CONV"},
    {"conv_k3x3_s1x1_d8x8", {k4}, {k4c4}, "-D CONV"},
    {"conv_k3x3_s1x1_d16x16", {k4}, {k4c4}, "-D CONV"},
    {"conv_k3x3_s2x2_d1x1", {k1c4}, {{4, 2, 1, 2, 1}}, "-D CONV"},
    {"conv_k3x3_s3x3_d1x1", {k1c4}, {{4, 1, 1, 2, 1}}, "-D CONV"},
    {"conv_k4x4_s1x1_d1x1", {k4h2}, {{4, 2, 1, 2, 1}}, "-D CONV"},
    {"conv_k4x4_s2x2_d1x1", {k4h2}, {{4, 2, 1, 2, 1}, {4, 1, 1, 2, 1}}, "-D CONV"},
    {"conv_k4x4_s4x1_d1x1", {k4}, {}, "-D CONV"},
    {"conv_k4x4_s4x4_d1x1", {k1}, {k4}, "-D CONV"},
    {"conv_k5x1_s1x1_d1x1", {k4}, {{4, 2, 1, 2, 1}}, "-D CONV"},
    {"conv_k5x5_s1x1_d1x1", {k1h4}, {{4, 4, 1, 1, 1}}, "-D CONV"},
    {"conv_k5x5_s2x2_d1x1", {k1h4}, {{4, 2, 1, 2, 1}}, "-D CONV"},
    {"conv_k5x5_s3x3_d1x1", {k1h2}, {{4, 1, 1, 2, 1}}, "-D CONV"},
    {"conv_k7x1_s1x1_d1x1", {k4h2}, {{4, 2, 1, 2, 1}}, "-D CONV"},
    {"conv_k7x7_s1x1_d1x1", {k1h4}, {{4, 4, 1, 1, 1}}, "-D CONV"},
    {"conv_k7x7_s2x2_d1x1", {k1h2}, {k4h2}, "-D CONV"},
    {"conv_k7x7_s3x3_d1x1", {k1h2}, {k4h2}, "-D CONV"},
    {"conv_k9x9_s1x1_d1x1", {k1h4}, {{4, 4, 1, 1, 1}}, "-D CONV"},
    {"group_conv_k1x1_s1x1_d1x1", {k4c4}, {}, "-D CONV"},
    {"group_conv_k1x1_s1x4_d1x1", {k4c4}, {}, "-D CONV"},
    {"group_conv_k2x2_s2x2_d1x1", {{2, 1, 1, 1, 1}}, {k4}, "-D CONV"},
    {"group_conv_k3x3_s1x1_d1x1", {k4}, {k4h2}, "-D CONV"},
    {"group_conv_k3x3_s1x1_d2x2", {k4}, {}, "-D CONV"},
    {"group_conv_k3x3_s1x1_d4x4", {k4}, {}, "-D CONV"},
    {"group_conv_k3x3_s1x1_d8x8", {k4}, {}, "-D CONV"},
    {"group_conv_k3x3_s2x2_d1x1", {k4}, {k4h2}, "-D CONV"},
    {"group_conv_k3x3_s3x3_d1x1", {k4}, {}, "-D CONV"},
    {"group_conv_k4x4_s2x2_d1x1", {k4h2}, {}, "-D CONV"},
    {"group_conv_k5x5_s1x1_d1x1", {k4h2}, {{4, 4, 1, 1, 1}}, "-D CONV"},
    {"group_conv_k5x5_s2x2_d1x1", {k4h2}, {}, "-D CONV"},
    {"group_conv_k7x7_s1x1_d1x1", {k1h4}, {{4, 4, 1, 1, 1}}, "-D CONV"},
    {"group_conv_k7x7_s2x2_d1x1", {k1h2}, {k4h2}, "-D CONV"},
    {"group_conv_k9x9_s1x1_d1x1", {k1h4}, {{4, 4, 1, 1, 1}}, "-D CONV"},
    {"depthwise_conv_k3x3_s1x1_d1x1_p1x1x1x1", {k4h2}, {}, "-D CONV"},
    {"deconv_k2x2_s2x2_d1x1", {k8h2}, {{8, 2, 1, 2, 1}}, "-D DECONV"},
    {"deconv_k3x3_s2x2_d1x1", {k8h2}, {{8, 2, 1, 2, 1}}, "-D DECONV"},
    {"deconv_k3x3_s2x2_d1x1_p1x1", {{8, 4, 1, 1, 1}}, {{8, 2, 1, 2, 1}}, "-D DECONV"},
    {"deconv_k3x3_s3x3_d1x1", {{12, 3, 1, 1, 1}}, {}, "-D DECONV"},
    {"deconv_k4x4_s2x2_d1x1", {k4h2, {8, 4, 1, 1, 1}}, {k8h2, {8, 4, 1, 1, 1}}, "-D DECONV"},
    {"deconv_k4x4_s2x2_d1x1_p1x1x1x1",
     {k4h2, {8, 4, 1, 1, 1}},
     {k8h2, {8, 4, 1, 1, 1}},
     "-D DECONV"},
    {"deconv_k4x4_s4x4_d1x1", {k4h4}, {{16, 4, 1, 1, 1}}, "-D DECONV"},
    {"deconv_k8x8_s4x4_d1x1", {k4h4}, {{16, 1, 1, 2, 1}}, "-D DECONV"},
    {"deconv_k8x8_s8x8_d1x1", {{8, 4, 1, 1, 1}}, {{32, 1, 1, 2, 1}}, "-D DECONV"},
    {"deconv_k16x16_s8x8_d1x1", {k8h2}, {{32, 1, 1, 2, 1}}, "-D DECONV"},
    {"group_deconv_k1x1_s2x2_d1x1", {k4h2}, {k8h2}, "-D DECONV"},
    {"group_deconv_k2x2_s2x2_d1x1", {k8h2}, {}, "-D DECONV"},
    {"group_deconv_k3x3_s2x2_d1x1", {k4h2}, {k8h2}, "-D DECONV"},
    {"group_deconv_k3x3_s3x3_d1x1", {{12, 3, 1, 1, 1}}, {}, "-D DECONV"},
    {"group_deconv_k4x4_s2x2_d1x1", {k4h2}, {k8h2}, "-D DECONV"},
    {"group_deconv_k4x4_s4x4_d1x1", {k4h4}, {{16, 4, 1, 1, 1}}, "-D DECONV"},
    {"group_deconv_k8x8_s4x4_d1x1", {k4h4}, {{16, 1, 1, 1, 1}}, "-D DECONV"},
    {"group_deconv_k16x16_s8x8_d1x1", {k8h2}, {{32, 1, 1, 1, 1}}, "-D DECONV"},
    {"conv3d_k1x1x1_s2x2x2_d1x1x1", {k4c4}, {}, "-D CONV3D"},
    {"conv3d_k3x3x3_s1x1x1_d1x1x1", {{2, 2, 1, 1, 1}}, {k4h2}, "-D CONV3D"},
    {"conv3d_k3x3x3_s1x1x1_d2x2x2", {k4}, {}, "-D CONV3D"},
    {"conv3d_k3x3x3_s2x2x2_d1x1x1", {k1h2}, {k4}, "-D CONV3D"},
    {"winograd_4x4_3x3_step0", {k4}, {}, "-D WINOGRAD -D STEP=0"},
    {"winograd_4x4_3x3_step1", {{4, 4, 1, 4, 1}}, {}, "-D WINOGRAD -D STEP=1"},
    {"winograd_4x4_3x3_step2", {k4}, {}, "-D WINOGRAD -D STEP=2"},
    {"winograd_4x4_3x3_step3", {{4, 4, 1, 4, 1}}, {}, "-D WINOGRAD -D STEP=3"},
    {"depthwise_conv_k3x3_s2x2_d1x1_p0x1x0x1", {k4h2}, {}, "-D CONV"},
    {"depthwise_conv_k5x5_s1x1_d1x1_p2x2x2x2", {{2, 2, 1, 1, 1}}, {k4h2}, "-D CONV"},
    {"depthwise_conv_k5x5_s2x2_d1x1_p1x2x1x2", {k4h2}, {}, "-D CONV"},
    {"depthwise_full_conv", {k1}, {}, "-D FULL_CONV"},
    {"global_pooling_ave", {k1}, {}, "-D GLOBAL_POOL"},
    {"global_pooling_max", {k1}, {}, "-D GLOBAL_POOL -D MAX"},
    {"global_pooling_max_axis_w", {k1}, {k4}, "-D POOL_AXIS_W"},
    {"pooling_k1x1_s2x2", {k1}, {k4}, "-D POOL -D MAX -D KH=1 -D KW=1"},
    {"pooling_k1x1_s4x4", {k1}, {k4}, "-D POOL -D MAX -D KH=1 -D KW=1"},
    {"pooling_ave_k2x2_s2x2", {k4}, {}, "-D POOL"},
    {"pooling_ave_k3x3_s1x1", {k4}, {k4h2}, "-D POOL"},
    {"pooling_ave_k3x3_s2x2", {k4}, {}, "-D POOL"},
    {"pooling_ave_k3x3_s3x3", {k4}, {}, "-D POOL"},
    {"pooling_ave_k4x4_s1x1", {k4}, {}, "-D POOL"},
    {"pooling_ave_k4x8_s4x8", {k1}, {k4}, "-D POOL"},
    {"pooling_ave_k7x7_s1x1", {k4h2}, {}, "-D POOL"},
    {"pooling_max_k2x2_s1x1", {k4}, {k4h2}, "-D POOL -D MAX"},
    {"pooling_max_k2x2_s2x1", {k1}, {k4}, "-D POOL -D MAX"},
    {"pooling_max_k2x2_s2x2", {k1}, {k4}, "-D POOL -D MAX"},
    {"pooling_max_k3x3_s1x1", {k4}, {k4h2}, "-D POOL -D MAX"},
    {"pooling_max_k3x3_s2x2", {k4}, {}, "-D POOL -D MAX"},
    {"pooling_max_k3x3_s3x3", {k4}, {}, "-D POOL -D MAX"},
    {"pooling_max_k5x5_s1x1", {k4}, {}, "-D POOL -D MAX"},
    {"pooling_max_k7x7_s3x3", {k4}, {}, "-D POOL -D MAX"},
    {"concat_common", {k4}, {}, "-D CONCAT"},
    {"eltwise_matrix_matrix", {k4}, {k4h2}, "-D ELTWISE -D OPERAND=0"},
    {"eltwise_matrix_vector", {k4}, {k4h2}, "-D ELTWISE -D OPERAND=1"},
    {"eltwise_matrix_scalar", {k4}, {k4h2}, "-D ELTWISE -D OPERAND=2"},
    {"scale", {k4}, {}, "-D SCALE"},
    {"hardswish", {k4}, {}, "-D HARDSWISH"},
    {"resize_bilinear", {k4h2}, {k4}, "-D RESIZE_BILINEAR"},
    {"upsample_2x2", {{8, 2, 1, 1, 1}}, {}, "-D UPSAMPLE"},
    {"resize_nearest", {k4h2}, {}, "-D RESIZE_NEAREST"},
    {"upsample3d_2x2x2", {{8, 2, 2, 1, 1}}, {}, "-D UPSAMPLE3D"},
    {"depth2space", {k8h2}, {}, "-D DEPTH2SPACE"},
    {"depth2space_common", {k4}, {}, "-D DEPTH2SPACE"},
    {"space2depth", {k4c4}, {}, "-D SPACE2DEPTH"},
    {"space2depth_common", {k4}, {}, "-D SPACE2DEPTH"},
    {"softmax_axis_c", {k4}, {}, "-D SOFTMAX_C"},
    {"softmax_axis_h", {k4}, {}, "-D SOFTMAX_H"},
    {"softmax_axis_w", {k1}, {k4}, "-D SOFTMAX_W"},
    {"softmax_axis_w_reduce", {k1}, {}, "-D SOFTMAX_W_REDUCE"},
    {"padding_constant", {k1}, {k4}, "-D PADDING -D CONSTANT"},
    {"padding_replicate", {k1c4}, {k4}, "-D PADDING"},
    {"padding_remove", {k1}, {k4}, "-D PADDING -D REMOVE"},
    {"float2half", {k4}, {}, "-D CONVERT -D TO_HALF"},
    {"uchar2dt", {k4}, {}, "-D CONVERT -D FROM_UCHAR"},
    {"nchw_to_oihw", {k1}, {}, "-D RELAYOUT"},
    {"inner_product_axis_chw", {k1h4}, {}, "-D INNER_PRODUCT -D AXIS=0"},
    {"inner_product_axis_c", {k4}, {}, "-D INNER_PRODUCT -D AXIS=1"},
    {"inner_product_axis_w", {k4}, {}, "-D INNER_PRODUCT -D AXIS=2"},
    {"matmul_axis_w", {k4}, {}, "-D MATMUL"},
    {"dt2uchar", {k4}, {}, "-D CONVERT -D TO_UCHAR"},
    {"half2float", {k4}, {}, "-D CONVERT"},
    {"relu", {k4}, {}, "-D ACTIVATION -D RELU"},
    {"sigmoid", {k4}, {}, "-D ACTIVATION -D SIGMOID"},
    {"tanh", {k4}, {}, "-D ACTIVATION -D TANH"},
    {"softplus", {k4}, {}, "-D ACTIVATION -D SOFTPLUS"},
    {"elu", {k4}, {}, "-D ACTIVATION -D ELU"},
    {"clamp", {k4}, {}, "-D ACTIVATION -D CLAMP"},
    {"math_function", {k4}, {}, "-D ACTIVATION -D MATH"},
    // Slicing and padding.
    {"slice_common", {k4}, {}, "-D SLICE"},
    {"slice_axis_w", {k4}, {}, "-D SLICE -D SLICE_W"},
    {"strided_slice", {k1}, {k4}, "-D STRIDED_SLICE"},
    {"padding_reflect", {k1}, {k4}, "-D PADDING -D REFLECT"},
    {"padding3d_constant", {k1}, {k4}, "-D PADDING3D -D CONSTANT"},
    {"padding3d_reflect", {k1}, {k4}, "-D PADDING3D"},
    {"constexpand_axis_c", {k4}, {k4h2}, "-D CONST_EXPAND"},
    // Layout.
    {"reshape_chw", {k1}, {k4}, "-D RESHAPE"},
    {"reshape_hwc", {k1}, {k4}, "-D RESHAPE -D HWC"},
    {"permute", {k4}, {}, "-D PERMUTE"},
    {"transpose_axis_c", {k4}, {}, "-D TRANSPOSE_C"},
    {"transpose_axis_hw", {{4, 4, 1, 1, 1}}, {}, "-D TRANSPOSE_HW"},
    {"tile_axis_hw", {k4}, {}, "-D TILE"},
    {"tile_axis_c", {k4}, {}, "-D TILE"},
    {"tile_common", {k4}, {}, "-D TILE"},
    {"shuffle_channel", {k4}, {}, "-D SHUFFLE"},
    {"shuffle_channel_concat", {k4}, {}, "-D SHUFFLE_CONCAT"},
    {"gather", {k1}, {k4}, "-D GATHER"},
    // Reductions.
    {"argmax_axis_c", {k4}, {}, "-D ARG_C"},
    {"argmin_axis_c", {k4}, {}, "-D ARG_C -D MIN"},
    {"argmax_axis_dhw", {k1}, {}, "-D ARG_DHW"},
    {"argmin_axis_dhw", {k1}, {}, "-D ARG_DHW -D MIN"},
    {"reduce_mean_axis_c", {k4}, {}, "-D REDUCE_C"},
    {"reduce_max_axis_c", {k4}, {}, "-D REDUCE_C -D MAX"},
    {"reduce_min_axis_c", {k4}, {}, "-D REDUCE_C -D MIN"},
    {"topk", {k1}, {}, "-D TOPK"},
    // Colour conversion.
    {"nv21_to_rgb", {k4h2}, {}, "-D NV21_TO_RGB"},
    {"rgb_to_nv21", {k4h2}, {}, "-D RGB_TO_NV21"},
    // Normalisation.
    {"instance_norm_step0", {k1}, {}, "-D INORM0"},
    {"instance_norm_step1", {k4}, {}, "-D INORM1"},
    {"layer_norm_w_step0", {k1}, {}, "-D LNORM0"},
    {"layer_norm_w_step1", {k4}, {}, "-D LNORM1"},
    {"mad_in", {k4}, {}, "-D MAD_IN"},
    {"max_select", {k4}, {}, "-D MAX_SELECT"},
    {"max_select_norm_step0", {k4}, {}, "-D MAX_SELECT_NORM0"},
    {"max_select_norm_step1", {k4}, {}, "-D MAX_SELECT_NORM1"},
    {"normalizenn_axis_c", {k4}, {}, "-D NORMALIZE_C"},
    // Other operators.
    {"equal_select", {k4}, {}, "-D EQUAL_SELECT"},
    {"gman", {k4}, {}, "-D GMAN"},
    {"cost_volume", {k1}, {k4}, "-D COST_VOLUME"},
    {"grid_sample_4d", {k1}, {k4}, "-D GRID_SAMPLE"},
    {"grid_sample_5d", {k1}, {k4}, "-D GRID_SAMPLE -D VOLUME"},
    {"priorbox", {k1}, {}, "-D PRIORBOX"},
    {"lstm_step0", {k4}, {}, "-D LSTM0"},
    {"lstm_step1", {k4}, {}, "-D LSTM1"},
    {"lstm_step2", {k4}, {}, "-D LSTM2"},
};

// The numbers of "k3x3" or "p1x1x1x1" after `tag` in `name`.
std::vector<int> Numbers(std::string_view name, std::string_view tag) {
  // Stays empty when the name has no such tag. ShapeDefines tests the length of the result, so an
  // empty one adds no define.
  std::vector<int> out;
  // The tag followed by a digit ("group_deconv" holds "_d" too).
  size_t at = name.find(tag);
  // Goes on to the next match until a digit follows the tag. In "group_deconv_k3x3_s2x2_d1x1" the
  // first "_d" is followed by "e" and is passed over, and the one before "1x1" is taken. The
  // length test comes first so that a tag at the very end of the name does not read past it.
  while (at != std::string_view::npos &&
         (at + tag.size() >= name.size() || name[at + tag.size()] < '0' ||
          name[at + tag.size()] > '9')) {
    at = name.find(tag, at + 1);
  }
  // Names such as "relu" or "winograd_4x4_3x3_step0" end here for "_s": the first has no such tag,
  // and in the second a "t" follows it.
  if (at == std::string_view::npos) return out;
  const char* p = name.data() + at + tag.size();
  const char* end = name.data() + name.size();
  // Reads numbers joined by "x". For "k3x3_s1x1" it takes 3, steps over the "x", takes 3 and stops
  // at the underscore, giving {3, 3}.
  while (p < end) {
    int v = 0;
    // from_chars stops at the first character that is not part of the number and needs no
    // terminating zero, which matters because a string_view does not promise one. An error, such
    // as a missing digit after an "x", ends the list with the numbers read so far.
    auto [next, ec] = std::from_chars(p, end, v);
    if (ec != std::errc()) break;
    out.push_back(v);
    p = next;
    if (p >= end || *p != 'x') break;
    ++p;
  }
  return out;
}

// The leading space lets the results be joined directly: Define("KH", 3) gives " -D KH=3", ready
// to follow a family's defines.
std::string Define(std::string_view key, int value) {
  return " -D " + std::string(key) + "=" + std::to_string(value);
}

// Turns the numbers in a name into compiler defines, height before width.
// "group_conv_k1x1_s1x4_d1x1" gives KH=1, KW=1, SH=1, SW=4, DH=1 and DW=1. Which defines are made
// depends on how many numbers follow each tag, so a name without tags gives an empty string and
// its kernel relies on the family's defines alone.
std::string ShapeDefines(std::string_view name) {
  const std::vector<int> k = Numbers(name, "_k");
  const std::vector<int> s = Numbers(name, "_s");
  const std::vector<int> d = Numbers(name, "_d");
  const std::vector<int> p = Numbers(name, "_p");
  std::string out;
  // Two numbers mean a flat shape and three a volume. The tests exclude one another for a tag, so
  // KH is not defined twice from one name.
  if (k.size() == 2) out += Define("KH", k[0]) + Define("KW", k[1]);
  if (s.size() == 2) out += Define("SH", s[0]) + Define("SW", s[1]);
  if (d.size() == 2) out += Define("DH", d[0]) + Define("DW", d[1]);
  // Three-dimensional shapes: depth, height, width.
  if (k.size() == 3) out += Define("KD", k[0]) + Define("KH", k[1]) + Define("KW", k[2]);
  if (s.size() == 3) out += Define("SD", s[0]) + Define("SH", s[1]) + Define("SW", s[2]);
  if (d.size() == 3) out += Define("DD", d[0]) + Define("DH", d[1]) + Define("DW", d[2]);
  // Depthwise pads: left, right, top, bottom; deconvolution crops: top, left.
  if (p.size() == 4) out += Define("PL", p[0]) + Define("PT", p[2]);
  // The order is the reverse of the four-number form, where the first number is the left pad. In
  // "_p1x2x1x2" the values at index 0 and 2 give PL=1 and PT=1, and the right and bottom pads are
  // not passed on.
  if (p.size() == 2) out += Define("PT", p[0]) + Define("PL", p[1]);
  // For "conv3d_k3x3x3_s1x1x1_d2x2x2" the result is KD, KH and KW at 3, SD, SH and SW at 1, and
  // DD, DH and DW at 2.
  return out;
}

// A kernel's records on the keys of one memory kind.
std::initializer_list<KernelVariant> RecordsOf(const KernelRow& row, bool image) {
  // The returned list is a view of the table's own array, so it may be copied and kept freely.
  // ProgramOf and RegisterBuiltInKernels both choose through this function, which keeps the sizes
  // compiled into a program equal to the records registered with it.
  return image && row.image.size() != 0 ? row.image : row.variants;
}

// Gives the source the work size of each variant. The buffer records of conv_k3x3_s1x1_d1x1 become
// V0W=4, V0H=4, V0C=2, then V1W=2, V1H=2, V1C=2, then V2W=1, V2H=2, V2C=1.
std::string VariantDefines(std::initializer_list<KernelVariant> variants) {
  std::string out;
  int v = 0;
  for (const KernelVariant& r : variants) {
    // The number is the record's position in the list, so reordering a row's records renames the
    // defines of its variants as well.
    const std::string tag = "V" + std::to_string(v++);
    out += Define(tag + "W", static_cast<int>(r.f[0])) +
           Define(tag + "H", static_cast<int>(r.f[1])) +
           Define(tag + "C", static_cast<int>(r.f[3]));
  }
  return out;
}

// The program containers (a source and its defines) that the keys point at: one per kernel,
// memory kind and precision, shared by the targets of that memory kind.
struct Programs {
  // A deque, since push_back leaves existing elements where they are. The c_str() pointer handed
  // to MakeClProgram and the bytes handed to the registry would dangle if a growing vector moved
  // its short strings or containers.
  std::deque<std::string> defines;
  std::deque<dl::platform::ClProgramBinary> binaries;
};

// Built on the first call, which happens during static initialisation, so it does not depend on
// where a namespace-scope object would stand in the initialisation order.
Programs& BuiltPrograms() {
  static Programs programs;
  return programs;
}

// Composes the build options for one row, memory kind and precision, and stores them with their
// container. Each call appends a new pair, so it is to be called once per combination, as the loop
// in RegisterBuiltInKernels does. The half program of conv_k1x1_s2x2_d1x1 for buffers gets "-D
// CONV", then KH=1, KW=1, SH=2, SW=2, DH=1, DW=1, then V0W=4, V0H=1, V0C=4 and HALF.
const unsigned char* ProgramOf(const KernelRow& row, bool image, bool half) {
  Programs& programs = BuiltPrograms();
  const std::string family = std::string(row.defines);
  // Image programs fill pixels of their outputs in place (read-write images).
  programs.defines.push_back(family + ShapeDefines(row.name) +
                             VariantDefines(RecordsOf(row, image)) + (half ? " -D HALF" : "") +
                             (image ? " -D IMAGE -cl-std=CL2.0" : ""));
  // The string must already be in the deque at this point: the pointer is taken from the stored
  // element and not from a temporary.
  programs.binaries.push_back(
      dl::platform::MakeClProgram(dl::cl_source::nn_kernels, programs.defines.back().c_str()));
  // Points at the container just stored, which stays in place until the static Programs object is
  // destroyed.
  return dl::platform::ClProgramBytes(programs.binaries.back());
}

// The key endings in registration order: each target in full, then half precision.
struct KeyBlock {
  // The text that ends each key of the block, starting with its own underscore.
  std::string_view target;
  bool image;
  bool half;
};
// Fourteen blocks, seven targets in two precisions. The Adreno targets take the image programs and
// the others the buffer programs. A new line here also enlarges g_registration_vectors, whose size
// is the number of rows times the number of blocks.
constexpr KeyBlock kKeyBlocks[] = {
    {"_amd_gfx1040", false, false},        {"_amd_gfx1040", false, true},
    {"_qc_adreno_640", true, false},       {"_qc_adreno_640", true, true},
    {"_qc_adreno_730", true, false},       {"_qc_adreno_730", true, true},
    {"_mali_bifrost_r26p0", false, false}, {"_mali_bifrost_r26p0", false, true},
    {"_mali_bifrost_r32p1", false, false}, {"_mali_bifrost_r32p1", false, true},
    {"_mali_valhall_r26p0", false, false}, {"_mali_valhall_r26p0", false, true},
    {"_mali_valhall_r32p1", false, false}, {"_mali_valhall_r32p1", false, true},
};

// One registration vector per key, in registration order; freed at exit from the last to the
// first.
std::array<std::vector<KernelVariant>, std::size(kKernels) * std::size(kKeyBlocks)>
    g_registration_vectors;

}  // namespace

// Replaces whatever the vector held with the single record. The vector is filled before the insert
// because the registry reads the records from it.
void RegisterKernelBinary(std::vector<KernelVariant>* vector, const char* key,
                          const unsigned char* program, size_t size, KernelVariant v0) {
  *vector = {v0};
  KernelBinaryRegistryInsert(key, program, size, *vector);
}

void RegisterKernelBinary2(std::vector<KernelVariant>* vector, const char* key,
                           const unsigned char* program, size_t size, KernelVariant v0,
                           KernelVariant v1) {
  *vector = {v0, v1};
  KernelBinaryRegistryInsert(key, program, size, *vector);
}

void RegisterKernelBinary3(std::vector<KernelVariant>* vector, const char* key,
                           const unsigned char* program, size_t size, KernelVariant v0,
                           KernelVariant v1, KernelVariant v2) {
  *vector = {v0, v1, v2};
  KernelBinaryRegistryInsert(key, program, size, *vector);
}

// Makes the programs first and then registers them under every key. There are four programs per
// row but fourteen keys, so the targets of one memory kind and precision share a pointer.
void RegisterBuiltInKernels() {
  // A function-local static runs its initialiser once, even when threads call at the same time, so
  // later calls do nothing. Running the body again would add a second set of programs and count
  // past the end of g_registration_vectors.
  static const bool registered = [] {
    // The programs of each kernel, memory kind and precision, made once.
    std::vector<const unsigned char*> programs(std::size(kKernels) * 4);
    // Slot r * 4 + kind holds the program: kind 0 is buffer float, 1 buffer half, 2 image float
    // and 3 image half.
    for (size_t r = 0; r < std::size(kKernels); ++r)
      for (int kind = 0; kind < 4; ++kind)
        programs[r * 4 + kind] = ProgramOf(kKernels[r], kind >= 2, kind % 2 == 1);
    // Runs on across the blocks and is not reset, so each key gets its own vector. With one key
    // per row and block it ends exactly at the array's size.
    size_t next = 0;
    for (const KeyBlock& block : kKeyBlocks) {
      // Within a block, keys in ascending byte order.
      std::vector<std::pair<std::string, size_t>> keys;
      // The row index travels with the key, because the sort separates a key from its table
      // position.
      for (size_t r = 0; r < std::size(kKernels); ++r) {
        // For the row "relu" in the half block of the first target the key is
        // "relu_buffer_half_arm64_amd_gfx1040".
        keys.emplace_back(std::string(kKernels[r].name) + (block.image ? "_image" : "_buffer") +
                              (block.half ? "_half" : "") + "_arm64" + std::string(block.target),
                          r);
      }
      // The whole keys are sorted, block by block, because the suffix affects the order.
      // "depth2space_buffer" comes before "depth2space_common_buffer", but
      // "depth2space_common_image" comes before "depth2space_image".
      std::sort(keys.begin(), keys.end());
      for (const auto& [key, r] : keys) {
        const auto records = RecordsOf(kKernels[r], block.image);
        // The same slot formula as above, with the bool counting as 0 or 1. For row 5 in an image
        // half block this is 5 * 4 + 2 + 1 = 23.
        const unsigned char* program = programs[r * 4 + (block.image ? 2 : 0) + block.half];
        const KernelVariant* v = records.begin();
        std::vector<KernelVariant>* vector = &g_registration_vectors[next++];
        const size_t size = dl::platform::kClProgramSize;
        // One of the three branches matches, by the number of records. A list of another length
        // would use up its vector and register nothing, so a fourth record in a row needs a
        // further branch and function.
        if (records.size() == 1) RegisterKernelBinary(vector, key.c_str(), program, size, v[0]);
        if (records.size() == 2)
          RegisterKernelBinary2(vector, key.c_str(), program, size, v[0], v[1]);
        if (records.size() == 3)
          RegisterKernelBinary3(vector, key.c_str(), program, size, v[0], v[1], v[2]);
      }
    }
    return true;
  }();
  (void)registered;
}

namespace {
// The load-time initialiser: the registry is complete before any exported function runs. It
// makes no OpenCL call.
const bool GpuBackend_StaticInit = (RegisterBuiltInKernels(), true);
}  // namespace

// Counts table rows. Each row stands for fourteen registered keys.
size_t BuiltInKernelCount() { return std::size(kKernels); }

// The index is used without a range check. The view points at a literal, so it stays valid until
// exit.
std::string_view BuiltInKernelName(size_t index) { return kKernels[index].name; }

// Compares whole names in a linear scan: "conv_k3x3_s1x1" is not found, because the row's name
// includes the dilation, and neither is a name with "_buffer" added.
bool HasBuiltInKernel(std::string_view name) {
  for (const KernelRow& row : kKernels)
    if (row.name == name) return true;
  return false;
}

}  // namespace orvnn::gpu
