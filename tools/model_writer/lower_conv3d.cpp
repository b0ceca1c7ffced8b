/*
 * Rewrites a 3-D convolution's weights for the chosen CPU scheme before they are stored.
 * PackConv3D copies the source layer, picks an arrangement and checks the constants against it;
 * bytes then go through PackByteWeights, floats straight to Arrange or WinogradDomain. The byte
 * path may also set the multiplier and the bias flag in the layer's arena record. The reworked
 * copy is stored by PackConstantsAsGiven, and only then is the weights tensor marked with its
 * arrangement.
 */
#include "tools/model_writer/lower_conv3d.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "orvnn/core/arena.h"
#include "orvnn/core/layer_records.h"
#include "orvnn/core/net.h"
#include "orvnn/cpu/volume/conv3d.h"

namespace orvnn::writer {
namespace {

namespace arrangement = volume::conv3d_layout;

// `cig` is input channels per group and `kvol` the taps of one kernel, kD x kH x kW. `depthwise`
// needs one input and one output channel per group: 16 outputs in 8 groups do not count.
struct KernelShape {
  uint32_t cout, cig, groups, kvol;
  bool depthwise;
};

// The writer's choice: the sliding window for groups and for most kernels, the direct scheme
// for 3x3x3 kernels of unit steps, the column matrix (read in place, no copy) for 1x1x1
// kernels of unit steps without pads.
uint32_t ChooseArrangement(const LayerOp57& p, const WriteOptions& options) {
  // A layout named in the options overrides the choice without a look at the layer; PackConv3D
  // checks the value afterwards.
  if (options.cpu_conv3d_layout != 0) return options.cpu_conv3d_layout;
  if (p.group != 1) return arrangement::kSlide;
  const bool unit = p.stride_d == 1 && p.stride_h == 1 && p.stride_w == 1 && p.dilation_d == 1 &&
                    p.dilation_h == 1 && p.dilation_w == 1;
  const bool k3 = p.kernel_d == 3 && p.kernel_h == 3 && p.kernel_w == 3;
  const bool k1 = p.kernel_d == 1 && p.kernel_h == 1 && p.kernel_w == 1;
  const bool pads = (p.pad_before_d | p.pad_before_h | p.pad_before_w | p.pad_after_d |
                     p.pad_after_h | p.pad_after_w) != 0;
  if (unit && k3) return arrangement::kDirect;
  if (unit && k1 && !pads) return arrangement::kColumns;
  return arrangement::kSlide;
}

// Index of weight (oc, ci, tap) in each arrangement but Winograd's; filler slots keep `filler`.
template <class T>
std::vector<T> Arrange(const std::vector<T>& plain, uint32_t kind, const KernelShape& k, T filler) {
  if (kind == arrangement::kDirect) return plain;
  const uint32_t cog = k.cout / k.groups;
  // Output channels are stored in blocks of four, so counts round up: 6 becomes 8. Depthwise
  // layers round the whole channel count, not each group, or every single-channel group would take
  // four lanes.
  const size_t cout4 = (k.cout + 3) / 4 * 4, cog4 = (cog + 3) / 4 * 4;
  const size_t per_out = size_t{k.cig} * k.kvol;
  const size_t count = kind == arrangement::kColumns ? cout4 * per_out
                       : k.depthwise                 ? cout4 * k.kvol
                                                     : k.groups * cog4 * per_out;
  std::vector<T> packed(count, filler);
  for (uint32_t oc = 0; oc < k.cout; ++oc)
    for (uint32_t ci = 0; ci < k.cig; ++ci)
      for (uint32_t t = 0; t < k.kvol; ++t) {
        size_t at = 0;
        if (kind == arrangement::kColumns || k.depthwise) {
          at = size_t{oc} / 4 * 4 * per_out + 4 * (size_t{ci} * k.kvol + t) + oc % 4;
        } else {
          const uint32_t group = oc / cog, j = oc % cog;
          // Each group is padded by itself, so no block mixes two groups. With 12 outputs in 2
          // groups, cog is 6 and cog4 is 8; for per_out 81, output 7 is group 1, j 1, and its
          // first weight lands at 1 x 8 x 81 + 0 + 0 + 1 = 649.
          at = group * cog4 * per_out + size_t{j} / 4 * 4 * per_out +
               4 * (size_t{ci} * k.kvol + t) + j % 4;
        }
        packed[at] = plain[(size_t{oc} * k.cig + ci) * k.kvol + t];
      }
  return packed;
}

// G g G^T along the three axes, U[p][q][c][i] with p = 16 a + 4 b + e and output channel
// 4 q + i; `scale` 8 gives the 8-bit path's integers.
std::vector<double> WinogradDomain(const std::vector<double>& g3, uint32_t cout, uint32_t cin,
                                   double scale) {
  // Entries are multiples of one half, so a product of three is a multiple of 1/8 and a scale of 8
  // turns whole weights into whole results. An all-ones kernel at a = b = e = 1 sums to 27 / 8 =
  // 3.375, stored as 27.
  static constexpr double kG[4][3] = {{1, 0, 0}, {0.5, 0.5, 0.5}, {0.5, -0.5, 0.5}, {0, 0, 1}};
  const size_t blocks = (cout + 3) / 4;
  std::vector<double> u(64 * blocks * 4 * cin, 0.0);
  for (uint32_t oc = 0; oc < cout; ++oc)
    for (uint32_t ci = 0; ci < cin; ++ci) {
      const double* w = &g3[(size_t{oc} * cin + ci) * 27];
      for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b)
          for (int e = 0; e < 4; ++e) {
            double sum = 0.0;
            for (int kd = 0; kd < 3; ++kd)
              for (int kh = 0; kh < 3; ++kh)
                for (int kw = 0; kw < 3; ++kw)
                  sum += kG[a][kd] * kG[b][kh] * kG[e][kw] * w[(kd * 3 + kh) * 3 + kw];
            const size_t p = 16 * a + 4 * b + e;
            u[((p * blocks + oc / 4) * cin + ci) * 4 + oc % 4] = scale * sum;
          }
    }
  return u;
}

// The 8-bit kernels take the input bytes as they are: bias - zi * sum of (w - zw) over the
// output channel's weights gives the sums of (w - zw)(x - zi).
void FoldInputZero(Constant& bias, const Constant& w, const KernelShape& k, int32_t zi) {
  const size_t per_out = size_t{k.cig} * k.kvol;
  for (uint32_t oc = 0; oc < k.cout; ++oc) {
    int64_t sum = 0;
    for (size_t i = 0; i < per_out; ++i) sum += int64_t{w.raw[oc * per_out + i]} - w.zero_point;
    int32_t b;
    std::memcpy(&b, bias.raw.data() + 4 * oc, 4);
    b = static_cast<int32_t>(b - zi * sum);
    std::memcpy(bias.raw.data() + 4 * oc, &b, 4);
  }
}

Status PackByteWeights(LoweringContext& context, GraphLayer& g, uint32_t kind,
                       const KernelShape& k) {
  auto& p = *At<LayerOp57>(context.net, context.layer);
  const NetTensor* in = TensorAt(context.net, LayerInputTensor(context.net, context.layer, 0));
  const NetTensor* out = TensorAt(context.net, LayerOutputTensor(context.net, context.layer, 0));
  Constant& w = g.owned[0];
  // A zero multiplier means it is still to be derived; one already set is kept. Scales 0.02 and
  // 0.005 over 0.05 give 0.002, which at shift 16 is 131.
  if (p.quant_mul == 0)
    p.quant_mul = FixedMultiplier(double{in->scale} * w.scale / out->scale, p.quant_shift);
  if (kind == arrangement::kWinograd) {
    std::vector<double> centred(w.raw.size());
    // The zero point is taken off before the transform, which mixes the taps. This branch returns
    // without touching the bias.
    for (size_t i = 0; i < centred.size(); ++i)
      centred[i] = static_cast<double>(int32_t{w.raw[i]} - w.zero_point);
    const std::vector<double> u = WinogradDomain(centred, k.cout, k.cig, 8.0);
    std::vector<int16_t> packed(u.size());
    for (size_t i = 0; i < u.size(); ++i) packed[i] = static_cast<int16_t>(std::lround(u[i]));
    w.raw.resize(packed.size() * sizeof(int16_t));
    std::memcpy(w.raw.data(), packed.data(), w.raw.size());
    return kNnOk;
  }
  if (p.bias_term != 0 && g.owned.size() < 2) return kNnBadArgument;
  if (p.bias_term == 0) {
    // The insertion can move the constants, so `w` must not be used after it; the weights are
    // fetched again below.
    g.owned.insert(g.owned.begin() + 1, Constant{.shape = {.w = k.cout},
                                                 .data_type = dtype::kInt32,
                                                 .raw = std::vector<uint8_t>(4 * k.cout, 0)});
    p.bias_term = 1;
  }
  if (g.owned[1].raw.size() != 4 * size_t{k.cout}) return kNnBadArgument;
  // Folding reads the weights in plain order and so must precede Arrange, whose filler is the zero
  // point, adding nothing to a sum of w - zw.
  FoldInputZero(g.owned[1], g.owned[0], k, in->zero_point);
  Constant& weights = g.owned[0];
  weights.raw = Arrange(weights.raw, kind, k, static_cast<uint8_t>(weights.zero_point));
  return kNnOk;
}

}  // namespace

