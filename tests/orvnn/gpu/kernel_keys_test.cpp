// The program keys of the kernel registry against the variant records every GPU target's
// programs carry: the library holds each of the 177 kernel names, all 14 keys of each (five
// buffer targets and two image targets, each in float and half) resolve with the records of
// their memory kind, and no key of the other memory kind or another target exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "gpu_fixture.h"
#include "orvnn/gpu/gpu_backend.h"
#include "orvnn/gpu/kernel_table.h"
#include "orvnn/gpu/ocl_program.h"
#include "orvnn/gpu/ocl_runtime.h"

namespace orvnn::gpu::test {
namespace {

using Records = std::vector<std::vector<uint32_t>>;

// Ties one pair of expected record lists to all the kernels that share it, so a kernel appears
// here only when it differs from the default. The lists are compared whole, so both the number of
// variants and their order count: conv_k3x3_s1x1_d1x1 expects three variants in buffer memory but
// a single one in image memory.
struct RecordRow {
  // Each inner vector holds the five numbers of one variant in the order of KernelVariant::f[0] to
  // f[4], the same order in which Registered() reads them back.
  Records buffer, image;
  // Spelled as in kNames, because RowOf() matches the full name and not a prefix.
  std::vector<const char*> kernels;
};

// Kernels whose records are not (4, 1, 1, 1, 1) in both memories.
const RecordRow kRows[] = {
    {{{1, 1, 1, 1, 1}},
     {{4, 1, 1, 1, 1}},
     {"conv_k4x4_s4x4_d1x1",
      "cost_volume",
      "gather",
      "global_pooling_max_axis_w",
      "grid_sample_4d",
      "grid_sample_5d",
      "padding3d_constant",
      "padding3d_reflect",
      "padding_constant",
      "padding_reflect",
      "padding_remove",
      "pooling_ave_k4x8_s4x8",
      "pooling_k1x1_s2x2",
      "pooling_k1x1_s4x4",
      "pooling_max_k2x2_s2x1",
      "pooling_max_k2x2_s2x2",
      "reshape_chw",
      "reshape_hwc",
      "softmax_axis_w",
      "strided_slice"}},
    {{{1, 1, 1, 1, 1}},
     {{1, 1, 1, 1, 1}},
     {"argmax_axis_dhw", "argmin_axis_dhw", "depthwise_full_conv", "global_pooling_ave",
      "global_pooling_max", "instance_norm_step0", "layer_norm_w_step0", "nchw_to_oihw", "priorbox",
      "softmax_axis_w_reduce", "topk"}},
    {{{4, 1, 1, 1, 1}},
     {{4, 2, 1, 1, 1}},
     {"constexpand_axis_c", "eltwise_matrix_matrix", "eltwise_matrix_scalar",
      "eltwise_matrix_vector", "group_conv_k3x3_s1x1_d1x1", "group_conv_k3x3_s2x2_d1x1",
      "pooling_ave_k3x3_s1x1", "pooling_max_k2x2_s1x1", "pooling_max_k3x3_s1x1"}},
    {{{4, 2, 1, 1, 1}},
     {{4, 2, 1, 1, 1}},
     {"depthwise_conv_k3x3_s1x1_d1x1_p1x1x1x1", "depthwise_conv_k3x3_s2x2_d1x1_p0x1x0x1",
      "depthwise_conv_k5x5_s2x2_d1x1_p1x2x1x2", "group_conv_k4x4_s2x2_d1x1",
      "group_conv_k5x5_s2x2_d1x1", "nv21_to_rgb", "pooling_ave_k7x7_s1x1", "resize_nearest",
      "rgb_to_nv21"}},
    {{{4, 1, 1, 4, 1}},
     {{4, 1, 1, 4, 1}},
     {"conv3d_k1x1x1_s2x2x2_d1x1x1", "conv_k1x1_s1x1_d1x1", "conv_k1x1_s2x2_d1x1",
      "group_conv_k1x1_s1x1_d1x1", "group_conv_k1x1_s1x4_d1x1", "space2depth"}},
    {{{1, 4, 1, 1, 1}},
     {{4, 4, 1, 1, 1}},
     {"conv_k5x5_s1x1_d1x1", "conv_k7x7_s1x1_d1x1", "conv_k9x9_s1x1_d1x1",
      "group_conv_k7x7_s1x1_d1x1", "group_conv_k9x9_s1x1_d1x1"}},
    {{{4, 1, 1, 1, 1}},
     {{4, 1, 1, 4, 1}},
     {"conv_k3x3_s1x1_d16x16", "conv_k3x3_s1x1_d2x2", "conv_k3x3_s1x1_d4x4",
      "conv_k3x3_s1x1_d8x8"}},
    {{{1, 2, 1, 1, 1}},
     {{4, 2, 1, 1, 1}},
     {"conv_k7x7_s2x2_d1x1", "conv_k7x7_s3x3_d1x1", "group_conv_k7x7_s2x2_d1x1"}},
    {{{4, 2, 1, 1, 1}},
     {{8, 2, 1, 1, 1}},
     {"group_deconv_k1x1_s2x2_d1x1", "group_deconv_k3x3_s2x2_d1x1", "group_deconv_k4x4_s2x2_d1x1"}},
    {{{8, 2, 1, 1, 1}},
     {{8, 2, 1, 1, 1}},
     {"depth2space", "group_deconv_k2x2_s2x2_d1x1", "upsample_2x2"}},
    {{{12, 3, 1, 1, 1}},
     {{12, 3, 1, 1, 1}},
     {"deconv_k3x3_s3x3_d1x1", "group_deconv_k3x3_s3x3_d1x1"}},
    {{{2, 2, 1, 1, 1}},
     {{4, 2, 1, 1, 1}},
     {"conv3d_k3x3x3_s1x1x1_d1x1x1", "depthwise_conv_k5x5_s1x1_d1x1_p2x2x2x2"}},
    {{{4, 2, 1, 1, 1}}, {{4, 2, 1, 2, 1}}, {"conv_k4x4_s1x1_d1x1", "conv_k7x1_s1x1_d1x1"}},
    {{{4, 2, 1, 1, 1}, {8, 4, 1, 1, 1}},
     {{8, 2, 1, 1, 1}, {8, 4, 1, 1, 1}},
     {"deconv_k4x4_s2x2_d1x1", "deconv_k4x4_s2x2_d1x1_p1x1x1x1"}},
    {{{4, 2, 1, 2, 1}}, {{4, 1, 1, 2, 1}}, {"conv_k1x3_s1x1_d1x1", "conv_k1x7_s1x1_d1x1"}},
    {{{4, 4, 1, 1, 1}},
     {{16, 4, 1, 1, 1}},
     {"deconv_k4x4_s4x4_d1x1", "group_deconv_k4x4_s4x4_d1x1"}},
    {{{4, 4, 1, 4, 1}}, {{4, 4, 1, 4, 1}}, {"winograd_4x4_3x3_step1", "winograd_4x4_3x3_step3"}},
    {{{8, 2, 1, 1, 1}}, {{8, 2, 1, 2, 1}}, {"deconv_k2x2_s2x2_d1x1", "deconv_k3x3_s2x2_d1x1"}},
    {{{1, 1, 1, 1, 1}}, {{4, 1, 1, 2, 1}}, {"conv_k1x5_s1x1_d1x1"}},
    {{{1, 1, 1, 4, 1}}, {{4, 1, 1, 1, 1}}, {"padding_replicate"}},
    {{{1, 1, 1, 4, 1}}, {{4, 1, 1, 2, 1}}, {"conv_k3x3_s3x3_d1x1"}},
    {{{1, 1, 1, 4, 1}}, {{4, 2, 1, 2, 1}}, {"conv_k3x3_s2x2_d1x1"}},
    {{{1, 2, 1, 1, 1}}, {{4, 1, 1, 1, 1}}, {"conv3d_k3x3x3_s2x2x2_d1x1x1"}},
    {{{1, 2, 1, 1, 1}}, {{4, 1, 1, 2, 1}}, {"conv_k5x5_s3x3_d1x1"}},
    {{{1, 4, 1, 1, 1}}, {{1, 4, 1, 1, 1}}, {"inner_product_axis_chw"}},
    {{{1, 4, 1, 1, 1}}, {{4, 2, 1, 2, 1}}, {"conv_k5x5_s2x2_d1x1"}},
    {{{2, 1, 1, 1, 1}}, {{4, 1, 1, 1, 1}}, {"group_conv_k2x2_s2x2_d1x1"}},
    {{{2, 1, 1, 2, 1}, {4, 2, 1, 4, 1}}, {{4, 1, 1, 2, 1}}, {"conv_k2x2_s2x2_d1x1"}},
    {{{4, 1, 1, 1, 1}}, {{4, 2, 1, 2, 1}}, {"conv_k5x1_s1x1_d1x1"}},
    {{{4, 2, 1, 1, 1}}, {{4, 1, 1, 1, 1}}, {"resize_bilinear"}},
    {{{4, 2, 1, 1, 1}}, {{4, 2, 1, 2, 1}, {4, 1, 1, 2, 1}}, {"conv_k4x4_s2x2_d1x1"}},
    {{{4, 2, 1, 1, 1}}, {{4, 4, 1, 1, 1}}, {"group_conv_k5x5_s1x1_d1x1"}},
    {{{4, 2, 1, 1, 1}, {4, 4, 1, 4, 1}}, {{4, 2, 1, 2, 1}}, {"conv_k2x2_s1x1_d1x1"}},
    {{{4, 2, 1, 2, 1}}, {{4, 2, 1, 2, 1}}, {"conv_k3x1_s1x1_d1x1"}},
    {{{4, 4, 1, 1, 1}}, {{16, 1, 1, 1, 1}}, {"group_deconv_k8x8_s4x4_d1x1"}},
    {{{4, 4, 1, 1, 1}}, {{16, 1, 1, 2, 1}}, {"deconv_k8x8_s4x4_d1x1"}},
    {{{4, 4, 1, 1, 1}}, {{4, 4, 1, 1, 1}}, {"transpose_axis_hw"}},
    {{{4, 4, 1, 2, 1}, {2, 2, 1, 2, 1}, {1, 2, 1, 1, 1}},
     {{4, 2, 1, 2, 1}},
     {"conv_k3x3_s1x1_d1x1"}},
    {{{8, 2, 1, 1, 1}}, {{32, 1, 1, 1, 1}}, {"group_deconv_k16x16_s8x8_d1x1"}},
    {{{8, 2, 1, 1, 1}}, {{32, 1, 1, 2, 1}}, {"deconv_k16x16_s8x8_d1x1"}},
    {{{8, 2, 2, 1, 1}}, {{8, 2, 2, 1, 1}}, {"upsample3d_2x2x2"}},
    {{{8, 4, 1, 1, 1}}, {{32, 1, 1, 2, 1}}, {"deconv_k8x8_s8x8_d1x1"}},
    {{{8, 4, 1, 1, 1}}, {{8, 2, 1, 2, 1}}, {"deconv_k3x3_s2x2_d1x1_p1x1"}},
};

// The list that drives the tests below. A name that is also in kRows is held to that row's
// records, and one that is not, such as "relu", is held to (4, 1, 1, 1, 1) in both memories. A new
// kernel therefore needs an entry here, and one in kRows only if its records differ.
const char* const kNames[] = {
    "argmax_axis_c",
    "argmax_axis_dhw",
    "argmin_axis_c",
    "argmin_axis_dhw",
    "conv_k1x1_s1x1_d1x1",
    "conv_k1x1_s2x2_d1x1",
    "conv_k1x3_s1x1_d1x1",
    "conv_k1x5_s1x1_d1x1",
    "conv_k1x7_s1x1_d1x1",
    "conv_k2x2_s1x1_d1x1",
    "conv_k2x2_s2x2_d1x1",
    "conv_k3x1_s1x1_d1x1",
    "conv_k3x3_s1x1_d16x16",
    "conv_k3x3_s1x1_d1x1",
    "conv_k3x3_s1x1_d2x2",
    "conv_k3x3_s1x1_d4x4",
    "conv_k3x3_s1x1_d8x8",
    "conv_k3x3_s2x2_d1x1",
    "conv_k3x3_s3x3_d1x1",
    "conv_k4x4_s1x1_d1x1",
    "conv_k4x4_s2x2_d1x1",
    "conv_k4x4_s4x1_d1x1",
    "conv_k4x4_s4x4_d1x1",
    "conv_k5x1_s1x1_d1x1",
    "conv_k5x5_s1x1_d1x1",
    "conv_k5x5_s2x2_d1x1",
    "conv_k5x5_s3x3_d1x1",
    "conv_k7x1_s1x1_d1x1",
    "conv_k7x7_s1x1_d1x1",
    "conv_k7x7_s2x2_d1x1",
    "conv_k7x7_s3x3_d1x1",
    "conv_k9x9_s1x1_d1x1",
    "winograd_4x4_3x3_step0",
    "winograd_4x4_3x3_step1",
    "winograd_4x4_3x3_step2",
    "winograd_4x4_3x3_step3",
    "depthwise_conv_k3x3_s1x1_d1x1_p1x1x1x1",
    "depthwise_conv_k3x3_s2x2_d1x1_p0x1x0x1",
    "depthwise_conv_k5x5_s1x1_d1x1_p2x2x2x2",
    "depthwise_conv_k5x5_s2x2_d1x1_p1x2x1x2",
    "depthwise_full_conv",
    "group_conv_k1x1_s1x1_d1x1",
    "group_conv_k1x1_s1x4_d1x1",
    "group_conv_k2x2_s2x2_d1x1",
    "group_conv_k3x3_s1x1_d1x1",
    "group_conv_k3x3_s1x1_d2x2",
    "group_conv_k3x3_s1x1_d4x4",
    "group_conv_k3x3_s1x1_d8x8",
    "group_conv_k3x3_s2x2_d1x1",
    "group_conv_k3x3_s3x3_d1x1",
    "group_conv_k4x4_s2x2_d1x1",
    "group_conv_k5x5_s1x1_d1x1",
    "group_conv_k5x5_s2x2_d1x1",
    "group_conv_k7x7_s1x1_d1x1",
    "group_conv_k7x7_s2x2_d1x1",
    "group_conv_k9x9_s1x1_d1x1",
    "deconv_k16x16_s8x8_d1x1",
    "deconv_k2x2_s2x2_d1x1",
    "deconv_k3x3_s2x2_d1x1",
    "deconv_k3x3_s2x2_d1x1_p1x1",
    "deconv_k3x3_s3x3_d1x1",
    "deconv_k4x4_s2x2_d1x1",
    "deconv_k4x4_s2x2_d1x1_p1x1x1x1",
    "deconv_k4x4_s4x4_d1x1",
    "deconv_k8x8_s4x4_d1x1",
    "deconv_k8x8_s8x8_d1x1",
    "group_deconv_k16x16_s8x8_d1x1",
    "group_deconv_k1x1_s2x2_d1x1",
    "group_deconv_k2x2_s2x2_d1x1",
    "group_deconv_k3x3_s2x2_d1x1",
    "group_deconv_k3x3_s3x3_d1x1",
    "group_deconv_k4x4_s2x2_d1x1",
    "group_deconv_k4x4_s4x4_d1x1",
    "group_deconv_k8x8_s4x4_d1x1",
    "conv3d_k1x1x1_s2x2x2_d1x1x1",
    "conv3d_k3x3x3_s1x1x1_d1x1x1",
    "conv3d_k3x3x3_s1x1x1_d2x2x2",
    "conv3d_k3x3x3_s2x2x2_d1x1x1",
    "padding3d_constant",
    "padding3d_reflect",
    "upsample3d_2x2x2",
    "global_pooling_ave",
    "global_pooling_max",
    "global_pooling_max_axis_w",
    "pooling_ave_k2x2_s2x2",
    "pooling_ave_k3x3_s1x1",
    "pooling_ave_k3x3_s2x2",
    "pooling_ave_k3x3_s3x3",
    "pooling_ave_k4x4_s1x1",
    "pooling_ave_k4x8_s4x8",
    "pooling_ave_k7x7_s1x1",
    "pooling_k1x1_s2x2",
    "pooling_k1x1_s4x4",
    "pooling_max_k2x2_s1x1",
    "pooling_max_k2x2_s2x1",
    "pooling_max_k2x2_s2x2",
    "pooling_max_k3x3_s1x1",
    "pooling_max_k3x3_s2x2",
    "pooling_max_k3x3_s3x3",
    "pooling_max_k5x5_s1x1",
    "pooling_max_k7x7_s3x3",
    "inner_product_axis_c",
    "inner_product_axis_chw",
    "inner_product_axis_w",
    "lstm_step0",
    "lstm_step1",
    "lstm_step2",
    "matmul_axis_w",
    "instance_norm_step0",
    "instance_norm_step1",
    "layer_norm_w_step0",
    "layer_norm_w_step1",
    "normalizenn_axis_c",
    "reduce_max_axis_c",
    "reduce_mean_axis_c",
    "reduce_min_axis_c",
    "softmax_axis_c",
    "softmax_axis_h",
    "softmax_axis_w",
    "softmax_axis_w_reduce",
    "topk",
    "clamp",
    "eltwise_matrix_matrix",
    "eltwise_matrix_scalar",
    "eltwise_matrix_vector",
    "elu",
    "equal_select",
    "hardswish",
    "mad_in",
    "math_function",
    "max_select",
    "max_select_norm_step0",
    "max_select_norm_step1",
    "relu",
    "scale",
    "sigmoid",
    "softplus",
    "tanh",
    "concat_common",
    "constexpand_axis_c",
    "depth2space",
    "depth2space_common",
    "gather",
    "nchw_to_oihw",
    "padding_constant",
    "padding_reflect",
    "padding_remove",
    "padding_replicate",
    "permute",
    "reshape_chw",
    "reshape_hwc",
    "shuffle_channel",
    "shuffle_channel_concat",
    "slice_axis_w",
    "slice_common",
    "space2depth",
    "space2depth_common",
    "strided_slice",
    "tile_axis_c",
    "tile_axis_hw",
    "tile_common",
    "transpose_axis_c",
    "transpose_axis_hw",
    "dt2uchar",
    "float2half",
    "half2float",
    "nv21_to_rgb",
    "rgb_to_nv21",
    "uchar2dt",
    "cost_volume",
    "gman",
    "grid_sample_4d",
    "grid_sample_5d",
    "priorbox",
    "resize_bilinear",
    "resize_nearest",
    "upsample_2x2",
};

// Pins the length at compile time, since the expected key total further down is a literal worked
// out from it. Adding or dropping a name means changing both numbers.
static_assert(std::size(kNames) == 177);

// Each suffix starts with an underscore because it is appended straight after "_arm64". Five
// targets in two precisions give 10 of the 14 keys of a name.
constexpr const char* kBufferTargets[] = {"_amd_gfx1040", "_mali_bifrost_r26p0",
                                          "_mali_bifrost_r32p1", "_mali_valhall_r26p0",
                                          "_mali_valhall_r32p1"};
// Two targets in two precisions give the other 4 keys of a name.
constexpr const char* kImageTargets[] = {"_qc_adreno_640", "_qc_adreno_730"};

// Finds the expected records of a kernel by a linear search in which the first matching row wins.
// A null result is not an error: it means the kernel has the default records. The returned pointer
// refers to the constant table, so it stays valid for the whole run.
const RecordRow* RowOf(const std::string& name) {
  // The row is taken by reference because its address is returned. The search value is a
  // std::string, so each comparison with a table entry compares the characters and not the
  // pointers.
  for (const RecordRow& row : kRows)
    if (std::find(row.kernels.begin(), row.kernels.end(), name) != row.kernels.end()) return &row;
  return nullptr;
}

// Flattens the variants registered under a key into plain vectors that gtest can compare and
// print.
Records Registered(const std::string& key) {
  Records out;
  const StringPack* pack = FindKernelBinary(key);
  // An unknown key gives an empty list. None of the expected lists is empty, so a missing key
  // shows up as an ordinary mismatch with the key in the message, not as a null dereference.
  if (pack == nullptr) return out;
  for (const KernelVariant& v : pack->variants)
    out.push_back({v.f[0], v.f[1], v.f[2], v.f[3], v.f[4]});
  return out;
}

// Walks names, precisions and targets, and for each target checks both memory kinds: the one it
// should have, with its records, and the one it must not have.
TEST(KernelKeys, EveryHeldKernelResolvesOnEveryTargetWithItsRecords) {
  // Needed before the first lookup. This is a plain TEST without the GpuTest fixture, so it cannot
  // count on a suite set-up having installed the backend.
  GpuBackendInstall();
  // The expectation for names that RowOf() does not find, shared by buffer and image targets.
  const Records plain = {{4, 1, 1, 1, 1}};
  size_t resolved = 0, held = 0;
  for (const char* name : kNames) {
    if (!HasBuiltInKernel(name)) {
      // One failure per missing kernel is enough. Going on with the name would add a failure for
      // each of its 14 keys and bury the cause.
      ADD_FAILURE() << "not held: " << name;
      continue;
    }
    // Counted apart from the resolved keys, so that the totals at the end tell a missing kernel
    // from a missing target.
    ++held;
    const RecordRow* row = RowOf(name);
    for (const char* half : {"", "_half"}) {
      for (const char* target : kBufferTargets) {
        // The precision goes between the memory kind and the architecture, and is empty for float.
        // For "relu" in half on the first target this gives "relu_buffer_half_arm64_amd_gfx1040".
        const std::string key = std::string(name) + "_buffer" + half + "_arm64" + target;
        EXPECT_EQ(Registered(key), row ? row->buffer : plain) << key;
        // Adds 1 when the key exists, whatever its records are, so a wrong record fails the
        // comparison above without also disturbing the total.
        resolved += FindKernelBinary(key) != nullptr;
        // The same target with the other memory kind: a buffer target must not offer an image
        // program.
        EXPECT_EQ(FindKernelBinary(std::string(name) + "_image" + half + "_arm64" + target),
                  nullptr);
      }
      for (const char* target : kImageTargets) {
        const std::string key = std::string(name) + "_image" + half + "_arm64" + target;
        EXPECT_EQ(Registered(key), row ? row->image : plain) << key;
        resolved += FindKernelBinary(key) != nullptr;
        // The mirror check: an image target must not offer a buffer program.
        EXPECT_EQ(FindKernelBinary(std::string(name) + "_buffer" + half + "_arm64" + target),
                  nullptr);
      }
      // Targets without programs.
      for (const char* other : {"_qc_adreno_540", "_mali_valhall_r32p0", "_mali_valhall"})
        EXPECT_EQ(FindKernelBinary(std::string(name) + "_buffer" + half + "_arm64" + other),
                  nullptr);
    }
  }
  // The library holds the 177 names and no other.
  EXPECT_EQ(held, std::size(kNames));
  // The loop above can only show that the listed names are present. Comparing the library's own
  // count catches a built-in kernel that was added without being listed in kNames.
  EXPECT_EQ(BuiltInKernelCount(), std::size(kNames));
  // 177 names x 2 precisions x 7 targets = 2478.
  EXPECT_EQ(resolved, 2478u);
  // Puts the total into the gtest report as a property of this test, next to the printed line.
  RecordProperty("resolved_keys", std::to_string(resolved));
  std::printf("%zu of 2478 keys resolve\n", resolved);
}

// A registration fills its own vector and gives the registry a copy; a key registered again
// keeps its first program and records.
TEST(KernelKeys, ARegisteredKeyKeepsItsFirstProgramAndRecords) {
  // Static because the registry keeps the pointer to the program bytes, as the pointer comparison
  // below shows, and its entry is still there after this test returns.
  static const unsigned char first_program[4] = {1, 2, 3, 4}, second_program[2] = {5, 6};
  static std::vector<KernelVariant> first, second;
  // A name outside kNames, so that these registrations cannot meet the key of a built-in kernel.
  const char* key = "registration_test_buffer_arm64_mali_valhall_r32p1";
  // Registers two variants in one call, in the order given. The size is passed explicitly because
  // the program is raw bytes without a terminator.
  RegisterKernelBinary2(&first, key, first_program, sizeof first_program, {4, 2, 1, 1, 1},
                        {8, 4, 1, 1, 1});
  // Differs from the first call in program, size and records, so any part of it that replaced the
  // first entry would show below.
  RegisterKernelBinary(&second, key, second_program, sizeof second_program, {1, 1, 1, 1, 1});
  const StringPack* pack = FindKernelBinary(key);
  ASSERT_NE(pack, nullptr);
  // Compares addresses, not contents: the entry must point at the very array of the first call.
  EXPECT_EQ(pack->program, first_program);
  EXPECT_EQ(pack->size, sizeof first_program);
  ASSERT_EQ(pack->variants.size(), 2u);
  // The second variant given is the second one stored, so the order of registration is kept.
  EXPECT_EQ(pack->variants[1].f[0], 8u);
  EXPECT_EQ(first.size(), 2u);
  // The refused registration still fills the caller's own vector; only the registry's entry is
  // left alone.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].f[0], 1u);
  // The registry holds a copy: the vector may change without touching it.
  first.clear();
  // Looked up again instead of using the earlier pointer, so the check covers what a later caller
  // would get.
  EXPECT_EQ(FindKernelBinary(key)->variants.size(), 2u);
}

// The source of a kernel: its name without the shape ("conv_k3x3_s1x1_d1x1" is "conv",
// "pooling_max_k2x2_s2x2" is "pooling_max"); the shapes of one source differ only in defines.
std::string SourceOf(const std::string& name) {
  // Looks for "_k" followed by a digit, because "_k" alone could also begin an ordinary word; in
  // that case the search resumes one character further on. For "deconv_k4x4_s2x2_d1x1" it stops at
  // position 6 and returns "deconv". The cast is needed because isdigit is undefined for negative
  // char values.
  for (size_t at = name.find("_k"); at != std::string::npos; at = name.find("_k", at + 1))
    if (at + 2 < name.size() && std::isdigit(static_cast<unsigned char>(name[at + 2])))
      return name.substr(0, at);
  // A name without a shape is its own source, so winograd_4x4_3x3_step0 to step3 count as four.
  return name;
}

// Builds the programs of the runtime's memory kind in float and half: one shape of every
// source, or with DUSKLITE_BUILD_ALL_KERNELS set (scripts/build_kernels.sh) every program.
TEST_F(GpuTest, EveryKernelSourceBuildsInBothPrecisions) {
  // Only the presence of the variable matters: setting it to "0" or to an empty string also
  // selects every program.
  const bool all = std::getenv("DUSKLITE_BUILD_ALL_KERNELS") != nullptr;
  // A run covers one memory kind, the one the runtime has chosen for its device.
  const std::string memory = Runtime().memory_mode == kImageMode ? "_image" : "_buffer";
  std::set<std::string> sources;
  size_t built = 0;
  for (const char* name : kNames) {
    // The order of the tests matters. A kernel that is not held is skipped before the insert, so
    // it does not use up its source and a later shape can still stand for it. The insert succeeds
    // only for the first name of a source, so conv_k1x1_s1x1_d1x1 is built for "conv" and the
    // later shapes are skipped. With all set, the set is not touched.
    if (!HasBuiltInKernel(name) || (!all && !sources.insert(SourceOf(name)).second)) continue;
    for (const char* half : {"", "_half"}) {
      // Unlike the registry keys above, this name ends after the precision, as in
      // "relu_image_half", with no architecture or target.
      const std::string program = std::string(name) + memory + half;
      EXPECT_NE(OclRuntimeGetProgram(Runtime(), program), nullptr) << program;
      ++built;
    }
  }
  // The + 1 skips the leading underscore, so the line reads "buffer" or "image".
  std::printf("%zu %s programs built\n", built, memory.c_str() + 1);
}

}  // namespace
}  // namespace orvnn::gpu::test
