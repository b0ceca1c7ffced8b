// Plays a camera service through the public interface: a hand-held night burst at three
// exposures goes in, one RAW frame comes out. Writes the result and two previews into the
// folder given as the only argument.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "dusklite.h"
#include "support/burst.h"
#include "support/png.h"

namespace {

using dl::test::Burst;
using dl::test::RawPlane;

// Small enough to run in seconds; the phone's frames are 4000 x 3000.
constexpr int kWidth = 2000;
constexpr int kHeight = 1500;
constexpr int32_t kCameraMode = 2001;  // night mode of the main camera
// The second exposure mode: burst-HDR merge and linear fusion.
constexpr int32_t kCameraState = 3;
constexpr int32_t kLuxIndex = 400;
constexpr int32_t kReferenceIndex = 2;  // gives the ISO and the lens-shading table
// The library hands back its result with the black level taken out.
constexpr int kOutputBlack = 0;
// The lens-shading grid: 17 columns by 13 rows a channel.
constexpr int32_t kLscValues = 17 * 13;

ORV_DL_RAWINFO RawInfoOf(const Burst& burst, int index) {
  ORV_DL_RAWINFO raw{};
  for (int32_t& black : raw.lBlackLevel) black = burst.settings.black_level;
  for (float& gain : raw.fWbGains) gain = 1.0f;  // the scene is already neutral
  raw.fShutter = 0.05f * static_cast<float>(std::exp2(burst.frames[index].ev));
  raw.fSensorGain = static_cast<float>(burst.settings.gain);
  raw.fISPGain = 1.0f;
  raw.fTotalGain = raw.fSensorGain;
  raw.lLuxIndex = kLuxIndex;
  raw.fAdrcGain = 1.0f;
  raw.ccm[0] = raw.ccm[4] = raw.ccm[8] = 1.0f;
  if (index == kReferenceIndex) {  // a flat lens: unit gains everywhere
    raw.bEnableLSC = 1;
    for (int c = 0; c < 4; ++c) {
      raw.nLscChannelLength[c] = kLscValues;
      for (int k = 0; k < kLscValues; ++k) raw.fLensShadingTable[c][k] = 1.0f;
    }
  }
  return raw;
}

// What ORV_DL_Process hands to the progress callback: at least 24 bytes, whose third word,
// when not NULL, asks for the index of the reference frame.
struct ProgressData {
  std::atomic<int>* calls;
  void* reserved;
  void* reference_index;
};
static_assert(sizeof(ProgressData) == 24);

// May run on an engine thread.
int32_t OnProgress(int32_t, int32_t, void* user_data) {
  ++*static_cast<ProgressData*>(user_data)->calls;
  return 0;  // 6 would cancel the capture
}

// The capture, call by call; returns the status of the first call that failed, else of
// ORV_DL_Process.
int64_t Capture(Burst& burst, RawPlane& output, OrvRect& rect, std::atomic<int>& progress_calls) {
  ODL_HANDLE* handle = nullptr;
  int64_t status =
      ORV_DL_Init(&handle, kCameraMode, kCameraState, kWidth, kHeight, nullptr, kLuxIndex);
  if (status == 0) status = ORV_DL_PreProcess(handle);
  const int frames = static_cast<int>(burst.frames.size());
  for (int i = 0; i < frames && status == 0; ++i) {
    const ORV_DL_RAWINFO raw = RawInfoOf(burst, i);
    ORV_DL_INPUTINFO input{};
    input.i32CameraState = kCameraState;
    input.nCurIndex = i;
    input.ImgNum = frames;
    input.InputImages[0] = dl::test::OffscreenOf(burst, burst.frames[i].raw);
    input.InputImagesEV[0] = static_cast<float>(burst.frames[i].ev);
    status = ORV_DL_AddOneInputInfo(handle, &raw, &input);
  }
  if (status == 0) {
    ORV_DL_RESULTINFO result{};
    result.ImgNum = 1;
    result.InputImages[0] = dl::test::OffscreenOf(burst, output);
    ProgressData progress{&progress_calls, nullptr, nullptr};
    status = ORV_DL_Process(handle, nullptr, &result, nullptr, 0, &rect, OnProgress, &progress, 0,
                            0, 1.0f, 0.0f);
  }
  if (handle != nullptr) {
    ORV_DL_PostProcess(handle);
    ORV_DL_Uninit(&handle);
  }
  return status;
}

bool WriteRaw(const std::string& path, const RawPlane& plane) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const size_t n = plane.pixels.size();
  const bool ok = std::fwrite(plane.pixels.data(), sizeof(uint16_t), n, file) == n;
  return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const OrvVersion* version = ORV_DL_GetVersion();
  std::printf("%s (%s)\n", version->szVersion, version->szBuildDate);

  dl::test::BurstSettings settings;
  settings.width = kWidth;
  settings.height = kHeight;
  settings.evs = {-4, -2, 0, 0, 0, 0};
  Burst burst = dl::test::MakeBurst(settings);
  const int black = settings.black_level, white = burst.WhiteLevel();
  // The input planes are the engine's scratch memory: take the preview before the capture.
  const std::string input_png = folder + "/input.png";
  if (!dl::test::WritePreviewPng(input_png, burst.frames[kReferenceIndex].raw, settings.pattern,
                                 black, white)) {
    std::fprintf(stderr, "cannot write %s\n", input_png.c_str());
    return 1;
  }

  RawPlane output{kWidth, kHeight, std::vector<uint16_t>(static_cast<size_t>(kWidth) * kHeight)};
  OrvRect rect{};
  std::atomic<int> progress_calls = 0;
  const auto start = std::chrono::steady_clock::now();
  const int64_t status = Capture(burst, output, rect, progress_calls);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("status %lld, rectangle (%d, %d)-(%d, %d), %.2f s, %d progress calls\n",
              static_cast<long long>(status), rect.left, rect.top, rect.right, rect.bottom, seconds,
              progress_calls.load());
  // 10003 and 10014: a valid output made without the full merge.
  if (status != 0 && status != 10003 && status != 10014) return 1;

  const std::string raw_path = folder + "/result.raw";
  const std::string png_path = folder + "/result.png";
  if (!WriteRaw(raw_path, output) ||
      !dl::test::WritePreviewPng(png_path, output, settings.pattern, kOutputBlack, white)) {
    std::fprintf(stderr, "cannot write into %s\n", folder.c_str());
    return 1;
  }
  std::printf("%s: %d x %d, 16-bit little-endian Bayer, %d bits, black %d\n", raw_path.c_str(),
              kWidth, kHeight, settings.depth, kOutputBlack);
  std::printf("%s, %s\n", input_png.c_str(), png_path.c_str());
  return 0;
}
