// The library's own statuses; the tensor processor's pass through unchanged.
#pragma once

#include <cstdint>

namespace dl::quenlo {

inline constexpr int32_t kOk = 0;
inline constexpr int32_t kInitNoMemory = 1;
inline constexpr int32_t kUnsupported = 2;  // model, engine mode or frame size
inline constexpr int32_t kNoMemory = 4;
// Process on a handle without a prepared frame, or without its task pool.
inline constexpr int32_t kNotPrepared = 5;
// The host callback cancelled, or Quenlo_End stopped the run.
inline constexpr int32_t kCancelled = 6;

}  // namespace dl::quenlo
