// Networks laid out by hand from the stored format (no model writer): one layer of each of
// several operator families with its operator record as stored models carry it, reserved
// words zero, run on the CPU backend against plain double-precision loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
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

// Names ending in Id go to BlobBuilder::Layer as its first argument, and names ending in Class go
// into the first field of the operator record. The two numberings are separate: the luma rotation
// has id 0x2d4, which is 724, but class 744. Both are plain uint32_t, so the compiler does not
// notice a swap.
constexpr uint32_t kNormalizeNNId = 0x248;
constexpr uint32_t kCropClass = 644;
constexpr uint32_t kHardSigmoidId = 0x3ce, kTileId = 0x134, kArgMaxId = 0x341;
constexpr uint32_t kUnpoolingId = 0x12b, kAxpyId = 0x144;
constexpr uint32_t kConv3DId = 0x1ba, kDetectionOutputId = 0x155;
constexpr uint32_t kPooling3DId = 0x252, kNv21ToRgbClass = 645;
constexpr uint32_t kYPlaneToGrayRotateId = 0x2d4, kYPlaneToGrayRotateClass = 744;
constexpr uint32_t kFixPointId = 0x263, kUnfixPointId = 0x265, kDequantizeId = 0x29;

// Dense values of a (B, C, H, W) tensor; element (b, c, h, w) at ((b C + c) H + h) W + w.
struct Dense {
  // The order of the extents matters, because the tests fill the struct by position. A Dense with
  // extents and an empty v is also used, to tell RunHand only the shape of an output.
  uint32_t b, c, h, w;
  std::vector<float> v;
  // No bounds are checked. For extents (1, 4, 2, 3), At(0, 2, 1, 1) reads v[(2 * 2 + 1) * 3 + 1] =
  // v[16]. Widening n first makes the whole index size_t arithmetic.
  float At(uint32_t n, uint32_t k, uint32_t y, uint32_t x) const {
    return v[((size_t{n} * c + k) * h + y) * w + x];
  }
  // The count comes from the extents and not from v.size(), so it also holds while v is still
  // empty. Values and RunHand both depend on that.
  size_t Count() const { return size_t{b} * c * h * w; }
};

// The tests give each input its own seed, so that two inputs of one layer are not filled from the
// same seed.
Dense Values(uint32_t b, uint32_t c, uint32_t h, uint32_t w, uint32_t seed) {
  Dense d{b, c, h, w, {}};
  d.v = testing::Ramp(d.Count(), seed);
  return d;
}

// Runs a built network on dense float inputs; the output has `out` extents.
std::vector<float> RunHand(BlobBuilder& b, std::vector<Dense>& in, const Dense& out) {
  // The builder is finished here, so each record field has to be set before RunHand is called.
  HandNet n(b.Finish());
  // An ASSERT macro returns without a value and cannot be used in a function that returns a
  // vector. The failure is recorded here and an empty vector goes back; the callers' ASSERT_EQ on
  // the size then ends the test before anything is indexed.
  EXPECT_EQ(n.created(), kNnOk);
  if (n.created() != kNnOk) return {};
  for (uint32_t i = 0; i < in.size(); ++i) {
    // Extents are given as B, C, H, W, D; the last 1 is the depth of a planar tensor.
    const uint32_t dims[5] = {in[i].b, in[i].c, in[i].h, in[i].w, 1};
    n.BindInput(i, dtype::kFloat32, dims, in[i].v.data());
  }
  // The prefill is a marker: an element the network does not write stays at -1234 and shows up in
  // the caller's comparison. The buffer is returned even when Forward fails, so the comparisons
  // then run on these markers.
  std::vector<float> y(out.Count(), -1234.0f);
  n.BindOutput(0, dtype::kFloat32, y.data());
  EXPECT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
  return y;
}

// The layer record needs no parameters, so none are set after Layer returns. Each result is either
// the input value or zero, with no arithmetic that rounds, which is why the comparison is exact.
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
  // The shared extent k is the width of A and the height of B. Channels are multiplied
  // independently: channel ch of the output is the 3 x 5 product of channel ch of both inputs.
  const uint32_t m = 3, k = 6, n = 5, c = 2;
  BlobBuilder b;
  const uint32_t a = b.Tensor(Float4d({1, c, m, k})), bt = b.Tensor(Float4d({1, c, k, n}));
  const uint32_t y = b.Tensor(Float4d({1, c, m, n}));
  b.Input(a);
  b.Input(bt);
  // The transposed B planes of one batch: C_B x P_B floats, in a 16-byte aligned block.
  const uint32_t packed = c * AlignUp(k * n, 4) * 4;
  // With k n = 30 rounded up to 32 floats, the two planes take 2 * 32 * 4 = 256 bytes. The
  // workspace asked for is 64 bytes larger, 320 in all, which leaves room to align the block.
  b.Layer<LayerMatMul>(layer_id::kMatMul, {a, bt}, {y}, {}, {cpu_class::kMatMul, 40, packed + 64});
  b.Output(y);
  std::vector<Dense> in = {Values(1, c, m, k, 2), Values(1, c, k, n, 3)};
  const std::vector<float> got = RunHand(b, in, {1, c, m, n, {}});
  ASSERT_EQ(got.size(), size_t{c} * m * n);
  for (uint32_t ch = 0; ch < c; ++ch)
    for (uint32_t i = 0; i < m; ++i)
      for (uint32_t j = 0; j < n; ++j) {
        // The reference accumulates in double, while the backend may add its float products in
        // another order. A tolerance is therefore needed; an exact comparison would tie the test
        // to one summation order.
        double sum = 0;
        for (uint32_t t = 0; t < k; ++t)
          sum += double{in[0].At(0, ch, i, t)} * in[1].At(0, ch, t, j);
        EXPECT_NEAR(got[(ch * m + i) * n + j], sum, 1e-5) << ch << i << j;
      }
}

// From format 283 on the L2 normalisation keeps its inverses in its workspace; the record
// holds only the offset.
TEST(HandBlobTest, L2NormalisationInItsWorkspace) {
  // A plane has 15 positions, rounded up to 16 floats or 64 bytes, and 32 bytes are added: 96 in
  // total. The size does not include the batch of 2, so the space covers one item's plane of
  // inverses at a time.
  const uint32_t c = 3, h = 3, w = 5;
  BlobBuilder b(283);
  const uint32_t x = b.Tensor(Float4d({2, c, h, w})), y = b.Tensor(Float4d({2, c, h, w}));
  b.Input(x);
  const uint32_t l = b.Layer<LayerNormalizeNN>(
      kNormalizeNNId, {x}, {y}, {}, {cpu_class::kNormalizeNN, 36, AlignUp(h * w, 4) * 4 + 32});
  // Layer returns an offset and Get turns it into a typed pointer into the blob being built.
  // Parameters are written through that pointer before Finish.
  auto& p = *b.Get<LayerNormalizeNN>(l);
  // With these settings the expected result is x / sqrt(epsilon + sum of x squared over the
  // channels), worked out separately at each position of each batch item.
  p.order = 2.0f, p.mode = 1, p.epsilon = 1e-12f;
  b.Output(y);
  std::vector<Dense> in = {Values(2, c, h, w, 4)};
  const std::vector<float> got = RunHand(b, in, in[0]);
  ASSERT_EQ(got.size(), in[0].Count());
  for (uint32_t n = 0; n < 2; ++n)
    for (uint32_t q = 0; q < h * w; ++q) {
      // Epsilon is the starting value of the sum and so lies under the square root. A position
      // whose channels are all zero would give 0 and not 0 / 0.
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
  // The slope is a stored constant and travels in the layer's constant list, not among its inputs,
  // so the caller binds only x0 and x1.
  const uint32_t slope = b.Constant(Float4d({1, 1, 1, 1}), std::vector<float>{0.25f});
  b.Input(x0);
  b.Input(x1);
  const uint32_t l =
      b.Layer<LayerConcat>(layer_id::kConcat, {x0, x1}, {y}, {slope}, {cpu_class::kConcat, 36});
  // Axis 1 is the channel axis of (B, C, H, W): 1 + 2 channels make the 3 of the output, while the
  // other extents have to agree.
  b.Get<LayerConcat>(l)->axis = 1;
  b.Get<LayerConcat>(l)->act_type = fused_act::kPReLU;
  b.Output(y);
  std::vector<Dense> in = {Values(1, 1, 3, 3, 5), Values(1, 2, 3, 3, 6)};
  const std::vector<float> got = RunHand(b, in, {1, 3, 3, 3, {}});
  ASSERT_EQ(got.size(), 27u);
  for (size_t i = 0; i < 27; ++i) {
    // Outputs 0 to 8 are the single channel of x0 and outputs 9 to 26 the two channels of x1, so
    // output 9 is in[1].v[0]. The activation applies to the joined result. Scaling by 0.25, a
    // power of two, does not round normal values, hence the exact comparison.
    const float v = i < 9 ? in[0].v[i] : in[1].v[i - 9];
    EXPECT_EQ(got[i], v < 0 ? v * 0.25f : v) << i;
  }
}

// One float addition per element has a single correctly rounded result, so the sums are compared
// exactly. The width of 5 leaves a remainder after a group of four, which exercises the end of
// each row.
TEST(HandBlobTest, ElementwiseSum) {
  BlobBuilder b;
  const uint32_t x0 = b.Tensor(Float4d({2, 2, 3, 5})), x1 = b.Tensor(Float4d({2, 2, 3, 5}));
  const uint32_t y = b.Tensor(Float4d({2, 2, 3, 5}));
  b.Input(x0);
  b.Input(x1);
  const uint32_t l =
      b.Layer<LayerEltwise>(layer_id::kEltwise, {x0, x1}, {y}, {}, {cpu_class::kEltwise, 40});
  // Operation 1 selects the sum; the 8-bit element-wise test further down uses 0 for the product.
  b.Get<LayerEltwise>(l)->operation = 1;
  b.Output(y);
  std::vector<Dense> in = {Values(2, 2, 3, 5, 7), Values(2, 2, 3, 5, 8)};
  const std::vector<float> got = RunHand(b, in, in[0]);
  ASSERT_EQ(got.size(), in[0].Count());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], in[0].v[i] + in[1].v[i]) << i;
}

