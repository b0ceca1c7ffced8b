// The scene-segmentation library's interface and processing.
#include "segmentation/holvane.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "segmentation/scene_net.h"

namespace {

constexpr int32_t kSide = kHolvaneSide;
constexpr int32_t kRgbPitch = 3 * kSide;
constexpr OrvVersion kVersionTemplate = {1,
                                         0,
                                         125235105,
                                         35,
                                         "Orvanta_Holvane_1.0.125235105.35",
                                         "09/23/2020",
                                         "Scene segmentation for night photography."};
OrvVersion g_version;

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives back either a complete square image or null: when the pixels cannot be had, the header is
// freed again, so the caller has nothing to clean up.
PixdOffscreen* MakeImage(CorvexMemMgr manager, uint32_t format, int32_t bytes_per_pixel) {
  auto* image = static_cast<PixdOffscreen*>(MMemAlloc(manager, sizeof(PixdOffscreen)));
  if (image == nullptr) return nullptr;
  *image = PixdOffscreen{};
  image->u32PixelArrayFormat = format;
  image->i32Width = image->i32Height = kSide;
  image->pi32Pitch[0] = kSide * bytes_per_pixel;
  image->ppu8Plane[0] =
      static_cast<uint8_t*>(MMemAlloc(manager, int64_t{kSide} * kSide * bytes_per_pixel));
  if (image->ppu8Plane[0] == nullptr) {
    MMemFree(manager, image);
    return nullptr;
  }
  return image;
}

void FreeImage(CorvexMemMgr manager, PixdOffscreen* image) {
  if (image == nullptr) return;
  MMemFree(manager, image->ppu8Plane[0]);
  MMemFree(manager, image);
}

// The turn of an orientation value: 0 none, 1 clockwise, 2 half, 3 counter-clockwise; -1
// unknown.
int32_t Turn(uint16_t orientation) {
  // The small codes do not follow the angles: 2 is the 270 degree turn and 3 the 180 degree one.
  switch (orientation) {
    case 0:
      return 0;
    case 90:
    case 1:
      return 1;
    case 180:
    case 3:
      return 2;
    case 270:
    case 2:
      return 3;
    default:
      return -1;
  }
}

// Destination row r, column c of a turn of a kSide x kSide image: the source's row and column.
void Source(int32_t turn, int32_t r, int32_t c, int32_t* sr, int32_t* sc) {
  constexpr int32_t e = kSide - 1;
  // The mapping runs from destination to source, so each destination pixel is filled exactly once.
  // For a clockwise turn, row 0, column 0 reads row 383, column 0: the lower left corner moves to
  // the upper left.
  switch (turn) {
    case 1:  // clockwise
      *sr = e - c, *sc = r;
      break;
    case 2:
      *sr = e - r, *sc = e - c;
      break;
    case 3:  // counter-clockwise
      *sr = c, *sc = e - r;
      break;
    default:
      *sr = r, *sc = c;
  }
}

// Copies pixel by pixel, so image and dst must be different buffers, and both must hold 384 x 384
// pixels whatever their headers state. An unknown turn also returns 0 but leaves dst untouched, so
// a caller that needs fresh pixels has to rule it out first.
int32_t TurnImage(const PixdOffscreen* image, int32_t turn, int32_t bytes, PixdOffscreen* dst) {
  if (turn < 0) return 0;  // unknown: nothing is turned
  const uint8_t* s = image->ppu8Plane[0];
  uint8_t* d = dst->ppu8Plane[0];
  const int32_t sp = image->pi32Pitch[0];
  dst->i32Width = (turn & 1) != 0 ? image->i32Height : image->i32Width;
  dst->i32Height = (turn & 1) != 0 ? image->i32Width : image->i32Height;
  // Rows are rounded up to 4 bytes. For 384 pixels that adds nothing, giving 1152 at three bytes
  // and 384 at one, the packed layout the later steps count on.
  dst->pi32Pitch[0] = (dst->i32Width * 8 * bytes + 31) / 32 * 4;
  const int32_t dp = dst->pi32Pitch[0];
  for (int32_t r = 0; r < kSide; ++r)
    for (int32_t c = 0; c < kSide; ++c) {
      int32_t sr = 0, sc = 0;
      Source(turn, r, c, &sr, &sc);
      std::memcpy(d + static_cast<int64_t>(r) * dp + c * bytes,
                  s + static_cast<int64_t>(sr) * sp + sc * bytes, bytes);
    }
  return 0;
}

uint8_t Clamp(int64_t v) { return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255)); }

