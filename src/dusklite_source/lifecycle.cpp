// The capture handle's life: open, prepare, release and close, and the tensor processor's
// clock.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "common/status.h"
#include "dusklite_source/alg_log.h"
#include "dusklite_source/burst_checks.h"
#include "dusklite_source/camera_tables.h"
#include "dusklite_source/capture_handle.h"
#include "dusklite_source/door.h"
#include "dusklite_source/dsp_control.h"
#include "dusklite_source/dumps.h"
#include "dusklite_source/frame_intake.h"
#include "dusklite_source/interface_log.h"
#include "dusklite_source/properties.h"
#include "platform/orvanta_htp.h"

namespace dl::iface {

ProcessSwitches& Switches() {
  static ProcessSwitches switches;
  return switches;
}

int32_t GetMemSizesFromWidthHeight(int32_t cameraMode, int32_t width, int32_t height,
                                   uint32_t* size) {
  if (cameraMode < 1 || size == nullptr) {
    ODL_LOG("GetMemSizesFromWidthHeight Falied: [%d][%d,%d][%p]", cameraMode, width, height,
            static_cast<void*>(size));
    return kInvalidArgument;
  }
  *size = WorkBufferBytes(width, height);
  return kOk;
}

}  // namespace dl::iface

namespace {

using namespace dl;
using namespace dl::iface;

constexpr int32_t kPlatformType = 4;
constexpr int32_t kReduceHighlightBlue = 2;
constexpr int32_t kNoAiRgbModel = -1;
constexpr int32_t kNoReference = -1;
constexpr int32_t kSecondExposureState = 3;
constexpr mode_t kDumpFolderMode = 0755;

uint32_t ClockInit() {
  return Timed("Orv_HTP_Rpcmem_Clock_Init", [] { return Orv_HTP_Rpcmem_Clock_Init(0, 0, 0, 0); });
}

// Camera mode and copy mode from the properties, then the work buffer for the frame size.
int64_t MapWorkBuffer(ODL_HANDLE* h, int32_t cameraMode, int32_t cameraState) {
  const int32_t property_mode = ReadCameraMode();
  h->nCameraMode = property_mode != 0 ? property_mode : cameraMode;
  ODL_LOG("Base_ORV_DL_Init::i32CameraMode = %d", h->nCameraMode);
  h->m_bIsHardCopy = ReadHardCopy() ? 1 : 0;
  ODL_LOG("Base_ORV_DL_Init::hMyHandle->m_bIsHardCopy = %ld", static_cast<long>(h->m_bIsHardCopy));
  h->i32CameraState = cameraState;
  uint32_t size = 0;
  if (GetMemSizesFromWidthHeight(h->nCameraMode, h->i32RawWidth, h->i32RawHeight, &size) != kOk ||
      size == 0)
    return kOk;
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) {
    ODL_LOG("Base_ORV_DL_Init::alloc_memory::line=%d, failed = %ld", 719, 4L);
    return kOutOfMemory;
  }
  h->pShareMem = map;
  h->lShareMemSize = size;
  ODL_LOG("ALLOC_MAP_BUFFER_ANDROID:: hMyHandle->pShareMem = %p, MemSize = %dM", map,
          static_cast<int>(size >> 20));
  return kOk;
}

