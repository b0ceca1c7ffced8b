// The fixed-point conversions through the engine: float and 8-bit data to 32-bit fixed point
// in both padded layouts and back, the truncating conversions at their edges, the padding
// copies over every batch, and the refusals.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "layer_net.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/layer_records.h"

namespace orvnn {
namespace {

using testing::Buffer;
using testing::Dims;

constexpr std::array<uint32_t, 5> kRowAligned = {16, 1, 1, 1, 1}, kChannelAligned = {1, 1, 4, 1, 1};

// input -> FixPoint (kind, factor, output type, factors) [-> UnfixPoint (kind, factor)] -> output
struct Chain {
  writer::Graph g;
  uint32_t fix = 0, unfix = 0;
  Chain(const Dims& d, uint32_t in_type, uint32_t kind, uint32_t fixed_type,
        std::array<uint32_t, 5> factors, bool back, uint32_t factor = 1) {
    const auto x = g.AddInput(d.Shape(), in_type);
    fix = g.AddLayer(layer_id::kFixPoint, {x});
    g.Params<LayerFixPoint>(fix).kind = kind;
    g.Params<LayerFixPoint>(fix).factor = factor;
    g.SetTensorType(g.Output(fix), fixed_type);
    g.SetTensorLayout(g.Output(fix), layout::kNchw, factors);
    if (!back) {
      g.MarkOutput(g.Output(fix));
      return;
    }
    unfix = g.AddLayer(layer_id::kUnfixPoint, {g.Output(fix)});
    g.Params<LayerFixPoint>(unfix).kind = kind;
    g.Params<LayerFixPoint>(unfix).factor = factor;
    g.SetTensorType(g.Output(unfix), in_type);
    g.MarkOutput(g.Output(unfix));
  }
};

TEST(FixPointTest, FloatRoundTripsThroughBothLayouts) {
  const Dims d = {2, 3, 3, 10};
  for (const auto& factors : {kRowAligned, kChannelAligned}) {
    SCOPED_TRACE(factors[0]);
    Chain c(d, dtype::kFloat32, 0, dtype::kInt32, factors, true, 256);
    testing::CpuNet n(c.g);
    std::vector<Buffer<float>> ins = {{d, testing::Ramp(d.Count(), 7, -100.0f, 100.0f)}};
    ins[0].v[0] = 1.5f;
    ins[0].v[1] = -1.999f;
    std::vector<Buffer<float>> outs = {{d, {}}};
    ASSERT_EQ(testing::Forward(n, ins, outs), kNnOk);
    for (size_t i = 0; i < d.Count(); ++i)
      ASSERT_EQ(outs[0].v[i], std::trunc(ins[0].v[i] * 256.0f) / 256.0f) << i;
    EXPECT_EQ(outs[0].v[1], -511.0f / 256.0f);
  }
}

// Float to 32 bits truncates toward zero and saturates; 32 bits to bytes saturates. (An 8-bit
// FixPoint output at the network's edge takes the CPU factors, so bytes are seen through
// UnfixPoint.)
TEST(FixPointTest, ConversionsTruncateAndSaturate) {
  const Dims d = {1, 3, 2, 13};  // rows of 13: eight and five
  Chain c(d, dtype::kFloat32, 1, dtype::kInt32, kChannelAligned, false);
  testing::CpuNet n(c.g);
  const float edge[5] = {-3.7f, 3.7f, 3e9f, -3e9f, std::nanf("")};
  const int32_t want[5] = {-3, 3, INT32_MAX, INT32_MIN, 0};
  std::vector<float> x(d.Count());
  for (size_t i = 0; i < x.size(); ++i) x[i] = edge[i % 5];
  std::vector<int32_t> y(d.Count(), 1);
  const uint32_t dims[5] = {d.b, d.c, d.h, d.w, 1};
  n.SetInput(dtype::kFloat32, layout::kNchw, dims, x.data());
  n.SetOutput(dtype::kInt32, layout::kNchw, y.data());
  ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
  for (size_t i = 0; i < y.size(); ++i) ASSERT_EQ(y[i], want[i % 5]) << i;

  Chain bytes({1, 1, 1, 4}, dtype::kFloat32, 0, dtype::kInt32, kRowAligned, true, 16);
  bytes.g.SetTensorType(bytes.g.Output(bytes.unfix), dtype::kUint8, 0.5f, 128);
  testing::CpuNet m(bytes.g);
  std::vector<float> v = {1.0f, -4.0f, 6250.0f, -6250.0f};  // 16, -64, 100000, -100000
  std::vector<uint8_t> q(4, 1);
  const uint32_t four[5] = {1, 1, 1, 4, 1};
  m.SetInput(dtype::kFloat32, layout::kNchw, four, v.data());
  m.SetOutput(dtype::kUint8, layout::kNchw, q.data());
  ASSERT_EQ(OrvNN_Forward(m.net(), nullptr), kNnOk);
  EXPECT_EQ(q, (std::vector<uint8_t>{130, 120, 255, 0}));
}

TEST(FixPointTest, BytesRoundTripWithScaleAndZeroPoint) {
  const Dims d = {1, 2, 3, 9};
  Chain c(d, dtype::kUint8, 5, dtype::kInt32, kRowAligned, true, 16);
  c.g.SetTensorType(writer::TensorRef{1}, dtype::kUint8, 0.5f, 128);
  c.g.SetTensorType(c.g.Output(c.unfix), dtype::kUint8, 0.5f, 128);
  testing::CpuNet n(c.g);
  std::vector<Buffer<uint8_t>> ins = {{d, testing::Bytes(d.Count(), 3)}};
  ins[0].v[0] = 130;  // 16 in fixed point
  ins[0].v[1] = 120;  // -64
  std::vector<Buffer<uint8_t>> outs = {{d, {}}};
  ASSERT_EQ(testing::Forward(n, ins, outs), kNnOk);
  EXPECT_EQ(outs[0].v, ins[0].v);
}

// The padding is removed and added again on every batch, not only the first.
TEST(FixPointTest, PaddingCopiesRoundTripEveryBatch) {
  const Dims d = {3, 2, 3, 5};
  {
    Chain c(d, dtype::kFloat32, 3, dtype::kFloat32, {1, 1, 1, 1, 1}, true);
    testing::CpuNet n(c.g);
    std::vector<Buffer<float>> ins = {{d, testing::Ramp(d.Count(), 4)}}, outs = {{d, {}}};
    ASSERT_EQ(testing::Forward(n, ins, outs), kNnOk);
    EXPECT_EQ(outs[0].v, ins[0].v);
  }
  Chain c(d, dtype::kUint8, 3, dtype::kUint8, {1, 1, 1, 1, 1}, true);
  testing::CpuNet n(c.g);
  std::vector<Buffer<uint8_t>> ins = {{d, testing::Bytes(d.Count(), 4)}}, outs = {{d, {}}};
  ASSERT_EQ(testing::Forward(n, ins, outs), kNnOk);
  EXPECT_EQ(outs[0].v, ins[0].v);
}

TEST(FixPointTest, Refusals) {
  const Dims d = {1, 2, 2, 4};
  struct Bad {
    const char* name;
    uint32_t kind;
    std::array<uint32_t, 5> factors;
  };
  for (const Bad& b : {Bad{"factors that give no layout", 0, {1, 1, 1, 1, 1}},
                       Bad{"a plane factor", 0, {1, 4, 1, 1, 1}}, Bad{"kind 4", 4, kRowAligned}}) {
    SCOPED_TRACE(b.name);
    Chain c(d, dtype::kFloat32, b.kind, dtype::kInt32, b.factors, true, 4);
    testing::CpuNet n(c.g);
    std::vector<Buffer<float>> ins = {{d, testing::Ramp(d.Count(), 1)}}, outs = {{d, {}}};
    EXPECT_EQ(testing::Forward(n, ins, outs), kNnBadArgument);
  }
}

}  // namespace
}  // namespace orvnn