// Fixed point with 14 fractional bits, where adding 8192 rounds. Chroma must arrive centred on
// zero. With y = 200, u = 0, v = 100 the red sum reaches 340 and clamps to 255, green comes to 129
// and blue stays 200.
void ToRgb(int32_t y, int32_t u, int32_t v, uint8_t* out) {
  const int64_t Y = 16384 * int64_t{y};
  out[0] = Clamp((Y + 22987 * int64_t{v} + 8192) >> 14);
  out[1] = Clamp((Y - 5636 * int64_t{u} - 11698 * int64_t{v} + 8192) >> 14);
  out[2] = Clamp((Y + 29049 * int64_t{u} + 8192) >> 14);
}

// Guards the branches of Holvane_Shrink, whose last one takes whatever is left to be a two-plane
// format. A format added here needs its own branch there.
bool Supported(uint32_t format) {
  switch (format) {
    case 0x201:
    case 0x204:
    case 0x501:
    case 0x502:
    case 0x505:
    case 0x506:
    case 0x601:
    case 0x801:
    case 0x802:
      return true;
    default:
      return false;
  }
}

// A 3 x 3 minimum: rows, then columns; edges use the two values they have.
void Minimum3x3(uint8_t* d, uint8_t* row, int32_t w, int32_t h) {
  // The row pass writes to the second plane because results stored in place would feed the next
  // pixel and widen the window. The minimum of three row minima then equals the minimum of all
  // nine values. Both planes must hold w * h bytes.
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = d + static_cast<int64_t>(y) * w;
    uint8_t* o = row + static_cast<int64_t>(y) * w;
    for (int32_t x = 0; x < w; ++x) {
      uint8_t m = s[x];
      if (x > 0) m = std::min(m, s[x - 1]);
      if (x + 1 < w) m = std::min(m, s[x + 1]);
      o[x] = m;
    }
  }
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t m = row[static_cast<int64_t>(y) * w + x];
      if (y > 0) m = std::min(m, row[static_cast<int64_t>(y - 1) * w + x]);
      if (y + 1 < h) m = std::min(m, row[static_cast<int64_t>(y + 1) * w + x]);
      d[static_cast<int64_t>(y) * w + x] = m;
    }
}

// The model wrapper's network: taken down when it was made, and run.
int32_t HolvaneModel_Destroy(CorvexMemMgr, HolvaneHandle* handle) {
  // The flag is tested before pModel is followed, since after a failed start there may be no
  // network to take down.
  return handle->bModelReady != 0 ? HolvaneNet_Destroy(handle->pModel->pNet) : 0;
}
int32_t HolvaneModel_Run(HolvaneHandle* handle, const uint8_t* image, uint8_t* labels) {
  return HolvaneNet_Run(handle->pModel != nullptr ? handle->pModel->pNet : nullptr, image, labels);
}

}  // namespace

// The pointer refers to static storage shared by all callers and refilled on each call, so it must
// not be freed.
const OrvVersion* HOLVANE_GetVersion() {
  g_version = kVersionTemplate;
  return &g_version;
}

int32_t HOLVANE_Init(CorvexMemMgr manager, HolvaneHandle** handle) {
  if (handle == nullptr) return kHolvaneNullHandle;
  *handle = nullptr;
  auto* h = static_cast<HolvaneHandle*>(MMemAlloc(manager, sizeof(HolvaneHandle)));
  if (h == nullptr) return kHolvaneNoMemory;
  *h = HolvaneHandle{};
  h->hMemMgr = manager;
  h->pImgSmall = MakeImage(manager, 0x204, 3);
  h->pImgUpright = MakeImage(manager, 0x204, 3);
  h->pMaskNet = MakeImage(manager, 0x701, 1);
  h->pMaskFrame = MakeImage(manager, 0x701, 1);
  int32_t status = kHolvaneNoMemory;
  if (h->pImgSmall != nullptr && h->pImgUpright != nullptr && h->pMaskNet != nullptr &&
      h->pMaskFrame != nullptr) {
    // Process builds a mask from this plane even when the network fails, so it needs defined
    // labels before the first run.
    std::memset(h->pMaskNet->ppu8Plane[0], 0, kHolvanePlane);
    status = HolvaneModel_Create(manager, &h->pModel);
    h->bModelReady = 1;
  }
  if (status != 0) {
    // Nothing is handed out, and nothing stays taken from the caller's manager.
    h->bModelReady = 0;
    (void)HOLVANE_Uninit(h);
    return status;
  }
  *handle = h;
  return 0;
}

