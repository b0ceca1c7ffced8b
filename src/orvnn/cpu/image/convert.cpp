// Whole-frame conversions of NV21/NV12, I420, YV12, YUV422P and YUYV frames to planar RGB or BGR:
// each pixel takes the chroma sample that covers it. NV21 can also give float planes. The 4:2:0
// forms convert whole row pairs, so an odd last row is left as it was.
#include <cstring>
#include <type_traits>

#include "orvnn/core/layer_records.h"
#include "orvnn/cpu/image/planes.h"
#include "orvnn/cpu/op_descs.h"

namespace orvnn {
namespace image {
namespace {

// The float conversion of one run (no clamp): constants nearest to 1.402, 0.34414, 0.71414 and
// 1.772 in single precision.
struct FloatRgbSink {
  // Writes n pixels of output row i from column j on. out_row and out_plane are added to a float
  // pointer, so both must be counted in floats; ConvertFrames sets them that way when float_out is
  // true.
  static void Store(const CropResizeKernelParam& p, int32_t i, int32_t j, int32_t n,
                    const uint8_t* y, const uint8_t* u, const uint8_t* v) {
    float* row = reinterpret_cast<float*>(p.out) + static_cast<size_t>(i) * p.out_row + j;
    // Order 0 puts red in plane 0 and blue in plane 2, any other order swaps the two; green stays
    // in plane 1.
    float* first = p.order == 0 ? row : row + 2 * static_cast<size_t>(p.out_plane);
    float* last = p.order == 0 ? row + 2 * static_cast<size_t>(p.out_plane) : row;
    float* green = row + p.out_plane;
    for (int32_t k = 0; k < n; ++k) {
      const float yf = y[k], du = static_cast<float>(u[k]) - 128.0f,
                  dv = static_cast<float>(v[k]) - 128.0f;
      // Chroma is centred on 128, so u = v = 128 gives three equal values. With y = 100, u = 128,
      // v = 228 the result is red 240.2, green 28.586 and blue 100; y = v = 255 gives a red of
      // about 433, beyond the 8-bit range.
      first[k] = yf + 1.402f * dv;
      green[k] = yf - 0.34414f * du - 0.71414f * dv;
      last[k] = yf + 1.772f * du;
    }
  }
};

// Rows 0 .. rows - 1 of the frame, the output's W pixels of each.
template <class Source, class Sink>
void FrameKernel(const CropResizeKernelParam& p, int32_t rows) {
  // A row is cut into runs of at most kRun pixels so that these fixed buffers can hold one; the
  // last run takes the remainder. A row of 2 * kRun + 5 pixels goes out as kRun, kRun and 5.
  uint8_t ys[kRun], us[kRun], vs[kRun];
  if constexpr (std::is_same_v<Source, NvSource>) {
    // NV rows: the luma run is read in place, each chroma pair is spread over its two pixels.
    const int32_t v_at = p.layout == layout::kNv21 ? 0 : 1;
    for (int32_t i = 0; i < rows; ++i) {
      const uint8_t* luma = p.luma + i * p.in_row;
      // Two luma rows share one chroma row: rows 4 and 5 both read chroma row 2. The chroma plane
      // uses the same stride as the luma.
      const uint8_t* pairs = p.chroma + (i >> 1) * p.in_row;
      for (int32_t j0 = 0; j0 < p.out_w; j0 += kRun) {
        const int32_t n = std::min(kRun, p.out_w - j0);
        // A two-byte pair covers two pixels, so the pixel offset j0 is also the byte offset of its
        // pair. That holds for an even j0, which is why kRun has to stay even.
        SpreadChromaPairs(pairs + j0, n, v_at, us, vs);
        Sink::Store(p, i, j0, n, luma + j0, us, vs);
      }
    }
    return;
  }
  for (int32_t i = 0; i < rows; ++i)
    for (int32_t j0 = 0; j0 < p.out_w; j0 += kRun) {
      const int32_t n = std::min(kRun, p.out_w - j0);
      for (int32_t k = 0; k < n; ++k) {
        // There is no scaling, so output pixel (j0 + k, i) is the source pixel of the same
        // coordinates; the Source class alone knows where its luma and chroma lie.
        ys[k] = static_cast<uint8_t>(Source::Luma(p, j0 + k, i));
        const Chroma c = Source::AbsoluteChroma(p, j0 + k, i);
        us[k] = static_cast<uint8_t>(c.u);
        vs[k] = static_cast<uint8_t>(c.v);
      }
      Sink::Store(p, i, j0, n, ys, us, vs);
    }
}

// What a format's kernel hands to ConvertFrames. The luma and plan members are references, so the
// caller's objects must live until the conversion returns. The initialisers are positional, so a
// new field has to be added in the same place at each use.
struct FrameJob {
  NetArena* net;
  uint32_t layer;
  const char* kernel;  // prefix of the kernel's own lines
  const NetTensor& luma;
  const ChromaPlan& plan;
  int32_t batches;  // items to convert
  // Tells which tensor the batches count was read from, so that ConvertFrames can test it against
  // the other one.
  bool batch_from_output;
  bool pairs;  // 4:2:0: whole row pairs
  // Extent of one item's chroma, passed to Reaches; YUYV gives 0, having no chroma plane of its
  // own.
  size_t chroma_span;
};

// The checks that keep the conversion inside its tensors, then the items.
template <class Source, class Sink>
Status ConvertFrames(const FrameJob& job, bool float_out) {
  const NetTensor& luma = job.luma;
  const NetTensor& out = *layers::Output(job.net, job.layer, 0);
  // A packed row spends two units of W on a pixel: a W of 1280 holds 640 pixels.
  const int32_t pixels = Source::kPacked ? Dim(luma, kDimW) >> 1 : Dim(luma, kDimW);
  // The side that supplied the count needs no test. An output of 4 items over an input of 2 is
  // refused when the count came from the output; when it came from the input, the output must have
  // room for it.
  const bool batch_ok =
      job.batch_from_output ? job.batches <= Dim(luma, kDimB) : job.batches <= Dim(out, kDimB);
  // A smaller output is accepted and receives the top left part of the frame, as nothing is
  // resampled; a larger one would read past the input's rows or columns.
  if (!batch_ok || Dim(out, kDimC) < 3 || Dim(out, kDimH) > Dim(luma, kDimH) ||
      Dim(out, kDimW) > pixels) {
    OpReport(job.kernel, 400,
             "[ERROR] The output (B:%d, C:%d, H:%d, W:%d) does not fit the input (B:%d, H:%d, "
             "W:%d).\n",
             Dim(out, kDimB), Dim(out, kDimC), Dim(out, kDimH), Dim(out, kDimW), Dim(luma, kDimB),
             Dim(luma, kDimH), pixels);
    return kNnBadArgument;
  }
  // The test above compares dimensions; this one asks whether the input also covers the chroma
  // described by the plan, for the whole batch.
  if (!Reaches(luma, job.plan, job.batches, job.chroma_span)) {
    OpReport(job.kernel, 410, "[ERROR] The input is smaller than its batch and planes need.\n");
    return kNnBadArgument;
  }
  CropResizeKernelParam p{};
  p.in_h = Dim(luma, kDimH), p.in_w = Dim(luma, kDimW);
  p.in_row = RowStride(luma), p.in_plane = PlaneSize(luma);
  p.out_h = Dim(out, kDimH), p.out_w = Dim(out, kDimW);
  // The two sinks step differently: FloatRgbSink needs strides in floats, while the 8-bit output
  // takes its row and plane sizes in bytes.
  if (float_out) {
    const TensorStrides s = CpuStrides(out);
    p.out_row = static_cast<int32_t>(s.row), p.out_plane = static_cast<int32_t>(s.channel);
  } else {
    p.out_row = RowStride(out), p.out_plane = PlaneSize(out);
  }
  p.layout = job.plan.layout, p.chroma_row = job.plan.chroma_row;
  // The callers have already passed OrderOk, so this is 0 or 1.
  p.order = static_cast<int32_t>(At<LayerColourOrder>(job.net, job.layer)->order);
  // With row pairs an output height of 5 converts 4 rows; without them all 5 are converted.
  const int32_t rows = job.pairs ? p.out_h / 2 * 2 : p.out_h;
  const size_t element = float_out ? sizeof(float) : 1;
  for (int32_t b = 0; b < job.batches; ++b) {
    PointAtItem(luma, job.plan, out, b, &p);
    // PointAtItem leaves p.out at an offset counted in elements. For a float output it is scaled
    // to bytes, so an offset of 300 becomes 1200; for 8-bit the factor 1 changes nothing. It must
    // follow PointAtItem in each round, since that call sets p.out anew.
    p.out = Bytes(out) + (p.out - Bytes(out)) * element;
    FrameKernel<Source, Sink>(p, rows);
  }
  return kNnOk;
}

// The layer must have a first input, as it is dereferenced here; the forwards have read its data
// type before they reach this.
DriverInput InputOf(NetArena* net, uint32_t layer, const char* driver) {
  return {net, 0, layer, driver, *layers::Input(net, layer, 0), 0};
}
// The float sink treats whatever is not 0 as the swapped order, so a value such as 2 has to be
// stopped here or it would pass for 1.
bool OrderOk(NetArena* net, uint32_t layer) { return At<LayerColourOrder>(net, layer)->order <= 1; }

// ---- NV21 / NV12. ----

constexpr char kNv21Tag[] = "1f6b0d3e8a5c29746e0b1d9f3a7c5e82";
constexpr char kNvU8Names[] = "mf_OrvN_NV21ToRGB_Quant_OpEnv_U8_Neon";
constexpr char kNvFlNames[] = "mf_OrvN_NV21ToRGB_OpEnv_FL_Neon";
constexpr NvLines kNvU8Lines = {
    "[ERROR] The parameter is wrong in NV21ToRGB_U8_Neon (B:%d %d, C:%d %d, H:%d %d, W:%d %d).\n",
    "[ERROR] Unsupported input's layout (%d, %d) in NV21ToRGB_U8_Neon.\n",
    "[ERROR] The number of inputs is wrong (%d) in NV21ToRGB_U8_Neon.\n"};
constexpr NvLines kNvFlLines = {
    "[ERROR] The parameter is wrong in NV21ToRGB_FL_Neon (B:%d %d, C:%d %d, H:%d %d, W:%d %d).\n",
    "[ERROR] Unsupported input's layout (%d, %d) in NV21ToRGB_FL_Neon.\n",
    "[ERROR] The number of inputs is wrong (%d) in NV21ToRGB_FL_Neon.\n"};

// Serves both output types; float_out selects the report texts, the sink and the stride units
// together.
Status Nv21Kernel(NetArena* net, uint32_t layer, bool float_out) {
  const char* names = float_out ? kNvFlNames : kNvU8Names;
  const DriverInput in = InputOf(net, layer, names);
  ChromaPlan plan;
  // The plan has to be filled first, because the layout test and the job below read it.
  if (const Status s = PlanNv(in, float_out ? kNvFlLines : kNvU8Lines, &plan); s != kNnOk) return s;
  const int32_t batches = Dim(*layers::Output(net, layer, 0), kDimB);
  // An empty output is a success with nothing written, and it is decided before the layout and the
  // order are looked at.
  if (batches < 1) return kNnOk;
  if (!IsNvCode(plan.layout) || !OrderOk(net, layer)) {
    OpReport(float_out ? "mf_OrvN_NV21ToRGB_Neon_FL_Inferface"
                       : "mf_OrvN_NV21ToRGB_Neon_Quant_Inferface",
             420, "[ERROR] Unsupported Input Data Layout.");
    OpReport(names, 421,
             float_out ? "[ERROR] mf_OrvN_NV21ToRGB_Neon_FL_Inferface"
                       : "[ERROR] mf_OrvN_NV21ToRGB_Neon_Quant_Inferface");
    return kNnNotSupported;
  }
  // A throwaway parameter block that carries just the input height and row stride, so that
  // NvChromaSpan can be asked before the real block exists.
  CropResizeKernelParam probe{};
  probe.in_h = Dim(in.luma, kDimH), probe.in_row = RowStride(in.luma);
  const FrameJob job{net, layer, names, in.luma, plan, batches, true, true, NvChromaSpan(probe)};
  // The sink and the flag must agree: the flag makes ConvertFrames count strides in floats and
  // scale the item offset, which FloatRgbSink relies on and RgbSink does not expect.
  return float_out ? ConvertFrames<NvSource, FloatRgbSink>(job, true)
                   : ConvertFrames<NvSource, RgbSink>(job, false);
}

Status mf_OrvN_NV21ToRGB_forward(NetArena* net, uint32_t, uint32_t layer) {
  const uint32_t ti = layers::Input(net, layer, 0)->data_type;
  const NetTensor* out = layers::Output(net, layer, 0);
  // A null output is turned into type 0 instead of being read, and the report below prints that 0.
  const uint32_t to = out != nullptr ? out->data_type : 0;
  if (ti != dtype::kUint8 || (to != dtype::kUint8 && to != dtype::kFloat32)) {
    OpReport(kNv21Tag, 30,
             "Error: Unsupported data element type in nv21torgb (input:%d output:%d).\n",
             static_cast<int>(ti), static_cast<int>(to));
    return kNnNotSupported;
  }
  const bool fl = to == dtype::kFloat32;
  const Status s = Nv21Kernel(net, layer, fl);
  // The outermost line of the failure trail; the kernel's own lines come before it, and its status
  // is returned unchanged.
  if (s != kNnOk)
    OpReport(kNv21Tag, 40,
             fl ? "[ERROR] mf_OrvN_NV21ToRGB_OpEnv_FL_Neon"
                : "[ERROR] mf_OrvN_NV21ToRGB_Quant_OpEnv_U8_Neon");
  return s;
}

// ---- I420, YV12, YUV422P. ----

constexpr char kI420Names[] = "mf_OrvN_I420ToRGB_Quant_OpEnv_U8_NEON";
constexpr char kYv12Names[] = "mf_OrvN_YV12ToRGB_OpEnv_U8_Neon";
constexpr char k422Names[] = "mf_OrvN_YUV422PToRGB_Quant_OpEnv_U8_NEON";

// kIs420 fixes the source class, the row pairing and the chroma span together, so that they cannot
// disagree. The texts come from the caller because I420 and YUV422P word them differently.
template <bool kIs420>
Status PlanarKernel(NetArena* net, uint32_t layer, const char* names, const char* count_line,
                    const char* step, const char* order_line, const char* step_failed) {
  const DriverInput in = InputOf(net, layer, names);
  ChromaPlan plan;
  if (const Status s = PlanPlanar(in, count_line, &plan, kIs420, false); s != kNnOk) return s;
  // The count comes from the input here, unlike in the NV21, YV12 and YUYV kernels, so the job
  // passes batch_from_output as false and the output must have room for the whole input batch.
  const int32_t batches = Dim(in.luma, kDimB);
  if (batches < 1) return kNnOk;
  if (!OrderOk(net, layer)) {
    OpReport(step, 430, order_line);
    // I420 passes nullptr and reports one line; YUV422P adds a second under its driver name.
    if (step_failed != nullptr) OpReport(names, 431, step_failed);
    return kNnNotSupported;
  }
  CropResizeKernelParam probe{};
  probe.in_h = Dim(in.luma, kDimH), probe.in_w = Dim(in.luma, kDimW);
  probe.in_row = RowStride(in.luma), probe.chroma_row = plan.chroma_row;
  const FrameJob job{
      net,     layer,  names,
      in.luma, plan,   batches,
      false,   kIs420, kIs420 ? Planar420ChromaSpan(probe) : Planar422ChromaSpan(probe)};
  return kIs420 ? ConvertFrames<Planar420Source, RgbSink>(job, false)
                : ConvertFrames<Planar422Source, RgbSink>(job, false);
}

// The forwards of I420 and YUV422P: float input refused, other types wrong; the output must be
// 8-bit.
Status PlanarForward(NetArena* net, uint32_t layer, const char* tag, const char* float_line,
                     const char* type_line, const char* failed, bool is420) {
  // The input is judged before the output: float gives kNnNotSupported, other types that are not
  // 8-bit give kNnBadArgument, whatever the output is.
  const uint32_t ti = layers::Input(net, layer, 0)->data_type;
  if (ti == dtype::kFloat32) {
    OpReport(tag, 30, float_line);
    return kNnNotSupported;
  }
  if (ti != dtype::kUint8) {
    OpReport(tag, 31, type_line);
    return kNnBadArgument;
  }
  // ConvertFrames dereferences the output, so a null one has to be refused before the kernel runs.
  const NetTensor* out = layers::Output(net, layer, 0);
  if (out == nullptr || out->data_type != dtype::kUint8) {
    OpReport(tag, 32, "[ERROR] The output must be 8-bit.");
    return kNnNotSupported;
  }
  const Status s =
      is420 ? PlanarKernel<true>(net, layer, kI420Names,
                                 "[ERROR] The number of inputs is wrong (%d) in I420ToRGB.\n",
                                 "mf_OrvN_I420ToRGB_Neon_Quant_Inferface",
                                 "[ERROR] Unsupported Output Data Layout.", nullptr)
            : PlanarKernel<false>(
                  net, layer, k422Names,
                  "[ERROR] The number of inputs is wrong (%d) in YUV422PToRGB_Neon_U8.\n",
                  "mf_OrvN_YUV422PToRGB_Neon_Quant_Inferface",
                  "[ERROR] Unsupported Output Data Layout.",
                  "[ERROR] mf_OrvN_YUV422PToRGB_Neon_Quant_Inferface");
  if (s != kNnOk) OpReport(tag, 40, failed);
  return s;
}

Status mf_OrvN_I420ToRGB_forward(NetArena* net, uint32_t, uint32_t layer) {
  return PlanarForward(net, layer, "95c2e7a0f41d3b68c9e2a5f07d1b4c36",
                       "[ERROR] Unsupported I420ToRGB(FL)",
                       "[ERROR] Wrong input data type in I420TORGB.",
                       "[ERROR] mf_OrvN_I420ToRGB_Quant_OpEnv_U8_NEON.", true);
}
Status mf_OrvN_YUV422PToRGB_forward(NetArena* net, uint32_t, uint32_t layer) {
  return PlanarForward(net, layer, "d03a6f9c2e7b15848f1c0e6a3d9b2f57",
                       "[ERROR] Unsupported YUV422PTORGB(FL)",
                       "[ERROR] Wrong input data type in YUV422PTORGB.",
                       "[ERROR] mf_OrvN_YUV422PToRGB_Quant_OpEnv_U8_NEON.", false);
}

constexpr char kYv12Tag[] = "4e9a1c7f0b3d56e28a4f9c1e0d7b3a65";

Status Yv12Kernel(NetArena* net, uint32_t layer) {
  const DriverInput in = InputOf(net, layer, kYv12Names);
  const uint32_t count = layers::InputCount(net, layer);
  // Three separate planes must come as luma, V, U. With V and U exchanged the sizes would still
  // fit but the colours would be wrong, so the layouts are compared before anything is planned.
  if (count == 3 && (in.luma.layout != layout::kLumaPlane ||
                     layers::Input(net, layer, 1)->layout != layout::kChromaPlaneV ||
                     layers::Input(net, layer, 2)->layout != layout::kChromaPlaneU)) {
    OpReport(kYv12Names, 440, "[ERROR] Unsupported data layout in YV12ToRGB_Neon_U8 inputs:3");
    return kNnBadArgument;
  }
  ChromaPlan plan;
  if (const Status s =
          PlanPlanar(in, "[ERROR] The number of inputs is wrong (%d) in YV12ToRGB_Neon_U8.\n",
                     &plan, true, true);
      s != kNnOk)
    return s;
  const int32_t batches = Dim(*layers::Output(net, layer, 0), kDimB);
  if (batches < 1) return kNnOk;
  // With three tensors the first one is marked as a luma plane and cannot name the format, so the
  // count stands for YV12. With another count the first tensor must carry the kYv12 layout itself;
  // a one-tensor I420 frame is refused below.
  const int32_t kind = count == 3 ? layout::kYv12 : static_cast<int32_t>(in.luma.layout);
  if (kind != layout::kYv12 || !OrderOk(net, layer)) {
    OpReport("mf_OrvN_YV21ToRGB_Neon_Quant_Inferface", 445,
             "[ERROR] Unsupported Input Data Layout (datalayout:%d, chlorder:%d).\n", kind,
             static_cast<int>(At<LayerColourOrder>(net, layer)->order));
    OpReport(kYv12Names, 446, "[ERROR] mf_OrvN_YV21ToRGB_Neon_Quant_Inferface");
    return kNnNotSupported;
  }
  CropResizeKernelParam probe{};
  probe.in_h = Dim(in.luma, kDimH), probe.in_w = Dim(in.luma, kDimW);
  probe.chroma_row = plan.chroma_row;
  // The two true values are batch_from_output and pairs: the count was read from the output, and
  // an odd last row is skipped.
  const FrameJob job{
      net, layer, kYv12Names, in.luma, plan, batches, true, true, Planar420ChromaSpan(probe)};
  return ConvertFrames<Planar420Source, RgbSink>(job, false);
}

// The forwards of YV12 and YUYV: only 8-bit in and out.
template <Status (*K)(NetArena*, uint32_t)>
Status PairForward(NetArena* net, uint32_t layer, const char* tag, const char* float_line,
                   bool float_pair_in, const char* pair_line, const char* failed) {
  const uint32_t ti = layers::Input(net, layer, 0)->data_type;
  const NetTensor* out = layers::Output(net, layer, 0);
  const uint32_t to = out != nullptr ? out->data_type : 0;
  // K runs for this one pair of types and can rely on an 8-bit output being present; the other
  // pairs just choose a report line.
  if (ti == dtype::kUint8 && to == dtype::kUint8) {
    const Status s = K(net, layer);
    if (s != kNnOk) OpReport(tag, 40, failed);
    return s;
  }
  // float_pair_in names the input type that goes with the float line: YUYV expects float to float,
  // YV12 expects 8-bit to float. Other mismatches fall through to the line that prints both types.
  if (to == dtype::kFloat32 && ti == (float_pair_in ? dtype::kFloat32 : dtype::kUint8)) {
    OpReport(tag, 30, float_line);
    return kNnNotSupported;
  }
  OpReport(tag, 31, pair_line, static_cast<int>(ti), static_cast<int>(to));
  return kNnNotSupported;
}

Status mf_OrvN_YV12ToRGB_forward(NetArena* net, uint32_t, uint32_t layer) {
  return PairForward<&Yv12Kernel>(
      net, layer, kYv12Tag, "[ERROR] Unsupported YV12ToRGB (FL).", false,
      "Error: Unsupported data element type in yv12torgb (input:%d output:%d).\n",
      "[ERROR] mf_OrvN_YV12ToRGB_OpEnv_U8_Neon");
}

// ---- YUYV. ----

constexpr char kYuyvNames[] = "mf_OrvN_YUYVToRGB_Quant_OpEnv_U8_NEON";

Status YuyvKernel(NetArena* net, uint32_t layer) {
  const DriverInput in = InputOf(net, layer, kYuyvNames);
  const int32_t batches = Dim(*layers::Output(net, layer, 0), kDimB);
  // Nothing to convert counts as success, even when the colour order is out of range.
  if (batches < 1) return kNnOk;
  if (!OrderOk(net, layer)) {
    OpReport("mf_OrvN_YUYVToRGB_Neon_Quant_Inferface", 450,
             "[ERROR] Unsupported Output Data Layout in YUYVTORGB.");
    OpReport(kYuyvNames, 451, "[ERROR] mf_OrvN_YUYVToRGB_Neon_Quant_Inferface");
    return kNnNotSupported;
  }
  // YUYV carries its chroma between the luma bytes, so there is nothing to plan and the defaults
  // are used. A const object without an initialiser compiles because ChromaPlan supplies them.
  const ChromaPlan plan;
  // pairs is false because each YUYV row has its own chroma, so an odd height is converted
  // completely.
  const FrameJob job{net, layer, kYuyvNames, in.luma, plan, batches, true, false, 0};
  return ConvertFrames<YuyvSource, RgbSink>(job, false);
}

Status mf_OrvN_YUYVToRGB_forward(NetArena* net, uint32_t, uint32_t layer) {
  return PairForward<&YuyvKernel>(
      net, layer, "b7e3d0a9c2f46185d7b0e3a9f2c1d648", "[ERROR] Unsuppoted YUYVTORGB(FL)", true,
      "Error: Unsupported data element type in yuyvtorgb (input:%d output:%d).\n",
      "[ERROR] mf_OrvN_YUYVToRGB_Quant_OpEnv_U8_NEON");
}

}  // namespace
}  // namespace image

// 645 is also the class the CPU factory's table gives for LayerOpType 38; change both together.
constexpr auto* mf_OrvN_NV21ToRGB_OpEnv_Construct = &OpEnvConstruct<645, 36>;
constexpr auto* mf_OrvN_NV21ToRGB_OpEnv_Prepare = &OpEnvDefaultPrepare;
const OpEnvDesc NV21ToRGB_OpEnv =
    layers::NamedOpEnvDesc(36, mf_OrvN_NV21ToRGB_OpEnv_Construct, &OpEnvDefaultSlot,
                           mf_OrvN_NV21ToRGB_OpEnv_Prepare, &image::mf_OrvN_NV21ToRGB_forward);
// Class 685 belongs to LayerOpType 76 in the factory's table.
const OpEnvDesc I420ToRGB_OpEnv =
    layers::PlainOpEnvDesc<685, 36, &image::mf_OrvN_I420ToRGB_forward>();
// Class 648 belongs to LayerOpType 71 in the factory's table.
const OpEnvDesc YV12ToRGB_OpEnv =
    layers::PlainOpEnvDesc<648, 36, &image::mf_OrvN_YV12ToRGB_forward>();
// Class 686 belongs to LayerOpType 78 in the factory's table.
const OpEnvDesc YUV422PToRGB_OpEnv =
    layers::PlainOpEnvDesc<686, 36, &image::mf_OrvN_YUV422PToRGB_forward>();
// Class 689 belongs to LayerOpType 80 in the factory's table.
const OpEnvDesc YUYVToRGB_OpEnv =
    layers::PlainOpEnvDesc<689, 36, &image::mf_OrvN_YUYVToRGB_forward>();

}  // namespace orvnn
