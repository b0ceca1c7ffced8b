#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>

#include <opencv2/imgproc.hpp>

#include "QJ_Zettar/import/mf_ocl.h"
#include "platform/opencl_watch.h"
#include "support/quality.h"
#include "support/scene.h"
#include "zettar_fixture.h"

namespace zettar::test {
namespace {

using dl::BayerPattern;
using dl::test::RawPlane;

constexpr BayerPattern kPatterns[] = {BayerPattern::kRggb, BayerPattern::kGrbg, BayerPattern::kGbrg,
                                      BayerPattern::kBggr};

// Small frames with room for one pyramid level above the half-size image.
constexpr int kWidth = 512, kHeight = 384;

dl::test::BurstSettings SmallBurst(int frames, double gain, double shake) {
  dl::test::BurstSettings s;
  s.width = kWidth;
  s.height = kHeight;
  s.gain = gain;
  s.evs.assign(frames, 0.0);
  s.max_shake = shake;
  s.threads = 1;
  return s;
}

std::vector<RawPlane*> Frames(dl::test::Burst& burst, int count) {
  std::vector<RawPlane*> frames;
  for (int i = 0; i < count; ++i) frames.push_back(&burst.frames[i].raw);
  return frames;
}

// Blue, green and red as gentle, different ramps, mosaicked by `pattern`.
struct Ramp {
  int width, height, scale;
  double Channel(int c, int x, int y) const {
    const double v[3] = {100.0 * scale + 0.4 * x + 0.1 * y, 300.0 * scale + 0.2 * x + 0.3 * y,
                         600.0 * scale - 0.3 * x + 0.4 * y};
    return v[c];
  }
};

// The ramp's colours at every pixel, and its mosaic by `pattern`.
struct RampFrame {
  RunResult truth;
  RawPlane raw;
};

RampFrame MakeRamp(int width, int height, int depth, BayerPattern pattern) {
  const Ramp ramp{width, height, 1 << (depth - 10)};
  RampFrame f{{}, {width, height, {}}};
  f.truth.bgr.resize(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c)
        f.truth.bgr[(y * width + x) * 3 + c] = std::lround(ramp.Channel(c, x, y));
  f.raw.pixels = AtBayerSites(f.truth, width, height, pattern);
  return f;
}

int WorstError(const RunResult& a, const RunResult& b) {
  int worst = 0;
  for (size_t i = 0; i < a.bgr.size(); ++i) worst = std::max(worst, std::abs(a.bgr[i] - b.bgr[i]));
  return worst;
}

TEST(ZettarMerge, OneFrameOfARampReturnsItsColours) {
  for (int demosaic : {0, 1}) {
    for (int depth : {10, 12, 14}) {
      for (BayerPattern pattern : kPatterns) {
        SCOPED_TRACE(testing::Message() << "demosaic " << demosaic << " depth " << depth
                                        << " pattern " << static_cast<int>(pattern));
        RampFrame ramp = MakeRamp(kWidth, kHeight, depth, pattern);
        RunSettings settings{.depth = depth,
                             .pattern = pattern,
                             .black_level = 64 << (depth - 10),
                             .demosaic = demosaic};
        const RunResult result = RunModule({&ramp.raw}, settings);
        ASSERT_EQ(result.status, kZettarOk);
        EXPECT_LE(WorstError(result, ramp.truth), 2);
      }
    }
  }
}

TEST(ZettarMerge, EveryColumnIsDoneWhereTheHalfWidthIsNoMultipleOf4) {
  // 510 / 2 = 255: the kernels that take four half-size pixels or eight floats a work item leave
  // a remainder to the last of a row, and the blue plane's rows, padded to 512, set the pitch of
  // the other colour planes. A second, identical frame runs the fusion too. With 386 rows the
  // box sums end off any device's base alignment, so the warp difference cannot follow them in
  // the blue plane.
  for (const auto& [demosaic, height] : {std::pair{0, kHeight}, {1, kHeight}, {0, kHeight + 2}}) {
    SCOPED_TRACE(testing::Message() << "demosaic " << demosaic << " height " << height);
    RampFrame ramp = MakeRamp(kWidth - 2, height, 10, BayerPattern::kGrbg);
    const RunResult result =
        RunModule({&ramp.raw, &ramp.raw}, {.pattern = BayerPattern::kGrbg, .demosaic = demosaic});
    ASSERT_EQ(result.status, kZettarOk);
    EXPECT_LE(WorstError(result, ramp.truth), 2);
  }
}

TEST(ZettarMerge, TheAdaptiveDemosaicInterpolatesAlongStripes) {
  // Stripes two pixels wide across which every interpolation but the one along them errs by
  // hundreds of codes: each pixel must take the direction of the stripes.
  for (bool along_rows : {true, false}) {
    for (BayerPattern pattern : kPatterns) {
      SCOPED_TRACE(testing::Message() << (along_rows ? "rows" : "columns") << " pattern "
                                      << static_cast<int>(pattern));
      RunResult truth;
      truth.bgr.resize(static_cast<size_t>(kWidth) * kHeight * 3);
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
          const int level = ((along_rows ? y : x) & 2) ? 700 : 200;
          const int bgr[3] = {level + 40, level, level + 90};
          for (int c = 0; c < 3; ++c) truth.bgr[(y * kWidth + x) * 3 + c] = bgr[c];
        }
      RawPlane raw{kWidth, kHeight, AtBayerSites(truth, kWidth, kHeight, pattern)};
      const RunResult result = RunModule({&raw}, {.pattern = pattern, .demosaic = 1});
      ASSERT_EQ(result.status, kZettarOk);
      int worst = 0;
      for (int y = 3; y < kHeight - 3; ++y)
        for (int x = 3; x < kWidth - 3; ++x)
          for (int c = 0; c < 3; ++c) {
            const size_t k = (static_cast<size_t>(y) * kWidth + x) * 3 + c;
            worst = std::max(worst, std::abs(result.bgr[k] - truth.bgr[k]));
          }
      EXPECT_LE(worst, 2);
    }
  }
}

TEST(ZettarMerge, AreaTablesResizeAsOpenCvDoes) {
  // Halving odd sizes is no whole ratio: cells straddle source samples.
  for (auto [from, to] : {std::pair{255, 127}, {10, 5}, {97, 48}, {7, 3}}) {
    SCOPED_TRACE(testing::Message() << from << " to " << to);
    std::vector<int> ofs(to + 1), map(2 * from);
    std::vector<float> alpha(2 * from);
    AreaTablePart(from, to, ofs.data(), map.data(), alpha.data());
    cv::Mat row(1, from, CV_32F), expected;
    for (int i = 0; i < from; ++i) row.at<float>(i) = static_cast<float>((i * 37) % 101);
    cv::resize(row, expected, cv::Size(to, 1), 0, 0, cv::INTER_AREA);
    for (int d = 0; d < to; ++d) {
      float sum = 0;
      for (int k = ofs[d]; k < ofs[d + 1]; ++k) sum += alpha[k] * row.at<float>(map[k]);
      EXPECT_NEAR(sum, expected.at<float>(d), 1e-3f) << "sample " << d;
    }
  }
}

TEST(ZettarMerge, FlowFindsWholeAndFractionalShifts) {
  dl::test::Burst burst = dl::test::MakeBurst(SmallBurst(5, 4, 8));
  MetaPara meta;
  meta.width = kWidth, meta.height = kHeight, meta.depth = 10, meta.patt = 0, meta.black_level = 64;
  meta.awb_gain = {1, 1, 1, 1};
  meta.sensorGain = 4;
  const ocl_para para = MakeOclPara(meta);
  int32_t status = 0;
  auto gpu = ZettarGpuState::OclMfCreate(&status);
  ASSERT_NE(gpu, nullptr);
  ASSERT_EQ(gpu->OclMfAllocBuffers(para), kZettarOk);
  const size_t bytes = kWidth * kHeight * 2;
  ASSERT_EQ(gpu->OclMfProcess({burst.frames[0].raw.pixels.data(), bytes, false}, true), kZettarOk);
  const int w2 = kWidth / 2, h2 = kHeight / 2, margin = 12;
  for (size_t f = 1; f < burst.frames.size(); ++f) {
    const dl::test::Shake& shake = burst.frames[f].shake;
    SCOPED_TRACE(testing::Message() << "shake " << shake.dx << ", " << shake.dy);
    ASSERT_EQ(gpu->OclMfProcess({burst.frames[f].raw.pixels.data(), bytes, false}, false),
              kZettarOk);
    std::vector<float> flow;
    ASSERT_EQ(gpu->ReadFlow(&flow), kZettarOk);
    std::vector<double> errors;
    for (int y = margin; y < h2 - margin; ++y)
      for (int x = margin; x < w2 - margin; ++x) {
        const size_t k = (static_cast<size_t>(y) * w2 + x) * 2;
        errors.push_back(std::hypot(flow[k] + shake.dx / 2, flow[k + 1] + shake.dy / 2));
      }
    std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
    EXPECT_LE(errors[errors.size() / 2], 0.25);
  }
  gpu->OclMfFreeBuffers();
}

class ZettarBurst : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    burst_ = new dl::test::Burst(dl::test::MakeBurst(SmallBurst(6, 16, 4)));
    merged_ = new RunResult(RunModule(Frames(*burst_, 6), {.gain = 16}));
    // The moving disc on frames large enough that it spans many patches of the flow, as in a
    // capture: on small frames the band beside it where frames fall back to the reference is
    // as wide as the disc itself.
    dl::test::BurstSettings settings = SmallBurst(6, 16, 4);
    settings.width = 2048;
    settings.height = 1536;
    settings.threads = 4;
    settings.moving_object = true;
    moving_ = new dl::test::Burst(dl::test::MakeBurst(settings));
    merged_moving_ = new RunResult(RunModule(Frames(*moving_, 6), {.gain = 16}));
  }
  static void TearDownTestSuite() {
    delete burst_;
    delete merged_;
    delete moving_;
    delete merged_moving_;
  }
  static dl::test::Burst* burst_;
  static RunResult* merged_;
  static dl::test::Burst* moving_;
  static RunResult* merged_moving_;
};
dl::test::Burst* ZettarBurst::burst_ = nullptr;
RunResult* ZettarBurst::merged_ = nullptr;
dl::test::Burst* ZettarBurst::moving_ = nullptr;
RunResult* ZettarBurst::merged_moving_ = nullptr;

