// The raw-to-8-bit curve at its stated points.
#include <gtest/gtest.h>

#include <cmath>

#include "tarsel/raw_curve.h"

namespace dl::tarsel {
namespace {

TEST(TarselRawCurve, BlackAndTopAndFirstStep) {
  uint8_t table[1024];
  tarsel_build_raw_curve(table, 64, 1023, 1.1f);
  for (int v = 0; v <= 64; ++v) EXPECT_EQ(table[v], 0) << v;
  // The last knot is reached at start + (end - start) / 1.1; beyond it the curve stays at 253.
  const int top = 64 + static_cast<int>(std::ceil((1023 - 64) / 1.1));
  for (int v = top; v < 1024; ++v) ASSERT_EQ(table[v], 253) << v;
  for (int v = 65; v < 1024; ++v) ASSERT_GE(table[v], table[v - 1]) << v;
  tarsel_build_raw_curve(table, 0, 1023, 1.1f);
  EXPECT_EQ(table[1], 1);
}

}  // namespace
}  // namespace dl::tarsel
