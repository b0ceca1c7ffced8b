// A burst from the test generator handed to the engine as the public interface hands it:
// frame records at a chosen pitch, a parameter record with a unit shading table, an output.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "OrvOpencv/odl/nyxel_hdr.h"
#include "support/burst.h"

namespace dl::test {

inline constexpr float kBaseShutter = 0.05f;

// One frame's samples at `pitch_samples` per row, padding filled with a marker.
struct PitchedPlane {
  int width = 0, height = 0, pitch = 0;
  std::vector<uint16_t> samples;

  PitchedPlane(const RawPlane& raw, int pad)
      : width(raw.width),
        height(raw.height),
        pitch(raw.width + pad),
        samples(static_cast<size_t>(pitch) * raw.height, 0xbeef) {
    for (int y = 0; y < height; ++y)
      std::memcpy(&samples[static_cast<size_t>(y) * pitch],
                  &raw.pixels[static_cast<size_t>(y) * width], 2 * static_cast<size_t>(width));
  }
  uint16_t At(int x, int y) const { return samples[static_cast<size_t>(y) * pitch + x]; }
};

struct EngineRun {
  Burst burst;
  std::vector<PitchedPlane> planes;
  std::vector<ODL_RAWImage> frames;
  PitchedPlane output;
  NyxelHDR_Param param{};
  NyxelHDR_Handle* handle = nullptr;
  OrvRect faces[kMaxEngineFaces] = {};
  int32_t orientations[kMaxEngineFaces] = {};

  EngineRun(const BurstSettings& settings, int pad)
      : burst(MakeBurst(settings)), output(burst.frames[0].raw, pad) {
    for (Frame& f : burst.frames) planes.emplace_back(f.raw, pad);
    std::fill(output.samples.begin(), output.samples.end(), 0x5a5a);
    for (size_t i = 0; i < planes.size(); ++i) {
      ODL_RAWImage r = RawImageOf(burst, static_cast<int>(i));
      r.data = planes[i].samples.data();
      r.step = 2 * planes[i].pitch;
      r.shutter = kBaseShutter * static_cast<float>(std::exp2(burst.frames[i].ev));
      r.lLuxIndex = 300;
      frames.push_back(r);
    }
    param.ai_model_index = -1;
    param.camerastate = 2;
    param.cameraMode = 2001;
    param.width = settings.width;
    param.height = settings.height;
    param.face_info = {0, faces, orientations};
    param.lsc_table.enable_lsc = 1;
    param.lsc_table.lsc_w = 17;
    param.lsc_table.lsc_h = 13;
    // Only the grid's nodes, as the interface fills the table: the rest stays 0.
    for (auto& plane : param.lsc_table.flscTable)
      std::fill_n(std::begin(plane), param.lsc_table.lsc_w * param.lsc_table.lsc_h, 1.0f);
  }
  ~EngineRun() {
    if (handle != nullptr) (void)NyxelHDR_Uninit(nullptr, handle);
  }

  int Init() { return NyxelHDR_Init(nullptr, &handle, &param); }

  int Run(fnCallback callback = nullptr, void* user_data = nullptr) {
    PixdOffscreen out = OffscreenOf(burst, burst.frames[0].raw);
    out.ppu8Plane[0] = reinterpret_cast<uint8_t*>(output.samples.data());
    out.pi32Pitch[0] = 2 * output.pitch;
    return NyxelHDR_Run(nullptr, handle, &frames, &param, &out, callback, user_data);
  }
};

// What the single-frame result must be, in double precision: the samples above black,
// stretched back to the white level, at the frames' own depth.
inline double SingleFrameModel(uint16_t s, int black, int depth) {
  const double white = std::ldexp(1.0, depth) - 1;
  return std::clamp((s - black) * white / (white - black), 0.0, white);
}

// The largest difference between the result and the single-frame model of `reference`.
inline int WorstSingleFrameError(const PitchedPlane& result, const PitchedPlane& reference,
                                 const BurstSettings& settings) {
  int worst = 0;
  for (int y = 0; y < settings.height; ++y)
    for (int x = 0; x < settings.width; ++x)
      worst = std::max(
          worst, static_cast<int>(std::abs(result.At(x, y) - SingleFrameModel(reference.At(x, y),
                                                                              settings.black_level,
                                                                              settings.depth))));
  return worst;
}

inline BurstSettings SmallBurst(std::vector<double> evs, int width = 256, int height = 192) {
  BurstSettings s;
  s.width = width;
  s.height = height;
  s.evs = std::move(evs);
  s.max_shake = 1;
  s.threads = 1;
  return s;
}

}  // namespace dl::test
