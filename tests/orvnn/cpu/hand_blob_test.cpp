// Networks laid out by hand from the stored format (no model writer): one layer of each of
// several operator families with its operator record as stored models carry it, reserved
// words zero, run on the CPU backend against plain double-precision loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "layer_net.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/op_env.h"
#include "tests/orvnn/support/blob_builder.h"

namespace orvnn {
namespace {

using testing::BlobBuilder;
using testing::Float4d;
using testing::HandNet;

constexpr uint32_t kNormalizeNNId = 0x248;
constexpr uint32_t kCropClass = 644;
constexpr uint32_t kHardSigmoidId = 0x3ce, kTileId = 0x134, kArgMaxId = 0x341;

// Dense values of a (B, C, H, W) tensor; element (b, c, h, w) at ((b C + c) H + h) W + w.
struct Dense {
  uint32_t b, c, h, w;
  std::vector<float> v;
  float At(uint32_t n, uint32_t k, uint32_t y, uint32_t x) const {
    return v[((size_t{n} * c + k) * h + y) * w + x];
  }
  size_t Count() const { return size_t{b} * c * h * w; }
};

Dense Values(uint32_t b, uint32_t c, uint32_t h, uint32_t w, uint32_t seed) {
  Dense d{b, c, h, w, {}};
  d.v = testing::Ramp(d.Count(), seed);
  return d;
}

// Runs a built network on dense float inputs; the output has `out` extents.
std::vector<float> RunHand(BlobBuilder& b, std::vector<Dense>& in, const Dense& out) {
  HandNet n(b.Finish());
  EXPECT_EQ(n.created(), kNnOk);
  if (n.created() != kNnOk) return {};
  for (uint32_t i = 0; i < in.size(); ++i) {
    const uint32_t dims[5] = {in[i].b, in[i].c, in[i].h, in[i].w, 1};
    n.BindInput(i, dtype::kFloat32, dims, in[i].v.data());
  }
  std::vector<float> y(out.Count(), -1234.0f);
  n.BindOutput(0, dtype::kFloat32, y.data());
  EXPECT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
  return y;
}

TEST(HandBlobTest, Rectifier) {
  BlobBuilder b;
  const uint32_t x = b.Tensor(Float4d({1, 3, 5, 5})), y = b.Tensor(Float4d({1, 3, 5, 5}));
  b.Input(x);
  b.Layer<LayerRecord<32>>(layer_id::kReLU, {x}, {y}, {}, {cpu_class::kReLU, 36});
  b.Output(y);
  std::vector<Dense> in = {Values(1, 3, 5, 5, 1)};
  const std::vector<float> got = RunHand(b, in, in[0]);
  ASSERT_EQ(got.size(), in[0].Count());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], std::max(in[0].v[i], 0.0f)) << i;
}

// The product's record keeps only its workspace offset: bytes 8 to 39 are zero.
TEST(HandBlobTest, MatrixProductInItsWorkspace) {
  const uint32_t m = 3, k = 6, n = 5, c = 2;
  BlobBuilder b;
  const uint32_t a = b.Tensor(Float4d({1, c, m, k})), bt = b.Tensor(Float4d({1, c, k, n}));
  const uint32_t y = b.Tensor(Float4d({1, c, m, n}));
  b.Input(a);
  b.Input(bt);
  // The transposed B planes of one batch: C_B x P_B floats, in a 16-byte aligned block.
  const uint32_t packed = c * AlignUp(k * n, 4) * 4;
  b.Layer<LayerMatMul>(layer_id::kMatMul, {a, bt}, {y}, {}, {cpu_class::kMatMul, 40, packed + 64});
  b.Output(y);
  std::vector<Dense> in = {Values(1, c, m, k, 2), Values(1, c, k, n, 3)};
  const std::vector<float> got = RunHand(b, in, {1, c, m, n, {}});
  ASSERT_EQ(got.size(), size_t{c} * m * n);
  for (uint32_t ch = 0; ch < c; ++ch)
    for (uint32_t i = 0; i < m; ++i)
      for (uint32_t j = 0; j < n; ++j) {
        double sum = 0;
        for (uint32_t t = 0; t < k; ++t)
          sum += double{in[0].At(0, ch, i, t)} * in[1].At(0, ch, t, j);
        EXPECT_NEAR(got[(ch * m + i) * n + j], sum, 1e-5) << ch << i << j;
      }
}