// The layer needs two scratch buffers but the builder is given one block, so the test places the
// second buffer by editing the operator record itself.
TEST(HandBlobTest, SoftmaxAcrossChannels) {
  BlobBuilder b;
  const uint32_t x = b.Tensor(Float4d({1, 4, 2, 3})), y = b.Tensor(Float4d({1, 4, 2, 3}));
  b.Input(x);
  // The maximum and sum buffers, one float per position each, in one block: +4 and +8.
  const uint32_t l =
      b.Layer<LayerSoftmax>(layer_id::kSoftmax, {x}, {y}, {}, {cpu_class::kSoftmax, 44, 2 * 32});
  // op_env in the layer record is the offset of the operator record, read here as 32-bit words:
  // word 1 is at +4 and word 2 at +8. A plane has 6 positions, 24 bytes, and each buffer gets 32,
  // so the second starts 32 bytes after the first. Without this line word 2 would not point to the
  // second half of the block.
  auto* words = b.Get<uint32_t>(b.Get<NetLayer>(l)->op_env);
  words[2] = words[1] + 32;
  b.Get<LayerSoftmax>(l)->axis = 1;
  b.Output(y);
  std::vector<Dense> in = {Values(1, 4, 2, 3, 9)};
  const std::vector<float> got = RunHand(b, in, in[0]);
  ASSERT_EQ(got.size(), in[0].Count());
  // q runs over the 6 positions of a plane and k * 6 + q steps through the channels at that
  // position. The reference sums plain exponentials; subtracting a common maximum first would
  // cancel between numerator and denominator.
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
  // The paddings are left unset. (6 - 2) / 2 + 1 = 3 divides evenly, so rounding up or down would
  // give the same output extent.
  p.convention = 2, p.kernel_h = p.kernel_w = 2, p.stride_h = p.stride_w = 2;
  b.Output(y);
  std::vector<Dense> in = {Values(1, 2, 6, 6, 11)};
  const std::vector<float> got = RunHand(b, in, {1, 2, 3, 3, {}});
  ASSERT_EQ(got.size(), 18u);
  for (uint32_t c = 0; c < 2; ++c)
    for (uint32_t i = 0; i < 3; ++i)
      for (uint32_t j = 0; j < 3; ++j) {
        // The start value is far below zero so that a window of negative values still yields its
        // own maximum; starting at 0 would hide it. Windows do not overlap: output (1, 2) covers
        // rows 2 and 3 and columns 4 and 5.
        float m = -1e30f;
        for (uint32_t u = 0; u < 2; ++u)
          for (uint32_t v = 0; v < 2; ++v) m = std::max(m, in[0].At(0, c, 2 * i + u, 2 * j + v));
        EXPECT_EQ(got[(c * 3 + i) * 3 + j], m) << c << i << j;
      }
}

// Reduction over one axis keeps that axis with extent 1, so the output is (2, 1, 2, 5) and not a
// three-dimensional tensor.
TEST(HandBlobTest, SumAcrossChannels) {
  BlobBuilder b;
  const uint32_t x = b.Tensor(Float4d({2, 3, 2, 5})), y = b.Tensor(Float4d({2, 1, 2, 5}));
  b.Input(x);
  const uint32_t l = b.Layer<LayerReduction>(0xe8, {x}, {y}, {}, {cpu_class::kReduction, 36});
  b.Get<LayerReduction>(l)->operation = 1;
  // The reduce flags are indexed by axis in B, C, H, W order; only the channel flag is set, so
  // batch items stay separate.
  b.Get<LayerReduction>(l)->reduce[1] = 1;
  b.Output(y);
  std::vector<Dense> in = {Values(2, 3, 2, 5, 12)};
  const std::vector<float> got = RunHand(b, in, {2, 1, 2, 5, {}});
  ASSERT_EQ(got.size(), 20u);
  for (uint32_t n = 0; n < 2; ++n)
    for (uint32_t q = 0; q < 10; ++q) {
      // The accumulator is float on purpose: the exact comparison below holds only when the
      // additions round as ((0 + c0) + c1) + c2. A double accumulator or another channel order
      // could differ in the last bit.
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
  // order[i] names the input axis that supplies output axis i, so the output extents are H = 4, W
  // = 5 and C = 3. Input element c = 2, h = 1, w = 3, at index 48, lands at (1 * 5 + 3) * 3 + 2 =
  // 26.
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
  // The table takes 12 bytes for each output row and column: 12 * (9 + 11) = 240. Neither scale is
  // a whole number, so most taps have a fraction.
  const uint32_t h = 5, w = 6, oh = 9, ow = 11;
  BlobBuilder b;
  const uint32_t x = b.Tensor(Float4d({1, 2, h, w})), y = b.Tensor(Float4d({1, 2, oh, ow}));
  b.Input(x);
  // The table's offset lives at +8; +4 is the offset of a stored table, none here.
  const uint32_t l =
      b.Layer<LayerResizeBilinear>(layer_id::kResizeBilinear, {x}, {y}, {},
                                   {cpu_class::kResizeBilinear, 40, 12 * (oh + ow), false, 2});
  // The output extents are stored in the layer record as well as in the output tensor; both are
  // derived from oh and ow so that they agree.
  b.Get<LayerResizeBilinear>(l)->out_h = oh;
  b.Get<LayerResizeBilinear>(l)->out_w = ow;
  b.Output(y);
  std::vector<Dense> in = {Values(1, 2, h, w, 14)};
  const std::vector<float> got = RunHand(b, in, {1, 2, oh, ow, {}});
  ASSERT_EQ(got.size(), size_t{2} * oh * ow);
  const auto axis = [](uint32_t i, uint32_t n, uint32_t m, uint32_t* lo, uint32_t* hi) {
    // Source coordinates are i * n / m, with no half-pixel shift and no alignment of the corners.
    // Output row 8 of 9 from 5 rows maps to 4.44: lo is 4, hi is held at 4, and the fraction 0.44
    // blends row 4 with itself.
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
        // Each source row is interpolated along x first, and the two results are then blended
        // along y. The lambda captures x0, x1 and fx by reference, so they have to be set before
        // it is called.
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
  // The frame is 6 rows by 8 columns and the crop 3 by 4. Origin (2, 1) stays inside. Origin (6,
  // 4) asks for rows 4 to 6 and columns 6 to 9, so one row and two columns lie outside.
  for (const Case& k : {Case{2, 1}, Case{6, 4}}) {
    SCOPED_TRACE(::testing::Message() << k.x << "," << k.y);
    BlobBuilder b;
    const uint32_t x = b.Tensor(testing::U8_4d({1, 2, 6, 8}));
    const uint32_t y = b.Tensor(testing::U8_4d({1, 2, 3, 4}));
    b.Input(x);
    const uint32_t l = b.Layer<LayerCrop>(layer_id::kCrop, {x}, {y}, {}, {kCropClass, 36});
    auto& r = *b.Get<LayerCrop>(l);
    // The crop takes its origin as left and top, that is x before y, while the tensor extents put
    // the height before the width.
    r.left = k.x, r.top = k.y, r.height = 3, r.width = 4;
    b.Output(y);
    // RunHand binds float buffers only, so the 8-bit tests create the network and bind uint8
    // buffers themselves.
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
          // The clamps repeat the edge. For origin (6, 4), output (2, 3) asks for source row 6 and
          // column 9 and gets row 5, column 7.
          const uint32_t sy = std::min(k.y + i, 5u), sx = std::min(k.x + j, 7u);
          EXPECT_EQ(out[(c * 3 + i) * 4 + j], in[(c * 6 + sy) * 8 + sx]) << c << i << j;
        }
  }
}

// A five-dimensional sum of three inputs pairs them as the Part orders the float additions:
// (0 + (x0 + x1)) + x2, over rows padded to 4.
TEST(HandBlobTest, FiveDimensionalSumOfThree) {
  testing::TensorSpec s;
  // The layout and the factors are set together: the layout gives the order of the axes, and the
  // factors pad the rows of 5 to 8 floats.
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
  // The product is C * D * H * W. Depth comes last in dims, but in the caller's dense buffer it
  // lies directly inside the channel, outside the rows and columns.
  const size_t count = 2 * 2 * 3 * 5;
  std::vector<std::vector<float>> in;
  for (uint32_t i = 0; i < 3; ++i) {
    // The buffer bound below stays valid when a later push_back makes the outer vector grow,
    // because moving an inner vector hands over its heap storage. An element type that stores its
    // values inline would leave a dangling pointer here.
    in.push_back(testing::Ramp(count, 20 + i));
    n.BindInput(i, dtype::kFloat32, dims, in[i].data(), layout::kNcdhw);
  }
  std::vector<float> out(count, -1.0f);
  n.BindOutput(0, dtype::kFloat32, out.data(), layout::kNcdhw);
  ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
  // The grouping matters for an exact match. With 1e8, -1e8 and 1, adding the first two first
  // gives 1, while adding the last two first gives 0, because 1 is lost beside 1e8 in single
  // precision.
  for (size_t i = 0; i < count; ++i)
    EXPECT_EQ(out[i], (0.0f + (in[0][i] + in[1][i])) + in[2][i]) << i;
}

// The general form: N rows of K weights, a bias, scratch in the workspace (format 283), whose
// size the record keeps at +8.
TEST(HandBlobTest, InnerProductWithBias) {
  // k is the flattened size of one batch item, 3 * 2 * 2 = 12. The scratch comes to (2 * 12 + 5) *
  // 4 + 64 = 180 bytes.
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
  // The output length n is given both as out_n and as out_c, with height and width 1, which
  // matches the (2, n, 1, 1) output tensor.
  p.out_n = n, p.bias_term = 1, p.out_c = n, p.out_h = 1, p.out_w = 1;
  b.Output(y);
  std::vector<Dense> in = {Values(2, 3, 2, 2, 18)};
  const std::vector<float> got = RunHand(b, in, {2, n, 1, 1, {}});
  ASSERT_EQ(got.size(), 2u * n);
  for (uint32_t m = 0; m < 2; ++m)
    for (uint32_t o = 0; o < n; ++o) {
      // Each output starts from its bias and adds the product of weight row o with item m
      // flattened in C, H, W order. For m = 1, o = 2, t = 3 that is weights[27] times input value
      // 15.
      double sum = bias[o];
      for (uint32_t t = 0; t < k; ++t) sum += double{weights[o * k + t]} * in[0].v[m * k + t];
      EXPECT_NEAR(got[m * n + o], sum, 1e-5) << m << " " << o;
    }
}

// The result is beta + alpha * x held between 0 and 1. With 0.2 and 0.5 it is 0 up to x = -2.5 and
// 1 from x = 2.5. The reference uses double constants and the record holds floats, so the
// comparison needs a small tolerance.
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
  // A repeat of 1 leaves its axis alone. Channels go from 2 to 4 and the width from 2 to 6, so
  // output (3, 1, 5) is read from input channel 1, row 1, column 1.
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
  // The extents alone, 1 x 1 x 1 x 3, would not say that the three values belong to channels; this
  // layout value does. The input width is also 3, so a scale applied along the rows would have a
  // matching length and give wrong values.
  per_channel.layout = 2;
  const uint32_t st = b.Constant(per_channel, scale), bt = b.Constant(Float4d({1, 1, 1, 3}), bias);
  b.Input(x);
  b.Layer<LayerScale>(layer_id::kScale, {x}, {y}, {st, bt}, {cpu_class::kScale, 40});
  b.Output(y);
  std::vector<Dense> in = {Values(2, 3, 2, 3, 22)};
  const std::vector<float> got = RunHand(b, in, in[0]);
  ASSERT_EQ(got.size(), in[0].Count());
  for (size_t i = 0; i < got.size(); ++i) {
    // A plane has 6 values, and the remainder restarts the channel count for the second batch
    // item: element 20 is in plane 3, which is channel 0 again.
    const size_t c = (i / 6) % 3;
    // The exact comparison relies on a single rounding. Rounding the product first and then adding
    // the bias can differ in the last bit. FloatAxpy below expects that two-step form.
    EXPECT_EQ(got[i], std::fma(in[0].v[i], scale[c], bias[c])) << i;
  }
}

