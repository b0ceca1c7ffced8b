// The nearest resize, the 3-D up-sampling, depth to space and space to depth over a network's
// records, against plain loops.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "net_records.h"
#include "op_case_harness.h"
#include "orvnn/core/arena.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/gpu/ops/op_frame.h"
#include "orvnn/gpu/ops/single_kernel_ops.h"

namespace orvnn::gpu::test {
namespace {

class ResampleOpTest : public GpuTest, public ::testing::WithParamInterface<bool> {
 protected:
  // One layer of `bytes` from `in` (W x H x planes) to `out`, its record zeroed; returns the
  // layer. 3-D tensors pass their depth.
  uint32_t Layer(uint32_t bytes, Shape in, uint32_t in_c, Shape out, uint32_t out_c,
                 uint32_t depth_in = 1, uint32_t depth_out = 1) {
    input_ = std::make_unique<DeviceTensor>(in, GetParam());
    output_ = std::make_unique<DeviceTensor>(out, GetParam());
    values_ = RandomValues(size_t(in.w) * in.h * in.planes, 81);
    // The values are first reduced to what the storage can hold. The operators here just move
    // values, so with this step the tests can compare exactly for half storage as well.
    for (float& v : values_) v = Stored(v, GetParam());
    input_->Upload(values_);
    NetArena* net = arena_.net();
    const uint32_t i = BindActivation(arena_, {1, in_c, in.h, in.w}, *input_);
    const uint32_t o = BindActivation(arena_, {1, out_c, out.h, out.w}, *output_);
    // The bound shape has no depth, so it is written afterwards. The device tensor's planes must
    // equal channels times depth: 2 channels of depth 3 take 6 planes.
    At<NetTensor>(net, i)->dims[kDimD] = depth_in;
    At<NetTensor>(net, o)->dims[kDimD] = depth_out;
    for (uint32_t t : {i, o}) At<NetTensor>(net, t)->data_type = GetParam() ? kTypeHalf : 20;
    const uint32_t layer = MakeLayer(arena_, bytes, {i}, {o});
    // One environment size, that of the resize, is used for every descriptor given to Run, so a
    // descriptor added to these tests has to fit into it.
    op_ = NetArenaAlloc(net, sizeof(OclResizeOpEnv));
    std::memset(At<uint8_t>(net, op_), 0, sizeof(OclResizeOpEnv));
    return layer;
  }

  // Takes a layer through its whole life in the order the operators need, then reads the result,
  // which outlives uninit because the fixture owns the output tensor. The checks are EXPECT
  // because the ASSERT forms cannot be used in a function that returns a value.
  std::vector<float> Run(const OpEnvDesc& desc, uint32_t layer) {
    NetArena* net = arena_.net();
    EXPECT_EQ(desc.init(net, op_, layer, 0), kNnOk);
    EXPECT_EQ(desc.prepare(net, op_, layer), kNnOk);
    EXPECT_EQ(desc.run(net, op_, layer), kNnOk);
    EXPECT_EQ(desc.uninit(net, op_, layer, 0), kNnOk);
    return output_->Download();
  }