// From format 283 on the L2 normalisation keeps its inverses in its workspace; the record
// holds only the offset.
TEST(HandBlobTest, L2NormalisationInItsWorkspace) {
  const uint32_t c = 3, h = 3, w = 5;
  BlobBuilder b(283);
  const uint32_t x = b.Tensor(Float4d({2, c, h, w})), y = b.Tensor(Float4d({2, c, h, w}));
  b.Input(x);
  const uint32_t l = b.Layer<LayerNormalizeNN>(
      kNormalizeNNId, {x}, {y}, {}, {cpu_class::kNormalizeNN, 36, AlignUp(h * w, 4) * 4 + 32});
  auto& p = *b.Get<LayerNormalizeNN>(l);
  p.order = 2.0f, p.mode = 1, p.epsilon = 1e-12f;
  b.Output(y);
  std::vector<Dense> in = {Values(2, c, h, w, 4)};
  const std::vector<float> got = RunHand(b, in, in[0]);
  ASSERT_EQ(got.size(), in[0].Count());
  for (uint32_t n = 0; n < 2; ++n)
    for (uint32_t q = 0; q < h * w; ++q) {
      double sum = 1e-12;
      for (uint32_t k = 0; k < c; ++k) sum += std::pow(in[0].v[(n * c + k) * h * w + q], 2.0);
      for (uint32_t k = 0; k < c; ++k) {
        const size_t i = (n * c + k) * h * w + q;
        EXPECT_NEAR(got[i], in[0].v[i] / std::sqrt(sum), 1e-5) << i;
      }
    }
}

// Activation 3 with one slope that every output channel shares.
TEST(HandBlobTest, ConcatenationWithASharedSlope) {
  BlobBuilder b;
  const uint32_t x0 = b.Tensor(Float4d({1, 1, 3, 3})), x1 = b.Tensor(Float4d({1, 2, 3, 3}));
  const uint32_t y = b.Tensor(Float4d({1, 3, 3, 3}));
  const uint32_t slope = b.Constant(Float4d({1, 1, 1, 1}), std::vector<float>{0.25f});
  b.Input(x0);
  b.Input(x1);
  const uint32_t l =
      b.Layer<LayerConcat>(layer_id::kConcat, {x0, x1}, {y}, {slope}, {cpu_class::kConcat, 36});
  b.Get<LayerConcat>(l)->axis = 1;
  b.Get<LayerConcat>(l)->act_type = fused_act::kPReLU;
  b.Output(y);
  std::vector<Dense> in = {Values(1, 1, 3, 3, 5), Values(1, 2, 3, 3, 6)};
  const std::vector<float> got = RunHand(b, in, {1, 3, 3, 3, {}});
  ASSERT_EQ(got.size(), 27u);
  for (size_t i = 0; i < 27; ++i) {
    const float v = i < 9 ? in[0].v[i] : in[1].v[i - 9];
    EXPECT_EQ(got[i], v < 0 ? v * 0.25f : v) << i;
  }
}

TEST(HandBlobTest, ElementwiseSum) {
  BlobBuilder b;
  const uint32_t x0 = b.Tensor(Float4d({2, 2, 3, 5})), x1 = b.Tensor(Float4d({2, 2, 3, 5}));
  const uint32_t y = b.Tensor(Float4d({2, 2, 3, 5}));
  b.Input(x0);
  b.Input(x1);
  const uint32_t l =
      b.Layer<LayerEltwise>(layer_id::kEltwise, {x0, x1}, {y}, {}, {cpu_class::kEltwise, 40});
  b.Get<LayerEltwise>(l)->operation = 1;
  b.Output(y);
  std::vector<Dense> in = {Values(2, 2, 3, 5, 7), Values(2, 2, 3, 5, 8)};
  const std::vector<float> got = RunHand(b, in, in[0]);
  ASSERT_EQ(got.size(), in[0].Count());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], in[0].v[i] + in[1].v[i]) << i;
}

