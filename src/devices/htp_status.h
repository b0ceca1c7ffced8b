// Statuses of the tensor processor's library as this stand-in reports them.
#pragma once

#include <cstdint>

namespace dl::devices {

inline constexpr int32_t kHtpOk = 0;
inline constexpr int32_t kHtpBadArgument = 0x1001;
inline constexpr int32_t kHtpBadBlob = 0x1002;
inline constexpr int32_t kHtpNoMemory = 0x1003;
inline constexpr int32_t kHtpEngineFailed = 0x1004;

}  // namespace dl::devices
