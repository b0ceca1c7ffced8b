// The concatenation operator over a network's records: three operands along the channels and
// two along the height, against plain loops.
#include "orvnn/gpu/ops/concat_op.h"
#include "net_records.h"
#include "orvnn/core/layer_records.h"

namespace orvnn::gpu::test {
namespace {

constexpr uint32_t kW = 6, kH = 5;

class ConcatOpTest : public GpuTest {
 protected:
  testing::TestArena arena_;
};

TEST_F(ConcatOpTest, OperandsFollowEachOtherAlongTheAxis) {
  NetArena* net = arena_.net();
  struct Case {
    uint32_t axis;
    std::vector<uint32_t> extents;  // channels or heights of the operands
  };
  for (const Case& c : {Case{1, {3, 2, 1}}, Case{2, {5, 3}}}) {
    SCOPED_TRACE(c.axis);
    const bool channels = c.axis == 1;
    uint32_t total = 0;
    for (uint32_t e : c.extents) total += e;
    std::vector<std::unique_ptr<DeviceTensor>> data;
    std::vector<std::vector<float>> values;
    std::vector<uint32_t> inputs;
    for (uint32_t e : c.extents) {
      const uint32_t ch = channels ? e : 2, h = channels ? kH : e;
      data.push_back(std::make_unique<DeviceTensor>(Shape{kW, h, ch}, false));
      values.push_back(RandomValues(size_t(kW) * h * ch, 81 + e));
      data.back()->Upload(values.back());
      inputs.push_back(BindActivation(arena_, {1, ch, h, kW}, *data.back()));
    }
    const uint32_t oc = channels ? total : 2, oh = channels ? kH : total;
    DeviceTensor out({kW, oh, oc}, false);
    const uint32_t layer = MakeLayer(arena_, sizeof(LayerConcat), inputs,
                                     {BindActivation(arena_, {1, oc, oh, kW}, out)});
    At<LayerConcat>(net, layer)->axis = c.axis;
    const uint32_t op = NetArenaAlloc(net, sizeof(OclConcatOpEnv));
    std::memset(At<OclConcatOpEnv>(net, op), 0, sizeof(OclConcatOpEnv));
    ASSERT_EQ(kOclConcatDesc.init(net, op, layer, 0), kNnOk);
    ASSERT_EQ(kOclConcatDesc.prepare(net, op, layer), kNnOk);
    ASSERT_EQ(kOclConcatDesc.run(net, op, layer), kNnOk);
    // Planar operands laid end to end: along the channels the planes follow each other; along
    // the height, each channel's rows do.
    std::vector<float> want;
    if (channels) {
      for (const auto& v : values) want.insert(want.end(), v.begin(), v.end());
    } else {
      for (uint32_t ch = 0; ch < 2; ++ch)
        for (size_t i = 0; i < values.size(); ++i) {
          const size_t plane = size_t(kW) * c.extents[i];
          want.insert(want.end(), values[i].begin() + ch * plane,
                      values[i].begin() + (ch + 1) * plane);
        }
    }
    ExpectClose(out.Download(), want, false);
    EXPECT_EQ(kOclConcatDesc.uninit(net, op, layer, 0), kNnOk);
  }
}

}  // namespace
}  // namespace orvnn::gpu::test
