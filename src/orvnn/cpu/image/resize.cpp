// The bilinear and nearest-neighbour resize layers on float and 8-bit planes. The bilinear
// operator reads its source indices and weights from a coordinate table (rebuilt in its
// workspace at every run, or stored with the model for the shapes it was built for); the
// nearest operator computes its indices per run.
#include "orvnn/cpu/image/resize.h"

#include <cmath>
#include <cstring>

#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/image/image_common.h"
#include "orvnn/cpu/layers/layer_io.h"
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_log.h"

namespace orvnn {
namespace image {
namespace {

// Resizes float and 8-bit tensors one plane at a time, by bilinear blending or by picking the
// nearest sample. Both forward functions refuse unsupported types and unsuitable outputs first,
// then walk the output's items and planes and pass each plane to a kernel. The bilinear one must
// first have a coordinate table, with the column entries ahead of the row entries: it rebuilds the
// table in work memory or validates the one stored with the model. The nearest one keeps no state
// and derives its indices from two ratios. The descriptors at the end connect these functions to
// the operator interface.
constexpr char kBilinearTag[] = "7d2a9f4c1e0b36d8a5f2c7e049b1d3a6";
constexpr char kNearestTag[] = "c0e8b4a2d7f19365e1a0c8d4f6b2e97a";
// Larger products than 255 x 2^23 leave the 32 bits of the 8-bit interpolation.
constexpr int32_t kMaxFractionBits = 23;

// Strides count elements, not bytes, so the same offsets serve float and byte pointers.
struct Plane {
  int32_t row;   // elements
  size_t plane;  // elements
};
Plane PlaneOf(const NetTensor& t) {
  const TensorStrides s = CpuStrides(t);
  return {static_cast<int32_t>(s.row), s.channel};
}

// The weight word has two readings: the bit pattern of a float for float tensors, an integer with
// `bits` fraction bits for 8-bit ones. Copying the bytes reinterprets the word without breaking
// the aliasing rules.
float Weight(const BilinearEntry& e) {
  float f;
  std::memcpy(&f, &e.weight, 4);
  return f;
}

// The stored table fits the current shapes: recorded extents agree and every index and weight
// lies in range.
bool StoredTableFits(const ResizeBilinearOpEnv& env, const BilinearEntry* table, int32_t w,
                     int32_t h, int32_t ow, int32_t oh, bool fixed, int32_t bits) {
  // When both output extents are zero the shapes count as not recorded, and the table is judged by
  // its entries alone.
  const bool recorded = env.built_out_w != 0 || env.built_out_h != 0;
  if (recorded &&
      (static_cast<int32_t>(env.built_out_w) != ow || static_cast<int32_t>(env.built_out_h) != oh ||
       static_cast<int32_t>(env.built_in_w) != w || static_cast<int32_t>(env.built_in_h) != h))
    return false;
  for (int32_t i = 0; i < ow + oh; ++i) {
    // The first ow entries index columns and are held against the width; the oh entries after them
    // index rows and are held against the height.
    const int32_t n = i < ow ? w : h;
    const BilinearEntry& e = table[i];
    if (e.lower < 0 || e.upper < 0 || e.lower >= n || e.upper >= n) return false;
    // A weight equal to one is accepted, for instance 4194304 at 22 bits. The float test is
    // written as a negated range so that a NaN, which fails every comparison, is refused as well.
    if (fixed ? e.weight > (1u << bits) : !(Weight(e) >= 0.0f && Weight(e) <= 1.0f)) return false;
  }
  return true;
}

// Blends along the two source rows first, then between the results. Samples 10, 20 above and 30,
// 40 below with fx = 0.25 and fy = 0.5 give 12.5 and 32.5, then 22.5. Columns from ow up to the
// row stride are left untouched.
void BilinearFloat(const float* in, Plane pi, float* out, Plane po, int32_t oh, int32_t ow,
                   const BilinearEntry* xs, const BilinearEntry* ys) {
  for (int32_t r = 0; r < oh; ++r) {
    const BilinearEntry y = ys[r];
    const float fy = Weight(y);
    const float* r0 = in + y.lower * pi.row;
    const float* r1 = in + y.upper * pi.row;
    float* o = out + r * po.row;
    for (int32_t j = 0; j < ow; ++j) {
      const BilinearEntry x = xs[j];
      const float fx = Weight(x);
      const float top = r0[x.lower] + fx * (r0[x.upper] - r0[x.lower]);
      const float bottom = r1[x.lower] + fx * (r1[x.upper] - r1[x.lower]);
      o[j] = top + fy * (bottom - top);
    }
  }
}

// Same walk as the float kernel, with integer weights and shifts that round down. At 22 bits a
// weight of 1048576 is a quarter: going from 10 to 20 gives 10 + 2 = 12, while going from 20 to 10
// gives 20 - 3 = 17.
void BilinearBytes(const uint8_t* in, Plane pi, uint8_t* out, Plane po, int32_t oh, int32_t ow,
                   const BilinearEntry* xs, const BilinearEntry* ys, int32_t bits) {
  for (int32_t r = 0; r < oh; ++r) {
    const BilinearEntry y = ys[r];
    const uint8_t* r0 = in + y.lower * pi.row;
    const uint8_t* r1 = in + y.upper * pi.row;
    uint8_t* o = out + r * po.row;
    for (int32_t j = 0; j < ow; ++j) {
      const BilinearEntry x = xs[j];
      o[j] = static_cast<uint8_t>(BilinearU8(r0[x.lower], r0[x.upper], r1[x.lower], r1[x.upper],
                                             static_cast<int32_t>(x.weight),
                                             static_cast<int32_t>(y.weight), bits));
    }
  }
}

// The float path's steps, inner to outer, and the line each one's caller adds when it fails;
// the outermost line may print the status.
struct SizeSteps {
  const char* names[3];
  const char* failed[3];
  // Must agree with the text in failed[2]: set it when that text holds a %d for the status, and
  // leave it clear otherwise.
  bool prints_status;
};

// Reports one refusal as a chain of four lines, innermost first. names[0] carries the sizes, and
// failed[k] is then printed under the next name outward, with failed[2] under the layer's own tag.
Status SizeRefused(const SizeSteps& steps, const char* top, const char* first, int32_t oh,
                   int32_t ow) {
  OpReport(steps.names[0], 110, first, oh, ow);
  OpReport(steps.names[1], 111, steps.failed[0]);
  OpReport(steps.names[2], 112, steps.failed[1]);
  if (steps.prints_status) {
    OpReport(top, 113, steps.failed[2], static_cast<int>(kNnBadArgument));
  } else {
    OpReport(top, 113, steps.failed[2]);
  }
  return kNnBadArgument;
}

// Common refusals of both layers beyond the stated ones: an output of another type (101), one
// with more items than the input, or more planes than the 8-bit paths read.
Status CheckOutput(const char* tag, const NetTensor& in, const NetTensor* out) {
  // The null test has to come first, because the type comparison reads through the pointer.
  if (out == nullptr || out->data_type != in.data_type) {
    OpReport(tag, 90, "Error: The output's data type differs from the input's.");
    return kNnNotSupported;
  }
  // A smaller output passes here, because the forward loops count the output's items and planes
  // and read the same positions of the input; a larger one would make them read past the input.
  // Some paths tighten this later and demand equal counts.
  if (Dim(*out, kDimB) > Dim(in, kDimB) || Dim(*out, kDimC) > Dim(in, kDimC)) {
    OpReport(tag, 95, "Error: The output (B:%d, C:%d) has more items or planes than the input.\n",
             Dim(*out, kDimB), Dim(*out, kDimC));
    return kNnBadArgument;
  }
  return kNnOk;
}

// Every refusal comes before the first output sample is written, though a workspace table may
// already have been rebuilt by then.
Status mf_OrvN_ResizeBilinear_forward(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor& in = *layers::Input(net, layer, 0);
  const NetTensor* out = layers::Output(net, layer, 0);
  const bool fl = in.data_type == dtype::kFloat32;
  if (!fl && in.data_type != dtype::kUint8) {
    OpReport(kBilinearTag, 30, "Error: Unsupported Data Type.");
    return kNnNotSupported;
  }
  if (const Status s = CheckOutput(kBilinearTag, in, out); s != kNnOk) return s;
  const auto& p = *At<LayerResizeBilinear>(net, layer);
  const int32_t bits = p.fraction_bits;
  const int32_t w = Dim(in, kDimW), h = Dim(in, kDimH), ow = Dim(*out, kDimW),
                oh = Dim(*out, kDimH);
  // The 8-bit path wants equal item counts, whereas a float output may hold fewer items than its
  // input.
  if (!fl && Dim(*out, kDimB) != Dim(in, kDimB)) {
    OpReport("mf_OrvN_ResizeBilinear_Quant_Neon_U8", 40,
             "Error: The batch size of input and output is not equal.");
    OpReport(kBilinearTag, 41, "Error: mf_OrvN_ResizeBilinear_Quant_Neon_U8.");
    return kNnBadArgument;
  }
  // At 23 bits the largest product, 255 x 8388608 = 2139095040, still fits below 2147483648; one
  // more bit would double it. Float tables do not use fraction bits in this way, so they skip the
  // test.
  if (!fl && bits > kMaxFractionBits) {
    OpReport("mf_OrvN_ResizeBilinear_Quant_Neon_U8", 45,
             "Error: %d fraction bits overflow the interpolation (at most %d).\n", bits,
             kMaxFractionBits);
    return kNnBadArgument;
  }
  auto* env = At<ResizeBilinearOpEnv>(net, op_env);
  BilinearEntry* table = nullptr;
  // A nonzero workspace offset selects the rebuilt table; zero falls back to the one stored with
  // the model.
  if (env->workspace_table != 0) {
    const uint32_t need = BilinearTableBytes(static_cast<uint32_t>(oh), static_cast<uint32_t>(ow));
    // Work offset 8 is the work memory's first byte.
    const bool inside =
        uint64_t{env->workspace_table} + need <= uint64_t{net->header.work_size} + 8;
    // A recorded size of 0 means unknown, which leaves the bounds test to decide. That test adds
    // in 64 bits so a large offset cannot wrap, and allows for offsets starting at 8: with 240
    // bytes of work memory, offset 8 and a need of 240 just fit.
    if ((env->workspace_size != 0 && env->workspace_size < need) || !inside) {
      OpReport(kBilinearTag, 48, "Error: The workspace is smaller than %u bytes.\n", need);
      return kNnBadArgument;
    }
    table = reinterpret_cast<BilinearEntry*>(net->header.work_base + env->workspace_table);
    // Columns go first and rows start at table + ow, the split that the kernel calls and the
    // stored-table check rely on. The tensor type is passed along because the kernels read the
    // weights as floats or as integers accordingly.
    BuildBilinearAxis(w, ow, p.align_corners != 0, p.half_pixel != 0, !fl, bits, table);
    BuildBilinearAxis(h, oh, p.align_corners != 0, p.half_pixel != 0, !fl, bits, table + ow);
  } else {
    table = reinterpret_cast<BilinearEntry*>(net->header.weights_base + env->stored_table);
    // The zero-offset test stands first so that the entries are not read when the model names no
    // table.
    if (env->stored_table == 0 || !StoredTableFits(*env, table, w, h, ow, oh, !fl, bits)) {
      OpReport(kBilinearTag, 50,
               "Error: The stored coordinate table does not fit %dx%d to %dx%d.\n", h, w, oh, ow);
      return kNnBadArgument;
    }
  }
  const int32_t batches = Dim(*out, kDimB), planes = Dim(*out, kDimC);
  // An empty batch succeeds here, ahead of the float size test, so it is not reported as a size
  // error.
  if (batches < 1) return kNnOk;
  const Plane pi = PlaneOf(in), po = PlaneOf(*out);
  // Float outputs need at least two rows and two columns. A differing plane count takes the same
  // exit, although the message shows just the height and width.
  if (fl && (oh < 2 || ow < 2 || Dim(in, kDimC) != planes)) {
    static constexpr SizeSteps kSteps = {
        {"mf_OrvN_ResizeBilinear_Neon_FL", "mf_OrvN_Neon_ResizeBilinear_Run_FL",
         "mf_OrvN_ResizeBilinear_FLOAT_Neon_OpEnv"},
        {"Error: mf_OrvN_ResizeBilinear_Neon_FL.", "Error: mf_OrvN_Neon_ResizeBilinear_Run_FL.",
         "Error: mf_OrvN_ResizeBilinear_FLOAT_Neon_OpEnv."},
        false};
    return SizeRefused(kSteps, kBilinearTag, "[ERROR] Output Image Size Err: %d %d \n", oh, ow);
  }
  for (int32_t b = 0; b < batches; ++b)
    for (int32_t c = 0; c < planes; ++c) {
      // Input and output use their own plane counts to find an item. With 4 input and 3 output
      // planes, item 1 starts at input plane 4 and output plane 3. The product is formed in
      // size_t, which keeps large tensors from overflowing 32 bits.
      const size_t at_in = (size_t{static_cast<uint32_t>(b)} * Dim(in, kDimC) + c) * pi.plane;
      const size_t at_out = (size_t{static_cast<uint32_t>(b)} * planes + c) * po.plane;
      if (fl) {
        BilinearFloat(static_cast<const float*>(in.data) + at_in, pi,
                      static_cast<float*>(out->data) + at_out, po, oh, ow, table, table + ow);
      } else {
        BilinearBytes(Bytes(in) + at_in, pi, Bytes(*out) + at_out, po, oh, ow, table, table + ow,
                      bits);
      }
    }
  return kNnOk;
}

// ---- Nearest neighbour. ----

int32_t Clamped(double t, int32_t n) {
  if (!(t >= 0.0)) return 0;  // also NaN
  // The upper limit is compared in double before the cast, so infinities and values too large for
  // int32_t do not reach the conversion. With n = 5, 3.9 gives 3 and 4.0 or more gives 4.
  return t >= static_cast<double>(n - 1) ? n - 1 : static_cast<int32_t>(t);
}
// Indices in groups of four: the product in float, half added in float with align corners.
int32_t GroupIndex(float s, int32_t i, bool round, int32_t n) {
  // Adding the half in float can round up where TailIndex would not: a product of 0.49999997
  // becomes exactly 1.0 and selects index 1, while std::round gives 0. Merging the two helpers
  // would therefore change some outputs.
  float t = s * static_cast<float>(i);
  if (round) t += 0.5f;
  return Clamped(t, n);
}
// The remainder: the float product widened, rounded half away from zero or down.
int32_t TailIndex(float s, int32_t i, bool round, int32_t n) {
  // The multiplication stays in float and just the result is widened, so the product is rounded as
  // in GroupIndex.
  const double t = static_cast<double>(s * static_cast<float>(i));
  return Clamped(round ? std::round(t) : std::floor(t), n);
}

// `columns` says how many samples a row receives, while `ow` only sets where the grouped columns
// end; the two are separate arguments for that reason.
template <class T>
void NearestPlane(const T* in, Plane pi, int32_t h, int32_t w, T* out, Plane po, int32_t oh,
                  int32_t columns, int32_t ow, float sy, float sx, bool round) {
  // Clearing the low two bits gives the largest multiple of four: for 6 rows, rows 0 to 3 use
  // GroupIndex and rows 4 and 5 use TailIndex.
  const int32_t row_groups = oh & ~3, col_groups = ow & ~3;
  for (int32_t r = 0; r < oh; ++r) {
    const int32_t y = r < row_groups ? GroupIndex(sy, r, round, h) : TailIndex(sy, r, round, h);
    const T* src = in + y * pi.row;
    T* o = out + r * po.row;
    for (int32_t j = 0; j < columns; ++j)
      o[j] = src[j < col_groups ? GroupIndex(sx, j, round, w) : TailIndex(sx, j, round, w)];
  }
}

// The operator record is ignored: ratios and indices are worked out afresh from the current shapes
// at each run.
Status mf_OrvN_ResizeNearestNeighbor_forward(NetArena* net, uint32_t, uint32_t layer) {
  const NetTensor& in = *layers::Input(net, layer, 0);
  const NetTensor* out = layers::Output(net, layer, 0);
  const bool fl = in.data_type == dtype::kFloat32;
  if (!fl && in.data_type != dtype::kUint8) {
    OpReport(kNearestTag, 30, "Error: Unsupported Data Type.");
    return kNnNotSupported;
  }
  if (const Status s = CheckOutput(kNearestTag, in, out); s != kNnOk) return s;
  const uint32_t align = At<LayerResizeNearestNeighbor>(net, layer)->ratio_mode;
  const int32_t w = Dim(in, kDimW), h = Dim(in, kDimH), ow = Dim(*out, kDimW),
                oh = Dim(*out, kDimH);
  // Mode 1 maps the last output column onto the last input column: 5 to 9 columns gives 4 / 8 =
  // 0.5, and column 8 lands on 4. With a single output column the divisor is zero, and index 0
  // becomes NaN, which Clamped turns into 0.
  const float sx = align == 1 ? static_cast<float>(w - 1) / static_cast<float>(ow - 1)
                              : static_cast<float>(w) / static_cast<float>(ow);
  const float sy = align == 1 ? static_cast<float>(h - 1) / static_cast<float>(oh - 1)
                              : static_cast<float>(h) / static_cast<float>(oh);
  const int32_t batches = Dim(*out, kDimB), planes = Dim(*out, kDimC);
  if (batches < 1) return kNnOk;
  // Has to follow the empty-batch return and precede the loops, which give float planes no further
  // check.
  if (fl && (oh < 2 || ow < 2 || Dim(in, kDimC) != planes)) {
    static constexpr SizeSteps kSteps = {
        {"mf_OrvN_ResizeNearestNeighbor_Neon_FL", "mf_OrvN_Neon_ResizeNearestNeighbor_Run_FL",
         "mf_OrvN_ResizeNearestNeighbor_Float_OpEnv_Neon"},
        {"Error: mf_OrvN_ResizeNearestNeighbor_Neon_FL.",
         "Error: mf_OrvN_Neon_ResizeNearestNeighbor_Run_FL.",
         "Error: mf_OrvN_ResizeNearestNeighbor_Float_OpEnv_Neon. %d\n"},
        true};
    return SizeRefused(kSteps, kNearestTag, "Output Image Size Err: %d %d \n", oh, ow);
  }
  const Plane pi = PlaneOf(in), po = PlaneOf(*out);
  // The 8-bit rows run over the whole row stride (padding columns included).
  for (int32_t b = 0; b < batches; ++b)
    for (int32_t c = 0; c < planes; ++c) {
      const size_t at_in = (size_t{static_cast<uint32_t>(b)} * Dim(in, kDimC) + c) * pi.plane;
      const size_t at_out = (size_t{static_cast<uint32_t>(b)} * planes + c) * po.plane;
      if (fl) {
        NearestPlane(static_cast<const float*>(in.data) + at_in, pi, h, w,
                     static_cast<float*>(out->data) + at_out, po, oh, ow, ow, sy, sx, align != 0);
      } else {
        // The row stride is passed for both column arguments, so the grouping follows the stride
        // and not the width. Padding columns keep the same ratio and are clamped: with 3 input and
        // 6 output columns in mode 0, column 8 computes 4.0 and reads column 2.
        NearestPlane(Bytes(in) + at_in, pi, h, w, Bytes(*out) + at_out, po, oh, po.row, po.row, sy,
                     sx, align != 0);
      }
    }
  return kNnOk;
}

// The workspace table's offset is stored relative to the work base already: Init keeps it.
Status ResizeBilinearInit(NetArena*, uint32_t, uint32_t, uint32_t) { return kNnOk; }

// Construct writes the class word only: the record's tables come with the model.
void ResizeBilinearConstruct(NetArena*, void* record) {
  // The other fields must survive, since the forward function reads the table offsets, the
  // workspace size and the recorded shapes from this record.
  static_cast<ResizeBilinearOpEnv*>(record)->type_word = RawTypeWord(cpu_class::kResizeBilinear);
}

}  // namespace
}  // namespace image

constexpr auto* mf_OrvN_ResizeBilinear_OpEnv_Construct = &image::ResizeBilinearConstruct;
constexpr auto* mf_OrvN_ResizeBilinear_OpEnv_Init = &image::ResizeBilinearInit;
constexpr auto* mf_OrvN_ResizeBilinear_OpEnv_Prepare = &OpEnvDefaultPrepare;
// Init has nothing to resolve because the forward function adds the work base to the table offset
// itself, at every run.
const OpEnvDesc ResizeBilinear_OpEnv = {
    .object_size = 40,
    .construct = mf_OrvN_ResizeBilinear_OpEnv_Construct,
    .destroy = &OpEnvNop,
    .init = mf_OrvN_ResizeBilinear_OpEnv_Init,
    .uninit = &OpEnvDefaultSlot,
    .prepare = mf_OrvN_ResizeBilinear_OpEnv_Prepare,
    .run = &image::mf_OrvN_ResizeBilinear_forward,
};
constexpr auto* mf_OrvN_ResizeNearestNeighbor_OpEnv_Construct =
    &OpEnvConstruct<cpu_class::kResizeNearestNeighbor, 36>;
constexpr auto* mf_OrvN_ResizeNearestNeighbor_OpEnv_Prepare = &OpEnvDefaultPrepare;
// The 36 given here as the record size repeats the one in the construct template above; change
// them together.
const OpEnvDesc ResizeNearestNeighbor_OpEnv = layers::NamedOpEnvDesc(
    36, mf_OrvN_ResizeNearestNeighbor_OpEnv_Construct, &OpEnvDefaultSlot,
    mf_OrvN_ResizeNearestNeighbor_OpEnv_Prepare, &image::mf_OrvN_ResizeNearestNeighbor_forward);

}  // namespace orvnn
