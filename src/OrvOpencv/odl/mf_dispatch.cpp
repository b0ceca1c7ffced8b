/*
 * Merges the frames of a reference group by one of four methods and can then tone-map the merged
 * frame. muliti_frames_denoise caps the frame count and MergeWith picks the method from mf_mode.
 * The burst, kombra and zettar paths hand their library descriptors of the frames, correct lens
 * shading on `output` and copy that back into mf_inputs[0]. The tile fusion goes the other way,
 * from mf_inputs[0] to `output`. All of them work on the same param->crop_rect, which a merge can
 * shrink but not grow.
 */
#include "OrvOpencv/odl/mf_dispatch.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include <opencv2/core/utility.hpp>

#include "OrvOpencv/mf/lens_shading.h"
#include "OrvOpencv/mf/mf_fusion.h"
#include "OrvOpencv/odl/engine_handle.h"
#include "OrvOpencv/odl/frame_views.h"
#include "OrvOpencv/odl/run_trace.h"
#include "QJ_Zettar/import/mf.h"
#include "common/bayer.h"
#include "common/engine_log.h"
#include "common/offscreen.h"
#include "common/status.h"
#include "kombra/kombra.h"
#include "platform/fastrpc.h"
#include "tarsel/raw_tone.h"
#include "tarsel/tarsel.h"

