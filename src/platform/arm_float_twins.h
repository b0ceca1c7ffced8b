// Exact twins of three Armv8 Advanced SIMD float instructions whose results some operators
// follow value by value: FRECPE (reciprocal estimate), FRECPS (reciprocal step, 2 - a * b in one
// rounding) and FMAX (maximum that propagates NaN). Highway's Max and ApproximateReciprocal differ
// from them on x86, and its Max is FMAXNM on arm64, so code that must agree across both uses these.
//
// Each twin exists for one float and, as a Highway operation, for a vector. On arm64 the vector
// twins are the instructions themselves; elsewhere they are the software forms below, which
// follow the architecture's pseudocode with the Linux and Android FPCR (round to nearest, no
// flush to zero, NaNs propagated rather than replaced by the default NaN).
#pragma once

#include <hwy/highway.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#if HWY_ARCH_ARM_A64
#include <arm_neon.h>
#endif

namespace dl::platform {

namespace arm_float {

inline constexpr uint32_t kSign = 0x80000000u;
inline constexpr uint32_t kTopFraction = 0x00400000u;
inline constexpr uint32_t kQuiet = kTopFraction;  // marks a quiet NaN
inline constexpr uint32_t kInfinity = 0x7F800000u;
inline constexpr uint32_t kFraction = 0x007FFFFFu;
// Below 2^-128 an estimate would overflow: round to nearest makes it an infinity.
inline constexpr uint32_t kTooSmall = 0x00200000u;

// The estimate of 1 / x for x = a / 512, a in 256 .. 511, as b / 256 with b in 256 .. 511: the
// reciprocal of the interval's midpoint, (2a + 1) / 1024, rounded to nearest.
constexpr int32_t RecipEstimateOfIndex(int32_t a) {
  const int32_t midpoint = 2 * a + 1;
  return ((1 << 19) / midpoint + 1) / 2;
}

// Indexed by the top eight fraction bits of the normalised operand.
inline constexpr std::array<int32_t, 256> kRecipEstimates = [] {
  std::array<int32_t, 256> table{};
  for (int32_t i = 0; i < 256; ++i) table[i] = RecipEstimateOfIndex(256 + i);
  return table;
}();

constexpr bool IsNaNBits(uint32_t bits) { return (bits & ~kSign) > kInfinity; }
constexpr bool IsSignallingBits(uint32_t bits) { return IsNaNBits(bits) && (bits & kQuiet) == 0; }

// The NaN that a two-operand instruction returns: the first signalling NaN, else the first quiet
// one, made quiet. At least one operand is a NaN.
constexpr uint32_t PropagateNaN(uint32_t a, uint32_t b) {
  if (IsSignallingBits(a)) return a | kQuiet;
  if (IsSignallingBits(b)) return b | kQuiet;
  return (IsNaNBits(a) ? a : b) | kQuiet;
}

}  // namespace arm_float

// FRECPE of one float.
constexpr float ArmRecipEstimate(float x) {
  using namespace arm_float;
  const uint32_t bits = std::bit_cast<uint32_t>(x);
  const uint32_t sign = bits & kSign;
  const uint32_t magnitude = bits & ~kSign;
  if (magnitude > kInfinity) return std::bit_cast<float>(bits | kQuiet);
  if (magnitude == kInfinity) return std::bit_cast<float>(sign);
  if (magnitude < kTooSmall) return std::bit_cast<float>(sign | kInfinity);  // zero included
  // Normalise the operand to [0.5, 1) times a power of two; denormals gain one or two bits.
  int32_t exponent = static_cast<int32_t>(magnitude >> 23);
  uint32_t fraction = magnitude & kFraction;
  if (exponent == 0) {
    const bool below_half = (fraction & kTopFraction) == 0;
    fraction = (fraction << (below_half ? 2 : 1)) & kFraction;
    exponent = below_half ? -1 : 0;
  }
  const int32_t estimate = kRecipEstimates[fraction >> 15];
  int32_t result_exponent = 253 - exponent;
  uint32_t result_fraction = static_cast<uint32_t>(estimate & 0xFF) << 15;
  // Results below 2^-126 are denormal: the implicit one moves into the fraction.
  if (result_exponent == 0) result_fraction = (1u << 22) | (result_fraction >> 1);
  if (result_exponent == -1) {
    result_fraction = (1u << 21) | (result_fraction >> 2);
    result_exponent = 0;
  }
  return std::bit_cast<float>(sign | static_cast<uint32_t>(result_exponent) << 23 |
                              result_fraction);
}

// FRECPS of one pair: 2 - a * b, rounded once.
inline float ArmRecipStep(float a, float b) {
  using namespace arm_float;
  // The instruction negates a first, NaN included.
  const float minus_a = std::bit_cast<float>(std::bit_cast<uint32_t>(a) ^ kSign);
  if (std::isnan(minus_a) || std::isnan(b))
    return std::bit_cast<float>(
        PropagateNaN(std::bit_cast<uint32_t>(minus_a), std::bit_cast<uint32_t>(b)));
  if ((std::isinf(a) && b == 0.0f) || (a == 0.0f && std::isinf(b))) return 2.0f;
  return std::fma(minus_a, b, 2.0f);
}

// FMAX of one pair: a NaN operand makes the result a NaN; the maximum of +0 and -0 is +0.
constexpr float ArmMax(float a, float b) {
  using namespace arm_float;
  const uint32_t a_bits = std::bit_cast<uint32_t>(a);
  const uint32_t b_bits = std::bit_cast<uint32_t>(b);
  if (IsNaNBits(a_bits) || IsNaNBits(b_bits))
    return std::bit_cast<float>(PropagateNaN(a_bits, b_bits));
  if (a == 0.0f && b == 0.0f) return std::bit_cast<float>(a_bits & b_bits);
  return a > b ? a : b;
}

namespace arm_float {
namespace hn = hwy::HWY_NAMESPACE;

template <class DI, class VI = hn::VFromD<DI>>
HWY_INLINE VI QuietBits(DI di, VI bits) {
  return hn::Or(bits, hn::Set(di, static_cast<int32_t>(kQuiet)));
}

template <class DI, class VI = hn::VFromD<DI>>
HWY_INLINE auto IsSignalling(DI di, VI bits) {
  const VI magnitude = hn::And(bits, hn::Set(di, static_cast<int32_t>(~kSign)));
  return hn::And(hn::Gt(magnitude, hn::Set(di, static_cast<int32_t>(kInfinity))),
                 hn::Eq(hn::And(bits, hn::Set(di, static_cast<int32_t>(kQuiet))), hn::Zero(di)));
}

// PropagateNaN lane by lane; lanes where neither operand is a NaN keep `otherwise`.
template <class D, class V = hn::VFromD<D>>
HWY_INLINE V PropagateNaN(D d, V a, V b, V otherwise) {
  const hn::RebindToSigned<D> di;
  const auto a_bits = hn::BitCast(di, a), b_bits = hn::BitCast(di, b);
  auto result = hn::BitCast(di, otherwise);
  result = hn::IfThenElse(hn::RebindMask(di, hn::IsNaN(b)), QuietBits(di, b_bits), result);
  result = hn::IfThenElse(hn::RebindMask(di, hn::IsNaN(a)), QuietBits(di, a_bits), result);
  result = hn::IfThenElse(IsSignalling(di, b_bits), QuietBits(di, b_bits), result);
  result = hn::IfThenElse(IsSignalling(di, a_bits), QuietBits(di, a_bits), result);
  return hn::BitCast(d, result);
}

}  // namespace arm_float

// The software forms of the vector twins, for any Highway target whose MulAdd is fused.
#if HWY_TARGET == HWY_SSSE3 || HWY_TARGET == HWY_SSE4 || HWY_TARGET == HWY_EMU128 || \
    HWY_TARGET == HWY_SCALAR
#error "the reciprocal step twin needs a fused multiply-add"
#endif
template <class D, class V = hwy::HWY_NAMESPACE::VFromD<D>>
HWY_INLINE V SoftwareRecipEstimate(D d, V x) {
  namespace hn = hwy::HWY_NAMESPACE;
  using namespace arm_float;
  const hn::RebindToSigned<D> di;
  auto k = [di](uint32_t value) { return hn::Set(di, static_cast<int32_t>(value)); };
  const auto bits = hn::BitCast(di, x);
  const auto sign = hn::And(bits, k(kSign));
  const auto magnitude = hn::AndNot(k(kSign), bits);
  auto exponent = hn::ShiftRight<23>(magnitude);
  auto fraction = hn::And(magnitude, k(kFraction));

  const auto denormal = hn::Eq(exponent, hn::Zero(di));
  const auto below_half =
      hn::And(denormal, hn::Eq(hn::And(fraction, k(kTopFraction)), hn::Zero(di)));
  const auto shifted =
      hn::IfThenElse(below_half, hn::ShiftLeft<2>(fraction), hn::ShiftLeft<1>(fraction));
  fraction = hn::IfThenElse(denormal, hn::And(shifted, k(kFraction)), fraction);
  exponent = hn::IfThenElse(below_half, hn::Set(di, -1), exponent);

  const auto estimate = hn::GatherIndex(di, kRecipEstimates.data(), hn::ShiftRight<15>(fraction));
  auto result_exponent = hn::Sub(hn::Set(di, 253), exponent);
  auto result_fraction = hn::ShiftLeft<15>(hn::And(estimate, hn::Set(di, 0xFF)));
  result_fraction =
      hn::IfThenElse(hn::Eq(result_exponent, hn::Zero(di)),
                     hn::Or(k(1u << 22), hn::ShiftRight<1>(result_fraction)), result_fraction);
  const auto to_denormal_by_two = hn::Eq(result_exponent, hn::Set(di, -1));
  result_fraction = hn::IfThenElse(
      to_denormal_by_two, hn::Or(k(1u << 21), hn::ShiftRight<2>(result_fraction)), result_fraction);
  result_exponent = hn::IfThenZeroElse(to_denormal_by_two, result_exponent);
  auto result = hn::Or(sign, hn::Or(hn::ShiftLeft<23>(result_exponent), result_fraction));

  result = hn::IfThenElse(hn::Lt(magnitude, k(kTooSmall)), hn::Or(sign, k(kInfinity)), result);
  result = hn::IfThenElse(hn::Eq(magnitude, k(kInfinity)), sign, result);
  result = hn::IfThenElse(hn::Gt(magnitude, k(kInfinity)), QuietBits(di, bits), result);
  return hn::BitCast(d, result);
}

template <class D, class V = hwy::HWY_NAMESPACE::VFromD<D>>
HWY_INLINE V SoftwareRecipStep(D d, V a, V b) {
  namespace hn = hwy::HWY_NAMESPACE;
  const V minus_a = hn::Neg(a);
  const V zero = hn::Zero(d);
  const auto infinity_times_zero =
      hn::Or(hn::And(hn::IsInf(a), hn::Eq(b, zero)), hn::And(hn::Eq(a, zero), hn::IsInf(b)));
  const V two = hn::Set(d, 2.0f);
  const V step = hn::IfThenElse(infinity_times_zero, two, hn::MulAdd(minus_a, b, two));
  return arm_float::PropagateNaN(d, minus_a, b, step);
}

template <class D, class V = hwy::HWY_NAMESPACE::VFromD<D>>
HWY_INLINE V SoftwareMax(D d, V a, V b) {
  namespace hn = hwy::HWY_NAMESPACE;
  const V zero = hn::Zero(d);
  V larger = hn::IfThenElse(hn::Gt(a, b), a, b);
  larger = hn::IfThenElse(hn::And(hn::Eq(a, zero), hn::Eq(b, zero)), hn::And(a, b), larger);
  return arm_float::PropagateNaN(d, a, b, larger);
}

// The vector twins.
template <class D, class V = hwy::HWY_NAMESPACE::VFromD<D>>
HWY_INLINE V ArmRecipEstimate(D d, V x) {
#if HWY_ARCH_ARM_A64
  if constexpr (sizeof(x.raw) == 16)
    return V(vrecpeq_f32(x.raw));
  else
    return V(vrecpe_f32(x.raw));
#else
  return SoftwareRecipEstimate(d, x);
#endif
}

template <class D, class V = hwy::HWY_NAMESPACE::VFromD<D>>
HWY_INLINE V ArmRecipStep(D d, V a, V b) {
#if HWY_ARCH_ARM_A64
  if constexpr (sizeof(a.raw) == 16)
    return V(vrecpsq_f32(a.raw, b.raw));
  else
    return V(vrecps_f32(a.raw, b.raw));
#else
  return SoftwareRecipStep(d, a, b);
#endif
}

template <class D, class V = hwy::HWY_NAMESPACE::VFromD<D>>
HWY_INLINE V ArmMax(D d, V a, V b) {
#if HWY_ARCH_ARM_A64
  if constexpr (sizeof(a.raw) == 16)
    return V(vmaxq_f32(a.raw, b.raw));
  else
    return V(vmax_f32(a.raw, b.raw));
#else
  return SoftwareMax(d, a, b);
#endif
}

}  // namespace dl::platform
