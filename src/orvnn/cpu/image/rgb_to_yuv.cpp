// Conversions of planar RGB or BGR images to NV21, I420, YV12, YUV422P and packed YUYV. Every
// pixel gets its own Y; a pixel pair takes the chroma of its odd pixel (of the lower row in the
// 4:2:0 forms). Where an odd width leaves a last pair of one pixel, that pixel gives the chroma.
#include <cmath>

#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/image/image_common.h"
#include "orvnn/cpu/layers/layer_io.h"
#include "orvnn/cpu/op_descs.h"
#include "orvnn/cpu/op_log.h"

namespace orvnn {
namespace image {
namespace {

// The conversion of one pixel. ConvertItem takes only y from it in the luma loop and hands the
// whole value to Out::C in the chroma loop.
struct Yuv {
  uint8_t y, u, v;
};

// The clamp is needed in the integer path even for valid input: pure blue gives U = (32768 * 255 +
// 8421376) >> 16 = 256, which would wrap to 0 without it.
uint8_t Clamp8(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Fixed point with 16 fraction bits. The Y weights sum to 65536, so white stays 255, and 32768
// rounds to nearest. Each chroma row of weights sums to 0 and 8421376 is 128.5 * 65536, so any
// gray gives U = V = 128. uint8_t samples promote to int and choose this overload over the float
// one.
Yuv FromRgb(int32_t r, int32_t g, int32_t b) {
  return {Clamp8((19595 * r + 38470 * g + 7471 * b + 32768) >> 16),
          Clamp8((-11056 * r - 21712 * g + 32768 * b + 8421376) >> 16),
          Clamp8((32768 * r - 27440 * g - 5328 * b + 8421376) >> 16)};
}

// Drops the fraction, so 254.9 becomes 254. Both bounds are tested before the cast because
// converting an out-of-range float to uint8_t is undefined.
uint8_t Truncate8(float v) {
  if (!(v > 0.0f)) return 0;  // also NaN
  return v >= 255.0f ? 255 : static_cast<uint8_t>(v);
}
// The float counterpart expects samples on the 0 to 255 scale, as the chroma offset of 128 shows.
// Nothing is added for rounding, and the parentheses fix the order of the additions: a last-bit
// difference near a whole number would change the truncated byte.
Yuv FromRgb(float r, float g, float b) {
  return {Truncate8((r * 0.299f + g * 0.587f) + b * 0.114f),
          Truncate8(((r * -0.1687f + g * -0.3313f) + b * 0.5f) + 128.0f),
          Truncate8(((r * 0.5f + g * -0.4187f) + b * -0.0813f) + 128.0f)};
}

// The three planes of one input item, R first whatever the channel order.
template <class T>
struct RgbPlanes {
  // Kernel swaps p[0] and p[2] for channel order 1, so At needs no order test per pixel.
  const T* p[3];
  // Distance between rows in elements of T, not bytes, since it indexes the typed pointers.
  int32_t row;
  // The row offset is computed in size_t so that a large plane does not overflow 32 bits. The type
  // of the samples selects the integer or the float FromRgb.
  Yuv At(int32_t x, int32_t y) const {
    const size_t i = static_cast<size_t>(y) * row + x;
    return FromRgb(p[0][i], p[1][i], p[2][i]);
  }
};

// Output forms: where a pixel's Y and a pair's chroma go within one output item.
struct OutItem {
  uint8_t* base;
  // row and plane are byte distances within the output; plane leads from the Y plane to the chroma
  // area.
  int32_t row, plane, width;  // width: pixels
};
struct Nv21Out {
  // kPairs tells ConvertItem to write chroma once per two rows, on the odd one.
  static constexpr bool kPairs = true;
  static void Y(const OutItem& o, int32_t r, int32_t x, uint8_t v) { o.base[r * o.row + x] = v; }
  // V and U alternate in one plane, V first. For r = 3 and k = 2 the pair lands in chroma row 1 at
  // bytes 4 and 5.
  static void C(const OutItem& o, int32_t r, int32_t k, const Yuv& c) {
    uint8_t* at = o.base + o.plane + (r >> 1) * o.row + 2 * k;
    at[0] = c.v;
    at[1] = c.u;
  }
};
template <bool kVFirst>
struct Planar420Out {
  static constexpr bool kPairs = true;
  static void Y(const OutItem& o, int32_t r, int32_t x, uint8_t v) { o.base[r * o.row + x] = v; }
  // Each chroma row takes a full row stride though it fills half of it, and the second chroma
  // plane starts half a plane after the first. With row 8 and plane 32, r = 3 and k = 1 write
  // bytes 41 and 57.
  static void C(const OutItem& o, int32_t r, int32_t k, const Yuv& c) {
    uint8_t* first = o.base + o.plane + (r >> 1) * o.row + k;
    first[0] = kVFirst ? c.v : c.u;
    first[o.plane >> 1] = kVFirst ? c.u : c.v;
  }
};
struct Planar422Out {
  static constexpr bool kPairs = false;
  static void Y(const OutItem& o, int32_t r, int32_t x, uint8_t v) { o.base[r * o.row + x] = v; }
  // Every row has chroma, so two half-width chroma rows share one stride: even rows start at its
  // beginning, odd rows at width / 2. With width and row 8 and plane 32, r = 3 and k = 1 put U at
  // 32 + 8 + 4 + 1 = 45 and V at 61. This relies on the even width that PlanarForward demands.
  static void C(const OutItem& o, int32_t r, int32_t k, const Yuv& c) {
    uint8_t* at = o.base + o.plane + (r >> 1) * o.row + (r & 1) * (o.width >> 1) + k;
    at[0] = c.u;
    at[o.plane >> 1] = c.v;
  }
};
struct YuyvOut {
  static constexpr bool kPairs = false;
  // The byte order of a pair is Y, U, Y, V, so a pixel's Y sits at twice its index: x = 5 gives 8
  // + 2 = 10. C fills the odd bytes between.
  static void Y(const OutItem& o, int32_t r, int32_t x, uint8_t v) {
    o.base[r * o.row + 4 * (x >> 1) + 2 * (x & 1)] = v;
  }
  static void C(const OutItem& o, int32_t r, int32_t k, const Yuv& c) {
    o.base[r * o.row + 4 * k + 1] = c.u;
    o.base[r * o.row + 4 * k + 3] = c.v;
  }
};

// One item: rows (row pairs for 4:2:0) over the image's W pixels.
template <class Out, class T>
void ConvertItem(const RgbPlanes<T>& in, const OutItem& o, int32_t rows) {
  const int32_t w = o.width;
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t x = 0; x < w; ++x) Out::Y(o, r, x, in.At(x, r).y);
    // Leaving even rows without chroma makes the lower row of each pair its source.
    if (Out::kPairs && (r & 1) == 0) continue;
    // The index is clamped for an odd width: with w = 5, k = 2 asks for pixel 5 and gets pixel 4.
    for (int32_t k = 0; 2 * k < w; ++k) Out::C(o, r, k, in.At(std::min(2 * k + 1, w - 1), r));
  }
}

// What differs between the operators sharing Kernel. It holds bare pointers, so the texts must
// outlive the call; the callers here pass string literals.
struct Job {
  const char* kernel;
  const char* order_line;
  const char* type_line;  // the kernel's data-type line; null: not checked there
  bool packed;            // output W counts bytes
};

// Checks types, channel order and sizes, then converts item by item. T must match the input's
// sample type: the 8-bit form can check this itself when type_line is set, while for float the
// caller has already chosen by type.
template <class Out, class T>
Status Kernel(NetArena* net, uint32_t layer, const Job& job) {
  const NetTensor& in = *layers::Input(net, layer, 0);
  const NetTensor& out = *layers::Output(net, layer, 0);
  if (job.type_line != nullptr &&
      (out.data_type != dtype::kUint8 || (sizeof(T) == 1 && in.data_type != dtype::kUint8))) {
    OpReport(job.kernel, 500, job.type_line);
    return kNnNotSupported;
  }
  const uint32_t order = At<LayerColourOrder>(net, layer)->order;
  if (order >= 2) {
    OpReport(job.kernel, 505, job.order_line, static_cast<int>(order));
    return kNnNotSupported;
  }
  const int32_t batches = Dim(in, kDimB);
  // An empty batch succeeds before any dimension is compared.
  if (batches < 1) return kNnOk;
  // The height comes from the output, so an input with more rows is accepted and its lower rows
  // are left out.
  const int32_t w = Dim(in, kDimW), h = Dim(out, kDimH);
  // Packed output spends two bytes per pixel: W = 1280 holds 640 pixels.
  const int32_t out_pixels = job.packed ? Dim(out, kDimW) >> 1 : Dim(out, kDimW);
  const int32_t planes_out = job.packed ? 1 : 2;
  // The planar and NV forms need exactly the input's width, whereas a packed output may be wider.
  // Two output channels are demanded there because the chroma lies one plane after Y.
  if (Dim(in, kDimC) < 3 || Dim(out, kDimB) < batches || Dim(out, kDimC) < planes_out ||
      h > Dim(in, kDimH) || out_pixels < w || (!job.packed && out_pixels > w)) {
    OpReport(job.kernel, 510,
             "[ERROR] The output (B:%d, C:%d, H:%d, W:%d) does not fit the input (B:%d, C:%d, "
             "H:%d, W:%d).\n",
             Dim(out, kDimB), Dim(out, kDimC), h, Dim(out, kDimW), batches, Dim(in, kDimC),
             Dim(in, kDimH), w);
    return kNnBadArgument;
  }
  const TensorStrides si = CpuStrides(in);
  // The 4:2:0 forms work on whole row pairs, so the count is rounded down to even.
  const int32_t rows = Out::kPairs ? h / 2 * 2 : h;
  for (int32_t b = 0; b < batches; ++b) {
    // The offset counts elements of T and steps by the input's full channel count, so channels
    // beyond the third are passed over.
    const T* item = static_cast<const T*>(in.data) +
                    size_t{static_cast<uint32_t>(b)} * Dim(in, kDimC) * si.channel;
    RgbPlanes<T> planes{{item, item + si.channel, item + 2 * si.channel},
                        static_cast<int32_t>(si.row)};
    if (order == 1) std::swap(planes.p[0], planes.p[2]);
    const OutItem o{
        Bytes(out) + size_t{static_cast<uint32_t>(b)} * Dim(out, kDimC) * PlaneSize(out),
        RowStride(out), PlaneSize(out), w};
    ConvertItem<Out>(planes, o, rows);
  }
  return kNnOk;
}

template <class Out>
Status KernelU8(NetArena* net, uint32_t layer, const Job& job) {
  return Kernel<Out, uint8_t>(net, layer, job);
}

// ---- Forwards. ----

Status mf_OrvN_RGBToNV21_forward(NetArena* net, uint32_t, uint32_t layer) {
  constexpr char kTag[] = "8b1e4d7a0c3f96e25b8d1a4c7e0f3b69";
  const NetTensor& in = *layers::Input(net, layer, 0);
  const NetTensor& out = *layers::Output(net, layer, 0);
  if ((Dim(out, kDimH) & 1) != 0) {
    OpReport(kTag, 30, "[ERROR] The height of NV21 should be even in RGBTONV21.");
    return kNnNotSupported;
  }
  const char* order_line = "[ERROR] Unsupported Input Data Layout(%d) in RGBToNV21.\n";
  if (in.data_type == dtype::kFloat32) {
    const Job job{"mf_OrvN_RGBToNV21_Quant_OpEnv_FL_NEON", order_line,
                  "[ERROR] The Data Type of output should be U8 in RGBToNV21(FL_C)!", false};
    const Status s = Kernel<Nv21Out, float>(net, layer, job);
    if (s != kNnOk) OpReport(kTag, 35, "[ERROR] mf_OrvN_RGBToNV21_Quant_OpEnv_FL_NEON.");
    return s;
  }
  if (in.data_type != dtype::kUint8) {
    OpReport(kTag, 40, "[ERROR] Wrong input data type in RGBTONV21.");
    return kNnBadArgument;
  }
  // The output type is tested here, so the 8-bit job passes a null type_line; the float job above
  // leaves that test to Kernel.
  if (out.data_type != dtype::kUint8) {
    OpReport(kTag, 45, "[ERROR] Unsupported data type in FixedBits RGBToNV21!");
    return kNnNotSupported;
  }
  const Status s = KernelU8<Nv21Out>(
      net, layer, {"mf_OrvN_RGBToNV21_Quant_OpEnv_U8_NEON", order_line, nullptr, false});
  if (s != kNnOk) OpReport(kTag, 50, "[ERROR] mf_OrvN_RGBToNV21_Quant_OpEnv_U8_NEON.");
  return s;
}

struct PlanarForm {
  const char* tag;
  const char* odd_line;  // null: refused without a line
  const char* float_line;
  const char* type_line;
  const char* failed;  // null: no line
  Job job;
};

// Shared forward of the planar operators. F is a template reference, so each form becomes a
// function of its own with the plain forward signature.
template <class Out, const PlanarForm& F>
Status PlanarForward(NetArena* net, uint32_t, uint32_t layer) {
  const NetTensor& in = *layers::Input(net, layer, 0);
  const NetTensor& out = *layers::Output(net, layer, 0);
  // OR-ing the sizes tests both at once: the low bit is set if either is odd.
  if (((Dim(out, kDimH) | Dim(out, kDimW)) & 1) != 0) {
    if (F.odd_line != nullptr) OpReport(F.tag, 30, F.odd_line);
    return kNnBadArgument;
  }
  if (in.data_type == dtype::kFloat32) {
    OpReport(F.tag, 35, F.float_line);
    return kNnNotSupported;
  }
  if (in.data_type != dtype::kUint8) {
    OpReport(F.tag, 40, F.type_line);
    return kNnBadArgument;
  }
  // The forms set type_line in their job, so the output type is checked inside Kernel.
  const Status s = KernelU8<Out>(net, layer, F.job);
  if (s != kNnOk && F.failed != nullptr) OpReport(F.tag, 45, F.failed);
  return s;
}

constexpr PlanarForm kI420Form = {"2d7f0a4c9e1b63858d2f7a0c4e9b1d36",
                                  nullptr,
                                  "[ERROR] Unspported RGBToI420(FL)",
                                  "[ERROR] Wrong input data type in RGBToI420_Neon_forward.",
                                  "[ERROR] mf_OrvN_RGBToI420_Quant_OpEnv_U8_NEON.",
                                  {"mf_OrvN_RGBToI420_Quant_OpEnv_U8_NEON",
                                   "[ERROR] Unsupported Input Data Layout(%d) in RGBToI420.\n",
                                   "[ERROR] Unsupported data type in RGBToI420!", false}};
constexpr PlanarForm kYv12Form = {
    "a5c0e3f8b2d1947a6c5e0f3b8d2a1c79",
    "[ERROR] The height or width of output should be even in RGBTOYV12",
    "[ERROR] Unsupported RGBToYV12 (FL).",
    "[ERROR] Wrong input data type in RGBTOYV12.",
    nullptr,
    {"mf_OrvN_RGBToYV12_Quant_OpEnv_U8_NEON", "[ERROR] Unsupported Input Data Layout(%d).\n",
     "Unsupported data type in RGBToYV12 OpEnv!", false}};
constexpr PlanarForm k422Form = {
    "e0b7d4a1c8f3526e9b0d7a4c1f8e3b52",
    "[ERROR] The height or width of output should be even in RGBTOYUV422P",
    "[ERROR] Unsupported RGBToYUV422P(FL)",
    "[ERROR] Wrong input data type in RGBTOYUV422P.",
    "[ERROR] mf_OrvN_RGBToYUV422P_Quant_OpEnv_U8_NEON.",
    {"mf_OrvN_RGBToYUV422P_Quant_OpEnv_U8_NEON",
     "[ERROR] Unsupported Input Data Layout(%d) in RGBToYUV422P.\n",
     "Unsupported data type in RGBToYUV422P OpEnv!", false}};

// There is no even-height test as in the other forwards, because each YUYV row carries its own
// chroma.
Status mf_OrvN_RGBToYUYV_forward(NetArena* net, uint32_t, uint32_t layer) {
  constexpr char kTag[] = "6f3a9d0c2b7e41586a3f9d0c2e7b1a48";
  const NetTensor& in = *layers::Input(net, layer, 0);
  const NetTensor& out = *layers::Output(net, layer, 0);
  if (in.data_type == dtype::kFloat32) {
    OpReport(kTag, 30, "[ERROR] Unsupported RGBTOYUYV(FL)");
    return kNnNotSupported;
  }
  if (in.data_type != dtype::kUint8) {
    OpReport(kTag, 35, "[ERROR] Wrong input data type in RGBTOYUYV.");
    return kNnBadArgument;
  }
  if (out.data_type != dtype::kUint8) {
    OpReport(kTag, 40, "[ERROR] Unsupported data type in FixedBits RGBToYUYV!");
    return kNnNotSupported;
  }
  const Status s = KernelU8<YuyvOut>(
      net, layer,
      {"mf_OrvN_RGBToYUYV_Quant_OpEnv_U8_NEON",
       "[ERROR] Unsupported Input Data Layout(%d) in RGBToYUYV.\n", nullptr, true});
  if (s != kNnOk) OpReport(kTag, 45, "[ERROR] mf_OrvN_RGBToYUYV_Quant_OpEnv_U8_NEON.");
  return s;
}

}  // namespace

// The three planar forms' forwards.
constexpr auto mf_OrvN_RGBToI420_forward = &PlanarForward<Planar420Out<false>, kI420Form>;
constexpr auto mf_OrvN_RGBToYV12_forward = &PlanarForward<Planar420Out<true>, kYv12Form>;
constexpr auto mf_OrvN_RGBToYUV422P_forward = &PlanarForward<Planar422Out, k422Form>;

}  // namespace image

