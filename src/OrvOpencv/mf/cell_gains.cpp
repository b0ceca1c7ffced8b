/*
 * Spreads per-colour gains over the four positions of a Bayer cell and uses them to undo white
 * balance or to blend two frames; it also applies a half-size gain map and unpacks 8-byte cells.
 * The inverse gain and the blend both turn the result of PositionGains into four fixed-point
 * factors, picked by row half and column parity. The parallel loops run over whole cells, so no
 * two stripes write the same row. unpack_cells stays serial because its row order matters.
 */
#include "OrvOpencv/mf/cell_gains.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "OrvOpencv/orvcv/imgproc/parallel_rows.h"
#include "common/engine_log.h"

namespace dl {
std::array<float, 4> PositionGains(const float rgb[3], int pattern) {
  std::array<float, 4> out{1.0f, 1.0f, 1.0f, 1.0f};
  if (!IsBayerPattern(pattern)) return out;
  for (int q = 0; q < 4; ++q) out[q] = rgb[RgbIndexAt(pattern, q)];
  return out;
}

void wb_gains_by_bayer(const float gains[3], float out[4], int pattern) {
  if (!IsBayerPattern(pattern)) return;
  for (int q = 0; q < 4; ++q) std::memcpy(&out[q], &gains[RgbIndexAt(pattern, q)], sizeof(float));
}

int apply_inverse_wb_gain(cv::Mat& frame, const float gains[3], int pattern, int, int, int depth,
                          float scale) {
  const int32_t white =
      static_cast<int32_t>(std::min(std::rint(std::ldexp(1.0, depth) - 1.0), 65535.0));
  const std::array<float, 4> g = PositionGains(gains, pattern);
  int64_t k[4];
  // Gains must not be zero, since the quotient has to fit an integer. With scale 1 and gain 2, K
  // is 8192 and a sample of 1001 becomes (8192 + 8192 x 1001) >> 14 = 501.
  for (int q = 0; q < 4; ++q) k[q] = static_cast<int64_t>(16384.0f * scale / g[q]);

  // Only complete cells are processed, so an odd last row or column keeps its values.
  const int cell_rows = frame.rows / 2;
  ParallelRows(cell_rows, frame.total(), kPixelsPerStripe, [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y)
      for (int half = 0; half < 2; ++half) {
        int16_t* row = frame.ptr<int16_t>(2 * y + half);
        const int64_t k0 = k[2 * half], k1 = k[2 * half + 1];
        for (int x = 0; x + 1 < frame.cols; x += 2) {
          row[x] = static_cast<int16_t>(std::clamp<int64_t>((8192 + k0 * row[x]) >> 14, 0, white));
          row[x + 1] =
              static_cast<int16_t>(std::clamp<int64_t>((8192 + k1 * row[x + 1]) >> 14, 0, white));
        }
      }
  });
  return 0;
}

