// NV21 to RGB and back over a network's records, against the processor's formulas.
#include <cmath>

#include "op_case_harness.h"
#include "orvnn/cpu/image/image_common.h"
#include "orvnn/gpu/ops/colour_ops.h"

namespace orvnn::gpu::test {
namespace {

using In = std::vector<HostTensor>;

// Six conversions between a 10 x 6 colour image and its luma-chroma form run through
// OpCaseHarness, and a lambda recomputes each output element from the same input. WholeValues
// supplies whole numbers, so the lambda's integer casts lose nothing, and Truncate255 gives the
// float results their whole-number form. Both extents must stay even: 3 rows of 5 chroma pairs
// follow the 6 luma rows in one 10 x 9 plane.
constexpr uint32_t kW = 10, kH = 6;

std::vector<float> WholeValues(size_t n, uint32_t seed) {
  // The limit lies above 255 so that rounding down can still yield 255.
  std::vector<float> v = RandomValues(n, seed, 0.0f, 255.99f);
  for (float& x : v) x = std::floor(x);
  return v;
}

// Rounds down, not to nearest: 254.9 gives 254, -3 gives 0 and 300 gives 255.
float Truncate255(float v) { return v > 0.0f ? std::floor(std::min(v, 255.0f)) : 0.0f; }

class ColourOpTest : public GpuTest, public ::testing::WithParamInterface<bool> {
 protected:
  const bool half_ = GetParam();
};

TEST_P(ColourOpTest, ConversionsFollowTheProcessorsFormulas) {
  struct Case {
    const char* what;
    bool to_rgb;
    uint32_t variant_word, layout;  // layer +32; the NV21 tensor's layout code
  };
  const Case kCases[] = {
      {"NV21 to RGB", true, 0, 0},        {"NV21 to BGR", true, 1, 0},
      {"NV12 order to RGB", true, 0, 16}, {"RGB to NV21", false, 0, 0},
      {"BGR to NV21", false, 5, 0},       {"RGB to NV12 order", false, 0, 16},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    OpCaseHarness h(half_);
    const Dims5 nv21{1, 1, kH * 3 / 2, kW}, rgb{1, 3, kH, kW};
    const Dims5 in = c.to_rgb ? nv21 : rgb;
    h.Input(in, WholeValues(in.count(), 5), c.to_rgb ? c.layout : 0);
    h.Output(c.to_rgb ? rgb : nv21);
    h.Words({{32, c.variant_word}});
    // The output tensor's layout comes from the NV21 side only when it is the output.
    ASSERT_EQ(h.Run(c.to_rgb ? kOclNV21ToRGBDesc : kOclRGBToNV21Desc, 0,
                    [&](uint8_t*) { h.SetOutputLayout(0, c.to_rgb ? 0 : c.layout); }),
              kNnOk);
    // Words 1 and 5 both mean blue first; layout 16 puts U before V in a pair.
    const bool rgb_order = c.variant_word == 0, uv = c.layout == 16;
    h.Check(
        [&](uint32_t, const At5& o, const In& t) -> double {
          const HostTensor& x = t[0];
          if (c.to_rgb) {
            // A 2 x 2 block shares one pair: pixel x = 5, y = 3 reads columns 4 and 5 of row 7.
            const uint32_t pair = 2 * (o.x / 2), row = kH + o.y / 2;
            const int v = int(x(0, 0, row, pair + (uv ? 1 : 0)));
            const int u = int(x(0, 0, row, pair + (uv ? 0 : 1)));
            const image::Rgb p = image::YuvToRgb(int(x(0, 0, o.y, o.x)), u, v);
            const uint8_t planes[3] = {rgb_order ? p.r : p.b, p.g, rgb_order ? p.b : p.r};
            return planes[o.c];
          }
          auto at = [&](uint32_t ch, uint32_t y, uint32_t xx) {
            return x(0, rgb_order ? ch : 2 - ch, y, xx);
          };
          if (o.y < kH)
            return Truncate255((at(0, o.y, o.x) * 0.299f + at(1, o.y, o.x) * 0.587f) +
                               at(2, o.y, o.x) * 0.114f);
          // Chroma comes from the odd pixel of its block, with no averaging: row 7, column 4
          // samples y = 3, x = 5.
          const uint32_t y = 2 * (o.y - kH) + 1, xx = 2 * (o.x / 2) + 1;
          const float r = at(0, y, xx), g = at(1, y, xx), b = at(2, y, xx);
          const float cu = Truncate255(((r * -0.1687f + g * -0.3313f) + b * 0.5f) + 128.0f);
          const float cv = Truncate255(((r * 0.5f + g * -0.4187f) + b * -0.0813f) + 128.0f);
          return (o.x % 2 == 0) == uv ? cu : cv;
        },
        true);
  }
}

INSTANTIATE_TEST_SUITE_P(Storage, ColourOpTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Half" : "Float"; });

}  // namespace
}  // namespace orvnn::gpu::test
