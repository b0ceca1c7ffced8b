#include "support/burst.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <thread>

#include "support/noise.h"
#include "support/scene.h"

namespace dl::test {
namespace {

// Rows a thread takes at a time.
constexpr int kRowsPerJob = 16;

int ChannelOf(BayerColour colour) {
  switch (colour) {
    case BayerColour::kRed:
      return 0;
    case BayerColour::kBlue:
      return 2;
    default:
      return 1;
  }
}

std::vector<Shake> DrawShakes(const BurstSpec& spec, int reference) {
  Rng rng(spec.seed ^ 0x5ca1ab1eull);
  const auto either_way = [&](double limit) { return limit * (2.0 * rng.Uniform() - 1.0); };
  std::vector<Shake> shakes(spec.evs.size());
  for (size_t i = 0; i < shakes.size(); ++i) {
    const Shake drawn{either_way(spec.max_shake), either_way(spec.max_shake),
                      either_way(spec.max_rotation)};
    if (static_cast<int>(i) != reference) shakes[i] = drawn;
  }
  return shakes;
}

// Writes one row of a frame: the clean samples and, with noise, the sensor's reading.
class RowWriter {
 public:
  RowWriter(const BurstSpec& spec, const NightScene& scene)
      : spec_(spec),
        scene_(scene),
        white_((1 << spec.depth) - 1),
        cx_(0.5 * (spec.width - 1)),
        cy_(0.5 * (spec.height - 1)) {}

  void Write(const Frame& frame, int index, int y, uint16_t* clean, uint16_t* raw) const {
    Rng rng(spec_.seed * 0x100000001b3ull + (static_cast<uint64_t>(index) << 32) +
            static_cast<uint64_t>(y));
    const double scale = (white_ - spec_.black_level) * std::exp2(frame.ev);
    const double cos_a = std::cos(frame.shake.angle), sin_a = std::sin(frame.shake.angle);
    const double ry = y - cy_;
    const double corner2 = cx_ * cx_ + cy_ * cy_;
    const int moving_step = spec_.moving_object ? index : -1;
    for (int x = 0; x < spec_.width; ++x) {
      const double rx = x - cx_;
      const double sx = cx_ + cos_a * rx - sin_a * ry + frame.shake.dx;
      const double sy = cy_ + sin_a * rx + cos_a * ry + frame.shake.dy;
      const int channel = ChannelOf(ColourAt(spec_.pattern, x, y));
      const double light = 1.0 - spec_.vignetting * (rx * rx + ry * ry) / corner2;
      const double signal = scene_.At(sx, sy, moving_step)[channel] * light * scale;
      clean[x] = Quantise(signal);
      if (spec_.noise)
        raw[x] = Quantise(signal +
                          std::sqrt(NoiseVariance(signal, spec_.gain, spec_.depth)) * rng.Normal());
      else
        raw[x] = clean[x];
    }
  }

 private:
  uint16_t Quantise(double signal) const {
    return static_cast<uint16_t>(
        std::clamp(std::nearbyint(spec_.black_level + signal), 0.0, static_cast<double>(white_)));
  }

  const BurstSpec& spec_;
  const NightScene& scene_;
  int white_;
  double cx_, cy_;
};

}  // namespace

Burst MakeBurst(const BurstSpec& spec) {
  assert(EncodeRawFormat(spec.depth, spec.pattern) && spec.black_level < (1 << spec.depth) - 1);
  Burst burst;
  burst.spec = spec;
  const auto first_zero = std::find(spec.evs.begin(), spec.evs.end(), 0.0);
  burst.reference =
      first_zero == spec.evs.end() ? 0 : static_cast<int>(first_zero - spec.evs.begin());
  const std::vector<Shake> shakes = DrawShakes(spec, burst.reference);
  const size_t size = static_cast<size_t>(spec.width) * spec.height;
  for (size_t i = 0; i < spec.evs.size(); ++i)
    burst.frames.push_back({.ev = spec.evs[i],
                            .shake = shakes[i],
                            .raw = {spec.width, spec.height, std::vector<uint16_t>(size)},
                            .clean = {spec.width, spec.height, std::vector<uint16_t>(size)}});

  const NightScene scene(spec.width, spec.height, spec.seed);
  const RowWriter writer(spec, scene);
  const int jobs_per_frame = (spec.height + kRowsPerJob - 1) / kRowsPerJob;
  const int jobs = jobs_per_frame * static_cast<int>(burst.frames.size());
  std::atomic<int> next{0};
  const auto work = [&] {
    for (int job = next++; job < jobs; job = next++) {
      const int index = job / jobs_per_frame;
      Frame& frame = burst.frames[index];
      const int y0 = (job % jobs_per_frame) * kRowsPerJob;
      for (int y = y0; y < std::min(y0 + kRowsPerJob, spec.height); ++y) {
        const size_t row = static_cast<size_t>(y) * spec.width;
        writer.Write(frame, index, y, &frame.clean.pixels[row], &frame.raw.pixels[row]);
      }
    }
  };
  const int threads =
      spec.threads > 0 ? spec.threads : static_cast<int>(std::thread::hardware_concurrency());
  std::vector<std::jthread> pool;
  for (int t = 1; t < std::max(threads, 1); ++t) pool.emplace_back(work);
  work();
  return burst;
}

ODL_RAWImage RawImageOf(Burst& burst, int frame) {
  const BurstSpec& spec = burst.spec;
  Frame& f = burst.frames[frame];
  ODL_RAWImage image{};
  image.data = f.raw.pixels.data();
  image.i32Width = spec.width;
  image.i32Height = spec.height;
  image.step = spec.width * static_cast<int32_t>(sizeof(uint16_t));
  image.depth = spec.depth;
  image.bayer = static_cast<int32_t>(spec.pattern);
  image.ev = static_cast<float>(f.ev);
  image.sensorGain = static_cast<float>(spec.gain);
  image.ispGain = 1.0f;
  image.totalGain = static_cast<float>(spec.gain);
  image.adrcGain = 1.0f;
  image.fWbGains[0] = image.fWbGains[1] = image.fWbGains[2] = 1.0f;
  image.ccm[0] = image.ccm[4] = image.ccm[8] = 1.0f;
  for (int32_t& black : image.lBlackLevel) black = spec.black_level;
  image.fd = -1;
  return image;
}

PixdOffscreen OffscreenOf(const Burst& burst, RawPlane& plane) {
  PixdOffscreen image{};
  image.u32PixelArrayFormat = *EncodeRawFormat(burst.spec.depth, burst.spec.pattern);
  image.i32Width = plane.width;
  image.i32Height = plane.height;
  image.ppu8Plane[0] = reinterpret_cast<uint8_t*>(plane.pixels.data());
  image.pi32Pitch[0] = plane.width * static_cast<int32_t>(sizeof(uint16_t));
  return image;
}

}  // namespace dl::test
