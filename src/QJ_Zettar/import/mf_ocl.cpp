#include "QJ_Zettar/import/mf_ocl.h"

#include <cmath>
#include <vector>

#include <cstring>
#include <span>
#include "QJ_Zettar/import/mf.h"

#include "QJ_Zettar/import/ocl_log.h"
#include "platform/opencl_program.h"
#include "zettar_kernels_cl.h"

namespace zettar {
namespace {

using ocl::ElemType;
using ocl::MemKind;

constexpr const char* kKernelNames[] = {"Knl_lenshade",
                                        "Knl_Luminary",
                                        "Knl_PPG_InterG",
                                        "Knl_PPG_InterBR",
                                        "Knl_Merge2",
                                        "Knl_InterGG2",
                                        "Knl_AHD_InterR",
                                        "Knl_AHD_InterB",
                                        "Knl_CIELab2",
                                        "Knl_HomoMap",
                                        "Knl_Box",
                                        "Knl_HO2BGR",
                                        "Knl_BGR2YUV",
                                        "Knl_CalGrayImg",
                                        "Knl_ResizeAREA",
                                        "Knl_spatialGradient",
                                        "Knl_patch_inverse_search",
                                        "Knl_densification",
                                        "Knl_ResizeLN",
                                        "Knl_BoxC2",
                                        "Knl_Box0_7x7",
                                        "Knl_warp_diff",
                                        "Knl_Box_7x7_step1",
                                        "Knl_Box_7x7_step2",
                                        "Knl_Fusion_1",
                                        "Knl_Fusion_25",
                                        "Knl_Normalize"};
static_assert(std::size(kKernelNames) == static_cast<size_t>(Kernel::kCount));

// All kernels share one program: every capture initialises the module, so one build serves all.
constexpr dl::platform::ClProgramBinary kProgram =
    dl::platform::MakeClProgram(dl::cl_source::zettar_kernels);

std::span<const ocl::ZettarKernelEntry> KernelTable() {
  static const auto table = [] {
    std::array<ocl::ZettarKernelEntry, std::size(kKernelNames)> entries{};
    for (size_t i = 0; i < entries.size(); ++i) {
      std::strncpy(entries[i].name, kKernelNames[i], sizeof entries[i].name - 1);
      entries[i].binary_size = dl::platform::kClProgramSize;
      entries[i].binary = dl::platform::ClProgramBytes(kProgram);
      entries[i].extra_options = " ";
    }
    return entries;
  }();
  return table;
}

// A corrected sample of 16383 gives a luminance of 2047.
constexpr float kLumScale = 0.12494659f;
// Patch search: square patches of 12 half-size pixels every 6, at every level down to the
// half-size image itself, which the flow's sub-pixel accuracy needs. Patches of 8 leave half again
// as much flow error on still texture; patches of 16 blur the flow at the edge of a moving
// object, whose frames then fall back to the reference over a wider band. Two refinement steps
// a level reach what eight reach: each level starts from the next coarser one's result.
constexpr int kPatchSize = 12;
constexpr int kPatchStride = 6;
constexpr int kSearchIterations = 2;
// Whole-pixel candidates around the coarsest level's zero flow, and around each finer start
// but the last, which only refines.
constexpr int kCoarseRadius = 3;
constexpr int kFineRadius = 1;
// The half-size flow is smoothed by a box of 2 r + 1 pixels a side: 3 keeps the edge of a moving
// object where 5 widens it, for 0.02 dB on still texture.
constexpr cl_int kFlowBoxRadius = 1;
// A frame's weight is full while the local mean and mean square of its difference stay within
// this many standard deviations of what the noise gives, and falls linearly to 0 at
// `kWeightFall` times as many. A soft fall keeps more of the frames beside a moving object: on
// the moving disc of the test scenes a fall of 6 gains 0.2 to 0.3 dB there on one of 3, with
// no ghost.
constexpr float kTolerance = 2.5f;
constexpr float kWeightFall = 6.0f;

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

struct Level {
  int width = 0, height = 0;
  Record ref, cur, grad_x, grad_y, flow_init, flow_dense, sparse;
};

}  // namespace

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
                            std::initializer_list<std::pair<size_t, const void*>> args,
                            size_t width, size_t height, const char* label) {
  if (status_ != kZettarOk) return false;
  cl_kernel k = context_->kernels[static_cast<int>(kernel)].get();
  cl_int err = CL_SUCCESS;
  cl_uint index = 0;
  for (const auto& [size, value] : args) err |= ocl::clSetKernelArg(k, index++, size, value);
  if (err != CL_SUCCESS) return Fail(kZettarGpuFailed, label, err), false;
  const size_t global[2] = {width, height};
  if (width == 0 || height == 0) return true;
  err = ocl::clEnqueueNDRangeKernel(context_->queue.get(), k, height == 1 ? 1 : 2, nullptr, global,
                                    nullptr, 0, nullptr, nullptr);
  if (err != CL_SUCCESS) return Fail(kZettarGpuFailed, label, err), false;
  return true;
}

