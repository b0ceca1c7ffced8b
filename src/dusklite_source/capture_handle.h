// The capture handle behind the public interface, and the switches that hold for every
// handle of the process.
#pragma once

#include <cstdint>

#include "OrvOpencv/odl/nyxel_hdr.h"
#include "dusklite.h"
#include "platform/corvex_mem.h"

struct ODL_HANDLE {
  int32_t nCameraMode;     // selects the camera-mode tables
  int32_t i32CameraState;  // 1, 2 or 3
  int32_t i32RawWidth;
  int32_t i32RawHeight;  // after the height rule
  int32_t lPlatform;
  int32_t i32LuxIndex;
  void* pShareMem;  // the work buffer, an anonymous private map
  uint32_t lShareMemSize;
  CorvexMemMgr hShareMemMgr;  // over the work buffer; the engine allocates from it
  NyxelHDR_Handle* hDLHandle;
  ORV_DL_INPUTINFO* m_pDLInputInfo;
  ORV_DL_RAWINFO m_RawInfo[ORV_DL_MAX_FRAMES];  // one slot per frame index
  int64_t m_bIsHardCopy;  // frames and output are copied into DSP-shareable buffers
  int64_t m_bIsPureRAW;   // per-frame black-level rule and the lens-shading table apply
  NyxelHDR_Param m_nxHDR_param;
  // Bit i: slot i was added since the last run. A run uses only frames added for it, so that a
  // slot the host left out never brings back a buffer of an earlier capture.
  uint32_t m_u32AddedFrames;
};

namespace dl::iface {

// Process-wide: read from the properties by ORV_DL_Init and ORV_DL_HTP_Init.
struct ProcessSwitches {
  bool bypass = false;
  bool dump = false;
  char dump_folder[256] = "";  // ends in "/"
};

ProcessSwitches& Switches();

// The frame index whose plane bypass returns and whose metadata sets ISO and lens shading.
inline constexpr int kReferenceIndex = 2;

// Whether slots 0..count-1 were all added since the last run.
inline bool AllFramesAdded(const ODL_HANDLE& h, int32_t count) {
  const uint32_t wanted = count >= 32 ? ~0u : (1u << count) - 1u;
  return count >= 1 && (h.m_u32AddedFrames & wanted) == wanted;
}

}  // namespace dl::iface
