// The convolution operator over a network's records: padding pass into its planned block, then
// the main kernel, against a plain loop.
#include <cfloat>
#include <cstring>

#include "net_records.h"
#include "orvnn/core/arena.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/gpu/gpu_mem_env.h"
#include "orvnn/gpu/ops/conv_op.h"
#include "orvnn/gpu/ops/op_frame.h"

namespace orvnn::gpu::test {
namespace {

constexpr uint32_t kW = 11, kH = 9, kCin = 3, kCout = 5;
constexpr float kPadValue = 0.25f;

class ConvOpTest : public GpuTest {
 protected:
  ConvOpTest() {
    NetArena* net = arena_.net();
    const uint32_t in = BindActivation(arena_, {1, kCin, kH, kW}, input_);
    const uint32_t out = BindActivation(arena_, {1, kCout, kH, kW}, output_);
    const uint32_t w = BindConstant(arena_, {kCout, kCin, 3, 3}, weights_);
    // One value per output channel, a plane each, as the weights keep a plane per output channel.
    const uint32_t b = BindConstant(arena_, {kCout, 1, 1, 1}, bias_);
    layer_ = MakeLayer(arena_, sizeof(LayerConvolution), {in}, {out}, {w, b});
    LayerConvolution& l = *At<LayerConvolution>(net, layer_);
    l.group = 1;
    l.num_output = kCout;
    l.kernel_h = l.kernel_w = 3;
    l.stride_h = l.stride_w = l.dilation_h = l.dilation_w = 1;
    l.pad = {1, 1, 1, 1};
    l.pad_value = kPadValue;
    l.pad_type = 0;
    PlanBlocks(arena_, {{AlignUp(kW + 2, 4), AlignUp(kH + 2, 4), AlignUp(kCin, 4), 20}});
    op_ = NetArenaAlloc(net, sizeof(OclConvOpEnv));
    OclConvOpEnv& r = *At<OclConvOpEnv>(net, op_);
    std::memset(&r, 0, sizeof r);
    r.block = 0;
    r.padding_flag = 1;
    r.activation = 1;
    r.bound = 6.0f;
    NetTensor padded{};
    padded.dims[kDimB] = 1;
    padded.dims[kDimC] = kCin;
    padded.dims[kDimD] = 1;
    StoreTensor(r.padded, padded);
  }

  testing::TestArena arena_;
  DeviceTensor input_{{kW, kH, kCin}, false};
  DeviceTensor output_{{kW, kH, kCout}, false};
  DeviceTensor weights_{{9, kCin, kCout}, false, true};
  DeviceTensor bias_{{1, 1, kCout}, false, true};
  uint32_t layer_ = 0, op_ = 0;
};

TEST_F(ConvOpTest, PadsWithTheLayersValueThenConvolvesAndRectifies) {
  NetArena* net = arena_.net();
  const std::vector<float> in = RandomValues(size_t(kW) * kH * kCin, 21, -2.0f, 2.0f);
  const std::vector<float> w = RandomValues(size_t(kCout) * kCin * 9, 22);
  const std::vector<float> b = RandomValues(kCout, 23);
  input_.Upload(in);
  weights_.Upload(w);
  bias_.Upload(b);
  ASSERT_EQ(GpuMemEnv_AllocPool(net, net->header.mem_env), kNnOk);
  ASSERT_EQ(OclConvInit(net, op_, layer_, 0), kNnOk);
  ASSERT_EQ(OclConvPrepare(net, op_, layer_), kNnOk);
  ASSERT_EQ(OclConvRun(net, op_, layer_), kNnOk);
  std::vector<float> want(size_t(kW) * kH * kCout);
  for (uint32_t o = 0; o < kCout; ++o)
    for (int y = 0; y < int(kH); ++y)
      for (int x = 0; x < int(kW); ++x) {
        double acc = b[o];
        for (uint32_t i = 0; i < kCin; ++i)
          for (int ky = 0; ky < 3; ++ky)
            for (int kx = 0; kx < 3; ++kx) {
              const int sy = y + ky - 1, sx = x + kx - 1;
              const bool inside = sy >= 0 && sx >= 0 && sy < int(kH) && sx < int(kW);
              const double v = inside ? in[(i * kH + sy) * kW + sx] : kPadValue;
              acc += v * w[(o * kCin + i) * 9 + ky * 3 + kx];
            }
        want[(o * kH + y) * kW + x] = float(std::min(std::max(acc, 0.0), 6.0));
      }
  ExpectClose(output_.Download(), want, false);
  EXPECT_EQ(OclConvUninit(net, op_, layer_, 0), kNnOk);
  EXPECT_EQ(At<OclConvOpEnv>(net, op_)->main.kernel(), nullptr);
  GpuMemEnv_ReleasePool(net, net->header.mem_env);
}

TEST_F(ConvOpTest, AShapeOutsideTheLibraryFailsInitWithThree) {
  NetArena* net = arena_.net();
  struct Case {
    uint32_t kernel, pad_type;
  };
  for (const Case& c : {Case{6, 0}, Case{3, 2}}) {  // a 6 x 6 kernel; symmetric padding
    LayerConvolution& l = *At<LayerConvolution>(net, layer_);
    l.kernel_h = l.kernel_w = c.kernel;
    l.pad_type = c.pad_type;
    EXPECT_EQ(kOclConvDesc.init(net, op_, layer_, 0), kNnNoBackend) << c.kernel << c.pad_type;
    // What the failed Init made is taken back: the padding kernel of the 6 x 6 layer too.
    EXPECT_EQ(At<OclConvOpEnv>(net, op_)->padding.kernel(), nullptr);
    EXPECT_EQ(At<OclConvOpEnv>(net, op_)->main.kernel(), nullptr);
  }
}

}  // namespace
}  // namespace orvnn::gpu::test
