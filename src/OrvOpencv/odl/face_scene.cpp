// Face and scene analysis of the HDR object: the portrait mask and the face exposure gain,
// and the scene mask. A segmentation that is refused or fails leaves no mask.
#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "OrvOpencv/mf/align.h"
#include "OrvOpencv/mf/raw_warp.h"
#include "OrvOpencv/odl/fusion/fusion_lut.h"
#include "OrvOpencv/odl/raw_hdr.h"
#include "common/engine_log.h"
#include "segmentation/holvane.h"
#include "segmentation/oseg.h"

namespace {

constexpr int kPortraitChannels = 3;  // the model's input is colour whatever it reports

// The record borrows the pixels: it holds the address and byte step of `m`, so `m` must outlive
// it, and a callee that writes through the record writes into `m` despite the const.
PixdOffscreen Record(const cv::Mat& m) {
  PixdOffscreen r{};
  r.u32PixelArrayFormat = m.channels() == 3 ? 0x201 : 0x701;
  r.i32Width = m.cols;
  r.i32Height = m.rows;
  r.ppu8Plane[0] = const_cast<uint8_t*>(m.ptr());
  r.pi32Pitch[0] = static_cast<int32_t>(m.step);
  return r;
}

// Codes 1 to 4 become 0, 90, 180 and 270, so 2 gives 90, and other values pass through. Converting
// an already converted angle therefore changes nothing.
int Degrees(int code) { return code >= 1 && code <= 4 ? (code - 1) * 90 : code; }

// The earlier exposures' thumbnails warped onto the reference, each with its valid rectangle.
void WarpThumbnails(RAW_HDR& hdr) {
  hdr.warped_grays.assign(hdr.fusion_num, cv::Mat());
  cv::Mat scratch(hdr.thumb_h, hdr.thumb_w, CV_8UC1);
  for (int i = 0; i < hdr.fusion_num; ++i) {
    if (i >= hdr.ref_id) {
      // From the reference on nothing is warped: the entry is a header over the same pixels as
      // `norm_grays[i]`, so writing to one changes the other.
      hdr.warped_grays[i] = hdr.norm_grays[i];
      continue;
    }
    cv::Mat map_x, map_y;
    dl::convert2Maps(hdr.offsetX[i], hdr.offsetY[i], map_x, map_y);
    OrvRect r{};
    (void)dl::get_warp_croprect(hdr.native_grays[i], scratch, hdr.homo_matrix[i], &r);
    hdr.valid_rects[i] = {r.left, r.top, r.right, r.bottom};
    // remap cannot work in place, hence the detour through `scratch`. These two planes are
    // replaced by their warped versions, so a second run on the same shot would warp them twice;
    // `norm_grays` keeps its unwarped pixels.
    for (cv::Mat* m : {&hdr.native_grays[i], &hdr.thumb_grays[i]}) {
      cv::remap(*m, scratch, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_REFLECT_101, 0);
      scratch.copyTo(*m);
    }
    // Nearest sampling keeps existing gray levels here, where the linear remap above blends
    // neighbours.
    cv::remap(hdr.norm_grays[i], hdr.warped_grays[i], map_x, map_y, cv::INTER_NEAREST,
              cv::BORDER_REFLECT_101, 0);
  }
}

void get_sky_weight(RAW_HDR& hdr) {
  const cv::Mat& ref_img = hdr.native_grays[hdr.ref_id];
  DL_ASSERT(ref_img.type() == ((0) | ((1 - 1) << 3)));  // CV_8UC1, as the macros expand
  // The loop below walks both planes with one flat index, which is valid only for equal sizes and
  // rows without padding.
  DL_ASSERT(ref_img.size() == hdr.scene_segmask.size() && ref_img.isContinuous() &&
            hdr.scene_segmask.isContinuous());
  hdr.sky_weight.create(hdr.scene_segmask.size(), CV_8UC1);
  float lut[256];
  dl::gauss_weight_lut(lut, 48, 2, 24.0f);
  const size_t n = ref_img.total();
  size_t sky = 0;
  for (size_t p = 0; p < n; ++p) {
    const bool is_sky = hdr.scene_segmask.data[p] == kSkyLabel;
    // Pixels outside the sky get 0. For a sky pixel, strength 0.5 and a table value of 1 give
    // 127.5, stored as 128; larger products saturate at 255.
    const float s = hdr.tuning.sky_strength * lut[ref_img.data[p]] * (is_sky ? 255.0f : 0.0f);
    hdr.sky_weight.data[p] = static_cast<uint8_t>(std::clamp(std::round(s), 0.0f, 255.0f));
    sky += is_sky;
  }
  // The sky must cover about 2% of the thumbnail: of 750000 pixels, at least 15000. The wide box
  // then feathers the weight across the sky border; a smaller sky is dropped altogether.
  if (sky >= n / 50)
    cv::boxFilter(hdr.sky_weight, hdr.sky_weight, -1, cv::Size(71, 71), cv::Point(-1, -1), true,
                  cv::BORDER_REFLECT_101);
  else
    hdr.sky_weight.setTo(0);
}

void GhostStatistics(RAW_HDR& hdr) {
  const double area = static_cast<double>(hdr.hl_ghost.total());
  // The ratios are taken before the blur further down, which spreads `hl_ghost` in place and would
  // raise its count of non-zero pixels.
  hdr.ghost_hl_ratio = area > 0 ? static_cast<float>(cv::countNonZero(hdr.hl_ghost) / area) : 0;
  hdr.ghost_area_ratio = area > 0 ? static_cast<float>(cv::countNonZero(hdr.base_ghost) / area) : 0;
  dl::engine_log(2, "ghost_aera ratio=%f,ghost_hl_ratio=%f",
                 static_cast<double>(hdr.ghost_area_ratio),
                 static_cast<double>(hdr.ghost_hl_ratio));
  hdr.hl_edge_diff = 0;
  if (hdr.demosaic != 1) return;
  cv::boxFilter(hdr.hl_ghost, hdr.hl_ghost, -1, cv::Size(11, 11), cv::Point(-1, -1), true,
                cv::BORDER_REFLECT_101);
  const cv::Mat& a = hdr.warped_grays[hdr.ref_id];
  const cv::Mat& b = hdr.warped_grays[hdr.ref_id - 1];
  int edge_num = 0, diff_num = 0;
  for (int y = 0; y < hdr.hl_ghost.rows; ++y)
    for (int x = 0; x < hdr.hl_ghost.cols; ++x) {
      const int v = hdr.hl_ghost.at<uint8_t>(y, x);
      // Only the blurred rim of a ghost area is looked at. Where the mask held 0 or 255, this
      // range means 5 to 60 set pixels among the 121 under the box.
      if (v < 9 || v > 127) continue;
      ++edge_num;
      diff_num += std::abs(a.at<uint8_t>(y, x) - b.at<uint8_t>(y, x)) > 10;
    }
  if (edge_num > 500) {
    dl::engine_log(2, "edge_num=%d,edge_num=%d", edge_num, diff_num);
    // Above 3000 differing pixels the value is fixed; otherwise it is their share of the rim, so
    // 200 out of 999 gives 0.2. A rim of 500 pixels or fewer leaves 0.
    hdr.hl_edge_diff = diff_num > 3000 ? 0.52f : static_cast<float>(diff_num) / (edge_num + 1);
  }
  dl::engine_log(2, "hl_edge_diff=%f", static_cast<double>(hdr.hl_edge_diff));
}

// Rotates an 8-bit plane in place through a copy: 90 and 270 read `width` rows of `height`
// bytes and write `height` rows of `width` bytes, 180 keeps the shape; other angles leave the
// plane as it is.
void rotate_plane(uint8_t* plane, int width, int height, int angle) {
  const int code = angle == 90    ? cv::ROTATE_90_COUNTERCLOCKWISE
                   : angle == 180 ? cv::ROTATE_180
                   : angle == 270 ? cv::ROTATE_90_CLOCKWISE
                                  : -1;
  if (code < 0) return;
  const bool quarter = angle != 180;
  // The clone is needed because the rotation writes over the very bytes it reads.
  const cv::Mat src =
      cv::Mat(quarter ? width : height, quarter ? height : width, CV_8UC1, plane).clone();
  // This header already has the rotated size and type, so cv::rotate keeps the buffer and writes
  // into `plane` instead of allocating.
  cv::Mat dst(height, width, CV_8UC1, plane);
  cv::rotate(src, dst, code);
}

void get_portrait_mask(RAW_HDR& hdr, const ODL_FACEINFO* faces, MurvelNet* model) {
  const cv::Mat& src_bgr = hdr.ref_thumb;
  DL_ASSERT(src_bgr.type() == ((0) | ((3 - 1) << 3)));  // CV_8UC3, as the macros expand
  // The query's status is ignored, so the sizes start from usable values.
  uint32_t w = 112, h = 112, channels = kPortraitChannels;
  (void)OSEG_GetInfo(model, &w, &h, &channels);
  channels = kPortraitChannels;
  cv::Mat input(static_cast<int>(h), static_cast<int>(w), CV_8UC3);
  cv::Mat mask(static_cast<int>(h), static_cast<int>(w), CV_8UC1);
  PixdOffscreen src = Record(hdr.ref_thumb);
  // The first face's angle stands for the whole picture. It must already be in degrees, which
  // get_face_scene_info sees to before calling.
  const int angle = faces->pi32FaceOrientation != nullptr ? faces->pi32FaceOrientation[0] : 0;
  // On failure the mask is released, so later stages find it empty rather than left from earlier
  // work.
  if (OSEG_PreProcess(model, &src, nullptr, angle, input.ptr(), 0) != 0 ||
      OSEG_Process(model, input.ptr(), mask.ptr()) != 0) {
    hdr.portrait_mask.release();
    return;
  }
  // The model saw the picture turned by `angle`; its mask is turned back before it is stretched to
  // the thumbnail.
  rotate_plane(mask.ptr(), static_cast<int>(w), static_cast<int>(h), angle);
  cv::resize(mask, hdr.portrait_mask, hdr.ref_thumb.size(), 0, 0, cv::INTER_LINEAR);
}

void get_scene_segmask(RAW_HDR& hdr, HolvaneHandle* scene) {
  const int r = hdr.orientation;
  if (r != 0 && r != 90 && r != 180 && r != 270) return;
  dl::engine_log(2, "device_orient=%d", r);
  const cv::Mat& src_bgr = hdr.ref_thumb;
  DL_ASSERT(src_bgr.type() == ((0) | ((3 - 1) << 3)));  // CV_8UC3, as the macros expand
  // The library writes rows at the width rounded up to 4: the buffer is that wide.
  const int pitch = (hdr.ref_thumb.cols + 3) / 4 * 4;
  cv::Mat padded(hdr.ref_thumb.rows, pitch, CV_8UC1, cv::Scalar(0));
  PixdOffscreen src = Record(hdr.ref_thumb);
  PixdOffscreen dst = Record(padded);
  // The width stays the true one while the pitch is the padded one: 1022 columns are described as
  // width 1022, pitch 1024.
  dst.i32Width = hdr.ref_thumb.cols;
  uint16_t angle = static_cast<uint16_t>(r);
  if (HOLVANE_Process(scene, &src, &angle, &dst) != 0) {
    hdr.scene_segmask.release();
    return;
  }
  // The clone drops the padding columns and yields a continuous plane, which get_sky_weight
  // asserts.
  hdr.scene_segmask = padded.colRange(0, hdr.ref_thumb.cols).clone();
}

}  // namespace

