// A plain convolution in double precision, with the bound that float rounding may leave.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

namespace orvnn::testing {

struct ConvCase {
  int cin, cout, h, w;
  int kernel, stride;  // kernel rows (and columns, unless kernel_w says otherwise)
  int pad_top, pad_left, pad_bottom, pad_right;
  bool depthwise;
  bool bias;
  int act;  // 0 none, 1 ReLU, 2 ReLU6, 3 PReLU
  int dilation = 1;
  int groups = 1;    // of a layer that is not depthwise
  int kernel_w = 0;  // kernel columns when they differ from the rows

  int Groups() const { return depthwise ? cin : groups; }
  int GroupIn() const { return cin / Groups(); }
  int KH() const { return kernel; }
  int KW() const { return kernel_w != 0 ? kernel_w : kernel; }
  int ExtentH() const { return (KH() - 1) * dilation + 1; }
  int ExtentW() const { return (KW() - 1) * dilation + 1; }
  int OutH() const;
  int OutW() const;
  // The geometries that the cached operator's kernels cover.
  bool Cached() const {
    if (KW() != KH()) return false;
    const bool k3 = kernel == 3 && (stride == 1 || stride == 2), k1 = kernel == 1 && stride == 1;
    return dilation == 1 && ((depthwise && k3) || (groups == 1 && (k3 || k1)));
  }
};

inline void PrintTo(const ConvCase& c, std::ostream* os) {
  *os << (c.depthwise ? "depthwise " : "") << c.KH() << "x" << c.KW() << "/" << c.stride << " "
      << c.cin << "->" << c.cout << " at " << c.h << "x" << c.w << " pads " << c.pad_top << ","
      << c.pad_left << "," << c.pad_bottom << "," << c.pad_right << " act " << c.act << " dilation "
      << c.dilation << " groups " << c.Groups();
}

// A stride of 0 counts as a quotient of 0: one output position.
inline int OutSize(int in, int before, int after, int k, int s) {
  return (s != 0 ? (before + in + after - k) / s : 0) + 1;
}

inline int ConvCase::OutH() const { return OutSize(h, pad_top, pad_bottom, ExtentH(), stride); }
inline int ConvCase::OutW() const { return OutSize(w, pad_left, pad_right, ExtentW(), stride); }

struct PlainResult {
  std::vector<double> value, bound;  // [Cout][OH][OW]
};

// Weights [Cout][Cin / G][K][K]; the bound is the rounding of n float steps on the sum of the
// magnitudes, n the number of products plus the bias.
inline PlainResult PlainConvolution(const ConvCase& c, const std::vector<float>& in,
                                    const std::vector<float>& w, const std::vector<float>& bias,
                                    const std::vector<float>& slopes) {
  const int oh = c.OutH(), ow = c.OutW();
  const int group_in = c.GroupIn();
  const double steps = group_in * c.KH() * c.KW() + 2.0;
  const double u = std::ldexp(1.0, -24);
  PlainResult r;
  r.value.resize(size_t(c.cout) * oh * ow);
  r.bound.resize(r.value.size());
  for (int o = 0; o < c.cout; ++o)
    for (int y = 0; y < oh; ++y)
      for (int x = 0; x < ow; ++x) {
        double sum = c.bias ? bias[o] : 0.0, magnitude = std::fabs(sum);
        for (int i = 0; i < group_in; ++i) {
          const int ic = o / (c.cout / c.Groups()) * group_in + i;
          for (int ky = 0; ky < c.KH(); ++ky)
            for (int kx = 0; kx < c.KW(); ++kx) {
              const int iy = y * c.stride + ky * c.dilation - c.pad_top;
              const int ix = x * c.stride + kx * c.dilation - c.pad_left;
              if (iy < 0 || iy >= c.h || ix < 0 || ix >= c.w) continue;
              const double p = double(w[((size_t(o) * group_in + i) * c.KH() + ky) * c.KW() + kx]) *
                               in[(size_t(ic) * c.h + iy) * c.w + ix];
              sum += p;
              magnitude += std::fabs(p);
            }
        }
        double bound = steps * u * magnitude * 1.01 + DBL_MIN;
        if (c.act == 1) sum = std::max(sum, 0.0);
        if (c.act == 2) sum = std::clamp(sum, 0.0, 6.0);
        if (c.act == 3 && sum <= 0) {
          sum *= slopes[o];
          bound *= std::fabs(slopes[o]) + 1;
        }
        const size_t at = (size_t(o) * oh + y) * ow + x;
        r.value[at] = sum;
        r.bound[at] = bound;
      }
  return r;
}

// The bound for a 3x3 stride-1 layer computed by Winograd tiles of 2 x 2 outputs: the same sum
// in double, and the rounding of the weight and input transforms, of the products over the
// input channels (rounded up to 4), of the output transform and of the bias, taken on the
// transforms of the magnitudes.
inline PlainResult WinogradConvolution(const ConvCase& c, const std::vector<float>& in,
                                       const std::vector<float>& w, const std::vector<float>& bias,
                                       const std::vector<float>& slopes) {
  PlainResult r = PlainConvolution(c, in, w, bias, slopes);
  const int oh = OutSize(c.h, c.pad_top, c.pad_bottom, 3, 1);
  const int ow = OutSize(c.w, c.pad_left, c.pad_right, 3, 1);
  const double at[2][4] = {{1, 1, 1, 0}, {0, 1, 1, 1}};  // magnitudes of the output transform
  const double bt[4][4] = {{1, 0, 1, 0}, {0, 1, 1, 0}, {0, 1, 1, 0}, {0, 1, 0, 1}};
  const double g[4][3] = {{1, 0, 0}, {0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}, {0, 0, 1}};
  const double steps = ((c.cin + 3) / 4 * 4) + 8.0;
  const double u = std::ldexp(1.0, -24);
  std::vector<double> wu(size_t(c.cout) * c.cin * 16);  // |G| |g| |G^T|
  for (int o = 0; o < c.cout; ++o)
    for (int i = 0; i < c.cin; ++i)
      for (int p = 0; p < 16; ++p) {
        double s = 0;
        for (int a = 0; a < 3; ++a)
          for (int b = 0; b < 3; ++b)
            s +=
                g[p / 4][a] * std::fabs(w[((size_t(o) * c.cin + i) * 3 + a) * 3 + b]) * g[p % 4][b];
        wu[(size_t(o) * c.cin + i) * 16 + p] = s;
      }
  std::vector<double> vin(size_t(c.cin) * 16);
  for (int y = 0; y < oh; ++y)
    for (int x = 0; x < ow; ++x) {
      const int y0 = y / 2 * 2 - c.pad_top, x0 = x / 2 * 2 - c.pad_left;
      for (int i = 0; i < c.cin; ++i)
        for (int p = 0; p < 16; ++p) {
          double s = 0;
          for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b) {
              const int iy = y0 + a, ix = x0 + b;
              if (iy < 0 || iy >= c.h || ix < 0 || ix >= c.w) continue;
              s += bt[p / 4][a] * std::fabs(in[(size_t(i) * c.h + iy) * c.w + ix]) * bt[p % 4][b];
            }
          vin[size_t(i) * 16 + p] = s;
        }
      for (int o = 0; o < c.cout; ++o) {
        double magnitude = c.bias ? std::fabs(bias[o]) : 0.0;
        for (int i = 0; i < c.cin; ++i)
          for (int p = 0; p < 16; ++p)
            magnitude += at[y % 2][p / 4] * at[x % 2][p % 4] *
                         wu[(size_t(o) * c.cin + i) * 16 + p] * vin[size_t(i) * 16 + p];
        double bound = steps * u * magnitude * 1.01 + DBL_MIN;
        const size_t idx = (size_t(o) * oh + y) * ow + x;
        if (c.act == 3 && r.value[idx] <= 0) bound *= std::fabs(slopes[o]) + 1;
        r.bound[idx] = bound;
      }
    }
  return r;
}

}  // namespace orvnn::testing