int32_t ZettarGpuState::BeginRun(const OclPara& para) {
  EndRun();
  status_ = kZettarOk;
  para_ = &para;
  run_ = std::make_unique<RunBuffers>();
  // A frame's own buffer is made per frame.
  run_bytes_ = static_cast<size_t>(para.width) * para.height * sizeof(uint16_t);
  RunBuffers& r = *run_;
  r.w = para.width, r.h = para.height, r.w2 = para.half_width, r.h2 = para.half_height;
  const int w = r.w, h = r.h, w2 = r.w2, h2 = r.h2;
  // Planes that the host side shares with the DSP side live in FastRPC memory.
  r.green = NewRecord(h, w, ElemType::kI16, MemKind::kInnerRpc);
  if (para.demosaic_mode == 1) {
    // Blue and red as planes of their own only where the two directions are chosen between;
    // the other demosaic writes the colour differences directly.
    for (Record* plane : {&r.blue, &r.red, &r.blue1, &r.green1, &r.red1})
      *plane = NewRecord(h, w, ElemType::kI16, MemKind::kBuffer);
    for (Record* image : {&r.lab0, &r.lab1})
      *image = NewRecord(h, w, ElemType::kI16, MemKind::kBufferImage, ocl::kChannelsRgba);
    for (Record* map : {&r.homo0, &r.homo1, &r.box0, &r.box1})
      *map = NewRecord(h, w, ElemType::kU8, MemKind::kBuffer);
  }
  r.plane_uv = NewRecord(h, 2 * w, ElemType::kI16, MemKind::kInnerRpc);
  r.ref_yuv = NewRecord(h, 3 * w, ElemType::kI16, MemKind::kInnerRpc);
  r.accum = NewRecord(h, 3 * w, ElemType::kI32, MemKind::kInnerRpc);
  for (Record* plane : {&r.lum_ref, &r.lum_cur, &r.noise})
    *plane = NewRecord(h2, w2, ElemType::kF32, MemKind::kInnerRpc);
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
    lw /= 2, lh /= 2;
  }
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
  run_.reset();
  para_ = nullptr;
}

void ZettarGpuState::Demosaic(cl_mem frame, bool is_reference) {
  RunBuffers& r = *run_;
  const OclPara& p = *para_;
  const cl_uint pat = p.pat;
  const cl_int ref_flag = is_reference ? 1 : 0;
  if (p.demosaic_mode == 0) {
    Launch(Kernel::kPpgInterG, {Arg(frame), Arg(r.w), Arg(r.h), Arg(pat), Arg(r.green.get())}, r.w,
           r.h, "Ocl_Inter_PPG_G");
    Launch(Kernel::kPpgInterBR,
           {Arg(frame), Arg(r.green.get()), Arg(r.w), Arg(r.h), Arg(pat), Arg(r.plane_uv.get()),
            Arg(r.ref_yuv.get()), Arg(ref_flag)},
           r.w, r.h, "Ocl_Inter_PPG_BR");
    return;
  }
  AdaptiveDemosaic(frame, is_reference);
}

