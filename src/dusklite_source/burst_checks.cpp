#include "dusklite_source/burst_checks.h"

#include <cmath>

#include "common/bayer.h"
#include "common/status.h"
#include "dusklite_source/capture_handle.h"
#include "dusklite_source/frame_intake.h"
#include "dusklite_source/interface_log.h"

namespace dl::iface {
namespace {

constexpr int kBytesPerSample = 2;

bool Positive(float v) { return std::isfinite(v) && v > 0.0f; }
bool NonNegative(float v) { return std::isfinite(v) && v >= 0.0f; }

bool HasPlane(const PixdOffscreen& img, int32_t width, int32_t height) {
  return img.ppu8Plane[0] != nullptr && img.i32Width == width && img.i32Height == height &&
         width > 0 && height > 0 && img.pi32Pitch[0] >= kBytesPerSample * width;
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
    if (img.u32PixelArrayFormat != format || !HasPlane(img, h.i32RawWidth, h.i32RawHeight)) {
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
  bool ok = Positive(r.shutter) && Positive(r.totalGain) && NonNegative(r.sensorGain) &&
            NonNegative(r.ispGain);
  for (float g : raw.fWbGains) ok = ok && Positive(g);
  const int32_t white = (1 << r.depth) - 1;
  for (int32_t black : r.lBlackLevel) ok = ok && black < white;
  if (!ok) ODL_LOG("ORV_DL_Process::frame values are error!");
  return ok ? kOk : kInvalidArgument;
}

}  // namespace dl::iface
