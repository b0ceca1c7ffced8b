// Demosaicing of 16-bit Bayer frames into three-channel 16-bit images.
//
// Every method writes red, green and blue into channels 0, 1 and 2. Method 1 is OpenCV's
// bilinear conversion; the others are the classes declared in demosaic_methods.h, which share
// the base class here.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>

namespace dl {

enum DemosaicMethod : int {
  kDemosaicHomogeneity = 0,  // also every value not listed
  kDemosaicBilinear = 1,
  kDemosaicPatternGradient = 2,
  kDemosaicRatioCorrected = 3,
};

// The colour filter of each pattern as a 32-bit word: two bits per site, 0 red, 1 green, 2 blue.
inline constexpr uint32_t kBayerFilterWords[4] = {0x94949494, 0x61616161, 0x49494949, 0x16161616};

constexpr int FilterColour(uint32_t filters, int row, int col) {
  return static_cast<int>((filters >> ((((row << 1) & 14) | (col & 1)) << 1)) & 3);
}

// Rows of the frame that the pattern-gradient method reads on either side of a row it fills.
// A band of rows demosaiced with this many rows above and below it (fewer at the frame's top
// and bottom) comes out as in the demosaic of the whole frame; the band's first row must be of
// the frame's first row's parity, which an even reach keeps.
inline constexpr int kPatternGradientReach = 4;

// Fills dst (raw's size, three 16-bit channels) from raw (CV_16UC1 or CV_16SC1). For method 1
// dst must already have that size; the other methods allocate a CV_16UC3 dst otherwise.
void demosaic_raw(const cv::Mat& raw, cv::Mat& dst, int pattern, int method);

class Base_Demosaic {
 public:
  Base_Demosaic(const cv::Mat& raw, cv::Mat& dst, int pattern);
  Base_Demosaic(const Base_Demosaic&) = delete;
  Base_Demosaic& operator=(const Base_Demosaic&) = delete;

  virtual void process() = 0;
  // Interpolates only near set pixels of a half-resolution mask.
  virtual void process_masked(const cv::Mat& mask) {}
  virtual ~Base_Demosaic() = default;

 protected:
  int colour(int row, int col) const { return FilterColour(filters, row, col); }
  // Writes every raw sample into the output channel of its own colour.
  void spread_raw();
  // Fills the other colours of the pixels within `border` of the edge from the 3 x 3 means of
  // the samples that spread_raw placed.
  void average_border(int border);

  cv::Mat raw_img;
  cv::Mat dst;  // CV_16UC3 view of the caller's output
  cv::Size size;
  uint32_t filters;
};

}  // namespace dl
