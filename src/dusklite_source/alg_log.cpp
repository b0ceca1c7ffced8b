#include "dusklite_source/alg_log.h"

#include "dusklite_source/capture_handle.h"
#include "dusklite_source/interface_log.h"

namespace dl::iface::Alg_Log {

void Init(const NyxelHDR_Handle* hExpHandle, CorvexMemMgr hMemMgr, CorvexMemMgr hMemMgrExtern,
          const NyxelHDR_Param& p) {
  if (!Emits(InterfaceLevel())) return;
  ODL_LOG("Alg_Log::Init::hMemMgr = %p", hMemMgr);
  ODL_LOG("Alg_Log::Init::hMemMgrExtern = MNull");
  ODL_LOG("Alg_Log::Init::hExpHandle = %p", static_cast<const void*>(hExpHandle));
  ODL_LOG("Alg_Log::Init::ai_work_mode = %d", p.ai_work_mode);
  ODL_LOG("Alg_Log::Init::i32CameraState = %d", p.camerastate);
  ODL_LOG("Alg_Log::Init::lCameraMode = %d", p.cameraMode);
  ODL_LOG("Alg_Log::Init::i32Width = %d", p.width);
  ODL_LOG("Alg_Log::Init::i32Height = %d", p.height);
  ODL_LOG("Alg_Log::Init::platformType = %d", p.platform);
}

void Run(const ODL_HANDLE& h, const std::vector<ODL_RAWImage>& records, const PixdOffscreen& out,
         int32_t outputFd, const dl::LscTable& lsc, const ODL_FACEINFO& faces, int32_t imgNum,
         int32_t sceneMode) {
  if (!Emits(InterfaceLevel()) || records.empty()) return;
  const ODL_RAWImage& r0 = records.front();
  ODL_LOG("Alg_Log::Run::hMemMgr = %p", h.hShareMemMgr);
  ODL_LOG("Alg_Log::Run::hShareMemMgrExtern = MNull");
  ODL_LOG("Alg_Log::Run::pExpHandle = %p\r\n", static_cast<const void*>(h.hDLHandle));
  ODL_LOG("Alg_Log::Run::i32ImgNum = %d", imgNum);
  ODL_LOG("Alg_Log::Run::input::i32CameraState = %d", h.m_pDLInputInfo->i32CameraState);
  ODL_LOG("Alg_Log::Run::scendeMode = %d\r\n", sceneMode);
  ODL_LOG("Alg_Log::Run::angle = %d", r0.angle);
  ODL_LOG("Alg_Log::Run::RawInfo.lBlackLevel[4]={%d, %d, %d, %d}", r0.lBlackLevel[0],
          r0.lBlackLevel[1], r0.lBlackLevel[2], r0.lBlackLevel[3]);
  ODL_LOG("Alg_Log::Run::RawInfo.fWbGains[3]={%f, %f, %f}", r0.fWbGains[0], r0.fWbGains[1],
          r0.fWbGains[2]);
  ODL_LOG("Alg_Log::Run::RawInfo.lLuxIndex = %d\r\n", r0.lLuxIndex);
  ODL_LOG("Alg_Log::Run::RawInfo.ccm[%f, %f, %f, %f, %f, %f, %f, %f, %f]", r0.ccm[0], r0.ccm[1],
          r0.ccm[2], r0.ccm[3], r0.ccm[4], r0.ccm[5], r0.ccm[6], r0.ccm[7], r0.ccm[8]);
  ODL_LOG("Alg_Log::Run::RawInfo.bEnableLSC = %ld", static_cast<long>(lsc.enable_lsc));
  ODL_LOG("Alg_Log::Run::RawInfo.lsc_w = %d", lsc.lsc_w);
  ODL_LOG("Alg_Log::Run::RawInfo.lsc_h = %d", lsc.lsc_h);
  ODL_LOG("Alg_Log::Run::RawInfo->fLscTable[0][0] = %f", lsc.flscTable[0][0]);
  ODL_LOG("Alg_Log::Run::RawInfo->fLscTable[3][200] = %f", lsc.flscTable[3][200]);
  if (faces.lFaceNum >= 1)
    ODL_LOG("Alg_Log::Run::pFaceInfo->pFaceRects[0]=[%d, %d, %d, %d]", faces.pFaceRects[0].left,
            faces.pFaceRects[0].top, faces.pFaceRects[0].right, faces.pFaceRects[0].bottom);
  ODL_LOG(
      "Alg_Log::Run::ImgRawOut::i32Width = %d, i32Height = %d, i32Pitch = %d, format = %d, "
      "ppu8Plane[0] = %p, fd = %d \r\n",
      out.i32Width, out.i32Height, out.pi32Pitch[0], static_cast<int>(out.u32PixelArrayFormat),
      static_cast<void*>(out.ppu8Plane[0]), outputFd);
  for (size_t i = 0; i < records.size(); ++i) {
    const ODL_RAWImage& r = records[i];
    ODL_LOG(
        "Alg_Log::Run::pInputRAWImage[%d]# i32Width = %d, i32Height = %d, step = %d, "
        "depth = %d, bayer = %d, data = %p, fd = %d",
        static_cast<int>(i), r.i32Width, r.i32Height, r.step, r.depth, r.bayer,
        static_cast<void*>(r.data), r.fd);
    ODL_LOG(
        "Alg_Log::Run::Input[%d]# sensorGain = %.3f, ispGain = %.3f, adrcGain = %f, "
        "totalGain = %f, shutter = %.3f, ev = %f",
        static_cast<int>(i), r.sensorGain, r.ispGain, r.adrcGain, r.totalGain, r.shutter, r.ev);
  }
}

}  // namespace dl::iface::Alg_Log
