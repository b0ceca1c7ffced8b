// The rotating crop-convert-resize operators: each output pixel maps through a rotation by whole
// degrees about a source point, with independent steps along the output's rows and columns, and
// is sampled bilinearly in 16.16 fixed point; positions outside the source are black. Sources
// are the crop family's (planar, NV, planar 4:2:0 and 4:2:2, packed YUYV), sinks RGB or BGR
// planes, gray from RGB, or the planes as sampled.
#include <cmath>
#include <cstring>

#include "orvnn/cpu/image/planes.h"
#include "orvnn/cpu/op_descs.h"

namespace orvnn {
namespace image {
namespace {

// Positions of output pixel (j, r): (x0 + r * row_x + j * col_x, y0 + r * row_y - j * col_y).
struct RotateGeometry {
  // The row steps apply per output row, the col steps per output column, and col_y is subtracted.
  // At angle 0, row_x and col_y are 0 and the other two are the plain scales.
  int32_t x0, y0, row_x, row_y, col_x, col_y;
};

int32_t Fixed16(float v) { return NearestStep(v); }

// Builds the inverse mapping, from output to source, so that output pixel (anchor_x, anchor_y)
// lands on source point (centre_x, centre_y). With angle 0, zoom 1, a 200 x 100 crop, a 100 x 50
// output, centre (300, 200) and anchor (50, 25), both steps are 2 and the origin is (200, 150);
// pixel (50, 25) then gives (300, 200). oh and ow must be at least 1, as they divide.
RotateGeometry GeometryOf(NetArena* net, uint32_t layer, int32_t oh, int32_t ow) {
  // Both record sizes share the fields up to the channel order.
  const auto& r = *At<LayerRotateResize<116>>(net, layer);
  // The crop size enters the scale alone; the position comes from the centre and the anchor.
  const int32_t crop_h = r.crop_h, crop_w = r.crop_w, angle = r.angle;
  const int32_t cx = r.centre_x, cy = r.centre_y, ax = r.anchor_x, ay = r.anchor_y;
  const float zoom = r.zoom;
  // The angle is in whole degrees. The product is formed in double and narrowed once, and the sine
  // and cosine are then taken in float.
  const float theta = static_cast<float>(static_cast<double>(angle) * 3.141592653 / 180.0);
  const float c = std::cos(theta), s = std::sin(theta);
  // Source pixels per output pixel. A larger zoom widens the step, so more of the source is
  // covered and its content appears smaller.
  const float sy = zoom * static_cast<float>(crop_h) / static_cast<float>(oh);
  const float sx = zoom * static_cast<float>(crop_w) / static_cast<float>(ow);
  // The scales belong to the output's axes: sy goes with both components of the row step, sx with
  // both of the column step.
  const float sxc = sx * c, sys = sy * s, syc = sy * c, sxs = sx * s;
  const float x0 =
      static_cast<float>(cx) - (sxc * static_cast<float>(ax) + sys * static_cast<float>(ay));
  // The negated ax gives this term the opposite sign to its x counterpart, matching the kernels,
  // which subtract col_y for each column.
  const float y0 =
      static_cast<float>(cy) - (syc * static_cast<float>(ay) + sxs * static_cast<float>(-ax));
  // The values are positional and must follow the field order of RotateGeometry: row_x, row_y,
  // col_x, col_y. A swap would still compile but turn or mirror the image.
  return {Fixed16(x0), Fixed16(y0), Fixed16(sys), Fixed16(syc), Fixed16(sxc), Fixed16(sxs)};
}

// Positions are 16.16 fixed point.
constexpr int32_t kFractionBits = 16;
// Adds in unsigned arithmetic because signed overflow is undefined and a steep step can leave the
// 16.16 range. 0x7FFF0000 + 0x00010000 wraps to a negative value, which the kernels treat as
// outside.
int32_t Add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
// Same wrapping for a step times a row number, so a row's start equals the sum of that many Add
// steps.
int32_t Times(int32_t a, int32_t n) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(n));
}

// Luma alone of a source (the chroma lanes stay 0).
template <class S>
struct LumaOf : S {
  // Hides the AbsoluteChroma of S by name. It works because RotateKernel calls through its Source
  // type at compile time, with no virtual call involved.
  static Chroma AbsoluteChroma(const CropResizeKernelParam&, int32_t, int32_t) { return {0, 0}; }
};

// Gray from three interpolated planes; order 1 means the source planes are B, G, R.
struct GraySink {
  static constexpr int kPlanes = 1;
  // Writes n pixels from column j of output row i. The three runs are the source's planes in
  // stored order, so only the outer two trade places with the channel order.
  static void Store(const CropResizeKernelParam& p, int32_t i, int32_t j, int32_t n,
                    const uint8_t* a, const uint8_t* g, const uint8_t* c) {
    uint8_t* row = p.out + i * p.out_row + j;
    const uint8_t* r = p.order == 0 ? a : c;
    const uint8_t* b = p.order == 0 ? c : a;
    // The weights sum to 65536, so the result cannot pass 255 and needs no clamp. Nothing is added
    // for rounding: red 100 alone gives 1959500 >> 16 = 29, although the exact value is about
    // 29.9.
    for (int32_t k = 0; k < n; ++k)
      row[k] = static_cast<uint8_t>((19595 * r[k] + 38470 * g[k] + 7471 * b[k]) >> 16);
  }
};
// One plane as sampled.
struct LumaSink {
  static constexpr int kPlanes = 1;
  // Copies the first run and ignores the other two, so it pairs with the LumaOf sources.
  static void Store(const CropResizeKernelParam& p, int32_t i, int32_t j, int32_t n,
                    const uint8_t* y, const uint8_t*, const uint8_t*) {
    std::memcpy(p.out + i * p.out_row + j, y, static_cast<size_t>(n));
  }
};
// Output planes of a sink, 3 if it declares no kPlanes. RotateDriver compares it with the output's
// channels and RotateKernel uses it to blacken pixels, so a sink writing fewer than 3 planes must
// declare it.
template <class Sink>
constexpr int PlanesOf() {
  if constexpr (requires { Sink::kPlanes; }) {
    return Sink::kPlanes;
  } else {
    return 3;
  }
}

// Converts one item in runs of up to kRun pixels: sample the source into three small buffers, let
// the sink store the run, then blacken the pixels that fell outside. p must already point at the
// item.
template <class Source, class Sink>
void RotateKernel(const CropResizeKernelParam& p, const RotateGeometry& g) {
  const int32_t width = PixelWidth<Source>(p);
  uint8_t ys[kRun], us[kRun], vs[kRun];
  bool inside[kRun];
  for (int32_t r = 0; r < p.out_h; ++r) {
    // Each row starts afresh from the origin, because x and y have moved along the columns by the
    // end of the previous row.
    int32_t x = Add(g.x0, Times(g.row_x, r)), y = Add(g.y0, Times(g.row_y, r));
    // x and y are not reset here; they carry on from one run to the next.
    for (int32_t j0 = 0; j0 < p.out_w; j0 += kRun) {
      const int32_t n = std::min(kRun, p.out_w - j0);
      // The position advances in the loop header, so the continue for outside pixels still takes
      // the step.
      for (int32_t k = 0; k < n; ++k, x = Add(x, g.col_x), y = Add(y, -g.col_y)) {
        const int32_t xi = x >> 16, yi = y >> 16;
        // Bilinear sampling also reads xi + 1 and yi + 1, so the last column and row cannot be the
        // upper left corner. With width 640, xi goes up to 638, and a position of exactly 639.0
        // counts as outside.
        inside[k] = x >= 0 && y >= 0 && xi < width - 1 && yi < p.in_h - 1;
        if (!inside[k]) {
          // Gives the sink defined values for the whole run; the final colour is set after Store.
          ys[k] = us[k] = vs[k] = 0;
          continue;
        }
        // The low 16 bits are the distance to the next pixel: x = 0x00028000 is column 2 with a
        // fraction of one half.
        const int32_t fx = x & 0xFFFF, fy = y & 0xFFFF;
        ys[k] = static_cast<uint8_t>(BilinearU8(
            Source::Luma(p, xi, yi), Source::Luma(p, xi + 1, yi), Source::Luma(p, xi, yi + 1),
            Source::Luma(p, xi + 1, yi + 1), fx, fy, kFractionBits));
        // Chroma is fetched at the same four pixel positions as luma and blended with the same
        // fractions. For a planar source these lanes serve as the second and third planes, which
        // is how GraySink gets its G and outer channel.
        const Chroma c00 = Source::AbsoluteChroma(p, xi, yi);
        const Chroma c01 = Source::AbsoluteChroma(p, xi + 1, yi);
        const Chroma c10 = Source::AbsoluteChroma(p, xi, yi + 1);
        const Chroma c11 = Source::AbsoluteChroma(p, xi + 1, yi + 1);
        us[k] = static_cast<uint8_t>(BilinearU8(c00.u, c01.u, c10.u, c11.u, fx, fy, kFractionBits));
        vs[k] = static_cast<uint8_t>(BilinearU8(c00.v, c01.v, c10.v, c11.v, fx, fy, kFractionBits));
      }
      Sink::Store(p, r, j0, n, ys, us, vs);
      // Zeros are written after the sink because one that converts YUV to RGB need not turn (0, 0,
      // 0) into black.
      for (int32_t k = 0; k < n; ++k) {
        if (inside[k]) continue;
        for (int q = 0; q < PlanesOf<Sink>(); ++q)
          p.out[q * p.out_plane + r * p.out_row + j0 + k] = 0;
      }
    }
  }
}

// The 16-bit one-plane kernel.
void RotateKernelU16(const NetTensor& in, const NetTensor& out, const RotateGeometry& g,
                     int32_t b) {
  // Strides are applied to uint16_t pointers and so count samples, not bytes. An item is a single
  // plane, so the batch step is one plane size.
  const int32_t w = Dim(in, kDimW), h = Dim(in, kDimH), row = RowStride(in);
  const auto* src = static_cast<const uint16_t*>(in.data) + static_cast<size_t>(b) * PlaneSize(in);
  auto* dst = static_cast<uint16_t*>(out.data) + static_cast<size_t>(b) * PlaneSize(out);
  for (int32_t r = 0; r < Dim(out, kDimH); ++r) {
    int32_t x = Add(g.x0, Times(g.row_x, r)), y = Add(g.y0, Times(g.row_y, r));
    uint16_t* o = dst + r * RowStride(out);
    for (int32_t j = 0; j < Dim(out, kDimW); ++j, x = Add(x, g.col_x), y = Add(y, -g.col_y)) {
      const int32_t xi = x >> 16, yi = y >> 16;
      // The same bounds as in RotateKernel, since t[1], t[row] and t[row + 1] are read below.
      if (!(x >= 0 && y >= 0 && xi < w - 1 && yi < h - 1)) {
        o[j] = 0;
        continue;
      }
      const uint16_t* t = src + yi * row + xi;
      o[j] = static_cast<uint16_t>(
          BilinearU16(t[0], t[1], t[row], t[row + 1], x & 0xFFFF, y & 0xFFFF, kFractionBits));
    }
  }
}

// Format interface of a rotating member:
//   using Source, Sink; static constexpr bool kOrder (reads the channel order);
//   static Status Plan(const DriverInput&, ChromaPlan*); static size_t ChromaSpan(p);
//   static constexpr int32_t kInPlanes (planes the source reads from input 0's item).
template <const ConvertRow& R, class F>
Status RotateDriver(NetArena* net, uint32_t op_env, uint32_t layer) {
  const NetTensor& luma = *layers::Input(net, layer, 0);
  const NetTensor* out = layers::Output(net, layer, 0);
  ChromaPlan plan;
  // The input's own layout is the starting value; F::Plan receives the plan by pointer, and the
  // NoChroma form leaves it as it is.
  plan.layout = static_cast<int32_t>(luma.layout);
  const DriverInput in{net, op_env, layer, R.driver, luma, 0};
  // Planning comes before the empty-batch test, so its failure is returned even when there are no
  // items.
  if (const Status s = F::Plan(in, &plan); s != kNnOk) return s;
  const int32_t batches = Dim(luma, kDimB);
  if (batches < 1) return kNnOk;
  // Offset 0 in the row means that the operator has no channel order; the order is then 0.
  const int32_t order = R.order_offset != 0 ? LayerInt(net, layer, R.order_offset) : 0;
  // The NV form must have a known NV layout as well as order 0 or 1. The other forms check the
  // order alone, and only if their row names a field for it.
  if (F::kNv ? (!IsNvCode(plan.layout) || (order != 0 && order != 1))
             : (R.order_offset != 0 && order != 0 && order != 1)) {
    // For the NV form the number printed is the layout, which is what its choice_line speaks of.
    // The second report then names the step as failed within the driver.
    ReportLine(R.step, 300, R.choice_line, F::kNv ? plan.layout : order);
    ReportLine(R.driver, 301, R.step_failed);
    return kNnNotSupported;
  }
  if (out == nullptr || out->data_type != dtype::kUint8) {
    OpReport(R.driver, 310, "[ERROR] The output of %s must be 8-bit.\n", R.driver);
    return kNnNotSupported;
  }
  // Zeroed first, since the per-item pointers are filled in later by PointAtItem.
  CropResizeKernelParam p{};
  p.in_h = Dim(luma, kDimH), p.in_w = Dim(luma, kDimW);
  p.in_row = RowStride(luma), p.in_plane = PlaneSize(luma);
  p.out_h = Dim(*out, kDimH), p.out_w = Dim(*out, kDimW);
  p.out_row = RowStride(*out), p.out_plane = PlaneSize(*out);
  p.layout = plan.layout, p.order = order, p.chroma_row = plan.chroma_row;
  constexpr int32_t kOutPlanes = PlanesOf<typename F::Sink>();
  // kInPlanes covers what the source reads from input 0's channels; separate chroma is accounted
  // for by ChromaSpan in the next check.
  if (Dim(*out, kDimB) < batches || Dim(*out, kDimC) < kOutPlanes ||
      Dim(luma, kDimC) < F::kInPlanes) {
    OpReport(R.driver, 320,
             "[ERROR] The input (B:%d, C:%d) or the output (B:%d, C:%d) has too few items or "
             "planes.\n",
             batches, Dim(luma, kDimC), Dim(*out, kDimB), Dim(*out, kDimC));
    return kNnBadArgument;
  }
  if (!Reaches(luma, plan, batches, F::ChromaSpan(p))) {
    OpReport(R.driver, 330, "[ERROR] The input is smaller than its batch and planes need.\n");
    return kNnBadArgument;
  }
  // An empty output succeeds here, and must do so before GeometryOf divides by its height and
  // width.
  if (p.out_h < 1 || p.out_w < 1) return kNnOk;
  // The geometry depends on the layer and the output size, not on the item, so one result serves
  // the whole batch.
  const RotateGeometry g = GeometryOf(net, layer, p.out_h, p.out_w);
  for (int32_t b = 0; b < batches; ++b) {
    PointAtItem(luma, plan, *out, b, &p);
    RotateKernel<typename F::Source, typename F::Sink>(p, g);
  }
  return kNnOk;
}

template <const ConvertRow& R, Status (*Driver)(NetArena*, uint32_t, uint32_t)>
constexpr auto RotateForward = &ForwardTo<R, Driver>;

// ---- Members. ----

constexpr uint32_t kRotateOrderField = offsetof(LayerRotateResize<116>, order);

// A member's row: its driver, named after the operator with the ending _U8_NEON, and the step
// that checks the channel order (or the chroma layout) and picks the pixel loop, with the
// ending _Neon_Quant_Inferface.
struct RotateNames {
  // RotateRow's callers fill these by position, so the order of the four members matters.
  const char* driver;
  const char* driver_failed;
  const char* step;
  const char* step_failed;
};

// Fills in what the rotating members share: no mode field, float input not supported, any other
// wrong type a bad argument. The order argument is the offset of a field in the layer record, not
// a channel order.
constexpr ConvertRow RotateRow(uint32_t id, uint32_t order, const char* tag, RotateNames n,
                               const char* fl, const char* type, const char* order_text) {
  return {.class_id = id,
          .order_offset = order,
          .mode_offset = 0,
          .tag = tag,
          .driver = n.driver,
          .driver_failed = n.driver_failed,
          .float_line = fl,
          .float_status = kNnNotSupported,
          .type_line = type,
          .type_status = kNnBadArgument,
          .step = n.step,
          .choice_line = order_text,
          .step_failed = n.step_failed};
}

constexpr ConvertRow kI420Row = RotateRow(
    742, kRotateOrderField, "9e04b7d2c61a3f85b0e9d47c2a1f6e38",
    {"mf_OrvN_Crop_I420ToRGB_Rotate_Resize_U8_NEON",
     "[ERROR] mf_OrvN_Crop_I420ToRGB_Rotate_Resize_U8_NEON.",
     "mf_OrvN_Crop_I420ToRGB_Rotate_Resize_Neon_Quant_Inferface",
     "[ERROR] mf_OrvN_Crop_I420ToRGB_Rotate_Resize_Neon_Quant_Inferface."},
    "[ERROR] Unsupported Crop_I420ToRGB_Rotate_Resize(FL).",
    "[ERROR] Wrong input data type in Crop_I420TORGB_Rotate_Resize.",
    "[ERROR] Unsupperted Channel Order (%d) in Crop_I420TORGB_Rotate_Resize(U8_NEON/Bilinear).\n");
constexpr ConvertRow kYv12Row = RotateRow(
    737, kRotateOrderField, "27c9e1f04b8d6a35e2f7c0b91d4a8e63",
    {"mf_OrvN_Crop_YV12ToRGB_Rotate_Resize_U8_NEON",
     "[ERROR] mf_OrvN_Crop_YV12ToRGB_Rotate_Resize_U8_NEON.",
     "mf_OrvN_Crop_YV12ToRGB_Rotate_Resize_Neon_Quant_Inferface",
     "[ERROR] mf_OrvN_Crop_YV12ToRGB_Rotate_Resize_Neon_Quant_Inferface."},
    "[ERROR] Unsupported Crop_YV12ToRGB_Rotate_Resize(FL)",
    "[ERROR] Wrong input data type in Crop_YV12TORGB_Rotate_Resize_Neon_forward.",
    "[ERROR] Unsupperted Channel Order (%d) in Crop_YV12TORGB_Rotate_Resize(U8_NEON/Bilinear).\n");
// Unlike its neighbours, this choice_line reports a data layout, matching the value RotateDriver
// passes for the NV form.
constexpr ConvertRow kNv21Row = RotateRow(
    736, kRotateOrderField, "d815a3c7e09f2b64a7c1e5d83f0b9a26",
    {"mf_OrvN_Crop_NV21ToRGB_Rotate_Resize_U8_NEON",
     "[ERROR] mf_OrvN_Crop_NV21ToRGB_Rotate_Resize_U8_NEON.",
     "mf_OrvN_Crop_NV21ToRGB_Rotate_Resize_Neon_Quant_Inferface",
     "[ERROR] mf_OrvN_Crop_NV21ToRGB_Rotate_Resize_Neon_Quant_Inferface."},
    "[ERROR] Unsupported Crop_NV21ToRGB_Rotate_Resize(FL).",
    "[ERROR] Wrong input data type in Crop_NV21TORGB_Rotate_Resize_Neon_forward.",
    "[ERROR] Unsupperted DataLayout(%d) in Crop_NV21TORGB_Rotate_Resize(U8_NEON/Bilinear).\n");
constexpr ConvertRow kYuv422pRow =
    RotateRow(739, kRotateOrderField, "4b6f0d9e3a28c715f4d0b6e29c8a1f57",
              {"mf_OrvN_Crop_YUV422PToRGB_Rotate_Resize_U8_NEON",
               "[ERROR] mf_OrvN_Crop_YUV422PToRGB_Rotate_Resize_U8_NEON.",
               "mf_OrvN_Crop_YUV422PToRGB_Rotate_Resize_Neon_Quant_Inferface",
               "[ERROR] mf_OrvN_Crop_YUV422PToRGB_Rotate_Resize_Neon_Quant_Inferface."},
              "[ERROR] Unsupported Crop_YUV422PToRGB_Rotate_Resize(FL).",
              "[ERROR] Wrong input data type in Crop_YUV422PTORGB_Rotate_Resize.",
              "[ERROR] Unsupperted Channel Order (%d) in "
              "Crop_YUV422PTORGB_Rotate_Resize(U8_NEON/Bilinear).\n");
constexpr ConvertRow kYuyvRow = RotateRow(
    741, kRotateOrderField, "f0a7c3e58d1b94267e0c4a9f3b5d8e12",
    {"mf_OrvN_Crop_YUYVToRGB_Rotate_Resize_U8_NEON",
     "[ERROR] mf_OrvN_Crop_YUYVToRGB_Rotate_Resize_U8_NEON.",
     "mf_OrvN_Crop_YUYVToRGB_Rotate_Resize_Neon_Quant_Inferface",
     "[ERROR] mf_OrvN_Crop_YUYVToRGB_Rotate_Resize_Neon_Quant_Inferface."},
    "[ERROR] Unsupported Crop_YUYVToRGB_Rotate_Resize(FL).",
    "[ERROR] Wrong input data type in Crop_YUYVTORGB_Rotate_Resize.",
    "[ERROR] Unsupperted Channel Order (%d) in Crop_YUYVTORGB_Rotate_Resize(U8_NEON/Bilinear).\n");
// The order field here says which outer input plane is red; GraySink reads it from p.order.
constexpr ConvertRow kRgbToGrayRow = RotateRow(
    743, kRotateOrderField, "6a3d9f1c0e7b48a5d2c6f0e93b7a1d84",
    {"mf_OrvN_Crop_RGBToGray_Rotate_Resize_U8_NEON",
     "[ERROR] mf_OrvN_Crop_RGBToGray_Rotate_Resize_U8_NEON.",
     "mf_OrvN_Crop_RGBToGray_Rotate_Resize_Neon_Quant_Inferface",
     "[ERROR] mf_OrvN_Crop_RGBToGray_Rotate_Resize_Neon_Quant_Inferface."},
    "[ERROR] Unsupported Crop_RGBToGray_Rotate_Resize(FL).",
    "[ERROR] Wrong input data type in Crop_RGBToGray_Rotate_Resize.",
    "[ERROR] Unsupperted Channel Order (%d) in Crop_RGBToGray_Rotate_Resize(U8_NEON/Bilinear).\n");
// With order offset 0 and a form that is not NV, RotateDriver skips the choice test, so
// choice_line is not reported for this row.
constexpr ConvertRow kYPlaneRow =
    RotateRow(744, 0, "b91e5c0a7d3f26e8c4a0d9b7e1f5c362",
              {"mf_OrvN_Crop_YPlaneToGray_Rotate_Resize_U8_NEON",
               "[ERROR] mf_OrvN_Crop_YPlaneToGray_Rotate_Resize_U8_NEON.",
               "mf_OrvN_Crop_YPlaneToGray_Rotate_Resize_Neon_Quant_Inferface",
               "[ERROR] mf_OrvN_Crop_YPlaneToGray_Rotate_Resize_Neon_Quant_Inferface."},
              "[ERROR] Unsupported Crop_YPlaneToGray_Rotate_Resize(FL).",
              "[ERROR] Wrong input data type in Crop_YPlaneToGray_Rotate_Resize.", "");
constexpr ConvertRow kYuyvGrayRow =
    RotateRow(745, 0, "3c8f2a6e0d9b15c7a4e8f1d06b3c9a75",
              {"mf_OrvN_Crop_YUYVToGray_Rotate_Resize_U8_NEON",
               "[ERROR] mf_OrvN_Crop_YUYVToGray_Rotate_Resize_U8_NEON.",
               "mf_OrvN_Crop_YUYVToGray_Rotate_Resize_Neon_Quant_Inferface",
               "[ERROR] mf_OrvN_Crop_YUYVToGray_Rotate_Resize_Neon_Quant_Inferface."},
              "[ERROR] Unsupported Crop_YUYVToGray_Rotate_Resize(FL_C).",
              "[ERROR] Wrong input data type in Crop_YUYVTOGray_Rotate_Resize.", "");
// Used by two layers of code: the forward below takes tag, float_line and type_line from it, and
// RotateDriver takes the driver and step names.
constexpr ConvertRow kPlanesRow =
    RotateRow(700, 0, "e5b0c8d3f17a29e6b4d0c7f92a8e1b35",
              {"mf_OrvN_Crop_Rotate_Resize_U8_NEON", "[ERROR] mf_OrvN_Crop_Rotate_Resize_U8_NEON.",
               "mf_OrvN_Crop_Rotate_Resize_Neon_Quant_Inferface",
               "[ERROR] mf_OrvN_Crop_Rotate_Resize_Neon_Quant_Inferface."},
              "[ERROR] Unsupported Crop_Rotate_Resize(FL)",
              "[ERROR] Wrong input data type in Crop_Rotate_Resize_Neon_forward.", "");

// Base for forms whose samples all lie in input 0's own planes: planning succeeds without changing
// the plan, and no extra chroma span is required.
struct NoChroma {
  static constexpr bool kNv = false;
  static Status Plan(const DriverInput&, ChromaPlan*) { return kNnOk; }
  static size_t ChromaSpan(const CropResizeKernelParam&) { return 0; }
};

// kCount is the message for a wrong number of inputs. A string literal cannot be a template
// argument, so the texts are named constexpr arrays.
template <bool kVFirst, const char* kCount>
struct Planar420Rotate {
  using Source = Planar420Source;
  using Sink = RgbSink;
  static constexpr bool kNv = false;
  static constexpr int32_t kInPlanes = 1;
  static Status Plan(const DriverInput& in, ChromaPlan* plan) {
    // Passes true where the 4:2:2 form passes false, and kVFirst tells the YV12 member from the
    // I420 one.
    return PlanPlanar(in, kCount, plan, true, kVFirst);
  }
  static size_t ChromaSpan(const CropResizeKernelParam& p) { return Planar420ChromaSpan(p); }
};
constexpr char kI420Count[] =
    "[ERROR] The number of inputs is wrong (%d) in Crop_I420ToRGB_Rotate_Resize_U8_Neon.\n";
constexpr char kYv12Count[] =
    "[ERROR] The number of inputs is wrong (%d) in Crop_YV12ToRGB_Rotate_Resize_Neon_U8.\n";
constexpr char k422Count[] =
    "[ERROR] The number of inputs is wrong (%d) in Crop_YUYV422PToRGB_Rotate_Resize_Neon_U8.\n";

struct Planar422Rotate {
  using Source = Planar422Source;
  using Sink = RgbSink;
  static constexpr bool kNv = false;
  static constexpr int32_t kInPlanes = 1;
  static Status Plan(const DriverInput& in, ChromaPlan* plan) {
    return PlanPlanar(in, k422Count, plan, false, false);
  }
  static size_t ChromaSpan(const CropResizeKernelParam& p) { return Planar422ChromaSpan(p); }
};

constexpr NvLines kNvRotateLines = {
    "[ERROR] The parameter is wrong inCrop_NV21ToRGB_Rotate_Resize_U8_Neon (B:%d %d, C:%d %d, "
    "H:%d %d, W:%d %d).\n",
    "[ERROR] Unsupported input's layout (%d, %d) in Crop_NV21ToRGB_Rotate_Resize_U8_Neon.\n",
    "[ERROR] The number of inputs is wrong (%d) in Crop_NV21ToRGB_Rotate_Resize_U8.\n"};
struct NvRotate {
  using Source = NvSource;
  using Sink = RgbSink;
  // Turns on the layout test in RotateDriver and makes it report the layout.
  static constexpr bool kNv = true;
  static constexpr int32_t kInPlanes = 1;
  static Status Plan(const DriverInput& in, ChromaPlan* plan) {
    return PlanNv(in, kNvRotateLines, plan);
  }
  static size_t ChromaSpan(const CropResizeKernelParam& p) { return NvChromaSpan(p); }
};

// Joins a source and a sink that need no chroma plan. kPlanesIn must cover the planes S reads from
// input 0: 3 for the planar colour sources, 1 for packed YUYV or luma alone.
template <class S, class K, int32_t kPlanesIn>
struct Plain : NoChroma {
  using Source = S;
  using Sink = K;
  static constexpr int32_t kInPlanes = kPlanesIn;
};

using YuyvRotate = Plain<YuyvSource, RgbSink, 1>;
using RgbToGrayRotate = Plain<PlanarSource, GraySink, 3>;
using YPlaneRotate = Plain<LumaOf<PlanarSource>, LumaSink, 1>;
using YuyvGrayRotate = Plain<LumaOf<YuyvSource>, LumaSink, 1>;
using ThreePlaneRotate = Plain<PlanarSource, PlanesSink, 3>;

// The members' drivers.
constexpr auto* mf_OrvN_Crop_I420ToRGB_Rotate_Resize_U8_NEON =
    &RotateDriver<kI420Row, Planar420Rotate<false, kI420Count>>;
constexpr auto* mf_OrvN_Crop_YV12ToRGB_Rotate_Resize_U8_NEON =
    &RotateDriver<kYv12Row, Planar420Rotate<true, kYv12Count>>;
constexpr auto* mf_OrvN_Crop_NV21ToRGB_Rotate_Resize_U8_NEON = &RotateDriver<kNv21Row, NvRotate>;
constexpr auto* mf_OrvN_Crop_YUV422PToRGB_Rotate_Resize_U8_NEON =
    &RotateDriver<kYuv422pRow, Planar422Rotate>;
constexpr auto* mf_OrvN_Crop_YUYVToRGB_Rotate_Resize_U8_NEON = &RotateDriver<kYuyvRow, YuyvRotate>;
constexpr auto* mf_OrvN_Crop_RGBToGray_Rotate_Resize_U8_NEON =
    &RotateDriver<kRgbToGrayRow, RgbToGrayRotate>;

// Crop_Rotate_Resize: by sample type and the channel counts of input and output.
Status mf_OrvN_Crop_Rotate_Resize_forward(NetArena* net, uint32_t op_env, uint32_t layer) {
  // A reference bound to a constexpr object is itself a constant expression, so R can be passed on
  // as a template argument.
  const ConvertRow& R = kPlanesRow;
  const NetTensor* in = layers::Input(net, layer, 0);
  const NetTensor* out = layers::Output(net, layer, 0);
  const uint32_t type = in != nullptr ? in->data_type : 0;
  if (type == dtype::kFloat32) {
    ReportLine(R.tag, 25, R.float_line);
    return kNnNotSupported;
  }
  if (type != dtype::kUint8 && type != dtype::kUint16) {
    ReportLine(R.tag, 30, R.type_line);
    return kNnBadArgument;
  }
  // A missing output counts as 0 channels. That matches no accepted pair below, so out is known to
  // be non-null once the channel tests have passed.
  const int32_t ci = Dim(*in, kDimC), co = out != nullptr ? Dim(*out, kDimC) : 0;
  if (type == dtype::kUint8) {
    // One plane in and out is sampled as luma without chroma; three planes are interpolated and
    // stored as sampled.
    if (ci == 1 && co == 1) return RotateDriver<R, YPlaneRotate>(net, op_env, layer);
    if (ci == 3 && co == 3) return RotateDriver<R, ThreePlaneRotate>(net, op_env, layer);
    ReportLine(
        R.tag, 40,
        "[ERROR] Unsupported the channel size of input and output in Crop_Rotate_Resize(U8).");
    return kNnNotSupported;
  }
  if (ci != 1 || co != 1) {
    ReportLine(
        R.tag, 45,
        "[ERROR] Unsupported the channel size of input and output in Crop_Rotate_Resize(U16).");
    return kNnNotSupported;
  }
  // The 16-bit path does not go through RotateDriver, so it makes its own checks of output type,
  // batch and empty size.
  if (out->data_type != dtype::kUint16) {
    OpReport(R.tag, 50, "[ERROR] The output of Crop_Rotate_Resize(U16) must be 16-bit.");
    return kNnNotSupported;
  }
  if (Dim(*out, kDimB) < Dim(*in, kDimB)) {
    OpReport(R.tag, 55, "[ERROR] The output of Crop_Rotate_Resize has too few items.");
    return kNnBadArgument;
  }
  if (Dim(*out, kDimH) < 1 || Dim(*out, kDimW) < 1) return kNnOk;
  const RotateGeometry g = GeometryOf(net, layer, Dim(*out, kDimH), Dim(*out, kDimW));
  for (int32_t b = 0; b < Dim(*in, kDimB); ++b) RotateKernelU16(*in, *out, g, b);
  return kNnOk;
}

// Builds a member's descriptor by record size. Size 40 takes the construct function
// KeepWorkspaceConstruct and spells out its callbacks; other sizes use the plain descriptor. The
// choice is made at compile time.
template <uint32_t Id, uint32_t Size, Status (*Run)(NetArena*, uint32_t, uint32_t)>
constexpr OpEnvDesc RotateDesc() {
  if constexpr (Size == 40) {
    return {.object_size = 40,
            .construct = &KeepWorkspaceConstruct<Id>,
            .destroy = &OpEnvNop,
            .init = &OpEnvDefaultSlot,
            .uninit = &OpEnvDefaultSlot,
            .prepare = &OpEnvDefaultPrepare,
            .run = Run};
  } else {
    return layers::PlainOpEnvDesc<Id, Size, Run>();
  }
}

}  // namespace
}  // namespace image

