// The reductions over a network's records, against plain loops: arg-max and arg-min and top-k
// exactly, sums and means within the storage's tolerance.
#include <cmath>
#include <limits>

#include "op_case_harness.h"
#include "orvnn/gpu/ops/op_frame.h"
#include "orvnn/gpu/ops/reduce_ops.h"

namespace orvnn::gpu::test {
namespace {

using In = std::vector<HostTensor>;

// Over the channels of a position: the first channel of the best value, or the sum, maximum or
// minimum.
enum class Over { kArgMax, kArgMin, kSum, kMax, kMin };
// The starting value of 1e300 or -1e300 lies beyond the float range, so the first finite value
// replaces it. The strict comparisons keep the earlier channel among equal values, and scale
// affects sums alone, which turns a sum into a mean.
double OverChannels(const HostTensor& t, const At5& o, Over what, double scale = 1.0) {
  double sum = 0, best = what == Over::kArgMin || what == Over::kMin ? 1e300 : -1e300;
  uint32_t at = 0;
  for (uint32_t c = 0; c < t.dims.c; ++c) {
    const double v = t(o.b, c, o.y, o.x, o.z);
    sum += v;
    const bool better = what == Over::kArgMin || what == Over::kMin ? v < best : v > best;
    if (better) best = v, at = c;
  }
  // The index goes back as a double, so that positions and values share one return type.
  if (what == Over::kArgMax || what == Over::kArgMin) return at;
  return what == Over::kSum ? sum * scale : best;
}

// Over the D x H x W volume of a channel: the first position of the best value, or the sum or
// maximum.
double OverVolume(const HostTensor& t, const At5& o, Over what, double scale = 1.0) {
  const Dims5& s = t.dims;
  double sum = 0, best = what == Over::kArgMin ? 1e300 : -1e300;
  // i counts the positions with x fastest, then y, then z: (z * h + y) * w + x. In a volume of d =
  // 2, h = 5, w = 6, the position z = 1, y = 2, x = 3 is (5 + 2) * 6 + 3 = 45, and this is the
  // number an arg-max must report.
  uint32_t at = 0, i = 0;
  for (uint32_t z = 0; z < s.d; ++z)
    for (uint32_t y = 0; y < s.h; ++y)
      for (uint32_t x = 0; x < s.w; ++x, ++i) {
        const double v = t(o.b, o.c, y, x, z);
        sum += v;
        if (what == Over::kArgMin ? v < best : v > best) best = v, at = i;
      }
  if (what == Over::kArgMax || what == Over::kArgMin) return at;
  return what == Over::kSum ? sum * scale : best;
}

// Top-k along H: output 0 the k largest of a column (first row among equals), output 1 their rows.
double TopK(uint32_t k, const At5& o, const In& in) {
  // Here k is the index of the output, 0 for values and 1 for rows, and not the number of elements
  // selected; that number shows up as the height of the outputs.
  const HostTensor& t = in[0];
  std::vector<bool> taken(t.dims.h, false);
  double best = 0;
  uint32_t at = 0;
  // Each pass picks the largest value not yet taken, so o.y + 1 passes end at the element of rank
  // o.y. For o.y = 2 in a column 4, 9, 9, 1 the passes take rows 1, 2 and 0, and the answer is
  // value 4 at row 0.
  for (uint32_t pass = 0; pass <= o.y; ++pass) {
    best = -std::numeric_limits<double>::infinity();
    // The height stands for no row chosen yet, so the first free row is accepted whatever its
    // value. After that a strict comparison keeps the earlier row among equals.
    at = t.dims.h;
    for (uint32_t y = 0; y < t.dims.h; ++y) {
      const double v = t(o.b, o.c, y, o.x, o.z);
      if (!taken[y] && (at == t.dims.h || v > best)) best = v, at = y;
    }
    // This needs o.y below the input's height: with every row already taken, at would still be the
    // height and index past the end.
    taken[at] = true;
  }
  return k == 0 ? best : at;
}

// One row of the table below. Each word is a byte offset in the layer's record and the value put
// there; outputs holds two extents for top-k and one for the others. Extents run batch, channels,
// height, width, depth. Results that are an input value or a position are marked exact, sums and
// means are not.
struct Case {
  const char* what;
  const OpEnvDesc* desc;
  uint32_t mode;
  std::vector<Word> words;
  Dims5 in;
  std::vector<Dims5> outputs;
  Expect expect;
  bool exact;
};

class ReduceOpTest : public GpuTest, public ::testing::WithParamInterface<bool> {
 protected:
  const bool half_ = GetParam();
};

TEST_P(ReduceOpTest, EachReductionFollowsItsLoop) {
  // The returned lambdas copy what and scale, since they are called long after this call has
  // ended. They ignore the output's index because these operations have a single output; TopK has
  // the same signature and needs no wrapper.
  auto channels = [](Over what, double scale = 1.0) {
    return
        [=](uint32_t, const At5& o, const In& in) { return OverChannels(in[0], o, what, scale); };
  };
  auto volume = [](Over what, double scale = 1.0) {
    return [=](uint32_t, const At5& o, const In& in) { return OverVolume(in[0], o, what, scale); };
  };
  // The scales of the means are tied to the extents of their rows: 1 / 3 for three channels and 1
  // / 30 for a plane of 5 x 6. Changing such an input means changing its scale too. For the arg
  // operations the word at 32 selects channels with 1 and the volume with 7; for the reductions it
  // selects the operation.
  const Case kCases[] = {
      {"arg-max over the channels",
       &kOclArgMaxDesc,
       0,
       {{32, 1}},
       {2, 5, 3, 7},
       {{2, 1, 3, 7}},
       channels(Over::kArgMax),
       true},
      {"arg-min over the channels",
       &kOclArgMinDesc,
       0,
       {{32, 1}},
       {1, 4, 3, 6, 2},
       {{1, 1, 3, 6, 2}},
       channels(Over::kArgMin),
       true},
      {"arg-max over the volume",
       &kOclArgMaxDesc,
       0,
       {{32, 7}},
       {2, 3, 5, 6, 2},
       {{2, 3, 1, 1}},
       volume(Over::kArgMax),
       true},
      {"arg-min over the volume",
       &kOclArgMinDesc,
       0,
       {{32, 7}},
       {1, 3, 9, 13},
       {{1, 3, 1, 1}},
       volume(Over::kArgMin),
       true},
      {"mean over the channels",
       &kOclReduceDesc,
       kReduceChannels,
       {{32, 0}},
       {2, 3, 3, 5},
       {{2, 1, 3, 5}},
       channels(Over::kSum, 1.0 / 3),
       false},
      {"sum over the channels",
       &kOclReduceDesc,
       kReduceChannels,
       {{32, 1}},
       {1, 5, 3, 5},
       {{1, 1, 3, 5}},
       channels(Over::kSum),
       false},
      {"maximum over the channels",
       &kOclReduceDesc,
       kReduceChannels,
       {{32, 5}},
       {1, 5, 3, 5},
       {{1, 1, 3, 5}},
       channels(Over::kMax),
       true},
      {"minimum over the channels",
       &kOclReduceDesc,
       kReduceChannels,
       {{32, 6}},
       {1, 5, 3, 5},
       {{1, 1, 3, 5}},
       channels(Over::kMin),
       true},
      {"mean of each plane",
       &kOclReduceDesc,
       kReducePlanes,
       {{32, 0}},
       {2, 3, 5, 6},
       {{2, 3, 1, 1}},
       volume(Over::kSum, 1.0 / 30),
       false},
      {"sum of each plane",
       &kOclReduceDesc,
       kReducePlanes,
       {{32, 1}},
       {1, 3, 7, 9},
       {{1, 3, 1, 1}},
       volume(Over::kSum),
       false},
      {"maximum of each plane",
       &kOclReduceDesc,
       kReducePlanes,
       {{32, 5}},
       {1, 3, 7, 9},
       {{1, 3, 1, 1}},
       volume(Over::kMax),
       true},
      {"top 3 of 9 rows",
       &kOclTopKDesc,
       0,
       {{32, 2}, {36, 3}},
       {1, 2, 9, 5},
       {{1, 2, 3, 5}, {1, 2, 3, 5}},
       &TopK,
       true},
      {"top 5 of 300 rows",
       &kOclTopKDesc,
       0,
       {{32, 2}, {36, 5}},
       {2, 1, 300, 3},
       {{2, 1, 5, 3}, {2, 1, 5, 3}},
       &TopK,
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // A new harness for each row keeps the tensors and words of one case out of the next.
    OpCaseHarness h(half_);
    h.Input(c.in);
    for (const Dims5& d : c.outputs) h.Output(d);
    h.Words(c.words);
    // Top-k's marks: laid out as its input, in the output's storage.
    const Dims5 in = c.in;
    auto marks = [&](uint8_t* record) {
      NetTensor t{};
      t.data_type = half_ ? kTypeHalf : dtype::kFloat32;
      // Width and height are padded to multiples of four, so the input of 9 rows and 5 columns
      // gives the factors 12 for the height and 8 for the width.
      t.factors[0] = AlignUp(in.w, 4), t.factors[1] = AlignUp(in.h, 4);
      t.factors[2] = uint32_t(in.planes());
      StoreTensor(record + 76, t);
    };
    // The lambda captures, so it cannot share a conditional expression with nullptr. As a
    // std::function it can, and the nullptr side becomes an empty function for the operators
    // without marks.
    const std::function<void(uint8_t*)> setup = marks;
    ASSERT_EQ(h.Run(*c.desc, c.mode, c.desc == &kOclTopKDesc ? setup : nullptr), kNnOk);
    h.Check(c.expect, c.exact);
  }
}

// The last row is no refusal: a top-k of zero elements succeeds. Statuses alone are compared here,
// not output values.
TEST_P(ReduceOpTest, RefusalsAndEmptySelections) {
  struct Refusal {
    const char* what;
    const OpEnvDesc* desc;
    uint32_t mode;
    std::vector<Word> words;
    Status status;
  };
  // The same operation word can be valid in one mode and refused in the other: 6, the minimum,
  // works over the channels in the test above but is a bad argument for the planes.
  const Refusal kRefusals[] = {
      {"arg-max along the rows", &kOclArgMaxDesc, 0, {{32, 3}}, kNnBadArgument},
      {"reduce operation 2 over the channels",
       &kOclReduceDesc,
       kReduceChannels,
       {{32, 2}},
       kNnBadArgument},
      {"reduce operation 4 over the planes",
       &kOclReduceDesc,
       kReducePlanes,
       {{32, 4}},
       kNnBadArgument},
      {"reduce minimum of the planes", &kOclReduceDesc, kReducePlanes, {{32, 6}}, kNnBadArgument},
      {"reduce mode 2", &kOclReduceDesc, 2, {{32, 0}}, kNnBadArgument},
      {"top 0", &kOclTopKDesc, 0, {{32, 2}, {36, 0}}, kNnOk},
  };
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.what);
    OpCaseHarness h(half_);
    h.Input({1, 2, 4, 4});
    h.Output({1, 1, 4, 4});
    // The second output is there for top-k; the other rows are given it as well so that one setup
    // serves the whole table.
    h.Output({1, 1, 4, 4});
    h.Words(r.words);
    const std::function<void(uint8_t*)> marks = [](uint8_t* record) {
      NetTensor t{};
      t.data_type = dtype::kFloat32;
      // The input's 4 x 4 planes are already multiples of four and need no padding.
      t.factors[0] = t.factors[1] = t.factors[2] = 4;
      StoreTensor(record + 76, t);
    };
    EXPECT_EQ(h.Run(*r.desc, r.mode, r.desc == &kOclTopKDesc ? marks : nullptr), r.status);
  }
}

// Each test of the suite runs twice, with float and with half storage, and the name generator puts
// the storage into the test's name.
INSTANTIATE_TEST_SUITE_P(Storage, ReduceOpTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Half" : "Float"; });

}  // namespace
}  // namespace orvnn::gpu::test