TEST(HandBlobTest, SoftmaxAcrossChannels) {
  BlobBuilder b;
  const uint32_t x = b.Tensor(Float4d({1, 4, 2, 3})), y = b.Tensor(Float4d({1, 4, 2, 3}));
  b.Input(x);
  // The maximum and sum buffers, one float per position each, in one block: +4 and +8.
  const uint32_t l =
      b.Layer<LayerSoftmax>(layer_id::kSoftmax, {x}, {y}, {}, {cpu_class::kSoftmax, 44, 2 * 32});
  auto* words = b.Get<uint32_t>(b.Get<NetLayer>(l)->op_env);
  words[2] = words[1] + 32;
  b.Get<LayerSoftmax>(l)->axis = 1;
  b.Output(y);
  std::vector<Dense> in = {Values(1, 4, 2, 3, 9)};
  const std::vector<float> got = RunHand(b, in, in[0]);
  ASSERT_EQ(got.size(), in[0].Count());
  for (uint32_t q = 0; q < 6; ++q) {
    double sum = 0;
    for (uint32_t k = 0; k < 4; ++k) sum += std::exp(double{in[0].v[k * 6 + q]});
    for (uint32_t k = 0; k < 4; ++k)
      EXPECT_NEAR(got[k * 6 + q], std::exp(double{in[0].v[k * 6 + q]}) / sum, 1e-6) << k << q;
  }
}

// Maximum pooling 2 x 2, stride 2, explicit paddings without the ceil flag (convention 2).
TEST(HandBlobTest, MaximumPooling) {
  BlobBuilder b;
  const uint32_t x = b.Tensor(Float4d({1, 2, 6, 6})), y = b.Tensor(Float4d({1, 2, 3, 3}));
  b.Input(x);
  const uint32_t l =
      b.Layer<LayerPooling>(layer_id::kPooling, {x}, {y}, {}, {cpu_class::kPooling, 36, 0, true});
  auto& p = *b.Get<LayerPooling>(l);
  p.convention = 2, p.kernel_h = p.kernel_w = 2, p.stride_h = p.stride_w = 2;
  b.Output(y);
  std::vector<Dense> in = {Values(1, 2, 6, 6, 11)};
  const std::vector<float> got = RunHand(b, in, {1, 2, 3, 3, {}});
  ASSERT_EQ(got.size(), 18u);
  for (uint32_t c = 0; c < 2; ++c)
    for (uint32_t i = 0; i < 3; ++i)
      for (uint32_t j = 0; j < 3; ++j) {
        float m = -1e30f;
        for (uint32_t u = 0; u < 2; ++u)
          for (uint32_t v = 0; v < 2; ++v) m = std::max(m, in[0].At(0, c, 2 * i + u, 2 * j + v));
        EXPECT_EQ(got[(c * 3 + i) * 3 + j], m) << c << i << j;
      }
}

TEST(HandBlobTest, SumAcrossChannels) {
  BlobBuilder b;
  const uint32_t x = b.Tensor(Float4d({2, 3, 2, 5})), y = b.Tensor(Float4d({2, 1, 2, 5}));
  b.Input(x);
  const uint32_t l = b.Layer<LayerReduction>(0xe8, {x}, {y}, {}, {cpu_class::kReduction, 36});
  b.Get<LayerReduction>(l)->operation = 1;
  b.Get<LayerReduction>(l)->reduce[1] = 1;
  b.Output(y);
  std::vector<Dense> in = {Values(2, 3, 2, 5, 12)};
  const std::vector<float> got = RunHand(b, in, {2, 1, 2, 5, {}});
  ASSERT_EQ(got.size(), 20u);
  for (uint32_t n = 0; n < 2; ++n)
    for (uint32_t q = 0; q < 10; ++q) {
      float sum = 0.0f;
      for (uint32_t c = 0; c < 3; ++c) sum += in[0].v[(n * 3 + c) * 10 + q];
      EXPECT_EQ(got[n * 10 + q], sum) << n << " " << q;
    }
}

