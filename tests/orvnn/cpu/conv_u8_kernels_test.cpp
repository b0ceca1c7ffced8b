// The direct 8-bit cached kernels, called as the operator calls them, on buffers of exactly the
// tensors' size: every valid output equals a plain 64-bit loop over the padded input, and the
// filler columns up to the row pitch are written.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "orvnn/cpu/conv/conv_args.h"
#include "orvnn/cpu/conv/weights_layout.h"

namespace orvnn {
namespace {

// Runs three 8-bit convolution kernels through one function pointer over a table of shapes and
// compares them with a direct sum. Each case gets reproducible random data, with the weights held
// twice: in plain order for the reference loop and regrouped for the kernel. Each case then runs
// twice on the same input, with the output prefilled with 0x00 and then 0xFF. Valid pixels are
// checked against the reference in both runs, and comparing the two whole buffers shows filler
// bytes the kernel never wrote.
struct U8Case {
  int kernel, stride, cin, cout, ih, iw, pad;
  int in_pitch;  // 0: the width rounded up to 8
  bool bias;
  int weight_zero;
  void (*run)(ConvCacheArgs_U8*);
};

int RoundUp8(int x) { return (x + 7) / 8 * 8; }

struct U8Data {
  std::vector<uint8_t> in, weights, packed;
  std::vector<int32_t> bias;
};

// Input planes are filled across the whole pitch, so the columns past the width hold random bytes
// too; a kernel that took them for image data would disagree with the reference, which reads the
// pad value there.
U8Data MakeData(const U8Case& c, int in_pitch) {
  std::mt19937 rng(static_cast<uint32_t>(c.cin * 131 + c.cout * 7 + c.iw));
  std::uniform_int_distribution<int> byte(0, 255), bias(-30000, 30000);
  const int taps = c.kernel * c.kernel;
  U8Data d;
  d.in.resize(size_t(c.cin) * c.ih * in_pitch);
  for (uint8_t& v : d.in) v = static_cast<uint8_t>(byte(rng));
  d.weights.resize(size_t(c.cout) * c.cin * taps);
  for (uint8_t& v : d.weights) v = static_cast<uint8_t>(byte(rng));
  // Drawn even for cases without a bias; those pass a null pointer and the reference starts from
  // 0.
  for (int o = 0; o < c.cout; ++o) d.bias.push_back(bias(rng));
  // Both 3x3 strides share one weight layout, so the choice depends on the kernel size alone.
  const GroupedWeights layout =
      c.kernel == 1 ? PointwiseWeights(c.cin, c.cout) : Direct3x3Weights(c.cin, c.cout);
  // Sized by the layout rather than by the plain weight count, so any slot the loop below does not
  // fill stays 0.
  d.packed.assign(size_t(layout.Elements(c.cin)), 0);
  for (int o = 0; o < c.cout; ++o)
    for (int i = 0; i < c.cin; ++i)
      for (int t = 0; t < taps; ++t)
        d.packed[GroupedIndex(layout, c.cin, o, i, t)] =
            d.weights[(size_t(o) * c.cin + i) * taps + t];
  return d;
}

TEST(ConvU8KernelTest, ValidOutputsEqualPlainLoopAndFillerIsWritten) {
  auto* const k1 = &mf_OrvN_ConvCache_1x1_Neon_U8;
  auto* const k3 = &mf_OrvN_ConvCache_3x3S1_L36_Neon_U8;
  auto* const k3s2 = &mf_OrvN_ConvCache_3x3S2_Neon_U8;
  const U8Case cases[] = {
      // 3x3 stride 1: pitches of 8 (the 8-column block alone), 16, 24 and 40 (16-column blocks
      // and a tail); Cout 1 to 7 (singles, a padded group, a group and what is left).
      {3, 1, 3, 1, 5, 8, 1, 0, true, 128, k3},
      {3, 1, 2, 2, 4, 14, 1, 0, false, 0, k3},
      {3, 1, 4, 3, 6, 22, 1, 0, true, 255, k3},
      {3, 1, 3, 5, 3, 38, 1, 0, true, 120, k3},
      {3, 1, 1, 6, 7, 16, 0, 0, true, 130, k3},
      {3, 1, 5, 7, 4, 33, 1, 0, true, 100, k3},
      // 3x3 stride 2: pitches of 8, 16 (8-column blocks only), 24, 32 and 48.
      {3, 2, 3, 1, 7, 15, 1, 0, true, 128, k3s2},
      {3, 2, 2, 3, 9, 29, 1, 0, false, 255, k3s2},
      {3, 2, 4, 5, 6, 47, 1, 0, true, 0, k3s2},
      {3, 2, 3, 6, 5, 63, 1, 0, true, 110, k3s2},
      {3, 2, 2, 7, 8, 95, 1, 0, true, 140, k3s2},
      // 1x1: odd and even Cin, Cout below and above 4, one flat run over the plane with
      // several pixel blocks (64 channels make blocks of 504 pixels), pads, and an input pitch
      // other than the output's (one run a row).
      {1, 1, 1, 3, 4, 9, 0, 0, true, 128, k1},
      {1, 1, 5, 6, 3, 21, 0, 0, false, 255, k1},
      {1, 1, 64, 9, 12, 75, 0, 0, true, 120, k1},
      {1, 1, 3, 5, 5, 11, 1, 0, true, 100, k1},
      {1, 1, 4, 7, 6, 13, 0, 13, true, 0, k1},
  };
  // Shared by all cases and not cleared between them, so a kernel starts with whatever the
  // previous run left here.
  std::vector<uint8_t> cache(513 * 1024);
  for (const U8Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kernel " << c.kernel << " stride " << c.stride << " cin "
                                    << c.cin << " cout " << c.cout << " width " << c.iw);
    const int in_pitch = c.in_pitch > 0 ? c.in_pitch : RoundUp8(c.iw);
    const U8Data d = MakeData(c, in_pitch);
    const int ph = c.ih + 2 * c.pad, pw = c.iw + 2 * c.pad;
    // For 7 rows, pad 1, kernel 3 and stride 2, ph is 9 and oh is (9 - 3) / 2 + 1 = 4.
    const int oh = (ph - c.kernel) / c.stride + 1, ow = (pw - c.kernel) / c.stride + 1;
    const int pitch = RoundUp8(ow);
    // The pad byte differs from the input zero passed below (33), and the reference sums raw input
    // bytes, so a kernel that padded with the input zero or subtracted it would fail.
    const int zw = c.weight_zero, zo = 90, pad_byte = 77;
    const int32_t mul = 1 << 10;
    const int shift = 20;
    // Takes coordinates in the padded input: with pad 1, column 0 maps to -1 and yields the pad
    // byte.
    const auto padded = [&](int ic, int y, int x) -> int64_t {
      const int iy = y - c.pad, ix = x - c.pad;
      if (iy < 0 || iy >= c.ih || ix < 0 || ix >= c.iw) return pad_byte;
      return d.in[(size_t(ic) * c.ih + iy) * in_pitch + ix];
    };
    std::vector<uint8_t> first;
    for (uint8_t fill : {0x00, 0xFF}) {
      std::vector<uint8_t> out(size_t(c.cout) * oh * pitch, fill);
      std::vector<uint8_t> scratch(size_t(c.cin) * ph * RoundUp8(pw));
      ConvCacheArgs_U8 a = {.pu8In = d.in.data(),
                            .i32InC = c.cin,
                            .i32InH = c.ih,
                            .i32InW = c.iw,
                            .i32InPitch = in_pitch,
                            .i32InPlane = c.ih * in_pitch,
                            .pu8Out = out.data(),
                            .i32OutC = c.cout,
                            .i32OutH = oh,
                            .i32OutW = ow,
                            .i32OutPitch = pitch,
                            .i32OutPlane = oh * pitch,
                            .i32BiasTerm = c.bias ? 1 : 0,
                            .pu8Weight = d.packed.data(),
                            .pi32Bias = c.bias ? d.bias.data() : nullptr,
                            .u8WeightZero = static_cast<uint8_t>(zw),
                            .u8OutZero = static_cast<uint8_t>(zo),
                            .u8InZero = 33,
                            .i32QuantMul = mul,
                            .i32QuantShift = shift,
                            .i32PadLeft = c.pad,
                            .i32PadTop = c.pad,
                            .i32PadRight = c.pad,
                            .i32PadBottom = c.pad,
                            .u8PadValue = static_cast<uint8_t>(pad_byte),
                            .pCache = cache.data(),
                            .pScratch = scratch.data()};
      c.run(&a);
      for (int o = 0; o < c.cout; ++o)
        for (int y = 0; y < oh; ++y)
          for (int x = 0; x < ow; ++x) {
            int64_t acc = c.bias ? d.bias[o] : 0;
            for (int i = 0; i < c.cin; ++i)
              for (int ky = 0; ky < c.kernel; ++ky)
                for (int kx = 0; kx < c.kernel; ++kx)
                  acc +=
                      padded(i, y * c.stride + ky, x * c.stride + kx) *
                      (d.weights[((size_t(o) * c.cin + i) * c.kernel + ky) * c.kernel + kx] - zw);
            // Rounds to nearest with halves going up, then adds the output zero: an acc of 51200
            // gives 50 + 90 = 140, and -512 gives 0 + 90.
            const int64_t v = ((acc * mul + (int64_t{1} << (shift - 1))) >> shift) + zo;
            ASSERT_EQ(out[(size_t(o) * oh + y) * pitch + x], std::clamp<int64_t>(v, 0, 255))
                << "channel " << o << " row " << y << " column " << x;
          }
      if (first.empty()) {
        first = out;
      } else if (c.kernel == 3 || in_pitch == pitch) {
        // Valid pixels already matched the reference in both runs, so a difference here can only
        // lie in the filler. A 1x1 case whose input pitch differs from the output's, such as 13
        // against 16, skips this comparison.
        EXPECT_EQ(out, first) << "a filler column is left as it was";
      }
    }
  }
}

}  // namespace
}  // namespace orvnn
