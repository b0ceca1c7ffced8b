#include "OrvOpencv/odl/dusklite.h"

#include <algorithm>
#include <memory>
#include <new>

#include "OrvOpencv/isp/raw_engine.h"
#include "OrvOpencv/mf/bit_depth.h"
#include "OrvOpencv/mf/cell_gains.h"
#include "OrvOpencv/mf/lens_shading.h"
#include "OrvOpencv/mf/purple_fringe.h"
#include "OrvOpencv/odl/frame_prep.h"
#include "OrvOpencv/odl/frame_views.h"
#include "OrvOpencv/odl/fusion/HDRFusion.h"
#include "OrvOpencv/odl/mf_dispatch.h"
#include "OrvOpencv/odl/raw_hdr.h"
#include "OrvOpencv/odl/run_trace.h"
#include "OrvOpencv/orvcv/imgproc/mapped_planes.h"
#include "common/engine_log.h"
#include "common/status.h"
#include "common/worker_thread.h"
#include "platform/fastrpc.h"

namespace {

constexpr int kWorkDepth = 14;
constexpr int kLinearFusionState = 3;
constexpr int kShortPathScene = 9;
constexpr int kRpcHeap = 25;
constexpr uint32_t kRpcFlags = 1;
constexpr uint32_t kPatternCodes[4] = {1, 2, 3, 0};

cv::Mat View(const ODL_RAWImage& f) { return FrameView(f); }

void CopyInto(const ODL_RAWImage& f, cv::Mat& output) { CopyPixels(View(f), output); }

ODL_RAWImage OverBuffer(ODL_RAWImage f, cv::Mat& m) {
  f.data = m.ptr<uint16_t>();
  f.step = static_cast<int32_t>(m.step);
  return f;
}

void FillQuenloParam(QuenloParam& p, const ODL_RAWImage& f, bool with_gain) {
  p.iInBits = p.iOutBits = static_cast<uint32_t>(f.depth);
  p.fGainR = p.fGainG = p.fGainB = 1.0f;
  p.pReserved1 = p.pReserved2 = nullptr;
  p.iHeight = f.i32Height;
  p.iWidth = f.i32Width;
  if (with_gain) p.iReserved = static_cast<uint32_t>(f.totalGain);
  p.iPatternCode = f.bayer >= 0 && f.bayer <= 3 ? kPatternCodes[f.bayer] : 1;
}

void* Run_QuenloThread(void* argument) {
  auto* a = static_cast<QuenloThreadArgs*>(argument);
  dl::engine_log(2, "Run_QuenloThread in");
  dl::engine_log(
      2, "Run_QuenloThread: hQuenloHandle=%p,pOQLParam=%p,pSrcData=%p,fnCallback=%p,userData=%p",
      static_cast<void*>(a->hQuenloHandle), static_cast<void*>(a->pOQLParam),
      static_cast<void*>(a->pSrcData), reinterpret_cast<void*>(a->callback), a->userData);
  a->result = Quenlo_Process(a->hQuenloHandle, a->pOQLParam, a->pSrcData, a->callback, a->userData);
  if (a->result == 0) dl::trace::AiPass();
  dl::engine_log(2, "Run_QuenloThread out,ret =%d", static_cast<int>(a->result));
  return nullptr;
}

// The AI worker of a run: at most one at a time, joined on every exit.
class AiWorker {
 public:
  explicit AiWorker(NyxelHDR_Handle* h) : h_(h) {}
  ~AiWorker() { (void)Join(); }
  AiWorker(const AiWorker&) = delete;
  AiWorker& operator=(const AiWorker&) = delete;

  [[nodiscard]] int Start(uint16_t* frame, fnCallback callback, void* user_data) {
    h_->ai_args = new (std::nothrow)
        QuenloThreadArgs{h_->hQuenloHandle, &h_->pOQLParam, frame, callback, user_data, 0};
    if (h_->ai_args == nullptr) return dl::kOutOfMemory;
    h_->ai_thread = createThread(Run_QuenloThread, h_->ai_args);
    return dl::kOk;
  }