Status PackConv3D(LoweringContext& context) {
  if (context.source.owned.empty()) return PackConstantsAsGiven(context);
  GraphLayer g = context.source;
  const auto& p = *At<LayerOp57>(context.net, context.layer);
  const uint32_t kind = ChooseArrangement(p, context.options);
  Constant& w = g.owned[0];
  const bool is_byte = w.data_type == dtype::kUint8;
  const KernelShape k = {w.shape.b, w.shape.c, p.group, w.shape.d * w.shape.h * w.shape.w,
                         w.shape.c == 1 && w.shape.b == p.group};
  const size_t count = size_t{k.cout} * k.cig * k.kvol;
  // The test for at least one group comes first because the remainder divides by it.
  const bool shaped = k.groups >= 1 && k.cout % k.groups == 0 &&
                      (is_byte ? w.raw.size() == count : w.values.size() == count && w.raw.empty());
  const bool winograd_shaped = w.shape.d == 3 && w.shape.h == 3 && w.shape.w == 3;
  if (!shaped || (kind == arrangement::kWinograd && !winograd_shaped)) return kNnBadArgument;
  if (kind != arrangement::kDirect && kind != arrangement::kSlide &&
      kind != arrangement::kWinograd && kind != arrangement::kColumns)
    return kNnBadArgument;
  if (is_byte) {
    const Status s = PackByteWeights(context, g, kind, k);
    if (s != kNnOk) return s;
  } else if (kind == arrangement::kWinograd) {
    const std::vector<double> plain(w.values.begin(), w.values.end());
    const std::vector<double> u = WinogradDomain(plain, k.cout, k.cig, 1.0);
    w.values.assign(u.begin(), u.end());
  } else {
    w.values = Arrange(w.values, kind, k, 0.0f);
  }
  Constant& packed = g.owned[0];
  // The packed data no longer follows the five dimensions, so the shape becomes a flat count. For
  // 8-bit layers it counts bytes: Winograd weights for 6 outputs and 2 inputs are 64 x 2 x 4 x 2 =
  // 1024 values, hence 2048.
  packed.shape = {.w = static_cast<uint32_t>(is_byte ? packed.raw.size() : packed.values.size())};
  LoweringContext packed_context{context.net, context.layer, g, context.options, context.weights};
  const Status s = PackConstantsAsGiven(packed_context);
  if (s != kNnOk) return s;
  TensorAt(context.net, LayerOwnedTensor(context.net, context.layer, 0))->layout = kind;
  return kNnOk;
}

}  // namespace orvnn::writer