int32_t HOLVANE_Uninit(HolvaneHandle* handle) {
  if (handle == nullptr) return 0;
  const CorvexMemMgr manager = handle->hMemMgr;
  // The network goes before the wrapper, whose pointer is needed to reach it.
  if (handle->pModel != nullptr) {
    (void)HolvaneModel_Destroy(manager, handle);
    MMemFree(manager, handle->pModel);
  }
  for (PixdOffscreen* image :
       {handle->pImgSmall, handle->pImgUpright, handle->pMaskNet, handle->pMaskFrame})
    FreeImage(manager, image);
  MMemFree(manager, handle);
  return 0;
}

// Each destination index maps to index * source / destination, rounded down in 64-bit arithmetic.
// Scaling 384 to 1000, column 500 reads 192 and column 999 reads 383, so the last source pixel is
// never passed.
void Holvane_ScaleNearest(const uint8_t* src, int32_t src_width, int32_t src_height,
                          int32_t src_stride, uint8_t* dst, int32_t dst_width, int32_t dst_height,
                          int32_t dst_stride) {
  std::vector<int32_t> columns(static_cast<size_t>(dst_width));
  for (int32_t x = 0; x < dst_width; ++x)
    columns[x] = static_cast<int32_t>(int64_t{x} * src_width / dst_width);
  for (int32_t y = 0; y < dst_height; ++y) {
    const uint8_t* s =
        src + static_cast<int64_t>(int64_t{y} * src_height / dst_height) * src_stride;
    uint8_t* d = dst + static_cast<int64_t>(y) * dst_stride;
    for (int32_t x = 0; x < dst_width; ++x) d[x] = s[columns[x]];
  }
}