constexpr auto* mf_OrvN_RGBToNV21_OpEnv_Construct = &OpEnvConstruct<687, 36>;
constexpr auto* mf_OrvN_RGBToNV21_OpEnv_Prepare = &OpEnvDefaultPrepare;
const OpEnvDesc RGBToNV21_OpEnv =
    layers::NamedOpEnvDesc(36, mf_OrvN_RGBToNV21_OpEnv_Construct, &OpEnvDefaultSlot,
                           mf_OrvN_RGBToNV21_OpEnv_Prepare, &image::mf_OrvN_RGBToNV21_forward);
// The planar forwards are already constexpr function pointers, hence no address operator as for
// YUYV below.
const OpEnvDesc RGBToI420_OpEnv =
    layers::PlainOpEnvDesc<683, 36, image::mf_OrvN_RGBToI420_forward>();
const OpEnvDesc RGBToYV12_OpEnv =
    layers::PlainOpEnvDesc<682, 36, image::mf_OrvN_RGBToYV12_forward>();
const OpEnvDesc RGBToYUV422P_OpEnv =
    layers::PlainOpEnvDesc<684, 36, image::mf_OrvN_RGBToYUV422P_forward>();
const OpEnvDesc RGBToYUYV_OpEnv =
    layers::PlainOpEnvDesc<688, 36, &image::mf_OrvN_RGBToYUYV_forward>();

}  // namespace orvnn
