// How much a result improves on the reference frame, against the ground truth.
#pragma once

#include <cstdint>
#include <span>

#include "support/burst.h"

namespace dl::test {

double MeanSquaredError(std::span<const uint16_t> a, std::span<const uint16_t> b);

// 10 log10 of the reference's mean squared error over the result's; all three of one size.
double GainDb(std::span<const uint16_t> reference, std::span<const uint16_t> result,
              std::span<const uint16_t> truth);

// The same for a result of the burst's size and depth, against its reference frame.
double GainDb(const Burst& burst, std::span<const uint16_t> result);

}  // namespace dl::test
