// The tensor processor's fast 3x3 float convolutions, as Winograd tiles of 4 x 4 outputs with
// the bias and the activation applied as the tiles are written:
// - stride 1: F(4x4, 3x3) from 6 x 6 input windows, 36 products an input and output channel
//   where the direct sum takes 144;
// - stride 2: each input channel split into its four phases (even and odd rows and columns),
//   every phase a 2x2 stride-1 convolution of its half of the taps (2x2, 2x1, 1x2 or 1x1, the
//   rest zero), run as F(4x4, 2x2) from 5 x 5 windows, each window position taking only the
//   phases that reach it: 81 products an input and output channel where the direct sum takes
//   144.
// The results differ from the direct kernel's only by rounding; every output is computed the
// same way wherever the rows are cut, so a tile's result does not depend on how many lanes it
// ran on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "orvnn/cpu/conv/cached_conv.h"

namespace dl::devices {

// Output rows and columns of a tile.
inline constexpr int32_t kWinogradTile = 4;
// Output channels whose sums are taken together, one broadcast weight each.
inline constexpr int32_t kWinogradGroup = 4;

// The transformed taps of one layer: position p, group of output channels, summed channel (an
// input channel, or one phase of one), then the channels of the group (filler channels 0).
struct WinogradWeights {
  int32_t stride = 1;  // of the layer: 1 or 2
  int32_t sums = 0;    // channels the products run over: input channels times stride squared
  int32_t cout = 0, groups = 0;
  std::vector<float> u;
  const float* At(int32_t p, int32_t group) const {
    return u.data() + (static_cast<ptrdiff_t>(p) * groups + group) * sums * kWinogradGroup;
  }
};

// Whether a planned layer takes the Winograd path: a 3x3 layer of stride 1 or 2 of the direct
// kernels with enough input and output channels that the transforms cost less than they save.
bool TakesWinograd(const orvnn::CachedFloatCall& c);
// (G g G^T) of every output and summed channel, computed in double and rounded once.
WinogradWeights TransformWeights(const orvnn::CachedFloatCall& c);

// The transformed weights of a network's Winograd layers, made at the first forward that meets
// each layer; shared by the copies of one network (the same structure and weights), which
// may ask at once.
class WinogradLayers {
 public:
  // Null where the layer takes the direct path.
  const WinogradWeights* For(uint32_t layer, const orvnn::CachedFloatCall& c);

 private:
  std::mutex mutex_;
  std::map<uint32_t, std::unique_ptr<const WinogradWeights>> layers_;  // null: direct
};

// Bytes of the padded input copy and of the work block that a slice of `rows` output rows of a
// layer that TakesWinograd takes.
size_t WinogradInputBytes(const orvnn::CachedFloatCall& c, int32_t rows);
size_t WinogradWorkBytes(const orvnn::CachedFloatCall& c);

// Output rows y0 .. y0 + rows - 1 (y0 a multiple of the tile) of the planned layer, through
// `input` and `work` of the sizes above, 64-byte aligned.
void RunWinogradRows(const orvnn::CachedFloatCall& c, const WinogradWeights& w, int32_t y0,
                     int32_t rows, float* input, float* work);

}  // namespace dl::devices
