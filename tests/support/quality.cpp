/*
 * Scores a processed frame against the ground truth. Error, gain and detail are measured on raw
 * samples; rings, levels and shading on half-size pictures with black removed. The ring and level
 * measures first fit a tone curve from the result itself and carry the truth through it, so that a
 * tone change common to the whole frame cancels. Preconditions are asserted, and no state outlives
 * a call.
 */
#include "support/quality.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <functional>

namespace dl::test {

double MeanSquaredError(std::span<const uint16_t> a, std::span<const uint16_t> b) {
  assert(a.size() == b.size() && !a.empty());
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Taken in double because the square of a difference, up to 65535 squared, would overflow a
    // 32-bit int.
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  return sum / static_cast<double>(a.size());
}

double GainDb(std::span<const uint16_t> reference, std::span<const uint16_t> result,
              std::span<const uint16_t> truth) {
  // The reference's error is on top, so positive means improvement: errors of 100 and 25 give 10
  // log10(4), about 6 dB.
  return 10.0 * std::log10(MeanSquaredError(reference, truth) / MeanSquaredError(result, truth));
}

double GainDb(const Burst& burst, std::span<const uint16_t> result) {
  // One frame supplies both sides: its raw samples are the baseline and its clean ones the truth.
  const Frame& reference = burst.frames[burst.reference];
  return GainDb(reference.raw.pixels, result, reference.clean.pixels);
}

std::vector<uint16_t> ClosedForm(const RawPlane& plane, int black, int white) {
  std::vector<uint16_t> out(plane.pixels.size());
  // With black 100 and white 1100 the scale is 1.1, so 600 becomes 550; codes under black clamp to
  // 0.
  const double scale = static_cast<double>(white) / (white - black);
  for (size_t k = 0; k < out.size(); ++k)
    out[k] = static_cast<uint16_t>(std::lround(
        std::clamp((plane.pixels[k] - black) * scale, 0.0, static_cast<double>(white))));
  return out;
}

double DetailKept(BayerView result, BayerView truth, Box box) {
  assert(result.width == truth.width && result.height == truth.height);
  const int w = truth.width;
  const auto high_pass = [w](std::span<const uint16_t> s, int x, int y) {
    const size_t k = static_cast<size_t>(y) * w + x;
    double around = 0;
    // Steps of two stay on the same Bayer colour. The caller must keep two samples away from every
    // border.
    for (int dy = -2; dy <= 2; dy += 2)
      for (int dx = -2; dx <= 2; dx += 2)
        if (dx != 0 || dy != 0) around += s[k + static_cast<ptrdiff_t>(dy) * w + dx];
    return s[k] - around / 8;
  };
  double cross = 0, power = 0;
  // The box is clipped to leave the two-sample margin that the high-pass reads.
  for (int y = std::max(box.top, 2); y < std::min(box.bottom, truth.height - 2); ++y)
    for (int x = std::max(box.left, 2); x < std::min(box.right, w - 2); ++x) {
      const double t = high_pass(truth.samples, x, y);
      cross += high_pass(result.samples, x, y) * t;
      power += t * t;
    }
  // A result with half of the truth's high-pass everywhere scores 0.5. A flat truth or an empty
  // box has no power and scores 0.
  return power > 0 ? cross / power : 0;
}

HalfSize HalfSizeOf(BayerView frame, int black) {
  HalfSize h{frame.width / 2, frame.height / 2, {}};
  h.cells.resize(static_cast<size_t>(h.width) * h.height);
  for (int y = 0; y < h.height; ++y)
    for (int x = 0; x < h.width; ++x) {
      const size_t k = static_cast<size_t>(2 * y) * frame.width + 2 * x;
      // Samples 100, 104, 108 and 112 with black 64 give 106 - 64 = 42. Cells darker than black
      // stay negative, and an odd last row or column is left out.
      const double sum = frame.samples[k] + frame.samples[k + 1] + frame.samples[k + frame.width] +
                         frame.samples[k + frame.width + 1];
      h.cells[static_cast<size_t>(y) * h.width + x] = sum / 4 - black;
    }
  return h;
}

namespace {

// A global tone curve y = f(x), tabulated as the mean result over bins of the truth's level,
// one bin for every sixteenth of a stop.
class GlobalCurve {
 public:
  GlobalCurve(const HalfSize& result, const HalfSize& truth) {
    for (size_t k = 0; k < truth.cells.size(); ++k) {
      // The truth's level picks the bin, while the result's level is what gets averaged in it.
      Bin& b = bins_[BinOf(truth.cells[k])];
      b.sum += result.cells[k];
      ++b.count;
    }
  }

  double operator()(double x) const {
    // Searches outward for the nearest filled bin, the darker one first at equal distance; `x`
    // itself comes back only if the table is empty.
    const int at = BinOf(x);
    for (int d = 0; d < kBins; ++d)
      for (const int i : {at - d, at + d})
        if (i >= 0 && i < kBins && bins_[i].count > 0) return bins_[i].sum / bins_[i].count;
    return x;
  }

