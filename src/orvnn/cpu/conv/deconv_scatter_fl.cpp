// The float deconvolution kernels of strides 2, 4 and 8: each walks the input and adds every
// input pixel, times the kernel, into the k x k window of the full result that moves by the
// stride. Vectors hold four input pixels; the outputs of a kernel row are de-interleaved by the
// stride, so that output column s x + c of the four pixels is one vector. Columns past a pixel's
// step (the 3x3 and 4x4 stride-2 kernels) land on the next pixel's columns: their products move
// up one lane, and the last lane is carried to the next group of pixels.
//
// The order of the sums is part of the result: every plane starts at its bias, input channels
// go in pairs (the odd last one alone), a pair's two products join each output lane by lane
// with fused multiply-adds, and pixels past the last whole vector, and the lone channels of the
// stride-2 kernels, go one at a time with each product rounded before its addition.
#include <hwy/highway.h>

#include <algorithm>
#include <cstddef>

#include "orvnn/cpu/conv/deconv_bank.h"

namespace orvnn {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using D = hn::CappedTag<float, 4>;
using V = hn::Vec<D>;
constexpr int kLanes = 4;

struct ScatterShape {
  int k, s;
  bool output_pairs;    // two output channels a pass; fused only in their pair-by-pair steps
  bool single_vectors;  // a lone input channel takes the vector steps too
  bool single_fused;    // ... with fused multiply-adds
};

// Adds the product of v and w to acc, fused or rounded first.
template <bool kFused>
HWY_INLINE V Madd(V v, V w, V acc) {
  if constexpr (kFused) return hn::MulAdd(v, w, acc);
  return hn::Add(acc, hn::Mul(v, w));
}

template <ScatterShape S>
struct Scatter {
  static constexpr int kOverlap = S.k - S.s;  // columns a pixel reaches into the next one's step
  static_assert(kOverlap >= 0 && kOverlap <= 2 && (kOverlap == 0 || S.s == 2));

  struct Pass {
    const DeconvArgs_FL& a;
    int32_t o, i;  // first output and input channel
  };

  static const float* Taps(const Pass& p, int c, int n, int r) {
    return p.a.weights + ((size_t(p.o) + c) * p.a.in_c + p.i + n) * S.k * S.k + size_t(r) * S.k;
  }

  static float* Row(const Pass& p, int c, int32_t row) {
    return p.a.out + (size_t(p.o) + c) * p.a.out_plane + size_t(row) * p.a.out_pitch;
  }

  // Kernel row r of four pixels from x of N input channels into one output row, stride s = k.
  template <int N, bool kFused>
  static HWY_INLINE void Step(const D d, float* out, const V (&v)[N], const float* (&w)[N]) {
    if constexpr (S.s == 2) {
      V c0, c1;
      hn::LoadInterleaved2(d, out, c0, c1);
      for (int n = 0; n < N; ++n) {
        c0 = Madd<kFused>(v[n], hn::Set(d, w[n][0]), c0);
        c1 = Madd<kFused>(v[n], hn::Set(d, w[n][1]), c1);
      }
      hn::StoreInterleaved2(c0, c1, d, out);
    } else if constexpr (S.s == 4) {
      V c0, c1, c2, c3;
      hn::LoadInterleaved4(d, out, c0, c1, c2, c3);
      for (int n = 0; n < N; ++n) {
        c0 = Madd<kFused>(v[n], hn::Set(d, w[n][0]), c0);
        c1 = Madd<kFused>(v[n], hn::Set(d, w[n][1]), c1);
        c2 = Madd<kFused>(v[n], hn::Set(d, w[n][2]), c2);
        c3 = Madd<kFused>(v[n], hn::Set(d, w[n][3]), c3);
      }
      hn::StoreInterleaved4(c0, c1, c2, c3, d, out);
    } else {
      // Eight contiguous outputs a pixel: two vectors of taps times the pixel.
      alignas(16) float lanes[N][kLanes];
      for (int n = 0; n < N; ++n) hn::Store(v[n], d, lanes[n]);
      for (int j = 0; j < kLanes; ++j)
        for (int half = 0; half < 2; ++half) {
          float* at = out + S.s * j + kLanes * half;
          V acc = hn::LoadU(d, at);
          for (int n = 0; n < N; ++n)
            acc = Madd<kFused>(hn::Set(d, lanes[n][j]), hn::LoadU(d, w[n] + kLanes * half), acc);
          hn::StoreU(acc, d, at);
        }
    }
  }

