// The remaining operators over a network's records, against plain double loops.
#include <cmath>
#include <cstring>

#include "op_case_harness.h"
#include "orvnn/gpu/ops/op_frame.h"
#include "orvnn/gpu/ops/other_ops.h"

namespace orvnn::gpu::test {
namespace {

using In = std::vector<HostTensor>;

// The usual grid sampling of plane (b, c) at normalised (gx, gy, gz).
double GridSampled(const HostTensor& t, uint32_t b, uint32_t c, double gx, double gy, double gz,
                   uint32_t mode, uint32_t padding, bool corners, bool volume) {
  // Ordered W, H, D to match gx, gy, gz, so one loop index serves both arrays.
  const int n[3] = {int(t.dims.w), int(t.dims.h), int(t.dims.d)};
  double p[3] = {gx, gy, gz};
  for (int i = 0; i < (volume ? 3 : 2); ++i) {
    // With corners, -1 and 1 fall on the centres of the first and last elements, otherwise on
    // their outer edges. For six elements that is 0 and 5 against -0.5 and 5.5; a coordinate of 0
    // gives 2.5 either way.
    p[i] = corners ? (p[i] + 1) / 2 * (n[i] - 1) : ((p[i] + 1) * n[i] - 1) / 2;
    if (padding == 2) {
      const double lo = corners ? 0 : -0.5, span = corners ? n[i] - 1 : n[i];
      // Folds the distance from the lower edge into one span and mirrors it on odd folds. With six
      // elements and no corners, 6.2 gives r = 6.7, one flip, a remainder of 0.7 and -0.5 + 6 -
      // 0.7 = 4.8. The clamp then keeps the half element beyond the outer centres inside 0 to 5.
      double r = std::fabs(p[i] - lo);
      const double flips = std::floor(r / span);
      r -= flips * span;
      p[i] = std::clamp(int(flips) % 2 == 0 ? lo + r : lo + span - r, 0.0, double(n[i] - 1));
    }
  }
  if (!volume) p[2] = 0;
  auto tap = [&](int x, int y, int z) -> double {
    // Reflection needs this clamp too: a position of exactly 5 in six elements also taps index 6,
    // with weight 0. With zero padding an outside tap counts as 0 but keeps its weight, so values
    // fade out at the border.
    if (padding != 0) {
      x = std::clamp(x, 0, n[0] - 1), y = std::clamp(y, 0, n[1] - 1),
      z = std::clamp(z, 0, n[2] - 1);
    } else if (x < 0 || y < 0 || z < 0 || x >= n[0] || y >= n[1] || z >= n[2]) {
      return 0;
    }
    return t(b, c, uint32_t(y), uint32_t(x), uint32_t(z));
  };
  // Under the default rounding mode nearbyint takes halves to the even neighbour: 2.5 becomes 2
  // and 3.5 becomes 4.
  if (mode == 1)
    return tap(int(std::nearbyint(p[0])), int(std::nearbyint(p[1])), int(std::nearbyint(p[2])));
  // floor is needed because a plain cast truncates towards zero: -0.3 must give index -1 and
  // weight 0.7, not index 0.
  const int x0 = int(std::floor(p[0])), y0 = int(std::floor(p[1])), z0 = int(std::floor(p[2]));
  const double tx = p[0] - x0, ty = p[1] - y0, tz = p[2] - z0;
  double v = 0;
  // A volume blends two depth slices weighted 1 - tz and tz; a plane reads one slice at full
  // weight.
  for (int k = 0; k < (volume ? 2 : 1); ++k) {
    const double wz = volume ? (k ? tz : 1 - tz) : 1;
    const double top = tap(x0, y0, z0 + k) * (1 - tx) + tap(x0 + 1, y0, z0 + k) * tx;
    const double bot = tap(x0, y0 + 1, z0 + k) * (1 - tx) + tap(x0 + 1, y0 + 1, z0 + k) * tx;
    v += wz * (top * (1 - ty) + bot * ty);
  }
  return v;
}

Expect Sampled(uint32_t mode, uint32_t padding, bool corners, bool volume) {
  return [=](uint32_t, const At5& o, const In& in) {
    // The grid holds x, y and, for a volume, z in its channels 0, 1 and 2, and is read at the
    // output's own position.
    const HostTensor& g = in[1];
    return GridSampled(in[0], o.b, o.c, g(o.b, 0, o.y, o.x, o.z), g(o.b, 1, o.y, o.x, o.z),
                       volume ? g(o.b, 2, o.y, o.x, o.z) : 0.0, mode, padding, corners, volume);
  };
}

// The processor's prior boxes for a 4 x 3 feature map of a 40 x 30 image: size 8, maximum 16,
// ratios 1 (skipped), 2 and 0.5; four boxes a cell, clipped; one value a row.
constexpr float kVariances[4] = {0.1f, 0.1f, 0.2f, 0.2f};
double PriorBoxValue(uint32_t k, const At5& o) {
  // The 192 rows are 12 cells of four boxes of four coordinates. Row 70 is cell 4, box 1,
  // coordinate 2.
  const uint32_t cell = o.y / 16, box = (o.y % 16) / 4, j = o.y % 4;
  if (o.c == 1) return kVariances[j];
  const double step_x = 40.0 / 4, step_y = 30.0 / 3;
  // Cells run along the feature map's rows, four to a row, and boxes are centred in them: cell 4
  // is column 0 of row 1, with centre (5, 15).
  const double cx = step_x * (cell % 4 + 0.5), cy = step_y * (cell / 4 + 0.5);
  // Width and height of each box: the minimum square, the square of the geometric mean of minimum
  // and maximum, then ratios 2 and 0.5. Ratio 1 would repeat the first. Ratio 2 gives about 11.31
  // by 5.66, keeping the area at 64.
  const double s = 8, sides[4][2] = {{s, s},
                                     {std::sqrt(s * 16), std::sqrt(s * 16)},
                                     {std::sqrt(2.0) * s, s / std::sqrt(2.0)},
                                     {std::sqrt(0.5) * s, s / std::sqrt(0.5)}};
  const double hw = sides[box][0] / 2, hh = sides[box][1] / 2;
  // Left, top, right and bottom as fractions of the image. For row 70 the half width is about 5.66
  // and the right edge (5 + 5.66) / 40, about 0.266; the left edge of that box is negative and is
  // clipped to 0.
  const double v[4] = {(cx - hw) / 40, (cy - hh) / 30, (cx + hw) / 40, (cy + hh) / 30};
  (void)k;
  return std::clamp(v[j], 0.0, 1.0);
}

class OtherOpTest : public GpuTest, public ::testing::WithParamInterface<bool> {
 protected:
  const bool half_ = GetParam();
};

TEST_P(OtherOpTest, EachOperatorFollowsItsLoop) {
  struct Case {
    const char* what;
    const OpEnvDesc* desc;
    // Passed to Run as the record word, which the harness writes into the operator record before
    // Init.
    uint32_t mode;
    std::vector<Word> words;
    std::vector<Dims5> inputs;
    Dims5 output;
    std::vector<std::vector<float>> owned;
    Expect expect;
    // Values for the second input; left empty, the harness fills that input with random ones.
    std::vector<float> second = {};
  };
  // The range goes a little beyond -1 to 1 so that some samples fall outside the input and the
  // padding modes make a difference. The counts must equal those of the grid inputs, 56 here and
  // 72 below.
  const std::vector<float> grid = RandomValues(2 * 4 * 7, 3, -1.1f, 1.1f);
  const std::vector<float> grid3 = RandomValues(3 * 3 * 4 * 2, 4, -1.1f, 1.1f);
  const Case kCases[] = {
      {"equality select",
       &kOclEqualSelectDesc,
       0,
       {},
       {{1, 3, 4, 6}, {1, 3, 4, 6}},
       {1, 3, 4, 6},
       {},
       [](uint32_t, const At5& o, const In& in) -> double {
         const float a = in[0](0, o.c, o.y, o.x), b = in[1](0, o.c, o.y, o.x);
         return a == b ? b : 0.0f;
       }},
      {"grouped multiply-add",
       &kOclGmanDesc,
       0,
       {{32, 12}},
       {{1, 6, 3, 5}},
       {1, 6, 3, 5},
       {{1.5f, -0.5f, 2.0f}, {0.25f, 0.5f, -1.0f}},
       [](uint32_t, const At5& o, const In& in) {
         const double g[3] = {1.5, -0.5, 2.0}, b[3] = {0.25, 0.5, -1.0};
         // Two channels share one constant: channel 5 uses entry 2.
         return in[0](0, o.c, o.y, o.x) * g[o.c / 2] + b[o.c / 2];
       }},
      {"cost volume of 4 displacements",
       &kOclCostVolumeDesc,
       0,
       {{36, 1}, {40, 2}},
       {{2, 3, 4, 9}, {2, 3, 4, 9}},
       {2, 4, 4, 9},
       {},
       [](uint32_t, const At5& o, const In& in) {
         // Output channel c compares against the second input shifted by 1 + 2c columns: 1, 3, 5
         // and 7. At x = 4 channel 2 would read column -1, so the result is 0.
         const int sx = int(o.x) - int(1 + 2 * o.c);
         if (sx < 0) return 0.0;
         double s = 0;
         for (uint32_t c = 0; c < 3; ++c)
           s += double(in[0](o.b, c, o.y, o.x)) * in[1](o.b, c, o.y, uint32_t(sx));
         // The products are averaged over the three input channels, not just summed.
         return s / 3;
       }},
      {"grid sample, bilinear, zeros",
       &kOclGridSampleDesc,
       0,
       {},
       {{1, 2, 5, 6}, {1, 2, 4, 7}},
       {1, 2, 4, 7},
       {},
       Sampled(0, 0, false, false),
       grid},
      {"grid sample, nearest, border, corners",
       &kOclGridSampleDesc,
       0,
       {{32, 1}, {36, 1}, {40, 1}},
       {{1, 2, 5, 6}, {1, 2, 4, 7}},
       {1, 2, 4, 7},
       {},
       Sampled(1, 1, true, false),
       grid},
      {"grid sample, bilinear, reflection",
       &kOclGridSampleDesc,
       0,
       {{36, 2}},
       {{1, 2, 5, 6}, {1, 2, 4, 7}},
       {1, 2, 4, 7},
       {},
       Sampled(0, 2, false, false),
       grid},
      {"grid sample in a volume",
       &kOclGridSampleDesc,
       1,
       {{40, 1}},
       {{1, 2, 3, 4, 3}, {1, 3, 3, 4, 2}},
       {1, 2, 3, 4, 2},
       {},
       Sampled(0, 0, true, true),
       grid3},
      {"prior boxes",
       &kOclPriorBoxDesc,
       0,
       {{48, Bits(0.1f)},
        {52, Bits(0.1f)},
        {56, Bits(0.2f)},
        {60, Bits(0.2f)},
        {440, Bits(0.5f)},
        {444, 4},
        {452, 1}},
       {{1, 1, 3, 4}, {1, 1, 30, 40}},
       {1, 2, 192, 1},
       {{8}, {16}, {1, 2, 0.5f}},
       [](uint32_t k, const At5& o, const In&) { return PriorBoxValue(k, o); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    OpCaseHarness h(half_);
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      std::vector<float> v = i == 1 ? c.second : std::vector<float>{};
      // The equality select's second input equals the first at every other element.
      if (c.desc == &kOclEqualSelectDesc && i == 1) {
        // Seed 97 is the one the harness uses for the first input, so the even elements match it
        // exactly. A change of seed or range there must be made here as well, or almost nothing
        // would compare equal.
        v = RandomValues(c.inputs[1].count(), 97, -2.0f, 2.0f);
        const std::vector<float> other = RandomValues(v.size(), 98, -2.0f, 2.0f);
        for (size_t k = 1; k < v.size(); k += 2) v[k] = other[k];
      }
      h.Input(c.inputs[i], v);
    }
    h.Output(c.output);
    for (const std::vector<float>& v : c.owned) h.Owned(v);
    h.Words(c.words);
    ASSERT_EQ(h.Run(*c.desc, c.mode), kNnOk);
    // The equality select only passes on stored values or zero, so it is compared exactly; the
    // other operators compute and get the storage's tolerance.
    h.Check(c.expect, c.desc == &kOclEqualSelectDesc);
  }
}

TEST_P(OtherOpTest, AbsentProgramsAndNoOps) {
  OpCaseHarness a(half_);
  a.Input({1, 2, 4, 4});
  a.Output({1, 2, 4, 4});
  EXPECT_EQ(a.Run(kOclGridSampleDesc, 2), kNnNoBackend);  // neither four nor five dimensions
  OpCaseHarness b(half_);
  b.Input({1, 2, 4, 4});
  b.Input({1, 2, 4, 4});
  b.Input({1, 3, 4, 4});
  b.Output({1, 3, 4, 4});
  EXPECT_EQ(b.Run(kOclBilateralSliceApplyDesc), kNnNoBackend);  // no program on any target
  OpCaseHarness c(half_);
  c.Input({1, 2, 4, 4});
  c.Output({1, 2, 4, 4});
  // Only the status is tested; the output's content is not looked at.
  EXPECT_EQ(c.Run(kOclNoOpDesc), kNnOk);
}

// Five steps of four units over three features, two batch items, gates i, f, g, o.
TEST_P(OtherOpTest, LstmRunsEveryStepInGateOrder) {
  constexpr uint32_t kT = 5, kI = 3, kU = 4, kB = 2;
  OpCaseHarness h(half_);
  h.Input({kB, 1, kT, kI});
  h.Output({kB, 1, kT, kU});
  const std::vector<float> wx = RandomValues(4 * kU * kI, 11, -0.8f, 0.8f);
  const std::vector<float> wh = RandomValues(4 * kU * kU, 12, -0.8f, 0.8f);
  const std::vector<float> bias = RandomValues(4 * kU, 13, -0.5f, 0.5f);
  // The width makes each constant a matrix with one row a plane, 16 rows for four gates of four
  // units. Rows are grouped by gate, so gate k of unit u is row k * kU + u, as the expectation
  // below reads them.
  h.Owned(wx, kI);
  h.Owned(wh, kU);
  h.Owned(bias);
  const uint32_t type = half_ ? kTypeHalf : dtype::kFloat32;
  // The third extent rounds the 10 planes of two batch items by five steps up to 12.
  h.Block({AlignUp(kU, 4), 4, AlignUp(kB * kT, 4), type});
  ASSERT_EQ(h.Run(kOclLstmDesc, 0,
                  [&](uint8_t* r) {
                    NetTensor s{}, gates{}, cell{};
                    s.data_type = gates.data_type = type;
                    s.factors[0] = AlignUp(kU, 4), s.factors[1] = 4;
                    gates.dims[kDimB] = gates.dims[kDimC] = 1, gates.dims[kDimD] = kB;
                    gates.dims[kDimW] = kU, gates.dims[kDimH] = 4;
                    gates.factors[0] = AlignUp(kU, 4), gates.factors[1] = 4;
                    // The copy takes over the finished gate descriptor, then narrows it to one
                    // row. The cell state stays in 32-bit floats even when the tensors are half.
                    cell = gates;
                    cell.data_type = dtype::kFloat32;
                    cell.dims[kDimH] = 1;
                    cell.factors[1] = 1;
                    StoreTensor(r + 220, s);
                    StoreTensor(r + 332, gates);
                    StoreTensor(r + 444, cell);
                    std::memset(r + 556, 0, 4);  // block 0
                  }),
            kNnOk);
  // The weights are rounded as Owned rounds them; otherwise the reference would start from other
  // values in half storage and the difference would carry on from step to step.
  auto round = [&](std::vector<float> v) {
    for (float& x : v) x = Stored(x, half_);
    return v;
  };
  const std::vector<float> wxr = round(wx), whr = round(wh), br = round(bias);
  h.Check(
      [&](uint32_t, const At5& o, const In& in) {
        auto sigmoid = [](double x) { return 1 / (1 + std::exp(-x)); };
        std::vector<double> hidden(kU, 0), cell(kU, 0);
        // Each expected element replays the sequence from a zero state up to its own step.
        for (uint32_t t = 0; t <= o.y; ++t) {
          // The new outputs are collected apart because every unit of this step must still read
          // the previous step's hidden values. The cell can be updated in place, as a unit reads
          // only its own entry.
          std::vector<double> next(kU);
          for (uint32_t u = 0; u < kU; ++u) {
            double g[4];
            for (uint32_t k = 0; k < 4; ++k) {
              const uint32_t r = k * kU + u;
              g[k] = br[r];
              for (uint32_t j = 0; j < kI; ++j) g[k] += wxr[r * kI + j] * in[0](o.b, 0, t, j);
              for (uint32_t j = 0; j < kU; ++j) g[k] += whr[r * kU + j] * hidden[j];
            }
            // The old cell is scaled by gate f and the tanh of g enters through gate i. The output
            // line below uses the cell after this update.
            cell[u] = sigmoid(g[1]) * cell[u] + sigmoid(g[0]) * std::tanh(g[2]);
            next[u] = sigmoid(g[3]) * std::tanh(cell[u]);
          }
          hidden = next;
        }
        return hidden[o.x];
      },
      false);
}

INSTANTIATE_TEST_SUITE_P(Storage, OtherOpTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Half" : "Float"; });

}  // namespace
}  // namespace orvnn::gpu::test
