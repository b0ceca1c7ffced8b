#include "common/offscreen.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Layout {
  uint32_t format;
  int32_t width, height;
  std::vector<int32_t> pitches;
  std::vector<int32_t> rows;
};

// Layouts worked out by hand from the format's sampling.
const Layout kLayouts[] = {
    {0x605, 101, 75, {104, 52, 52}, {75, 37, 37}},  // planar 4:2:0
    {0x601, 7, 5, {8, 4, 4}, {5, 2, 2}},            // planar 4:2:0, other chroma order
    {0x602, 7, 5, {8, 8, 8}, {5, 2, 2}},            // 4:2:0 at full chroma width
    {0x603, 7, 5, {8, 4, 4}, {5, 5, 5}},            // 4:2:2 planar
    {0x604, 7, 5, {8, 8, 8}, {5, 5, 5}},            // 4:4:4 planar
    {0xD41, 1001, 10, {2004}, {10}},                // 14-bit RAW
    {PIXD_PAF_RAW10_BGGR, 3, 2, {8}, {2}},          // 10-bit RAW
    {0x201, 5, 3, {16}, {3}},                       // packed 3 bytes a pixel
    {0x302, 5, 3, {20}, {3}},                       // packed 4 bytes a pixel
    {0x505, 5, 3, {12}, {3}},                       // packed 2 bytes a pixel
    {0x701, 5, 3, {8}, {3}},                        // gray
    {0x801, 6, 5, {8, 8}, {5, 2}},                  // luma and interleaved chroma
    {0x803, 6, 5, {8, 8}, {5, 5}},
    {0xE10, 3, 2, {20}, {2}},  // 6 bytes a pixel
};

TEST(Offscreen, PlanesFollowOneAnotherInOneBlock) {
  for (const Layout& c : kLayouts) {
    SCOPED_TRACE(testing::Message() << std::hex << c.format);
    PixdOffscreen* image = nullptr;
    ASSERT_EQ(PixdOffscreenCreate(&image, c.width, c.height, c.format, nullptr), 0);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->u32PixelArrayFormat, c.format);
    EXPECT_EQ(image->i32Width, c.width);
    EXPECT_EQ(image->i32Height, c.height);
    const size_t planes = c.pitches.size();
    for (size_t k = 0; k < 4; ++k) {
      if (k >= planes) {
        EXPECT_EQ(image->ppu8Plane[k], nullptr) << "plane " << k;
        EXPECT_EQ(image->pi32Pitch[k], 0) << "plane " << k;
        continue;
      }
      EXPECT_EQ(image->pi32Pitch[k], c.pitches[k]) << "plane " << k;
      if (k > 0) {
        EXPECT_EQ(image->ppu8Plane[k],
                  image->ppu8Plane[k - 1] + int64_t{c.rows[k - 1]} * c.pitches[k - 1]);
      }
    }
    // The whole block is writable (checked under the address sanitizer).
    const uint8_t* end = image->ppu8Plane[planes - 1] + c.rows[planes - 1] * c.pitches[planes - 1];
    std::fill(image->ppu8Plane[0], const_cast<uint8_t*>(end), 0x5a);
    PixdOffscreenFree(&image, nullptr);
    EXPECT_EQ(image, nullptr);
    PixdOffscreenFree(&image, nullptr);  // a second free does nothing
  }
}

// After every call the manager must be whole again: one block of all its room fits.
class OffscreenOnManager : public testing::Test {
 protected:
  void SetUp() override {
    buffer_.resize(64 * 1024);
    manager_ = MMemMgrCreate(buffer_.data(), static_cast<int64_t>(buffer_.size()));
    ASSERT_NE(manager_, nullptr);
    largest_ = Largest();
  }
  void TearDown() override { MMemMgrDestroy(manager_); }

  int64_t Largest() {
    int64_t size = static_cast<int64_t>(buffer_.size());
    void* block = nullptr;
    while ((block = MMemAlloc(manager_, size)) == nullptr) size -= 16;
    MMemFree(manager_, block);
    return size;
  }

  std::vector<uint8_t> buffer_;
  CorvexMemMgr manager_ = nullptr;
  int64_t largest_ = 0;
};

TEST_F(OffscreenOnManager, FailuresLeaveNothingBehind) {
  PixdOffscreen* image = reinterpret_cast<PixdOffscreen*>(&buffer_);  // must be nulled
  EXPECT_EQ(PixdOffscreenCreate(&image, 16, 16, 0x409, manager_), kPixdUnsupportedFormat);
  EXPECT_EQ(image, nullptr);
  for (uint32_t format : {0x400u, 0x500u, 0x509u, 0x600u, 0x702u, 0x1000u})
    EXPECT_EQ(PixdOffscreenCreate(&image, 16, 16, format, manager_), kPixdUnsupportedFormat)
        << std::hex << format;
  EXPECT_EQ(PixdOffscreenCreate(&image, 1000, 1000, 0x701, manager_), kPixdOutOfMemory);
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(Largest(), largest_);

  ASSERT_EQ(PixdOffscreenCreate(&image, 100, 100, 0x801, manager_), 0);
  PixdOffscreenFree(&image, manager_);
  EXPECT_EQ(Largest(), largest_);
}

TEST(Offscreen, SizesBeyond32BitsOrNegativeAreRefused) {
  PixdOffscreen* image = nullptr;
  EXPECT_EQ(PixdOffscreenCreate(&image, 40000, 40000, 0xD09, nullptr), kPixdOutOfMemory);
  EXPECT_EQ(PixdOffscreenCreate(&image, 0x7fffffff, 1, 0x201, nullptr), kPixdOutOfMemory);
  EXPECT_EQ(PixdOffscreenCreate(&image, -8, 8, 0x701, nullptr), kPixdOutOfMemory);
  EXPECT_EQ(image, nullptr);
}

}  // namespace
