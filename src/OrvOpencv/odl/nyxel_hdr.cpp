// The engine's entry: version, init, run and uninit. A run checks what the host handed over,
// narrows the frames to the region of interest, runs the stage sequence and puts the result
// back into the full output frame at the frames' own depth.
#include "OrvOpencv/odl/nyxel_hdr.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <new>

#include "OrvOpencv/mf/cell_gains.h"
#include "OrvOpencv/odl/dusklite.h"
#include "OrvOpencv/odl/engine_handle.h"
#include "OrvOpencv/odl/param_log.h"
#include "OrvOpencv/odl/refine_croprect.h"
#include "OrvOpencv/odl/roi.h"
#include "OrvOpencv/odl/run_trace.h"
#include "common/bayer.h"
#include "common/engine_log.h"
#include "common/status.h"

namespace {

// Also the level used for any value out of range: NyxelHDR_Init turns both -1 and 9 into 4.
constexpr int kMaxLogLevel = 4;
constexpr OrvVersion kEngineVersion = {6,
                                       0,
                                       125235020,
                                       113,
                                       "Orvanta_NYXEL_HDR_6.0.125235020.113",
                                       "Jun 29 2022, 09:22:30",
                                       "Copyright the dusklite authors"};

double ExposureProduct(const ODL_RAWImage& f) {
  // The cast comes first so that the whole product is computed in double; large float factors then
  // cannot overflow on the way. An infinite or NaN factor still shows in the result, where
  // CheckRun rejects it.
  return static_cast<double>(f.shutter) * f.sensorGain * f.ispGain;
}

bool IsRawFormat(uint32_t code) { return dl::DecodeRawFormat(code).has_value(); }

// The host's frames and output, checked before a pixel is touched.
int CheckRun(const std::vector<ODL_RAWImage>& frames, const PixdOffscreen& out,
             const NyxelHDR_Param& param) {
  // Must stay first, because front() on an empty vector is undefined.
  DL_HOST_CHECK(frames.size() >= 2, dl::kInvalidArgument);
  const ODL_RAWImage& first = frames.front();
  for (const ODL_RAWImage& f : frames) {
    DL_HOST_CHECK(f.data != nullptr, dl::kInvalidArgument);
    // Each frame is compared with the first, so later code can take size, depth and Bayer order
    // from any one of them.
    DL_HOST_CHECK(f.i32Width == first.i32Width && f.i32Height == first.i32Height,
                  dl::kInvalidArgument);
    DL_HOST_CHECK(f.depth == first.depth && f.bayer == first.bayer, dl::kInvalidArgument);
    // The step is in bytes and a sample takes two: a 4000-wide frame needs at least 8000.
    DL_HOST_CHECK(f.step >= 2 * f.i32Width, dl::kInvalidArgument);
    // Exposure values are measured against the brightest frame's shutter x gain product.
    DL_HOST_CHECK(ExposureProduct(f) > 0 && std::isfinite(ExposureProduct(f)),
                  dl::kInvalidArgument);
  }
  DL_HOST_CHECK(first.depth != 0, dl::kInvalidArgument);
  DL_HOST_CHECK(IsRawFormat(out.u32PixelArrayFormat) && out.ppu8Plane[0] != nullptr,
                dl::kInvalidArgument);
  DL_HOST_CHECK(out.i32Width == first.i32Width && out.i32Height == first.i32Height,
                dl::kInvalidArgument);
  DL_HOST_CHECK(out.pi32Pitch[0] >= 2 * out.i32Width, dl::kInvalidArgument);
  // Every stage works on whole Bayer cells of the region.
  DL_HOST_CHECK(param.width % 2 == 0 && param.height % 2 == 0, dl::kInvalidArgument);
  // A shading table needs the black level it was measured above; without one there is none.
  const bool lsc = param.lsc_table.enable_lsc != 0;
  // With shading off the left side decides and the table is not read. The loop below then ties the
  // black level to the switch: above zero in each frame with shading on, exactly zero with it off.
  DL_HOST_CHECK(!lsc || param.lsc_table.flscTable[0][0] > 0.f, dl::kInvalidArgument);
  for (const ODL_RAWImage& f : frames)
    DL_HOST_CHECK(lsc ? f.lBlackLevel[0] > 0 : f.lBlackLevel[0] == 0, dl::kInvalidArgument);
  return dl::kOk;
}

// The bit depth the result is scaled down from at the end of a run. The factor is 2^(start_depth -
// 14): 1/16 for 10-bit frames, 1/4 for 12-bit and 1 for 14-bit.
constexpr int kWorkDepth = 14;

}  // namespace

