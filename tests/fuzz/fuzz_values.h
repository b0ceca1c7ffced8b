// Values that a fuzz target hands the library: mostly the usual one, often one that a check
// must refuse (zero, negative, not a number, infinite, the extremes).
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <limits>

namespace dl::fuzz {

inline float AnyFloat(FuzzedDataProvider& in, float usual) {
  switch (in.ConsumeIntegralInRange(0, 9)) {
    case 0:
      return 0.0f;
    case 1:
      return -usual;
    case 2:
      return std::numeric_limits<float>::quiet_NaN();
    case 3:
      return in.ConsumeBool() ? std::numeric_limits<float>::infinity()
                              : -std::numeric_limits<float>::infinity();
    case 4:
      return in.ConsumeBool() ? 1e30f : std::numeric_limits<float>::max();
    case 5:
      return in.ConsumeFloatingPoint<float>();
    default:
      return usual;
  }
}

inline int32_t AnyInt(FuzzedDataProvider& in, int32_t usual) {
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0:
      return std::numeric_limits<int32_t>::min();
    case 1:
      return std::numeric_limits<int32_t>::max();
    case 2:
      return -usual;
    case 3:
      return in.ConsumeIntegral<int32_t>();
    default:
      return usual;
  }
}

}  // namespace dl::fuzz
