// Softmax through the engine along each axis: float results against double precision (tails
// of rows and planes, batches), 8-bit results against the integer formula, and a table whose
// weights sum to zero.
#include <gtest/gtest.h>

#include <cmath>

#include "layer_net.h"
#include "orvnn/core/layer_desc.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/layers/workspaces.h"
#include "run_checks.h"

namespace orvnn {
namespace {

using testing::Buffer;
using testing::CpuNet;
using testing::Dims;

// The braces widen b to size_t before the first multiplication, so the rest of the chain is
// computed in size_t as well and a large tensor does not wrap at 32 bits.
size_t At(const Dims& d, uint32_t b, uint32_t c, uint32_t h, uint32_t w) {
  return ((size_t{b} * d.c + c) * d.h + h) * d.w + w;
}

// The index of element k of line i along the axis, and the line count.
size_t LineElement(const Dims& d, uint32_t axis, uint32_t b, uint32_t i, uint32_t k) {
  if (axis == 3) return At(d, b, i / d.h, i % d.h, k);
  if (axis == 2) return At(d, b, i / d.w, k, i % d.w);
  return At(d, b, k, i / d.w, i % d.w);
}
// Lines of one batch entry. Lines times Length is c * h * w on each axis: {2, 3, 3, 5} has 9 lines
// of 5 along axis 3 and 15 lines of 3 along axes 2 and 1.
uint32_t Lines(const Dims& d, uint32_t axis) {
  return axis == 3 ? d.c * d.h : axis == 2 ? d.c * d.w : d.h * d.w;
}
uint32_t Length(const Dims& d, uint32_t axis) { return axis == 3 ? d.w : axis == 2 ? d.h : d.c; }

template <class T>
Status RunSoftmax(const Dims& d, uint32_t axis, const std::vector<T>& x, std::vector<T>* y,
                  const std::vector<uint16_t>& table = {}, int32_t zo = 0) {
  writer::Graph g;
  const auto in = g.AddInput(d.Shape(), testing::TypeOf<T>());
  const uint32_t l = g.AddLayer(layer_id::kSoftmax, {in});
  g.Params<LayerSoftmax>(l).axis = axis;
  // Float runs pass no table and copy nothing. The 8-bit runs pass 256 entries, one for each
  // distance 0 to 255 below a line's maximum.
  std::copy(table.begin(), table.end(), g.Params<LayerSoftmax>(l).exp_table);
  if (sizeof(T) == 1) g.SetTensorType(g.Output(l), dtype::kUint8, 1.0f / 256, zo);
  g.MarkOutput(g.Output(l));
  CpuNet n(g);
  std::vector<Buffer<T>> ins = {{d, x}}, outs = {{d, {}}};
  const Status s = testing::Forward(n, ins, outs);
  *y = outs[0].v;
  return s;
}

TEST(SoftmaxTest, FloatAlongEveryAxis) {
  const Dims d = {2, 3, 3, 5};  // rows of 5, planes of 15: both end in single elements
  std::vector<float> x = testing::Ramp(d.Count(), 31, -6.0f, 6.0f);
  x[7] = -95.0f;  // far below its lines' maxima
  for (uint32_t axis : {1u, 2u, 3u}) {
    SCOPED_TRACE(axis);
    std::vector<float> y;
    ASSERT_EQ(RunSoftmax<float>(d, axis, x, &y), kNnOk);
    for (uint32_t b = 0; b < d.b; ++b)
      for (uint32_t i = 0; i < Lines(d, axis); ++i) {
        // With the maximum subtracted, the largest term is exp(0) = 1, so the sum is at least 1:
        // the exponentials cannot overflow and the division is never by zero.
        double m = -1e300, sum = 0;
        for (uint32_t k = 0; k < Length(d, axis); ++k)
          m = std::max(m, double{x[LineElement(d, axis, b, i, k)]});
        for (uint32_t k = 0; k < Length(d, axis); ++k)
          sum += std::exp(x[LineElement(d, axis, b, i, k)] - m);
        for (uint32_t k = 0; k < Length(d, axis); ++k) {
          const size_t at = LineElement(d, axis, b, i, k);
          ASSERT_NEAR(y[at], std::exp(x[at] - m) / sum, 2e-7) << at;
        }
      }
  }
}

// Across channels the maxima and sums live in the record's two buffers from format 283 on (no
// allocation, nothing written outside them), on the heap before.
TEST(SoftmaxTest, ChannelBuffersInWorkspaceOrHeap) {
  const testing::Dims d = {2, 5, 3, 7};
  for (uint32_t format : {282u, 283u}) {
    SCOPED_TRACE(format);
    writer::Graph g;
    const uint32_t l = g.AddLayer(layer_id::kSoftmax, {g.AddInput(d.Shape())});
    g.Params<LayerSoftmax>(l).axis = 1;
    g.MarkOutput(g.Output(l));
    testing::CpuNet n(g, {.format_number = format});
    std::vector<testing::Buffer<float>> ins = {{d, testing::Ramp(d.Count(), 4)}}, outs = {{d, {}}};
    testing::Bind(n, ins, outs);
    const uint32_t bytes = 2 * SoftmaxBufferBytes(n.net(), n.OutputTensor().producer);
    const testing::RunMemory run = testing::RunInsideWorkMemory(n, format < 283 ? 1 : bytes);
    ASSERT_EQ(run.status, kNnOk);
    if (testing::AllocationCount::Counted()) {
      EXPECT_EQ(run.allocations, format < 283 ? 2 : 0);
    }
  }
}

TEST(SoftmaxTest, EightBitFollowsTheTable) {
  const Dims d = {1, 4, 2, 5};
  std::vector<uint16_t> table(256);
  // Entry 0 is 4096, entry 20 is 4096 / e = 1507, and the last entries round to 0.
  for (int i = 0; i < 256; ++i)
    table[i] = static_cast<uint16_t>(std::lround(4096 * std::exp(-0.05 * i)));
  const std::vector<uint8_t> x = testing::Bytes(d.Count(), 12);
  for (uint32_t axis : {1u, 2u, 3u}) {
    SCOPED_TRACE(axis);
    std::vector<uint8_t> y;
    ASSERT_EQ(RunSoftmax<uint8_t>(d, axis, x, &y, table, 3), kNnOk);
    for (uint32_t i = 0; i < Lines(d, axis); ++i) {
      int m = 0;
      uint32_t sum = 0;
      for (uint32_t k = 0; k < Length(d, axis); ++k)
        m = std::max<int>(m, x[LineElement(d, axis, 0, i, k)]);
      for (uint32_t k = 0; k < Length(d, axis); ++k)
        sum += table[m - x[LineElement(d, axis, 0, i, k)]];
      // The reciprocal of the sum in 1/256 output steps, with 22 fraction bits, truncated. Two
      // equal maxima alone give sum 8192 and inv 131072; each then yields q = 128 and the output
      // 131 after the zero point 3.
      const auto inv = static_cast<int32_t>(4194304.0f / (1.0f / 256 * static_cast<float>(sum)));
      for (uint32_t k = 0; k < Length(d, axis); ++k) {
        const size_t at = LineElement(d, axis, 0, i, k);
        // Adding 2097152, half of 2^22, rounds to nearest. A line whose other weights are all 0
        // gives q = 256, and 259 clamps to 255.
        const int64_t q = (int64_t{inv} * table[m - x[at]] + 2097152) >> 22;
        ASSERT_EQ(y[at], std::clamp<int64_t>(q + 3, 0, 255)) << at;
      }
    }
  }
  std::vector<uint8_t> y;
  // All-zero weights make every line's sum 0, which has no reciprocal.
  EXPECT_EQ(RunSoftmax<uint8_t>(d, 3, x, &y, std::vector<uint16_t>(256, 0)), kNnBadArgument);
  EXPECT_EQ(RunSoftmax<uint8_t>(d, 0, x, &y, table), kNnNotSupported);
}

}  // namespace
}  // namespace orvnn
