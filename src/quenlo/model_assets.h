// The built-in models' stored assets, kept in the library's read-only data.
#pragma once

#include <cstdint>
#include <span>

namespace dl::quenlo {

// The tensor-processor context blob of a model (11, 12 or 40); empty for any other.
std::span<const uint8_t> HtpContextBlob(int32_t model);

// The engine's model pair of a model: a structure blob and its weights blob; both empty for a
// model without one.
struct EngineModel {
  std::span<const uint8_t> structure;
  std::span<const uint8_t> weights;
};
EngineModel EngineModelOf(int32_t model);

}  // namespace dl::quenlo
