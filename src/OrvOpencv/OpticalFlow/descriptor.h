// A 256-bit binary descriptor of the neighbourhood of a feature: 256 comparisons of 7 x 7 box
// sums at fixed offset pairs. Two descriptors are compared by their Hamming distance.
#pragma once

#include <cstdint>

namespace dl::flow {

inline constexpr int kDescriptorBits = 256;
inline constexpr int kDescriptorBytes = kDescriptorBits / 8;
// Distance to a missing descriptor.
inline constexpr int kNoDescriptorDistance = kDescriptorBits;

struct DescriptorTest {
  int8_t x1, y1, x2, y2;
};

const DescriptorTest* DescriptorTests();

// Describes the feature at integer (x, y) of an 8-bit plane; pixels outside are clamped.
void DescribePoint(const uint8_t* plane, int pitch, int width, int height, int x, int y,
                   uint8_t out[kDescriptorBytes]);

// Differing bits of two descriptors; kNoDescriptorDistance when either is null.
int HammingDistance(const uint8_t* a, const uint8_t* b);

}  // namespace dl::flow
