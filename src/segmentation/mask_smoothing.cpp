#include "segmentation/mask_smoothing.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace {

// Values a blend keeps from the previous mask when both lie inside it.
constexpr int kSteadyLow = 49, kSteadyHigh = 239;
constexpr int kFilteredFloor = 64;

uint8_t Blend(int c, int p) {
  const int d = std::abs(c - p);
  if (d < 10) return static_cast<uint8_t>(c);
  if (c >= kSteadyLow && c <= kSteadyHigh && p >= kSteadyLow && p <= kSteadyHigh)
    return static_cast<uint8_t>(p);
  if (d <= 100) return static_cast<uint8_t>((c + p) / 2);
  return static_cast<uint8_t>(c);
}

int Binomial(int a, int b, int c, int d, int e) { return (a + 4 * b + 6 * c + 4 * d + e) >> 4; }

struct Plane {
  uint8_t* data;
  CorvexMemMgr manager;
  ~Plane() { MMemFree(manager, data); }
};

}  // namespace

int32_t MurvelImg_Median3x3(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height) {
  if (src == nullptr || dst == nullptr) return -1;
  if (width < 2 || height < 2) return -2;
  const int64_t w = width;
  std::memcpy(dst, src, w);
  std::memcpy(dst + (height - 1) * w, src + (height - 1) * w, w);
  for (int64_t y = 1; y + 1 < height; ++y) {
    const uint8_t* row = src + y * w;
    uint8_t* out = dst + y * w;
    out[0] = row[0];
    out[w - 1] = row[w - 1];
    for (int64_t x = 1; x + 1 < w; ++x) {
      std::array<uint8_t, 9> v{};
      for (int k = 0; k < 9; ++k) v[k] = row[(k / 3 - 1) * w + x + k % 3 - 1];
      std::nth_element(v.begin(), v.begin() + 4, v.end());
      out[x] = v[4];
    }
  }
  return 0;
}

int32_t MurvelImg_Binomial5x5(const uint8_t* src, uint8_t* dst, uint8_t* work, int32_t width,
                              int32_t height) {
  if (src == nullptr || dst == nullptr || work == nullptr) return -1;
  if (width < 2 || height < 2) return -2;
  const int64_t w = width;
  std::memcpy(work, src, w * height);
  for (int64_t y = 2; y + 2 < height; ++y)
    for (int64_t x = 0; x < w; ++x) {
      const uint8_t* s = src + y * w + x;
      work[y * w + x] = static_cast<uint8_t>(Binomial(s[-2 * w], s[-w], s[0], s[w], s[2 * w]));
    }
  std::memcpy(dst, work, w * height);
  for (int64_t y = 0; y < height; ++y)
    for (int64_t x = 2; x + 2 < w; ++x) {
      const uint8_t* t = work + y * w + x;
      dst[y * w + x] = static_cast<uint8_t>(Binomial(t[-2], t[-1], t[0], t[1], t[2]));
    }
  return 0;
}

int32_t MurvelNet_SmoothMask(MurvelNet* net, uint8_t* mask) {
  if (net->bSmooth == 0 || net->pu8PrevMask == nullptr) return kMurvelSmoothOff;
  const int32_t width = static_cast<int32_t>(net->u32OutWidth);
  const int32_t height = static_cast<int32_t>(net->u32OutHeight);
  const int64_t size = int64_t{width} * height;
  if (net->bFirstMask != 0) {
    std::memcpy(net->pu8PrevMask, mask, size);
    net->bFirstMask = 0;
    return 0;
  }
  if (width % 2 != 0 || height % 2 != 0) return kMurvelSmoothOdd;
  Plane blended{static_cast<uint8_t*>(MMemAlloc(net->hMemMgr, size)), net->hMemMgr};
  Plane vertical{blended.data ? static_cast<uint8_t*>(MMemAlloc(net->hMemMgr, size)) : nullptr,
                 net->hMemMgr};
  if (vertical.data == nullptr) return kMurvelSmoothNoMemory;
  for (int64_t i = 0; i < size; ++i) blended.data[i] = Blend(mask[i], net->pu8PrevMask[i]);
  int32_t status = MurvelImg_Median3x3(blended.data, mask, width, height);
  if (status == 0) status = MurvelImg_Binomial5x5(mask, blended.data, vertical.data, width, height);
  if (status != 0) return status;
  for (int64_t i = 0; i < size; ++i)
    mask[i] = blended.data[i] >= kFilteredFloor ? blended.data[i] : 0;
  std::memcpy(net->pu8PrevMask, mask, size);
  return 0;
}