using image::RotateDesc;
using image::RotateForward;
constexpr auto* mf_OrvN_Crop_Rotate_Resize_OpEnv_Construct = &image::KeepWorkspaceConstruct<700>;
constexpr auto* mf_OrvN_Crop_Rotate_Resize_OpEnv_Prepare = &OpEnvDefaultPrepare;
// Built from named parts rather than RotateDesc, since its forward is a function of its own that
// selects by type and channel count.
const OpEnvDesc Crop_Rotate_Resize_OpEnv = layers::NamedOpEnvDesc(
    image::kCropResizeRecord, mf_OrvN_Crop_Rotate_Resize_OpEnv_Construct, &OpEnvDefaultSlot,
    mf_OrvN_Crop_Rotate_Resize_OpEnv_Prepare, &image::mf_OrvN_Crop_Rotate_Resize_forward);
const OpEnvDesc Crop_I420ToRGB_Rotate_Resize_OpEnv = RotateDesc<
    742, 36, RotateForward<image::kI420Row, image::mf_OrvN_Crop_I420ToRGB_Rotate_Resize_U8_NEON>>();
const OpEnvDesc Crop_YV12ToRGB_Rotate_Resize_OpEnv = RotateDesc<
    737, 40, RotateForward<image::kYv12Row, image::mf_OrvN_Crop_YV12ToRGB_Rotate_Resize_U8_NEON>>();
