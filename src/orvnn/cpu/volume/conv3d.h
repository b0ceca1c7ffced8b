// What the 3-D convolution's schemes share: the layer's geometry, a box of input values as a
// scheme reads it, and the arithmetic of the two data types. Each scheme is one template over
// the arithmetic, instantiated for float (products rounded one by one and added in the stated
// order, then the fused activation) and for 8-bit data (exact 32-bit sums of (w - zw) x,
// then the requantisation); the Winograd scheme adds its own transform arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace orvnn::volume {

// The weights' arrangement (layout kind of the weight tensor) names the scheme.
namespace conv3d_layout {
inline constexpr uint32_t kDirect = 20;
inline constexpr uint32_t kSlide = 32;
inline constexpr uint32_t kWinograd = 44;
inline constexpr uint32_t kColumns = 45;
}  // namespace conv3d_layout

inline int64_t Align4(int64_t v) { return (v + 3) & ~int64_t{3}; }
inline int64_t Align8(int64_t v) { return (v + 7) & ~int64_t{7}; }

// Sizes formed from a model's extents saturate here rather than overflow; 0 for a factor
// below 1.
inline constexpr int64_t kSizeCeiling = int64_t{1} << 62;
inline int64_t SizeProduct(std::initializer_list<int64_t> factors) {
  int64_t p = 1;
  for (int64_t f : factors) {
    if (f < 1) return 0;
    p = p > kSizeCeiling / f ? kSizeCeiling : p * f;
  }
  return p;
}

// Axes in the order D, H, W.
struct Conv3DGeometry {
  int64_t cin, cout, groups;
  int64_t kernel[3], stride[3], dilation[3];
  int64_t pad_begin[3], pad_end[3];
  int64_t in[3], out[3];
  int64_t out_pitch;
  uint32_t pad_type;  // 0 constant, 1 replicate, 2 reflect, 3 symmetric

  int64_t KernelVolume() const { return SizeProduct({kernel[0], kernel[1], kernel[2]}); }
  bool Padded() const {
    return (pad_begin[0] | pad_begin[1] | pad_begin[2] | pad_end[0] | pad_end[1] | pad_end[2]) != 0;
  }
  int64_t PaddedExtent(int a) const { return in[a] + pad_begin[a] + pad_end[a]; }
  bool Depthwise() const { return cin == cout && cin == groups; }
  bool Unit3x3x3() const {
    bool unit = true;
    for (int a = 0; a < 3; ++a) unit = unit && kernel[a] == 3 && stride[a] == 1 && dilation[a] == 1;
    return unit;
  }
};

// A record of a scheme's kernel table: the ten keys a layer must match, and its kernel. The
// tables are constant, searched from the first record, and end at a record whose kernel D is 0.
template <class Kernel>
struct Conv3DKernelEntry {
  uint32_t kernel[3], stride[3], dilation[3];  // D, H, W
  uint32_t depthwise;
  Kernel run;
};

template <class Kernel, size_t N>
Kernel FindConv3DKernel(const Conv3DKernelEntry<Kernel> (&table)[N], const Conv3DGeometry& g,
                        bool depthwise) {
  for (const Conv3DKernelEntry<Kernel>& e : table) {
    if (e.kernel[0] == 0) break;
    bool match = e.depthwise == (depthwise ? 1u : 0u);
    for (int a = 0; a < 3; ++a)
      match = match && int64_t{e.kernel[a]} == g.kernel[a] && int64_t{e.stride[a]} == g.stride[a] &&
              int64_t{e.dilation[a]} == g.dilation[a];
    if (match) return e.run;
  }
  return nullptr;
}

// Values of one batch item: channel c, depth z, row y, column x at
// ((c * d + z) * h + y) * pitch + x.
template <class T>
struct Box {
  const T* data;
  int64_t c, d, h, w, pitch;

  const T* Channel(int64_t i) const { return data + i * d * h * pitch; }
};

// The real index that padded index p (counted from the first real element) reads on an axis
// of extent n, or -1 for the constant.
inline int64_t MappedIndex(int64_t p, int64_t n, uint32_t type) {
  if (p >= 0 && p < n) return p;
  switch (type) {
    case 1:
      return p < 0 ? 0 : n - 1;
    case 2:
      return p < 0 ? -p : 2 * (n - 1) - p;
    case 3:
      return p < 0 ? -1 - p : 2 * n - 1 - p;
    default:
      return -1;
  }
}

