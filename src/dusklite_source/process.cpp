// The processing call: from the frames added to a prepared handle to one output frame.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/status.h"
#include "dusklite_source/alg_log.h"
#include "dusklite_source/burst_checks.h"
#include "dusklite_source/camera_tables.h"
#include "dusklite_source/capture_handle.h"
#include "dusklite_source/door.h"
#include "dusklite_source/dsp_control.h"
#include "dusklite_source/dumps.h"
#include "dusklite_source/frame_intake.h"
#include "dusklite_source/interface_log.h"
#include "dusklite_source/process_rules.h"

namespace dl::iface {

int64_t MapEngineStatus(int64_t status) {
  if (status == kInvalidArgument || status == kSingleFrame || status == kFusionRefused)
    return status + kProcessStatusOffset;
  return status;
}

// Only the smaller margin on each axis grows. In a 100 x 100 image, left 10 and right 70 leave
// margins of 10 and 30, so left becomes 30; top 10 and bottom 95 leave 10 and 5, so bottom becomes
// 90.
void ResizeCropRect(OrvRect* r, int32_t width, int32_t height) {
  if (r->left <= width - r->right)
    r->left = width - r->right;
  else
    r->right = width - r->left;
  if (height - r->bottom < r->top)
    r->bottom = height - r->top;
  else
    r->top = height - r->bottom;
}

// Reads lLuxIndex from the record, so the record has to be filled first. In the one mode it
// handles, a lux index of 449 sets each level to 1016 and 450 sets each to 1020; other modes keep
// the levels they came with.
void BlackLevelsForMode(int32_t cameraMode, ODL_RAWImage* record) {
  if (cameraMode != kFixedBlackCameraMode) return;
  const int32_t black =
      record->lLuxIndex < kFixedBlackLuxBound ? kFixedBlackDark : kFixedBlackBright;
  std::fill(std::begin(record->lBlackLevel), std::end(record->lBlackLevel), black);
}

void FillLscTable(int64_t enable, const float (&table)[4][ORV_DL_LSC_CHANNEL_VALUES],
                  dl::LscTable* lsc, const char* empty_line) {
  lsc->enable_lsc = enable;
  lsc->lsc_w = kLscColumns;
  lsc->lsc_h = kLscRows;
  // The table is copied as one block, so source and destination need the same number of values per
  // channel, or the channels after the first would not line up.
  std::memcpy(lsc->flscTable, table, sizeof lsc->flscTable);
  // Only the first gain of the first channel decides: 0.1 keeps the table, while 0.05 replaces all
  // four channels.
  if (lsc->lsc_w == 0 || lsc->lsc_h == 0 || lsc->flscTable[0][0] < kMinLscGain) {
    ODL_LOG("%s", empty_line);
    // Unit gains: the engine multiplies the table by its channel gains.
    std::fill(&lsc->flscTable[0][0], &lsc->flscTable[0][0] + 4 * dl::kLscMaxNodes, 1.0f);
  }
}

}  // namespace dl::iface

namespace {

using namespace dl;
using namespace dl::iface;

// In copy mode every call that reaches a prepared handle's frames, refused or run, ends
// without their copies, so that the frames are added again before the next call.
void ReleaseFrameCopies(ODL_HANDLE* h) {
  if (!h->m_bIsHardCopy || h->hDLHandle == nullptr || h->m_pDLInputInfo == nullptr) return;
  for (PixdOffscreen& img : h->m_pDLInputInfo->InputImages) ReleaseOffScreen(&img);
  h->m_u32AddedFrames = 0;
}

// The state of one call on the engine path. Once the DSP runs, the destructor undoes the call
// in order: the DSP, the registrations, the copies, then writes the output dump.
class ProcessRun {
 public:
  ProcessRun(ODL_HANDLE* h, ORV_DL_RESULTINFO* result) : h_(h), result_(result) {}
  ~ProcessRun();
  // faces_ points into this object's own arrays and the destructor undoes the call, so a copy
  // would point at another run's faces and undo the same work twice.
  ProcessRun(const ProcessRun&) = delete;
  ProcessRun& operator=(const ProcessRun&) = delete;