const OpEnvDesc Crop_NV21ToRGB_Rotate_Resize_OpEnv = RotateDesc<
    736, 40, RotateForward<image::kNv21Row, image::mf_OrvN_Crop_NV21ToRGB_Rotate_Resize_U8_NEON>>();
const OpEnvDesc Crop_YUV422PToRGB_Rotate_Resize_OpEnv = RotateDesc<
    739, 36,
    RotateForward<image::kYuv422pRow, image::mf_OrvN_Crop_YUV422PToRGB_Rotate_Resize_U8_NEON>>();
const OpEnvDesc Crop_YUYVToRGB_Rotate_Resize_OpEnv = RotateDesc<
    741, 36, RotateForward<image::kYuyvRow, image::mf_OrvN_Crop_YUYVToRGB_Rotate_Resize_U8_NEON>>();
const OpEnvDesc Crop_RGBToGray_Rotate_Resize_OpEnv = RotateDesc<
    743, 36,
    RotateForward<image::kRgbToGrayRow, image::mf_OrvN_Crop_RGBToGray_Rotate_Resize_U8_NEON>>();
// The two gray members that sample luma alone have no named driver constant, so the RotateDriver
// instance is given directly. Its row must be the same as the one given to RotateForward, or the
// reports would name another operator.
const OpEnvDesc Crop_YPlaneToGray_Rotate_Resize_OpEnv =
    RotateDesc<744, 36,
               RotateForward<image::kYPlaneRow,
                             &image::RotateDriver<image::kYPlaneRow, image::YPlaneRotate>>>();
const OpEnvDesc Crop_YUYVToGray_Rotate_Resize_OpEnv =
    RotateDesc<745, 36,
               RotateForward<image::kYuyvGrayRow,
                             &image::RotateDriver<image::kYuyvGrayRow, image::YuyvGrayRotate>>>();

}  // namespace orvnn
