// Each kernel and variant against a plain double-precision loop, on odd sizes, in float and half
// storage.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

#include "gpu_fixture.h"
#include "orvnn/gpu/ocl_program.h"

namespace orvnn::gpu::test {
namespace {

// Runs GPU kernels on random tensors and compares what they leave in device memory with results
// computed by loops on the host. A test draws values, passes them through Stored so that host and
// device start from the same numbers, uploads them to DeviceTensors, binds a Kernel with a block
// of shape words, runs it and downloads the output. Convolutions and deconvolutions differ only in
// their reference loop and shapes, and share ExpectEveryVariant for the device side. The words of
// a block are positional, so their order here has to agree with what the bound kernel reads. The
// KernelTest cases run once in float and once in half storage.
struct Block16 {
  uint32_t v[16];
};
struct Block8 {
  uint32_t v[8];
};

// The name selects the kernel while the numbers drive the reference loop, so both must describe
// the same convolution. The sizes w and h are those of the input without padding, and bound is
// used by the reference only when activation is 1.
struct ConvCase {
  const char* name;
  int kh, kw, sh, sw, dh, dw, groups, cin, cout, w, h;
  int pad;  // depthwise kernels pad by their names: top = left = pad
  uint32_t activation;
  float bound;
};

// out[o][y][x] = act(bias[o] + sum w[o][i][ky][kx] in[g Cg + i][y sh + ky dh - pad][...]).
std::vector<float> PlainConv(const ConvCase& c, int ow, int oh, const std::vector<float>& in,
                             const std::vector<float>& w, const std::vector<float>& bias) {
  // Channels per group on each side. With 6 inputs, 4 outputs and 2 groups, cg is 3 and og is 2,
  // so output 3 belongs to group 3 / 2 = 1 and reads inputs 3 to 5.
  const int cg = c.cin / c.groups, og = c.cout / c.groups;
  std::vector<float> out(size_t(ow) * oh * c.cout);
  for (int o = 0; o < c.cout; ++o)
    for (int y = 0; y < oh; ++y)
      for (int x = 0; x < ow; ++x) {
        double acc = bias[o];
        for (int i = 0; i < cg; ++i)
          for (int ky = 0; ky < c.kh; ++ky)
            for (int kx = 0; kx < c.kw; ++kx) {
              // Source position in unpadded coordinates. With pad 1 and stride 1, output row 0 and
              // tap row 0 give sy = -1, which lies in the padding.
              const int sy = y * c.sh + ky * c.dh - c.pad, sx = x * c.sw + kx * c.dw - c.pad;
              // Skipping a tap outside the input is the same as reading a zero there, so the
              // padding never has to be stored.
              if (sy < 0 || sx < 0 || sy >= c.h || sx >= c.w) continue;
              // Weights hold only the cg inputs of the output's own group, so they are indexed by
              // i alone, while the input index adds the group's first channel.
              acc += double(w[((o * cg + i) * c.kh + ky) * c.kw + kx]) *
                     in[(size_t((o / og) * cg + i) * c.h + sy) * c.w + sx];
            }
        // Activation 1 clamps to the range from 0 to bound; a bound of FLT_MAX leaves just the cut
        // at zero.
        if (c.activation == 1) acc = std::min(std::max(acc, 0.0), double(c.bound));
        out[(size_t(o) * oh + y) * ow + x] = float(acc);
      }
  return out;
}

// The parameter is the storage type: true for half, false for float.
class KernelTest : public GpuTest, public ::testing::WithParamInterface<bool> {};

// A kernel of the convolution families: input, output, weights, bias, third vector, bound and
// the 16 shape words.
struct ConvFamilyRun {
  // Base name without suffixes. The program lookup needs the storage suffixes added, while Kernel
  // is given this name and the half flag separately.
  const char* name;
  // Shapes as the kernel sees them: for a deconvolution with pad_in, the input shape includes the
  // ring of zeros.
  Shape in, out;
  uint32_t taps, groups, activation;
  float bound;
};

// Runs it in each of its variants and compares the output with `want`.
void ExpectEveryVariant(const ConvFamilyRun& r, bool half, const std::vector<float>& in,
                        const std::vector<float>& w, const std::vector<float>& bias,
                        const std::vector<float>& want) {
  DeviceTensor din(r.in, half);
  // Constants in device layout: a row of taps per input channel, a plane per output channel.
  DeviceTensor dw({r.taps, r.in.planes / r.groups, r.out.planes}, half, true);
  // One bias value per output channel, stored as a 1 x 1 plane each.
  DeviceTensor db({1, 1, r.out.planes}, half, true);
  DeviceTensor dout(r.out, half);
  din.Upload(in);
  dw.Upload(w);
  db.Upload(bias);
  // The entry is fetched only to learn how many variants exist. In half storage with buffers,
  // conv_k3x3_s1x1_d1x1 is looked up as conv_k3x3_s1x1_d1x1_buffer_half.
  const OclProgramEntry* entry = OclRuntimeGetProgram(
      Runtime(), std::string(r.name) + (OclRuntimeUsesBuffers() ? "_buffer" : "_image") +
                     (half ? "_half" : ""));
  // A failed ASSERT returns from this helper only, so the calling test still goes on to its next
  // case.
  ASSERT_NE(entry, nullptr) << r.name;
  for (uint32_t variant = 0; variant < entry->variants.size(); ++variant) {
    SCOPED_TRACE(std::string(r.name) + " variant " + std::to_string(variant));
    Kernel k(r.name, half, variant);
    ASSERT_TRUE(k.created());
    // In order: width, height, planes, row and plane pitch of the input, the same five for the
    // output, row and plane of the weights, plane of the bias, plane of the third vector, groups,
    // activation. The bias tensor also fills the third vector's slot, hence db.plane() twice.
    const Block16 blk{{r.in.w, r.in.h, r.in.planes, din.row(), din.plane(), r.out.w, r.out.h,
                       r.out.planes, dout.row(), dout.plane(), dw.row(), dw.plane(), db.plane(),
                       db.plane(), r.groups, r.activation}};
    ASSERT_EQ(OclKernelBind(k.handle(), din.mem(), dout.mem(), dw.mem(), db.mem(), db.mem(),
                            r.bound, blk),
              0);
    k.Run(r.out.w, r.out.h, 1, r.out.planes);
    ExpectClose(dout.Download(), want, half);
  }
}

// Columns are kernel height and width, stride, dilation, groups, input and output channels, input
// width and height, pad, activation and bound. The name spells height before width, as in k1x7,
// whereas the input size comes width first. Channel counts both fill and do not fill multiples of
// four.
const ConvCase kConvCases[] = {
    {"conv_k3x3_s1x1_d1x1", 3, 3, 1, 1, 1, 1, 1, 5, 7, 13, 11, 0, 0, 0},
    {"conv_k3x3_s1x1_d1x1", 3, 3, 1, 1, 1, 1, 1, 16, 16, 9, 6, 0, 1, 6.0f},
    {"conv_k1x1_s1x1_d1x1", 1, 1, 1, 1, 1, 1, 1, 6, 9, 7, 5, 0, 1, FLT_MAX},
    {"conv_k1x1_s2x2_d1x1", 1, 1, 2, 2, 1, 1, 1, 3, 5, 9, 7, 0, 0, 0},
    // Input channels four at a time and one left over, at column steps of 1 and 2.
    {"conv_k1x1_s1x1_d1x1", 1, 1, 1, 1, 1, 1, 1, 9, 6, 13, 5, 0, 0, 0},
    {"conv_k1x1_s2x2_d1x1", 1, 1, 2, 2, 1, 1, 1, 9, 7, 17, 6, 0, 1, FLT_MAX},
    {"conv_k3x3_s2x2_d1x1", 3, 3, 2, 2, 1, 1, 1, 3, 6, 15, 9, 0, 0, 0},
    {"conv_k3x3_s1x1_d2x2", 3, 3, 1, 1, 2, 2, 1, 4, 3, 11, 9, 0, 0, 0},
    {"conv_k5x5_s1x1_d1x1", 5, 5, 1, 1, 1, 1, 1, 2, 3, 9, 10, 0, 0, 0},
    {"conv_k7x7_s2x2_d1x1", 7, 7, 2, 2, 1, 1, 1, 3, 4, 17, 13, 0, 0, 0},
    {"conv_k2x2_s2x2_d1x1", 2, 2, 2, 2, 1, 1, 1, 4, 6, 9, 7, 0, 0, 0},
    {"conv_k2x2_s1x1_d1x1", 2, 2, 1, 1, 1, 1, 1, 3, 5, 10, 7, 0, 0, 0},
    {"conv_k4x4_s2x2_d1x1", 4, 4, 2, 2, 1, 1, 1, 3, 6, 13, 9, 0, 0, 0},
    {"conv_k1x7_s1x1_d1x1", 1, 7, 1, 1, 1, 1, 1, 3, 5, 13, 3, 0, 0, 0},
    {"group_conv_k3x3_s1x1_d1x1", 3, 3, 1, 1, 1, 1, 2, 6, 4, 9, 7, 0, 0, 0},
    {"group_conv_k1x1_s1x1_d1x1", 1, 1, 1, 1, 1, 1, 3, 6, 6, 7, 5, 0, 0, 0},
    {"depthwise_conv_k3x3_s1x1_d1x1_p1x1x1x1", 3, 3, 1, 1, 1, 1, 5, 5, 5, 11, 9, 1, 0, 0},
    {"depthwise_conv_k5x5_s1x1_d1x1_p2x2x2x2", 5, 5, 1, 1, 1, 1, 3, 3, 3, 7, 9, 2, 1, FLT_MAX},
};

TEST_P(KernelTest, ConvolutionMatchesPlainLoopInEveryVariant) {
  const bool half = GetParam();
  for (const ConvCase& c : kConvCases) {
    // Non-depthwise kernels read an input that is already padded: this one has no pads.
    const int ow = (c.w + 2 * c.pad - ((c.kw - 1) * c.dw + 1)) / c.sw + 1;
    // The dilated kernel spans (k - 1) * d + 1 cells and the division rounds down. For k7x7_s2x2
    // on 17 x 13 this gives (17 - 7) / 2 + 1 = 6 columns and (13 - 7) / 2 + 1 = 4 rows; a 3-tap
    // kernel with dilation 2 spans 5 cells, so a width of 11 gives 7.
    const int oh = (c.h + 2 * c.pad - ((c.kh - 1) * c.dh + 1)) / c.sh + 1;
    const int cg = c.cin / c.groups;
    std::vector<float> in = RandomValues(size_t(c.w) * c.h * c.cin, 1);
    std::vector<float> w = RandomValues(size_t(c.cout) * cg * c.kh * c.kw, 2);
    std::vector<float> bias = RandomValues(size_t(c.cout), 3);
    // The reference must see the values as the device stores them; otherwise the rounding of
    // inputs to half would count as an error of the kernel.
    for (auto* v : {&in, &w, &bias})
      for (float& x : *v) x = Stored(x, half);
    ExpectEveryVariant({c.name,
                        {uint32_t(c.w), uint32_t(c.h), uint32_t(c.cin)},
                        {uint32_t(ow), uint32_t(oh), uint32_t(c.cout)},
                        uint32_t(c.kw * c.kh),
                        uint32_t(c.groups),
                        c.activation,
                        c.bound},
                       half, in, w, bias, PlainConv(c, ow, oh, in, w, bias));
  }
}

// Kernel, stride and crops are the same on both axes, so one number serves each. The sizes w and h
// leave out pad_in, and activation 1 clamps to a fixed bound of 2.
struct DeconvCase {
  const char* name;
  int k, s, groups, cin, cout, w, h;
  int lead, trail;  // rows and columns left out of the transposed result before and after
  int pad_in;       // zeros around the input, which the kernel reads as its centre
  uint32_t activation;
};

// The transposed convolution: raw[o][iy s + ky][ix s + kx] += w[o][i][ky][kx] in[g Cg + i][iy][ix],
// then the output is raw from (lead, lead) on.
std::vector<float> PlainDeconv(const DeconvCase& c, int ow, int oh, const std::vector<float>& in,
                               const std::vector<float>& w, const std::vector<float>& bias) {
  const int cg = c.cin / c.groups, og = c.cout / c.groups;
  // Sums are kept in double for the cropped output only; contributions that fall into the crop are
  // dropped instead of being stored and cut away later.
  std::vector<double> acc(size_t(ow) * oh * c.cout);
  for (int o = 0; o < c.cout; ++o) {
    // The bias goes in once per output element before the scattering starts, since an element may
    // receive many contributions or, where the stride exceeds the kernel, none at all.
    std::fill(acc.begin() + size_t(o) * ow * oh, acc.begin() + size_t(o + 1) * ow * oh, bias[o]);
    for (int i = 0; i < cg; ++i)
      for (int iy = 0; iy < c.h; ++iy)
        for (int ix = 0; ix < c.w; ++ix)
          for (int ky = 0; ky < c.k; ++ky)
            for (int kx = 0; kx < c.k; ++kx) {
              // Each input element spreads over a k x k patch, shifted back by the leading crop.
              // With stride 2 and lead 1, input column 0 and tap 0 land on -1 and are dropped,
              // while tap 1 lands on column 0.
              const int y = iy * c.s + ky - c.lead, x = ix * c.s + kx - c.lead;
              // The trailing crop has no term of its own: it has already shortened ow and oh, so
              // the upper limits remove it.
              if (y < 0 || x < 0 || y >= oh || x >= ow) continue;
              acc[(size_t(o) * oh + y) * ow + x] +=
                  double(w[((o * cg + i) * c.k + ky) * c.k + kx]) *
                  in[(size_t((o / og) * cg + i) * c.h + iy) * c.w + ix];
            }
  }
  std::vector<float> out(acc.size());
  // The 2.0 here has to stay equal to the bound that the deconvolution test hands to
  // ExpectEveryVariant.
  for (size_t i = 0; i < acc.size(); ++i)
    out[i] = float(c.activation == 1 ? std::min(std::max(acc[i], 0.0), 2.0) : acc[i]);
  return out;
}

// Every deconvolution name: odd sizes, groups whose channels do not fill a vector, the crops
// that names carry with and without a trailing one, and an input that arrives padded.
const DeconvCase kDeconvCases[] = {
    {"deconv_k2x2_s2x2_d1x1", 2, 2, 1, 3, 5, 7, 5, 0, 0, 0, 0},
    {"deconv_k3x3_s2x2_d1x1", 3, 2, 1, 4, 3, 9, 6, 0, 0, 1, 1},
    {"deconv_k3x3_s2x2_d1x1_p1x1", 3, 2, 1, 3, 4, 7, 5, 1, 0, 0, 0},
    {"deconv_k3x3_s2x2_d1x1_p1x1", 3, 2, 1, 3, 2, 5, 6, 1, 1, 0, 1},
    {"deconv_k3x3_s3x3_d1x1", 3, 3, 1, 2, 3, 5, 7, 0, 0, 0, 0},
    {"deconv_k4x4_s2x2_d1x1", 4, 2, 1, 3, 5, 6, 5, 0, 0, 0, 0},
    {"deconv_k4x4_s2x2_d1x1_p1x1x1x1", 4, 2, 1, 2, 3, 7, 5, 1, 1, 0, 1},
    {"deconv_k4x4_s4x4_d1x1", 4, 4, 1, 3, 2, 5, 3, 0, 0, 0, 0},
    {"deconv_k8x8_s4x4_d1x1", 8, 4, 1, 2, 3, 3, 4, 0, 0, 0, 0},
    {"deconv_k8x8_s8x8_d1x1", 8, 8, 1, 2, 2, 3, 2, 0, 0, 0, 0},
    {"deconv_k16x16_s8x8_d1x1", 16, 8, 1, 2, 3, 3, 2, 0, 0, 1, 0},
    {"group_deconv_k1x1_s2x2_d1x1", 1, 2, 2, 4, 6, 7, 5, 0, 0, 0, 0},
    {"group_deconv_k2x2_s2x2_d1x1", 2, 2, 3, 3, 6, 5, 3, 0, 0, 0, 1},
    {"group_deconv_k3x3_s2x2_d1x1", 3, 2, 2, 6, 4, 5, 7, 0, 0, 0, 0},
    {"group_deconv_k3x3_s3x3_d1x1", 3, 3, 2, 2, 4, 3, 5, 0, 0, 0, 0},
    {"group_deconv_k4x4_s2x2_d1x1", 4, 2, 2, 4, 2, 5, 3, 0, 0, 0, 0},
    {"group_deconv_k4x4_s4x4_d1x1", 4, 4, 5, 5, 5, 3, 3, 0, 0, 0, 0},
    {"group_deconv_k8x8_s4x4_d1x1", 8, 4, 2, 4, 4, 3, 2, 0, 0, 0, 0},
    {"group_deconv_k16x16_s8x8_d1x1", 16, 8, 2, 2, 2, 2, 3, 0, 0, 0, 1},
};

TEST_P(KernelTest, DeconvolutionMatchesPlainLoopInEveryVariant) {
  const bool half = GetParam();
  for (const DeconvCase& c : kDeconvCases) {
    // For k 3, stride 2 and width 7 with lead 1 and trail 0 this is 6 * 2 + 3 - 1 = 14. Width 5
    // with both crops at 1 gives 4 * 2 + 3 - 2 = 9.
    const int ow = (c.w - 1) * c.s + c.k - c.lead - c.trail;
    const int oh = (c.h - 1) * c.s + c.k - c.lead - c.trail;
    // The output size above comes from the unpadded input; pw and ph only describe the tensor
    // uploaded for the kernel.
    const int cg = c.cin / c.groups, pw = c.w + 2 * c.pad_in, ph = c.h + 2 * c.pad_in;
    std::vector<float> in = RandomValues(size_t(c.w) * c.h * c.cin, 4);
    std::vector<float> w = RandomValues(size_t(c.cout) * cg * c.k * c.k, 5);
    std::vector<float> bias = RandomValues(size_t(c.cout), 6);
    for (auto* v : {&in, &w, &bias})
      for (float& x : *v) x = Stored(x, half);
    // Copies the input into the centre of a zeroed tensor. With w = 9 and pad_in = 1 the rows are
    // 11 wide and input column 0 moves to column 1. PlainDeconv takes the unpadded input, because
    // zeros would add nothing to its sums.
    std::vector<float> padded(size_t(pw) * ph * c.cin, 0.0f);
    for (int i = 0; i < c.cin; ++i)
      for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x)
          padded[(size_t(i) * ph + y + c.pad_in) * pw + x + c.pad_in] =
              in[(size_t(i) * c.h + y) * c.w + x];
    ExpectEveryVariant({c.name,
                        {uint32_t(pw), uint32_t(ph), uint32_t(c.cin)},
                        {uint32_t(ow), uint32_t(oh), uint32_t(c.cout)},
                        uint32_t(c.k * c.k),
                        uint32_t(c.groups),
                        c.activation,
                        2.0f},
                       half, padded, w, bias, PlainDeconv(c, ow, oh, in, w, bias));
  }
}

// One window size and one stride serve both axes. The flag max picks the reference formula only;
// the kernel is chosen by name.
struct PoolCase {
  const char* name;
  int k, s;
  bool max;
  int w, h, c;
};

TEST_P(KernelTest, WindowPoolingMatchesPlainLoop) {
  const bool half = GetParam();
  for (const PoolCase& p : {PoolCase{"pooling_ave_k2x2_s2x2", 2, 2, false, 11, 9, 3},
                            PoolCase{"pooling_max_k3x3_s2x2", 3, 2, true, 13, 7, 5},
                            PoolCase{"pooling_max_k2x2_s2x2", 2, 2, true, 9, 9, 2},
                            PoolCase{"pooling_k1x1_s2x2", 1, 2, true, 7, 5, 3}}) {
    SCOPED_TRACE(p.name);
    // Only whole windows count. Width 11 with k 2 and stride 2 gives 9 / 2 + 1 = 5 columns, which
    // leaves input column 10 unread.
    const int ow = (p.w - p.k) / p.s + 1, oh = (p.h - p.k) / p.s + 1;
    std::vector<float> in = RandomValues(size_t(p.w) * p.h * p.c, 4);
    for (float& x : in) x = Stored(x, half);
    std::vector<float> want(size_t(ow) * oh * p.c);
    for (int c = 0; c < p.c; ++c)
      for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x) {
          // The maximum starts far below the test values so that the first sample replaces it; the
          // average starts from an empty sum.
          double r = p.max ? -1e30 : 0.0;
          for (int ky = 0; ky < p.k; ++ky)
            for (int kx = 0; kx < p.k; ++kx) {
              const double v = in[(size_t(c) * p.h + y * p.s + ky) * p.w + x * p.s + kx];
              r = p.max ? std::max(r, v) : r + v;
            }
          // No window reaches past the edge, so the average can divide by the full k * k
          // everywhere.
          want[(size_t(c) * oh + y) * ow + x] = float(p.max ? r : r / (p.k * p.k));
        }
    DeviceTensor din({uint32_t(p.w), uint32_t(p.h), uint32_t(p.c)}, half);
    DeviceTensor dout({uint32_t(ow), uint32_t(oh), uint32_t(p.c)}, half);
    din.Upload(in);
    Kernel k(p.name, half);
    ASSERT_TRUE(k.created());
    // Six words are set and the remaining ten are zero by aggregate initialisation.
    const Block16 blk{
        {uint32_t(p.w), uint32_t(p.h), din.row(), din.plane(), dout.row(), dout.plane()}};
    ASSERT_EQ(OclKernelBind(k.handle(), din.mem(), dout.mem(), blk), 0);
    k.Run(ow, oh, 1, p.c);
    ExpectClose(dout.Download(), want, half);
  }
}

