// PNG files, for looking at what a test made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/burst.h"

namespace dl::test {

// Writes rows of 8-bit red, green, blue; false when the file cannot be written.
bool WritePng(const std::string& path, const uint8_t* rgb, int width, int height);

// Reads an 8-bit PNG as rows of `channels` bytes (1 gray, 3 red, green, blue), converting as
// needed; false when the file cannot be read.
bool ReadPng(const std::string& path, int channels, std::vector<uint8_t>* pixels, int* width,
             int* height);

// A quick look at a Bayer plane, as 8-bit red, green, blue rows: bilinear demosaic, black taken
// away, brightened by `exposure`, gamma 2.2.
std::vector<uint8_t> PreviewRgb(const RawPlane& plane, BayerPattern pattern, int black_level,
                                int white_level, double exposure = 1.0);

bool WritePreviewPng(const std::string& path, const RawPlane& plane, BayerPattern pattern,
                     int black_level, int white_level, double exposure = 1.0);

}  // namespace dl::test
