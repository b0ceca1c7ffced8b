// The cached convolution through the engine: every kernel of the operator on awkward sizes
// against a plain double-precision loop, the network's cache and workspace, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "conv_reference.h"
#include "cpu_net.h"
#include "orvnn/core/arena.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/core/tables.h"
#include "orvnn/cpu/conv/cached_conv.h"
#include "orvnn/cpu/conv/conv_op.h"
#include "orvnn/cpu/conv/reference_conv.h"
#include "orvnn/cpu/op_env.h"
#include "run_checks.h"

namespace orvnn {
namespace {

using testing::ConvCase;
using testing::CpuNet;

struct ConvData {
  std::vector<float> in, w, bias, slopes;
};

ConvData MakeData(const ConvCase& c, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const int group_in = c.GroupIn();
  ConvData d;
  d.in.resize(size_t(c.cin) * c.h * c.w);
  d.w.resize(size_t(c.cout) * group_in * c.KH() * c.KW());
  d.bias.resize(c.cout);
  d.slopes.resize(c.cout);
  for (auto* v : {&d.in, &d.w, &d.bias, &d.slopes})
    for (float& x : *v) x = u(rng);
  return d;
}

writer::Graph ConvGraph(const ConvCase& c, const ConvData& d, uint32_t batch = 1) {
  writer::Graph g;
  const auto x =
      g.AddInput({.b = batch, .c = uint32_t(c.cin), .h = uint32_t(c.h), .w = uint32_t(c.w)});
  const uint32_t conv = g.AddLayer(layer_id::kConvolution, {x});
  auto& p = g.Params<LayerConvolution>(conv);
  p.i32Group = c.Groups();
  p.i32DilationH = p.i32DilationW = c.dilation;
  p.i32NumOutput = c.cout;
  p.i32KernelH = c.KH();
  p.i32KernelW = c.KW();
  p.i32StrideH = p.i32StrideW = c.stride;
  SetPads(p, {uint32_t(c.pad_top), uint32_t(c.pad_left), uint32_t(c.pad_bottom),
              uint32_t(c.pad_right)});
  p.i32BiasTerm = c.bias ? 1 : 0;
  p.i32ActType = c.act;
  g.Own(conv, {.shape = {.b = uint32_t(c.cout),
                         .c = uint32_t(c.GroupIn()),
                         .h = uint32_t(c.KH()),
                         .w = uint32_t(c.KW())},
               .values = d.w});
  if (c.bias) g.Own(conv, {.shape = {.w = uint32_t(c.cout)}, .values = d.bias});
  if (c.act == 3) g.Own(conv, {.shape = {.w = uint32_t(c.cout)}, .values = d.slopes});
  g.MarkOutput(g.Output(conv));
  return g;
}

uint32_t ConvLayer(OrvNN_Handle net) { return ArenaListData(net, net->header.middle_layers)[0]; }

NetTensor& Cache(OrvNN_Handle net) { return *TensorAt(net, net->header.word_196); }

uint32_t ConvClass(OrvNN_Handle net) {
  return RawIdOfTypeWord(At<OpEnvHead>(net, LayerAt(net, ConvLayer(net))->op_env)->type_word);
}

// The layer runs on the operator its geometry (and border) calls for, with a cache only for
// the cached one.
void ExpectOperator(OrvNN_Handle net, bool cached) {
  EXPECT_EQ(ConvClass(net), cached ? cpu_class::kConvCachedOpt : cpu_class::kConv);
  EXPECT_EQ(net->header.word_196 != 0, cached);
}

struct RunResult {
  Status status;
  std::vector<float> out;
  int allocations;
  // The input the network stays bound to, for a test that runs the operator again on its own.
  std::vector<float> in;
};

// One forward pass over work memory filled with `fill` bytes.
RunResult Forward(CpuNet& n, const ConvCase& c, const ConvData& d, uint8_t fill) {
  std::fill(n.work().begin(), n.work().end(), fill);
  const uint32_t dims[5] = {1, uint32_t(c.cin), uint32_t(c.h), uint32_t(c.w), 1};
  const int oh = c.OutH(), ow = c.OutW();
  RunResult r{kNnOk, std::vector<float>(size_t(c.cout) * oh * ow, -7.0f), 0, d.in};
  n.SetInput(dtype::kFloat32, layout::kNchw, dims, r.in.data());
  n.SetOutput(dtype::kFloat32, layout::kNchw, r.out.data());
  testing::AllocationCount::Start();
  r.status = OrvNN_Forward(n.net(), nullptr);
  r.allocations = testing::AllocationCount::Stop();
  return r;
}

// The engine's outputs lie within the reference's bounds; with cache, workspace and every
// tensor of the work memory filled with NaN they are the same and the run allocates nothing;
// one byte less of cache leaves the cached operator no kernel.
void ExpectRuns(CpuNet& n, const ConvCase& c, const ConvData& d, const testing::PlainResult& ref) {
  const RunResult zero = Forward(n, c, d, 0x00);
  ASSERT_EQ(zero.status, kNnOk);
  ASSERT_EQ(zero.out.size(), ref.value.size());
  for (size_t i = 0; i < ref.value.size(); ++i)
    ASSERT_NEAR(zero.out[i], ref.value[i], ref.bound[i]) << "output " << i;

  const RunResult nan = Forward(n, c, d, 0xFF);
  ASSERT_EQ(nan.status, kNnOk);
  EXPECT_EQ(std::memcmp(nan.out.data(), zero.out.data(), zero.out.size() * sizeof(float)), 0);
  EXPECT_EQ(nan.allocations, 0) << "a run allocates nothing";

  if (!c.Cached()) return;
  Cache(n.net()).dims[kDimW] -= 1;
  EXPECT_EQ(Forward(n, c, d, 0x00).status, kNnNotSupported) << "one byte less of cache";
}

// Kernel by kernel, sizes that leave every kind of tile, channel remainder and border.
const ConvCase kCases[] = {
    // cin cout  h   w   k  s  pads t l b r   dw     bias   act
    {3, 8, 9, 31, 3, 1, 1, 1, 1, 1, false, true, 0},
    {5, 5, 7, 23, 3, 1, 1, 1, 1, 1, false, true, 1},
    {2, 6, 6, 45, 3, 1, 0, 0, 0, 0, false, false, 3},
    {4, 7, 5, 13, 3, 1, 2, 0, 1, 2, false, true, 2},
    {1, 1, 3, 3, 3, 1, 0, 0, 0, 0, false, true, 0},
    {3, 2, 23, 5, 3, 1, 1, 1, 1, 1, false, true, 3},
    {3, 6, 9, 55, 3, 2, 1, 1, 1, 1, false, true, 1},
    {4, 3, 7, 8, 3, 2, 0, 1, 0, 1, false, true, 0},
    {1, 5, 5, 3, 3, 2, 0, 0, 0, 0, false, false, 2},
    {2, 9, 11, 17, 3, 2, 1, 0, 2, 1, false, true, 3},
    {3, 6, 5, 7, 1, 1, 0, 0, 0, 0, false, true, 0},
    {1, 3, 4, 9, 1, 1, 0, 0, 0, 0, false, true, 1},
    {8, 5, 6, 6, 1, 1, 1, 1, 1, 1, false, false, 3},
    {5, 13, 3, 37, 1, 1, 0, 0, 0, 0, false, true, 2},
    {4, 4, 9, 19, 3, 1, 1, 1, 1, 1, true, true, 0},
    {3, 3, 5, 6, 3, 1, 0, 2, 2, 0, true, true, 1},
    {2, 2, 7, 5, 3, 1, 3, 3, 3, 3, true, false, 3},
    {5, 5, 10, 21, 3, 2, 1, 1, 1, 1, true, true, 2},
    {2, 2, 3, 4, 3, 2, 0, 0, 0, 0, true, true, 3},
    {3, 3, 9, 17, 3, 2, 2, 1, 0, 2, true, true, 1},
    {2, 2, 1, 6, 3, 1, 0, 1, 2, 1, true, true, 0},
    // Geometries of the general operator.
    {3, 4, 11, 12, 5, 1, 2, 2, 2, 2, false, true, 1},
    {2, 3, 9, 10, 3, 1, 2, 2, 2, 2, false, true, 3, 2},
    {4, 6, 7, 9, 3, 1, 1, 1, 1, 1, false, true, 2, 1, 2},
    {3, 5, 8, 9, 1, 2, 0, 0, 0, 0, false, false, 0},
    {4, 4, 9, 9, 3, 1, 1, 1, 1, 1, true, true, 0, 2},
    {2, 2, 8, 11, 5, 2, 0, 1, 2, 0, true, false, 3},
    // Depthwise shapes with their own kernels: widths below, at and past a vector with
    // remainders, odd and single output rows, dilations 2 and 4, stride-2 rows whose last
    // vector would leave the plane.
    {3, 3, 6, 7, 2, 1, 0, 0, 0, 0, true, true, 0},
    {2, 2, 5, 3, 2, 1, 1, 0, 0, 1, true, false, 1},
    {3, 3, 9, 14, 3, 1, 2, 2, 2, 2, true, true, 3, 2},
    {2, 2, 7, 5, 3, 1, 0, 1, 0, 0, true, true, 0, 2},
    {2, 2, 13, 21, 3, 1, 4, 4, 4, 4, true, true, 2, 4},
    {3, 3, 7, 13, 5, 1, 2, 2, 2, 2, true, true, 1},
    {2, 2, 5, 8, 5, 1, 0, 0, 0, 0, true, false, 0},
    {3, 3, 11, 21, 5, 2, 2, 2, 2, 2, true, true, 3},
    {2, 2, 6, 16, 5, 2, 0, 0, 1, 1, true, true, 0},
    {2, 2, 9, 15, 7, 1, 3, 3, 3, 3, true, true, 1},
    {3, 3, 7, 9, 7, 1, 0, 1, 0, 0, true, false, 0},
    {2, 2, 13, 23, 7, 2, 3, 3, 3, 3, true, true, 2},
    {3, 3, 7, 22, 7, 2, 0, 0, 0, 1, true, true, 3},
    {3, 3, 9, 14, 7, 1, 3, 2, 3, 3, true, true, 1, 1, 1, 6},
    {2, 2, 7, 9, 7, 1, 0, 0, 0, 0, true, false, 0, 1, 1, 6},
    // Ordinary shapes with their own kernels: output channels that leave a part block, input
    // channels that leave a part pass, columns of whole vector steps, of steps whose loads
    // would leave the row and after the steps, odd rows of the paired kernels, strips, and the
    // 3x3 and 1x1 shapes of grouped layers (whole layers take the cached operator).
    {12, 14, 5, 7, 1, 1, 1, 0, 1, 2, false, true, 1, 1, 2},
    {2, 6, 2, 3, 1, 1, 0, 0, 0, 0, false, true, 0, 1, 2},
    {6, 10, 9, 11, 1, 2, 0, 0, 0, 0, false, true, 2},
    {3, 5, 6, 13, 1, 1, 0, 1, 0, 1, false, true, 0, 1, 1, 3},
    {2, 3, 4, 11, 1, 1, 0, 2, 0, 2, false, false, 3, 1, 1, 5},
    {3, 3, 5, 21, 1, 1, 0, 3, 0, 3, false, true, 1, 1, 1, 7},
    {2, 2, 3, 12, 1, 1, 0, 0, 0, 0, false, true, 0, 1, 1, 7},
    {5, 3, 7, 10, 2, 1, 0, 0, 1, 1, false, true, 2},
    {3, 4, 9, 13, 2, 2, 0, 0, 1, 1, false, true, 0},
    {3, 5, 8, 9, 3, 1, 1, 0, 1, 0, false, true, 1, 1, 1, 1},
    {6, 10, 7, 15, 3, 1, 1, 1, 1, 1, false, true, 3, 1, 2},
    {2, 3, 13, 14, 3, 1, 4, 4, 4, 4, false, true, 0, 4},
    {2, 2, 17, 20, 3, 1, 8, 8, 8, 8, false, true, 1, 8},
    {2, 2, 34, 37, 3, 1, 16, 16, 16, 16, false, false, 0, 16},
    {4, 6, 11, 17, 3, 2, 1, 1, 1, 1, false, true, 2, 1, 2},
    {3, 5, 11, 14, 4, 2, 1, 1, 1, 1, false, true, 1},
    {2, 3, 12, 21, 4, 4, 0, 0, 0, 3, false, true, 0},
    {3, 2, 9, 6, 5, 1, 2, 0, 2, 0, false, true, 0, 1, 1, 1},
    {2, 2, 5, 9, 5, 1, 0, 0, 0, 0, false, true, 0},
    {3, 3, 12, 15, 5, 2, 2, 2, 2, 2, false, true, 3},
    {2, 3, 13, 20, 5, 3, 1, 1, 1, 1, false, true, 1},
    {3, 3, 10, 5, 7, 1, 3, 0, 3, 0, false, true, 2, 1, 1, 1},
    {2, 3, 9, 14, 7, 1, 3, 3, 3, 3, false, true, 0},
    {2, 2, 15, 20, 7, 2, 3, 3, 3, 3, false, true, 1},
    {2, 2, 16, 23, 7, 3, 0, 0, 0, 0, false, false, 0},
    {2, 2, 13, 17, 9, 1, 4, 4, 4, 4, false, true, 3},
    {2, 2, 11, 12, 9, 1, 0, 0, 0, 0, false, true, 0},
    // Rows wide enough for the ordinary kernels' eight-lane steps: whole tiles, single
    // vectors, four-lane and one-lane steps where the wider loads would leave the row, then the
    // remainder; output channels that leave part tiles.
    {3, 7, 12, 45, 5, 2, 2, 2, 2, 2, false, true, 1},
    {2, 11, 9, 64, 5, 3, 1, 1, 1, 1, false, true, 0},
    {2, 13, 10, 70, 7, 3, 0, 0, 0, 0, false, true, 2},
    {2, 9, 9, 40, 7, 2, 3, 3, 3, 3, false, false, 3},
    {2, 3, 7, 40, 5, 1, 2, 2, 2, 2, false, true, 1},
    {3, 5, 7, 41, 4, 2, 1, 1, 1, 1, false, true, 0},
    {3, 4, 6, 44, 2, 2, 0, 0, 0, 0, false, true, 2},
    {5, 9, 6, 50, 1, 2, 0, 0, 0, 0, false, true, 0},
    {6, 14, 7, 60, 3, 1, 1, 1, 1, 1, false, true, 0, 1, 2},
    {6, 18, 7, 61, 3, 2, 1, 1, 1, 1, false, true, 1, 1, 2},
    {8, 10, 5, 70, 1, 1, 0, 0, 0, 0, false, true, 3, 1, 2},
    // Kernels that cover the whole unpadded input: the full path, ordinary and depthwise, also
    // with two output channels per input channel.
    {3, 4, 9, 9, 9, 2, 0, 0, 0, 0, false, true, 1},
    {5, 2, 8, 11, 8, 1, 0, 0, 0, 0, false, false, 0, 1, 1, 11},
    {3, 6, 8, 10, 8, 1, 0, 0, 0, 0, true, true, 0, 1, 1, 10},
    // A stride of 0 leaves one output position, whose window starts at the padded corner; a
    // dilation of 0 puts every tap of an axis on one input value.
    {3, 4, 7, 9, 3, 0, 1, 1, 1, 1, false, true, 0},
    {2, 2, 5, 6, 3, 0, 0, 0, 0, 0, true, false, 1},
    {2, 3, 6, 8, 3, 1, 1, 0, 1, 2, false, true, 1, 0},
};

class ConvCaseTest : public ::testing::TestWithParam<ConvCase> {};

TEST_P(ConvCaseTest, EngineAgreesWithPlainLoop) {
  const ConvCase c = GetParam();
  const ConvData d = MakeData(c, 7);
  CpuNet n(ConvGraph(c, d), {});
  ASSERT_NE(n.net(), nullptr);
  ExpectOperator(n.net(), c.Cached());
  ExpectRuns(n, c, d, testing::PlainConvolution(c, d.in, d.w, d.bias, d.slopes));
}

INSTANTIATE_TEST_SUITE_P(Kernels, ConvCaseTest, ::testing::ValuesIn(kCases));

// Every item of a batch is its own convolution: three items of different inputs through the
// cached operator, a general kernel, a depthwise kernel and the reference routine, each item
// against the plain loop over its own input.
TEST(ConvBatchTest, EveryItemIsItsOwnConvolution) {
  const ConvCase cases[] = {
      // cin cout  h   w   k  s  pads t l b r   dw     bias   act
      {3, 8, 9, 31, 3, 1, 1, 1, 1, 1, false, true, 0},
      {3, 4, 11, 12, 5, 1, 2, 2, 2, 2, false, true, 1},
      {3, 3, 7, 13, 5, 1, 2, 2, 2, 2, true, true, 1},
      {2, 3, 13, 20, 5, 3, 1, 1, 1, 1, false, true, 3},
      {3, 4, 7, 9, 3, 0, 1, 1, 1, 1, false, true, 0},
  };
  constexpr uint32_t kBatch = 3;
  for (const ConvCase& c : cases) {
    ConvData d = MakeData(c, 21);
    const size_t item_in = d.in.size();
    std::vector<float> items = d.in;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (uint32_t b = 1; b < kBatch; ++b)
      for (size_t i = 0; i < item_in; ++i) items.push_back(u(rng));
    CpuNet n(ConvGraph(c, d, kBatch), {});
    ASSERT_NE(n.net(), nullptr);
    const int oh = c.OutH(), ow = c.OutW();
    const size_t item_out = size_t(c.cout) * oh * ow;
    std::vector<float> out(item_out * kBatch, -7.0f);
    const uint32_t dims[5] = {kBatch, uint32_t(c.cin), uint32_t(c.h), uint32_t(c.w), 1};
    n.SetInput(dtype::kFloat32, layout::kNchw, dims, items.data());
    n.SetOutput(dtype::kFloat32, layout::kNchw, out.data());
    ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
    for (uint32_t b = 0; b < kBatch; ++b) {
      d.in.assign(items.begin() + b * item_in, items.begin() + (b + 1) * item_in);
      const testing::PlainResult ref = testing::PlainConvolution(c, d.in, d.w, d.bias, d.slopes);
      for (size_t i = 0; i < item_out; ++i)
        ASSERT_NEAR(out[b * item_out + i], ref.value[i], ref.bound[i])
            << "kernel " << c.KH() << " item " << b << " output " << i;
    }
  }
}

constexpr writer::WriteOptions kWinograd = {.cpu_3x3_layout = 38};

// 3x3 stride-1 layers on Winograd tiles: odd sizes, blocks of 16, 8 and 4 and single tiles,
// channel counts that leave filler lanes.
class WinogradCaseTest : public ::testing::TestWithParam<ConvCase> {};

TEST_P(WinogradCaseTest, EngineAgreesWithPlainLoop) {
  const ConvCase c = GetParam();
  const ConvData d = MakeData(c, 9);
  CpuNet n(ConvGraph(c, d), kWinograd);
  ASSERT_NE(n.net(), nullptr);
  ASSERT_EQ(ConvClass(n.net()), cpu_class::kConvCachedOpt);
  ASSERT_EQ(TensorAt(n.net(), LayerOwnedTensor(n.net(), ConvLayer(n.net()), 0))->layout, 38u);
  ExpectRuns(n, c, d, testing::WinogradConvolution(c, d.in, d.w, d.bias, d.slopes));
}

const ConvCase kWinogradCases[] = {
    // cin cout  h   w   k  s  pads t l b r   dw     bias   act
    {3, 8, 9, 31, 3, 1, 1, 1, 1, 1, false, true, 0},     // odd plane, five blocks of 16
    {5, 5, 7, 7, 3, 1, 1, 1, 1, 1, false, true, 1},      // one block of 16, odd plane
    {2, 6, 6, 10, 3, 1, 1, 1, 1, 1, false, false, 3},    // 15 tiles: 8, 4 and 3 single
    {1, 3, 4, 8, 3, 1, 0, 0, 0, 0, false, true, 3},      // 3 single tiles, input in place
    {4, 7, 3, 75, 3, 1, 0, 0, 1, 0, false, true, 2},     // 37 tiles: 16, 16, 4 and 1
    {4, 4, 5, 13, 3, 1, 2, 0, 1, 2, false, true, 2},     // pads of 0 to 2
    {16, 10, 10, 12, 3, 1, 1, 1, 1, 1, false, true, 3},  // wider sums
    {6, 2, 1, 6, 3, 1, 1, 1, 1, 1, false, true, 0},      // one input row
};

INSTANTIATE_TEST_SUITE_P(Kernels, WinogradCaseTest, ::testing::ValuesIn(kWinogradCases));

// Models of older formats plan no scratch for the general operator's float path: a kernel's
// padded input comes from the heap below format 45, the reference routine's scratch below 283;
// the result is the same.
TEST(ConvFormatTest, OlderFormatsTakeHeapScratch) {
  struct Format {
    int kernel, stride;  // 5x5 stride 1 has a kernel, stride 4 none
    uint32_t format;
    bool heap;
  };
  for (const Format f : {Format{5, 1, 44, true}, Format{5, 1, 45, false}, Format{5, 4, 282, true},
                         Format{5, 4, 283, false}}) {
    const ConvCase c = {3, 4, 11, 12, f.kernel, f.stride, 2, 2, 2, 2, false, true, 1};
    const ConvData d = MakeData(c, 5);
    const testing::PlainResult ref = testing::PlainConvolution(c, d.in, d.w, d.bias, d.slopes);
    CpuNet n(ConvGraph(c, d), {.format_number = f.format});
    ASSERT_NE(n.net(), nullptr);
    ASSERT_EQ(ConvClass(n.net()), cpu_class::kConv);
    const RunResult r = Forward(n, c, d, 0xFF);
    ASSERT_EQ(r.status, kNnOk) << "format " << f.format;
    for (size_t i = 0; i < ref.value.size(); ++i)
      ASSERT_NEAR(r.out[i], ref.value[i], ref.bound[i]) << "format " << f.format << " output " << i;
    if (testing::AllocationCount::Counted()) {
      EXPECT_EQ(r.allocations > 0, f.heap) << "stride " << f.stride << " format " << f.format;
    }
  }
}

// 8-bit layers: the input zero point is folded into the bias by the writer; the engine's bytes
// equal a 64-bit integer loop over (input - zi) * (weight - zw), requantised.
struct QuantCase {
  ConvCase conv;
  int zi, zw, zo;
  int32_t mul;
  int shift;
  bool winograd = false;  // 3x3 stride-1 weights in the Winograd layout
  int pad_type = 0;       // 1 mirror, 2 mirror with the edge, 3 nearest edge
  int pad_byte = -1;      // the layer's padding value, written over the record; -1 the zero point
};

struct QuantData {
  std::vector<uint8_t> in, w;
  std::vector<int32_t> bias;
};

QuantData MakeQuantData(const ConvCase& c, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255), bias(-20000, 20000);
  QuantData d;
  d.in.resize(size_t(c.cin) * c.h * c.w);
  d.w.resize(size_t(c.cout) * c.GroupIn() * c.KH() * c.KW());
  for (auto* v : {&d.in, &d.w})
    for (uint8_t& x : *v) x = static_cast<uint8_t>(byte(rng));
  for (int o = 0; o < c.cout; ++o) d.bias.push_back(bias(rng));
  return d;
}

std::vector<uint8_t> Bytes(const std::vector<int32_t>& v) {
  std::vector<uint8_t> b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

writer::Graph QuantGraph(const QuantCase& q, const QuantData& d, uint32_t batch = 1) {
  const ConvCase& c = q.conv;
  writer::Graph g;
  const auto x = g.AddInput(
      {.b = batch, .c = uint32_t(c.cin), .h = uint32_t(c.h), .w = uint32_t(c.w)}, dtype::kUint8);
  g.SetTensorType(x, dtype::kUint8, 0.02f, q.zi);
  const uint32_t conv = g.AddLayer(layer_id::kConvolution, {x});
  auto& p = g.Params<LayerConvolution>(conv);
  p.i32Group = c.Groups();
  p.i32DilationH = p.i32DilationW = c.dilation;
  p.i32NumOutput = c.cout;
  p.i32KernelH = c.KH();
  p.i32KernelW = c.KW();
  p.i32StrideH = p.i32StrideW = c.stride;
  SetPads(p, {uint32_t(c.pad_top), uint32_t(c.pad_left), uint32_t(c.pad_bottom),
              uint32_t(c.pad_right)});
  p.i32BiasTerm = c.bias ? 1 : 0;
  p.i32QuantMul = q.mul;
  p.u8QuantShift = static_cast<uint8_t>(q.shift);
  p.i32PadType = static_cast<uint32_t>(q.pad_type);
  g.Own(conv, {.shape = {.b = uint32_t(c.cout),
                         .c = uint32_t(c.GroupIn()),
                         .h = uint32_t(c.KH()),
                         .w = uint32_t(c.KW())},
               .data_type = dtype::kUint8,
               .raw = d.w,
               .zero_point = q.zw});
  if (c.bias)
    g.Own(conv,
          {.shape = {.w = uint32_t(c.cout)}, .data_type = dtype::kInt32, .raw = Bytes(d.bias)});
  g.SetTensorType(g.Output(conv), dtype::kUint8, 0.1f, q.zo);
  g.MarkOutput(g.Output(conv));
  return g;
}

// The input row or column that position i of a padded axis of n reads: types 1 (mirror),
// 2 (mirror repeating the edge) and 3 (nearest edge); -1 for the zero-point border.
int Reflect(int i, int n, int type) {
  if (i >= 0 && i < n) return i;
  if (type == 1) return i < 0 ? -i : 2 * n - 2 - i;
  if (type == 2) return i < 0 ? -1 - i : 2 * n - 1 - i;
  if (type == 3) return std::clamp(i, 0, n - 1);
  return -1;
}

// The 8-bit kernel table: kernel rows, columns, stride, dilation and whether the depthwise and
// the ordinary forms have a kernel. Layers of these shapes border with the input zero point.
struct QuantKernelShape {
  int kh, kw, stride, dilation;
  bool depthwise, ordinary;
};
constexpr QuantKernelShape kQuantKernelShapes[] = {
    {1, 1, 1, 1, false, true},  {1, 1, 2, 1, false, true}, {1, 3, 1, 1, false, true},
    {1, 5, 1, 1, false, true},  {1, 7, 1, 1, false, true}, {2, 2, 1, 1, true, true},
    {2, 2, 2, 1, false, true},  {3, 1, 1, 1, false, true}, {3, 3, 1, 1, true, true},
    {3, 3, 1, 2, true, true},   {3, 3, 1, 4, true, true},  {3, 3, 1, 8, false, true},
    {3, 3, 1, 16, false, true}, {3, 3, 2, 1, true, true},  {4, 4, 4, 1, false, true},
    {5, 1, 1, 1, false, true},  {5, 5, 1, 1, true, true},  {5, 5, 2, 1, true, true},
    {7, 1, 1, 1, false, true},  {7, 6, 1, 1, true, false}, {7, 7, 1, 1, true, true},
    {7, 7, 2, 1, true, true},   {7, 7, 3, 1, false, true}, {9, 9, 1, 1, false, true},
};

bool HasQuantKernel(const ConvCase& c) {
  const bool depthwise = c.depthwise || (c.Groups() == c.cin && c.Groups() == c.cout);
  for (const QuantKernelShape& k : kQuantKernelShapes)
    if (k.kh == c.KH() && k.kw == c.KW() && k.stride == c.stride && k.dilation == c.dilation &&
        (depthwise ? k.depthwise : k.ordinary))
      return true;
  return false;
}

// Per-channel quantisation: a multiplier, shift and weight zero point for each output channel.
struct PerChannelQuant {
  std::vector<int32_t> mul, shift, weight_zero;
};

std::vector<uint8_t> PlainQuantConvolution(const QuantCase& q, const QuantData& d,
                                           const PerChannelQuant* pc = nullptr) {
  const ConvCase& c = q.conv;
  const bool kernel = HasQuantKernel(c);
  const int pad_type = kernel ? 0 : q.pad_type;
  const int border = kernel ? -1 : q.pad_byte;
  const int oh = c.OutH(), ow = c.OutW();
  const int group_in = c.GroupIn();
  std::vector<uint8_t> out(size_t(c.cout) * oh * ow);
  for (int o = 0; o < c.cout; ++o)
    for (int y = 0; y < oh; ++y)
      for (int x = 0; x < ow; ++x) {
        int64_t acc = c.bias ? d.bias[o] : 0;
        for (int i = 0; i < group_in; ++i)
          for (int ky = 0; ky < c.KH(); ++ky)
            for (int kx = 0; kx < c.KW(); ++kx) {
              const int iy = Reflect(y * c.stride + ky * c.dilation - c.pad_top, c.h, pad_type);
              const int ix = Reflect(x * c.stride + kx * c.dilation - c.pad_left, c.w, pad_type);
              // The zero point adds nothing after the fold.
              if ((iy < 0 || ix < 0) && border < 0) continue;
              const int ic = o / (c.cout / c.Groups()) * group_in + i;
              const int64_t w = d.w[((size_t(o) * group_in + i) * c.KH() + ky) * c.KW() + kx];
              const int64_t v =
                  iy < 0 || ix < 0 ? border : int64_t{d.in[(size_t(ic) * c.h + iy) * c.w + ix]};
              acc += (v - q.zi) * (w - (pc != nullptr ? pc->weight_zero[o] : q.zw));
            }
        const int64_t mul = pc != nullptr ? pc->mul[o] : q.mul;
        const int shift = pc != nullptr ? pc->shift[o] : q.shift;
        const int64_t t = ((acc * mul + (int64_t{1} << (shift - 1))) >> shift) + q.zo;
        out[(size_t(o) * oh + y) * ow + x] = static_cast<uint8_t>(std::clamp<int64_t>(t, 0, 255));
      }
  return out;
}

void PrintTo(const QuantCase& q, std::ostream* os) {
  testing::PrintTo(q.conv, os);
  *os << " zero points " << q.zi << "," << q.zw << "," << q.zo;
}

class QuantCaseTest : public ::testing::TestWithParam<QuantCase> {};

TEST_P(QuantCaseTest, EngineEqualsIntegerLoop) {
  const QuantCase q = GetParam();
  const ConvCase& c = q.conv;
  const QuantData d = MakeQuantData(c, 11);
  CpuNet n(QuantGraph(q, d), q.winograd ? kWinograd : writer::WriteOptions{});
  ASSERT_NE(n.net(), nullptr);
  if (q.pad_byte >= 0) {
    const auto byte = static_cast<uint8_t>(q.pad_byte);
    std::memcpy(&At<LayerConvolution>(n.net(), ConvLayer(n.net()))->fPadValue, &byte, 1);
  }
  // Borders other than the padding value are the general operator's.
  const bool cached = c.Cached() && q.pad_type == 0;
  ExpectOperator(n.net(), cached);
  EXPECT_EQ(TensorAt(n.net(), LayerOwnedTensor(n.net(), ConvLayer(n.net()), 0))->layout == 38,
            q.winograd);
  const int oh = c.OutH(), ow = c.OutW();
  const std::vector<uint8_t> expected = PlainQuantConvolution(q, d);
  const uint32_t dims[5] = {1, uint32_t(c.cin), uint32_t(c.h), uint32_t(c.w), 1};
  for (uint8_t fill : {0x00, 0xFF}) {
    std::fill(n.work().begin(), n.work().end(), fill);
    std::vector<uint8_t> in = d.in, out(size_t(c.cout) * oh * ow, 0x5A);
    n.SetInput(dtype::kUint8, layout::kNchw, dims, in.data());
    n.SetOutput(dtype::kUint8, layout::kNchw, out.data());
    testing::AllocationCount::Start();
    ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
    EXPECT_EQ(testing::AllocationCount::Stop(), 0) << "a run allocates nothing";
    ASSERT_EQ(out, expected) << "work memory filled with " << int(fill);
  }
  if (!cached) return;
  Cache(n.net()).dims[kDimW] -= 1;
  std::vector<uint8_t> in = d.in, out(size_t(c.cout) * oh * ow);
  n.SetInput(dtype::kUint8, layout::kNchw, dims, in.data());
  n.SetOutput(dtype::kUint8, layout::kNchw, out.data());
  EXPECT_EQ(OrvNN_Forward(n.net(), nullptr), kNnNotSupported) << "one byte less of cache";
}

// Every item of an 8-bit batch is its own convolution, also where each item gets its own
// bordered copy (a padded layer with a kernel) or its own patches (the generic path).
TEST(ConvBatchTest, EveryQuantItemIsItsOwnConvolution) {
  const QuantCase cases[] = {
      {{5, 7, 9, 13, 3, 1, 1, 1, 1, 1, false, true, 0}, 128, 120, 100, 1 << 9, 20},
      {{3, 4, 11, 12, 5, 1, 2, 2, 2, 2, false, true, 0}, 77, 128, 128, 1 << 9, 20},
      {{3, 3, 7, 13, 5, 1, 2, 2, 2, 2, true, true, 0}, 60, 100, 128, 1 << 10, 20},
      {{3, 4, 11, 14, 4, 2, 1, 1, 1, 1, false, true, 0}, 90, 128, 100, 1 << 9, 20},
  };
  constexpr uint32_t kBatch = 3;
  for (const QuantCase& q : cases) {
    const ConvCase& c = q.conv;
    QuantData d = MakeQuantData(c, 17);
    const size_t item_in = d.in.size();
    std::vector<uint8_t> items = d.in;
    std::mt19937 rng(4);
    std::uniform_int_distribution<int> byte(0, 255);
    for (uint32_t b = 1; b < kBatch; ++b)
      for (size_t i = 0; i < item_in; ++i) items.push_back(static_cast<uint8_t>(byte(rng)));
    CpuNet n(QuantGraph(q, d, kBatch), {});
    ASSERT_NE(n.net(), nullptr);
    const size_t item_out = size_t(c.cout) * c.OutH() * c.OutW();
    std::vector<uint8_t> out(item_out * kBatch, 0x5A);
    const uint32_t dims[5] = {kBatch, uint32_t(c.cin), uint32_t(c.h), uint32_t(c.w), 1};
    n.SetInput(dtype::kUint8, layout::kNchw, dims, items.data());
    n.SetOutput(dtype::kUint8, layout::kNchw, out.data());
    ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
    for (uint32_t b = 0; b < kBatch; ++b) {
      d.in.assign(items.begin() + b * item_in, items.begin() + (b + 1) * item_in);
      const std::vector<uint8_t> expected = PlainQuantConvolution(q, d);
      const std::vector<uint8_t> got(out.begin() + b * item_out, out.begin() + (b + 1) * item_out);
      ASSERT_EQ(got, expected) << "kernel " << c.KH() << " item " << b;
    }
  }
}

// The multiplier brings a typical sum of the layer to a few tens of output steps.
const QuantCase kQuantCases[] = {
    {{5, 7, 9, 13, 3, 1, 1, 1, 1, 1, false, true, 0}, 128, 120, 100, 1 << 9, 20},
    {{3, 6, 6, 9, 3, 1, 0, 2, 1, 0, false, false, 0}, 3, 250, 0, 1 << 11, 20},
    {{4, 5, 11, 19, 3, 2, 1, 1, 1, 1, false, true, 0}, 77, 128, 128, 1 << 9, 20},
    {{2, 3, 7, 8, 3, 2, 0, 0, 0, 0, false, true, 0}, 0, 0, 10, 1 << 8, 20},
    {{7, 9, 5, 11, 1, 1, 0, 0, 0, 0, false, true, 0}, 140, 130, 60, 1 << 12, 20},
    {{3, 2, 4, 3, 1, 1, 1, 1, 1, 1, false, true, 0}, 9, 200, 30, 1 << 12, 20},
    {{4, 4, 9, 21, 3, 1, 1, 1, 1, 1, true, true, 0}, 128, 128, 128, 3 << 12, 20},
    {{3, 3, 8, 7, 3, 1, 3, 0, 2, 3, true, false, 0}, 50, 60, 200, 1 << 13, 20},
    {{5, 5, 10, 17, 3, 2, 1, 1, 1, 1, true, true, 0}, 128, 128, 128, 3 << 12, 20},
    {{2, 2, 3, 4, 3, 2, 0, 0, 0, 0, true, true, 0}, 255, 1, 5, 1, 1},
    {{3, 4, 9, 11, 5, 2, 2, 1, 2, 1, false, true, 0}, 100, 90, 50, 1 << 9, 20},
    {{4, 6, 7, 8, 3, 1, 1, 1, 1, 1, false, false, 0, 1, 2}, 30, 140, 120, 1 << 11, 20},
    {{3, 3, 9, 9, 3, 1, 2, 2, 2, 2, true, true, 0, 2}, 128, 128, 128, 3 << 12, 20},
    // Winograd tiles: pitches of 40 (a chunk of 32 columns and a group of 8), 24 (groups
    // only), 8 and 72, odd heights, channel counts that leave filler lanes.
    {{5, 7, 9, 35, 3, 1, 1, 1, 1, 1, false, true, 0}, 128, 120, 100, 1 << 9, 20, true},
    {{3, 6, 6, 22, 3, 1, 0, 2, 1, 0, false, false, 0}, 3, 250, 0, 1 << 11, 20, true},
    {{4, 3, 5, 9, 3, 1, 0, 0, 0, 0, false, true, 0}, 200, 10, 60, 1 << 10, 20, true},
    {{8, 5, 7, 70, 3, 1, 1, 1, 1, 1, false, true, 0}, 77, 128, 128, 1 << 8, 20, true},
    // Borders of the general operator: mirror, mirror with the edge, nearest edge; pads up to
    // the largest a mirror allows.
    {{3, 4, 6, 7, 3, 1, 1, 2, 2, 1, false, true, 0}, 90, 120, 100, 1 << 9, 20, false, 1},
    {{4, 4, 5, 6, 5, 2, 2, 1, 0, 3, false, true, 0, 1, 2}, 40, 130, 60, 1 << 10, 20, false, 1},
    {{3, 5, 6, 7, 3, 1, 2, 3, 1, 2, false, false, 0}, 128, 128, 128, 1 << 10, 20, false, 2},
    {{2, 2, 7, 5, 3, 2, 3, 2, 3, 1, true, true, 0}, 60, 70, 80, 1 << 10, 20, false, 3},
    // Depthwise shapes with their own kernels: interiors of several vectors and remainders,
    // none at all, and borders of every type around them.
    {{3, 3, 6, 29, 2, 1, 0, 0, 1, 1, true, true, 0}, 128, 120, 100, 1 << 12, 20},
    {{2, 2, 9, 40, 3, 1, 2, 2, 2, 2, true, true, 0, 2}, 30, 140, 120, 1 << 12, 20, false, 1},
    {{2, 2, 13, 27, 3, 1, 4, 4, 4, 4, true, false, 0, 4}, 77, 128, 128, 1 << 11, 20},
    {{3, 3, 11, 37, 5, 1, 2, 2, 2, 2, true, true, 0}, 100, 90, 50, 1 << 13, 20, false, 3},
    {{2, 2, 9, 45, 5, 2, 2, 1, 2, 2, true, true, 0}, 128, 128, 128, 1 << 13, 20},
    {{2, 2, 5, 4, 5, 1, 2, 2, 2, 2, true, true, 0}, 9, 200, 30, 1 << 12, 20},
    {{2, 2, 12, 33, 7, 1, 3, 3, 3, 3, true, true, 0}, 60, 70, 80, 1 << 14, 20, false, 2},
    {{3, 3, 15, 51, 7, 2, 3, 3, 3, 3, true, true, 0}, 128, 120, 100, 1 << 14, 20},
    {{3, 3, 10, 40, 7, 1, 3, 2, 3, 3, true, true, 0, 1, 1, 6}, 60, 70, 80, 1 << 13, 20},
    // Ordinary shapes with their own kernels: interiors of whole tiles, single vectors and
    // columns one by one, strips, dilations up to 16, strides up to 4, borders of every type;
    // the 3x3 and 1x1 shapes of grouped layers or borders that the cached operator lacks.
    {{12, 6, 5, 19, 1, 1, 0, 0, 0, 0, false, true, 0, 1, 2}, 100, 120, 50, 1 << 11, 20},
    {{5, 4, 9, 17, 1, 2, 0, 0, 0, 0, false, true, 0}, 30, 128, 100, 1 << 12, 20},
    {{3, 4, 6, 23, 1, 1, 0, 1, 0, 1, false, true, 0, 1, 1, 3}, 128, 128, 128, 1 << 11, 20},
    {{2, 3, 4, 30, 1, 1, 0, 2, 0, 2, false, false, 0, 1, 1, 5}, 9, 200, 30, 1 << 12, 20},
    {{3, 2, 5, 40, 1, 1, 0, 3, 0, 3, false, true, 0, 1, 1, 7}, 60, 70, 80, 1 << 11, 20, false, 1},
    {{4, 3, 7, 27, 2, 1, 0, 0, 1, 1, false, true, 0}, 40, 130, 60, 1 << 10, 20},
    {{3, 5, 9, 35, 2, 2, 0, 0, 1, 1, false, true, 0}, 77, 128, 128, 1 << 10, 20},
    {{3, 4, 11, 9, 3, 1, 1, 0, 1, 0, false, true, 0, 1, 1, 1}, 50, 60, 200, 1 << 11, 20},
    {{2, 3, 12, 10, 5, 1, 2, 0, 2, 0, false, true, 0, 1, 1, 1},
     128,
     120,
     100,
     1 << 11,
     20,
     false,
     3},
    {{2, 2, 14, 12, 7, 1, 3, 0, 3, 0, false, true, 0, 1, 1, 1}, 100, 90, 50, 1 << 11, 20},
    {{6, 4, 9, 30, 3, 1, 1, 1, 1, 1, false, true, 0, 1, 2}, 128, 120, 100, 1 << 10, 20},
    {{2, 3, 13, 30, 3, 1, 4, 4, 4, 4, false, true, 0, 4}, 30, 140, 120, 1 << 11, 20},
    {{2, 2, 20, 40, 3, 1, 8, 8, 8, 8, false, true, 0, 8}, 77, 128, 128, 1 << 11, 20},
    {{2, 2, 36, 50, 3, 1, 16, 16, 16, 16, false, false, 0, 16}, 9, 200, 30, 1 << 12, 20},
    {{4, 5, 11, 37, 3, 2, 1, 1, 1, 1, false, true, 0}, 128, 128, 128, 1 << 10, 20, false, 2},
    {{3, 3, 12, 41, 4, 4, 0, 0, 0, 3, false, true, 0}, 100, 90, 50, 1 << 10, 20},
    {{3, 2, 11, 30, 5, 1, 2, 2, 2, 2, false, true, 0}, 60, 70, 80, 1 << 10, 20},
    {{2, 3, 13, 45, 5, 2, 2, 2, 2, 2, false, true, 0}, 128, 120, 100, 1 << 10, 20},
    {{2, 2, 13, 35, 7, 1, 3, 3, 3, 3, false, true, 0}, 40, 130, 60, 1 << 10, 20},
    {{2, 3, 15, 50, 7, 2, 3, 3, 3, 3, false, true, 0}, 77, 128, 128, 1 << 10, 20},
    {{2, 2, 17, 60, 7, 3, 3, 3, 3, 3, false, true, 0}, 50, 60, 200, 1 << 10, 20},
    {{2, 2, 14, 40, 9, 1, 4, 4, 4, 4, false, true, 0}, 128, 128, 128, 1 << 10, 20},
    // The kernels that take their taps in pairs (kernel columns, or the input channels of a
    // kernel one column wide, an odd one left over), with every adjusted weight at the top of
    // its range (weight zero point 0) or the bottom (255): rows of several vectors and a last
    // one that overlaps the one before it.
    {{9, 3, 8, 70, 4, 4, 0, 0, 0, 2, false, true, 0}, 128, 0, 0, 1 << 6, 20},
    {{7, 2, 10, 75, 7, 3, 0, 0, 0, 0, false, true, 0}, 128, 255, 255, 24, 20},
    {{7, 3, 9, 70, 3, 1, 1, 0, 1, 0, false, true, 0, 1, 1, 1}, 128, 0, 0, 1 << 6, 20},
    {{5, 3, 9, 45, 5, 1, 2, 0, 2, 0, false, true, 0, 1, 1, 1}, 128, 255, 255, 24, 20},
    // No kernel: the full path of a depthwise layer whose kernel covers its unpadded input (two
    // output channels per input channel), and the generic path with every border type.
    {{3, 6, 9, 9, 9, 2, 0, 0, 0, 0, true, true, 0}, 128, 120, 100, 1 << 14, 20},
    {{3, 4, 10, 11, 3, 3, 1, 1, 1, 1, false, true, 0}, 60, 70, 80, 1 << 10, 20, false, 1},
    {{2, 2, 11, 12, 5, 1, 4, 4, 4, 4, true, true, 0, 2}, 77, 128, 128, 1 << 12, 20, false, 2},
    {{4, 6, 7, 9, 6, 1, 2, 3, 3, 2, false, false, 0, 1, 2}, 30, 140, 120, 1 << 10, 20, false, 3},
    {{3, 3, 9, 9, 9, 1, 1, 0, 0, 0, true, true, 0}, 9, 200, 30, 1 << 13, 20},
    // A padding value other than the zero point, and a padding type: the kernels border with
    // the zero point all the same; the generic path takes the padding value.
    {{4, 6, 7, 8, 3, 1, 1, 1, 1, 1, false, true, 0, 1, 2},
     30,
     140,
     120,
     1 << 11,
     20,
     false,
     1,
     200},
    {{3, 3, 11, 37, 5, 1, 2, 2, 2, 2, true, true, 0}, 100, 90, 50, 1 << 13, 20, false, 0, 7},
    {{3, 4, 9, 11, 5, 2, 2, 1, 2, 1, false, true, 0}, 100, 90, 50, 1 << 9, 20, false, 2, 255},
    {{3, 4, 10, 11, 3, 3, 1, 1, 1, 1, false, true, 0}, 60, 70, 80, 1 << 10, 20, false, 0, 3},
    // Stride and dilation 0 on the generic path.
    {{3, 4, 7, 9, 3, 0, 1, 1, 1, 1, false, true, 0}, 60, 70, 80, 1 << 10, 20},
    {{2, 3, 6, 8, 3, 1, 1, 0, 1, 2, false, true, 0, 0}, 100, 90, 50, 1 << 10, 20, false, 3},
};

INSTANTIATE_TEST_SUITE_P(Kernels, QuantCaseTest, ::testing::ValuesIn(kQuantCases));

// The 8-bit scratch comes from the workspace, and older formats plan none: the generic path's
// patches below format 283 (a heap block per batch item), a kernel's bordered input below 45 (a
// heap block of the run). Output blocks (the layer's count L) leave each channel its own weight
// row.
TEST(ConvFormatTest, QuantScratchTakesHeapOnOlderFormats) {
  struct Scratch {
    QuantCase q;
    uint32_t first_planned;  // the first format that plans it
    std::vector<uint32_t> blocks;
  };
  const Scratch rows[] = {
      {{{4, 6, 9, 10, 3, 3, 1, 1, 1, 1, false, true, 0}, 60, 70, 80, 1 << 10, 20}, 283, {1, 2, 3}},
      {{{3, 4, 9, 10, 5, 1, 2, 1, 2, 3, false, true, 0}, 60, 70, 80, 1 << 10, 20}, 45, {1}},
  };
  for (const Scratch& row : rows) {
    const ConvCase& c = row.q.conv;
    const QuantData d = MakeQuantData(c, 8);
    const std::vector<uint8_t> expected = PlainQuantConvolution(row.q, d);
    const uint32_t dims[5] = {1, uint32_t(c.cin), uint32_t(c.h), uint32_t(c.w), 1};
    for (uint32_t format : {row.first_planned - 1, row.first_planned}) {
      CpuNet n(QuantGraph(row.q, d), {.format_number = format});
      ASSERT_NE(n.net(), nullptr);
      ASSERT_EQ(ConvClass(n.net()), cpu_class::kConv);
      for (uint32_t blocks : row.blocks) {
        At<LayerConvolution>(n.net(), ConvLayer(n.net()))->block_count = blocks;
        std::vector<uint8_t> in = d.in, out(expected.size(), 0x5A);
        n.SetInput(dtype::kUint8, layout::kNchw, dims, in.data());
        n.SetOutput(dtype::kUint8, layout::kNchw, out.data());
        testing::AllocationCount::Start();
        ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk) << "format " << format;
        const int allocations = testing::AllocationCount::Stop();
        EXPECT_EQ(out, expected) << "format " << format << " blocks " << blocks;
        if (testing::AllocationCount::Counted()) {
          EXPECT_EQ(allocations > 0, format < row.first_planned) << "format " << format;
        }
      }
    }
  }
}

// Per-channel quantisation: each output channel's multiplier, shift and weight zero point, read
// from the record's two tensors and the layer's fifth owned one, on the ordinary and depthwise
// kernels (one call for the group's or the item's channels), and on the generic and full paths,
// with and without a bias.
// The input zero point is 0, so that no bias fold is needed.
TEST(ConvQuantTest, PerChannelParametersServeTheirOwnChannels) {
  const QuantCase cases[] = {
      {{3, 5, 9, 13, 3, 1, 1, 1, 1, 1, false, true, 0, 2}, 0, 0, 100, 0, 0},
      {{4, 6, 8, 11, 3, 1, 1, 1, 1, 1, false, true, 0, 1, 2}, 0, 0, 90, 0, 0},
      {{4, 4, 9, 21, 3, 1, 1, 1, 1, 1, true, true, 0}, 0, 0, 128, 0, 0},
      {{3, 4, 10, 11, 3, 3, 1, 1, 1, 1, false, true, 0}, 0, 0, 80, 0, 0},
      {{3, 3, 9, 9, 9, 1, 0, 0, 0, 0, true, true, 0}, 0, 0, 30, 0, 0},
      {{3, 5, 9, 13, 3, 1, 1, 1, 1, 1, false, false, 0, 2}, 0, 0, 100, 0, 0},
      {{4, 4, 9, 21, 3, 1, 1, 1, 1, 1, true, false, 0}, 0, 0, 128, 0, 0},
      {{3, 4, 10, 11, 3, 3, 1, 1, 1, 1, false, false, 0}, 0, 0, 80, 0, 0},
      {{3, 3, 9, 9, 9, 1, 0, 0, 0, 0, true, false, 0}, 0, 0, 30, 0, 0},
  };
  for (const QuantCase& q : cases) {
    const ConvCase& c = q.conv;
    SCOPED_TRACE(::testing::PrintToString(c));
    const QuantData d = MakeQuantData(c, 23);
    PerChannelQuant pc;
    for (int o = 0; o < c.cout; ++o) {
      pc.mul.push_back((o % 2 == 0 ? 1 : -1) * ((3 + o) << 10));
      pc.shift.push_back(19 + o % 3);
      pc.weight_zero.push_back(60 + 37 * o);
    }
    writer::Graph g = QuantGraph(q, d);
    const auto conv = static_cast<uint32_t>(g.layers().size() - 1);
    g.Params<LayerConvolution>(conv).i32PerChannelQuant = 1;
    for (const auto* v : {&pc.mul, &pc.shift, &pc.weight_zero})
      g.Own(conv, {.shape = {.w = uint32_t(c.cout)}, .data_type = dtype::kInt32, .raw = Bytes(*v)});
    CpuNet n(g, {});
    ASSERT_NE(n.net(), nullptr);
    ASSERT_EQ(ConvClass(n.net()), cpu_class::kConv);
    const uint32_t layer = ConvLayer(n.net());
    auto* rec = At<ConvOpEnv>(n.net(), LayerAt(n.net(), layer)->op_env);
    rec->multiplier_tensor = LayerOwnedTensor(n.net(), layer, 2);
    rec->shift_tensor = LayerOwnedTensor(n.net(), layer, 3);
    // The writer gives every 8-bit layer a bias slot, the second owned tensor, to fold the
    // input zero point into; a layer stored with flag 0 keeps that slot, whose values must then
    // not reach the output.
    if (!c.bias) {
      At<LayerConvolution>(n.net(), layer)->i32BiasTerm = 0;
      const NetTensor* slot = TensorAt(n.net(), LayerOwnedTensor(n.net(), layer, 1));
      const std::vector<int32_t> poison(size_t(c.cout), 1 << 20);
      std::memcpy(const_cast<uint8_t*>(ConstantData(n.net(), *slot)), poison.data(),
                  poison.size() * sizeof(int32_t));
    }
    std::vector<uint8_t> in = d.in, out(size_t(c.cout) * c.OutH() * c.OutW(), 0x5A);
    const uint32_t dims[5] = {1, uint32_t(c.cin), uint32_t(c.h), uint32_t(c.w), 1};
    n.SetInput(dtype::kUint8, layout::kNchw, dims, in.data());
    n.SetOutput(dtype::kUint8, layout::kNchw, out.data());
    ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
    EXPECT_EQ(out, PlainQuantConvolution(q, d, &pc));
  }
}

// A group of more input channels than a kernel holds adjusted weights for at once (1820 for a
// 3x3 kernel) still runs on its kernel, in blocks of input channels: in the workspace, where
// the generic path would take a heap block for its patches below format 283.
TEST(ConvQuantTest, ManyInputChannelsStayOnTheKernel) {
  const QuantCase q = {
      {1821, 3, 5, 6, 3, 1, 2, 2, 2, 2, false, true, 0, 2}, 128, 120, 100, 1 << 4, 20};
  const ConvCase& c = q.conv;
  const QuantData d = MakeQuantData(c, 5);
  CpuNet n(QuantGraph(q, d), {.format_number = 100});
  ASSERT_NE(n.net(), nullptr);
  std::vector<uint8_t> in = d.in, out(size_t(c.cout) * c.OutH() * c.OutW(), 0x5A);
  const uint32_t dims[5] = {1, uint32_t(c.cin), uint32_t(c.h), uint32_t(c.w), 1};
  n.SetInput(dtype::kUint8, layout::kNchw, dims, in.data());
  n.SetOutput(dtype::kUint8, layout::kNchw, out.data());
  testing::AllocationCount::Start();
  ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
  const int allocations = testing::AllocationCount::Stop();
  EXPECT_EQ(out, PlainQuantConvolution(q, d));
  if (testing::AllocationCount::Counted()) {
    EXPECT_EQ(allocations, 0);
  }
}

// Changes to a written network that leave no kernel for its layer.
TEST(ConvRefusalTest, LayersWithoutKernelAreRefused) {
  const ConvCase c = {4, 6, 8, 10, 3, 1, 1, 1, 1, 1, false, true, 0};
  const ConvData d = MakeData(c, 3);
  struct Change {
    const char* what;
    void (*apply)(OrvNN_Handle net);
    Status expected;
  };
  const Change changes[] = {
      {"no external-parameter flag",
       [](OrvNN_Handle net) { net->header.flags &= ~header_flags::kHasParameters; },
       kNnNotSupported},
      {"no cache tensor", [](OrvNN_Handle net) { net->header.word_196 = 0; }, kNnNotSupported},
      {"unusable cache", [](OrvNN_Handle net) { Cache(net).word_4 = 0; }, kNnNotSupported},
      {"Winograd weights with a cache sized for the direct kernel",
       [](OrvNN_Handle net) {
         TensorAt(net, LayerOwnedTensor(net, ConvLayer(net), 0))->layout = 38;
       },
       kNnNotSupported},
      {"activation code 4",
       [](OrvNN_Handle net) { At<LayerConvolution>(net, ConvLayer(net))->i32ActType = 4; },
       kNnNotSupported},
      {"dilation 2",
       [](OrvNN_Handle net) { At<LayerConvolution>(net, ConvLayer(net))->i32DilationW = 2; },
       kNnNotSupported},
      {"strides 1 and 2",
       [](OrvNN_Handle net) { At<LayerConvolution>(net, ConvLayer(net))->i32StrideW = 2; },
       kNnNotSupported},
      {"pad value 0.5",
       [](OrvNN_Handle net) { At<LayerConvolution>(net, ConvLayer(net))->fPadValue = 0.5f; },
       kNnNotSupported},
      {"output of another type",
       [](OrvNN_Handle net) {
         TensorAt(net, LayerOutputTensor(net, ConvLayer(net), 0))->data_type = dtype::kUint8;
       },
       kNnNotSupported},
      {"negative pad",
       [](OrvNN_Handle net) {
         At<LayerConvolution>(net, ConvLayer(net))->i32PadLeft = static_cast<uint32_t>(-1);
       },
       kNnBadArgument},
  };
  for (const Change& change : changes) {
    CpuNet n(ConvGraph(c, d), {});
    const RunResult bound = Forward(n, c, d, 0);
    ASSERT_EQ(bound.status, kNnOk) << change.what;
    change.apply(n.net());
    const uint32_t layer = ConvLayer(n.net());
    EXPECT_EQ(mf_OrvN_Conv_Cached_Opt_forward(n.net(), LayerAt(n.net(), layer)->op_env, layer),
              change.expected)
        << change.what;
  }
}

// The general operator refuses what it would misread.
TEST(ConvRefusalTest, GeneralOperatorRefusesBadLayers) {
  const ConvCase c = {4, 6, 8, 10, 5, 1, 2, 2, 2, 2, false, true, 0};
  const ConvData d = MakeData(c, 4);
  struct Change {
    const char* what;
    void (*apply)(OrvNN_Handle net);
    Status expected;
  };
  const Change changes[] = {
      {"weights packed for the cached kernels",
       [](OrvNN_Handle net) {
         TensorAt(net, LayerOwnedTensor(net, ConvLayer(net), 0))->layout = 36;
       },
       kNnNotSupported},
      {"output of another type",
       [](OrvNN_Handle net) {
         TensorAt(net, LayerOutputTensor(net, ConvLayer(net), 0))->data_type = dtype::kUint8;
       },
       kNnNotSupported},
      // The float branch borders with zeros and never reads the padding type.
      {"unknown pad type",
       [](OrvNN_Handle net) { At<LayerConvolution>(net, ConvLayer(net))->i32PadType = 7; }, kNnOk},
      {"groups that do not divide",
       [](OrvNN_Handle net) { At<LayerConvolution>(net, ConvLayer(net))->i32Group = 3; },
       kNnBadArgument},
      {"negative pad",
       [](OrvNN_Handle net) {
         At<LayerConvolution>(net, ConvLayer(net))->i32PadTop = static_cast<uint32_t>(-2);
       },
       kNnBadArgument},
  };
  for (const Change& change : changes) {
    CpuNet n(ConvGraph(c, d), {});
    ASSERT_EQ(ConvClass(n.net()), cpu_class::kConv);
    const RunResult bound = Forward(n, c, d, 0);
    ASSERT_EQ(bound.status, kNnOk) << change.what;
    change.apply(n.net());
    const uint32_t layer = ConvLayer(n.net());
    EXPECT_EQ(mf_OrvN_Conv_forward(n.net(), LayerAt(n.net(), layer)->op_env, layer),
              change.expected)
        << change.what;
  }
}

// The reference routine on its own: the tap table of a dilated kernel, padding types it refuses,
// and a padding type it never reads without pads.
TEST(ReferenceConvTest, TapsAndBorders) {
  std::vector<float> in(10 * 10), w(9, 1.0f), out(36, -1.0f), padded(4 * 16 * 16);
  for (size_t i = 0; i < in.size(); ++i) in[i] = float(i);
  std::vector<int32_t> taps(9);
  ReferenceConvArgs a = {.in = in.data(),
                         .in_c = 1,
                         .in_h = 10,
                         .in_w = 10,
                         .in_plane = 100,
                         .out = out.data(),
                         .out_c = 1,
                         .out_h = 6,
                         .out_w = 6,
                         .out_plane = 36,
                         .weights = w.data(),
                         .bias = nullptr,
                         .bias_flag = 0,
                         .kh = 3,
                         .kw = 3,
                         .sh = 1,
                         .sw = 1,
                         .dh = 2,
                         .dw = 2,
                         .pad_top = 0,
                         .pad_left = 0,
                         .pad_bottom = 0,
                         .pad_right = 0,
                         .pad_type = 5,
                         .pad_value = 0.0f,
                         .taps = taps.data(),
                         .padded = padded.data()};
  ASSERT_EQ(mf_OrvN_Conv_C_FL(a), kNnOk) << "no pads: the padding type is not read";
  EXPECT_EQ(taps, (std::vector<int32_t>{0, 2, 4, 20, 22, 24, 40, 42, 44}));
  EXPECT_EQ(out[0], 0.0f + 2 + 4 + 20 + 22 + 24 + 40 + 42 + 44);
  a.pad_top = 1;
  a.out_h = 7;
  EXPECT_EQ(mf_OrvN_Conv_C_FL(a), kNnBadArgument) << "padding type 5";
  a.pad_type = 0;
  a.pad_left = -1;
  EXPECT_EQ(mf_OrvN_Conv_C_FL(a), kNnBadArgument) << "a negative pad";
  a.pad_left = 0;
  a.out_w = 7;
  EXPECT_EQ(mf_OrvN_Conv_C_FL(a), kNnBadArgument) << "an output one column wider";
}

// The plain full convolution: each channel's products rounded and summed row by row from 0, then
// the bias; a kernel of another size than the plane is refused and nothing is written.
TEST(ReferenceConvTest, FullConvolutionSumsThePlaneThenAddsTheBias) {
  const std::vector<float> in = {1e8f, 1,     -1e8f,  2, 3, 4, 5, 6, 7,
                                 0.5f, 0.25f, 0.125f, 1, 2, 3, 4, 5, 6},
                           w = {1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2},
                           bias = {0.5f, -1};
  std::vector<float> out(2, -7.0f);
  ASSERT_EQ(mf_OrvN_FullConv_C_FL(in.data(), 2, 3, 3, out.data(), 3, 3, w.data(), bias.data()),
            kNnOk);
  // (1e8 + 1) rounds to 1e8, so the 1 is lost before -1e8 cancels it.
  EXPECT_EQ(out[0], (2.0f + 3 + 4 + 5 + 6 + 7) + 0.5f);
  EXPECT_EQ(out[1], 2 * (0.5f + 0.25f + 0.125f + 1 + 2 + 3 + 4 + 5 + 6) - 1);
  out.assign(2, -7.0f);
  EXPECT_EQ(mf_OrvN_FullConv_C_FL(in.data(), 2, 3, 3, out.data(), 3, 2, w.data(), bias.data()),
            kNnBadArgument);
  EXPECT_EQ(out, (std::vector<float>{-7.0f, -7.0f}));
}

// A bias flag other than 1 means no bias: the kernels get no bias pointer and read none.
TEST(ConvBiasTest, FlagOtherThanOneAddsNoBias) {
  for (const ConvCase& with : {ConvCase{3, 4, 8, 10, 5, 1, 2, 2, 2, 2, false, true, 0},
                               ConvCase{3, 3, 8, 10, 3, 1, 1, 1, 1, 1, true, true, 0, 2}}) {
    ConvCase without = with;
    without.bias = false;
    const ConvData d = MakeData(with, 6);
    CpuNet n(ConvGraph(with, d), {});
    ASSERT_EQ(ConvClass(n.net()), cpu_class::kConv);
    At<LayerConvolution>(n.net(), ConvLayer(n.net()))->i32BiasTerm = 2;
    const RunResult r = Forward(n, with, d, 0xFF);
    ASSERT_EQ(r.status, kNnOk);
    const testing::PlainResult ref =
        testing::PlainConvolution(without, d.in, d.w, d.bias, d.slopes);
    for (size_t i = 0; i < ref.value.size(); ++i)
      ASSERT_NEAR(r.out[i], ref.value[i], ref.bound[i]) << "output " << i;
  }
}

// A mirror of the generic path reflects once: a pad as wide as the extent it mirrors (type 1),
// or wider (type 2), is refused.
TEST(ConvRefusalTest, OversizedMirrorPadsAreRefused) {
  const ConvCase c = {3, 4, 4, 5, 3, 3, 1, 1, 1, 1, false, true, 0};
  struct Pad {
    int type;
    uint32_t top, left;
    Status expected;
  };
  for (const Pad pad :
       {Pad{1, 3, 1, kNnOk}, Pad{1, 4, 1, kNnBadArgument}, Pad{1, 1, 5, kNnBadArgument},
        Pad{2, 4, 5, kNnOk}, Pad{2, 5, 1, kNnBadArgument}}) {
    QuantCase q = {c, 10, 20, 30, 1 << 10, 20, false, 1};
    const QuantData d = MakeQuantData(c, 2);
    CpuNet n(QuantGraph(q, d), {});
    const uint32_t layer = ConvLayer(n.net());
    ASSERT_EQ(ConvClass(n.net()), cpu_class::kConv);
    std::vector<uint8_t> in = d.in, out(size_t(c.cout) * 256);
    const uint32_t dims[5] = {1, uint32_t(c.cin), uint32_t(c.h), uint32_t(c.w), 1};
    n.SetInput(dtype::kUint8, layout::kNchw, dims, in.data());
    n.SetOutput(dtype::kUint8, layout::kNchw, out.data());
    ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
    auto& p = *At<LayerConvolution>(n.net(), layer);
    p.i32PadType = uint32_t(pad.type);
    p.i32PadTop = pad.top;
    p.i32PadLeft = pad.left;
    EXPECT_EQ(mf_OrvN_Conv_forward(n.net(), LayerAt(n.net(), layer)->op_env, layer), pad.expected)
        << "type " << pad.type << " pads " << pad.top << "," << pad.left;
  }
}

TEST(ConvRefusalTest, QuantShiftOutsideOneTo63IsRefused) {
  for (const ConvCase& c : {ConvCase{3, 5, 6, 7, 3, 1, 1, 1, 1, 1, false, true, 0},
                            ConvCase{3, 5, 6, 7, 5, 1, 2, 2, 2, 2, false, true, 0}}) {
    const QuantCase q = {c, 10, 20, 30, 1 << 10, 20};
    const QuantData d = MakeQuantData(c, 2);
    CpuNet n(QuantGraph(q, d), {});
    const uint32_t layer = ConvLayer(n.net());
    const uint32_t op_env = LayerAt(n.net(), layer)->op_env;
    std::vector<uint8_t> in = d.in, out(size_t(c.cout) * 64);
    const uint32_t dims[5] = {1, uint32_t(c.cin), uint32_t(c.h), uint32_t(c.w), 1};
    n.SetInput(dtype::kUint8, layout::kNchw, dims, in.data());
    n.SetOutput(dtype::kUint8, layout::kNchw, out.data());
    ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
    for (uint8_t shift : {0, 64}) {
      At<LayerConvolution>(n.net(), layer)->u8QuantShift = shift;
      const Status s = c.Cached() ? mf_OrvN_Conv_Cached_Opt_forward(n.net(), op_env, layer)
                                  : mf_OrvN_Conv_forward(n.net(), op_env, layer);
      EXPECT_EQ(s, kNnBadArgument) << "shift " << int(shift) << " kernel " << c.kernel;
    }
  }
}

}  // namespace
}  // namespace orvnn
