// The normalisation operators through the engine: the fixed per-channel map (float and 8-bit
// input), L2 normalisation across channels and instance normalisation against double loops,
// and their refusals.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "layer_net.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/layers/workspaces.h"
#include "run_checks.h"

namespace orvnn {
namespace {

using testing::Buffer;
using testing::Dims;
using testing::OneLayer;

constexpr uint32_t kNormalizeId = 0xed, kNormalizeNNId = 0x248, kInstanceNormId = 0xce;

TEST(NormalizeTest, FloatMapAndExactCopy) {
  const Dims d = {2, 3, 3, 5};
  OneLayer<float> t(kNormalizeId, {d});
  auto& p = t.Params<LayerNormalize>();
  // The map is scale * (x - mean) with one pair per channel; the middle pair leaves x as it is.
  const float means[3] = {0.5f, 0.0f, -1.25f}, scales[3] = {2.0f, 1.0f, 0.75f};
  std::copy(means, means + 3, p.means);
  std::copy(scales, scales + 3, p.scales);
  // Channel 1 (m = 0, s = 1) is copied bit for bit, signs of zeros and NaNs included.
  t.in[0].v[15] = -0.0f;
  t.in[0].v[16] = std::numeric_limits<float>::quiet_NaN();
  std::vector<Buffer<float>> out;
  ASSERT_EQ(t.Run({d}, &out), kNnOk);
  for (size_t i = 0; i < d.Count(); ++i) {
    // Planes hold 3*5 = 15 values and the channel number restarts with each batch: i = 50 is plane
    // 3, which is channel 0 of the second batch.
    const size_t c = (i / 15) % 3;
    const float x = t.in[0].v[i];
    if (c == 1) {
      // Bits are compared because == would accept 0 for -0 and would reject a NaN that was copied
      // correctly.
      ASSERT_EQ(std::bit_cast<uint32_t>(out[0].v[i]), std::bit_cast<uint32_t>(x)) << i;
    } else {
      ASSERT_NEAR(out[0].v[i], double{scales[c]} * (double{x} - means[c]), 1e-6) << i;
    }
  }
}

TEST(NormalizeTest, EightBitInputGivesFloat) {
  const Dims d = {2, 2, 3, 10};  // rows of 8 and 2
  OneLayer<uint8_t> t(kNormalizeId, {d});
  auto& p = t.Params<LayerNormalize>();
  p.means[0] = 127.5f;
  p.means[1] = 3.0f;
  p.scales[0] = 1.0f / 127.5f;
  p.scales[1] = -0.25f;
  // Run collects outputs of the input's element type. Here bytes go in and floats come out, so the
  // graph is marked, bound and run by hand.
  writer::Graph& g = t.g;
  g.MarkOutput(g.Output(t.layer));
  // The output is declared float32 to match the type given to SetOutput below.
  g.SetTensorType(g.Output(t.layer), dtype::kFloat32);
  testing::CpuNet n(g);
  std::vector<Buffer<uint8_t>> ins = {t.in[0]};
  std::vector<float> y(d.Count());
  const uint32_t dims[5] = {d.b, d.c, d.h, d.w, 1};
  n.SetInput(dtype::kUint8, layout::kNchw, dims, ins[0].v.data());
  n.SetOutput(dtype::kFloat32, layout::kNchw, y.data());
  ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
  for (size_t i = 0; i < d.Count(); ++i) {
    const size_t c = (i / 30) % 2;
    // Channel 0 maps the byte range onto -1 to 1: 255 gives (255 - 127.5) / 127.5 = 1. Channel 1
    // has a negative scale, so byte 7 gives -0.25 * (7 - 3) = -1.
    const double want = double{p.scales[c]} * (ins[0].v[i] - double{p.means[c]});
    // The tolerance is absolute up to 1 and relative above it, since channel 1 reaches magnitudes
    // of 63.
    ASSERT_NEAR(y[i], want, 2e-6 * std::max(1.0, std::fabs(want))) << i;
  }
}

TEST(NormalizeTest, RefusesMoreThanFourChannels) {
  // The output shape matches the input, which leaves the fifth channel as the reason for the
  // refusal.
  OneLayer<float> t(kNormalizeId, {{1, 5, 2, 2}});
  std::vector<Buffer<float>> out;
  EXPECT_EQ(t.Run({{1, 5, 2, 2}}, &out), kNnBadArgument);
}

TEST(NormalizeNNTest, DividesByTheChannelLength) {
  const Dims d = {2, 3, 1, 5};  // planes of 5 in 8
  OneLayer<float> t(kNormalizeNNId, {d});
  // Clears column 0 in all three channels of the first batch, at indices 0, 5 and 10, so that one
  // vector across channels has length zero.
  for (uint32_t c = 0; c < 3; ++c) t.in[0].v[c * 5] = 0.0f;  // a zero vector stays 0
  std::vector<Buffer<float>> out;
  ASSERT_EQ(t.Run({d}, &out), kNnOk);
  const std::vector<float>& x = t.in[0].v;
  for (uint32_t b = 0; b < 2; ++b)
    for (uint32_t q = 0; q < 5; ++q) {
      // Starting the sum at 1e-12 keeps the divisor above zero: the cleared vector gives 0 / 1e-6
      // = 0 and not 0 / 0.
      double sq = 1e-12;
      for (uint32_t c = 0; c < 3; ++c)
        sq += double{x[(b * 3 + c) * 5 + q]} * x[(b * 3 + c) * 5 + q];
      for (uint32_t c = 0; c < 3; ++c) {
        const size_t i = (b * 3 + c) * 5 + q;
        ASSERT_NEAR(out[0].v[i], x[i] / std::sqrt(sq), 1e-6) << i;
      }
    }
  EXPECT_EQ(out[0].v[0], 0.0f);
}

// The inverses live in the workspace from format 283 on, on the heap before; the record keeps
// only the workspace offset.
TEST(NormalizeNNTest, InversesInWorkspaceOrHeap) {
  const Dims d = {2, 3, 3, 3};
  // The two formats lie on either side of the change, so both places of storage are exercised with
  // the same graph and input.
  for (uint32_t format : {282u, 283u}) {
    SCOPED_TRACE(format);
    writer::Graph g;
    g.MarkOutput(g.Output(g.AddLayer(kNormalizeNNId, {g.AddInput(d.Shape())})));
    testing::CpuNet n(g, {.format_number = format});
    std::vector<Buffer<float>> ins = {{d, testing::Ramp(d.Count(), 2)}}, outs = {{d, {}}};
    testing::Bind(n, ins, outs);
    testing::ExpectReservedWordsZero(n, 36);
    // The run is told the byte count computed for this very layer, found as the producer of the
    // output tensor.
    const testing::RunMemory run = testing::RunInsideWorkMemory(
        n, NormalizeNNWorkspaceBytes(n.net(), n.OutputTensor().producer));
    ASSERT_EQ(run.status, kNnOk);
    // Without allocation counting in the build this check is skipped, and the status alone is
    // tested.
    if (testing::AllocationCount::Counted()) {
      EXPECT_EQ(run.allocations, format < 283 ? 1 : 0);
    }
  }
}

TEST(NormalizeNNTest, RefusesOtherNormsAndEightBit) {
  {
    // Each case changes one field of a fresh record, order here and mode below, so a refusal can
    // be traced to that field.
    OneLayer<float> t(kNormalizeNNId, {{1, 2, 2, 2}});
    t.Params<LayerNormalizeNN>().order = 1.0f;
    std::vector<Buffer<float>> out;
    EXPECT_EQ(t.Run({{1, 2, 2, 2}}, &out), kNnNotSupported);
  }
  OneLayer<float> t(kNormalizeNNId, {{1, 2, 2, 2}});
  t.Params<LayerNormalizeNN>().mode = 2;
  std::vector<Buffer<float>> out;
  EXPECT_EQ(t.Run({{1, 2, 2, 2}}, &out), kNnNotSupported);
}

TEST(InstanceNormTest, FloatWithScaleOffsetAndActivation) {
  const Dims d = {2, 3, 3, 7};  // 21 values a plane: lanes and a tail
  for (uint32_t affine : {0u, 4u}) {
    SCOPED_TRACE(affine);
    OneLayer<float> t(kInstanceNormId, {d});
    auto& p = t.Params<LayerInstanceNorm>();
    p.epsilon = 1e-3f;
    p.affine = affine;
    p.act_type = 1;
    const std::vector<float> gamma = {1.5f, -0.5f, 2.0f}, beta = {0.25f, 1.0f, -3.0f};
    if (affine == 4) {
      // Order matters: the first owned tensor is the scale and the second the offset, three values
      // each for the three channels.
      t.g.Own(t.layer, {.shape = {.w = 3}, .values = gamma});
      t.g.Own(t.layer, {.shape = {.w = 3}, .values = beta});
    }
    // Batch 0, channel 1 gets zero variance. Epsilon keeps the divisor at sqrt(1e-3), the
    // differences from the mean vanish, and the result is the offset alone: 1 with affine 4,
    // otherwise 0.
    for (size_t i = 0; i < 21; ++i) t.in[0].v[21 + i] = 2.5f;  // a constant channel
    std::vector<Buffer<float>> out;
    ASSERT_EQ(t.Run({d}, &out), kNnOk);
    // Mean and variance belong to one plane, so each of the six planes has its own, while gamma
    // and beta are picked by channel and shared between the batches.
    for (uint32_t bc = 0; bc < 6; ++bc) {
      const float* x = t.in[0].v.data() + bc * 21;
      double mean = 0, var = 0;
      for (int i = 0; i < 21; ++i) mean += x[i] / 21.0;
      // The variance divides by the full count of 21, not by 20.
      for (int i = 0; i < 21; ++i) var += (x[i] - mean) * (x[i] - mean) / 21.0;
      const uint32_t c = bc % 3;
      const double a = (affine == 4 ? gamma[c] : 1.0) / std::sqrt(1e-3 + var);
      for (int i = 0; i < 21; ++i) {
        // The activation comes last, after the offset: with beta = -3 in channel 2, cells whose
        // scaled difference stays under 3 become 0.
        const double want = std::max(0.0, (affine == 4 ? beta[c] : 0.0) + a * (x[i] - mean));
        ASSERT_NEAR(out[0].v[bc * 21 + i], want, 2e-5 * std::max(1.0, std::fabs(want)))
            << bc << " " << i;
      }
    }
  }
}

TEST(InstanceNormTest, EightBitInFixedPoint) {
  const Dims d = {2, 2, 3, 11};
  const float s_in = 0.1f, s_out = 0.02f;
  const int32_t zo = 128;
  // The input zero point 7 does not appear in the expected values, because it cancels when the
  // mean is subtracted from a code.
  OneLayer<uint8_t> t(kInstanceNormId, {d}, 1, s_in, {7});
  t.Params<LayerInstanceNorm>().epsilon = 1e-4f;
  std::vector<Buffer<uint8_t>> out;
  ASSERT_EQ(t.Run({d}, &out,
                  [&](writer::Graph& g) {
                    g.SetTensorType(g.Output(t.layer), dtype::kUint8, s_out, zo);
                  }),
            kNnOk);
  for (uint32_t bc = 0; bc < 4; ++bc) {
    const uint8_t* x = t.in[0].v.data() + bc * 33;
    uint32_t sum = 0;
    for (int i = 0; i < 33; ++i) sum += x[i];
    // Integer division drops the remainder, so a sum of 100 gives a mean of 3. The variance below
    // is then taken around this truncated mean.
    const double mean = sum / 33;  // truncated, as a code
    double var = 0;
    for (int i = 0; i < 33; ++i) var += (x[i] - mean) * (x[i] - mean) / 33.0;
    // Dividing epsilon by the squared input scale moves it into code units, so the input scale
    // drops out of the rest. A variance of 100 gives about 1 / (10 * 0.02) = 5 output codes for
    // each input code.
    const double inv = 1.0 / (std::sqrt(1e-4 / (double{s_in} * s_in) + var) * s_out);
    for (int i = 0; i < 33; ++i) {
      // The 16.16 factor rounds the inverse: at most one code from the exact map.
      const double want = std::clamp(zo + std::floor(inv * (x[i] - mean) + 0.5), 0.0, 255.0);
      ASSERT_NEAR(out[0].v[bc * 33 + i], want, 1.0) << bc << " " << i;
    }
  }
}

}  // namespace
}  // namespace orvnn