TEST_P(KernelTest, GlobalPoolingReducesWholePlanes) {
  const bool half = GetParam();
  const uint32_t w = 37, h = 29, c = 3;
  std::vector<float> in = RandomValues(size_t(w) * h * c, 5);
  for (float& x : in) x = Stored(x, half);
  for (bool max : {false, true}) {
    std::vector<float> want(c);
    for (uint32_t p = 0; p < c; ++p) {
      double r = max ? -1e30 : 0.0;
      for (size_t i = 0; i < size_t(w) * h; ++i)
        r = max ? std::max(r, double(in[p * w * h + i])) : r + in[p * w * h + i];
      // The plane has 37 * 29 = 1073 elements, and the division happens once in double after the
      // whole sum.
      want[p] = float(max ? r : r / (w * h));
    }
    DeviceTensor din({w, h, c}, half);
    DeviceTensor dout({1, 1, c}, half);
    din.Upload(in);
    Kernel k(max ? "global_pooling_max" : "global_pooling_ave", half);
    ASSERT_TRUE(k.created());
    const Block8 blk{{w, h, 1, c, din.row(), din.plane(), dout.row(), dout.plane()}};
    // The reciprocal of the plane size is bound for both kernels, although the reference for the
    // maximum has no use for it.
    ASSERT_EQ(OclKernelBind(k.handle(), din.mem(), dout.mem(), 1.0f / float(w * h), blk), 0);
    // The work group is as large as the kernel allows on this device, but at most 256, so the
    // range below must be built from the same number.
    const uint32_t local = std::min<uint32_t>(256, uint32_t(OclKernelMaxWorkGroup(k.handle())));
    // All local sizes are reset before the first is set. The range is then local by c, so one
    // group spans the first dimension and the channels run along the second.
    for (uint32_t& l : k.handle()->local) l = 1;
    k.handle()->local[0] = local;
    k.Run(local, c, 1, 1);
    ExpectClose(dout.Download(), want, half);
  }
}