void ZettarGpuState::AdaptiveDemosaic(cl_mem frame, bool is_reference) {
  RunBuffers& r = *run_;
  const OclPara& p = *para_;
  const cl_uint pat = p.pat;
  const cl_int ref_flag = is_reference ? 1 : 0;
  const cl_int pitch = r.w, slice = r.w * r.h, two = 2, one = 1, no = 0;
  const float lo = -16383.0f, hi = 16383.0f;
  cl_mem b0 = r.blue.get(), g0 = r.green.get(), r0 = r.red.get();
  cl_mem b1 = r.blue1.get(), g1 = r.green1.get(), r1 = r.red1.get();
  Launch(Kernel::kMerge2,
         {Arg(frame), Arg(b0), Arg(g0), Arg(r0), Arg(b1), Arg(g1), Arg(r1), Arg(r.w), Arg(r.h),
          Arg(pitch), Arg(pat)},
         r.w / 2, r.h, "Ocl_Merge");
  Launch(Kernel::kInterGG2,
         {Arg(b0), Arg(g0), Arg(r0), Arg(g1), Arg(r.w), Arg(pitch), Arg(two), Arg(two), Arg(pat)},
         (r.w - 4) / 2, r.h - 4, "Ocl_InterGG");
  const CameraRows cam = LabCameraRows(p);
  for (int d = 0; d < 2; ++d) {
    cl_mem b = d == 0 ? b0 : b1, g = d == 0 ? g0 : g1, red = d == 0 ? r0 : r1;
    const std::initializer_list<std::pair<size_t, const void*>> args = {
        Arg(b),     Arg(g),   Arg(red), Arg(r.w), Arg(r.h), Arg(pitch),
        Arg(slice), Arg(two), Arg(two), Arg(pat), Arg(lo),  Arg(hi)};
    Launch(Kernel::kAhdInterR, args, (r.w - 4) / 2, (r.h - 4) / 2, "Ocl_InterR");
    Launch(Kernel::kAhdInterB, args, (r.w - 4) / 2, (r.h - 4) / 2, "Ocl_InterB");
  }
  for (int d = 0; d < 2; ++d) {
    cl_mem lab = d == 0 ? r.lab0.get() : r.lab1.get();
    Launch(Kernel::kCieLab2,
           {Arg(d == 0 ? b0 : b1), Arg(d == 0 ? g0 : g1), Arg(d == 0 ? r0 : r1), Arg(r.w),
            Arg(pitch), Arg(lab), Arg(r.w), Arg(r.h), Arg(pitch), Arg(cam.rows[0]),
            Arg(cam.rows[1]), Arg(cam.rows[2])},
           r.w, r.h, "Ocl_CIElab");
  }
  Launch(Kernel::kHomoMap,
         {Arg(r.lab0.get()), Arg(r.lab1.get()), Arg(r.homo0.get()), Arg(r.homo1.get()), Arg(slice),
          Arg(r.w), Arg(r.h), Arg(pitch), Arg(one), Arg(one)},
         r.w - 2, r.h - 2, "Ocl_HomoMap");
  for (int d = 0; d < 2; ++d) {
    cl_mem map = d == 0 ? r.homo0.get() : r.homo1.get();
    cl_mem box = d == 0 ? r.box0.get() : r.box1.get();
    Launch(Kernel::kBox,
           {Arg(map), Arg(r.w), Arg(r.h), Arg(pitch), Arg(box), Arg(r.w), Arg(r.h), Arg(pitch),
            Arg(no)},
           r.w / 4, r.h, "Ocl_Box");
  }
  Launch(Kernel::kHo2Bgr,
         {Arg(r.box0.get()), Arg(r.box1.get()), Arg(b0), Arg(g0), Arg(r0), Arg(b1), Arg(g1),
          Arg(r1), Arg(pitch), Arg(r.w), Arg(r.h), Arg(pitch), Arg(one), Arg(one)},
         ((r.w - 1) & ~1) / 2, r.h - 2, "Ocl_HO2BGR");
  cl_mem uv = r.plane_uv.get(), yuv = r.ref_yuv.get();
  const cl_int uv_pitch = 2 * r.w, yuv_pitch = 3 * r.w;
  Launch(Kernel::kBgr2Yuv,
         {Arg(b0), Arg(g0), Arg(r0), Arg(pitch), Arg(g0), Arg(uv), Arg(yuv), Arg(pitch),
          Arg(uv_pitch), Arg(yuv_pitch), Arg(ref_flag)},
         r.w / 2, r.h, "Ocl_BGR2YUV");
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
  const cl_int use_gains = p.isNeedLSC ? 1 : 0;
  cl_mem gain_map = r.gains ? r.gains.get() : r.lum_cur.get();
  if (p.isNeedLSC) {
    const float xmul = static_cast<float>(p.lsc_width - 1) / r.w2;
    const float ymul = static_cast<float>(p.lsc_height - 1) / r.h2;
    Launch(Kernel::kLenshade,
           {Arg(r.table.get()), Arg(p.lsc_width), Arg(p.lsc_height), Arg(gain_map), Arg(r.w2),
            Arg(xmul), Arg(ymul)},
           r.w2, r.h2, "lens_shade_kernel_ocl");
  }
  cl_mem lum = is_reference ? r.lum_ref.get() : r.lum_cur.get();
  const float dark = static_cast<float>(p.black_level);
  Launch(Kernel::kLuminary,
         {Arg(r.green.get()), Arg(r.plane_uv.get()), Arg(r.w), Arg(gain_map), Arg(use_gains),
          Arg(lum), Arg(r.w2), Arg(colour_gains), Arg(kLumScale), Arg(dark)},
         r.w2, r.h2, "Luminary_kernel_ocl");
  if (is_reference) {
    PrepareReference();
  } else {
    AlignAndFuse();
  }
  const cl_int err = ocl::clFinish(context_->queue.get());
  if (err != CL_SUCCESS) Fail(kZettarGpuFailed, "clFinish", err);
  return status_;
}

