/*
 * Samples a scene through a simulated Bayer sensor, once for each exposure, and keeps a noiseless
 * copy beside the raw reading. MakeBurst picks the reference, draws the shakes and allocates the
 * frames, then threads take jobs of rows from a shared counter and RowWriter fills them. The
 * random draws depend only on the seed, frame and row, so the thread count does not change the
 * samples. The records built from a burst point into its pixel vectors, which must outlive them
 * and keep their size.
 */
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

int ChannelOf(BayerColour colour) { return RgbIndex(colour); }

std::vector<Shake> DrawShakes(const BurstSettings& settings, int reference) {
  Rng rng(settings.seed ^ 0x5ca1ab1eull);
  const auto either_way = [&](double limit) { return limit * (2.0 * rng.Uniform() - 1.0); };
  std::vector<Shake> shakes(settings.evs.size());
  for (size_t i = 0; i < shakes.size(); ++i) {
    // Drawn for the reference too and then dropped, so the other frames' shakes do not depend on
    // which one is the reference.
    const Shake drawn{either_way(settings.max_shake), either_way(settings.max_shake),
                      either_way(settings.max_rotation)};
    if (static_cast<int>(i) != reference) shakes[i] = drawn;
  }
  return shakes;
}

// Writes one row of a frame: the clean samples and, with noise, the sensor's reading.
class RowWriter {
 public:
  RowWriter(const BurstSettings& settings, const Scene& scene)
      : settings_(settings),
        scene_(scene),
        white_((1 << settings.depth) - 1),
        cx_(0.5 * (settings.width - 1)),
        cy_(0.5 * (settings.height - 1)) {}

  void Write(const Frame& frame, int index, int y, uint16_t* clean, uint16_t* raw) const {
    // A generator for each frame and row lets rows be written in any order; one shared by the
    // threads would tie the noise to their timing.
    Rng rng(settings_.seed * 0x100000001b3ull + (static_cast<uint64_t>(index) << 32) +
            static_cast<uint64_t>(y));
    // Codes for a radiance of 1: at 10 bits with black level 64, 959 at 0 EV and 239.75 at -2 EV.
    const double scale = (white_ - settings_.black_level) * std::exp2(frame.ev);
    const double cos_a = std::cos(frame.shake.angle), sin_a = std::sin(frame.shake.angle);
    const double ry = y - cy_;
    const double corner2 = cx_ * cx_ + cy_ * cy_;
    const int moving_step = settings_.moving_object ? index : -1;
    for (int x = 0; x < settings_.width; ++x) {
      const double rx = x - cx_;
      const double sx = cx_ + cos_a * rx - sin_a * ry + frame.shake.dx;
      const double sy = cy_ + sin_a * rx + cos_a * ry + frame.shake.dy;
      const int channel = ChannelOf(ColourAt(settings_.pattern, x, y));
      // Falls with the squared distance from the centre: 1 there and 1 - vignetting in the
      // corners, so 0.4 leaves 0.6.
      const double light = 1.0 - settings_.vignetting * (rx * rx + ry * ry) / corner2;
      const double signal = scene_.At(sx, sy, moving_step)[channel] * light * scale;
      clean[x] = Quantise(signal);
      // Noise goes onto the unclipped signal, not onto the clean code. With white at 1023 and
      // black at 64, a signal of 970 is clean 1023, yet noise of -20 reads 1014.
      if (settings_.noise)
        raw[x] =
            Quantise(signal + std::sqrt(NoiseVariance(signal, settings_.gain, settings_.depth)) *
                                  rng.Normal());
      else
        raw[x] = clean[x];
    }
  }

 private:
  // The black level is added before clamping, so noise below black survives: -10 over a black
  // level of 64 gives 54.
  uint16_t Quantise(double signal) const {
    return static_cast<uint16_t>(std::clamp(std::nearbyint(settings_.black_level + signal), 0.0,
                                            static_cast<double>(white_)));
  }

  const BurstSettings& settings_;
  const Scene& scene_;
  int white_;
  double cx_, cy_;
};

}  // namespace

