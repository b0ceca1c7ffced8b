// The library's image routines: layouts by pixel format, rectangle and whole copies.
#include <gtest/gtest.h>

#include <vector>

#include "tarsel/image.h"

namespace dl::tarsel {
namespace {

TEST(TarselImage, LayoutsFollowTheFormat) {
  PixdOffscreen* img = nullptr;
  ASSERT_EQ(tarsel_image_create(&img, 100, 50, 0x604, nullptr), 0);
  EXPECT_EQ(img->pi32Pitch[0], 100);
  EXPECT_EQ(img->pi32Pitch[2], 100);
  EXPECT_EQ(img->ppu8Plane[2] - img->ppu8Plane[0], 10000);  // 15 000 bytes in one block
  tarsel_image_free(&img, nullptr);
  EXPECT_EQ(img, nullptr);
  ASSERT_EQ(tarsel_image_create(&img, 101, 50, 0x604, nullptr), 0);
  EXPECT_EQ(img->pi32Pitch[0], 104);
  tarsel_image_free(&img, nullptr);
  PixdOffscreen rec{};
  int32_t rows[3];
  ASSERT_EQ(tarsel_image_layout(&rec, 7, 5, 0x601, rows), 0);
  EXPECT_EQ(rec.pi32Pitch[0], 8);
  EXPECT_EQ(rows[0], 5);
  EXPECT_EQ(rec.pi32Pitch[1], 4);
  EXPECT_EQ(rows[1], 2);
  EXPECT_EQ(tarsel_image_layout(&rec, 7, 5, 0x999, rows), 3);
  EXPECT_EQ(tarsel_image_create(&img, 7, 5, 0x999, nullptr), 3);
  EXPECT_EQ(img, nullptr);
  // 16-bit RAW: the plane routines align rows to 8 bytes, the image routines to 4.
  ASSERT_EQ(tarsel_planes_alloc(nullptr, 4001, 2, PIXD_PAF_RAW10_RGGB, &rec), 0);
  EXPECT_EQ(rec.pi32Pitch[0], 8008);
  tarsel_planes_free(nullptr, &rec);
  ASSERT_EQ(tarsel_image_create(&img, 4001, 2, PIXD_PAF_RAW10_RGGB, nullptr), 0);
  EXPECT_EQ(img->pi32Pitch[0], 8004);
  tarsel_image_free(&img, nullptr);
  EXPECT_EQ(tarsel_planes_layout(101, 51, 0x801, &rec), 7500u);
  EXPECT_EQ(rec.i32Width, 100);
  EXPECT_EQ(rec.i32Height, 50);
  EXPECT_EQ(tarsel_planes_layout(0, 51, 0x801, &rec), 0xFFFFFFFFu);
  EXPECT_EQ(tarsel_planes_layout(8, 8, 0x604, &rec), 0xFFFFFFFFu);  // allocation only
}

TEST(TarselImage, CopiesCheckTheirRectanglesWithTheOffset) {
  PixdOffscreen *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(tarsel_image_create(&a, 16, 8, 0x801, nullptr), 0);
  ASSERT_EQ(tarsel_image_create(&b, 16, 8, 0x801, nullptr), 0);
  ASSERT_EQ(tarsel_image_create(&c, 16, 8, 0x701, nullptr), 0);
  for (int i = 0; i < 16 * 8; ++i) a->ppu8Plane[0][i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 16 * 4; ++i) a->ppu8Plane[1][i] = static_cast<uint8_t>(200 + i / 16);
  const OrvRect from{2, 2, 10, 6}, to{6, 2, 14, 6};
  ASSERT_EQ(tarsel_image_copy_rect(b, &to, a, &from), 0);
  EXPECT_EQ(b->ppu8Plane[0][3 * 16 + 6], a->ppu8Plane[0][3 * 16 + 2]);
  EXPECT_EQ(b->ppu8Plane[1][1 * 16 + 6], a->ppu8Plane[1][1 * 16 + 2]);  // half the rows
  // A rectangle of the right width that starts too far right reaches past the image.
  const OrvRect past{10, 0, 18, 4}, same{0, 0, 8, 4};
  EXPECT_EQ(tarsel_image_copy_rect(b, &past, a, &same), 2);
  EXPECT_EQ(tarsel_image_copy_rect(c, nullptr, a, nullptr), 2);  // other formats
  const OrvRect reversed{4, 0, 2, 4};
  EXPECT_EQ(tarsel_image_copy_rect(b, &reversed, a, &reversed), 2);
  // Whole copies, each plane with its own pitch.
  PixdOffscreen wide{};
  ASSERT_EQ(tarsel_planes_alloc(nullptr, 16, 8, 0x801, &wide), 0);
  wide.pi32Pitch[0] = wide.pi32Pitch[1] = 16;  // same rows
  EXPECT_EQ(tarsel_image_copy_full(&wide, a), 0);
  EXPECT_EQ(wide.ppu8Plane[0][5 * 16 + 7], a->ppu8Plane[0][5 * 16 + 7]);
  PixdOffscreen other = wide;
  other.u32PixelArrayFormat = 0x999;
  EXPECT_EQ(tarsel_image_copy_full(&other, &other), 3);
  tarsel_planes_free(nullptr, &wide);
  tarsel_image_free(&a, nullptr);
  tarsel_image_free(&b, nullptr);
  tarsel_image_free(&c, nullptr);
}

}  // namespace
}  // namespace dl::tarsel
