// The engine's entry. The stages of the pipeline join here as they are built; until then a
// run checks what the host handed over and passes the reference frame through.
#include "OrvOpencv/odl/nyxel_hdr.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "OrvOpencv/odl/refine_croprect.h"
#include "common/bayer.h"
#include "common/engine_log.h"
#include "common/status.h"

struct NyxelHDR_Handle {
  int32_t ai_work_mode;
  // TODO(AI denoise, super-resolution, segmentation): their library handles, created by
  // NyxelHDR_Init and released by NyxelHDR_Uninit, live here.
};

namespace {

constexpr int kMinFrameSide = 16;
constexpr int kMaxLogLevel = 4;
constexpr int kMaxAiWorkMode = 2;
// Until frame preparation chooses one, the reference is the interface's: frame index 2.
constexpr size_t kPassThroughReference = 2;

constexpr OrvVersion kEngineVersion = {6,
                                       0,
                                       125235020,
                                       113,
                                       "Orvanta_NYXEL_HDR_6.0.125235020.113",
                                       "Jun 29 2022, 09:22:30",
                                       "Copyright the dusklite authors"};

bool IsRawFormat(uint32_t code) { return dl::DecodeRawFormat(code).has_value(); }

// The host's frames and output, checked before a pixel is touched.
int CheckRun(const std::vector<ODL_RAWImage>& frames, const PixdOffscreen& out) {
  DL_HOST_CHECK(frames.size() >= 2, dl::kInvalidArgument);
  const ODL_RAWImage& first = frames.front();
  for (const ODL_RAWImage& f : frames) {
    DL_HOST_CHECK(f.data != nullptr, dl::kInvalidArgument);
    DL_HOST_CHECK(f.i32Width == first.i32Width && f.i32Height == first.i32Height,
                  dl::kInvalidArgument);
    DL_HOST_CHECK(f.depth == first.depth && f.bayer == first.bayer, dl::kInvalidArgument);
    DL_HOST_CHECK(f.step >= 2 * f.i32Width, dl::kInvalidArgument);
  }
  DL_HOST_CHECK(first.depth != 0, dl::kInvalidArgument);
  DL_HOST_CHECK(IsRawFormat(out.u32PixelArrayFormat) && out.ppu8Plane[0] != nullptr,
                dl::kInvalidArgument);
  DL_HOST_CHECK(out.i32Width == first.i32Width && out.i32Height == first.i32Height,
                dl::kInvalidArgument);
  DL_HOST_CHECK(out.pi32Pitch[0] >= 2 * out.i32Width, dl::kInvalidArgument);
  return dl::kOk;
}

// Rows of `frame` into the output, each at its own pitch.
void CopyFrame(const ODL_RAWImage& frame, PixdOffscreen* out) {
  const auto* src = reinterpret_cast<const uint8_t*>(frame.data);
  const size_t row_bytes = 2 * static_cast<size_t>(frame.i32Width);
  for (int y = 0; y < frame.i32Height; ++y)
    std::memcpy(out->ppu8Plane[0] + static_cast<ptrdiff_t>(y) * out->pi32Pitch[0],
                src + static_cast<ptrdiff_t>(y) * frame.step, row_bytes);
}

}  // namespace

const OrvVersion* NyxelHDR_GetVersion() { return &kEngineVersion; }

int NyxelHDR_Init(CorvexMemMgr hMemMgr, NyxelHDR_Handle** handle, NyxelHDR_Param* param) {
  if (param->loglevel < 0 || param->loglevel > kMaxLogLevel) param->loglevel = kMaxLogLevel;
  dl::set_log_level(param->loglevel);
  dl::engine_log(1, "function %s in", "NyxelHDR_Init");
  dl::engine_log(1, "loglevel=%d,workBuffer=%p,handle=%p", param->loglevel, hMemMgr,
                 static_cast<void*>(handle));
  dl::engine_log(1, "width=%d,height=%d,platform=%d,cameramode=%d,camerastate=%d,scene_mode=%d",
                 param->width, param->height, param->platform, param->cameraMode,
                 param->camerastate, param->scene_mode);
  DL_HOST_CHECK(param->width >= kMinFrameSide && param->height >= kMinFrameSide,
                dl::kInvalidArgument);
  DL_HOST_CHECK(param->ai_work_mode >= 0 && param->ai_work_mode <= kMaxAiWorkMode,
                dl::kInvalidArgument);

  auto* h = new (std::nothrow) NyxelHDR_Handle{};
  if (h == nullptr) return dl::kOutOfMemory;
  *handle = h;
  dl::engine_log(1, "hExpHandle address=%p", static_cast<void*>(h));
  dl::engine_log(1, "user roi rect={%d,%d,%d,%d}", param->roi_rect.left, param->roi_rect.top,
                 param->roi_rect.right, param->roi_rect.bottom);
  if (const int status = refine_croprect(&param->width, &param->height, &param->roi_rect))
    return status;
  dl::engine_log(1, "user roi refined rect={%d,%d,%d,%d}", param->roi_rect.left,
                 param->roi_rect.top, param->roi_rect.right, param->roi_rect.bottom);
  h->ai_work_mode = param->ai_work_mode;
  // TODO(AI denoise, super-resolution, segmentation): Quenlo_Init when ai_work_mode >= 1,
  // qj_zettar_initialize when use_zettar >= 1, HOLVANE_Init over its own 10 MiB block and
  // OSEG_Init with model 96. The block and its manager belong to the handle from the moment
  // they exist, so that NyxelHDR_Uninit frees them when HOLVANE_Init fails too.
  dl::engine_log(1, "function %s out", "NyxelHDR_Init");
  return dl::kOk;
}

int NyxelHDR_Run(CorvexMemMgr hMemMgr, NyxelHDR_Handle* handle, std::vector<ODL_RAWImage>* frames,
                 NyxelHDR_Param* param, PixdOffscreen* output, fnCallback callback,
                 void* user_data) {
  if (const int status = CheckRun(*frames, *output)) return status;
  // TODO(stage sequence): get_rawimages_roi, param_log and raw_hdr_process (with frame
  // preparation, which also publishes ref_idx through the user data) replace this
  // pass-through: until then the output is the reference frame as captured, a single-frame
  // result.
  const size_t ref = std::min(kPassThroughReference, frames->size() - 1);
  CopyFrame((*frames)[ref], output);
  param->ref_idx = static_cast<int32_t>(ref);
  param->crop_rect = {0, 0, output->i32Width, output->i32Height};
  dl::engine_log(1, "%s return error code=%d", "NyxelHDR_Run", dl::kSingleFrame);
  return dl::kSingleFrame;
}

int NyxelHDR_Uninit(CorvexMemMgr hMemMgr, NyxelHDR_Handle* handle) {
  dl::engine_log(1, "NyxelHDR_Uninit in");
  if (handle == nullptr) return dl::kOutOfMemory;
  delete handle;
  dl::engine_log(1, "NyxelHDR_Uninit ret=%d", dl::kOk);
  return dl::kOk;
}

int lsc_correct_frame(ODL_RAWImage* frame, const dl::LscTable* table) {
  constexpr float kUnitGains[3] = {1.0f, 1.0f, 1.0f};
  try {
    cv::Mat map(frame->i32Height, frame->i32Width, CV_16UC1);
    dl::lsc_resize(*table, map, frame->bayer, kUnitGains);
    dl::lens_shading_correct(*frame, map);
  } catch (const std::exception&) {
    return dl::kOutOfMemory;
  }
  return dl::kOk;
}