// Arg-max across channels: the first channel of each position's maximum, as a float.
TEST(HandBlobTest, ArgMaxAcrossChannels) {
  BlobBuilder b;
  const uint32_t x = b.Tensor(Float4d({2, 4, 3, 3})), y = b.Tensor(Float4d({2, 1, 3, 3}));
  b.Input(x);
  const uint32_t l = b.Layer<LayerArgMax>(kArgMaxId, {x}, {y}, {}, {cpu_class::kArgMax, 36});
  // The axis code 1 selects the channels, which shrink to extent 1 in the output.
  b.Get<LayerArgMax>(l)->axis_code = 1;
  b.Output(y);
  std::vector<Dense> in = {Values(2, 4, 3, 3, 23)};
  in[0].v[9] = in[0].v[0];  // a tie at position 0 of batch 0: channel 0 wins
  const std::vector<float> got = RunHand(b, in, {2, 1, 3, 3, {}});
  ASSERT_EQ(got.size(), 18u);
  for (uint32_t n = 0; n < 2; ++n)
    for (uint32_t q = 0; q < 9; ++q) {
      // Starting at channel 0 and replacing only on a strictly greater value keeps the lowest
      // channel on a tie, which is the rule the backend has to match.
      uint32_t best = 0;
      for (uint32_t c = 1; c < 4; ++c)
        if (in[0].v[(n * 4 + c) * 9 + q] > in[0].v[(n * 4 + best) * 9 + q]) best = c;
      EXPECT_EQ(got[n * 9 + q], static_cast<float>(best)) << n << " " << q;
    }
}

// Unpooling scatters each value to the position its mask names, truncated toward zero, the
// later value winning a shared position; every other cell is zero.
TEST(HandBlobTest, UnpoolingScattersByItsMask) {
  BlobBuilder b;
  const uint32_t v = b.Tensor(Float4d({1, 2, 2, 2})), m = b.Tensor(Float4d({1, 2, 2, 2}));
  const uint32_t y = b.Tensor(Float4d({1, 2, 4, 4}));
  b.Input(v);
  b.Input(m);
  const uint32_t l =
      b.Layer<LayerUnpooling>(kUnpoolingId, {v, m}, {y}, {}, {cpu_class::kUnpooling, 36});
  // The output extents have to be given, since the largest mask value cannot tell how big the
  // plane is. Mask values index this 4 x 4 plane in row order: 13 is row 3, column 1.
  b.Get<LayerUnpooling>(l)->out_h = 4, b.Get<LayerUnpooling>(l)->out_w = 4;
  b.Output(y);
  // The mask covers the edge cases: 15.9 truncates to 15, -0.5 truncates to 0 and not to a
  // negative index, and 5 appears twice in the second channel.
  std::vector<Dense> in = {Values(1, 2, 2, 2, 30),
                           {1, 2, 2, 2, {5, 2, 13, 15.9f, 5, 5, -0.5f, 10}}};
  const std::vector<float> got = RunHand(b, in, {1, 2, 4, 4, {}});
  ASSERT_EQ(got.size(), 32u);
  std::vector<float> want(32, 0.0f);
  // Each channel scatters into its own 16 cells. Walking i upwards lets the later value win:
  // inputs 4 and 5 both go to want[16 + 5], which ends up holding input 5.
  for (uint32_t i = 0; i < 8; ++i) want[(i / 4) * 16 + static_cast<int>(in[1].v[i])] = in[0].v[i];
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(got[i], want[i]) << i;
}

// Up-sampling repeats each value in an s x s block: float values times the multiplier (the
// general routine, s = 3, and the 2 x 2 routine), 8-bit values unchanged, odd widths.
TEST(HandBlobTest, UpSampleRepeatsBlocks) {
  struct Case {
    bool eight_bit;
    uint32_t s;
    float m;
  };
  // The first 8-bit case stores a multiplier of 2 although its expected output is unscaled, so it
  // would catch a routine that applies the multiplier to bytes.
  for (const Case& k :
       {Case{false, 3, 2.0f}, Case{false, 2, -0.5f}, Case{true, 3, 2.0f}, Case{true, 2, 1.0f}}) {
    SCOPED_TRACE(::testing::Message() << k.eight_bit << " s=" << k.s);
    const uint32_t c = 2, h = 3, w = 5, oh = h * k.s, ow = w * k.s;
    BlobBuilder b;
    // The lambda picks the element type for both tensors, so the two kinds of case share one way
    // of building the network.
    const auto spec = [&](uint32_t hh, uint32_t ww) {
      return k.eight_bit ? testing::U8_4d({1, c, hh, ww}) : Float4d({1, c, hh, ww});
    };
    const uint32_t x = b.Tensor(spec(h, w)), y = b.Tensor(spec(oh, ow));
    b.Input(x);
    const uint32_t l =
        b.Layer<LayerUpSample>(layer_id::kUpSample, {x}, {y}, {}, {cpu_class::kUpSample, 4});
    b.Get<LayerUpSample>(l)->multiplier = k.m, b.Get<LayerUpSample>(l)->factor = k.s;
    b.Output(y);
    if (!k.eight_bit) {
      std::vector<Dense> in = {Values(1, c, h, w, 31)};
      const std::vector<float> got = RunHand(b, in, {1, c, oh, ow, {}});
      ASSERT_EQ(got.size(), size_t{c} * oh * ow);
      // Integer division maps an output cell to its source: with s = 3, output row 7 reads input
      // row 2. Row widths are 15 and 10, so the routines also have to finish rows that are not a
      // multiple of four long.
      for (uint32_t ch = 0; ch < c; ++ch)
        for (uint32_t i = 0; i < oh; ++i)
          for (uint32_t j = 0; j < ow; ++j)
            EXPECT_EQ(got[(ch * oh + i) * ow + j], k.m * in[0].At(0, ch, i / k.s, j / k.s))
                << ch << " " << i << " " << j;
      continue;
    }
    HandNet n(b.Finish());
    ASSERT_EQ(n.created(), kNnOk);
    const uint32_t dims[5] = {1, c, h, w, 1};
    std::vector<uint8_t> in = testing::Bytes(c * h * w, 32), out(c * oh * ow, 0);
    n.BindInput(0, dtype::kUint8, dims, in.data());
    n.BindOutput(0, dtype::kUint8, out.data());
    ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
    for (uint32_t ch = 0; ch < c; ++ch)
      for (uint32_t i = 0; i < oh; ++i)
        for (uint32_t j = 0; j < ow; ++j)
          EXPECT_EQ(out[(ch * oh + i) * ow + j], in[(ch * h + i / k.s) * w + j / k.s])
              << ch << " " << i << " " << j;
  }
}