  int64_t Start();
  int64_t Run(const ORV_DL_FACEINFO* faces, const ORV_DL_INIPARAM* ini, int32_t scene,
              OrvRect* rect, fnCallback callback, void* user_data, int32_t orientation,
              float preview_adrc, float preview_motion);
  char* dump_name() { return dump_name_; }

 private:
  int64_t BuildRecords(int32_t orientation, float preview_adrc);
  void KeepPadding(bool restore);
  int64_t PrepareOutput();
  void SetEngineParam(const ORV_DL_FACEINFO* faces, const ORV_DL_INIPARAM* ini, int32_t scene);

  ODL_HANDLE* h_;
  ORV_DL_RESULTINFO* result_;
  bool dsp_started_ = false;
  bool registered_ = false;
  bool output_copied_ = false;
  // The caller's bytes between each output row's samples and its pitch: the engine works in
  // the output packed, row after row, and the host's padding comes back as it was.
  std::vector<uint8_t> padding_;
  ODL_RAWImage records_[ORV_DL_MAX_FRAMES] = {};
  // Outside copy mode this describes the caller's own plane; in copy mode it is a separate buffer
  // that the run allocates, copies back and releases.
  PixdOffscreen output_ = {};
  int32_t output_fd_ = 0;
  dl::LscTable lsc_ = {};
  OrvRect face_rects_[kMaxEngineFaces] = {};
  int32_t face_orientations_[kMaxEngineFaces] = {};
  ODL_FACEINFO faces_ = {0, face_rects_, face_orientations_};
  ODL_EFFECTPARAM effect_ = {};
  char dump_name_[kDumpNameBytes] = {};
};

int64_t ProcessRun::BuildRecords(int32_t orientation, float preview_adrc) {
  const ORV_DL_INPUTINFO& info = *h_->m_pDLInputInfo;
  for (int i = 0; i < info.ImgNum; ++i) {
    ODL_RAWImage& r = records_[i];
    // The exposure value is cut toward zero, so 1.9 becomes 1 and -1.9 becomes -1.
    const int64_t status = ORV_DL_RAWINFO_2_ODL_RAWImage(
        &info.InputImages[i], static_cast<int32_t>(std::trunc(info.InputImagesEV[i])),
        info.i32InputFd[i], info.InputImages[i].u32PixelArrayFormat, &h_->m_RawInfo[i], &r);
    // Set after the conversion, so that the call's gain and angle stand whatever the conversion
    // wrote there.
    r.adrcGain = preview_adrc;
    r.angle = orientation;
    if (h_->m_bIsPureRAW) BlackLevelsForMode(h_->nCameraMode, &r);
    ODL_LOG("ORV_DL_RAWINFO_2_ODL_RAWImage::nRet = %ld", static_cast<long>(status));
    if (status != kOk) return status;
    if (const int32_t values = CheckFrameValues(r, h_->m_RawInfo[i])) return values;
  }
  return kOk;
}

// Starts the DSP, then registers the inputs and the output. The error paths undo nothing
// themselves: once dsp_started_ is set, the destructor does that.
int64_t ProcessRun::Start() {
  const int64_t dsp = ODL_Init_Dsp_IMP();
  ODL_LOG("ORV_DL_Process::nDSPRet = %ld", static_cast<long>(dsp));
  if (dsp != 0) {
    ODL_LOG("ODL_Init_Dsp_IMP error");
    return dsp;
  }
  dsp_started_ = true;
  ODL_LOG("register input offscreen");
  // Set before the first registration, so that one that fails part-way is undone too; the
  // destructor then deregisters both sets, even if the output's turn did not come.
  registered_ = true;
  if (const int32_t status = register_buf(h_->m_pDLInputInfo, Registration::kRegister)) {
    ODL_LOG("register_buf input failed = %ld", static_cast<long>(status));
    return status;
  }
  ODL_LOG("register output offscreen");
  if (const int32_t status = register_buf(result_, Registration::kRegister)) {
    ODL_LOG("register_buf output failed = %ld", static_cast<long>(status));
    return status;
  }
  return kOk;
}

// Builds the lens-shading, face and effect data in this object, then copies it into the handle's
// parameter record, which NyxelHDR_Run receives. BuildRecords has to run first, because the ISO
// value comes from the reference frame's record.
void ProcessRun::SetEngineParam(const ORV_DL_FACEINFO* faces, const ORV_DL_INIPARAM* ini,
                                int32_t scene) {
  const ORV_DL_INPUTINFO& info = *h_->m_pDLInputInfo;
  if (h_->m_bIsPureRAW) {
    const ORV_DL_RAWINFO& ref = h_->m_RawInfo[kReferenceIndex];
    FillLscTable(ref.bEnableLSC, ref.fLensShadingTable, &lsc_,
                 "ORV_DL_Process::LSC table is empty");
  }
  ConvertFaceInfo(faces, &faces_);
  ClipFaces(&faces_, h_->i32RawWidth, h_->i32RawHeight);
  ODL_LOG("ORV_DL_Process::dlFaceInfo.lFaceNum = %d, pFaceRects = %p", faces_.lFaceNum,
          static_cast<void*>(faces_.pFaceRects));
  for (int k = 0; k < faces_.lFaceNum; ++k)
    ODL_LOG("ORV_DL_Process::dlFaceInfo.pFaceRects[%d] = (%d,%d,%d,%d), i32FaceOrientation = %d", k,
            face_rects_[k].left, face_rects_[k].top, face_rects_[k].right, face_rects_[k].bottom,
            face_orientations_[k]);

  const ODL_RAWImage& ref = records_[kReferenceIndex];
  // Gains of 4 and 1.5 give ISO 600. With too few frames to reach the reference index the value is
  // 0.
  const float iso = info.ImgNum > kReferenceIndex ? ref.sensorGain * ref.ispGain * 100.0f : 0.0f;
  ODL_LOG("ORV_DL_Process::SetDLEffectParam::index = 2, fISOValue = %f", iso);
  SetDLEffectParam(h_->nCameraMode, &effect_, info.i32CameraState, faces_.lFaceNum, ini,
                   InterfaceLevel(), iso);

  NyxelHDR_Param& p = h_->m_nxHDR_param;
  p.effect = effect_;
  // This copies pointers to the arrays in this object, so the handle's face data is good only
  // while this run exists.
  p.face_info = faces_;
  p.lsc_table = lsc_;
  // Reset to the full raw frame on each call, so that no crop from an earlier call remains; Run
  // reads the rectangle back after the engine returns.
  p.crop_rect = {0, 0, h_->i32RawWidth, h_->i32RawHeight};
  p.scene_mode = scene;
  p.effect_style = 0;
  ODL_LOG_ALWAYS("hMyHandle->m_nxHDR_param.effect_style = %d", p.effect_style);
  ODL_LOG(
      "hMyHandle->m_nxHDR_param::lsc_table.enable_lsc = %ld, lsc_w = %d, lsc_h = %d, "
      "flscTable[0][220] = %f",
      static_cast<long>(p.lsc_table.enable_lsc), p.lsc_table.lsc_w, p.lsc_table.lsc_h,
      p.lsc_table.flscTable[0][220]);
}

// Saves or restores the bytes past the samples of each used row. A width of 4000 with a pitch of
// 8064 gives 8000 sample bytes and 64 bytes of padding. The pitch must be at least twice the
// width, since the subtraction is unsigned and would wrap.
void ProcessRun::KeepPadding(bool restore) {
  const PixdOffscreen& theirs = result_->InputImages[0];
  const size_t row = 2 * static_cast<size_t>(theirs.i32Width);
  const size_t pad = static_cast<size_t>(theirs.pi32Pitch[0]) - row;
  const int rows = UsedHeight(theirs.i32Width, theirs.i32Height);
  // Packed rows leave padding_ empty, which tells the destructor that there is nothing to restore.
  if (pad == 0) return;
  if (!restore) padding_.resize(pad * static_cast<size_t>(rows));
  for (int y = 0; y < rows; ++y) {
    uint8_t* caller = theirs.ppu8Plane[0] + static_cast<ptrdiff_t>(y) * theirs.pi32Pitch[0] + row;
    uint8_t* kept = padding_.data() + pad * static_cast<size_t>(y);
    restore ? std::memcpy(caller, kept, pad) : std::memcpy(kept, caller, pad);
  }
}

// The padding is saved first, also in copy mode, because the copy back in the destructor writes
// over whole rows.
int64_t ProcessRun::PrepareOutput() {
  KeepPadding(false);
  const PixdOffscreen& theirs = result_->InputImages[0];
  if (!h_->m_bIsHardCopy) {
    output_ = theirs;
    output_.i32Height = UsedHeight(theirs.i32Width, theirs.i32Height);
    output_fd_ = result_->i32InputFd[0];
    return kOk;
  }
  if (const int32_t status = AllocOffScreenBySrc(&theirs, &output_)) {
    ODL_LOG("ORV_DL_Process::AllocOffScreenBySrc::error!");
    return status;
  }
  // Set only once the buffer exists, so that the destructor does not copy back from one that was
  // not allocated.
  output_copied_ = true;
  // The copy starts with the caller's pixels, so whatever the engine leaves unwritten comes back
  // unchanged. The size is that of the copy, so the caller's plane must hold at least as many
  // bytes.
  std::memcpy(output_.ppu8Plane[0], theirs.ppu8Plane[0],
              static_cast<size_t>(output_.pi32Pitch[0]) * static_cast<size_t>(output_.i32Height));
  return kOk;
}

// Takes the steps in the order their data needs: records, parameters, output, then the engine. The
// rectangle is written whatever status the engine returns, but not when an earlier step fails.
int64_t ProcessRun::Run(const ORV_DL_FACEINFO* faces, const ORV_DL_INIPARAM* ini, int32_t scene,
                        OrvRect* rect, fnCallback callback, void* user_data, int32_t orientation,
                        float preview_adrc, float preview_motion) {
  if (const int64_t status = BuildRecords(orientation, preview_adrc)) return status;
  SetEngineParam(faces, ini, scene);
  if (const int64_t status = PrepareOutput()) return status;
  const ORV_DL_INPUTINFO& info = *h_->m_pDLInputInfo;
  std::vector<ODL_RAWImage> frames(records_, records_ + info.ImgNum);
  ODL_LOG("ORV_DL_Process::fPreviewADRCGain = %f, fPreviewMotionSpeed = %f", preview_adrc,
          preview_motion);
  Alg_Log::Run(*h_, frames, output_, output_fd_, lsc_, faces_, info.ImgNum, scene);
  ODL_LOG("push all data into vector");
  // A non-null user_data is read as an array of pointers, so it must hold at least three.
  if (user_data != nullptr)
    ODL_LOG("pTarselUserData->lreserved1 = %p", static_cast<void**>(user_data)[2]);
  const int64_t engine = Timed("NyxelHDR_Run", [&] {
    return NyxelHDR_Run(h_->hShareMemMgr, h_->hDLHandle, &frames, &h_->m_nxHDR_param, &output_,
                        callback, user_data);
  });
  ODL_LOG("NyxelHDR_Run, nRet = %ld", static_cast<long>(engine));
  const int64_t status = MapEngineStatus(engine);
  const OrvRect& crop = h_->m_nxHDR_param.crop_rect;
  ODL_LOG("ORV_DL_Process::nRet = %ld", static_cast<long>(status));
  ODL_LOG("ORV_DL_Process::m_nxHDR_param.crop_rect::(%d, %d, %d, %d)", crop.left, crop.top,
          crop.right, crop.bottom);
  *rect = crop;
  // The margins are measured against the caller's output size, not the raw frame's.
  if (scene == kSymmetricCropSceneMode) {
    ODL_LOG("ResizeCropRect::Before::pOutImgRect::(%d, %d, %d, %d)", rect->left, rect->top,
            rect->right, rect->bottom);
    ResizeCropRect(rect, result_->InputImages[0].i32Width, result_->InputImages[0].i32Height);
  }
  ODL_LOG("ORV_DL_Process::pOutImgRect::(%d, %d, %d, %d)", rect->left, rect->top, rect->right,
          rect->bottom);
  return status;
}

// The order matters: buffers are deregistered before they are freed, the copy goes back before the
// padding is restored, and the dump comes last so that it holds the finished output. This also
// runs after a failed Start or Run, and when an exception unwinds the call.
ProcessRun::~ProcessRun() {
  // Calls that end before the DSP runs leave the handle as it was.
  if (!dsp_started_) return;
  h_->m_u32AddedFrames = 0;
  const int64_t dsp = ODL_Uninit_Dsp_IMP();
  ODL_LOG("ORV_DL_Process::nDSPRet = %ld", static_cast<long>(dsp));
  if (registered_) {
    (void)register_buf(result_, Registration::kDeregister);
    (void)register_buf(h_->m_pDLInputInfo, Registration::kDeregister);
  }
  if (h_->m_bIsHardCopy && output_copied_) {
    PixdOffscreen& theirs = result_->InputImages[0];
    std::memcpy(theirs.ppu8Plane[0], output_.ppu8Plane[0],
                static_cast<size_t>(output_.pi32Pitch[0]) * static_cast<size_t>(output_.i32Height));
  }
  if (!padding_.empty()) KeepPadding(true);
  ReleaseFrameCopies(h_);
  if (h_->m_bIsHardCopy) ReleaseOffScreen(&output_);
  if (!Switches().dump) return;
  if (dump_name_[0] == 0)
    ODL_LOG("DUMP_FOR_CUSTOMER::Result::szDumpFileName[0] == 0");
  else
    SaveOutput(Switches().dump_folder, dump_name_, result_->InputImages[0]);
}

// Bypass returns the reference frame as it was added; with fewer frames, the last one.
const PixdOffscreen& BypassSource(const ORV_DL_INPUTINFO& info) {
  // ImgNum must be at least 1, or the index would be -1.
  return info.InputImages[std::min(kReferenceIndex, info.ImgNum - 1)];
}

// The output is measured against its own width and used height, not the handle's raw size, and
// must then have room for the source frame. A failure there returns kInvalidArgument, not the
// status that CheckOutput gave.
int32_t CheckBypass(const ODL_HANDLE& h, const ORV_DL_RESULTINFO& result) {
  const ORV_DL_INPUTINFO& info = *h.m_pDLInputInfo;
  const PixdOffscreen& out = result.InputImages[0];
  // Every frame as a capture takes it, since the dump writes them all.
  if (const int32_t status = CheckFrames(h)) return status;
  if (CheckOutput(result, out.i32Width, UsedHeight(out.i32Width, out.i32Height)) ||
      !FrameFitsOutput(BypassSource(info), out))
    return kInvalidArgument;
  return kOk;
}

// Copies two bytes per sample, row by row, so the two pitches may differ. The rectangle covers the
// whole output, while rows and columns beyond the source frame keep what the caller had there.
int64_t Bypass(ODL_HANDLE* h, ORV_DL_RESULTINFO* result, OrvRect* rect) {
  const PixdOffscreen& src = BypassSource(*h->m_pDLInputInfo);
  PixdOffscreen& out = result->InputImages[0];
  *rect = {0, 0, out.i32Width, out.i32Height};
  const size_t row_bytes = 2 * static_cast<size_t>(src.i32Width);
  for (int y = 0; y < src.i32Height; ++y)
    std::memcpy(out.ppu8Plane[0] + static_cast<ptrdiff_t>(y) * out.pi32Pitch[0],
                src.ppu8Plane[0] + static_cast<ptrdiff_t>(y) * src.pi32Pitch[0], row_bytes);
  // Cleared here because the DSP was not started, so the run's destructor returns before its own
  // reset.
  h->m_u32AddedFrames = 0;
  ODL_LOG("ORV_DL_Process::s_bIsByPass == MTrue");
  return kOk;
}

// Everything the call reads of the handle and the output record, checked before a dump or a
// pixel is written.
int64_t CheckCall(const ODL_HANDLE& h, const ORV_DL_RESULTINFO& result) {
  // Bypass needs no engine, so it is decided before hDLHandle is tested.
  if (Switches().bypass) return h.m_pDLInputInfo ? CheckBypass(h, result) : kInvalidArgument;
  if (h.hDLHandle == nullptr) {
    ODL_LOG("hMyHandle->hDLHandle = %p", static_cast<void*>(h.hDLHandle));
    return kWrongState;
  }
  if (h.m_pDLInputInfo == nullptr) {
    ODL_LOG("hMyHandle->m_pDLInputInfo == MNull");
    return kInvalidArgument;
  }
  if (const int32_t status = CheckFrames(h)) return status;
  return CheckOutput(result, h.i32RawWidth, h.i32RawHeight);
}

}  // namespace