namespace {

constexpr int kCropMargin = 4;
// Inclusive threshold for 64-pixel tiles: a lux index of 450 keeps 32 in run_mf_fusion, 451
// selects 64. KombraCameraRules applies it only with the spatial switch on.
constexpr int kBrightLux = 451;

// Borrows the frame's pixels, so the descriptor is good only while f.data is. The pitch is in
// bytes, and combine_format asserts a depth of 10, 12 or 14 and a known Bayer order.
PixdOffscreen Descriptor(const ODL_RAWImage& f) {
  PixdOffscreen d{};
  d.u32PixelArrayFormat = combine_format(f.bayer, f.depth);
  d.i32Width = f.i32Width;
  d.i32Height = f.i32Height;
  d.ppu8Plane[0] = reinterpret_cast<uint8_t*>(f.data);
  d.pi32Pitch[0] = f.step;
  return d;
}

// Callers rely on this header sharing the frame's memory: copying into View(f) is how a merged
// result gets back into mf_inputs[0].
cv::Mat View(const ODL_RAWImage& f) { return FrameView(f); }

// The merged frame in `output`, lens-shading corrected with the map (the ISP gain is in it).
void CorrectMerged(const ODL_RAWImage& first, cv::Mat& output, const cv::Mat& gain_map,
                   float isp_gain) {
  // Works on a copy of the record, so the caller's frame keeps its own data pointer, step and
  // gain. The isp_gain argument replaces the frame's: 1.0 from mfdenoise and run_kombra, the
  // reference's ispGain from qj_zettar.
  ODL_RAWImage merged = first;
  merged.data = output.ptr<uint16_t>();
  merged.step = static_cast<int32_t>(output.step);
  merged.ispGain = isp_gain;
  dl::lens_shading_correct(merged, gain_map);
}

// Runs after kombra_init, whose defaults it overwrites, and before KombraCameraRules, which
// adjusts the tile size and sensor gain set here. Both routes cap `count` at QJ_KOMBRA_MaxInput
// before the loop fills p.input.
void FillKombra(kombra_param& p, ODL_RAWImage* frames, int count, int spatial) {
  const ODL_RAWImage& f = frames[0];
  p.count = count;
  for (int i = 0; i < count; ++i) p.input[i] = Descriptor(frames[i]);
  p.verbose = 0;
  p.idxref = 0;
  p.spatial = spatial;
  p.ispgain = f.ispGain;
  p.sensorgain = f.sensorGain;
  p.adrcgain = 1.0f;
  p.shutter = f.shutter;
  p.luxindex = static_cast<float>(f.lLuxIndex);
  // The frame holds its gains as red, green, blue and the library wants blue, green, red, so the
  // ends swap.
  p.wbbgr[0] = f.fWbGains[2];
  p.wbbgr[1] = f.fWbGains[1];
  p.wbbgr[2] = f.fWbGains[0];
  p.tilesize = 32;
  p.stepmask = 1;
  for (int c = 0; c < 4; ++c) {
    p.blacklevel[c] = f.lBlackLevel[c];
    // The largest sample of the frame's depth: 1023 for 10 bits, 16383 for 14.
    p.whitelevel[c] = (1 << f.depth) - 1;
  }
}

OrvRect KombraRect(const kombra_param& p) {
  return {p.croprect[0], p.croprect[1], p.croprect[2], p.croprect[3]};
}

// Copies the library's valid area of its result (in `merged`) into `dst`.
void CopyValidArea(const cv::Mat& merged, cv::Mat& dst, const OrvRect& r) {
  // An empty rectangle is what a failed merge leaves; `dst` then keeps the unmerged pixels it
  // already holds.
  if (r.right <= r.left || r.bottom <= r.top) return;
  const cv::Rect area(r.left, r.top, r.right - r.left, r.bottom - r.top);
  // The intersection equals `area` only if the area lies wholly inside `dst`. With a 4000-wide
  // `dst`, a right edge of 4001 means nothing is copied, rather than a clipped part.
  if ((area & cv::Rect(0, 0, dst.cols, dst.rows)) != area) return;
  CopyPixels(merged(area), dst(area));
}

// The library merges in place into mf_inputs[0], so `output` first takes the unmerged reference
// and then receives just the valid area of the result. The border outside that area therefore
// stays unmerged but filled. A library failure is logged and the function still returns kOk.
int run_kombra(std::vector<ODL_RAWImage>& mf_inputs, int count, const cv::Mat& gain_map,
               int spatial, NyxelHDR_Param* param, cv::Mat& output) {
  dl::engine_log(1, "run_kombra in");
  const OrvVersion v = kombra_version();
  dl::engine_log(1, "kombra version:%s date:%s", v.szVersion, v.szBuildDate);
  kombra_param p;
  kombra_init(&p);
  FillKombra(p, mf_inputs.data(), count, spatial);
  KombraCameraRules(p, param->cameraMode, mf_inputs[0].lLuxIndex, spatial);
  cv::Mat first = View(mf_inputs[0]);
  // Has to come before kombra_process, which writes over the same pixels that `first` views.
  CopyPixels(first, output);
  // A failed merge leaves the unmerged frame standing, which the driver goes on with.
  const int status = kombra_process(&p);
  if (status != dl::kOk) dl::engine_log(1, "kombra_process failed:%d", status);
  const OrvRect rect = KombraRect(p);
  CopyValidArea(first, output, rect);
  NarrowCrop(&param->crop_rect, rect, output.cols, output.rows);
  CorrectMerged(mf_inputs[0], output, gain_map, 1.0f);
  CopyPixels(output, first);
  kombra_release(&p);
  dl::engine_log(1, "run_kombra out");
  return dl::kOk;
}

// All four black levels come from lBlackLevel[0]. Only the red and blue cells get a white-balance
// gain; the two green cells stay at 1.0, and with an unknown Bayer order all four do.
TarselParam TarselRecord(const ODL_RAWImage& f) {
  TarselParam p{};
  for (uint32_t& b : p.u32BlackLevel) b = static_cast<uint32_t>(f.lBlackLevel[0]);
  for (float& g : p.fCfaGain) g = 1.0f;
  if (f.bayer >= 0 && f.bayer <= 3) {
    const auto pattern = static_cast<dl::BayerPattern>(f.bayer);
    p.fCfaGain[dl::CellIndexOf(pattern, dl::BayerColour::kRed)] = f.fWbGains[0];
    p.fCfaGain[dl::CellIndexOf(pattern, dl::BayerColour::kBlue)] = f.fWbGains[2];
  } else {
    std::printf("wrong ORV_BAYER format,%s:%s:%d\n", "mfdenoise", __FILE__, __LINE__);
  }
  // Stores the float's bit pattern, not its rounded value: a shutter of 1.0 becomes 0x3F800000,
  // where a plain conversion would give 1.
  p.u32ExpWord = std::bit_cast<uint32_t>(f.shutter);
  p.fSensorGain = f.sensorGain;
  p.fISPGain = f.ispGain;
  p.i32LuxIndex = f.lLuxIndex;
  p.u32Reserved2 = 300;
  p.fGainScale = 1.0f;
  return p;
}

// An owner for the library's handle and the thumbnail, released on every exit.
struct TarselRun {
  void* handle = nullptr;
  PixdOffscreen* thumbnail = nullptr;
  ~TarselRun() {
    // The handle is null when tarsel_init never set it or when mfdenoise has already released it.
    if (handle != nullptr) (void)tarsel_uninit(nullptr, nullptr, handle);
    PixdOffscreenFree(&thumbnail, nullptr);
  }
};

int mfdenoise(std::vector<ODL_RAWImage>& mf_inputs, cv::Mat& output, int count,
              const cv::Mat& gain_map, NyxelHDR_Param* param, const NyxelTuning& tuning,
              fnCallback callback, void* user_data) {
  dl::engine_log(1, "mfdenoise in");
  const OrvVersion* v = tarsel_version();
  dl::engine_log(1, "tarsel version:%s date:%s", v->szVersion, v->szBuildDate);
  const ODL_RAWImage& f = mf_inputs[0];
  std::vector<PixdOffscreen> frames;
  for (int i = 0; i < count; ++i) frames.push_back(Descriptor(mf_inputs[i]));
  // Size, format and pitch are taken over from the reference and only the plane pointer changes,
  // so `output` must have the same row step as mf_inputs[0].
  PixdOffscreen out = frames[0];
  out.ppu8Plane[0] = output.ptr();
  const TarselParam record = TarselRecord(f);
  TarselProcessOptions options{};
  options.fStrength = MergeStrength(f);
  options.u32DiffTor = static_cast<uint32_t>(tuning.mf_difftor);
  const int analysis = ReferenceAnalysis(param->camerastate, tuning.select_mode);

  // Declared before the first library object is made, so each early return below releases whatever
  // exists by then.
  TarselRun run;
  // The thumbnail is a quarter of the frame each way: 4000 x 3000 gives 1000 x 750.
  if (const int s = PixdOffscreenCreate(&run.thumbnail, f.i32Width / 4, f.i32Height / 4,
                                        frames[0].u32PixelArrayFormat, nullptr))
    return s;
  if (const int s = tarsel_init(nullptr, kTarselInitMode, &run.handle, param->platform, f.i32Width,
                                f.i32Height))
    return s;
  (void)tarsel_set_sync_mode(nullptr, run.handle, 0, count, nullptr);
  (void)tarsel_set_params(nullptr, run.handle, &record);
  int reference = 0;
  if (const int s =
          tarsel_preprocess(nullptr, run.handle, frames.data(), count, 0, 3, &reference, analysis))
    return s;
  // A cancel here comes before the merge is started, so `output` and the crop rectangle are still
  // as the caller passed them.
  if (callback != nullptr && callback(0, 0, user_data) == dl::kCallbackCancel)
    return dl::kCancelled;
  OrvRect valid{};
  int status = tarsel_process(nullptr, run.handle, frames.data(), count, 0, 0,
                              static_cast<uint32_t>(tuning.mf_noisevar), &out, run.thumbnail,
                              &options, &valid, 0, 0);
  // The codes are joined with OR, so an error from the merge or from the release keeps the status
  // non-zero.
  status |= tarsel_uninit(nullptr, nullptr, run.handle);
  // Cleared so that the destructor of `run` does not release the handle a second time.
  run.handle = nullptr;
  // The library's valid rectangle narrows the crop; it never widens it. A failed merge's
  // rectangle means nothing.
  if (status == dl::kOk)
    param->crop_rect = {std::max(param->crop_rect.left, valid.left),
                        std::max(param->crop_rect.top, valid.top),
                        std::min(param->crop_rect.right, valid.right),
                        std::min(param->crop_rect.bottom, valid.bottom)};
  CorrectMerged(f, output, gain_map, 1.0f);
  CopyPixels(output, View(f));
  dl::engine_log(1, "mfdenoise out,errode=%d", status);
  return status;
}

// Bayer samples of each 2 x 2 quad from the two three-channel pixels of its row pair:
// offsets 0..5 are blue, green, red of the first pixel, then of the second.
constexpr int kRemosaic[4][4] = {{2, 4, 1, 3}, {1, 5, 0, 4}, {1, 3, 2, 4}, {0, 4, 1, 5}};

// Each output sample takes one colour of the pixel at its own position, so nothing is
// interpolated. For pattern 0 the picks {2, 4, 1, 3} give red and green on the even row, green and
// blue on the odd one. At x = 3, d[6] is s[18 + 2], the red of pixel 6.
void Remosaic(const cv::Mat& bgr, cv::Mat& out, int pattern) {
  // A pattern outside 0..3 falls back to the first row of the table instead of reading past it.
  const int* pick = kRemosaic[pattern >= 0 && pattern <= 3 ? pattern : 0];
  // The range counts row pairs, so no two tasks write the same row. The stripe count is one per
  // 262144 samples and at least one: 4000 x 3000 gives 45.
  cv::parallel_for_(
      cv::Range(0, out.rows / 2),
      [&](const cv::Range& pairs) {
        for (int y = pairs.start; y < pairs.end; ++y)
          for (int dy = 0; dy < 2; ++dy) {
            const uint16_t* s = bgr.ptr<uint16_t>(2 * y + dy);
            uint16_t* d = out.ptr<uint16_t>(2 * y + dy);
            for (int x = 0; x < out.cols / 2; ++x) {
              d[2 * x] = s[6 * x + pick[2 * dy]];
              d[2 * x + 1] = s[6 * x + pick[2 * dy + 1]];
            }
          }
      },
      std::max(1, out.rows * out.cols / 262144));
}

// The super-resolution module stops fusing when the host answers 6 but reports nothing; the
// driver hears the answer on its way and ends the capture with it, so that a cut-short merge
// never reaches the host as a finished one.
struct HostPoll {
  fnCallback callback;
  void* user_data;
  bool cancelled = false;
  // A static function fits the module's plain callback pointer; `self` carries the HostPoll. The
  // answer is passed on unchanged so the module can stop by itself, and `cancelled` stays set once
  // raised. `callback` must not be null here, which is why qj_zettar installs Ask only when the
  // host gave one.
  static int32_t Ask(int32_t progress, int32_t status, void* self) {
    auto* p = static_cast<HostPoll*>(self);
    const int32_t answer = p->callback(progress, status, p->user_data);
    if (answer == dl::kCallbackCancel) p->cancelled = true;
    return answer;
  }
};

int qj_zettar(NyxelHDR_Handle* handle, std::vector<ODL_RAWImage>& mf_inputs, cv::Mat& output,
              cv::Mat& bgr, int count, const cv::Mat& gain_map, NyxelHDR_Param* param,
              const NyxelTuning& tuning, fnCallback callback, void* user_data) {
  // Leaves before anything is touched; on this status muliti_frames_denoise records no merge.
  if (handle->use_zettar == 0) return kNotMerged;
  const ODL_RAWImage& f = mf_inputs[0];
  ::zettar_param& z = handle->zettar_param;
  z.flags = 0;
  z.black_level = f.lBlackLevel[0];
  z.isNeedLSC = param->lsc_table.enable_lsc != 0 ? 1 : 0;
  const bool unit_wb = tuning.lum_shading_done != 0;
  // Blue, green, red order, the reverse of fWbGains. All three are 1.0 when the tuning has
  // lum_shading_done set.
  z.awb_gain[0] = unit_wb ? 1.0f : f.fWbGains[2];
  z.awb_gain[1] = unit_wb ? 1.0f : f.fWbGains[1];
  z.awb_gain[2] = unit_wb ? 1.0f : f.fWbGains[0];
  z.sensorGain = f.sensorGain / tuning.hl_boost;
  z.ispGain = f.ispGain;
  // The module does not read these; they describe the shot in the record's dumps.
  z.reserved3[0] = z.reserved3[3] = 1.0f;
  z.reserved3[1] = f.shutter;
  z.reserved3[2] = static_cast<float>(f.lLuxIndex);
  // Frames beyond the module's limit are left out. The count also fixes the slot of the output's
  // descriptor, rpc_fd[z.count], right after the inputs.
  z.count = std::min(count, kZettarMaxInputs);
  z.ref_index = 0;
  for (int i = 0; i < z.count; ++i) {
    z.input[i] = Descriptor(mf_inputs[i]);
    z.rpc_fd[i] = mf_inputs[i].fd;
    dl::engine_log(2, "input[%02d] rpc_fd=%d", i, z.rpc_fd[i]);
  }
  // Three 16-bit channels make 6 bytes a pixel, so a 4000-wide frame has a pitch of 24000 and
  // `bgr` must be packed without row padding.
  z.output = {kZettarOutputFormat, f.i32Width, f.i32Height, {bgr.ptr()}, {6 * f.i32Width}};
  z.rpc_fd[z.count] = rpcmem_to_fd(bgr.ptr());
  dl::engine_log(2, "output rpc_fd=%d", z.rpc_fd[z.count]);
  // Declared outside the branch because z.lsc_plane points into it until qj_zettar_process has
  // returned.
  std::vector<float> lsc_copy;
  const dl::LscTable& lsc = param->lsc_table;
  if (z.isNeedLSC != 0) {
    const int n = lsc.lsc_w * lsc.lsc_h;
    lsc_copy.resize(4 * static_cast<size_t>(n));
    z.lsc_width = lsc.lsc_w;
    z.lsc_height = lsc.lsc_h;
    for (int p = 0; p < 4; ++p) {
      // The planes lie one after another, n floats each: with a 17 x 13 table n is 221 and plane 2
      // starts at float 442. The pitch is in bytes, 68 for that width.
      std::copy_n(lsc.flscTable[p], n, lsc_copy.data() + p * n);
      z.lsc_plane[p] = lsc_copy.data() + p * n;
      z.lsc_pitch[p] = lsc.lsc_w * 4;
    }
  }
  HostPoll poll{callback, user_data};
  z.fnCallback = callback != nullptr ? HostPoll::Ask : nullptr;
  z.userData = &poll;
  qj_zettar_process(&z);
  // The record lives in the handle and outlasts this call, while `poll` and lsc_copy do not. The
  // host's own callback goes back in and the plane pointers are cleared, so that no pointer to a
  // local remains.
  z.fnCallback = callback;
  z.userData = user_data;
  std::fill(std::begin(z.lsc_plane), std::end(z.lsc_plane), nullptr);
  if (z.status != kZettarOk) {
    // A failed GPU run ends the capture; the stage sequence puts the reference in the output.
    dl::engine_log(1, "qj_zettar failed and error code =%d", z.status);
    return kMergeFailed;
  }
  Remosaic(bgr, output, f.bayer);
  // The module's samples are at the sensor's scale: black level, shading and ISP gain are
  // applied here, once.
  CorrectMerged(f, output, gain_map, f.ispGain);
  CopyPixels(output, View(f));
  // Clips the crop to the frame less the margin instead of to a reported rectangle: 4000 x 3000
  // allows at most {4, 4, 3996, 2996}.
  param->crop_rect = {std::max(param->crop_rect.left, kCropMargin),
                      std::max(param->crop_rect.top, kCropMargin),
                      std::min(param->crop_rect.right, f.i32Width - kCropMargin),
                      std::min(param->crop_rect.bottom, f.i32Height - kCropMargin)};
  dl::engine_log(1, "qj_zettar out");
  // A cancelled run that the module still ends with kZettarOk gets this far: the pixels are
  // written, but the caller hears kCancelled.
  return poll.cancelled ? dl::kCancelled : dl::kOk;
}

// The shading table and gain map go into the fusion object itself, so CorrectMerged is not called
// on this path. Output and crop are updated before the status is returned, whatever it is.
int run_mf_fusion(std::vector<ODL_RAWImage>& mf_inputs, cv::Mat& output, int count,
                  const cv::Mat& gain_map, NyxelHDR_Param* param, const NyxelTuning& tuning,
                  fnCallback callback, void* user_data) {
  std::shared_ptr<dl::MF_Impl> mf =
      dl::create_mf_impl(mf_inputs, count, &param->lsc_table, gain_map);
  mf->set_noise_scale(tuning.mf_noise_scale);
  mf->set_option(0);
  mf->set_tilesize(32);
  if (callback != nullptr) {
    mf->mf_callback = [callback](int a, int b, void* u) { return callback(a, b, u); };
    mf->user_data = user_data;
  }
  if (mf_inputs[0].lLuxIndex >= kBrightLux) mf->set_tilesize(64);
  const int status = mf->process();
  CopyPixels(View(mf_inputs[0]), output);
  NarrowCrop(&param->crop_rect, mf->get_valid_rect(), output.cols, output.rows);
  mf->release_buffers();
  return status;
}

}  // namespace