void ZettarGpuState::PrepareReference() {
  RunBuffers& r = *run_;
  const OclPara& p = *para_;
  const float ddiv = 0.00048851978f, a0 = 1.099f, b0 = -0.099f, c0 = 4.5137744f, d0 = 0.018f,
              g0 = 0.45f;
  Level& finest = r.levels[0];
  Launch(Kernel::kCalGrayImg,
         {Arg(r.lum_ref.get()), Arg(finest.ref.get()), Arg(ddiv), Arg(a0), Arg(b0), Arg(c0),
          Arg(d0), Arg(g0)},
         r.w2, r.h2, "OclCalGrayImg");
  for (size_t k = 0; k < r.levels.size(); ++k) {
    Level& level = r.levels[k];
    if (k > 0) {
      const Level& finer = r.levels[k - 1];
      Launch(Kernel::kResizeArea, {Arg(finer.ref.get()), Arg(finer.width), Arg(level.ref.get())},
             level.width, level.height, "OclResizeAREA");
    }
    Launch(Kernel::kSpatialGradient,
           {Arg(level.ref.get()), Arg(level.width), Arg(level.height), Arg(level.grad_x.get()),
            Arg(level.grad_y.get())},
           level.width, level.height, "OclSpatialGradient");
  }
  // The noise of the reference's luminance, converted from the model's codes of 10 bits: the
  // luminance is the mean of four samples, each S luminance units per code.
  const float k = static_cast<float>(16383.0 / (p.rawsat - p.black_level));
  const float mean_gain = (p.awb_gain[0] + 2 * p.awb_gain[1] + p.awb_gain[2]) * 0.25f;
  const float codes = std::ldexp(1.0f, p.depth - 10);
  const float s = kLumScale * k * p.ispGain * mean_gain * codes;
  const float lum_a = s * (p.rawA / 4.003911f) / 4.0f;
  const float lum_b = s * s * (p.rawB / 4.003911f) / 4.0f;
  Launch(Kernel::kBox0_7x7,
         {Arg(r.lum_ref.get()), Arg(r.w2), Arg(r.h2), Arg(r.noise.get()), Arg(lum_a), Arg(lum_b)},
         r.w2, r.h2, "Knl_Box0_7x7_step2_ocl");
  Launch(Kernel::kFusion1, {Arg(r.ref_yuv.get()), Arg(r.accum.get())},
         static_cast<size_t>(r.w) * r.h * 3, 1, "Fusion_1_kernel_ocl");
}

