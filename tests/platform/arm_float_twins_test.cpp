// The twins of FRECPE, FRECPS and FMAX. On arm64 (natively or under qemu) every twin is compared
// with the instruction over a sweep of bit patterns; everywhere, with values worked out by hand
// from the architecture's definitions.
#include "platform/arm_float_twins.h"

#include <gtest/gtest.h>
#include <hwy/aligned_allocator.h>
#include <hwy/highway.h>

#include <bit>
#include <cstdint>
#include <vector>

namespace dl::platform {
namespace {

namespace hn = hwy::HWY_NAMESPACE;

uint32_t Bits(float value) { return std::bit_cast<uint32_t>(value); }
float Float(uint32_t bits) { return std::bit_cast<float>(bits); }

// Zeros, denormals at both ends, the smallest and largest normals, infinities, quiet and
// signalling NaNs of both signs and odd payloads, and ordinary values.
std::vector<uint32_t> SpecialPatterns() {
  std::vector<uint32_t> patterns;
  for (uint32_t magnitude :
       {0x00000000u, 0x00000001u, 0x0000FFFFu, 0x001FFFFFu, 0x00200000u, 0x00200001u, 0x003FFFFFu,
        0x00400000u, 0x007FFFFFu, 0x00800000u, 0x00800001u, 0x3F000000u, 0x3F7FFFFFu, 0x3F800000u,
        0x3F800001u, 0x40000000u, 0x40400000u, 0x7E7FFFFFu, 0x7E800000u, 0x7EFFFFFFu, 0x7F000000u,
        0x7F7FFFFFu, 0x7F800000u, 0x7F800001u, 0x7FBFFFFFu, 0x7FC00000u, 0x7FC12345u, 0x7FFFFFFFu})
    for (uint32_t sign : {0u, 0x80000000u}) patterns.push_back(sign | magnitude);
  return patterns;
}

// Every sign, exponent and top ten fraction bits, with low bits from a hash; then denormals.
std::vector<uint32_t> SweepPatterns() {
  std::vector<uint32_t> patterns = SpecialPatterns();
  for (uint32_t high = 0; high < (1u << 19); ++high)
    patterns.push_back(high << 13 | ((high * 2654435761u) >> 19));
  for (uint32_t denormal = 0; denormal < 0x800000u; denormal += 37) patterns.push_back(denormal);
  return patterns;
}

// Pairs of every two special patterns, then pseudo-random pairs whose exponents lie close enough
// together for the step to round, cancel and leave denormals.
std::vector<std::pair<uint32_t, uint32_t>> PairPatterns() {
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  const std::vector<uint32_t> special = SpecialPatterns();
  for (uint32_t a : special)
    for (uint32_t b : special) pairs.emplace_back(a, b);
  uint64_t state = 0x9E3779B97F4A7C15u;
  auto next = [&state] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return static_cast<uint32_t>(state >> 32);
  };
  for (int i = 0; i < 400000; ++i) {
    const uint32_t a = next();
    uint32_t b = next();
    if (i % 2 == 0) b = (b & 0x807FFFFFu) | ((254u - ((a >> 23) & 0xFF) + (b >> 29)) & 0xFF) << 23;
    pairs.emplace_back(a, b);
  }
  return pairs;
}

// Runs a vector twin over whole vectors of the inputs, full width unless another tag is given.
template <class Op, class D = hn::ScalableTag<float>>
std::vector<uint32_t> OnVectors(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b,
                                Op op, D d = D()) {
  const size_t lanes = hn::Lanes(d);
  auto in_a = hwy::AllocateAligned<float>(lanes), in_b = hwy::AllocateAligned<float>(lanes);
  auto out = hwy::AllocateAligned<float>(lanes);
  std::vector<uint32_t> result(a.size());
  for (size_t i = 0; i < a.size(); i += lanes) {
    for (size_t j = 0; j < lanes; ++j) {
      in_a[j] = Float(i + j < a.size() ? a[i + j] : 0);
      in_b[j] = Float(i + j < b.size() ? b[i + j] : 0);
    }
    hn::Store(op(d, hn::Load(d, in_a.get()), hn::Load(d, in_b.get())), d, out.get());
    for (size_t j = 0; j < lanes && i + j < a.size(); ++j) result[i + j] = Bits(out[j]);
  }
  return result;
}

struct Known {
  uint32_t a, b, expected;
};

// 1 and 2 estimate 511/512 and 511/1024; 3 estimates 341/1024; 2^126 and the largest float give
// denormals; below 2^-128 the estimate overflows.
constexpr Known kEstimates[] = {
    {0x3F800000, 0, 0x3F7F8000}, {0x40000000, 0, 0x3EFF8000}, {0x40400000, 0, 0x3EAA8000},
    {0xC0400000, 0, 0xBEAA8000}, {0x00000000, 0, 0x7F800000}, {0x80000000, 0, 0xFF800000},
    {0x7F800000, 0, 0x00000000}, {0xFF800000, 0, 0x80000000}, {0x7F800001, 0, 0x7FC00001},
    {0xFFC12345, 0, 0xFFC12345}, {0x00000001, 0, 0x7F800000}, {0x801FFFFF, 0, 0xFF800000},
    {0x00200000, 0, 0x7F7F8000}, {0x00400000, 0, 0x7EFF8000}, {0x7E800000, 0, 0x007FC000},
    {0x7F7FFFFF, 0, 0x00200000},
};

// 2 - a * b rounded once; infinity times zero gives 2; a NaN in a comes back negated.
constexpr Known kSteps[] = {
    {0x3F800000, 0x3F7F8000, 0x3F804000}, {0x40000000, 0x3F000000, 0x3F800000},
    {0x3F800000, 0x40000000, 0x00000000}, {0xBF800000, 0xC0000000, 0x00000000},
    {0x7F800000, 0x00000000, 0x40000000}, {0x00000000, 0xFF800000, 0x40000000},
    {0x80000000, 0x7F800000, 0x40000000}, {0x7F800000, 0x3F800000, 0xFF800000},
    {0x7F800000, 0xBF800000, 0x7F800000}, {0x3F800000, 0x7F800000, 0xFF800000},
    {0x7FC00000, 0x3F800000, 0xFFC00000}, {0x3F800000, 0x7FC00000, 0x7FC00000},
    {0x7F800001, 0x7FC00002, 0xFFC00001}, {0x7FC00002, 0x7F800001, 0x7FC00001},
    {0x7F7FFFFF, 0x7F7FFFFF, 0xFF800000}, {0x00000001, 0x3F800000, 0x40000000},
};

// NaNs propagate, the first signalling one first; +0 is above -0.
constexpr Known kMaxima[] = {
    {0x3F800000, 0x40000000, 0x40000000}, {0xBF800000, 0xC0000000, 0xBF800000},
    {0x00000000, 0x80000000, 0x00000000}, {0x80000000, 0x00000000, 0x00000000},
    {0x80000000, 0x80000000, 0x80000000}, {0x7FC00000, 0x3F800000, 0x7FC00000},
    {0x3F800000, 0xFFC00001, 0xFFC00001}, {0x7FC00002, 0x7F800001, 0x7FC00001},
    {0x7F800001, 0x3F800000, 0x7FC00001}, {0x7F800000, 0x7FC00003, 0x7FC00003},
    {0xFF800000, 0x3F800000, 0x3F800000}, {0x00000001, 0x00000000, 0x00000001},
};

template <class Scalar, class Vector>
void ExpectKnown(const Known* cases, size_t count, Scalar scalar, Vector vector) {
  std::vector<uint32_t> a, b;
  for (size_t i = 0; i < count; ++i) a.push_back(cases[i].a), b.push_back(cases[i].b);
  // Full width, and the four and two lanes that grouped results use (the 64-bit forms on arm64).
  const std::vector<uint32_t> vectors[] = {OnVectors(a, b, vector),
                                           OnVectors(a, b, vector, hn::FixedTag<float, 4>()),
                                           OnVectors(a, b, vector, hn::FixedTag<float, 2>())};
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(Bits(scalar(Float(a[i]), Float(b[i]))), cases[i].expected)
        << std::hex << a[i] << " " << b[i];
    for (const std::vector<uint32_t>& results : vectors)
      EXPECT_EQ(results[i], cases[i].expected) << std::hex << a[i] << " " << b[i];
  }
}

