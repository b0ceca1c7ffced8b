// The lens-shading correction of one frame, which the host may ask for between adding frames
// and processing them.
#include <cmath>

#include "common/bayer.h"
#include "common/status.h"
#include "dusklite_source/burst_checks.h"
#include "dusklite_source/capture_handle.h"
#include "dusklite_source/door.h"
#include "dusklite_source/frame_intake.h"
#include "dusklite_source/interface_log.h"
#include "dusklite_source/process_rules.h"

namespace {

using namespace dl;
using namespace dl::iface;

// Called before CorrectionValuesValid, so that the values of a refused frame are in the log too.
void LogRecord(const ODL_RAWImage& r) {
  ODL_LOG("ORV_DL_CorrectImage::ispGain = %f, sensorGain = %f, adrcGain = %f, shutter = %f",
          r.ispGain, r.sensorGain, r.adrcGain, r.shutter);
  ODL_LOG("ORV_DL_CorrectImage::ev = %f, lux_index = %d", r.ev, r.lLuxIndex);
  ODL_LOG("ORV_DL_CorrectImage::depth = %d, bayer = %d, flash_used = %ld", r.depth, r.bayer,
          static_cast<long>(r.bFlashUsed));
  ODL_LOG("ORV_DL_CorrectImage::awb_gain[%f, %f, %f]", r.fWbGains[0], r.fWbGains[1], r.fWbGains[2]);
  ODL_LOG("ORV_DL_CorrectImage::ccm[%f, %f, %f, %f, %f, %f, %f, %f, %f]", r.ccm[0], r.ccm[1],
          r.ccm[2], r.ccm[3], r.ccm[4], r.ccm[5], r.ccm[6], r.ccm[7], r.ccm[8]);
  ODL_LOG("ORV_DL_CorrectImage::black_level[%d, %d, %d, %d]", r.lBlackLevel[0], r.lBlackLevel[1],
          r.lBlackLevel[2], r.lBlackLevel[3]);
}

// What the correction reads of the metadata, checked as a capture checks it: the ISP gain
// finite and not negative, the black levels within a sample's range below white.
bool CorrectionValuesValid(const ODL_RAWImage& r) {
  // A NaN or infinite gain fails here; a gain of 0 passes.
  bool ok = std::isfinite(r.ispGain) && r.ispGain >= 0.0f;
  // White is the largest sample: at depth 10 it is 1023, so a black level of 64 passes and 1023 is
  // refused. The depth must already come from a decoded format.
  const int32_t white = (1 << r.depth) - 1;
  for (int32_t black : r.lBlackLevel) ok = ok && black >= kMinBlackLevel && black < white;
  return ok;
}

}  // namespace