void ZettarGpuState::ComputeFlow() {
  RunBuffers& r = *run_;
  const float ddiv = 0.00048851978f, a0 = 1.099f, b0 = -0.099f, c0 = 4.5137744f, d0 = 0.018f,
              g0 = 0.45f;
  Launch(Kernel::kCalGrayImg,
         {Arg(r.lum_cur.get()), Arg(r.levels[0].cur.get()), Arg(ddiv), Arg(a0), Arg(b0), Arg(c0),
          Arg(d0), Arg(g0)},
         r.w2, r.h2, "OclCalGrayImg");
  for (size_t k = 1; k < r.levels.size(); ++k) {
    const Level& finer = r.levels[k - 1];
    Launch(Kernel::kResizeArea,
           {Arg(finer.cur.get()), Arg(finer.width), Arg(r.levels[k].cur.get())}, r.levels[k].width,
           r.levels[k].height, "OclResizeAREA");
  }
  // The coarsest level starts from no motion.
  Level& coarsest = r.levels.back();
  std::vector<float> zeros(static_cast<size_t>(coarsest.width) * coarsest.height * 2, 0.0f);
  if (status_ == kZettarOk) {
    cl_int err = ocl::clEnqueueWriteBuffer(
        context_->queue.get(), r.levels.size() == 1 ? r.flow.get() : coarsest.flow_init.get(),
        CL_TRUE, 0, zeros.size() * sizeof(float), zeros.data(), 0, nullptr, nullptr);
    if (err != CL_SUCCESS) Fail(kZettarGpuFailed, "OclSetZero", err);
  }
  const float two = 2.0f;
  for (size_t k = r.levels.size(); k-- > 0;) {
    Level& level = r.levels[k];
    const cl_int ws = (level.width - kPatchSize) / kPatchStride + 1;
    const cl_int hs = (level.height - kPatchSize) / kPatchStride + 1;
    const cl_int radius = k + 1 == r.levels.size() ? kCoarseRadius : k == 0 ? 0 : kFineRadius;
    cl_mem init = k == 0 ? r.flow.get() : level.flow_init.get();
    Launch(Kernel::kPatchInverseSearch,
           {Arg(init), Arg(level.ref.get()), Arg(level.grad_x.get()), Arg(level.grad_y.get()),
            Arg(level.cur.get()), Arg(level.width), Arg(level.height), Arg(ws), Arg(kPatchSize),
            Arg(kPatchStride), Arg(kSearchIterations), Arg(radius), Arg(level.sparse.get())},
           ws, hs, "OclPatchInverseSearch");
    cl_mem dense = k == 0 ? r.flow_tmp.get() : level.flow_dense.get();
    Launch(Kernel::kDensification,
           {Arg(level.sparse.get()), Arg(level.ref.get()), Arg(level.cur.get()), Arg(level.width),
            Arg(level.height), Arg(ws), Arg(hs), Arg(kPatchSize), Arg(kPatchStride), Arg(dense)},
           level.width, level.height, "OclDensification");
    if (k > 0) {
      Level& finer = r.levels[k - 1];
      Launch(Kernel::kResizeLn,
             {Arg(dense), Arg(level.width), Arg(level.height),
              Arg(k == 1 ? r.flow.get() : finer.flow_init.get()), Arg(two)},
             finer.width, finer.height, "OclResizeRescale_32fc2");
    }
  }
  Launch(Kernel::kBoxC2,
         {Arg(r.flow_tmp.get()), Arg(r.w2), Arg(r.h2), Arg(kFlowBoxRadius), Arg(r.flow.get())},
         r.w2, r.h2, "OclBoxC2");
}

