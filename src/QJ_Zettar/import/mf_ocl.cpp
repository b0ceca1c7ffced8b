#include "QJ_Zettar/import/mf_ocl.h"

#include <cmath>
#include <vector>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include "QJ_Zettar/import/mf.h"

#include "QJ_Zettar/import/ocl_log.h"
#include "platform/opencl_program.h"
#include "zettar_kernels_cl.h"

namespace zettar {
namespace {

using ocl::ElemType;
using ocl::MemKind;
using ocl::OptClMem;

// A corrected sample of 16383 gives a luminance of 2047.
constexpr float kLumScale = 0.12494659f;
// Patch search: square patches of 12 half-size pixels every 6, at every level down to the
// half-size image itself, which the flow's sub-pixel accuracy needs. Patches of 8 leave half again
// as much flow error on still texture; patches of 16 blur the flow at the edge of a moving
// object, whose frames then fall back to the reference over a wider band. Two refinement steps
// a level reach what eight reach: each level starts from the next coarser one's result. They
// are shared by the search's two passes.
constexpr int kPatchSize = 12;
constexpr int kPatchStride = 6;
constexpr int kSearchIterations = 2;
// The level searched by rows and columns alone, without refinement; every other level, the
// half-size image among them, runs the two-pass search.
constexpr size_t kRowColumnLevel = 1;
// Linear sRGB primaries to CIE XYZ, relative to the D65 white; columns blue, green, red.
constexpr float kXyzOfBgr[3][3] = {
    {0.180423f / 0.950456f, 0.357580f / 0.950456f, 0.412453f / 0.950456f},
    {0.072169f, 0.715160f, 0.212671f},
    {0.950227f / 1.088754f, 0.119193f / 1.088754f, 0.019334f / 1.088754f}};

// The rows that take a pixel's blue, green and red samples, black level included, to X, Y, Z:
// the colour gains and the range to white folded into the primaries, the black level into the
// fourth term.
struct CameraRows {
  cl_float4 rows[3];
};

CameraRows LabCameraRows(const OclPara& p) {
  const float to_white = p.ispGain / static_cast<float>(p.rawsat - p.black_level);
  CameraRows cam{};
  for (int i = 0; i < 3; ++i) {
    float offset = 0;
    for (int c = 0; c < 3; ++c) {
      const float m = kXyzOfBgr[i][c] * p.awb_gain[c] * to_white;
      cam.rows[i].s[c] = m;
      offset -= m * static_cast<float>(p.black_level);
    }
    cam.rows[i].s[3] = offset;
  }
  return cam;
}

template <typename T>
std::pair<size_t, const void*> Arg(const T& value) {
  return {sizeof(T), &value};
}

// The five sums of a patch's structure tensor: Ix Ix, Iy Iy, Ix Iy, Ix, Iy.
inline constexpr int kTensorSums = 5;

}  // namespace

struct Level {
  int width = 0, height = 0;
  Record ref, cur, grad_x, grad_y, flow_init, flow_dense, sparse;
  std::array<Record, kTensorSums> tensor;  // per patch, of the reference
  Record area_ofs, area_map, area_alpha;   // resizing the finer level into this one
};

void AreaTablePart(int ssize, int dsize, int* ofs, int* map, float* alpha) {
  const double scale = 1.0 / (static_cast<double>(dsize) / ssize);
  int k = 0;
  ofs[0] = 0;
  for (int dx = 0; dx < dsize; ++dx) {
    const double fsx1 = dx * scale, fsx2 = fsx1 + scale;
    const double cell = std::min(scale, ssize - fsx1);
    int sx1 = static_cast<int>(std::ceil(fsx1));
    const int sx2 = std::min(static_cast<int>(std::floor(fsx2)), ssize - 1);
    sx1 = std::min(sx1, sx2);
    if (sx1 - fsx1 > 0.001) map[k] = sx1 - 1, alpha[k++] = static_cast<float>((sx1 - fsx1) / cell);
    for (int sx = sx1; sx < sx2; ++sx) map[k] = sx, alpha[k++] = static_cast<float>(1.0 / cell);
    if (fsx2 - sx2 > 0.001)
      map[k] = sx2, alpha[k++] = static_cast<float>(std::min({fsx2 - sx2, 1.0, cell}) / cell);
    ofs[dx + 1] = k;
  }
}

struct ZettarGpuState::RunBuffers {
  int w = 0, h = 0, w2 = 0, h2 = 0;
  Record table, gains;
  Record blue, green, red;
  // Adaptive demosaic only: the second direction's planes, each direction's colour image
  // (lightness and chroma, four 16-bit values a pixel), homogeneity map and its box sums.
  Record blue1, green1, red1, lab0, lab1, homo0, homo1, box0, box1;
  Record plane_uv, ref_yuv, accum;
  Record lum_ref, lum_cur, noise, diff, weights, flow, flow_tmp;
  std::vector<Level> levels;
  std::array<Record, kTensorSums> tensor_aux;
  Record min_cost;  // per patch of the row/column search
};

std::unique_ptr<ZettarGpuState> ZettarGpuState::Create(int32_t* status) {
  std::unique_ptr<ZettarGpuState> gpu(new ZettarGpuState);
  gpu->context_ = ocl::Ocl_CreateContext(KernelTable());
  *status = gpu->context_->status == CL_SUCCESS ? kZettarOk : kZettarNoOpenCl;
  if (*status != kZettarOk) return nullptr;
  return gpu;
}

ZettarGpuState::~ZettarGpuState() { EndRun(); }

void ZettarGpuState::Fail(int32_t status, const char* label, cl_int code) {
  ocl::LogClError(label, code);
  if (status_ == kZettarOk) status_ = status;
}

Record ZettarGpuState::NewRecord(int height, int width, ElemType elem, MemKind kind, int hint) {
  Record r{ocl::Ocl_CreateMem(*context_, nullptr, height, width, 1, elem, kind, hint)};
  if (r) run_bytes_ += static_cast<size_t>(r.mem->bytes);
  if (context_->status != CL_SUCCESS && status_ == kZettarOk) status_ = kZettarGpuFailed;
  return r;
}

bool ZettarGpuState::Launch(Kernel kernel,
                            std::initializer_list<std::pair<size_t, const void*>> args, Work global,
                            Work local, const char* label) {
  if (status_ != kZettarOk) return false;
  const auto index = static_cast<size_t>(kernel);
  cl_kernel k = index < context_->kernels.size() ? context_->kernels[index].get() : nullptr;
  cl_int err = k == nullptr ? CL_INVALID_KERNEL : CL_SUCCESS;
  cl_uint arg = 0;
  for (const auto& [size, value] : args) err |= ocl::clSetKernelArg(k, arg++, size, value);
  if (err != CL_SUCCESS)
    return Fail(kZettarGpuFailed, ("clSetKernelArg " + std::string(label)).c_str(), err), false;
  if (global.x == 0 || global.y == 0) return true;
  const size_t global_size[2] = {global.x, global.y};
  const size_t local_size[2] = {local.x, local.y};
  err = ocl::clEnqueueNDRangeKernel(context_->queue.get(), k, global.dims, nullptr, global_size,
                                    local.x == 0 ? nullptr : local_size, 0, nullptr, nullptr);
  if (err == CL_SUCCESS) err = ocl::clFlush(context_->queue.get());
  if (err != CL_SUCCESS)
    return Fail(kZettarGpuFailed, ("clEnqueueNDRangeKernel " + std::string(label)).c_str(), err),
           false;
  return true;
}

int32_t ZettarGpuState::BeginRun(const OclPara& para) {
  EndRun();
  // A run starts clean: a failure of the last run is no failure of this one.
  status_ = kZettarOk;
  context_->status = CL_SUCCESS;
  para_ = &para;
  run_ = std::make_unique<RunBuffers>();
  // A frame's own buffer is made per frame.
  run_bytes_ = static_cast<size_t>(para.width) * para.height * sizeof(uint16_t);
  RunBuffers& r = *run_;
  r.w = para.width, r.h = para.height, r.w2 = para.half_width, r.h2 = para.half_height;
  const int w = r.w, h = r.h, w2 = r.w2, h2 = r.h2;
  // The colour planes share one row pitch, the width: the demosaic kernels take one for all.
  for (Record* plane : {&r.blue, &r.green, &r.red})
    *plane = NewRecord(h, w, ElemType::kI16, MemKind::kInnerRpc);
  if (para.demosaic_mode == 1) {
    for (Record* plane : {&r.blue1, &r.green1, &r.red1})
      *plane = NewRecord(h, w, ElemType::kI16, MemKind::kInnerRpc);
    for (Record* map : {&r.homo0, &r.homo1, &r.box0, &r.box1})
      *map = NewRecord(h, w, ElemType::kU8, MemKind::kBuffer);
    // Rows of the maps' pitch in pixels: the homogeneity map reads both with one pitch.
    const int lab_width = r.homo0 ? r.homo0.mem->pitch : w;
    for (Record* image : {&r.lab0, &r.lab1})
      *image = NewRecord(h, lab_width, ElemType::kI16, MemKind::kBufferImage, ocl::kChannelsRgba);
  }
  r.plane_uv = NewRecord(h, 2 * w, ElemType::kI16, MemKind::kInnerRpc);
  r.ref_yuv = NewRecord(h, 3 * w, ElemType::kI16, MemKind::kInnerRpc);
  r.accum = NewRecord(h, 3 * w, ElemType::kI32, MemKind::kInnerRpc);
  for (Record* plane : {&r.lum_ref, &r.lum_cur})
    *plane = NewRecord(h2, w2, ElemType::kI16, MemKind::kInnerRpc);
  r.noise = NewRecord(h2, w2, ElemType::kF32, MemKind::kInnerRpc);
  r.diff = NewRecord(h2, w2, ElemType::kF32, MemKind::kBuffer);
  r.weights = NewRecord(h2, w2, ElemType::kI16, MemKind::kBuffer);
  r.flow = NewRecord(h2, 2 * w2, ElemType::kF32, MemKind::kBuffer);
  r.flow_tmp = NewRecord(h2, 2 * w2, ElemType::kF32, MemKind::kBuffer);
  if (para.isNeedLSC) UploadLensShading();
  // Level 0 is the half-size gray image; each further level halves it.
  r.levels.resize(static_cast<size_t>(para.levels) + 1);
  int lw = r.w2, lh = r.h2;
  for (Level& level : r.levels) {
    level.width = lw, level.height = lh;
    for (Record* b : {&level.ref, &level.cur, &level.grad_x, &level.grad_y})
      *b = NewRecord(lh, lw, ElemType::kF32, MemKind::kBuffer);
    // Level 0 starts from the final flow's memory and densifies into its scratch.
    if (&level != &r.levels.front()) {
      level.flow_init = NewRecord(lh, 2 * lw, ElemType::kF32, MemKind::kBuffer);
      level.flow_dense = NewRecord(lh, 2 * lw, ElemType::kF32, MemKind::kBuffer);
    }
    const int ws = (lw - kPatchSize) / kPatchStride + 1, hs = (lh - kPatchSize) / kPatchStride + 1;
    level.sparse = NewRecord(hs, 2 * ws, ElemType::kF32, MemKind::kBuffer);
    for (Record& sums : level.tensor) sums = NewRecord(hs, ws, ElemType::kF32, MemKind::kBuffer);
    if (&level != &r.levels.front()) {
      const Level& finer = (&level)[-1];
      const int table = 2 * (finer.width + finer.height);
      level.area_ofs = NewRecord(1, lw + lh + 2, ElemType::kI32, MemKind::kBuffer);
      level.area_map = NewRecord(1, table, ElemType::kI32, MemKind::kBuffer);
      level.area_alpha = NewRecord(1, table, ElemType::kF32, MemKind::kBuffer);
    }
    lw /= 2, lh /= 2;
  }
  if (r.levels.size() > kRowColumnLevel) {
    const Level& level = r.levels[kRowColumnLevel];
    r.min_cost =
        NewRecord((level.height - kPatchSize) / kPatchStride + 1,
                  (level.width - kPatchSize) / kPatchStride + 1, ElemType::kF32, MemKind::kBuffer);
  }
  // The horizontal pass's sums, for every row and patch column of the largest level.
  const int ws0 = (r.w2 - kPatchSize) / kPatchStride + 1;
  for (Record& sums : r.tensor_aux) sums = NewRecord(r.h2, ws0, ElemType::kF32, MemKind::kBuffer);
  return status_;
}

void ZettarGpuState::UploadLensShading() {
  RunBuffers& r = *run_;
  const OclPara& p = *para_;
  // Interleaved: four gains per table point, one for each Bayer position.
  r.table = NewRecord(p.lsc_height, 4 * p.lsc_width, ElemType::kF32, MemKind::kBuffer);
  r.gains = NewRecord(r.h2, 4 * r.w2, ElemType::kF32, MemKind::kBuffer);
  if (status_ != kZettarOk) return;
  auto* rows = static_cast<float*>(ocl::Ocl_MapMem(*context_, r.table.mem.get()));
  if (rows != nullptr) {
    for (int y = 0; y < p.lsc_height; ++y)
      for (int x = 0; x < p.lsc_width; ++x)
        for (int c = 0; c < 4; ++c)
          rows[y * r.table.mem->pitch + 4 * x + c] = p.lsc_table[c][y * p.lsc_width + x];
  }
  ocl::Ocl_UnmapMem(*context_, r.table.mem.get());
  if (context_->status != CL_SUCCESS) status_ = kZettarGpuFailed;
}

Record ZettarGpuState::HostRecord(const HostImage& image, int height, int width, ElemType elem) {
  // Memory that the device may use is read and written in place; any other is copied.
  Record r{ocl::Ocl_CreateMem(*context_, image.pixels, height, width, 1, elem,
                              image.shared ? MemKind::kIonBuffer : MemKind::kBuffer, 0, image.fd)};
  if (context_->status != CL_SUCCESS && status_ == kZettarOk) status_ = kZettarGpuFailed;
  return r;
}

// A plain record's rows may be padded; the host's image is packed and never longer than it.
void ZettarGpuState::WriteHost(const HostImage& image, const Record& record) {
  const cl_int err = ocl::clEnqueueWriteBuffer(context_->queue.get(), record.get(), CL_FALSE, 0,
                                               image.bytes, image.pixels, 0, nullptr, nullptr);
  if (err != CL_SUCCESS) Fail(kZettarGpuFailed, "Ocl_WriteMem", err);
}

void ZettarGpuState::EndRun() {
  // A run that failed midway may leave kernels queued: FastRPC memory goes with its record, so
  // nothing may still read it.
  if (run_ != nullptr && context_->queue) ocl::clFinish(context_->queue.get());
  run_.reset();
  para_ = nullptr;
}

void ZettarGpuState::Demosaic(cl_mem frame, bool is_reference) {
  RunBuffers& r = *run_;
  const OclPara& p = *para_;
  if (p.demosaic_mode == 0) {
    const cl_uint pat = p.pat;
    const cl_int pitch = r.blue.mem->pitch, three = 3, one = 1;
    cl_mem b = r.blue.get(), g = r.green.get(), red = r.red.get();
    Launch(Kernel::kPpgMerge,
           {Arg(frame), Arg(b), Arg(g), Arg(red), Arg(r.w), Arg(r.h), Arg(pitch), Arg(pat)},
           Work(r.w, r.h), Work(8, 16), "Ocl_PPG_Merge");
    const std::initializer_list<std::pair<size_t, const void*>> green_args = {
        Arg(b), Arg(g), Arg(red), Arg(r.w), Arg(pitch), Arg(three), Arg(three), Arg(pat)};
    Launch(Kernel::kPpgInterG, green_args, Work((r.w - 6) / 2, r.h - 6), Work(32, 8),
           "Ocl_Inter_PPG_G");
    const std::initializer_list<std::pair<size_t, const void*>> colour_args = {
        Arg(b), Arg(g), Arg(red), Arg(r.w), Arg(pitch), Arg(one), Arg(one), Arg(pat)};
    const Work blocks((r.w - 2) / 2, (r.h - 2) / 2);
    Launch(ByPattern(Kernel::kPpgInterB0, pat), colour_args, blocks, Work(32, 8),
           "Ocl_Inter_PPG_B");
    Launch(ByPattern(Kernel::kPpgInterR0, pat), colour_args, blocks, Work(32, 8),
           "Ocl_Inter_PPG_R");
  } else if (p.demosaic_mode == 1) {
    AdaptiveDemosaic(frame);
  }
  ConvertToYuv(is_reference);
}

void ZettarGpuState::ConvertToYuv(bool is_reference) {
  RunBuffers& r = *run_;
  const cl_int ref_flag = is_reference ? 1 : 0;
  cl_mem b = r.blue.get(), g = r.green.get(), red = r.red.get();
  cl_mem uv = r.plane_uv.get(), yuv = r.ref_yuv.get();
  // Y is the green plane itself.
  const cl_int pitch = r.blue.mem->pitch, y_pitch = r.green.mem->pitch;
  const cl_int uv_pitch = r.plane_uv.mem->pitch, yuv_pitch = r.ref_yuv.mem->pitch;
  Launch(is_reference ? Kernel::kBgr2Yuv2 : Kernel::kBgr2Yuv,
         {Arg(b), Arg(g), Arg(red), Arg(pitch), Arg(g), Arg(uv), Arg(yuv), Arg(y_pitch),
          Arg(uv_pitch), Arg(yuv_pitch), Arg(ref_flag)},
         Work(r.w / 2, r.h), Work(64, 1), "Ocl_BGR2YUV");
}

void ZettarGpuState::AdaptiveDemosaic(cl_mem frame) {
  RunBuffers& r = *run_;
  const OclPara& p = *para_;
  const cl_uint pat = p.pat;
  const cl_int pitch = r.blue.mem->pitch, slice = r.w * r.h, two = 2, one = 1, no = 0;
  const float lo = -16383.0f, hi = 16383.0f;
  cl_mem b0 = r.blue.get(), g0 = r.green.get(), r0 = r.red.get();
  cl_mem b1 = r.blue1.get(), g1 = r.green1.get(), r1 = r.red1.get();
  Launch(Kernel::kMerge2,
         {Arg(frame), Arg(b0), Arg(g0), Arg(r0), Arg(b1), Arg(g1), Arg(r1), Arg(r.w), Arg(r.h),
          Arg(pitch), Arg(pat)},
         Work(r.w / 2, r.h), Work(8, 16), "Ocl_Merge");
  Launch(Kernel::kInterGG2,
         {Arg(b0), Arg(g0), Arg(r0), Arg(g1), Arg(r.w), Arg(pitch), Arg(two), Arg(two), Arg(pat)},
         Work((r.w - 4) / 2, r.h - 4), Work(32, 8), "Ocl_InterGG");
  const Work blocks((r.w - 4) / 2, (r.h - 4) / 2);
  for (int d = 0; d < 2; ++d) {
    cl_mem b = d == 0 ? b0 : b1, g = d == 0 ? g0 : g1, red = d == 0 ? r0 : r1;
    const std::initializer_list<std::pair<size_t, const void*>> args = {
        Arg(b),     Arg(g),   Arg(red), Arg(r.w), Arg(r.h), Arg(pitch),
        Arg(slice), Arg(two), Arg(two), Arg(pat), Arg(lo),  Arg(hi)};
    Launch(ByPattern(Kernel::kAhdInterR0, pat), args, blocks, Work(), "Ocl_InterR");
    Launch(ByPattern(Kernel::kAhdInterB0, pat), args, blocks, Work(32, 1), "Ocl_InterB");
  }
  const CameraRows cam = LabCameraRows(p);
  const cl_int lab_pitch = r.homo0.mem->pitch;
  for (int d = 0; d < 2; ++d) {
    cl_mem lab = d == 0 ? r.lab0.get() : r.lab1.get();
    Launch(Kernel::kCieLab2,
           {Arg(d == 0 ? b0 : b1), Arg(d == 0 ? g0 : g1), Arg(d == 0 ? r0 : r1), Arg(r.w),
            Arg(pitch), Arg(lab), Arg(r.w), Arg(r.h), Arg(lab_pitch), Arg(cam.rows[0]),
            Arg(cam.rows[1]), Arg(cam.rows[2])},
           Work(r.w, r.h), Work(256, 1), "Ocl_CIElab");
  }
  const cl_int map_pitch = r.homo0.mem->pitch;
  Launch(Kernel::kHomoMap,
         {Arg(r.lab0.get()), Arg(r.lab1.get()), Arg(r.homo0.get()), Arg(r.homo1.get()), Arg(slice),
          Arg(r.w), Arg(r.h), Arg(map_pitch), Arg(one), Arg(one)},
         Work(r.w - 2, r.h - 2), Work(32, 2), "Ocl_HomoMap");
  for (int d = 0; d < 2; ++d) {
    cl_mem map = d == 0 ? r.homo0.get() : r.homo1.get();
    cl_mem box = d == 0 ? r.box0.get() : r.box1.get();
    Launch(Kernel::kBox,
           {Arg(map), Arg(r.w), Arg(r.h), Arg(map_pitch), Arg(box), Arg(r.w), Arg(r.h),
            Arg(map_pitch), Arg(no)},
           Work(r.w / 4, r.h), Work(16, 32), "Ocl_Box");
  }
  const cl_int plane_pitch = r.red1.mem->pitch;
  Launch(Kernel::kHo2Bgr,
         {Arg(r.box0.get()), Arg(r.box1.get()), Arg(b0), Arg(g0), Arg(r0), Arg(b1), Arg(g1),
          Arg(r1), Arg(plane_pitch), Arg(r.w), Arg(r.h), Arg(map_pitch), Arg(one), Arg(one)},
         Work(((r.w - 1) & ~1) / 2, r.h - 2), Work(64, 2), "Ocl_HO2BGR");
}

int32_t ZettarGpuState::ProcessFrame(const HostImage& frame, bool is_reference) {
  if (run_ == nullptr) return kZettarNotInitialised;
  RunBuffers& r = *run_;
  const OclPara& p = *para_;
  const Record input = HostRecord(frame, r.h, r.w, ElemType::kI16);
  if (!frame.shared && status_ == kZettarOk) WriteHost(frame, input);
  Demosaic(input.get(), is_reference);
  // Gains that take each colour to a white of 16383.
  const float k = static_cast<float>(16383.0 / (p.rawsat - p.black_level));
  const cl_float4 colour_gains = {{p.awb_gain[0] * k * p.ispGain, p.awb_gain[1] * k * p.ispGain,
                                   p.awb_gain[2] * k * p.ispGain, 0.0f}};
  cl_mem lum = is_reference ? r.lum_ref.get() : r.lum_cur.get();
  const float dark = static_cast<float>(p.black_level);
  const Work blocks(r.w2, r.h2), rows(256, 1);
  if (p.isNeedLSC) {
    const cl_int table_pitch = r.table.mem->pitch, gains_pitch = r.gains.mem->pitch, no = 0;
    const float xmul = static_cast<float>(p.lsc_width - 1) / r.w2;
    const float ymul = static_cast<float>(p.lsc_height - 1) / r.h2;
    Launch(Kernel::kLenshade,
           {Arg(r.table.get()), Arg(table_pitch), Arg(r.gains.get()), Arg(gains_pitch), Arg(r.w2),
            Arg(r.h2), Arg(xmul), Arg(ymul), Arg(no), Arg(no)},
           blocks, rows, "lens_shade_kernel_ocl");
    Launch(Kernel::kLuminary,
           {Arg(r.green.get()), Arg(r.plane_uv.get()), Arg(r.w), Arg(r.gains.get()), Arg(lum),
            Arg(r.w2), Arg(colour_gains), Arg(kLumScale), Arg(dark)},
           blocks, rows, "Luminary_kernel_ocl");
  } else {
    Launch(Kernel::kLuminary0,
           {Arg(r.green.get()), Arg(r.plane_uv.get()), Arg(r.w), Arg(lum), Arg(r.w2),
            Arg(colour_gains), Arg(kLumScale), Arg(dark)},
           blocks, rows, "Luminary_kernel_ocl");
  }
  if (is_reference) {
    PrepareReference();
  } else {
    AlignAndFuse();
  }
  const cl_int err = ocl::clFinish(context_->queue.get());
  if (err != CL_SUCCESS) Fail(kZettarGpuFailed, "clFinish", err);
  return status_;
}

void ZettarGpuState::MakeGray(cl_mem lum, const Record& gray) {
  RunBuffers& r = *run_;
  const float ddiv = 0.00048851978f, a0 = 1.099f, b0 = -0.099f, c0 = 4.5137744f, d0 = 0.018f,
              g0 = 0.45f;
  // The pyramid's images are read as packed rows.
  const cl_int pitch = r.lum_ref.mem->pitch, gray_pitch = r.w2;
  Launch(Kernel::kCalGrayImg,
         {Arg(lum), Arg(r.w2), Arg(r.h2), Arg(pitch), Arg(gray.get()), Arg(r.w2), Arg(r.h2),
          Arg(gray_pitch), Arg(ddiv), Arg(a0), Arg(b0), Arg(c0), Arg(d0), Arg(g0)},
         Work(r.w2, r.h2), Work(32, 8), "OclCalGrayImg");
}

void ZettarGpuState::PrepareReference() {
  RunBuffers& r = *run_;
  const OclPara& p = *para_;
  MakeGray(r.lum_ref.get(), r.levels[0].ref);
  for (size_t k = 0; k < r.levels.size(); ++k) {
    Level& level = r.levels[k];
    if (k > 0) {
      FillAreaTables(k);
      ResizeArea(r.levels[k - 1], level, &Level::ref);
    }
    const cl_int pitch = level.width;
    Launch(Kernel::kSpatialGradient,
           {Arg(level.ref.get()), Arg(pitch), Arg(level.width), Arg(level.height),
            Arg(level.grad_x.get()), Arg(pitch), Arg(level.grad_y.get()), Arg(pitch)},
           Work(level.width, level.height), Work(32, 8), "OclSpatialGradient");
  }
  for (size_t k = r.levels.size(); k-- > 0;) StructureTensor(r.levels[k]);
  // The noise of the reference's luminance, converted from the model's codes of 10 bits: the
  // luminance is the mean of four samples, each S luminance units per code. The launch takes the
  // model's two terms on the luminance scale.
  const float k = static_cast<float>(16383.0 / (p.rawsat - p.black_level));
  const float mean_gain = (p.awb_gain[0] + 2 * p.awb_gain[1] + p.awb_gain[2]) * 0.25f;
  const float codes = std::ldexp(1.0f, p.depth - 10);
  const float s = kLumScale * k * p.ispGain * mean_gain * codes;
  const float lum_a = s * (p.rawA / 4.003911f) / 4.0f;
  const float lum_b = s * s * (p.rawB / 4.003911f) / 4.0f;
  // The flow's scratch holds the first pass's row sums.
  const cl_int pitch = r.lum_ref.mem->pitch, sums_pitch = r.flow_tmp.mem->pitch;
  const cl_int noise_pitch = r.noise.mem->pitch;
  const Work quads(r.w2 / 4, r.h2);
  Launch(Kernel::kBox0Step1,
         {Arg(r.lum_ref.get()), Arg(pitch), Arg(r.flow_tmp.get()), Arg(sums_pitch), Arg(r.w2),
          Arg(r.h2)},
         quads, Work(16, 8), "Knl_Box0_7x7_step1_ocl");
  Launch(Kernel::kBox0Step2,
         {Arg(r.flow_tmp.get()), Arg(sums_pitch), Arg(r.noise.get()), Arg(noise_pitch), Arg(r.w2),
          Arg(r.h2), Arg(lum_a), Arg(lum_b)},
         quads, Work(64, 1), "Knl_Box0_7x7_step2_ocl");
  const cl_int yuv_pitch = r.ref_yuv.mem->pitch, accum_pitch = r.accum.mem->pitch;
  Launch(Kernel::kFusion1,
         {Arg(r.ref_yuv.get()), Arg(yuv_pitch), Arg(r.accum.get()), Arg(accum_pitch), Arg(r.w),
          Arg(r.h)},
         Work(r.w, r.h), Work(64, 8), "Fusion_1_kernel_ocl");
}

void ZettarGpuState::FillAreaTables(size_t k) {
  RunBuffers& r = *run_;
  const Level& finer = r.levels[k - 1];
  Level& level = r.levels[k];
  if (status_ != kZettarOk) return;
  auto* ofs = static_cast<int*>(ocl::Ocl_MapMem(*context_, level.area_ofs.mem.get()));
  auto* map = static_cast<int*>(ocl::Ocl_MapMem(*context_, level.area_map.mem.get()));
  auto* alpha = static_cast<float*>(ocl::Ocl_MapMem(*context_, level.area_alpha.mem.get()));
  if (ofs != nullptr && map != nullptr && alpha != nullptr) {
    AreaTablePart(finer.width, level.width, ofs, map, alpha);
    AreaTablePart(finer.height, level.height, ofs + level.width + 1, map + 2 * finer.width,
                  alpha + 2 * finer.width);
  }
  for (Record* table : {&level.area_ofs, &level.area_map, &level.area_alpha})
    ocl::Ocl_UnmapMem(*context_, table->mem.get());
  if (context_->status != CL_SUCCESS) status_ = kZettarGpuFailed;
}

// A level's image from the finer level's by area, or copied where the widths agree. The images
// are packed rows.
void ZettarGpuState::ResizeArea(const Level& finer, const Level& level, Record Level::*image) {
  const Record& src = finer.*image;
  const Record& dst = level.*image;
  if (finer.width == level.width && finer.height != 0 && level.height != 0) {
    Launch(Kernel::kCopyDataFloat,
           {Arg(src.get()), Arg(finer.width), Arg(finer.height), Arg(finer.width), Arg(dst.get()),
            Arg(level.width), Arg(level.height), Arg(level.width)},
           Work(level.width / 4, level.height), Work(32, 8), "OclCopyDataBuffer2buffer");
    return;
  }
  const cl_int no_offset = 0;
  const auto ifx = static_cast<float>(1.0 / (static_cast<double>(level.width) / finer.width));
  const auto ify = static_cast<float>(1.0 / (static_cast<double>(level.height) / finer.height));
  Launch(Kernel::kResizeArea,
         {Arg(src.get()), Arg(finer.width), Arg(no_offset), Arg(finer.height), Arg(finer.width),
          Arg(dst.get()), Arg(level.width), Arg(no_offset), Arg(level.height), Arg(level.width),
          Arg(ifx), Arg(ify), Arg(level.area_ofs.get()), Arg(level.area_map.get()),
          Arg(level.area_alpha.get())},
         Work(level.width, level.height), Work(32, 8), "OclResizeAREA");
}

void ZettarGpuState::StructureTensor(const Level& level) {
  RunBuffers& r = *run_;
  const cl_int w = level.width, h = level.height, pitch = level.width;
  const cl_int ws = (w - kPatchSize) / kPatchStride + 1, half = kPatchSize / 2, border = 0;
  const cl_int size = kPatchSize, stride = kPatchStride;
  const auto& aux = r.tensor_aux;
  const auto& sums = level.tensor;
  Launch(Kernel::kStructureTensorHor,
         {Arg(level.grad_x.get()), Arg(level.grad_y.get()), Arg(w), Arg(h), Arg(pitch), Arg(ws),
          Arg(aux[0].get()), Arg(aux[1].get()), Arg(aux[2].get()), Arg(aux[3].get()),
          Arg(aux[4].get()), Arg(size), Arg(stride), Arg(half), Arg(border)},
         Work(h), Work(16), "OclprecomputeStructureTensor");
  Launch(Kernel::kStructureTensorVer,
         {Arg(aux[0].get()), Arg(aux[1].get()), Arg(aux[2].get()), Arg(aux[3].get()),
          Arg(aux[4].get()), Arg(w), Arg(h), Arg(pitch), Arg(ws), Arg(sums[0].get()),
          Arg(sums[1].get()), Arg(sums[2].get()), Arg(sums[3].get()), Arg(sums[4].get()), Arg(size),
          Arg(stride), Arg(half), Arg(border)},
         Work(ws), Work(16), "OclprecomputeStructureTensor");
}

void ZettarGpuState::SetZero(const Record& record) {
  const cl_int width = record.mem->width, pitch = record.mem->pitch;
  Launch(Kernel::kSetZero, {Arg(record.get()), Arg(width), Arg(pitch)},
         Work((width + 3) / 4, record.mem->height), Work(32, 8), "OclSetZero");
}

void ZettarGpuState::ResizeRescale(const Record& src, const Record& dst, float factor) {
  const OptClMem& s = *src.mem;
  const OptClMem& d = *dst.mem;
  const cl_int src_step = s.pitch * 4, dst_step = d.pitch * 4, no_offset = 0;
  const cl_int src_cols = s.width / 2, dst_cols = d.width / 2;
  const auto ifx = static_cast<float>(1.0 / (static_cast<double>(dst_cols) / src_cols));
  const auto ify = static_cast<float>(1.0 / (static_cast<double>(d.height) / s.height));
  Launch(Kernel::kResizeLn,
         {Arg(src.get()), Arg(src_step), Arg(no_offset), Arg(s.height), Arg(src_cols),
          Arg(dst.get()), Arg(dst_step), Arg(no_offset), Arg(d.height), Arg(dst_cols), Arg(ifx),
          Arg(ify), Arg(factor)},
         Work(dst_cols, d.height), Work(32, 8), "OclResizeRescale_32fc2");
}

// The row/column search of a level from the dense flow `init`, into the level's sparse flow.
void ZettarGpuState::RowColumnSearch(const Level& level, const Record& init, cl_int ws, cl_int hs) {
  RunBuffers& r = *run_;
  const cl_int u_pitch = init.mem->pitch, w = level.width, h = level.height, p = level.width;
  const cl_int i1_pitch = level.width, s_pitch = 2 * ws;
  const cl_int size = kPatchSize, stride = kPatchStride, half = kPatchSize / 2, border = 0;
  cl_mem i0 = level.ref.get(), i1 = level.cur.get(), s = level.sparse.get();
  // Named, as the lists below hold the addresses of their values.
  cl_mem cost = r.min_cost.get(), u = init.get();
  const std::initializer_list<std::pair<size_t, const void*>> from_flow = {
      Arg(u),  Arg(i0), Arg(i1), Arg(u_pitch), Arg(i1_pitch), Arg(w),      Arg(h),    Arg(p),
      Arg(ws), Arg(hs), Arg(s),  Arg(cost),    Arg(size),     Arg(stride), Arg(half), Arg(border)};
  const std::initializer_list<std::pair<size_t, const void*>> from_neighbours = {
      Arg(i0),   Arg(i1),       Arg(w),       Arg(h),    Arg(p),      Arg(ws),   Arg(hs),    Arg(s),
      Arg(cost), Arg(i1_pitch), Arg(s_pitch), Arg(size), Arg(stride), Arg(half), Arg(border)};
  Launch(Kernel::kSearchFwd0_1, from_flow, Work(hs), Work(8), "OclPatchInverseSearch");
  Launch(Kernel::kSearchBwdVer, from_neighbours, Work(ws), Work(16), "OclPatchInverseSearch");
  Launch(Kernel::kSearchFwdVer, from_flow, Work(ws), Work(16), "OclPatchInverseSearch");
  Launch(Kernel::kSearchBwd0_1, from_neighbours, Work(hs), Work(16), "OclPatchInverseSearch");
}

// The two-pass search of a level from the dense flow `init`, into the level's sparse flow.
void ZettarGpuState::PatchSearch(const Level& level, const Record& init, cl_int ws, cl_int hs) {
  const cl_int u_pitch = init.mem->pitch, w = level.width, h = level.height, p = level.width;
  const cl_int i1_pitch = level.width, s_pitch = 2 * ws, iterations = kSearchIterations / 2;
  const cl_int size = kPatchSize, stride = kPatchStride, half = kPatchSize / 2, border = 0;
  cl_mem i0 = level.ref.get(), i1 = level.cur.get(), s = level.sparse.get();
  cl_mem gx = level.grad_x.get(), gy = level.grad_y.get();
  const auto& t = level.tensor;
  Launch(Kernel::kSearchFwd1,
         {Arg(init.get()), Arg(i0), Arg(i1), Arg(u_pitch), Arg(i1_pitch), Arg(w), Arg(h), Arg(p),
          Arg(ws), Arg(hs), Arg(s), Arg(size), Arg(stride), Arg(half), Arg(border)},
         Work(hs), Work(16), "OclPatchInverseSearch");
  Launch(Kernel::kSearchFwd2,
         {Arg(init.get()), Arg(i0),         Arg(i1),         Arg(gx),         Arg(gy),
          Arg(t[0].get()), Arg(t[1].get()), Arg(t[2].get()), Arg(t[3].get()), Arg(t[4].get()),
          Arg(u_pitch),    Arg(i1_pitch),   Arg(w),          Arg(h),          Arg(p),
          Arg(ws),         Arg(hs),         Arg(iterations), Arg(s),          Arg(size),
          Arg(stride),     Arg(half),       Arg(border)},
         Work(ws, hs), Work(16, 1), "OclPatchInverseSearch");
  Launch(Kernel::kSearchBwd1,
         {Arg(i0), Arg(i1), Arg(w), Arg(h), Arg(p), Arg(ws), Arg(hs), Arg(s), Arg(i1_pitch),
          Arg(s_pitch), Arg(size), Arg(stride), Arg(half), Arg(border)},
         Work(hs), Work(16), "OclPatchInverseSearch");
  Launch(Kernel::kSearchBwd2,
         {Arg(i0),         Arg(i1),         Arg(gx),         Arg(gy),         Arg(t[0].get()),
          Arg(t[1].get()), Arg(t[2].get()), Arg(t[3].get()), Arg(t[4].get()), Arg(w),
          Arg(h),          Arg(p),          Arg(ws),         Arg(hs),         Arg(iterations),
          Arg(s),          Arg(i1_pitch),   Arg(s_pitch),    Arg(size),       Arg(stride),
          Arg(half),       Arg(border)},
         Work(ws, hs), Work(16, 1), "OclPatchInverseSearch");
}

void ZettarGpuState::ComputeFlow() {
  RunBuffers& r = *run_;
  MakeGray(r.lum_cur.get(), r.levels[0].cur);
  for (size_t k = 1; k < r.levels.size(); ++k)
    ResizeArea(r.levels[k - 1], r.levels[k], &Level::cur);
  // The coarsest level starts from no motion.
  SetZero(r.levels.size() == 1 ? r.flow : r.levels.back().flow_init);
  const float two = 2.0f;
  const cl_int half_patch = kPatchSize / 2, border = 0;
  for (size_t k = r.levels.size(); k-- > 0;) {
    Level& level = r.levels[k];
    const cl_int ws = (level.width - kPatchSize) / kPatchStride + 1;
    const cl_int hs = (level.height - kPatchSize) / kPatchStride + 1;
    if (k == kRowColumnLevel)
      RowColumnSearch(level, level.flow_init, ws, hs);
    else
      PatchSearch(level, k == 0 ? r.flow : level.flow_init, ws, hs);
    const Record& dense = k == 0 ? r.flow_tmp : level.flow_dense;
    const cl_int pitch = level.width, u_pitch = dense.mem->pitch;
    Launch(Kernel::kDensification,
           {Arg(level.sparse.get()), Arg(level.ref.get()), Arg(level.cur.get()), Arg(level.width),
            Arg(level.height), Arg(pitch), Arg(ws), Arg(dense.get()), Arg(u_pitch), Arg(kPatchSize),
            Arg(kPatchStride), Arg(half_patch), Arg(border)},
           Work(level.width, level.height), Work(32, 8), "OclDensification");
    if (k > 0) ResizeRescale(dense, k == 1 ? r.flow : r.levels[k - 1].flow_init, two);
  }
  const cl_int pitch = r.flow.mem->pitch, flow_width = r.flow.mem->width;
  Launch(Kernel::kBoxC2,
         {Arg(r.flow_tmp.get()), Arg(flow_width), Arg(r.h2), Arg(pitch), Arg(r.flow.get()),
          Arg(flow_width), Arg(r.h2), Arg(pitch)},
         Work(flow_width / 8, r.h2), Work(1, 256), "OclBoxC2");
}

void ZettarGpuState::AlignAndFuse() {
  RunBuffers& r = *run_;
  ComputeFlow();
  // Bounds and the flow's pitch, from the flow.
  const cl_int hlimit = r.flow.mem->height - 1, wlimit = r.flow.mem->width / 2 - 1;
  const cl_int flow_pitch = r.flow.mem->pitch, lum_pitch = r.lum_cur.mem->pitch;
  const cl_int no_shift = 0, shift = 1;
  const float one = 1.0f, two = 2.0f;
  Launch(Kernel::kWarpDiff,
         {Arg(r.lum_cur.get()), Arg(lum_pitch), Arg(r.w2), Arg(r.h2), Arg(r.flow.get()),
          Arg(flow_pitch), Arg(hlimit), Arg(wlimit), Arg(no_shift), Arg(one), Arg(r.lum_ref.get()),
          Arg(r.diff.get()), Arg(lum_pitch), Arg(r.w2), Arg(r.h2)},
         Work(r.w2, r.h2), Work(32, 16), "warp_diff_kernel_ocl");
  // The flow's scratch is free once the flow is made: it holds the first pass's sums.
  const Work quads(r.w2 / 4, r.h2);
  Launch(Kernel::kBoxStep1,
         {Arg(r.diff.get()), Arg(lum_pitch), Arg(r.flow_tmp.get()), Arg(lum_pitch), Arg(r.w2),
          Arg(r.h2)},
         quads, Work(32, 1), "Knl_Box_7x7_step1_ocl");
  Launch(Kernel::kBoxStep2,
         {Arg(r.flow_tmp.get()), Arg(r.noise.get()), Arg(lum_pitch), Arg(r.weights.get()),
          Arg(lum_pitch), Arg(r.w2), Arg(r.h2)},
         quads, Work(128, 4), "Knl_Box_7x7_step2_ocl");
  const cl_int y_pitch = r.green.mem->pitch, uv_pitch = r.plane_uv.mem->pitch;
  const cl_int accum_pitch = r.accum.mem->pitch, accum_width = r.accum.mem->width / 3;
  Launch(Kernel::kFusion25,
         {Arg(r.green.get()),
          Arg(y_pitch),
          Arg(r.plane_uv.get()),
          Arg(uv_pitch),
          Arg(r.w),
          Arg(r.h),
          Arg(r.flow.get()),
          Arg(flow_pitch),
          Arg(hlimit),
          Arg(wlimit),
          Arg(shift),
          Arg(two),
          Arg(r.ref_yuv.get()),
          Arg(accum_pitch),
          Arg(r.weights.get()),
          Arg(lum_pitch),
          Arg(r.accum.get()),
          Arg(accum_pitch),
          Arg(accum_width),
          Arg(r.h)},
         Work(r.w, r.h), Work(64, 8), "Fusion_25_kernel_ocl");
}

int32_t ZettarGpuState::Normalize(const HostImage& output, int fused_count) {
  if (run_ == nullptr) return kZettarNotInitialised;
  RunBuffers& r = *run_;
  const Record out = HostRecord(output, r.h, 3 * r.w, ElemType::kU16);
  const cl_int norm = fused_count << 10;
  const cl_int rawsat = para_->rawsat;
  // The caller's plane is packed: a copied output is read back as packed rows.
  const cl_int accum_pitch = r.accum.mem->pitch, out_pitch = 3 * r.w;
  Launch(Kernel::kNormalize,
         {Arg(r.accum.get()), Arg(accum_pitch), Arg(out.get()), Arg(out_pitch), Arg(rawsat),
          Arg(norm)},
         Work(r.w, r.h), Work(64, 16), "OclNormalize");
  if (status_ != kZettarOk) return ocl::clFinish(context_->queue.get()), status_;
  cl_command_queue queue = context_->queue.get();
  cl_int err = CL_SUCCESS;
  if (output.shared) {
    // Mapping makes the device's writes visible in the caller's memory where it is used by its
    // address rather than imported.
    void* mapped = ocl::clEnqueueMapBuffer(queue, out.get(), CL_TRUE, CL_MAP_READ, 0, output.bytes,
                                           0, nullptr, nullptr, &err);
    if (err == CL_SUCCESS)
      err = ocl::clEnqueueUnmapMemObject(queue, out.get(), mapped, 0, nullptr, nullptr);
  } else {
    // Only the packed rows that the caller's plane holds.
    err = ocl::clEnqueueReadBuffer(queue, out.get(), CL_TRUE, 0, output.bytes, output.pixels, 0,
                                   nullptr, nullptr);
  }
  // Finished whatever happened: the caller's plane is not written once this returns.
  const cl_int finished = ocl::clFinish(queue);
  if (err == CL_SUCCESS) err = finished;
  if (err != CL_SUCCESS) Fail(kZettarGpuFailed, "Ocl_ReadMem", err);
  return status_;
}

size_t ZettarGpuState::BufferBytes() const { return run_bytes_; }

int32_t ZettarGpuState::ReadFlow(std::vector<float>* flow) {
  if (run_ == nullptr) return kZettarNotInitialised;
  const OptClMem& m = *run_->flow.mem;
  std::vector<float> rows(static_cast<size_t>(m.pitch) * m.height);
  const cl_int err =
      ocl::clEnqueueReadBuffer(context_->queue.get(), m.buffer, CL_TRUE, 0,
                               rows.size() * sizeof(float), rows.data(), 0, nullptr, nullptr);
  if (err != CL_SUCCESS) Fail(kZettarGpuFailed, "Ocl_ReadMem flow", err);
  flow->resize(static_cast<size_t>(m.width) * m.height);
  for (int y = 0; y < m.height; ++y)
    std::copy_n(rows.begin() + static_cast<ptrdiff_t>(y) * m.pitch, m.width,
                flow->begin() + static_cast<ptrdiff_t>(y) * m.width);
  return status_;
}

}  // namespace zettar
