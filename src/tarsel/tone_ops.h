// The guided tone mapping of a merged Bayer frame and its building blocks: pyramid halving and
// doubling of 16-bit planes, box means of 8-bit planes, the global tone curve, and the colour
// and gray guided filters.
#pragma once

#include <cstdint>

#include "platform/corvex_mem.h"
#include "tarsel/tarsel.h"

namespace dl::tarsel {

// ---- Pyramid resampling (signed 16-bit values) and box mean, pitches in elements ----

// Half size, rounded up: [1 2 1] taps inside, [1 1] at the first and (odd size) last sample.
// W and H must be at least 2.
void tarsel_pyr_down(const uint16_t* src, int src_pitch, int W, int H, uint16_t* dst,
                     int dst_pitch);
// Double size to w x h from ((w + 1) >> 1) x ((h + 1) >> 1): copies at even positions, rounded
// means between; an even last row or column repeats.
void tarsel_pyr_up(uint16_t* dst, int dst_pitch, int w, int h, const uint16_t* src, int src_pitch);
// In place, the (2r + 1)^2 mean with edges repeated, from an integral image; 4 when its counters
// cannot be allocated (the plane is then unchanged).
int32_t tarsel_box_mean_u8(CorvexMemMgr mem, uint8_t* plane, int width, int height, int pitch,
                           int r);

// ---- Global tone curve ----

// Five tone parameters as the options record carries them.
struct ToneParams {
  int32_t lift, black, gamma, white, contrast;
};
// Maps n = width x height values on a 12-bit scale to 0..1023: normalised between black and
// white points from the plane's extremes and the parameters, then through a gamma curve with a
// toe, a mirrored power curve and an S curve. Null parameters mean all zero.
void tarsel_global_tone_curve(uint16_t* out, const int16_t* in, int width, int height,
                              const ToneParams* params);

// ---- Guided filters ----

// The guide's three channels of row y at columns x0 - r .. x0 + k + r - 1 (edges repeated)
// into positions -r .. k + r - 1 of `rows`; formats without three channels leave them.
void tarsel_fetch_guide_row(const PixdOffscreen& guide, int r, int x0, int k, int y,
                            uint8_t* rows[3]);
// Colour guided filter of plane 0 of `input` (8-bit) steered by three channels of `guide`
// (two-plane YUV 0x801/0x802, packed 3-byte codes below 0x500, or 0x604), over a rectangle
// {x0, y0, x1, y1} of the guide or the whole of it; the output may be the input. Slopes are
// kept in Q10, offsets in Q4. 4 when its working memory cannot be had (nothing written).
int32_t tarsel_guided_filter(CorvexMemMgr mem, const PixdOffscreen& guide,
                             const PixdOffscreen& input, int r, const int32_t* rect,
                             const PixdOffscreen& output, double eps);

// Gray guided filter: channel 0 of the guide steers channel 0 of the input, read as unsigned
// bytes or, for corrections, as signed ones; the output is signed bytes in [-128, 127]. 4 when
// out of memory.
int32_t tarsel_gray_guided_filter(CorvexMemMgr mem, const PixdOffscreen& guide,
                                  const PixdOffscreen& input, int r, const int32_t* rect,
                                  const PixdOffscreen& output, double eps,
                                  bool signed_input = false);

// Bilinear enlargement by 2^s of a plane of signed bytes.
void tarsel_upscale_plane_s8(const PixdOffscreen& src, const PixdOffscreen& dst, int s);

// ---- Guided tone mapping ----

// Gain map of a merged 10-bit-coded Bayer frame with 12-bit samples: one gain per quad in
// units of 1/64, 32..512. `black` are the frame's black levels in its 12-bit units. 0, 2 for a
// frame too small or of another format, 4 when out of memory (the map is then untouched).
int32_t GuidedToneGains(CorvexMemMgr mem, const PixdOffscreen& frame, uint16_t* gains, int w, int h,
                        const uint32_t black[4], const uint16_t* curve,
                        TarselProcessOptions& options, float isp_gain);

// The three display curves (1024 entries of 14-bit values) by the library's mode.
const uint16_t* tarsel_tone_curve_for_mode(uint32_t mode);
// 12-bit linear value of each 8-bit display value under curve A.
extern const uint16_t kInverseDisplay[256];

}  // namespace dl::tarsel