// Offsets of the taps of one output element from its first input value, kd, kh, kw in order
// (kw fastest).
template <class F>
void ForEachTap(const Conv3DGeometry& g, int64_t slice, int64_t pitch, F&& f) {
  int64_t t = 0;
  for (int64_t kd = 0; kd < g.kernel[0]; ++kd)
    for (int64_t kh = 0; kh < g.kernel[1]; ++kh)
      for (int64_t kw = 0; kw < g.kernel[2]; ++kw, ++t)
        f(t, kd * g.dilation[0] * slice + kh * g.dilation[1] * pitch + kw * g.dilation[2]);
}

struct Conv3DActivation {
  uint32_t kind;  // 1 rectifier, 2 clip, 3 slopes, other none
  float clamp;
  const float* slopes;
};

inline float Activate(float v, const Conv3DActivation& a, int64_t oc) {
  switch (a.kind) {
    case 1:
      return v < 0.0f ? 0.0f : v;
    case 2:
      return v < 0.0f ? 0.0f : (v > a.clamp ? a.clamp : v);
    case 3:
      return v < 0.0f ? v * a.slopes[oc] : v;
    default:
      return v;
  }
}

// Float: the bias (0 without one), each product rounded and added with its own rounding.
struct FloatMath {
  using Elem = float;
  using Acc = float;
  using Weight = float;
  static constexpr int64_t kRowAlign = 4;  // rows of the padded copy

  const float* bias;
  Conv3DActivation act;
  float pad_value;

  Acc Start(int64_t oc) const { return bias != nullptr ? bias[oc] : 0.0f; }
  static Acc Product(Weight w, Elem x) { return w * x; }
  static Acc Add(Acc a, Acc p) { return a + p; }
  Weight Take(Weight stored) const { return stored; }
  Elem Finish(Acc a, int64_t oc) const { return Activate(a, act, oc); }
};

// 8-bit: a = bias + sum of (w - zw) x in 32 bits (wrapping), then
// clamp(((a M + zo 2^S + 2^(S-1)) >> S), 0, 255).
struct ByteMath {
  using Elem = uint8_t;
  using Acc = int32_t;
  using Weight = uint8_t;
  static constexpr int64_t kRowAlign = 8;  // rows of the padded copy

  const int32_t* bias;
  int32_t zw, zi, zo;
  int32_t mul;
  uint32_t shift;  // 1 .. 63
  uint8_t pad_value;

  Acc Start(int64_t oc) const { return bias != nullptr ? bias[oc] : 0; }
  static Acc Product(int32_t w, Elem x) { return w * int32_t{x}; }
  static Acc Add(Acc a, Acc p) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(p));
  }
  int32_t Take(Weight stored) const { return int32_t{stored} - zw; }
  Elem Finish(Acc a, int64_t) const { return Requantise(a); }
  uint8_t Requantise(int32_t a) const {
    const __int128 t = static_cast<__int128>(a) * mul + (static_cast<__int128>(zo) << shift) +
                       (static_cast<__int128>(1) << (shift - 1));
    const __int128 y = t >> shift;
    return static_cast<uint8_t>(y < 0 ? 0 : (y > 255 ? 255 : y));
  }
};

// What every scheme gets for one batch item: the input as the scheme reads it (the padded
// copy, or the item itself), the item unpadded (the column matrix pads as it builds), the
// output item, the weights and the scheme's work areas.
template <class Math>
struct Conv3DCall {
  using Elem = typename Math::Elem;
  Box<Elem> in;
  Box<Elem> item;
  Elem* out;
  const void* weights;
  uint8_t* work;  // after the padded copy
  const Conv3DGeometry* g;
  Math math;
};

template <class Math>
void RunDirect(const Conv3DCall<Math>& c);
template <class Math>
void RunSlide(const Conv3DCall<Math>& c);
template <class Math>
void RunColumns(const Conv3DCall<Math>& c);
void RunWinogradFloat(const Conv3DCall<FloatMath>& c);
void RunWinogradByte(const Conv3DCall<ByteMath>& c);

// Work bytes each arrangement needs beyond the padded copy (kinds 20, 32, 44) or in all
// (kind 45).
uint64_t WinogradWorkBytes(const Conv3DGeometry& g, bool is_float);
uint64_t ColumnWorkBytes(const Conv3DGeometry& g, int64_t element_bytes, bool in_place);
bool ColumnsInPlace(const Conv3DGeometry& g, int64_t in_pitch);

// Weight elements each arrangement reads (the stored elements of the weight tensor: floats,
// or bytes on the 8-bit path).
uint64_t WeightElements(const Conv3DGeometry& g, uint32_t arrangement, bool is_float);

}  // namespace orvnn::volume