void calc_face_adrcgain(RAW_HDR& hdr) {
  hdr.face_drcgain = 1.0f;
  if (hdr.faces == nullptr || hdr.faces->lFaceNum <= 0) return;
  const cv::Mat& ref_img = hdr.norm_grays[hdr.ref_id];
  DL_ASSERT(ref_img.type() == ((0) | ((1 - 1) << 3)));  // CV_8UC1, as the macros expand
  const OrvRect& f = hdr.faces->pFaceRects[0];
  const int l = f.left / 4, t = f.top / 4, r = f.right / 4, b = f.bottom / 4;
  // The background window reaches one face size beyond the face on each side, clipped to the
  // picture. The angle then cuts off one side: at 0 degrees, for example, nothing below the face
  // counts.
  const int w = std::abs(r - l), h = std::abs(b - t);
  int x0 = std::max(l - w, 0), x1 = std::min(r + w, ref_img.cols - 1);
  int y0 = std::max(t - h, 0), y1 = std::min(b + h, ref_img.rows - 1);
  const int angle =
      hdr.faces->pi32FaceOrientation != nullptr ? hdr.faces->pi32FaceOrientation[0] : 0;
  if (angle == 0) y1 = b;
  if (angle == 90) x1 = r;
  if (angle == 180) y0 = t;
  if (angle == 270) x0 = l;
  // A 16x16 face is 4x4 here, 17 with the added one, and keeps gain 1; a 5x4 face gives 21 and is
  // measured.
  if (w * h + 1 < 20) return;
  // Samples below 9 are left out, and the added one in the divisor turns an area without bright
  // samples into 0 instead of a division by zero.
  const auto bright_mean = [&](int xa, int xb, int ya, int yb) {
    float sum = 0, count = 0;
    for (int y = std::max(ya, 0); y < std::min(yb, ref_img.rows); ++y)
      for (int x = std::max(xa, 0); x < std::min(xb, ref_img.cols); ++x)
        if (ref_img.at<uint8_t>(y, x) >= 9) {
          sum += ref_img.at<uint8_t>(y, x);
          ++count;
        }
    return sum / (1 + count);
  };
  const float bg = bright_mean(x0, x1, y0, y1);
  const float lumi = std::max(bright_mean(l, r, t, b), 1.0f);
  float all = 0;
  for (int y = std::max(t, 0); y < std::min(b, ref_img.rows); ++y)
    for (int x = std::max(l, 0); x < std::min(r, ref_img.cols); ++x)
      all += ref_img.at<uint8_t>(y, x);
  const float mean_all = all / static_cast<float>(w * h + 1);
  // A black face has no mean to compare the background with.
  const float ratio = mean_all > 0 ? std::min(bg, 1.5f * lumi) / mean_all : 0.0f;
  // Averages two wishes: face brightness raised to 128, and face raised towards its background.
  // With `lumi`, `bg` and `mean_all` all 100 this is 0.5 * (1.28 + 1) = 1.14.
  hdr.face_drcgain = std::clamp(0.5f * (128 / lumi + ratio), 1.0f, 1.35f);
  hdr.face_lumi = static_cast<int32_t>(lumi);
  // A modest gain on a face below 138 is recomputed with target 120: the 1.14 above becomes 0.5 *
  // (1.2 + 1) = 1.1. Gains from 1.25 up stay.
  if (lumi < 138 && hdr.face_drcgain < 1.25f)
    hdr.face_drcgain = std::clamp(0.5f * (120 / lumi + ratio), 1.0f, 1.35f);
  dl::engine_log(2, "face_drcgain=%f,face_lumi=%d", static_cast<double>(hdr.face_drcgain),
                 hdr.face_lumi);
}