// Float axpy, y + a[c] x with the product rounded before the sum, a taken from the first
// value of each of its planes (a of C x 1 x 2).
TEST(HandBlobTest, FloatAxpy) {
  // Input 0 holds the factors, input 1 the values they multiply and input 2 the addend, which the
  // code calls z; the variable y is the output.
  const uint32_t c = 3, h = 4, w = 5;
  BlobBuilder b;
  const uint32_t a = b.Tensor(Float4d({1, c, 1, 2})), x = b.Tensor(Float4d({1, c, h, w}));
  const uint32_t z = b.Tensor(Float4d({1, c, h, w})), y = b.Tensor(Float4d({1, c, h, w}));
  b.Input(a);
  b.Input(x);
  b.Input(z);
  b.Layer<LayerAxpy>(kAxpyId, {a, x, z}, {y}, {}, {cpu_class::kAxpy, 36});
  b.Output(y);
  std::vector<Dense> in = {Values(1, c, 1, 2, 33), Values(1, c, h, w, 34), Values(1, c, h, w, 35)};
  const std::vector<float> got = RunHand(b, in, in[1]);
  ASSERT_EQ(got.size(), in[1].Count());
  for (uint32_t i = 0; i < got.size(); ++i) {
    // The factor is picked by plane: elements 0 to 19 use channel 0, and so on. At(0, ch, 0, 0)
    // reads the first of that plane's two values and ignores the second.
    const uint32_t ch = i / (h * w);
    // The product of two floats is exact in double, so the cast rounds it once, just as a float
    // multiplication does, and the named float keeps it from being fused with the sum. An
    // implementation using a fused multiply-add could miss the expected value by one bit.
    const auto product = static_cast<float>(double{in[1].v[i]} * in[0].At(0, ch, 0, 0));
    EXPECT_EQ(got[i], static_cast<float>(double{in[2].v[i]} + product)) << i;
  }
}

// 8-bit axpy of two inputs: Clamp(RS((q_x - z_x)(a - z_a) M) + z_o), rows of odd width.
TEST(HandBlobTest, EightBitAxpy) {
  // The zero points belong to the tensors and the multiplier and shift to the layer record. Both
  // parts are needed to reproduce the integer result.
  const uint32_t c = 2, h = 3, w = 5, shift = 12;
  const int32_t mul = 3000, za = 100, zx = 120, zo = 60;
  BlobBuilder b;
  const uint32_t a = b.Tensor(testing::U8_4d({1, c, 1, 1}, 1.0f, za));
  const uint32_t x = b.Tensor(testing::U8_4d({1, c, h, w}, 1.0f, zx));
  const uint32_t y = b.Tensor(testing::U8_4d({1, c, h, w}, 1.0f, zo));
  b.Input(a);
  b.Input(x);
  const uint32_t l = b.Layer<LayerAxpy>(kAxpyId, {a, x}, {y}, {}, {cpu_class::kAxpy, 36});
  b.Get<LayerAxpy>(l)->product_mul = mul, b.Get<LayerAxpy>(l)->shift = shift;
  b.Output(y);
  HandNet n(b.Finish());
  ASSERT_EQ(n.created(), kNnOk);
  const uint32_t a_dims[5] = {1, c, 1, 1, 1}, x_dims[5] = {1, c, h, w, 1};
  // The factors 130 and 70 lie on either side of their zero point of 100, giving +30 and -30, so
  // both signs go through the rounding shift.
  std::vector<uint8_t> av = {130, 70}, xv = testing::Bytes(c * h * w, 36), out(c * h * w, 0);
  n.BindInput(0, dtype::kUint8, a_dims, av.data());
  n.BindInput(1, dtype::kUint8, x_dims, xv.data());
  n.BindOutput(0, dtype::kUint8, out.data());
  ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
  for (uint32_t i = 0; i < out.size(); ++i) {
    const int64_t d = int64_t{(xv[i] - zx) * (av[i / (h * w)] - za)} * mul;
    // Half of the divisor is added before the shift, so the result rounds to nearest; negative
    // values rely on an arithmetic shift. For x = 121 the first channel gives 90000, which shifts
    // to 22 and becomes 82. The second gives -90000, which shifts to -22 and becomes 38.
    const int64_t v = ((d + (int64_t{1} << (shift - 1))) >> shift) + zo;
    EXPECT_EQ(out[i], std::clamp<int64_t>(v, 0, 255)) << i;
  }
}

// 8-bit element-wise layers, rows of odd width: the integer sum of three inputs through its
// 64-bit accumulators in the workspace, and the product with a 1 x 1 input.
TEST(HandBlobTest, EightBitSumOfThreeAndProductWithAPoint) {
  const uint32_t c = 2, h = 3, w = 5, pitch = 8;
  const int32_t zs[3] = {100, 7, 200}, zo = 50;
  const int32_t muls[3] = {3000, -1500, 700};
  const uint32_t shift = 11;
  // Both operations end in the same step: round to nearest by the shift, add the output zero
  // point, then clamp to a byte. Clamping before adding zo would give other results near the
  // limits.
  const auto rounded = [&](int64_t v) {
    return std::clamp<int64_t>(((v + (int64_t{1} << (shift - 1))) >> shift) + zo, 0, 255);
  };
  for (const bool product : {false, true}) {
    SCOPED_TRACE(product ? "product" : "sum");
    const uint32_t n_in = product ? 2 : 3;
    BlobBuilder b;
    std::vector<uint32_t> xs;
    for (uint32_t i = 0; i < n_in; ++i) {
      // Only the second input of the product is a 1 x 1 plane; each of its channels holds one
      // value that applies to the whole plane.
      const bool point = product && i == 1;
      xs.push_back(b.Tensor(testing::U8_4d({1, c, point ? 1 : h, point ? 1 : w}, 1.0f, zs[i])));
      b.Input(xs.back());
    }
    const uint32_t y = b.Tensor(testing::U8_4d({1, c, h, w}, 1.0f, zo));
    // The sum needs one 64-bit accumulator per element of the padded layout: 2 * 3 * 8 * 8 = 384
    // bytes. Using the width of 5 in place of the pitch of 8 would make the space too small. The
    // product asks for no workspace.
    const uint32_t accumulators = product ? 0 : c * h * pitch * 8;
    const uint32_t l = product
                           ? b.Layer<LayerEltwise>(layer_id::kEltwise, {xs[0], xs[1]}, {y}, {},
                                                   {cpu_class::kEltwise, 40})
                           : b.Layer<LayerEltwise>(layer_id::kEltwise, {xs[0], xs[1], xs[2]}, {y},
                                                   {}, {cpu_class::kEltwise, 40, accumulators});
    auto& r = *b.Get<LayerEltwise>(l);
    r.operation = product ? 0 : 1, r.shift = shift;
    // All three multipliers are stored in both cases, but the product's expected value uses only
    // the first.
    std::copy(muls, muls + 3, r.multipliers);
    b.Output(y);
    HandNet n(b.Finish());
    ASSERT_EQ(n.created(), kNnOk);
    std::vector<std::vector<uint8_t>> in;
    for (uint32_t i = 0; i < n_in; ++i) {
      const bool point = product && i == 1;
      const uint32_t dims[5] = {1, c, point ? 1 : h, point ? 1 : w, 1};
      // As in the sum of three above, the bound pointers survive growth of the outer vector
      // because moved inner vectors keep their storage.
      in.push_back(testing::Bytes(point ? c : c * h * w, 40 + i));
      n.BindInput(i, dtype::kUint8, dims, in.back().data());
    }
    std::vector<uint8_t> out(c * h * w, 0);
    n.BindOutput(0, dtype::kUint8, out.data());
    ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
    for (uint32_t i = 0; i < out.size(); ++i) {
      int64_t v = 0;
      if (product) {
        // Worked values: inputs 110 and 17 give 10 * (10 * 3000) = 300000, which shifts to 146 and
        // becomes 196.
        const int32_t scaled = (in[1][i / (h * w)] - zs[1]) * muls[0];
        v = int64_t{in[0][i] - zs[0]} * scaled;
      } else {
        // Each input has its zero point removed before its multiplier applies. Inputs 102, 9 and
        // 201 give 6000 - 3000 + 700 = 3700, which rounds to 2 and becomes 52.
        for (uint32_t k = 0; k < 3; ++k) v += int64_t{muls[k]} * (in[k][i] - zs[k]);
      }
      EXPECT_EQ(out[i], rounded(v)) << i;
    }
  }
}