void ZettarGpuState::AlignAndFuse() {
  RunBuffers& r = *run_;
  ComputeFlow();
  Launch(Kernel::kWarpDiff,
         {Arg(r.lum_cur.get()), Arg(r.flow.get()), Arg(r.w2), Arg(r.h2), Arg(r.lum_ref.get()),
          Arg(r.diff.get())},
         r.w2, r.h2, "warp_diff_kernel_ocl");
  // The flow's scratch is free once the flow is made: it holds the first pass's row sums.
  Launch(Kernel::kBox7x7Step1, {Arg(r.diff.get()), Arg(r.w2), Arg(r.flow_tmp.get())}, r.w2, r.h2,
         "Knl_Box_7x7_step1_ocl");
  Launch(Kernel::kBox7x7Step2,
         {Arg(r.flow_tmp.get()), Arg(r.noise.get()), Arg(r.w2), Arg(r.h2), Arg(kTolerance),
          Arg(kWeightFall), Arg(r.weights.get())},
         r.w2, r.h2, "Knl_Box_7x7_step2_ocl");
  Launch(Kernel::kFusion25,
         {Arg(r.green.get()), Arg(r.plane_uv.get()), Arg(r.w), Arg(r.h), Arg(r.flow.get()),
          Arg(r.w2), Arg(r.h2), Arg(r.ref_yuv.get()), Arg(r.weights.get()), Arg(r.accum.get())},
         r.w, r.h, "Fusion_25_kernel_ocl");
}

int32_t ZettarGpuState::Normalize(const HostImage& output, int fused_count) {
  if (run_ == nullptr) return kZettarNotInitialised;
  RunBuffers& r = *run_;
  const Record out = HostRecord(output, r.h, 3 * r.w, ElemType::kU16);
  const cl_int norm = fused_count << 10;
  const cl_int rawsat = para_->rawsat;
  Launch(Kernel::kNormalize, {Arg(r.accum.get()), Arg(out.get()), Arg(rawsat), Arg(norm)},
         static_cast<size_t>(r.w) * r.h, 1, "OclNormalize");
  if (status_ != kZettarOk) return status_;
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
  if (err == CL_SUCCESS) err = ocl::clFinish(queue);
  if (err != CL_SUCCESS) Fail(kZettarGpuFailed, "Ocl_ReadMem", err);
  return status_;
}

size_t ZettarGpuState::BufferBytes() const { return run_bytes_; }

int32_t ZettarGpuState::ReadFlow(std::vector<float>* flow) {
  if (run_ == nullptr) return kZettarNotInitialised;
  flow->resize(static_cast<size_t>(run_->w2) * run_->h2 * 2);
  const cl_int err =
      ocl::clEnqueueReadBuffer(context_->queue.get(), run_->flow.get(), CL_TRUE, 0,
                               flow->size() * sizeof(float), flow->data(), 0, nullptr, nullptr);
  if (err != CL_SUCCESS) Fail(kZettarGpuFailed, "Ocl_ReadMem flow", err);
  return status_;
}

}  // namespace zettar
