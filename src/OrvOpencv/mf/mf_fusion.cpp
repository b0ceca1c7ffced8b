/*
 * Sets up and drives a burst merge. The constructor wraps the frame buffers without copying and
 * takes the first frame's metadata for the whole burst; prepare derives sizes, noise terms, tables
 * and per-frame slots from it. The steps that process then runs hand their results on through the
 * members, so each relies on those before it. Cancellation is polled up to weigh_matches; from
 * there the run goes to its end.
 */
#include "OrvOpencv/mf/mf_fusion.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cmath>

#include "OrvOpencv/mf/align.h"
#include "OrvOpencv/mf/cell_gains.h"
#include "common/engine_log.h"
#include "common/status.h"

namespace dl {
namespace {

// Frames are cut to whole 16-pixel blocks.
constexpr int kFrameAlign = 16;
constexpr int kGammaEntries = 1024;
constexpr int kWorkingDepth = 14;

// Maps 10-bit luma to 8 bits, rounded to nearest: a line below 0.018 and a power above, both about
// 0.081 at the joint. Entry 18 gives 20, entry 1023 gives 255.
std::vector<uint8_t> GammaTable() {
  std::vector<uint8_t> lut(kGammaEntries);
  for (int i = 0; i < kGammaEntries; ++i) {
    const double x = i * (1.0 / 1023);
    const double y = x < 0.018 ? 4.513774668618915 * x : 1.099 * std::pow(x, 0.45) - 0.099;
    lut[i] = static_cast<uint8_t>(255 * y + 0.5);
  }
  return lut;
}

}  // namespace

MF_Impl::MF_Impl(const std::vector<ODL_RAWImage>& rawinputs, int frames, const LscTable* table,
                 const cv::Mat& map)
    : lsc_map(map), fnum(frames), lsc_table(table) {
  DL_ASSERT(fnum <= static_cast<int>(rawinputs.size()));
  const ODL_RAWImage& f0 = rawinputs[0];
  width = f0.i32Width;
  height = f0.i32Height;
  szraw = cv::Size(width, height);
  for (int i = 0; i < fnum; ++i) {
    const ODL_RAWImage& r = rawinputs[i];
    // The step is in bytes and the pixels stay where they are, so the buffers must outlive this
    // object.
    raws.emplace_back(r.i32Height, r.i32Width, CV_16SC1, r.data, static_cast<size_t>(r.step));
  }
  bit_depth = f0.depth;
  bayer = f0.bayer;
  isp_gain = f0.ispGain;
  sensor_gain = f0.sensorGain;
  total_gain = f0.totalGain;
  lux_index = f0.lLuxIndex;
  std::copy(f0.lBlackLevel, f0.lBlackLevel + 4, black_levels);
  std::copy(f0.fWbGains, f0.fWbGains + 3, wb_gains);
  wb_gains_by_bayer(wb_gains, wb_bayer, bayer);
}

// Meant for one run per object: black_levels is rescaled in place, so 64 at 10 bits becomes 1024,
// and a second call would shift it again.
bool MF_Impl::prepare() {
  if (tilesize != 16 && tilesize != 32 && tilesize != 64) tilesize = 64;
  DL_CHECK((szraw.width | szraw.height) % 2 == 0);
  DL_CHECK(0 < fnum);
  // Frames that pass the host's size checks can still be too small for the tiles: the call
  // fails instead of the process.
  DL_HOST_CHECK_AS(std::min(szraw.width, szraw.height) > 4 * tilesize,
                   "zl_min(szraw.width, szraw.height) > 4 * tilesize", false);
  ref_id = 0;
  mem_mgr = nullptr;
  nthreads = std::max(1, cv::getNumThreads());
  // Only szraw is cut: 4000 x 3000 becomes 4000 x 2992, while width and height keep the full size
  // for the shading map.
  szraw =
      cv::Size(szraw.width / kFrameAlign * kFrameAlign, szraw.height / kFrameAlign * kFrameAlign);
  szhalf = szraw / 2;
  dark_thresh = lux_index >= 420 ? 0.05f + (lux_index - 420) / 1000.0f : 0.05f;
  const double g = 100 * (1.5 * sensor_gain) * isp_gain;
  // Intercept and slope of the variance that fusion_weights evaluates as noise_b + noise_a times
  // the tile mean. At unit gains g is 150, giving about 0.080 and 1.308.
  noise_a = static_cast<float>(0.0005 * g + 0.0050057);
  noise_b = static_cast<float>(0.00044 * g + 7.6e-7 * g * g + 1.225);
  noise_mode = lux_index <= 489 ? 1 : 2;
  gamma_lut = GammaTable();
  // A map handed in is used as it stands. Otherwise one is built, and without a table the zeroed
  // one yields white balance alone.
  if (lsc_map.rows == 0 || lsc_map.cols == 0) {
    lsc_map.create(height, width, CV_16UC1);
    LscTable disabled{};
    lsc_resize(lsc_table != nullptr ? *lsc_table : disabled, lsc_map, bayer, wb_gains);
  }
  grays.resize(fnum);
  packed.resize(fnum);
  match_images.resize(fnum);
  homo_matrix.assign(fnum, std::vector<double>(9));
  for (auto& h : homo_matrix) InitHomoMatrix(h);
  // Deeper frames are brought down to the working depth with their black levels.
  for (int& b : black_levels)
    b = bit_depth <= kWorkingDepth ? b << (kWorkingDepth - bit_depth)
                                   : b >> (bit_depth - kWorkingDepth);
  return true;
}

bool MF_Impl::keep_going() {
  if (!mf_callback || user_data == nullptr) return true;
  const int r = mf_callback(0, 0, user_data);
  if (r == kCallbackCancel) {
    engine_log(1, "mf_callback return=%d", r);
    return false;
  }
  return true;
}

int MF_Impl::process() {
  if (!prepare()) return kInvalidArgument;
  if (!keep_going()) return kCancelled;
  for (int i = 0; i < fnum; ++i) normalise_frame(i);
  // A stop from here on leaves the frames normalised and packed as quads, no longer in their Bayer
  // layout.
  if (!keep_going()) return kCancelled;
  align_frames();
  if (!keep_going()) return kCancelled;
  match_tiles();
  if (!keep_going()) return kCancelled;
  weigh_matches();
  fusion_weights();
  merge();
  // The packed reference back into its Bayer layout, in its own buffer.
  cv::Mat bayer_view(szraw.height, szraw.width, CV_16UC1, raws[0].data, raws[0].step);
  unpack_cells(packed[0], bayer_view);
  return kOk;
}

OrvRect MF_Impl::get_valid_rect() {
  return {8, 8, width / kFrameAlign * kFrameAlign, height / kFrameAlign * kFrameAlign};
}

void MF_Impl::release_buffers() {
  // For raws and packed this drops just the headers, as their pixels belong to the caller.
  for (auto* v :
       {&raws, &packed, &match_images, &grays, &match_weights, &motion_fields, &track_grays})
    v->clear();
  gamma_lut.clear();
}

std::shared_ptr<MF_Impl> create_mf_impl(const std::vector<ODL_RAWImage>& rawinputs, int fnum,
                                        const LscTable* lsc_table, const cv::Mat& lsc_map) {
  auto mf = std::make_shared<MF_Impl>(rawinputs, fnum, lsc_table, lsc_map);
  mf->set_noise_scale(4.0f);
  mf->set_tilesize(64);
  mf->set_option(0);
  return mf;
}

}  // namespace dl