TEST_F(ZettarBurst, SixFramesGainAtTheBayerSites) {
  ASSERT_EQ(merged_->status, kZettarOk);
  const std::vector<uint16_t> sites = AtBayerSites(*merged_, kWidth, kHeight, BayerPattern::kRggb);
  // Frames this small are dominated by the chart's and the lamps' edges, where a shifted frame's
  // demosaic cannot match the reference's own samples, and have a single pyramid level: the
  // flow is searched at a quarter of the frame's size by rows and columns alone. The merge
  // reaches 5.05 dB here (5.5 dB with the exact flow). The goal of 8 dB is for the standard
  // burst of the benchmark.
  EXPECT_GE(dl::test::GainDb(*burst_, sites), 5.0);
}

TEST_F(ZettarBurst, TheMovingObjectGainsWithoutGhosts) {
  const int width = moving_->settings.width, height = moving_->settings.height;
  const dl::test::NightScene scene(width, height, moving_->settings.seed);
  const double r = scene.MovingRadius() + 6;
  double x0 = 1e9, x1 = -1e9;
  for (int f = 0; f < 6; ++f)
    x0 = std::min(x0, scene.MovingX(f) - r), x1 = std::max(x1, scene.MovingX(f) + r);
  const int left = std::max(0, static_cast<int>(x0)),
            right = std::min(width, static_cast<int>(x1) + 1);
  const int top = std::max(0, static_cast<int>(scene.MovingY() - r));
  const int bottom = std::min(height, static_cast<int>(scene.MovingY() + r) + 1);
  ASSERT_GT(right - left, 0);
  ASSERT_EQ(merged_moving_->status, kZettarOk);
  const std::vector<uint16_t> sites =
      AtBayerSites(*merged_moving_, width, height, BayerPattern::kRggb);
  std::vector<uint16_t> ref, result, truth;
  const dl::test::Frame& reference = moving_->frames[moving_->reference];
  for (int y = top; y < bottom; ++y)
    for (int x = left; x < right; ++x) {
      ref.push_back(reference.raw.At(x, y));
      truth.push_back(reference.clean.At(x, y));
      result.push_back(sites[y * width + x]);
    }
  // 3.2 dB are reached; the result shows no ghost.
  EXPECT_GE(dl::test::GainDb(ref, result, truth), 3.0);
}