  // The worker's result; 0 when none runs or it could not start.
  int64_t Join() {
    if (h_->ai_args == nullptr) return 0;
    dl::engine_log(2, "End_Quenlo_GPU_thread in");
    joinThread(h_->ai_thread, 0);
    (void)freeThread(h_->ai_thread);
    const int64_t result = h_->ai_args->result;
    delete h_->ai_args;
    h_->ai_args = nullptr;
    h_->ai_thread = nullptr;
    dl::engine_log(2, "End_Quenlo_GPU_thread out");
    return result;
  }

 private:
  NyxelHDR_Handle* h_;
};

// The shared three-channel buffer of the super-resolution merge.
struct SharedBuffer {
  void* data = nullptr;
  ~SharedBuffer() { Release(); }
  void Release() {
    if (data != nullptr) rpcmem_free(data);
    data = nullptr;
  }
};

class StageRun {
 public:
  StageRun(CorvexMemMgr mem, NyxelHDR_Handle* h, std::vector<ODL_RAWImage>& input, cv::Mat& output,
           NyxelHDR_Param* param, fnCallback callback, void* user_data)
      : mem_(mem),
        h_(h),
        input_(input),
        output_(output),
        param_(param),
        callback_(callback),
        user_data_(user_data),
        ai_(h) {
    dl::MapPlanes(gain_map_);
  }
  ~StageRun() {
    if (ai_prepared_) (void)EndAi();
  }
  StageRun(const StageRun&) = delete;
  StageRun& operator=(const StageRun&) = delete;

  int Run();

 private:
  int ShortPath();
  void ToneMapShortPath();
  int SingleFrame(bool correct_shading);
  void MakeShadingMaps();
  int StartFirstAiTurn();
  int MergeReferenceGroup();
  int StartSecondAiTurn();
  void PrepareExposures(RAW_HDR& hdr);
  void DropDarkCopy(RAW_HDR& hdr);
  int EndSecondAiTurn();
  void FinishMergedFrame();
  int Fuse(RAW_HDR& hdr);
  int CheckCancel();
  int CallbackPoint(const ODL_RAWImage& reference);
  int64_t EndAi() {
    const int64_t r = ai_.Join();
    return r | Quenlo_End(mem_, h_->hQuenloHandle, &h_->pOQLParam);
  }
  [[nodiscard]] int run_quenlo_sync(ODL_RAWImage frame);

