// The input and output operators against plain index arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "cpu_net.h"

namespace orvnn {
namespace {

using testing::CpuNet;
using testing::PassThrough;

std::vector<float> Ramp(size_t n, float step = 1.0f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * step - 7.0f;
  return v;
}

TEST(InputTest, PlanarCopyPadsPlanesAndZeroCopyWhereGeometryMatches) {
  struct Case {
    uint32_t h, w;
    bool zero_copy;
  };
  for (const Case& c : {Case{5, 5, false}, Case{4, 4, true}}) {
    CpuNet n(PassThrough({.c = 3, .h = c.h, .w = c.w}));
    const uint32_t dims[5] = {1, 3, c.h, c.w, 1};
    std::vector<float> in = Ramp(3 * c.h * c.w), out(in.size(), 0.0f);
    n.SetInput(dtype::kFloat32, layout::kNchw, dims, in.data());
    n.SetOutput(dtype::kFloat32, layout::kNchw, out.data());
    ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
    const NetTensor& t = n.InputTensor();
    EXPECT_EQ(t.data == in.data(), c.zero_copy);
    const uint32_t plane = AlignUp(c.h * c.w, 4);
    const float* data = static_cast<const float*>(t.data);
    for (uint32_t ch = 0; ch < 3; ++ch)
      for (uint32_t i = 0; i < c.h * c.w; ++i)
        ASSERT_EQ(data[ch * plane + i], in[ch * c.h * c.w + i]);
    EXPECT_EQ(out, in);
  }
}

TEST(InputTest, ZeroCopyBindingEndsWithItsForward) {
  CpuNet n(PassThrough({.c = 1, .h = 4, .w = 4}));
  const uint32_t dims[5] = {1, 1, 4, 4, 1};
  std::vector<float> first = Ramp(16), out(16);
  n.SetInput(dtype::kFloat32, layout::kNchw, dims, first.data());
  n.SetOutput(dtype::kFloat32, layout::kNchw, out.data());
  ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
  ASSERT_EQ(n.InputTensor().data, first.data());
  // A second caller with padded rows takes the copy path; the first buffer stays untouched.
  const std::vector<float> kept = first;
  std::vector<float> second(4 * 8, 100.0f);
  const uint32_t align[4] = {8, 1, 1, 1};
  n.SetInput(dtype::kFloat32, layout::kNchw, dims, second.data(), align);
  ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
  EXPECT_EQ(first, kept);
  EXPECT_NE(n.InputTensor().data, first.data());
  EXPECT_EQ(out, std::vector<float>(16, 100.0f));
}

TEST(InputOutputTest, InterleavedBothWays) {
  CpuNet n(PassThrough({.c = 3, .h = 2, .w = 5}));
  const uint32_t dims[5] = {1, 3, 2, 5, 1};
  const uint32_t out_align[4] = {4, 1, 1, 1};  // pixels of 4 floats
  std::vector<float> in = Ramp(30), out(2 * 5 * 4, -1.0f);
  n.SetInput(dtype::kFloat32, layout::kNhwc, dims, in.data());
  n.SetOutput(dtype::kFloat32, layout::kNhwc, out.data(), out_align);
  ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
  const float* t = static_cast<const float*>(n.InputTensor().data);
  for (uint32_t c = 0; c < 3; ++c)
    for (uint32_t h = 0; h < 2; ++h)
      for (uint32_t w = 0; w < 5; ++w) {
        const float v = in[(h * 5 + w) * 3 + c];
        ASSERT_EQ(t[c * 12 + h * 5 + w], v);  // plane of 10 padded to 12
        ASSERT_EQ(out[(h * 5 + w) * 4 + c], v);
      }
  for (uint32_t p = 0; p < 10; ++p) EXPECT_EQ(out[p * 4 + 3], -1.0f) << "pixel padding kept";
}

TEST(InputOutputTest, EightBitWidensAndFloatNarrowsWithSaturation) {
  CpuNet n(PassThrough({.c = 2, .h = 1, .w = 5}));
  const uint32_t dims[5] = {1, 2, 1, 5, 1};
  std::vector<uint8_t> in = {0, 1, 127, 254, 255, 9, 8, 7, 6, 5};
  std::vector<float> widened(10);
  n.SetInput(dtype::kUint8, layout::kNchw, dims, in.data());
  n.SetOutput(dtype::kFloat32, layout::kNchw, widened.data());
  ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(widened[i], static_cast<float>(in[i]));

  // The narrowing table, written straight into the tensor the output reads.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float values[5] = {-3.5f, 12.9f, 255.0f, 300.0f, nan};
  const uint8_t expected[5] = {0, 12, 255, 255, 255};
  std::vector<uint8_t> narrowed(10, 77);
  n.SetOutput(dtype::kUint8, layout::kNchw, narrowed.data());
  ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);  // prepares with the new output
  float* t = static_cast<float*>(n.OutputTensor().data);
  for (int i = 0; i < 5; ++i) t[i] = values[i];
  const ArenaList* outputs[3] = {&n.net()->header.output_layers, &n.net()->header.output_layers,
                                 &n.net()->header.output_layers};
  ASSERT_EQ(NetRunLayers(n.net(), outputs), kNnOk);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(narrowed[i], expected[i]) << values[i];
}

TEST(InputOutputTest, TwoPlaneChromaOrder) {
  constexpr uint32_t kH = 4, kW = 16;
  CpuNet n(PassThrough({.c = 2, .h = kH, .w = kW}, dtype::kUint8, layout::kNv12));
  const uint32_t dims[5] = {1, 2, kH, kW, 1};
  std::vector<uint8_t> in(kW * kH * 2), out(in.size(), 0);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7);
  n.SetInput(dtype::kUint8, layout::kNv21, dims, in.data());  // caller order 16, tensor 17
  n.SetOutput(dtype::kUint8, layout::kNv12, out.data());
  ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
  const uint8_t* t = static_cast<const uint8_t*>(n.InputTensor().data);
  const uint32_t plane = kW * kH;  // rows of 16 bytes need no padding
  for (uint32_t i = 0; i < plane; ++i) ASSERT_EQ(t[i], in[i]) << "luma";
  for (uint32_t i = 0; i < plane / 2; ++i) ASSERT_EQ(t[plane + i], in[plane + (i ^ 1u)]) << i;
  for (uint32_t i = 0; i < plane * 3 / 2; ++i) ASSERT_EQ(out[i], t[i]) << "same order, plain";
  n.SetOutput(dtype::kUint8, layout::kNv21, out.data());
  EXPECT_EQ(OrvNN_Forward(n.net(), nullptr), kNnNotSupported) << "16 from a tensor of 17";
}

