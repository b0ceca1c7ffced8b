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
#include "QJ_Zettar/import/mf_state.h"
#include "common/qj_runtime.h"
#include "platform/corvex_mem.h"

namespace zettar {
namespace {

// What the host's callback answers to cancel the run.
constexpr int32_t kCancelAnswer = 6;
constexpr size_t kMaxLscPoints = 1024;

uint64_t OclGetTimeUs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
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
// initialised size that the module can merge. An unknown input format ends the process. The
// record starts from its defaults each run: the state keeps it from the run before.
int32_t zettar_fill_meta_para(const zettar_state& s, const zettar_param& p, MetaPara* m) {
  *m = MetaPara{};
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

// The frame loop over the run's copied inputs: the reference first, then the others in their
// order, each after a poll of the host; the frames fused so far are normalised into the output,
// cancelled or not.
int32_t zettar_fuse_frames(ZettarGpuState& gpu, const zettar_state& s, const ocl_para& para) {
  const size_t frame_bytes = static_cast<size_t>(para.width) * para.height * sizeof(uint16_t);
  auto frame = [&](int i) {
    return HostImage{s.inputs[i], frame_bytes, s.rpc_fd[i] > 0, s.rpc_fd[i]};
  };
  uint64_t t = OclGetTimeUs();
  int32_t status = gpu.OclMfInit(para);
  const uint64_t init_us = OclGetTimeUs() - t;
  Log(s.flags, "OclMfLenshade time is %llu\n", init_us);
  Log(s.flags, "OclMfInit time is %llu\n", init_us);
  t = OclGetTimeUs();
  if (status == kZettarOk) status = gpu.OclMfProcess(frame(s.ref_index), true);
  Log(s.flags, "ocl time is %llu\n", OclGetTimeUs() - t);
  int fused = 1;
  for (int i = 0; i < s.count && status == kZettarOk; ++i) {
    if (i == s.ref_index) continue;
    if (zettar_check_cancel(*s.cancel)) break;
    t = OclGetTimeUs();
    status = gpu.OclMfProcess(frame(i), false);
    ++fused;
    Log(s.flags, "ocl time is %llu\n", OclGetTimeUs() - t);
  }
  t = OclGetTimeUs();
  if (status == kZettarOk)
    status = gpu.OclNormalize({s.output, frame_bytes * 3, s.rpc_fd[s.count] > 0, s.rpc_fd[s.count]},
                              fused);
  Log(s.flags, "normalize time is %llu\n", OclGetTimeUs() - t);
  return status;
}

// The state and its GPU state with the OpenCL context, timed with the run's flags.
void zettar_state_release(zettar_state* state, uint32_t flags) {
  const uint64_t t = OclGetTimeUs();
  delete state;
  Log(flags, "OclMfUnInit time is %llu\n", OclGetTimeUs() - t);
}

// The run over what zettar_copy_inputs left in the state.
int32_t zettar_run_ocl(zettar_state& s) {
  if (s.flags & 1u) {
    DumpMeta(s.meta);
    for (int i = 0; i <= s.count; ++i)
      std::printf("FILE: %s, LINE: %d: rpc_fd[%d]=%d\n/n", __FILE__, __LINE__, i, s.rpc_fd[i]);
  }
  ocl_para para = MakeOclPara(s.meta);
  para.demosaic_mode = s.demosaic_mode;
  ZettarGpuState& gpu = *s.gpu;
  int32_t status = gpu.OclMfAllocBuffers(para);
  if (status == kZettarOk) status = zettar_fuse_frames(gpu, s, para);
  gpu.OclMfFreeBuffers();
  return status;
}

}  // namespace

int32_t zettar_copy_inputs(zettar_state* s, const zettar_param* p) {
  s->flags = static_cast<uint8_t>(p->flags);
  if (p->count < 1 || p->count > kZettarMaxInputs || p->ref_index < 0 || p->ref_index >= p->count)
    return kZettarBadArgument;
  s->count = p->count;
  s->ref_index = p->ref_index;
  s->inputs.reset(new uint8_t*[static_cast<size_t>(p->count)]);
  for (int i = 0; i < p->count; ++i) s->inputs[i] = p->input[i].ppu8Plane[0];
  s->output = p->output.ppu8Plane[0];
  std::copy(p->rpc_fd, p->rpc_fd + p->count + 1, s->rpc_fd);
  if (const int32_t status = zettar_fill_meta_para(*s, *p, &s->meta); status != kZettarOk)
    return status;
  s->cancel.reset(new zettar_cancel{p->fnCallback, p->userData});
  return kZettarOk;
}

bool zettar_check_cancel(const zettar_cancel& c) {
  return c.fnCallback != nullptr && c.fnCallback(c.first, c.second, c.userData) == kCancelAnswer;
}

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
  if (state == nullptr) {
    param->status = kZettarNotInitialised;
    return;
  }
  int32_t status = zettar::zettar_copy_inputs(state, param);
  // Without a GPU state nothing runs, whatever the record holds: that is what is reported.
  if (state->gpu == nullptr)
    status = state->gpu_status;
  else if (status == kZettarOk)
    status = zettar::zettar_run_ocl(*state);
  state->inputs.reset();
  state->cancel.reset();
  param->status = status;
}

void qj_zettar_release(zettar_param* param) {
  if (param->reserved8[0] != 0)
    std::fill(std::begin(param->reserved8), std::end(param->reserved8), 0);
  zettar::zettar_state_release(static_cast<zettar::zettar_state*>(param->hState), param->flags);
  // Cleared, so a process call after release reports the missing initialise.
  param->hState = nullptr;
}

}  // extern "C"
