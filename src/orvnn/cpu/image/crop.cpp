// Crop copies a rectangle of a planar image (8-bit or float) or of a one-tensor NV21 or NV12
// frame, repeating the last column and row where the rectangle runs past the input; Crop_Resize
// resamples the rectangle of a three-plane 8-bit image to the output size.
#include <algorithm>
#include <cstring>

#include "orvnn/cpu/image/crop_driver.h"
#include "orvnn/cpu/op_descs.h"

namespace orvnn {
namespace image {
namespace {

constexpr char kCropTag[] = "3a7f0c2e9d1b4865f7e2a0c93d6b1e48";

// One batch item of Crop, in elements of T.
template <class T>
struct CropKernelParam {
  int32_t in_h, in_w, in_row, in_plane;
  int32_t out_c, out_h, out_w, out_row, out_plane;
  // CropDriver moves in and out to the current item; the other fields stay the same for the whole
  // batch.
  const T* in;
  T* out;
  int32_t layout;
  // The rectangle as the layer gives it: the origin may be negative until CropKernel clamps it.
  // The height and width matter for NV frames; plane copies go by the output size.
  int32_t crop_y, crop_x, crop_h, crop_w;
};

// Fills out_h by out_w elements starting at (x0, y0), which must lie inside the input: with x0
// beyond in_w the count n would turn negative and become a huge memcpy size.
template <class T>
void CopyPlaneRows(const CropKernelParam<T>& p, const T* in, T* out, int32_t x0, int32_t y0) {
  const bool inside = y0 + p.out_h <= p.in_h && x0 + p.out_w <= p.in_w;
  // With in_w = 10, x0 = 7 and out_w = 5, n is 3: columns 7, 8 and 9 are copied and the fill below
  // repeats column 9 twice.
  const int32_t n = x0 + p.out_w > p.in_w ? p.in_w - x0 : p.out_w;
  for (int32_t r = 0; r < p.out_h; ++r) {
    // With in_h = 8 and y0 = 6 the rows read are 6, 7, 7 and so on.
    const int32_t s = inside ? y0 + r : std::min(r + y0, p.in_h - 1);
    const T* src = in + s * p.in_row;
    T* dst = out + r * p.out_row;
    std::memcpy(dst, src + x0, sizeof(T) * static_cast<size_t>(n));
    std::fill(dst + n, dst + p.out_w, src[p.in_w - 1]);
  }
}

// The chroma of a one-tensor NV frame: rows and pairs of the rectangle; where it runs past the
// input, the last row and pair copied are repeated so that every output pixel has its chroma.
template <class T>
void CopyChroma(const CropKernelParam<T>& p, int32_t x0, int32_t y0) {
  // The interleaved chroma starts one plane after the luma on both sides and shares its row
  // stride.
  const T* in = p.in + p.in_plane;
  T* out = p.out + p.out_plane;
  // k0 is the first chroma row and k1 the one past the last: y0 = 3, crop_h = 4, in_h = 10 give 1
  // and 3, so rows 1 and 2 are read and row 2 is repeated if more are wanted.
  const int32_t k0 = y0 >> 1;
  const int32_t k1 = std::min(y0 + p.crop_h, p.in_h) >> 1;
  // Starts on a whole pair, or the two chroma components would swap: x0 = 5 begins at byte 4. With
  // crop_w = 4 and in_w = 10 the next line then yields 9 - 4 = 5, rounded down to 4 bytes.
  const int32_t even_x = x0 & ~1;
  const int32_t copied = (std::min(x0 + p.crop_w, p.in_w) - even_x) & ~1;
  const int32_t rows = std::min((p.out_h + 1) / 2, p.out_h);
  // An output width of 5 needs three pairs, 6 bytes; the cap at out_row keeps the write within its
  // own row.
  const int32_t bytes = std::min((p.out_w + 1) & ~1, p.out_row);
  const int32_t n = std::min(copied, bytes);
  for (int32_t r = 0; r < rows; ++r) {
    // The inner max keeps the index at k0 when k1 is not beyond it: y0 = 4, crop_h = 2, in_h = 5
    // make both 2, and row 2 is read rather than row 1.
    const T* src = in + std::min(k0 + r, std::max(k1 - 1, k0)) * p.in_row + even_x;
    T* dst = out + r * p.out_row;
    std::memcpy(dst, src, sizeof(T) * static_cast<size_t>(n));
    // Repeats the last copied pair, or the first source pair if none was copied. If the loop runs
    // at all, n equals copied and is even, so j & 1 keeps the two components in their places.
    const T* pair = n >= 2 ? dst + n - 2 : src;
    for (int32_t j = n; j < bytes; ++j) dst[j] = pair[j & 1];
  }
}

template <class T>
Status CropKernel(const CropKernelParam<T>& p, const char* name) {
  // A negative origin is moved to 0, not padded: crop_x = -4 with an output width of 8 gives
  // columns 0 to 7.
  const int32_t x0 = std::max(p.crop_x, 0), y0 = std::max(p.crop_y, 0);
  if (p.layout == layout::kNchw) {
    for (int32_t c = 0; c < p.out_c; ++c)
      CopyPlaneRows(p, p.in + c * p.in_plane, p.out + c * p.out_plane, x0, y0);
    return kNnOk;
  }
  if (p.layout == layout::kNv21 || p.layout == layout::kNv12) {
    // Just the size has to be even; an odd origin is accepted, and CopyChroma rounds it down to a
    // whole pair.
    if ((p.crop_h & 1) != 0 || (p.crop_w & 1) != 0) {
      OpReport(name, 120,
               "[ERROR] The height and width of the cropped image should be even in crop");
      return kNnBadArgument;
    }
    CopyPlaneRows(p, p.in, p.out, x0, y0);
    CopyChroma(p, x0, y0);
    return kNnOk;
  }
  OpReport(name, 130, "[ERROR] The input data layout in crop.");
  return kNnBadArgument;
}

struct CropNames {
  const char* kernel;
  const char* kernel_failed;
  const char* driver;
  const char* driver_failed;
};
constexpr CropNames kCropU8 = {"mf_OrvN_Crop_Neon_U8", "[ERROR] mf_OrvN_Crop_Neon_U8",
                               "mf_OrvN_Crop_Quant_OpEnv_U8_Neon",
                               "[ERROR] mf_OrvN_Crop_Quant_OpEnv_U8_Neon"};
constexpr CropNames kCropFl = {"mf_OrvN_Crop_Neon_FL", "[ERROR] mf_OrvN_Crop_Neon_FL",
                               "mf_OrvN_Crop_Quant_OpEnv_FL_Neon",
                               "[ERROR] mf_OrvN_Crop_Quant_OpEnv_FL_Neon"};

// Fills one CropKernelParam from the layer and its tensors, checks it, then runs CropKernel per
// item. T must be the input's element type, which mf_OrvN_Crop_forward ensures.
template <class T>
Status CropDriver(NetArena* net, uint32_t layer, const CropNames& names) {
  const NetTensor& in = *layers::Input(net, layer, 0);
  const NetTensor* out = layers::Output(net, layer, 0);
  const TensorStrides si = CpuStrides(in);
  CropKernelParam<T> p{};
  p.in_h = Dim(in, kDimH), p.in_w = Dim(in, kDimW);
  p.in_row = static_cast<int32_t>(si.row), p.in_plane = static_cast<int32_t>(si.channel);
  p.layout = static_cast<int32_t>(in.layout);
  const LayerCrop& rect = *At<LayerCrop>(net, layer);
  p.crop_x = static_cast<int32_t>(rect.left), p.crop_y = static_cast<int32_t>(rect.top);
  p.crop_h = static_cast<int32_t>(rect.height), p.crop_w = static_cast<int32_t>(rect.width);
  // Comes before the output's strides are read, since the output may be null. Both pointers are
  // cast to T, so the two types have to be equal.
  if (out == nullptr || out->data_type != in.data_type) {
    OpReport(names.driver, 60, "[ERROR] The output's data type differs from the input's in crop.");
    return kNnNotSupported;
  }
  const TensorStrides so = CpuStrides(*out);
  p.out_c = Dim(*out, kDimC), p.out_h = Dim(*out, kDimH), p.out_w = Dim(*out, kDimW);
  p.out_row = static_cast<int32_t>(so.row), p.out_plane = static_cast<int32_t>(so.channel);
  const int32_t batches = Dim(*out, kDimB);
  if (batches < 1) return kNnOk;
  // The rectangle must start inside the input, and the input must hold what is read.
  const bool nv = p.layout == layout::kNv21 || p.layout == layout::kNv12;
  // An NV frame is read as two planes, luma and chroma, whatever the output's channel count; a
  // planar image is read as far as the output has channels.
  const int32_t planes_read = nv ? 2 : p.out_c;
  if (std::max(p.crop_x, 0) >= p.in_w || std::max(p.crop_y, 0) >= p.in_h ||
      batches > Dim(in, kDimB) || planes_read > Dim(in, kDimC) || (nv && p.out_c < 2)) {
    OpReport(names.driver, 70,
             "[ERROR] The crop (%d, %d) or the output (B:%d, C:%d) does not fit the input "
             "(B:%d, C:%d, H:%d, W:%d).\n",
             p.crop_x, p.crop_y, batches, p.out_c, Dim(in, kDimB), Dim(in, kDimC), p.in_h, p.in_w);
    return kNnBadArgument;
  }
  for (int32_t b = 0; b < batches; ++b) {
    // An item spans C planes: with C = 3 and a plane of 1000 elements, item 2 starts at element
    // 6000. The cast of b makes the product size_t, so a large batch does not overflow int32_t.
    p.in = static_cast<const T*>(in.data) + static_cast<size_t>(b) * Dim(in, kDimC) * p.in_plane;
    p.out = static_cast<T*>(out->data) + static_cast<size_t>(b) * p.out_c * p.out_plane;
    const Status s = CropKernel(p, names.kernel);
    // CropKernel refuses on the layout or the rectangle's size, which do not change between items,
    // so a refusal comes at the first item, before anything is written.
    if (s != kNnOk) {
      OpReport(names.driver, 90, names.kernel_failed);
      return s;
    }
  }
  return kNnOk;
}

Status mf_OrvN_Crop_forward(NetArena* net, uint32_t, uint32_t layer) {
  const NetTensor* in = layers::Input(net, layer, 0);
  // A null input becomes type 0 and is meant for the refusal below, so it is not read here.
  const uint32_t type = in != nullptr ? in->data_type : 0;
  if (type != dtype::kFloat32 && type != dtype::kUint8) {
    OpReport(kCropTag, 30, "Error: Unsupported data element type in Crop.");
    return kNnNotSupported;
  }
  const CropNames& names = type == dtype::kUint8 ? kCropU8 : kCropFl;
  // The element type and the set of report names are chosen by the same test and have to stay in
  // step.
  const Status s = type == dtype::kUint8 ? CropDriver<uint8_t>(net, layer, names)
                                         : CropDriver<float>(net, layer, names);
  if (s != kNnOk) OpReport(kCropTag, 40, names.driver_failed);
  return s;
}

// Crop_Resize: three planes sampled alike through the shared kernels.
constexpr ConvertRow kCropResizeRow = {
    .class_id = 681,
    .order_offset = 0,
    .mode_offset = offsetof(LayerCropResize, method),
    .tag = "f2b8d04a6e3c9157a0d4e2b7c91f3856",
    .driver = "mf_OrvN_Crop_Resize_Quant_OpEnv_U8_NEON",
    .driver_failed = "[ERROR] mf_OrvN_Crop_Resize_Quant_OpEnv_U8_NEON.",
    .float_line = "[ERROR] Unsupported Crop_Resize(FL)",
    .float_status = kNnNotSupported,
    .type_line = "[ERROR] Wrong input data type in Crop_Resize_Neon_forward.",
    .type_status = kNnBadArgument,
    .step = "mf_OrvN_Crop_Resize_Neon_Quant_Inferface",
    .choice_line = "[ERROR] Unsupported Resize Mode.",
    .step_failed = "[ERROR] mf_OrvN_Crop_Resize_Neon_Quant_Inferface.",
};

// Indexed by the layer's resize mode: 0 is bilinear, 1 is nearest. Choose guards the index, so a
// further mode needs an entry here and a wider test there.
constexpr ImageKernel kCropResizeKernels[2] = {&BilinearKernel<PlanarSource, PlanesSink>,
                                               &NearestKernel<PlanarSource, PlanesSink>};

// The format description ConvertForward is instantiated with: Plan checks the input, Choose picks
// the kernel, and FormatDefaults supplies the rest.
struct ThreePlanes : FormatDefaults {
  using Source = PlanarSource;
  static constexpr uint32_t kTables = 1;
  // The planes are sampled alike, so there is no chroma to describe and the plan is left
  // untouched. Inputs with more than three planes pass.
  static Status Plan(const DriverInput& in, ChromaPlan*) {
    if (Dim(in.luma, kDimC) >= 3) return kNnOk;
    OpReport(in.driver, 250, "[ERROR] Crop_Resize needs three planes, the input has %d.\n",
             Dim(in.luma, kDimC));
    return kNnBadArgument;
  }
  static bool Choose(int32_t mode, int32_t, int32_t, ImageKernel* kernel) {
    // On false the kernel pointer is left unset, so the result must be tested before it is used.
    if (mode != 0 && mode != 1) return false;
    *kernel = kCropResizeKernels[mode];
    return true;
  }
};

}  // namespace
}  // namespace image

// 644 is also the class the CPU factory's table gives for LayerOpType 69; change both together.
constexpr auto* mf_OrvN_Crop_OpEnv_Construct = &OpEnvConstruct<644, 36>;
constexpr auto* mf_OrvN_Crop_OpEnv_Prepare = &OpEnvDefaultPrepare;
const OpEnvDesc Crop_OpEnv =
    layers::NamedOpEnvDesc(36, mf_OrvN_Crop_OpEnv_Construct, &OpEnvDefaultSlot,
                           mf_OrvN_Crop_OpEnv_Prepare, &image::mf_OrvN_Crop_forward);
// The class number, 681, is taken from kCropResizeRow and matches LayerOpType 74 in the factory's
// table.
constexpr auto* mf_OrvN_Crop_Resize_OpEnv_Construct =
    &image::KeepWorkspaceConstruct<image::kCropResizeRow.class_id>;
// Init and the forward both draw on kCropResizeRow, so the offset of the method field is stated in
// one place.
constexpr auto* mf_OrvN_Crop_Resize_OpEnv_Init =
    &image::ResizeOpEnvInit<image::kCropResizeRow.mode_offset>;
constexpr auto* mf_OrvN_Crop_Resize_OpEnv_Prepare = &OpEnvDefaultPrepare;
constexpr auto* mf_OrvN_Crop_Resize_forward =
    image::ConvertForward<image::kCropResizeRow, image::ThreePlanes>;
const OpEnvDesc Crop_Resize_OpEnv = layers::NamedOpEnvDesc(
    image::kCropResizeRecord, mf_OrvN_Crop_Resize_OpEnv_Construct, mf_OrvN_Crop_Resize_OpEnv_Init,
    mf_OrvN_Crop_Resize_OpEnv_Prepare, mf_OrvN_Crop_Resize_forward);

}  // namespace orvnn
