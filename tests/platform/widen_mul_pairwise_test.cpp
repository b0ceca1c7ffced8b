// The pairwise multiply-add: lane i is a[2i] b[2i] + a[2i + 1] b[2i + 1] on every target, at
// the widest vectors and at four lanes, for the ends of the 16-bit range and for random values.
#include "platform/widen_mul_pairwise.h"

#include <gtest/gtest.h>
#include <hwy/highway.h>

#include <cstdint>
#include <random>
#include <vector>

namespace dl::platform {
namespace {

namespace hn = hwy::HWY_NAMESPACE;

template <class D32>
void ExpectPairwise(D32 d32, const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  const hn::Repartition<int16_t, D32> d16;
  const size_t n = hn::Lanes(d32);
  std::vector<int32_t> got(n);
  for (size_t at = 0; at + 2 * n <= a.size(); at += 2 * n) {
    hn::StoreU(WidenMulPairwiseAdd(d32, hn::LoadU(d16, &a[at]), hn::LoadU(d16, &b[at])), d32,
               got.data());
    for (size_t i = 0; i < n; ++i)
      ASSERT_EQ(got[i], int32_t{a[at + 2 * i]} * b[at + 2 * i] +
                            int32_t{a[at + 2 * i + 1]} * b[at + 2 * i + 1])
          << "lane " << i << " of " << n << " at " << at;
  }
}

TEST(WidenMulPairwiseTest, EachLaneSumsItsOwnPair) {
  std::vector<int16_t> a, b;
  // Bytes times adjusted weights at both ends, and the 16-bit extremes short of the one pair
  // whose sum leaves 32 bits.
  for (int16_t x : {0, 1, 255, -255, 32767, -32767, -32768})
    for (int16_t y : {0, -1, 255, -255, 32767, -32767}) {
      a.push_back(x);
      b.push_back(y);
    }
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> v(-32767, 32767);
  while (a.size() < 4096) {
    a.push_back(static_cast<int16_t>(v(rng)));
    b.push_back(static_cast<int16_t>(v(rng)));
  }
  ExpectPairwise(hn::ScalableTag<int32_t>(), a, b);
  ExpectPairwise(hn::Full128<int32_t>(), a, b);
}

}  // namespace
}  // namespace dl::platform
