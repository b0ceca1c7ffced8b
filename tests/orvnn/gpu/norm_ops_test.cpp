// The normalisations over a network's records, against plain double loops; the instance
// normalisations also with statistics from a bound external parameter block.
#include <cmath>

#include "op_case_harness.h"
#include "orvnn/core/blob_format.h"
#include "orvnn/core/ext_param_block.h"
#include "orvnn/gpu/gpu_device.h"
#include "orvnn/gpu/ops/norm_ops.h"
#include "orvnn/gpu/ops/op_frame.h"

namespace orvnn::gpu::test {
namespace {

using In = std::vector<HostTensor>;

// Goes into each record as raw bits and into the expected values as a number, so the operator and
// the loops regularise by the same amount.
constexpr float kEpsilon = 1e-3f;

// Mean and inverse deviation of the planes [first, first + count) of a tensor, or of one row.
struct Stats {
  // inv already contains kEpsilon, so callers multiply by it and add nothing more.
  double mean, inv;
};
// All selected planes of batch item b are pooled into one mean and one deviation. A row of 0 or
// more keeps only the elements with that y; the default of -1 takes whole planes. The variance
// divides by n, not n - 1: the values 1 and 3 give mean 2, variance 1 and inv 1 / sqrt(1.001),
// about 0.9995.
Stats Of(const HostTensor& t, uint32_t b, uint32_t c0, uint32_t channels, int row = -1) {
  double sum = 0, dev = 0;
  size_t n = 0;
  auto each = [&](auto f) {
    for (uint32_t c = c0; c < c0 + channels; ++c)
      for (uint32_t z = 0; z < t.dims.d; ++z)
        for (uint32_t y = 0; y < t.dims.h; ++y)
          for (uint32_t x = 0; x < t.dims.w; ++x)
            if (row < 0 || int(y) == row) f(double(t(b, c, y, x, z)));
  };
  // The count is taken in this pass only, so it has to come before both divisions by n. The
  // selection must hold at least one element.
  each([&](double v) { sum += v, ++n; });
  const double mean = sum / double(n);
  each([&](double v) { dev += (v - mean) * (v - mean); });
  // With the epsilon under the root a constant plane stays finite: deviation 0 gives 1 /
  // sqrt(0.001), about 31.6.
  return {mean, 1.0 / std::sqrt(dev / double(n) + kEpsilon)};
}

// Six entries cover the widest cases, six channels or six columns; narrower cases index only the
// leading ones. The entries differ, so reading the wrong one changes the result.
const std::vector<float> kScale = {1.5f, -0.5f, 2.0f, 0.75f, 1.0f, 0.25f};
const std::vector<float> kOffset = {0.1f, 0.2f, -0.3f, 0.4f, 0.0f, -1.0f};
const std::vector<float> kSlopes = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};

// Statistics descriptors in f32, one entry a plane (or a row of a plane along W).
std::function<void(uint8_t*)> StatsAt(std::initializer_list<uint32_t> offsets, uint32_t rows,
                                      uint32_t entries) {
  return [=](uint8_t* record) {
    for (uint32_t at : offsets) {
      NetTensor s{};
      s.data_type = dtype::kFloat32;
      s.layout = 2;
      // Callers pass extents already rounded up to a multiple of four. Two batch items of three
      // channels are 6 planes and take 8 entries; three rows take 4.
      s.factors[0] = rows, s.factors[1] = 1, s.factors[2] = entries;
      s.dims[kDimW] = rows, s.dims[kDimH] = 1, s.dims[kDimC] = entries;
      StoreTensor(record + at, s);
    }
  };
}

// The parameter selects the storage, false for 32-bit floats and true for half, so each test body
// runs once for either.
class NormOpTest : public GpuTest, public ::testing::WithParamInterface<bool> {
 protected:
  const bool half_ = GetParam();
};

TEST_P(NormOpTest, EachNormalisationFollowsItsLoop) {
  struct Case {
    const char* what;
    const OpEnvDesc* desc;
    std::vector<Word> words;
    std::vector<Dims5> inputs;
    int owned;  // scale and offset, and slopes with 3
    std::function<void(uint8_t*)> setup;
    Expect expect;
  };
  // Record words are copied in as 32-bit integers, hence a float travels as its bit pattern.
  const uint32_t eps = Bits(kEpsilon);
  // k is the channel in most cases, but the column where the normalisation runs along W.
  auto affine = [](double v, uint32_t k) { return v * kScale[k] + kOffset[k]; };
  const Case kCases[] = {
      {"instance normalisation, two batch items",
       &kOclInstanceNormDesc,
       {{32, eps}},
       {{2, 3, 5, 7}},
       2,
       StatsAt({292, 628}, 1, 8),
       [&](uint32_t, const At5& o, const In& in) {
         // Statistics are taken per batch item and channel, while scale and offset depend on the
         // channel alone and are shared by both items.
         const Stats s = Of(in[0], o.b, o.c, 1);
         return affine((in[0](o.b, o.c, o.y, o.x) - s.mean) * s.inv, o.c);
       }},
      {"instance normalisation, leaky",
       &kOclInstanceNormDesc,
       {{32, eps}},
       {{1, 3, 4, 9}},
       3,
       [](uint8_t* r) {
         StatsAt({292, 628}, 1, 4)(r);
         const uint32_t leaky = 2;
         std::memcpy(r + 748, &leaky, 4);
       },
       [&](uint32_t, const At5& o, const In& in) {
         const Stats s = Of(in[0], 0, o.c, 1);
         // The slope applies after scale and offset. On channel 0 a normalised -1 becomes -1 * 1.5
         // + 0.1 = -1.4, which is negative and ends as -0.14.
         const double v = affine((in[0](0, o.c, o.y, o.x) - s.mean) * s.inv, o.c);
         return v < 0 ? v * kSlopes[o.c] : v;
       }},
      {"grouped, 2 groups of 3",
       &kOclInstanceNorm311Desc,
       {{32, eps}, {36, 2}},
       {{1, 6, 4, 5}},
       2,
       StatsAt({292, 628}, 1, 4),
       [&](uint32_t, const At5& o, const In& in) {
         // Integer division finds the first channel of the group: channel 4 gives 4 / 3 * 3 = 3,
         // so planes 3 to 5 share their statistics. Scale and offset still go by the single
         // channel.
         const Stats s = Of(in[0], 0, o.c / 3 * 3, 3);
         return affine((in[0](0, o.c, o.y, o.x) - s.mean) * s.inv, o.c);
       }},
      {"layer normalisation along W",
       &kOclLayerNormDesc,
       {{32, eps}, {36, 0}},
       {{1, 2, 3, 6}},
       2,
       StatsAt({148, 260}, 4, 4),
       [&](uint32_t, const At5& o, const In& in) {
         // Each row of each plane has its own statistics, and the constants are indexed by x,
         // which is why this input is six wide.
         const Stats s = Of(in[0], 0, o.c, 1, int(o.y));
         return affine((in[0](0, o.c, o.y, o.x) - s.mean) * s.inv, o.x);
       }},
      {"layer normalisation in 2 groups",
       &kOclLayerNormDesc,
       {{32, eps}, {36, 1}},
       {{1, 4, 3, 5}},
       2,
       [](uint8_t* r) {
         StatsAt({148, 260}, 1, 4)(r);
         const int32_t groups = 2;
         std::memcpy(r + 380, &groups, 4);
       },
       [&](uint32_t, const At5& o, const In& in) {
         // Four channels in 2 groups make pairs: channel 3 gives 3 / 2 * 2 = 2, so planes 2 and 3
         // are pooled.
         const Stats s = Of(in[0], 0, o.c / 2 * 2, 2);
         return affine((in[0](0, o.c, o.y, o.x) - s.mean) * s.inv, o.c);
       }},
      // Two batch items: the statistics pass covers both.
      {"statistics and multiply-add",
       &kOclInstanceNormMadInDesc,
       {{32, 0}, {36, eps}},
       {{2, 3, 4, 5}, {2, 3, 4, 5}, {2, 3, 4, 5}},
       3,
       StatsAt({148, 260}, 1, 8),
       [&](uint32_t, const At5& o, const In& in) {
         const Stats s = Of(in[0], o.b, o.c, 1);
         // Only the first input is normalised; the second multiplies the scaled result and the
         // third is added last.
         const double n = affine((in[0](o.b, o.c, o.y, o.x) - s.mean) * s.inv, o.c);
         return n * in[1](o.b, o.c, o.y, o.x) + in[2](o.b, o.c, o.y, o.x);
       }},
      {"channel maximum select",
       &kOclMaxSelectDesc,
       {},
       {{1, 5, 3, 7}},
       0,
       nullptr,
       [](uint32_t, const At5& o, const In& in) {
         float m = -1e30f;
         for (uint32_t c = 0; c < 5; ++c) m = std::max(m, in[0](0, c, o.y, o.x));
         // The maximum is one of the compared values itself, so exact equality is sound, and
         // channels that tie for it all give 1.
         return in[0](0, o.c, o.y, o.x) == m ? 1.0 : 0.0;
       }},
      {"L2 normalisation over the channels",
       &kOclNormalizeNNDesc,
       {{32, Bits(2.0f)}, {40, eps}},
       {{2, 4, 3, 6}},
       0,
       nullptr,
       [](uint32_t, const At5& o, const In& in) {
         double s = 0;
         for (uint32_t c = 0; c < 4; ++c)
           s += double(in[0](o.b, c, o.y, o.x)) * in[0](o.b, c, o.y, o.x);
         // The epsilon joins the sum of squares before the root, so a position that is zero in all
         // channels gives 0 rather than a division by zero.
         return in[0](o.b, o.c, o.y, o.x) / std::sqrt(kEpsilon + s);
       }},
      {"channel maximum normalisation",
       &kOclMaxSelectNormDesc,
       {{36, eps}, {40, Bits(0.2f)}},
       {{1, 4, 3, 5}},
       0,
       [&](uint8_t* r) {
         NetTensor e{};
         e.data_type = half_ ? kTypeHalf : dtype::kFloat32;
         e.dims[kDimC] = 4;
         // The padded extents of the 5 x 3 plane, 8 by 4, agree with the block planned for this
         // case in the loop below.
         e.factors[0] = 8, e.factors[1] = 4;
         StoreTensor(r + 148, e);
       },
       [](uint32_t, const At5& o, const In& in) {
         double m = -1e30, t[4], s = 0;
         for (uint32_t c = 0; c < 4; ++c) m = std::max(m, double(in[0](0, c, o.y, o.x)));
         for (uint32_t c = 0; c < 4; ++c) {
           // Values are divided by the maximum, shares of 0.2 or less are dropped, and the rest
           // are divided by their sum. For 1, 0.5, 0.1 and -1 the shares are 0.999, 0.4995, 0 and
           // 0, and the results about 0.666, 0.333, 0 and 0. The sum needs all four channels
           // before any one can be returned.
           t[c] = in[0](0, c, o.y, o.x) / (kEpsilon + m);
           if (t[c] <= 0.2) t[c] = 0;
           s += t[c];
         }
         return t[o.c] / (kEpsilon + s);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    OpCaseHarness h(half_);
    for (const Dims5& d : c.inputs) h.Input(d);
    h.Output(c.inputs[0]);
    // The order of these calls is the order of the layer's constants: scale, offset, then slopes.
    if (c.owned >= 2) h.Owned(kScale), h.Owned(kOffset);
    if (c.owned == 3) h.Owned(kSlopes);
    if (c.desc == &kOclMaxSelectNormDesc) h.Block({8, 4, 4, half_ ? kTypeHalf : dtype::kFloat32});
    h.Words(c.words);
    // Without a successful run the output holds nothing worth comparing, so a failure ends the
    // test here.
    ASSERT_EQ(h.Run(*c.desc, 0, c.setup), kNnOk);
    h.Check(c.expect, false);
  }
}

// A block of statistics bound to the network: while it is enabled the operator runs the
// normalisation alone on the block's statistics; disabled, it computes its own again and
// leaves the block's device copy as it was.
TEST_P(NormOpTest, BoundStatisticsBindSynchroniseAndDisable) {
  // The statistics start at bytes 128 and 256 of a 384-byte block; each takes 24 bytes, six
  // floats.
  constexpr uint32_t kS0 = 128, kS1 = 256, kBytes = 384;
  for (const OpEnvDesc* desc : {&kOclInstanceNormDesc, &kOclInstanceNormMadInDesc}) {
    const bool mad = desc == &kOclInstanceNormMadInDesc;
    SCOPED_TRACE(mad ? "with the multiply-add" : "plain");
    OpCaseHarness h(half_);
    const Dims5 dims{2, 3, 4, 5};
    h.Input(dims);
    // A multiplier of one and an addend of zero leave the normalised value unchanged, so both
    // operators can share one expectation.
    if (mad)
      h.Input(dims, std::vector<float>(dims.count(), 1.0f)),
          h.Input(dims, std::vector<float>(dims.count(), 0.0f));
    h.Output(dims);
    h.Owned(kScale), h.Owned(kOffset), h.Owned(kSlopes);
    h.Words(mad ? std::vector<Word>{{36, Bits(kEpsilon)}}
                : std::vector<Word>{{32, Bits(kEpsilon)}});
    const uint32_t s0 = mad ? 148 : 292, s1 = mad ? 260 : 628, offsets = mad ? 372 : 756;
    // Start keeps the operator alive, since the steps below call extra several times and run twice
    // before Finish.
    ASSERT_EQ(h.Start(*desc, 0,
                      [&](uint8_t* r) {
                        StatsAt({s0, s1}, 1, 8)(r);
                        const uint32_t at[2] = {kS0, kS1};
                        std::memcpy(r + offsets, at, sizeof at);
                      }),
              kNnOk);
    // The block: header, the device-copy slot behind it, then the two statistics.
    alignas(8) std::array<uint8_t, kBytes> block{};
    ExtParamBlock head{};
    head.byte_size = kBytes;
    head.device_copy_flags = ext_block_flags::kKeepDeviceCopy;
    head.device_copy_slot = sizeof(ExtParamBlock);
    std::memcpy(block.data(), &head, sizeof head);
    std::vector<float> mean(6), inv(6);
    // Each plane gets its own pair, for example mean 1 and inverse deviation 5 for plane 4. These
    // are unrelated to the random input, so the result shows which statistics were used.
    for (uint32_t i = 0; i < 6; ++i) mean[i] = 0.25f * float(i), inv[i] = 1.0f + float(i);
    std::memcpy(block.data() + kS0, mean.data(), 24);
    std::memcpy(block.data() + kS1, inv.data(), 24);
    NetArena* net = h.net();
    // The calls to extra add one precondition at a time: the flag, the bound block, then the
    // device copy. Reordering the steps would change the expected statuses.
    EXPECT_EQ(desc->extra(net, h.op(), h.layer()), kNnOk);  // no external parameters: nothing
    net->header.flags |= header_flags::kHasParameters;
    EXPECT_EQ(desc->extra(net, h.op(), h.layer()), kNnNotSupported);  // no block bound
    HeaderExt(net, 1)->bound_ext_block = block.data();
    EXPECT_EQ(desc->extra(net, h.op(), h.layer()), kNnBadArgument);  // no device copy yet
    // Binding and synchronising have to precede the next extra call, which the line above shows
    // being refused without them.
    ASSERT_EQ(GpuDevBindExtParam(nullptr, net), kNnOk);
    ASSERT_EQ(GpuDevSyncExtParam(nullptr, net), kNnOk);
    ASSERT_EQ(desc->extra(net, h.op(), h.layer()), kNnOk);
    auto normalised = [&](bool from_block) {
      // from_block is captured by value because the returned function outlives the call that
      // received it.
      return [&, from_block](uint32_t, const At5& o, const In& in) -> double {
        // Dense plane index over batch and channel: item 1, channel 2 gives 1 * 3 + 2 = 5.
        const size_t q = size_t{o.b} * 3 + o.c;
        const Stats s = from_block ? Stats{mean[q], inv[q]} : Of(in[0], o.b, o.c, 1);
        return (in[0](o.b, o.c, o.y, o.x) - s.mean) * s.inv * kScale[o.c] + kOffset[o.c];
      };
    };
    ASSERT_EQ(desc->run(net, h.op(), h.layer()), kNnOk);
    h.Check(normalised(true), false);
    // No further extra call follows, so the run itself has to react to the switch.
    ASSERT_EQ(NetSetExtParamEnabled(net, 0), kNnOk);
    ASSERT_EQ(desc->run(net, h.op(), h.layer()), kNnOk);
    h.Check(normalised(false), false);
    // The device copy still holds the block's statistics.
    OclData* copy;
    std::memcpy(&copy, block.data() + head.device_copy_slot, sizeof copy);
    std::vector<uint8_t> back(kBytes);
    ASSERT_EQ(OclDataDownloadStrided(1, kBytes, 1, 1, 1, 1, copy, {kBytes, kBytes, kBytes},
                                     back.data(), {kBytes, kBytes, kBytes}),
              1);
    EXPECT_EQ(std::memcmp(back.data() + kS0, mean.data(), 24), 0);
    EXPECT_EQ(std::memcmp(back.data() + kS1, inv.data(), 24), 0);
    // The operator is uninitialised before the network's memory is released; the harness
    // destructor then finds nothing left to finish.
    EXPECT_EQ(h.Finish(), kNnOk);
    GpuDevReleaseTensorMemory(nullptr, net, 0);  // the device copy goes with the constants
    // The slot is read again because the local pointer still holds its earlier value; only the
    // slot shows that the release cleared it.
    std::memcpy(&copy, block.data() + head.device_copy_slot, sizeof copy);
    EXPECT_EQ(copy, nullptr);
  }
}

TEST_P(NormOpTest, RefusalsGiveTheirStatuses) {
  // One input where the passing case has three, no constants, and word 32 set to 1 instead of 0.
  OpCaseHarness a(half_);
  a.Input({1, 2, 4, 4});
  a.Output({1, 2, 4, 4});
  a.Words({{32, 1}});
  EXPECT_EQ(a.Run(kOclInstanceNormMadInDesc, 0, StatsAt({148, 260}, 1, 4)), kNnBadArgument);
  OpCaseHarness b(half_);
  b.Input({1, 2, 4, 4});
  b.Output({1, 2, 4, 4});
  b.Owned(kScale), b.Owned(kOffset);
  b.Words({{32, Bits(kEpsilon)}, {36, 0}});  // no groups
  EXPECT_EQ(b.Run(kOclInstanceNorm311Desc, 0, StatsAt({292, 628}, 1, 4)), kNnBadArgument);
}

INSTANTIATE_TEST_SUITE_P(Storage, NormOpTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Half" : "Float"; });

}  // namespace
}  // namespace orvnn::gpu::test
