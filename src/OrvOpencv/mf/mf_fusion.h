// The engine's own multi-frame merge: a burst of Bayer frames of one exposure is merged, tile by
// tile, into the buffer of the first frame, with weights that fall off with the difference of
// each matched tile from the reference relative to a noise model.
//
// `process` runs, in order: the set-up; the per-frame normalisation into a quad-packed 14-bit
// layout and the frame alignment (mf_prepare.cpp); the tile matching and match weights
// (patch_match.cpp); the fusion weights and the windowed merge (mf_merge.cpp); the repacking
// of the merged frame into its Bayer layout. The frames are changed in place.
#pragma once

#include <opencv2/core.hpp>

#include <functional>
#include <memory>
#include <vector>

#include "OrvOpencv/mf/lens_shading.h"
#include "common/raw_image.h"
#include "dusklite_types.h"
#include "platform/corvex_mem.h"

namespace dl {

class MF_Base {
 public:
  virtual ~MF_Base() = default;
  virtual void set_noise_scale(float scale) = 0;
  virtual void set_tilesize(int size) = 0;
  virtual void set_option(int option) = 0;
  // 0 when merged, 6 when the progress callback asked to stop, 2 when the frames are too
  // small for the tile size.
  virtual int process() = 0;
  virtual OrvRect get_valid_rect() = 0;
  virtual void release_buffers() = 0;
};

using MfCallback = std::function<int(int, int, void*)>;

class MF_Impl : public MF_Base {
 public:
  MF_Impl(const std::vector<ODL_RAWImage>& rawinputs, int fnum, const LscTable* lsc_table,
          const cv::Mat& lsc_map);

  void set_noise_scale(float scale) override { noise_scale = scale; }
  void set_tilesize(int size) override { tilesize = size; }
  void set_option(int value) override { option = value; }
  int process() override;
  OrvRect get_valid_rect() override;
  void release_buffers() override;

  // Members, in the order the steps use them.
  void* user_data = nullptr;
  MfCallback mf_callback;
  CorvexMemMgr mem_mgr = nullptr;
  std::vector<cv::Mat> raws;           // CV_16SC1 views of the frames
  std::vector<cv::Mat> packed;         // CV_16SC4 views: one quad per element
  std::vector<cv::Mat> match_images;   // CV_16UC1, one 10-bit value per quad
  std::vector<cv::Mat> grays;          // CV_8UC1, gamma-coded match images
  std::vector<cv::Mat> match_weights;  // CV_32FC1 per merge tile
  std::vector<cv::Mat> motion_fields;  // CV_32SC2 per merge tile
  std::vector<cv::Mat> track_grays;    // CV_8UC1 at half the size of grays
  cv::Mat lsc_map;                     // CV_16UC1, Q10 per sample
  cv::Size szraw, szhalf;
  int fnum = 0;
  int ref_id = 0;
  float isp_gain = 1, sensor_gain = 1, total_gain = 1;
  float wb_gains[3] = {1, 1, 1};
  float wb_bayer[4] = {1, 1, 1, 1};
  int width = 0, height = 0;
  int bit_depth = 10;
  int black_levels[4] = {};
  int lux_index = 0;
  int noise_mode = 1;
  int bayer = 0;
  std::vector<uint8_t> gamma_lut;
  const LscTable* lsc_table = nullptr;
  std::vector<std::vector<double>> homo_matrix;
  float noise_scale = 4;
  float noise_a = 0, noise_b = 0;
  int tilesize = 64;
  int option = 0;
  int nthreads = 1;
  float dark_thresh = 0.05f;

 private:
  [[nodiscard]] bool prepare();
  [[nodiscard]] bool keep_going();
  void normalise_frame(int i);
  void align_frames();
  void match_tiles();
  void weigh_matches();
  void fusion_weights();
  void merge();
};

// A new object with noise scale 4, tile size 64 and option 0.
std::shared_ptr<MF_Impl> create_mf_impl(const std::vector<ODL_RAWImage>& rawinputs, int fnum,
                                        const LscTable* lsc_table, const cv::Mat& lsc_map);

}  // namespace dl
