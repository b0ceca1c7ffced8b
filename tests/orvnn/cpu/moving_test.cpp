// The operators that move values, through the engine: concatenation and slicing round-trip,
// depth-to-space, tiling and shuffles follow their index formulas, unpooling restores the
// maxima of a pooling, up-sampling repeats values; 8-bit forms against integer loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "layer_net.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/layer_records.h"

namespace orvnn {
namespace {

using testing::Buffer;
using testing::CpuNet;
using testing::Dims;
using testing::OneLayer;

// kConcatId and kShuffleConcatId share the LayerConcat record; the id decides between plain
// joining and interleaving of channels.
constexpr uint32_t kConcatId = 0x1f, kShuffleConcatId = 0xf2, kSliceId = 0x34;
constexpr uint32_t kChannelShuffleId = 0x3a, kTileId = 0x134, kUnpoolingId = 0x12b;
constexpr uint32_t kIdentityCopyId = 0x2b;

// Flat position in a dense batch, channel, row, column buffer. The size_t on b widens the whole
// product before it can overflow 32 bits. For dims {2, 3, 4, 5} the last cell (1, 2, 3, 4) gives
// ((1*3+2)*4+3)*5+4 = 119, the end of the 120 values.
size_t Index(const Dims& d, uint32_t b, uint32_t c, uint32_t h, uint32_t w) {
  return ((size_t{b} * d.c + c) * d.h + h) * d.w + w;
}

TEST(ConcatTest, FloatAlongEachAxisFollowsTheIndexFormula) {
  struct Case {
    uint32_t axis;
    Dims a, b;
  };
  // The two inputs of a case differ in extent along the joined axis and agree elsewhere, so
  // reading from the wrong input or with the wrong split changes the result.
  for (const Case& k : {Case{1, {2, 3, 3, 3}, {2, 5, 3, 3}}, Case{2, {2, 2, 3, 5}, {2, 2, 4, 5}},
                        Case{3, {1, 3, 2, 3}, {1, 3, 2, 6}}}) {
    SCOPED_TRACE(k.axis);
    OneLayer<float> t(kConcatId, {k.a, k.b});
    t.Params<LayerConcat>().axis = k.axis;
    // Type 1 is checked below as max(v, 0), so the join and its fused activation are tested in one
    // pass.
    t.Params<LayerConcat>().act_type = 1;
    // The output starts as the first input's shape and grows along the joined axis alone: 3 and 4
    // rows give 7 in the axis 2 case.
    Dims o = k.a;
    (k.axis == 1   ? o.c
     : k.axis == 2 ? o.h
                   : o.w) += (k.axis == 1   ? k.b.c
                              : k.axis == 2 ? k.b.h
                                            : k.b.w);
    std::vector<Buffer<float>> out;
    ASSERT_EQ(t.Run({o}, &out), kNnOk);
    for (uint32_t b = 0; b < o.b; ++b)
      for (uint32_t c = 0; c < o.c; ++c)
        for (uint32_t h = 0; h < o.h; ++h)
          for (uint32_t w = 0; w < o.w; ++w) {
            // Batch is left out of the array, hence the index axis - 1. On axis 2 with a split of
            // 3, output row 5 is past the first input and reads row 2 of the second.
            const uint32_t pos[3] = {c, h, w};
            const uint32_t split = k.axis == 1 ? k.a.c : k.axis == 2 ? k.a.h : k.a.w;
            const bool first = pos[k.axis - 1] < split;
            uint32_t q[3] = {c, h, w};
            if (!first) q[k.axis - 1] -= split;
            const Buffer<float>& src = t.in[first ? 0 : 1];
            const float v = src.v[Index(src.dims, b, q[0], q[1], q[2])];
            ASSERT_EQ(out[0].v[Index(o, b, c, h, w)], std::max(v, 0.0f));
          }
  }
}

// Activation 3 takes one slope per output channel or a single one that all channels share.
TEST(ConcatTest, SlopesPerChannelOrShared) {
  const Dims a = {2, 1, 3, 3}, b = {2, 2, 3, 3}, o = {2, 3, 3, 3};
  // Three distinct slopes, one of them negative, so a slope taken from a neighbouring channel
  // gives another value or even another sign.
  const std::vector<float> per_channel = {0.5f, -2.0f, 0.25f};
  for (const std::vector<float>& slopes : {per_channel, std::vector<float>{0.125f}}) {
    SCOPED_TRACE(slopes.size());
    OneLayer<float> t(kConcatId, {a, b});
    t.Params<LayerConcat>().axis = 1;
    t.Params<LayerConcat>().act_type = 3;
    // The slope tensor's width is its count, 3 or 1, and that is what separates the per-channel
    // form from the shared one.
    t.g.Own(t.layer, {.shape = {.w = static_cast<uint32_t>(slopes.size())}, .values = slopes});
    std::vector<Buffer<float>> out;
    ASSERT_EQ(t.Run({o}, &out), kNnOk);
    for (uint32_t n = 0; n < o.b; ++n)
      for (uint32_t c = 0; c < o.c; ++c)
        for (uint32_t i = 0; i < 9; ++i) {
          const Buffer<float>& src = t.in[c < 1 ? 0 : 1];
          const float v = src.v[Index(src.dims, n, c < 1 ? c : c - 1, i / 3, i % 3)];
          // The slope goes by the output channel, not by the channel within an input: output
          // channel 1 reads channel 0 of the second input but is scaled by slopes[1] = -2.
          const float k = slopes.size() == 1 ? slopes[0] : slopes[c];
          ASSERT_EQ(out[0].v[Index(o, n, c, i / 3, i % 3)], v < 0 ? v * k : v) << n << c << i;
        }
  }
}

TEST(ConcatTest, SliceUndoesConcatenation) {
  for (uint32_t axis : {1u, 2u, 3u}) {
    SCOPED_TRACE(axis);
    const Dims a = {2, 3, 4, 5};
    OneLayer<float> t(kConcatId, {a, a});
    t.Params<LayerConcat>().axis = axis;
    // The slice reads the joined tensor directly. That tensor is not marked as an output, so the
    // test sees just the two halves, which must equal the inputs exactly.
    const uint32_t slice = t.g.AddLayer(kSliceId, {t.g.Output(t.layer)}, 2);
    t.g.Params<LayerSlice>(slice).axis = axis;
    // Must agree with the two outputs requested from AddLayer; both inputs have the same shape, so
    // equal parts fall on the seam.
    t.g.Params<LayerSlice>(slice).count = 2;
    t.g.MarkOutput(t.g.Output(slice, 0));
    t.g.MarkOutput(t.g.Output(slice, 1));
    CpuNet n(t.g);
    std::vector<Buffer<float>> halves = {{a, {}}, {a, {}}};
    ASSERT_EQ(testing::Forward(n, t.in, halves), kNnOk);
    EXPECT_EQ(halves[0].v, t.in[0].v);
    EXPECT_EQ(halves[1].v, t.in[1].v);
  }
}

TEST(ConcatTest, EightBitRequantisesEveryInput) {
  // M = 2^22 copies; M = 2^21 halves the offset from the zero point, halves rounding up.
  const Dims a = {2, 2, 3, 5}, b = {2, 1, 3, 5};
  // The inputs have zero points 100 and 7. The output's is 100, so the first input passes through
  // unchanged while the second needs its offset moved.
  OneLayer<uint8_t> t(kConcatId, {a, b}, 1, 0.1f, {100, 7});
  auto& p = t.Params<LayerConcat>();
  p.axis = 1;
  // One shift serves both inputs and each has its own multiplier, so the factors are 2^22/2^22 = 1
  // and 2^21/2^22 = 1/2.
  p.shift = 22;
  p.multipliers[0] = 1 << 22;
  p.multipliers[1] = 1 << 21;
  const Dims o = {2, 3, 3, 5};
  std::vector<Buffer<uint8_t>> out;
  ASSERT_EQ(t.Run({o}, &out,
                  [&](writer::Graph& g) {
                    g.SetTensorType(g.Output(t.layer), dtype::kUint8, 0.1f, 100);
                  }),
            kNnOk);
  for (uint32_t bb = 0; bb < o.b; ++bb)
    for (uint32_t c = 0; c < o.c; ++c)
      for (uint32_t i = 0; i < 15; ++i) {
        const bool first = c < 2;
        // A plane holds 3*5 = 15 values. The first input has two channels a batch, the second has
        // one, so the second's batch offset is bb * 15.
        const int64_t x = first ? t.in[0].v[(bb * 2 + c) * 15 + i] : t.in[1].v[bb * 15 + i];
        const int64_t d = x - (first ? 100 : 7);
        // Adding 2^21 before the arithmetic shift rounds halves upwards for both signs. Code 12
        // has offset 5 and 2.5 becomes 3, giving 103; code 4 has offset -3 and -1.5 becomes -1,
        // giving 99.
        const int64_t y = first ? 100 + d : 100 + ((d * (1 << 21) + (1 << 21)) >> 22);
        ASSERT_EQ(out[0].v[(bb * 3 + c) * 15 + i], std::clamp<int64_t>(y, 0, 255));
      }
}

TEST(ConcatTest, ShuffleInterleavesEveryBatch) {
  const Dims a = {2, 4, 3, 3};
  OneLayer<float> t(kShuffleConcatId, {a, a});
  t.Params<LayerConcat>().axis = 1;
  const Dims o = {2, 8, 3, 3};
  std::vector<Buffer<float>> out;
  ASSERT_EQ(t.Run({o}, &out), kNnOk);
  // Output channel c comes from input c % 2, channel c / 2: channel 5 is channel 2 of the second
  // input. Two batches show that the interleaving restarts at each batch and does not run through
  // the whole tensor.
  for (uint32_t b = 0; b < 2; ++b)
    for (uint32_t c = 0; c < 8; ++c)
      for (uint32_t j = 0; j < 9; ++j)
        ASSERT_EQ(out[0].v[Index(o, b, c, 0, 0) + j], t.in[c % 2].v[Index(a, b, c / 2, 0, 0) + j]);
}

TEST(ConcatTest, RefusalsAreStatuses) {
  std::vector<Buffer<float>> out;
  // The declared output shape is a proper join of two batches, so the axis itself is what gets
  // refused.
  OneLayer<float> batch_axis(kConcatId, {{1, 1, 2, 2}, {1, 1, 2, 2}});
  batch_axis.Params<LayerConcat>().axis = 0;
  EXPECT_EQ(batch_axis.Run({{2, 1, 2, 2}}, &out), kNnNotSupported);
  // A mismatch in shape is a bad argument, while an axis or an input count that the operator does
  // not handle is reported as not supported.
  OneLayer<float> rows(kConcatId, {{1, 2, 2, 2}, {1, 2, 3, 2}});  // H differs on axis 1
  rows.Params<LayerConcat>().axis = 1;
  EXPECT_EQ(rows.Run({{1, 4, 2, 2}}, &out), kNnBadArgument);
  OneLayer<float> three(kShuffleConcatId, {{1, 1, 2, 2}, {1, 1, 2, 2}, {1, 1, 2, 2}});
  three.Params<LayerConcat>().axis = 1;
  EXPECT_EQ(three.Run({{1, 3, 2, 2}}, &out), kNnNotSupported);
}

TEST(Depth2SpaceTest, BothModesFollowTheirFormulas) {
  struct Case {
    uint32_t mode, block;
    Dims in;
  };
  for (const Case& k :
       {Case{0, 2, {2, 8, 2, 3}}, Case{1, 2, {1, 8, 3, 2}}, Case{1, 3, {1, 9, 2, 2}}}) {
    // The trace packs both settings into one number: 13 is mode 1 with block 3.
    SCOPED_TRACE(k.mode * 10 + k.block);
    OneLayer<float> t(layer_id::kDepth2Space, {k.in});
    t.Params<LayerBlockRearrange>().block = k.block;
    t.Params<LayerBlockRearrange>().mode = k.mode;
    const uint32_t s = k.block;
    // The channel count must be a multiple of s * s. {2, 8, 2, 3} with block 2 becomes {2, 2, 4,
    // 6}.
    const Dims o = {k.in.b, k.in.c / (s * s), k.in.h * s, k.in.w * s};
    std::vector<Buffer<float>> out;
    ASSERT_EQ(t.Run({o}, &out), kNnOk);
    for (uint32_t b = 0; b < o.b; ++b)
      for (uint32_t c = 0; c < o.c; ++c)
        for (uint32_t h = 0; h < o.h; ++h)
          for (uint32_t w = 0; w < o.w; ++w) {
            const uint32_t i = h % s, j = w % s;
            // Mode 1 keeps the s * s cells of a block in neighbouring channels; mode 0 keeps the
            // output channels together and steps by o.c between cells. With s = 2, o.c = 2, c = 1,
            // i = 1, j = 0 they read channels 6 and 5. The literal 2 in the mode 0 branch holds
            // because that mode runs here with block 2.
            const uint32_t ic = k.mode == 1 ? c * s * s + i * s + j : (2 * i + j) * o.c + c;
            ASSERT_EQ(out[0].v[Index(o, b, c, h, w)], t.in[0].v[Index(k.in, b, ic, h / s, w / s)]);
          }
  }
  std::vector<Buffer<float>> out;
  // Block 3 succeeds above in mode 1; here the mode is left at its default and the same shape is
  // refused.
  OneLayer<float> dcr3(layer_id::kDepth2Space, {{1, 9, 2, 2}});
  dcr3.Params<LayerBlockRearrange>().block = 3;
  EXPECT_EQ(dcr3.Run({{1, 1, 6, 6}}, &out), kNnNotSupported);
}

TEST(UpSampleTest, RepeatsValuesTimesTheMultiplier) {
  for (uint32_t s : {2u, 3u}) {
    const Dims in = {2, 3, 3, 5};
    OneLayer<float> t(layer_id::kUpSample, {in});
    t.Params<LayerUpSample>().factor = s;
    // Doubling a float is exact, so the comparison below needs no tolerance.
    t.Params<LayerUpSample>().multiplier = 2.0f;
    const Dims o = {2, 3, 3 * s, 5 * s};
    std::vector<Buffer<float>> out;
    ASSERT_EQ(t.Run({o}, &out), kNnOk);
    for (uint32_t b = 0; b < o.b; ++b)
      for (uint32_t c = 0; c < o.c; ++c)
        for (uint32_t h = 0; h < o.h; ++h)
          for (uint32_t w = 0; w < o.w; ++w)
            ASSERT_EQ(out[0].v[Index(o, b, c, h, w)],
                      2.0 * t.in[0].v[Index(in, b, c, h / s, w / s)]);
  }
  // The 8-bit form runs with one more factor, 5, and an odd width of 7, so rows do not fill a
  // power-of-two group of source values.
  for (uint32_t s : {2u, 3u, 5u}) {
    const Dims in = {1, 2, 3, 7};
    OneLayer<uint8_t> t(layer_id::kUpSample, {in});
    t.Params<LayerUpSample>().factor = s;
    t.Params<LayerUpSample>().multiplier = 2.0f;  // not applied to 8-bit values
    const Dims o = {1, 2, 3 * s, 7 * s};
    std::vector<Buffer<uint8_t>> out;
    ASSERT_EQ(t.Run({o}, &out), kNnOk);
    for (uint32_t c = 0; c < o.c; ++c)
      for (uint32_t h = 0; h < o.h; ++h)
        for (uint32_t w = 0; w < o.w; ++w)
          ASSERT_EQ(out[0].v[Index(o, 0, c, h, w)], t.in[0].v[Index(in, 0, c, h / s, w / s)]);
  }
}

TEST(UnpoolingTest, RestoresTheMaximaOfAPooling) {
  // A 2x2 stride-2 max pooling in plain code gives the values and their positions.
  const Dims src = {2, 2, 6, 4}, pooled = {2, 2, 3, 2};
  const std::vector<float> x = testing::Ramp(src.Count(), 9);
  Buffer<float> values{pooled, {}}, mask{pooled, {}};
  for (uint32_t b = 0; b < 2; ++b)
    for (uint32_t c = 0; c < 2; ++c)
      for (uint32_t h = 0; h < 3; ++h)
        for (uint32_t w = 0; w < 2; ++w) {
          // Positions count within one plane of src, which is what the mask holds. Window (1, 1)
          // starts at 2*1*4 + 2 = 10.
          uint32_t best = 2 * h * src.w + 2 * w;
          for (uint32_t dy = 0; dy < 2; ++dy)
            for (uint32_t dx = 0; dx < 2; ++dx) {
              const uint32_t at = (2 * h + dy) * src.w + 2 * w + dx;
              // The strict comparison keeps the first of equal values, in row order.
              if (x[Index(src, b, c, 0, 0) + at] > x[Index(src, b, c, 0, 0) + best]) best = at;
            }
          values.v.push_back(x[Index(src, b, c, 0, 0) + best]);
          mask.v.push_back(static_cast<float>(best));
        }
  // This entry belongs to the window that covers position 0. The windows do not overlap, so moving
  // its value there cannot collide with another one.
  mask.v[0] = -0.5f;  // truncates to position 0
  mask.v[1] = 1e9f;   // outside the plane: skipped
  OneLayer<float> t(kUnpoolingId, {pooled, pooled});
  t.in = {values, mask};
  t.Params<LayerUnpooling>().out_h = src.h;
  t.Params<LayerUnpooling>().out_w = src.w;
  std::vector<Buffer<float>> out;
  ASSERT_EQ(t.Run({src}, &out), kNnOk);
  std::vector<float> want(src.Count(), 0.0f);
  for (uint32_t p = 0; p < 4; ++p)
    for (uint32_t i = 0; i < 6; ++i) {
      const float m = mask.v[p * 6 + i];
      // 1e8 separates the one out-of-range entry from real positions, which end at 23. Truncating
      // -0.5 gives -0, which converts to 0.
      if (m < 1e8f) want[p * 24 + static_cast<uint32_t>(std::trunc(m))] = values.v[p * 6 + i];
    }
  // Comparing whole tensors also checks that the cells which received no maximum are zero.
  EXPECT_EQ(out[0].v, want);
}

TEST(ShuffleTest, ChannelShuffleAndTileFollowTheirFormulas) {
  const Dims in = {2, 6, 3, 3};
  OneLayer<float> t(kChannelShuffleId, {in});
  t.Params<LayerChannelShuffle>().group = 2;
  std::vector<Buffer<float>> out;
  ASSERT_EQ(t.Run({in}, &out), kNnOk);
  // Two groups of three channels, 0 1 2 and 3 4 5, are read in turn: output c takes channel (c %
  // 2) * 3 + c / 2, so c = 3 reads channel 4.
  const uint32_t order[6] = {0, 3, 1, 4, 2, 5};
  for (uint32_t b = 0; b < 2; ++b)
    for (uint32_t c = 0; c < 6; ++c)
      for (uint32_t j = 0; j < 9; ++j)
        ASSERT_EQ(out[0].v[Index(in, b, c, 0, 0) + j], t.in[0].v[Index(in, b, order[c], 0, 0) + j]);
  OneLayer<float> bad(kChannelShuffleId, {in});
  // Six channels do not divide into four groups.
  bad.Params<LayerChannelShuffle>().group = 4;
  EXPECT_EQ(bad.Run({in}, &out), kNnBadArgument);

  const Dims small = {1, 2, 1, 3}, big = {2, 4, 1, 6};
  OneLayer<float> tile(kTileId, {small});
  auto& p = tile.Params<LayerTile>();
  // The repeats must turn small into big axis by axis: 1*2, 2*2, 1*1 and 3*2. Each output index is
  // then taken modulo the input extent, so channel 3, column 4 reads channel 1, column 1.
  p.repeat_b = 2, p.repeat_c = 2, p.repeat_h = 1, p.repeat_w = 2;
  ASSERT_EQ(tile.Run({big}, &out), kNnOk);
  for (uint32_t b = 0; b < 2; ++b)
    for (uint32_t c = 0; c < 4; ++c)
      for (uint32_t w = 0; w < 6; ++w)
        ASSERT_EQ(out[0].v[Index(big, b, c, 0, w)], tile.in[0].v[Index(small, 0, c % 2, 0, w % 3)]);
}

TEST(ShuffleTest, IdentityCopyCopiesFloatAndEightBit) {
  const Dims d = {1, 2, 3, 5};
  OneLayer<float> f(kIdentityCopyId, {d});
  std::vector<Buffer<float>> out;
  ASSERT_EQ(f.Run({d}, &out), kNnOk);
  EXPECT_EQ(out[0].v, f.in[0].v);
  OneLayer<uint8_t> q(kIdentityCopyId, {d});
  std::vector<Buffer<uint8_t>> bytes;
  ASSERT_EQ(q.Run({d}, &bytes), kNnOk);
  EXPECT_EQ(bytes[0].v, q.in[0].v);
}

}  // namespace
}  // namespace orvnn
