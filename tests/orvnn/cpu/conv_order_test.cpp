// The float direct kernels add every output in their stated order: bit for bit a float loop
// that starts at the bias and takes one fused multiply-add per input channel and tap, row-major,
// except the last two pixels of every 22-pixel run of the stride-1 kernel's single channels in
// the rows below the last whole band of four, which add each kernel row's right tap before its
// centre.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "orvnn/cpu/conv/cached_conv_table.h"
#include "orvnn/cpu/conv/conv_args.h"
#include "orvnn/cpu/conv/kernel_bank_fl.h"
#include "orvnn/cpu/conv/weights_layout.h"
#include "orvnn/cpu/conv/winograd.h"

namespace orvnn {
namespace {

struct OrderCase {
  int kernel, stride, cin, cout, oh, ow;
  void (*run)(ConvCacheArgs_FL*);
  int act = kConvActNone;  // or kConvActPRelu, with a slope a channel
  bool bias = true;        // false: a null bias, every sum starts at 0
};

bool RightBeforeCentre(const OrderCase& c, int oc, int y, int x) {
  const bool single = oc >= c.cout / 4 * 4 && c.cout % 4 != 3;
  return c.kernel == 3 && c.stride == 1 && single && y >= c.oh / 4 * 4 && x < c.ow / 22 * 22 &&
         x % 22 >= 20;
}

// The cache the operator's table asks for a kernel, so that a sanitizer build sees a kernel
// that reads or writes past it.
std::vector<uint8_t> CacheFor(void (*run)(ConvCacheArgs_FL*), const CacheShape& shape) {
  for (const CachedKernel& k : CachedKernels())
    if (k.is_float && k.run_float == run) return std::vector<uint8_t>(k.need.Bytes(shape));
  ADD_FAILURE() << "kernel not in the table";
  return {};
}

// The record of a float kernel over whole planes with a bias: what every case here sets.
struct Planes {
  int c, h, w, plane;
};
ConvCacheArgs_FL WholePlanes(const float* in, const Planes& is, float* out, const Planes& os,
                             const float* weight, const float* bias, void* cache) {
  ConvCacheArgs_FL a{};
  a.pfIn = in;
  a.i32InC = is.c;
  a.i32InH = is.h;
  a.i32InW = is.w;
  a.i32InPlane = is.plane;
  a.pfOut = out;
  a.i32OutC = os.c;
  a.i32OutH = os.h;
  a.i32OutW = os.w;
  a.i32OutPlane = os.plane;
  a.pfWeight = weight;
  a.pfBias = bias;
  a.i32BiasTerm = 1;
  a.pCache = cache;
  return a;
}

TEST(ConvOrderTest, DirectKernelsFollowTheirSumOrder) {
  const OrderCase cases[] = {
      {3, 1, 3, 5, 6, 47, &mf_OrvN_ConvCache_3x3S1_L36_Neon_FL},
      {3, 1, 2, 6, 9, 23, &mf_OrvN_ConvCache_3x3S1_L36_Neon_FL},
      {3, 2, 3, 7, 4, 29, &mf_OrvN_ConvCache_3x3S2_Neon_FL},
      // Several groups of four, whole register tiles and every kind of row tail.
      {3, 1, 5, 8, 3, 61, &mf_OrvN_ConvCache_3x3S1_L36_Neon_FL},
      {3, 2, 4, 12, 3, 37, &mf_OrvN_ConvCache_3x3S2_Neon_FL},
      {3, 2, 2, 11, 2, 20, &mf_OrvN_ConvCache_3x3S2_Neon_FL},
      // Stride 1 tiles: one band tile alone; a band and a row of one row tile and an edge;
      // band-edge tiles of 4 and 1; row-edge tiles of 4, 4, 4, 4, 4 and 1; a single pixel.
      {3, 1, 3, 2, 4, 6, &mf_OrvN_ConvCache_3x3S1_L36_Neon_FL},
      {3, 1, 1, 1, 5, 22, &mf_OrvN_ConvCache_3x3S1_L36_Neon_FL},
      {3, 1, 3, 4, 4, 5, &mf_OrvN_ConvCache_3x3S1_L36_Neon_FL},
      {3, 1, 1, 5, 3, 21, &mf_OrvN_ConvCache_3x3S1_L36_Neon_FL},
      {3, 1, 2, 3, 1, 1, &mf_OrvN_ConvCache_3x3S1_L36_Neon_FL},
      // Stride 2 blocks: 5; 8 and 5; 26, 8 and 5; 26, 26 and 8; 26 and 8; 2, 2, 2 and 1; 1.
      {3, 2, 1, 1, 2, 5, &mf_OrvN_ConvCache_3x3S2_Neon_FL},
      {3, 2, 2, 5, 1, 13, &mf_OrvN_ConvCache_3x3S2_Neon_FL},
      {3, 2, 3, 2, 2, 39, &mf_OrvN_ConvCache_3x3S2_Neon_FL},
      {3, 2, 1, 6, 1, 60, &mf_OrvN_ConvCache_3x3S2_Neon_FL},
      {3, 2, 1, 8, 1, 34, &mf_OrvN_ConvCache_3x3S2_Neon_FL},
      {3, 2, 2, 4, 1, 7, &mf_OrvN_ConvCache_3x3S2_Neon_FL},
      {3, 2, 2, 3, 1, 1, &mf_OrvN_ConvCache_3x3S2_Neon_FL},
      // Short stride-2 blocks take several group pairs side by side: eight groups over blocks
      // of 2, then a pair with the padded group; four and four over a block of 5, then channels
      // alone; eight over one column, then the padded group alone.
      {3, 2, 3, 39, 2, 6, &mf_OrvN_ConvCache_3x3S2_Neon_FL},
      {3, 2, 2, 34, 1, 13, &mf_OrvN_ConvCache_3x3S2_Neon_FL},
      {3, 2, 2, 35, 1, 1, &mf_OrvN_ConvCache_3x3S2_Neon_FL},
      // Eight columns in the lanes over three groups, then two with the padded group, or one
      // group alone, padded; the two columns of a block of 2 in the halves over four groups and
      // two, then one alone with the padded one.
      {3, 2, 3, 24, 2, 11, &mf_OrvN_ConvCache_3x3S2_Neon_FL},
      {3, 2, 2, 19, 1, 28, &mf_OrvN_ConvCache_3x3S2_Neon_FL},
      {3, 2, 2, 3, 1, 8, &mf_OrvN_ConvCache_3x3S2_Neon_FL},
      // The biases and slopes of whole vectors and of groups cut short (a pair of groups with
      // seven channels, the padded group alone), over every column class of stride 2; a null
      // bias over channels alone; stride 1's tiles with slopes.
      {3, 2, 3, 39, 2, 60, &mf_OrvN_ConvCache_3x3S2_Neon_FL, kConvActPRelu},
      {3, 2, 2, 27, 1, 31, &mf_OrvN_ConvCache_3x3S2_Neon_FL, kConvActPRelu},
      {3, 2, 2, 13, 2, 33, &mf_OrvN_ConvCache_3x3S2_Neon_FL, kConvActPRelu},
      {3, 2, 2, 6, 1, 41, &mf_OrvN_ConvCache_3x3S2_Neon_FL, 3, false},
      {3, 1, 2, 7, 5, 30, &mf_OrvN_ConvCache_3x3S1_L36_Neon_FL, kConvActPRelu},
      {1, 1, 5, 6, 1, 36, &mf_OrvN_ConvCache_1x1_Neon_FL},
      // Pixel blocks of 48 (two 24-pixel tiles) and a last one of 4; a panel of 24-, 8- and
      // 4-pixel tiles over an odd channel count; quads and channels alone.
      {1, 1, 130, 6, 1, 100, &mf_OrvN_ConvCache_1x1_Neon_FL},
      {1, 1, 65, 9, 1, 92, &mf_OrvN_ConvCache_1x1_Neon_FL},
      // Quads with their slopes, and a null bias, over 24-, 8- and 4-pixel tiles; blocks of one
      // quad each over many input channels.
      {1, 1, 7, 12, 1, 28, &mf_OrvN_ConvCache_1x1_Neon_FL, 3, false},
      {1, 1, 3, 8, 1, 36, &mf_OrvN_ConvCache_1x1_Neon_FL, kConvActPRelu},
      {1, 1, 300, 16, 1, 8, &mf_OrvN_ConvCache_1x1_Neon_FL},
      // Three channels stored alone, with no quad (the segmentation networks' last layer) over
      // pixel blocks of 240 and 60, and after two quads over 24-, 8- and 4-pixel tiles.
      {1, 1, 32, 3, 1, 300, &mf_OrvN_ConvCache_1x1_Neon_FL, kConvActPRelu},
      {1, 1, 9, 11, 1, 36, &mf_OrvN_ConvCache_1x1_Neon_FL, kConvActPRelu},
      // A channel alone over runs of 24-pixel tiles side by side: blocks of 10 and 9 tiles (5 + 5,
      // 5 + 4), and of 8 (5 + 3) after a quad.
      {1, 1, 32, 1, 1, 456, &mf_OrvN_ConvCache_1x1_Neon_FL},
      {1, 1, 5, 6, 1, 192, &mf_OrvN_ConvCache_1x1_Neon_FL, kConvActPRelu},
  };
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (const OrderCase& c : cases) {
    const int k = c.kernel, taps = k * k;
    const int ih = (c.oh - 1) * c.stride + k, iw = (c.ow - 1) * c.stride + k;
    const int in_plane = (ih * iw + 3) / 4 * 4, out_plane = (c.oh * c.ow + 3) / 4 * 4;
    std::vector<float> in(size_t(c.cin) * in_plane), w(size_t(c.cout) * c.cin * taps), bias(c.cout),
        slope(c.cout);
    for (auto* v : {&in, &w, &bias, &slope})
      for (float& x : *v) x = u(rng);
    const GroupedWeights layout =
        k == 1 ? PointwiseWeights(c.cin, c.cout) : Direct3x3Weights(c.cin, c.cout);
    std::vector<float> packed(size_t(layout.Elements(c.cin)), 0.0f);
    for (int o = 0; o < c.cout; ++o)
      for (int i = 0; i < c.cin; ++i)
        for (int t = 0; t < taps; ++t)
          packed[GroupedIndex(layout, c.cin, o, i, t)] = w[(size_t(o) * c.cin + i) * taps + t];
    // The planes' gaps past OH x OW stay as they were: a tile's vector stores end at its last
    // pixel.
    constexpr float kUntouched = 1234.5f;
    std::vector<float> out(size_t(c.cout) * out_plane, kUntouched);
    std::vector<uint8_t> cache = CacheFor(c.run, {uint32_t(c.cin), uint32_t(c.cout), uint32_t(iw)});
    ConvCacheArgs_FL a =
        WholePlanes(in.data(), {c.cin, ih, iw, in_plane}, out.data(),
                    {c.cout, c.oh, c.ow, out_plane}, packed.data(), bias.data(), cache.data());
    if (!c.bias) a.pfBias = nullptr;
    a.pfSlope = slope.data();
    a.i32ActType = c.act;
    c.run(&a);
    for (int o = 0; o < c.cout; ++o)
      for (int y = 0; y < c.oh; ++y)
        for (int x = 0; x < c.ow; ++x) {
          const int order[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8},
                    swapped[9] = {0, 2, 1, 3, 5, 4, 6, 8, 7};
          const int* tap_order = RightBeforeCentre(c, o, y, x) ? swapped : order;
          float acc = c.bias ? bias[o] : 0.0f;
          for (int i = 0; i < c.cin; ++i)
            for (int n = 0; n < taps; ++n) {
              const int t = tap_order[n];
              acc = std::fma(
                  w[(size_t(o) * c.cin + i) * taps + t],
                  in[size_t(i) * in_plane + (y * c.stride + t / k) * iw + x * c.stride + t % k],
                  acc);
            }
          // The odd channel count of a 1x1 layer meets a zero channel, which the sum adds too.
          if (k == 1 && c.cin % 2 == 1 && o < c.cout / 4 * 4) acc = std::fma(0.0f, 0.0f, acc);
          if (c.act == kConvActPRelu && acc <= 0.0f) acc *= slope[o];
          const float got = out[size_t(o) * out_plane + y * c.ow + x];
          ASSERT_EQ(std::memcmp(&got, &acc, sizeof(float)), 0)
              << "kernel " << k << " stride " << c.stride << " channel " << o << " at " << y << ","
              << x << ": " << got << " vs " << acc;
        }
    for (int o = 0; o < c.cout; ++o)
      for (int i = c.oh * c.ow; i < out_plane; ++i)
        ASSERT_EQ(out[size_t(o) * out_plane + i], kUntouched) << "channel " << o << " gap " << i;
  }
}

// The fused clip of ReLU and ReLU6 on the sums that tell a maximum and minimum apart from the
// comparisons they stand for: a NaN stays a NaN, -0 and negative sums become +0, +infinity the
// clip. Each sum is x + x from a bias of -0, over tiles of 24, 8 and 4 pixels.
TEST(ConvOrderTest, FusedClipKeepsNaNAndGivesPositiveZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN(),
              inf = std::numeric_limits<float>::infinity();
  const float values[] = {nan, -0.0f, inf, -1.0f, 3.5f, 2.0f, 0.25f, -inf, 0.0f};
  constexpr int kPixels = 36, kOut = 4;
  std::vector<float> in(2 * kPixels);
  for (int p = 0; p < kPixels; ++p) in[p] = in[kPixels + p] = values[p % 9];
  const std::vector<float> w(size_t(PointwiseWeights(2, kOut).Elements(2)), 1.0f),
      bias(kOut, -0.0f);
  for (const float clip : {FLT_MAX, 6.0f}) {
    std::vector<float> out(size_t(kOut) * kPixels);
    std::vector<uint8_t> cache =
        CacheFor(&mf_OrvN_ConvCache_1x1_Neon_FL, {2, uint32_t(kOut), uint32_t(kPixels)});
    ConvCacheArgs_FL a =
        WholePlanes(in.data(), {2, 1, kPixels, kPixels}, out.data(), {kOut, 1, kPixels, kPixels},
                    w.data(), bias.data(), cache.data());
    a.fClipMax = clip;
    a.i32ActType = clip == 6.0f ? kConvActRelu6 : kConvActRelu;
    mf_OrvN_ConvCache_1x1_Neon_FL(&a);
    for (int o = 0; o < kOut; ++o)
      for (int p = 0; p < kPixels; ++p) {
        const float x = values[p % 9], got = out[size_t(o) * kPixels + p];
        if (std::isnan(x)) {
          EXPECT_TRUE(std::isnan(got)) << p;
          continue;
        }
        const float want = x + x > 0.0f ? std::min(x + x, clip) : 0.0f;
        EXPECT_EQ(std::memcmp(&got, &want, sizeof(float)), 0)
            << "clip " << clip << " pixel " << p << ": " << got << " vs " << want;
      }
  }
}

// The same clip in the 3x3 kernels, whose tiles hold a group's channels in the lanes, a
// channel's columns in the lanes, or one output alone. Over an input of zeros and weights of -0
// every sum is its channel's bias, bit for bit; the biases go round the awkward values so that
// each of them reaches every kind of channel (a group's lanes, the padded group, the channels
// stored alone), and every kind of column block or tile.
TEST(ConvOrderTest, ThreeByThreeClipKeepsNaNAndGivesPositiveZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN(),
              inf = std::numeric_limits<float>::infinity();
  const float values[] = {nan, -0.0f, inf, -1.0f, 3.5f, 7.0f, 0.25f, -inf, 0.0f};
  const int kValues = static_cast<int>(std::size(values));
  struct ClipCase {
    void (*run)(ConvCacheArgs_FL*);
    int stride, cin, cout, oh, ow;
    bool winograd = false;
  };
  const ClipCase cases[] = {
      // Blocks of 26, 26 and 8; 2, 2, 2 and 1; 8 and 5; over groups, the padded group and
      // channels alone; blocks of 26 of few input channels and of more.
      {&mf_OrvN_ConvCache_3x3S2_Neon_FL, 2, 2, 11, 2, 60},
      {&mf_OrvN_ConvCache_3x3S2_Neon_FL, 2, 2, 10, 1, 7},
      {&mf_OrvN_ConvCache_3x3S2_Neon_FL, 2, 2, 19, 1, 13},
      {&mf_OrvN_ConvCache_3x3S2_Neon_FL, 2, 9, 11, 1, 34},
      // Band, band-edge, row and row-edge tiles; Winograd tiles of a group and a partial one.
      {&mf_OrvN_ConvCache_3x3S1_L36_Neon_FL, 1, 2, 6, 5, 13},
      {&mf_OrvN_ConvCache_3x3S1_L36_Neon_FL, 1, 2, 7, 5, 13},
      {&mf_OrvN_ConvCache_3x3S1_L38_Neon_FL, 1, 2, 6, 3, 5, true},
  };
  for (const ClipCase& c : cases) {
    const int ih = (c.oh - 1) * c.stride + 3, iw = (c.ow - 1) * c.stride + 3;
    const int in_plane = (ih * iw + 3) / 4 * 4, out_plane = (c.oh * c.ow + 3) / 4 * 4;
    const std::vector<float> in(size_t(c.cin) * in_plane, 0.0f);
    const std::vector<float> w =
        c.winograd
            ? PackWinogradFloat(std::vector<float>(size_t(c.cout) * c.cin * 9, 0.0f), c.cout, c.cin)
            : std::vector<float>(size_t(Direct3x3Weights(c.cin, c.cout).Elements(c.cin)), -0.0f);
    std::vector<uint8_t> cache = CacheFor(c.run, {uint32_t(c.cin), uint32_t(c.cout), uint32_t(iw)});
    for (int shift = 0; shift < kValues; ++shift)
      for (const float clip : {FLT_MAX, 6.0f}) {
        std::vector<float> bias(c.cout), out(size_t(c.cout) * out_plane);
        for (int o = 0; o < c.cout; ++o) bias[o] = values[(o + shift) % kValues];
        ConvCacheArgs_FL a =
            WholePlanes(in.data(), {c.cin, ih, iw, in_plane}, out.data(),
                        {c.cout, c.oh, c.ow, out_plane}, w.data(), bias.data(), cache.data());
        a.fClipMax = clip;
        a.i32ActType = clip == 6.0f ? kConvActRelu6 : kConvActRelu;
        c.run(&a);
        for (int o = 0; o < c.cout; ++o) {
          const float x = bias[o];
          const float want = std::isnan(x) ? x : x > 0.0f ? std::min(x, clip) : 0.0f;
          for (int p = 0; p < c.oh * c.ow; ++p) {
            const float got = out[size_t(o) * out_plane + p];
            ASSERT_TRUE(std::isnan(want) ? std::isnan(got)
                                         : std::memcmp(&got, &want, sizeof(float)) == 0)
                << "stride " << c.stride << " clip " << clip << " channel " << o << " of " << c.cout
                << " pixel " << p << ": " << got << " vs " << want;
          }
        }
      }
  }
}

// The depthwise 3x3 kernels add the columns their vectors cover (the first 4 floor(width / 4))
// in one form and the last columns in another. Stride 1: the bias, then the nine taps fused,
// row-major; the last columns a plain product and two fused taps per kernel column, then (p0 +
// p1) + (p2 + bias). Stride 2: the bias and the left column's taps fused beside the other two
// columns' (the first plain), summed at the end; the last columns per kernel column
// (top + middle) + bottom, all plain, then bias + ((p0 + p1) + p2). Rows in groups of four and
// alone, pads of 0 to 3, widths of whole vectors, half vectors and last columns.
TEST(ConvOrderTest, DepthwiseKernelsFollowTheirColumnForms) {
  struct DepthwiseCase {
    int stride, c, ih, iw, top, left, bottom, right, act;
  };
  const DepthwiseCase cases[] = {
      {1, 3, 9, 32, 1, 1, 1, 1, 3},  {1, 2, 6, 19, 1, 1, 1, 1, 3}, {1, 2, 3, 20, 0, 1, 2, 1, 2},
      {1, 2, 1, 3, 0, 0, 2, 1, 3},   {1, 2, 5, 22, 2, 2, 2, 2, 1}, {1, 2, 7, 13, 3, 0, 3, 3, 3},
      {1, 1, 12, 30, 1, 0, 1, 0, 0}, {2, 2, 9, 65, 1, 1, 1, 1, 3}, {2, 2, 6, 41, 1, 1, 0, 0, 2},
      {2, 3, 5, 22, 0, 0, 0, 1, 3},  {2, 1, 3, 7, 3, 3, 3, 3, 1},
  };
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (const DepthwiseCase& c : cases) {
    const int ph = c.ih + c.top + c.bottom, pw = c.iw + c.left + c.right;
    const int oh = (ph - 3) / c.stride + 1, ow = (pw - 3) / c.stride + 1;
    const int out_plane = (oh * ow + 3) / 4 * 4;
    std::vector<float> in(size_t(c.c) * c.ih * c.iw), padded(size_t(c.c) * ph * pw, 0.0f);
    std::vector<float> w(size_t(c.c) * 9), bias(c.c), slope(c.c);
    for (auto* v : {&in, &w, &bias, &slope})
      for (float& x : *v) x = u(rng);
    for (int i = 0; i < c.c; ++i)
      for (int y = 0; y < c.ih; ++y)
        for (int x = 0; x < c.iw; ++x)
          padded[(size_t(i) * ph + y + c.top) * pw + x + c.left] =
              in[(size_t(i) * c.ih + y) * c.iw + x];
    std::vector<float> out(size_t(c.c) * out_plane, 0.0f), scratch(padded.size() + 64);
    std::vector<uint8_t> cache(1 << 16);
    ConvCacheArgs_FL a = {.pfIn = in.data(),
                          .i32InC = c.c,
                          .i32InH = c.ih,
                          .i32InW = c.iw,
                          .i32InPlane = c.ih * c.iw,
                          .pfOut = out.data(),
                          .i32OutC = c.c,
                          .i32OutH = oh,
                          .i32OutW = ow,
                          .i32OutPlane = out_plane,
                          .pfWeight = w.data(),
                          .pfBias = bias.data(),
                          .i32BiasTerm = 1,
                          .i32PadLeft = c.left,
                          .i32PadTop = c.top,
                          .i32PadRight = c.right,
                          .i32PadBottom = c.bottom,
                          .fPadValue = 0.0f,
                          .fClipMax = 0.5f,
                          .pfSlope = slope.data(),
                          .i32ActType = c.act,
                          .pCache = cache.data(),
                          .pScratch = scratch.data()};
    (c.stride == 1 ? mf_OrvN_ConvCache_DW3x3S1_Neon_FL : mf_OrvN_ConvCache_DW3x3S2_Neon_FL)(&a);
    for (int o = 0; o < c.c; ++o)
      for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x) {
          const auto r = [&](int ky, int kx) {
            return padded[(size_t(o) * ph + c.stride * y + ky) * pw + c.stride * x + kx];
          };
          const float* k = w.data() + 9 * o;
          const bool vector = x < ow / 4 * 4;
          float v = bias[o], p[3];
          if (c.stride == 1 && vector) {
            for (int t = 0; t < 9; ++t) v = std::fma(r(t / 3, t % 3), k[t], v);
          } else if (c.stride == 1) {
            for (int kx = 0; kx < 3; ++kx)
              p[kx] =
                  std::fma(r(2, kx), k[6 + kx], std::fma(r(1, kx), k[3 + kx], r(0, kx) * k[kx]));
            v = (p[0] + p[1]) + (p[2] + bias[o]);
          } else if (vector) {
            float left = std::fma(r(0, 0), k[0], bias[o]);
            float rest = std::fma(r(0, 2), k[2], r(0, 1) * k[1]);
            for (int ky = 1; ky < 3; ++ky) {
              left = std::fma(r(ky, 0), k[3 * ky], left);
              rest = std::fma(r(ky, 2), k[3 * ky + 2], std::fma(r(ky, 1), k[3 * ky + 1], rest));
            }
            v = left + rest;
          } else {
            for (int kx = 0; kx < 3; ++kx)
              p[kx] = (r(0, kx) * k[kx] + r(1, kx) * k[3 + kx]) + r(2, kx) * k[6 + kx];
            v = bias[o] + ((p[0] + p[1]) + p[2]);
          }
          if (c.act == kConvActPRelu) v = v <= 0.0f ? v * slope[o] : v;
          if (c.act == kConvActRelu || c.act == kConvActRelu6) v = std::max(v, 0.0f);
          if (c.act == kConvActRelu6) v = std::min(v, 0.5f);
          const float got = out[size_t(o) * out_plane + y * ow + x];
          ASSERT_EQ(std::memcmp(&got, &v, sizeof(float)), 0)
              << "stride " << c.stride << " width " << ow << " channel " << o << " at " << y << ","
              << x << ": " << got << " vs " << v;
        }
  }
}

// Borders give the same bits as the same input padded by hand, whichever way the kernel lays out
// its padded copy.
TEST(ConvOrderTest, PaddedInputEqualsInputPaddedByHand) {
  struct PadCase {
    int stride, cin, cout, ih, iw;
    int top, left, bottom, right;
    void (*run)(ConvCacheArgs_FL*);
  };
  const PadCase cases[] = {
      {2, 3, 8, 7, 41, 1, 1, 1, 1, &mf_OrvN_ConvCache_3x3S2_Neon_FL},
      {2, 2, 11, 6, 20, 1, 1, 0, 0, &mf_OrvN_ConvCache_3x3S2_Neon_FL},
      {2, 2, 6, 5, 19, 1, 1, 1, 1, &mf_OrvN_ConvCache_3x3S2_Neon_FL},
      {1, 3, 8, 5, 29, 1, 1, 1, 1, &mf_OrvN_ConvCache_3x3S1_L36_Neon_FL},
  };
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (const PadCase& c : cases) {
    const int ph = c.ih + c.top + c.bottom, pw = c.iw + c.left + c.right;
    const int oh = (ph - 3) / c.stride + 1, ow = (pw - 3) / c.stride + 1;
    std::vector<float> in(size_t(c.cin) * c.ih * c.iw), padded(size_t(c.cin) * ph * pw, 0.0f);
    for (float& v : in) v = u(rng);
    for (int i = 0; i < c.cin; ++i)
      for (int y = 0; y < c.ih; ++y)
        for (int x = 0; x < c.iw; ++x)
          padded[(size_t(i) * ph + y + c.top) * pw + x + c.left] =
              in[(size_t(i) * c.ih + y) * c.iw + x];
    const GroupedWeights layout = Direct3x3Weights(c.cin, c.cout);
    std::vector<float> w(size_t(layout.Elements(c.cin))), bias(c.cout), slope(c.cout);
    for (auto* v : {&w, &bias, &slope})
      for (float& x : *v) x = u(rng);
    std::vector<float> scratch(size_t(c.cin) * (ph * pw + 3) / 4 * 4 + 4);
    std::vector<uint8_t> cache = CacheFor(c.run, {uint32_t(c.cin), uint32_t(c.cout), uint32_t(pw)});
    std::vector<float> out[2];
    for (int k = 0; k < 2; ++k) {
      out[k].assign(size_t(c.cout) * oh * ow, 0.0f);
      const int h = k == 0 ? c.ih : ph, wd = k == 0 ? c.iw : pw;
      ConvCacheArgs_FL a =
          WholePlanes(k == 0 ? in.data() : padded.data(), {c.cin, h, wd, h * wd}, out[k].data(),
                      {c.cout, oh, ow, oh * ow}, w.data(), bias.data(), cache.data());
      if (k == 0) {
        a.i32PadTop = c.top;
        a.i32PadLeft = c.left;
        a.i32PadBottom = c.bottom;
        a.i32PadRight = c.right;
      }
      a.pfSlope = slope.data();
      a.i32ActType = kConvActPRelu;
      a.pScratch = k == 0 ? scratch.data() : nullptr;
      c.run(&a);
    }
    ASSERT_EQ(std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(float)), 0)
        << "stride " << c.stride << ", " << c.cout << " channels";
  }
}

