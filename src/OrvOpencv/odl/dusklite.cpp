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
        ai_(h) {}
  ~StageRun() {
    if (ai_prepared_) (void)EndAi();
  }
  StageRun(const StageRun&) = delete;
  StageRun& operator=(const StageRun&) = delete;

  int Run();

 private:
  int ShortPath();
  void ToneMapShortPath();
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

int StageRun::Run() {
  const std::vector<ODL_RAWImage>& input = input_;
  DL_HOST_CHECK(input.size() >= 2, dl::kInvalidArgument);
  const PrepOutcome prep = preprocess(input_, &sets_, kWorkDepth, param_, callback_, user_data_);
  if (prep == PrepOutcome::kRefused) return dl::kInvalidArgument;
  dl::trace::Lap("frame preparation");
  const ODL_RAWImage last = input_.back();
  if (param_->scene_mode == kShortPathScene) {
    if (prep == PrepOutcome::kSingleFrame) {
      std::vector<ODL_RAWImage> one{last};
      convert_inputs_depth(one, kWorkDepth);
      CopyInto(one[0], output_);
      return dl::kSingleFrame;
    }
    return ShortPath();
  }
  float gains[3] = {last.fWbGains[0], last.fWbGains[1], last.fWbGains[2]};
  NyxelTuning& tuning = sets_.tuning;
  if (prep == PrepOutcome::kAccepted && tuning.split_lum_shading != 0 &&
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

  if (prep == PrepOutcome::kSingleFrame) {
    // The result leaves the engine scaled from 14 bits: the frame goes to 14 bits first.
    std::vector<ODL_RAWImage> one{last};
    convert_inputs_depth(one, kWorkDepth);
    dl::lens_shading_correct(one[0], gain_map_);
    CopyInto(one[0], output_);
    return dl::kSingleFrame;
  }
  std::vector<ODL_RAWImage>& hdr_in = sets_.hdr_inputs;
  for (ODL_RAWImage& f : hdr_in) dl::lens_shading_correct(f, gain_map_);
  dl::trace::Lap("lens shading");
  if (const int s = CallbackPoint(hdr_in.back())) return s;

  const int k = sets_.hdr_count - 2;
  if (h_->ai_work_mode == 1) {
    if (const int s = Quenlo_Prepare(mem_, h_->hQuenloHandle, &h_->pOQLParam)) {
      dl::engine_log(1, "Quenlo_Prepare failed and error code =%d", s);
      return s;
    }
    ai_prepared_ = true;
    CopyPixels(View(hdr_in[k]), View(input_[k]));
    FillQuenloParam(h_->pOQLParam, input_[k], true);
    if (const int s = ai_.Start(input_[k].data, callback_, user_data_)) return s;
  }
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
    CopyInto(hdr_in.back(), output_);
  dl::trace::Lap("merge");
  if (const int s = merged | CheckCancel()) return s;

  ODL_RAWImage& mf0 = sets_.mf_inputs[0];
  if (h_->ai_work_mode == 1) {
    if (const int64_t r = ai_.Join()) return static_cast<int>(r | EndAi());
    dl::blend_denoise_intensity(hdr_in[k], input_[k], tuning.ai_intensity_low);
    dl::trace::Lap("waiting for the first AI denoise");
    shared_.Release();
    FillQuenloParam(h_->pOQLParam, mf0, true);
    if (const int s = ai_.Start(mf0.data, callback_, user_data_)) return s;
  }

  RAW_HDR hdr(hdr_in, h_->ai_work_mode, param_->camerastate != kLinearFusionState ? 1 : 0,
              &param_->face_info, tuning);
  hdr.get_warp_martix();
  dl::trace::Lap("exposure alignment");
  get_face_scene_info(hdr, &param_->face_info, h_->hHolvaneHandle, h_->hOsegHandle);
  raw_warp(hdr, input_, sets_.mf_inputs, sets_.mf_count, &param_->crop_rect);
  dl::trace::Lap("scene and raw warp");
  if (hdr.demosaic == 1)
    demosic_preprocess(hdr);
  else
    pre_linear_fusion(hdr);
  dl::trace::Lap("HDR preparation");
  if (const int s = CheckCancel()) return s;
  if (h_->ai_work_mode == 1) {
    if (const int64_t s = EndAi()) return static_cast<int>(s);
    ai_prepared_ = false;
    ODL_RAWImage plain = OverBuffer(mf0, output_);
    dl::blend_denoise_intensity(plain, mf0, tuning.ai_intensity);
    dl::trace::Lap("waiting for the second AI denoise");
  }
  shared_.Release();
  gain_map_.release();
  cv::Mat merged_view = View(mf0);
  (void)dl::reduce_purple_params(mf0, param_->cameraMode);
  dl::green_equilibrate(merged_view, input_.front().bayer,
                        static_cast<float>(tuning.green_eq_strength) / 100.0f);
  if (!convertRaw2Pixd(merged_view, output_, mf0.bayer, mf0.depth, tuning.tone_param))
    CopyPixels(merged_view, output_);
  dl::trace::Lap("RAW tone");
  if (const int s = CallbackPoint(mf0)) return s;
  if (prep == PrepOutcome::kUnfused) {
    CopyPixels(merged_view, output_);
    return dl::kInvalidArgument;
  }
  int fused = raw_hdr_fusion(hdr, mf0, output_, lum_map_);
  dl::trace::Lap("fusion");
  if (h_->ai_work_mode == 2) {
    CopyPixels(output_, merged_view);
    ODL_RAWImage out = OverBuffer(mf0, output_);
    if (const int s = run_quenlo_sync(out)) return s;
    dl::blend_denoise_intensity(mf0, out, tuning.ai_intensity);
    dl::trace::Lap("AI denoise");
  }
  return fused;
}

}  // namespace

int raw_hdr_process(CorvexMemMgr mem, NyxelHDR_Handle* handle, std::vector<ODL_RAWImage>& input,
                    cv::Mat& output, NyxelHDR_Param* param, fnCallback callback, void* user_data) {
  StageRun run(mem, handle, input, output, param, callback, user_data);
  return run.Run();
}