// The mean absolute second difference of green, a measure of fine contrast.
double GreenDetail(const RunResult& r) {
  double sum = 0;
  for (int y = 8; y < kHeight - 8; ++y)
    for (int x = 8; x < kWidth - 8; ++x) {
      auto g = [&](int dx, int dy) {
        return static_cast<double>(r.bgr[((y + dy) * kWidth + x + dx) * 3 + 1]);
      };
      sum += std::abs(4 * g(0, 0) - g(-1, 0) - g(1, 0) - g(0, -1) - g(0, 1));
    }
  return sum;
}

TEST(ZettarMerge, FineTextureKeepsItsContrast) {
  dl::test::BurstSettings settings = SmallBurst(6, 16, 4);
  settings.noise = false;
  dl::test::Burst burst = dl::test::MakeBurst(settings);
  const RunResult one = RunModule(Frames(burst, 1), {.gain = 16});
  const RunResult six = RunModule(Frames(burst, 6), {.gain = 16});
  ASSERT_EQ(six.status, kZettarOk);
  EXPECT_GE(GreenDetail(six), 0.9 * GreenDetail(one));
}

int32_t CancelAtOnce(int32_t, int32_t, void* calls) {
  ++*static_cast<int*>(calls);
  return 6;
}

TEST_F(ZettarBurst, AnImmediateCancelGivesTheReferenceAlone) {
  // A ramp as the reference among noisy frames of another scene: cancelled at the first poll,
  // the output is the ramp's own colours.
  RampFrame ramp = MakeRamp(kWidth, kHeight, 10, BayerPattern::kRggb);
  std::vector<RawPlane*> frames = Frames(*burst_, 6);
  frames[2] = &ramp.raw;
  int calls = 0;
  const RunResult cancelled = RunModule(
      frames, {.gain = 16, .reference = 2, .callback = CancelAtOnce, .user_data = &calls});
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(cancelled.status, kZettarOk);
  EXPECT_LE(WorstError(cancelled, ramp.truth), 2);
}

