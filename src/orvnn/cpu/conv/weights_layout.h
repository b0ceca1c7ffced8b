// Where the cached-convolution kernels find each weight. The model writer packs weights with
// these positions and the kernels read them in place.
//
// Layout 35 (1x1): quads of output channels, each with four values per input channel over an
// even number of input channels (the odd one out meets a zero channel); up to three channels
// left over follow one after another with Cin values each.
// Layouts 36 and 37 (3x3, same order; the kind tells stride 1 from stride 2): groups of four
// output channels, 36 values per input channel (taps row-major, four channels innermost); three
// channels left over form one more group whose fourth lane is padding, one or two left over
// follow as plain runs of nine taps per input channel.
#pragma once

#include <cstdint>

namespace orvnn {

namespace weights_layout {
inline constexpr uint32_t kPointwise = 35;
inline constexpr uint32_t kDirect3x3 = 36;
inline constexpr uint32_t kDirect3x3Stride2 = 37;
inline constexpr uint32_t kWinograd = 38;
}  // namespace weights_layout

// The grouping of a layout: `groups` four-lane groups, then `singles` one-channel runs.
struct GroupedWeights {
  int32_t taps;       // 1 or 9
  int32_t group_cin;  // input channels of a group (even for layout 35)
  int32_t groups;     // four-lane groups, the padded one included
  int32_t singles;    // channels stored alone after the groups
  int64_t GroupStart(int32_t g) const { return int64_t{4} * taps * group_cin * g; }
  int64_t SingleStart(int32_t k, int32_t cin) const {
    return GroupStart(groups) + int64_t{taps} * cin * k;
  }
  int64_t Elements(int32_t cin) const { return SingleStart(singles, cin); }
};

inline GroupedWeights PointwiseWeights(int32_t cin, int32_t cout) {
  return {1, (cin + 1) & ~1, cout / 4, cout % 4};
}

inline GroupedWeights Direct3x3Weights(int32_t cin, int32_t cout) {
  const bool padded = cout % 4 == 3;
  return {9, cin, cout / 4 + (padded ? 1 : 0), padded ? 0 : cout % 4};
}

// Element of weight (oc, ic, tap) in a grouped layout.
inline int64_t GroupedIndex(const GroupedWeights& w, int32_t cin, int32_t oc, int32_t ic,
                            int32_t tap) {
  if (oc < w.groups * 4) return w.GroupStart(oc / 4) + int64_t{4} * (w.taps * ic + tap) + oc % 4;
  return w.SingleStart(oc - w.groups * 4, cin) + int64_t{w.taps} * ic + tap;
}

}  // namespace orvnn
