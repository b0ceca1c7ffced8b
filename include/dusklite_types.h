/* Records shared by the public interface and every library of dusklite.
 *
 * Plain C99, natural alignment. A RAW frame is one plane of 16-bit words holding
 * 10, 12, 14 or 16 significant bits.
 */
#ifndef DUSKLITE_TYPES_H
#define DUSKLITE_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A rectangle in pixels; right and bottom are exclusive. */
typedef struct {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
} OrvRect;

/* An image descriptor: format code, size, up to four planes with their row pitches in bytes. */
typedef struct {
  uint32_t u32PixelArrayFormat;
  int32_t i32Width;
  int32_t i32Height;
  uint8_t* ppu8Plane[4];
  int32_t pi32Pitch[4];
} PixdOffscreen;

/* Pixel-array formats. A RAW code minus the base of its group is the Bayer pattern. */
enum {
  PIXD_PAF_RAW10_RGGB = 3337, /* 0xD09 */
  PIXD_PAF_RAW10_GRBG = 3338,
  PIXD_PAF_RAW10_GBRG = 3339,
  PIXD_PAF_RAW10_BGGR = 3340,
  PIXD_PAF_RAW12_RGGB = 3345, /* 0xD11 */
  PIXD_PAF_RAW12_GRBG = 3346,
  PIXD_PAF_RAW12_GBRG = 3347,
  PIXD_PAF_RAW12_BGGR = 3348,
  PIXD_PAF_RAW16_RGGB = 3361, /* 0xD21 */
  PIXD_PAF_RAW16_GRBG = 3362,
  PIXD_PAF_RAW16_GBRG = 3363,
  PIXD_PAF_RAW16_BGGR = 3364,
  PIXD_PAF_RAW14_RGGB = 3393, /* 0xD41 */
  PIXD_PAF_RAW14_GRBG = 3394,
  PIXD_PAF_RAW14_GBRG = 3395,
  PIXD_PAF_RAW14_BGGR = 3396,
  PIXD_PAF_RGB24_B8G8R8 = 0x201, /* packed 8-bit blue, green, red */
  PIXD_PAF_I420 = 0x601,         /* planar 4:2:0 */
  PIXD_PAF_YV12 = 0x605,
  PIXD_PAF_GRAY = 0x701,
  PIXD_PAF_NV12 = 0x801, /* two planes, interleaved chroma at half height */
  PIXD_PAF_NV21 = 0x802,
  /* 0x604: laid out as three full 8-bit planes by the offscreen images, read as interleaved
     16-bit blue, green, red by the super-resolution module. */
  PIXD_PAF_RGB48_B16G16R16 = 0x604
};

/* Bayer patterns: the colours of the 2 x 2 cell in raster order. */
enum { OBP_RGGB = 0, OBP_GRBG = 1, OBP_GBRG = 2, OBP_BGGR = 3 };

/* A version record: four numbers and constant texts that the caller must not free. */
typedef struct {
  int64_t lMajor;
  int64_t lMinor;
  int64_t lBuild;
  int64_t lRevision;
  const char* szVersion;
  const char* szBuildDate;
  const char* szCopyright;
} OrvVersion;

/* The host's progress callback, called as (0, 0, user data). Returning 6 cancels the run. */
typedef int32_t (*fnCallback)(int32_t i32Progress, int32_t i32Status, void* pUserData);

#ifdef __cplusplus
}
#endif

#endif /* DUSKLITE_TYPES_H */
