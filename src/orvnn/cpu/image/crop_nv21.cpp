// Crop, convert and resize of NV21 and NV12 frames, one tensor (layouts 16 and 17) or a Y
// plane with an interleaved chroma plane (layouts 39 with 42 or 43): to RGB or BGR planes by
// bilinear or nearest sampling, or to full-resolution Y, U, V planes by nearest sampling with
// an unscaled copy path.
#include "orvnn/cpu/image/planes.h"
#include "orvnn/cpu/op_descs.h"

namespace orvnn {
namespace image {
namespace {

constexpr ConvertRow kNv21ToRgbRow = {
    .class_id = 735,
    .tag = "6c0e2b9a41d37f58e2a90c14b7d6f3e5",
    .driver = "mf_OrvN_Crop_NV21ToRGB_Resize_U8_NEON",
    .driver_failed = "[ERROR] mf_OrvN_Crop_NV21ToRGB_Resize_U8_NEON.",
    .float_line = "[ERROR] Unsupported Crop_NV21TORGB_Resize(FL).",
    .float_status = kNnNotSupported,
    .type_line = "[ERROR] Wrong input data type in Crop_NV21TORGB_Resize_Neon_forward.",
    .type_status = kNnBadArgument,
    .mode_line = "[ERRO] Unsupported Resize Mode in Crop_NV21TORGB_Resize(U8_NEON).",
    .mode_status = kNnBadArgument,
    .step = "mf_OrvN_Crop_NV21ToRGB_Resize_Neon_Quant_Inferface",
    .choice_line = "[ERROR] Unsupported Channel Order in Crop_NV21ToRGB_Resize_U8.",
    .step_failed = "[ERROR] mf_OrvN_Crop_NV21ToRGB_Resize_Neon_Quant_Inferface.",
};

constexpr ConvertRow kNv21ToI444Row = {
    .class_id = 992,
    .order_offset = 0,
    .mode_offset = offsetof(LayerCropResize, method),
    .tag = "a43f17c0d95e2b86f10c7e3d29b4a658",
    .driver = "mf_OrvN_Crop_NV21ToI444_Resize_U8_NEON",
    .driver_failed = "[Error] mf_OrvN_Crop_NV21ToI444_Resize_U8_NEON.",
    .float_line = nullptr,
    .float_status = kNnNotSupported,
    .type_line = "[Error] Unsupported data type (%d) in crop_nv21toi444_resize\n",
    .type_status = kNnNotSupported,
    .mode_line = "[ERRO] Unsupported Resize Mode in Crop_NV21TOI444_Resize(U8_NEON).",
    .mode_status = kNnBadArgument,
    .nearest_only = true,
    .step = "mf_OrvN_Crop_NV21ToI444_Resize_Neon_Quant_Inferface",
    .choice_line =
        "[ERROR] Unsupported Channel Order in mf_OrvN_Crop_NV21ToI444_Resize_Neon_Quant_Inferface.",
    .step_failed = "[ERROR] mf_OrvN_Crop_NV21ToI444_Resize_Neon_Quant_Inferface.",
};

// The lines of the input checks, per class.
constexpr NvLines kRgbLines = {
    "[ERROR] The parameter is wrong inCrop_NV21ToRGB_Resize_U8_Neon (B:%d %d, C:%d %d, H:%d %d, "
    "W:%d %d).\n",
    "[ERROR] Unsupported input's layout (%d, %d) in Crop_NV21ToRGB_Resize_U8_Neon.\n",
    "[ERROR] The number of inputs is wrong (%d) in Crop_NV21ToRGB_Resize_U8_Neon.\n"};
constexpr NvLines kI444Lines = {
    "[ERROR] The parameter is wrong inCrop_NV21ToI444_Resize_U8_Neon (B:%d %d, C:%d %d, H:%d %d, "
    "W:%d %d).\n",
    "[ERROR] Unsupported input's layout (%d, %d) in Crop_NV21ToI444_Resize_U8_Neon.\n",
    "[ERROR] The number of inputs is wrong (%d) in Crop_NV21ToI444_Resize_U8_Neon.\n"};

// The rows of the kernel tables. The source reads the chroma order (layout code 16 V,U or
// 17 U,V) and the sink the channel order, so the rows of one resize mode share a kernel.
constexpr ImageKernel mf_OrvN_Crop_NV21ToRGB_Resize_Bilinear_VU_RGB =
    &BilinearKernel<NvSource, RgbSink>;
constexpr ImageKernel mf_OrvN_Crop_NV21ToRGB_Resize_Bilinear_VU_BGR =
    &BilinearKernel<NvSource, RgbSink>;
constexpr ImageKernel mf_OrvN_Crop_NV21ToRGB_Resize_Bilinear_UV_RGB =
    &BilinearKernel<NvSource, RgbSink>;
constexpr ImageKernel mf_OrvN_Crop_NV21ToRGB_Resize_Bilinear_UV_BGR =
    &BilinearKernel<NvSource, RgbSink>;
constexpr ImageKernel mf_OrvN_Crop_NV21ToRGB_Resize_Nearest_VU_RGB =
    &NearestKernel<NvSource, RgbSink>;
constexpr ImageKernel mf_OrvN_Crop_NV21ToRGB_Resize_Nearest_VU_BGR =
    &NearestKernel<NvSource, RgbSink>;
constexpr ImageKernel mf_OrvN_Crop_NV21ToRGB_Resize_Nearest_UV_RGB =
    &NearestKernel<NvSource, RgbSink>;
constexpr ImageKernel mf_OrvN_Crop_NV21ToRGB_Resize_Nearest_UV_BGR =
    &NearestKernel<NvSource, RgbSink>;
constexpr ImageKernel mf_OrvN_Crop_NV21ToI444_Resize_Nearest_VU =
    &NearestKernel<NvSource, PlanesSink>;
constexpr ImageKernel mf_OrvN_Crop_NV21ToI444_Resize_Nearest_UV =
    &NearestKernel<NvSource, PlanesSink>;

// Index resize mode x 4 + (layout code - 16) x 2 + channel order.
constexpr ImageKernel Crop_NV21ToRGB_Resize_KernelTable[8] = {
    mf_OrvN_Crop_NV21ToRGB_Resize_Bilinear_VU_RGB, mf_OrvN_Crop_NV21ToRGB_Resize_Bilinear_VU_BGR,
    mf_OrvN_Crop_NV21ToRGB_Resize_Bilinear_UV_RGB, mf_OrvN_Crop_NV21ToRGB_Resize_Bilinear_UV_BGR,
    mf_OrvN_Crop_NV21ToRGB_Resize_Nearest_VU_RGB,  mf_OrvN_Crop_NV21ToRGB_Resize_Nearest_VU_BGR,
    mf_OrvN_Crop_NV21ToRGB_Resize_Nearest_UV_RGB,  mf_OrvN_Crop_NV21ToRGB_Resize_Nearest_UV_BGR};
// Index resize mode x 2 + (layout code - 16); there is no bilinear form.
constexpr ImageKernel Crop_NV21ToI444_Resize_KernelTable[4] = {
    nullptr, nullptr, mf_OrvN_Crop_NV21ToI444_Resize_Nearest_VU,
    mf_OrvN_Crop_NV21ToI444_Resize_Nearest_UV};

struct NvToRgb : FormatDefaults {
  using Source = NvSource;
  static constexpr uint32_t kTables = 2;
  static Status Plan(const DriverInput& in, ChromaPlan* plan) {
    return PlanNv(in, kRgbLines, plan);
  }
  static bool Choose(int32_t mode, int32_t order, int32_t code, ImageKernel* kernel) {
    if (!IsNvCode(code) || (order != 0 && order != 1) || (mode != 0 && mode != 1)) return false;
    *kernel = Crop_NV21ToRGB_Resize_KernelTable[mode * 4 + (code - 16) * 2 + order];
    return true;
  }
  static size_t ChromaSpan(const CropResizeKernelParam& p) { return NvChromaSpan(p); }
};

struct NvToI444 : FormatDefaults {
  using Source = NvSource;
  static constexpr uint32_t kTables = 2;
  static Status Plan(const DriverInput& in, ChromaPlan* plan) {
    return PlanNv(in, kI444Lines, plan);
  }
  static bool Choose(int32_t mode, int32_t, int32_t code, ImageKernel* kernel) {
    if (!IsNvCode(code) || mode != 1) return false;
    *kernel = Crop_NV21ToI444_Resize_KernelTable[mode * 2 + (code - 16)];
    return true;
  }
  static size_t ChromaSpan(const CropResizeKernelParam& p) { return NvChromaSpan(p); }
  static ImageKernel CopyKernel(const CropResizeKernelParam& p) {
    return p.crop_h == p.out_h && p.crop_w == p.out_w ? &image::CopyKernel<NvSource> : nullptr;
  }
  static void BeforeItem(const CropResizeKernelParam& p) {
    if (p.crop_y + p.crop_h < p.in_h && p.crop_x + p.crop_w < p.in_w) return;
    const char* step = kNv21ToI444Row.step;
    OpReport(step, 210,
             "[WARNING] The parameters of cropping is not correct in Crop_NV21ToI444_Resize_Neon.");
    OpReport(step, 211, "Crop[X,Y,H,W]: %d, %d, %d, %d Out[H,W]: %d, %d\n", p.crop_x, p.crop_y,
             p.crop_h, p.crop_w, p.out_h, p.out_w);
  }
};

}  // namespace
}  // namespace image

constexpr auto* mf_OrvN_Crop_NV21ToRGB_Resize_OpEnv_Construct =
    &image::KeepWorkspaceConstruct<image::kNv21ToRgbRow.class_id>;
constexpr auto* mf_OrvN_Crop_NV21ToRGB_Resize_OpEnv_Init =
    &image::ResizeOpEnvInit<image::kNv21ToRgbRow.mode_offset>;
constexpr auto* mf_OrvN_Crop_NV21ToRGB_Resize_OpEnv_Prepare = &OpEnvDefaultPrepare;
constexpr auto* mf_OrvN_Crop_NV21ToRGB_Resize_forward =
    image::ConvertForward<image::kNv21ToRgbRow, image::NvToRgb>;
const OpEnvDesc Crop_NV21ToRGB_Resize_OpEnv = layers::NamedOpEnvDesc(
    image::kCropResizeRecord, mf_OrvN_Crop_NV21ToRGB_Resize_OpEnv_Construct,
    mf_OrvN_Crop_NV21ToRGB_Resize_OpEnv_Init, mf_OrvN_Crop_NV21ToRGB_Resize_OpEnv_Prepare,
    mf_OrvN_Crop_NV21ToRGB_Resize_forward);
constexpr auto* mf_OrvN_Crop_NV21ToI444_Resize_OpEnv_Construct =
    &image::KeepWorkspaceConstruct<image::kNv21ToI444Row.class_id>;
constexpr auto* mf_OrvN_Crop_NV21ToI444_Resize_OpEnv_Init =
    &image::ResizeOpEnvInit<image::kNv21ToI444Row.mode_offset>;
constexpr auto* mf_OrvN_Crop_NV21ToI444_Resize_OpEnv_Prepare = &OpEnvDefaultPrepare;
constexpr auto* mf_OrvN_Crop_NV21ToI444_Resize_forward =
    image::ConvertForward<image::kNv21ToI444Row, image::NvToI444>;
const OpEnvDesc Crop_NV21ToI444_Resize_OpEnv = layers::NamedOpEnvDesc(
    image::kCropResizeRecord, mf_OrvN_Crop_NV21ToI444_Resize_OpEnv_Construct,
    mf_OrvN_Crop_NV21ToI444_Resize_OpEnv_Init, mf_OrvN_Crop_NV21ToI444_Resize_OpEnv_Prepare,
    mf_OrvN_Crop_NV21ToI444_Resize_forward);

}  // namespace orvnn
