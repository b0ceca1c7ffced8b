/*
 * Turns the pixels around a feature into bits through an integral image, so that a box sum costs
 * four reads wherever the box lies. DescribePoint builds the integral afresh for each call and
 * then runs the tests on it, so nothing is kept between calls. HammingDistance needs only the
 * finished bytes.
 */
#include "OrvOpencv/OpticalFlow/descriptor.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

namespace dl::flow {
namespace {

// The window reaches 18 pixels each way: box centres lie within -13..12, boxes 3 more.
constexpr int kReach = 18;
constexpr int kSide = 2 * kReach + 1;
constexpr int kBoxReach = 3;

using Integral = int32_t[kSide + 1][kSide + 1];

void IntegralWindow(const uint8_t* plane, int pitch, int width, int height, int x, int y,
                    Integral& sums) {
  // A window wholly within the plane needs no clamping. Otherwise edge pixels repeat: with x = 5
  // the first fourteen window columns all read column 0.
  const bool inside = x >= kReach && y >= kReach && x + kReach < width && y + kReach < height;
  std::memset(sums[0], 0, sizeof(sums[0]));
  for (int r = 0; r < kSide; ++r) {
    int row = y - kReach + r;
    if (!inside) row = std::clamp(row, 0, height - 1);
    const uint8_t* line = plane + static_cast<ptrdiff_t>(row) * pitch;
    int32_t run = 0;
    sums[r + 1][0] = 0;
    for (int c = 0; c < kSide; ++c) {
      int col = x - kReach + c;
      if (!inside) col = std::clamp(col, 0, width - 1);
      run += line[col];
      sums[r + 1][c + 1] = sums[r][c + 1] + run;
    }
  }
}

int32_t BoxSum(const Integral& sums, int dx, int dy) {
  // dx = -13 covers window columns 2 to 8 and dx = 12 columns 27 to 33, so the corners stay inside
  // the array.
  const int x0 = kReach + dx - kBoxReach, y0 = kReach + dy - kBoxReach;
  const int x1 = x0 + 2 * kBoxReach + 1, y1 = y0 + 2 * kBoxReach + 1;
  return sums[y1][x1] - sums[y0][x1] - sums[y1][x0] + sums[y0][x0];
}

}  // namespace

void DescribePoint(const uint8_t* plane, int pitch, int width, int height, int x, int y,
                   uint8_t out[kDescriptorBytes]) {
  Integral sums;
  IntegralWindow(plane, pitch, width, height, x, y, sums);
  const DescriptorTest* tests = DescriptorTests();
  for (int b = 0; b < kDescriptorBytes; ++b) {
    uint8_t byte = 0;
    for (int k = 0; k < 8; ++k) {
      const DescriptorTest& t = tests[8 * b + k];
      // Equal sums leave the bit clear, so a flat area gives all zeros.
      if (BoxSum(sums, t.x1, t.y1) > BoxSum(sums, t.x2, t.y2)) byte |= uint8_t(1u << k);
    }
    out[b] = byte;
  }
}

int HammingDistance(const uint8_t* a, const uint8_t* b) {
  if (a == nullptr || b == nullptr) return kNoDescriptorDistance;
  int bits = 0;
  for (int i = 0; i < kDescriptorBytes; i += 8) {
    uint64_t wa, wb;
    std::memcpy(&wa, a + i, 8);
    std::memcpy(&wb, b + i, 8);
    bits += std::popcount(wa ^ wb);
  }
  return bits;
}

}  // namespace dl::flow