const OrvVersion* NyxelHDR_GetVersion() { return &kEngineVersion; }

// The asserts limit the input to the depths and orders that can be encoded, since the optional is
// dereferenced without a test.
uint32_t combine_format(int bayer, int depth) {
  DL_ASSERT(depth == 10 || depth == 12 || depth == 14);
  DL_ASSERT(bayer == OBP_RGGB || bayer == OBP_GBRG || bayer == OBP_GRBG || bayer == OBP_BGGR);
  return *dl::EncodeRawFormat(depth, static_cast<dl::BayerPattern>(bayer));
}

// Sets up the engine handle and the libraries behind it. *handle is stored before the first
// library starts, so after a later failure the host still has a handle to give to NyxelHDR_Uninit,
// which releases what was set up. `param` is changed as well: the log level may be reset and the
// size and region refined.
int NyxelHDR_Init(CorvexMemMgr hMemMgr, NyxelHDR_Handle** handle, NyxelHDR_Param* param) {
  if (param->loglevel < 0 || param->loglevel > kMaxLogLevel) param->loglevel = kMaxLogLevel;
  dl::set_log_level(param->loglevel);
  dl::engine_log(1, "function %s in", "NyxelHDR_Init");
  dl::engine_log(1, "loglevel=%d,workBuffer=%p,handle=%p", param->loglevel, hMemMgr,
                 static_cast<void*>(handle));
  dl::engine_log(1, "width=%d,height=%d,platform=%d,cameramode=%d,camerastate=%d,scene_mode=%d",
                 param->width, param->height, param->platform, param->cameraMode,
                 param->camerastate, param->scene_mode);
  dl::engine_log(1, "ai_workmode=%d,ai_model_index=%d,use_zettar=%d,enable_hvx=%d",
                 param->ai_work_mode, param->ai_model_index, static_cast<int>(param->use_zettar),
                 static_cast<int>(param->enable_hvx));
  const int width = param->width, height = param->height;
  // Checks the size as the host gave it, before refine_croprect may change it.
  DL_HOST_CHECK(width >= 16 && height >= 16, dl::kInvalidArgument);
  // The mode comes from the camera-mode table; the level was clamped above.
  const int ai_workmode = param->ai_work_mode, loglevel = param->loglevel;
  DL_ASSERT(ai_workmode >= 0 && ai_workmode <= 2);
  DL_ASSERT(loglevel >= 0 && loglevel <= 4);

  // The braces zero the library handles, and NyxelHDR_Uninit relies on null to tell which
  // libraries were started. With nothrow a failed allocation gives null instead of an exception.
  auto* h = new (std::nothrow) NyxelHDR_Handle{};
  if (h == nullptr) return dl::kOutOfMemory;
  *handle = h;
  dl::engine_log(1, "hExpHandle address=%p", static_cast<void*>(h));
  dl::engine_log(1, "user roi rect={%d,%d,%d,%d}", param->roi_rect.left, param->roi_rect.top,
                 param->roi_rect.right, param->roi_rect.bottom);
  // Has to precede the library set-up below, which takes its width and height from the refined
  // values.
  if (const int status = refine_croprect(&param->width, &param->height, &param->roi_rect))
    return status;
  dl::engine_log(1, "user roi refined rect={%d,%d,%d,%d}", param->roi_rect.left,
                 param->roi_rect.top, param->roi_rect.right, param->roi_rect.bottom);
  dl::engine_log(1, "user roi width=%d,height=%d\n", param->width, param->height);
  h->ai_work_mode = param->ai_work_mode;
  if (param->ai_work_mode >= 1) {
    Quenlo_DefaultParam(&h->pOQLParam);
    h->pOQLParam.iHeight = param->height;
    h->pOQLParam.iWidth = param->width;
    // A negative index asks for the default model, 11; zero and above are passed on as they are.
    h->pOQLParam.iModelindex = param->ai_model_index < 0 ? 11 : param->ai_model_index;
    h->pOQLParam.iUse_hta = param->use_hta;
    h->pOQLParam.iAdd_noise = 1;
    const OrvVersion* v = Quenlo_GetVersion();
    dl::engine_log(1, "quenlo version: %s date:%s ", v->szVersion, v->szBuildDate);
    dl::engine_log(1, "iModelindex=%d,iUse_hta=%d,iAdd_noise=%d", h->pOQLParam.iModelindex,
                   h->pOQLParam.iUse_hta, h->pOQLParam.iAdd_noise);
    if (const int s = Quenlo_Init(&h->hQuenloHandle, &h->pOQLParam)) {
      dl::engine_log(1, "Quenlo_Init failed and error code =%d", s);
      return s;
    }
    dl::engine_log(1, "Quenlo_Init succeed\n");
  }
  if (param->use_zettar >= 1) {
    // Set before the module is initialised, so NyxelHDR_Uninit calls qj_zettar_release even when
    // the initialisation fails.
    h->use_zettar = 1;
    const OrvVersion v = zettar_version();
    dl::engine_log(1, "zettar_version : %s date: %s", v.szVersion, v.szBuildDate);
    if (const int s = qj_zettar_initialize(&h->zettar_param, param->width, param->height, 0)) {
      dl::engine_log(1, "qj_zettar_initialize failed and error code =%d", s);
      return s;
    }
    dl::engine_log(1, "qj_zettar_initialize succeed\n");
  }
  dl::engine_log(1, "HOLVANE_VERSION:%s date:%s", HOLVANE_GetVersion()->szVersion,
                 HOLVANE_GetVersion()->szBuildDate);
  // The block and its manager belong to the handle at once, so that Uninit frees them
  // whatever follows.
  try {
    h->holvane_block.resize(kHolvaneBlockBytes);
  } catch (const std::bad_alloc&) {
    dl::engine_log(1, "HOLVANE_Init failed and error code =%d", dl::kOutOfMemory);
    return dl::kOutOfMemory;
  }
  // The manager works inside holvane_block, so the block must not be resized or freed while the
  // manager exists.
  h->holvane_manager = MMemMgrCreate(h->holvane_block.data(), kHolvaneBlockBytes);
  if (const int s = HOLVANE_Init(h->holvane_manager, &h->hHolvaneHandle)) {
    dl::engine_log(1, "HOLVANE_Init failed and error code =%d", s);
    return s;
  }
  dl::engine_log(1, "HOLVANE_Init succeed\n");
  MurvelVersion oseg{};
  OSEG_GetVersion(&oseg);
  dl::engine_log(1, "OSEG_Version:%s", oseg.szVersion);
  dl::engine_log(1, "OSEG_MODEL=%d", kOsegPortraitModel);
  if (const int s = OSEG_Init(nullptr, kOsegPortraitModel, &h->hOsegHandle)) {
    dl::engine_log(1, "OSEG_Init failed and error code =%d", s);
    return s;
  }
  dl::engine_log(1, "OSEG_Init succeed\n");
  dl::engine_log(1, "function %s out", "NyxelHDR_Init");
  return dl::kOk;
}

