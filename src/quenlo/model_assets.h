// The built-in models' stored assets, kept in the library's read-only data.
#pragma once

#include <cstdint>
#include <span>

namespace dl::quenlo {

// The tensor-processor context blob of a model (11, 12 or 40); empty for any other.
std::span<const uint8_t> HtpContextBlob(int32_t model);

}  // namespace dl::quenlo