// How one input channel's taps join an output of the general operator's kernels: the partial
// sum each tap joins in adding order, the sum that starts at the stored value (the others start
// at their first product), fused or rounded products, and how the sums meet.
enum class Meet { kA, kAB, kABC, kABCD, kAbc, kAbcd };  // ..., (A+B)+(C+D), A+(B+C), A+((B+C)+D)

struct Deal {
  std::vector<std::array<int, 2>> taps;  // {partial sum, row-major tap}
  int stored = 0;
  bool fused = true;
  Meet meet = Meet::kA;
  bool free = false;  // the division between the sums is the kernel's own
};

struct GeneralCase {
  int kh, kw, stride, dilation, cin, cout, oh, ow;
};

// Output channel o of row y, in its vector columns.
Deal DealOf(const GeneralCase& c, int o, int y) {
  Deal d;
  const int kh = c.kh, kw = c.kw, s = c.stride;
  const auto chain = [&](std::initializer_list<int> columns, bool fused) {
    for (int r = 0; r < kh; ++r)
      for (const int q : columns) d.taps.push_back({0, r * kw + q});
    d.fused = fused;
  };
  const auto by_column = [&](std::initializer_list<int> columns, auto part_of, Meet meet) {
    for (int r = 0; r < kh; ++r)
      for (const int q : columns) d.taps.push_back({part_of(r, q), r * kw + q});
    d.meet = meet;
  };
  const auto rotation = [&](std::initializer_list<int> columns, int parts, Meet meet) {
    for (int r = 0; r < kh; ++r)
      for (const int q : columns) {
        d.taps.push_back({int(d.taps.size()) % parts, r * kw + q});
      }
    d.meet = meet;
  };
  const auto column = [](int, int q) { return q; };
  const bool pair = o < c.cout / 2 * 2, paired_row = y < c.oh / 2 * 2;
  if (kh == 1 && kw == 5) {
    chain({0, 4, 1, 2, 3}, true);
  } else if (kh == 2 && kw == 2 && s == 1) {
    by_column(
        {0, 1}, [](int r, int) { return r; }, Meet::kAB);
    d.stored = 1;
  } else if (kh == 3 && kw == 3 && (c.dilation > 1 || (s == 2 && !pair))) {
    by_column({0, 1, 2}, column, Meet::kABC);
    d.fused = c.dilation != 16;
  } else if (kh == 3 && kw == 3 && s == 2) {
    by_column(
        {0, 1, 2}, [](int, int q) { return q > 0; }, Meet::kAB);
  } else if (kh == 4 && s == 2 && !pair && paired_row && y % 2 == 1) {
    by_column(
        {0, 1, 2, 3}, [](int r, int q) { return (r + q) % 2; }, Meet::kAB);
  } else if (kh == 4 && s == 2 && !pair) {
    by_column({0, 1, 2, 3}, column, Meet::kABCD);
  } else if (kh == 5 && kw == 5 && s < 3) {
    by_column(
        {0, 4, 1, 2, 3}, [](int, int q) { return q == 4 ? 0 : q; }, Meet::kABCD);
    d.free = s == 1 && paired_row;
  } else if (kh == 7 && kw == 7 && s == 1) {
    rotation({0, 4, 1, 5, 2, 6, 3}, 4, Meet::kAbcd);
  } else if (kh == 7 && kw == 7 && s == 2) {
    rotation({0, 1, 2, 3, 4, 5, 6}, 3, Meet::kAbc);
  } else if (kh == 9 && y < c.oh / 4 * 4) {
    chain({0, 8, 4, 1, 5, 2, 6, 3, 7}, true);
  } else {
    // One chain in row-major order: fused but where each product is rounded (1x1 and 2x2 at
    // stride 2, 5x5 and 7x7 at stride 3, the 9x9 kernel's rows after its four-row blocks).
    std::vector<int> columns(kw);
    for (int q = 0; q < kw; ++q) columns[q] = q;
    for (int r = 0; r < kh; ++r)
      for (const int q : columns) d.taps.push_back({0, r * kw + q});
    d.fused = !((s == 2 && kh == kw && kh <= 2) || s == 3 || kh == 9);
  }
  return d;
}

