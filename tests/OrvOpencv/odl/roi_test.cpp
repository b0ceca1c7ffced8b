// Putting the packed result of a region back into the full frame.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "OrvOpencv/odl/roi.h"

namespace {

// Regions that start the plane and span its pitch (the result is in place already), and ones
// that must move: lower, to the right, narrower than the pitch, at a padded pitch.
TEST(CopyRoiBack, PlacesThePackedRowsAndClearsThePackedArea) {
  struct Case {
    int width, height, pitch_samples;
    OrvRect roi;
  };
  const Case cases[] = {
      {12, 8, 12, {0, 0, 12, 8}}, {12, 8, 12, {0, 0, 12, 5}}, {12, 8, 16, {0, 0, 12, 8}},
      {12, 8, 12, {0, 2, 12, 8}}, {12, 8, 12, {4, 2, 10, 6}}, {12, 8, 14, {2, 0, 12, 4}},
  };
  for (const Case& c : cases) {
    const int roi_w = c.roi.right - c.roi.left, roi_h = c.roi.bottom - c.roi.top;
    const size_t pitch = 2 * static_cast<size_t>(c.pitch_samples);
    std::vector<uint16_t> plane(pitch / 2 * c.height);
    for (size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<uint16_t>(1000 + i);
    // The packed result: sample (y, x) of the region is 7 * y + x + 1, never 0.
    for (int y = 0; y < roi_h; ++y)
      for (int x = 0; x < roi_w; ++x) plane[y * roi_w + x] = static_cast<uint16_t>(7 * y + x + 1);
    // Expected: the packed area cleared, then the region's rows at their place.
    std::vector<uint16_t> expected = plane;
    std::memset(expected.data(), 0, 2 * static_cast<size_t>(roi_w) * roi_h);
    for (int y = 0; y < roi_h; ++y)
      for (int x = 0; x < roi_w; ++x)
        expected[(c.roi.top + y) * (pitch / 2) + c.roi.left + x] =
            static_cast<uint16_t>(7 * y + x + 1);

    PixdOffscreen output{};
    output.i32Width = c.width;
    output.i32Height = c.height;
    output.ppu8Plane[0] = reinterpret_cast<uint8_t*>(plane.data());
    output.pi32Pitch[0] = static_cast<int32_t>(pitch);
    copy_roi_back(output, c.roi);
    EXPECT_EQ(plane, expected) << c.roi.left << "," << c.roi.top << " " << roi_w << " x " << roi_h
                               << " at a pitch of " << c.pitch_samples;
  }
}

}  // namespace
