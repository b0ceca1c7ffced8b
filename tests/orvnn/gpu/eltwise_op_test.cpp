// The element-wise operator over a network's records: chains, broadcast operands, and its limits.
#include <cfloat>

#include "net_records.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/gpu/ops/eltwise_op.h"
#include "orvnn/gpu/ops/op_frame.h"

namespace orvnn::gpu::test {
namespace {

// Runs the element-wise operator on the device and compares the downloaded result with the same
// arithmetic done on the host. A test builds input, output and layer records in an arena, passes
// them around as uint32_t handles that At turns into references, and fills the operator's own
// record by hand. Control then goes through Init, Prepare, Run and Uninit in that order, with
// Upload before Run and Download after it. The sizes are unequal and none is a multiple of 4, so
// swapped axes or a missed row or plane stride can show up as wrong values.
constexpr uint32_t kW = 9, kH = 5, kC = 3;

class EltwiseOpTest : public GpuTest {
 protected:
  // Builds the operator's record in the fixture's arena_, so it suits only layers made there. The
  // callers that run the operator pass one shape entry fewer than they have inputs: {0, 0} for
  // three, {1} for two. The list must fit operand_shape, and entries not given stay 0 from the
  // memset.
  uint32_t Op(uint32_t activation, std::initializer_list<uint32_t> shapes) {
    NetArena* net = arena_.net();
    const uint32_t op = NetArenaAlloc(net, sizeof(OclEltwiseOpEnv));
    OclEltwiseOpEnv& r = *At<OclEltwiseOpEnv>(net, op);
    std::memset(&r, 0, sizeof r);
    uint32_t k = 0;
    for (uint32_t s : shapes) r.operand_shape[k++] = s;
    r.activation = activation;
    // No finite float is greater than this, so as an upper limit it cuts off no finite result.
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
  // For example, with a = -2, b = 0.5 and c = 3 the total is 1.5, while rectifying a + b first
  // would give 0 + 3 = 3.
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
  // One block of 12 x 8 x 4, from 9, 5 and 3 rounded up to multiples of 4. Op gives all six
  // intermediates block 0, the only one planned here. The pool is allocated before Init and
  // released after Uninit.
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
  // A vector of the network (a pooled activation), as in a channel attention block.
  DeviceTensor v({1, 1, kC}, false), m({kW, kH, kC}, false), out({kW, kH, kC}, false);
  const std::vector<float> vv = RandomValues(kC, 33), vm = RandomValues(size_t(kW) * kH * kC, 34);
  v.Upload(vv);
  m.Upload(vm);
  const uint32_t vt = BindActivation(arena_, {1, kC, 1, 1}, v);
  const uint32_t layer =
      MakeLayer(arena_, sizeof(LayerEltwise), {vt, BindActivation(arena_, {1, kC, kH, kW}, m)},
                {BindActivation(arena_, {1, kC, kH, kW}, out)});
  // Set after binding and before Init, so the operator reads a width and height of exactly 1
  // whatever BindActivation stored.
  At<NetTensor>(net, vt)->dims[kDimW] = 1;
  At<NetTensor>(net, vt)->dims[kDimH] = 1;
  At<LayerEltwise>(net, layer)->operation = 3;
  const uint32_t op = Op(kActivationNone, {1});
  ASSERT_EQ(OclEltwiseInit(net, op, layer, 0), kNnOk);
  ASSERT_EQ(OclEltwisePrepare(net, op, layer), kNnOk);
  ASSERT_EQ(OclEltwiseRun(net, op, layer), kNnOk);
  std::vector<float> want(vm.size());
  // A plane holds 45 values, so i = 44 still takes channel 0 and i = 45 takes channel 1. A product
  // does not depend on operand order, so the exchange must leave this result unchanged.
  for (size_t i = 0; i < want.size(); ++i) want[i] = vm[i] * vv[i / (kW * kH)];
  ExpectClose(out.Download(), want, false);
  OclEltwiseUninit(net, op, layer, 0);
}

// Equal channels, depths 1 and 4, either first: channels and depth fold into one axis, the
// deeper operand goes first, and the shallow one is repeated over the depth.
TEST_F(EltwiseOpTest, EqualChannelsOfDifferentDepthsFoldWithTheDeeperFirst) {
  constexpr uint32_t kD = 4;
  for (const bool shallow_first : {true, false}) {
    SCOPED_TRACE(shallow_first ? "shallow first" : "deep first");
    // Each order gets a fresh arena. Op allocates in the fixture's arena_, which is why the record
    // is filled by hand below.
    testing::TestArena arena;
    NetArena* net = arena.net();
    DeviceTensor shallow({kW, kH, kC}, false), deep({kW, kH, kC * kD}, false);
    DeviceTensor out({kW, kH, kC * kD}, false);
    const size_t plane = size_t(kW) * kH;
    const std::vector<float> vs = RandomValues(plane * kC, 35),
                             vd = RandomValues(plane * kC * kD, 36);
    shallow.Upload(vs);
    deep.Upload(vd);
    const uint32_t ts = BindActivation(arena, {1, kC, kH, kW}, shallow);
    const uint32_t td = BindActivation(arena, {1, kC, kH, kW}, deep);
    const uint32_t to = BindActivation(arena, {1, kC, kH, kW}, out);
    // BindActivation is given four dimensions and no depth, so the depth of 4 is written
    // afterwards, on the deep input and the output only.
    At<NetTensor>(net, td)->dims[kDimD] = kD;
    At<NetTensor>(net, to)->dims[kDimD] = kD;
    const uint32_t layer =
        MakeLayer(arena, sizeof(LayerEltwise),
                  shallow_first ? std::vector{ts, td} : std::vector{td, ts}, {to});
    At<LayerEltwise>(net, layer)->operation = 1;
    const uint32_t op = NetArenaAlloc(net, sizeof(OclEltwiseOpEnv));
    OclEltwiseOpEnv& r = *At<OclEltwiseOpEnv>(net, op);
    std::memset(&r, 0, sizeof r);
    r.bound = FLT_MAX;
    ASSERT_EQ(OclEltwiseInit(net, op, layer, 0), kNnOk);
    ASSERT_EQ(OclEltwisePrepare(net, op, layer), kNnOk);
    ASSERT_EQ(OclEltwiseRun(net, op, layer), kNnOk);
    std::vector<float> want(vd.size());
    // Depth varies fastest within a channel: c = 2, d = 1 is plane 9 of the deep operand and of
    // the output, and adds plane 2 of the shallow one.
    for (uint32_t c = 0; c < kC; ++c)
      for (uint32_t d = 0; d < kD; ++d)
        for (size_t i = 0; i < plane; ++i)
          want[(c * kD + d) * plane + i] = vs[c * plane + i] + vd[(c * kD + d) * plane + i];
    ExpectClose(out.Download(), want, false);
    OclEltwiseUninit(net, op, layer, 0);
  }
}

TEST_F(EltwiseOpTest, MoreThanEightOperandsAreRefused) {
  NetArena* net = arena_.net();
  std::vector<uint32_t> inputs;
  // Nine is the smallest count over the limit. No DeviceTensor is created, as the refusal is
  // expected before anything runs.
  for (int i = 0; i < 9; ++i) inputs.push_back(arena_.Tensor({1, kC, kH, kW}));
  const uint32_t layer =
      MakeLayer(arena_, sizeof(LayerEltwise), inputs, {arena_.Tensor({1, kC, kH, kW})});
  const uint32_t op = Op(kActivationNone, {});
  EXPECT_EQ(OclEltwiseInit(net, op, layer, 0), kNnBadArgument);
  // Prepare must refuse by itself even though Init has already failed, and Uninit must still
  // succeed after both.
  EXPECT_EQ(OclEltwisePrepare(net, op, layer), kNnBadArgument);
  EXPECT_EQ(OclEltwiseUninit(net, op, layer, 0), kNnOk);
}

}  // namespace
}  // namespace orvnn::gpu::test