// Order (0, 2, 3, 1): out[h][w][c] = in[c][h][w].
TEST(HandBlobTest, PermuteToChannelsLast) {
  BlobBuilder b;
  const uint32_t x = b.Tensor(Float4d({1, 3, 4, 5})), y = b.Tensor(Float4d({1, 4, 5, 3}));
  b.Input(x);
  const uint32_t l =
      b.Layer<LayerPermute>(layer_id::kPermute, {x}, {y}, {}, {cpu_class::kPermute, 36});
  auto& p = *b.Get<LayerPermute>(l);
  p.order_count = 4;
  p.order[0] = 0, p.order[1] = 2, p.order[2] = 3, p.order[3] = 1;
  b.Output(y);
  std::vector<Dense> in = {Values(1, 3, 4, 5, 13)};
  const std::vector<float> got = RunHand(b, in, {1, 4, 5, 3, {}});
  ASSERT_EQ(got.size(), 60u);
  for (uint32_t c = 0; c < 3; ++c)
    for (uint32_t h = 0; h < 4; ++h)
      for (uint32_t w = 0; w < 5; ++w)
        EXPECT_EQ(got[(h * 5 + w) * 3 + c], in[0].At(0, c, h, w)) << c << h << w;
}

// The coordinate table is rebuilt in the workspace, whose offset the record keeps relative to
// the work base.
TEST(HandBlobTest, BilinearResizeWithAWorkspaceTable) {
  const uint32_t h = 5, w = 6, oh = 9, ow = 11;
  BlobBuilder b;
  const uint32_t x = b.Tensor(Float4d({1, 2, h, w})), y = b.Tensor(Float4d({1, 2, oh, ow}));
  b.Input(x);
  // The table's offset lives at +8; +4 is the offset of a stored table, none here.
  const uint32_t l =
      b.Layer<LayerResizeBilinear>(layer_id::kResizeBilinear, {x}, {y}, {},
                                   {cpu_class::kResizeBilinear, 40, 12 * (oh + ow), false, 2});
  b.Get<LayerResizeBilinear>(l)->out_h = oh;
  b.Get<LayerResizeBilinear>(l)->out_w = ow;
  b.Output(y);
  std::vector<Dense> in = {Values(1, 2, h, w, 14)};
  const std::vector<float> got = RunHand(b, in, {1, 2, oh, ow, {}});
  ASSERT_EQ(got.size(), size_t{2} * oh * ow);
  const auto axis = [](uint32_t i, uint32_t n, uint32_t m, uint32_t* lo, uint32_t* hi) {
    const double src = i * (static_cast<double>(n) / m);
    *lo = static_cast<uint32_t>(src);
    *hi = std::min(*lo + 1, n - 1);
    return src - *lo;
  };
  for (uint32_t c = 0; c < 2; ++c)
    for (uint32_t i = 0; i < oh; ++i)
      for (uint32_t j = 0; j < ow; ++j) {
        uint32_t y0, y1, x0, x1;
        const double fy = axis(i, h, oh, &y0, &y1), fx = axis(j, w, ow, &x0, &x1);
        const auto row = [&](uint32_t r) {
          return in[0].At(0, c, r, x0) + fx * (in[0].At(0, c, r, x1) - in[0].At(0, c, r, x0));
        };
        const double want = row(y0) + fy * (row(y1) - row(y0));
        EXPECT_NEAR(got[(c * oh + i) * ow + j], want, 1e-5) << c << " " << i << "," << j;
      }
}

