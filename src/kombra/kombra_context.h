// The merge's working record: per-frame channel planes, luminance, homographies, block
// matches and weights, and the accumulators of the fusion. Index 0 of every per-frame list is
// the reference once it has been chosen; `input`[0] is always the caller's frame 0.
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <vector>

namespace kombra {

// Blue, green of even rows, green of odd rows, red.
using ChannelPlanes = std::array<cv::Mat, 4>;

struct kombra_context {
  int verbose = 0;
  int spatial = 1;
  int tilesize = 16;
  float csvar = 8.0f;
  float bdlarge = 0.5f;
  float rawiso = 0;
  float noisea = 0, noiseb = 0;
  int blacklevel = 0, whitelevel = 0;
  float wbgain[3] = {1, 1, 1};
  int count = 0;
  int idxref = 0;
  int brows = 0, bcols = 0;
  int chktime = 2147483647;
  int chkcount = 4;
  std::vector<cv::Mat> input;  // CV_16SC1 crop views; element 0 receives the result
  int stageno = 0;
  int lumbits = 0, lummax = 0;
  int64_t tickstart = 0, tickacc = 0, tickdead = 0;
  std::vector<ChannelPlanes> planes;
  std::vector<ChannelPlanes> accum;
  std::vector<std::array<double, 9>> homographies;
  std::vector<cv::Mat> luma;
  std::vector<cv::Mat> gray8;
  std::vector<cv::Mat> matches;
  std::vector<cv::Mat> weights;
  cv::Mat window;  // 17 x 16 CV_32F: the overlap window and its edge compensation
  cv::Mat gamma8;  // 1 x (lummax + 1) CV_8U

  int hrows() const { return brows / 2; }
  int hcols() const { return bcols / 2; }
};

// A homography whose last entry is this marks a frame that has none.
inline constexpr double kNoHomography = -1.0;

void kombra_implement(kombra_context* ctx);
// Releases every list and matrix of the record and puts its defaults back.
void kombra_ctx_free(kombra_context* ctx);

// Stages of the merge, in the order kombra_implement runs them.
void kombra_prepare(kombra_context* ctx);
void kombra_luminary(kombra_context* ctx);
void kombra_select_reference(kombra_context* ctx);
void kombra_homography_stage(kombra_context* ctx);
void kombra_match_stage(kombra_context* ctx);
void kombra_weight_stage(kombra_context* ctx);
void kombra_fusion_stage(kombra_context* ctx);
void kombra_summary(kombra_context* ctx);
void kombra_normalize(kombra_context* ctx);

// Drops the frames f >= 1 whose flag is 0 from every per-frame list and lowers `count`, so
// that later stages see only frames that a stage before them completed.
void keep_completed_frames(kombra_context* ctx, const std::vector<uint8_t>& done);

// The 16-bit conversion table of a site class: lrint(scale x (v - black)) for v of every
// signed 16-bit value, clamped.
void fill_forward_row(int16_t* row, double scale, int black, int lo, int hi);

}  // namespace kombra
