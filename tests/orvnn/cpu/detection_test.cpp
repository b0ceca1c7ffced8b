// The detector's operators through the engine: prior boxes against their formulas, detection
// output against a brute-force decoding and suppression, the refusals, and where the
// detection output keeps its buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <string>

#include "layer_net.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/op_env.h"
#include "run_checks.h"

namespace orvnn {
namespace {

using testing::Buffer;
using testing::Dims;
using testing::OneLayer;

constexpr uint32_t kPriorBoxId = 0x3f, kDetectionOutputId = 0x155;

// One min size, one max size and the ratios 2 and 0.5 give 1 + 1 + 2 = 4 boxes per location.
// per_location is only the count that the record claims, so a caller can make it disagree with the
// sizes and ratios.
void SetPriors(LayerPriorBox& p, uint32_t per_location) {
  p.min_sizes[0] = 30.0f;
  p.min_count = 1;
  p.max_sizes[0] = 60.0f;
  p.max_count = 1;
  p.aspect_ratios[0] = 2.0f;
  p.aspect_ratios[1] = 0.5f;
  p.aspect_ratios[2] = 1.0f;  // skipped
  p.aspect_count = 3;
  const float v[4] = {0.1f, 0.1f, 0.2f, 0.2f};
  std::copy(v, v + 4, p.variances);
  p.variance_count = 4;
  p.priors_per_location = per_location;
  p.clip = 1;
}

TEST(PriorBoxTest, BoxesFollowTheFormulas) {
  // A 10x10 feature map over a 300x300 image puts the cell centres 30 pixels apart, the first at
  // 15.
  const Dims feature = {1, 2, 10, 10}, image = {1, 3, 300, 300};
  OneLayer<float> t(kPriorBoxId, {feature, image});
  SetPriors(t.Params<LayerPriorBox>(), 4);
  // One channel's length: 100 cells, 4 boxes each, 4 corners each, so 1600. The output has two
  // such channels, boxes first and variances second, which is why a variance is read at values +
  // at.
  const uint32_t values = 10 * 10 * 4 * 4;
  std::vector<Buffer<float>> out;
  ASSERT_EQ(t.Run({{1, 2, values, 1}}, &out), kNnOk);
  const std::vector<float>& y = out[0].v;
  for (uint32_t h = 0; h < 10; ++h)
    for (uint32_t w = 0; w < 10; ++w) {
      const double cx = 30.0 * (w + 0.5), cy = 30.0 * (h + 0.5);
      // Half widths and heights in the order the boxes must come out: the min square, the square
      // of side sqrt(30 * 60), then each ratio r with width 30 * sqrt(r) and height 30 / sqrt(r).
      // Ratio 2 gives about 42.4 by 21.2 pixels, and ratio 0.5 swaps the two.
      const double halves[4][2] = {{15, 15},
                                   {std::sqrt(1800.0) / 2, std::sqrt(1800.0) / 2},
                                   {std::sqrt(2.0) * 15, 15 / std::sqrt(2.0)},
                                   {std::sqrt(0.5) * 15, 15 / std::sqrt(0.5)}};
      for (uint32_t k = 0; k < 4; ++k) {
        const double box[4] = {(cx - halves[k][0]) / 300, (cy - halves[k][1]) / 300,
                               (cx + halves[k][0]) / 300, (cy + halves[k][1]) / 300};
        for (uint32_t j = 0; j < 4; ++j) {
          // Corners vary fastest, then boxes, columns and rows: h = 1, w = 2, k = 3, j = 1 is ((10
          // + 2) * 4 + 3) * 4 + 1 = 205.
          const size_t at = ((size_t{h} * 10 + w) * 4 + k) * 4 + j;
          ASSERT_NEAR(y[at], std::clamp(box[j], 0.0, 1.0), 1e-6) << h << " " << w << " " << k;
          ASSERT_EQ(y[values + at], j < 2 ? 0.1f : 0.2f);
        }
      }
    }
  EXPECT_EQ(y[0], 0.0f);           // (15 - 15) / 300
  // The last cell's centre is at 285 and its last box reaches 21.2 further down, to 306.2 / 300 =
  // 1.02 before clipping.
  EXPECT_EQ(y[values - 1], 1.0f);  // clipped
}

TEST(PriorBoxTest, RefusesMoreBoxesThanALocationHolds) {
  // At three boxes per location the 2x2 map needs 2 * 2 * 3 * 4 = 48 values per channel, which is
  // the output given below. Four boxes would need 64 and run past it.
  OneLayer<float> t(kPriorBoxId, {{1, 1, 2, 2}, {1, 1, 20, 20}});
  SetPriors(t.Params<LayerPriorBox>(), 3);  // the parameters give four
  std::vector<Buffer<float>> out;
  EXPECT_EQ(t.Run({{1, 2, 48, 1}}, &out), kNnBadArgument);
  // Both channels of 48 must still be zero: a refusal may not leave some of the boxes behind.
  EXPECT_EQ(out[0].v, std::vector<float>(96, 0.0f));
}

struct Detection {
  float batch, label, score, box[4];
};

// Engine inputs for one image. prior holds the corners of all priors and then all their variances,
// 8 floats per prior in total; loc has 4 offsets per prior, and conf has one score per class,
// grouped by prior. Three foreground classes with at most 6 candidates each give at most 18
// detections, so keep_top_k = 24 leaves rows unused.
struct Scene {
  uint32_t priors = 40, classes = 4, top_k = 6;
  int32_t keep_top_k = 24;
  std::vector<float> prior, loc, conf;
};

Scene MakeScene() {
  Scene s;
  s.prior.resize(s.priors * 8);
  const std::vector<float> r = testing::Ramp(s.priors * 4, 11, 0.0f, 1.0f);
  for (uint32_t i = 0; i < s.priors; ++i) {
    // Overlapping boxes on a coarse grid, so that suppression has work to do.
    const float x = 0.1f * (i % 5) + 0.05f * r[4 * i], y = 0.1f * (i / 5 % 4);
    const float w = 0.2f + 0.1f * r[4 * i + 1], h = 0.2f + 0.1f * r[4 * i + 2];
    const float box[4] = {x, y, x + w, y + h}, var[4] = {0.1f, 0.1f, 0.2f, 0.2f};
    std::copy(box, box + 4, s.prior.begin() + 4 * i);
    std::copy(var, var + 4, s.prior.begin() + s.priors * 4 + 4 * i);
  }
  s.loc = testing::Ramp(s.priors * 4, 12, -1.0f, 1.0f);
  s.conf = testing::Ramp(s.priors * s.classes, 13, 0.0f, 1.0f);
  return s;
}

// Decoding, per-class top-k and greedy suppression, the global order and the cut, in double.
std::vector<Detection> BruteForce(const Scene& s, float conf_threshold, float nms_threshold) {
  std::vector<std::array<double, 4>> boxes(s.priors);
  for (uint32_t i = 0; i < s.priors; ++i) {
    const float* p = &s.prior[4 * i];
    const float* v = &s.prior[s.priors * 4 + 4 * i];
    const float* d = &s.loc[4 * i];
    // Offsets are relative to the prior: the centre moves by variance * offset * size, and the
    // size is multiplied by exp(variance * offset), which keeps it positive. For a prior 0.2 wide,
    // variance 0.1 and offset 1 move the centre by 0.02.
    const double pw = p[2] - p[0], ph = p[3] - p[1];
    const double cx = (p[0] + p[2]) / 2.0 + pw * v[0] * d[0];
    const double cy = (p[1] + p[3]) / 2.0 + ph * v[1] * d[1];
    const double hw = std::exp(double{v[2]} * d[2]) * pw / 2,
                 hh = std::exp(double{v[3]} * d[3]) * ph / 2;
    boxes[i] = {cx - hw, cy - hh, cx + hw, cy + hh};
  }
  // Intersection over union. Disjoint boxes must leave early, since two negative extents would
  // multiply to a positive area. Two squares of side 0.2 shifted by 0.1 along x share 0.02 of
  // 0.06, about 0.33, so a threshold of 0.45 keeps both.
  auto iou = [](const std::array<double, 4>& a, const std::array<double, 4>& b) {
    const double iw = std::min(a[2], b[2]) - std::max(a[0], b[0]);
    const double ih = std::min(a[3], b[3]) - std::max(a[1], b[1]);
    if (iw < 0 || ih < 0) return 0.0;
    const double inter = iw * ih;
    return inter / ((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter);
  };
  std::vector<Detection> all;
  for (uint32_t c = 1; c < s.classes; ++c) {  // class 0 is the background
    std::vector<uint32_t> order;
    // The comparison is strict: a score equal to the threshold is no candidate.
    for (uint32_t i = 0; i < s.priors; ++i)
      if (s.conf[i * s.classes + c] > conf_threshold) order.push_back(i);
    // std::sort fixes no order among equal scores, so the expected list is well defined only while
    // the scores within a class differ.
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return s.conf[a * s.classes + c] > s.conf[b * s.classes + c];
    });
    // The cut comes before suppression, so a candidate that is suppressed later is not replaced by
    // the seventh best.
    if (order.size() > s.top_k) order.resize(s.top_k);
    std::vector<uint32_t> kept;
    for (uint32_t i : order) {
      bool keep = true;
      // A candidate is compared only with boxes already kept; one that was itself suppressed no
      // longer suppresses others. An overlap equal to the threshold is still kept.
      for (uint32_t m : kept) keep = keep && !(iou(boxes[i], boxes[m]) > nms_threshold);
      if (keep) kept.push_back(i);
    }
    for (uint32_t i : kept) {
      const auto& b = boxes[i];
      all.push_back({0.0f,
                     static_cast<float>(c),
                     s.conf[i * s.classes + c],
                     {static_cast<float>(b[0]), static_cast<float>(b[1]), static_cast<float>(b[2]),
                      static_cast<float>(b[3])}});
    }
  }
  // Classes were appended in rising order, so the stable sort leaves the lower label first when
  // scores tie across classes.
  std::stable_sort(all.begin(), all.end(),
                   [](const Detection& a, const Detection& b) { return a.score > b.score; });
  if (all.size() > static_cast<size_t>(s.keep_top_k)) all.resize(s.keep_top_k);
  return all;
}

// A one-layer network loaded with a scene, its inputs in the order offsets, confidences, priors.
// The two thresholds set here must equal those the tests pass to BruteForce, or the two sides
// solve different problems.
struct Net {
  OneLayer<float> t;
  explicit Net(const Scene& s)
      : t(kDetectionOutputId,
          {{1, s.priors * 4, 1, 1}, {1, s.priors * s.classes, 1, 1}, {1, 2, s.priors * 4, 1}}) {
    t.in[0].v = s.loc;
    t.in[1].v = s.conf;
    t.in[2].v = s.prior;
    auto& p = t.Params<LayerDetectionOutput>();
    p.num_classes = s.classes;
    p.background_label = 0;
    p.top_k = static_cast<int32_t>(s.top_k);
    p.keep_top_k = s.keep_top_k;
    p.confidence_threshold = 0.4f;
    p.nms_threshold = 0.45f;
  }
};

TEST(DetectionOutputTest, MatchesBruteForceSuppression) {
  const Scene s = MakeScene();
  Net n(s);
  std::vector<Buffer<float>> out;
  ASSERT_EQ(n.t.Run({{1, 1, static_cast<uint32_t>(s.keep_top_k), 7}}, &out), kNnOk);
  const std::vector<Detection> want = BruteForce(s, 0.4f, 0.45f);
  // Guards against an empty comparison: with no detections the loop below would only check zero
  // rows.
  ASSERT_GT(want.size(), 3u);
  ASSERT_LT(want.size(), static_cast<size_t>(s.keep_top_k));  // some rows stay zero
  for (size_t r = 0; r < static_cast<size_t>(s.keep_top_k); ++r) {
    const float* row = &out[0].v[7 * r];
    if (r >= want.size()) {
      EXPECT_EQ(std::vector<float>(row, row + 7), std::vector<float>(7, 0.0f)) << r;
      continue;
    }
    EXPECT_EQ(row[0], 0.0f);
    EXPECT_EQ(row[1], want[r].label) << r;
    // Label and score are carried through unchanged and must match exactly, while the corners are
    // computed, here in double, and get a tolerance.
    EXPECT_EQ(row[2], want[r].score) << r;
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(row[3 + j], want[r].box[j], 1e-6) << r << " " << j;
  }
}

// The worker refuses thresholds outside (0, 1) and the run adds its line; counts that the
// inputs cannot hold are refused before the worker runs.
TEST(DetectionOutputTest, Refusals) {
  struct Bad {
    const char* name;
    float conf, nms;
    int32_t top_k;
    uint32_t classes;
    bool in_worker;
  };
  // Each row spoils one setting of an otherwise valid layer. In the last, 5 classes for 40 priors
  // would need 200 confidences, but the input holds 160.
  for (const Bad& b : {Bad{"confidence threshold 0", 0.0f, 0.45f, 6, 4, true},
                       Bad{"threshold 1", 0.4f, 1.0f, 6, 4, true},
                       Bad{"negative top-k", 0.4f, 0.45f, -1, 4, false},
                       Bad{"more classes than the confidences hold", 0.4f, 0.45f, 6, 5, false}}) {
    SCOPED_TRACE(b.name);
    const Scene s = MakeScene();
    Net n(s);
    auto& p = n.t.Params<LayerDetectionOutput>();
    p.confidence_threshold = b.conf;
    p.nms_threshold = b.nms;
    p.top_k = b.top_k;
    p.num_classes = b.classes;
    std::vector<Buffer<float>> out;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(n.t.Run({{1, 1, static_cast<uint32_t>(s.keep_top_k), 7}}, &out), kNnBadArgument);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    const size_t threshold = printed.find("[ERROR] fNmsThreshold:");
    const size_t worker = printed.find("Error: mf_OrvN_DetectionOutput_C_FL.");
    EXPECT_EQ(worker != std::string::npos, b.in_worker) << printed;
    if (b.in_worker) {
      // This checks presence as well as order: a missing threshold line makes find return npos,
      // the largest size_t, which is not less than worker.
      EXPECT_LT(threshold, worker) << printed;
    }
  }
}

// From format 45 on both buffers come from the work memory; before, from the heap per run.
TEST(DetectionOutputTest, BuffersInWorkMemoryOrHeap) {
  // The two formats on either side of the change; everything else is the same.
  for (uint32_t format : {44u, 45u}) {
    SCOPED_TRACE(format);
    const Scene s = MakeScene();
    Net n(s);
    n.t.options.format_number = format;
    n.t.g.MarkOutput(n.t.g.Output(n.t.layer));
    // The network is built by hand instead of through Run, so that the counter encloses the
    // forward call and not the set-up.
    testing::CpuNet net(n.t.g, n.t.options);
    std::vector<Buffer<float>> outs = {{{1, 1, static_cast<uint32_t>(s.keep_top_k), 7}, {}}};
    testing::Bind(net, n.t.in, outs);
    testing::AllocationCount::Start();
    ASSERT_EQ(OrvNN_Forward(net.net(), nullptr), kNnOk);
    const int allocations = testing::AllocationCount::Stop();
    if (testing::AllocationCount::Counted()) {
      EXPECT_EQ(allocations, format < 45 ? 2 : 0);
    }
    // Element 1 of the first row is the label of the best detection, so both memory sources must
    // also give a real result.
    EXPECT_EQ(outs[0].v[1], BruteForce(s, 0.4f, 0.45f)[0].label);
  }
}

}  // namespace
}  // namespace orvnn
