// Crop, convert and resize of planar 4:2:0 (I420, YV12), planar 4:2:2 and packed YUYV frames to
// RGB or BGR planes, and of packed UYVY frames to full-resolution Y, U, V planes (nearest, with
// an unscaled copy path).
#include "orvnn/cpu/image/planes.h"
#include "orvnn/cpu/op_descs.h"

namespace orvnn {
namespace image {
namespace {

// Rows of the five classes: the names and lines of their checks.
constexpr ConvertRow kI420Row = {
    .class_id = 693,
    .tag = "0b5d8e2f7a1c4936d2e7f08a5c3b619d",
    .driver = "mf_OrvN_Crop_I420ToRGB_Resize_OpEnv_U8_NEON",
    .driver_failed = "[ERROR] mf_OrvN_Crop_I420ToRGB_Resize_OpEnv_U8_NEON.",
    .float_line = "[ERROR] Unsuuprted Crop_I420TORGB_Resize (FL)",
    .float_status = kNnNotSupported,
    .type_line = "[ERROR] Wrong input data type in Crop_I420ToRGB_Resize_Neon_forward.",
    .type_status = kNnBadArgument,
    .step = "mf_OrvN_Crop_I420ToRGB_Resize_Neon_Quant_Inferface",
    .choice_line = "[LOG] Unsupported Channel Order in Crop_I420ToRGB_Resize_U8.",
    .step_failed = "[ERROR] mf_OrvN_Crop_I420ToRGB_Resize_Neon_Quant_Inferface.",
};
constexpr ConvertRow kYv12Row = {
    .class_id = 653,
    .tag = "e91a4c07b3f2d6581c0a9e7d4b2f8c36",
    .driver = "mf_OrvN_Crop_YV12ToRGB_Resize_OpEnv_U8_Neon",
    .driver_failed = "[ERROR] mf_OrvN_Crop_YV12ToRGB_Resize_OpEnv_U8_Neon.",
    .float_line = "[ERROR] Unsupported Data Type (FLOAT) in Crop_YV12ToRGB_Resize.",
    .float_status = kNnBadArgument,
    .type_line = "[ERROR] Wrong input data type in Crop_YV12ToRGB_Resize_Neon_forward.",
    .type_status = kNnBadArgument,
    .step = "mf_OrvN_Crop_YV12ToRGB_Resize_Neon_Quant_Inferface",
    .choice_line = "[LOG] Unsupported Channel Order in Crop_YV12ToRGB_Resize_U8.",
    .step_failed = "[ERROR] mf_OrvN_Crop_YV12ToRGB_Resize_Neon_Quant_Inferface.",
};
constexpr ConvertRow kYuv422pRow = {
    .class_id = 738,
    .tag = "5f2c9b0e6d4a17383e8b1d5c0a7f92e4",
    .driver = "mf_OrvN_Crop_YUV422PToRGB_Resize_U8_NEON",
    .driver_failed = "[ERROR] mf_OrvN_Crop_YUV422PToRGB_Resize_U8_NEON.",
    .float_line = "[ERROR] Unsupported Crop_YUV422PToRGB_Resize(FL)",
    .float_status = kNnNotSupported,
    .type_line = "[ERROR] Wrong input data type in Crop_YUV422PTORGB_Resize.",
    .type_status = kNnBadArgument,
    .mode_line = "[ERROR] Unspported Resize Mode in Crop_YUV422PToRGB_Resize(U8_NEON).",
    .mode_status = kNnNotSupported,
    .step = "mf_OrvN_Crop_YUV422PToRGB_Resize_Neon_Quant_Inferface",
    .choice_line = "[LOG] Unsupported Channel Order in Crop_YUV422PToRGB_Resize_U8.",
    .step_failed = "[ERROR] mf_OrvN_Crop_YUV422PToRGB_Resize_Neon_Quant_Inferface.",
};
constexpr ConvertRow kYuyvRow = {
    .class_id = 740,
    .tag = "c37e0a5d9b1f4e26a8d03c7b5e19f40b",
    .driver = "mf_OrvN_Crop_YUYVToRGB_Resize_U8_NEON",
    .driver_failed = "[ERROR] mf_OrvN_Crop_YUYVToRGB_Resize_U8_NEON.",
    .float_line = "[ERROR] Unsupported Crop_YUYVToRGB_Resize(FL).",
    .float_status = kNnNotSupported,
    .type_line = "[ERROR] Wrong input data type in Crop_YUYVTORGB_Resize.",
    .type_status = kNnBadArgument,
    .step = "mf_OrvN_Crop_YUYVToRGB_Resize_Neon_Quant_Inferface",
    .choice_line = "[LOG] Unsupported Channel Order in Crop_YUYVToRGB_Resize_U8.",
    .step_failed = "[ERROR] mf_OrvN_Crop_YUYVToRGB_Resize_Neon_Quant_Inferface.",
};
constexpr ConvertRow kUyvyRow = {
    .class_id = 991,
    .order_offset = 0,
    .mode_offset = offsetof(LayerCropResize, method),
    .tag = "81d4f6a20c9e3b57e6f1a08d3c52b97a",
    .driver = "mf_OrvN_Crop_UYVYToI444_Resize_OpEnv_U8_Neon",
    .driver_failed = "[ERROR] mf_OrvN_Crop_UYVYToI444_Resize_OpEnv_U8_Neon.",
    .float_line = nullptr,
    .float_status = kNnBadArgument,
    .type_line =
        "[ERROR] Unsupported data type (%d) in "
        "mf_OrvN_Crop_UYVYToI444_Resize_Quant_OpEnv_Neon_forward",
    .type_status = kNnBadArgument,
    .mode_line =
        "[ERROR] Unsuppored resize mode (%d) in mf_OrvN_Crop_UYVYToI444_Resize_OpEnv_U8_Neon",
    .mode_status = kNnNotSupported,
    .nearest_only = true,
    .step = "mf_OrvN_Crop_UYVYToI444_Resize_OpEnv_U8_Neon",
    .choice_line = "",
    .step_failed = "",
};

// The rows of the kernel tables. The sink reads the channel order, so the two rows of one
// resize mode share a kernel.
constexpr ImageKernel mf_OrvN_Crop_I420ToRGB_Resize_Bilinear_RGB =
    &BilinearKernel<Planar420Source, RgbSink>;
constexpr ImageKernel mf_OrvN_Crop_I420ToRGB_Resize_Bilinear_BGR =
    &BilinearKernel<Planar420Source, RgbSink>;
constexpr ImageKernel mf_OrvN_Crop_I420ToRGB_Resize_Nearest_RGB =
    &NearestKernel<Planar420Source, RgbSink>;
constexpr ImageKernel mf_OrvN_Crop_I420ToRGB_Resize_Nearest_BGR =
    &NearestKernel<Planar420Source, RgbSink>;
constexpr ImageKernel mf_OrvN_Crop_YUV422PToRGB_Resize_Bilinear_RGB =
    &BilinearKernel<Planar422Source, RgbSink>;
constexpr ImageKernel mf_OrvN_Crop_YUV422PToRGB_Resize_Bilinear_BGR =
    &BilinearKernel<Planar422Source, RgbSink>;
constexpr ImageKernel mf_OrvN_Crop_YUV422PToRGB_Resize_Nearest_RGB =
    &NearestKernel<Planar422Source, RgbSink>;
constexpr ImageKernel mf_OrvN_Crop_YUV422PToRGB_Resize_Nearest_BGR =
    &NearestKernel<Planar422Source, RgbSink>;
constexpr ImageKernel mf_OrvN_Crop_YUYVToRGB_Resize_Bilinear_RGB =
    &BilinearKernel<YuyvSource, RgbSink>;
constexpr ImageKernel mf_OrvN_Crop_YUYVToRGB_Resize_Bilinear_BGR =
    &BilinearKernel<YuyvSource, RgbSink>;
constexpr ImageKernel mf_OrvN_Crop_YUYVToRGB_Resize_Nearest_RGB =
    &NearestKernel<YuyvSource, RgbSink>;
constexpr ImageKernel mf_OrvN_Crop_YUYVToRGB_Resize_Nearest_BGR =
    &NearestKernel<YuyvSource, RgbSink>;
constexpr ImageKernel mf_OrvN_Crop_UYVYToI444_Resize_Nearest =
    &NearestKernel<UyvySource, PlanesSink>;
// The unscaled path, which the UYVY class chooses itself.
constexpr ImageKernel mf_OrvN_Crop_UYVYToI444_Resize_Copy = &CopyKernel<UyvySource>;

// Index resize mode x 2 + channel order. YV12 hands its planes over as U and V, so it shares
// the I420 kernels.
constexpr ImageKernel Crop_I420ToRGB_Resize_KernelTable[4] = {
    mf_OrvN_Crop_I420ToRGB_Resize_Bilinear_RGB, mf_OrvN_Crop_I420ToRGB_Resize_Bilinear_BGR,
    mf_OrvN_Crop_I420ToRGB_Resize_Nearest_RGB, mf_OrvN_Crop_I420ToRGB_Resize_Nearest_BGR};
constexpr const ImageKernel* Crop_YV12ToRGB_Resize_KernelTable = Crop_I420ToRGB_Resize_KernelTable;
constexpr ImageKernel Crop_YUV422PToRGB_Resize_KernelTable[4] = {
    mf_OrvN_Crop_YUV422PToRGB_Resize_Bilinear_RGB, mf_OrvN_Crop_YUV422PToRGB_Resize_Bilinear_BGR,
    mf_OrvN_Crop_YUV422PToRGB_Resize_Nearest_RGB, mf_OrvN_Crop_YUV422PToRGB_Resize_Nearest_BGR};
constexpr ImageKernel Crop_YUYVToRGB_Resize_KernelTable[4] = {
    mf_OrvN_Crop_YUYVToRGB_Resize_Bilinear_RGB, mf_OrvN_Crop_YUYVToRGB_Resize_Bilinear_BGR,
    mf_OrvN_Crop_YUYVToRGB_Resize_Nearest_RGB, mf_OrvN_Crop_YUYVToRGB_Resize_Nearest_BGR};
constexpr ImageKernel Crop_UYVYToI444_Resize_KernelTable[2] = {
    nullptr, mf_OrvN_Crop_UYVYToI444_Resize_Nearest};

bool ChooseRgb(const ImageKernel* table, int32_t mode, int32_t order, ImageKernel* kernel) {
  if ((mode != 0 && mode != 1) || (order != 0 && order != 1)) return false;
  *kernel = table[mode * 2 + order];
  return true;
}

const char* CountLine(const ConvertRow& row) {
  if (&row == &kI420Row)
    return "[ERROR] The number of inputs is wrong (%d) in Crop_I420ToRGB_Resize_U8_Neon.";
  if (&row == &kYv12Row)
    return "[ERROR] The number of inputs is wrong (%d) in Crop_YV12ToRGB_Resize_Neon_U8.";
  return "[ERROR] The number of inputs is wrong (%d) in Crop_YUV422PToRGB_Resize_Neon_U8.";
}

template <bool kVFirst>
struct Planar420ToRgb : FormatDefaults {
  using Source = Planar420Source;
  static constexpr uint32_t kTables = 2;
  static Status Plan(const DriverInput& in, ChromaPlan* plan) {
    return PlanPlanar(in, CountLine(kVFirst ? kYv12Row : kI420Row), plan, true, kVFirst);
  }
  static bool Choose(int32_t mode, int32_t order, int32_t, ImageKernel* kernel) {
    return ChooseRgb(
        kVFirst ? Crop_YV12ToRGB_Resize_KernelTable : Crop_I420ToRGB_Resize_KernelTable, mode,
        order, kernel);
  }
  static size_t ChromaSpan(const CropResizeKernelParam& p) { return Planar420ChromaSpan(p); }
};

struct Planar422ToRgb : FormatDefaults {
  using Source = Planar422Source;
  static constexpr uint32_t kTables = 2;
  static Status Plan(const DriverInput& in, ChromaPlan* plan) {
    return PlanPlanar(in, CountLine(kYuv422pRow), plan, false, false);
  }
  static bool Choose(int32_t mode, int32_t order, int32_t, ImageKernel* kernel) {
    return ChooseRgb(Crop_YUV422PToRGB_Resize_KernelTable, mode, order, kernel);
  }
  static size_t ChromaSpan(const CropResizeKernelParam& p) { return Planar422ChromaSpan(p); }
};

// Packed formats read input 0 only.
Status PlanPacked(const DriverInput&, ChromaPlan*) { return kNnOk; }

struct YuyvToRgb : FormatDefaults {
  using Source = YuyvSource;
  static constexpr uint32_t kTables = 2;
  static Status Plan(const DriverInput& in, ChromaPlan* plan) { return PlanPacked(in, plan); }
  static bool Choose(int32_t mode, int32_t order, int32_t, ImageKernel* kernel) {
    return ChooseRgb(Crop_YUYVToRGB_Resize_KernelTable, mode, order, kernel);
  }
};

struct UyvyToI444 : FormatDefaults {
  using Source = UyvySource;
  static constexpr uint32_t kTables = 2;
  static Status Plan(const DriverInput& in, ChromaPlan* plan) { return PlanPacked(in, plan); }
  static bool Choose(int32_t mode, int32_t, int32_t, ImageKernel* kernel) {
    *kernel = Crop_UYVYToI444_Resize_KernelTable[mode];
    return true;
  }
  static ImageKernel CopyKernel(const CropResizeKernelParam& p) {
    return p.crop_h == p.out_h && p.crop_w == p.out_w ? mf_OrvN_Crop_UYVYToI444_Resize_Copy
                                                      : nullptr;
  }
};

}  // namespace
}  // namespace image

constexpr auto* mf_OrvN_Crop_I420ToRGB_Resize_OpEnv_Construct =
    &image::KeepWorkspaceConstruct<image::kI420Row.class_id>;
constexpr auto* mf_OrvN_Crop_I420ToRGB_Resize_OpEnv_Init =
    &image::ResizeOpEnvInit<image::kI420Row.mode_offset>;
constexpr auto* mf_OrvN_Crop_I420ToRGB_Resize_OpEnv_Prepare = &OpEnvDefaultPrepare;
constexpr auto* mf_OrvN_Crop_I420ToRGB_Resize_forward =
    image::ConvertForward<image::kI420Row, image::Planar420ToRgb<false>>;
const OpEnvDesc Crop_I420ToRGB_Resize_OpEnv = layers::NamedOpEnvDesc(
    image::kCropResizeRecord, mf_OrvN_Crop_I420ToRGB_Resize_OpEnv_Construct,
    mf_OrvN_Crop_I420ToRGB_Resize_OpEnv_Init, mf_OrvN_Crop_I420ToRGB_Resize_OpEnv_Prepare,
    mf_OrvN_Crop_I420ToRGB_Resize_forward);
constexpr auto* mf_OrvN_Crop_YV12ToRGB_Resize_OpEnv_Construct =
    &image::KeepWorkspaceConstruct<image::kYv12Row.class_id>;
constexpr auto* mf_OrvN_Crop_YV12ToRGB_Resize_OpEnv_Init =
    &image::ResizeOpEnvInit<image::kYv12Row.mode_offset>;
constexpr auto* mf_OrvN_Crop_YV12ToRGB_Resize_OpEnv_Prepare = &OpEnvDefaultPrepare;
constexpr auto* mf_OrvN_Crop_YV12ToRGB_Resize_forward =
    image::ConvertForward<image::kYv12Row, image::Planar420ToRgb<true>>;
const OpEnvDesc Crop_YV12ToRGB_Resize_OpEnv = layers::NamedOpEnvDesc(
    image::kCropResizeRecord, mf_OrvN_Crop_YV12ToRGB_Resize_OpEnv_Construct,
    mf_OrvN_Crop_YV12ToRGB_Resize_OpEnv_Init, mf_OrvN_Crop_YV12ToRGB_Resize_OpEnv_Prepare,
    mf_OrvN_Crop_YV12ToRGB_Resize_forward);
constexpr auto* mf_OrvN_Crop_YUV422PToRGB_Resize_OpEnv_Construct =
    &image::KeepWorkspaceConstruct<image::kYuv422pRow.class_id>;
constexpr auto* mf_OrvN_Crop_YUV422PToRGB_Resize_OpEnv_Init =
    &image::ResizeOpEnvInit<image::kYuv422pRow.mode_offset>;
constexpr auto* mf_OrvN_Crop_YUV422PToRGB_Resize_OpEnv_Prepare = &OpEnvDefaultPrepare;
constexpr auto* mf_OrvN_Crop_YUV422PToRGB_Resize_forward =
    image::ConvertForward<image::kYuv422pRow, image::Planar422ToRgb>;
const OpEnvDesc Crop_YUV422PToRGB_Resize_OpEnv = layers::NamedOpEnvDesc(
    image::kCropResizeRecord, mf_OrvN_Crop_YUV422PToRGB_Resize_OpEnv_Construct,
    mf_OrvN_Crop_YUV422PToRGB_Resize_OpEnv_Init, mf_OrvN_Crop_YUV422PToRGB_Resize_OpEnv_Prepare,
    mf_OrvN_Crop_YUV422PToRGB_Resize_forward);
constexpr auto* mf_OrvN_Crop_YUYVToRGB_Resize_OpEnv_Construct =
    &image::KeepWorkspaceConstruct<image::kYuyvRow.class_id>;
constexpr auto* mf_OrvN_Crop_YUYVToRGB_Resize_OpEnv_Init =
    &image::ResizeOpEnvInit<image::kYuyvRow.mode_offset>;
constexpr auto* mf_OrvN_Crop_YUYVToRGB_Resize_OpEnv_Prepare = &OpEnvDefaultPrepare;
constexpr auto* mf_OrvN_Crop_YUYVToRGB_Resize_forward =
    image::ConvertForward<image::kYuyvRow, image::YuyvToRgb>;
const OpEnvDesc Crop_YUYVToRGB_Resize_OpEnv = layers::NamedOpEnvDesc(
    image::kCropResizeRecord, mf_OrvN_Crop_YUYVToRGB_Resize_OpEnv_Construct,
    mf_OrvN_Crop_YUYVToRGB_Resize_OpEnv_Init, mf_OrvN_Crop_YUYVToRGB_Resize_OpEnv_Prepare,
    mf_OrvN_Crop_YUYVToRGB_Resize_forward);
constexpr auto* mf_OrvN_Crop_UYVYToI444_Resize_OpEnv_Construct =
    &image::KeepWorkspaceConstruct<image::kUyvyRow.class_id>;
constexpr auto* mf_OrvN_Crop_UYVYToI444_Resize_OpEnv_Init =
    &image::ResizeOpEnvInit<image::kUyvyRow.mode_offset>;
constexpr auto* mf_OrvN_Crop_UYVYToI444_Resize_OpEnv_Prepare = &OpEnvDefaultPrepare;
constexpr auto* mf_OrvN_Crop_UYVYToI444_Resize_forward =
    image::ConvertForward<image::kUyvyRow, image::UyvyToI444>;
const OpEnvDesc Crop_UYVYToI444_Resize_OpEnv = layers::NamedOpEnvDesc(
    image::kCropResizeRecord, mf_OrvN_Crop_UYVYToI444_Resize_OpEnv_Construct,
    mf_OrvN_Crop_UYVYToI444_Resize_OpEnv_Init, mf_OrvN_Crop_UYVYToI444_Resize_OpEnv_Prepare,
    mf_OrvN_Crop_UYVYToI444_Resize_forward);

}  // namespace orvnn
