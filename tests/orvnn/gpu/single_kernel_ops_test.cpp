// The one-kernel operators over a network's records, against plain loops.
#include <cfloat>
#include <cmath>
#include <string>
#include <utility>

#include "net_records.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/gpu/ops/op_frame.h"
#include "orvnn/gpu/ops/single_kernel_ops.h"

namespace orvnn::gpu::test {
namespace {

// Runs single operators by hand through init, prepare, run and uninit, and compares what they
// leave in the output tensor with plain loops. The fixture uploads one random input and binds it
// in an arena; a test adds an output tensor and a layer record that names both, sets the layer's
// parameters and passes the layer to RunOp. Tensors, layers and operator records are passed around
// as handles that At resolves, so a handle has a meaning only with the arena it came from. The
// three sizes differ, so that swapped axes show up in the comparison.
constexpr uint32_t kW = 7, kH = 5, kC = 3;

class SingleKernelOpTest : public GpuTest {
 protected:
  // Runs one operator of `desc` on the layer; its record zeroed but for `words`.
  Status RunOp(const OpEnvDesc& desc, uint32_t layer, std::initializer_list<uint32_t> words = {}) {
    NetArena* net = arena_.net();
    const uint32_t op = NetArenaAlloc(net, desc.object_size);
    // Clearing comes first, so words the caller does not pass are zero, and the words are in place
    // before init, so init, prepare and run all see the same record.
    std::memset(At<uint8_t>(net, op), 0, desc.object_size);
    uint32_t i = 0;
    for (uint32_t w : words) At<OclSingleKernelOpEnv>(net, op)->words[i++] = w;
    Status s = desc.init(net, op, layer, 0);
    if (s == kNnOk) s = desc.prepare(net, op, layer);
    if (s == kNnOk) s = desc.run(net, op, layer);
    // Uninit also runs after a failed step and must succeed then too: a refused init has to leave
    // a record that can still be taken down. The caller gets the status of the first step that
    // failed.
    EXPECT_EQ(desc.uninit(net, op, layer, 0), kNnOk);
    return s;
  }
  // Values lie channel by channel and row by row: c 2, y 1, x 3 is element (2 * 5 + 1) * 7 + 3 =
  // 80. The double result keeps the reference sums in double.
  double At3(const std::vector<float>& v, uint32_t c, uint32_t y, uint32_t x) {
    return v[(c * kH + y) * kW + x];
  }