TEST_F(ZettarBurst, UnitLensShadingLeavesTheMergeAlone) {
  // The shading gains reach the luminance that aligns and weighs the frames, not the colours.
  const std::vector<float> ones(17 * 13, 1.0f);
  const RunResult shaded = RunModule(Frames(*burst_, 6), {.gain = 16, .lens_shading = ones.data()});
  EXPECT_EQ(shaded.status, kZettarOk);
  EXPECT_EQ(shaded.bgr, merged_->bgr);
  // And whatever the gains, two copies of a ramp give the ramp.
  const std::vector<float> corners = [] {
    std::vector<float> table(17 * 13);
    for (int y = 0; y < 13; ++y)
      for (int x = 0; x < 17; ++x) table[y * 17 + x] = 1.0f + 0.1f * std::hypot(x - 8, y - 6);
    return table;
  }();
  RampFrame ramp = MakeRamp(kWidth, kHeight, 10, BayerPattern::kRggb);
  const RunResult ramps = RunModule({&ramp.raw, &ramp.raw}, {.lens_shading = corners.data()});
  ASSERT_EQ(ramps.status, kZettarOk);
  EXPECT_LE(WorstError(ramps, ramp.truth), 2);
}

TEST_F(ZettarBurst, SharedAndCopiedBuffersAgree) {
  const RunResult shared = RunModule(Frames(*burst_, 6), {.gain = 16, .shared = true});
  EXPECT_EQ(shared.status, kZettarOk);
  EXPECT_EQ(shared.bgr, merged_->bgr);
  RampFrame ramp = MakeRamp(kWidth, kHeight, 10, BayerPattern::kGbrg);
  const RunResult ramps =
      RunModule({&ramp.raw, &ramp.raw}, {.pattern = BayerPattern::kGbrg, .shared = true});
  ASSERT_EQ(ramps.status, kZettarOk);
  EXPECT_LE(WorstError(ramps, ramp.truth), 2);
}

