/*
 * Moves 8-bit pixels between memory and PNG files through libpng, and renders a 16-bit Bayer plane
 * as viewable colour. The writer uses libpng's row-pointer interface, where an error jumps back
 * into the function; the reader uses the `png_image` one, where calls return failure. A preview is
 * built in memory first, then handed to the same writer.
 */
#include "support/png.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "support/opencv_bayer.h"

namespace dl::test {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

bool WritePng(const std::string& path, const uint8_t* rgb, int width, int height) {
  // Closed on every return, the one after a long jump included, as that jump lands within this
  // function.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // Filled before setjmp, so that a jump back finds the vector complete and skips no destructor.
  std::vector<png_const_bytep> rows(height);
  for (int y = 0; y < height; ++y) rows[y] = rgb + static_cast<size_t>(y) * width * 3;
  // libpng reports errors by long jump; nothing here needs unwinding past this point.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(png, info, const_cast<png_bytepp>(rows.data()));
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool ReadPng(const std::string& path, int channels, std::vector<uint8_t>* pixels, int* width,
             int* height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  // Set between the two calls: the first fills in the file's own format, and the buffer size
  // depends on this one, e.g. 4 x 2 pixels in RGB take 24 bytes.
  image.format = channels == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
  pixels->assign(PNG_IMAGE_SIZE(image), 0);
  if (!png_image_finish_read(&image, nullptr, pixels->data(), 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  *width = static_cast<int>(image.width);
  *height = static_cast<int>(image.height);
  return true;
}

std::vector<uint8_t> PreviewRgb(const RawPlane& plane, BayerPattern pattern, int black_level,
                                int white_level, double exposure) {
  const cv::Mat bayer(plane.height, plane.width, CV_16UC1,
                      const_cast<uint16_t*>(plane.pixels.data()));
  cv::Mat bgr;
  cv::cvtColor(bayer, bgr, OpenCvBayerToBgr(pattern));
  // One entry for each 16-bit value, so no sample indexes outside it. With black 100, white 1100
  // and exposure 1, 600 is 0.5 linear and maps to 186.
  uint8_t curve[65536];
  for (int v = 0; v < 65536; ++v) {
    const double linear = std::max(0, v - black_level) * exposure / (white_level - black_level);
    curve[v] = static_cast<uint8_t>(std::lround(255.0 * std::pow(std::min(linear, 1.0), 1 / 2.2)));
  }
  std::vector<uint8_t> rgb(static_cast<size_t>(plane.width) * plane.height * 3);
  for (int y = 0; y < plane.height; ++y) {
    // OpenCV stores blue first, so `2 - c` below puts red first.
    const auto* in = bgr.ptr<cv::Vec3w>(y);
    uint8_t* out = &rgb[static_cast<size_t>(y) * plane.width * 3];
    for (int x = 0; x < plane.width; ++x)
      for (int c = 0; c < 3; ++c) out[3 * x + c] = curve[in[x][2 - c]];
  }
  return rgb;
}

bool WritePreviewPng(const std::string& path, const RawPlane& plane, BayerPattern pattern,
                     int black_level, int white_level, double exposure) {
  const std::vector<uint8_t> rgb = PreviewRgb(plane, pattern, black_level, white_level, exposure);
  return WritePng(path, rgb.data(), plane.width, plane.height);
}

}  // namespace dl::test