int64_t Base_ORV_DL_Init(ODL_HANDLE** phHandle, int32_t cameraMode, int32_t cameraState,
                         int32_t width, int32_t height, const OrvRect* pRoiRect, int32_t luxIndex) {
  ODL_LOG("Base_ORV_DL_Init::i32DLLogLevel = %d", InterfaceLevel());
  ODL_LOG("ORV_DL_GetVersion: %s", ORV_DL_GetVersion()->szVersion);
  if (width <= 0 || height <= 0) {
    ODL_LOG("Base_ORV_DL_Init::i32Width == 0 || i32Height == 0");
    return kInvalidArgument;
  }
  // No sensor is that large, and the engine's sizes are products of such sides in an int.
  if (width > kMaxFrameSide || height > kMaxFrameSide ||
      (pRoiRect != nullptr && !RoiInsideFrame(*pRoiRect, width, height))) {
    ODL_LOG("Base_ORV_DL_Init::size or roi is error!");
    return kInvalidArgument;
  }
  auto* h = static_cast<ODL_HANDLE*>(MMemAlloc(nullptr, sizeof(ODL_HANDLE)));
  *phHandle = h;
  if (h == nullptr) {
    ODL_LOG("Base_ORV_DL_Init::alloc_handle::line=%d, failed = %ld", 503, 4L);
    return kOutOfMemory;
  }
  MMemSet(h, 0, sizeof(ODL_HANDLE));
  ODL_LOG("Base_ORV_DL_Init::hMyHandle::point = %p", static_cast<void*>(h));
  h->m_bIsPureRAW = 1;

  OrvRect& roi = h->m_nxHDR_param.roi_rect;
  roi = {0, 0, width, height};
  if (pRoiRect != nullptr &&
      (pRoiRect->left | pRoiRect->top | pRoiRect->right | pRoiRect->bottom) != 0)
    roi = *pRoiRect;
  ODL_LOG("Base_ORV_DL_Init::hMyHandle->m_nxHDR_param.roi_rect[%d, %d, %d, %d]", roi.left, roi.top,
          roi.right, roi.bottom);

  h->m_pDLInputInfo = static_cast<ORV_DL_INPUTINFO*>(MMemAlloc(nullptr, sizeof(ORV_DL_INPUTINFO)));
  if (h->m_pDLInputInfo == nullptr) return kOutOfMemory;
  MMemSet(h->m_pDLInputInfo, 0, sizeof(ORV_DL_INPUTINFO));
  h->i32LuxIndex = luxIndex;
  h->i32RawWidth = width;
  h->i32RawHeight = UsedHeight(width, height);
  ODL_LOG("i32LuxIndex = %d", luxIndex);

  if (Switches().bypass) {
    ODL_LOG("Base_ORV_DL_Init::s_bIsByPass = %ld", 1L);
    return kOk;
  }
  const int64_t dsp = ODL_Init_Dsp_IMP();
  ODL_LOG("ODL_Init_Dsp_IMP::nDSPRet = %ld", static_cast<long>(dsp));
  if (dsp != 0) {
    ODL_LOG("ODL_Init_Dsp_IMP error, nDSPRet = %ld", static_cast<long>(dsp));
    return dsp;
  }
  const uint32_t clock = ClockInit();
  ODL_LOG("Orv_HTP_Rpcmem_Clock_Init::ui32Ret = %ud", clock);
  if (clock != 0) return clock;
  return MapWorkBuffer(h, cameraMode, cameraState);
}

// Dumps go to the folder of the dump property, made when missing.
void ReadDumpSwitch() {
  ProcessSwitches& s = Switches();
  const char* folder = ReadDumpFolder();
  s.dump = folder != nullptr;
  ODL_LOG("ORV_DL_Init::s_bIsDumpInput = %ld", static_cast<long>(s.dump));
  if (!s.dump) return;
  if (DumpFolderOverride() != nullptr) folder = DumpFolderOverride();
  std::snprintf(s.dump_folder, sizeof s.dump_folder, "%s", folder);
  ODL_LOG("szDumpDirPath = %s", s.dump_folder);
  if (access(s.dump_folder, F_OK) == 0) return;
  ODL_LOG_ALWAYS("access szDirPath error");
  if (mkdir(s.dump_folder, kDumpFolderMode) != 0) {
    ODL_LOG("Create dir error");
    s.dump = false;
  } else {
    ODL_LOG("Create dir OK");
  }
}

void FillEngineParam(ODL_HANDLE* h) {
  NyxelHDR_Param& p = h->m_nxHDR_param;
  p.cameraMode = h->nCameraMode;
  GetCameraModeHeader(h->nCameraMode, h->i32CameraState, &p);
  p.use_zettar = h->i32CameraState != kSecondExposureState ? 1 : 0;
  p.ai_model_index_rgb = kNoAiRgbModel;
  p.enable_dpc = 0;
  p.reduce_hl_blue = kReduceHighlightBlue;
  p.camerastate = h->i32CameraState;
  p.width = h->i32RawWidth;
  p.height = h->i32RawHeight;
  p.platform = h->lPlatform;
  p.ref_idx = kNoReference;
  ODL_LOG("hMyHandle->m_nxHDR_param.loglevel = %d", p.loglevel);
  ODL_LOG("hMyHandle->m_nxHDR_param::cameraMode = %d, camerastate = %d, camera_focus = %d",
          p.cameraMode, p.camerastate, p.camera_focus);
  ODL_LOG(
      "hMyHandle->m_nxHDR_param::[enable_hvx = %ld, use_hta = %d, ai_work_mode = %d, "
      "ai_model_index = %d",
      static_cast<long>(p.enable_hvx), p.use_hta, p.ai_work_mode, p.ai_model_index);
  ODL_LOG("ai_model_index_rgb = %d, use_zettar = %ld, reduce_hl_blue = %d]", p.ai_model_index_rgb,
          static_cast<long>(p.use_zettar), p.reduce_hl_blue);
}