void blend_denoise_intensity(const ODL_RAWImage& reference, ODL_RAWImage& target, int intensity) {
  const int i = std::clamp(intensity, 0, 100);
  engine_log(2, "denoise_intensity=%d", i);
  if (i == 100) return;

  const float f = static_cast<float>(100 - i) / 100.0f;
  const std::array<float, 4> g = PositionGains(reference.fWbGains, reference.bayer);
  int32_t w[4];
  // Q10 weights: intensity 60 and gain 2 give 1024 x 0.4 / 2, truncated to 204. A target of 100
  // with a reference of 200 then moves by (100 x 204) >> 10 = 19, to 119.
  for (int q = 0; q < 4; ++q) w[q] = static_cast<int32_t>(1024.0f * f / g[q]);

  // The last cell row keeps the target's values.
  const int cell_rows = target.i32Height / 2 - 1;
  const int64_t pixels = static_cast<int64_t>(target.i32Width) * target.i32Height;
  ParallelRows(cell_rows, pixels, kPixelsPerWideStripe, [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y)
      for (int half = 0; half < 2; ++half) {
        const int r = 2 * y + half;
        const auto* ref =
            reinterpret_cast<const int16_t*>(reinterpret_cast<const uint8_t*>(reference.data) +
                                             static_cast<size_t>(r) * reference.step);
        auto* out = reinterpret_cast<int16_t*>(reinterpret_cast<uint8_t*>(target.data) +
                                               static_cast<size_t>(r) * target.step);
        const int32_t w0 = w[2 * half], w1 = w[2 * half + 1];
        for (int x = 0; x + 1 < target.i32Width; x += 2) {
          // The difference is limited to 16 bits before the multiplication, so with weights up to
          // 1024 the product fits 32 bits.
          out[x] = cv::saturate_cast<int16_t>(
              out[x] + ((cv::saturate_cast<int16_t>(ref[x] - out[x]) * w0) >> 10));
          out[x + 1] = cv::saturate_cast<int16_t>(
              out[x + 1] + ((cv::saturate_cast<int16_t>(ref[x + 1] - out[x + 1]) * w1) >> 10));
        }
      }
  });
}

void apply_gain_map_down2(cv::Mat& frame, cv::Mat& gain_map, int depth) {
  if (gain_map.rows == 0 || gain_map.cols == 0) return;
  // This overwrites the caller's map, so a second call with the same map smooths it again.
  cv::boxFilter(gain_map, gain_map, -1, cv::Size(3, 3), cv::Point(-1, -1), true,
                cv::BORDER_REFLECT_101);
  const uint32_t white = (1u << depth) - 1u;
  // The map's size sets the area covered, so the frame needs at least twice its rows and columns.
  ParallelRows(gain_map.rows, gain_map.total(), kPixelsPerStripe, [&](const cv::Range& range) {
    for (int r = range.start; r < range.end; ++r) {
      const uint16_t* m = gain_map.ptr<uint16_t>(r);
      uint16_t* top = frame.ptr<uint16_t>(2 * r);
      uint16_t* bottom = frame.ptr<uint16_t>(2 * r + 1);
      for (int c = 0; c < gain_map.cols; ++c) {
        const uint32_t g = m[c];
        // Even 65535 x 65535 fits the unsigned 32-bit product. A gain of 1536 is 1.5 and takes
        // 1000 to 1500.
        for (uint16_t* s : {top + 2 * c, top + 2 * c + 1, bottom + 2 * c, bottom + 2 * c + 1})
          *s = static_cast<uint16_t>(std::min((*s * g) >> 10, white));
      }
    }
  });
}

void unpack_cells(const cv::Mat& packed, cv::Mat& out) {
  DL_ASSERT(packed.elemSize() == 8);
  const cv::Mat source = packed;  // keeps the packed data alive if out is reallocated
  out.create(source.rows * 2, source.cols * 2, CV_16UC1);
  const int cells = source.cols;
  // A whole packed row is gathered before anything is written: when the buffers are shared, output
  // row 2y can cover cells of packed row y that would still have to be read.
  std::vector<uint32_t> rows(2 * static_cast<size_t>(cells));
  // In a shared buffer whose output step is at least half the packed step, rows 2y and 2y + 1
  // begin no earlier than packed row y, so going upwards spares the packed rows still to come.
  for (int y = source.rows - 1; y >= 0; --y) {
    const uint8_t* in = source.ptr<uint8_t>(y);
    for (int x = 0; x < cells; ++x) {
      std::memcpy(&rows[x], in + 8 * x, 4);
      std::memcpy(&rows[cells + x], in + 8 * x + 4, 4);
    }
    std::memcpy(out.ptr(2 * y), rows.data(), 4 * static_cast<size_t>(cells));
    std::memcpy(out.ptr(2 * y + 1), rows.data() + cells, 4 * static_cast<size_t>(cells));
  }
}

}  // namespace dl