// An 8-bit planar crop, inside the frame and past its right and bottom edges (the last column
// and row repeat).
TEST(HandBlobTest, EightBitCrop) {
  struct Case {
    uint32_t x, y;
  };
  for (const Case& k : {Case{2, 1}, Case{6, 4}}) {
    SCOPED_TRACE(::testing::Message() << k.x << "," << k.y);
    BlobBuilder b;
    const uint32_t x = b.Tensor(testing::U8_4d({1, 2, 6, 8}));
    const uint32_t y = b.Tensor(testing::U8_4d({1, 2, 3, 4}));
    b.Input(x);
    const uint32_t l = b.Layer<LayerCrop>(layer_id::kCrop, {x}, {y}, {}, {kCropClass, 36});
    auto& r = *b.Get<LayerCrop>(l);
    r.left = k.x, r.top = k.y, r.height = 3, r.width = 4;
    b.Output(y);
    HandNet n(b.Finish());
    ASSERT_EQ(n.created(), kNnOk);
    const uint32_t dims[5] = {1, 2, 6, 8, 1};
    std::vector<uint8_t> in = testing::Bytes(96, 15), out(24, 0);
    n.BindInput(0, dtype::kUint8, dims, in.data());
    n.BindOutput(0, dtype::kUint8, out.data());
    ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
    for (uint32_t c = 0; c < 2; ++c)
      for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t j = 0; j < 4; ++j) {
          const uint32_t sy = std::min(k.y + i, 5u), sx = std::min(k.x + j, 7u);
          EXPECT_EQ(out[(c * 3 + i) * 4 + j], in[(c * 6 + sy) * 8 + sx]) << c << i << j;
        }
  }
}

// A five-dimensional sum of three inputs pairs them as the Part orders the float additions:
// (0 + (x0 + x1)) + x2, over rows padded to 4.
TEST(HandBlobTest, FiveDimensionalSumOfThree) {
  testing::TensorSpec s;
  s.layout = layout::kNcdhw, s.factors = kFactorsFloat5d;
  const uint32_t dims[5] = {1, 2, 3, 5, 2};  // B, C, H, W, D
  std::copy(dims, dims + 5, s.dims);
  BlobBuilder b;
  const uint32_t x0 = b.Tensor(s), x1 = b.Tensor(s), x2 = b.Tensor(s), y = b.Tensor(s);
  for (uint32_t t : {x0, x1, x2}) b.Input(t);
  const uint32_t l =
      b.Layer<LayerEltwise>(layer_id::kEltwise, {x0, x1, x2}, {y}, {}, {cpu_class::kEltwise3D, 40});
  b.Get<LayerEltwise>(l)->operation = 1;
  b.Output(y);
  HandNet n(b.Finish());
  ASSERT_EQ(n.created(), kNnOk);
  const size_t count = 2 * 2 * 3 * 5;
  std::vector<std::vector<float>> in;
  for (uint32_t i = 0; i < 3; ++i) {
    in.push_back(testing::Ramp(count, 20 + i));
    n.BindInput(i, dtype::kFloat32, dims, in[i].data(), layout::kNcdhw);
  }
  std::vector<float> out(count, -1.0f);
  n.BindOutput(0, dtype::kFloat32, out.data(), layout::kNcdhw);
  ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
  for (size_t i = 0; i < count; ++i)
    EXPECT_EQ(out[i], (0.0f + (in[0][i] + in[1][i])) + in[2][i]) << i;
}

