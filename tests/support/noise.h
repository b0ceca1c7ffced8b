// The sensor's noise: its variance at a given signal and gain, and the random numbers that
// draw it. Streams are seeded per row, so a burst is the same whatever the number of threads.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>

namespace dl::test {

// Variance in squared 10-bit codes at `signal` 10-bit codes above black; ISO is 100 x gain.
constexpr double NoiseVariance10(double signal, double gain) {
  const double iso = 100.0 * gain;
  return (0.0005 * iso + 0.005) * signal + 0.000394 * iso + 7.06e-7 * iso * iso + 0.225;
}

// The same in codes of a `depth`-bit frame, whose codes are 2^(depth - 10) 10-bit codes.
inline double NoiseVariance(double signal, double gain, int depth) {
  const double scale = std::ldexp(1.0, depth - 10);
  return scale * scale * NoiseVariance10(signal / scale, gain);
}

constexpr uint64_t MixBits(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Split-mix generator with standard normal draws by the Box-Muller transform.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(MixBits(seed)) {}

  uint64_t Next() { return MixBits(state_ += 0x9e3779b97f4a7c15ull); }

  // Uniform in (0, 1].
  double Uniform() { return static_cast<double>((Next() >> 11) + 1) * 0x1.0p-53; }

  double Normal() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    const double r = std::sqrt(-2.0 * std::log(Uniform()));
    const double angle = 2.0 * std::numbers::pi * Uniform();
    spare_ = r * std::sin(angle);
    has_spare_ = true;
    return r * std::cos(angle);
  }

 private:
  uint64_t state_;
  double spare_ = 0;
  bool has_spare_ = false;
};

}  // namespace dl::test