  testing::TestArena arena_;
  // Layer replaces both tensors, so a layer made earlier must not be run after a new call of
  // Layer.
  std::unique_ptr<DeviceTensor> input_, output_;
  std::vector<float> values_;
  uint32_t op_ = 0;
};

// Aligned corners round to the nearest sample; otherwise the cell (mode 0) or the centre
// (mode 1) picks it, as on the CPU.
TEST_P(ResampleOpTest, NearestResizePicksItsSample) {
  // The width grows from 7 to 11 while the height shrinks from 5 to 4, so both directions are
  // covered in one run.
  constexpr uint32_t kIw = 7, kIh = 5, kC = 3, kOw = 11, kOh = 4;
  struct Mode {
    uint32_t align, mode;
  };
  for (const Mode m : {Mode{1, 0}, Mode{0, 0}, Mode{0, 1}}) {
    SCOPED_TRACE("align " + std::to_string(m.align) + " mode " + std::to_string(m.mode));
    // Each mode starts from an empty arena; Layer then sets op_ again, since the old offset
    // belongs to the arena that was replaced.
    arena_ = testing::TestArena();
    const uint32_t layer =
        Layer(sizeof(LayerResizeNearestNeighbor), {kIw, kIh, kC}, kC, {kOw, kOh, kC}, kC);
    LayerResizeNearestNeighbor& l = *At<LayerResizeNearestNeighbor>(arena_.net(), layer);
    l.ratio_mode = m.align;
    l.reserved_36 = m.mode;
    // Column 3 of 11 over 7 samples tells the modes apart. Aligned: 3 * 0.6 + 0.5 = 2.3, sample 2.
    // Mode 0: 3 * 7 / 11 = 1.9, sample 1. Mode 1: 3.5 * 7 / 11 = 2.2, sample 2.
    auto source = [&](uint32_t i, uint32_t in, uint32_t out) {
      // The aligned scale divides by out - 1, so it needs an output of at least two samples along
      // the axis.
      const float s = m.align != 0 ? float(in - 1) / float(out - 1) : float(in) / float(out);
      const float p = m.align != 0  ? float(i) * s + 0.5f
                      : m.mode == 1 ? (float(i) + 0.5f) * s
                                    : float(i) * s;
      // The conversion truncates, which is why the aligned position carries an added half. The
      // minimum keeps the index inside the input.
      return std::min(uint32_t(p), in - 1);
    };
    std::vector<float> want;
    for (uint32_t c = 0; c < kC; ++c)
      for (uint32_t y = 0; y < kOh; ++y)
        for (uint32_t x = 0; x < kOw; ++x)
          want.push_back(values_[(c * kIh + source(y, kIh, kOh)) * kIw + source(x, kIw, kOw)]);
    EXPECT_EQ(Run(kOclResizeNearestDesc, layer), want);
  }
}

TEST_P(ResampleOpTest, UpSampling3DRepeatsEachValueTwiceAlongEachAxis) {
  constexpr uint32_t kW = 5, kH = 3, kD = 3, kC = 2;
  const uint32_t layer = Layer(sizeof(LayerOp56), {kW, kH, kC * kD}, kC,
                               {2 * kW, 2 * kH, kC * 2 * kD}, kC, kD, 2 * kD);
  LayerOp56& l = *At<LayerOp56>(arena_.net(), layer);
  l.factor_d = l.factor_h = l.factor_w = 2;
  std::vector<float> want;
  for (uint32_t p = 0; p < kC * 2 * kD; ++p)
    for (uint32_t y = 0; y < 2 * kH; ++y)
      for (uint32_t x = 0; x < 2 * kW; ++x) {
        // Depth varies within a channel. With 6 output planes per channel, plane 8 is channel 1 at
        // depth 2, which comes from depth 1 of the input, so from plane 1 * 3 + 1 = 4.
        const uint32_t c = p / (2 * kD), z = p % (2 * kD);
        want.push_back(values_[((c * kD + z / 2) * kH + y / 2) * kW + x / 2]);
      }
  EXPECT_EQ(Run(kOclUpSample3DDesc, layer), want);
  l.factor_h = 3;  // no such kernel
  EXPECT_EQ(kOclUpSample3DDesc.init(arena_.net(), op_, layer, 0), kNnNoBackend);
}

// Both orders of the block's channels, the kernel of block size 2 and the common one, and the
// way back: space to depth undoes depth to space.
TEST_P(ResampleOpTest, DepthToSpaceAndBackRearrangeTheBlocks) {
  constexpr uint32_t kW = 5, kH = 3, kOutC = 3;
  for (uint32_t block : {2u, 3u}) {
    for (uint32_t mode : {0u, 1u}) {
      SCOPED_TRACE("block " + std::to_string(block) + " mode " + std::to_string(mode));
      // The input needs one channel per block position and output channel: 12 for blocks of 2 and
      // 27 for blocks of 3.
      const uint32_t in_c = kOutC * block * block;
      arena_ = testing::TestArena();
      uint32_t layer = Layer(sizeof(LayerBlockRearrange), {kW, kH, in_c}, in_c,
                             {kW * block, kH * block, kOutC}, kOutC);
      At<LayerBlockRearrange>(arena_.net(), layer)->block = block;
      At<LayerBlockRearrange>(arena_.net(), layer)->mode = mode;
      std::vector<float> want;
      for (uint32_t c = 0; c < kOutC; ++c)
        for (uint32_t y = 0; y < kH * block; ++y)
          for (uint32_t x = 0; x < kW * block; ++x) {
            const uint32_t offset = (y % block) * block + x % block;
            // Mode 1 keeps the block positions of one output channel together, mode 0 keeps the
            // output channels of one position together. With block 2, c = 1, y = 3 and x = 4 the
            // offset is 2, so mode 1 reads channel 4 + 2 = 6 and mode 0 channel 2 * 3 + 1 = 7,
            // both at row 1, column 2.
            const uint32_t ic = mode == 1 ? c * block * block + offset : offset * kOutC + c;
            want.push_back(values_[(ic * kH + y / block) * kW + x / block]);
          }
      const std::vector<float> space = Run(kOclDepth2SpaceDesc, layer);
      EXPECT_EQ(space, want);
      // The copy has to be made before the next call of Layer, which fills values_ with new random
      // numbers.
      const std::vector<float> depth = values_;
      arena_ = testing::TestArena();
      layer = Layer(sizeof(LayerBlockRearrange), {kW * block, kH * block, kOutC}, kOutC,
                    {kW, kH, in_c}, in_c);
      At<LayerBlockRearrange>(arena_.net(), layer)->block = block;
      At<LayerBlockRearrange>(arena_.net(), layer)->mode = mode;
      // Layer has uploaded its own random values; the result of the first direction replaces them,
      // so the second must return the original input.
      input_->Upload(space);
      EXPECT_EQ(Run(kOclSpace2DepthDesc, layer), depth);
    }
  }
}

// The batched forms: the deep side holds each batch item's four block positions as four batch
// items (position (y % 2) 2 + x % 2), each one position's sub-image. Space to depth of an
// output of batch 8 and 16 channels runs over 64 channels and batch 2.
TEST_P(ResampleOpTest, BatchedRearrangementsKeepTheBlockPositionsInTheBatch) {
  constexpr uint32_t kBlockWord = 36;
  {
    SCOPED_TRACE("depth to space");
    OpCaseHarness h(GetParam());
    h.Input({8, 3, 3, 5});
    h.Output({2, 3, 6, 10});
    h.Words({{kBlockWord, 2}});
    ASSERT_EQ(h.Run(kOclDepth2Space698Desc), kNnOk);
    h.Check(
        [](uint32_t, const At5& o, const std::vector<HostTensor>& in) {
          // For item 1, row 3, column 4 the batch index is 4 + 2 + 0 = 6, read at row 1, column 2.
          return in[0](4 * o.b + (o.y % 2) * 2 + o.x % 2, o.c, o.y / 2, o.x / 2);
        },
        true);
  }
  {
    SCOPED_TRACE("space to depth");
    OpCaseHarness h(GetParam());
    h.Input({2, 16, 6, 10});
    h.Output({8, 16, 3, 5});
    h.Words({{kBlockWord, 2}});
    // Start stops short of running, so the sizes in the kernel's slot can be read before run is
    // called by hand.
    ASSERT_EQ(h.Start(kOclSpace2Depth699Desc), kNnOk);
    const OclKernelHandle& slot = At<OclSingleKernelOpEnv>(h.net(), h.op())->slot;
    EXPECT_EQ(slot.c, 64u);
    EXPECT_EQ(slot.b, 2u);
    ASSERT_EQ(kOclSpace2Depth699Desc.run(h.net(), h.op(), h.layer()), kNnOk);
    h.Check(
        [](uint32_t, const At5& o, const std::vector<HostTensor>& in) {
          // The inverse of the mapping above: output item 6 is position 2 of input item 1, so it
          // reads the odd rows and the even columns.
          const uint32_t at = o.b % 4;
          return in[0](o.b / 4, o.c, 2 * o.y + at / 2, 2 * o.x + at % 2);
        },
        true);
  }
}

// Shapes whose planes the kernels would take from outside the memory.
TEST_P(ResampleOpTest, BatchedRearrangementsRefuseTensorsThatDoNotPair) {
  struct Refusal {
    const char* what;
    const OpEnvDesc* desc;
    uint32_t block;
    Dims5 in, out;
  };
  // Each row breaks one condition. Nine items do pair with a block of 3, so there the block size
  // alone is at fault. Two deep items cannot hold the four positions of one image, and eight
  // output items need two input items where one is given.
  const Refusal kRefusals[] = {
      {"block size 3", &kOclDepth2Space698Desc, 3, {9, 2, 2, 3}, {1, 2, 6, 9}},
      {"a deep side of too few items", &kOclDepth2Space698Desc, 2, {2, 2, 2, 3}, {1, 2, 4, 6}},
      {"other channels", &kOclDepth2Space698Desc, 2, {4, 8, 2, 3}, {1, 2, 4, 6}},
      {"an output of fewer than four items",
       &kOclSpace2Depth699Desc,
       2,
       {1, 2, 4, 6},
       {2, 2, 2, 3}},
      {"an input of too few items", &kOclSpace2Depth699Desc, 2, {1, 2, 4, 6}, {8, 2, 2, 3}},
  };
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.what);
    OpCaseHarness h(GetParam());
    h.Input(r.in);
    h.Output(r.out);
    h.Words({{36, r.block}});
    EXPECT_EQ(h.Run(*r.desc), kNnBadArgument);
  }
}

INSTANTIATE_TEST_SUITE_P(Storage, ResampleOpTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Half" : "Float"; });

}  // namespace
}  // namespace orvnn::gpu::test