 private:
  static constexpr int kBins = 16 * 20;
  struct Bin {
    double sum = 0;
    long count = 0;
  };
  static int BinOf(double x) {
    // Levels of 1 or less share bin 64; each doubling adds 16, so 2 falls in bin 80 and 1024 in
    // 224. The clamp keeps the index inside the table.
    return std::clamp(static_cast<int>(16 * std::log2(std::max(x, 1.0) * 16)), 0, kBins - 1);
  }
  std::array<Bin, kBins> bins_{};
};

// The ring measure around any object, given the distance of a half-size cell from it.
template <typename Distance>
double RingAround(const HalfSize& result, const HalfSize& truth, Distance distance) {
  assert(result.width == truth.width && result.height == truth.height);
  const GlobalCurve curve(result, truth);
  constexpr double kNear[] = {4, 24}, kFar[] = {64, 96};
  // Levels of the near and far rings, result then truth through the curve.
  double level[2][2] = {}, count[2] = {};
  for (int y = 0; y < truth.height; ++y)
    for (int x = 0; x < truth.width; ++x) {
      const double d = distance(x, y);
      // Ranges are half-open, and the object, its edge and the gap between the rings belong to
      // neither.
      const int ring = d >= kNear[0] && d < kNear[1] ? 0 : d >= kFar[0] && d < kFar[1] ? 1 : -1;
      if (ring < 0) continue;
      const size_t k = static_cast<size_t>(y) * truth.width + x;
      level[ring][0] += result.cells[k];
      level[ring][1] += curve(truth.cells[k]);
      ++count[ring];
    }
  // Both rings need a cell inside the frame, or the ratio has no meaning. If the near-to-far ratio
  // is 0.9 in the result and 1 in the mapped truth, the answer is -0.1, a dark halo.
  assert(count[0] > 0 && count[1] > 0);
  // The counts cancel: both levels of a ring are sums over the same cells.
  return (level[0][0] / level[1][0]) / (level[0][1] / level[1][1]) - 1;
}

}  // namespace

double HaloRing(const HalfSize& result, const HalfSize& truth, Box object) {
  // Halved because the box is in frame pixels but distances are in half-size cells. Cells inside
  // the box get distance 0.
  const double left = object.left / 2.0, right = object.right / 2.0;
  const double top = object.top / 2.0, bottom = object.bottom / 2.0;
  return RingAround(result, truth, [&](int x, int y) {
    return std::hypot(std::max({left - x, 0.0, x - right}), std::max({top - y, 0.0, y - bottom}));
  });
}

double HaloRing(const HalfSize& result, const HalfSize& truth, Disc object) {
  // Distance is measured to the segment that the centre swept, less the radius, and floored at 0
  // inside the path. Without a sweep the segment is a point and the shape a plain disc.
  const double left = object.x / 2, right = (object.x + object.sweep) / 2, cy = object.y / 2;
  const double radius = object.radius / 2;
  return RingAround(result, truth, [&](int x, int y) {
    return std::max(std::hypot(std::max({left - x, 0.0, x - right}), y - cy) - radius, 0.0);
  });
}

double LevelInside(const HalfSize& result, const HalfSize& truth,
                   const std::function<bool(int, int)>& inside) {
  assert(result.width == truth.width && result.height == truth.height);
  // Fitted on the whole frame, so the cells under test also weigh in their own expected level.
  const GlobalCurve curve(result, truth);
  double level = 0, expected = 0;
  for (int y = 0; y < truth.height; ++y)
    for (int x = 0; x < truth.width; ++x)
      if (inside(x, y)) {
        const size_t k = static_cast<size_t>(y) * truth.width + x;
        level += result.cells[k];
        expected += curve(truth.cells[k]);
      }
  // Fails when `inside` takes no cell. A level sum of 110 against 100 expected returns 0.1.
  assert(expected > 0);
  return level / expected - 1;
}

double ShadingSpread(const HalfSize& result, const HalfSize& truth, Box area) {
  constexpr int kBlocks = 4;
  const int left = area.left / 2, top = area.top / 2;
  // Integer division drops the remainder: an area 100 pixels wide is 50 cells, cut into blocks of
  // 12 with 2 cells unused. Each side needs at least 8 pixels.
  const int w = (area.right - area.left) / 2 / kBlocks, h = (area.bottom - area.top) / 2 / kBlocks;
  assert(w > 0 && h > 0);
  const auto spread = [&](const HalfSize& picture) {
    double lowest = INFINITY, highest = -INFINITY, sum = 0;
    for (int by = 0; by < kBlocks; ++by)
      for (int bx = 0; bx < kBlocks; ++bx) {
        double mean = 0;
        for (int y = top + by * h; y < top + (by + 1) * h; ++y)
          for (int x = left + bx * w; x < left + (bx + 1) * w; ++x)
            mean += picture.cells[static_cast<size_t>(y) * picture.width + x];
        mean /= static_cast<double>(w) * h;
        lowest = std::min(lowest, mean);
        highest = std::max(highest, mean);
        sum += mean;
      }
    // Dividing by the mean makes the spread relative, so a uniform gain cancels: blocks from 95 to
    // 105 around a mean of 100 give 0.1.
    return (highest - lowest) / (sum / (kBlocks * kBlocks));
  };
  return spread(result) - spread(truth);
}

}  // namespace dl::test