TEST_F(ZettarBurst, TheReferenceMayStandAnywhere) {
  // The same frames in another order, with the same reference: the reference is still taken
  // first and the sums do not depend on the order of the others.
  std::vector<RawPlane*> frames = Frames(*burst_, 6);
  std::rotate(frames.begin(), frames.begin() + 5, frames.end());
  const RunResult moved = RunModule(frames, {.gain = 16, .reference = 1});
  EXPECT_EQ(moved.status, kZettarOk);
  EXPECT_EQ(moved.bgr, merged_->bgr);
}

TEST_F(ZettarBurst, AFailedDriverCallIsReportedAndLeaksNothing) {
  using dl::platform::ClEntry;
  struct Case {
    ClEntry entry;
    int nth;
  };
  // A record of the run, a kernel of the second frame, the frame's copy, the output's read.
  const Case cases[] = {{ClEntry::clCreateBuffer, 3},
                        {ClEntry::clEnqueueNDRangeKernel, 25},
                        {ClEntry::clEnqueueWriteBuffer, 2},
                        {ClEntry::clEnqueueReadBuffer, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "entry " << static_cast<int>(c.entry) << " call " << c.nth);
    RunModule(Frames(*burst_, 2), {.gain = 16});  // the module and its programs exist
    const dl::platform::ClObjectCounts before = dl::platform::LiveOpenClObjects();
    dl::platform::FailOpenClCall(c.entry, c.nth, CL_OUT_OF_RESOURCES);
    EXPECT_EQ(RunModule(Frames(*burst_, 2), {.gain = 16}).status, kZettarGpuFailed);
    dl::platform::ClearOpenClFailures();
    EXPECT_EQ(dl::platform::LiveOpenClObjects(), before);
    EXPECT_EQ(RunModule(Frames(*burst_, 2), {.gain = 16}).status, kZettarOk);
  }
}

