// The pooling operator over a network's records.
#include "orvnn/gpu/ops/pool_op.h"
#include <algorithm>
#include "net_records.h"
#include "orvnn/core/layer_records.h"

namespace orvnn::gpu::test {
namespace {

// The rows fit one rule: the largest power of two not above a quarter of n, capped by the limit.
// For 1023 a quarter is 255, which gives 128; for 24 it is 6, which gives 4; for 7 it is 1. For
// 100000 the limit of 64 decides.
TEST(ReductionGroup, FollowsThePlaneSizeUpToTheKernelLimit) {
  struct Case {
    uint32_t n;
    size_t limit;
    uint32_t size;
  };
  for (const Case& c : {Case{1024, 4096, 256}, Case{1023, 4096, 128}, Case{24, 4096, 4},
                        Case{7, 4096, 1}, Case{8, 4096, 2}, Case{100000, 64, 64}}) {
    EXPECT_EQ(ReductionGroupSize(c.n, c.limit), c.size) << c.n;
  }
}

class PoolOpTest : public GpuTest {
 protected:
  testing::TestArena arena_;
};

TEST_F(PoolOpTest, GlobalAndWindowAveragesMatchPlainLoops) {
  NetArena* net = arena_.net();
  constexpr uint32_t kW = 5, kH = 3, kC = 6;
  // A 2 x 2 window of stride 2 fits twice into 5 columns and once into 3 rows, hence the 2 x 1
  // output; column 4 and row 2 belong to no window.
  DeviceTensor in({kW, kH, kC}, false), global({1, 1, kC}, false), window({2, 1, kC}, false);
  const std::vector<float> v = RandomValues(size_t(kW) * kH * kC, 41);
  in.Upload(v);
  // Records take their extents as batch, channels, height, width, the reverse of the width-first
  // order of the device tensors. Both cases read this one input.
  const uint32_t t_in = BindActivation(arena_, {1, kC, kH, kW}, in);
  struct Case {
    bool global;
    DeviceTensor& out;
    uint32_t w, h;
  };
  for (const Case& c : {Case{true, global, 1, 1}, Case{false, window, 2, 1}}) {
    const uint32_t layer = MakeLayer(arena_, sizeof(LayerPooling), {t_in},
                                     {BindActivation(arena_, {1, kC, c.h, c.w}, c.out)});
    LayerPooling& l = *At<LayerPooling>(net, layer);
    l.global = c.global ? 1 : 0;
    l.method = 1;
    l.kernel_h = l.kernel_w = 2;
    l.stride_h = l.stride_w = 2;
    const uint32_t op = NetArenaAlloc(net, sizeof(OclPoolingOpEnv));
    // Zeroing leaves width_axis at 0, which keeps both cases away from the row kernel that the
    // next test selects.
    std::memset(At<OclPoolingOpEnv>(net, op), 0, sizeof(OclPoolingOpEnv));
    ASSERT_EQ(OclPoolingInit(net, op, layer, 0), kNnOk);
    ASSERT_EQ(OclPoolingPrepare(net, op, layer), kNnOk);
    ASSERT_EQ(OclPoolingRun(net, op, layer), kNnOk);
    std::vector<float> want(size_t(c.w) * c.h * kC);
    for (uint32_t p = 0; p < kC; ++p) {
      for (uint32_t x = 0; x < c.w; ++x) {
        double sum = 0;
        // The global average divides by all 15 values of a plane, the window by its 4.
        const uint32_t n = c.global ? kW * kH : 4;
        for (uint32_t i = 0; i < kW * kH; ++i) {
          const uint32_t ix = i % kW, iy = i / kW;
          // Column 4 gives ix / 2 = 2, which matches neither output column, so the leftover column
          // drops out without a test of its own.
          if (c.global || (ix / 2 == x && iy < 2)) sum += v[p * kW * kH + i];
        }
        // The index has no row term, which is right as long as both outputs are one row high.
        want[p * c.w + x] = float(sum / n);
      }
    }
    ExpectClose(c.out.Download(), want, false);
    if (c.global) {
      // The width of 5 is padded to 8, so a plane counts 24 values and the group size is 4, as in
      // the 24 row of the first test.
      EXPECT_EQ(At<OclPoolingOpEnv>(net, op)->main.local[0], 4u);  // 3 x 8 values
    }
    EXPECT_EQ(OclPoolingUninit(net, op, layer, 0), kNnOk);
  }
}

// With the width-axis flag: the maximum of every row.
TEST_F(PoolOpTest, TheWidthAxisKernelTakesTheMaximumOfEachRow) {
  NetArena* net = arena_.net();
  constexpr uint32_t kW = 9, kH = 5, kC = 3;
  DeviceTensor in({kW, kH, kC}, false), out({1, kH, kC}, false);
  const std::vector<float> v = RandomValues(size_t(kW) * kH * kC, 42);
  in.Upload(v);
  const uint32_t layer =
      MakeLayer(arena_, sizeof(LayerPooling), {BindActivation(arena_, {1, kC, kH, kW}, in)},
                {BindActivation(arena_, {1, kC, kH, 1}, out)});
  const uint32_t op = NetArenaAlloc(net, sizeof(OclPoolingOpEnv));
  std::memset(At<OclPoolingOpEnv>(net, op), 0, sizeof(OclPoolingOpEnv));
  // The flag has to follow the memset, which would clear it, and precede Init, whose answer
  // depends on it.
  At<OclPoolingOpEnv>(net, op)->width_axis = 1;
  ASSERT_EQ(OclPoolingInit(net, op, layer, 0), kNnOk);
  ASSERT_EQ(OclPoolingPrepare(net, op, layer), kNnOk);
  ASSERT_EQ(OclPoolingRun(net, op, layer), kNnOk);
  // Row r starts at r * 9 with the planes one after another, so r = 5 is the first row of channel
  // 1.
  std::vector<float> want;
  for (uint32_t r = 0; r < kC * kH; ++r)
    want.push_back(*std::max_element(v.begin() + r * kW, v.begin() + (r + 1) * kW));
  // A maximum is one of the uploaded values and involves no rounding, so the comparison is exact.
  EXPECT_EQ(out.Download(), want);
  EXPECT_EQ(OclPoolingUninit(net, op, layer, 0), kNnOk);
  At<LayerPooling>(net, layer)->method = 1;  // no averaging kernel along the width
  EXPECT_EQ(OclPoolingInit(net, op, layer, 0), kNnNoBackend);
}

// Two kinds of refusal are kept apart: a method number that is not known is a bad argument, while
// a valid method without a kernel for its shape reports no backend. The 8 x 8 input and 2 x 2
// output agree with a 4 x 4 window of stride 4, so the extents themselves are not at odds.
TEST_F(PoolOpTest, AnUnknownMethodOrShapeFailsInit) {
  NetArena* net = arena_.net();
  const uint32_t layer = MakeLayer(arena_, sizeof(LayerPooling), {arena_.Tensor({1, 1, 8, 8})},
                                   {arena_.Tensor({1, 1, 2, 2})});
  const uint32_t op = NetArenaAlloc(net, sizeof(OclPoolingOpEnv));
  std::memset(At<OclPoolingOpEnv>(net, op), 0, sizeof(OclPoolingOpEnv));
  LayerPooling& l = *At<LayerPooling>(net, layer);
  l.kernel_h = l.kernel_w = l.stride_h = l.stride_w = 4;
  l.method = 2;
  EXPECT_EQ(OclPoolingInit(net, op, layer, 0), kNnBadArgument);
  At<LayerPooling>(net, layer)->method = 0;  // 4 x 4 max of stride 4: not in the library
  EXPECT_EQ(OclPoolingInit(net, op, layer, 0), kNnNoBackend);
  // Uninit must also succeed on an environment whose Init has failed.
  EXPECT_EQ(OclPoolingUninit(net, op, layer, 0), kNnOk);
}

}  // namespace
}  // namespace orvnn::gpu::test