// Releases the engine and the memory manager; the work buffer stays. 1 without an engine.
int64_t ReleaseEngine(ODL_HANDLE* h) {
  int64_t status = kNoPipelineHandle;
  if (h->hDLHandle != nullptr) {
    status = Timed("ORV_DL_PostProcess::HTP not in thread::NyxelHDR_Uninit",
                   [h] { return NyxelHDR_Uninit(h->hShareMemMgr, h->hDLHandle); });
    ODL_LOG("NyxelHDR_Uninit::nRet = %ld, hMyHandle->hDLHandle = %p", static_cast<long>(status),
            static_cast<void*>(h->hDLHandle));
    h->hDLHandle = nullptr;
  }
  ODL_LOG(
      "ORV_DL_PostProcess::NyxelHDR_Uninit::hMyHandle->hShareMemMgr = %p, "
      "hMyHandle->hDLHandle=%p",
      h->hShareMemMgr, static_cast<void*>(h->hDLHandle));
  if (h->hShareMemMgr != nullptr) {
    MMemMgrDestroy(h->hShareMemMgr);
    h->hShareMemMgr = nullptr;
  }
  ODL_LOG(
      "ORV_DL_PostProcess::SafeMMemMgrDestroy::hMyHandle->hShareMemMgr = %p, "
      "hMyHandle->hDLHandle = %p, hMyHandle->pShareMem=%p",
      h->hShareMemMgr, static_cast<void*>(h->hDLHandle), h->pShareMem);
  return status;
}

bool Prepared(const ODL_HANDLE* h) { return h->hDLHandle != nullptr || h->hShareMemMgr != nullptr; }

void ReleaseFrameRecord(ODL_HANDLE* h) {
  ORV_DL_INPUTINFO* info = h->m_pDLInputInfo;
  if (info == nullptr) return;
  ODL_LOG("hMyHandle->m_pDLInputInfo = %p", static_cast<void*>(info));
  if (h->m_bIsHardCopy)
    for (PixdOffscreen& img : info->InputImages) ReleaseOffScreen(&img);
  MMemFree(nullptr, info);
  h->m_pDLInputInfo = nullptr;
}

}  // namespace

extern "C" int64_t ORV_DL_Init(ODL_HANDLE** phHandle, int32_t cameraMode, int32_t cameraState,
                               int32_t width, int32_t height, const OrvRect* pRoiRect,
                               int32_t luxIndex) {
  return Guarded("ORV_DL_Init", [&]() -> int64_t {
    ScopeTimer timer("ORV_DL_Init", InterfaceLevel());
    if (phHandle == nullptr) return kInvalidArgument;
    Switches().bypass = ReadBypass();
    ODL_LOG("ORV_DL_Init::s_bIsByPass = %ld", static_cast<long>(Switches().bypass));
    const int64_t status =
        Base_ORV_DL_Init(phHandle, cameraMode, cameraState, width, height, pRoiRect, luxIndex);
    ODL_LOG("ORV_DL_Init::Base_ORV_DL_Init::nRet = %ld", static_cast<long>(status));
    if (status != kOk) {
      ODL_LOG("Base_ORV_DL_Init:: failed = %ld", static_cast<long>(status));
      return status;
    }
    ReadDumpSwitch();
    return kOk;
  });
}

extern "C" int64_t ORV_DL_HTP_Init(void) {
  return Guarded("ORV_DL_HTP_Init", [&]() -> int64_t {
    ScopeTimer timer("ORV_DL_HTP_Init", InterfaceLevel());
    ODL_LOG("ORV_DL_HTP_Init::i32DLLogLevel = %d", InterfaceLevel());
    Switches().bypass = ReadBypass();
    ODL_LOG("ORV_DL_HTP_Init::s_bIsByPass = %ld", static_cast<long>(Switches().bypass));
    if (Switches().bypass) return kOk;
    const int64_t status = ClockInit();
    ODL_LOG("Base_ORV_DL_HTP_Init::nRet = %ld", static_cast<long>(status));
    return status;
  });
}

extern "C" int64_t ORV_DL_HTP_UnInit(void) {
  return Guarded("ORV_DL_HTP_UnInit", [&]() -> int64_t {
    ScopeTimer timer("ORV_DL_HTP_UnInit", InterfaceLevel());
    if (!Switches().bypass) Orv_HTP_Rpcmem_Clock_Deinit(0);
    return kOk;
  });
}