namespace orvnn {
namespace {

// An output that the fixed-point-to-float conversion produces is written straight into the
// caller's planar buffer when its planes need no padding (8 x 8); a 5 x 5 output keeps its
// planned tensor and is copied out. Canaries around the caller's buffer stay untouched.
TEST(FixPointTest, UnfixedOutputGoesStraightToTheCaller) {
  for (uint32_t side : {8u, 5u}) {
    SCOPED_TRACE(side);
    const Dims d = {1, 2, side, side};
    Chain c(d, dtype::kFloat32, 0, dtype::kInt32, kRowAligned, true, 16);
    testing::CpuNet n(c.g);
    std::vector<float> x = testing::Ramp(d.Count(), 3, -50.0f, 50.0f);
    constexpr size_t kGuard = 16;
    std::vector<float> y(d.Count() + 2 * kGuard, -7.0f);
    const uint32_t dims[5] = {1, 2, side, side, 1};
    n.SetInput(dtype::kFloat32, layout::kNchw, dims, x.data());
    n.SetOutput(dtype::kFloat32, layout::kNchw, y.data() + kGuard);
    ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
    EXPECT_EQ(n.OutputTensor().data == y.data() + kGuard, side == 8);
    for (size_t i = 0; i < d.Count(); ++i)
      ASSERT_EQ(y[kGuard + i], std::trunc(x[i] * 16.0f) / 16.0f) << i;
    for (size_t i = 0; i < kGuard; ++i) {
      ASSERT_EQ(y[i], -7.0f);
      ASSERT_EQ(y[kGuard + d.Count() + i], -7.0f);
    }
  }
}

}  // namespace
}  // namespace orvnn