TEST_P(KernelTest, EltwiseBroadcastsItsSecondOperand) {
  const bool half = GetParam();
  const uint32_t w = 11, h = 7, c = 5;
  std::vector<float> a = RandomValues(size_t(w) * h * c, 6);
  std::vector<float> b = RandomValues(size_t(w) * h * c, 7);
  for (auto* v : {&a, &b})
    for (float& x : *v) x = Stored(x, half);
  // The shape of the second operand decides how it is spread: full size, one plane for all
  // channels, one value per channel, or a single value.
  struct Case {
    const char* name;
    Shape b_shape;
    uint32_t op;
  };
  for (const Case& e :
       {Case{"eltwise_matrix_matrix", {w, h, c}, 1}, Case{"eltwise_matrix_matrix", {w, h, 1}, 2},
        Case{"eltwise_matrix_vector", {1, 1, c}, 0}, Case{"eltwise_matrix_scalar", {1, 1, 1}, 3}}) {
    SCOPED_TRACE(std::string(e.name) + " op " + std::to_string(e.op));
    // Takes as many leading values of b as the shape holds: 5 for {1, 1, c}, 77 for one plane of
    // 11 x 7.
    const std::vector<float> bv(b.begin(),
                                b.begin() + size_t(e.b_shape.w) * e.b_shape.h * e.b_shape.planes);
    std::vector<float> want(a.size());
    for (uint32_t p = 0; p < c; ++p)
      for (uint32_t i = 0; i < w * h; ++i) {
        const float x = a[p * w * h + i];
        // Width 1 means a single value or one per channel. Otherwise the plane index wraps, so
        // with one plane p % 1 is 0 and all channels read the same plane.
        const float y = e.b_shape.w == 1 ? bv[e.b_shape.planes == 1 ? 0 : p]
                                         : bv[(p % e.b_shape.planes) * w * h + i];
        // Operation 1 adds and 2 takes the maximum; 0 and 3 both multiply.
        const float r = e.op == 1 ? x + y : e.op == 2 ? std::max(x, y) : x * y;
        want[p * w * h + i] = std::max(r, 0.0f);  // rectified
      }
    // The second operand is an activation of the network, also when it is one value a channel.
    DeviceTensor da({w, h, c}, half), db(e.b_shape, half), dout({w, h, c}, half);
    da.Upload(a);
    db.Upload(bv);
    Kernel k(e.name, half);
    ASSERT_TRUE(k.created());
    // Three groups of four words describe the first operand, the second operand and the output,
    // each ending in row and plane pitch. The second carries its own plane count, and the
    // operation is the word before last.
    const Block16 blk{{1, c, da.row(), da.plane(), 1, e.b_shape.planes, db.row(), db.plane(), 1, c,
                       dout.row(), dout.plane(), 0, 1, e.op, 0}};
    ASSERT_EQ(OclKernelBind(k.handle(), da.mem(), db.mem(), dout.mem(),
                            OclDataAbsentConstant(da.mem()), FLT_MAX, blk),
              0);
    k.Run(w, h, 1, c);
    ExpectClose(dout.Download(), want, half);
  }
}

