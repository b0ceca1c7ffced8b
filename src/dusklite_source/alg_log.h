// The parameter listings that the interface writes before the engine starts and before it
// runs, kept apart so that the calls stay short.
#pragma once

#include <vector>

#include "OrvOpencv/odl/nyxel_hdr.h"
#include "common/raw_image.h"
#include "dusklite.h"

namespace dl::iface::Alg_Log {

void Init(const NyxelHDR_Handle* hExpHandle, CorvexMemMgr hMemMgr, CorvexMemMgr hMemMgrExtern,
          const NyxelHDR_Param& param);

void Run(const ODL_HANDLE& handle, const std::vector<ODL_RAWImage>& records,
         const PixdOffscreen& output, int32_t outputFd, const dl::LscTable& lsc,
         const ODL_FACEINFO& faces, int32_t imgNum, int32_t sceneMode);

}  // namespace dl::iface::Alg_Log
