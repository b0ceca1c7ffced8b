// The orders in which the float kernels add up one output. Every float output starts at its
// bias and adds one fused multiply-add per input channel and tap; the order of the taps within
// an input channel is a row of this table, chosen per output by the kernel that computes it.
#pragma once

#include <array>
#include <cstdint>

namespace orvnn {

struct TapOrder {
  std::array<uint8_t, 9> taps;  // tap 3 * ky + kx
};

enum class TapOrderId : uint8_t {
  kRowMajor,          // ky, then kx
  kRightBeforeCentre  // within each kernel row: kx 0, 2, 1 (the last two pixels of a row
                      // tile's single-channel pass in the stride-1 3x3 kernel)
};

inline constexpr TapOrder kTapOrders[] = {
    {{0, 1, 2, 3, 4, 5, 6, 7, 8}},
    {{0, 2, 1, 3, 5, 4, 6, 8, 7}},
};

constexpr const TapOrder& OrderOf(TapOrderId id) { return kTapOrders[static_cast<int>(id)]; }

}  // namespace orvnn

namespace orvnn {

// How the depthwise kernels add the nine products of one output (w: taps, t/m/b: the input
// values of the top, middle and bottom kernel row at kx = 0, 1, 2).
enum class DepthwiseSum : uint8_t {
  kChain,           // bias, then one fused multiply-add per tap, row-major
  kColumnPartials,  // per kx: t * w plain, then m and b fused; (p0 + p1) + (p2 + bias)
  kEvenOdd,         // a: bias + kx = 0 taps fused; b: kx = 1, 2 taps, the first plain; a + b
  kRowPartials,     // per kx: (t * w + m * w) + b * w, all plain; bias + ((p0 + p1) + p2)
};

// A depthwise kernel's sums: one form for the columns its vectors cover (the first
// 4 * floor(width / 4)), one for the columns after them.
struct DepthwiseOrder {
  DepthwiseSum vector_columns, last_columns;
};

inline constexpr DepthwiseOrder kDepthwiseStride1Order = {DepthwiseSum::kChain,
                                                          DepthwiseSum::kColumnPartials};
inline constexpr DepthwiseOrder kDepthwiseStride2Order = {DepthwiseSum::kEvenOdd,
                                                          DepthwiseSum::kRowPartials};

}  // namespace orvnn