TEST_P(KernelTest, ScaleHardSwishAndSoftmaxFollowTheirFormulas) {
  const bool half = GetParam();
  const uint32_t w = 9, h = 5, c = 3;
  // The range from -5 to 5 reaches past both bends of hard-swish, at -3 and 3, so its zero, curved
  // and linear parts can all occur.
  std::vector<float> in = RandomValues(size_t(w) * h * c, 8, -5.0f, 5.0f);
  std::vector<float> s = RandomValues(c, 9), t = RandomValues(c, 10);
  for (auto* v : {&in, &s, &t})
    for (float& x : *v) x = Stored(x, half);
  DeviceTensor din({w, h, c}, half), dout({w, h, c}, half);
  DeviceTensor ds({1, 1, c}, half, true), dt({1, 1, c}, half, true);
  din.Upload(in);
  ds.Upload(s);
  dt.Upload(t);
  std::vector<float> scaled(in.size()), swish(in.size()), soft(in.size());
  for (uint32_t p = 0; p < c; ++p)
    for (uint32_t i = 0; i < w * h; ++i) {
      const double x = in[p * w * h + i];
      scaled[p * w * h + i] = float(x * s[p] + t[p]);
      // For x = -4 the clamp gives 0, for x = 1 the result is 1 * 4 / 6, about 0.667, and for x =
      // 4 the clamp gives 6 and x comes back unchanged.
      swish[p * w * h + i] = float(x * std::min(std::max(x + 3, 0.0), 6.0) / 6);
      double m = -1e30, sum = 0;
      // Softmax runs over the channels at one position. Subtracting the largest value keeps the
      // exponents at or below 0 and the sum between 1 and c, without changing the quotient.
      for (uint32_t q = 0; q < c; ++q) m = std::max(m, double(in[q * w * h + i]));
      for (uint32_t q = 0; q < c; ++q) sum += std::exp(in[q * w * h + i] - m);
      soft[p * w * h + i] = float(std::exp(x - m) / sum);
    }
  {
    Kernel k("scale", half);
    // The offset tensor is bound in two slots, so its row and plane appear twice as well. The
    // output tensor is shared by the three kernels below, which is why each block downloads it
    // before the next one runs.
    const Block16 blk{{din.row(), din.plane(), 1, c, dout.row(), dout.plane(), ds.row(), ds.plane(),
                       dt.row(), dt.plane(), dt.row(), dt.plane(), 0, 0}};
    ASSERT_EQ(OclKernelBind(k.handle(), din.mem(), dout.mem(), ds.mem(), dt.mem(), dt.mem(),
                            FLT_MAX, blk),
              0);
    k.Run(w, h, 1, c);
    ExpectClose(dout.Download(), scaled, half);
  }
  {
    Kernel k("hardswish", half);
    const uint32_t blk[4] = {din.row(), din.plane(), dout.row(), dout.plane()};
    ASSERT_EQ(OclKernelBind(k.handle(), din.mem(), dout.mem(), blk), 0);
    k.Run(w, h, 1, c);
    ExpectClose(dout.Download(), swish, half);
  }
  {
    Kernel k("softmax_axis_c", half);
    const Block16 blk{{w, h, 1, c, din.row(), din.plane(), w, h, 1, c, dout.row(), dout.plane()}};
    ASSERT_EQ(OclKernelBind(k.handle(), din.mem(), dout.mem(), blk), 0);
    k.Run(w, h, 1, c);
    ExpectClose(dout.Download(), soft, half);
  }
}