TEST(InputOutputTest, RefusalsAreStatuses) {
  struct Case {
    const char* what;
    uint32_t tensor_type, tensor_layout, c;
    uint32_t in_type, in_layout, out_type, out_layout;
    bool null_input;
    Status status;
  };
  const Case cases[] = {
      {"null buffer", dtype::kFloat32, 0, 3, dtype::kFloat32, 0, dtype::kFloat32, 0, true,
       kNnBadArgument},
      {"float into 8-bit", dtype::kUint8, 0, 3, dtype::kFloat32, 0, dtype::kUint8, 0, false,
       kNnNotSupported},
      {"16-bit into float", dtype::kFloat32, 0, 3, dtype::kUint16, 0, dtype::kFloat32, 0, false,
       kNnNotSupported},
      {"YUV422P of 3 channels", dtype::kUint8, 0, 3, dtype::kUint8, layout::kYuv422p, dtype::kUint8,
       0, false, kNnBadArgument},
      {"8-bit output layout 46", dtype::kUint8, 0, 1, dtype::kUint8, 0, dtype::kUint8,
       layout::kUyvy, false, kNnNotSupported},
      {"unknown caller type", dtype::kFloat32, 0, 3, 77, 0, dtype::kFloat32, 0, false,
       kNnNotSupported},
  };
  for (const Case& c : cases) {
    CpuNet n(PassThrough({.c = c.c, .h = 4, .w = 8}, c.tensor_type, c.tensor_layout));
    const uint32_t dims[5] = {1, c.c, 4, 8, 1};
    std::vector<float> in(256, 1.0f), out(256);
    n.SetInput(c.in_type, c.in_layout, dims, c.null_input ? nullptr : in.data());
    n.SetOutput(c.out_type, c.out_layout, out.data());
    EXPECT_EQ(OrvNN_Forward(n.net(), nullptr), c.status) << c.what;
  }
}

}  // namespace
}  // namespace orvnn
