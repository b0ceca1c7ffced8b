// Stages of kombra_process beyond the merge.
#pragma once

#include <opencv2/core.hpp>

#include "kombra/kombra.h"

struct kombra_ai_state {
  int32_t verbose = 0;
  int32_t pattern = 0;
  float gain = 0;
  cv::Mat image;  // CV_16SC1 over the whole plane 0 of input[0]
  int32_t x = 0, y = 0, width = 0, height = 0;
  uint8_t* scratch = nullptr;  // plane 0 of the last input when there are at least 3
};

namespace kombra {

// Multiplies each site of `image` (working scale, blue at the top-left) by the gain that the
// four f32 planes of `lsc` give there, interpolated in 4.12 fixed point.
void kombra_lens_shading(cv::Mat& image, const PixdOffscreen& lsc);

// True when `lsc` is a table the lens-shading stage uses: at least 3 x 3.
bool lens_table_given(const PixdOffscreen& lsc);

// Brightens the mosaic `image` (working scale, CV_16SC1) in place by a smooth gain map, when it
// is at least 321 x 321. `scratch`, when given, is working memory of at least the image's
// samples rounded down to multiples of 16 in each direction.
void kombra_tone(cv::Mat& image, int verbose, uint8_t* scratch);

// The hook of an AI denoiser; this system has none.
void kombra_ai_denoise(kombra_ai_state* state);

}  // namespace kombra
