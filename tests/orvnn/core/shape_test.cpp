// Shape rules against the worked examples, and the tensor stride rule.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "orvnn/core/layer_records.h"
#include "orvnn/core/shape_rules.h"
#include "test_arena.h"

namespace orvnn {
namespace {

using testing::TestArena;
using Dims = std::vector<uint32_t>;

// The extents are in stored order B, C, H, W, D, so comparisons also cover a depth of 1 that a 4-D
// layer leaves alone.
Dims DimsOf(const NetTensor& t) { return Dims(t.dims, t.dims + 5); }

// Calls the layer type's own shape rule directly. The rule reads the layer's record and inputs
// from the arena and writes the output extents there, so a test can change a parameter and infer
// again.
Status Infer(TestArena& a, uint32_t layer) {
  return LayerDescOf(a.net(), layer)->infer_shape(a.net(), layer);
}

TEST(TensorStrideTest, WorkedExamples) {
  struct Case {
    uint32_t data_type, layout;
    FactorSet factors;
    Dims dims;
    uint32_t row, channel, batch;
  };
  // Strides count elements, each built from the one before with rounding. In the first row 5 x 5 =
  // 25 is padded to 28, and 3 x 28 = 84. For bytes a row of 5 becomes 8, then 8 x 5 = 40 and 3 x
  // 40 = 120. In the 5-D row the width 3 becomes 4, a slice is 4 x 3 = 12, a channel 12 x 4 = 48
  // and a batch 96.
  const Case cases[] = {
      {dtype::kFloat32, layout::kNchw, kFactorsFloat4d, {1, 3, 5, 5, 1}, 5, 28, 84},
      {dtype::kUint8, layout::kNchw, kFactorsU8_4d, {1, 3, 5, 5, 1}, 8, 40, 120},
      {dtype::kFloat32, layout::kNcdhw, kFactorsFloat5d, {1, 2, 3, 3, 4}, 4, 48, 96},
  };
  for (const Case& c : cases) {
    NetTensor t{};
    t.data_type = c.data_type;
    t.layout = c.layout;
    SetFactors(t, c.factors);
    std::copy(c.dims.begin(), c.dims.end(), t.dims);
    const TensorStrides s = CpuStrides(t);
    EXPECT_EQ(s.row, c.row);
    EXPECT_EQ(s.channel, c.channel);
    EXPECT_EQ(s.batch, c.batch);
    // Against plain index arithmetic: the last element's offset + 1 fits the byte size.
    const uint64_t last = uint64_t{c.dims[0] - 1} * s.batch + uint64_t{c.dims[1] - 1} * s.channel +
                          (c.layout == layout::kNcdhw ? uint64_t{c.dims[4] - 1} * s.slice : 0) +
                          uint64_t{c.dims[2] - 1} * s.row + c.dims[3] - 1;
    // In the first case the last element lies at 2 x 28 + 4 x 5 + 4 = 80, so 81 floats, or 324
    // bytes, have to fit.
    EXPECT_LE((last + 1) * ElementSize(c.data_type), CpuByteSize(t));
  }
  EXPECT_EQ(ElementSize(dtype::kGpuHalf), 2u);
  EXPECT_EQ(ElementSize(dtype::kInt32), 4u);
}

TEST(ConvolutionShapeTest, PaddingModesAndExtents) {
  struct Case {
    uint32_t mode, k, s, h;
    uint32_t top, bottom, out_h;
  };
  // With kSame the output is H / s rounded up and the padding is (out - 1) s + k - H in total: for
  // H = 17 at stride 1 that is 16 + 3 - 17 = 2, one row on each side. With kValid, (10 - 3) / 1 +
  // 1 = 8.
  const Case cases[] = {
      {pad_mode::kSame, 3, 1, 17, 1, 1, 17},
      {pad_mode::kSame, 3, 2, 16, 0, 1, 8},  // total 1: 0 before, 1 after
      {pad_mode::kValid, 3, 1, 10, 0, 0, 8},
      {pad_mode::kExplicit, 3, 0, 10, 0, 0, 1},  // a zero stride gives one output
  };
  for (const Case& c : cases) {
    TestArena a;
    const uint32_t conv = a.Layer(layer_id::kConvolution, {a.Tensor({1, 4, c.h, c.h, 1})});
    auto& p = a.Params<LayerConvolution>(conv);
    p.i32PadMode = c.mode;
    p.i32KernelH = p.i32KernelW = c.k;
    p.i32StrideH = p.i32StrideW = c.s;
    p.i32NumOutput = 6;
    ASSERT_EQ(Infer(a, conv), kNnOk) << c.mode << " " << c.s;
    // The rule writes the paddings it worked out back into the layer's record, where they can be
    // read after the inference.
    EXPECT_EQ(p.i32PadTop, c.top);
    EXPECT_EQ(p.i32PadBottom, c.bottom);
    EXPECT_EQ(DimsOf(a.Out(conv)), (Dims{1, 6, c.out_h, c.out_h, 1}));
  }
}

TEST(ConvolutionShapeTest, RefusesWhatHasNoWindow) {
  TestArena a;
  const uint32_t conv = a.Layer(layer_id::kConvolution, {a.Tensor({1, 1, 2, 2, 1})});
  auto& p = a.Params<LayerConvolution>(conv);
  p.i32KernelH = p.i32KernelW = 5;  // larger than the padded input
  EXPECT_EQ(Infer(a, conv), kNnBadArgument);
  // A kernel of 1 fits the 2 x 2 input, so the window is no longer a reason to refuse when the
  // unknown mode is tried.
  p.i32KernelH = p.i32KernelW = 1;
  p.i32PadMode = 4;
  EXPECT_EQ(Infer(a, conv), kNnBadArgument);
}

TEST(ResamplingShapeTest, DeconvolutionUnpoolingAndResizes) {
  {
    TestArena a;  // (k - 1) d + 1 - top + (H - 1) s - bottom + extra rows
    const uint32_t d = a.Layer(layer_id::kDeConv, {a.Tensor({1, 4, 5, 6, 1})});
    auto& p = a.Params<LayerDeConv>(d);
    p.kernel_h = p.kernel_w = 4;
    p.stride_h = p.stride_w = 2;
    p.num_output = 3;
    p.pad = {1, 1, 1, 1};
    // Only the height gains this row: 4 - 1 + 4 x 2 - 1 + 1 = 11, while the width is 4 - 1 + 5 x 2
    // - 1 = 12.
    p.extra_rows_1 = 1;
    ASSERT_EQ(Infer(a, d), kNnOk);
    EXPECT_EQ(DimsOf(a.Out(d)), (Dims{1, 3, 11, 12, 1}));
  }
  {
    TestArena a;  // factors times the input, less what is removed
    const uint32_t u = a.Layer(0x12b, {a.Tensor({2, 3, 4, 5, 1}), a.Tensor({2, 3, 4, 5, 1})});
    auto& p = a.Params<LayerUnpooling>(u);
    p.factor_h = p.factor_w = 2;
    // Taken from the height alone: 4 x 2 - 1 = 7, while the width stays 5 x 2 = 10.
    p.rows_removed = 1;
    ASSERT_EQ(Infer(a, u), kNnOk);
    EXPECT_EQ(DimsOf(a.Out(u)), (Dims{2, 3, 7, 10, 1}));
    EXPECT_EQ(p.out_h, 7u);
  }
  {
    TestArena a;  // one input: by ratio; two inputs: the second's size
    const uint32_t in = a.Tensor({1, 3, 10, 20, 1});
    const uint32_t r = a.Layer(layer_id::kResizeBilinear, {in});
    auto& p = a.Params<LayerResizeBilinear>(r);
    // The ratio is input over output, so it divides: 10 / 0.5 = 20 rows and 20 / 4 = 5 columns. A
    // ratio below 1 enlarges.
    p.ratio_h = 0.5f;
    p.ratio_w = 4.0f;
    ASSERT_EQ(Infer(a, r), kNnOk);
    EXPECT_EQ(DimsOf(a.Out(r)), (Dims{1, 3, 20, 5, 1}));
    const uint32_t r2 = a.Layer(layer_id::kResizeBilinear, {in, a.Tensor({1, 3, 7, 9, 1})});
    ASSERT_EQ(Infer(a, r2), kNnOk);
    EXPECT_EQ(DimsOf(a.Out(r2)), (Dims{1, 3, 7, 9, 1}));
    // Back to the layer with one input, where p still points. It has no second input to take a
    // size from, so a zero ratio leaves it nothing to divide by.
    p.ratio_h = 0.0f;
    EXPECT_EQ(Infer(a, r), kNnBadArgument) << "no ratio, no extent";
  }
  {
    TestArena a;
    const uint32_t up = a.Layer(layer_id::kUpSample, {a.Tensor({1, 2, 3, 4, 1})});
    a.Params<LayerUpSample>(up).factor = 3;
    ASSERT_EQ(Infer(a, up), kNnOk);
    EXPECT_EQ(DimsOf(a.Out(up)), (Dims{1, 2, 9, 12, 1}));
  }
}

// Kernels, dilations, strides and factors near 2^32 multiply past 64 bits; each such layer is
// refused, while a deconvolution whose stride span passes 2^32 before its paddings are taken
// off still gets its exact extent.
TEST(ResamplingShapeTest, ExtremeKernelsStridesAndFactors) {
  // This is 2^32 - 16, so a product of two such values lies just below 2^64 and one of three lies
  // far beyond it.
  constexpr uint32_t kHuge = 0xfffffff0u;
  {
    TestArena a;
    const uint32_t conv = a.Layer(layer_id::kConvolution, {a.Tensor({1, 1, 8, 8, 1})});
    auto& p = a.Params<LayerConvolution>(conv);
    p.i32KernelH = p.i32KernelW = kHuge;
    p.i32DilationH = p.i32DilationW = kHuge;
    p.i32StrideH = p.i32StrideW = 1;
    p.i32NumOutput = 1;
    EXPECT_EQ(Infer(a, conv), kNnBadArgument);
    // Same padding grows with the kernel, so this case cannot be refused merely for a window
    // larger than its padded input: the padding needed is itself close to 2^64.
    p.i32PadMode = pad_mode::kSame;
    EXPECT_EQ(Infer(a, conv), kNnBadArgument);
  }
  {
    TestArena a;
    const uint32_t d = a.Layer(layer_id::kDeConv, {a.Tensor({1, 1, kHuge, 4, 1})});
    auto& p = a.Params<LayerDeConv>(d);
    p.kernel_h = p.kernel_w = 1;
    p.dilation_h = p.dilation_w = 1;
    p.stride_h = p.stride_w = kHuge;
    p.num_output = 1;
    // The span (H - 1) s is close to 2^64 and no padding is taken off, so the result fits no
    // 32-bit extent.
    EXPECT_EQ(Infer(a, d), kNnBadArgument);
    // H = 2^31 + 1 at stride 4 spans 2^33; paddings of 2^32 - 1 on both sides leave 3 rows.
    TestArena b;
    const uint32_t e = b.Layer(layer_id::kDeConv, {b.Tensor({1, 1, (1u << 31) + 1, 4, 1})});
    auto& q = b.Params<LayerDeConv>(e);
    q.kernel_h = q.kernel_w = q.dilation_h = q.dilation_w = q.stride_w = 1;
    q.stride_h = 4;
    q.num_output = 1;
    q.pad.top = q.pad.bottom = 0xffffffffu;
    ASSERT_EQ(Infer(b, e), kNnOk);
    // The height is 1 + 2^33 - 2 (2^32 - 1) = 3. Taking off the first padding before adding the
    // span gives a negative value on the way, so the sum needs a signed type wider than 32 bits.
    EXPECT_EQ(DimsOf(b.Out(e)), (Dims{1, 1, 3, 4, 1}));
  }
  {
    TestArena a;
    const uint32_t up = a.Layer(layer_id::kUpSample, {a.Tensor({1, 1, kHuge, kHuge, 1})});
    a.Params<LayerUpSample>(up).factor = kHuge;
    EXPECT_EQ(Infer(a, up), kNnBadArgument);
  }
}

TEST(PoolingShapeTest, RoundingConventions) {
  // Without padding (5 - 2) / 2 = 1.5. Convention 0 rounds it up, giving 3 outputs, convention 1
  // rounds down, giving 2, and convention 2 follows the ceil field. With padding 1 the quotient is
  // 2.5, which rounded up would give 4 outputs, but the fourth window would start at row 5, past
  // the input, and is dropped, leaving 3.
  struct Case {
    uint32_t convention, pad, ceil, out_h;
  };
  // 2 x 2, stride 2, on H = 5.
  const Case cases[] = {{0, 0, 0, 3}, {1, 0, 0, 2}, {2, 0, 0, 2}, {2, 0, 1, 3}, {0, 1, 0, 3}};
  for (const Case& c : cases) {
    TestArena a;
    const uint32_t pool = a.Layer(layer_id::kPooling, {a.Tensor({1, 2, 5, 5, 1})}, 2);
    auto& p = a.Params<LayerPooling>(pool);
    p.convention = c.convention;
    p.kernel_h = p.kernel_w = p.stride_h = p.stride_w = 2;
    p.pad = {c.pad, c.pad, c.pad, c.pad};
    p.ceil = c.ceil;
    ASSERT_EQ(Infer(a, pool), kNnOk);
    EXPECT_EQ(a.Out(pool).dims[kDimH], c.out_h) << c.convention << " pad " << c.pad;
    EXPECT_EQ(DimsOf(a.Out(pool, 1)), DimsOf(a.Out(pool))) << "the second output copies";
  }
  TestArena a;
  const uint32_t global = a.Layer(layer_id::kPooling, {a.Tensor({1, 2, 7, 9, 1})});
  // The kernel and stride stay unset: global pooling takes the whole 7 x 9 plane as its window.
  a.Params<LayerPooling>(global).global = 1;
  ASSERT_EQ(Infer(a, global), kNnOk);
  EXPECT_EQ(DimsOf(a.Out(global)), (Dims{1, 2, 1, 1, 1}));
}

TEST(ReshapeShapeTest, WorkedExamples) {
  // A request of 0 takes the input's extent, and kInferredExtent takes what is left: 120 elements
  // over a batch of 2 give 60. In the second case C is 2 x 3 x 4 = 24, without the input's depth
  // of 5. In the third, with order 4, the requested c = 2 and d = 2 come out as C = 4 and D = 1.
  struct Case {
    Dims in;
    uint32_t b, c, h, w, d, order;
    Dims out;
  };
  const Case cases[] = {
      {{2, 3, 4, 5, 1}, 0, kInferredExtent, 1, 1, 1, 0, {2, 60, 1, 1, 1}},
      {{1, 2, 3, 4, 5}, 1, kInferredExtent, 1, 1, 0, 0, {1, 24, 1, 1, 1}},  // output D kept
      {{1, 4, 2, 2, 1}, 0, 2, 0, 0, 2, 4, {1, 4, 2, 2, 1}},
  };
  for (const Case& c : cases) {
    TestArena a;
    const uint32_t r =
        a.Layer(layer_id::kReshape, {a.Tensor({c.in[0], c.in[1], c.in[2], c.in[3], c.in[4]})});
    auto& p = a.Params<LayerReshape>(r);
    p.b = c.b, p.c = c.c, p.h = c.h, p.w = c.w, p.d = c.d, p.order = c.order;
    ASSERT_EQ(Infer(a, r), kNnOk);
    EXPECT_EQ(DimsOf(a.Out(r)), c.out);
  }
  // Requests whose product passes 64 bits leave nothing for the inferred extent.
  TestArena a;
  const uint32_t r = a.Layer(layer_id::kReshape, {a.Tensor({2, 3, 4, 5, 1})});
  auto& p = a.Params<LayerReshape>(r);
  // The four requests multiply to about 2^124, so the product has to be checked before anything is
  // divided by it.
  p.b = p.c = p.h = p.d = 0x7fffffff, p.w = kInferredExtent;
  EXPECT_EQ(Infer(a, r), kNnBadArgument);
}

TEST(SliceShapeTest, SizesAndLimits) {
  struct Case {
    uint32_t p0, p1;
    Dims sizes;
  };
  // Points of zero ask for equal parts, 10 / 3 rounded down to 3, and the tenth channel goes to no
  // output. Points 2 and 5 cut at those channels: 2, then 5 - 2 = 3, then 10 - 5 = 5.
  for (const Case& c : {Case{0, 0, {3, 3, 3}}, Case{2, 5, {2, 3, 5}}}) {
    TestArena a;
    const uint32_t s = a.Layer(layer_id::kSlice, {a.Tensor({1, 10, 4, 4, 1})}, 3);
    auto& p = a.Params<LayerSlice>(s);
    p.axis = 1, p.count = 3, p.points[0] = c.p0, p.points[1] = c.p1;
    ASSERT_EQ(Infer(a, s), kNnOk);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(a.Out(s, i).dims[kDimC], c.sizes[i]);
    EXPECT_EQ(p.outer, 1u);
    // The products of the extents on either side of the axis: the batch of 1 before C, and 4 x 4 x
    // 1 = 16 after it.
    EXPECT_EQ(p.inner, 16u);
  }
  TestArena a;
  const uint32_t s = a.Layer(layer_id::kSlice, {a.Tensor({1, 10, 4, 4, 1})}, 1);
  a.Params<LayerSlice>(s).count = 11;
  EXPECT_EQ(Infer(a, s), kNnBadArgument) << "more than ten slices";
  // The count is valid again before the axis is spoilt, so the second refusal is not a repeat of
  // the first.
  a.Params<LayerSlice>(s).count = 1;
  a.Params<LayerSlice>(s).axis = 9;
  EXPECT_EQ(Infer(a, s), kNnBadArgument) << "axis out of range";
}

TEST(TransposeShapeTest, PermutationRank) {
  struct Case {
    Dims perm;
    uint32_t rank;
  };
  // The rank is that of the permutation the entries form. {0, 2, 3, 1, 0} repeats 0 over all five,
  // but its first four are a permutation of 0 to 3, so the rank is 4 and the last entry is
  // ignored. Five zeros form none, which gives the all-ones answer and a refused inference.
  const Case cases[] = {{{0, 2, 3, 1, 0}, 4},
                        {{0, 2, 1, 3, 4}, 5},
                        {{1, 2, 3, 0, 0}, 4},
                        {{0, 0, 0, 0, 0}, 0xFFFFFFFFu}};
  for (const Case& c : cases) {
    TestArena a;
    const uint32_t t = a.Layer(layer_id::kTranspose, {a.Tensor({2, 3, 4, 5, 1})});
    std::copy(c.perm.begin(), c.perm.end(), a.Params<LayerTranspose>(t).perm);
    EXPECT_EQ(LayerTranspose_PermRank(a.net(), t), c.rank);
    EXPECT_EQ(Infer(a, t), c.rank == 0xFFFFFFFFu ? kNnBadArgument : kNnOk);
  }
  TestArena a;
  const uint32_t t = a.Layer(layer_id::kTranspose, {a.Tensor({2, 3, 4, 5, 1})});
  const uint32_t perm[5] = {0, 2, 3, 1, 0};
  std::copy(perm, perm + 5, a.Params<LayerTranspose>(t).perm);
  ASSERT_EQ(Infer(a, t), kNnOk);
  // Output axis i takes the input extent at perm[i]: from 2, 3, 4, 5 the entries 0, 2, 3, 1 pick
  // 2, 4, 5, 3. The depth, outside a permutation of rank 4, stays 1.
  EXPECT_EQ(DimsOf(a.Out(t)), (Dims{2, 4, 5, 3, 1}));
}

TEST(ElementwiseShapeTest, BroadcastAndBatch) {
  struct Case {
    Dims a, b, out;
    Status status;
  };
  // An input of 1 x 1 planes spreads over the other's 16 x 16. Batches are not symmetric: the
  // second input may have the smaller batch, but a larger one is refused with a status of its own,
  // and the output is then not compared.
  const Case cases[] = {
      {{1, 8, 1, 1, 1}, {1, 8, 16, 16, 1}, {1, 8, 16, 16, 1}, kNnOk},
      {{2, 8, 4, 4, 1}, {1, 8, 4, 4, 1}, {2, 8, 4, 4, 1}, kNnOk},
      {{1, 8, 4, 4, 1}, {2, 8, 4, 4, 1}, {}, kNnBatchMismatch},
  };
  for (const Case& c : cases) {
    TestArena a;
    const uint32_t e =
        a.Layer(layer_id::kEltwise, {a.Tensor({c.a[0], c.a[1], c.a[2], c.a[3], c.a[4]}),
                                     a.Tensor({c.b[0], c.b[1], c.b[2], c.b[3], c.b[4]})});
    EXPECT_EQ(Infer(a, e), c.status);
    if (c.status == kNnOk) {
      EXPECT_EQ(DimsOf(a.Out(e)), c.out);
    }
  }
}

TEST(OtherShapeTest, WorkedExamples) {
  {
    TestArena a;
    const uint32_t s = a.Layer(layer_id::kSoftmax, {a.Tensor({1, 21, 64, 64, 1})});
    ASSERT_EQ(Infer(a, s), kNnOk);
    EXPECT_EQ(a.Params<LayerSoftmax>(s).outer, 1u);
    // The axis is still at its default, and these products fit the channel axis: 64 x 64 = 4096
    // values follow each channel step.
    EXPECT_EQ(a.Params<LayerSoftmax>(s).inner, 4096u);
    a.Params<LayerSoftmax>(s).axis = 7;
    EXPECT_EQ(Infer(a, s), kNnBadArgument) << "axis out of range";
  }
  {
    TestArena a;
    const uint32_t d = a.Layer(layer_id::kDepth2Space, {a.Tensor({1, 12, 3, 3, 1})});
    a.Params<LayerBlockRearrange>(d).block = 2;
    ASSERT_EQ(Infer(a, d), kNnOk);
    // A block of 2 turns 2 x 2 = 4 channels into one, so 12 / 4 = 3, and each side doubles from 3
    // to 6.
    EXPECT_EQ(DimsOf(a.Out(d)), (Dims{1, 3, 6, 6, 1}));
    // Changes the input tensor in place in the arena. Ten channels do not divide by 4, so the same
    // layer is now refused.
    At<NetTensor>(a.net(), IoPairGet(a.net(), LayerAt(a.net(), d)->inputs, 0))->dims[kDimC] = 10;
    EXPECT_EQ(Infer(a, d), kNnBadArgument);
  }
  {
    TestArena a;
    const uint32_t nv = a.Layer(layer_id::kNV21ToRGB, {a.Tensor({1, 1, 1080, 1280, 1})});
    ASSERT_EQ(Infer(a, nv), kNnOk);
    // The single input plane holds the brightness rows and, below them, half as many rows of
    // colour: 720 + 360 = 1080, so the image height is two thirds of the input's.
    EXPECT_EQ(DimsOf(a.Out(nv)), (Dims{1, 3, 720, 1280, 1}));
    const uint32_t yv =
        a.Layer(layer_id::kYV12ToRGB, {a.Tensor({1, 1, 8, 8, 1}, layout::kLumaPlane),
                                       a.Tensor({1, 1, 4, 4, 1}, layout::kChromaPlaneU),
                                       a.Tensor({1, 1, 4, 4, 1}, layout::kChromaPlaneV)});
    EXPECT_EQ(Infer(a, yv), kNnBadArgument) << "YV12 wants V before U";
  }
  {
    TestArena a;
    const uint32_t upper = a.Tensor({1, 3, 8, 8, 1});
    const uint32_t crop = a.Layer(layer_id::kCrop, {upper});
    a.Params<LayerCrop>(crop).width = 5;
    ASSERT_EQ(Infer(a, crop), kNnOk);
    EXPECT_EQ(DimsOf(a.Out(crop)), (Dims{1, 3, 0, 5, 1})) << "a zero limit gives H = 0";
  }
  {
    TestArena a;
    const uint32_t det = a.Layer(
        0x155, {a.Tensor({1, 1, 1, 1, 1}), a.Tensor({1, 1, 1, 1, 1}), a.Tensor({1, 1, 1, 1, 1})});
    EXPECT_EQ(Infer(a, det), kNnBadArgument) << "the default kept count -1 is no extent";
    a.Params<LayerDetectionOutput>(det).keep_top_k = 100;
    ASSERT_EQ(Infer(a, det), kNnOk);
    EXPECT_EQ(DimsOf(a.Out(det)), (Dims{1, 1, 100, 7, 1}));
  }
  {
    TestArena a;
    const uint32_t nn = a.Layer(layer_id::kResizeNearestNeighbor, {a.Tensor({1, 2, 8, 8, 1})});
    auto& p = a.Params<LayerResizeNearestNeighbor>(nn);
    // In this mode the ratio is (in - 1) / (out - 1): for the width 7 / 3, and for the height 7 /
    // 0, which is infinity only because the division is done in floating point.
    p.ratio_mode = 1, p.out_h = 1, p.out_w = 4;
    ASSERT_EQ(Infer(a, nn), kNnOk);
    EXPECT_TRUE(std::isinf(p.ratio_h)) << "an output extent of 1 divides by zero, no trap";
    EXPECT_FLOAT_EQ(p.ratio_w, 7.0f / 3.0f);
  }
}

TEST(LayerTableTest, DescriptorsFollowTheTable) {
  const auto rows = LayerTypeRows();
  EXPECT_EQ(rows.size(), 127u);
  uint32_t in_place = 0;
  for (const LayerTypeRow& row : rows) {
    EXPECT_NE(row.desc->op_type, 22u);
    // The hook's answer is added as 0 or 1, so the total counts the types that can work in place.
    // A type without the hook counts as one that cannot.
    if (row.desc->supports_in_place != nullptr) in_place += row.desc->supports_in_place();
    if (row.raw_id == layer_id::kBase) {
      EXPECT_EQ(row.desc->infer_shape, nullptr);
      EXPECT_EQ(row.desc->supports_in_place, nullptr);
    }
  }
  EXPECT_EQ(in_place, 10u);
  TestArena a;
  // Every type can be created with its defaults and a raw type word.
  for (const LayerTypeRow& row : rows) {
    const uint32_t layer = NetCreateObject(a.net(), row.raw_id);
    ASSERT_NE(layer, 0u);
    EXPECT_EQ(LayerAt(a.net(), layer)->type_word, RawTypeWord(row.raw_id));
    // The base type has no shape rule, so the test puts kNnOk in its place rather than call
    // through a null pointer.
    EXPECT_EQ(row.desc->infer_shape == nullptr ? kNnOk : row.desc->infer_shape(a.net(), 0), kNnOk)
        << "offset 0 is success without effect";
    // Every type shares one arena, so each object is given back before the next is created.
    NetDestroyObject(a.net(), layer);
  }
}

}  // namespace
}  // namespace orvnn
