/*
 * Lays out, allocates, frees and copies images whose planes lie back to back in one block. A
 * format table turns format, width and height into a PlaneShape, from which Bytes takes the size
 * of the block and Assign the plane addresses, so the two agree. The image routines use ImageShape
 * and allocate the record as well; the plane routines use PlaneTable and fill a record they are
 * given. Both copies keep tables of their own, since they move the picture's bytes and leave row
 * padding alone.
 */
#include "tarsel/image.h"

#include <algorithm>
#include <cstring>

namespace dl::tarsel {
namespace {

constexpr uint32_t kLayoutRefused = 0xFFFFFFFFu;

int32_t Align4(int32_t v) { return (v + 3) & ~3; }
int32_t Align8(int32_t v) { return (v + 7) & ~7; }

// Pitch is in bytes. A pitch of 0 marks a plane the format does not have: it adds nothing in Bytes
// and gets a null address in Assign.
struct PlaneShape {
  int32_t pitch[4];
  int32_t rows[4];
};

// The image routines' table; false for a format it does not lay out.
bool ImageShape(uint32_t f, int32_t w, int32_t h, PlaneShape& s) {
  s = {};
  s.rows[0] = h;
  const uint32_t family = f >> 8;
  if (f == 0x201 || f == 0x301 || f == 0x303 || (f >= 0x401 && f <= 0x404)) {
    s.pitch[0] = Align4(3 * w);
  } else if (f == 0x302 || f == 0x304) {
    s.pitch[0] = 4 * w;
  } else if (f >= 0x501 && f <= 0x508) {
    s.pitch[0] = Align4(2 * w);
  } else if (f >= 0x601 && f <= 0x608) {
    // The two low bits pick the chroma size: 1 halves columns and rows, 2 only rows, 3 only
    // columns, 0 neither. So 0x601 and 0x605 share one shape, and 0x604 has three full planes.
    const bool half_cols = (f & 3) == 1 || (f & 3) == 3, half_rows = (f & 3) == 1 || (f & 3) == 2;
    s.pitch[0] = Align4(w);
    s.pitch[1] = s.pitch[2] = Align4(half_cols ? w / 2 : w);
    s.rows[1] = s.rows[2] = half_rows ? h / 2 : h;
  } else if (f == 0x701) {
    s.pitch[0] = Align4(w);
  } else if (f >= 0x801 && f <= 0x803) {
    s.pitch[0] = s.pitch[1] = Align4(w);
    s.rows[1] = f == 0x803 ? h : h / 2;
  } else if (family == 0xD) {
    // Two bytes a pixel for the whole family, 3329 (0xD01) included, which PlaneTable packs
    // tighter: at width 8 the pitch is 16 here and 12 there.
    s.pitch[0] = Align4(2 * w);
  } else if (family == 0xE) {
    s.pitch[0] = Align4(6 * w);
  } else {
    return false;
  }
  return true;
}

bool Raw16(uint32_t f) {
  return (f >= 3337 && f <= 3340) || (f >= 3345 && f <= 3348) || (f >= 3361 && f <= 3364) ||
         (f >= 3393 && f <= 3396) || f == 3408;
}

// The plane routines' table.
bool PlaneTable(uint32_t f, int32_t w, int32_t h, bool for_layout, PlaneShape& s) {
  s = {};
  s.rows[0] = h;
  if (f == 0x501 || f == 0x503) {
    s.pitch[0] = Align4(2 * w);
  } else if (f == 0x601 || f == 0x603) {
    s.pitch[0] = Align4(w);
    s.pitch[1] = s.pitch[2] = Align4(w / 2);
    s.rows[1] = s.rows[2] = f == 0x601 ? h / 2 : h;
  } else if (f == 0x604 && !for_layout) {
    // 0x604, like 3589 below, is open to tarsel_planes_alloc only; tarsel_planes_layout passes
    // for_layout and is refused.
    s.pitch[0] = s.pitch[1] = s.pitch[2] = Align4(w);
    s.rows[1] = s.rows[2] = h;
  } else if (f == 0x701 || f == 3410) {
    s.pitch[0] = Align4(w);
  } else if (f >= 0x801 && f <= 0x804) {
    s.pitch[0] = s.pitch[1] = Align4(w);
    s.rows[1] = f <= 0x802 ? h / 2 : h;
  } else if (Raw16(f)) {
    s.pitch[0] = Align8(2 * w);
  } else if (f == 3409) {
    for (int k = 0; k < 4; ++k) s.pitch[k] = Align8(2 * w), s.rows[k] = h;
  } else if (f >= 3329 && f <= 3332) {
    // Five bytes hold four pixels: width 10 is padded to 12, which takes 12 + 3 = 15 bytes, and
    // the pitch becomes 16.
    s.pitch[0] = Align4(Align4(w) + Align4(w) / 4);
  } else if (f >= 3585 && f <= 3588) {
    // Eight bytes for each started group of six pixels: width 13 gives 18 / 6 = 3 groups, 24
    // bytes.
    s.pitch[0] = 8 * ((w + 5) / 6);
  } else if (f == 3589 && !for_layout) {
    s.pitch[0] = 4 * w;
  } else {
    return false;
  }
  return true;
}

// Sums in 64 bits, so a large picture does not overflow an int32_t. 640 x 480 in 0x801 gives 640 *
// 480 + 640 * 240 = 460800.
int64_t Bytes(const PlaneShape& s) {
  int64_t b = 0;
  for (int k = 0; k < 4; ++k) b += int64_t{s.pitch[k]} * s.rows[k];
  return b;
}

// Hands out the block in plane order, each plane starting where the one before ends; the block
// must hold Bytes(s). With a null block only the pitches are set and every address is null, as
// tarsel_planes_layout needs.
void Assign(PixdOffscreen* rec, const PlaneShape& s, uint8_t* block) {
  for (int k = 0; k < 4; ++k) {
    rec->pi32Pitch[k] = s.pitch[k];
    rec->ppu8Plane[k] = s.pitch[k] != 0 && block != nullptr ? block : nullptr;
    if (block != nullptr) block += int64_t{s.pitch[k]} * s.rows[k];
  }
}

// Bytes a row and rows of each plane for the rectangle copy: the pixel size of plane 0 and how
// planes 1 and 2 are subsampled.
struct CopyShape {
  int planes, bpp;
  bool half_cols, half_rows;
};
// Narrower than ImageShape: 0x201 and the 0xE family have a layout but no entry here, so a
// rectangle copy of them ends in kTarselBadFormat.
bool CopyShapeOf(uint32_t f, CopyShape& c) {
  switch (f >> 8) {
    case 0x3:
      if (f < 0x301 || f > 0x304) return false;
      c = {1, (f == 0x302 || f == 0x304) ? 4 : 3, false, false};
      return true;
    case 0x4:
      if (f < 0x401 || f > 0x404) return false;
      c = {1, 3, false, false};
      return true;
    case 0x5:
      if (f < 0x501 || f > 0x508) return false;
      c = {1, 2, false, false};
      return true;
    case 0x6:
      if (f < 0x601 || f > 0x608) return false;
      c = {3, 1, (f & 3) == 1 || (f & 3) == 3, (f & 3) == 1 || (f & 3) == 2};
      return true;
    case 0x7:
      if (f != 0x701) return false;
      c = {1, 1, false, false};
      return true;
    case 0x8:
      if (f < 0x801 || f > 0x803) return false;
      // For 0x801 and 0x802 half_cols stays false because columns count as bytes here: cols / 2
      // chroma pairs are cols bytes.
      c = {2, 1, false, f != 0x803};
      return true;
    case 0xD:
      c = {1, 2, false, false};
      return true;
    default:
      return false;
  }
}

// Takes the bytes to move apart from the pitches, so the two sides may be padded differently. The
// rows go through memcpy, so source and destination must not overlap.
void CopyRows(uint8_t* dst, int32_t dp, const uint8_t* src, int32_t sp, int64_t bytes, int rows) {
  for (int y = 0; y < rows; ++y)
    std::memcpy(dst + int64_t{y} * dp, src + int64_t{y} * sp, static_cast<size_t>(bytes));
}

bool Inside(const OrvRect& r, const PixdOffscreen& img) {
  return r.left >= 0 && r.top >= 0 && r.right >= r.left && r.bottom >= r.top &&
         r.right <= img.i32Width && r.bottom <= img.i32Height;
}

}  // namespace

int32_t tarsel_image_layout(PixdOffscreen* image, int32_t w, int32_t h, uint32_t format,
                            int32_t rows[3]) {
  if (image == nullptr) return kTarselBadArgument;
  PlaneShape s;
  if (!ImageShape(format, w, h, s)) return kTarselBadFormat;
  image->u32PixelArrayFormat = format;
  image->i32Width = w;
  image->i32Height = h;
  for (int k = 0; k < 3; ++k) {
    image->pi32Pitch[k] = s.pitch[k];
    rows[k] = s.pitch[k] != 0 ? s.rows[k] : 0;
  }
  image->pi32Pitch[3] = 0;
  return kTarselOk;
}

// Past the first check *image is null on every failure, so the caller has nothing to release.
int32_t tarsel_image_create(PixdOffscreen** image, int32_t w, int32_t h, uint32_t format,
                            CorvexMemMgr mem) {
  if (image == nullptr) return kTarselBadArgument;
  *image = nullptr;
  PlaneShape s;
  if (!ImageShape(format, w, h, s)) return kTarselBadFormat;
  auto* rec = static_cast<PixdOffscreen*>(MMemAlloc(mem, sizeof(PixdOffscreen)));
  if (rec == nullptr) return kTarselNoMemory;
  *rec = {};
  int32_t rows[3];
  (void)tarsel_image_layout(rec, w, h, format, rows);
  auto* block = static_cast<uint8_t*>(MMemAlloc(mem, Bytes(s)));
  if (block == nullptr) {
    MMemFree(mem, rec);
    return kTarselNoMemory;
  }
  Assign(rec, s, block);
  *image = rec;
  return kTarselOk;
}

void tarsel_image_free(PixdOffscreen** image, CorvexMemMgr mem) {
  if (image == nullptr || *image == nullptr) return;
  // Plane 0 is the start of the block, so this one call releases all planes. It comes before the
  // record is freed, which holds the address.
  if ((*image)->ppu8Plane[0] != nullptr) MMemFree(mem, (*image)->ppu8Plane[0]);
  MMemFree(mem, *image);
  *image = nullptr;
}

int32_t tarsel_image_copy_rect(PixdOffscreen* dst, const OrvRect* dst_rect,
                               const PixdOffscreen* src, const OrvRect* src_rect) {
  if (dst == nullptr || src == nullptr || dst->u32PixelArrayFormat != src->u32PixelArrayFormat)
    return kTarselBadArgument;
  const OrvRect d = dst_rect != nullptr ? *dst_rect : OrvRect{0, 0, dst->i32Width, dst->i32Height};
  const OrvRect s = src_rect != nullptr ? *src_rect : OrvRect{0, 0, src->i32Width, src->i32Height};
  // Each rectangle must lie inside its own image, offset included.
  if (!Inside(d, *dst) || !Inside(s, *src) || d.right - d.left != s.right - s.left ||
      d.bottom - d.top != s.bottom - s.top)
    return kTarselBadArgument;
  CopyShape c;
  if (!CopyShapeOf(src->u32PixelArrayFormat, c)) return kTarselBadFormat;
  const int cols = d.right - d.left, rows = d.bottom - d.top;
  CopyRows(dst->ppu8Plane[0] + int64_t{d.top} * dst->pi32Pitch[0] + int64_t{d.left} * c.bpp,
           dst->pi32Pitch[0],
           src->ppu8Plane[0] + int64_t{s.top} * src->pi32Pitch[0] + int64_t{s.left} * c.bpp,
           src->pi32Pitch[0], int64_t{cols} * c.bpp, rows);
  for (int k = 1; k < c.planes; ++k) {
    // Halving rounds down: top 5 starts at chroma row 2, and 5 rows bring 2. In 0x801 and 0x802
    // left is a byte offset into the chroma pairs, so both rectangles need a left of the same
    // parity.
    const int dt = c.half_rows ? d.top / 2 : d.top, st = c.half_rows ? s.top / 2 : s.top;
    const int dl = c.half_cols ? d.left / 2 : d.left, sl = c.half_cols ? s.left / 2 : s.left;
    CopyRows(dst->ppu8Plane[k] + int64_t{dt} * dst->pi32Pitch[k] + dl, dst->pi32Pitch[k],
             src->ppu8Plane[k] + int64_t{st} * src->pi32Pitch[k] + sl, src->pi32Pitch[k],
             c.half_cols ? cols / 2 : cols, c.half_rows ? rows / 2 : rows);
  }
  return kTarselOk;
}

uint32_t tarsel_planes_layout(int32_t w, int32_t h, uint32_t format, PixdOffscreen* rec) {
  if (rec == nullptr || w < 1 || h < 1) return kLayoutRefused;
  *rec = {};
  // Clears the low bit: 101 becomes 100. A size of 1 passes the test above and becomes 0, so a
  // known format then yields a count of 0, not a refusal.
  w &= ~1;
  h &= ~1;
  PlaneShape s;
  if (!PlaneTable(format, w, h, true, s)) return kLayoutRefused;
  rec->u32PixelArrayFormat = format;
  rec->i32Width = w;
  rec->i32Height = h;
  Assign(rec, s, nullptr);
  return static_cast<uint32_t>(Bytes(s));
}

// Unlike tarsel_planes_layout it keeps an odd size as given. The record is cleared before the
// format is checked, so planes it still owns have to be freed first.
int32_t tarsel_planes_alloc(CorvexMemMgr mem, int32_t w, int32_t h, uint32_t format,
                            PixdOffscreen* rec) {
  if (rec == nullptr || w < 1 || h < 1) return kTarselBadArgument;
  *rec = {};
  PlaneShape s;
  if (!PlaneTable(format, w, h, false, s)) return kTarselBadFormat;
  auto* block = static_cast<uint8_t*>(MMemAlloc(mem, Bytes(s)));
  if (block == nullptr) return kTarselNoMemory;
  rec->u32PixelArrayFormat = format;
  rec->i32Width = w;
  rec->i32Height = h;
  Assign(rec, s, block);
  return kTarselOk;
}

void tarsel_planes_free(CorvexMemMgr mem, PixdOffscreen* rec) {
  if (rec == nullptr || rec->ppu8Plane[0] == nullptr) return;
  MMemFree(mem, rec->ppu8Plane[0]);
  // A null plane 0 marks a record without memory, so a second call does nothing.
  rec->ppu8Plane[0] = nullptr;
}

int32_t tarsel_image_copy_full(PixdOffscreen* dst, const PixdOffscreen* src) {
  if (dst == nullptr || src == nullptr || dst->u32PixelArrayFormat != src->u32PixelArrayFormat ||
      dst->i32Width != src->i32Width || dst->i32Height != src->i32Height)
    return kTarselBadArgument;
  const uint32_t f = src->u32PixelArrayFormat;
  const int32_t w = src->i32Width, h = src->i32Height;
  // Bytes of picture in a row, without the padding; 0 leaves a plane out. The formats are those
  // tarsel_planes_layout accepts.
  int64_t bytes[4] = {}, rows[4] = {};
  rows[0] = h;
  if (f >= 3329 && f <= 3332) {
    bytes[0] = Align4(w) + Align4(w) / 4;
  } else if (Raw16(f) || f == 0x501 || f == 0x503) {
    bytes[0] = 2 * int64_t{w};
  } else if (f == 3409) {
    for (int k = 0; k < 4; ++k) bytes[k] = 2 * int64_t{w}, rows[k] = h;
  } else if (f == 3410 || f == 0x701) {
    bytes[0] = w;
  } else if (f >= 3585 && f <= 3588) {
    bytes[0] = 8 * ((w + 5) / 6);
  } else if (f == 0x601 || f == 0x603) {
    bytes[0] = w;
    bytes[1] = bytes[2] = w / 2;
    rows[1] = rows[2] = f == 0x601 ? h / 2 : h;
  } else if (f >= 0x801 && f <= 0x804) {
    bytes[0] = bytes[1] = w;
    rows[1] = f <= 0x802 ? h / 2 : h;
  } else {
    return kTarselBadFormat;
  }
  for (int k = 0; k < 4; ++k)
    if (bytes[k] > 0)
      CopyRows(dst->ppu8Plane[k], dst->pi32Pitch[k], src->ppu8Plane[k], src->pi32Pitch[k], bytes[k],
               static_cast<int>(rows[k]));
  return kTarselOk;
}

}  // namespace dl::tarsel
