// Every caller layout of the input and output operators against plain index loops: for each
// element the caller's position and the tensor's position, written out from the layouts'
// geometry; odd widths, padded rows, planes and batches; canaries around the caller's buffers
// and in every caller byte a conversion must not write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "cpu_net.h"
#include "run_checks.h"

namespace orvnn {
namespace {

using testing::CpuNet;
using testing::kCanary;
using testing::PassThrough;

constexpr size_t kGuardBytes = 64;

// A caller's buffer of `count` elements between two guard areas of canary bytes; the elements
// start as the canary too.
class Guarded {
 public:
  Guarded(size_t count, size_t element) : bytes_(count * element + 2 * kGuardBytes, kCanary) {}
  uint8_t* data() { return bytes_.data() + kGuardBytes; }
  bool GuardsIntact() const {
    const auto intact = [](auto begin, auto end) {
      return std::all_of(begin, end, [](uint8_t v) { return v == kCanary; });
    };
    return intact(bytes_.begin(), bytes_.begin() + kGuardBytes) &&
           intact(bytes_.end() - kGuardBytes, bytes_.end());
  }

 private:
  std::vector<uint8_t> bytes_;
};

struct Geometry {
  uint32_t b, c, h, w, d;
  uint32_t a[4];
};

// (caller element, tensor element) of every value a conversion moves.
using Pairs = std::vector<std::pair<size_t, size_t>>;

struct Caller {
  size_t pixel = 0, row = 0, plane = 0, channel = 0, batch = 0;
};

// The caller's strides. Output planar 4-D buffers take their plane from H x W, and a float one
// its batch from C planes; every other planar form takes the plane from the padded rows.
Caller CallerOf(uint32_t code, const Geometry& g, bool output, uint32_t type) {
  Caller k;
  switch (code) {
    case layout::kNhwc:
      k.pixel = AlignUp(g.c, g.a[0]);
      k.row = AlignUp(k.pixel * g.w, g.a[1]);
      k.batch = AlignUp(k.row * g.h, g.a[2]);
      break;
    case layout::kNcdhw:
      k.row = AlignUp(g.w, g.a[0]);
      k.plane = AlignUp(k.row * g.h, g.a[1]);
      k.channel = AlignUp(k.plane * g.d, g.a[2]);
      k.batch = AlignUp(k.channel * g.c, g.a[3]);
      break;
    case layout::kNdhwc:
      k.pixel = AlignUp(g.c, g.a[0]);
      k.row = AlignUp(k.pixel * g.w, g.a[1]);
      k.plane = AlignUp(k.row * g.h, g.a[2]);
      k.batch = AlignUp(k.plane * g.d, g.a[3]);
      break;
    default:
      k.row = AlignUp(g.w, g.a[0]);
      k.plane = AlignUp((output && code == layout::kNchw ? g.w : k.row) * g.h, g.a[1]);
      k.batch = output && code == layout::kNchw && type == dtype::kFloat32
                    ? g.c * k.plane
                    : AlignUp(k.plane * g.c, g.a[2]);
      break;
  }
  return k;
}

// The positions of every element, from the layouts' definitions.
Pairs PairsOf(uint32_t code, uint32_t kind, const Geometry& g, const TensorStrides& s, bool output,
              uint32_t type) {
  const Caller k = CallerOf(code, g, output, type);
  Pairs p;
  const auto rows = [&](size_t u0, size_t t0, uint32_t h, uint32_t w, size_t urow, size_t trow) {
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) p.emplace_back(u0 + y * urow + x, t0 + y * trow + x);
  };
  for (uint32_t b = 0; b < g.b; ++b) {
    const size_t ub = b * k.batch, tb = size_t{b} * s.batch;
    switch (code) {
      case layout::kNchw:
        for (uint32_t c = 0; c < g.c; ++c)
          rows(ub + c * k.plane, tb + size_t{c} * s.channel, g.h, g.w, k.row, s.row);
        break;
      case layout::kNhwc:
      case layout::kNdhwc:
        for (uint32_t d = 0; d < g.d; ++d)
          for (uint32_t c = 0; c < g.c; ++c)
            for (uint32_t y = 0; y < g.h; ++y)
              for (uint32_t x = 0; x < g.w; ++x)
                p.emplace_back(ub + d * k.plane + y * k.row + x * k.pixel + c,
                               tb + size_t{c} * s.channel + size_t{d} * s.slice + y * s.row + x);
        break;
      case layout::kNcdhw:
        for (uint32_t c = 0; c < g.c; ++c)
          for (uint32_t d = 0; d < g.d; ++d)
            rows(ub + c * k.channel + d * k.plane, tb + size_t{c} * s.channel + size_t{d} * s.slice,
                 g.h, g.w, k.row, s.row);
        break;
      case layout::kNv21:
      case layout::kNv12: {
        rows(ub, tb, g.h, g.w, k.row, s.row);
        // Chroma pairs exchanged between the two orders; a last byte without partner stays.
        const bool swap = kind != code;
        const uint32_t pairs = g.w & ~1u;
        for (uint32_t y = 0; y < g.h / 2; ++y)
          for (uint32_t x = 0; x < g.w; ++x)
            p.emplace_back(ub + k.plane + y * k.row + x,
                           tb + s.channel + y * s.row + (swap && x < pairs ? x ^ 1u : x));
        break;
      }
      case layout::kYv12:
      case layout::kI420:
      case layout::kYuv422p: {
        rows(ub, tb, g.h, g.w, k.row, s.row);
        const bool p422 = code == layout::kYuv422p;
        const uint32_t half = g.w / 2, lines = p422 ? g.h : g.h / 2;
        const size_t crow = AlignUp(half, g.a[0]);
        const size_t second = AlignUp(crow * lines, g.a[1]);
        const size_t t_second = p422 ? size_t{s.row} * g.h / 2 : size_t{s.row} * g.h / 4;
        for (uint32_t y = 0; y < lines; ++y) {
          const size_t at = p422 ? (y % 2) * half + (y / 2) * size_t{s.row} : y * (s.row / 2);
          for (uint32_t x = 0; x < half; ++x) {
            p.emplace_back(ub + k.plane + y * crow + x, tb + s.channel + at + x);
            p.emplace_back(ub + k.plane + second + y * crow + x,
                           tb + s.channel + t_second + at + x);
          }
        }
        break;
      }
      default:  // one plane of H rows of W bytes
        rows(ub, tb, g.h, g.w, k.row, s.row);
        break;
    }
  }
  return p;
}

size_t Extent(const Pairs& p) {
  size_t n = 0;
  for (const auto& [u, t] : p) n = std::max(n, u + 1);
  return n;
}

template <class T>
T ValueAt(size_t i) {
  if constexpr (sizeof(T) == 1) {
    return static_cast<T>(i * 37 + 11);
  } else {
    return static_cast<T>(i * 3 + 1);
  }
}

struct Case {
  const char* what;
  uint32_t type;  // caller and tensor
  uint32_t in_layout, kind, out_layout;
  Geometry g;
  uint32_t out_align[4];
};

template <class T>
void RunCase(const Case& k) {
  CpuNet n(
      PassThrough({.b = k.g.b, .c = k.g.c, .h = k.g.h, .w = k.g.w, .d = k.g.d}, k.type, k.kind));
  NetTensor& t = n.InputTensor();
  const uint32_t dims[5] = {k.g.b, k.g.c, k.g.h, k.g.w, k.g.d};
  const Pairs in_pairs = PairsOf(k.in_layout, k.kind, k.g, CpuStrides(t), false, k.type);
  Geometry og = k.g;
  std::copy(k.out_align, k.out_align + 4, og.a);
  const Pairs out_pairs = PairsOf(k.out_layout, k.kind, og, CpuStrides(t), true, k.type);

  Guarded in(Extent(in_pairs), sizeof(T)), out(Extent(out_pairs), sizeof(T));
  T* x = reinterpret_cast<T*>(in.data());
  for (const auto& [u, ti] : in_pairs) x[u] = ValueAt<T>(u);
  n.SetInput(k.type, k.in_layout, dims, x, k.g.a);
  n.SetOutput(k.type, k.out_layout, out.data(), k.out_align);
  ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);

