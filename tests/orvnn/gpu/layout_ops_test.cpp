// The layout, slicing and padding operators over a network's records, against plain loops:
// every element exactly, in float and half storage.
#include <cfloat>
#include <cmath>

#include "op_case_harness.h"
#include "orvnn/gpu/ops/concat_op.h"
#include "orvnn/gpu/ops/layout_ops.h"
#include "orvnn/gpu/ops/slice_pad_ops.h"

namespace orvnn::gpu::test {
namespace {

using In = std::vector<HostTensor>;

// One row of the case table. The expectation is a function of the output's number, an element's
// coordinates and the host copies of the inputs, so a row states its result as a formula and
// stores no expected values. The record word picks the form of the transpose and tile operators;
// the other rows leave it 0.
struct Case {
  const char* what;
  const OpEnvDesc* desc;
  uint32_t record_word;
  std::vector<Word> words;
  std::vector<Dims5> inputs;
  std::vector<Dims5> outputs;
  Expect expect;
  // The default lets rows with a single input leave this out; the three gather rows fill it, one
  // value per entry of their index tensor.
  std::vector<float> second_input = {};  // values of input 1 (indices)
};

// Element n of a tensor's dense order: channel-height-width, or height-width-channel.
float Dense(const HostTensor& t, size_t n, bool hwc) {
  const Dims5& s = t.dims;
  if (!hwc) return t.v[n];
  // Channels run fastest, then columns, rows and batch items. With C = 3, H = 4, W = 6, n = 20
  // gives c = 20 % 3 = 2, x = 6 % 6 = 0 and y = 6 / 6 = 1, in batch item 0.
  const uint32_t c = n % s.c, x = (n / s.c) % s.w, y = (n / s.c / s.w) % s.h;
  const uint32_t b = uint32_t(n / (size_t{s.c} * s.w * s.h));
  return t(b, c, y, x);
}

// Mirrors p about the first and last element without repeating the edge: with n = 4, -2 becomes 2
// and 5 becomes 2 * 3 - 5 = 1. It loops because one fold can land beyond the other end: with n =
// 2, 3 becomes -1 and then 1. A p outside the range needs n of at least 2, since with n = 1 the
// folds would swap 1 and -1 without end.
int Reflect(int p, int n) {
  while (p < 0 || p >= n) p = p < 0 ? -p : 2 * (n - 1) - p;
  return p;
}

// The permuted read: output axis i (B, C, H, W) takes input axis perm[i].
Expect Permuted(std::array<uint32_t, 4> perm) {
  // The permutation is captured by value because the returned function outlives this call.
  return [perm](uint32_t, const At5& o, const In& in) {
    const uint32_t oc[4] = {o.b, o.c, o.y, o.x};
    uint32_t j[4];
    // Turns output coordinates into input ones, so the index on the left is perm[i]. For {0, 2, 3,
    // 1} the output element (b, c, y, x) reads the input at (b, x, c, y). Each axis must occur
    // once in perm, or an entry of j would stay unset.
    for (int i = 0; i < 4; ++i) j[perm[i]] = oc[i];
    return in[0](j[0], j[1], j[2], j[3]);
  };
}

// A padded plane: mode 0 the value, 1 reflect, 3 the nearest edge.
Expect Padded(int mode, float value, int left, int top, int front = 0) {
  return [=](uint32_t, const At5& o, const In& in) -> double {
    const Dims5& s = in[0].dims;
    // The subtraction is done on signed values, as elements before the input get negative
    // positions. The padding at the far end has no parameter: it follows from the output's
    // extents. With left = 2, a width of 5 and 9 output columns, x runs from -2 to 6, so two
    // columns on either side are padding.
    const int x = int(o.x) - left, y = int(o.y) - top, z = int(o.z) - front;
    const bool inside = x >= 0 && y >= 0 && z >= 0 && x < int(s.w) && y < int(s.h) && z < int(s.d);
    // The test comes before the read, so the input is not indexed with a position outside it.
    if (mode == 0) return inside ? in[0](o.b, o.c, y, x, z) : value;
    if (mode == 1) return in[0](o.b, o.c, Reflect(y, s.h), Reflect(x, s.w), Reflect(z, s.d));
    // The clamp happens before the cast to unsigned; the other way round, -1 would become a huge
    // number and pick the last element instead of the first.
    auto edge = [](int p, uint32_t n) { return uint32_t(std::clamp(p, 0, int(n) - 1)); };
    return in[0](o.b, o.c, edge(y, s.h), edge(x, s.w), edge(z, s.d));
  };
}

// Output k of a slice along `axis` (0 B, 1 C, 2 H, 3 W) with the given extents.
Expect Sliced(int axis, std::vector<uint32_t> sizes) {
  return [=](uint32_t k, const At5& o, const In& in) {
    uint32_t p[4] = {o.b, o.c, o.y, o.x};
    // Output k starts where the outputs before it end. With sizes {3, 3, 4} on the channels,
    // channel 1 of output 2 reads input channel 3 + 3 + 1 = 7. The last size is not read here; it
    // documents the full split.
    for (uint32_t i = 0; i < k; ++i) p[axis] += sizes[i];
    return in[0](p[0], p[1], p[2], p[3], o.z);
  };
}

// The parameter is the storage: true runs a test in half, false in float. Each TEST_P below
// therefore runs twice.
class LayoutOpTest : public GpuTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Can be set in the initialiser because GoogleTest supplies the parameter before it constructs
  // the fixture.
  const bool half_ = GetParam();
};

// Runs each row on a harness of its own and compares the outputs with the row's formula. Moving
// data involves no arithmetic, so the comparison needs no tolerance.
TEST_P(LayoutOpTest, EachClassMovesEveryElementAsItsLoopDoes) {
  // Extents are listed as B, C, H, W and, where a row has one, D. Values such as 3, 5 and 7 differ
  // from each other so that a read along the wrong axis lands on a different element.
  const Case kCases[] = {
      {"reshape, channel order",
       &kOclReshapeDesc,
       0,
       {},
       {{1, 3, 4, 6}},
       {{1, 2, 6, 6}},
       [](uint32_t, const At5& o, const In& in) {
         // Both shapes hold 72 elements, and the dense position stays the same. Output (c 1, y 0,
         // x 0) is element 36, which in the input is channel 1, row 2, column 0.
         return in[0].v[o.index({1, 2, 6, 6})];
       }},
      {"reshape, channel-last order",
       &kOclReshapeDesc,
       0,
       {{48, 4}},
       {{1, 3, 4, 6}},
       {{1, 6, 2, 6}},
       [](uint32_t, const At5& o, const In& in) {
         // The position is counted in the output with its 6 channels fastest, then Dense finds the
         // same position in the input's own channel-last order. Output row 1, column 0, channel 0
         // is n = 36, which is input row 2, column 0, channel 0.
         const size_t n = ((size_t{o.y} * 6 + o.x) * 6) + o.c;
         return Dense(in[0], n, true);
       }},
      {"reshape 279 with two batch items",
       &kOclReshapeChw279Desc,
       0,
       {{48, 4}},
       {{2, 3, 5, 2}},
       {{1, 5, 3, 4}},
       [](uint32_t, const At5& o, const In& in) {
         // The 60 values run on across the batch boundary: the second item starts at element 30,
         // which is channel 2, row 1, column 2 of the output. The words are those of the
         // channel-last row above, yet the order here is channel-height-width.
         return in[0].v[o.index({1, 5, 3, 4})];
       }},
      {"permute, rows and columns",
       &kOclPermuteDesc,
       0,
       {{32, 0}, {36, 1}, {40, 3}, {44, 2}, {84, 4}},
       {{1, 3, 5, 7}},
       {{1, 3, 7, 5}},
       Permuted({0, 1, 3, 2})},
      {"permute to channel last",
       &kOclPermuteDesc,
       0,
       {{32, 0}, {36, 2}, {40, 3}, {44, 1}, {84, 4}},
       {{2, 3, 5, 7}},
       {{2, 5, 7, 3}},
       Permuted({0, 2, 3, 1})},
      {"transpose, a permutation of rank 4",
       &kOclTransposeDesc,
       kTransposePermute,
       {{40, 0}, {44, 3}, {48, 1}, {52, 2}, {56, 0}},
       {{1, 3, 5, 7}},
       {{1, 7, 3, 5}},
       Permuted({0, 3, 1, 2})},
      {"transpose, rows and columns",
       &kOclTransposeDesc,
       kTransposeHw,
       {},
       {{2, 3, 5, 7}},
       {{2, 3, 7, 5}},
       [](uint32_t, const At5& o, const In& in) { return in[0](o.b, o.c, o.x, o.y); }},
      {"transpose, depth and channels",
       &kOclTransposeDesc,
       kTransposeDepthChannels,
       {},
       {{1, 3, 4, 5, 2}},
       {{1, 2, 4, 5, 3}},
       [](uint32_t, const At5& o, const In& in) { return in[0](o.b, o.z, o.y, o.x, o.c); }},
      {"transpose, blocks of planes",
       &kOclTransposeDesc,
       kTransposeLayerBlocks,
       {{72, 2}, {76, 3}},
       {{2, 6, 3, 5}},
       {{2, 6, 3, 5}},
       [](uint32_t, const At5& o, const In& in) {
         // Plane j b + i of the output (b = 2 rows of a = 3) is plane i a + j of the input.
         return in[0](o.b, (o.c % 2) * 3 + o.c / 2, o.y, o.x);
       }},
      {"tile, every axis",
       &kOclTileDesc,
       kTileAll,
       {},
       {{1, 2, 3, 5}},
       {{2, 4, 6, 10}},
       [](uint32_t, const At5& o, const In& in) { return in[0](0, o.c % 2, o.y % 3, o.x % 5); }},
      {"tile, rows and columns",
       &kOclTileDesc,
       kTileHw,
       {},
       {{1, 3, 3, 5}},
       {{1, 3, 6, 15}},
       [](uint32_t, const At5& o, const In& in) { return in[0](0, o.c, o.y % 3, o.x % 5); }},
      {"tile, channels",
       &kOclTileDesc,
       kTileChannels,
       {},
       {{1, 2, 4, 5}},
       {{1, 6, 4, 5}},
       [](uint32_t, const At5& o, const In& in) { return in[0](0, o.c % 2, o.y, o.x); }},
      {"shuffle, 2 groups",
       &kOclShuffleChannelDesc,
       0,
       {{32, 2}, {48, 2}},
       {{1, 6, 3, 5}},
       {{1, 6, 3, 5}},
       [](uint32_t, const At5& o, const In& in) {
         // Two groups of three planes are interleaved: output channels 0 to 5 read input channels
         // 0, 3, 1, 4, 2, 5.
         return in[0](0, (o.c % 2) * 3 + o.c / 2, o.y, o.x);
       }},
      {"shuffle, 3 groups, two batch items",
       &kOclShuffleChannelDesc,
       0,
       {{32, 3}, {48, 3}},
       {{2, 6, 3, 5}},
       {{2, 6, 3, 5}},
       [](uint32_t, const At5& o, const In& in) {
         // Three groups of two planes: output channels 0 to 5 read input channels 0, 2, 4, 1, 3,
         // 5, in each batch item separately.
         return in[0](o.b, (o.c % 3) * 2 + o.c / 3, o.y, o.x);
       }},
      {"shuffle, no groups",
       &kOclShuffleChannelDesc,
       0,
       {},
       {{1, 4, 3, 5}},
       {{1, 4, 3, 5}},
       [](uint32_t, const At5& o, const In& in) { return in[0](0, o.c, o.y, o.x); }},
      {"gather channels",
       &kOclGatherDesc,
       0,
       {{32, 1}},
       {{1, 5, 3, 6}, {1, 3, 1, 1}},
       {{1, 3, 3, 6}},
       [](uint32_t, const At5& o, const In& in) {
         // The indices are stored as floating-point values and are cast back for the lookup.
         // Indices {4, 0, 2} put the last input channel first.
         return in[0](0, uint32_t(in[1].v[o.c]), o.y, o.x);
       },
       {4, 0, 2}},
      {"gather columns",
       &kOclGatherDesc,
       0,
       {{32, 3}},
       {{1, 2, 3, 6}, {1, 1, 1, 5}},
       {{1, 2, 3, 5}},
       [](uint32_t, const At5& o, const In& in) {
         // Index 5 occurs twice, so output columns 0 and 1 are both copies of the last input
         // column.
         return in[0](0, o.c, o.y, uint32_t(in[1].v[o.x]));
       },
       {5, 5, 0, 3, 1}},
      {"gather rows",
       &kOclGatherDesc,
       0,
       {{32, 2}},
       {{1, 2, 5, 6}, {1, 1, 4, 1}},
       {{1, 2, 4, 6}},
       [](uint32_t, const At5& o, const In& in) {
         // Rows 1 and 2 of the output both read input row 0, and row 0 reads the last one, row 4.
         return in[0](0, o.c, uint32_t(in[1].v[o.y]), o.x);
       },
       {4, 0, 0, 2}},
      // Slices: launch 0 fills the first two outputs, each later launch one more.
      {"slice channels 3, 3, 4",
       &kOclSliceDesc,
       0,
       {{32, 1}},
       {{1, 10, 3, 5}},
       {{1, 3, 3, 5}, {1, 3, 3, 5}, {1, 4, 3, 5}},
       Sliced(1, {3, 3, 4})},
      {"slice columns 3, 5, 3",
       &kOclSliceDesc,
       0,
       {{32, 3}},
       {{1, 2, 3, 11}},
       {{1, 2, 3, 3}, {1, 2, 3, 5}, {1, 2, 3, 3}},
       Sliced(3, {3, 5, 3})},
      {"slice columns 4, 4",
       &kOclSliceDesc,
       0,
       {{32, 3}},
       {{1, 2, 3, 8}},
       {{1, 2, 3, 4}, {1, 2, 3, 4}},
       Sliced(3, {4, 4})},
      {"slice rows 2, 5",
       &kOclSliceDesc,
       0,
       {{32, 2}},
       {{1, 2, 7, 5}},
       {{1, 2, 2, 5}, {1, 2, 5, 5}},
       Sliced(2, {2, 5})},
      {"slice batch 1, 2",
       &kOclSliceDesc,
       0,
       {{32, 0}},
       {{3, 2, 3, 5}},
       {{1, 2, 3, 5}, {2, 2, 3, 5}},
       Sliced(0, {1, 2})},
      {"strided slice from two begins",
       &kOclStridedSliceDesc,
       0,
       {{32, 2}, {36, 0xFFFFFFFEu}},
       {{1, 2, 5, 9}},
       {{1, 2, 4, 6}},
       [](uint32_t, const At5& o, const In& in) { return in[0](0, o.c, o.y, o.x + 2); }},
      {"strided slice by axis",
       &kOclStridedSlice795Desc,
       0,
       {{56, 1}, {60, 1}, {64, 2}, {92, 1}, {96, 2}, {100, 1}, {104, 2}, {108, 1}},
       {{1, 5, 6, 11}},
       {{1, 2, 5, 4}},
       [](uint32_t, const At5& o, const In& in) {
         // Each axis has its own begin and stride: channels 1 and 3, rows 1 to 5, columns 2, 4, 6
         // and 8.
         return in[0](0, 1 + 2 * o.c, 1 + o.y, 2 + 2 * o.x);
       }},
      {"padding, a value",
       &kOclPaddingDesc,
       0,
       {{32, 0}, {36, Bits(1.5f)}, {56, 1}, {64, 2}},
       {{1, 2, 4, 5}},
       {{1, 2, 7, 9}},
       Padded(0, 1.5f, 2, 1)},
      {"padding, reflected",
       &kOclPaddingDesc,
       0,
       {{32, 1}, {56, 2}, {64, 3}},
       {{1, 2, 4, 5}},
       {{1, 2, 7, 10}},
       Padded(1, 0, 3, 2)},
      {"padding, replicated",
       &kOclPaddingDesc,
       0,
       {{32, 3}, {56, 1}, {64, 1}},
       {{1, 3, 4, 5}},
       {{1, 3, 7, 8}},
       Padded(3, 0, 1, 1)},
      {"padding 3-D on one slice",
       &kOclPadding3DDesc,
       0,
       {{32, 0}, {68, Bits(-0.5f)}, {44, 1}, {52, 2}},
       {{1, 2, 4, 5}},
       {{1, 2, 6, 8}},
       Padded(0, -0.5f, 2, 1)},
      {"padding 3-D, a value",
       &kOclPadding3DDesc,
       0,
       {{32, 0}, {68, Bits(2.0f)}, {44, 1}, {48, 1}, {52, 1}, {56, 2}, {72, 1}, {76, 1}},
       {{1, 2, 3, 4, 2}},
       {{1, 2, 5, 7, 4}},
       Padded(0, 2.0f, 1, 1, 1)},
      {"padding 3-D, reflected",
       &kOclPadding3DDesc,
       0,
       {{32, 1}, {44, 2}, {48, 1}, {52, 1}, {56, 1}, {72, 1}, {76, 2}},
       {{1, 2, 4, 4, 3}},
       {{1, 2, 7, 6, 6}},
       Padded(1, 0, 1, 2, 1)},
      {"constant channels",
       &kOclConstExpandDesc,
       0,
       {{32, Bits(0.25f)}, {36, 3}, {40, 1}},
       {{1, 2, 3, 5}},
       {{1, 5, 3, 5}},
       [](uint32_t, const At5& o, const In& in) {
         // The two input channels come first and the three constant ones follow. The value 0.25
         // has an exact half representation, so the exact comparison holds in both storages.
         return o.c < 2 ? double(in[0](0, o.c, o.y, o.x)) : 0.25;
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // A new harness per row keeps tensors and words of one case out of the next.
    OpCaseHarness h(half_);
    for (size_t i = 0; i < c.inputs.size(); ++i)
      h.Input(c.inputs[i], i == 1 ? c.second_input : std::vector<float>{});
    // The order of these calls gives the output numbers that the expectation receives as its first
    // argument.
    for (const Dims5& d : c.outputs) h.Output(d);
    h.Words(c.words);
    // A failed run ends the whole test, since there would be no output to compare; the trace names
    // the row.
    ASSERT_EQ(h.Run(*c.desc, c.record_word), kNnOk);
    h.Check(c.expect, true);
  }
}

// Compares statuses and reads no output. An unsupported padding mode gives kNnNoBackend, while a
// wrong axis, too many outputs or an empty extent gives kNnBadArgument. One row expects success: a
// slice into a single output marks the lower end of what is accepted.
TEST_P(LayoutOpTest, RefusalsGiveTheirStatuses) {
  struct Refusal {
    const char* what;
    const OpEnvDesc* desc;
    std::vector<Word> words;
    Dims5 in;
    std::vector<Dims5> outputs;
    Status status;
  };
  // The twenty single channels add up to the input's 20, so the extents agree and the number of
  // launches is what remains to refuse.
  const std::vector<Dims5> twenty(20, Dims5{1, 1, 2, 4});
  const Refusal kRefusals[] = {
      {"slice along axis 4",
       &kOclSliceDesc,
       {{32, 4}},
       {1, 4, 2, 4},
       {{1, 2, 2, 4}, {1, 2, 2, 4}},
       kNnBadArgument},
      // Nineteen launches do not fit the record's eighteen kernel slots.
      {"slice into 20 outputs", &kOclSliceDesc, {{32, 1}}, {1, 20, 2, 4}, twenty, kNnBadArgument},
      {"slice into one output", &kOclSliceDesc, {{32, 1}}, {1, 4, 2, 4}, {{1, 4, 2, 4}}, kNnOk},
      {"symmetric padding",
       &kOclPaddingDesc,
       {{32, 2}},
       {1, 1, 2, 4},
       {{1, 1, 2, 4}},
       kNnNoBackend},
      {"padding mode 7", &kOclPaddingDesc, {{32, 7}}, {1, 1, 2, 4}, {{1, 1, 2, 4}}, kNnNoBackend},
      {"replicated 3-D padding",
       &kOclPadding3DDesc,
       {{32, 3}},
       {1, 1, 2, 4, 2},
       {{1, 1, 2, 4, 2}},
       kNnNoBackend},
      {"constant along the rows",
       &kOclConstExpandDesc,
       {{40, 2}},
       {1, 1, 2, 4},
       {{1, 2, 2, 4}},
       kNnBadArgument},
      {"an empty output", &kOclTileDesc, {}, {1, 1, 2, 4}, {{1, 0, 2, 4}}, kNnBadArgument},
  };
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.what);
    OpCaseHarness h(half_);
    h.Input(r.in);
    for (const Dims5& d : r.outputs) h.Output(d);
    h.Words(r.words);
    // EXPECT lets the remaining rows run after a mismatch, as no later step depends on this one.
    EXPECT_EQ(h.Run(*r.desc), r.status);
  }
}

// Two operands of three channels in two batch items, the same rectified up to a bound, and a
// chain of three through a planned block: channel 2k + i of each pass's destination is
// channel k of its operand i. Then what the kernel cannot place, and a chain whose block is too
// small for its intermediate: 2.
TEST_P(LayoutOpTest, ShuffleConcatenationInterleavesTheChannels) {
  // A row without an expectation is one that must be refused with kNnBadArgument.
  struct ShuffleCase {
    const char* what;
    std::vector<Dims5> inputs;
    Dims5 output;
    uint32_t activation;
    Expect expect;  // none: refused
    // A row of 8 holds the 5 columns of the chain's intermediate; the last case lowers it to 4.
    uint32_t block_row = 8;
  };
  static constexpr float kBound = 0.75f;
  // Output channel 5 reads channel 2 of operand 1.
  const Expect pair = [](uint32_t, const At5& o, const In& in) {
    return in[o.c % 2](o.b, o.c / 2, o.y, o.x);
  };
  // The first pass interleaves inputs 0 and 1 into four channels, and the second interleaves those
  // with input 2. Odd output channels thus come from input 2, and even ones undo two passes:
  // channel 6 is intermediate channel 3, which is channel 1 of input 1.
  const Expect chain = [](uint32_t, const At5& o, const In& in) {
    return o.c % 2 == 1 ? in[2](0, o.c / 2, o.y, o.x) : in[o.c / 2 % 2](0, o.c / 4, o.y, o.x);
  };
  const std::vector<Dims5> two = {{1, 2, 3, 5}, {1, 2, 3, 5}};
  // The third input has as many channels as the first two together, because a pass needs operands
  // of equal channels. The accepted chain and the one with the small block share these extents, so
  // the block alone makes the difference.
  const std::vector<Dims5> three = {{1, 2, 3, 5}, {1, 2, 3, 5}, {1, 4, 3, 5}};
  const ShuffleCase kCases[] = {
      {"two operands, two batch items", {{2, 3, 5, 7}, {2, 3, 5, 7}}, {2, 6, 5, 7}, 0, pair},
      {"rectified up to a bound",
       {{1, 3, 5, 7}, {1, 3, 5, 7}},
       {1, 6, 5, 7},
       1,
       [&](uint32_t k, const At5& o, const In& in) {
         // Applies the bound to the plain pair's result. The bound is cast because std::clamp
         // needs its three arguments of one type.
         return std::clamp(pair(k, o, in), 0.0, double(kBound));
       }},
      {"a chain of three", three, {1, 8, 3, 5}, 0, chain},
      {"unequal channels", {{1, 3, 3, 5}, {1, 2, 3, 5}}, {1, 5, 3, 5}, 0, nullptr},
      {"a depth", {{1, 2, 3, 5, 2}, {1, 2, 3, 5, 2}}, {1, 4, 3, 5, 2}, 0, nullptr},
      {"other rows", {{1, 2, 3, 5}, {1, 2, 2, 5}}, {1, 4, 3, 5}, 0, nullptr},
      {"the leaky rectifier", two, {1, 4, 3, 5}, 2, nullptr},
      {"one input", {{1, 2, 3, 5}}, {1, 2, 3, 5}, 0, nullptr},
      // Rows of 4 in the block, of 5 in the intermediate.
      {"a small block", three, {1, 8, 3, 5}, 0, nullptr, 4},
  };
  for (const ShuffleCase& c : kCases) {
    SCOPED_TRACE(c.what);
    OpCaseHarness h(half_);
    for (const Dims5& d : c.inputs) h.Input(d);
    h.Output(c.output);
    // The block is planned for every row, including those of two operands, and has the storage
    // type under test.
    h.Block({c.block_row, 4, 4, half_ ? kTypeHalf : dtype::kFloat32});
    const Status s = h.Run(kOclShuffleChannelConcatDesc, 0, [&](uint8_t* record) {
      auto* r = reinterpret_cast<OclShuffleChannelConcatOpEnv*>(record);
      r->activation = c.activation;
      // Without the bounded rectifier the bound is the largest float, which leaves finite values
      // as they are.
      r->bound = c.activation == 1 ? kBound : FLT_MAX;
    });
    // A refused row stops here, before the check would call an empty function.
    if (!c.expect) {
      EXPECT_EQ(s, kNnBadArgument);
      continue;
    }
    ASSERT_EQ(s, kNnOk);
    h.Check(c.expect, true);
  }
}

// The generator ends the test names in Float or Half, which makes it possible to filter by
// storage.
INSTANTIATE_TEST_SUITE_P(Storage, LayoutOpTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Half" : "Float"; });

}  // namespace
}  // namespace orvnn::gpu::test
