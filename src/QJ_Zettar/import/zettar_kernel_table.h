// The module's kernel table: every kernel by index, with the program that holds it. Pattern
// variants (digits 0 to 3 for RGGB, GBRG, BGGR, GRBG, by the colour rule of the Bayer word) share
// one source built with the variant's defines; two resizing kernels carry build options of their
// own.
#pragma once

#include <cstdint>
#include <span>

#include "QJ_Zettar/import/ocl_context.h"

namespace zettar {

enum class Kernel : int {
  kLenshade = 0,
  kLuminary = 1,
  kMerge2 = 2,
  kInterGG2 = 3,
  kAhdInterB0 = 4,  // to 7 by pattern
  kAhdInterR0 = 8,  // to 11 by pattern
  kCieLab2 = 12,
  kCieYuv = 13,
  kHomoMap = 14,
  kBox = 15,
  kHo2Bgr = 16,
  kMedianFilter0 = 17,
  kMedianFilter1 = 18,
  kMedianFilter2 = 19,
  kBgr2Yuv = 20,
  kBgr2Yuv2 = 21,
  kPpgMerge = 22,
  kPpgInterG = 23,
  kPpgInterB0 = 24,  // to 27 by pattern
  kPpgInterR0 = 28,  // to 31 by pattern
  kCalGrayImg = 32,
  kCopyDataUchar = 33,
  kCopyDataFloat = 34,
  kResizeArea = 35,
  kSetZero = 36,
  kCopyMakeBorder = 37,
  kSpatialGradient = 38,
  kStructureTensorHor = 39,
  kStructureTensorVer = 40,
  kSearchFwd1 = 41,
  kSearchFwd2 = 42,
  kSearchBwd1 = 43,
  kSearchBwd2 = 44,
  kDensification = 45,
  kResizeLn = 46,
  kBox0Step1 = 47,
  kBox0Step2 = 48,
  kWarpDiff = 49,
  kBoxStep1 = 50,
  kBoxStep2 = 51,
  kFusion1 = 52,
  kFusion25 = 53,
  kNormalize = 54,
  kLuminary0 = 55,
  kBoxC2 = 56,
  kLuminary1 = 57,
  kSearchFwd0_1 = 58,
  kSearchBwdVer = 59,
  kSearchFwdVer = 60,
  kSearchBwd0_1 = 61,
  kCount
};

// The pattern variant of a Bayer word: 0 RGGB (0x16161616), 1 GBRG (0x61616161), 2 BGGR
// (0x94949494), 3 GRBG (0x49494949); -1 for another word.
int PatternVariant(uint32_t pat);
// The variant's kernel, counted from the family's first; kCount for an unknown word, which
// finds no kernel.
Kernel ByPattern(Kernel first, uint32_t pat);

// Every entry by index. An entry without a binary has no kernel here: the context builds none
// for it, and a launch of it fails.
std::span<const ocl::ZettarKernelEntry> ZettarKernelTable();

}  // namespace zettar
