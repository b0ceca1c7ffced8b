// The module's door: the run record in, the checks at the door, the frame loop with its cancel
// poll, and the fused image out.
#include "QJ_Zettar/import/mf.h"

#include <sys/time.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "QJ_Zettar/import/mf_ocl.h"
#include "QJ_Zettar/import/mf_params.h"
#include "common/qj_runtime.h"
#include "platform/corvex_mem.h"

namespace zettar {
namespace {

constexpr int64_t kManagerBytes = 1 << 20;
// What the host's callback answers to cancel the run.
constexpr int32_t kCancelAnswer = 6;
constexpr size_t kMaxLscPoints = 1024;

struct zettar_state {
  std::unique_ptr<char[]> buffer{new char[kManagerBytes]};
  CorvexMemMgr manager = MMemMgrCreate(buffer.get(), kManagerBytes);
  int32_t width = 0, height = 0, demosaic_mode = 0;
  std::unique_ptr<ZettarGpuState> gpu;
  int32_t gpu_status = kZettarOk;

  ~zettar_state() { MMemMgrDestroy(manager); }
};

uint64_t OclGetTimeUs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

bool zettar_check_cancel(const zettar_param& p) {
  return p.fnCallback != nullptr && p.fnCallback(0, 0, p.userData) == kCancelAnswer;
}

void DumpMeta(const MetaPara& m) {
  std::printf("FILE: %s, LINE: %d: meta_para.awb_gain[0]=%f\n/n", __FILE__, __LINE__,
              m.awb_gain[0]);
  std::printf("FILE: %s, LINE: %d: meta_para.awb_gain[3]=%f\n/n", __FILE__, __LINE__,
              m.awb_gain[3]);
  std::printf("FILE: %s, LINE: %d: meta_para.sensorGain=%f\n/n", __FILE__, __LINE__, m.sensorGain);
  std::printf("FILE: %s, LINE: %d: meta_para.ispGain=%f\n/n", __FILE__, __LINE__, m.ispGain);
  std::printf("FILE: %s, LINE: %d: meta_para.depth=%d\n/n", __FILE__, __LINE__, m.depth);
  std::printf("FILE: %s, LINE: %d: meta_para.black_level[0]=%d\n/n", __FILE__, __LINE__,
              m.black_level);
  std::printf("FILE: %s, LINE: %d: meta_para.width=%d\n/n", __FILE__, __LINE__, m.width);
  std::printf("FILE: %s, LINE: %d: meta_para.height=%d\n/n", __FILE__, __LINE__, m.height);
  std::printf("FILE: %s, LINE: %d: meta_para.patt=%d\n/n", __FILE__, __LINE__, m.patt);
  std::printf("FILE: %s, LINE: %d: meta_para.pack=%d\n/n", __FILE__, __LINE__, 0);
  std::printf("FILE: %s, LINE: %d: meta_para.u32PixelArrayFormat=%d\n/n", __FILE__, __LINE__,
              static_cast<int>(m.u32PixelArrayFormat));
  std::printf("FILE: %s, LINE: %d: meta_para.isNeedLSC=%d\n/n", __FILE__, __LINE__,
              m.isNeedLSC ? 1 : 0);
}

// The metadata of a run, or a status when the record does not describe frames of the
// initialised size that the module can merge. An unknown input format ends the process.
int32_t zettar_fill_meta_para(const zettar_state& s, const zettar_param& p, MetaPara* m) {
  if (p.count < 1 || p.count > kZettarMaxInputs || p.ref_index < 0 || p.ref_index >= p.count)
    return kZettarBadArgument;
  const PixdOffscreen& first = p.input[0];
  if (!DecodeRawFormat(first.u32PixelArrayFormat, &m->depth, &m->patt)) {
    char text[256];
    std::snprintf(text, sizeof text, "unsupport PIXD_PAF_RAW type %u\n", first.u32PixelArrayFormat);
    qj::error(qj::kUnsupportedFormat, text, "", "", -1);
  }
  m->u32PixelArrayFormat = first.u32PixelArrayFormat;
  m->width = first.i32Width;
  m->height = first.i32Height;
  if (m->width != s.width || m->height != s.height) return kZettarBadArgument;
  for (int i = 0; i < p.count; ++i) {
    const PixdOffscreen& in = p.input[i];
    if (in.ppu8Plane[0] == nullptr || in.i32Width != s.width || in.i32Height != s.height ||
        in.u32PixelArrayFormat != first.u32PixelArrayFormat)
      return kZettarBadArgument;
  }
  if (p.output.ppu8Plane[0] == nullptr) return kZettarBadArgument;
  m->black_level = p.black_level;
  if (p.black_level < 0 || p.black_level >= (1 << m->depth) - 1) return kZettarBadArgument;
  // The weights divide by the gains: a gain of no positive, finite value makes them meaningless.
  for (const float gain : {p.awb_gain[0], p.awb_gain[1], p.awb_gain[2], p.ispGain})
    if (!(gain > 0.0f) || !std::isfinite(gain)) return kZettarBadArgument;
  m->awb_gain = {p.awb_gain[0], p.awb_gain[1], p.awb_gain[1], p.awb_gain[2]};
  m->sensorGain = p.sensorGain;
  m->ispGain = p.ispGain;
  m->isNeedLSC = p.isNeedLSC != 0;
  if (m->isNeedLSC) {
    if (p.lsc_width < 2 || p.lsc_height < 2 ||
        static_cast<size_t>(p.lsc_width) * static_cast<size_t>(p.lsc_height) > kMaxLscPoints)
      return kZettarBadArgument;
    for (int i = 0; i < 4; ++i) {
      if (p.lsc_plane[i] == nullptr) return kZettarBadArgument;
      m->lsc_table[i] = p.lsc_plane[i];
    }
    m->lsc_width = p.lsc_width;
    m->lsc_height = p.lsc_height;
  }
  return kZettarOk;
}

void Log(uint32_t flags, const char* text, uint64_t us) {
  if (flags & 2u) qj::printf(qj::kInfo, text, static_cast<unsigned long long>(us));
}

// The frame loop: the reference first, then the others in their order, each after a poll of
// the host; the frames fused so far are normalised into the output, cancelled or not.
int32_t zettar_fuse_frames(ZettarGpuState& gpu, const zettar_param& p, const ocl_para& para) {
  const size_t frame_bytes = static_cast<size_t>(para.width) * para.height * sizeof(uint16_t);
  auto frame = [&](int i) {
    return HostImage{p.input[i].ppu8Plane[0], frame_bytes, p.rpc_fd[i] > 0, p.rpc_fd[i]};
  };
  uint64_t t = OclGetTimeUs();
  int32_t status = gpu.OclMfInit(para);
  const uint64_t init_us = OclGetTimeUs() - t;
  Log(p.flags, "OclMfLenshade time is %llu\n", init_us);
  Log(p.flags, "OclMfInit time is %llu\n", init_us);
  t = OclGetTimeUs();
  if (status == kZettarOk) status = gpu.OclMfProcess(frame(p.ref_index), true);
  Log(p.flags, "ocl time is %llu\n", OclGetTimeUs() - t);
  int fused = 1;
  for (int i = 0; i < p.count && status == kZettarOk; ++i) {
    if (i == p.ref_index) continue;
    if (zettar_check_cancel(p)) break;
    t = OclGetTimeUs();
    status = gpu.OclMfProcess(frame(i), false);
    ++fused;
    Log(p.flags, "ocl time is %llu\n", OclGetTimeUs() - t);
  }
  t = OclGetTimeUs();
  if (status == kZettarOk)
    status = gpu.OclNormalize(
        {p.output.ppu8Plane[0], frame_bytes * 3, p.rpc_fd[p.count] > 0, p.rpc_fd[p.count]}, fused);
  Log(p.flags, "normalize time is %llu\n", OclGetTimeUs() - t);
  return status;
}

// The state and its GPU state with the OpenCL context, timed with the run's flags.
void zettar_state_release(zettar_state* state, uint32_t flags) {
  const uint64_t t = OclGetTimeUs();
  delete state;
  Log(flags, "OclMfUnInit time is %llu\n", OclGetTimeUs() - t);
}

int32_t zettar_run_ocl(zettar_state& s, zettar_param& p) {
  if (s.gpu == nullptr) return s.gpu_status;
  MetaPara meta;
  if (const int32_t status = zettar_fill_meta_para(s, p, &meta); status != kZettarOk) return status;
  if (p.flags & 1u) {
    DumpMeta(meta);
    for (int i = 0; i <= p.count; ++i)
      std::printf("FILE: %s, LINE: %d: rpc_fd[%d]=%d\n/n", __FILE__, __LINE__, i, p.rpc_fd[i]);
  }
  ocl_para para = MakeOclPara(meta);
  para.demosaic_mode = s.demosaic_mode;
  ZettarGpuState& gpu = *s.gpu;
  int32_t status = gpu.OclMfAllocBuffers(para);
  if (status == kZettarOk) status = zettar_fuse_frames(gpu, p, para);
  gpu.OclMfFreeBuffers();
  return status;
}

}  // namespace
}  // namespace zettar

