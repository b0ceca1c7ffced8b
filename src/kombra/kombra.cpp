// The library's door: the parameter record, its check, and the stage sequence of one merge.
#include "kombra/kombra.h"

#include <opencv2/core.hpp>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "common/qj_runtime.h"
#include "kombra/kombra_context.h"
#include "kombra/kombra_loop.h"
#include "kombra/kombra_site_gain.h"
#include "kombra/kombra_stages.h"

namespace {

using kombra::GainMode;

// The top of the working range: gains are scaled by 16383 / span, so with black 64 and white 1023
// the span is 959 and a unit gain becomes about 17.08.
constexpr float kWorkWhite = 16383;
constexpr char kNest[] = "│ │";

// RAW format codes by group: depth, and the library's pattern of code + 0 .. 3.
struct RawGroup {
  uint32_t base;
  int depth;
};
// Format 3346 is offset 1 in the second group: depth 12 and, through kPatternOfCode, pattern 2.
constexpr RawGroup kRawGroups[] = {{3337, 10}, {3345, 12}, {3393, 14}};
// Library patterns: 0 RGGB, 1 BGGR, 2 GRBG, 3 GBRG.
constexpr int kPatternOfCode[4] = {0, 2, 3, 1};

struct Timer {
  kombra_param* md;
  void end(const char* stage) {
    // tickacc runs on over the stages, so the printed milliseconds are the total so far, not the
    // stage's own time. The clock restarts after the print, which keeps the printing out of the
    // total.
    md->tickacc += cv::getTickCount() - md->tickstart;
    if (md->verbose & 2)
      qj::printf(qj::kInfo, "├─%d %9.3f %s\n", md->stageno,
                 static_cast<double>(md->tickacc) * 1000 / cv::getTickFrequency(), stage);
    md->tickstart = cv::getTickCount();
    ++md->stageno;
  }
};

void dump_params(const kombra_param& md) {
  const auto i = [](const char* n, int v) { qj::printf(qj::kInfo, "%16s = %d\n", n, v); };
  const auto f = [](const char* n, double v) { qj::printf(qj::kInfo, "%16s = %f\n", n, v); };
  const auto img = [](const char* n, const PixdOffscreen& p) {
    qj::printf(qj::kInfo, "%16s = %dx%d, step %d, paf %u\n", n, p.i32Width, p.i32Height,
               p.pi32Pitch[0], p.u32PixelArrayFormat);
  };
  i("verbose", md.verbose);
  i("spatial", md.spatial);
  i("tilesize", md.tilesize);
  i("stepmask", md.stepmask);
  f("csvar", md.csvar);
  f("bdlarge", md.bdlarge);
  i("blacklevel[0]", md.blacklevel[0]);
  i("whitelevel[0]", md.whitelevel[0]);
  qj::printf(qj::kInfo, "%16s = %f, %f, %f\n", "wbbgr", md.wbbgr[0], md.wbbgr[1], md.wbbgr[2]);
  f("ispgain", md.ispgain);
  f("sensorgain", md.sensorgain);
  f("adrcgain", md.adrcgain);
  f("shutter", md.shutter);
  f("luxindex", md.luxindex);
  i("scenemode", md.scenemode);
  i("camerastate", md.camerastate);
  i("cameramode", md.cameramode);
  i("facecnt", md.facecnt);
  i("count", md.count);
  i("idxref", md.idxref);
  i("chktime", md.chktime);
  i("chkcount", md.chkcount);
  img("input[0]", md.input[0]);
  img("lsctable", md.lsctable);
}

int fail(const char* what) {
  qj::printf(qj::kInfo, "kombra_check failed : %s\n", what);
  errno = EINVAL;
  return kKombraBadParam;
}

// A pitch of 0 stands for packed rows of two-byte samples: width 4000 gives 8000.
int pitch_of(const PixdOffscreen& p) {
  return p.pi32Pitch[0] != 0 ? p.pi32Pitch[0] : 2 * p.i32Width;
}

struct Crop {
  int x, y, w, h;
};

// Even margins on both sides, then one more column or row where needed to put a blue site at
// the top-left corner.
Crop crop_of(int w, int h, int pattern) {
  // Sizes are rounded down to multiples of 16. A 4000 x 3000 RGGB frame gives 3984 x 2992 with
  // margins of 8 and 4, then one step right and down, so the corner is (9, 5). Taking off 2 first
  // leaves room for that extra step inside the frame.
  Crop c;
  c.w = (w - 2) & ~15;
  c.h = (h - 2) & ~15;
  c.x = (((w - c.w) / 2) & ~1) + (pattern == 0 || pattern == 3 ? 1 : 0);
  c.y = (((h - c.h) / 2) & ~1) + (pattern == 0 || pattern == 2 ? 1 : 0);
  return c;
}

bool positive(float v) { return std::isfinite(v) && v > 0; }

// The caller's frames and gains, checked before anything is written. A status, never a crash.
int check_inputs(const kombra_param& md, int depth) {
  const PixdOffscreen& f0 = md.input[0];
  if (f0.i32Width < 4 || f0.i32Height < 4) return fail("frame too small");
  // Pattern 0 serves here because the pattern moves only the corner, not the size. At tilesize 32
  // each side must exceed 128, so 144 is the smallest that passes.
  const Crop c = crop_of(f0.i32Width, f0.i32Height, 0);
  if (c.w <= 4 * md.tilesize || c.h <= 4 * md.tilesize) return fail("frame too small");
  for (int i = 0; i < md.count; ++i) {
    const PixdOffscreen& f = md.input[i];
    if (f.u32PixelArrayFormat != f0.u32PixelArrayFormat) return fail("frames of different formats");
    if (f.i32Width != f0.i32Width || f.i32Height != f0.i32Height)
      return fail("input[0].size == input[i].size");
    if (f.ppu8Plane[0] == nullptr) return fail("frame without plane 0");
    const int pitch = pitch_of(f);
    // Rows hold 16-bit samples, and cv::Mat refuses a step that is not a multiple of the element
    // size.
    if (pitch % 2 != 0 || pitch < 2 * f.i32Width) return fail("bad pitch");
  }
  for (int k = 0; k < 3; ++k)
    if (!positive(md.wbbgr[k])) return fail("white-balance gain not positive");
  if (!positive(md.ispgain) || !positive(md.sensorgain)) return fail("gain not positive");
  // Written so that a NaN csvar fails too.
  if (!(FLT_EPSILON < md.csvar)) return fail("FLT_EPSILON < csvar");
  if ((md.stepmask & kKombraStepLensShading) && kombra::lens_table_given(md.lsctable)) {
    const PixdOffscreen& t = md.lsctable;
    if (t.i32Height > c.h / 2 || t.i32Width > c.w / 2) return fail("lens-shading table too large");
    for (int k = 0; k < 4; ++k)
      if (t.ppu8Plane[k] == nullptr || t.pi32Pitch[k] < 4 * t.i32Width)
        return fail("lens-shading plane missing");
  }
  (void)depth;
  return kKombraOk;
}

// The count is checked first because check_inputs loops over input by it. White levels may be
// filled in here, so the record can change even when a later test fails.
int kombra_check(kombra_param* md, int* pattern, int* depth) {
  if (!(0 < md->count && md->count <= QJ_KOMBRA_MaxInput))
    return fail("(0 < md->count) && (md->count <= QJ_KOMBRA_MaxInput)");
  if (!kombra_raw_format(md->input[0].u32PixelArrayFormat, pattern, depth)) {
    qj::printf(qj::kInfo, "unsupport PIXD_PAF_RAW type %u\n", md->input[0].u32PixelArrayFormat);
    errno = EINVAL;
    return kKombraBadParam;
  }
  if (!(static_cast<unsigned>(*pattern) < 4))
    return fail("static_cast<unsigned>(patt) < Raw_Patt_Impl");
  if (!(9 <= *depth && *depth <= 14)) return fail("9 <= depth && depth <= 14");
  // This lets 0 and powers of two through; the range test below then leaves 16, 32 and 64.
  if ((md->tilesize & (md->tilesize - 1)) != 0)
    return fail("(md->tilesize & (md->tilesize - 1)) == 0");
  if (!(16 <= md->tilesize && md->tilesize <= 64))
    return fail("16 <= md->tilesize && md->tilesize <= 64");
  for (int cn = 0; cn < 4; ++cn) {
    // A white level not above black is taken as unset and becomes full scale, 1023 at depth 10. If
    // black is not below even that, the test further down refuses the record.
    if (md->whitelevel[cn] <= md->blacklevel[cn]) md->whitelevel[cn] = (1 << *depth) - 1;
    if (!(0 <= md->blacklevel[cn])) return fail("0 <= md->blacklevel[cn]");
    if (!(md->blacklevel[cn] < md->whitelevel[cn]))
      return fail("md->blacklevel[cn] < md->whitelevel[cn]");
    // Frames are wrapped as signed 16-bit matrices, so no level may pass 32767.
    if (!(md->whitelevel[cn] <= SHRT_MAX)) return fail("md->whitelevel[cn] <= SHRT_MAX");
  }
  return check_inputs(*md, *depth);
}

// Raises ispgain for a high lux index in some camera modes: in modes 4096 to 4351 an index of 480
// keeps the factor at 1 and 500 gives 2, while mode 1164 gives 1.5 at 450. The caller's own record
// changes, so the gains must be set afresh before each call.
void apply_brightness_rule(kombra_param* md) {
  double f = 1;
  const double lux = md->luxindex;
  if (lux >= 100) {
    if ((md->cameramode & ~255) == 4096) {
      f = lux > 480 ? 1 + (lux - 400) / 100 : 1;
      if (md->cameramode == 4224) md->sensorgain = static_cast<float>(md->sensorgain / 100.0);
    } else if (md->cameramode == 1164 && lux > 400) {
      f = 1 + (lux - 400) / 100;
    }
  }
  md->ispgain = static_cast<float>(md->ispgain * f);
  if (md->verbose & 1) qj::printf(qj::kInfo, "%-40sispgain = %f\n", kNest, md->ispgain);
}

// No pixels are copied: the matrix views the caller's plane, so what the stages write lands in the
// caller's frame.
cv::Mat kombra_wrap_offscreen(const PixdOffscreen& img, const Crop& c) {
  QJ_Assert(img.ppu8Plane[0] != nullptr);
  const cv::Mat whole(img.i32Height, img.i32Width, CV_16SC1, img.ppu8Plane[0],
                      static_cast<size_t>(pitch_of(img)));
  return whole(cv::Rect(c.x, c.y, c.w, c.h));
}

void fill_context(const kombra_param& md, kombra::kombra_context& ctx) {
  ctx.verbose = md.verbose;
  ctx.spatial = md.spatial != 0 ? 1 : 0;
  ctx.tilesize = md.tilesize;
  ctx.csvar = md.csvar;
  ctx.bdlarge = md.bdlarge;
  ctx.rawiso = 100 * md.sensorgain * md.ispgain;
  ctx.blacklevel = md.blacklevel[0];
  ctx.whitelevel = md.whitelevel[0];
  for (int c = 0; c < 3; ++c) ctx.wbgain[c] = md.wbbgr[c] * md.ispgain;
  ctx.count = md.count;
  ctx.idxref = md.idxref;
  ctx.chktime = md.chktime;
  ctx.chkcount = md.chkcount;
}

// Without a state the denoise step is skipped. The state gets the whole of frame 0 plus the crop's
// position and size, not the cropped view.
void fill_ai_state(kombra_param* md, int pattern, const Crop& c) {
  kombra_ai_state* s = md->state;
  if (s == nullptr) return;
  const PixdOffscreen& f0 = md->input[0];
  s->verbose = md->verbose;
  s->pattern = pattern;
  s->gain = md->ispgain * md->sensorgain;
  s->image = cv::Mat(f0.i32Height, f0.i32Width, CV_16SC1, f0.ppu8Plane[0], pitch_of(f0));
  s->x = c.x;
  s->y = c.y;
  s->width = c.w;
  s->height = c.h;
  // With two frames the last one is frame 1, which already holds an output copy, so scratch space
  // needs a third.
  s->scratch = md->count >= 3 ? md->input[md->count - 1].ppu8Plane[0] : nullptr;
  kombra::kombra_ai_denoise(s);
}

// Frame 0's plane, row by row, into frame 1's (the pitches may differ).
void copy_frame0_to_frame1(const kombra_param& md) {
  const PixdOffscreen& a = md.input[0];
  const PixdOffscreen& b = md.input[1];
  for (int y = 0; y < a.i32Height; ++y)
    std::memcpy(b.ppu8Plane[0] + static_cast<size_t>(y) * pitch_of(b),
                a.ppu8Plane[0] + static_cast<size_t>(y) * pitch_of(a),
                2 * static_cast<size_t>(a.i32Width));
}

// Runs the stages on frame 0 in place, so the caller finds the result there. If two or more frames
// remain after the merge, frame 1 gets a second output without denoise and tone mapping.
int process(kombra_param* md) {
  QJ_Assert(md);
  md->stageno = 0;
  md->tickacc = 0;
  md->tickstart = cv::getTickCount();
  Timer timer{md};
  if (md->verbose & 1) dump_params(*md);
  int pattern = 0, depth = 0;
  if (const int status = kombra_check(md, &pattern, &depth); status != kKombraOk) return status;
  apply_brightness_rule(md);
  // Tested after the brightness rule, because that can lower sensorgain as well as raise ispgain.
  if (!(100 * md->sensorgain * md->ispgain >= 1)) return fail("1.F <= rawiso");
  timer.end("kombra camera");

  kombra::kombra_context ctx;
  fill_context(*md, ctx);
  const Crop c = crop_of(md->input[0].i32Width, md->input[0].i32Height, pattern);
  if (md->verbose & 1)
    qj::printf(qj::kInfo, "%-40scroprect: %d×%d+%d+%d\n", kNest, c.w, c.h, c.x, c.y);
  md->croprect[0] = c.x;
  md->croprect[1] = c.y;
  md->croprect[2] = c.x + c.w;
  md->croprect[3] = c.y + c.h;
  for (int i = 0; i < md->count; ++i) ctx.input.push_back(kombra_wrap_offscreen(md->input[i], c));
  cv::Mat result = ctx.input[0];

  const float span = static_cast<float>(md->whitelevel[0] - md->blacklevel[0]);
  if (md->stepmask & kKombraStepMerge) {
    kombra::kombra_implement(&ctx);
    // The count that the merge leaves decides below whether frame 1 gets a copy and whether the
    // last frame can serve as scratch.
    md->count = ctx.count;
    md->idxref = ctx.idxref;
  } else {
    // The same scale as the merge's entry, so that the clip's inverse undoes it.
    const float g[3] = {ctx.wbgain[0] * kWorkWhite / span, ctx.wbgain[1] * kWorkWhite / span,
                        ctx.wbgain[2] * kWorkWhite / span};
    std::vector<cv::Mat> frame0{result};
    kombra::kombra_site_gain(frame0, md->blacklevel[0], g, -16383, 16383, GainMode::kForward);
    md->idxref = 0;
  }
  // The working planes and matches are not needed by the stages that follow.
  kombra::kombra_ctx_free(&ctx);
  timer.end("kombra implement");

  if (kombra::lens_table_given(md->lsctable) && (md->stepmask & kKombraStepLensShading))
    kombra::kombra_lens_shading(result, md->lsctable);
  timer.end("lens shading");

  std::vector<cv::Mat> outputs;
  // Comes after the merge, since it overwrites frame 1's input, and after lens shading, so that
  // both outputs carry that correction.
  if (md->count >= 2) {
    copy_frame0_to_frame1(*md);
    outputs.push_back(kombra_wrap_offscreen(md->input[1], c));
  }
  if (md->stepmask & kKombraStepAiDenoise) fill_ai_state(md, pattern, c);
  timer.end("ai denoise");

  if (md->stepmask & kKombraStepToneMapping)
    kombra::kombra_tone(result, md->verbose,
                        md->count >= 3 ? md->input[md->count - 1].ppu8Plane[0] : nullptr);
  timer.end("tone mapping");

  outputs.push_back(result);
  // These factors leave out ispgain, which those in ctx.wbgain include.
  const float g[3] = {md->wbbgr[0] * kWorkWhite / span, md->wbbgr[1] * kWorkWhite / span,
                      md->wbbgr[2] * kWorkWhite / span};
  kombra::kombra_site_gain(outputs, md->blacklevel[0], g, 0, md->whitelevel[0], GainMode::kInverse);
  timer.end("clip");

  // Brings each edge in by 2 or 3 samples to an even position: (9, 5, 3993, 2997) becomes (12, 8,
  // 3990, 2994).
  md->croprect[0] = (md->croprect[0] + 3) & ~1;
  md->croprect[1] = (md->croprect[1] + 3) & ~1;
  md->croprect[2] = (md->croprect[2] - 2) & ~1;
  md->croprect[3] = (md->croprect[3] - 2) & ~1;
  return kKombraOk;
}

}  // namespace

