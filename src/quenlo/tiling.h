// Tile layouts, blending ramps, the noise pattern and the aligned copy of a frame.
#pragma once

#include <cstdint>
#include <optional>

#include "quenlo/quenlo_handle.h"

namespace dl::quenlo {

// The fixed layout of the tensor processor: 512-quad tiles stepping by 494 rows and 496
// columns. Always at least one tile per dimension.
TileLayout HtpLayout(int32_t height, int32_t width);

// The engine's tile side for a dimension of `samples` whose standard size is `standard`:
// a multiple of 32 such that whole tiles with an even overlap of 20 to 96 cover it exactly.
std::optional<int32_t> EngineTileSize(int32_t samples, int32_t standard);
// The engine's layout; falls back to the fixed one over a padded work frame.
TileLayout EngineLayout(int32_t height, int32_t width);

// ramp[i] falls from 1 to 0 across an overlap of n quads (0.5 for n = 1).
void FillRamp(float* ramp, int32_t n);

// The stored noise pattern: `count` values, uniform over +-kNoiseAmplitude, from a fixed seed.
inline constexpr float kNoiseAmplitude = 0.001961f;
void FillNoise(float* noise, int32_t count);

// (xo, yo): the shift that makes the work frame start on a quad's red-gain sample.
struct Shift {
  int32_t x, y;
};
Shift AlignmentShift(uint32_t pattern_code);

// Copies the frame shifted by the pattern's alignment into a work frame of dw x dh samples and
// fills its extra right columns and bottom rows with colour-preserving mirrors.
void Quenlo_PackInput(const uint16_t* frame, uint16_t* dst, uint32_t pattern_code, int32_t w,
                      int32_t h, int32_t pitch, int32_t dw, int32_t dh);
// Its two steps, so that several threads can share the first: the work frame's rows first ..
// end - 1 of those the shifted frame covers, then the mirrored rows below them.
void PackInputRows(const uint16_t* frame, uint16_t* dst, uint32_t pattern_code, int32_t w,
                   int32_t h, int32_t pitch, int32_t dw, int32_t first, int32_t end);
void PackInputTail(uint16_t* dst, uint32_t pattern_code, int32_t h, int32_t dw, int32_t dh);

}  // namespace dl::quenlo