extern "C" {

OrvVersion zettar_version() {
  static const char kNotice[] = "Burst merge on the GPU";
  return {1, 0, 125235020, 37, "Orvanta_Zettar_1.0.125235020.37", "Nov 15 2021, 16:08:40", kNotice};
}

int32_t qj_zettar_initialize(zettar_param* param, int32_t width, int32_t height,
                             int32_t demosaic_mode) {
  // A record initialised again gives its state back first, with its OpenCL context.
  if (param->hState != nullptr) qj_zettar_release(param);
  // The caller's descriptors and callback stay; everything else starts from its defaults.
  int32_t rpc_fd[kZettarMaxInputs + 1];
  std::copy(std::begin(param->rpc_fd), std::end(param->rpc_fd), rpc_fd);
  const fnCallback callback = param->fnCallback;
  void* const user_data = param->userData;
  *param = {};
  std::copy(std::begin(rpc_fd), std::end(rpc_fd), param->rpc_fd);
  param->fnCallback = callback;
  param->userData = user_data;
  param->awb_gain[0] = param->awb_gain[1] = param->awb_gain[2] = 1.0f;
  param->sensorGain = param->ispGain = 1.0f;
  param->reserved3[0] = param->reserved3[7] = 1.0f;

  auto* state = new zettar::zettar_state;
  state->width = width;
  state->height = height;
  state->demosaic_mode = demosaic_mode;
  if (width < 2 || height < 2 || (width & 1) || (height & 1) ||
      zettar::PyramidLevels(width, height) < 1 || (demosaic_mode != 0 && demosaic_mode != 1)) {
    state->gpu_status = kZettarBadArgument;
  } else {
    state->gpu = zettar::ZettarGpuState::OclMfCreate(&state->gpu_status);
  }
  param->hState = state;
  param->status = state->gpu_status;
  return 0;
}

void qj_zettar_process(zettar_param* param) {
  param->sensorGain *= 5.0f;
  auto* state = static_cast<zettar::zettar_state*>(param->hState);
  param->status = state == nullptr ? kZettarNotInitialised : zettar::zettar_run_ocl(*state, *param);
}

void qj_zettar_release(zettar_param* param) {
  if (param->reserved8[0] != 0)
    std::fill(std::begin(param->reserved8), std::end(param->reserved8), 0);
  zettar::zettar_state_release(static_cast<zettar::zettar_state*>(param->hState), param->flags);
  // Cleared, so a process call after release reports the missing initialise.
  param->hState = nullptr;
}

}  // extern "C"