// The general operator's kernels add every output of their vector columns in their stated form
// (passes of four input channels for 1x1, two for 2x2, and the rest one at a time), bit for
// bit. The last width mod V columns, and the 5x5 stride-1 rows in pairs, which divide their taps
// between two sums freely, agree within float rounding. Blocks, groups and rows that leave
// remainders, rows of every kind of vector step.
TEST(ConvOrderTest, GeneralKernelsFollowTheirSumOrder) {
  const GeneralCase cases[] = {
      {1, 1, 1, 1, 6, 7, 3, 29},  {1, 1, 2, 1, 6, 6, 3, 37}, {1, 3, 1, 1, 3, 5, 3, 38},
      {1, 5, 1, 1, 2, 3, 3, 37},  {1, 7, 1, 1, 2, 3, 2, 43}, {2, 2, 1, 1, 5, 3, 4, 37},
      {2, 2, 2, 1, 3, 2, 4, 37},  {3, 1, 1, 1, 2, 5, 5, 39}, {3, 3, 1, 1, 2, 15, 4, 37},
      {3, 3, 1, 2, 2, 2, 3, 37},  {3, 3, 1, 4, 2, 2, 3, 38}, {3, 3, 1, 8, 2, 2, 2, 37},
      {3, 3, 1, 16, 1, 2, 2, 37}, {3, 3, 2, 1, 3, 5, 4, 37}, {3, 3, 2, 1, 2, 4, 2, 6},
      {4, 4, 2, 1, 2, 3, 5, 37},  {4, 4, 2, 1, 2, 1, 1, 9},  {4, 4, 4, 1, 2, 2, 3, 37},
      {5, 1, 1, 1, 2, 2, 3, 38},  {5, 5, 1, 1, 2, 2, 5, 37}, {5, 5, 2, 1, 2, 2, 3, 37},
      {5, 5, 3, 1, 2, 3, 3, 37},  {7, 1, 1, 1, 2, 3, 3, 37}, {7, 7, 1, 1, 2, 2, 2, 37},
      {7, 7, 2, 1, 2, 2, 2, 37},  {7, 7, 3, 1, 2, 3, 2, 37}, {9, 9, 1, 1, 2, 2, 6, 37},
  };
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (const GeneralCase& c : cases) {
    const int taps = c.kh * c.kw, s = c.stride, d = c.dilation;
    const int ih = (c.oh - 1) * s + (c.kh - 1) * d + 1, iw = (c.ow - 1) * s + (c.kw - 1) * d + 1;
    const int in_plane = ih * iw + 5, out_plane = (c.oh * c.ow + 3) / 4 * 4;
    std::vector<float> in(size_t(c.cin) * in_plane), w(size_t(c.cout) * c.cin * taps), bias(c.cout);
    for (auto* v : {&in, &w, &bias})
      for (float& x : *v) x = u(rng);
    std::vector<float> out(size_t(c.cout) * out_plane, 0.0f);
    ConvKernelArgs_FL a = {in.data(), c.cin, ih,        iw,       in_plane,    out.data(), c.cout,
                           c.oh,      c.ow,  out_plane, w.data(), bias.data(), 1};
    const ConvKernel_FL kernel = FindConvKernel_FL(c.kh, c.kw, s, s, d, d);
    ASSERT_NE(kernel, nullptr);
    kernel(&a);

    const bool pointwise = c.kh == 1 && c.kw == 1 && s == 1;
    const int group = c.kh == 1 && c.kw == 1 ? 4 : c.kh == 2 && c.kw == 2 ? 2 : 1;
    const int vector = c.kw == 7 && c.kh == 1 ? 8 : pointwise ? 8 : 4;
    for (int o = 0; o < c.cout; ++o)
      for (int y = 0; y < c.oh; ++y) {
        const Deal deal = DealOf(c, o, y);
        for (int x = 0; x < c.ow; ++x) {
          const auto product = [&](int i, int t, float* acc) {
            const float wv = w[(size_t(o) * c.cin + i) * taps + t];
            const float iv =
                in[size_t(i) * in_plane + (y * s + t / c.kw * d) * iw + x * s + t % c.kw * d];
            return acc == nullptr ? wv * iv : deal.fused ? std::fma(wv, iv, *acc) : *acc + wv * iv;
          };
          float acc = bias[o];
          double exact = bias[o], magnitude = std::fabs(bias[o]);
          for (int i0 = 0; i0 < c.cin;) {
            const int n = i0 + group <= c.cin ? group : 1;
            float part[4] = {};
            bool started[4] = {};
            part[deal.stored] = acc;
            started[deal.stored] = true;
            for (int i = i0; i < i0 + n; ++i)
              for (const auto& [k, t] : deal.taps) {
                part[k] = product(i, t, started[k] ? &part[k] : nullptr);
                started[k] = true;
                exact += double(product(i, t, nullptr));
                magnitude += std::fabs(double(product(i, t, nullptr)));
              }
            const float* p = part;
            switch (deal.meet) {
              case Meet::kA:
                acc = p[0];
                break;
              case Meet::kAB:
                acc = p[0] + p[1];
                break;
              case Meet::kABC:
                acc = (p[0] + p[1]) + p[2];
                break;
              case Meet::kABCD:
                acc = (p[0] + p[1]) + (p[2] + p[3]);
                break;
              case Meet::kAbc:
                acc = p[0] + (p[1] + p[2]);
                break;
              case Meet::kAbcd:
                acc = p[0] + ((p[1] + p[2]) + p[3]);
                break;
            }
            i0 += n;
          }
          const float got = out[size_t(o) * out_plane + y * c.ow + x];
          const int at = pointwise ? y * c.ow + x : x;
          const int stepped = pointwise ? c.oh * c.ow / vector * vector : c.ow / vector * vector;
          if (at < stepped && !deal.free) {
            ASSERT_EQ(std::memcmp(&got, &acc, sizeof(float)), 0)
                << c.kh << "x" << c.kw << " s" << s << " d" << d << " channel " << o << " at " << y
                << "," << x << ": " << got << " vs " << acc;
          } else {
            ASSERT_NEAR(got, exact, 1e-6 * magnitude * (taps * c.cin + 1))
                << c.kh << "x" << c.kw << " s" << s << " channel " << o << " at " << y << "," << x;
          }
        }
      }
  }
}

