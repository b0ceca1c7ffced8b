// Per-camera tuning: the camera-mode header that sets the AI-denoise settings and the focus
// class before the engine starts, and the effect tables that pick tone and denoise strengths
// by camera mode, camera state, faces and ISO for every run.
#pragma once

#include <cstdint>

#include "OrvOpencv/odl/nyxel_hdr.h"
#include "dusklite.h"

namespace dl::iface {

int32_t GetCameraModeHeader(int32_t cameraMode, int32_t cameraState, NyxelHDR_Param* param);

// Fills `block` (zero-filled by the caller) from the caller's values when they carry the tag,
// else from the table of the camera state and faces.
int32_t SetDLEffectParam(int32_t cameraMode, ODL_EFFECTPARAM* block, int32_t cameraState,
                         int32_t faceNum, const ORV_DL_INIPARAM* pIniParam, int32_t logLevel,
                         float fISO);

}  // namespace dl::iface
