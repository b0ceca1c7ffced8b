// Exposure fusion of the night pipeline: the luminance and ratio split of Bayer frames, the
// exposure weights, the Laplacian pyramid blending, and the two fusion roads built on them
// (linear fusion with its tone step, and demosaic-domain fusion).
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace dl {

// Splits a 16-bit Bayer frame into gamma-encoded luminance Y (through the 14-bit `lut`) and
// per-sample ratios to the linear luminance (Q14, saturated to 65535). rgb receives the
// bilinear demosaic after the night colour matrix. Y and ratio must be allocated (raw's size).
void raw_to_luma_ratio(const cv::Mat& raw, cv::Mat& rgb, cv::Mat& Y, cv::Mat& ratio, int pattern,
                       const int16_t* lut, int max_weighted);
// Rebuilds the Bayer frame in place of Y: ((lut[Y] + 1) ratio) >> 14, saturated to 16 bits.
void luma_ratio_to_raw(cv::Mat& Y, const cv::Mat& ratio, const int16_t* lut);

// Five normalised weight masks (summing to 2^bits - 1) for five brightness images from the
// darkest (0) to the brightest (4). All ten matrices continuous, 16-bit, one size.
void calc_weight_mask(const std::vector<cv::Mat>& images, std::vector<cv::Mat>& masks, int bits);
// dst = (sum image_k mask_k) >> weight_bit, saturated to signed 16 bits. At least two images.
void calc_mul_image16s(const std::vector<cv::Mat>& images, const std::vector<cv::Mat>& masks,
                       cv::Mat& dst, int weight_bit);
// The same for unsigned 16-bit images (ratio maps), saturated to 0 .. 65535.
void calc_mul_image16u(const std::vector<cv::Mat>& images, const std::vector<cv::Mat>& masks,
                       cv::Mat& dst, int weight_bit);

void calc_diff_image16s(const cv::Mat& src1, const cv::Mat& src2, cv::Mat& dst);
// Writes src1 + src2 into src2 (saturated); dst names src2.
void calc_add_image16s(const cv::Mat& src1, cv::Mat& dst);
void calc_edge_mask(const cv::Mat& weight, const cv::Mat& gray, cv::Mat& out, int gray_bit,
                    int weight_bit);
// The per-level gain (returned, at most 1) and lift of the collapse; changes B in place.
float adjust_pyramid_level(cv::Mat& B, const cv::Mat& mask, int has_mask, int gray_bit, int level,
                           int centre, float lift_max);

// Multi-resolution blend of n >= 2 signed 16-bit images by their weight masks, with brightness
// correction of the coarse levels. mask3 (protect) and mask4 (reference) are optional 8-bit.
void Laplacianblending(const std::vector<cv::Mat>& pImgArray,
                       const std::vector<cv::Mat>& pWeightmask, cv::Mat& dst, const cv::Mat& mask3,
                       const cv::Mat& mask4, int gray_bit, int weight_bit, int clamp,
                       int level_reduce, int centre, float lift_max);

// Tone stage of the linear-fusion road: fuses five synthetic exposures of a half-size copy of
// the 32-bit linear frame src and applies the result to src as a smooth per-pixel gain.
// ref is a half-size CV_16S matrix of Q10 brightness factors (its first element also sets the
// gain cap). The portrait mask is smoothed in place.
struct LinearFusionParams {
  int pattern = 0;
  int tone_length = 0;
  int tone_contrast = 15;
  int centre = 0;
  int curve_hl = 0;
  int out_bits = 14;
  float face_gamma = 1.0f;
  float hdr_offset = 0.0f;
  float lift_max = 0.0f;
};
void linear_fusion_scale_map(const cv::Mat& src, cv::Mat& dst, const cv::Mat& ref,
                             cv::Mat& portrait_mask, const cv::Mat& sky_weight,
                             const LinearFusionParams& params);

// Fusion of the demosaic-domain road: four exposures' luminances (14-bit codes, CV_16S) and
// ratio maps. weight_mask receives the fused weights (its first four frames); ratios[0] the
// fused ratios; out the finished fused luminance. Returns 0.
int RawHDRFusion(std::vector<cv::Mat>& weight_mask, std::vector<cv::Mat>& grays,
                 std::vector<cv::Mat>& ratios, const cv::Mat& hl_ghost, cv::Mat& base_ghost,
                 const cv::Mat& sky_weight, const cv::Mat& portrait_mask, cv::Mat& out,
                 const std::vector<int32_t>& mid_values, int centre, int curve_hl, float lift_max);

// The quarter-size thumbnails of the raw tone step: lum, the linear luminance in 12 bits, and
// thumb, its 10-bit tone code through `table` (tone_lut_10to14). Both CV_16S, allocated.
int raw_dro_downsample(const cv::Mat& raw, cv::Mat& thumb, cv::Mat& lum, int pattern, int bits,
                       const uint16_t* table);
// Local tone mapping of a Bayer frame in place (gains 1 to 32). The sky weight protects the
// sky from the retinex; the face curve acts inside the portrait mask. Both masks are smoothed
// in place. Returns 0.
int raw_dro_tonemap(cv::Mat& raw, cv::Mat& portrait_mask, cv::Mat& sky_weight, int pattern,
                    int bits, int tone_length, int tone_contrast, float face_gamma);

}  // namespace dl