Burst MakeBurst(const BurstSettings& settings) {
  assert(EncodeRawFormat(settings.depth, settings.pattern) &&
         settings.black_level < (1 << settings.depth) - 1);
  Burst burst;
  burst.settings = settings;
  // The standard exposures -4, -2, 0, ... give reference 2; with no exact 0 it is frame 0.
  const auto first_zero = std::find(settings.evs.begin(), settings.evs.end(), 0.0);
  burst.reference =
      first_zero == settings.evs.end() ? 0 : static_cast<int>(first_zero - settings.evs.begin());
  const std::unique_ptr<Scene> scene = MakeScene(settings);
  if (const auto* photo = dynamic_cast<const PhotoScene*>(scene.get()); photo && !photo->Loaded())
    return burst;
  const std::vector<Shake> shakes = DrawShakes(settings, burst.reference);
  const size_t size = static_cast<size_t>(settings.width) * settings.height;
  // All frames exist before a thread starts, because growing the vector later would invalidate the
  // references the jobs hold.
  for (size_t i = 0; i < settings.evs.size(); ++i)
    burst.frames.push_back(
        {.ev = settings.evs[i],
         .shake = shakes[i],
         .raw = {settings.width, settings.height, std::vector<uint16_t>(size)},
         .clean = {settings.width, settings.height, std::vector<uint16_t>(size)}});

  const RowWriter writer(settings, *scene);
  // Rounded up: 3000 rows make 188 jobs, the last of 8 rows. Job 190 is then frame 1 from row 32.
  const int jobs_per_frame = (settings.height + kRowsPerJob - 1) / kRowsPerJob;
  const int jobs = jobs_per_frame * static_cast<int>(burst.frames.size());
  std::atomic<int> next{0};
  const auto work = [&] {
    for (int job = next++; job < jobs; job = next++) {
      const int index = job / jobs_per_frame;
      Frame& frame = burst.frames[index];
      const int y0 = (job % jobs_per_frame) * kRowsPerJob;
      for (int y = y0; y < std::min(y0 + kRowsPerJob, settings.height); ++y) {
        const size_t row = static_cast<size_t>(y) * settings.width;
        writer.Write(frame, index, y, &frame.clean.pixels[row], &frame.raw.pixels[row]);
      }
    }
  };
  const int threads = settings.threads > 0 ? settings.threads
                                           : static_cast<int>(std::thread::hardware_concurrency());
  std::vector<std::jthread> pool;
  // Starts at 1 because the calling thread works too; if the core count is unknown (0), it works
  // alone.
  for (int t = 1; t < std::max(threads, 1); ++t) pool.emplace_back(work);
  work();
  return burst;
}

ODL_RAWImage RawImageOf(Burst& burst, int frame) {
  const BurstSettings& settings = burst.settings;
  Frame& f = burst.frames[frame];
  ODL_RAWImage image{};
  image.data = f.raw.pixels.data();
  image.i32Width = settings.width;
  image.i32Height = settings.height;
  // In bytes, not samples: 8000 for a width of 4000.
  image.step = settings.width * static_cast<int32_t>(sizeof(uint16_t));
  image.depth = settings.depth;
  image.bayer = static_cast<int32_t>(settings.pattern);
  image.ev = static_cast<float>(f.ev);
  image.sensorGain = static_cast<float>(settings.gain);
  image.ispGain = 1.0f;
  image.totalGain = static_cast<float>(settings.gain);
  image.adrcGain = 1.0f;
  image.fWbGains[0] = image.fWbGains[1] = image.fWbGains[2] = 1.0f;
  image.ccm[0] = image.ccm[4] = image.ccm[8] = 1.0f;
  for (int32_t& black : image.lBlackLevel) black = settings.black_level;
  image.fd = -1;
  return image;
}

// The size comes from the plane and only the format from the burst, so a result may differ in size
// from the frames.
PixdOffscreen OffscreenOf(const Burst& burst, RawPlane& plane) {
  PixdOffscreen image{};
  image.u32PixelArrayFormat = *EncodeRawFormat(burst.settings.depth, burst.settings.pattern);
  image.i32Width = plane.width;
  image.i32Height = plane.height;
  image.ppu8Plane[0] = reinterpret_cast<uint8_t*>(plane.pixels.data());
  image.pi32Pitch[0] = plane.width * static_cast<int32_t>(sizeof(uint16_t));
  return image;
}

}  // namespace dl::test
