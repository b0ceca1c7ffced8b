// The registration stages the driver calls: the tile fusion, the exposure alignment of the HDR
// object, the raw warp of one frame and the valid rectangle after warping.
// TODO(registration): replace this file by the stages' headers when they join the build.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "OrvOpencv/mf/lens_shading.h"
#include "common/raw_image.h"

class RAW_HDR;

using HostCallback = std::function<int(int, int, void*)>;

// The tile fusion of a run of frames into the first one.
class MF_Impl {
 public:
  virtual ~MF_Impl() = default;
  virtual void set_noise_scale(float scale) = 0;
  virtual void set_option(int option) = 0;
  virtual void set_tilesize(int size) = 0;
  virtual void set_callback(HostCallback callback, void* user_data) = 0;
  virtual int process() = 0;  // 0, or 6 when the host cancelled
  virtual cv::Rect get_valid_rect() const = 0;
  virtual void release_buffers() = 0;
};

std::unique_ptr<MF_Impl> create_mf_impl(std::vector<ODL_RAWImage>& frames, int count,
                                        const dl::LscTable& lsc, const cv::Mat& gain_map);

// Thumbnails, mean luminances, homographies and offset maps of the HDR object's exposures.
// Returns false when nothing was measured.
bool get_warp_martix(RAW_HDR& hdr);

// Warps `src` by the block offsets into `dst` (both 16-bit, one frame). Returns false when
// nothing was warped.
bool warp_raw_frame(const cv::Mat& src, cv::Mat& dst, const cv::Mat& offset_x,
                    const cv::Mat& offset_y);