// Later rules win over earlier ones. With spatial on, lux 500 and mode 1175, csvar goes 4.0, 8.0,
// 1.5 and the tile size ends at 64. The tile size is only ever set to 64 here, so otherwise the
// caller's value stands.
void KombraCameraRules(kombra_param& p, int camera_mode, int lux, int spatial) {
  p.csvar = spatial != 0 ? 4.0f : 16.0f;
  if (spatial != 0 && lux >= kBrightLux) {
    p.csvar = 8.0f;
    p.tilesize = 64;
  }
  if (camera_mode == 4099) p.tilesize = 64;
  if (camera_mode >= 1170 && camera_mode <= 1180) {
    p.csvar = 1.5f;
    p.tilesize = 64;
  } else if (camera_mode == 1868) {
    p.csvar = 8.0f;
    p.tilesize = 64;
  } else if (camera_mode == 1853) {
    p.csvar = 16.0f;
    p.tilesize = 64;
    // Doubles the gain already in the record, so the rules must run once per FillKombra.
    p.sensorgain *= 2;
  }
}

float MergeStrength(const ODL_RAWImage& f) {
  // A gain product of 40 gives 1.5, 100 gives 1.2, and 140 or more ends at 1.0 after the clamp.
  // NaN is tested apart because clamp would let it through.
  const float s = 1.5f - (f.sensorGain * f.ispGain - 40.0f) / 200.0f;
  return std::isnan(s) ? 1.0f : std::clamp(s, 1.0f, 1.5f);
}

