// The stand-in's conversions between a tile of channel-interleaved 16-bit samples on the scale
// 0 to 65535 and the network's float planes on the scale 0 to 1.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dl::devices {

inline constexpr float kTileScale = 65535.0f;

// planes[k * plane + p] = tile[p * channels + k] / 65535 for positions p0 .. p1 - 1.
void TileToPlanes(const uint16_t* tile, uint32_t channels, size_t plane, size_t p0, size_t p1,
                  float* planes);

// tile[p * channels + k] = planes[k * plane + p] held to [0, 1] (a NaN gives 0), times 65535,
// rounded half away from zero, for positions p0 .. p1 - 1.
void PlanesToTile(const float* planes, uint32_t channels, size_t plane, size_t p0, size_t p1,
                  uint16_t* tile);

}  // namespace dl::devices
