// The concatenation operator over a network's records: three operands along the channels and
// two along the height, and along the batch, against plain loops.
#include "orvnn/gpu/ops/concat_op.h"

#include <array>
#include <memory>

#include "net_records.h"
#include "orvnn/core/layer_records.h"

namespace orvnn::gpu::test {
namespace {

constexpr uint32_t kW = 6, kH = 5;

class ConcatOpTest : public GpuTest {};

TEST_F(ConcatOpTest, OperandsFollowEachOtherAlongTheAxis) {
  struct Case {
    uint32_t axis;
    std::vector<uint32_t> extents;  // batches, channels or heights of the operands
    uint32_t batches;               // of every operand, along the other axes
  };
  for (const Case& c : {Case{1, {3, 2, 1}, 1}, Case{2, {5, 3}, 1}, Case{0, {1, 2}, 1},
                        Case{1, {3, 2}, 2}, Case{2, {2, 3}, 2}}) {
    SCOPED_TRACE(::testing::Message() << "axis " << c.axis << ", batches " << c.batches);
    testing::TestArena arena;
    NetArena* net = arena.net();
    // Batch, channels and height of operand i (or of the output, for the total).
    auto shape = [&](uint32_t extent) {
      return std::array<uint32_t, 3>{c.axis == 0 ? extent : c.batches, c.axis == 1 ? extent : 2,
                                     c.axis == 2 ? extent : kH};
    };
    uint32_t total = 0;
    for (uint32_t e : c.extents) total += e;
    std::vector<std::unique_ptr<DeviceTensor>> data;
    std::vector<std::vector<float>> values;
    std::vector<uint32_t> inputs;
    for (uint32_t e : c.extents) {
      const auto [b, ch, h] = shape(e);
      data.push_back(std::make_unique<DeviceTensor>(Shape{kW, h, b * ch}, false));
      values.push_back(RandomValues(size_t(kW) * h * ch * b, 81 + e));
      data.back()->Upload(values.back());
      inputs.push_back(BindActivation(arena, {b, ch, h, kW}, *data.back()));
    }
    const auto [ob, oc, oh] = shape(total);
    DeviceTensor out({kW, oh, ob * oc}, false);
    const uint32_t layer = MakeLayer(arena, sizeof(LayerConcat), inputs,
                                     {BindActivation(arena, {ob, oc, oh, kW}, out)});
    At<LayerConcat>(net, layer)->axis = c.axis;
    const uint32_t op = NetArenaAlloc(net, sizeof(OclConcatOpEnv));
    std::memset(At<OclConcatOpEnv>(net, op), 0, sizeof(OclConcatOpEnv));
    ASSERT_EQ(kOclConcatDesc.init(net, op, layer, 0), kNnOk);
    ASSERT_EQ(kOclConcatDesc.prepare(net, op, layer), kNnOk);
    ASSERT_EQ(kOclConcatDesc.run(net, op, layer), kNnOk);
    // A plain loop over the output: which operand holds each element, and where.
    std::vector<float> want(size_t(kW) * oh * oc * ob);
    for (uint32_t b = 0; b < ob; ++b)
      for (uint32_t ch = 0; ch < oc; ++ch)
        for (uint32_t y = 0; y < oh; ++y)
          for (uint32_t x = 0; x < kW; ++x) {
            uint32_t at[3] = {b, ch, y}, i = 0;
            while (at[c.axis] >= c.extents[i]) at[c.axis] -= c.extents[i++];
            const auto [ib, ic, ih] = shape(c.extents[i]);
            (void)ib;
            want[((size_t(b) * oc + ch) * oh + y) * kW + x] =
                values[i][((size_t(at[0]) * ic + at[1]) * ih + at[2]) * kW + x];
          }
    ExpectClose(out.Download(), want, false);
    EXPECT_EQ(kOclConcatDesc.uninit(net, op, layer, 0), kNnOk);
  }
}

}  // namespace
}  // namespace orvnn::gpu::test