// Float to 32-bit fixed point and back (P = Q = 256) through the two padded layouts: rows
// padded to 16 elements, and channels rounded up to 4 with zero planes.
TEST(HandBlobTest, FixedPointThereAndBack) {
  // The first factor applies to the width and the third to the channels. The sizes give a row of
  // 10 that grows to 16 and 3 channels that grow to 4, so both layouts have padding to write and
  // to skip.
  const FactorSet row_aligned = {{16, 1, 1, 1, 1}}, channel_aligned = {{1, 1, 4, 1, 1}};
  const uint32_t c = 3, h = 2, w = 10;
  struct Case {
    FactorSet factors;
    uint32_t bytes;  // the padded layout, which the plan reserves
  };
  // The padded sizes are 384 and 320 bytes, against 240 for the dense tensor. They are passed to
  // b.Tensor explicitly so that the middle tensor has room for its padding.
  for (const Case& k : {Case{row_aligned, c * h * 16 * 4}, Case{channel_aligned, 4 * h * w * 4}}) {
    SCOPED_TRACE(k.factors.f[0]);
    BlobBuilder b;
    const uint32_t x = b.Tensor(Float4d({1, c, h, w}));
    testing::TensorSpec fixed = Float4d({1, c, h, w});
    fixed.data_type = dtype::kInt32, fixed.factors = k.factors;
    const uint32_t q = b.Tensor(fixed, k.bytes), y = b.Tensor(Float4d({1, c, h, w}));
    b.Input(x);
    const uint32_t to =
        b.Layer<LayerFixPoint>(kFixPointId, {x}, {q}, {}, {cpu_class::kFixPoint, 36});
    b.Get<LayerFixPoint>(to)->factor = 256;
    const uint32_t back =
        b.Layer<LayerFixPoint>(kUnfixPointId, {q}, {y}, {}, {cpu_class::kUnfixPoint, 36});
    // Both layers need the same factor; with different ones the round trip would come back scaled.
    b.Get<LayerFixPoint>(back)->factor = 256;
    b.Output(y);
    std::vector<Dense> in = {Values(1, c, h, w, 41)};
    // -1.999 * 256 is -511.744, which truncates to -511, whereas rounding down or to nearest would
    // give -512. 1.5 becomes exactly 384 and returns unchanged.
    in[0].v[0] = -1.999f, in[0].v[1] = 1.5f;
    const std::vector<float> got = RunHand(b, in, in[0]);
    ASSERT_EQ(got.size(), in[0].Count());
    // Scaling by 256 is exact in float for normal values, so truncation is the only loss and the
    // comparison can be exact.
    for (uint32_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i], std::trunc(in[0].v[i] * 256.0f) / 256.0f) << i;
    EXPECT_EQ(got[0], -511.0f / 256.0f);
  }
}

// Dequantisation takes the low byte of the zero point: S = 0.25 and 384 map 128 to 0.
TEST(HandBlobTest, DequantiseWithTheZeroPointsLowByte) {
  const uint32_t c = 2, h = 3, w = 5;
  BlobBuilder b;
  // Scale and zero point are attributes of the input tensor; the layer record itself carries no
  // parameters here. 384 is 0x180, whose low byte is 0x80, or 128.
  const uint32_t x = b.Tensor(testing::U8_4d({1, c, h, w}, 0.25f, 384));
  const uint32_t y = b.Tensor(Float4d({1, c, h, w}));
  b.Input(x);
  b.Layer<LayerRecord<64>>(kDequantizeId, {x}, {y}, {}, {cpu_class::kDequantize, 36});
  b.Output(y);
  HandNet n(b.Finish());
  ASSERT_EQ(n.created(), kNnOk);
  const uint32_t dims[5] = {1, c, h, w, 1};
  std::vector<uint8_t> in = testing::Bytes(c * h * w, 42);
  // The three values pin the mapping: (128 - 128), (132 - 128) and (0 - 128) times 0.25 give 0, 1
  // and -32. With the full 384 the first would be -64.
  in[0] = 128, in[1] = 132, in[2] = 0;
  std::vector<float> out(c * h * w, -1.0f);
  n.BindInput(0, dtype::kUint8, dims, in.data());
  n.BindOutput(0, dtype::kFloat32, out.data());
  ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 1.0f);
  EXPECT_EQ(out[2], -32.0f);
  // Multiples of 0.25 in this range are exact in float, so no tolerance is needed.
  for (uint32_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], 0.25f * in[i] - 32.0f) << i;
}

// 3-D pooling of a five-dimensional tensor with three channels (a group with an empty lane),
// its workspace size kept at +8: the 3 x 3 x 3 maximum of the specialised kernel, and averages
// over padded windows that count the pads (window mode 0) or only the input (mode 1).
TEST(HandBlobTest, VolumePooling) {
  struct Case {
    uint32_t mode, method, k, s, pad, in, out;
  };
  // The fields are window mode, method (0 maximum, 1 average), kernel, stride, padding, input
  // depth and output depth. Height and width are one larger than the depth, so confusing the depth
  // with another axis changes the result.
  for (const Case& k : {Case{0, 0, 3, 1, 0, 5, 3}, Case{0, 1, 2, 2, 1, 3, 2},
                        Case{1, 1, 2, 2, 1, 3, 2}, Case{0, 1, 3, 2, 1, 4, 3}}) {
    SCOPED_TRACE(::testing::Message()
                 << "mode " << k.mode << " method " << k.method << " k " << k.k << " in " << k.in);
    const uint32_t c = 3, d_in = k.in, h_in = k.in + 1, w_in = k.in + 1;
    // Rounds up: 5 rows with kernel 3, stride 2 and padding 1 give (5 + 2 - 3 + 1) / 2 + 1 = 3.
    // Only height and width use it; the output depth comes from the case. The unsigned arithmetic
    // needs a padded extent of at least the kernel.
    const auto out_of = [&](uint32_t n) { return (n + 2 * k.pad - k.k + k.s - 1) / k.s + 1; };
    const uint32_t d_out = k.out, h_out = out_of(h_in), w_out = out_of(w_in);
    testing::TensorSpec xs, ys;
    xs.layout = ys.layout = layout::kNcdhw, xs.factors = ys.factors = kFactorsFloat5d;
    const uint32_t x_dims[5] = {1, c, h_in, w_in, d_in}, y_dims[5] = {1, c, h_out, w_out, d_out};
    std::copy(x_dims, x_dims + 5, xs.dims);
    std::copy(y_dims, y_dims + 5, ys.dims);
    BlobBuilder b;
    const uint32_t x = b.Tensor(xs), y = b.Tensor(ys);
    b.Input(x);
    const uint32_t l =
        b.Layer<LayerOp65>(kPooling3DId, {x}, {y}, {}, {cpu_class::kPooling3D, 44, 1 << 16, true});
    auto& r = *b.Get<LayerOp65>(l);
    // The ceil flag goes with the rounding up in out_of above; the output extents and this flag
    // have to be changed together.
    r.convention = k.mode, r.method = k.method, r.ceil = 1;
    r.kernel_d = r.kernel_h = r.kernel_w = k.k;
    r.stride_d = r.stride_h = r.stride_w = k.s;
    r.pad_before_d = r.pad_before_h = r.pad_before_w = k.pad;
    r.pad_after_d = r.pad_after_h = r.pad_after_w = k.pad;
    b.Output(y);
    HandNet n(b.Finish());
    ASSERT_EQ(n.created(), kNnOk);
    const size_t in_count = size_t{c} * d_in * h_in * w_in;
    const std::vector<float> in = testing::Ramp(in_count, 43);
    std::vector<float> out(size_t{c} * d_out * h_out * w_out, -1234.0f);
    // BindInput takes a pointer to non-const data, so the const input needs the cast.
    n.BindInput(0, dtype::kFloat32, x_dims, const_cast<float*>(in.data()), layout::kNcdhw);
    n.BindOutput(0, dtype::kFloat32, out.data(), layout::kNcdhw);
    ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
    const uint32_t ext[3] = {d_in, h_in, w_in};
    for (uint32_t ch = 0; ch < c; ++ch)
      for (uint32_t od = 0; od < d_out; ++od)
        for (uint32_t oh = 0; oh < h_out; ++oh)
          for (uint32_t ow = 0; ow < w_out; ++ow) {
            const uint32_t o[3] = {od, oh, ow};
            int32_t lo[3], hi[3], count[3];
            for (int a = 0; a < 3; ++a) {
              lo[a] = static_cast<int32_t>(o[a] * k.s) - static_cast<int32_t>(k.pad);
              hi[a] = lo[a] + static_cast<int32_t>(k.k);
              // Mode 0 counts pads up to the padded end, mode 1 only cells of the input. For
              // extent 4, kernel 2, stride 2 and padding 1, the window at -1 counts 2 in mode 0
              // and 1 in mode 1. A window that rounding up pushes beyond the padding is cut there
              // too: extent 4, kernel 3, window 3 to 5 counts 2 in mode 0.
              const int32_t end = static_cast<int32_t>(ext[a] + (k.mode == 1 ? 0 : k.pad));
              const int32_t start = k.mode == 1 ? std::max(lo[a], 0) : lo[a];
              count[a] = std::min(hi[a], end) - start;
            }
            float sum = 0.0f, top = -3.4e38f;
            for (int32_t zd = lo[0]; zd < hi[0]; ++zd)
              for (int32_t zh = lo[1]; zh < hi[1]; ++zh)
                for (int32_t zw = lo[2]; zw < hi[2]; ++zw) {
                  // Cells outside the input add 0 to the sum but are never candidates for the
                  // maximum; otherwise a padded window of negative values would return 0.
                  const bool inside = zd >= 0 && zh >= 0 && zw >= 0 && zd < int32_t(d_in) &&
                                      zh < int32_t(h_in) && zw < int32_t(w_in);
                  const float v =
                      inside ? in[((size_t{ch} * d_in + zd) * h_in + zh) * w_in + zw] : 0.0f;
                  sum += v;
                  if (inside) top = std::max(top, v);
                }
            const float divisor = static_cast<float>(count[0] * count[1] * count[2]);
            // The average multiplies by the rounded reciprocal. Dividing directly can differ in
            // the last bit, which the exact comparison would reject. The float sum, taken in
            // depth, row, column order, is fixed for the same reason.
            const float want = k.method == 1 ? sum * (1.0f / divisor) : top;
            EXPECT_EQ(out[((size_t{ch} * d_out + od) * h_out + oh) * w_out + ow], want)
                << ch << " " << od << " " << oh << " " << ow;
          }
  }
}

