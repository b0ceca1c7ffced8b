// The reduction operator: across channels (float mean, sum or maximum, one plane per batch) or
// across height and width (float mean or sum, 8-bit mean; one value per channel, in the first
// element of the channel's output plane). The sums follow the vector unit's grouping: the
// channel mean multiplies the positions in groups of four by a twice refined reciprocal of C
// and divides the rest; the plane sum runs in four lanes over groups of eight.
#include <algorithm>

#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/layers/layer_io.h"
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_env.h"
#include "orvnn/cpu/op_log.h"
#include "platform/arm_float_twins.h"

namespace orvnn {
namespace {

using namespace layers;

// The forward function reads the layer's five axis flags and the input's data type and picks one
// of three routines: a float reduction across channels, a float reduction across each plane, or an
// 8-bit plane mean. Each routine checks shapes first and then loops over the input's batches, so
// batches the output has beyond those keep their old contents. The float routines share a check
// that rules out empty planes and null buffers, and the code after it relies on that. Nothing is
// kept between runs.
constexpr const char* kRunTag = "71d5b3e9c0a24f86b1e7d3c5a9f04e28";
// Operation codes as the layer stores them. The channel path takes all three, the float plane path
// takes mean and sum, and the 8-bit path takes the mean alone.
constexpr uint32_t kMean = 0, kSum = 1, kMax = 5;
// Positions in the layer's reduce array.
constexpr uint32_t kFlagB = 0, kFlagC = 1, kFlagH = 2, kFlagW = 3, kFlagD = 4;
// PlaneSum adds x[i + l] and x[i + kGroup + l] to lane l, so kWideGroup has to stay twice kGroup.
constexpr size_t kGroup = 4, kWideGroup = 8;

// Starts from a coarse hardware-style estimate of 1/c and applies two Newton steps. The result may
// differ from 1.0f / c in the last bits, so replacing it by a division can change the channel
// mean.
float RefinedTwice(float c) {
  float r = dl::platform::ArmRecipEstimate(c);
  r = r * dl::platform::ArmRecipStep(c, r);
  return r * dl::platform::ArmRecipStep(c, r);
}

// The float forms' checks: a plane of at least one value, and both tensors with data.
bool PlaneShapeOk(const char* tag, const NetTensor& in, const NetTensor& out) {
  if (H(in) < 1 || W(in) < 1) {
    OpReport(tag, __LINE__,
             "iInpOriHgt: %d, iInpOriWth: %d, size: %d, iInpOriChnl: %d, pstOutImg->iImgChnl: %d\n",
             H(in), W(in), H(in) * W(in), C(in), C(out));
    return false;
  }
  if (in.data == nullptr || out.data == nullptr) {
    OpReport(tag, __LINE__, "pfInpDataBuf: %p, pfOutDataBuf: %p\n", in.data, out.data);
    return false;
  }
  return true;
}

Status AcrossChannels(uint32_t op, const NetTensor& in, NetTensor& out) {
  constexpr const char* kTag = "mf_OrvN_Reduction_C_Neon_FL";
  if (op != kMean && op != kSum && op != kMax) {
    OpReport(kTag, __LINE__, "[Error]: Unsupported Reduction Type (%d).\n", op);
    return kNnBadArgument;
  }
  if (!PlaneShapeOk(kTag, in, out)) return kNnBadArgument;
  if (H(out) != H(in) || W(out) != W(in) || C(out) < 1 || B(out) < B(in)) return kNnBadArgument;
  const size_t n = size_t{H(in)} * W(in);
  const float r = RefinedTwice(static_cast<float>(C(in)));
  for (uint32_t b = 0; b < B(in); ++b) {
    float* y = FloatData(out) + PlaneAt(out, b, 0);
    // The output plane is itself the accumulator and is reset before any input is read, so input
    // values sharing its memory would be lost. The maximum starts at the lowest finite float, the
    // sums at zero.
    std::fill(y, y + n, op == kMax ? -3.4028235e38f : 0.0f);
    for (uint32_t c = 0; c < C(in); ++c) {
      const float* x = FloatData(in) + PlaneAt(in, b, c);
      for (size_t q = 0; q < n; ++q) y[q] = op == kMax ? (y[q] > x[q] ? y[q] : x[q]) : y[q] + x[q];
    }
    if (op != kMean) continue;
    // With 10 positions, 0 to 7 are multiplied by r, while 8 and 9 are divided by C.
    const size_t grouped = n / kGroup * kGroup;
    for (size_t q = 0; q < grouped; ++q) y[q] = y[q] * r;
    for (size_t q = grouped; q < n; ++q) y[q] = y[q] / static_cast<float>(C(in));
  }
  return kNnOk;
}

float PlaneSum(const float* x, size_t n) {
  float lane[kGroup] = {};
  // For n = 19 the lanes cover 16 values, lane 0 taking x[0], x[4], x[8] and x[12], and x[16] to
  // x[18] are added singly afterwards. Float addition is not associative, so another order can
  // change the result. Below 8 values only the tail loop runs.
  const size_t grouped = n / kWideGroup * kWideGroup;
  for (size_t i = 0; i < grouped; i += kWideGroup)
    for (size_t l = 0; l < kGroup; ++l) lane[l] = (lane[l] + x[i + l]) + x[i + kGroup + l];
  float s = (((lane[0] + lane[1]) + lane[2]) + lane[3]) + 0.0f;
  for (size_t i = grouped; i < n; ++i) s += x[i];
  return s;
}

Status AcrossPlane(uint32_t op, const NetTensor& in, NetTensor& out) {
  constexpr const char* kTag = "mf_OrvN_Reduction_HW_Neon_FL";
  if (op != kMean && op != kSum) {
    OpReport(kTag, __LINE__, "[Error]: Unsupported Reduction Type (%d).\n", op);
    return kNnBadArgument;
  }
  if (C(out) != C(in) || !PlaneShapeOk(kTag, in, out)) return kNnBadArgument;
  if (B(out) < B(in)) return kNnBadArgument;
  const size_t n = size_t{H(in)} * W(in);
  for (uint32_t b = 0; b < B(in); ++b)
    for (uint32_t c = 0; c < C(in); ++c) {
      const float s = PlaneSum(FloatData(in) + PlaneAt(in, b, c), n);
      // PlaneShapeOk has ensured n is at least 1, so the mean never divides by zero.
      FloatData(out)[PlaneAt(out, b, c)] = op == kSum ? s : s / static_cast<float>(n);
    }
  return kNnOk;
}

// The mean rounded half up: (n + 2 S) / 2n.
Status QuantMean(const NetTensor& in, NetTensor& out) {
  if (C(out) != C(in) || B(out) < B(in)) return kNnBadArgument;
  const uint64_t n = uint64_t{H(in)} * W(in);
  for (uint32_t b = 0; b < B(in); ++b)
    for (uint32_t c = 0; c < C(in); ++c) {
      uint64_t s = 0;
      for (uint32_t h = 0; h < H(in); ++h) {
        const uint8_t* x = ByteData(in) + PlaneAt(in, b, c) + h * Row(in);
        for (uint32_t w = 0; w < W(in); ++w) s += x[w];
      }
      // With n = 4, a sum of 10 gives 24 / 8 = 3 and a sum of 9 gives 22 / 8 = 2. A plane of all
      // 255 gives 255.5, cut to 255, so the cast loses nothing. An empty plane gives 0.
      ByteData(out)[PlaneAt(out, b, c)] = static_cast<uint8_t>(n == 0 ? 0 : (n + 2 * s) / (2 * n));
    }
  return kNnOk;
}

Status mf_OrvN_Reduction_forward(NetArena* net, uint32_t, uint32_t layer) {
  const NetTensor& in = *Input(net, layer, 0);
  NetTensor& out = *Output(net, layer);
  const auto& p = *At<LayerReduction>(net, layer);
  const uint32_t* f = p.reduce;
  const bool plane_flags =
      f[kFlagB] == 0 && f[kFlagC] == 0 && f[kFlagH] == 1 && f[kFlagW] == 1 && f[kFlagD] == 0;
  const bool channel_flags =
      f[kFlagB] == 0 && f[kFlagC] == 1 && f[kFlagH] == 0 && f[kFlagW] == 0 && f[kFlagD] == 0;
  if (in.data_type == dtype::kUint8) {
    // QuantMean does not test the data pointers itself, so they are tested here.
    if (!plane_flags || p.operation != kMean || out.data_type != dtype::kUint8 ||
        in.data == nullptr || out.data == nullptr)
      return kNnBadArgument;
    return QuantMean(in, out);
  }
  if (in.data_type != dtype::kFloat32) {
    OpReport(kRunTag, __LINE__, "Error: Unsupported Data Type.");
    return kNnNotSupported;
  }
  if (!plane_flags && !channel_flags) {
    OpReport(kRunTag, __LINE__, "Unsupportedattribute of axis in ReductionOp.");
    return kNnBadArgument;
  }
  if (out.data_type != dtype::kFloat32) return kNnBadArgument;
  const Status s =
      channel_flags ? AcrossChannels(p.operation, in, out) : AcrossPlane(p.operation, in, out);
  if (s != kNnOk) OpReport(kRunTag, __LINE__, "[Error]: mf_OrvN_Reduction_Neon_FL.");
  return s;
}

// Feeds both the Construct template and the descriptor, which keeps the two sizes equal.
constexpr uint32_t kReductionRecord = 36;

}  // namespace

constexpr auto* mf_OrvN_Reduction_OpEnv_Construct =
    &OpEnvConstruct<cpu_class::kReduction, kReductionRecord>;
constexpr auto* mf_OrvN_Reduction_OpEnv_Prepare = &OpEnvDefaultPrepare;
const OpEnvDesc Reduction_OpEnv =
    NamedOpEnvDesc(kReductionRecord, mf_OrvN_Reduction_OpEnv_Construct, &OpEnvDefaultSlot,
                   mf_OrvN_Reduction_OpEnv_Prepare, &mf_OrvN_Reduction_forward);

}  // namespace orvnn