extern "C" int64_t ORV_DL_PreProcess(ODL_HANDLE* hHandle) {
  return Guarded("ORV_DL_PreProcess", [&]() -> int64_t {
    ScopeTimer timer("ORV_DL_PreProcess", InterfaceLevel());
    if (hHandle == nullptr) return kInvalidArgument;
    if (Switches().bypass) {
      ODL_LOG("ORV_DL_PreProcess::s_bIsByPass == MTrue");
      return kOk;
    }
    ODL_HANDLE* h = hHandle;
    if (h->pShareMem == nullptr) return kWrongState;
    // Preparing again starts from what a release leaves, so nothing of the first is lost.
    if (Prepared(h)) (void)ReleaseEngine(h);

    int64_t status = kOk;
    h->hShareMemMgr = MMemMgrCreate(h->pShareMem, h->lShareMemSize);
    if (h->hShareMemMgr == nullptr) {
      ODL_LOG("ORV_DL_PreProcess::line=%d, failed = %ld", 1949, 1L);
      status = kOutOfMemory;
    } else {
      h->lPlatform = kPlatformType;
      h->m_bIsPureRAW = 1;
      ODL_LOG("ORV_DL_PreProcess::hMyHandle->m_bIsPureRAW = %ld",
              static_cast<long>(h->m_bIsPureRAW));
      FillEngineParam(h);
      SectionStart("ORV_DL_PreProcess::HTP not in thread::NyxelHDR_Init");
      const int64_t start = NowMs();
      // An engine that throws half-made is released below like any other that failed.
      status = Guarded("NyxelHDR_Init", [h] {
        return NyxelHDR_Init(h->hShareMemMgr, &h->hDLHandle, &h->m_nxHDR_param);
      });
      SectionEnd("ORV_DL_PreProcess::HTP not in thread-HTP::NyxelHDR_Init", start);
      ODL_LOG(
          "NyxelHDR_Init::hMyHandle->hDLMemMgr=%p, hMyHandle->hDLHandle = %p, i32RawWidth = %d, "
          "i32RawHeight = %d, hMyHandle->nCameraMode = %d, m_nxHDR_param.camerastate = %d, "
          "tempPlatForm = %d",
          h->hShareMemMgr, static_cast<void*>(h->hDLHandle), h->i32RawWidth, h->i32RawHeight,
          h->nCameraMode, h->m_nxHDR_param.camerastate, kPlatformType);
      Alg_Log::Init(h->hDLHandle, h->hShareMemMgr, nullptr, h->m_nxHDR_param);
      if (status != kOk)
        ODL_LOG("NyxelHDR_Init line=%d, failed = %ld", 2068, static_cast<long>(status));
    }
    if (status == kOk) return kOk;
    ODL_LOG("ORV_DL_PreProcess:: failed = %ld", static_cast<long>(status));
    (void)ReleaseEngine(h);
    return status;
  });
}

extern "C" int64_t ORV_DL_PostProcess(ODL_HANDLE* hHandle) {
  return Guarded("ORV_DL_PostProcess", [&]() -> int64_t {
    ScopeTimer timer("ORV_DL_PostProcess", InterfaceLevel());
    if (hHandle == nullptr) return kInvalidArgument;
    if (Switches().bypass) {
      ODL_LOG("ORV_DL_PostProcess::s_bIsByPass == MTrue");
      return kOk;
    }
    return ReleaseEngine(hHandle);
  });
}

extern "C" int64_t ORV_DL_Uninit(ODL_HANDLE** phHandle) {
  return Guarded("ORV_DL_Uninit", [&]() -> int64_t {
    ScopeTimer timer("ORV_DL_Uninit", InterfaceLevel());
    if (phHandle == nullptr || *phHandle == nullptr) {
      ODL_LOG("ORV_DL_UnInit::hMyHandle == MNull");
      return kWrongState;
    }
    ODL_HANDLE* h = *phHandle;
    // Closing a prepared handle releases the engine first, as ORV_DL_PostProcess would.
    if (Prepared(h)) (void)ReleaseEngine(h);
    Timed("Release hMyHandle->m_pDLInputInfo", [h] { ReleaseFrameRecord(h); });
    MMemSet(h->m_RawInfo, 0, sizeof h->m_RawInfo);
    MMemSet(&h->m_nxHDR_param, 0, sizeof h->m_nxHDR_param);
    // The work buffer is unmapped whatever the bypass switch says now: it may have changed
    // since the handle was opened.
    if (h->pShareMem != nullptr) {
      Timed("munmap--hMyHandle->pShareMem != MNull",
            [h] { munmap(h->pShareMem, h->lShareMemSize); });
      h->pShareMem = nullptr;
      ODL_LOG("ORV_DL_UnInit::hMyHandle->pShareMem = %p", h->pShareMem);
    }
    if (!Switches().bypass) {
      Timed("Orv_HTP_Rpcmem_Clock_Deinit", [] { Orv_HTP_Rpcmem_Clock_Deinit(0); });
      int64_t dsp = 0;
      {
        ScopeTimer dsp_timer("ODL_Uninit_Dsp_IMP", InterfaceLevel());
        dsp = ODL_Uninit_Dsp_IMP();
      }
      ODL_LOG("ODL_Uninit_Dsp_IMP::nDSPRet = %ld", static_cast<long>(dsp));
    } else {
      ODL_LOG("ORV_DL_UnInit::s_bIsByPass == MTrue");
    }
    Timed("MNull != *phHandle", [h] { MMemFree(nullptr, h); });
    *phHandle = nullptr;
    return kOk;
  });
}