// The general form: N rows of K weights, a bias, scratch in the workspace (format 283), whose
// size the record keeps at +8.
TEST(HandBlobTest, InnerProductWithBias) {
  const uint32_t k = 12, n = 5;
  BlobBuilder b(283);
  const uint32_t x = b.Tensor(Float4d({2, 3, 2, 2})), y = b.Tensor(Float4d({2, n, 1, 1}));
  const std::vector<float> weights = testing::Ramp(n * k, 16), bias = testing::Ramp(n, 17);
  const uint32_t wt = b.Constant(Float4d({1, 1, n, k}), weights);
  const uint32_t bt = b.Constant(Float4d({1, 1, 1, n}), bias);
  b.Input(x);
  const uint32_t l =
      b.Layer<LayerInnerProduct>(layer_id::kInnerProduct, {x}, {y}, {wt, bt},
                                 {cpu_class::kInnerProduct, 36, (2 * k + n) * 4 + 64, true});
  auto& p = *b.Get<LayerInnerProduct>(l);
  p.out_n = n, p.bias_term = 1, p.out_c = n, p.out_h = 1, p.out_w = 1;
  b.Output(y);
  std::vector<Dense> in = {Values(2, 3, 2, 2, 18)};
  const std::vector<float> got = RunHand(b, in, {2, n, 1, 1, {}});
  ASSERT_EQ(got.size(), 2u * n);
  for (uint32_t m = 0; m < 2; ++m)
    for (uint32_t o = 0; o < n; ++o) {
      double sum = bias[o];
      for (uint32_t t = 0; t < k; ++t) sum += double{weights[o * k + t]} * in[0].v[m * k + t];
      EXPECT_NEAR(got[m * n + o], sum, 1e-5) << m << " " << o;
    }
}

TEST(HandBlobTest, HardSigmoid) {
  BlobBuilder b;
  const uint32_t x = b.Tensor(Float4d({1, 2, 3, 5})), y = b.Tensor(Float4d({1, 2, 3, 5}));
  b.Input(x);
  const uint32_t l =
      b.Layer<LayerHardSigmoid>(kHardSigmoidId, {x}, {y}, {}, {cpu_class::kHardSigmoid, 36});
  b.Get<LayerHardSigmoid>(l)->alpha = 0.2f;
  b.Get<LayerHardSigmoid>(l)->beta = 0.5f;
  b.Output(y);
  std::vector<Dense> in = {Values(1, 2, 3, 5, 19)};
  const std::vector<float> got = RunHand(b, in, in[0]);
  ASSERT_EQ(got.size(), in[0].Count());
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], std::clamp(0.5 + 0.2 * in[0].v[i], 0.0, 1.0), 1e-6) << i;
}

// Repeats of 2 along C and 3 along W: out[c][h][w] = in[c mod C][h][w mod W].
TEST(HandBlobTest, Tile) {
  BlobBuilder b;
  const uint32_t x = b.Tensor(Float4d({1, 2, 3, 2})), y = b.Tensor(Float4d({1, 4, 3, 6}));
  b.Input(x);
  const uint32_t l = b.Layer<LayerTile>(kTileId, {x}, {y}, {}, {cpu_class::kTile, 36});
  auto& p = *b.Get<LayerTile>(l);
  p.repeat_b = 1, p.repeat_c = 2, p.repeat_h = 1, p.repeat_w = 3;
  b.Output(y);
  std::vector<Dense> in = {Values(1, 2, 3, 2, 21)};
  const std::vector<float> got = RunHand(b, in, {1, 4, 3, 6, {}});
  ASSERT_EQ(got.size(), 72u);
  for (uint32_t c = 0; c < 4; ++c)
    for (uint32_t h = 0; h < 3; ++h)
      for (uint32_t w = 0; w < 6; ++w)
        EXPECT_EQ(got[(c * 3 + h) * 6 + w], in[0].At(0, c % 2, h, w % 2)) << c << h << w;
}

// Per-channel scale and bias (the scale tensor's layout kind 2), one rounding each: fma.
TEST(HandBlobTest, ScalePerChannel) {
  BlobBuilder b;
  const uint32_t x = b.Tensor(Float4d({2, 3, 2, 3})), y = b.Tensor(Float4d({2, 3, 2, 3}));
  const std::vector<float> scale = {0.5f, -1.25f, 3.0f}, bias = {0.1f, 0.2f, -0.3f};
  testing::TensorSpec per_channel = Float4d({1, 1, 1, 3});
  per_channel.layout = 2;
  const uint32_t st = b.Constant(per_channel, scale), bt = b.Constant(Float4d({1, 1, 1, 3}), bias);
  b.Input(x);
  b.Layer<LayerScale>(layer_id::kScale, {x}, {y}, {st, bt}, {cpu_class::kScale, 40});
  b.Output(y);
  std::vector<Dense> in = {Values(2, 3, 2, 3, 22)};
  const std::vector<float> got = RunHand(b, in, in[0]);
  ASSERT_EQ(got.size(), in[0].Count());
  for (size_t i = 0; i < got.size(); ++i) {
    const size_t c = (i / 6) % 3;
    EXPECT_EQ(got[i], std::fma(in[0].v[i], scale[c], bias[c])) << i;
  }
}

