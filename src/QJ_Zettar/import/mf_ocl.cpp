#include "QJ_Zettar/import/mf_ocl.h"

#include <cmath>
#include <vector>

#include "QJ_Zettar/import/mf.h"
#include "platform/android_log.h"
#include "platform/opencl_program.h"
#include "zettar_kernels_cl.h"

namespace zettar {
namespace {

using dl::platform::DeviceBuffer;

constexpr const char* kLogTag = "OPT_CL:";

constexpr const char* kKernelNames[] = {"Knl_lenshade",
                                        "Knl_Luminary",
                                        "Knl_PPG_InterG",
                                        "Knl_PPG_InterBR",
                                        "Knl_InterGG2",
                                        "Knl_AHD_InterBR",
                                        "Knl_HomoMap",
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

template <typename T>
std::pair<size_t, const void*> Arg(const T& value) {
  return {sizeof(T), &value};
}

struct Level {
  int width = 0, height = 0;
  DeviceBuffer ref, cur, grad_x, grad_y, flow_init, flow_dense, sparse;
};

}  // namespace

struct ZettarGpuState::RunBuffers {
  int w = 0, h = 0, w2 = 0, h2 = 0;
  DeviceBuffer table, gains;
  DeviceBuffer blue, green, red;
  DeviceBuffer blue1, green1, red1, opp0, opp1, homo;  // adaptive demosaic only
  DeviceBuffer plane_uv, ref_yuv, accum;
  DeviceBuffer lum_ref, lum_cur, noise, diff, weights, flow, flow_tmp;
  std::vector<Level> levels;
};

std::unique_ptr<ZettarGpuState> ZettarGpuState::Create(int32_t* status) {
  std::unique_ptr<ZettarGpuState> gpu(new ZettarGpuState);
  *status = kZettarNoOpenCl;
  gpu->api_ = gpu->hold_.api();
  const dl::platform::ClApi* api = gpu->api_;
  if (api == nullptr) {
    __android_log_print(ANDROID_LOG_INFO, kLogTag, "Error: LoadOpenCLLibrary failed.\n");
    return nullptr;
  }
  cl_uint platforms = 0;
  if (api->clGetPlatformIDs(0, nullptr, &platforms) != CL_SUCCESS || platforms == 0) {
    __android_log_print(ANDROID_LOG_INFO, kLogTag, "Error: Getting platforms!\n");
    return nullptr;
  }
  std::vector<cl_platform_id> ids(platforms);
  cl_int err = api->clGetPlatformIDs(platforms, ids.data(), nullptr);
  if (err == CL_SUCCESS)
    err = api->clGetDeviceIDs(ids[0], CL_DEVICE_TYPE_GPU, 1, &gpu->device_, nullptr);
  if (err != CL_SUCCESS) return gpu->Fail(kZettarNoOpenCl, "clGetDeviceIDs", err), nullptr;
  gpu->context_.reset(api->clCreateContext(nullptr, 1, &gpu->device_, nullptr, nullptr, &err));
  if (err != CL_SUCCESS) return gpu->Fail(kZettarNoOpenCl, "clCreateContext", err), nullptr;
  gpu->queue_.reset(api->clCreateCommandQueue(gpu->context_.get(), gpu->device_, 0, &err));
  if (err != CL_SUCCESS) return gpu->Fail(kZettarNoOpenCl, "clCreateCommandQueue", err), nullptr;
  const unsigned char* bytes = dl::platform::ClProgramBytes(kProgram);
  size_t size = dl::platform::kClProgramSize;
  gpu->program_.reset(api->clCreateProgramWithBinary(gpu->context_.get(), 1, &gpu->device_, &size,
                                                     &bytes, nullptr, &err));
  if (err == CL_SUCCESS)
    err = api->clBuildProgram(gpu->program_.get(), 1, &gpu->device_, "", nullptr, nullptr);
  if (err != CL_SUCCESS) return gpu->Fail(kZettarNoOpenCl, "Ocl_BuildProgram", err), nullptr;
  for (size_t i = 0; i < gpu->kernels_.size(); ++i) {
    gpu->kernels_[i].reset(api->clCreateKernel(gpu->program_.get(), kKernelNames[i], &err));
    if (err != CL_SUCCESS) return gpu->Fail(kZettarNoOpenCl, "clCreateKernel", err), nullptr;
  }
  *status = kZettarOk;
  return gpu;
}

ZettarGpuState::~ZettarGpuState() {
  EndRun();
  if (queue_) api_->clFinish(queue_.get());
}

void ZettarGpuState::Fail(int32_t status, const char* label, cl_int code) {
  __android_log_print(ANDROID_LOG_INFO, kLogTag, "OpenCL Error: func %s failed! error code = %d.\n",
                      label, code);
  if (status_ == kZettarOk) status_ = status;
}

cl_mem ZettarGpuState::NewBuffer(size_t bytes) {
  cl_int err = CL_SUCCESS;
  cl_mem mem = api_->clCreateBuffer(context_.get(), CL_MEM_READ_WRITE, bytes, nullptr, &err);
  if (err != CL_SUCCESS) Fail(kZettarGpuFailed, "ERR:CL_MEMORY_TYPE_BUFFER", err);
  run_bytes_ += bytes;
  return mem;
}

bool ZettarGpuState::Launch(Kernel kernel,
                            std::initializer_list<std::pair<size_t, const void*>> args,
                            size_t width, size_t height, const char* label) {
  if (status_ != kZettarOk) return false;
  cl_kernel k = kernels_[static_cast<int>(kernel)].get();
  cl_int err = CL_SUCCESS;
  cl_uint index = 0;
  for (const auto& [size, value] : args) err |= api_->clSetKernelArg(k, index++, size, value);
  if (err != CL_SUCCESS) return Fail(kZettarGpuFailed, label, err), false;
  const size_t global[2] = {width, height};
  if (width == 0 || height == 0) return true;
  err = api_->clEnqueueNDRangeKernel(queue_.get(), k, height == 1 ? 1 : 2, nullptr, global, nullptr,
                                     0, nullptr, nullptr);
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
  const size_t full = static_cast<size_t>(r.w) * r.h, half = static_cast<size_t>(r.w2) * r.h2;
  r.green.reset(NewBuffer(full * sizeof(float)));
  if (para.demosaic_mode == 1) {
    // Blue and red as planes of their own only where the two directions are chosen between;
    // the other demosaic writes the colour differences directly.
    for (DeviceBuffer* plane : {&r.blue, &r.red}) plane->reset(NewBuffer(full * sizeof(float)));
    for (DeviceBuffer* plane : {&r.blue1, &r.green1, &r.red1})
      plane->reset(NewBuffer(full * sizeof(float)));
    r.opp0.reset(NewBuffer(full * 4 * sizeof(float)));
    r.opp1.reset(NewBuffer(full * 4 * sizeof(float)));
    r.homo.reset(NewBuffer(full * 2));
  }
  r.plane_uv.reset(NewBuffer(full * 2 * sizeof(int16_t)));
  r.ref_yuv.reset(NewBuffer(full * 3 * sizeof(int16_t)));
  r.accum.reset(NewBuffer(full * 3 * sizeof(int32_t)));
  for (DeviceBuffer* plane : {&r.lum_ref, &r.lum_cur, &r.noise, &r.diff})
    plane->reset(NewBuffer(half * sizeof(float)));
  r.weights.reset(NewBuffer(half * sizeof(int16_t)));
  r.flow.reset(NewBuffer(half * 2 * sizeof(float)));
  r.flow_tmp.reset(NewBuffer(half * 2 * sizeof(float)));
  if (para.isNeedLSC) {
    // Interleaved: four gains per table point, one for each Bayer position.
    const size_t points = static_cast<size_t>(para.lsc_width) * para.lsc_height;
    std::vector<float> table(points * 4);
    for (size_t i = 0; i < points; ++i)
      for (int c = 0; c < 4; ++c) table[i * 4 + c] = para.lsc_table[c][i];
    r.table.reset(NewBuffer(table.size() * sizeof(float)));
    r.gains.reset(NewBuffer(half * 4 * sizeof(float)));
    if (status_ == kZettarOk) {
      cl_int err = api_->clEnqueueWriteBuffer(queue_.get(), r.table.get(), CL_TRUE, 0,
                                              table.size() * sizeof(float), table.data(), 0,
                                              nullptr, nullptr);
      if (err != CL_SUCCESS) Fail(kZettarGpuFailed, "OclMfLenshade", err);
    }
  }
  // Level 0 is the half-size gray image; each further level halves it.
  r.levels.resize(static_cast<size_t>(para.levels) + 1);
  int lw = r.w2, lh = r.h2;
  for (Level& level : r.levels) {
    level.width = lw, level.height = lh;
    const size_t pixels = static_cast<size_t>(lw) * lh;
    for (DeviceBuffer* b : {&level.ref, &level.cur, &level.grad_x, &level.grad_y})
      b->reset(NewBuffer(pixels * sizeof(float)));
    // Level 0 starts from the final flow's memory and densifies into its scratch.
    if (&level != &r.levels.front()) {
      level.flow_init.reset(NewBuffer(pixels * 2 * sizeof(float)));
      level.flow_dense.reset(NewBuffer(pixels * 2 * sizeof(float)));
    }
    const size_t patches = static_cast<size_t>((lw - kPatchSize) / kPatchStride + 1) *
                           ((lh - kPatchSize) / kPatchStride + 1);
    level.sparse.reset(NewBuffer(patches * 2 * sizeof(float)));
    lw /= 2, lh /= 2;
  }
  return status_;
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
  const float lo = 0.0f, hi = static_cast<float>(p.rawsat);
  Launch(Kernel::kInterGG2,
         {Arg(frame), Arg(r.w), Arg(r.h), Arg(pat), Arg(lo), Arg(hi), Arg(r.green1.get()),
          Arg(r.green.get())},
         r.w, r.h, "Ocl_InterGG");
  // Direction 0 (rows) in the first planes' twins, direction 1 (columns) in the first planes'
  // scratch, then the more homogeneous direction back into blue, green, red.
  Launch(Kernel::kAhdInterBR,
         {Arg(frame), Arg(r.green1.get()), Arg(r.w), Arg(r.h), Arg(pat), Arg(r.blue1.get()),
          Arg(r.red1.get()), Arg(r.opp0.get())},
         r.w, r.h, "Ocl_InterBR 0");
  Launch(Kernel::kAhdInterBR,
         {Arg(frame), Arg(r.green.get()), Arg(r.w), Arg(r.h), Arg(pat), Arg(r.blue.get()),
          Arg(r.red.get()), Arg(r.opp1.get())},
         r.w, r.h, "Ocl_InterBR 1");
  Launch(Kernel::kHomoMap,
         {Arg(r.opp0.get()), Arg(r.opp1.get()), Arg(r.w), Arg(r.h), Arg(r.homo.get())}, r.w, r.h,
         "Ocl_HomoMap");
  // Direction 1 lives in the output planes: the choice reads both before writing its own pixel.
  Launch(Kernel::kHo2Bgr,
         {Arg(r.homo.get()), Arg(r.w), Arg(r.h), Arg(r.blue1.get()), Arg(r.green1.get()),
          Arg(r.red1.get()), Arg(r.blue.get()), Arg(r.green.get()), Arg(r.red.get()),
          Arg(r.blue.get()), Arg(r.green.get()), Arg(r.red.get())},
         r.w, r.h, "Ocl_HO2BGR");
  Launch(Kernel::kBgr2Yuv,
         {Arg(r.blue.get()), Arg(r.green.get()), Arg(r.red.get()), Arg(r.w), Arg(r.plane_uv.get()),
          Arg(r.ref_yuv.get()), Arg(ref_flag)},
         r.w, r.h, "Ocl_BGR2YUV");
}

int32_t ZettarGpuState::ProcessFrame(const HostImage& frame, bool is_reference) {
  if (run_ == nullptr) return kZettarNotInitialised;
  RunBuffers& r = *run_;
  const OclPara& p = *para_;
  cl_int err = CL_SUCCESS;
  // A frame in memory that the device may use is read in place; any other is copied.
  DeviceBuffer input(api_->clCreateBuffer(
      context_.get(), CL_MEM_READ_ONLY | (frame.shared ? CL_MEM_USE_HOST_PTR : 0), frame.bytes,
      frame.shared ? frame.pixels : nullptr, &err));
  if (err != CL_SUCCESS)
    Fail(kZettarGpuFailed,
         frame.shared ? "ERR:CL_MEMORY_TYPE_ION_BUFFER" : "ERR:CL_MEMORY_TYPE_BUFFER", err);
  if (!frame.shared && status_ == kZettarOk) {
    err = api_->clEnqueueWriteBuffer(queue_.get(), input.get(), CL_FALSE, 0, frame.bytes,
                                     frame.pixels, 0, nullptr, nullptr);
    if (err != CL_SUCCESS) Fail(kZettarGpuFailed, "Ocl_WriteMem", err);
  }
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
  err = api_->clFinish(queue_.get());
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
    cl_int err = api_->clEnqueueWriteBuffer(
        queue_.get(), r.levels.size() == 1 ? r.flow.get() : coarsest.flow_init.get(), CL_TRUE, 0,
        zeros.size() * sizeof(float), zeros.data(), 0, nullptr, nullptr);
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
  cl_int err = CL_SUCCESS;
  DeviceBuffer out(api_->clCreateBuffer(
      context_.get(), CL_MEM_WRITE_ONLY | (output.shared ? CL_MEM_USE_HOST_PTR : 0), output.bytes,
      output.shared ? output.pixels : nullptr, &err));
  if (err != CL_SUCCESS) Fail(kZettarGpuFailed, "Ocl_CreateMem output", err);
  const cl_int norm = fused_count << 10;
  const cl_int rawsat = para_->rawsat;
  Launch(Kernel::kNormalize, {Arg(r.accum.get()), Arg(out.get()), Arg(rawsat), Arg(norm)},
         static_cast<size_t>(r.w) * r.h, 1, "OclNormalize");
  if (status_ == kZettarOk) {
    if (output.shared) {
      // Mapping makes the device's writes visible in the caller's memory.
      void* mapped = api_->clEnqueueMapBuffer(queue_.get(), out.get(), CL_TRUE, CL_MAP_READ, 0,
                                              output.bytes, 0, nullptr, nullptr, &err);
      if (err == CL_SUCCESS)
        err = api_->clEnqueueUnmapMemObject(queue_.get(), out.get(), mapped, 0, nullptr, nullptr);
    } else {
      err = api_->clEnqueueReadBuffer(queue_.get(), out.get(), CL_TRUE, 0, output.bytes,
                                      output.pixels, 0, nullptr, nullptr);
    }
    if (err == CL_SUCCESS) err = api_->clFinish(queue_.get());
    if (err != CL_SUCCESS) Fail(kZettarGpuFailed, "Ocl_ReadMem", err);
  }
  return status_;
}

size_t ZettarGpuState::BufferBytes() const { return run_bytes_; }

int32_t ZettarGpuState::ReadFlow(std::vector<float>* flow) {
  if (run_ == nullptr) return kZettarNotInitialised;
  flow->resize(static_cast<size_t>(run_->w2) * run_->h2 * 2);
  const cl_int err =
      api_->clEnqueueReadBuffer(queue_.get(), run_->flow.get(), CL_TRUE, 0,
                                flow->size() * sizeof(float), flow->data(), 0, nullptr, nullptr);
  if (err != CL_SUCCESS) Fail(kZettarGpuFailed, "Ocl_ReadMem flow", err);
  return status_;
}

}  // namespace zettar