// A stored workspace smaller than the padded copy and the staged windows is refused before
// anything is written.
TEST(HandBlobTest, VolumePoolingRefusesASmallWorkspace) {
  // Kernel 3, stride 1 and padding 1 keep every extent, so one tensor description serves both
  // input and output.
  const uint32_t dims[5] = {1, 3, 6, 6, 5};
  testing::TensorSpec xs;
  xs.layout = layout::kNcdhw, xs.factors = kFactorsFloat5d;
  std::copy(dims, dims + 5, xs.dims);
  BlobBuilder b;
  const uint32_t x = b.Tensor(xs), y = b.Tensor(xs);
  b.Input(x);
  const uint32_t l =
      b.Layer<LayerOp65>(kPooling3DId, {x}, {y}, {}, {cpu_class::kPooling3D, 44, 256, true});
  auto& r = *b.Get<LayerOp65>(l);
  r.kernel_d = r.kernel_h = r.kernel_w = 3;
  r.stride_d = r.stride_h = r.stride_w = 1;
  r.pad_before_d = r.pad_before_h = r.pad_before_w = 1;
  r.pad_after_d = r.pad_after_h = r.pad_after_w = 1;
  b.Output(y);
  HandNet n(b.Finish());
  // Creation has to succeed even though the workspace is too small: the size is checked against
  // need only when the network runs. One padded channel alone has 7 * 8 * 8 floats, 1792 bytes,
  // and the record grants 256.
  ASSERT_EQ(n.created(), kNnOk);
  const std::vector<float> in = testing::Ramp(3 * 5 * 6 * 6, 44);
  std::vector<float> out(in.size(), -1234.0f);
  n.BindInput(0, dtype::kFloat32, dims, const_cast<float*>(in.data()), layout::kNcdhw);
  n.BindOutput(0, dtype::kFloat32, out.data(), layout::kNcdhw);
  EXPECT_EQ(OrvNN_Forward(n.net(), nullptr), kNnBadArgument);
  // Comparing the whole buffer with its prefill shows that the refusal came before any output was
  // written, not partway through.
  EXPECT_EQ(out, std::vector<float>(in.size(), -1234.0f));
}

// NV21 to planar colour from a luma tensor and a tensor of V,U pairs (kind 43): the 16.16
// fixed-point formula into bytes in B, G, R order, and the single-precision one into floats,
// unclamped; a width of 6 leaves alignment columns in the 8-byte rows.
TEST(HandBlobTest, Nv21PlanesToColour) {
  const uint32_t h = 4, w = 6;
  for (const bool to_float : {false, true}) {
    SCOPED_TRACE(to_float ? "float" : "bytes");
    BlobBuilder b;
    // The chroma tensor has half the rows but the full width in bytes, since each pair of bytes
    // serves two columns.
    testing::TensorSpec ys = testing::U8_4d({1, 1, h, w}), cs = testing::U8_4d({1, 1, h / 2, w});
    ys.layout = layout::kLumaPlane, cs.layout = layout::kChromaPairsUv;
    const uint32_t y = b.Tensor(ys), uv = b.Tensor(cs);
    const uint32_t rgb = b.Tensor(to_float ? Float4d({1, 3, h, w}) : testing::U8_4d({1, 3, h, w}));
    b.Input(y);
    b.Input(uv);
    const uint32_t l =
        b.Layer<LayerRecord<72>>(layer_id::kNV21ToRGB, {y, uv}, {rgb}, {}, {kNv21ToRgbClass, 36});
    // The record is built with a plain size and then read as LayerColourOrder to reach its order
    // field. By the checks below, 0 puts red in the first plane and 1 puts blue there.
    b.Get<LayerColourOrder>(l)->order = to_float ? 0 : 1;
    b.Output(rgb);
    HandNet n(b.Finish());
    ASSERT_EQ(n.created(), kNnOk);
    std::vector<uint8_t> luma = testing::Bytes(h * w, 44), chroma = testing::Bytes(h / 2 * w, 45);
    // Fixes the first pixel to Y = 0, V = 255, U = 128, for which the results are worked out by
    // hand at the end of the loop.
    luma[0] = 0, chroma[0] = 255, chroma[1] = 128;  // (0, 128, 255)
    const uint32_t y_dims[5] = {1, 1, h, w, 1}, c_dims[5] = {1, 1, h / 2, w, 1};
    n.BindInput(0, dtype::kUint8, y_dims, luma.data(), layout::kLumaPlane);
    n.BindInput(1, dtype::kUint8, c_dims, chroma.data(), layout::kChromaPairsUv);
    std::vector<uint8_t> bytes(3 * h * w, 0);
    std::vector<float> floats(3 * h * w, -1234.0f);
    if (to_float) {
      n.BindOutput(0, dtype::kFloat32, floats.data());
    } else {
      n.BindOutput(0, dtype::kUint8, bytes.data());
    }
    ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
    for (uint32_t i = 0; i < h; ++i)
      for (uint32_t j = 0; j < w; ++j) {
        // Clearing the low bit of j finds the V byte of the pair, and the next byte is U. Columns
        // 2 and 3 both use bytes 2 and 3, and two luma rows share one chroma row. Swapping the two
        // bytes would exchange red and blue tints.
        const int yv = luma[i * w + j], vv = chroma[(i / 2) * w + (j & ~1u)] - 128;
        const int uu = chroma[(i / 2) * w + (j & ~1u) + 1] - 128;
        const size_t at = i * w + j, plane = h * w;
        if (to_float) {
          const float want[3] = {yv + 1.402f * vv, yv - 0.34414f * uu - 0.71414f * vv,
                                 yv + 1.772f * uu};
          for (int p = 0; p < 3; ++p) EXPECT_NEAR(floats[p * plane + at], want[p], 1e-4) << at;
          continue;
        }
        // Luma is scaled by 65536, and the added 32768 is one half, so the shift by 16 rounds to
        // nearest. For (0, 128, 255), red is (32768 + 91881 * 127) >> 16 = 178, and green is
        // negative and clamps to 0.
        const int yq = yv * 65536 + 32768;
        const int want[3] = {std::clamp((yq + 91881 * vv) >> 16, 0, 255),
                             std::clamp((yq - 22544 * uu - 46793 * vv) >> 16, 0, 255),
                             std::clamp((yq + 116130 * uu) >> 16, 0, 255)};
        // want is in R, G, B order and the byte output in B, G, R, so plane 2 - p holds component
        // p.
        for (int p = 0; p < 3; ++p) EXPECT_EQ(bytes[(2 - p) * plane + at], want[p]) << at;
      }
    if (to_float) {
      EXPECT_NEAR(floats[0], 178.054f, 1e-3);
      // Green of the same pixel is -0.71414 * 127. The float path has to leave it negative, where
      // the byte path clamps it to 0.
      EXPECT_NEAR(floats[h * w], -90.69578f, 1e-3);
    } else {
      EXPECT_EQ(bytes[2 * h * w], 178);  // R of (0, 128, 255), in the last plane
    }
  }
}