void get_face_scene_info(RAW_HDR& hdr, ODL_FACEINFO* faces, void* scene, MurvelNet* model) {
  const int n = hdr.fusion_num;
  WarpThumbnails(hdr);
  if (faces != nullptr && faces->lFaceNum > 0) {
    // Angles are rewritten in the caller's array, ahead of the two calls below that compare them
    // in degrees. calc_face_adrcgain reads its faces from `hdr.faces`, not from this argument.
    for (int i = 0; i < faces->lFaceNum && faces->pi32FaceOrientation != nullptr; ++i)
      faces->pi32FaceOrientation[i] = Degrees(faces->pi32FaceOrientation[i]);
    get_portrait_mask(hdr, faces, model);
    calc_face_adrcgain(hdr);
  }
  if (hdr.tuning.sky_strength > 0) get_scene_segmask(hdr, static_cast<HolvaneHandle*>(scene));
  if (!hdr.scene_segmask.empty()) get_sky_weight(hdr);

  hdr.base_ghost = cv::Mat::zeros(hdr.thumb_h, hdr.thumb_w, CV_8UC1);
  hdr.hl_ghost = cv::Mat::zeros(hdr.thumb_h, hdr.thumb_w, CV_8UC1);
  cv::Mat low_mask;
  dl::GhostTuning ghost{hdr.tuning.down_scale, hdr.tuning.ghost_thresh, hdr.tuning.hl_blob_ratio,
                        hdr.tuning.dark_blob_ratio, hdr.tuning.low_ghost_enable};
  dl::calc_ghost_area(hdr.warped_grays, hdr.evs, hdr.valid_rects, hdr.base_ghost, hdr.hl_ghost,
                      low_mask, hdr.hl_static_mask, hdr.ref_id, ghost, hdr.ref_total_gain);
  if (hdr.demosaic == 0) {
    dl::calc_frame_ghost_masks(hdr.native_grays, hdr.thumb_grays, hdr.norm_grays, hdr.frames,
                               hdr.bayer, hdr.bit_depth, hdr.base_ghost, hdr.hl_ghost, n,
                               hdr.ref_id);
    if (!low_mask.empty() && n == 3) {
      int count = 0;
      for (int y = 0; y < hdr.thumb_h; ++y)
        for (int x = 0; x < hdr.thumb_w; ++x)
          count += low_mask.at<uint8_t>(y, x) == 255 && hdr.norm_grays[1].at<uint8_t>(y, x) < 64;
      hdr.low_ghost_ratio = static_cast<float>(count) / static_cast<float>(low_mask.total());
      dl::engine_log(2, "low_ghost_ratio=%f", static_cast<double>(hdr.low_ghost_ratio));
    }
  }
  // Runs last, since it measures the finished masks and may blur `hl_ghost`.
  GhostStatistics(hdr);
}