// Checks its input, dumps the frames if asked, then takes either the bypass or the engine path.
// The return value is set before run is destroyed, so a failure while undoing does not change the
// status.
extern "C" int64_t ORV_DL_Process(ODL_HANDLE* hHandle, const ORV_DL_FACEINFO* pFaceInfo,
                                  ORV_DL_RESULTINFO* pDLResultInfo,
                                  const ORV_DL_INIPARAM* pIniParam, int32_t i32SceneMode,
                                  OrvRect* pOutImgRect, fnCallback fnCallback,
                                  void* pTarselUserData, int64_t lReserved,
                                  int32_t i32DeviceOrientation, float fPreviewADRCGain,
                                  float fPreviewMotionSpeed) {
  return Guarded("ORV_DL_Process", [&]() -> int64_t {
    ScopeTimer timer("ORV_DL_Process", InterfaceLevel());
    // Returns before the handle is touched, so frames already added stay in place.
    if (hHandle == nullptr || pDLResultInfo == nullptr || pOutImgRect == nullptr) {
      ODL_LOG("hHandle == MNull || pDLResultInfo == MNull || pOutImgRect == MNull");
      return kInvalidArgument;
    }
    ODL_HANDLE* h = hHandle;
    if (const int64_t status = CheckPreviewValues(fPreviewADRCGain, fPreviewMotionSpeed)) {
      ReleaseFrameCopies(h);
      return status;
    }
    if (const int64_t status = CheckCall(*h, *pDLResultInfo)) {
      ReleaseFrameCopies(h);
      return status;
    }
    // Created before the dump because it owns the file name; until Start has the DSP running, its
    // destructor does nothing.
    ProcessRun run(h, pDLResultInfo);
    if (Switches().dump) {
      ODL_LOG("pDumpFolderPath = %s", Switches().dump_folder);
      (void)SaveRawInfo(h, pFaceInfo, i32SceneMode, i32DeviceOrientation, Switches().dump_folder,
                        run.dump_name(), fPreviewADRCGain, fPreviewMotionSpeed);
    }
    if (Switches().bypass) return Bypass(h, pDLResultInfo, pOutImgRect);
    if (const int64_t status = run.Start()) return status;
    return run.Run(pFaceInfo, pIniParam, i32SceneMode, pOutImgRect, fnCallback, pTarselUserData,
                   i32DeviceOrientation, fPreviewADRCGain, fPreviewMotionSpeed);
  });
}