// The rotating crop of a luma plane to gray, against the sampling geometry written out: the
// 16.16 origin and steps, the inside test that keeps the last row and column from being a
// top-left tap, bilinear taps and black outside; angles 0, 90 and -30 with zoom.
TEST(HandBlobTest, RotatingLumaCrop) {
  struct Case {
    int32_t angle;
    float zoom;
  };
  // The output extents differ from the crop extents of 10 and 11, so even the case at angle 0 and
  // zoom 1 samples between pixels.
  const uint32_t h = 12, w = 14, oh = 7, ow = 9;
  for (const Case& k : {Case{0, 1.0f}, Case{90, 1.0f}, Case{-30, 1.5f}}) {
    SCOPED_TRACE(k.angle);
    BlobBuilder b;
    const uint32_t x = b.Tensor(testing::U8_4d({1, 1, h, w}));
    const uint32_t y = b.Tensor(testing::U8_4d({1, 1, oh, ow}));
    b.Input(x);
    const uint32_t l = b.Layer<LayerRotateResize<116>>(kYPlaneToGrayRotateId, {x}, {y}, {},
                                                       {kYPlaneToGrayRotateClass, 36});
    auto& r = *b.Get<LayerRotateResize<116>>(l);
    // The crop centre (6, 5) is a source position and the anchor (4, 3) an output position; the
    // mapping below sends the second to the first.
    r.crop_h = 10, r.crop_w = 11, r.angle = k.angle, r.centre_x = 6, r.centre_y = 5;
    r.anchor_x = 4, r.anchor_y = 3, r.zoom = k.zoom, r.out_h = oh, r.out_w = ow;
    b.Output(y);
    HandNet n(b.Finish());
    ASSERT_EQ(n.created(), kNnOk);
    const uint32_t dims[5] = {1, 1, h, w, 1};
    // The output starts at 77 and not at 0, so black outside the source has to be written and
    // cannot be left over from the buffer.
    std::vector<uint8_t> in = testing::Bytes(h * w, 46), out(oh * ow, 77);
    n.BindInput(0, dtype::kUint8, dims, in.data());
    n.BindOutput(0, dtype::kUint8, out.data());
    ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);

    const auto theta = static_cast<float>(static_cast<double>(k.angle) * 3.141592653 / 180.0);
    const float c = std::cos(theta), sn = std::sin(theta);
    const float sy = k.zoom * 10.0f / static_cast<float>(oh);
    const float sx = k.zoom * 11.0f / static_cast<float>(ow);
    // The conversion truncates toward zero, so steps and origin each lose up to one unit of 1 /
    // 65536.
    const auto fix = [](float v) { return static_cast<int32_t>(v * 65536.0f); };
    // volatile makes each product a rounded float in memory, so the compiler cannot fuse it with
    // the additions below and shift the origin by a bit.
    volatile float p[4] = {sx * c, sy * sn, sy * c, sx * sn};  // each product rounded
    // The origin is chosen so that column 4, row 3 lands on (6, 5): x0 + 4 p[0] + 3 p[1] = 6 and
    // y0 + 3 p[2] - 4 p[3] = 5. At angle 0 and zoom 1 that makes x0 about 1.11 and y0 about 0.71.
    const float x0 = 6.0f - (p[0] * 4.0f + p[1] * 3.0f), y0 = 5.0f - (p[2] * 3.0f + p[3] * -4.0f);
    int inside_count = 0;
    for (int32_t row = 0; row < int32_t(oh); ++row)
      for (int32_t col = 0; col < int32_t(ow); ++col) {
        // Each step is converted to fixed point once and then multiplied by the row or column.
        // Converting the float position of each pixel would truncate differently and could change
        // a tap weight.
        const int32_t sxq = fix(x0) + row * fix(p[1]) + col * fix(p[0]);
        const int32_t syq = fix(y0) + row * fix(p[2]) - col * fix(p[3]);
        int want = 0;
        // The top-left tap may reach column 12 and row 10 at most, so the taps one to the right
        // and one below stay inside the 14 x 12 source. The sign tests come first because a
        // shifted negative value would name a tap before the image.
        if (sxq >= 0 && syq >= 0 && (sxq >> 16) < int32_t(w) - 1 && (syq >> 16) < int32_t(h) - 1) {
          const int32_t tx = sxq >> 16, ty = syq >> 16, fx = sxq & 0xFFFF, fy = syq & 0xFFFF;
          const auto at = [&](int32_t yy, int32_t xx) { return int32_t{in[yy * w + xx]}; };
          // The fraction weighs the difference between two neighbours. The largest product, 255 *
          // 65535, fits in 32 bits. A negative difference is shifted arithmetically and so rounds
          // down, a step the backend has to share for exact equality.
          const int32_t top = at(ty, tx) + (((at(ty, tx + 1) - at(ty, tx)) * fx) >> 16);
          const int32_t bottom =
              at(ty + 1, tx) + (((at(ty + 1, tx + 1) - at(ty + 1, tx)) * fx) >> 16);
          want = std::clamp(top + (((bottom - top) * fy) >> 16), 0, 255);
          ++inside_count;
        }
        EXPECT_EQ(out[row * ow + col], want) << row << " " << col;
      }
    // Guards the test itself: if the geometry sent every pixel outside, an all-black output would
    // match without testing any interpolation.
    EXPECT_GT(inside_count, 0);
    if (k.zoom > 1.0f) {
      EXPECT_LT(inside_count, int(oh * ow));  // partly outside the source
    }
  }
}

// The direct 3 x 3 x 3 volume convolution (weights of layout kind 20), constant padding of
// 0.5 staged in the workspace whose size the record keeps, bias and rectifier, against a
// double-precision loop.
TEST(HandBlobTest, DirectVolumeConvolution) {
  const uint32_t cin = 2, cout = 3, d = 3, h = 4, w = 5;
  const float pad = 0.5f;
  testing::TensorSpec xs, ys;
  xs.layout = ys.layout = layout::kNcdhw, xs.factors = ys.factors = kFactorsFloat5d;
  const uint32_t x_dims[5] = {1, cin, h, w, d}, y_dims[5] = {1, cout, h, w, d};
  std::copy(x_dims, x_dims + 5, xs.dims);
  std::copy(y_dims, y_dims + 5, ys.dims);
  const std::vector<float> weights = testing::Ramp(cout * cin * 27, 47, -0.5f, 0.5f);
  const std::vector<float> bias = {0.25f, -0.5f, 1.0f};
  // The 27 weights of a kernel are stored as 9 x 3, with depth and height folded together as kd *
  // 3 + kh. Both forms have the same dense order, which the reference loop uses.
  testing::TensorSpec ws = Float4d({cout, cin, 9, 3});
  ws.layout = 20;
  BlobBuilder b;
  const uint32_t x = b.Tensor(xs), y = b.Tensor(ys);
  const uint32_t wt = b.Constant(ws, weights), bt = b.Constant(Float4d({1, 1, 1, cout}), bias);
  b.Input(x);
  const uint32_t l =
      b.Layer<LayerOp57>(kConv3DId, {x}, {y}, {wt, bt}, {cpu_class::kConv3D, 40, 4096, true});
  auto& r = *b.Get<LayerOp57>(l);
  // Copies the bit pattern of 0.5 into the field; a plain assignment would convert the number if
  // the field is not a float.
  std::memcpy(&r.pad_value, &pad, 4);
  r.group = 1, r.num_output = cout, r.bias_term = 1, r.act_type = 1;
  r.kernel_d = r.kernel_h = r.kernel_w = 3;
  r.stride_d = r.stride_h = r.stride_w = r.dilation_d = r.dilation_h = r.dilation_w = 1;
  r.pad_before_d = r.pad_before_h = r.pad_before_w = 1;
  // Padding 1 on both sides with kernel 3 and stride 1 keeps depth, height and width, so the
  // output has the input's spatial extents. A fully padded copy of the input would take 2 * 5 * 6
  // * 7 floats, 1680 bytes, within the 4096 granted.
  r.pad_after_d = r.pad_after_h = r.pad_after_w = 1;
  b.Output(y);
  HandNet n(b.Finish());
  ASSERT_EQ(n.created(), kNnOk);
  const std::vector<float> in = testing::Ramp(cin * d * h * w, 48);
  std::vector<float> out(cout * d * h * w, -1234.0f);
  n.BindInput(0, dtype::kFloat32, x_dims, const_cast<float*>(in.data()), layout::kNcdhw);
  n.BindOutput(0, dtype::kFloat32, out.data(), layout::kNcdhw);
  ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
  // Coordinates are signed because the kernel reaches index -1. A position outside on any one axis
  // reads the pad value 0.5, not 0, so border outputs show whether the padding constant was
  // honoured.
  const auto at = [&](uint32_t c, int zd, int zh, int zw) -> double {
    if (zd < 0 || zh < 0 || zw < 0 || zd >= int(d) || zh >= int(h) || zw >= int(w)) return pad;
    return in[((c * d + zd) * h + zh) * w + zw];
  };
  for (uint32_t o = 0; o < cout; ++o)
    for (int od = 0; od < int(d); ++od)
      for (int oh = 0; oh < int(h); ++oh)
        for (int ow = 0; ow < int(w); ++ow) {
          // The bias enters before the rectifier, which is applied to the finished sum; the other
          // order could give negative results.
          double sum = bias[o];
          for (uint32_t c = 0; c < cin; ++c)
            for (int kd = 0; kd < 3; ++kd)
              for (int kh = 0; kh < 3; ++kh)
                for (int kw = 0; kw < 3; ++kw)
                  sum += weights[(((o * cin + c) * 3 + kd) * 3 + kh) * 3 + kw] *
                         at(c, od + kd - 1, oh + kh - 1, ow + kw - 1);
          const double want = std::max(sum, 0.0);
          // The tolerance is 1e-5 absolute for results up to 1 and relative above that, since the
          // float error grows with the size of the sum.
          EXPECT_NEAR(out[((o * d + od) * h + oh) * w + ow], want, 1e-5 * std::max(1.0, want))
              << o << " " << od << " " << oh << " " << ow;
        }
}