// Checks the input, narrows it to the region, runs the stages and then brings the result back to
// the host's depth and coordinates. The steps after raw_hdr_process run even when it reports an
// error, so the host's output is still completed and the status tells how the run went.
int NyxelHDR_Run(CorvexMemMgr hMemMgr, NyxelHDR_Handle* handle, std::vector<ODL_RAWImage>* frames,
                 NyxelHDR_Param* param, PixdOffscreen* output, fnCallback callback,
                 void* user_data) {
  dl::trace::Begin();
  if (const int status = CheckRun(*frames, *output, *param)) return status;
  // Taken before the stages run, because the final scaling needs the depth the host delivered.
  const int start_depth = frames->front().depth;
  cv::Mat out;
  if (const int status = get_rawimages_roi(*frames, *output, out, param)) return status;
  if (const int status = param_log(hMemMgr, handle, *frames, out, param)) return status;
  dl::trace::Lap("checks and region");
  // If raw_hdr_process throws bad_alloc the assignment never happens, and this starting value is
  // the status returned.
  int status = dl::kOutOfMemory;
  try {
    status = raw_hdr_process(hMemMgr, handle, *frames, out, param, callback, user_data);
  } catch (const std::bad_alloc&) {
    dl::engine_log(1, "%s return error code=%d", "raw_hdr_process", status);
  }
  // The result leaves the engine at the depth the frames came in, white balance divided out.
  const ODL_RAWImage& ref = frames->back();
  (void)dl::apply_inverse_wb_gain(out, ref.fWbGains, ref.bayer, 0, 0, start_depth,
                                  std::ldexp(1.0f, start_depth - kWorkDepth));
  copy_roi_back(*output, param->roi_rect);
  dl::trace::Lap("depth and region back");
  const OrvRect& roi = param->roi_rect;
  // The stages give the crop relative to the region; adding the region's corner makes it relative
  // to the full frame. With a region starting at (100, 200), {4, 4, 1996, 1496} becomes {104, 204,
  // 2096, 1696}.
  param->crop_rect = {param->crop_rect.left + roi.left, param->crop_rect.top + roi.top,
                      param->crop_rect.right + roi.left, param->crop_rect.bottom + roi.top};
  dl::engine_log(1, "%s return error code=%d", "NyxelHDR_Run", status);
  return status;
}