// Arg-max across channels: the first channel of each position's maximum, as a float.
TEST(HandBlobTest, ArgMaxAcrossChannels) {
  BlobBuilder b;
  const uint32_t x = b.Tensor(Float4d({2, 4, 3, 3})), y = b.Tensor(Float4d({2, 1, 3, 3}));
  b.Input(x);
  const uint32_t l = b.Layer<LayerArgMax>(kArgMaxId, {x}, {y}, {}, {cpu_class::kArgMax, 36});
  b.Get<LayerArgMax>(l)->axis_code = 1;
  b.Output(y);
  std::vector<Dense> in = {Values(2, 4, 3, 3, 23)};
  in[0].v[9] = in[0].v[0];  // a tie at position 0 of batch 0: channel 0 wins
  const std::vector<float> got = RunHand(b, in, {2, 1, 3, 3, {}});
  ASSERT_EQ(got.size(), 18u);
  for (uint32_t n = 0; n < 2; ++n)
    for (uint32_t q = 0; q < 9; ++q) {
      uint32_t best = 0;
      for (uint32_t c = 1; c < 4; ++c)
        if (in[0].v[(n * 4 + c) * 9 + q] > in[0].v[(n * 4 + best) * 9 + q]) best = c;
      EXPECT_EQ(got[n * 9 + q], static_cast<float>(best)) << n << " " << q;
    }
}

// The caller's 5-D buffers and a planar 4-D tensor: deeper 8-bit input is refused, and a float
// output goes out with the caller's channel stride.
TEST(HandBlobTest, FiveDimensionalCallerAndAFourDimensionalTensor) {
  {
    BlobBuilder b;
    const uint32_t t = b.Tensor(testing::U8_4d({1, 2, 3, 5}));
    b.Input(t);
    b.Output(t);
    HandNet n(b.Finish());
    ASSERT_EQ(n.created(), kNnOk);
    const uint32_t dims[5] = {1, 2, 3, 5, 3};
    std::vector<uint8_t> x(90, 7), y(90, 0);
    n.BindInput(0, dtype::kUint8, dims, x.data(), layout::kNcdhw);
    n.BindOutput(0, dtype::kUint8, y.data());
    EXPECT_EQ(OrvNN_Forward(n.net(), nullptr), kNnNotSupported);
  }
  BlobBuilder b;
  const uint32_t t = b.Tensor(Float4d({1, 3, 3, 5}));
  b.Input(t);
  const uint32_t out = b.Output(t);
  HandNet n(b.Finish());
  ASSERT_EQ(n.created(), kNnOk);
  const uint32_t dims[5] = {1, 3, 3, 5, 1};
  std::vector<float> x = testing::Ramp(45, 10), y(3 * 32, -1.0f);
  n.BindInput(0, dtype::kFloat32, dims, x.data());
  n.BindOutput(0, dtype::kFloat32, y.data(), layout::kNcdhw);
  const uint32_t align[4] = {1, 1, 32, 1};  // channels 32 floats apart, slices of 15
  OrvNN_SetOutputAlign(n.net(), 0, align);
  (void)out;
  ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
  for (uint32_t c = 0; c < 3; ++c)
    for (uint32_t i = 0; i < 32; ++i)
      EXPECT_EQ(y[c * 32 + i], i < 15 ? x[c * 15 + i] : -1.0f) << c << " " << i;
}

}  // namespace
}  // namespace orvnn