int ReferenceAnalysis(int camerastate, int select_mode) {
  return camerastate == 1 || select_mode == 6 ? 0 : 1;
}

void NarrowCrop(OrvRect* crop, const OrvRect& rect, int width, int height) {
  // A merge that failed leaves an empty rectangle; the crop then stays as it was.
  if (rect.right - rect.left <= 2 * kCropMargin || rect.bottom - rect.top <= 2 * kCropMargin ||
      rect.left < 0 || rect.top < 0 || rect.right > width || rect.bottom > height)
    return;
  // For example, crop {0, 0, 4000, 3000} and rect {10, 6, 3990, 2994} give {14, 10, 3986, 2990}.
  crop->left = std::max(crop->left, rect.left + kCropMargin);
  crop->top = std::max(crop->top, rect.top + kCropMargin);
  crop->right = std::min(crop->right, rect.right - kCropMargin);
  crop->bottom = std::min(crop->bottom, rect.bottom - kCropMargin);
}

// Unlike run_kombra it applies no camera rules and no shading correction, and a clone stands in
// for the separate output.
int run_kombra_frames(ODL_RAWImage* frames, int count, int spatial, NyxelHDR_Param* param) {
  kombra_param p;
  kombra_init(&p);
  kombra_set_threads(-1);
  count = std::min(count, QJ_KOMBRA_MaxInput);
  FillKombra(p, frames, count, spatial);
  p.ispgain = 1.0f;
  p.csvar = spatial != 0 ? 4.0f : 16.0f;
  cv::Mat first = View(frames[0]);
  // The clone keeps the unmerged pixels while the library overwrites frames[0]; the valid area is
  // laid over it and the whole goes back.
  cv::Mat copy = first.clone();
  // A failed merge leaves the unmerged frame standing, which the driver goes on with.
  const int status = kombra_process(&p);
  if (status != dl::kOk) dl::engine_log(1, "kombra_process failed:%d", status);
  const OrvRect rect = KombraRect(p);
  CopyValidArea(first, copy, rect);
  CopyPixels(copy, first);
  NarrowCrop(&param->crop_rect, rect, first.cols, first.rows);
  kombra_release(&p);
  return dl::kOk;
}

