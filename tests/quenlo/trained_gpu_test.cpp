// The built-in models on the engine's GPU backend: the embedded GPU pairs compute what the
// engine's CPU backend computes with the same weights, and on a synthetic night scene the three
// engine modes give the same denoised frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "model_files.h"
#include "orvnn/core/net_tensor.h"
#include "orvnn/core/orvnn.h"
#include "orvnn/cpu/cpu_backend.h"
#include "orvnn/gpu/gpu_backend.h"
#include "platform/half_float.h"
#include "quenlo/model_assets.h"
#include "quenlo/quenlo.h"
#include "quenlo/quenlo_handle.h"
#include "quenlo/quenlo_status.h"
#include "support/burst.h"
#include "tools/model_writer/graph_file.h"

namespace dl::quenlo {
namespace {

constexpr uint32_t kSide = 64, kChannels = 4;

using dl::quenlo::model_files::ReadModelFloats;
using dl::quenlo::model_files::ReadModelText;

// Runs a model pair once on a 4 x 64 x 64 tile.
std::vector<float> RunOnce(std::span<const uint8_t> structure, std::span<const uint8_t> weights,
                           std::vector<float> in) {
  std::vector<uint64_t> arena((orvnn::OrvNN_QueryModel(structure.data(), 1) + 7) / 8);
  std::memcpy(arena.data(), structure.data(), structure.size());
  std::vector<uint8_t> w(weights.begin(), weights.end());
  std::vector<uint8_t> work(orvnn::OrvNN_QueryModel(structure.data(), 3) + 16);
  orvnn::OrvNN_Handle net = nullptr;
  EXPECT_EQ(orvnn::OrvNN_CreateNet(&net, arena.data(), uint32_t(arena.size() * 8), w.data(),
                                   uint32_t(w.size()), work.data(), uint32_t(work.size()), nullptr),
            orvnn::kNnOk);
  if (net == nullptr) return {};
  std::vector<float> out(in.size(), -7.0f);
  const uint32_t dims[5] = {1, kChannels, kSide, kSide, 1}, align[4] = {1, 1, 1, 1};
  orvnn::OrvNN_SetInputShape(net, 0, dims);
  orvnn::OrvNN_SetInputAlign(net, 0, align);
  orvnn::OrvNN_SetInputDataType(net, 0, orvnn::dtype::kFloat32);
  orvnn::OrvNN_SetInputBuffer(net, 0, in.data());
  orvnn::OrvNN_SetOutputShape(net, 0, dims);
  orvnn::OrvNN_SetOutputAlign(net, 0, align);
  orvnn::OrvNN_SetOutputDataType(net, 0, orvnn::dtype::kFloat32);
  orvnn::OrvNN_SetOutputBuffer(net, 0, out.data());
  EXPECT_EQ(orvnn::OrvNN_Forward(net, nullptr), orvnn::kNnOk);
  EXPECT_EQ(orvnn::OrvNN_DestroyNet(net), orvnn::kNnOk);
  return out;
}

float WorstDifference(const std::vector<float>& a, const std::vector<float>& b) {
  float worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

TEST(QuenloGpuModels, MatchTheCpuBackendAndTheirFixture) {
  orvnn::gpu::GpuBackendInstall();
  orvnn::CpuBackendInstall();
  const std::string graph = ReadModelText("denoise.graph");
  const std::vector<float> input = ReadModelFloats("fixture_input.f32");
  ASSERT_EQ(input.size(), size_t{kChannels} * kSide * kSide);
  for (const int32_t model : {11, 12, 40}) {
    SCOPED_TRACE(model);
    const EngineModel gpu_pair = EngineModelOf(model);
    const std::vector<float> gpu = RunOnce(gpu_pair.structure, gpu_pair.weights, input);
    // The CPU backend with the weights the GPU pair holds (rounded to half precision).
    std::vector<float> weights = ReadModelFloats("denoise_" + std::to_string(model) + ".weights");
    for (float& v : weights) v = static_cast<float>(static_cast<Half>(v));
    orvnn::writer::Graph g;
    ASSERT_EQ(orvnn::writer::ReadGraphFile(graph, weights, kSide, kSide, &g), orvnn::kNnOk);
    orvnn::writer::ModelBlobs cpu_pair;
    ASSERT_EQ(orvnn::writer::WriteModel(g, {}, &cpu_pair), orvnn::kNnOk);
    const std::vector<float> cpu = RunOnce(cpu_pair.structure, cpu_pair.weights, input);
    ASSERT_EQ(gpu.size(), cpu.size());
    EXPECT_LT(WorstDifference(gpu, cpu), 1e-4f);
    // The training framework's output with the full-precision weights.
    const auto fixture = ReadModelFloats("fixture_output_" + std::to_string(model) + ".f32");
    const float to_fixture = WorstDifference(gpu, fixture);
    std::printf("model %d: GPU against CPU %.2e, against the fixture %.2e\n", model,
                WorstDifference(gpu, cpu), to_fixture);
    EXPECT_LT(to_fixture, 2e-3f);
  }
}

double MeanSquaredError(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return sum / a.size();
}

// A noisy night frame at gain 16 through the three modes with model 12 (the mixed mode runs one
// of the four tiles on the engine): the same samples but for rounding, and at least the same
// gain over the noisy frame.
TEST(QuenloGpuModels, TheThreeModesAgree) {
  test::BurstSettings s;
  s.width = 1200;
  s.height = 1100;  // 2 x 2 tiles in every mode
  s.gain = 16;
  s.evs = {0};
  s.max_shake = 0;
  const test::Burst burst = test::MakeBurst(s);
  const test::Frame& f = burst.frames[burst.reference];
  auto to14 = [&](const test::RawPlane& plane) {
    std::vector<uint16_t> out(plane.pixels.size());
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<uint16_t>(std::clamp((plane.pixels[i] - s.black_level) * 16, 0, 16383));
    return out;
  };
  const auto noisy = to14(f.raw), clean = to14(f.clean);
  // Near the bottom and right edges the tensor-processor path's clipped tiles read zeros past
  // the frame, the engine mode's padded work frame its mirror image: compare inside them.
  constexpr int kMargin = 64;
  std::vector<std::vector<uint16_t>> results;
  double first_db = 0;
  for (const int32_t mode : {kModeHtp, kModeMixed, kModeEngine}) {
    QuenloParam p;
    Quenlo_DefaultParam(&p);
    p.iModelindex = 12;
    p.iUse_hta = mode;
    p.iHeight = s.height;
    p.iWidth = s.width;
    p.iAdd_noise = 1;
    QuenloHandle* h = nullptr;
    ASSERT_EQ(Quenlo_Init(&h, &p), kOk) << mode;
    ASSERT_EQ(Quenlo_Prepare(nullptr, h, &p), kOk) << mode;
    auto frame = noisy;
    ASSERT_EQ(Quenlo_Process(h, &p, frame.data(), nullptr, nullptr), kOk) << mode;
    EXPECT_EQ(Quenlo_End(nullptr, h, &p), kOk);
    EXPECT_EQ(Quenlo_UnInit(h, &p), kOk);
    const double db =
        10 * std::log10(MeanSquaredError(noisy, clean) / MeanSquaredError(frame, clean));
    double mean = 0;
    int worst = 0;
    if (!results.empty()) {
      size_t n = 0;
      int wy = 0, wx = 0;  // where the worst lies
      for (int y = 0; y < s.height - kMargin; ++y) {
        for (int x = 0; x < s.width - kMargin; ++x) {
          const size_t i = size_t(y) * s.width + x;
          const int d = std::abs(int(frame[i]) - int(results[0][i]));
          mean += d;
          ++n;
          if (d > worst) worst = d, wy = y, wx = x;
        }
      }
      mean /= double(n);
      EXPECT_LT(mean, 0.25) << mode;
      EXPECT_LE(worst, 8) << mode << " at row " << wy << ", column " << wx;
    }
    std::printf("mode %d: %.2f dB; against mode 2 mean %.3f, worst %d codes\n", mode, db, mean,
                worst);
    EXPECT_GT(db, 4.0) << mode;
    if (results.empty()) {
      first_db = db;
    } else {
      EXPECT_GE(db, first_db - 0.05) << mode;
    }
    results.push_back(frame);
  }
}

}  // namespace
}  // namespace dl::quenlo
