// Local tone operator on 10-bit luminance, in a logarithmic domain.
//
// The log-luminance is centred on a key between the image's mean and a fixed target; a
// multi-scale pyramid blend gives its local mean and local standard deviation; the normalised
// local contrast becomes a tone value, mapped through a smooth gain curve of strength
// tone_length that fades out towards the highlights, and a final S-curve of strength
// tone_contrast (0 .. 200; larger values count as 200).
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace dl {

// In place on a CV_16UC1 or CV_16SC1 image of codes 0 .. 1023.
void retinex_apply(cv::Mat& src, int tone_length, int tone_contrast, int bits);

// Mean of the row means, each an integer division.
int32_t calc_avgLum(const cv::Mat& image);
// Multi-scale local mean of a CV_16S image S, written into D (S's size and type).
void calc_local_lum(const cv::Mat& S, cv::Mat& D);

class RetinexImpl {
 public:
  RetinexImpl(cv::Mat& src, int tone_length, int tone_contrast, int bits);
  virtual ~RetinexImpl() = default;
  virtual void apply();

 private:
  void calc_local_tone();
  void build_tone_tables();

  cv::Mat src_;
  [[maybe_unused]] int bits_;  // as the caller gave it; the operator works on 10-bit codes
  int tone_length_;
  int tone_contrast_;
  cv::Mat log_lum_, local_sd, local_mean, tone_val;
  std::vector<uint16_t> gain_;      // indexed by the tone value as unsigned 16 bits
  std::vector<uint16_t> contrast_;  // indexed by a 12-bit linear level
};

}  // namespace dl