  CorvexMemMgr mem_;
  NyxelHDR_Handle* h_;
  std::vector<ODL_RAWImage>& input_;
  cv::Mat& output_;
  NyxelHDR_Param* param_;
  fnCallback callback_;
  void* user_data_;
  AiWorker ai_;
  bool ai_prepared_ = false;
  PreparedSets sets_;
  PrepOutcome prep_ = PrepOutcome::kRefused;
  cv::Mat gain_map_;
  cv::Mat lum_map_;
  SharedBuffer shared_;
};

int StageRun::CheckCancel() {
  if (callback_ == nullptr || callback_(0, 0, user_data_) != dl::kCallbackCancel) return dl::kOk;
  dl::engine_log(1, "%s return error code=%d", "check_cancel", dl::kCancelled);
  if (ai_prepared_) (void)EndAi();
  ai_prepared_ = false;
  return dl::kCancelled;
}

// The first and the last point: any non-zero answer of the host ends the run and leaves
// `reference` in the output, so that the answer, returned as the status, never claims a result
// that the output does not hold (3 reaches the host as "single-frame result").
int StageRun::CallbackPoint(const ODL_RAWImage& reference) {
  if (callback_ == nullptr) return dl::kOk;
  const int answer = callback_(0, 0, user_data_);
  if (answer != dl::kOk) {
    dl::engine_log(1, "%s return error code=%d", "check_cancel", answer);
    CopyInto(reference, output_);
  }
  return answer;
}

// A failed pass leaves the frame as it was, and its status ends the run.
int StageRun::run_quenlo_sync(ODL_RAWImage frame) {
  dl::engine_log(1, "quenlo_version=%ld", static_cast<long>(Quenlo_GetVersion()->lBuild));
  if (const int s = Quenlo_Prepare(mem_, h_->hQuenloHandle, &h_->pOQLParam)) {
    dl::engine_log(1, "Quenlo_Prepare failed and error code =%d", s);
    return s;
  }
  FillQuenloParam(h_->pOQLParam, frame, false);
  const int s = Quenlo_Process(h_->hQuenloHandle, &h_->pOQLParam, frame.data, nullptr, nullptr);
  (void)Quenlo_End(mem_, h_->hQuenloHandle, &h_->pOQLParam);
  if (s == dl::kOk) dl::trace::AiPass();
  return s;
}

// The short path's tone step: the merged frame as a 32-bit linear image, unit brightness.
void StageRun::ToneMapShortPath() {
  const NyxelTuning& t = sets_.tuning;
  cv::Mat linear;
  output_.convertTo(linear, CV_32SC1, 16);
  const cv::Mat unit(output_.rows / 2, output_.cols / 2, CV_16SC1, cv::Scalar(1024));
  cv::Mat no_portrait, no_sky;
  dl::LinearFusionParams p;
  p.pattern = sets_.mf_inputs[0].bayer;
  p.tone_length = t.tone_length;
  p.tone_contrast = t.tone_contrast;
  p.centre = t.hl_level;
  p.curve_hl = t.curve_highlight;
  p.out_bits = kWorkDepth;
  p.face_gamma = t.face_gamma;
  p.hdr_offset = 3.0f;
  p.lift_max = t.hl_ghost_limit;
  dl::linear_fusion_scale_map(linear, output_, unit, no_portrait, no_sky, p);
}

int StageRun::ShortPath() {
  std::vector<ODL_RAWImage>& mf = sets_.mf_inputs;
  gain_map_.create(mf[0].i32Height, mf[0].i32Width, CV_16UC1);
  dl::lsc_resize(param_->lsc_table, gain_map_, mf[0].bayer, mf[0].fWbGains);
  cv::Mat none;
  const int m = muliti_frames_denoise(h_, mf, output_, none, kMfBurstHdr, sets_.mf_count, gain_map_,
                                      param_, sets_.tuning, callback_, user_data_);
  CopyPixels(output_, View(mf[0]));
  dl::trace::Lap("merge");
  if (h_->ai_work_mode >= 1) {
    ODL_RAWImage out = OverBuffer(mf[0], output_);
    if (const int s = run_quenlo_sync(out)) return s;
    dl::blend_denoise_intensity(mf[0], out, sets_.tuning.ai_intensity);
    dl::trace::Lap("AI denoise");
  }
  ToneMapShortPath();
  dl::trace::Lap("tone");
  return m;
}

// The frame of the reference group, at 14 bits and lens-shading corrected when asked, as the
// output of a single-frame result.
int StageRun::SingleFrame(bool correct_shading) {
  std::vector<ODL_RAWImage> one{input_.back()};
  convert_inputs_depth(one, kWorkDepth);
  if (correct_shading) dl::lens_shading_correct(one[0], gain_map_);
  CopyInto(one[0], output_);
  return dl::kSingleFrame;
}

// The full-size colour shading map and, when the tuning splits it off, the half-size
// luminance shading map that the fusion applies instead.
void StageRun::MakeShadingMaps() {
  const ODL_RAWImage& last = input_.back();
  float gains[3] = {last.fWbGains[0], last.fWbGains[1], last.fWbGains[2]};
  NyxelTuning& tuning = sets_.tuning;
  if (prep_ == PrepOutcome::kAccepted && tuning.split_lum_shading != 0 &&
      param_->lsc_table.enable_lsc != 0) {
    tuning.lum_shading_done = 1;
    cv::Mat small;
    dl::split_color_lum_shading(param_->lsc_table, small, gains, 1.0f);
    lum_map_.create(last.i32Height / 2, last.i32Width / 2, CV_16SC1);
    dl::lumshading_resize(small, lum_map_);
    gains[0] = gains[1] = gains[2] = 1.0f;
  }
  gain_map_.create(last.i32Height, last.i32Width, CV_16UC1);
  dl::lsc_resize(param_->lsc_table, gain_map_, last.bayer, gains);
}

// AI work mode 1, first turn: the last dark frame is denoised while the reference group merges.
int StageRun::StartFirstAiTurn() {
  if (h_->ai_work_mode != 1) return dl::kOk;
  if (const int s = Quenlo_Prepare(mem_, h_->hQuenloHandle, &h_->pOQLParam)) {
    dl::engine_log(1, "Quenlo_Prepare failed and error code =%d", s);
    return s;
  }
  ai_prepared_ = true;
  const int k = sets_.hdr_count - 2;
  CopyPixels(View(sets_.hdr_inputs[k]), View(input_[k]));
  FillQuenloParam(h_->pOQLParam, input_[k], true);
  return ai_.Start(input_[k].data, callback_, user_data_);
}

// The multi-frame merge of the reference group into the output; a failed merge leaves the
// reference there.
int StageRun::MergeReferenceGroup() {
  const NyxelTuning& tuning = sets_.tuning;
  cv::Mat bgr;
  if (tuning.mf_mode == kMfZettar) {
    const size_t bytes = output_.total() * 6;
    shared_.data = rpcmem_alloc(kRpcHeap, kRpcFlags, static_cast<int>(bytes));
    if (shared_.data == nullptr) return dl::kOutOfMemory;
    bgr = cv::Mat(output_.rows, output_.cols, CV_16UC3, shared_.data);
  }
  int merged =
      muliti_frames_denoise(h_, sets_.mf_inputs, output_, bgr, tuning.mf_mode, sets_.mf_count,
                            gain_map_, param_, tuning, callback_, user_data_);
  if (merged == kNotMerged) merged = dl::kOk;
  // The super-resolution merge writes no output when its GPU run failed.
  if (merged != dl::kOk && (tuning.mf_mode != kMfZettar || merged == kMergeFailed))
    CopyInto(sets_.hdr_inputs.back(), output_);
  gain_map_.release();
  dl::trace::Lap("merge");
  return merged | CheckCancel();
}

// AI work mode 1, second turn: the first turn's frame is blended back and the merged frame
// is handed to the worker while the HDR object is prepared.
int StageRun::StartSecondAiTurn() {
  if (h_->ai_work_mode != 1) return dl::kOk;
  if (const int64_t r = ai_.Join()) return static_cast<int>(r | EndAi());
  const int k = sets_.hdr_count - 2;
  dl::blend_denoise_intensity(sets_.hdr_inputs[k], input_[k], sets_.tuning.ai_intensity_low);
  dl::trace::Lap("waiting for the first AI denoise");
  shared_.Release();
  ODL_RAWImage& mf0 = sets_.mf_inputs[0];
  FillQuenloParam(h_->pOQLParam, mf0, true);
  return ai_.Start(mf0.data, callback_, user_data_);
}

// In AI work mode 1 the last dark exposure is aligned from its private copy, as it was before
// its denoise; the raw warp and the fusion read the denoised frame in the caller's buffer. The
// copy goes once the alignment is done, before the face and scene analysis that runs beside the
// second AI pass.
void StageRun::DropDarkCopy(RAW_HDR& hdr) {
  cv::Mat& copy = sets_.copies[1];
  if (copy.empty()) return;
  const int k = sets_.hdr_count - 2;
  ODL_RAWImage& dark = sets_.hdr_inputs[k];
  dark.data = input_[k].data;
  dark.step = input_[k].step;
  hdr.frames[k] = FrameView(dark, CV_16SC1);
  copy.release();
}

// Alignment, face and scene analysis, raw warp and the preparation of the chosen fusion.
void StageRun::PrepareExposures(RAW_HDR& hdr) {
  hdr.get_warp_martix();
  DropDarkCopy(hdr);
  dl::trace::Lap("exposure alignment");
  get_face_scene_info(hdr, &param_->face_info, h_->hHolvaneHandle, h_->hOsegHandle);
  raw_warp(hdr, input_, sets_.mf_inputs, sets_.mf_count, &param_->crop_rect);
  dl::trace::Lap("scene and raw warp");
  if (hdr.demosaic == 1)
    demosic_preprocess(hdr);
  else
    pre_linear_fusion(hdr);
  dl::trace::Lap("HDR preparation");
}

int StageRun::EndSecondAiTurn() {
  if (h_->ai_work_mode != 1) return dl::kOk;
  if (const int64_t s = EndAi()) return static_cast<int>(s);
  ai_prepared_ = false;
  ODL_RAWImage& mf0 = sets_.mf_inputs[0];
  ODL_RAWImage plain = OverBuffer(mf0, output_);
  dl::blend_denoise_intensity(plain, mf0, sets_.tuning.ai_intensity);
  dl::trace::Lap("waiting for the second AI denoise");
  return dl::kOk;
}

// Purple fringes, green balance and the RAW tone path of the merged frame, which is then the
// output and the reference of the fusion.
void StageRun::FinishMergedFrame() {
  shared_.Release();
  gain_map_.release();
  ODL_RAWImage& mf0 = sets_.mf_inputs[0];
  cv::Mat merged_view = View(mf0);
  (void)dl::reduce_purple_params(mf0, param_->cameraMode);
  dl::green_equilibrate(merged_view, input_.front().bayer,
                        static_cast<float>(sets_.tuning.green_eq_strength) / 100.0f);
  if (!convertRaw2Pixd(merged_view, output_, mf0.bayer, mf0.depth, sets_.tuning.tone_param))
    CopyPixels(merged_view, output_);
  dl::trace::Lap("RAW tone");
}

// The fusion of the exposures and, in AI work mode 2, the denoise of its result.
int StageRun::Fuse(RAW_HDR& hdr) {
  ODL_RAWImage& mf0 = sets_.mf_inputs[0];
  const int fused = raw_hdr_fusion(hdr, mf0, output_, lum_map_);
  dl::trace::Lap("fusion");
  if (h_->ai_work_mode == 2) {
    CopyPixels(output_, View(mf0));
    ODL_RAWImage out = OverBuffer(mf0, output_);
    if (const int s = run_quenlo_sync(out)) return s;
    dl::blend_denoise_intensity(mf0, out, sets_.tuning.ai_intensity);
    dl::trace::Lap("AI denoise");
  }
  return fused;
}

int StageRun::Run() {
  const std::vector<ODL_RAWImage>& input = input_;
  DL_HOST_CHECK(input.size() >= 2, dl::kInvalidArgument);
  prep_ = preprocess(input_, &sets_, kWorkDepth, param_, callback_, user_data_);
  if (prep_ == PrepOutcome::kRefused) return dl::kInvalidArgument;
  dl::trace::Lap("frame preparation");
  if (param_->scene_mode == kShortPathScene)
    return prep_ == PrepOutcome::kSingleFrame ? SingleFrame(false) : ShortPath();
  MakeShadingMaps();
  if (prep_ == PrepOutcome::kSingleFrame) return SingleFrame(true);
  for (ODL_RAWImage& f : sets_.hdr_inputs) dl::lens_shading_correct(f, gain_map_);
  dl::trace::Lap("lens shading");
  if (const int s = CallbackPoint(sets_.hdr_inputs.back())) return s;
  if (const int s = StartFirstAiTurn()) return s;
  if (const int s = MergeReferenceGroup()) return s;
  if (const int s = StartSecondAiTurn()) return s;
  RAW_HDR hdr(sets_.hdr_inputs, h_->ai_work_mode, param_->camerastate != kLinearFusionState ? 1 : 0,
              &param_->face_info, sets_.tuning);
  PrepareExposures(hdr);
  if (const int s = CheckCancel()) return s;
  if (const int s = EndSecondAiTurn()) return s;
  FinishMergedFrame();
  if (const int s = CallbackPoint(sets_.mf_inputs[0])) return s;
  if (prep_ == PrepOutcome::kUnfused) {
    CopyPixels(View(sets_.mf_inputs[0]), output_);
    return dl::kInvalidArgument;
  }
  return Fuse(hdr);
}

}  // namespace

int raw_hdr_process(CorvexMemMgr mem, NyxelHDR_Handle* handle, std::vector<ODL_RAWImage>& input,
                    cv::Mat& output, NyxelHDR_Param* param, fnCallback callback, void* user_data) {
  StageRun run(mem, handle, input, output, param, callback, user_data);
  return run.Run();
}