TEST_P(KernelTest, ResamplingAndPaddingMatchPlainLoops) {
  const bool half = GetParam();
  const uint32_t w = 7, h = 5, c = 2;
  std::vector<float> in = RandomValues(size_t(w) * h * c, 11);
  for (float& x : in) x = Stored(x, half);
  // The sum p * h + y is unsigned, so a negative y would wrap round to a huge index; callers pass
  // coordinates already inside the input.
  auto at = [&](uint32_t p, int y, int x) { return double(in[(p * h + y) * w + x]); };
  DeviceTensor din({w, h, c}, half);
  din.Upload(in);
  // Bilinear, corners aligned (mode 0) and pixel centres (mode 1), to 13 x 9.
  const uint32_t ow = 13, oh = 9;
  for (uint32_t mode : {0u, 1u}) {
    SCOPED_TRACE("resize mode " + std::to_string(mode));
    // Aligned corners give (7 - 1) / (13 - 1) = 0.5, so output column 12 falls exactly on input
    // column 6. Pixel centres use the plain ratio 7 / 13.
    const float sx = mode == 0 ? float(w - 1) / (ow - 1) : float(w) / ow;
    const float sy = mode == 0 ? float(h - 1) / (oh - 1) : float(h) / oh;
    std::vector<float> want(size_t(ow) * oh * c);
    for (uint32_t p = 0; p < c; ++p)
      for (uint32_t y = 0; y < oh; ++y)
        for (uint32_t x = 0; x < ow; ++x) {
          auto pos = [&](uint32_t i, float s, uint32_t n) {
            // With pixel centres, output column 0 maps to 0.5 * 7 / 13 - 0.5, about -0.23, and is
            // held at 0; column 12 maps to about 6.23 and is held at 6 by the next line.
            const double v = mode == 1 ? std::max((i + 0.5) * s - 0.5, 0.0) : double(i) * s;
            return std::min(v, double(n - 1));
          };
          const double fy = pos(y, sy, h), fx = pos(x, sx, w);
          // Positions are never negative here, so the cast rounds down.
          const int y0 = int(fy), x0 = int(fx);
          // At the last row or column the neighbour is the element itself, which keeps the read in
          // bounds; its weight is 0 there. In mode 0, x = 3 gives position 1.5 and an even mix of
          // columns 1 and 2.
          const int y1 = std::min(y0 + 1, int(h) - 1), x1 = std::min(x0 + 1, int(w) - 1);
          const double ty = fy - y0, tx = fx - x0;
          const double top = at(p, y0, x0) * (1 - tx) + at(p, y0, x1) * tx;
          const double bot = at(p, y1, x0) * (1 - tx) + at(p, y1, x1) * tx;
          want[(p * oh + y) * ow + x] = float(top * (1 - ty) + bot * ty);
        }
    DeviceTensor dout({ow, oh, c}, half);
    Kernel k("resize_bilinear", half);
    const Block8 blk{{w, h, din.row(), din.plane(), dout.row(), dout.plane(), mode, 0}};
    // The kernel gets the same float factors the reference used, so their rounding cannot make the
    // two sides differ.
    const float scale[2] = {sx, sy};
    ASSERT_EQ(OclKernelBind(k.handle(), din.mem(), dout.mem(), blk, scale), 0);
    k.Run(ow, oh, 1, c);
    ExpectClose(dout.Download(), want, half);
  }
  {
    // Nearest neighbour: integer halving of the coordinates makes each input element fill a 2 x 2
    // square of the output.
    std::vector<float> want(size_t(2 * w) * 2 * h * c);
    for (uint32_t p = 0; p < c; ++p)
      for (uint32_t y = 0; y < 2 * h; ++y)
        for (uint32_t x = 0; x < 2 * w; ++x)
          want[(p * 2 * h + y) * 2 * w + x] = float(at(p, y / 2, x / 2));
    DeviceTensor dout({2 * w, 2 * h, c}, half);
    Kernel k("upsample_2x2", half);
    const Block8 blk{{din.row(), din.plane(), 2 * w, 2 * h, dout.row(), dout.plane(), 2, 2}};
    ASSERT_EQ(OclKernelBind(k.handle(), din.mem(), dout.mem(), 1.0f, blk), 0);
    k.Run(2 * w, 2 * h, 1, c);
    ExpectClose(dout.Download(), want, half);
  }
  for (bool constant : {true, false}) {
    SCOPED_TRACE(constant ? "padding_constant" : "padding_replicate");
    const uint32_t pw = w + 3, ph = h + 2;  // pads left 2, right 1, top 1, bottom 1
    std::vector<float> want(size_t(pw) * ph * c);
    for (uint32_t p = 0; p < c; ++p)
      for (int y = 0; y < int(ph); ++y)
        for (int x = 0; x < int(pw); ++x) {
          // Maps an output position back to the input by taking off the top pad of 1 and the left
          // pad of 2. Output (0, 0) becomes (-1, -2), which is the constant 0.5 in one mode and
          // element (0, 0) in the other.
          const int sy = y - 1, sx = x - 2;
          const bool inside = sy >= 0 && sx >= 0 && sy < int(h) && sx < int(w);
          want[(p * ph + y) * pw + x] =
              constant ? (inside ? float(at(p, sy, sx)) : 0.5f)
                       : float(at(p, std::clamp(sy, 0, int(h) - 1), std::clamp(sx, 0, int(w) - 1)));
        }
    DeviceTensor dout({pw, ph, c}, half);
    Kernel k(constant ? "padding_constant" : "padding_replicate", half);
    // The last two words are the left and top pads; the right and bottom pads show only in the
    // size of the output.
    const Block8 blk{{w, h, din.row(), din.plane(), dout.row(), dout.plane(), 2, 1}};
    ASSERT_EQ(OclKernelBind(k.handle(), din.mem(), dout.mem(), 0.5f, blk), 0);
    k.Run(pw, ph, 1, c);
    ExpectClose(dout.Download(), want, half);
  }
}