// An unknown format returns false and leaves both outputs untouched.
bool kombra_raw_format(uint32_t format, int32_t* pattern, int32_t* depth) {
  for (const RawGroup& g : kRawGroups)
    if (format >= g.base && format < g.base + 4) {
      *pattern = kPatternOfCode[format - g.base];
      *depth = g.depth;
      return true;
    }
  return false;
}

// Clears the record first, so a state it already holds must be released before a second call.
int kombra_init(kombra_param* md) {
  QJ_Assert(md);
  std::memset(static_cast<void*>(md), 0, sizeof *md);
  md->spatial = 1;
  md->tilesize = 32;
  md->stepmask = 15;
  md->csvar = 8.0f;
  md->bdlarge = 1.0f;
  md->chkcount = 4;
  md->chktime = 60000;
  md->wbbgr[0] = md->wbbgr[1] = md->wbbgr[2] = 1.0f;
  md->ispgain = md->sensorgain = md->adrcgain = 1.0f;
  // A negative count fails kombra_check, so the caller has to set the number of frames.
  md->count = md->idxref = -4;
  md->state = new kombra_ai_state;
  return 0;
}

// Frees the state only; the frames stay the caller's. Clearing the pointer makes a second release
// harmless, and a later kombra_process then skips the denoise step.
int kombra_release(kombra_param* md) {
  QJ_Assert(md);
  delete md->state;
  md->state = nullptr;
  return 0;
}

OrvVersion kombra_version() {
  return {1,
          0,
          125235020,
          33,
          "Orvanta_Kombra_1.0.125235020.33",
          "Feb 23 2021, 10:43:52",
          "dusklite multi-frame denoise"};
}

void kombra_set_threads(int n) { kombra::set_worker_count(n); }

// Turns a failed allocation or an OpenCV exception into a qj::error call; other exceptions pass
// through. No return follows that call, so qj::error must not come back. Bad parameters are
// reported by status instead.
int kombra_process(kombra_param* md) {
  QJ_Assert(md);
  try {
    return process(md);
  } catch (const std::bad_alloc&) {
    qj::error(qj::kAssertionFailed, "out of memory", "kombra_process", "", -1);
  } catch (const cv::Exception& e) {
    qj::error(e.code, e.what(), "kombra_process", "", -1);
  }
}
