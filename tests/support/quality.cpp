#include "support/quality.h"

#include <cassert>
#include <cmath>

namespace dl::test {

double MeanSquaredError(std::span<const uint16_t> a, std::span<const uint16_t> b) {
  assert(a.size() == b.size() && !a.empty());
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  return sum / static_cast<double>(a.size());
}

double GainDb(std::span<const uint16_t> reference, std::span<const uint16_t> result,
              std::span<const uint16_t> truth) {
  return 10.0 * std::log10(MeanSquaredError(reference, truth) / MeanSquaredError(result, truth));
}

double GainDb(const Burst& burst, std::span<const uint16_t> result) {
  const Frame& reference = burst.frames[burst.reference];
  return GainDb(reference.raw.pixels, result, reference.clean.pixels);
}

}  // namespace dl::test