namespace {

int MergeWith(NyxelHDR_Handle* handle, std::vector<ODL_RAWImage>& mf_inputs, cv::Mat& output,
              cv::Mat& bgr, int mf_mode, int mf_count, const cv::Mat& gain_map,
              NyxelHDR_Param* param, const NyxelTuning& tuning, fnCallback callback,
              void* user_data) {
  switch (mf_mode) {
    case kMfBurstHdr:
      return mfdenoise(mf_inputs, output, mf_count, gain_map, param, tuning, callback, user_data);
    case kMfKombra:
      return run_kombra(mf_inputs, mf_count, gain_map, 1, param, output);
    case kMfZettar:
      return qj_zettar(handle, mf_inputs, output, bgr, mf_count, gain_map, param, tuning, callback,
                       user_data);
    case kMfTileFusion:
      return run_mf_fusion(mf_inputs, output, mf_count, gain_map, param, tuning, callback,
                           user_data);
    default:
      // Any other mode merges nothing and leaves the output and the crop alone.
      return dl::kOk;
  }
}

}  // namespace

int muliti_frames_denoise(NyxelHDR_Handle* handle, std::vector<ODL_RAWImage>& mf_inputs,
                          cv::Mat& output, cv::Mat& bgr, int mf_mode, int mf_count,
                          const cv::Mat& gain_map, NyxelHDR_Param* param, const NyxelTuning& tuning,
                          fnCallback callback, void* user_data) {
  dl::engine_log(1, "muliti_frames_denoise in, mf_mode=%d", mf_mode);
  mf_count = std::min(mf_count, QJ_KOMBRA_MaxInput);
  const int status = MergeWith(handle, mf_inputs, output, bgr, mf_mode, mf_count, gain_map, param,
                               tuning, callback, user_data);
  // Failed and cancelled merges are recorded too; only kNotMerged is left out.
  if (status != kNotMerged) dl::trace::Merge(mf_mode);
  return status;
}