// Corrects the frame in descriptor 0 of `pInputInfo` with the metadata of `pRawInfo`. The handle
// supplies the expected size and the camera mode; its stored frames and metadata are not touched.
// The engine record points at the host's plane without a copy, so that plane must stay valid for
// the whole call.
extern "C" int64_t ORV_DL_CorrectImage(ODL_HANDLE* hHandle, const ORV_DL_RAWINFO* pRawInfo,
                                       const ORV_DL_INPUTINFO* pInputInfo) {
  return Guarded("ORV_DL_CorrectImage", [&]() -> int64_t {
    ScopeTimer timer("ORV_DL_CorrectImage", InterfaceLevel());
    if (pRawInfo == nullptr || pInputInfo == nullptr) return kInvalidArgument;
    if (hHandle == nullptr) {
      ODL_LOG("hMyHandle == MNull");
      return kWrongState;
    }
    // Tested before the frame is looked at: under bypass even a malformed frame returns 0, but a
    // null argument or handle is still refused.
    if (Switches().bypass) {
      ODL_LOG("ORV_DL_CorrectImage::s_bIsByPass == MTrue");
      return kOk;
    }
    const PixdOffscreen& img = pInputInfo->InputImages[0];
    // A frame of the handle's size, like the frames a capture takes: the host's buffer is only
    // known to hold that much.
    if (img.ppu8Plane[0] == nullptr || img.i32Width != hHandle->i32RawWidth ||
        UsedHeight(img.i32Width, img.i32Height) != hHandle->i32RawHeight ||
        img.pi32Pitch[0] < 2 * int64_t{img.i32Width} || img.pi32Pitch[0] % 2 != 0 ||
        !DecodeRawFormat(img.u32PixelArrayFormat) ||
        !ExposureValueUsable(pInputInfo->InputImagesEV[0]))
      return kInvalidArgument;

    // Zero-filled because the conversion sets depth and pattern only for a format it can decode.
    ODL_RAWImage record = {};
    // The exposure value is cut toward zero: 1.9 becomes 1 and -1.9 becomes -1.
    // ExposureValueUsable has to pass first, since converting a float that an int32_t can't hold
    // is undefined.
    const int64_t status = ORV_DL_RAWINFO_2_ODL_RAWImage(
        &img, static_cast<int32_t>(std::trunc(pInputInfo->InputImagesEV[0])),
        pInputInfo->i32InputFd[0], img.u32PixelArrayFormat, pRawInfo, &record);
    ODL_LOG("ORV_DL_CorrectImage::ORV_DL_RAWINFO_2_ODL_RAWImage::nRet = %ld",
            static_cast<long>(status));
    if (status != kOk) return status;
    // `pRawInfo` comes straight from the host and has not been through CopyRawInfo, so a zero
    // black level is replaced here: a 10-bit format gets 64. This precedes the mode's rule, which
    // then starts from filled levels.
    const int32_t black = DefaultBlackLevel(img.u32PixelArrayFormat);
    for (int32_t& level : record.lBlackLevel)
      if (level == 0) level = black;
    BlackLevelsForMode(hHandle->nCameraMode, &record);
    LogRecord(record);
    // Checked after both black-level steps, so that the test sees the levels the correction will
    // use, not those the host sent.
    if (!CorrectionValuesValid(record)) {
      ODL_LOG("ORV_DL_CorrectImage::frame values are error!");
      return kInvalidArgument;
    }
    // Starts zeroed, so what FillLscTable leaves unset reads as 0 in the log lines and in the
    // correction.
    dl::LscTable lsc = {};
    FillLscTable(pRawInfo->bEnableLSC, pRawInfo->fLensShadingTable, &lsc,
                 "ORV_DL_CorrectImage::LSC table is empty");
    ODL_LOG("ORV_DL_CorrectImage::dlLSCTable.enable_lsc = %ld, lsc_w = %d, lsc_h = %d",
            static_cast<long>(lsc.enable_lsc), lsc.lsc_w, lsc.lsc_h);
    ODL_LOG(
        "ORV_DL_CorrectImage::pRawInfo->fLensShadingTable[0][0] = %f, "
        "dlLSCTable.flscTable[0][0] = %f",
        pRawInfo->fLensShadingTable[0][0], lsc.flscTable[0][0]);
    ODL_LOG(
        "ORV_DL_CorrectImage::pDLInputInfo.InputImages[0].i32Width = %d, i32Height = %d, "
        "pi32Pitch = %d",
        img.i32Width, img.i32Height, img.pi32Pitch[0]);
    ODL_LOG("ORV_DL_CorrectImage::pDLInputInfo.InputImages[0].ppu8Plane[0] = %p, i32InputFd = %d",
            static_cast<void*>(img.ppu8Plane[0]), pInputInfo->i32InputFd[0]);
    // The status of the correction is returned to the host unchanged.
    const int64_t corrected =
        Timed("ORV_DL_CorrectImage", [&] { return lsc_correct_frame(&record, &lsc); });
    ODL_LOG("ORV_DL_CorrectImage, nRet = %ld", static_cast<long>(corrected));
    return corrected;
  });
}
