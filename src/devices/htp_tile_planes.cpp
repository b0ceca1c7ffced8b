#include "devices/htp_tile_planes.h"

#include <hwy/highway.h>

namespace dl::devices {
namespace {

namespace hn = hwy::HWY_NAMESPACE;

const hn::ScalableTag<float> kF;
const hn::Rebind<int32_t, decltype(kF)> kI;
const hn::Rebind<uint16_t, decltype(kF)> kU;

float ToPlane(uint16_t v) { return v / kTileScale; }

// In double precision the sum is exact, so the truncation rounds half away from zero.
uint16_t ToTile(float x) {
  const float v = (x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f) * kTileScale;
  return static_cast<uint16_t>(static_cast<double>(v) + 0.5);
}

// The vector twin of ToTile: v is in [0, 65535], so v - floor(v) is exact and the rounding is
// the scalar one's.
hn::Vec<decltype(kU)> ToTile(hn::Vec<decltype(kF)> x) {
  const auto zero = hn::Zero(kF), one = hn::Set(kF, 1.0f);
  const auto v =
      hn::Mul(hn::IfThenElseZero(hn::Gt(x, zero), hn::Min(x, one)), hn::Set(kF, kTileScale));
  const auto down = hn::Floor(v);
  const auto up = hn::IfThenElseZero(hn::Ge(hn::Sub(v, down), hn::Set(kF, 0.5f)), one);
  return hn::DemoteTo(kU, hn::ConvertTo(kI, hn::Add(down, up)));
}

hn::Vec<decltype(kF)> ToPlane(hn::Vec<decltype(kU)> v) {
  return hn::Div(hn::ConvertTo(kF, hn::PromoteTo(kI, v)), hn::Set(kF, kTileScale));
}

// vector(p) for the vectors of four interleaved channels that fit in p0 .. p1 - 1, then
// scalar(p, k) for every channel of the positions left (all of them for other channel counts).
template <class Vector, class Scalar>
void OverPositions(uint32_t channels, size_t p0, size_t p1, const Vector& vector,
                   const Scalar& scalar) {
  size_t p = p0;
  if (channels == 4) {
    for (const size_t n = hn::Lanes(kF); p + n <= p1; p += n) vector(p);
  }
  for (; p < p1; ++p) {
    for (uint32_t k = 0; k < channels; ++k) scalar(p, k);
  }
}

}  // namespace

void TileToPlanes(const uint16_t* tile, uint32_t channels, size_t plane, size_t p0, size_t p1,
                  float* planes) {
  OverPositions(
      channels, p0, p1,
      [&](size_t p) {
        hn::Vec<decltype(kU)> v0, v1, v2, v3;
        hn::LoadInterleaved4(kU, tile + p * 4, v0, v1, v2, v3);
        hn::StoreU(ToPlane(v0), kF, planes + p);
        hn::StoreU(ToPlane(v1), kF, planes + plane + p);
        hn::StoreU(ToPlane(v2), kF, planes + 2 * plane + p);
        hn::StoreU(ToPlane(v3), kF, planes + 3 * plane + p);
      },
      [&](size_t p, uint32_t k) { planes[k * plane + p] = ToPlane(tile[p * channels + k]); });
}

void PlanesToTile(const float* planes, uint32_t channels, size_t plane, size_t p0, size_t p1,
                  uint16_t* tile) {
  OverPositions(
      channels, p0, p1,
      [&](size_t p) {
        hn::StoreInterleaved4(ToTile(hn::LoadU(kF, planes + p)),
                              ToTile(hn::LoadU(kF, planes + plane + p)),
                              ToTile(hn::LoadU(kF, planes + 2 * plane + p)),
                              ToTile(hn::LoadU(kF, planes + 3 * plane + p)), kU, tile + p * 4);
      },
      [&](size_t p, uint32_t k) { tile[p * channels + k] = ToTile(planes[k * plane + p]); });
}

}  // namespace dl::devices