// Also takes a handle from an NyxelHDR_Init that stopped halfway: each library is released only if
// its handle or switch is set. A null handle returns kOutOfMemory without releasing anything.
int NyxelHDR_Uninit(CorvexMemMgr hMemMgr, NyxelHDR_Handle* handle) {
  dl::engine_log(1, "NyxelHDR_Uninit in");
  if (handle == nullptr) return dl::kOutOfMemory;
  int status = dl::kOk;
  if (handle->ai_work_mode >= 1) {
    dl::engine_log(1, "pHandle->ai_workMode=%d", handle->ai_work_mode);
    dl::engine_log(1, "hQuenloHandle=%p,pOQLParam=%p", static_cast<void*>(handle->hQuenloHandle),
                   static_cast<void*>(&handle->pOQLParam));
  }
  if (handle->hQuenloHandle != nullptr) {
    status = Quenlo_UnInit(handle->hQuenloHandle, &handle->pOQLParam);
    dl::engine_log(1, "Quenlo_UnInit ret=%d", status);
  }
  if (handle->use_zettar != 0) {
    qj_zettar_release(&handle->zettar_param);
    dl::engine_log(1, "pHandle->use_zettar=%d,qj_zettar_release succeed",
                   static_cast<int>(handle->use_zettar));
  }
  if (handle->hHolvaneHandle != nullptr) status = HOLVANE_Uninit(handle->hHolvaneHandle);
  // Comes after HOLVANE_Uninit, since that library was initialised with this manager, and before
  // the delete, which frees the block the manager works in.
  if (handle->holvane_manager != nullptr) (void)MMemMgrDestroy(handle->holvane_manager);
  if (handle->hOsegHandle != nullptr) OSEG_Uninit(&handle->hOsegHandle);
  // Frees the block, the zettar record and the Quenlo parameters along with the handle, so it must
  // follow all the releases above.
  delete handle;
  dl::engine_log(1, "NyxelHDR_Uninit ret=%d", status);
  return status;
}
// Expands the table to a gain map of the frame's size, with white-balance gains of 1.0 so that
// only shading is corrected, and applies it to the frame in place.
int lsc_correct_frame(ODL_RAWImage* frame, const dl::LscTable* table) {
  constexpr float kUnitGains[3] = {1.0f, 1.0f, 1.0f};
  try {
    cv::Mat map(frame->i32Height, frame->i32Width, CV_16UC1);
    dl::lsc_resize(*table, map, frame->bayer, kUnitGains);
    dl::lens_shading_correct(*frame, map);
  } catch (const std::exception&) {
    // Covers every std::exception, OpenCV's own included, so this code does not always mean that
    // memory ran out.
    return dl::kOutOfMemory;
  }
  return dl::kOk;
}