TEST_F(ZettarBurst, RecordsOutOfRangeAreRefused) {
  RawPlane small{kWidth - 2, kHeight, std::vector<uint16_t>((kWidth - 2) * kHeight)};
  EXPECT_EQ(RunModule({&burst_->frames[0].raw, &small}, {}).status, kZettarBadArgument);
  EXPECT_EQ(RunModule(Frames(*burst_, 2), {.reference = 2}).status, kZettarBadArgument);
  EXPECT_EQ(RunModule(Frames(*burst_, 2), {.black_level = 1023}).status, kZettarBadArgument);
  // Gains that the weights divide by.
  for (float gain : {0.0f, -1.0f, NAN}) {
    SCOPED_TRACE(testing::Message() << "gain " << gain);
    EXPECT_EQ(RunModule(Frames(*burst_, 2), {.isp_gain = gain}).status, kZettarBadArgument);
    for (int c = 0; c < 3; ++c) {
      RunSettings settings;
      settings.awb_gain[c] = gain;
      EXPECT_EQ(RunModule(Frames(*burst_, 2), settings).status, kZettarBadArgument);
    }
  }
  zettar_param param{};
  qj_zettar_initialize(&param, 64, 64, 0);  // too small for one pyramid level
  EXPECT_EQ(param.status, kZettarBadArgument);
  qj_zettar_release(&param);
}

TEST_F(ZettarBurst, TheDumpListsTheMetadataAndTheDescriptors) {
  testing::internal::CaptureStdout();
  const RunResult result = RunModule(Frames(*burst_, 2), {.gain = 16, .flags = 1});
  const std::string text = testing::internal::GetCapturedStdout();
  ASSERT_EQ(result.status, kZettarOk);
  // Each line: "FILE: <source>, LINE: <n>: <name>=<value>", ended by a newline and "/n".
  std::vector<std::pair<std::string, std::string>> fields;
  size_t at = 0;
  while (at < text.size() && text.compare(at, std::string::npos, "/n") != 0) {
    const size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (fields.empty()) {
      ASSERT_EQ(line.rfind("FILE: ", 0), 0u) << line;
    } else {
      ASSERT_EQ(line.rfind("/nFILE: ", 0), 0u) << line;
      line = line.substr(2);
    }
    const size_t mark = line.find(", LINE: ");
    ASSERT_NE(mark, std::string::npos) << line;
    const size_t colon = line.find(": ", mark + 8);
    ASSERT_NE(colon, std::string::npos) << line;
    EXPECT_GT(std::stoi(line.substr(mark + 8, colon - mark - 8)), 0);
    const std::string field = line.substr(colon + 2);
    const size_t equals = field.find('=');
    ASSERT_NE(equals, std::string::npos) << line;
    fields.emplace_back(field.substr(0, equals), field.substr(equals + 1));
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"meta_para.awb_gain[0]", "1.000000"},
      {"meta_para.awb_gain[3]", "1.000000"},
      {"meta_para.sensorGain", "16.000000"},
      {"meta_para.ispGain", "1.000000"},
      {"meta_para.depth", "10"},
      {"meta_para.black_level[0]", "64"},
      {"meta_para.width", std::to_string(kWidth)},
      {"meta_para.height", std::to_string(kHeight)},
      {"meta_para.patt", "0"},
      {"meta_para.pack", "0"},
      {"meta_para.u32PixelArrayFormat", "3337"},
      {"meta_para.isNeedLSC", "0"},
      {"rpc_fd[0]", "0"},
      {"rpc_fd[1]", "0"},
      {"rpc_fd[2]", "0"}};
  EXPECT_EQ(fields, expected);
  EXPECT_EQ(text.substr(text.size() - 3), "\n/n");
}

TEST(ZettarMerge, InitialisingARecordAgainGivesItsStateBack) {
  const dl::platform::ClObjectCounts before = dl::platform::LiveOpenClObjects();
  zettar_param param{};
  qj_zettar_initialize(&param, kWidth, kHeight, 0);
  ASSERT_EQ(param.status, kZettarOk);
  const dl::platform::ClObjectCounts one = dl::platform::LiveOpenClObjects();
  qj_zettar_initialize(&param, kWidth, kHeight, 0);
  EXPECT_EQ(param.status, kZettarOk);
  EXPECT_EQ(dl::platform::LiveOpenClObjects(), one);
  qj_zettar_release(&param);
  EXPECT_EQ(dl::platform::LiveOpenClObjects(), before);
}

}  // namespace
}  // namespace zettar::test
