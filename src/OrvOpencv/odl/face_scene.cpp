// Face and scene analysis of the HDR object: the portrait mask and the face exposure gain,
// and the scene mask. A segmentation that is refused or fails leaves no mask.
#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "OrvOpencv/odl/raw_hdr.h"
#include "OrvOpencv/odl/segmentation_seam.h"
#include "common/engine_log.h"

namespace {

constexpr int kPortraitChannels = 3;  // the model's input is colour whatever it reports

PixdOffscreen Record(const cv::Mat& m) {
  PixdOffscreen r{};
  r.u32PixelArrayFormat = m.channels() == 3 ? 0x201 : 0x701;
  r.i32Width = m.cols;
  r.i32Height = m.rows;
  r.ppu8Plane[0] = const_cast<uint8_t*>(m.ptr());
  r.pi32Pitch[0] = static_cast<int32_t>(m.step);
  return r;
}

int Degrees(int code) { return code >= 1 && code <= 4 ? (code - 1) * 90 : code; }

void get_portrait_mask(RAW_HDR& hdr, MurvelNet* model) {
  DL_ASSERT(hdr.ref_thumb.type() == CV_8UC3);
  int32_t w = 112, h = 112, channels = kPortraitChannels;
  (void)OSEG_GetInfo(model, &w, &h, &channels);
  channels = kPortraitChannels;
  cv::Mat input(h, w, CV_8UC3), mask(h, w, CV_8UC1);
  PixdOffscreen src = Record(hdr.ref_thumb);
  const int angle =
      hdr.faces->pi32FaceOrientation != nullptr ? hdr.faces->pi32FaceOrientation[0] : 0;
  if (OSEG_PreProcess(model, &src, nullptr, angle, input.ptr(), 0) != 0 ||
      OSEG_Process(model, input.ptr(), mask.ptr()) != 0) {
    hdr.portrait_mask.release();
    return;
  }
  if (angle == 90) cv::rotate(mask, mask, cv::ROTATE_90_COUNTERCLOCKWISE);
  if (angle == 180) cv::rotate(mask, mask, cv::ROTATE_180);
  if (angle == 270) cv::rotate(mask, mask, cv::ROTATE_90_CLOCKWISE);
  cv::resize(mask, hdr.portrait_mask, hdr.ref_thumb.size(), 0, 0, cv::INTER_LINEAR);
}

void get_scene_segmask(RAW_HDR& hdr, HolvaneHandle scene) {
  const int r = hdr.orientation;
  if (r != 0 && r != 90 && r != 180 && r != 270) return;
  dl::engine_log(2, "device_orient=%d", r);
  DL_ASSERT(hdr.ref_thumb.type() == CV_8UC3);
  // The library writes rows at the width rounded up to 4: the buffer is that wide.
  const int pitch = (hdr.ref_thumb.cols + 3) / 4 * 4;
  cv::Mat padded(hdr.ref_thumb.rows, pitch, CV_8UC1, cv::Scalar(0));
  PixdOffscreen src = Record(hdr.ref_thumb);
  PixdOffscreen dst = Record(padded);
  dst.i32Width = hdr.ref_thumb.cols;
  uint16_t angle = static_cast<uint16_t>(r);
  if (HOLVANE_Process(scene, &src, &angle, &dst) != 0) {
    hdr.scene_segmask.release();
    return;
  }
  hdr.scene_segmask = padded.colRange(0, hdr.ref_thumb.cols).clone();
}

}  // namespace

void calc_face_adrcgain(RAW_HDR& hdr) {
  hdr.face_drcgain = 1.0f;
  if (hdr.faces == nullptr || hdr.faces->lFaceNum <= 0) return;
  const cv::Mat& ref = hdr.norm_grays[hdr.ref_id];
  DL_ASSERT(ref.type() == CV_8UC1);
  const OrvRect& f = hdr.faces->pFaceRects[0];
  const int l = f.left / 4, t = f.top / 4, r = f.right / 4, b = f.bottom / 4;
  const int w = std::abs(r - l), h = std::abs(b - t);
  int x0 = std::max(l - w, 0), x1 = std::min(r + w, ref.cols - 1);
  int y0 = std::max(t - h, 0), y1 = std::min(b + h, ref.rows - 1);
  const int angle =
      hdr.faces->pi32FaceOrientation != nullptr ? hdr.faces->pi32FaceOrientation[0] : 0;
  if (angle == 0) y1 = b;
  if (angle == 90) x1 = r;
  if (angle == 180) y0 = t;
  if (angle == 270) x0 = l;
  if (w * h + 1 < 20) return;
  const auto bright_mean = [&](int xa, int xb, int ya, int yb) {
    float sum = 0, count = 0;
    for (int y = std::max(ya, 0); y < std::min(yb, ref.rows); ++y)
      for (int x = std::max(xa, 0); x < std::min(xb, ref.cols); ++x)
        if (ref.at<uint8_t>(y, x) >= 9) {
          sum += ref.at<uint8_t>(y, x);
          ++count;
        }
    return sum / (1 + count);
  };
  const float bg = bright_mean(x0, x1, y0, y1);
  const float lumi = std::max(bright_mean(l, r, t, b), 1.0f);
  float all = 0;
  for (int y = std::max(t, 0); y < std::min(b, ref.rows); ++y)
    for (int x = std::max(l, 0); x < std::min(r, ref.cols); ++x) all += ref.at<uint8_t>(y, x);
  const float mean_all = all / static_cast<float>(w * h + 1);
  // A black face has no mean to compare the background with.
  const float ratio = mean_all > 0 ? std::min(bg, 1.5f * lumi) / mean_all : 0.0f;
  hdr.face_drcgain = std::clamp(0.5f * (128 / lumi + ratio), 1.0f, 1.35f);
  hdr.face_lumi = static_cast<int32_t>(lumi);
  if (lumi < 138 && hdr.face_drcgain < 1.25f)
    hdr.face_drcgain = std::clamp(0.5f * (120 / lumi + ratio), 1.0f, 1.35f);
  dl::engine_log(2, "face_drcgain=%f,face_lumi=%d", static_cast<double>(hdr.face_drcgain),
                 hdr.face_lumi);
}

void get_face_scene_info(RAW_HDR& hdr, void* scene, MurvelNet* model) {
  // The analysis works on the alignment's thumbnails; without them there is nothing to see.
  if (!hdr.aligned) return;
  const bool faces = hdr.faces != nullptr && hdr.faces->lFaceNum > 0;
  if (faces) {
    for (int i = 0; i < hdr.faces->lFaceNum && hdr.faces->pi32FaceOrientation != nullptr; ++i)
      hdr.faces->pi32FaceOrientation[i] = Degrees(hdr.faces->pi32FaceOrientation[i]);
    get_portrait_mask(hdr, model);
    calc_face_adrcgain(hdr);
  }
  if (hdr.tuning.sky_strength > 0) get_scene_segmask(hdr, scene);
  // TODO(fusion): the sky weight, calc_ghost_area and calc_frame_ghost_masks with the ghost
  // statistics follow here.
}
