// Statuses shared by the public interface and the night-HDR pipeline.
#pragma once

#include <cstdint>

namespace dl {

using Status = int32_t;

inline constexpr Status kOk = 0;
inline constexpr Status kNoPipelineHandle = 1;
inline constexpr Status kInvalidArgument = 2;
inline constexpr Status kSingleFrame = 3;
inline constexpr Status kOutOfMemory = 4;
inline constexpr Status kWrongState = 5;
inline constexpr Status kCancelled = 6;
// The exposures differ too much in brightness or ghosts to be fused; the merged reference
// is the result.
inline constexpr Status kFusionRefused = 14;

// ORV_DL_Process reports these pipeline statuses offset by 10000.
inline constexpr Status kProcessStatusOffset = 10000;

// The host's callback value that cancels a run.
inline constexpr int32_t kCallbackCancel = 6;

}  // namespace dl
