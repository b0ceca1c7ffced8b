// A generated night burst played through the public interface as a camera service plays it:
// the calls in their order, each frame's metadata, a shading table on frame 2, faces, a zoom
// region and a scene mode as the capture asks.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "dusklite.h"
#include "support/burst.h"

namespace dl::test {

struct CaptureSetup {
  BurstSettings burst;
  int32_t camera_mode = 2001;
  int32_t camera_state = 3;
  int32_t scene_mode = 0;
  int faces = 0;
  OrvRect zoom = {0, 0, 0, 0};    // all zero: the whole frame
  fnCallback callback = nullptr;  // the host's progress callback, with its user data
  void* user_data = nullptr;
};

inline CaptureSetup Shot(int32_t mode, int32_t state, BurstSettings burst, int faces = 0,
                         int32_t scene = 0) {
  CaptureSetup s;
  s.burst = std::move(burst);
  s.camera_mode = mode;
  s.camera_state = state;
  s.faces = faces;
  s.scene_mode = scene;
  return s;
}

inline BurstSettings SmallNightBurst(BayerPattern pattern = BayerPattern::kRggb, int depth = 10,
                                     std::vector<double> evs = {-4, -2, 0, 0, 0, 0}) {
  BurstSettings s;
  s.width = 512;
  s.height = 384;
  s.depth = depth;
  s.pattern = pattern;
  s.black_level = 64 << (depth - 10);
  s.evs = std::move(evs);
  s.max_shake = 2;
  s.threads = 1;
  return s;
}

// Frame 2 gives the ISO and carries the shading table.
inline constexpr int kReferenceSlot = 2;
inline constexpr float kBaseShutter = 0.05f;
inline constexpr int kLscValues = 17 * 13;

inline ORV_DL_RAWINFO RawInfoOf(const Burst& burst, int index) {
  ORV_DL_RAWINFO raw{};
  for (int32_t& black : raw.lBlackLevel) black = burst.settings.black_level;
  for (float& gain : raw.fWbGains) gain = 1.0f;
  raw.fShutter = kBaseShutter * static_cast<float>(std::exp2(burst.frames[index].ev));
  raw.fSensorGain = static_cast<float>(burst.settings.gain);
  raw.fISPGain = 1.0f;
  raw.fTotalGain = raw.fSensorGain;
  raw.lLuxIndex = 400;
  raw.fAdrcGain = 1.0f;
  raw.ccm[0] = raw.ccm[4] = raw.ccm[8] = 1.0f;
  if (index == kReferenceSlot) {
    raw.bEnableLSC = 1;
    for (int c = 0; c < 4; ++c) {
      raw.nLscChannelLength[c] = kLscValues;
      for (int k = 0; k < kLscValues; ++k) raw.fLensShadingTable[c][k] = 1.0f;
    }
  }
  return raw;
}

// The status of a capture whose 0 EV frames' metadata disagree: the merge is then not fused.
inline constexpr int64_t kUnfusedStatus = 10002;

struct CaptureResult {
  int64_t status = -1;
  OrvRect rect{};
  RawPlane output;
};

// Seconds that the interface's calls took in one capture.
struct CaptureSteps {
  double open = 0;     // ORV_DL_Init and ORV_DL_PreProcess
  double add = 0;      // ORV_DL_AddOneInputInfo, every frame
  double process = 0;  // ORV_DL_Process
  double close = 0;    // ORV_DL_PostProcess and ORV_DL_Uninit
};

// One capture from Init to Uninit. The burst's planes are the engine's scratch memory.
class NightCapture {
 public:
  explicit NightCapture(const CaptureSetup& setup)
      : setup_(setup), burst_(MakeBurst(setup.burst)) {}
  // Over a burst made before; `setup.burst` is ignored.
  NightCapture(const CaptureSetup& setup, Burst burst) : setup_(setup), burst_(std::move(burst)) {
    setup_.burst = burst_.settings;
  }

  Burst& burst() { return burst_; }
  std::vector<ORV_DL_RAWINFO>& raw() { return raw_; }

  // One 0 EV frame's metadata disagrees with the others' (the same light at another shutter
  // and gain), so that the capture returns the merge unfused, with kUnfusedStatus.
  void DisagreeOnOneFrame() {
    FillRaw();
    raw_[4].fShutter *= 1.5f;
    raw_[4].fSensorGain /= 1.5f;
  }

  CaptureResult Run(CaptureSteps* steps = nullptr) {
    CaptureSteps local;
    CaptureSteps& t = steps != nullptr ? *steps : local;
    CaptureResult r;
    const BurstSettings& s = setup_.burst;
    r.output = {s.width, s.height, std::vector<uint16_t>(size_t(s.width) * s.height, 0x5a5a)};
    FillRaw();
    ODL_HANDLE* handle = nullptr;
    Clock::time_point start = Clock::now();
    const bool zoom = setup_.zoom.right > 0;
    r.status = ORV_DL_Init(&handle, setup_.camera_mode, setup_.camera_state, s.width, s.height,
                           zoom ? &setup_.zoom : nullptr, raw_[kReferenceSlot].lLuxIndex);
    if (r.status == 0) r.status = ORV_DL_PreProcess(handle);
    t.open = Lap(start);
    const int n = static_cast<int>(burst_.frames.size());
    for (int i = 0; i < n && r.status == 0; ++i) {
      ORV_DL_INPUTINFO in{};
      in.i32CameraState = setup_.camera_state;
      in.nCurIndex = i;
      in.ImgNum = n;
      in.InputImages[0] = OffscreenOf(burst_, burst_.frames[i].raw);
      in.InputImagesEV[0] = static_cast<float>(burst_.frames[i].ev);
      r.status = ORV_DL_AddOneInputInfo(handle, &raw_[i], &in);
    }
    t.add = Lap(start);
    if (r.status == 0) {
      ORV_DL_RESULTINFO out{};
      out.ImgNum = 1;
      out.InputImages[0] = OffscreenOf(burst_, r.output);
      // Faces over the middle of the frame, where the scene has its gray squares.
      std::vector<OrvRect> rects;
      for (int k = 0; k < setup_.faces; ++k)
        rects.push_back(
            {s.width / 4 + 40 * k, s.height / 4, s.width / 4 + 40 * k + 96, s.height / 4 + 96});
      ORV_DL_FACEINFO faces{setup_.faces, rects.data(), 1};
      r.status = ORV_DL_Process(handle, setup_.faces > 0 ? &faces : nullptr, &out, nullptr,
                                setup_.scene_mode, &r.rect, setup_.callback, setup_.user_data, 0, 0,
                                1.0f, 0.0f);
    }
    t.process = Lap(start);
    if (handle != nullptr) {
      ORV_DL_PostProcess(handle);
      ORV_DL_Uninit(&handle);
    }
    t.close = Lap(start);
    return r;
  }

 private:
  using Clock = std::chrono::steady_clock;
  // Seconds since `start`, which moves to now.
  static double Lap(Clock::time_point& start) {
    const Clock::time_point now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - start).count();
    start = now;
    return seconds;
  }

  void FillRaw() {
    if (raw_.empty())
      for (size_t i = 0; i < burst_.frames.size(); ++i)
        raw_.push_back(RawInfoOf(burst_, static_cast<int>(i)));
  }

  CaptureSetup setup_;
  Burst burst_;
  std::vector<ORV_DL_RAWINFO> raw_;
};

}  // namespace dl::test