// The Winograd kernel bit for bit against its stated arithmetic, tile by tile: the input
// transform rows first, then columns; at every position the products over the input channels
// (rounded up to four, the filler ones zero) from 0.0 in increasing order, fused; the output
// transform with its parentheses; the bias added last; then the activation. Tile counts that
// take every block size and single tiles, odd planes, tile rows that a block of four spans.
TEST(ConvOrderTest, WinogradKernelFollowsItsSumOrder) {
  struct WinogradCase {
    int cin, cout, oh, ow, act;
  };
  const WinogradCase cases[] = {
      {3, 8, 9, 31, 0}, {5, 5, 7, 7, 1},  {2, 6, 6, 10, 3},   {1, 3, 4, 6, 3},
      {4, 7, 1, 73, 2}, {6, 2, 2, 30, 3}, {9, 13, 11, 9, 3},  {4, 4, 2, 2, 0},
      {7, 9, 5, 44, 1}, {2, 1, 3, 3, 3},  {8, 16, 16, 64, 3},
  };
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (const WinogradCase& c : cases) {
    const int ih = c.oh + 2, iw = c.ow + 2, in_plane = ih * iw + 3;
    const int out_plane = (c.oh * c.ow + 3) / 4 * 4, cin4 = RoundUp4(c.cin),
              cout4 = RoundUp4(c.cout);
    std::vector<float> in(size_t(c.cin) * in_plane), w(size_t(c.cout) * c.cin * 9), bias(c.cout),
        slope(c.cout);
    for (auto* v : {&in, &w, &bias, &slope})
      for (float& x : *v) x = u(rng);
    const std::vector<float> coefficients = PackWinogradFloat(w, c.cout, c.cin);
    std::vector<float> out(size_t(c.cout) * out_plane, 0.0f);
    std::vector<uint8_t> cache(size_t(1536) * (cin4 + cout4) + 1024);
    ConvCacheArgs_FL a = WholePlanes(in.data(), {c.cin, ih, iw, in_plane}, out.data(),
                                     {c.cout, c.oh, c.ow, out_plane}, coefficients.data(),
                                     bias.data(), cache.data());
    a.fClipMax = 0.75f;
    a.pfSlope = slope.data();
    a.i32ActType = c.act;
    mf_OrvN_ConvCache_3x3S1_L38_Neon_FL(&a);
    for (int ty = 0; ty < (c.oh + 1) / 2; ++ty)
      for (int tx = 0; tx < (c.ow + 1) / 2; ++tx) {
        std::vector<std::array<float, 16>> v(cin4);
        for (int i = 0; i < cin4; ++i) {
          float d[4][4] = {}, h[4][4];
          for (int r = 0; r < 4; ++r)
            for (int q = 0; q < 4; ++q)
              if (i < c.cin && 2 * ty + r < ih && 2 * tx + q < iw)
                d[r][q] = in[size_t(i) * in_plane + (2 * ty + r) * iw + 2 * tx + q];
          for (int r = 0; r < 4; ++r) {
            h[r][0] = d[r][0] - d[r][2];
            h[r][1] = d[r][1] + d[r][2];
            h[r][2] = d[r][2] - d[r][1];
            h[r][3] = d[r][1] - d[r][3];
          }
          for (int j = 0; j < 4; ++j) {
            v[i][j] = h[0][j] - h[2][j];
            v[i][4 + j] = h[1][j] + h[2][j];
            v[i][8 + j] = h[2][j] - h[1][j];
            v[i][12 + j] = h[1][j] - h[3][j];
          }
        }
        for (int o = 0; o < c.cout; ++o) {
          float m[16];
          for (int p = 0; p < 16; ++p) {
            m[p] = 0.0f;
            for (int i = 0; i < cin4; ++i)
              m[p] = std::fma(coefficients[WinogradIndex(cin4, cout4, p, o, i)], v[i][p], m[p]);
          }
          float c0[4], c1[4];
          for (int j = 0; j < 4; ++j) {
            c0[j] = m[j] + (m[4 + j] + m[8 + j]);
            c1[j] = m[4 + j] - (m[8 + j] + m[12 + j]);
          }
          const float* cr[2] = {c0, c1};
          for (int r = 0; r < 2 && 2 * ty + r < c.oh; ++r)
            for (int x = 0; x < 2 && 2 * tx + x < c.ow; ++x) {
              const float y =
                  x == 0 ? cr[r][0] + (cr[r][1] + cr[r][2]) : cr[r][1] - (cr[r][2] + cr[r][3]);
              float e = bias[o] + y;
              if (c.act == kConvActRelu || c.act == kConvActRelu6)
                e = std::min(e > 0.0f ? e : 0.0f, 0.75f);
              if (c.act == 3 && e <= 0.0f) e *= slope[o];
              const float got = out[size_t(o) * out_plane + (2 * ty + r) * c.ow + 2 * tx + x];
              ASSERT_EQ(std::memcmp(&got, &e, sizeof(float)), 0)
                  << c.cin << " to " << c.cout << " at " << c.oh << "x" << c.ow << " channel " << o
                  << " at " << 2 * ty + r << "," << 2 * tx + x << ": " << got << " vs " << e;
            }
        }
      }
  }
}