  testing::TestArena arena_;
  // Sizes go width first here but batch first in BindActivation; false selects float storage.
  DeviceTensor in_{{kW, kH, kC}, false};
  std::vector<float> values_ = RandomValues(size_t(kW) * kH * kC, 51, -3.0f, 3.0f);
  uint32_t t_in_ = 0;
  void SetUp() override {
    in_.Upload(values_);
    t_in_ = BindActivation(arena_, {1, kC, kH, kW}, in_);
  }
};

TEST_F(SingleKernelOpTest, SoftmaxNormalisesOverTheChannels) {
  DeviceTensor out({kW, kH, kC}, false);
  const uint32_t layer = MakeLayer(arena_, sizeof(LayerSoftmax), {t_in_},
                                   {BindActivation(arena_, {1, kC, kH, kW}, out)});
  At<LayerSoftmax>(arena_.net(), layer)->axis = 1;
  ASSERT_EQ(RunOp(kOclSoftmaxDesc, layer), kNnOk);
  std::vector<float> want(values_.size());
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      double sum = 0;
      for (uint32_t c = 0; c < kC; ++c) sum += std::exp(At3(values_, c, y, x));
      for (uint32_t c = 0; c < kC; ++c)
        want[(c * kH + y) * kW + x] = float(std::exp(At3(values_, c, y, x)) / sum);
    }
  ExpectClose(out.Download(), want, false);
  At<LayerSoftmax>(arena_.net(), layer)->axis = 4;  // no such axis
  EXPECT_EQ(RunOp(kOclSoftmaxDesc, layer), kNnBadArgument);
}

TEST(SoftmaxGroup, FollowsTheRowWidth) {
  EXPECT_EQ(SoftmaxGroupSize(100, 0), 16u);
  EXPECT_EQ(SoftmaxGroupSize(2000, 0), 256u);
  EXPECT_EQ(SoftmaxGroupSize(509, 0), 128u);  // 512 after rounding
  // A second argument of 32 gives 32 where the width alone gave 256.
  EXPECT_EQ(SoftmaxGroupSize(2000, 32), 32u);
}

// Along the height, and along rows narrower than 96 (one item an output) and wider (work
// groups that share a row).
TEST_F(SingleKernelOpTest, SoftmaxNormalisesAlongTheHeightAndTheWidth) {
  for (uint32_t w : {7u, 100u}) {
    for (uint32_t axis : {2u, 3u}) {
      SCOPED_TRACE("width " + std::to_string(w) + " axis " + std::to_string(axis));
      testing::TestArena arena;
      DeviceTensor in({w, kH, kC}, false), out({w, kH, kC}, false);
      const std::vector<float> v = RandomValues(size_t(w) * kH * kC, 52 + w, -3.0f, 3.0f);
      in.Upload(v);
      const uint32_t layer =
          MakeLayer(arena, sizeof(LayerSoftmax), {BindActivation(arena, {1, kC, kH, w}, in)},
                    {BindActivation(arena, {1, kC, kH, w}, out)});
      At<LayerSoftmax>(arena.net(), layer)->axis = axis;
      // RunOp works on the member arena_, while the handles made in this loop belong to the local
      // arena, so the two change places for the run and change back afterwards.
      std::swap(arena, arena_);
      ASSERT_EQ(RunOp(kOclSoftmaxDesc, layer), kNnOk);
      std::swap(arena, arena_);
      std::vector<float> want(v.size());
      for (uint32_t c = 0; c < kC; ++c)
        for (uint32_t y = 0; y < kH; ++y)
          for (uint32_t x = 0; x < w; ++x) {
            auto at = [&](uint32_t yy, uint32_t xx) { return double(v[(c * kH + yy) * w + xx]); };
            double sum = 0;
            // Axis 2 sums the 5 values of a column, axis 3 the w values of a row.
            for (uint32_t k = 0; k < (axis == 2 ? kH : w); ++k)
              sum += std::exp(axis == 2 ? at(k, x) : at(y, k));
            want[(c * kH + y) * w + x] = float(std::exp(at(y, x)) / sum);
          }
      ExpectClose(out.Download(), want, false);
    }
  }
}

TEST_F(SingleKernelOpTest, ResizeAndUpSampleMatchPlainLoops) {
  constexpr uint32_t kOw = 13, kOh = 9;
  DeviceTensor resized({kOw, kOh, kC}, false), doubled({2 * kW, 2 * kH, kC}, false);
  const uint32_t resize = MakeLayer(arena_, sizeof(LayerResizeBilinear), {t_in_},
                                    {BindActivation(arena_, {1, kC, kOh, kOw}, resized)});
  At<LayerResizeBilinear>(arena_.net(), resize)->align_corners = 1;
  ASSERT_EQ(RunOp(kOclResizeBilinearDesc, resize), kNnOk);
  std::vector<float> want(size_t(kOw) * kOh * kC);
  for (uint32_t c = 0; c < kC; ++c)
    for (uint32_t y = 0; y < kOh; ++y)
      for (uint32_t x = 0; x < kOw; ++x) {
        // With aligned corners the last output falls on the last input. The ratios are 4 / 8 and 6
        // / 12, so y 3 lands at 1.5 and takes half of row 1 and half of row 2.
        const double fy = y * double(kH - 1) / (kOh - 1), fx = x * double(kW - 1) / (kOw - 1);
        const uint32_t y0 = uint32_t(fy), x0 = uint32_t(fx);
        // In the last column fx is 6, and column 7 does not exist; the clamp repeats column 6,
        // which has weight 0 there.
        const uint32_t y1 = std::min(y0 + 1, kH - 1), x1 = std::min(x0 + 1, kW - 1);
        const double ty = fy - y0, tx = fx - x0;
        want[(c * kOh + y) * kOw + x] =
            float((At3(values_, c, y0, x0) * (1 - tx) + At3(values_, c, y0, x1) * tx) * (1 - ty) +
                  (At3(values_, c, y1, x0) * (1 - tx) + At3(values_, c, y1, x1) * tx) * ty);
      }
  ExpectClose(resized.Download(), want, false);

  const uint32_t up = MakeLayer(arena_, sizeof(LayerUpSample), {t_in_},
                                {BindActivation(arena_, {1, kC, 2 * kH, 2 * kW}, doubled)});
  At<LayerUpSample>(arena_.net(), up)->factor = 2;
  ASSERT_EQ(RunOp(kOclUpSampleDesc, up), kNnOk);
  std::vector<float> twice(size_t(4) * kW * kH * kC);
  for (uint32_t c = 0; c < kC; ++c)
    for (uint32_t y = 0; y < 2 * kH; ++y)
      for (uint32_t x = 0; x < 2 * kW; ++x)
        twice[(c * 2 * kH + y) * 2 * kW + x] = float(At3(values_, c, y / 2, x / 2));
  ExpectClose(doubled.Download(), twice, false);
  At<LayerUpSample>(arena_.net(), up)->factor = 3;
  EXPECT_EQ(RunOp(kOclUpSampleDesc, up), kNnNoBackend);
}

TEST_F(SingleKernelOpTest, ScaleAppliesPerChannelFactorsAndTheRectifier) {
  DeviceTensor out({kW, kH, kC}, false), s({1, 1, kC}, false, true), b({1, 1, kC}, false, true);
  const std::vector<float> vs = RandomValues(kC, 52), vb = RandomValues(kC, 53);
  s.Upload(vs);
  b.Upload(vb);
  const uint32_t layer =
      MakeLayer(arena_, sizeof(LayerScale), {t_in_}, {BindActivation(arena_, {1, kC, kH, kW}, out)},
                {BindConstant(arena_, {kC, 1, 1, 1}, s), BindConstant(arena_, {kC, 1, 1, 1}, b)});
  const float bound = 1.5f;
  uint32_t bound_word;
  // The record takes 32-bit words, so the bound travels as the bits of the float, not as a
  // converted integer.
  std::memcpy(&bound_word, &bound, 4);
  std::vector<float> want(values_.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // A channel has 35 values, so i 40 belongs to channel 1.
    const uint32_t c = uint32_t(i / (kW * kH));
    want[i] = std::min(std::max(values_[i] * vs[c] + vb[c], 0.0f), bound);
  }
  ASSERT_EQ(RunOp(kOclScaleDesc, layer, {kActivationRectify, bound_word, 0}), kNnOk);
  ExpectClose(out.Download(), want, false);
  // The variant records have no element flag: a word there does not make the factors per
  // element.
  ASSERT_EQ(RunOp(kOclScaleVariantDesc, layer, {kActivationRectify, bound_word, 1}), kNnOk);
  ExpectClose(out.Download(), want, false);
}

}  // namespace
}  // namespace orvnn::gpu::test