INSTANTIATE_TEST_SUITE_P(Storage, KernelTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Half" : "Float"; });

// Uses the plain fixture because both storage types take part in one run, so there is no parameter
// to vary.
TEST_F(GpuTest, ConversionsMoveBetweenFloatAndHalf) {
  const uint32_t w = 9, h = 3, c = 2;
  std::vector<float> in = RandomValues(size_t(w) * h * c, 12, -100.0f, 100.0f);
  DeviceTensor f({w, h, c}, false), hf({w, h, c}, true), back({w, h, c}, false);
  f.Upload(in);
  // The half flag follows the type that is written: true for the kernel producing half, false for
  // the one producing float.
  Kernel to_half("float2half", true), to_float("half2float", false);
  const uint32_t a[4] = {f.row(), f.plane(), hf.row(), hf.plane()};
  ASSERT_EQ(OclKernelBind(to_half.handle(), f.mem(), hf.mem(), a), 0);
  // This has to run first, since it fills the half tensor that the second kernel reads.
  to_half.Run(w, h, 1, c);
  const uint32_t b[4] = {hf.row(), hf.plane(), back.row(), back.plane()};
  ASSERT_EQ(OclKernelBind(to_float.handle(), hf.mem(), back.mem(), b), 0);
  to_float.Run(w, h, 1, c);
  std::vector<float> want(in.size());
  for (size_t i = 0; i < in.size(); ++i) want[i] = Stored(in[i], true);
  // Exact equality holds because float represents each half value exactly. The only rounding is on
  // the way to half, and it must agree with Stored to the last bit.
  EXPECT_EQ(back.Download(), want);
}

}  // namespace
}  // namespace orvnn::gpu::test