// The general operator's depthwise kernels, every channel of an item in one call, bit for bit in
// their vector columns: 2x2 row 0 from its first product beside row 1 from the bias, A + B;
// 3x3 a chain from the bias in rows of two-row steps and, in the last row of an odd plane,
// odd taps from the bias beside even ones, A + B; dilated 3x3 one sum a column, (A + B) + C;
// 3x3 stride 2 column 0 from the bias beside columns 1 and 2, A + B; 5x5 in rows alone and at
// stride 2 the bias with columns 0 and 4 beside columns 1, 2 and 3, (A + B) + (C + D); 7x6
// unfused products added in turn; 7x7 the taps dealt in rotation (stride 1 within a row in
// the column order 0, 4, 1, 5, 2, 6, 3) into four sums met as A + ((B + C) + D), at stride 2
// into three met as A + (B + C). The 5x5 stride-1 rows in pairs divide their taps freely, and
// the last columns of a row have their own association: within float rounding.
TEST(ConvOrderTest, GeneralDepthwiseKernelsFollowTheirSumOrder) {
  struct DwCase {
    int kh, kw, stride, dilation, c, oh, ow;
  };
  const DwCase cases[] = {
      {2, 2, 1, 1, 3, 3, 9},  {3, 3, 1, 1, 3, 5, 11}, {3, 3, 1, 2, 2, 3, 10}, {3, 3, 1, 4, 2, 2, 9},
      {3, 3, 2, 1, 3, 3, 13}, {5, 5, 1, 1, 2, 3, 9},  {5, 5, 2, 1, 2, 2, 10}, {7, 6, 1, 1, 2, 2, 9},
      {7, 7, 1, 1, 2, 2, 9},  {7, 7, 2, 1, 2, 3, 6},  {3, 3, 1, 1, 2, 1, 3},
  };
  std::mt19937 rng(19);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (const DwCase& c : cases) {
    const int taps = c.kh * c.kw, s = c.stride, d = c.dilation;
    const int ih = (c.oh - 1) * s + (c.kh - 1) * d + 1, iw = (c.ow - 1) * s + (c.kw - 1) * d + 1;
    const int in_plane = ih * iw + 5, out_plane = (c.oh * c.ow + 3) / 4 * 4;
    std::vector<float> in(size_t(c.c) * in_plane), w(size_t(c.c) * taps), bias(c.c);
    for (auto* v : {&in, &w, &bias})
      for (float& x : *v) x = u(rng);
    std::vector<float> out(size_t(c.c) * out_plane, 0.0f);
    const ConvKernelArgs_FL a = {in.data(), c.c,  ih,        iw,       in_plane,    out.data(), c.c,
                                 c.oh,      c.ow, out_plane, w.data(), bias.data(), 1};
    const ConvKernel_FL kernel = FindDepthwiseKernel_FL(c.kh, c.kw, s, s, d, d);
    ASSERT_NE(kernel, nullptr);
    kernel(&a);
    for (int o = 0; o < c.c; ++o)
      for (int y = 0; y < c.oh; ++y) {
        // Which sum each tap joins, in adding order, and how the sums meet.
        std::vector<std::array<int, 2>> deal;
        Meet meet = Meet::kA;
        bool fused = true, free = false;
        const bool alone = y >= c.oh / 2 * 2;
        const auto row_major = [&](auto part_of) {
          for (int r = 0; r < c.kh; ++r)
            for (int q = 0; q < c.kw; ++q)
              deal.push_back({part_of(r, q, r * c.kw + q), r * c.kw + q});
        };
        int stored = 0;
        if (c.kh == 2) {
          row_major([](int r, int, int) { return r == 0 ? 1 : 0; });
          meet = Meet::kAB;  // sum 1 (row 0) + sum 0 (row 1, from the bias), as A + B
        } else if (c.kh == 3 && d > 1) {
          row_major([](int, int q, int) { return q; });
          meet = Meet::kABC;
        } else if (c.kh == 3 && s == 2) {
          row_major([](int, int q, int) { return q > 0 ? 1 : 0; });
          meet = Meet::kAB;
        } else if (c.kh == 3 && alone) {
          row_major([](int, int, int t) { return t % 2 == 1 ? 0 : 1; });
          meet = Meet::kAB;
        } else if (c.kh == 3) {
          row_major([](int, int, int) { return 0; });
        } else if (c.kh == 5 && s == 1 && !alone) {
          row_major([](int, int, int) { return 0; });
          free = true;
        } else if (c.kh == 5) {
          row_major([](int, int q, int) { return q == 0 || q == 4 ? 0 : q; });
          meet = Meet::kABCD;
        } else if (c.kw == 6) {
          row_major([](int, int, int) { return 0; });
          fused = false;
        } else {
          const int parts = s == 1 ? 4 : 3;
          const std::vector<int> columns = s == 1 ? std::vector<int>{0, 4, 1, 5, 2, 6, 3}
                                                  : std::vector<int>{0, 1, 2, 3, 4, 5, 6};
          for (int r = 0; r < 7; ++r)
            for (const int q : columns) deal.push_back({int(deal.size()) % parts, r * 7 + q});
          meet = s == 1 ? Meet::kAbcd : Meet::kAbc;
        }
        for (int x = 0; x < c.ow; ++x) {
          const auto value = [&](int t) {
            return in[size_t(o) * in_plane + (y * s + t / c.kw * d) * iw + x * s + t % c.kw * d];
          };
          float part[4] = {};
          bool started[4] = {};
          part[stored] = bias[o];
          started[stored] = true;
          double exact = bias[o], magnitude = std::fabs(bias[o]);
          for (const auto& [k, t] : deal) {
            const float wv = w[size_t(o) * taps + t], iv = value(t);
            part[k] = !started[k] ? wv * iv : fused ? std::fma(wv, iv, part[k]) : part[k] + wv * iv;
            started[k] = true;
            exact += double(wv) * iv;
            magnitude += std::fabs(double(wv) * iv);
          }
          const float* p = part;
          float acc = p[0];
          if (c.kh == 2)
            acc = p[1] + p[0];
          else if (meet == Meet::kAB)
            acc = p[0] + p[1];
          else if (meet == Meet::kABC)
            acc = (p[0] + p[1]) + p[2];
          else if (meet == Meet::kABCD)
            acc = (p[0] + p[1]) + (p[2] + p[3]);
          else if (meet == Meet::kAbc)
            acc = p[0] + (p[1] + p[2]);
          else if (meet == Meet::kAbcd)
            acc = p[0] + ((p[1] + p[2]) + p[3]);
          const float got = out[size_t(o) * out_plane + y * c.ow + x];
          if (x < c.ow / 4 * 4 && !free) {
            ASSERT_EQ(std::memcmp(&got, &acc, sizeof(float)), 0)
                << c.kh << "x" << c.kw << " s" << s << " d" << d << " channel " << o << " at " << y
                << "," << x << ": " << got << " vs " << acc;
          } else {
            ASSERT_NEAR(got, exact, 1e-6 * magnitude * (taps + 1))
                << c.kh << "x" << c.kw << " s" << s << " channel " << o << " at " << y << "," << x;
          }
        }
      }
  }
}

}  // namespace
}  // namespace orvnn