// Averages four samples per output pixel, at the cell's start and half a cell further in each
// direction. At 4000 pixels wide the step is 10.42 and the half step 5, so output column 100 reads
// columns 1041 and 1046. At 384 the half step is 0, and one pixel counted four times gives its own
// value.
int32_t Holvane_Shrink(const PixdOffscreen* f, PixdOffscreen* small) {
  const uint32_t format = f->u32PixelArrayFormat;
  if (!Supported(format)) return kHolvaneBadFormat;
  const float sx = static_cast<float>(f->i32Width) / kSide;
  const float sy = static_cast<float>(f->i32Height) / kSide;
  const int32_t hx = static_cast<int32_t>(0.5f * sx), hy = static_cast<int32_t>(0.5f * sy);
  const int32_t p0 = f->pi32Pitch[0];
  const uint8_t* y0 = f->ppu8Plane[0];
  uint8_t* out = small->ppu8Plane[0];
  for (int32_t j = 0; j < kSide; ++j) {
    const int32_t y = static_cast<int32_t>(sy * static_cast<float>(j));
    const int32_t ys[2] = {y, y + hy};
    for (int32_t i = 0; i < kSide; ++i) {
      const int32_t x = static_cast<int32_t>(sx * static_cast<float>(i));
      const int32_t xs[2] = {x, x + hx};
      uint8_t* o = out + static_cast<int64_t>(j) * kRgbPitch + 3 * i;
      if (format == 0x201 || format == 0x204) {
        int32_t sum[3] = {0, 0, 0};
        for (int32_t yy : ys)
          for (int32_t xx : xs)
            for (int32_t c = 0; c < 3; ++c)
              sum[c] += y0[static_cast<int64_t>(yy) * p0 + 3 * int64_t{xx} + c];
        const bool bgr = format == 0x201;
        o[0] = static_cast<uint8_t>(sum[bgr ? 2 : 0] >> 2);
        o[1] = static_cast<uint8_t>(sum[1] >> 2);
        o[2] = static_cast<uint8_t>(sum[bgr ? 0 : 2] >> 2);
        continue;
      }
      int32_t ly = 0, lu = 0, lv = 0;
      if (format >= 0x501 && format <= 0x506) {
        const int32_t luma = format <= 0x502 ? 2 : 0;
        const bool u_first = format == 0x501 || format == 0x505;
        for (int32_t yy : ys)
          for (int32_t xx : xs) {
            const uint8_t* g = y0 + static_cast<int64_t>(yy) * p0 + 4 * int64_t{xx / 2};
            ly += g[luma];
            lu += g[u_first ? 1 : 3];
            lv += g[u_first ? 3 : 1];
          }
      } else {
        for (int32_t yy : ys)
          for (int32_t xx : xs) ly += y0[static_cast<int64_t>(yy) * p0 + xx];
        const int32_t cy[2] = {y / 2, y / 2 + hy / 2};
        for (int32_t r : cy)
          if (format == 0x601) {
            for (int32_t col : {x / 2, (x + hx) / 2}) {
              lu += f->ppu8Plane[1][static_cast<int64_t>(r) * f->pi32Pitch[1] + col];
              lv += f->ppu8Plane[2][static_cast<int64_t>(r) * f->pi32Pitch[2] + col];
            }
          } else {
            // Chroma rows are addressed with the chroma plane's own pitch.
            const uint8_t* row = f->ppu8Plane[1] + static_cast<int64_t>(r) * f->pi32Pitch[1];
            const bool u_first = format == 0x801;
            // Clearing the low bit finds the start of the interleaved chroma pair: x = 7 gives
            // bytes 6 and 7.
            for (int32_t col : {x & ~1, (x + hx) & ~1}) {
              lu += row[col + (u_first ? 0 : 1)];
              lv += row[col + (u_first ? 1 : 0)];
            }
          }
      }
      // Each sum holds four samples in every layout, so the shift by 2 is a truncated mean. ToRgb
      // wants chroma around zero, hence the 128.
      ToRgb(ly >> 2, (lu >> 2) - 128, (lv >> 2) - 128, o);
    }
  }
  return 0;
}

int32_t HolvaneRotate(const PixdOffscreen* image, uint16_t orientation, PixdOffscreen* dst) {
  return TurnImage(image, Turn(orientation), 3, dst);
}

int32_t HolvaneRotateBack(const PixdOffscreen* image, uint16_t orientation, PixdOffscreen* dst) {
  const int32_t turn = Turn(orientation);
  // Turns 1 and 3 undo each other, and 2 undoes itself. 0 and -1 pass unchanged: 4 - (-1) would be
  // 5 and no longer read as unknown.
  return TurnImage(image, turn <= 0 ? turn : 4 - turn, 1, dst);
}

