#include "QJ_Zettar/import/mf_params.h"

#include <algorithm>
#include <cmath>

#include "dusklite_types.h"

namespace zettar {
namespace {

// Colour 0 is blue: RGGB reads red, green / green, blue from the top-left site.
constexpr uint32_t kBayerWords[4] = {0x16161616u, 0x94949494u, 0x49494949u, 0x61616161u};

// Which of the caller's planes (red, green of red rows, green of blue rows, blue) each position
// top-left, top-right, bottom-left, bottom-right takes, by pattern.
constexpr int kLscPlanes[4][4] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 0, 3, 2}, {2, 3, 0, 1}};

struct RawFormatGroup {
  uint32_t base;
  int32_t depth;
};
constexpr RawFormatGroup kRawFormats[] = {
    {PIXD_PAF_RAW10_RGGB, 10}, {PIXD_PAF_RAW12_RGGB, 12}, {3393, 14}};
// Pattern numbers of the codes base + 0 to base + 3.
constexpr int32_t kFormatPatterns[4] = {0, 2, 3, 1};

// The noise model's scale from codes of 10 bits to the module's.
constexpr float kNoiseScale = 4.003911f;

}  // namespace

uint32_t BayerWord(int patt) { return patt >= 0 && patt < 4 ? kBayerWords[patt] : 0; }

bool DecodeRawFormat(uint32_t format, int32_t* depth, int32_t* patt) {
  for (const RawFormatGroup& group : kRawFormats) {
    if (format >= group.base && format < group.base + 4) {
      *depth = group.depth;
      *patt = kFormatPatterns[format - group.base];
      return true;
    }
  }
  return false;
}

int PyramidLevels(int width, int height) {
  const int h2 = height / 2, w2 = width / 2;
  if (std::min(h2, w2) < 32) return 0;
  const int a =
      static_cast<int>(std::log(std::max(h2, w2) * std::pow(2.0, -7)) / std::log(2.0) + 0.5);
  const int b =
      static_cast<int>(std::log(static_cast<double>(std::min(h2, w2) / 32)) / std::log(2.0));
  return std::min({a, b, kMaxLevels});
}

ocl_para MakeOclPara(const MetaPara& meta) {
  ocl_para p;
  p.pat = BayerWord(meta.patt);
  p.height = meta.height;
  p.width = meta.width;
  p.half_height = meta.height / 2;
  p.half_width = meta.width / 2;
  p.awb_gain = {meta.awb_gain[0], meta.awb_gain[1], meta.awb_gain[3]};
  p.sensorGain = meta.sensorGain;
  p.ispGain = meta.ispGain;
  p.iso = meta.ispGain * 100.0f * meta.sensorGain;
  p.rawsat = (1 << meta.depth) - 1;
  p.black_level = meta.black_level;
  p.isNeedLSC = meta.isNeedLSC;
  if (meta.patt >= 0 && meta.patt < 4) {
    for (int i = 0; i < 4; ++i) p.lsc_table[i] = meta.lsc_table[kLscPlanes[meta.patt][i]];
  }
  p.lsc_size = {meta.lsc_width, meta.lsc_height};
  const double g = p.iso;
  p.rawA = static_cast<float>(g * 0.0005 + 0.0050057) * kNoiseScale;
  p.rawB = static_cast<float>(g * 0.000394 + g * 7.06e-7 * g + 0.225) * kNoiseScale;
  p.luminary_variant = 1;
  p.levels = PyramidLevels(meta.width, meta.height);
  // Small patches on the finest searched level, large ones above it; level 0 is not searched.
  p.finest_level = 1;
  p.search_iter = 30;
  for (int k = 1; k < kPresetLevels; ++k) {
    const bool finest = k == 1;
    p.patch_size[k] = finest ? 8 : 32;
    p.patch_stride[k] = finest ? 6 : 24;
    p.border_size[k] = finest ? 8 : 32;
    p.patch_size_half[k] = finest ? 4 : 16;
  }
  for (int k = 0; k < kSearchModes; ++k) p.search_mode[k] = k <= 1 ? 1 : 0;
  return p;
}

}  // namespace zettar
