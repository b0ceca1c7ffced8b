// The smooth and clamping activations: sigmoid, hyperbolic tangent, hard swish, hard sigmoid
// and clamp. The float sigmoid and tangent take each channel's values in groups of four
// through a polynomial exponential and the refined reciprocal estimate of the vector unit, and
// the last (count mod 4) values through the double-precision exponential, so that the tail of
// a channel may differ from its neighbours in the last bits. The 8-bit sigmoid and tangent
// look every sample up in the layer's 256-entry table. Every value is read before its position
// is written, so input and output may share memory.
#include <algorithm>
#include <cmath>

#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/layers/layer_io.h"
#include "orvnn/cpu/layers/vector_exp.h"
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_env.h"
#include "orvnn/cpu/op_log.h"
#include "platform/arm_float_twins.h"

namespace orvnn {
namespace {

using namespace layers;

// A group is four floats; MapChannel uses this only to decide which indices take the vector
// formula.
constexpr size_t kGroup = 4;
// The table starts directly after the common NetLayer part of the record, so the offset follows
// that struct's size.
constexpr uint32_t kTableOffset = sizeof(NetLayer);  // 256 bytes of the layer record
constexpr uint32_t kBoundLayout = 2;

// Computes 1 / (1 + exp(-x)) with a refined reciprocal in place of a division, so even x = 0
// reaches 0.5 only to the precision of the estimate.
float SigmoidVector(float x) { return RefinedReciprocal(1.0f + VectorExp(-x)); }
float SigmoidScalar(float x) {
  // Working in double keeps strongly negative inputs finite: x = -100 needs exp(100), about
  // 2.7e43, which is beyond a float. Where the double overflows too, 1 / inf still gives 0.
  return static_cast<float>(1.0 / (std::exp(-static_cast<double>(x)) + 1.0));
}
// Uses tanh(x) = (exp(2x) - 1) / (exp(2x) + 1), which needs a single exponential. For x = 0.5, e
// is about 2.718 and the result 1.718 / 3.718, about 0.462.
float TanhVector(float x) {
  const float e = VectorExp(x + x);
  return (e - 1.0f) * RefinedReciprocal(e + 1.0f);
}
// exp(2x) overflows a float above about 44: the quotient saturates to 1 there.
float TanhScalar(float x) {
  const float e = static_cast<float>(std::exp(static_cast<double>(x + x)));
  // Without this exit the quotient would be inf / inf, a NaN. The negative side needs no such
  // case: e falls to 0 and the quotient is -1.
  if (std::isinf(e)) return 1.0f;
  return (e - 1.0f) / (e + 1.0f);
}
// Branch-free x * clamp(x + 3, 0, 6) / 6, with the division replaced by a rounded constant. For x
// = -1 this is -1 * 2 / 6, about -0.333. From 3 upwards the product may miss x by a rounding step,
// and a finite input below -3 gives -0.0.
float HardSwishVector(float x) {
  return (x * std::min(std::max(x + 3.0f, 0.0f), 6.0f)) * 0.16666667f;
}
// Same curve as HardSwishVector, but the flat and linear parts are exact: 0 up to -3 and x itself
// from 3. Only the values between them go through the division.
float HardSwishScalar(float x) {
  if (x <= -3.0f) return 0.0f;
  if (x >= 3.0f) return x;
  return x * (x + 3.0f) / 6.0f;
}

// Groups of four by the vector formula, the rest by the scalar one.
template <float (*Vector)(float), float (*Scalar)(float)>
void MapChannel(const float* x, float* y, size_t count) {
  // Integer division drops the remainder: count = 10 gives grouped = 8, so indices 8 and 9 take
  // the scalar formula. A count below 4 is wholly scalar.
  const size_t grouped = count / kGroup * kGroup;
  for (size_t i = 0; i < grouped; ++i) y[i] = Vector(x[i]);
  for (size_t i = grouped; i < count; ++i) y[i] = Scalar(x[i]);
}

// The batch test is one-sided because the loops run over B(out): an input of 4 batches with an
// output of 2 is accepted, and its first 2 are processed. Equal planes give both tensors the same
// channel pitch.
bool SameExtents(const NetTensor& a, const NetTensor& b) {
  return C(a) == C(b) && H(a) == H(b) && W(a) == W(b) && Plane(a) == Plane(b) && B(a) >= B(b);
}

// The 8-bit counterpart of SameExtents, comparing the row pitch instead of the plane. Lookup and
// the 8-bit hard swish use one flat index for both tensors, so differing row padding would pair up
// the wrong samples.
bool SameRows(const NetTensor& a, const NetTensor& b) {
  return C(a) == C(b) && H(a) == H(b) && W(a) == W(b) && Row(a) == Row(b) && B(a) >= B(b);
}

// An image routine's own checks, each failure listed under the routine's name: the data
// pointers, then the extents. The size lines give the input's plane (8-bit: row) for both
// pitch fields; a line without pitch fields leaves the last two values unread.
struct ImageChecks {
  const char* routine;
  // Must hold two %p fields, filled with the input's and then the output's data pointer.
  const char* pointers;
  // Must hold six %d fields in the order W, H, C, input before output in each pair. Two pitch
  // fields may follow.
  const char* sizes;
};

constexpr const char* kFloatPointers = "pfInImgData: %p, pfOutImgData: %p\n";
constexpr const char* kFloatSizes =
    "iInW: %d, iOutW: %d, iInH: %d, iOutH: %d, iInCh: %d, iOutCh: %d, iInPitch: %d, iOutPitch: "
    "%d\n";

// The caller works out `same` beforehand, as it alone knows whether planes or rows must match.
// Pointers are tested first, so a null buffer is reported as such even when the extents differ
// too. At most one line is reported.
Status CheckImages(const ImageChecks& k, const NetTensor& in, const NetTensor& out, bool same) {
  if (in.data == nullptr || out.data == nullptr) {
    OpReport(k.routine, __LINE__, k.pointers, in.data, out.data);
    return kNnBadArgument;
  }
  if (!same) {
    // A mismatch in pitch alone does not show in the text, because the input's value is printed
    // for both tensors.
    const auto pitch = static_cast<int>(ElementSize(in.data_type) == 1 ? Row(in) : Plane(in));
    OpReport(k.routine, __LINE__, k.sizes, W(in), W(out), H(in), H(out), C(in), C(out), pitch,
             pitch);
    return kNnBadArgument;
  }
  return kNnOk;
}

// A failed routine's callers add their lines, innermost first.
Status Failed(Status s, const char* caller, const char* line, const char* outer = nullptr,
              const char* outer_line = nullptr) {
  // __LINE__ expands here, so every report made through this helper carries the helper's own line
  // number; the caller's name and text tell the reports apart. The status is handed back unchanged
  // so that a caller can return the call directly.
  OpReport(caller, __LINE__, line);
  if (outer != nullptr) OpReport(outer, __LINE__, outer_line);
  return s;
}

// Each channel of each batch is a separate MapChannel call, so the grouping restarts at every
// plane and a tail never runs into the next channel. The offsets are computed per tensor, and the
// bounds come from the output, which may have fewer batches.
template <float (*Vector)(float), float (*Scalar)(float)>
void FloatChannels(const NetTensor& in, const NetTensor& out, size_t count) {
  for (uint32_t b = 0; b < B(out); ++b)
    for (uint32_t c = 0; c < C(out); ++c)
      MapChannel<Vector, Scalar>(FloatData(in) + PlaneAt(in, b, c),
                                 FloatData(out) + PlaneAt(out, b, c), count);
}

// A float path of TanH or HardSwish: its routine's checks, then every channel of H x W values;
// a refusal adds the path's line and the run's.
struct FloatPath {
  ImageChecks checks;
  // `path` and `path_line` are reported right after the routine's own line; `run` and `run_line`
  // come last, as the outermost caller.
  const char* path;
  const char* path_line;
  const char* run;
  const char* run_line;
};

// Shared body of the float TanH and HardSwish paths, which differ only in the two formulas and the
// names in `k`. The formulas are template arguments, so they are bound at compile time.
template <float (*Vector)(float), float (*Scalar)(float)>
Status MapFloatPath(NetArena* net, uint32_t layer, const FloatPath& k) {
  const NetTensor& in = *Input(net, layer, 0);
  const NetTensor& out = *Output(net, layer);
  if (const Status s = CheckImages(k.checks, in, out, SameExtents(in, out)); s != kNnOk)
    return Failed(s, k.path, k.path_line, k.run, k.run_line);
  // The count is H x W and not the plane, so padding after a channel's values is neither read nor
  // written. Widening H first makes the product a size_t multiplication.
  FloatChannels<Vector, Scalar>(in, out, size_t{H(in)} * W(in));
  return kNnOk;
}

// y = T[x] over every sample of the padded rows.
void Lookup(NetArena* net, uint32_t layer, const NetTensor& in, const NetTensor& out) {
  // `layer` is a byte offset into the arena, so the table is found by plain addition. A uint8_t
  // index cannot pass entry 255, hence no range test in the loop.
  const uint8_t* table = ArenaBytes(net) + layer + kTableOffset;
  // Runs flat over whole planes, padding included, which is simpler than walking rows. It relies
  // on the callers having checked SameRows.
  const size_t n = size_t{B(out)} * C(out) * Plane(out);
  for (size_t i = 0; i < n; ++i) ByteData(out)[i] = table[ByteData(in)[i]];
}

constexpr const char* kSigmoidPath = "mf_OrvN_Sigmoid_FLOAT_Neon_OpEnv";

// An image: every channel of H x W values.
Status mf_OrvN_Sigmoid_Neon_Img_FL(const NetTensor& in, const NetTensor& out) {
  constexpr ImageChecks kChecks = {"mf_OrvN_Sigmoid_Neon_Img_FL", kFloatPointers, kFloatSizes};
  // The checks must pass before FloatChannels runs, since it forms pointers from both data fields
  // without testing them.
  if (const Status s = CheckImages(kChecks, in, out, SameExtents(in, out)); s != kNnOk)
    return Failed(s, kSigmoidPath, "Error: mf_OrvN_Sigmoid_Neon_Img_FL.");
  FloatChannels<SigmoidVector, SigmoidScalar>(in, out, size_t{H(in)} * W(in));
  return kNnOk;
}

// A vector (C = H = 1): the W values of each batch.
Status mf_OrvN_Sigmoid_Neon_Vec_FL(const NetTensor& in, const NetTensor& out) {
  constexpr const char* kRoutine = "mf_OrvN_Sigmoid_Neon_Vec_FL";
  // The vector routine repeats the tests by hand because its messages have other fields than the
  // ImageChecks formats: two lengths instead of six extents.
  if (in.data == nullptr || out.data == nullptr) {
    OpReport(kRoutine, __LINE__, "pfInpVecData: %p, pfOutVecData: %p\n", in.data, out.data);
    return Failed(kNnBadArgument, kSigmoidPath, "Error: mf_OrvN_Sigmoid_Neon_Vec_FL.");
  }
  // All extents are compared although only the widths are printed, so a mismatch in batches or
  // plane shows up as two equal lengths.
  if (!SameExtents(in, out)) {
    OpReport(kRoutine, __LINE__, "iInpLen: %d, iOutLen: %d\n", W(in), W(out));
    return Failed(kNnBadArgument, kSigmoidPath, "Error: mf_OrvN_Sigmoid_Neon_Vec_FL.");
  }
  FloatChannels<SigmoidVector, SigmoidScalar>(in, out, W(in));
  return kNnOk;
}

Status mf_OrvN_Sigmoid_forward(NetArena* net, uint32_t, uint32_t layer) {
  const NetTensor& in = *Input(net, layer, 0);
  const NetTensor& out = *Output(net, layer);
  if (in.data_type == dtype::kUint8) {
    // A size mismatch on the 8-bit path returns its status without a report, unlike the float
    // routines.
    if (!SameRows(in, out)) return kNnBadArgument;
    Lookup(net, layer, in, out);
    return kNnOk;
  }
  if (in.data_type != dtype::kFloat32) {
    OpReport("mf_OrvN_Sigmoid_forward", __LINE__, "Error: Unsupported Data type in Sigmoid.");
    return kNnNotSupported;
  }
  // Only the input's shape decides; SameExtents later holds the output to it. C = 10 with H = W =
  // 1 is therefore an image of ten one-value channels, each computed by the scalar formula,
  // whereas C = H = 1 with W = 10 is a vector with two groups and a tail of two.
  const bool vector = C(in) == 1 && H(in) == 1;
  const Status s =
      vector ? mf_OrvN_Sigmoid_Neon_Vec_FL(in, out) : mf_OrvN_Sigmoid_Neon_Img_FL(in, out);
  // Adds the outermost line to those the chosen routine has already reported, keeping the
  // innermost-first order.
  if (s != kNnOk)
    OpReport("mf_OrvN_Sigmoid_forward", __LINE__, "Error: mf_OrvN_Sigmoid_FLOAT_Neon_OpEnv.");
  return s;
}

constexpr const char* kTanHRun = "mf_OrvN_TanH_forward";

Status mf_OrvN_TanH_Quant_OpEnv_Neon_FL(NetArena* net, uint32_t, uint32_t layer) {
  static constexpr FloatPath kPath = {
      {"mf_OrvN_TanH_Neon_FL_InterFace", kFloatPointers, kFloatSizes},
      "mf_OrvN_TanH_Quant_OpEnv_Neon_FL",
      "[ERROR] mf_OrvN_TanH_Neon_FL_InterFace.",
      kTanHRun,
      "[ERROR] mf_OrvN_TanH_Quant_OpEnv_Neon_FL"};
  return MapFloatPath<TanhVector, TanhScalar>(net, layer, kPath);
}

Status mf_OrvN_TanH_Quant_OpEnv_NEON_U8(NetArena* net, uint32_t, uint32_t layer) {
  constexpr ImageChecks kChecks = {
      "mf_OrvN_TanH_Neon_U8_InterFace", "pucInImgData: %p, pucOutImgData: %p\n",
      "iInW: %d, iOutW: %d, iInH: %d, iOutH: %d, iInCh: %d, iOutCh: %d\n"};
  const NetTensor& in = *Input(net, layer, 0);
  const NetTensor& out = *Output(net, layer);
  // The 8-bit tensors are matched by row pitch, as the flat walk in Lookup requires. A refusal
  // leaves three lines: the interface's, this path's and the run's.
  if (const Status s = CheckImages(kChecks, in, out, SameRows(in, out)); s != kNnOk)
    return Failed(s, "mf_OrvN_TanH_Quant_OpEnv_NEON_U8", "[ERROR] mf_OrvN_TanH_Neon_U8_InterFace.",
                  kTanHRun, "[ERROR] mf_OrvN_TanH_Quant_OpEnv_NEON_U8");
  Lookup(net, layer, in, out);
  return kNnOk;
}

// Picks the path from the input's element type alone. An unsupported type returns kNnBadArgument
// here, while the other run functions in this unit return kNnNotSupported.
Status mf_OrvN_TanH_forward(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor& in = *Input(net, layer, 0);
  if (in.data_type == dtype::kFloat32) return mf_OrvN_TanH_Quant_OpEnv_Neon_FL(net, op_env, layer);
  if (in.data_type == dtype::kUint8) return mf_OrvN_TanH_Quant_OpEnv_NEON_U8(net, op_env, layer);
  if (in.data_type == dtype::kUint16) {
    OpReport(kTanHRun, __LINE__, "[ERROR] Unsupported Data Type (U16) in TanH");
  } else {
    OpReport(kTanHRun, __LINE__, "[ERROR] Unsupported Data Type (%d) in TanH\n", in.data_type);
  }
  return kNnBadArgument;
}

constexpr const char* kHardSwishRun = "mf_OrvN_HardSwish_forward";

Status mf_OrvN_HardSwish_Quant_OpEnv_Neon_FL(NetArena* net, uint32_t, uint32_t layer) {
  static constexpr FloatPath kPath = {
      {"mf_OrvN_HardSwish_Neon_FL_InterFace", kFloatPointers, kFloatSizes},
      "mf_OrvN_HardSwish_Quant_OpEnv_Neon_FL",
      "[ERROR] mf_OrvN_HardSwish_Neon_FL_InterFace.",
      kHardSwishRun,
      "[ERROR] mf_OrvN_HardSwish_Quant_OpEnv_Neon_FL"};
  return MapFloatPath<HardSwishVector, HardSwishScalar>(net, layer, kPath);
}

// g = clamp(2^(s-1) + d M2, 0, 2^s), a = d M1, y = Z_out + (g a + 2^(2s-1)) >> 2s.
Status mf_OrvN_HardSwish_Quant_OpEnv_Neon_U8(NetArena* net, uint32_t, uint32_t layer) {
  constexpr ImageChecks kChecks = {
      "mf_OrvN_HardSwish_Neon_FL_InterFace", kFloatPointers,
      "iInW: %d, iOutW: %d, iInH: %d, iOutH: %d, iInCh: %d, iOutCh: %d, iInWPitch: %d, "
      "iOutWPitch: %d\n"};
  const NetTensor& in = *Input(net, layer, 0);
  const NetTensor& out = *Output(net, layer);
  const auto& p = *At<LayerHardSwish>(net, layer);
  if (const Status s = CheckImages(kChecks, in, out, SameRows(in, out)); s != kNnOk)
    return Failed(s, "mf_OrvN_HardSwish_Quant_OpEnv_Neon_U8",
                  "[ERROR] mf_OrvN_HardSwish_Neon_FL_InterFace.", kHardSwishRun,
                  "[ERROR] mf_OrvN_HardSwish_Quant_OpEnv_Neon_U8");
  // The range keeps the shift counts below valid: 0 would make s - 1 wrap around to a huge count,
  // and at 31 the rounding term is 2^61, which still fits 64 bits.
  if (p.shift < 1 || p.shift > 31) return kNnBadArgument;
  const uint32_t s = p.shift;
  const int32_t half = int32_t{1} << (s - 1), one = static_cast<int32_t>(uint32_t{1} << s);
  const size_t n = size_t{B(out)} * C(out) * Plane(out);
  // The gate and the rescaled value are 32-bit, as the vector unit forms them: they wrap.
  const auto wrap = [](uint32_t v) { return static_cast<int32_t>(v); };
  // With s = 4, M2 = 3 and M1 = 16, d = 2 gives gate 8 + 6 = 14 and a = 32, so q = (448 + 128) >>
  // 8 = 2. For d = -4 the gate is -4, clamped to 0, and the output is the zero point. For d = 5 it
  // is 23, clamped to 16, and q = (1280 + 128) >> 8 = 5, simply a / 16.
  for (size_t i = 0; i < n; ++i) {
    // Subtracting as unsigned makes wrap-around well defined, and the cast restores the sign:
    // sample 5 with zero point 10 gives -5.
    const int32_t d = wrap(uint32_t{ByteData(in)[i]} - static_cast<uint32_t>(in.zero_point));
    const int32_t gate = wrap(static_cast<uint32_t>(half) +
                              static_cast<uint32_t>(d) * static_cast<uint32_t>(p.gate_mul));
    const int32_t g = std::min(std::max(gate, 0), one);
    const int64_t a = wrap(static_cast<uint32_t>(d) * static_cast<uint32_t>(p.rescale_mul));
    // The product is formed in 64 bits because both factors can use most of their 32. Adding half
    // the divisor before the shift rounds to nearest, with ties going upwards.
    const int64_t q = (int64_t{g} * a + (int64_t{1} << (2 * s - 1))) >> (2 * s);
    // The zero point is added in 64 bits and the sum clamped before narrowing; a plain cast would
    // turn -10 into 246 instead of 0.
    ByteData(out)[i] = static_cast<uint8_t>(std::clamp<int64_t>(q + out.zero_point, 0, 255));
  }
  return kNnOk;
}

Status mf_OrvN_HardSwish_forward(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor& in = *Input(net, layer, 0);
  if (in.data_type == dtype::kFloat32)
    return mf_OrvN_HardSwish_Quant_OpEnv_Neon_FL(net, op_env, layer);
  if (in.data_type == dtype::kUint8)
    return mf_OrvN_HardSwish_Quant_OpEnv_Neon_U8(net, op_env, layer);
  OpReport(kHardSwishRun, __LINE__, "[ERROR] Unsupported data type in HardSwish.");
  return kNnNotSupported;
}

constexpr const char* kHardSigmoidRun = "mf_OrvN_HardSigmoid_forward";

Status mf_OrvN_HardSigmoid_OpEnv_Neon_FL(NetArena* net, uint32_t, uint32_t layer) {
  constexpr ImageChecks kChecks = {"mf_OrvN_HardSigmoid_OpEnv_Neon_FL", kFloatPointers,
                                   kFloatSizes};
  const NetTensor& in = *Input(net, layer, 0);
  const NetTensor& out = *Output(net, layer);
  // There is no separate interface routine on this path, so a refusal adds just the run's line to
  // the one from CheckImages.
  if (const Status s = CheckImages(kChecks, in, out, SameExtents(in, out)); s != kNnOk)
    return Failed(s, kHardSigmoidRun, "[ERROR] mf_OrvN_HardSigmoid_OpEnv_Neon_FL");
  const auto& p = *At<LayerHardSigmoid>(net, layer);
  // The formula is the same for every element, with no group and tail split, so one flat loop over
  // whole planes serves and padding is transformed along with the values. Equal planes keep the
  // shared index aligned.
  const size_t n = size_t{B(out)} * C(out) * Plane(out);
  for (size_t i = 0; i < n; ++i) {
    // With alpha = 0.2 and beta = 0.5, x = 1 gives 0.7, while x = 4 gives 1.3 and is cut to 1. A
    // NaN input passes through both comparisons and stays NaN.
    const float v = p.beta + p.alpha * FloatData(in)[i];
    FloatData(out)[i] = std::max(std::min(v, 1.0f), 0.0f);
  }
  return kNnOk;
}

Status mf_OrvN_HardSigmoid_forward(NetArena* net, uint32_t op_env, uint32_t layer) {
  if (Input(net, layer, 0)->data_type != dtype::kFloat32) {
    OpReport(kHardSigmoidRun, __LINE__, "[ERROR] Unsupported data type in HardSigmoid (Neon).");
    return kNnNotSupported;
  }
  return mf_OrvN_HardSigmoid_OpEnv_Neon_FL(net, op_env, layer);
}

// y = max(min(x, upper[c]), lower[c]); one owned tensor serves as both bounds.
Status mf_OrvN_Clamp_OpEnv_Neon_FL(NetArena* net, uint32_t, uint32_t layer) {
  constexpr const char* kPath = "mf_OrvN_Clamp_OpEnv_Neon_FL";
  constexpr const char* kInterface = "mf_OrvN_Clamp_Neon_FL_InterFace";
  const NetTensor& in = *Input(net, layer, 0);
  const NetTensor& out = *Output(net, layer);
  const uint32_t owned = OwnedCount(net, layer);
  // With no owned tensor both bounds stay null, and the pointer test below refuses the layer.
  const NetTensor* upper = owned > 0 ? Owned(net, layer, 0) : nullptr;
  const NetTensor* lower = owned > 1 ? Owned(net, layer, 1) : upper;
  if (upper != nullptr && upper->layout != kBoundLayout) {
    OpReport(kPath, __LINE__, "[ERROR] The data layerout of max_coee is wrong.");
    return Failed(kNnBadArgument, "mf_OrvN_Clamp_forward", "[ERROR] mf_OrvN_Clamp_OpEnv_Neon_FL.");
  }
  const float* hi = upper != nullptr ? ConstFloats(net, *upper) : nullptr;
  const float* lo = lower != nullptr ? ConstFloats(net, *lower) : nullptr;
  // Has to come before the ElementCount calls, which dereference `upper` and `lower`. Past this
  // point both bound tensors exist.
  if (in.data == nullptr || out.data == nullptr || hi == nullptr || lo == nullptr) {
    OpReport(kInterface, __LINE__, "pfInImgData: %p, pfOutImgData: %p, pfMax: %p, pfMin: %p\n",
             in.data, out.data, static_cast<const void*>(hi), static_cast<const void*>(lo));
    return Failed(kNnBadArgument, kPath, "[ERROR] mf_OrvN_Clamp_Neon_FL_InterFace.",
                  "mf_OrvN_Clamp_forward", "[ERROR] mf_OrvN_Clamp_OpEnv_Neon_FL.");
  }
  // The loop reads hi[c] and lo[c] for each output channel, so both bounds need at least C(out)
  // elements. A bound that is too short is reported through the size line, which shows the image
  // extents only.
  const bool bounds_cover = ElementCount(*upper) >= C(out) && ElementCount(*lower) >= C(out);
  if (const Status s = CheckImages({kInterface, kFloatPointers, kFloatSizes}, in, out,
                                   bounds_cover && SameExtents(in, out));
      s != kNnOk)
    return Failed(s, kPath, "[ERROR] mf_OrvN_Clamp_Neon_FL_InterFace.", "mf_OrvN_Clamp_forward",
                  "[ERROR] mf_OrvN_Clamp_OpEnv_Neon_FL.");
  const size_t count = size_t{H(in)} * W(in);
  for (uint32_t b = 0; b < B(out); ++b)
    for (uint32_t c = 0; c < C(out); ++c) {
      const float* x = FloatData(in) + PlaneAt(in, b, c);
      float* y = FloatData(out) + PlaneAt(out, b, c);
      // The upper bound is applied first, so the lower one wins if they cross: x = 5 with hi = 1
      // and lo = 2 gives 2.
      for (size_t i = 0; i < count; ++i) y[i] = std::max(std::min(x[i], hi[c]), lo[c]);
    }
  return kNnOk;
}

Status mf_OrvN_Clamp_forward(NetArena* net, uint32_t op_env, uint32_t layer) {
  // The type is settled before the bounds are looked up, because the path below reads the samples
  // as floats without checking.
  if (Input(net, layer, 0)->data_type != dtype::kFloat32) {
    OpReport("mf_OrvN_Clamp_forward", __LINE__, "[ERROR] Unsupported data type in Clamp.");
    return kNnNotSupported;
  }
  return mf_OrvN_Clamp_OpEnv_Neon_FL(net, op_env, layer);
}

// The type word alone, or with eight (clamp: nine) words.
constexpr uint32_t kWordRecord = 4, kNineWords = 36, kTenWords = 40;

}  // namespace

// The run functions have internal linkage, so other translation units reach them through these
// descriptors. Each one binds a class, a record size in bytes and an entry point; none of the
// entry points reads the record behind `op_env`.
const OpEnvDesc Sigmoid_OpEnv =
    PlainOpEnvDesc<cpu_class::kSigmoid, kWordRecord, &mf_OrvN_Sigmoid_forward>();
const OpEnvDesc TanH_OpEnv = PlainOpEnvDesc<cpu_class::kTanH, kNineWords, &mf_OrvN_TanH_forward>();
const OpEnvDesc HardSwish_OpEnv =
    PlainOpEnvDesc<cpu_class::kHardSwish, kNineWords, &mf_OrvN_HardSwish_forward>();
const OpEnvDesc HardSigmoid_OpEnv =
    PlainOpEnvDesc<cpu_class::kHardSigmoid, kNineWords, &mf_OrvN_HardSigmoid_forward>();
const OpEnvDesc Clamp_OpEnv =
    PlainOpEnvDesc<cpu_class::kClamp, kTenWords, &mf_OrvN_Clamp_forward>();

}  // namespace orvnn
