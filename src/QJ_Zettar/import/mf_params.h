// The parameters of one run on the GPU, derived from the frames' metadata.
#pragma once

#include <array>
#include <cstdint>

namespace zettar {

inline constexpr int kMaxLevels = 10;
// Entries of the per-level patch presets, and of the per-level search variants.
inline constexpr int kPresetLevels = 20;
inline constexpr int kSearchModes = kMaxLevels + 1;

struct MetaPara {
  int32_t width = 0, height = 0;
  int32_t depth = 0, patt = 0;
  uint32_t u32PixelArrayFormat = 0;
  int32_t black_level = 0;
  std::array<float, 4> awb_gain{};  // blue, green, green, red
  float sensorGain = 1, ispGain = 1;
  bool isNeedLSC = false;
  std::array<const float*, 4> lsc_table{};  // red, green of red rows, green of blue rows, blue
  int32_t lsc_width = 17, lsc_height = 13;
};

struct ocl_para {
  int32_t height = 0, width = 0, half_height = 0, half_width = 0;
  uint32_t pat = 0;                 // two bits per site of an 8 x 2 block: 0 blue, 1 green, 2 red
  std::array<float, 3> awb_gain{};  // blue, green, red
  float sensorGain = 1, ispGain = 1, iso = 100;
  bool isNeedLSC = false;
  int32_t black_level = 0, rawsat = 0;
  float rawA = 0, rawB = 0;                 // noise variance A x mean + B on the luminance scale
  std::array<const float*, 4> lsc_table{};  // top-left, top-right, bottom-left, bottom-right
  std::array<int32_t, 2> lsc_size{};        // width, height
  int32_t demosaic_mode = 0;
  // The adaptive demosaic's options: luma and chroma in place of Lab for the homogeneity, and
  // a median refinement of blue and red.
  uint32_t ahd_use_yuv = 0, ahd_median = 0;
  int32_t luminary_variant = 1;  // 0: with lens shading, the second luminance kernel
  int32_t levels = 0;            // pyramid levels above the half-size gray image
  // The flow: levels `levels` down to `finest_level` are searched; level 0 is the half-size
  // gray image itself. Per level: square patches of `patch_size` every `patch_stride` pixels,
  // `border_size` pixels of border around the current frame's level, and the search variant
  // (1 rows and columns, 0 two passes of `search_iter` / 2 descent steps each).
  int32_t finest_level = 1;
  std::array<int32_t, kPresetLevels> patch_size{}, patch_stride{}, border_size{}, patch_size_half{};
  int32_t search_iter = 30;
  std::array<int32_t, kSearchModes> search_mode{};
};

// The Bayer word of a pattern number (0 RGGB, 1 BGGR, 2 GRBG, 3 GBRG); 0 for another.
uint32_t BayerWord(int patt);
// Depth and pattern of an accepted input format; false for another.
bool DecodeRawFormat(uint32_t format, int32_t* depth, int32_t* patt);
// The colour (0 blue, 1 green, 2 red) of a site under a Bayer word.
inline int SiteColour(uint32_t pat, int x, int y) {
  return static_cast<int>((pat >> ((((y << 1) & 14) + (x & 1)) << 1)) & 3u);
}
// Pyramid levels for a working size; below 1 when the size is too small to align.
int PyramidLevels(int width, int height);
ocl_para MakeOclPara(const MetaPara& meta);

}  // namespace zettar
