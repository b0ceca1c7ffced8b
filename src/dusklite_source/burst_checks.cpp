#include "dusklite_source/burst_checks.h"

#include <algorithm>
#include <cmath>

#include "common/bayer.h"
#include "common/status.h"
#include "dusklite_source/capture_handle.h"
#include "dusklite_source/frame_intake.h"
#include "dusklite_source/interface_log.h"
#include "dusklite_source/process_rules.h"

namespace dl::iface {
namespace {

constexpr int kBytesPerSample = 2;

// Beyond these no camera sets a value, and the engine's integer arithmetic on them would
// overflow: gains (ISO 100 x gain), shutter in seconds, exposure value in stops.
constexpr float kMaxGain = 65536.0f;
constexpr float kMaxShutter = 3600.0f;
constexpr float kMaxExposureValue = 32.0f;
constexpr float kMaxWbGain = 256.0f;
// The part of each lens-shading channel that the engine reads.
constexpr int kLscValuesUsed = kLscColumns * kLscRows;

bool Positive(float v) { return std::isfinite(v) && v > 0.0f; }
bool NonNegative(float v) { return std::isfinite(v) && v >= 0.0f; }
bool Within(float v, float low, float high) { return v >= low && v <= high; }

bool LscTableUsable(const ORV_DL_RAWINFO& raw) {
  if (!raw.bEnableLSC) return true;
  for (const auto& channel : raw.fLensShadingTable)
    for (int k = 0; k < kLscValuesUsed; ++k)
      if (!NonNegative(channel[k]) || channel[k] > kMaxGain) return false;
  return true;
}

bool HasPlane(const PixdOffscreen& img, int32_t width, int32_t height) {
  return img.ppu8Plane[0] != nullptr && img.i32Width == width && img.i32Height == height &&
         width > 0 && height > 0 && img.pi32Pitch[0] >= kBytesPerSample * int64_t{width} &&
         img.pi32Pitch[0] % kBytesPerSample == 0;
}

}  // namespace

int32_t CheckFrames(const ODL_HANDLE& h) {
  const ORV_DL_INPUTINFO& info = *h.m_pDLInputInfo;
  if (info.ImgNum < 1 || info.ImgNum > ORV_DL_MAX_FRAMES) {
    ODL_LOG("register_buf input failed = %ld", static_cast<long>(kInvalidArgument));
    return kInvalidArgument;
  }
  if (!AllFramesAdded(h, info.ImgNum)) {
    ODL_LOG("ORV_DL_Process::not every frame was added for this capture");
    return kInvalidArgument;
  }
  const uint32_t format = info.InputImages[0].u32PixelArrayFormat;
  if (!DecodeRawFormat(format)) return kInvalidArgument;
  for (int i = 0; i < info.ImgNum; ++i) {
    const PixdOffscreen& img = info.InputImages[i];
    if (img.u32PixelArrayFormat != format || !HasPlane(img, h.i32RawWidth, h.i32RawHeight) ||
        !ExposureValueUsable(info.InputImagesEV[i])) {
      ODL_LOG("ORV_DL_Process::InputImages[%d] is error!", i);
      return kInvalidArgument;
    }
  }
  return kOk;
}

bool FrameFitsOutput(const PixdOffscreen& frame, const PixdOffscreen& output) {
  return HasPlane(frame, output.i32Width, UsedHeight(output.i32Width, output.i32Height));
}

int32_t CheckOutput(const ORV_DL_RESULTINFO& result, int32_t width, int32_t height) {
  const PixdOffscreen& out = result.InputImages[0];
  if (result.ImgNum < 1 || result.ImgNum > ORV_DL_MAX_FRAMES ||
      !HasPlane(out, width, out.i32Height) || UsedHeight(out.i32Width, out.i32Height) != height) {
    ODL_LOG("register_buf output failed = %ld", static_cast<long>(kInvalidArgument));
    return kInvalidArgument;
  }
  return kOk;
}

int32_t CheckFrameValues(const ODL_RAWImage& r, const ORV_DL_RAWINFO& raw) {
  bool ok = Positive(r.shutter) && r.shutter <= kMaxShutter && Positive(r.totalGain) &&
            r.totalGain <= kMaxGain && Within(r.sensorGain, 0.0f, kMaxGain) &&
            Within(r.ispGain, 0.0f, kMaxGain) && r.lLuxIndex >= 0 && LscTableUsable(raw);
  for (float g : raw.fWbGains) ok = ok && Positive(g) && g <= kMaxWbGain;
  const int32_t white = (1 << r.depth) - 1;
  for (int32_t black : r.lBlackLevel) ok = ok && black >= kMinBlackLevel && black < white;
  if (!ok) ODL_LOG("ORV_DL_Process::frame values are error!");
  return ok ? kOk : kInvalidArgument;
}

bool ExposureValueUsable(float ev) { return Within(ev, -kMaxExposureValue, kMaxExposureValue); }

int32_t CheckPreviewValues(float adrcGain, float motionSpeed) {
  if (Within(adrcGain, 0.0f, kMaxGain) && std::isfinite(motionSpeed)) return kOk;
  ODL_LOG("ORV_DL_Process::fPreviewADRCGain = %f, fPreviewMotionSpeed = %f is error!", adrcGain,
          motionSpeed);
  return kInvalidArgument;
}

bool RoiInsideFrame(const OrvRect& roi, int32_t width, int32_t height) {
  const auto inside = [](int32_t v, int32_t limit) { return v >= 0 && v <= limit; };
  return inside(roi.left, width) && inside(roi.right, width) && inside(roi.top, height) &&
         inside(roi.bottom, height);
}

void ClipFaces(ODL_FACEINFO* faces, int32_t width, int32_t height) {
  int kept = 0;
  for (int k = 0; k < faces->lFaceNum; ++k) {
    OrvRect r = faces->pFaceRects[k];
    r.left = std::clamp(r.left, 0, width);
    r.right = std::clamp(r.right, 0, width);
    r.top = std::clamp(r.top, 0, height);
    r.bottom = std::clamp(r.bottom, 0, height);
    if (r.right <= r.left || r.bottom <= r.top) continue;
    faces->pi32FaceOrientation[kept] = faces->pi32FaceOrientation[k];
    faces->pFaceRects[kept++] = r;
  }
  faces->lFaceNum = kept;
}

}  // namespace dl::iface