  const T* tensor = static_cast<const T*>(t.data);
  for (const auto& [u, ti] : in_pairs) ASSERT_EQ(tensor[ti], x[u]) << "input, caller " << u;
  const T* y = reinterpret_cast<const T*>(out.data());
  std::vector<bool> written(Extent(out_pairs), false);
  for (const auto& [u, ti] : out_pairs) {
    ASSERT_EQ(y[u], tensor[ti]) << "output, caller " << u;
    written[u] = true;
  }
  const auto* bytes = out.data();
  for (size_t u = 0; u < written.size(); ++u) {
    if (written[u]) continue;
    for (size_t i = 0; i < sizeof(T); ++i) {
      ASSERT_EQ(bytes[u * sizeof(T) + i], kCanary) << "output padding " << u;
    }
  }
  EXPECT_TRUE(in.GuardsIntact());
  EXPECT_TRUE(out.GuardsIntact()) << "written past the caller's buffer";
}

TEST(CallerLayoutTest, EveryLayoutBothWaysAgainstPlainLoops) {
  constexpr uint32_t u8 = dtype::kUint8, f32 = dtype::kFloat32, u16 = dtype::kUint16;
  const Case cases[] = {
      {"planar, padded rows", f32, 0, 0, 0, {2, 3, 3, 5, 1, {8, 4, 16, 1}}, {1, 4, 16, 1}},
      {"planar 8-bit", u8, 0, 0, 0, {2, 3, 3, 5, 1, {2, 1, 8, 1}}, {1, 1, 8, 1}},
      {"planar 16-bit", u16, 0, 0, 0, {2, 2, 3, 5, 1, {4, 8, 1, 1}}, {1, 8, 4, 1}},
      {"interleaved", f32, 4, 0, 4, {2, 3, 2, 5, 1, {4, 1, 8, 1}}, {4, 2, 1, 1}},
      {"interleaved 8-bit", u8, 4, 0, 4, {1, 3, 3, 7, 1, {1, 4, 1, 1}}, {4, 1, 16, 1}},
      {"interleaved 16-bit", u16, 4, 0, 4, {2, 3, 2, 3, 1, {2, 1, 1, 1}}, {1, 4, 1, 1}},
      {"planar 5-D", f32, 18, 18, 18, {2, 2, 3, 5, 3, {2, 1, 4, 8}}, {1, 4, 1, 1}},
      {"planar 5-D 8-bit", u8, 18, 18, 18, {1, 2, 3, 5, 2, {1, 1, 16, 1}}, {2, 1, 1, 1}},
      {"interleaved 5-D", f32, 19, 18, 18, {2, 3, 2, 3, 2, {4, 1, 1, 8}}, {1, 1, 1, 1}},
      {"planar 5-D from a 4-D tensor", f32, 0, 0, 18, {2, 3, 3, 5, 1, {1, 1, 1, 1}}, {1, 1, 32, 1}},
      {"NV21 odd width", u8, 16, 16, 16, {1, 2, 4, 5, 1, {1, 1, 1, 1}}, {1, 1, 1, 1}},
      {"NV21 into NV12, odd width", u8, 16, 17, 17, {2, 2, 4, 7, 1, {1, 1, 1, 1}}, {1, 1, 1, 1}},
      {"NV12 out of NV21, odd width", u8, 16, 16, 17, {1, 2, 4, 5, 1, {1, 1, 1, 1}}, {1, 1, 1, 1}},
      {"NV12 padded", u8, 17, 17, 17, {2, 2, 6, 6, 1, {8, 1, 64, 1}}, {16, 1, 1, 1}},
      {"YV12", u8, 23, 23, 23, {2, 2, 4, 8, 1, {1, 1, 1, 1}}, {4, 1, 1, 1}},
      {"I420 odd width", u8, 24, 24, 24, {1, 2, 6, 7, 1, {4, 8, 1, 1}}, {1, 1, 1, 1}},
      {"YUV422P", u8, 25, 25, 25, {2, 2, 4, 6, 1, {1, 1, 1, 1}}, {1, 1, 1, 1}},
      {"YUV422P odd width", u8, 25, 25, 25, {1, 2, 3, 5, 1, {2, 1, 1, 1}}, {1, 1, 1, 1}},
      {"YUYV", u8, 26, 26, 26, {2, 1, 3, 10, 1, {16, 1, 1, 1}}, {1, 1, 64, 1}},
      {"UYVY", u8, 46, 46, 26, {1, 1, 3, 9, 1, {1, 1, 1, 1}}, {1, 1, 1, 1}},
      {"luma plane", u8, 39, 39, 26, {1, 1, 3, 9, 1, {1, 1, 1, 1}}, {1, 1, 1, 1}},
      {"chroma pairs", u8, 43, 43, 26, {2, 1, 2, 6, 1, {4, 1, 1, 1}}, {1, 1, 1, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.type == dtype::kUint8) {
      RunCase<uint8_t>(k);
    } else if (k.type == dtype::kUint16) {
      RunCase<uint16_t>(k);
    } else {
      RunCase<float>(k);
    }
  }
}

// A planar 4-D tensor holds one depth slice per channel: deeper 5-D caller data is refused,
// not written over the next channels and past the tensor.
TEST(CallerLayoutTest, DeepFiveDimensionalBufferAndAFourDimensionalTensor) {
  const uint32_t dims[5] = {1, 2, 3, 5, 3};
  {
    CpuNet n(PassThrough({.c = 2, .h = 3, .w = 5}, dtype::kUint8, layout::kNchw));
    std::vector<uint8_t> in(2 * 3 * 5 * 3, 9), out(in.size());
    n.SetInput(dtype::kUint8, layout::kNcdhw, dims, in.data());
    n.SetOutput(dtype::kUint8, layout::kNchw, out.data());
    std::fill(n.work().begin(), n.work().end(), kCanary);
    EXPECT_EQ(OrvNN_Forward(n.net(), nullptr), kNnNotSupported);
    const NetTensor& t = n.InputTensor();
    const auto* start = static_cast<const uint8_t*>(t.data);
    testing::ExpectCanaryOutside(n.work(), {{start, static_cast<size_t>(CpuByteSize(t))}});
  }
  {
    CpuNet n(PassThrough({.c = 2, .h = 3, .w = 5}));
    std::vector<float> in(30, 1.0f);
    Guarded out(2 * 3 * 5 * 3, sizeof(float));
    n.SetInput(dtype::kFloat32, layout::kNchw, dims, in.data());
    n.SetOutput(dtype::kFloat32, layout::kNcdhw, out.data());
    EXPECT_EQ(OrvNN_Forward(n.net(), nullptr), kNnNotSupported);
    EXPECT_TRUE(out.GuardsIntact());
  }
}

}  // namespace
}  // namespace orvnn