  // The overlapping kernels' step for a channel pair: columns 0 and 1 fused into E and O, the
  // products of columns 2 (and 3) summed apart, moved up one lane and added, the moved-out lane
  // carried to the next group's first pixel.
  static HWY_INLINE void OverlapStep(const D d, float* out, const V (&v)[2], const float* (&w)[2]) {
    V e, od;
    hn::LoadInterleaved2(d, out, e, od);
    e = hn::MulAdd(v[0], hn::Set(d, w[0][0]), e);
    od = hn::MulAdd(v[0], hn::Set(d, w[0][1]), od);
    e = hn::MulAdd(v[1], hn::Set(d, w[1][0]), e);
    od = hn::MulAdd(v[1], hn::Set(d, w[1][1]), od);
    alignas(16) float moved[2][kLanes + 1] = {};
    for (int c = 0; c < kOverlap; ++c) {
      V t = hn::Mul(v[0], hn::Set(d, w[0][2 + c]));
      t = hn::MulAdd(v[1], hn::Set(d, w[1][2 + c]), t);
      hn::StoreU(t, d, moved[c] + 1);
    }
    e = hn::Add(e, hn::LoadU(d, moved[0]));
    if constexpr (kOverlap == 2) od = hn::Add(od, hn::LoadU(d, moved[1]));
    hn::StoreInterleaved2(e, od, d, out);
    for (int c = 0; c < kOverlap; ++c) out[2 * kLanes + c] += moved[c][kLanes];
  }

  // Input channels p.i .. p.i + N - 1 into output channels p.o .. p.o + C - 1.
  template <int C, int N, bool kVectors, bool kFused>
  static void Channels(const Pass& p) {
    const D d;
    const DeconvArgs_FL& a = p.a;
    const int32_t vector_end = kVectors ? a.in_w / kLanes * kLanes : 0;
    for (int32_t y = 0; y < a.in_h; ++y) {
      const float* in[N];
      for (int n = 0; n < N; ++n)
        in[n] = a.in + size_t(p.i + n) * a.in_plane + size_t(y) * a.in_pitch;
      for (int32_t x = 0; x < vector_end; x += kLanes) {
        V v[N];
        for (int n = 0; n < N; ++n) v[n] = hn::LoadU(d, in[n] + x);
        for (int r = 0; r < S.k; ++r)
          for (int c = 0; c < C; ++c) {
            const float* w[N];
            for (int n = 0; n < N; ++n) w[n] = Taps(p, c, n, r);
            float* out = Row(p, c, S.s * y + r) + S.s * x;
            if constexpr (kOverlap > 0 && N == 2)
              OverlapStep(d, out, v, w);
            else
              Step<N, kFused>(d, out, v, w);
          }
      }
      for (int32_t x = vector_end; x < a.in_w; ++x)
        for (int r = 0; r < S.k; ++r)
          for (int c = 0; c < C; ++c) {
            float* out = Row(p, c, S.s * y + r) + S.s * x;
            for (int n = 0; n < N; ++n) {
              const float* w = Taps(p, c, n, r);
              for (int t = 0; t < S.k; ++t) {
                const float product = in[n][x] * w[t];
                out[t] = out[t] + product;
              }
            }
          }
    }
  }

  // Output channels o .. o + C - 1: their planes at the bias, then every input channel.
  template <int C>
  static void Outputs(const DeconvArgs_FL& a, int32_t o) {
    for (int c = 0; c < C; ++c) {
      float* plane = a.out + (size_t(o) + c) * a.out_plane;
      std::fill(plane, plane + a.out_plane, a.bias != nullptr ? a.bias[o + c] : 0.0f);
    }
    constexpr bool kPairFused = !S.output_pairs || C == 2;
    constexpr bool kSingleFused = S.single_fused && (!S.output_pairs || C == 2);
    int32_t i = 0;
    for (; i + 2 <= a.in_c; i += 2) Channels<C, 2, true, kPairFused>({a, o, i});
    if (i < a.in_c) Channels<C, 1, S.single_vectors, kSingleFused>({a, o, i});
  }

  static void Run(const DeconvArgs_FL* args) {
    const DeconvArgs_FL& a = *args;
    int32_t o = 0;
    if constexpr (S.output_pairs)
      for (; o + 2 <= a.out_c; o += 2) Outputs<2>(a, o);
    for (; o < a.out_c; ++o) Outputs<1>(a, o);
  }
};

}  // namespace

void mf_OrvN_DeConv2x2s2_Neon_FL(const DeconvArgs_FL* a) {
  Scatter<ScatterShape{2, 2, true, true, false}>::Run(a);
}
void mf_OrvN_DeConv3x3s2_Neon_FL(const DeconvArgs_FL* a) {
  Scatter<ScatterShape{3, 2, false, false, false}>::Run(a);
}
void mf_OrvN_DeConv4x4s2_Neon_FL(const DeconvArgs_FL* a) {
  Scatter<ScatterShape{4, 2, false, false, false}>::Run(a);
}
void mf_OrvN_DeConv4x4s4_Neon_FL(const DeconvArgs_FL* a) {
  Scatter<ScatterShape{4, 4, false, true, true}>::Run(a);
}
void mf_OrvN_DeConv8x8s8_Neon_FL(const DeconvArgs_FL* a) {
  Scatter<ScatterShape{8, 8, false, true, true}>::Run(a);
}

}  // namespace orvnn
