// A small capture for the interface tests: frames with known samples and a padded pitch, their
// metadata, and the settings (properties) that the test needs, restored afterwards.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dusklite.h"

namespace dl::test {

// A property for the duration of a scope; the platform reads properties from the environment.
class ScopedProperty {
 public:
  ScopedProperty(const char* env_name, const char* value) : name_(env_name) {
    if (const char* old = std::getenv(env_name)) old_ = old, had_ = true;
    setenv(env_name, value, 1);
  }
  ~ScopedProperty() { had_ ? setenv(name_.c_str(), old_.c_str(), 1) : unsetenv(name_.c_str()); }

 private:
  std::string name_, old_;
  bool had_ = false;
};

inline constexpr const char* kBypass = "PERSIST_VENDOR_CAMERA_ORVANTA_DL_BYPASS";
inline constexpr const char* kDump = "PERSIST_VENDOR_CAMERA_ORVANTA_DL_DUMP";
inline constexpr const char* kHardCopy = "VENDOR_ORVANTA_DL_ISHARDCOPY";
inline constexpr const char* kCameraMode = "VENDOR_ORVANTA_DL_CAMERAMODE";
inline constexpr const char* kWorkBuffer12 = "VENDOR_ORVANTA_DL_12WORKINGBUFFER";

// One 16-bit plane whose rows are `pad` samples longer than the frame.
struct Plane {
  int width, height, pitch_samples;
  std::vector<uint16_t> samples;
  Plane(int w, int h, int pad, uint16_t seed) : width(w), height(h), pitch_samples(w + pad) {
    samples.resize(static_cast<size_t>(pitch_samples) * h);
    for (size_t k = 0; k < samples.size(); ++k)
      samples[k] = static_cast<uint16_t>((seed * 7919u + k * 31u) & 0x3ff);
  }
  PixdOffscreen Descriptor(uint32_t format) {
    PixdOffscreen d{};
    d.u32PixelArrayFormat = format;
    d.i32Width = width;
    d.i32Height = height;
    d.ppu8Plane[0] = reinterpret_cast<uint8_t*>(samples.data());
    d.pi32Pitch[0] = 2 * pitch_samples;
    return d;
  }
  // The frame area row by row, without the padding.
  std::vector<uint16_t> Area() const {
    std::vector<uint16_t> area;
    for (int y = 0; y < height; ++y)
      area.insert(area.end(), samples.begin() + static_cast<ptrdiff_t>(y) * pitch_samples,
                  samples.begin() + static_cast<ptrdiff_t>(y) * pitch_samples + width);
    return area;
  }
};

inline ORV_DL_RAWINFO PlausibleRawInfo() {
  ORV_DL_RAWINFO raw{};
  raw.fShutter = 0.05f;
  raw.fSensorGain = 8.0f;
  raw.fISPGain = 2.0f;
  for (float& g : raw.fWbGains) g = 1.5f;
  raw.lLuxIndex = 400;
  raw.fAdrcGain = 1.0f;
  raw.bEnableLSC = 1;  // an empty table: unit gains over the default black level
  return raw;
}

// A capture of `frames` frames of width x height, one descriptor and raw information each.
struct Capture {
  static constexpr int kWidth = 256;
  static constexpr int kHeight = 192;
  static constexpr int kPad = 8;

  int width = kWidth, height = kHeight;
  uint32_t format = PIXD_PAF_RAW10_GRBG;
  int32_t camera_mode = 2001, camera_state = 2;
  ODL_HANDLE* handle = nullptr;
  std::vector<Plane> planes;
  std::vector<ORV_DL_RAWINFO> raw;
  std::vector<float> evs;  // one a frame: the first frame darker
  Plane output{kWidth, kHeight, kPad, 999};
  ORV_DL_RESULTINFO result{};
  OrvRect rect{-1, -1, -1, -1};

  explicit Capture(int frames = 3) {
    for (int i = 0; i < frames; ++i) {
      planes.emplace_back(width, height, kPad, static_cast<uint16_t>(i + 1));
      raw.push_back(PlausibleRawInfo());
      evs.push_back(i == 0 ? -2.0f : 0.0f);
    }
  }
  ~Capture() {
    if (handle != nullptr) {
      ORV_DL_PostProcess(handle);
      ORV_DL_Uninit(&handle);
    }
  }

  int64_t Open() {
    return ORV_DL_Init(&handle, camera_mode, camera_state, width, height, nullptr, 400);
  }
  int64_t Add(int i) {
    ORV_DL_INPUTINFO in{};
    in.i32CameraState = camera_state;
    in.nCurIndex = i;
    in.ImgNum = static_cast<int32_t>(planes.size());
    in.InputImages[0] = planes[i].Descriptor(format);
    in.InputImagesEV[0] = i < static_cast<int>(evs.size()) ? evs[i] : 0.0f;
    return ORV_DL_AddOneInputInfo(handle, &raw[i], &in);
  }
  int64_t AddAll() {
    for (size_t i = 0; i < planes.size(); ++i)
      if (const int64_t s = Add(static_cast<int>(i))) return s;
    return 0;
  }
  int64_t Process(int32_t scene = 0) {
    result.ImgNum = 1;
    result.InputImages[0] = output.Descriptor(format);
    return ORV_DL_Process(handle, nullptr, &result, nullptr, scene, &rect, nullptr, nullptr, 0, 0,
                          1.0f, 0.0f);
  }
  // Opened, prepared, every frame added.
  int64_t Ready() {
    if (const int64_t s = Open()) return s;
    if (const int64_t s = ORV_DL_PreProcess(handle)) return s;
    return AddAll();
  }
};

}  // namespace dl::test
