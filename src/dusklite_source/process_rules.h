// The small rules of the processing call, named so that tests reach them.
#pragma once

#include <cstdint>

#include "OrvOpencv/odl/nyxel_hdr.h"
#include "dusklite.h"

namespace dl::iface {

// The grid of each lens-shading channel that the engine gets.
inline constexpr int32_t kLscColumns = 17;
inline constexpr int32_t kLscRows = 13;
// A table whose first gain is below this counts as empty.
inline constexpr float kMinLscGain = 0.1f;

// This camera mode's sensor has fixed black levels that depend on the scene's brightness.
inline constexpr int32_t kFixedBlackCameraMode = 1853;
inline constexpr int32_t kFixedBlackLuxBound = 450;
inline constexpr int32_t kFixedBlackDark = 1016;    // lux index below the bound
inline constexpr int32_t kFixedBlackBright = 1020;  // at or above it

inline constexpr int32_t kSymmetricCropSceneMode = 7;

// The engine's 2, 3 and 14 reach the caller as 10002, 10003 and 10014.
int64_t MapEngineStatus(int64_t status);

// Both horizontal margins become the larger of the two, and so do both vertical ones.
void ResizeCropRect(OrvRect* rect, int32_t width, int32_t height);

void BlackLevelsForMode(int32_t cameraMode, ODL_RAWImage* record);

// The engine's lens-shading record from one frame's table; an empty table becomes unit gains.
void FillLscTable(int64_t enable, const float (&table)[4][ORV_DL_LSC_CHANNEL_VALUES],
                  dl::LscTable* lsc, const char* empty_line);

}  // namespace dl::iface
