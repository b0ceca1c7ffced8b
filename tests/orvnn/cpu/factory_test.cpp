// The CPU factory's class choice and alignment factors.
#include <gtest/gtest.h>

#include "../core/test_arena.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/cpu_backend.h"
#include "orvnn/cpu/op_env.h"

namespace orvnn {
namespace {

using testing::TestArena;

// Builds small networks in a test arena, asks the CPU backend which operator class it picks for a
// layer, and checks the alignment factors found on the tensors. CpuOpEnvClass returns a class
// number, with 0 for no class, while CpuOpEnvFactory creates the layer's operator environment and
// returns a status. The convolution cases each get a fresh arena. The second test keeps one arena
// throughout, so the 8-bit tensor made for the transpose is used again by the output layer.
TEST(FactoryTest, ConvolutionClassByGeometry) {
  struct Case {
    uint32_t data_type, kernel, stride_h, stride_w, group, dilation, act;
    uint32_t cls;
  };
  // Neighbouring rows show where the choice flips. A 3 x 3 float kernel gets the cached class at
  // stride 2 x 2 but not at 2 x 1, and a 1 x 1 kernel gets it at stride 1 but not at 2 x 2.
  const Case cases[] = {
      {dtype::kFloat32, 3, 2, 2, 1, 1, 0, cpu_class::kConvCachedOpt},
      {dtype::kFloat32, 3, 2, 1, 1, 1, 0, cpu_class::kConv},
      {dtype::kFloat32, 1, 1, 1, 1, 1, 3, cpu_class::kConvCachedOpt},
      {dtype::kFloat32, 1, 2, 2, 1, 1, 0, cpu_class::kConv},
      {dtype::kFloat32, 3, 1, 1, 8, 1, 0, cpu_class::kConvCachedOpt},  // depthwise
      {dtype::kFloat32, 3, 1, 1, 4, 1, 0, cpu_class::kConv},           // grouped
      {dtype::kFloat32, 3, 1, 1, 1, 2, 0, cpu_class::kConv},
      {dtype::kFloat32, 3, 1, 1, 1, 1, 4, cpu_class::kConv},
      {dtype::kUint8, 3, 1, 1, 1, 1, 0, cpu_class::kConvCachedOpt},
      {dtype::kUint16, 3, 1, 1, 1, 1, 0, cpu_class::kConv},
      {dtype::kInt32, 3, 1, 1, 1, 1, 0, cpu_class::kConv},
  };
  for (const Case& c : cases) {
    TestArena a;
    const uint32_t in = a.Tensor({1, 8, 16, 16, 1});
    At<NetTensor>(a.net(), in)->data_type = c.data_type;
    const uint32_t conv = a.Layer(layer_id::kConvolution, {in});
    a.Out(conv).data_type = c.data_type;
    // Eight output channels match the eight input channels, so group 8 means one channel per
    // group, while group 4 leaves two in each.
    a.Out(conv).dims[kDimC] = 8;
    auto& p = a.Params<LayerConvolution>(conv);
    p.i32KernelH = p.i32KernelW = c.kernel;
    p.i32StrideH = c.stride_h, p.i32StrideW = c.stride_w;
    p.i32Group = c.group;
    p.i32DilationH = p.i32DilationW = c.dilation;
    p.i32ActType = c.act;
    EXPECT_EQ(CpuOpEnvClass(a.net(), conv), c.cls)
        << c.data_type << " k" << c.kernel << " s" << c.stride_h << c.stride_w << " g" << c.group;
  }
}

TEST(FactoryTest, FactorsAndMissingClasses) {
  CpuBackendInstall();
  TestArena a;
  // The last argument asks for two outputs, so the loop below can show that the factors reach both
  // and not just the first.
  const uint32_t relu = a.Layer(layer_id::kReLU, {a.Tensor({1, 2, 3, 3, 1})}, 2);
  EXPECT_EQ(CpuOpEnvFactory(nullptr, a.net(), relu), kNnOk);
  for (uint32_t i = 0; i < 2; ++i)
    EXPECT_EQ(std::vector<uint32_t>(a.Out(relu, i).factors, a.Out(relu, i).factors + 5),
              (std::vector<uint32_t>{1, 4, 1, 1, 1}));
  EXPECT_NE(LayerAt(a.net(), relu)->op_env, 0u);
  EXPECT_EQ(CpuOpEnvFactory(nullptr, a.net(), relu), kNnBadArgument) << "already has one";
  EXPECT_EQ(CpuOpEnvFactory(nullptr, a.net(), 0), kNnBadArgument);

  const uint32_t u8 = a.Tensor({1, 2, 3, 3, 1});
  At<NetTensor>(a.net(), u8)->data_type = dtype::kUint8;
  const uint32_t transpose = a.Layer(layer_id::kTranspose, {u8});
  a.Out(transpose).data_type = dtype::kUint8;
  EXPECT_EQ(CpuOpEnvClass(a.net(), transpose), 0u) << "no 8-bit transpose";
  // Class 0 comes back from the factory as kNnNoMemory, not as kNnBadArgument, which is kept for a
  // bad layer or one already set up.
  EXPECT_EQ(CpuOpEnvFactory(nullptr, a.net(), transpose), kNnNoMemory);
  EXPECT_EQ(a.Out(transpose).factors[kFactorRow], 8u) << "keeps its branch's factors";

  const uint32_t fix = a.Layer(layer_id::kFixPoint, {a.Tensor({1, 2, 3, 3, 1})});
  EXPECT_EQ(CpuOpEnvClass(a.net(), fix), cpu_class::kFixPoint);
  EXPECT_EQ(a.Out(fix).factors[kFactorPlane], 1u) << "factors kept";

  // This layer has no output of its own, so the row factor is checked on its input.
  const uint32_t out = a.Layer(layer_id::kOutput, {u8}, 0);
  EXPECT_EQ(CpuOpEnvClass(a.net(), out), cpu_class::kOutput);
  EXPECT_EQ(At<NetTensor>(a.net(), u8)->factors[kFactorRow], 8u) << "an 8-bit input's rows";

  const uint32_t d5 = a.Tensor({1, 2, 3, 3, 4}, layout::kNcdhw);
  const uint32_t reshape = a.Layer(layer_id::kReshape, {d5});
  a.Out(reshape).layout = layout::kNcdhw;
  // Only the class query runs for this layer, so the row factor checked next is in place without a
  // factory call.
  EXPECT_EQ(CpuOpEnvClass(a.net(), reshape), cpu_class::kReshape3D);
  EXPECT_EQ(a.Out(reshape).factors[kFactorRow5d], 4u);
}

}  // namespace
}  // namespace orvnn
