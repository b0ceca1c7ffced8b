/*
 * Subtracts colour offsets from a Bayer frame in place, scaled by a lens-position weight for each
 * 2 x 2 cell. reduce_purple_params chooses the offsets and hands the merged buffer to
 * reduce_purple; reduce_purple_mask takes one offset from its caller and restricts the work to
 * masked cells. Both stretch the fixed profile to the frame's cell grid and share SubtractOffsets,
 * which does the arithmetic in parallel.
 */
#include "OrvOpencv/mf/purple_fringe.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "OrvOpencv/mf/cell_gains.h"
#include "OrvOpencv/orvcv/imgproc/parallel_rows.h"
#include "common/engine_log.h"

namespace dl {
namespace {

constexpr int kProfileRows = 13, kProfileCols = 17;
constexpr int kMaskedFrom = 17;  // enlarged mask values below this are left alone

// Lens-position weights, Q10, from the centre (about 1.06) to the corners (up to 2.5).
constexpr uint16_t kPositionProfile[kProfileRows][kProfileCols] = {
    {2427, 2160, 1941, 1829, 1728, 1646, 1580, 1557, 1544, 1566, 1610, 1667, 1771, 1850, 2008, 2260,
     2523},
    {2229, 1965, 1814, 1701, 1593, 1509, 1447, 1412, 1399, 1420, 1462, 1541, 1632, 1725, 1862, 2073,
     2363},
    {2036, 1851, 1712, 1580, 1474, 1384, 1322, 1289, 1288, 1300, 1336, 1413, 1509, 1631, 1756, 1920,
     2176},
    {1912, 1754, 1622, 1489, 1371, 1288, 1239, 1205, 1201, 1214, 1256, 1323, 1415, 1534, 1677, 1818,
     2003},
    {1842, 1703, 1562, 1412, 1304, 1227, 1173, 1140, 1133, 1149, 1192, 1257, 1337, 1463, 1607, 1758,
     1916},
    {1837, 1676, 1516, 1370, 1268, 1189, 1134, 1108, 1100, 1109, 1153, 1217, 1296, 1416, 1564, 1714,
     1900},
    {1801, 1655, 1495, 1350, 1251, 1174, 1122, 1095, 1087, 1103, 1134, 1199, 1278, 1397, 1546, 1699,
     1867},
    {1824, 1663, 1507, 1362, 1260, 1186, 1131, 1107, 1095, 1112, 1147, 1210, 1293, 1414, 1565, 1703,
     1889},
    {1832, 1688, 1542, 1402, 1293, 1222, 1164, 1135, 1126, 1139, 1181, 1246, 1321, 1442, 1596, 1736,
     1914},
    {1901, 1738, 1607, 1465, 1349, 1270, 1218, 1187, 1182, 1196, 1234, 1295, 1391, 1509, 1647, 1793,
     1970},
    {1977, 1821, 1671, 1540, 1437, 1353, 1293, 1264, 1254, 1271, 1308, 1377, 1474, 1594, 1717, 1876,
     2098},
    {2165, 1918, 1763, 1661, 1548, 1459, 1402, 1365, 1359, 1373, 1422, 1493, 1586, 1681, 1811, 2020,
     2274},
    {2459, 2058, 1880, 1750, 1674, 1601, 1537, 1497, 1492, 1505, 1555, 1611, 1684, 1810, 1951, 2210,
     2454},
};

// One Q10 weight per Bayer cell of the frame.
cv::Mat CellProfile(const cv::Mat& frame) {
  // The matrix constructor wants a mutable pointer, hence the cast; the table is constant and must
  // only be read through this header.
  const cv::Mat profile(kProfileRows, kProfileCols, CV_16UC1,
                        const_cast<uint16_t*>(&kPositionProfile[0][0]));
  cv::Mat cells;
  cv::resize(profile, cells, cv::Size(frame.cols / 2, frame.rows / 2), 0, 0, cv::INTER_LINEAR);
  return cells;
}

void CheckPattern(int pattern, const char* function) {
  if (IsBayerPattern(pattern)) return;
  error_line(function, __FILE__, __LINE__, "wrong input format");
  std::abort();
}

// Offsets in red, green and blue order, and whether a cell takes part.
template <typename Takes>
void SubtractOffsets(cv::Mat& frame, const cv::Mat& weights, int pattern, const int ob[3],
                     const Takes& takes) {
  // Position q counts the cell row by row: bit 1 is the row and bit 0 the column. Resolving the
  // colours once here keeps the pattern lookup out of the pixel loop.
  int offset_of[4];
  for (int q = 0; q < 4; ++q) offset_of[q] = ob[RgbIndexAt(pattern, q)];
  const int64_t pixels = static_cast<int64_t>(frame.rows) * frame.cols;
  // Stripes are cut in cell rows, so the two pixel rows of a cell belong to one stripe and no
  // sample is written by two threads.
  ParallelRows(weights.rows, pixels, kPixelsPerWideStripe, [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      const uint16_t* m = weights.ptr<uint16_t>(y);
      uint16_t* rows[2] = {frame.ptr<uint16_t>(2 * y), frame.ptr<uint16_t>(2 * y + 1)};
      for (int x = 0; x < weights.cols; ++x) {
        if (!takes(y, x)) continue;
        for (int q = 0; q < 4; ++q) {
          uint16_t& s = rows[q >> 1][2 * x + (q & 1)];
          // An offset of 10 at the corner weight 2427 removes (512 + 24270) >> 10 = 24, and at the
          // centre weight 1087 it removes 11. The difference is taken in int, so a sample of 20
          // less 24 is caught at 0 instead of wrapping to a large unsigned value.
          s = static_cast<uint16_t>(std::max(0, s - ((512 + offset_of[q] * m[x]) >> 10)));
        }
      }
    }
  });
}

// Steps of the lux index above a base b, at least 2.
int LuxSteps(int lux, int b) { return lux - b < 4 ? 2 : (lux - b) / 2 + 1; }

bool OneOf(int mode, std::initializer_list<int> modes) {
  return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

struct Offsets {
  int r = 0, g = 0, b = 0;
};

// Rules are applied in sequence and later ones overwrite earlier ones, so their order matters: the
// gain default, the mode's own blue and red, then green. If no rule sets an offset, the result
// stays zero and the caller leaves the frame untouched.
Offsets PickOffsets(float total_gain, int lux, int mode) {
  const float t = total_gain;
  // With a lux index of 480 and base 470 this gives 10 / 2 + 1 = 6.
  const auto s = [lux](int b) { return LuxSteps(lux, b); };
  Offsets o;
  // Red is a multiple of blue, truncated: blue 15 with share 1.3 gives red 19. Green is left for
  // the last step.
  const auto blue_then_red = [&](int b, double red_share) {
    o.b = b;
    o.r = static_cast<int>(red_share * b);
  };
  if (t >= 128) blue_then_red(std::min(s(470), 15), 1.3);

  if (mode == 2306 && t >= 96) {
    // Blue runs from 2 to 25 here; a lux index of 470 gives blue 15 and red 22.
    const int d = std::clamp((lux - 450) / 2, -3, 20);
    blue_then_red(d + 5, 1.5);
  } else if (mode == 4352 && t >= 128) {
    blue_then_red(std::min(s(460), 15), 1.3);
  } else if (mode == 2310 && t >= 128) {
    blue_then_red(std::min(s(470), 5), 1.3);
  } else if (mode == 1548 && t >= 128) {
    blue_then_red(std::min(s(470), 15), 1.4);
  } else if (mode == 1549 && t >= 96) {
    blue_then_red(std::min(s(460), 10), 1.5);
  } else {
    // These modes cancel the default set above for high gain.
    if (OneOf(mode, {1839, 1869, 1882, 1890, 1900, 1173})) o.b = o.r = 0;
    // This rule tests no gain, so for these modes the lux index alone sets the offsets.
    if (OneOf(mode, {1174, 1175})) blue_then_red(std::min(s(480), 15), 1.3);
  }

  if (OneOf(mode, {1563, 1886, 1891, 1986, 4099}) && t >= 96)
    blue_then_red(std::min(s(460), 15), 1.5);

  if (mode == 1865 && t >= 50) {
    // A gain of 60 and lux index 460 give 10 + 6 = 16, hence red 24, green 16 and blue 20.
    const int v = static_cast<int>(std::min(t / 6 + static_cast<float>(s(450)), 30.0f));
    o = {static_cast<int>(1.5 * v), v, static_cast<int>(1.3 * v)};
  } else if (mode == 1864 && t >= 50) {
    // The steps reach 20 at lux index 499, so the switch to the constant makes no jump. The limits
    // of the modes below meet their constants in the same way.
    const int v = lux - 460 < 40 ? s(460) : 20;
    o = {static_cast<int>(1.5 * v), v, static_cast<int>(1.5 * v)};
  } else if (mode == 1825 && t >= 96) {
    const int v = lux > 509 ? 15 : s(480);
    o = {static_cast<int>(1.3 * v), v, v};
  } else if (mode == 1844 && t >= 128) {
    const int v = lux > 489 ? 5 : s(480);
    o = {static_cast<int>(1.3 * v), v, v};
  } else if (mode == 1851 && t >= 128) {
    const int v = lux - 460 < 50 ? s(460) : 25;
    o = {static_cast<int>(1.5 * v), v, static_cast<int>(1.3 * v)};
  } else {
    // Green follows blue whenever none of the rules above set it, including when one of their
    // modes has too little gain.
    o.g = o.b;
  }
  return o;
}

// A frame narrower or lower than one Bayer cell has nothing to correct.
bool HasWholeCells(const cv::Mat& frame) { return frame.cols >= 2 && frame.rows >= 2; }

}  // namespace

int reduce_purple(cv::Mat& frame, int, int pattern, int g_ob, int r_ob, int b_ob) {
  CheckPattern(pattern, __func__);
  // cv::resize rejects an empty target size, so a frame without a whole cell must leave before the
  // profile is built.
  if (!HasWholeCells(frame)) return 0;
  const cv::Mat weights = CellProfile(frame);
  // The parameters arrive as green, red, blue, but the array is indexed red, green, blue.
  const int ob[3] = {r_ob, g_ob, b_ob};
  SubtractOffsets(frame, weights, pattern, ob, [](int, int) { return true; });
  return 0;
}

int reduce_purple_mask(cv::Mat& frame, const cv::Mat& mask, int, int pattern, int ob) {
  engine_log(2, "reduce_purple_mask low image, ob=%d", ob);
  if (ob < 1 || !HasWholeCells(frame)) return 0;
  cv::Mat cells_mask;
  cv::resize(mask, cells_mask, cv::Size(frame.cols / 2, frame.rows / 2), 0, 0, cv::INTER_LINEAR);
  const cv::Mat weights = CellProfile(frame);
  // The pattern is checked only once there is work to do, unlike in reduce_purple, which checks it
  // first.
  CheckPattern(pattern, __func__);
  const int offsets[3] = {2 * ob, ob, ob};
  SubtractOffsets(frame, weights, pattern, offsets,
                  [&](int y, int x) { return cells_mask.ptr<uint8_t>(y)[x] >= kMaskedFrom; });
  return 0;
}

int reduce_purple_params(ODL_RAWImage& merged, int camera_mode) {
  const Offsets o = PickOffsets(merged.totalGain, merged.lLuxIndex, camera_mode);
  engine_log(2, "r_ob=%d,g_ob=%d,b_ob=%d", o.r, o.g, o.b);
  if (o.r == 0 && o.g == 0 && o.b == 0) return 0;
  // This header wraps the merged image's own memory, row step included, so the subtraction changes
  // that image directly.
  cv::Mat frame(merged.i32Height, merged.i32Width, CV_16UC1, merged.data, merged.step);
  return reduce_purple(frame, 0, merged.bayer, o.g, o.r, o.b);
}

}  // namespace dl
