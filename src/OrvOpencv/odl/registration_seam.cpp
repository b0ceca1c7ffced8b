// Stand-ins for the registration stages: nothing is fused, measured or warped.
// TODO(registration): delete with registration_seam.h when the stages join the build.
#include "OrvOpencv/odl/registration_seam.h"

#include "OrvOpencv/odl/library_seams.h"

namespace {

class AbsentTileFusion final : public MF_Impl {
 public:
  explicit AbsentTileFusion(const ODL_RAWImage& first)
      : rect_(0, 0, first.i32Width, first.i32Height) {}
  void set_noise_scale(float) override {}
  void set_option(int) override {}
  void set_tilesize(int) override {}
  void set_callback(HostCallback, void*) override {}
  int process() override { return dl::kLibraryAbsent; }
  cv::Rect get_valid_rect() const override { return rect_; }
  void release_buffers() override {}

 private:
  cv::Rect rect_;
};

}  // namespace

std::unique_ptr<MF_Impl> create_mf_impl(std::vector<ODL_RAWImage>& frames, int, const dl::LscTable&,
                                        const cv::Mat&) {
  return std::make_unique<AbsentTileFusion>(frames.front());
}

bool get_warp_martix(RAW_HDR&) { return false; }

bool warp_raw_frame(const cv::Mat&, cv::Mat&, const cv::Mat&, const cv::Mat&) { return false; }
