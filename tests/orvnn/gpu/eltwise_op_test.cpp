// The element-wise operator over a network's records: chains, broadcast operands, and its limits.
#include <cfloat>

#include "net_records.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/gpu/ops/eltwise_op.h"
#include "orvnn/gpu/ops/op_frame.h"

namespace orvnn::gpu::test {
namespace {

constexpr uint32_t kW = 9, kH = 5, kC = 3;

class EltwiseOpTest : public GpuTest {
 protected:
  uint32_t Op(uint32_t activation, std::initializer_list<uint32_t> shapes) {
    NetArena* net = arena_.net();
    const uint32_t op = NetArenaAlloc(net, sizeof(OclEltwiseOpEnv));
    OclEltwiseOpEnv& r = *At<OclEltwiseOpEnv>(net, op);
    std::memset(&r, 0, sizeof r);
    uint32_t k = 0;
    for (uint32_t s : shapes) r.operand_shape[k++] = s;
    r.activation = activation;
    r.bound = FLT_MAX;
    for (uint32_t i = 0; i < 6; ++i) {
      NetTensor inter{};
      inter.dims[kDimB] = 1;
      inter.dims[kDimC] = kC;
      StoreTensor(r.intermediates[i], inter);
      r.blocks[i] = 0;
    }
    return op;
  }

  testing::TestArena arena_;
};

// A chained, rectified sum: a + b is negative where c makes the total positive, so rectifying
// the intermediate sum would change the result.
TEST_F(EltwiseOpTest, AChainIsRectifiedOnceAtItsEnd) {
  NetArena* net = arena_.net();
  DeviceTensor a({kW, kH, kC}, false), b({kW, kH, kC}, false), c({kW, kH, kC}, false);
  DeviceTensor out({kW, kH, kC}, false);
  const size_t n = size_t(kW) * kH * kC;
  const std::vector<float> va(n, -2.0f), vb = RandomValues(n, 31), vc = RandomValues(n, 32, 0, 4);
  a.Upload(va);
  b.Upload(vb);
  c.Upload(vc);
  const uint32_t layer = MakeLayer(
      arena_, sizeof(LayerEltwise),
      {BindActivation(arena_, {1, kC, kH, kW}, a), BindActivation(arena_, {1, kC, kH, kW}, b),
       BindActivation(arena_, {1, kC, kH, kW}, c)},
      {BindActivation(arena_, {1, kC, kH, kW}, out)});
  At<LayerEltwise>(net, layer)->operation = 1;
  PlanBlocks(arena_, {{AlignUp(kW, 4), AlignUp(kH, 4), AlignUp(kC, 4), 20}});
  ASSERT_EQ(GpuMemEnv_AllocPool(net, net->header.mem_env), kNnOk);
  const uint32_t op = Op(kActivationRectify, {0, 0});
  ASSERT_EQ(OclEltwiseInit(net, op, layer, 0), kNnOk);
  ASSERT_EQ(OclEltwisePrepare(net, op, layer), kNnOk);
  ASSERT_EQ(OclEltwiseRun(net, op, layer), kNnOk);
  std::vector<float> want(n);
  for (size_t i = 0; i < n; ++i) want[i] = std::max(va[i] + vb[i] + vc[i], 0.0f);
  ExpectClose(out.Download(), want, false);
  OclEltwiseUninit(net, op, layer, 0);
  GpuMemEnv_ReleasePool(net, net->header.mem_env);
}

TEST_F(EltwiseOpTest, APerChannelVectorGivenFirstIsExchanged) {
  NetArena* net = arena_.net();
  DeviceTensor v({1, 1, kC}, false, true), m({kW, kH, kC}, false), out({kW, kH, kC}, false);
  const std::vector<float> vv = RandomValues(kC, 33), vm = RandomValues(size_t(kW) * kH * kC, 34);
  v.Upload(vv);
  m.Upload(vm);
  const uint32_t vt = BindConstant(arena_, {1, kC, 1, 1}, v);
  const uint32_t layer =
      MakeLayer(arena_, sizeof(LayerEltwise), {vt, BindActivation(arena_, {1, kC, kH, kW}, m)},
                {BindActivation(arena_, {1, kC, kH, kW}, out)});
  At<NetTensor>(net, vt)->dims[kDimW] = 1;
  At<NetTensor>(net, vt)->dims[kDimH] = 1;
  At<LayerEltwise>(net, layer)->operation = 3;
  const uint32_t op = Op(kActivationNone, {1});
  ASSERT_EQ(OclEltwiseInit(net, op, layer, 0), kNnOk);
  ASSERT_EQ(OclEltwisePrepare(net, op, layer), kNnOk);
  ASSERT_EQ(OclEltwiseRun(net, op, layer), kNnOk);
  std::vector<float> want(vm.size());
  for (size_t i = 0; i < want.size(); ++i) want[i] = vm[i] * vv[i / (kW * kH)];
  ExpectClose(out.Download(), want, false);
  OclEltwiseUninit(net, op, layer, 0);
}

TEST_F(EltwiseOpTest, MoreThanEightOperandsAreRefused) {
  NetArena* net = arena_.net();
  std::vector<uint32_t> inputs;
  for (int i = 0; i < 9; ++i) inputs.push_back(arena_.Tensor({1, kC, kH, kW}));
  const uint32_t layer =
      MakeLayer(arena_, sizeof(LayerEltwise), inputs, {arena_.Tensor({1, kC, kH, kW})});
  const uint32_t op = Op(kActivationNone, {});
  EXPECT_EQ(OclEltwiseInit(net, op, layer, 0), kNnBadArgument);
  EXPECT_EQ(OclEltwisePrepare(net, op, layer), kNnBadArgument);
  EXPECT_EQ(OclEltwiseUninit(net, op, layer, 0), kNnOk);
}

}  // namespace
}  // namespace orvnn::gpu::test
