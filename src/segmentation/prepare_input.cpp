/*
 * Fills the network's packed 8-bit input from a camera image by cropping, resizing, turning and,
 * where needed, converting or exchanging colours. The entry point at the end sends one-plane
 * images and two-plane images down separate paths. Both resize to the turned size, with width and
 * height exchanged for 90 and 270 degrees, so that the turn afterwards yields the network's width
 * and height. Temporary blocks come from the net's memory manager, and a failed step ends the work
 * with its status.
 */
#include "segmentation/prepare_input.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "segmentation/area_resize.h"
#include "segmentation/bgr_bilinear.h"
#include "segmentation/image_turns.h"
#include "segmentation/managed_array.h"
#include "segmentation/offscreen_bilinear.h"
#include "segmentation/offscreen_box.h"

namespace {

constexpr int32_t kInvalid = 2;
constexpr int32_t kNoMemory = 4;

using Block = ManagedArray<uint8_t>;

bool IsTurn(int32_t orientation) {
  return orientation == 90 || orientation == 180 || orientation == 270;
}
bool IsSideways(int32_t orientation) { return orientation == 90 || orientation == 270; }

// One axis of a crop: an even first index and an even extent of at least 2, inside the image.
struct Span {
  int32_t first, count;
};

// The ends may come in either order and are clamped to the image. The first index is rounded down
// to even and the last is made odd, so the count is even: 11 and 20 become 10 to 19, 12 and 21
// become 12 to 21, and 4 and 4 become 4 to 5. With an extent of 5, 4 to 5 would pass the image and
// becomes 2 to 3. The extent must be at least 2.
Span NormaliseSpan(int32_t a, int32_t b, int32_t extent) {
  int32_t first = std::min(std::max(std::min(a, b), 0), extent - 1) & ~1;
  const int32_t end = std::min(std::max(std::max(a, b), 0), extent - 1);
  int32_t last = (end & 1) != 0 ? end : (end == first ? end + 1 : end - 1);
  // On an odd extent the last even index would reach one past the image: step back a pair.
  if (last >= extent) first -= 2, last -= 2;
  return {first, last - first + 1};
}

// The region a step reads: origin offsets and size.
struct Region {
  int32_t x, y, width, height;
};

// Without a crop the whole image is taken as it is, so odd sizes remain possible; a given crop is
// brought to even bounds. That needs two columns and two rows, hence the size test.
bool CropRegion(const PixdOffscreen* source, const OrvRect* crop, Region* region) {
  if (crop == nullptr) {
    *region = {0, 0, source->i32Width, source->i32Height};
    return true;
  }
  if (source->i32Width < 2 || source->i32Height < 2) return false;
  const Span x = NormaliseSpan(crop->left, crop->right, source->i32Width);
  const Span y = NormaliseSpan(crop->top, crop->bottom, source->i32Height);
  *region = {x.first, y.first, x.count, y.count};
  return true;
}

const uint8_t* Origin(const PixdOffscreen* image, const Region& r, int32_t bytes_per_pixel) {
  return image->ppu8Plane[0] + int64_t{r.y} * image->pi32Pitch[0] + int64_t{r.x} * bytes_per_pixel;
}

// Goes row by row because the two pitches may differ. Just row_bytes of each line are written, so
// padding in the destination keeps its contents.
void CopyRows(const uint8_t* src, int64_t src_pitch, uint8_t* dst, int64_t dst_pitch,
              int64_t row_bytes, int32_t rows) {
  for (int32_t y = 0; y < rows; ++y)
    std::memcpy(dst + y * dst_pitch, src + y * src_pitch, row_bytes);
}

bool SameSizeUncropped(const PixdOffscreen* s, const PixdOffscreen* d, const OrvRect* crop) {
  return crop == nullptr && s->i32Width == d->i32Width && s->i32Height == d->i32Height;
}

// What the three-channel resizes share: both images 0x201; an uncropped source of the
// destination's size is copied (`done`); else the crop's region and its first pixel.
int32_t BgrCrop(const PixdOffscreen* src, PixdOffscreen* dst, const OrvRect* crop, Region* r,
                const uint8_t** origin, bool* done) {
  *done = false;
  if (src->u32PixelArrayFormat != kMurvelFormatBgr || dst->u32PixelArrayFormat != kMurvelFormatBgr)
    return kInvalid;
  // On this shortcut the region and origin are left unset, so callers must look at done before
  // using them.
  if (SameSizeUncropped(src, dst, crop)) {
    CopyRows(src->ppu8Plane[0], src->pi32Pitch[0], dst->ppu8Plane[0], dst->pi32Pitch[0],
             int64_t{3} * src->i32Width, src->i32Height);
    *done = true;
    return 0;
  }
  if (!CropRegion(src, crop, r)) return kInvalid;
  *origin = Origin(src, *r, 3);
  return 0;
}

// Mode 1: the crop as a sub-image, box-averaged.
int32_t MurvelImg_BgrResizeBox(CorvexMemMgr, const PixdOffscreen* src, PixdOffscreen* dst,
                               const OrvRect* crop) {
  Region r{};
  const uint8_t* origin = nullptr;
  bool done = false;
  if (const int32_t s = BgrCrop(src, dst, crop, &r, &origin, &done); s != 0 || done) return s;
  // The sub-image shares the source's pixels and pitch, so nothing is copied. The record's plane
  // pointer is not const, hence the cast; the box resize only reads through it.
  const PixdOffscreen sub{
      kMurvelFormatBgr, r.width, r.height, {const_cast<uint8_t*>(origin)}, {src->pi32Pitch[0]}};
  return MurvelImg_ResizeBgrBox(&sub, dst);
}

// Mode 2: the crop packed, then the area resize.
int32_t MurvelImg_BgrResizeArea(CorvexMemMgr manager, const PixdOffscreen* src, PixdOffscreen* dst,
                                const OrvRect* crop) {
  Region r{};
  const uint8_t* origin = nullptr;
  bool done = false;
  if (const int32_t s = BgrCrop(src, dst, crop, &r, &origin, &done); s != 0 || done) return s;
  Block packed(manager, int64_t{3} * r.width * r.height);
  if (packed.get() == nullptr) return kNoMemory;
  // Packing drops the source's row padding, so the area resize can be given a pitch of 3 * width.
  CopyRows(origin, src->pi32Pitch[0], packed.get(), int64_t{3} * r.width, int64_t{3} * r.width,
           r.height);
  MurvelImg_ResizeArea(packed.get(), 3 * r.width, r.width, r.height, dst->ppu8Plane[0],
                       dst->pi32Pitch[0], dst->i32Width, dst->i32Height, 3, 2);
  return 0;
}

// Mode 0: the crop's rows copied when it has the destination's size, else the bilinear resize.
int32_t MurvelImg_BgrResizeBilinear(CorvexMemMgr manager, const PixdOffscreen* src,
                                    PixdOffscreen* dst, const OrvRect* crop) {
  Region r{};
  const uint8_t* origin = nullptr;
  bool done = false;
  if (const int32_t s = BgrCrop(src, dst, crop, &r, &origin, &done); s != 0 || done) return s;
  const int32_t dw = dst->i32Width, dh = dst->i32Height;
  constexpr int32_t kWorkPerColumn = 32;
  Block work(manager, int64_t{kWorkPerColumn} * dw);
  if (work.get() == nullptr) return kNoMemory;
  if (r.width == dw && r.height == dh) {
    CopyRows(origin, src->pi32Pitch[0], dst->ppu8Plane[0], dst->pi32Pitch[0], int64_t{3} * dw, dh);
    return 0;
  }
  // Only an uncropped source can fail this test, since a crop spans at least 2 pixels each way.
  if (r.width < 2 || r.height < 2) return kInvalid;
  // The destination pitch is passed as 3 * dw, which holds because PackedSource describes its
  // destination as packed.
  return MurvelImg_ResizeBgrBilinear(work.get(), kWorkPerColumn * dw, origin, r.width, r.height,
                                     src->pi32Pitch[0], dst->ppu8Plane[0], dw, dh, 3 * dw);
}

int32_t BgrResize(CorvexMemMgr manager, const PixdOffscreen* src, PixdOffscreen* dst,
                  const OrvRect* crop, uint8_t mode) {
  if (mode == kMurvelPrepareBox) return MurvelImg_BgrResizeBox(manager, src, dst, crop);
  if (mode == kMurvelPrepareArea) return MurvelImg_BgrResizeArea(manager, src, dst, crop);
  return MurvelImg_BgrResizeBilinear(manager, src, dst, crop);
}

// Gray images take no mode: whatever the caller asked for, a change of size is bilinear. A crop of
// the destination's size also goes through the resize, as the copy is for uncropped sources.
int32_t MurvelImg_GrayResize(CorvexMemMgr manager, const PixdOffscreen* src, PixdOffscreen* dst,
                             const OrvRect* crop) {
  if (src->u32PixelArrayFormat != kMurvelFormatGray) return kInvalid;
  if (SameSizeUncropped(src, dst, crop)) {
    CopyRows(src->ppu8Plane[0], src->pi32Pitch[0], dst->ppu8Plane[0], dst->pi32Pitch[0],
             src->i32Width, src->i32Height);
    return 0;
  }
  Region r{};
  if (!CropRegion(src, crop, &r)) return kInvalid;
  constexpr int32_t kWorkPerColumn = 16;
  Block work(manager, int64_t{kWorkPerColumn} * dst->i32Width);
  if (work.get() == nullptr) return kNoMemory;
  return MurvelImg_ResizeGrayBilinear(work.get(), kWorkPerColumn * dst->i32Width, Origin(src, r, 1),
                                      r.width, r.height, src->pi32Pitch[0], dst->ppu8Plane[0],
                                      dst->i32Width, dst->i32Height, dst->pi32Pitch[0]);
}

// Turns a packed image of the destination's buffer in place through a temporary.
int32_t TurnInPlace(CorvexMemMgr manager, uint8_t* image, int32_t bytes_per_pixel, int32_t width,
                    int32_t height, int32_t orientation) {
  const int64_t size = int64_t{width} * height * bytes_per_pixel;
  // The turn reads and writes different positions, so it needs a second block. A turn keeps the
  // pixel count, so the result fits back into the same buffer; if the turn fails, the image stays
  // unturned.
  Block turned(manager, size);
  if (turned.get() == nullptr) return kNoMemory;
  int32_t status = 0;
  if (bytes_per_pixel == 3) {
    status = MurvelImg_RotatePacked(orientation, image, turned.get(), 3, width, height);
  } else if (IsTurn(orientation)) {
    const int32_t tw = IsSideways(orientation) ? height : width;
    const int32_t th = IsSideways(orientation) ? width : height;
    MurvelImg_RotatePlaneU8(orientation, image, width, width, height, turned.get(), tw, tw, th);
  } else {
    status = kInvalid;
  }
  if (status == 0) std::memcpy(image, turned.get(), size);
  return status;
}

int32_t PackedSource(const MurvelNet* net, const PixdOffscreen* source, const OrvRect* crop,
                     int32_t orientation, uint8_t* destination, uint8_t mode) {
  const auto w = static_cast<int32_t>(net->u32InWidth), h = static_cast<int32_t>(net->u32InHeight);
  const bool gray = source->u32PixelArrayFormat == kMurvelFormatGray;
  // For a network input of 480 x 640 and a turn of 90 degrees, the resize target is 640 x 480 and
  // the turn brings it to 480 x 640. The destination can hold either form, as the product is the
  // same.
  const int32_t rw = IsSideways(orientation) ? h : w, rh = IsSideways(orientation) ? w : h;
  const int32_t bytes = gray ? 1 : 3;
  PixdOffscreen dst{
      gray ? kMurvelFormatGray : kMurvelFormatBgr, rw, rh, {destination}, {bytes * rw}};
  int32_t status;
  if (gray) {
    status = MurvelImg_GrayResize(net->hMemMgr, source, &dst, crop);
  } else {
    // The box resize refuses a width that would grow, so a crop or source smaller than the target
    // is resized bilinearly instead. Area mode is not changed here.
    if (mode == kMurvelPrepareBox &&
        ((crop != nullptr && (crop->right - crop->left < rw || crop->bottom - crop->top < rh)) ||
         source->i32Width < rw || source->i32Height < rh))
      mode = kMurvelPrepareBilinear;
    // A red-first source is read as blue-first and its channels exchanged at the end.
    PixdOffscreen as_bgr = *source;
    // The relabelled copy passes the format check in BgrCrop while sharing the pixels, and the
    // caller's record keeps its label.
    as_bgr.u32PixelArrayFormat = kMurvelFormatBgr;
    status = BgrResize(net->hMemMgr, &as_bgr, &dst, crop, mode);
  }
  if (status != 0) return status;
  // Both 0 and 360 mean no turn. Other values go to TurnInPlace, which for gray refuses those that
  // are not 90, 180 or 270.
  if (orientation != 0 && orientation != 360) {
    status = TurnInPlace(net->hMemMgr, destination, bytes, rw, rh, orientation);
    if (status != 0) return status;
  }
  // The exchange comes after the turn, when the image already has its final w x h size.
  if (source->u32PixelArrayFormat != kMurvelFormatRgb) return 0;
  Block swapped(net->hMemMgr, int64_t{3} * w * h);
  if (swapped.get() == nullptr) return kNoMemory;
  (void)MurvelImg_SwapRedBlue(destination, swapped.get(), w, h);
  std::memcpy(destination, swapped.get(), int64_t{3} * w * h);
  return 0;
}

// Two-plane sources: resample at the turned size, turn both planes, convert.
// A two-plane source's crop on its way into the network's w x h three-channel input, resized
// at rw x rh (the turned size) before the turn.
struct TwoPlaneJob {
  CorvexMemMgr manager;
  // The crop as an image whose planes point into the source, so the source must outlive the job.
  PixdOffscreen sub;
  Region r;
  int32_t w, h, rw, rh, orientation;
  uint8_t* destination;
};

template <uint32_t kFormat>
int32_t ToBgr(const PixdOffscreen* src, PixdOffscreen* dst) {
  return kFormat == kMurvelFormatNv12 ? MurvelImg_Nv12ToBgr(src, dst)
                                      : MurvelImg_Nv21ToBgr(src, dst);
}

// Mode 2: the crop converted at its size, the area resize, then the packed turn.
template <uint32_t kFormat>
int32_t ToBgrArea(const TwoPlaneJob& j) {
  const Region& r = j.r;
  // Converting before resizing needs room for the whole crop in three channels: 1920 x 1080 takes
  // 6220800 bytes.
  Block converted(j.manager, int64_t{3} * r.width * r.height);
  if (converted.get() == nullptr) return kNoMemory;
  PixdOffscreen bgr{kMurvelFormatBgr, r.width, r.height, {converted.get()}, {3 * r.width}};
  if (const int32_t status = ToBgr<kFormat>(&j.sub, &bgr); status != 0) return status;
  Block resized(j.manager, int64_t{3} * j.rw * j.rh);
  if (resized.get() == nullptr) return kNoMemory;
  MurvelImg_ResizeArea(converted.get(), 3 * r.width, r.width, r.height, resized.get(), 3 * j.rw,
                       j.rw, j.rh, 3, 2);
  // Called for every orientation, 0 included, because it is also the step that fills the
  // destination on this path.
  return MurvelImg_RotatePacked(j.orientation, resized.get(), j.destination, 3, j.rw, j.rh);
}

// Modes 0 and 1: both planes resized (bilinear, or box means), turned, then converted.
template <uint32_t kFormat, bool kBox>
int32_t ToBgrResampled(const TwoPlaneJob& j) {
  const int32_t rw = j.rw, rh = j.rh, w = j.w, h = j.h;
  const int64_t luma_size = int64_t{rw} * rh;
  // Luma plus half as many bytes of chroma: 512 x 512 takes 262144 + 131072 = 393216. The chroma
  // plane follows the luma directly and has the same pitch, since its rows hold rw / 2 pairs of
  // two bytes.
  Block resampled(j.manager, luma_size * 3 / 2);
  if (resampled.get() == nullptr) return kNoMemory;
  PixdOffscreen sub = j.sub;
  PixdOffscreen small{kFormat, rw, rh, {resampled.get(), resampled.get() + luma_size}, {rw, rw}};
  int32_t status;
  if (!kBox) {
    Block work(j.manager, int64_t{kMurvelTwoPlaneWorkPerColumn} * rw);
    if (work.get() == nullptr) return kNoMemory;
    status = MurvelImg_ResizeTwoPlaneBilinear(work.get(), kMurvelTwoPlaneWorkPerColumn * rw, &sub,
                                              &small);
  } else {
    // The order of a chroma pair's bytes does not matter to a box mean.
    sub.u32PixelArrayFormat = small.u32PixelArrayFormat = kMurvelFormatNv21;
    // The box resize accepts no label but NV21, so both records carry it for this call.
    status = MurvelImg_ResizeTwoPlaneBox(&sub, &small);
    // The real format returns before the conversion, where the order within a pair does matter.
    small.u32PixelArrayFormat = kFormat;
  }
  if (status != 0) return status;
  PixdOffscreen dst{kMurvelFormatBgr, w, h, {j.destination}, {3 * w}};
  // Without a turn rw x rh equals w x h, so the conversion writes the destination directly.
  // Orientations other than 90, 180 and 270 count as no turn here.
  if (!IsTurn(j.orientation)) return ToBgr<kFormat>(&small, &dst);
  Block turned(j.manager, int64_t{w} * h * 3 / 2);
  if (turned.get() == nullptr) return kNoMemory;
  MurvelImg_RotatePlaneU8(j.orientation, small.ppu8Plane[0], rw, rw, rh, turned.get(), w, w, h);
  // Chroma has half the rows, and each two-byte pair must move as a unit or the two colour
  // components would be mixed.
  MurvelImg_RotatePlaneU8Pairs(j.orientation, small.ppu8Plane[1], rw, rw, rh / 2,
                               turned.get() + int64_t{w} * h, w, w, h / 2);
  const PixdOffscreen upright{kFormat, w, h, {turned.get(), turned.get() + int64_t{w} * h}, {w, w}};
  return ToBgr<kFormat>(&upright, &dst);
}

// The six names share one pointer type, which lets TwoPlaneSource choose between two of them in a
// conditional expression and call the result.
constexpr auto MurvelImg_Nv12ToBgrBilinear = &ToBgrResampled<kMurvelFormatNv12, false>;
constexpr auto MurvelImg_Nv21ToBgrBilinear = &ToBgrResampled<kMurvelFormatNv21, false>;
constexpr auto MurvelImg_Nv12ToBgrBox = &ToBgrResampled<kMurvelFormatNv12, true>;
constexpr auto MurvelImg_Nv21ToBgrBox = &ToBgrResampled<kMurvelFormatNv21, true>;
constexpr auto MurvelImg_Nv12ToBgrArea = &ToBgrArea<kMurvelFormatNv12>;
constexpr auto MurvelImg_Nv21ToBgrArea = &ToBgrArea<kMurvelFormatNv21>;

int32_t TwoPlaneSource(const MurvelNet* net, const PixdOffscreen* source, const OrvRect* crop,
                       int32_t orientation, uint8_t* destination, uint8_t mode) {
  const auto w = static_cast<int32_t>(net->u32InWidth), h = static_cast<int32_t>(net->u32InHeight);
  const uint32_t format = source->u32PixelArrayFormat;
  // Box means need a crop at least as large as the input.
  if (mode == kMurvelPrepareBox &&
      ((crop != nullptr && (crop->right - crop->left < w || crop->bottom - crop->top < h)) ||
       source->i32Width < w || source->i32Height < h))
    mode = kMurvelPrepareBilinear;
  TwoPlaneJob j{};
  if (!CropRegion(source, crop, &j.r)) return kInvalid;
  const Region& r = j.r;
  j.manager = net->hMemMgr;
  // One chroma row serves two luma rows, so its offset uses r.y / 2, while a pair of bytes serves
  // two columns, so the byte offset stays r.x. A crop starting at column 10, row 6 begins at luma
  // row 6, byte 10, and chroma row 3, byte 10. The even start from NormaliseSpan keeps the pointer
  // on the first byte of a pair.
  j.sub = {format,
           r.width,
           r.height,
           {source->ppu8Plane[0] + int64_t{r.y} * source->pi32Pitch[0] + r.x,
            source->ppu8Plane[1] + int64_t{r.y / 2} * source->pi32Pitch[1] + r.x},
           {source->pi32Pitch[0], source->pi32Pitch[1]}};
  j.w = w, j.h = h, j.orientation = orientation, j.destination = destination;
  j.rw = IsSideways(orientation) ? h : w, j.rh = IsSideways(orientation) ? w : h;
  const bool nv12 = format == kMurvelFormatNv12;
  if (mode == kMurvelPrepareArea)
    return (nv12 ? MurvelImg_Nv12ToBgrArea : MurvelImg_Nv21ToBgrArea)(j);
  if (mode == kMurvelPrepareBilinear)
    return (nv12 ? MurvelImg_Nv12ToBgrBilinear : MurvelImg_Nv21ToBgrBilinear)(j);
  return (nv12 ? MurvelImg_Nv12ToBgrBox : MurvelImg_Nv21ToBgrBox)(j);
}

}  // namespace

// The crop may be null, the other pointers may not. Statuses of the image steps come back
// unchanged beside 2 and 4, and an unlisted format is refused before the destination is touched.
int32_t MurvelNet_PrepareInput(const MurvelNet* net, const PixdOffscreen* source,
                               const OrvRect* crop, int32_t orientation, uint8_t* destination,
                               uint8_t mode) {
  if (destination == nullptr || net == nullptr || source == nullptr) return kInvalid;
  switch (source->u32PixelArrayFormat) {
    case kMurvelFormatBgr:
    case kMurvelFormatRgb:
    case kMurvelFormatGray:
      return PackedSource(net, source, crop, orientation, destination, mode);
    case kMurvelFormatNv12:
    case kMurvelFormatNv21:
      return TwoPlaneSource(net, source, crop, orientation, destination, mode);
    default:
      return kInvalid;
  }
}
