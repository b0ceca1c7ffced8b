/*
 * Creates and frees images whose planes share a single block of memory. The format code selects a
 * layout from kLayouts, the layout gives each plane's pitch and rows, and their running sum gives
 * the plane offsets and the block size. The descriptor is allocated first, so each later failure
 * has to give it back before returning.
 */
#include "common/offscreen.h"

#include <cstddef>
#include <limits>
#include <optional>

namespace {

// A plane's pitch is the bytes of `width_num / width_den` samples a column, rounded up to a
// multiple of 4; it has height / height_den rows. Divisions truncate.
struct PlaneShape {
  int32_t width_num;
  int32_t width_den;
  int32_t height_den;
};

struct FormatLayout {
  uint32_t first;  // the codes first..last share the layout
  uint32_t last;
  int planes;
  PlaneShape shape[3];
};

constexpr PlaneShape kFull = {1, 1, 1};
constexpr PlaneShape kHalfWidth = {1, 2, 1};
constexpr PlaneShape kHalfHeight = {1, 1, 2};
constexpr PlaneShape kHalfBoth = {1, 2, 2};

// Both ends of a code range are included, and a code in a gap, such as 0x609, has no layout.
constexpr FormatLayout kLayouts[] = {
    {0x201, 0x201, 1, {{3, 1, 1}}},
    {0x301, 0x301, 1, {{3, 1, 1}}},
    {0x303, 0x303, 1, {{3, 1, 1}}},
    {0x401, 0x404, 1, {{3, 1, 1}}},
    {0x302, 0x302, 1, {{4, 1, 1}}},
    {0x304, 0x304, 1, {{4, 1, 1}}},
    {0x501, 0x508, 1, {{2, 1, 1}}},
    {0x601, 0x601, 3, {kFull, kHalfBoth, kHalfBoth}},
    {0x605, 0x605, 3, {kFull, kHalfBoth, kHalfBoth}},
    {0x602, 0x602, 3, {kFull, kHalfHeight, kHalfHeight}},
    {0x606, 0x606, 3, {kFull, kHalfHeight, kHalfHeight}},
    {0x603, 0x603, 3, {kFull, kHalfWidth, kHalfWidth}},
    {0x607, 0x607, 3, {kFull, kHalfWidth, kHalfWidth}},
    {0x604, 0x604, 3, {kFull, kFull, kFull}},
    {0x608, 0x608, 3, {kFull, kFull, kFull}},
    {0x701, 0x701, 1, {kFull}},
    {0x801, 0x802, 2, {kFull, kHalfHeight}},
    {0x803, 0x803, 2, {kFull, kFull}},
    {0xd00, 0xdff, 1, {{2, 1, 1}}},  // the RAW codes: 16-bit samples
    {0xe00, 0xeff, 1, {{6, 1, 1}}},
};

std::optional<FormatLayout> LayoutOf(uint32_t format) {
  for (const FormatLayout& layout : kLayouts)
    if (format >= layout.first && format <= layout.last) return layout;
  return std::nullopt;
}

// Rounds up by adding 3 and clearing the low two bits: 6 becomes 8, and 8 stays 8.
constexpr int64_t AlignTo4(int64_t bytes) { return (bytes + 3) & ~int64_t{3}; }

}  // namespace

extern "C" {

int32_t PixdOffscreenCreate(PixdOffscreen** image, int32_t width, int32_t height, uint32_t format,
                            CorvexMemMgr manager) {
  *image = nullptr;
  auto* descriptor = static_cast<PixdOffscreen*>(MMemAlloc(manager, sizeof(PixdOffscreen)));
  if (descriptor == nullptr) return kPixdOutOfMemory;
  *descriptor = {format, width, height, {}, {}};
  const std::optional<FormatLayout> layout = LayoutOf(format);
  if (!layout) {
    MMemFree(manager, descriptor);
    return kPixdUnsupportedFormat;
  }

  // Sizes beyond 32 bits, or from a negative side, are requests that cannot be met.
  constexpr int64_t kLimit = std::numeric_limits<int32_t>::max();
  // Once false it stays false, so one plane that is too large fails the whole image and no block
  // is requested.
  bool fits = width >= 0 && height >= 0;
  int64_t offsets[3] = {};
  int64_t total = 0;
  for (int k = 0; k < layout->planes; ++k) {
    const PlaneShape& shape = layout->shape[k];
    // The width is widened before the multiplication, so a wide multi-byte format does not
    // overflow 32 bits. For 0x601 at 6 x 5 the pitches are 8, 4 and 4, the rows 5, 2 and 2, the
    // offsets 0, 40 and 48, and the total 56.
    const int64_t pitch = AlignTo4(int64_t{width} * shape.width_num / shape.width_den);
    offsets[k] = total;
    total += pitch * (height / shape.height_den);
    fits = fits && pitch <= kLimit && total <= kLimit;
    descriptor->pi32Pitch[k] = fits ? static_cast<int32_t>(pitch) : 0;
  }
  auto* block = fits ? static_cast<uint8_t*>(MMemAlloc(manager, total)) : nullptr;
  if (block == nullptr) {
    MMemFree(manager, descriptor);
    return kPixdOutOfMemory;
  }
  for (int k = 0; k < layout->planes; ++k) descriptor->ppu8Plane[k] = block + offsets[k];
  *image = descriptor;
  return 0;
}

void PixdOffscreenFree(PixdOffscreen** image, CorvexMemMgr manager) {
  if (image == nullptr || *image == nullptr) return;
  // Plane 0 starts at offset 0, so its pointer is the block's own address and freeing it releases
  // every plane. The descriptor holds that pointer and must go second.
  if ((*image)->ppu8Plane[0] != nullptr) MMemFree(manager, (*image)->ppu8Plane[0]);
  MMemFree(manager, *image);
  *image = nullptr;
}

}  // extern "C"