// Detection output with its two buffers in the work memory: priors decoded with their
// variances, per-class candidates strictly above the threshold (prior 1's class-2 score equals
// it), greedy suppression, the survivors of all classes by score and zero rows after.
TEST(HandBlobTest, DetectionOutputInItsWorkspaces) {
  const uint32_t p = 4, classes = 3, top_k = 4, keep = 6;
  const float nms = 0.5f, threshold = 0.2f;
  BlobBuilder b;
  const uint32_t loc = b.Tensor(Float4d({1, 4 * p, 1, 1}));
  const uint32_t conf = b.Tensor(Float4d({1, classes * p, 1, 1}));
  // The prior tensor has two channels of 16 values: the first holds the corner coordinates and the
  // second the variances, four per prior in each.
  const uint32_t pri = b.Tensor(Float4d({1, 2, 4 * p, 1}));
  const uint32_t y = b.Tensor(Float4d({1, 1, keep, 7}));
  for (uint32_t t : {loc, conf, pri}) b.Input(t);
  // Counts 3 + 40 + 4 + 144 = 191 floats, or 764 bytes, plus 32 more. The size grows with priors,
  // classes and top_k, so changing one of them changes the need.
  const uint32_t main_bytes = (classes + 10 * p + top_k + 12 * top_k * classes) * 4 + 32;
  testing::OpRecord op{cpu_class::kDetectionOutput, 16, main_bytes};
  // The second buffer is a separate reservation of one 4-byte entry for each of the top_k
  // candidates.
  op.second_workspace_bytes = top_k * 4;
  const uint32_t l =
      b.Layer<LayerDetectionOutput>(kDetectionOutputId, {loc, conf, pri}, {y}, {}, op);
  auto& r = *b.Get<LayerDetectionOutput>(l);
  r.num_classes = classes, r.background_label = 0, r.nms_threshold = nms, r.top_k = top_k;
  r.keep_top_k = keep, r.confidence_threshold = threshold;
  b.Output(y);
  // Priors 0 and 1 overlap by about a third (both kept for class 1); prior 2 lies inside prior 3
  // and overlaps it by more than half (class 2 keeps only the better one).
  std::vector<float> priors = {0.0f, 0.0f, 0.4f, 0.4f, 0.2f, 0.0f, 0.6f, 0.4f,
                               0.5f, 0.5f, 0.9f, 0.9f, 0.5f, 0.5f, 1.0f, 1.0f};
  // Appends the variances behind the 16 corner values, which makes them the second channel of the
  // prior tensor.
  for (uint32_t i = 0; i < p; ++i) priors.insert(priors.end(), {0.1f, 0.1f, 0.2f, 0.2f});
  std::vector<Dense> in = {{1, 4 * p, 1, 1, std::vector<float>(4 * p, 0.0f)},
                           {1, classes * p, 1, 1, {}},
                           {1, 2, 4 * p, 1, priors}};
  in[0].v[1] = 0.5f, in[0].v[14] = -0.25f;  // prior 0 moves down, prior 3 shrinks in height
  // Scores by prior and class (background, 1, 2).
  in[1].v = {0.9f, 0.7f, 0.1f, 0.9f, 0.6f, 0.2f, 0.1f, 0.05f, 0.8f, 0.1f, 0.3f, 0.5f};
  const std::vector<float> got = RunHand(b, in, {1, 1, keep, 7, {}});
  ASSERT_EQ(got.size(), keep * 7u);
  struct Box {
    float v[4];
    float score;
    uint32_t cls;
  };
  std::vector<Box> boxes(p);
  for (uint32_t i = 0; i < p; ++i) {
    // Corners and variances of prior i lie 4 * p = 16 values apart in the same vector.
    const float* q = &priors[4 * i];
    const float* var = &priors[4 * p + 4 * i];
    const float pw = q[2] - q[0], ph = q[3] - q[1];
    // The centre moves by a fraction of the prior's own size, scaled by the variance. Prior 0 has
    // 0.5 in its second slot, so its centre moves from 0.2 to 0.2 + 0.4 * 0.1 * 0.5 = 0.22.
    const float cx = (q[0] + q[2]) * 0.5f + pw * (var[0] * in[0].v[4 * i]);
    const float cy = (q[1] + q[3]) * 0.5f + ph * (var[1] * in[0].v[4 * i + 1]);
    // The third slot scales the width and the fourth the height, both through an exponential, so
    // the sizes stay positive. Value 14 is the third slot of prior 3: exp(0.2 * -0.25) is 0.951,
    // and its width goes from 0.5 to about 0.476.
    const float hw = static_cast<float>(std::exp(double{var[2] * in[0].v[4 * i + 2]}) * pw) * 0.5f;
    const float hh = static_cast<float>(std::exp(double{var[3] * in[0].v[4 * i + 3]}) * ph) * 0.5f;
    boxes[i] = {{cx - hw, cy - hh, cx + hw, cy + hh}, 0.0f, 0};
  }
  const auto iou = [](const Box& a, const Box& c) {
    // The early return is needed: for boxes apart on both axes the two negative overlaps would
    // multiply to a positive area.
    if (a.v[0] > c.v[2] || a.v[2] < c.v[0] || a.v[1] > c.v[3] || a.v[3] < c.v[1]) return 0.0f;
    const float i = (std::min(a.v[2], c.v[2]) - std::max(a.v[0], c.v[0])) *
                    (std::min(a.v[3], c.v[3]) - std::max(a.v[1], c.v[1]));
    const float area_a = (a.v[2] - a.v[0]) * (a.v[3] - a.v[1]);
    const float area_c = (c.v[2] - c.v[0]) * (c.v[3] - c.v[1]);
    return i / (area_a + area_c - i);
  };
  std::vector<Box> kept;
  // Starts at 1 because class 0 is the background label and yields no detections.
  for (uint32_t c = 1; c < classes; ++c) {
    std::vector<Box> cand;
    for (uint32_t i = 0; i < p; ++i)
      if (const float s = in[1].v[i * classes + c]; s > threshold)
        cand.push_back({{boxes[i].v[0], boxes[i].v[1], boxes[i].v[2], boxes[i].v[3]}, s, c});
    // Scores within a class are all different, so the unstable sort has one possible result; tied
    // scores would make the expected order uncertain.
    std::sort(cand.begin(), cand.end(),
              [](const Box& a, const Box& e) { return a.score > e.score; });
    std::vector<Box> mine;
    // A candidate is checked only against boxes already kept in its own class. In class 1, priors
    // 0 and 1 overlap by about 0.31 and both stay; in class 2, prior 3 overlaps prior 2 by about
    // 0.64 and is dropped.
    for (size_t j = 0; j < std::min<size_t>(top_k, cand.size()); ++j)
      if (std::none_of(mine.begin(), mine.end(),
                       [&](const Box& m) { return iou(cand[j], m) > nms; }))
        mine.push_back(cand[j]);
    kept.insert(kept.end(), mine.begin(), mine.end());
  }
  // The survivors of both classes are merged by score: 0.8 of class 2, then 0.7, 0.6 and 0.3 of
  // class 1.
  std::sort(kept.begin(), kept.end(), [](const Box& a, const Box& e) { return a.score > e.score; });
  ASSERT_EQ(kept.size(), 4u);  // class 1: priors 0, 1 and 3; class 2: prior 2 over prior 3
  for (uint32_t row = 0; row < keep; ++row) {
    SCOPED_TRACE(row);
    const float* g = &got[row * 7];
    // Four survivors leave rows 4 and 5 of the 6, and these have to be written as zeros over the
    // prefill.
    if (row >= kept.size()) {
      for (int k = 0; k < 7; ++k) EXPECT_EQ(g[k], 0.0f);
      continue;
    }
    // A row holds a leading 0, the class, the score and four corners. Class and score are passed
    // through unchanged and compared exactly; the corners come out of decoding and get a small
    // tolerance.
    EXPECT_EQ(g[0], 0.0f);
    EXPECT_EQ(g[1], static_cast<float>(kept[row].cls));
    EXPECT_EQ(g[2], kept[row].score);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(g[3 + k], kept[row].v[k], 1e-6f) << k;
  }
}

// The caller's 5-D buffers and a planar 4-D tensor: deeper 8-bit input is refused, and a float
// output goes out with the caller's channel stride.
TEST(HandBlobTest, FiveDimensionalCallerAndAFourDimensionalTensor) {
  {
    // One tensor is both input and output and there is no layer, so only the copies between the
    // caller's buffers and the tensor are tested.
    BlobBuilder b;
    const uint32_t t = b.Tensor(testing::U8_4d({1, 2, 3, 5}));
    b.Input(t);
    b.Output(t);
    HandNet n(b.Finish());
    ASSERT_EQ(n.created(), kNnOk);
    // The caller gives a depth of 3 to a tensor that has none. The binding is accepted here and
    // the mismatch is reported by Forward.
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
  // The output has room for 3 channels at a distance of 32 floats, although each channel has only
  // 3 * 5 = 15 values. The prefill of -1 marks the gaps.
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