TEST(ArmFloatTwins, GiveTheValuesOfTheDefinitions) {
  ExpectKnown(
      kEstimates, std::size(kEstimates), [](float a, float) { return ArmRecipEstimate(a); },
      [](auto d, auto a, auto) { return ArmRecipEstimate(d, a); });
  ExpectKnown(
      kSteps, std::size(kSteps), [](float a, float b) { return ArmRecipStep(a, b); },
      [](auto d, auto a, auto b) { return ArmRecipStep(d, a, b); });
  ExpectKnown(
      kMaxima, std::size(kMaxima), [](float a, float b) { return ArmMax(a, b); },
      [](auto d, auto a, auto b) { return ArmMax(d, a, b); });
}

// One Newton-Raphson step from the estimate: 1 - 2^-18 for 1, half that for 2.
TEST(ArmFloatTwins, RefinedReciprocal) {
  for (float d : {1.0f, 2.0f}) {
    const float e = ArmRecipEstimate(d);
    EXPECT_EQ(e * ArmRecipStep(d, e), (1.0f - 0x1p-18f) / d) << d;
  }
}

// The software vector forms against the scalar twins, so that both stay one definition on every
// target (on arm64 the vector twins are the instructions, tested below).
TEST(ArmFloatTwins, SoftwareVectorsFollowTheScalarTwins) {
  const std::vector<uint32_t> patterns = SweepPatterns();
  const std::vector<uint32_t> estimates = OnVectors(
      patterns, patterns, [](auto d, auto a, auto) { return SoftwareRecipEstimate(d, a); });
  for (size_t i = 0; i < patterns.size(); ++i)
    ASSERT_EQ(estimates[i], Bits(ArmRecipEstimate(Float(patterns[i])))) << std::hex << patterns[i];
  std::vector<uint32_t> a, b;
  for (auto [x, y] : PairPatterns()) a.push_back(x), b.push_back(y);
  const std::vector<uint32_t> steps =
      OnVectors(a, b, [](auto d, auto x, auto y) { return SoftwareRecipStep(d, x, y); });
  const std::vector<uint32_t> maxima =
      OnVectors(a, b, [](auto d, auto x, auto y) { return SoftwareMax(d, x, y); });
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(steps[i], Bits(ArmRecipStep(Float(a[i]), Float(b[i]))))
        << std::hex << a[i] << " " << b[i];
    ASSERT_EQ(maxima[i], Bits(ArmMax(Float(a[i]), Float(b[i])))) << std::hex << a[i] << " " << b[i];
  }
}

#if HWY_ARCH_ARM_A64
uint32_t Lane0(float32x4_t v) { return Bits(vgetq_lane_f32(v, 0)); }

TEST(ArmFloatTwins, EqualTheInstructions) {
  for (uint32_t x : SweepPatterns())
    ASSERT_EQ(Bits(ArmRecipEstimate(Float(x))), Lane0(vrecpeq_f32(vdupq_n_f32(Float(x)))))
        << std::hex << x;
  for (auto [x, y] : PairPatterns()) {
    const float32x4_t a = vdupq_n_f32(Float(x)), b = vdupq_n_f32(Float(y));
    ASSERT_EQ(Bits(ArmRecipStep(Float(x), Float(y))), Lane0(vrecpsq_f32(a, b)))
        << std::hex << x << " " << y;
    ASSERT_EQ(Bits(ArmMax(Float(x), Float(y))), Lane0(vmaxq_f32(a, b)))
        << std::hex << x << " " << y;
  }
}
#endif

}  // namespace
}  // namespace dl::platform