// Brightens dark areas by treating the inverted image as a hazy one. It takes a 3 x 3 minimum as
// the haze of each pixel, estimates the haze brightness a from the haziest ones, removes it and
// inverts back. All measuring ends before the first pixel is rewritten, which is what allows
// working in place. The image must have at least one pixel, as scratch[index] is read
// unconditionally.
int32_t DehazeInverse(uint8_t* rgb, int32_t width, int32_t height) {
  const int64_t n = int64_t{width} * height;
  std::vector<uint8_t> dark, scratch, sorted;
  try {
    dark.resize(static_cast<size_t>(n));
    scratch.resize(static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    return kHolvaneNoMemory;
  }
  for (int64_t i = 0; i < n; ++i) {
    const uint8_t* p = rgb + 3 * i;
    dark[i] = static_cast<uint8_t>(255 - std::max({p[0], p[1], p[2]}));  // min of the inverse
  }
  Minimum3x3(dark.data(), scratch.data(), width, height);
  // The threshold: the value at index trunc(3 N x 0.001 / 3) of the descending order.
  const auto index = static_cast<int64_t>(3.0 * static_cast<double>(n) * 0.001 / 3.0);
  // nth_element reorders its input while dark must stay in pixel order, so it gets a copy. scratch
  // already has n elements, so no memory is requested outside the try block. For 384 x 384 the
  // index is 147.
  scratch.assign(dark.begin(), dark.end());
  std::nth_element(scratch.begin(), scratch.begin() + index, scratch.end(), std::greater<>());
  const uint8_t threshold = scratch[index];
  float a = 0.0f;
  for (int64_t i = 0; i < n; ++i) {
    if (dark[i] < threshold) continue;
    const uint8_t* p = rgb + 3 * i;
    const double mean = (double{255.0 - p[0]} + (255.0 - p[1]) + (255.0 - p[2])) / 3.0;
    a = std::max(a, static_cast<float>(mean));
  }
  if (a == 0.0f) return 0;  // a pure white frame stays as it is
  for (int64_t i = 0; i < n; ++i) {
    // a is at least the largest dark value, so t does not drop below about 0.2. With a = 200 and
    // dark = 100, t is 0.6; a channel of 135 has the inverse 120, which becomes 200 - 80 / 0.6,
    // truncated to 66, and is stored as 189.
    const float t = std::max(static_cast<float>(dark[i]) * -0.8f / a + 1.0f, 0.1f);
    for (int32_t c = 0; c < 3; ++c) {
      uint8_t& v = rgb[3 * i + c];
      const float inverse = static_cast<float>(255 - v);
      const float j = a + (inverse - a) / t;
      const auto truncated = static_cast<int64_t>(std::clamp(j, -1.0f, 256.0f));
      v = static_cast<uint8_t>(255 - std::clamp<int64_t>(truncated, 0, 255));
    }
  }
  return 0;
}

int32_t HOLVANE_Process(HolvaneHandle* handle, const PixdOffscreen* source,
                        const uint16_t* orientation, PixdOffscreen* destination) {
  if (handle == nullptr) return kHolvaneNullHandle;
  if (source == nullptr || orientation == nullptr || destination == nullptr ||
      source->ppu8Plane[0] == nullptr || destination->ppu8Plane[0] == nullptr)
    return kHolvaneBadSize;
  const int32_t w = source->i32Width, h = source->i32Height;
  const int32_t shorter = std::min(w, h), longer = std::max(w, h);
  // 384 x 1536 passes, 384 x 1537 does not.
  if (shorter < kSide || int64_t{shorter} * 4 < longer) return kHolvaneBadSize;
  // An orientation that is no turn would leave the previous call's image in place.
  if (Turn(*orientation) < 0) return kHolvaneBadSize;
  // An unsupported format is the one failure Holvane_Shrink reports, so testing it here is what
  // lets its status be dropped below.
  if (!Supported(source->u32PixelArrayFormat)) return kHolvaneBadFormat;
  handle->i64StartUs = NowUs();
  (void)Holvane_Shrink(source, handle->pImgSmall);
  (void)HolvaneRotate(handle->pImgSmall, *orientation, handle->pImgUpright);
  if (DehazeInverse(handle->pImgUpright->ppu8Plane[0], kSide, kSide) != 0) return kHolvaneNoMemory;
  // Any nonzero result becomes -1, but the steps below still run, so the destination's header and
  // pixels are filled in either case.
  const int32_t status = HolvaneModel_Run(handle, handle->pImgUpright->ppu8Plane[0],
                                          handle->pMaskNet->ppu8Plane[0]) == 0
                             ? kHolvaneOk
                             : kHolvaneRunFailed;
  (void)HolvaneRotateBack(handle->pMaskNet, *orientation, handle->pMaskFrame);
  destination->i32Width = w;
  destination->i32Height = h;
  // Replaces any pitch the caller had set. A width of 1001 gives 1004, and the three spare bytes
  // of each row are cleared below.
  destination->pi32Pitch[0] = (w * 8 + 31) / 32 * 4;
  const int32_t pitch = destination->pi32Pitch[0];
  Holvane_ScaleNearest(handle->pMaskFrame->ppu8Plane[0], kSide, kSide, kSide,
                       destination->ppu8Plane[0], w, h, pitch);
  for (int32_t y = 0; y < h && pitch > w; ++y)
    std::memset(destination->ppu8Plane[0] + static_cast<int64_t>(y) * pitch + w, 0, pitch - w);
  handle->i64EndUs = NowUs();
  return status;
}