bool convertRaw2Pixd(cv::Mat& merged, cv::Mat& output, int pattern, int depth, int tone_param) {
  if (tone_param < 1) return false;
  // CV_16UC1 or CV_16SC1, spelled as the image library's macros expand.
  for (const cv::Mat* m : {&merged, &output}) {
    const cv::Mat& src = *m;
    DL_ASSERT(src.type() == ((2) | ((1 - 1) << 3)) || src.type() == ((3) | ((1 - 1) << 3)));
  }
  const uint32_t format = combine_format(pattern, depth);
  PixdOffscreen src{
      format, merged.cols, merged.rows, {merged.ptr()}, {static_cast<int32_t>(merged.step)}};
  PixdOffscreen dst{
      format, output.cols, output.rows, {output.ptr()}, {static_cast<int32_t>(output.step)}};
  constexpr float kUnitGains[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  constexpr int32_t kZeroBlack[4] = {};
  constexpr uint32_t kWhite[4] = {4095, 4095, 4095, 4095};
  if (tarsel_raw_tone(nullptr, &src, &dst, tone_param, tone_param, 92, kUnitGains, kZeroBlack,
                      kWhite, 92, 64, 128, 0, 1, 1.0f) != dl::kOk)
    return false;
  // The tone-mapped frame goes back into `merged` as well, so both hold the same pixels on
  // success. On the false returns `merged` is not written here.
  CopyPixels(output, merged);
  dl::trace::RawTone();
  return true;
}
