// The 8-bit image layers through the engine: crops, crop-and-resize and the crop-convert-resize
// layers of every YUV format against plain loops over the caller's dense frames (odd origins,
// odd widths, two batch items), colour against OpenCV's full-range conversion, and a table of
// refusals that leave the output as it was.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <tuple>

#include "layer_net.h"
#include "orvnn/core/layer_records.h"
#include "run_checks.h"

namespace orvnn {
namespace {

using testing::CpuNet;

// These ids go straight to AddLayer, which is how a test picks its layer. One id can serve several
// layouts: kNv21ToRgbId is run below with NV21, NV12 and the two-tensor form, so the tensor's
// layout settles the chroma order there, not the id.
constexpr uint32_t kCropId = 0x271, kCropResizeId = 0x28e, kNv21ToRgbId = 0x2c3;
constexpr uint32_t kNv21ToI444Id = 0x3d8, kI420Id = 0x2a7, kYv12Id = 0x28b, kYuv422pId = 0x2c7;
constexpr uint32_t kYuyvId = 0x2cb, kUyvyId = 0x3dc;

// ---- Plain references: the formulas over dense frames. ----

struct Coord {
  // lo and hi are the two source taps, already clamped to the source extent, and f is the weight
  // of hi in units of 1/4194304 (22 fraction bits).
  int lo, hi, f;
};
// Half-pixel mapping of m output positions onto n source positions, relative to the crop. With n =
// 8, m = 4 and scale 2, output 1 lands on 1.5 * 2 - 0.5 = 2.5, giving lo 2, hi 3 and f 2097152.
std::vector<Coord> Coords(int n, int m, float scale) {
  std::vector<Coord> t(static_cast<size_t>(m));
  for (int i = 0; i < m; ++i) {
    // The volatile steps force a float rounding after the addition and after the multiplication.
    // Without them the compiler may fuse or widen the arithmetic, and the fraction could differ in
    // its last bits from the engine's, which breaks the exact comparison.
    volatile float a = static_cast<float>(i) + 0.5f;
    volatile float b = a * scale;
    const float f = b - 0.5f;
    int i0 = static_cast<int>(f);
    // The cast truncates towards zero, so a negative position needs one more step down to reach
    // its floor. With n = 2, m = 4 and scale 0.5, output 0 lands on -0.25, whose floor is -1.
    if (f < 0) --i0;
    const float frac = f - static_cast<float>(i0);
    // At the borders both taps fall on the same pixel, so the fraction has no effect: the floor of
    // -1 above gives lo 0 and hi 0 with a fraction of 0.75.
    t[static_cast<size_t>(i)] = {std::max(i0, 0), std::min(i0 + 1, n - 1),
                                 static_cast<int>(frac * 4194304.0f)};
  }
  return t;
}
// Takes the taps as top left, top right, bottom left, bottom right and blends across first, then
// down. The products stay within int, since 255 * 4194304 is 1069547520.
int Blend(int a, int b, int c, int d, int fx, int fy) {
  // The shift rounds down for negative differences too, so the direction of a slope matters: from
  // 10 to 13 at one half gives 10 + 1 = 11, from 13 to 10 gives 13 - 2 = 11. Dividing instead
  // would give 12 for the second.
  const int top = a + (((b - a) * fx) >> 22), bottom = c + (((d - c) * fx) >> 22);
  return std::clamp(top + (((bottom - top) * fy) >> 22), 0, 255);
}
// Full-range conversion in 16 fraction bits. The inputs are taken by value before rgb is written,
// so a caller may pass elements of the same array as input and as output, which RotateReference
// does.
void ToRgb(int y, int u, int v, int rgb[3]) {
  // The added 32768 is one half in 16 fraction bits, so the shifts below round to nearest. For
  // (100, 128, 160) red is (6586368 + 91881 * 32) >> 16 = 145.
  const int yq = y * 65536 + 32768;
  rgb[0] = std::clamp((yq + 91881 * (v - 128)) >> 16, 0, 255);
  rgb[1] = std::clamp((yq - 46793 * (v - 128) - 22544 * (u - 128)) >> 16, 0, 255);
  rgb[2] = std::clamp((yq + 116130 * (u - 128)) >> 16, 0, 255);
}
// Position of nearest sample j along one axis. The step is truncated to 16 fraction bits before it
// is multiplied, so a long row can drift below the exact ratio; 11 source columns over 7 outputs
// give a step of 102985.
int NearestOf(int origin, int j, float scale, int extent) {
  const int step = static_cast<int>(scale * 65536.0f);
  // The limit is the frame's extent, not the crop's, unlike the bilinear taps of Coords. With
  // origin 10 and scale 2, sample 3 is 10 + 393216 / 65536 = 16.
  return std::min(origin + static_cast<int>((static_cast<uint32_t>(j) * step)) / 65536, extent - 1);
}

// A frame format as the caller lays it out (dense rows): luma at a pixel, and the chroma of a
// bilinear tap (crop origin and offsets) and of an absolute pixel.
struct Format {
  uint32_t layout;   // caller and tensor layout
  uint32_t c;        // channels of the tensor
  int width_factor;  // tensor W per pixel
  // w and h count pixels of the frame, also for packed formats where the tensor's W counts bytes.
  std::function<int(const uint8_t*, int w, int h, int x, int y)> luma;
  // The crop origin and the tap's offset arrive separately because subsampled layouts halve each
  // on its own. Origin 3 with offset 1 gives chroma column (3 >> 1) + (1 >> 1) = 1, while pixel 4
  // taken as a whole lies in column 2. Adding them first would give different chroma for odd
  // origins.
  std::function<void(const uint8_t*, int w, int h, int x0, int dx, int y0, int dy, int uv[2])>
      split;
  // Both chroma functions store U in uv[0] and V in uv[1], whatever the order in memory, so the
  // callers need no case for it.
  std::function<void(const uint8_t*, int w, int h, int x, int y, int uv[2])> absolute;
};

// Luma rows followed by rows of interleaved chroma pairs, w bytes per row. The tensor has two
// channels of h * w bytes, and the chroma rows take the first half of the second.
Format NvFormat(uint32_t code) {
  // Any code other than kNv21 is read as U first.
  const int v_at = code == layout::kNv21 ? 0 : 1;
  auto pair = [v_at](const uint8_t* f, int w, int h, int row, int byte, int uv[2]) {
    // The chroma row has the same byte width as a luma row. The byte offset has to be even, or the
    // two bytes read would belong to neighbouring pairs.
    const uint8_t* at = f + w * h + row * w + byte;
    uv[1] = at[v_at];
    uv[0] = at[1 - v_at];
  };
  return {code,
          2,
          1,
          [](const uint8_t* f, int w, int, int x, int y) { return f[y * w + x]; },
          [pair](const uint8_t* f, int w, int h, int x0, int dx, int y0, int dy, int uv[2]) {
            // Clearing the low bit of origin and offset separately keeps the sum on a pair
            // boundary: origin 3 and offset 1 read byte 2, the pair of pixels 2 and 3.
            pair(f, w, h, (y0 >> 1) + (dy >> 1), (x0 & ~1) + (dx & ~1), uv);
          },
          [pair](const uint8_t* f, int w, int h, int x, int y, int uv[2]) {
            // Here the pixel is taken as a whole, so pixel 4 reads byte 4, where the split form
            // reaches byte 2 for the same pixel written as 3 + 1.
            pair(f, w, h, y >> 1, x & ~1, uv);
          }};
}
// I420 (U first) and YV12: planes of (W/2) x (H/2) after the luma.
Format Planar420(bool v_first) {
  // Reads one sample from each chroma plane at the same index; v_first only decides which plane is
  // called U. cx and cy are already in chroma units.
  auto at = [v_first](const uint8_t* f, int w, int h, int cx, int cy, int uv[2]) {
    const uint8_t* first = f + w * h;
    const uint8_t* second = first + (w / 2) * (h / 2);
    // Chroma rows are dense at w / 2 bytes, so an odd w would shorten the row; the frames built
    // below have even widths.
    const int i = cy * (w / 2) + cx;
    uv[0] = (v_first ? second : first)[i];
    uv[1] = (v_first ? first : second)[i];
  };
  return {v_first ? layout::kYv12 : layout::kI420,
          2,
          1,
          [](const uint8_t* f, int w, int, int x, int y) { return f[y * w + x]; },
          [at](const uint8_t* f, int w, int h, int x0, int dx, int y0, int dy, int uv[2]) {
            // Both axes are subsampled, so origin and offset are halved separately in x and in y.
            at(f, w, h, (x0 >> 1) + (dx >> 1), (y0 >> 1) + (dy >> 1), uv);
          },
          [at](const uint8_t* f, int w, int h, int x, int y, int uv[2]) {
            at(f, w, h, x >> 1, y >> 1, uv);
          }};
}
// YUV422P: planes of (W/2) x H.
Format Planar422() {
  // Chroma has half the columns but all the rows, so the row index is used unhalved and the V
  // plane starts (w / 2) * h bytes after the U plane.
  auto at = [](const uint8_t* f, int w, int h, int cx, int row, int uv[2]) {
    const int i = row * (w / 2) + cx;
    uv[0] = f[w * h + i];
    uv[1] = f[w * h + (w / 2) * h + i];
  };
  return {layout::kYuv422p,
          2,
          1,
          [](const uint8_t* f, int w, int, int x, int y) { return f[y * w + x]; },
          [at](const uint8_t* f, int w, int h, int x0, int dx, int y0, int dy, int uv[2]) {
            // Only the columns follow the split rule; rows add up directly because the chroma has
            // one row per luma row.
            at(f, w, h, (x0 >> 1) + (dx >> 1), y0 + dy, uv);
          },
          [at](const uint8_t* f, int w, int h, int x, int y, int uv[2]) {
            at(f, w, h, x >> 1, y, uv);
          }};
}
// Packed pairs of four bytes; `w` counts pixels, rows are 2w bytes.
Format Packed(uint32_t code, int luma, int u, int v) {
  // luma, u and v are byte offsets within a group of four bytes that holds two pixels: 0, 1, 3 for
  // YUYV and 1, 0, 2 for UYVY. Pixel 5 lies in group 2, which starts at byte 8 of its row.
  auto abs = [u, v](const uint8_t* f, int w, int, int x, int y, int uv[2]) {
    const uint8_t* pair = f + y * 2 * w + 4 * (x >> 1);
    uv[0] = pair[u];
    uv[1] = pair[v];
  };
  // One channel whose W is twice the pixel count, since each pixel takes two bytes on average with
  // its share of chroma.
  return {
      code,
      1,
      2,
      [luma](const uint8_t* f, int w, int, int x, int y) { return f[y * 2 * w + 2 * x + luma]; },
      [abs](const uint8_t* f, int w, int h, int x0, int dx, int y0, int dy, int uv[2]) {
        // The packed form adds origin and offset before finding the group, unlike the 4:2:0 and
        // 4:2:2 planar forms. Origin 3 with offset 1 reads the chroma of pixel 4 itself.
        abs(f, w, h, x0 + dx, y0 + dy, uv);
      },
      abs};
}

struct Crop {
  // Height comes before width here, so {3, 1, 11, 17} is 17 columns by 11 rows starting at column
  // 3, row 1.
  int x, y, h, w;
};

// Output of a crop-convert-resize layer by the formulas: planes R, G, B (or as sampled when
// `convert` is false), item after item.
std::vector<uint8_t> Reference(const Format& fmt, const std::vector<uint8_t>& frames, int b, int h,
                               int w, Crop c, int oh, int ow, int mode, int order, bool convert,
                               bool copy = false) {
  std::vector<uint8_t> out(static_cast<size_t>(b) * 3 * oh * ow);
  // Bytes from one batch item to the next. It counts the tensor's whole size, including the part
  // of the second channel that 4:2:0 chroma leaves unused.
  const size_t item = static_cast<size_t>(fmt.c) * h * w * fmt.width_factor;
  const float sx = static_cast<float>(c.w) / static_cast<float>(ow);
  const float sy = static_cast<float>(c.h) / static_cast<float>(oh);
  // The taps are relative to the crop and clamped to its size, so bilinear sampling does not reach
  // pixels outside the rectangle even where the frame has some.
  const auto cols = Coords(c.w, ow, sx), rows = Coords(c.h, oh, sy);
  for (int n = 0; n < b; ++n) {
    const uint8_t* f = frames.data() + n * item;
    for (int i = 0; i < oh; ++i) {
      for (int j = 0; j < ow; ++j) {
        int yv = 0, uv[2] = {0, 0};
        // A copy takes precedence over the mode. Both branches read one pixel and its own chroma,
        // with no blending and no split of origin and offset.
        if (copy || mode == 1) {
          // For a copy the columns are not clamped, so c.x + ow must not exceed the frame's width;
          // the rows below are.
          const int x = copy ? c.x + j : NearestOf(c.x, j, sx, w);
          const int y = copy ? std::min(c.y + i, h - 1) : NearestOf(c.y, i, sy, h);
          yv = fmt.luma(f, w, h, x, y);
          fmt.absolute(f, w, h, x, y, uv);
        } else {
          const Coord r = rows[static_cast<size_t>(i)], q = cols[static_cast<size_t>(j)];
          const int x0 = c.x + q.lo, x1 = c.x + q.hi, y0 = c.y + r.lo, y1 = c.y + r.hi;
          yv = Blend(fmt.luma(f, w, h, x0, y0), fmt.luma(f, w, h, x1, y0),
                     fmt.luma(f, w, h, x0, y1), fmt.luma(f, w, h, x1, y1), q.f, r.f);
          // The four chroma taps are stored in the order Blend takes them: top left, top right,
          // bottom left, bottom right.
          int t[4][2];
          fmt.split(f, w, h, c.x, q.lo, c.y, r.lo, t[0]);
          fmt.split(f, w, h, c.x, q.hi, c.y, r.lo, t[1]);
          fmt.split(f, w, h, c.x, q.lo, c.y, r.hi, t[2]);
          fmt.split(f, w, h, c.x, q.hi, c.y, r.hi, t[3]);
          // Chroma is blended with the luma's fractions although it has fewer samples. Two taps
          // often name the same chroma sample, and the blend then leaves its value unchanged.
          for (int k = 0; k < 2; ++k) uv[k] = Blend(t[0][k], t[1][k], t[2][k], t[3][k], q.f, r.f);
        }
        // Without conversion these three values go out as they are, so the planes hold Y, U and V.
        int v3[3] = {yv, uv[0], uv[1]};
        if (convert) {
          ToRgb(yv, uv[0], uv[1], v3);
          // Order 1 exchanges the first and last planes and gives B, G, R.
          if (order == 1) std::swap(v3[0], v3[2]);
        }
        // The output is planar per item: plane p of item n starts at (n * 3 + p) * oh * ow.
        for (int p = 0; p < 3; ++p)
          out[((static_cast<size_t>(n) * 3 + p) * oh + i) * ow + j] = static_cast<uint8_t>(v3[p]);
      }
    }
  }
  return out;
}

// ---- One image layer through the engine. ----

struct Layer {
  uint32_t id;
  // RunLayer chooses the parameter struct by this size, so it has to be the size of the record
  // that the layer id expects.
  uint32_t record;                                  // bytes
  // Offsets count from the start of the record. A float parameter travels as its bit pattern, as
  // RotateRecord shows.
  std::vector<std::pair<uint32_t, int32_t>> words;  // (offset, value)
};

// Runs one layer, its record set by `configure`, over one input tensor; `out` keeps its content
// when the run fails.
Status RunOne(uint32_t id, const std::function<void(writer::Graph&, uint32_t)>& configure,
              uint32_t in_type, uint32_t in_layout, const uint32_t dims[4], void* frames,
              std::vector<uint8_t>* out, const uint32_t out_dims[4], uint32_t out_type) {
  writer::Graph g;
  const writer::Shape shape = {.b = dims[0], .c = dims[1], .h = dims[2], .w = dims[3]};
  const writer::TensorRef x = g.AddInput(shape, in_type, in_layout);
  const uint32_t layer = g.AddLayer(id, {x});
  // The record has to be filled at this point, since the net is built from the graph a few lines
  // further on.
  configure(g, layer);
  // The output type is set apart from the input's, so that a test can ask for a pairing such as
  // float from 8 bits and check the status.
  g.SetTensorType(g.Output(layer), out_type);
  g.MarkOutput(g.Output(layer));
  CpuNet n(g);
  const uint32_t d5[5] = {dims[0], dims[1], dims[2], dims[3], 1};
  n.SetInput(in_type, in_layout, d5, frames);
  const size_t count = size_t{out_dims[0]} * out_dims[1] * out_dims[2] * out_dims[3];
  const size_t element = ElementSize(out_type);
  // A buffer that already has the exact size keeps its bytes. The refusal tests depend on this:
  // they fill it beforehand, pass it in and compare afterwards. Any other size is replaced by a
  // fresh fill.
  if (out->size() != count * element) out->assign(count * element, 0xA5);
  n.SetOutput(out_type, layout::kNchw, out->data());
  const Status s = OrvNN_Forward(n.net(), nullptr);
  // A refusal returns before the second run, so the caller sees the status of the first and the
  // output as that run left it.
  if (s != kNnOk) return s;
  // A second run, counted: it allocates nothing and gives the same output.
  const std::vector<uint8_t> first = *out;
  // The copy in first is made before the counting starts, so its own allocation is not charged to
  // the engine.
  testing::AllocationCount::Start();
  const Status again = OrvNN_Forward(n.net(), nullptr);
  // These are non-fatal checks: a failure is recorded in the calling test, and the function still
  // returns the status of the second run.
  EXPECT_EQ(testing::AllocationCount::Stop(), 0);
  EXPECT_EQ(*out, first);
  return again;
}

// Turns a list of offsets and values into a record and runs it through RunOne. The lambda holds a
// reference to l, which is fine because it is called before RunOne returns.
Status RunLayer(const Layer& l, uint32_t in_type, uint32_t in_layout, const uint32_t dims[4],
                void* frames, std::vector<uint8_t>* out, const uint32_t out_dims[4],
                uint32_t out_type = dtype::kUint8) {
  auto configure = [&l](writer::Graph& g, uint32_t layer) {
    // A size other than 80, 92, 96 or 116 is taken as the 120-byte rotating record, so a new
    // record size needs its own branch here.
    uint8_t* rec =
        l.record == 80    ? reinterpret_cast<uint8_t*>(&g.Params<LayerCrop>(layer))
        : l.record == 92  ? reinterpret_cast<uint8_t*>(&g.Params<LayerCropResize>(layer))
        : l.record == 96  ? reinterpret_cast<uint8_t*>(&g.Params<LayerCropConvertResize>(layer))
        : l.record == 116 ? reinterpret_cast<uint8_t*>(&g.Params<LayerRotateResize<116>>(layer))
                          : reinterpret_cast<uint8_t*>(&g.Params<LayerRotateResize<120>>(layer));
    // Copying bytes writes a word at any offset whatever the field's type, float included. An
    // offset must leave four bytes within the record.
    for (const auto& [offset, value] : l.words) std::memcpy(rec + offset, &value, 4);
  };
  return RunOne(l.id, configure, in_type, in_layout, dims, frames, out, out_dims, out_type);
}

// The words of a 96-byte crop-convert-resize record, and of a 92-byte one.
Layer Record96(uint32_t id, Crop c, int order, int mode, int ow, int oh) {
  // The crop is stored height first (40, then 44) but the output width first (56, then 60).
  // Swapping either pair would go unnoticed with square cases, which is one use of the uneven
  // sizes in the tables.
  return {
      id,
      96,
      {{32, c.x}, {36, c.y}, {40, c.h}, {44, c.w}, {48, order}, {52, mode}, {56, ow}, {60, oh}}};
}
Layer Record92(uint32_t id, Crop c, int mode, int ow, int oh) {
  // This record has no channel order, so from offset 48 on the words sit four bytes earlier than
  // in the 96-byte one.
  return {id, 92, {{32, c.x}, {36, c.y}, {40, c.h}, {44, c.w}, {48, mode}, {52, ow}, {56, oh}}};
}

struct ConvertCase {
  Crop crop;
  // Mode 0 is bilinear and 1 nearest; order 0 gives R, G, B and 1 gives B, G, R. The output height
  // precedes the width, as in Crop.
  int oh, ow, mode, order;
};
// Downscaling with odd origins and widths, upscaling, an unscaled crop with an even origin.
const ConvertCase kConvertCases[] = {
    {{3, 1, 11, 17}, 7, 13, 0, 0}, {{3, 1, 11, 17}, 7, 13, 1, 1}, {{1, 3, 5, 7}, 12, 19, 0, 1},
    {{1, 3, 5, 7}, 12, 19, 1, 0},  {{2, 4, 8, 10}, 8, 10, 0, 0},  {{5, 2, 9, 9}, 9, 9, 1, 0},
};

// Runs every entry of kConvertCases over one random frame set and demands byte equality with
// Reference. b, h and w describe the frames in pixels; the tensor's W is derived from the format.
void ExpectConvertMatches(uint32_t id, const Format& fmt, int b, int h, int w) {
  const uint32_t dims[4] = {static_cast<uint32_t>(b), fmt.c, static_cast<uint32_t>(h),
                            static_cast<uint32_t>(w * fmt.width_factor)};
  // The layer id seeds the bytes, so a failing case can be repeated with the same frames.
  std::vector<uint8_t> frames = testing::Bytes(size_t{dims[0]} * dims[1] * dims[2] * dims[3], id);
  for (const ConvertCase& k : kConvertCases) {
    SCOPED_TRACE(::testing::Message() << "crop " << k.crop.x << "," << k.crop.y << " mode "
                                      << k.mode << " order " << k.order);
    const uint32_t od[4] = {static_cast<uint32_t>(b), 3, static_cast<uint32_t>(k.oh),
                            static_cast<uint32_t>(k.ow)};
    // A fresh vector per case makes RunOne size and fill it, so no result of an earlier case can
    // pass for this one.
    std::vector<uint8_t> out;
    ASSERT_EQ(RunLayer(Record96(id, k.crop, k.order, k.mode, k.ow, k.oh), dtype::kUint8, fmt.layout,
                       dims, frames.data(), &out, od),
              kNnOk);
    EXPECT_EQ(out, Reference(fmt, frames, b, h, w, k.crop, k.oh, k.ow, k.mode, k.order, true));
  }
}

// A frame of 22 by 14 is large enough for every crop in the table: the widest, 17 columns from
// column 3, ends at column 19. Two items catch a wrong stride from one item to the next.
TEST(CropConvertResizeTest, EveryRgbFormatEqualsThePlainLoop) {
  ExpectConvertMatches(kNv21ToRgbId, NvFormat(layout::kNv21), 2, 14, 22);
  ExpectConvertMatches(kNv21ToRgbId, NvFormat(layout::kNv12), 2, 14, 22);
  ExpectConvertMatches(kI420Id, Planar420(false), 2, 14, 22);
  ExpectConvertMatches(kYv12Id, Planar420(true), 2, 14, 22);
  ExpectConvertMatches(kYuv422pId, Planar422(), 2, 14, 22);
  ExpectConvertMatches(kYuyvId, Packed(layout::kYuyv, 0, 1, 3), 2, 14, 22);
}

// The three layers here output Y, U and V at full resolution without conversion. They use the
// 92-byte record, so there is no channel order to vary.
TEST(CropConvertResizeTest, I444LayersEqualThePlainLoopScaledAndUnscaled) {
  struct Case {
    uint32_t id;
    Format fmt;
  };
  const Case cases[] = {{kNv21ToI444Id, NvFormat(layout::kNv21)},
                        {kNv21ToI444Id, NvFormat(layout::kNv12)},
                        {kUyvyId, Packed(layout::kUyvy, 1, 0, 2)}};
  const int b = 2, h = 14, w = 22;
  for (const Case& k : cases) {
    const uint32_t dims[4] = {2, k.fmt.c, 14, static_cast<uint32_t>(w * k.fmt.width_factor)};
    std::vector<uint8_t> frames = testing::Bytes(size_t{dims[1]} * 2 * h * dims[3], k.id);
    // Scaled (nearest), then unscaled with an odd origin (the copy path).
    for (const auto& [crop, oh, ow] :
         {std::tuple{Crop{3, 1, 11, 17}, 6, 9}, std::tuple{Crop{5, 3, 9, 13}, 9, 13}}) {
      // The output width tells the two sub-cases apart in a failure message: 9 is the scaled one,
      // 13 the copy.
      SCOPED_TRACE(::testing::Message() << k.id << " layout " << k.fmt.layout << " out " << ow);
      const uint32_t od[4] = {2, 3, static_cast<uint32_t>(oh), static_cast<uint32_t>(ow)};
      std::vector<uint8_t> out;
      ASSERT_EQ(RunLayer(Record92(k.id, crop, 1, ow, oh), dtype::kUint8, k.fmt.layout, dims,
                         frames.data(), &out, od),
                kNnOk);
      // Equal crop and output sizes select the copy formula in the reference. For this crop,
      // columns 5 to 17 and rows 3 to 11, nearest sampling at scale 1 would name the same pixels.
      const bool copy = crop.h == oh && crop.w == ow;
      EXPECT_EQ(out, Reference(k.fmt, frames, b, h, w, crop, oh, ow, 1, 0, false, copy));
    }
  }
}

// Luma and chroma come as two inputs of one layer, and the result must equal the reference for a
// single frame holding the same bytes.
TEST(CropConvertResizeTest, TwoTensorNv21EqualsTheOneTensorForm) {
  const int h = 12, w = 20;
  // One buffer backs both inputs. It is sized as a two-channel frame, of which the chroma input
  // covers the 6 * 20 bytes after the luma.
  std::vector<uint8_t> frame = testing::Bytes(size_t{2} * h * w, 5);
  for (uint32_t chroma_layout : {layout::kChromaPairsVu, layout::kChromaPairsUv}) {
    writer::Graph g;
    const writer::TensorRef y =
        g.AddInput({.c = 1, .h = 12, .w = 20}, dtype::kUint8, layout::kLumaPlane);
    const writer::TensorRef c = g.AddInput({.c = 1, .h = 6, .w = 20}, dtype::kUint8, chroma_layout);
    const uint32_t layer = g.AddLayer(kNv21ToRgbId, {y, c});
    auto* rec = reinterpret_cast<uint8_t*>(&g.Params<LayerCropConvertResize>(layer));
    // Written in one block from offset 32 in the order of Record96: crop x, y, height, width,
    // channel order, mode, then output width 11 and height 7.
    const int32_t words[8] = {1, 1, 9, 15, 0, 0, 11, 7};
    std::memcpy(rec + 32, words, sizeof(words));
    g.MarkOutput(g.Output(layer));
    CpuNet n(g);
    const uint32_t yd[5] = {1, 1, 12, 20, 1}, cd[5] = {1, 1, 6, 20, 1};
    for (uint32_t i = 0; i < 2; ++i) {
      OrvNN_SetInputDataType(n.net(), i, dtype::kUint8);
      OrvNN_SetInputLayout(n.net(), i, i == 0 ? layout::kLumaPlane : chroma_layout);
      OrvNN_SetInputShape(n.net(), i, i == 0 ? yd : cd);
      // Input 1 starts h * w bytes in, directly after the luma, which is where NvFormat looks for
      // the chroma. That lets the reference read the same buffer as one frame.
      OrvNN_SetInputBuffer(n.net(), i, frame.data() + i * h * w);
    }
    std::vector<uint8_t> out(3 * 7 * 11);
    n.SetOutput(dtype::kUint8, layout::kNchw, out.data());
    ASSERT_EQ(OrvNN_Forward(n.net(), nullptr), kNnOk);
    // Layout 42 holds U,V pairs (read as code 17), 43 V,U pairs (code 16).
    const uint32_t code = chroma_layout == layout::kChromaPairsVu ? layout::kNv12 : layout::kNv21;
    EXPECT_EQ(out, Reference(NvFormat(code), frame, 1, h, w, {1, 1, 9, 15}, 7, 11, 0, 0, true));
  }
}

// Unscaled bilinear conversion of an even-origin crop is the plain conversion of each pixel,
// which OpenCV's full-range YCrCb conversion matches within 1.
TEST(CropConvertResizeTest, ColourIsWithinOneOfOpenCv) {
  const int h = 32, w = 48;
  std::vector<uint8_t> frame = testing::Bytes(size_t{2} * h * w, 11);
  // Crop and output are both the whole frame, so each bilinear position is a whole number and both
  // fractions are 0. What remains to compare is the colour arithmetic.
  const uint32_t dims[4] = {1, 2, h, w}, od[4] = {1, 3, h, w};
  std::vector<uint8_t> out;
  ASSERT_EQ(RunLayer(Record96(kNv21ToRgbId, {0, 0, h, w}, 0, 0, w, h), dtype::kUint8, layout::kNv21,
                     dims, frame.data(), &out, od),
            kNnOk);
  cv::Mat ycrcb(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // In NV21 the first byte of a pair is V, which OpenCV calls Cr and stores in the second
      // channel, so the pair can be copied across in memory order.
      const uint8_t* pair = frame.data() + h * w + (y / 2) * w + (x & ~1);
      ycrcb.at<cv::Vec3b>(y, x) = {frame[y * w + x], pair[0], pair[1]};  // Y, Cr = V, Cb = U
    }
  cv::Mat rgb;
  cv::cvtColor(ycrcb, rgb, cv::COLOR_YCrCb2RGB);
  // The worst difference over all pixels and channels is gathered first, so a failure reports one
  // figure instead of one line per pixel.
  int worst = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int p = 0; p < 3; ++p)
        worst = std::max(worst, std::abs(out[(p * h + y) * w + x] - rgb.at<cv::Vec3b>(y, x)[p]));
  EXPECT_LE(worst, 1);
}

TEST(CropConvertResizeTest, KnownConversions) {
  int rgb[3];
  // The neutral U of 128 leaves blue equal to Y, and the raised V lifts red and lowers green.
  ToRgb(100, 128, 160, rgb);
  EXPECT_EQ(std::vector<int>(rgb, rgb + 3), (std::vector<int>{145, 77, 100}));
  // The same through the engine: a flat NV21 frame of (128, 200, 60) is (33, 152, 255).
  std::vector<uint8_t> frame(2 * 4 * 8, 128);
  // The luma takes the first 32 bytes and the two chroma rows the next 16, V before U. Blue comes
  // to 128 + 1.772 * 72, just over 255, so the expected 255 also checks the clamp.
  for (int i = 0; i < 2 * 8; i += 2) frame[32 + i] = 60, frame[33 + i] = 200;
  const uint32_t dims[4] = {1, 2, 4, 8}, od[4] = {1, 3, 4, 8};
  std::vector<uint8_t> out;
  ASSERT_EQ(RunLayer(Record96(kNv21ToRgbId, {0, 0, 4, 8}, 0, 1, 8, 4), dtype::kUint8, layout::kNv21,
                     dims, frame.data(), &out, od),
            kNnOk);
  // The frame has 32 pixels, so offsets 0, 32 and 64 are the first pixel in the red, green and
  // blue planes.
  EXPECT_EQ(out[0], 33);
  EXPECT_EQ(out[32], 152);
  EXPECT_EQ(out[64], 255);
}

// ---- Crop and Crop_Resize. ----

template <class T>
std::vector<T> CropReference(const std::vector<T>& in, int b, int c, int h, int w, Crop r, int oh,
                             int ow) {
  std::vector<T> out(static_cast<size_t>(b) * c * oh * ow);
  // A negative origin moves the whole window to 0 instead of cutting it: x = -5 with 5 columns
  // gives columns 0 to 4. Past the far edge the indices stick at the last row and column.
  const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
  for (int n = 0; n < b; ++n)
    for (int p = 0; p < c; ++p)
      for (int i = 0; i < oh; ++i)
        for (int j = 0; j < ow; ++j)
          out[((static_cast<size_t>(n) * c + p) * oh + i) * ow + j] =
              in[((static_cast<size_t>(n) * c + p) * h + std::min(y0 + i, h - 1)) * w +
                 std::min(x0 + j, w - 1)];
  return out;
}

TEST(CropTest, PlanarCropsRepeatTheLastColumnAndRowInBothTypes) {
  const int b = 2, c = 3, h = 13, w = 19;
  const uint32_t dims[4] = {b, c, h, w};
  // Inside; running 3 columns and some rows past the edges; a negative origin.
  for (const Crop& r : {Crop{3, 2, 7, 9}, Crop{12, 9, 8, 10}, Crop{-5, -2, 6, 5}}) {
    SCOPED_TRACE(::testing::Message() << r.x << "," << r.y);
    // The output cannot be larger than the input plane. It is not cut at the frame's edge, though:
    // the crop at (12, 9) keeps its 10 columns and 8 rows, of which 3 columns and 4 rows repeat
    // the last ones.
    const int oh = std::min(r.h, h), ow = std::min(r.w, w);
    const uint32_t od[4] = {b, c, static_cast<uint32_t>(oh), static_cast<uint32_t>(ow)};
    const Layer l = {kCropId, 80, {{32, r.x}, {36, r.y}, {40, r.h}, {44, r.w}}};
    std::vector<uint8_t> bytes = testing::Bytes(size_t{b} * c * h * w, 3), out;
    ASSERT_EQ(RunLayer(l, dtype::kUint8, layout::kNchw, dims, bytes.data(), &out, od), kNnOk);
    EXPECT_EQ(out, CropReference(bytes, b, c, h, w, r, oh, ow));
    // The same crop on floats shows that the layer moves whole elements and not bytes; values are
    // copied, so exact equality is right.
    std::vector<float> floats = testing::Ramp(size_t{b} * c * h * w, 4);
    std::vector<uint8_t> raw;
    ASSERT_EQ(
        RunLayer(l, dtype::kFloat32, layout::kNchw, dims, floats.data(), &raw, od, dtype::kFloat32),
        kNnOk);
    // RunLayer returns raw bytes whatever the type, so they are copied into floats before the
    // comparison.
    std::vector<float> got(raw.size() / 4);
    std::memcpy(got.data(), raw.data(), raw.size());
    EXPECT_EQ(got, CropReference(floats, b, c, h, w, r, oh, ow));
  }
}

// An NV21 crop copies the chroma rows and pairs from the crop's even origin on; where the
// rectangle runs past the frame, the last chroma row and pair repeat, as the luma does.
TEST(CropTest, Nv21CropsCopyTheChromaFromTheEvenOrigin) {
  const int h = 12, w = 18;
  // Two items of two channels each, both in one dense buffer.
  std::vector<uint8_t> frame = testing::Bytes(size_t{2} * 2 * h * w, 9);
  const uint32_t dims[4] = {2, 2, h, w};
  for (const Crop& r : {Crop{3, 5, 6, 8}, Crop{12, 8, 10, 10}}) {
    SCOPED_TRACE(::testing::Message() << r.x << "," << r.y);
    const int oh = std::min(r.h, h), ow = std::min(r.w, w);
    const uint32_t od[4] = {2, 2, static_cast<uint32_t>(oh), static_cast<uint32_t>(ow)};
    std::vector<uint8_t> out;
    const Layer l = {kCropId, 80, {{32, r.x}, {36, r.y}, {40, r.h}, {44, r.w}}};
    ASSERT_EQ(RunLayer(l, dtype::kUint8, layout::kNv21, dims, frame.data(), &out, od), kNnOk);
    for (int n = 0; n < 2; ++n) {
      // Input and output items have different strides: two channels of the full frame against two
      // channels of the crop.
      const uint8_t* f = frame.data() + n * 2 * h * w;
      const uint8_t* o = out.data() + n * 2 * oh * ow;
      for (int i = 0; i < oh; ++i)
        for (int j = 0; j < ow; ++j) {
          // The origins in this test are not negative, so the far edge is the one bound needed.
          const int sx = std::min(r.x + j, w - 1), sy = std::min(r.y + i, h - 1);
          ASSERT_EQ(o[i * ow + j], f[sy * w + sx]) << i << "," << j;
          // Output chroma of pixel (i, j) against the source pixel's; the source chroma rows
          // start at the crop's even row.
          const int orow = i / 2, obyte = j & ~1;
          // For a crop from row 8 of 12 the chroma rows run 4, 5, 5, 5, 5: the frame has six of
          // them, and the last repeats.
          const int srow = std::min((r.y >> 1) + orow, (h >> 1) - 1);
          // The limit w - 2 is the first byte of the last pair, so the repeat is of a whole pair
          // and does not mix bytes of two. From column 12 of 18 the pairs start at bytes 12, 14,
          // 16, 16, 16.
          const int sbyte = std::min((r.x & ~1) + obyte, (w - 2) & ~1);
          for (int k = 0; k < 2; ++k)
            ASSERT_EQ(o[oh * ow + orow * ow + obyte + k], f[h * w + srow * w + sbyte + k])
                << i << "," << j;
        }
    }
  }
}

TEST(CropResizeTest, ThreePlanesEqualThePlainLoop) {
  const int b = 2, h = 17, w = 23;
  const uint32_t dims[4] = {b, 3, h, w};
  std::vector<uint8_t> frames = testing::Bytes(size_t{b} * 3 * h * w, 21);
  // Three full planes: luma as plane 0, "chroma" as planes 1 and 2 at the same pixel.
  Format planes = {layout::kNchw,
                   3,
                   1,
                   [](const uint8_t* f, int w, int, int x, int y) { return f[y * w + x]; },
                   [](const uint8_t* f, int w, int h, int x0, int dx, int y0, int dy, int uv[2]) {
                     // Nothing is subsampled here, so origin and offset simply add up and each
                     // plane is sampled like luma.
                     uv[0] = f[w * h + (y0 + dy) * w + x0 + dx];
                     uv[1] = f[2 * w * h + (y0 + dy) * w + x0 + dx];
                   },
                   [](const uint8_t* f, int w, int h, int x, int y, int uv[2]) {
                     uv[0] = f[w * h + y * w + x];
                     uv[1] = f[2 * w * h + y * w + x];
                   }};
  for (const ConvertCase& k : kConvertCases) {
    SCOPED_TRACE(::testing::Message() << "mode " << k.mode << " out " << k.ow);
    const uint32_t od[4] = {b, 3, static_cast<uint32_t>(k.oh), static_cast<uint32_t>(k.ow)};
    std::vector<uint8_t> out;
    // The channel order of the shared table is ignored: this record has no field for it, and the
    // reference is asked for order 0 without conversion.
    ASSERT_EQ(RunLayer(Record92(kCropResizeId, k.crop, k.mode, k.ow, k.oh), dtype::kUint8,
                       layout::kNchw, dims, frames.data(), &out, od),
              kNnOk);
    EXPECT_EQ(out, Reference(planes, frames, b, h, w, k.crop, k.oh, k.ow, k.mode, 0, false));
  }
  // Nearest: crop X 10, W 8 to 4 columns samples 10, 12, 14, 16.
  const uint32_t od[4] = {b, 3, 1, 4};
  std::vector<uint8_t> out;
  // The crop is one row of 8 columns at column 10, and the arguments after the mode are output
  // width 4 and height 1.
  ASSERT_EQ(RunLayer(Record92(kCropResizeId, {10, 0, 1, 8}, 1, 4, 1), dtype::kUint8, layout::kNchw,
                     dims, frames.data(), &out, od),
            kNnOk);
  // The fourth output is column 10 + 3 * 2 = 16 of the first row, a value that can be read off the
  // frame without the reference.
  EXPECT_EQ(out[3], frames[16]);
}

// ---- Rotating layers. ----

constexpr uint32_t kRotateId = 0x2b3, kI420RotId = 0x2d8, kYv12RotId = 0x2c1, kNv21RotId = 0x2c5;
constexpr uint32_t k422RotId = 0x2c9, kYuyvRotId = 0x2cd, kRgbGrayRotId = 0x2d2;
constexpr uint32_t kYPlaneRotId = 0x2d4, kYuyvGrayRotId = 0x2d6;

struct Rotation {
  // Output pixel (ax, ay) samples source point (cx, cy); the rotation turns about that pairing.
  // The crop size enters only through its ratio to the output size, which sets the step, so the
  // sampling is not confined to a rectangle.
  int crop_h, crop_w, angle, cx, cy, ax, ay;
  // A factor on the source step: above 1 the output covers more of the source, below 1 less.
  float zoom;
  int oh, ow, order = 0;
};
// Builds the words for both the 116-byte and the 120-byte record, whose fields used here share
// their offsets. The order word is written in both; the planes and luma references do not depend
// on it.
Layer RotateRecord(uint32_t id, uint32_t bytes, const Rotation& q) {
  int32_t zoom;
  // The words are integers, so the float is carried as its bits. A plain conversion would turn 1.3
  // into 1.
  std::memcpy(&zoom, &q.zoom, 4);
  return {id,
          bytes,
          {{40, q.crop_h},
           {44, q.crop_w},
           {48, q.angle},
           {52, q.cx},
           {56, q.cy},
           {60, q.ax},
           {64, q.ay},
           {72, zoom},
           {76, q.oh},
           {80, q.ow},
           {84, q.order}}};
}
// To 16 fraction bits, truncating towards zero: 0.7 becomes 45875 and -1.5 becomes -98304.
int Fix(float v) { return static_cast<int>(v * 65536.0f); }

// What the layer does with the blended taps: kRgb converts Y, U, V; kGray weighs three colour
// planes into one; kPlanes passes three through; kLuma keeps the first.
enum class Out { kRgb, kGray, kPlanes, kLuma };

// The rotation by the closed form of each pixel's position.
std::vector<uint8_t> RotateReference(const Format& fmt, const std::vector<uint8_t>& frames, int b,
                                     int h, int w, const Rotation& q, Out kind) {
  const int planes = kind == Out::kRgb || kind == Out::kPlanes ? 3 : 1;
  std::vector<uint8_t> out(static_cast<size_t>(b) * planes * q.oh * q.ow);
  // The angle is converted to radians in double and rounded to float once, before the sine and
  // cosine.
  const float th = static_cast<float>(q.angle * 3.141592653 / 180.0);
  const float c = std::cos(th), s = std::sin(th);
  // Source pixels per output pixel along each axis, zoom included.
  const float sy = q.zoom * static_cast<float>(q.crop_h) / static_cast<float>(q.oh);
  const float sx = q.zoom * static_cast<float>(q.crop_w) / static_cast<float>(q.ow);
  // As in Coords, volatile fixes where each product is rounded. The steps and the start are later
  // cut to fixed point, where a last-bit difference could move a sample.
  volatile float a1 = sx * c, a2 = sy * s, a3 = sy * c, a4 = sx * s;
  volatile float p1 = a1 * static_cast<float>(q.ax), p2 = a2 * static_cast<float>(q.ay);
  volatile float p3 = a3 * static_cast<float>(q.ay), p4 = a4 * static_cast<float>(-q.ax);
  // The start is chosen so that the steps to output (ax, ay) cancel the products subtracted here
  // and land on (cx, cy), up to the truncation in Fix.
  const float x0 = static_cast<float>(q.cx) - (p1 + p2), y0 = static_cast<float>(q.cy) - (p3 + p4);
  const size_t item = static_cast<size_t>(fmt.c) * h * w * fmt.width_factor;
  for (int n = 0; n < b; ++n) {
    const uint8_t* f = frames.data() + n * item;
    for (int r = 0; r < q.oh; ++r)
      for (int j = 0; j < q.ow; ++j) {
        // Each step is cut to fixed point before it is multiplied, so the truncation error grows
        // with r and j just as if the step were added again and again. Multiplying in float first
        // would give other positions. 64 bits keep the sums from overflowing.
        const int64_t x = int64_t{Fix(x0)} + int64_t{r} * Fix(a2) + int64_t{j} * Fix(a1);
        const int64_t y = int64_t{Fix(y0)} + int64_t{r} * Fix(a3) - int64_t{j} * Fix(a4);
        int v[3] = {0, 0, 0};
        // The blend needs the next column and row as well, so a sample in the last column or row
        // is rejected even when its fraction is 0. Rejected pixels stay 0 in each output plane;
        // they skip the colour conversion, which would turn zeros into a green.
        if (x >= 0 && y >= 0 && (x >> 16) < w - 1 && (y >> 16) < h - 1) {
          const int xi = static_cast<int>(x >> 16), yi = static_cast<int>(y >> 16);
          const int fx = static_cast<int>(x & 0xFFFF), fy = static_cast<int>(y & 0xFFFF);
          int t[4][3];
          for (int k = 0; k < 4; ++k) {
            // Bit 0 of k selects the right column and bit 1 the lower row, so the taps run top
            // left, top right, bottom left, bottom right.
            const int tx = xi + (k & 1), ty = yi + (k >> 1);
            t[k][0] = fmt.luma(f, w, h, tx, ty);
            if (kind != Out::kLuma) fmt.absolute(f, w, h, tx, ty, &t[k][1]);
          }
          // The fraction has 16 bits here, not the 22 of Blend, because it is the low half of the
          // position.
          auto lerp = [](int a, int bb, int fr) { return a + (((bb - a) * fr) >> 16); };
          for (int l = 0; l < 3; ++l)
            v[l] = std::clamp(lerp(lerp(t[0][l], t[1][l], fx), lerp(t[2][l], t[3][l], fx), fy), 0,
                              255);
          if (kind == Out::kRgb) {
            // Reads and writes the same array, which works because ToRgb takes its inputs by
            // value.
            ToRgb(v[0], v[1], v[2], v);
            if (q.order == 1) std::swap(v[0], v[2]);
          } else if (kind == Out::kGray) {
            // Order says whether red is in plane 0 or in plane 2. The weights add up to 65536, so
            // white stays 255 and no clamp is needed; the result is cut, not rounded.
            const int rr = q.order == 0 ? v[0] : v[2], bb = q.order == 0 ? v[2] : v[0];
            v[0] = (19595 * rr + 38470 * v[1] + 7471 * bb) >> 16;
          }
        }
        for (int p = 0; p < planes; ++p)
          out[((static_cast<size_t>(n) * planes + p) * q.oh + r) * q.ow + j] =
              static_cast<uint8_t>(v[p]);
      }
  }
  return out;
}

// Odd angles, zoom and anchors; a right angle; an angle that sends much of the output outside.
const Rotation kRotations[] = {
    {9, 13, 17, 10, 7, 6, 4, 1.0f, 7, 11, 0},
    {6, 8, -33, 9, 6, 3, 2, 1.3f, 9, 13, 1},
    {10, 10, 90, 11, 7, 5, 5, 1.0f, 10, 10, 0},
    {8, 12, 200, 4, 3, 0, 0, 0.7f, 9, 7, 1},
};

TEST(RotateTest, EveryMemberEqualsThePlainLoop) {
  struct Case {
    uint32_t id, bytes;
    // Supplies both the tensor's layout and shape for the engine and the sampling functions for
    // the reference.
    Format fmt;
    Out kind;
  };
  // The split function is left empty, since the rotation reference reads chroma through absolute.
  // Passing this format to Reference in bilinear mode would throw on the call.
  Format planes = {layout::kNchw,
                   3,
                   1,
                   [](const uint8_t* f, int w, int, int x, int y) { return f[y * w + x]; },
                   {},
                   [](const uint8_t* f, int w, int h, int x, int y, int uv[2]) {
                     uv[0] = f[w * h + y * w + x];
                     uv[1] = f[2 * w * h + y * w + x];
                   }};
  // A copy with one channel. Its absolute function would read beyond the single plane, so this
  // format goes with Out::kLuma.
  Format one_plane = planes;
  one_plane.c = 1;
  // kRotateId is listed twice because it accepts three planes as well as one, and kNv21RotId twice
  // for the two chroma orders.
  const Case cases[] = {
      {kI420RotId, 120, Planar420(false), Out::kRgb},
      {kYv12RotId, 120, Planar420(true), Out::kRgb},
      {kNv21RotId, 120, NvFormat(layout::kNv21), Out::kRgb},
      {kNv21RotId, 120, NvFormat(layout::kNv12), Out::kRgb},
      {k422RotId, 120, Planar422(), Out::kRgb},
      {kYuyvRotId, 120, Packed(layout::kYuyv, 0, 1, 3), Out::kRgb},
      {kRgbGrayRotId, 120, planes, Out::kGray},
      {kYPlaneRotId, 116, one_plane, Out::kLuma},
      {kYuyvGrayRotId, 116, Packed(layout::kYuyv, 0, 1, 3), Out::kLuma},
      {kRotateId, 116, planes, Out::kPlanes},
      {kRotateId, 116, one_plane, Out::kLuma},
  };
  const int b = 2, h = 14, w = 22;
  for (const Case& k : cases) {
    const uint32_t dims[4] = {b, k.fmt.c, h, static_cast<uint32_t>(w * k.fmt.width_factor)};
    std::vector<uint8_t> frames = testing::Bytes(size_t{b} * dims[1] * h * dims[3], k.id);
    // The same rule by which RotateReference counts its planes; the two have to agree for the
    // sizes to match.
    const uint32_t planes_out = k.kind == Out::kRgb || k.kind == Out::kPlanes ? 3 : 1;
    for (const Rotation& q : kRotations) {
      SCOPED_TRACE(::testing::Message() << std::hex << k.id << std::dec << " layout "
                                        << k.fmt.layout << " angle " << q.angle);
      const uint32_t od[4] = {b, planes_out, static_cast<uint32_t>(q.oh),
                              static_cast<uint32_t>(q.ow)};
      std::vector<uint8_t> out;
      ASSERT_EQ(RunLayer(RotateRecord(k.id, k.bytes, q), dtype::kUint8, k.fmt.layout, dims,
                         frames.data(), &out, od),
                kNnOk);
      EXPECT_EQ(out, RotateReference(k.fmt, frames, b, h, w, q, k.kind));
    }
  }
}

// Right angles are exact: 90 degrees samples column r, row 4 - j; 180 column 4 - j, row 4 - r;
// 270 column 4 - r, row j. Angle 0 copies, with the last source row and column black.
TEST(RotateTest, RightAnglesAreExactAndTheLastRowAndColumnAreBlack) {
  const uint32_t dims[4] = {1, 1, 8, 8}, od[4] = {1, 1, 4, 4};
  std::vector<uint8_t> src(64);
  // Values start at 1, so a 0 in the output can only mean a pixel outside the source. Pixel (x, y)
  // holds y * 8 + x + 1.
  for (int i = 0; i < 64; ++i) src[static_cast<size_t>(i)] = static_cast<uint8_t>(i + 1);
  // One formula per angle, written as source row * 8 + source column + 1 for output column j and
  // row r.
  const std::function<int(int, int)> expect[] = {
      [](int j, int r) { return (4 - j) * 8 + r + 1; },
      [](int j, int r) { return (4 - r) * 8 + (4 - j) + 1; },
      [](int j, int r) { return j * 8 + (4 - r) + 1; }};
  for (int a = 0; a < 3; ++a) {
    std::vector<uint8_t> out;
    // In float the cosine of 90 degrees is about -4e-8 rather than 0. Fix cuts such a step to 0,
    // which is why the samples fall on whole pixels.
    const Rotation q = {4, 4, 90 * (a + 1), 2, 2, 2, 2, 1.0f, 4, 4};
    ASSERT_EQ(RunLayer(RotateRecord(kYPlaneRotId, 116, q), dtype::kUint8, layout::kNchw, dims,
                       src.data(), &out, od),
              kNnOk);
    for (int r = 0; r < 4; ++r)
      for (int j = 0; j < 4; ++j) EXPECT_EQ(out[r * 4 + j], expect[a](j, r)) << a << " " << r << j;
  }
  const uint32_t big[4] = {1, 1, 8, 8};
  std::vector<uint8_t> out;
  // Angle 0 with both anchor points at the origin: output (j, r) samples source (j, r).
  const Rotation q = {8, 8, 0, 0, 0, 0, 0, 1.0f, 8, 8};
  ASSERT_EQ(RunLayer(RotateRecord(kYPlaneRotId, 116, q), dtype::kUint8, layout::kNchw, dims,
                     src.data(), &out, big),
            kNnOk);
  for (int r = 0; r < 8; ++r)
    for (int j = 0; j < 8; ++j)
      EXPECT_EQ(out[r * 8 + j], r == 7 || j == 7 ? 0 : src[r * 8 + j]) << r << "," << j;
}

TEST(RotateTest, SixteenBitPlaneEqualsThePlainLoop) {
  const int h = 12, w = 20;
  std::vector<uint16_t> src(size_t{2} * h * w);
  // The multiplication scatters neighbouring indices, and the shift and cast keep bits 16 to 31,
  // so the samples spread over the 16-bit range and large differences occur.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint16_t>(i * 2654435761u >> 16);
  const uint32_t dims[4] = {2, 1, h, w};
  const Rotation q = {8, 10, 23, 9, 6, 4, 3, 1.2f, 9, 11};
  const uint32_t od[4] = {2, 1, 9, 11};
  std::vector<uint8_t> raw;
  ASSERT_EQ(RunLayer(RotateRecord(kRotateId, 116, q), dtype::kUint16, layout::kNchw, dims,
                     src.data(), &raw, od, dtype::kUint16),
            kNnOk);
  std::vector<uint16_t> got(raw.size() / 2);
  std::memcpy(got.data(), raw.data(), raw.size());
  // The 8-bit reference geometry with 16-bit blending (64-bit products).
  const float th = static_cast<float>(23 * 3.141592653 / 180.0);
  // The same steps as in RotateReference, with this record's numbers in place: zoom 1.2, crop 8 by
  // 10, output 9 by 11.
  const float c = std::cos(th), s = std::sin(th), sy = 1.2f * 8 / 9.0f, sx = 1.2f * 10 / 11.0f;
  volatile float a1 = sx * c, a2 = sy * s, a3 = sy * c, a4 = sx * s;
  // The anchor is column 4, row 3. The last product takes the negated column, as in the 8-bit
  // reference.
  volatile float p1 = a1 * 4.0f, p2 = a2 * 3.0f, p3 = a3 * 3.0f, p4 = a4 * -4.0f;
  const float x0 = 9.0f - (p1 + p2), y0 = 6.0f - (p3 + p4);
  for (int n = 0; n < 2; ++n)
    for (int r = 0; r < 9; ++r)
      for (int j = 0; j < 11; ++j) {
        const int64_t x = Fix(x0) + int64_t{r} * Fix(a2) + int64_t{j} * Fix(a1);
        const int64_t y = Fix(y0) + int64_t{r} * Fix(a3) - int64_t{j} * Fix(a4);
        int64_t v = 0;
        if (x >= 0 && y >= 0 && (x >> 16) < w - 1 && (y >> 16) < h - 1) {
          // Points at the top left tap, so t[1] is the next column and t[w] the row below. The
          // bounds check before it keeps all four in the plane.
          const uint16_t* t = src.data() + n * h * w + (y >> 16) * w + (x >> 16);
          // A difference of 65535 times a fraction of 65535 is 4294836225, more than an int holds,
          // so the blend runs in 64 bits.
          auto lerp = [](int64_t a, int64_t bb, int64_t fr) { return a + (((bb - a) * fr) >> 16); };
          v = lerp(lerp(t[0], t[1], x & 0xFFFF), lerp(t[w], t[w + 1], x & 0xFFFF), y & 0xFFFF);
        }
        ASSERT_EQ(got[(n * 9 + r) * 11 + j], v) << n << " " << r << "," << j;
      }
}

// ---- Resize layers. ----

constexpr uint32_t kBilinearId = 0x75, kNearestId = 0xc3;

template <class T>
std::vector<T> FromBytes(const std::vector<uint8_t>& raw) {
  // The byte count has to be a whole multiple of the element size, because the copy takes every
  // byte of raw. Copying also avoids reading the byte buffer through a pointer to another type.
  std::vector<T> v(raw.size() / sizeof(T));
  std::memcpy(v.data(), raw.data(), raw.size());
  return v;
}

// The float counterpart of Coord: clamped taps, with the fraction kept as a float because the
// float resize blends with it directly.
struct Axis {
  int lo, hi;
  float f;
};
std::vector<Axis> BilinearAxis(int n, int m, bool align, bool half) {
  // Aligned corners divide by m - 1, so a single output position falls back to the plain ratio and
  // avoids a division by zero.
  const int a = align && m >= 2 ? 1 : 0;
  // With aligned corners 13 columns onto 25 give 12 / 24 = 0.5, so the last output lands exactly
  // on column 12; the plain ratio would be 0.52.
  const float scale = static_cast<float>(n - a) / static_cast<float>(m - a);
  std::vector<Axis> t;
  for (int i = 0; i < m; ++i) {
    volatile float prod = static_cast<float>(i) * scale;
    volatile float centre = static_cast<float>(i) + 0.5f;
    volatile float scaled = centre * scale;
    const float src = half ? scaled - 0.5f : prod;
    // Only the half-pixel rule can give a negative position, when enlarging; the floor is then -1
    // and both taps become 0.
    const int i0 = static_cast<int>(std::floor(src));
    t.push_back({std::max(i0, 0), std::min(i0 + 1, n - 1), src - static_cast<float>(i0)});
  }
  return t;
}

TEST(ResizeTest, BilinearEqualsThePlainLoopInBothTypes) {
  const int b = 2, c = 3, h = 9, w = 13;
  const uint32_t dims[4] = {b, c, h, w};
  std::vector<float> floats = testing::Ramp(size_t{b} * c * h * w, 7);
  std::vector<uint8_t> bytes = testing::Bytes(size_t{b} * c * h * w, 8);
  struct Case {
    int oh, ow;
    bool align, half;
  };
  // The cases cover all four pairings of the two flags, shrinking and enlarging, with height and
  // width scaled in opposite directions in two of them.
  for (const Case& k : {Case{5, 7, false, false}, Case{17, 30, false, true},
                        Case{4, 25, true, false}, Case{12, 6, true, true}}) {
    SCOPED_TRACE(::testing::Message() << k.oh << "x" << k.ow << " " << k.align << k.half);
    const auto xs = BilinearAxis(w, k.ow, k.align, k.half),
               ys = BilinearAxis(h, k.oh, k.align, k.half);
    const uint32_t od[4] = {b, c, static_cast<uint32_t>(k.oh), static_cast<uint32_t>(k.ow)};
    auto configure = [&k](writer::Graph& g, uint32_t layer) {
      auto& p = g.Params<LayerResizeBilinear>(layer);
      p.align_corners = k.align, p.half_pixel = k.half;
      p.out_h = static_cast<uint32_t>(k.oh), p.out_w = static_cast<uint32_t>(k.ow);
      // Has to match the 2048 and the shift by 11 in the 8-bit reference below. The float run uses
      // the same record.
      p.fraction_bits = 11;
    };
    std::vector<uint8_t> raw;
    ASSERT_EQ(RunOne(kBilinearId, configure, dtype::kFloat32, layout::kNchw, dims, floats.data(),
                     &raw, od, dtype::kFloat32),
              kNnOk);
    const std::vector<float> got = FromBytes<float>(raw);
    std::vector<uint8_t> got8;
    ASSERT_EQ(RunOne(kBilinearId, configure, dtype::kUint8, layout::kNchw, dims, bytes.data(),
                     &got8, od, dtype::kUint8),
              kNnOk);
    // Batch items and channels are walked as one run of b * c planes, since the resize treats each
    // plane alike.
    for (int n = 0; n < b * c; ++n)
      for (int r = 0; r < k.oh; ++r)
        for (int j = 0; j < k.ow; ++j) {
          const Axis x = xs[static_cast<size_t>(j)], y = ys[static_cast<size_t>(r)];
          const float* p = floats.data() + n * h * w;
          // The form a + f * (b - a) is part of the expectation: the floats are compared exactly,
          // and a * (1 - f) + b * f would round differently.
          const float top = p[y.lo * w + x.lo] + x.f * (p[y.lo * w + x.hi] - p[y.lo * w + x.lo]);
          const float bottom = p[y.hi * w + x.lo] + x.f * (p[y.hi * w + x.hi] - p[y.hi * w + x.lo]);
          const size_t at = (static_cast<size_t>(n) * k.oh + r) * k.ow + j;
          ASSERT_EQ(got[at], top + y.f * (bottom - top)) << n << " " << r << "," << j;
          const uint8_t* q = bytes.data() + n * h * w;
          // The 8-bit path cuts the same float fraction to 11 bits, so a fraction of 0.3 becomes
          // 614 of 2048.
          const int fx = static_cast<int>(x.f * 2048.0f), fy = static_cast<int>(y.f * 2048.0f);
          const int t8 =
              q[y.lo * w + x.lo] + (((q[y.lo * w + x.hi] - q[y.lo * w + x.lo]) * fx) >> 11);
          const int b8 =
              q[y.hi * w + x.lo] + (((q[y.hi * w + x.hi] - q[y.hi * w + x.lo]) * fx) >> 11);
          ASSERT_EQ(got8[at], std::clamp(t8 + (((b8 - t8) * fy) >> 11), 0, 255)) << r << "," << j;
        }
  }
}

// Half-pixel bilinear resizing agrees with OpenCV's within 2, up and down.
TEST(ResizeTest, BilinearIsWithinTwoOfOpenCv) {
  const int h = 40, w = 56;
  cv::Mat src(h, w, CV_8UC1);
  // A steep wrapping pattern, so that neighbouring pixels sometimes jump from near 255 to near 0
  // and errors in the weights show up.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) src.at<uint8_t>(y, x) = static_cast<uint8_t>((x * 7 + y * y) % 256);
  const uint32_t dims[4] = {1, 1, h, w};
  for (const auto& [oh, ow] : {std::pair{23, 31}, std::pair{71, 97}}) {
    // The structured bindings are captured through copies named after them, which makes them
    // ordinary variables within the lambda.
    auto configure = [oh = oh, ow = ow](writer::Graph& g, uint32_t layer) {
      auto& p = g.Params<LayerResizeBilinear>(layer);
      p.half_pixel = 1, p.out_h = static_cast<uint32_t>(oh), p.out_w = static_cast<uint32_t>(ow);
      p.fraction_bits = 16;
    };
    const uint32_t od[4] = {1, 1, static_cast<uint32_t>(oh), static_cast<uint32_t>(ow)};
    std::vector<uint8_t> out;
    // A matrix newly created with a size has no gaps between its rows, so its data can serve as a
    // dense plane.
    ASSERT_EQ(RunOne(kBilinearId, configure, dtype::kUint8, layout::kNchw, dims, src.data, &out, od,
                     dtype::kUint8),
              kNnOk);
    cv::Mat ref;
    // cv::Size takes the width first, the reverse of the order used in this test's pairs.
    cv::resize(src, ref, cv::Size(ow, oh), 0, 0, cv::INTER_LINEAR);
    int worst = 0;
    for (int y = 0; y < oh; ++y)
      for (int x = 0; x < ow; ++x)
        worst =
            std::max(worst, std::abs(out[static_cast<size_t>(y * ow + x)] - ref.at<uint8_t>(y, x)));
    EXPECT_LE(worst, 2) << oh << "x" << ow;
  }
}

// Source index for output i on an axis of n samples. The group form stays in float and truncates;
// the other widens the product to double and uses round or floor. They can differ when rounding is
// on and adding 0.5 in float itself rounds up, as for a product just below 0.5.
int NearestRule(float s, int i, bool round, int n, bool group) {
  const float t = s * static_cast<float>(i);
  if (group) return std::min(static_cast<int>(round ? t + 0.5f : t), n - 1);
  const double d = static_cast<double>(t);
  return std::min(static_cast<int>(round ? std::round(d) : std::floor(d)), n - 1);
}

// Both types, every batch item (the 8-bit form included); align corners W 4 to 7 gives columns
// 0, 1, 1, 2 by the group rule and 2, 3, 3 by the tail rule.
TEST(ResizeTest, NearestEqualsThePlainLoopInBothTypesAndEveryItem) {
  const int b = 2, c = 2, h = 6, w = 4;
  const uint32_t dims[4] = {b, c, h, w};
  std::vector<float> floats = testing::Ramp(size_t{b} * c * h * w, 9);
  std::vector<uint8_t> bytes = testing::Bytes(size_t{b} * c * h * w, 10);
  for (const auto& [oh, ow, align] :
       {std::tuple{11, 7, 1u}, std::tuple{3, 9, 0u}, std::tuple{7, 3, 2u}}) {
    SCOPED_TRACE(::testing::Message() << oh << "x" << ow << " align " << align);
    // Align 1 maps the last output onto the last of 4 columns, hence 3 / (ow - 1). Align 0 and 2
    // both use the plain ratio and differ in rounding alone.
    const float sx = align == 1 ? 3.0f / static_cast<float>(ow - 1) : 4.0f / static_cast<float>(ow);
    const float sy = align == 1 ? 5.0f / static_cast<float>(oh - 1) : 6.0f / static_cast<float>(oh);
    const uint32_t od[4] = {b, c, static_cast<uint32_t>(oh), static_cast<uint32_t>(ow)};
    auto configure = [&, oh = oh, ow = ow, align = align](writer::Graph& g, uint32_t layer) {
      auto& p = g.Params<LayerResizeNearestNeighbor>(layer);
      p.ratio_mode = align, p.out_h = static_cast<uint32_t>(oh),
      p.out_w = static_cast<uint32_t>(ow);
    };
    std::vector<uint8_t> raw, got8;
    ASSERT_EQ(RunOne(kNearestId, configure, dtype::kFloat32, layout::kNchw, dims, floats.data(),
                     &raw, od, dtype::kFloat32),
              kNnOk);
    ASSERT_EQ(RunOne(kNearestId, configure, dtype::kUint8, layout::kNchw, dims, bytes.data(), &got8,
                     od, dtype::kUint8),
              kNnOk);
    const std::vector<float> got = FromBytes<float>(raw);
    // Align 0 takes the floor; 1 and 2 round to nearest.
    const bool round = align != 0;
    for (int n = 0; n < b * c; ++n)
      for (int r = 0; r < oh; ++r) {
        // Rows in whole groups of four follow the group rule and the rest the tail rule: of 11
        // rows, 0 to 7 and then 8 to 10.
        const int y = NearestRule(sy, r, round, h, r < (oh & ~3));
        for (int j = 0; j < ow; ++j) {
          const size_t at = (static_cast<size_t>(n) * oh + r) * ow + j;
          // The same division for columns in the float form. With 3 output columns there is no
          // whole group, so all of them take the tail rule.
          const int x = NearestRule(sx, j, round, w, j < (ow & ~3));
          ASSERT_EQ(got[at], floats[static_cast<size_t>((n * h + y) * w + x)]) << r << "," << j;
          const int x8 = NearestRule(sx, j, round, w, true);  // rows run whole in 8 bits
          ASSERT_EQ(got8[at], bytes[static_cast<size_t>((n * h + y) * w + x8)]) << r << "," << j;
        }
      }
    // The written-out columns hold for the case of 7 outputs with step 0.5, where position 1.5
    // goes to 2 and 2.5 to 3.
    if (align == 1) {
      std::vector<int> cols;
      for (int j = 0; j < 7; ++j) cols.push_back(NearestRule(sx, j, true, w, j < 4));
      EXPECT_EQ(cols, (std::vector<int>{0, 1, 1, 2, 2, 3, 3}));
    }
  }
}

TEST(ResizeTest, RefusalsGiveTheirStatusAndWriteNothing) {
  const uint32_t dims[4] = {1, 1, 8, 8};
  // 64 floats are 256 bytes, enough to back an 8 by 8 input in each of the types in the table.
  std::vector<float> frame(64, 1.0f);
  struct Case {
    const char* what;
    uint32_t id, type, out_type;
    int oh, ow, bits;
    Status status;
  };
  for (const Case& k :
       {Case{"float output of one row", kBilinearId, dtype::kFloat32, dtype::kFloat32, 1, 5, 8,
             kNnBadArgument},
        Case{"24 fraction bits", kBilinearId, dtype::kUint8, dtype::kUint8, 4, 4, 24,
             kNnBadArgument},
        Case{"16-bit input", kBilinearId, dtype::kUint16, dtype::kUint16, 4, 4, 8, kNnNotSupported},
        Case{"float to 8-bit", kBilinearId, dtype::kFloat32, dtype::kUint8, 4, 4, 8,
             kNnNotSupported},
        Case{"nearest float of one column", kNearestId, dtype::kFloat32, dtype::kFloat32, 4, 1, 0,
             kNnBadArgument},
        Case{"nearest 16-bit", kNearestId, dtype::kUint16, dtype::kUint16, 4, 4, 0,
             kNnNotSupported}}) {
    SCOPED_TRACE(k.what);
    auto configure = [&k](writer::Graph& g, uint32_t layer) {
      if (k.id == kBilinearId) {
        auto& p = g.Params<LayerResizeBilinear>(layer);
        p.out_h = static_cast<uint32_t>(k.oh), p.out_w = static_cast<uint32_t>(k.ow);
        p.fraction_bits = static_cast<uint8_t>(k.bits);
      } else {
        auto& p = g.Params<LayerResizeNearestNeighbor>(layer);
        p.out_h = static_cast<uint32_t>(k.oh), p.out_w = static_cast<uint32_t>(k.ow);
      }
    };
    const uint32_t od[4] = {1, 1, static_cast<uint32_t>(k.oh), static_cast<uint32_t>(k.ow)};
    std::vector<uint8_t> out(size_t{4} * k.oh * k.ow, 0xA5);
    // The buffer is cut to the exact byte count of the requested output. With any other size
    // RunOne would replace it, and the comparison with before would prove nothing.
    out.resize(ElementSize(k.out_type) * k.oh * k.ow);
    const std::vector<uint8_t> before = out;
    EXPECT_EQ(
        RunOne(k.id, configure, k.type, layout::kNchw, dims, frame.data(), &out, od, k.out_type),
        k.status);
    EXPECT_EQ(out, before);
  }
}

// ---- Whole-frame conversions. ----

constexpr uint32_t kNv21FrameId = 0xef, kI420FrameId = 0x292, kYv12FrameId = 0x286;
constexpr uint32_t k422FrameId = 0x296, kYuyvFrameId = 0x29a;

template <uint32_t Bytes>
struct OrderRecord {
  // The layer head comes first and the channel order right after it. The padding allows 36 bytes
  // for the two, so the record has the stated size when the head takes 32.
  NetLayer head;
  uint32_t order;
  uint8_t reserved[Bytes - 36];
};

Status RunFrame(uint32_t id, uint32_t order, const Format& fmt, const uint32_t dims[4],
                uint8_t* frames, std::vector<uint8_t>* out, const uint32_t od[4], uint32_t out_type,
                uint32_t in_type = dtype::kUint8) {
  auto configure = [id, order](writer::Graph& g, uint32_t layer) {
    // The NV21 layer has a record of 72 bytes and the other four 68, with the order word at the
    // same place in both.
    if (id == kNv21FrameId) {
      g.Params<OrderRecord<72>>(layer).order = order;
    } else {
      g.Params<OrderRecord<68>>(layer).order = order;
    }
  };
  return RunOne(id, configure, in_type, fmt.layout, dims, frames, out, od, out_type);
}

// Each pixel converts with the chroma that covers it; the 4:2:0 forms convert whole row pairs.
TEST(FrameConvertTest, EveryFormatEqualsThePlainLoop) {
  struct Case {
    uint32_t id;
    Format fmt;
    // True for the 4:2:0 formats, which share a chroma row between two luma rows.
    bool pairs;
  };
  const Case cases[] = {{kNv21FrameId, NvFormat(layout::kNv21), true},
                        {kNv21FrameId, NvFormat(layout::kNv12), true},
                        {kI420FrameId, Planar420(false), true},
                        {kYv12FrameId, Planar420(true), true},
                        {k422FrameId, Planar422(), false},
                        {kYuyvFrameId, Packed(layout::kYuyv, 0, 1, 3), false}};
  const int b = 2, w = 22;
  for (const Case& k : cases)
    for (int h : {14, 11})
      for (uint32_t order : {0u, 1u}) {
        SCOPED_TRACE(::testing::Message() << std::hex << k.id << std::dec << " layout "
                                          << k.fmt.layout << " h " << h << " order " << order);
        const uint32_t dims[4] = {b, k.fmt.c, static_cast<uint32_t>(h),
                                  static_cast<uint32_t>(w * k.fmt.width_factor)};
        // The height is added to the seed, so the two heights do not run on the same bytes.
        std::vector<uint8_t> frames = testing::Bytes(size_t{b} * dims[1] * h * dims[3], k.id + h);
        const uint32_t od[4] = {b, 3, static_cast<uint32_t>(h), w};
        std::vector<uint8_t> out;
        ASSERT_EQ(RunFrame(k.id, order, k.fmt, dims, frames.data(), &out, od, dtype::kUint8),
                  kNnOk);
        const size_t item = size_t{k.fmt.c} * h * w * k.fmt.width_factor;
        // With 11 rows the paired formats are checked for 10 only: the last row has no partner,
        // and this test makes no claim about its content. The other two formats are checked to the
        // end.
        const int rows = k.pairs ? h / 2 * 2 : h;
        for (int n = 0; n < b; ++n)
          for (int y = 0; y < rows; ++y)
            for (int x = 0; x < w; ++x) {
              const uint8_t* f = frames.data() + n * item;
              int uv[2], rgb[3];
              // No scaling takes place, so the chroma is looked up by whole pixel and not by
              // origin and offset.
              k.fmt.absolute(f, w, h, x, y, uv);
              ToRgb(k.fmt.luma(f, w, h, x, y), uv[0], uv[1], rgb);
              if (order == 1) std::swap(rgb[0], rgb[2]);
              for (int p = 0; p < 3; ++p)
                ASSERT_EQ(out[((static_cast<size_t>(n) * 3 + p) * h + y) * w + x], rgb[p])
                    << n << " " << p << " " << y << "," << x;
            }
      }
}

TEST(FrameConvertTest, Nv21ToFloatIsUnclamped) {
  const int h = 6, w = 10;
  const Format fmt = NvFormat(layout::kNv21);
  std::vector<uint8_t> frame = testing::Bytes(size_t{2} * h * w, 31);
  // NV21 keeps V first, so byte h * w is V = 255 and the next one U = 128. Red becomes 1.402 * 127
  // = 178.054 and green -0.71414 * 127 = -90.69578, a negative value that a clamp would hide.
  frame[0] = 0, frame[h * w] = 255, frame[h * w + 1] = 128;  // (Y, U, V) = (0, 128, 255)
  const uint32_t dims[4] = {1, 2, h, w}, od[4] = {1, 3, h, w};
  std::vector<uint8_t> raw;
  ASSERT_EQ(RunFrame(kNv21FrameId, 0, fmt, dims, frame.data(), &raw, od, dtype::kFloat32), kNnOk);
  const std::vector<float> got = FromBytes<float>(raw);
  // The decimal literals are compared with a small tolerance, while the loop below repeats the
  // float formula and asks for equality.
  EXPECT_FLOAT_EQ(got[0], 178.054f);
  EXPECT_FLOAT_EQ(got[h * w], -90.69578f);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int uv[2];
      fmt.absolute(frame.data(), w, h, x, y, uv);
      const float yf = fmt.luma(frame.data(), w, h, x, y);
      const float du = static_cast<float>(uv[0]) - 128.0f, dv = static_cast<float>(uv[1]) - 128.0f;
      // The float path uses decimal factors of its own, which are close to but not equal to the
      // 16-bit ones (0.34414 against 22544 / 65536 = 0.34399), so ToRgb cannot serve as the
      // reference.
      EXPECT_EQ(got[y * w + x], yf + 1.402f * dv);
      EXPECT_EQ(got[h * w + y * w + x], yf - 0.34414f * du - 0.71414f * dv);
      EXPECT_EQ(got[2 * h * w + y * w + x], yf + 1.772f * du);
    }
}

TEST(FrameConvertTest, RefusalsGiveTheirStatusAndWriteNothing) {
  struct Case {
    const char* what;
    uint32_t id, order;
    Format fmt;
    uint32_t in_type, out_type;
    Status status;
  };
  Format planar = Planar420(false);
  // The shape and bytes stay those of an I420 frame while the layout names a plain tensor, so the
  // refusal rests on the layout alone.
  planar.layout = layout::kNchw;
  const Case cases[] = {
      {"NV21 order 2", kNv21FrameId, 2, NvFormat(layout::kNv21), dtype::kUint8, dtype::kUint8,
       kNnNotSupported},
      {"NV21 of a planar tensor", kNv21FrameId, 0, planar, dtype::kUint8, dtype::kUint8,
       kNnNotSupported},
      {"NV21 to 16 bits", kNv21FrameId, 0, NvFormat(layout::kNv21), dtype::kUint8, dtype::kUint16,
       kNnNotSupported},
      {"I420 order 3", kI420FrameId, 3, Planar420(false), dtype::kUint8, dtype::kUint8,
       kNnNotSupported},
      {"I420 to float", kI420FrameId, 0, Planar420(false), dtype::kUint8, dtype::kFloat32,
       kNnNotSupported},
      {"YV12 of an I420 tensor", kYv12FrameId, 0, Planar420(false), dtype::kUint8, dtype::kUint8,
       kNnNotSupported},
      {"YV12 to float", kYv12FrameId, 0, Planar420(true), dtype::kUint8, dtype::kFloat32,
       kNnNotSupported},
      {"YUV422P order 2", k422FrameId, 2, Planar422(), dtype::kUint8, dtype::kUint8,
       kNnNotSupported},
      {"YUYV order 2", kYuyvFrameId, 2, Packed(layout::kYuyv, 0, 1, 3), dtype::kUint8,
       dtype::kUint8, kNnNotSupported},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const uint32_t dims[4] = {1, k.fmt.c, 8, 16u * k.fmt.width_factor};
    std::vector<uint8_t> frame = testing::Bytes(size_t{k.fmt.c} * 8 * 16 * k.fmt.width_factor, 3);
    const uint32_t od[4] = {1, 3, 8, 16};
    // Sized for the requested output type, so that RunOne keeps the fill and the comparison below
    // is meaningful.
    std::vector<uint8_t> out(size_t{3} * 8 * 16 * ElementSize(k.out_type), 0xA5);
    const std::vector<uint8_t> before = out;
    EXPECT_EQ(RunFrame(k.id, k.order, k.fmt, dims, frame.data(), &out, od, k.out_type, k.in_type),
              k.status);
    EXPECT_EQ(out, before);
  }
}

// ---- RGB to YUV. ----

constexpr uint32_t kRgbToNv21Id = 0x10f, kRgbToI420Id = 0x294, kRgbToYv12Id = 0x290;
constexpr uint32_t kRgbTo422Id = 0x298, kRgbToYuyvId = 0x29c;

struct Yuv3 {
  int y, u, v;
};
// The Y weights add up to 65536, and those of U and V to 0, so any grey gives U = V = 128. The
// constant 8421376 is 128 * 65536 + 32768: the offset of the chroma and the half for rounding.
Yuv3 YuvOf(int r, int g, int b) {
  auto c = [](int x) { return std::clamp(x >> 16, 0, 255); };
  return {c(19595 * r + 38470 * g + 7471 * b + 32768),
          c(-11056 * r - 21712 * g + 32768 * b + 8421376),
          c(32768 * r - 27440 * g - 5328 * b + 8421376)};
}

TEST(RgbToYuvTest, KnownColours) {
  // Pure red gives 32768 * 255 + 8421376 = 16777216, which is 256 after the shift, so these two
  // lines also check the clamp. The same happens to U for pure blue.
  EXPECT_EQ(YuvOf(255, 0, 0).v, 255);
  EXPECT_EQ(YuvOf(0, 0, 255).u, 255);
  // Y is 1222248 >> 16 = 18, although the unrounded sum without the half is 18.15; U is 8859616 >>
  // 16 = 135.
  const Yuv3 k = YuvOf(10, 20, 30);
  EXPECT_EQ(std::vector<int>({k.y, k.u, k.v}), (std::vector<int>{18, 135, 122}));
}

// Every layout against the formula: each pixel's Y, each pair's chroma from its odd pixel (of the
// lower row in 4:2:0), both channel orders, two items; odd widths for NV21 and YUYV, whose last
// one-pixel pair takes that pixel's chroma.
TEST(RgbToYuvTest, EveryLayoutEqualsThePlainLoop) {
  struct Case {
    uint32_t id;
    int kind;  // 0 NV21, 1 I420, 2 YV12, 3 YUV422P, 4 YUYV
    int w;
  };
  const int b = 2, h = 10;
  for (const Case& k :
       {Case{kRgbToNv21Id, 0, 15}, Case{kRgbToI420Id, 1, 14}, Case{kRgbToYv12Id, 2, 14},
        Case{kRgbTo422Id, 3, 14}, Case{kRgbToYuyvId, 4, 13}}) {
    const int w = k.w;
    const uint32_t dims[4] = {b, 3, h, static_cast<uint32_t>(w)};
    std::vector<uint8_t> rgb = testing::Bytes(size_t{b} * 3 * h * w, k.id);
    for (uint32_t order : {0u, 1u}) {
      SCOPED_TRACE(::testing::Message() << "kind " << k.kind << " order " << order);
      const bool packed = k.kind == 4;
      // The packed format is one plane of 2 * w bytes per row. The others get two channels of w,
      // of which the 4:2:0 formats fill the second by half.
      const uint32_t oc = packed ? 1 : 2, ow = packed ? 2 * w : w;
      const uint32_t od[4] = {b, oc, h, ow};
      std::vector<uint8_t> out;
      auto configure = [&](writer::Graph& g, uint32_t layer) {
        if (k.id == kRgbToNv21Id) {
          g.Params<OrderRecord<72>>(layer).order = order;
        } else {
          g.Params<OrderRecord<68>>(layer).order = order;
        }
      };
      ASSERT_EQ(RunOne(k.id, configure, dtype::kUint8, layout::kNchw, dims, rgb.data(), &out, od,
                       dtype::kUint8),
                kNnOk);
      for (int n = 0; n < b; ++n) {
        const uint8_t* in = rgb.data() + n * 3 * h * w;
        const uint8_t* o = out.data() + n * oc * h * ow;
        // Converts input pixel (x, y). Order 1 means that the input's first plane is blue, so
        // planes 0 and 2 change roles and green stays.
        auto at = [&](int x, int y) {
          const int i = y * w + x;
          const int r = in[(order == 0 ? 0 : 2) * h * w + i], g = in[h * w + i],
                    bb = in[(order == 0 ? 2 : 0) * h * w + i];
          return YuvOf(r, g, bb);
        };
        // Kinds 0 to 3 keep their chroma here. For the packed kind it is the end of the item and
        // is not read.
        const uint8_t* c = o + h * ow;  // the second plane
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            const Yuv3 p = at(x, y);
            // The packed luma offset equals 2 * x: pixel 3 is the second of group 1, at byte 4 + 2
            // = 6.
            const int yb = packed ? o[y * ow + 4 * (x / 2) + 2 * (x & 1)] : o[y * ow + x];
            ASSERT_EQ(yb, p.y) << n << " " << y << "," << x;
            // The pair's odd pixel supplies the chroma, with no averaging. At width 15 the pair of
            // column 14 has no odd pixel, so the limit falls back to column 14.
            const int kx = x / 2, src_x = std::min(2 * kx + 1, w - 1);
            // For 4:2:0 the lower row of the pair is used. The height of 10 is even, so y | 1
            // stays within the plane.
            const Yuv3 q = at(src_x, k.kind <= 2 ? (y | 1) : y);
            int u = 0, v = 0;
            switch (k.kind) {
              case 0:
                v = c[(y / 2) * ow + 2 * kx], u = c[(y / 2) * ow + 2 * kx + 1];
                break;
              case 1:
                // Chroma rows lie ow bytes apart here although only w / 2 of them are filled, and
                // the second plane begins h / 2 such rows later. This differs from the dense
                // chroma rows that Planar420 reads as input.
                u = c[(y / 2) * ow + kx], v = c[(h / 2 + y / 2) * ow + kx];
                break;
              case 2:
                v = c[(y / 2) * ow + kx], u = c[(h / 2 + y / 2) * ow + kx];
                break;
              case 3: {
                // Two half-width chroma rows share one row of ow bytes, which for even w is a
                // dense plane: row 3 at width 14 starts at 14 + 7 = 21.
                const int at422 = (y / 2) * ow + (y & 1) * (w / 2) + kx;
                u = c[at422], v = c[(h / 2) * ow + at422];
                break;
              }
              default:
                // At width 13 the last group would need byte 27 of a 26-byte row for V, so 0
                // stands in and the check below skips it.
                u = o[y * ow + 4 * kx + 1],
                v = 4 * kx + 3 < static_cast<int>(ow) ? o[y * ow + 4 * kx + 3] : 0;
                break;
            }
            // The caller's rows end at the output's W bytes: the last byte of a last one-pixel
            // pair (NV21's U, YUYV's V) lies past them.
            if (k.kind != 0 || 2 * kx + 1 < w) {
              // At width 15 the U of the last NV21 pair would be byte 15 of a 15-byte row; the
              // value read above then belongs to the next row and is not compared.
              ASSERT_EQ(u, q.u) << n << " " << y << "," << x;
            }
            if (k.kind != 4 || 4 * kx + 3 < static_cast<int>(ow)) {
              ASSERT_EQ(v, q.v) << n << " " << y << "," << x;
            }
          }
      }
    }
  }
}

TEST(RgbToYuvTest, FloatNv21TruncatesAndFillsTheLastPair) {
  const int h = 2, w = 3;
  // Pixels: red, green, blue on row 0; grey 37, grey 154, (10, 20, 30) on row 1.
  const float r[6] = {255, 0, 0, 37, 154, 10}, g[6] = {0, 255, 0, 37, 154, 20},
              b[6] = {0, 0, 255, 37, 154, 30};
  std::vector<float> planes;
  // The three arrays are joined into one planar tensor of red, green and blue, six values each.
  for (const float* p : {r, g, b}) planes.insert(planes.end(), p, p + 6);
  const uint32_t dims[4] = {1, 3, h, w}, od[4] = {1, 2, h, w};
  std::vector<uint8_t> out;
  // The record is left as AddLayer made it, so this run does not set a channel order.
  auto configure = [](writer::Graph&, uint32_t) {};
  ASSERT_EQ(RunOne(kRgbToNv21Id, configure, dtype::kFloat32, layout::kNchw, dims, planes.data(),
                   &out, od, dtype::kUint8),
            kNnOk);
  // Luma is cut, not rounded: red gives 76.245 and so 76. Grey 37 comes out as 36 because the
  // weighted sum in float ends just below 37, while grey 154 keeps its value.
  EXPECT_EQ(std::vector<int>(out.begin(), out.begin() + 6),
            (std::vector<int>{76, 149, 29, 36, 154, 18}));
  // Pair 0 takes pixel (1, 1), grey 154 (V 127); the last pair, of one column, pixel (2, 1),
  // whose V is the last byte of the row the caller sees.
  EXPECT_EQ(out[6], 127);
  // Byte 6 is V and byte 7 U of the first pair. The chroma row has 3 bytes, so the last pair shows
  // its V alone, at byte 8.
  EXPECT_EQ(out[7], 128);
  EXPECT_EQ(out[8], 122);
}

TEST(RgbToYuvTest, RefusalsGiveTheirStatusAndWriteNothing) {
  // The expected status belongs to the contract as much as the refusal does: an odd height is
  // kNnNotSupported for NV21 but kNnBadArgument for YUV422P.
  struct Case {
    const char* what;
    uint32_t id, order;
    int h, w;
    uint32_t in_type, out_type;
    Status status;
  };
  for (const Case& k :
       {Case{"NV21 odd height", kRgbToNv21Id, 0, 5, 8, dtype::kUint8, dtype::kUint8,
             kNnNotSupported},
        Case{"NV21 order 2", kRgbToNv21Id, 2, 4, 8, dtype::kUint8, dtype::kUint8, kNnNotSupported},
        Case{"NV21 float to float", kRgbToNv21Id, 0, 4, 8, dtype::kFloat32, dtype::kFloat32,
             kNnNotSupported},
        Case{"I420 odd width", kRgbToI420Id, 0, 4, 7, dtype::kUint8, dtype::kUint8, kNnBadArgument},
        Case{"I420 to float", kRgbToI420Id, 0, 4, 8, dtype::kUint8, dtype::kFloat32,
             kNnNotSupported},
        Case{"YV12 float", kRgbToYv12Id, 0, 4, 8, dtype::kFloat32, dtype::kUint8, kNnNotSupported},
        Case{"YUV422P odd height", kRgbTo422Id, 0, 5, 8, dtype::kUint8, dtype::kUint8,
             kNnBadArgument},
        Case{"YUYV order 3", kRgbToYuyvId, 3, 4, 8, dtype::kUint8, dtype::kUint8,
             kNnNotSupported}}) {
    SCOPED_TRACE(k.what);
    const uint32_t dims[4] = {1, 3, static_cast<uint32_t>(k.h), static_cast<uint32_t>(k.w)};
    // Zero bytes are valid input in either type, as 0 or as 0.0, so the values play no part in the
    // refusal.
    std::vector<uint8_t> rgb(size_t{3} * k.h * k.w * ElementSize(k.in_type), 0);
    const bool packed = k.id == kRgbToYuyvId;
    // The shape is the one a successful run would have, which keeps the fault under test the only
    // one in the case.
    const uint32_t od[4] = {1, packed ? 1u : 2u, static_cast<uint32_t>(k.h),
                            static_cast<uint32_t>(packed ? 2 * k.w : k.w)};
    std::vector<uint8_t> out(size_t{od[1]} * od[2] * od[3] * ElementSize(k.out_type), 0xA5);
    const std::vector<uint8_t> before = out;
    auto configure = [&k](writer::Graph& g, uint32_t layer) {
      if (k.id == kRgbToNv21Id) {
        g.Params<OrderRecord<72>>(layer).order = k.order;
      } else {
        g.Params<OrderRecord<68>>(layer).order = k.order;
      }
    };
    EXPECT_EQ(
        RunOne(k.id, configure, k.in_type, layout::kNchw, dims, rgb.data(), &out, od, k.out_type),
        k.status);
    EXPECT_EQ(out, before);
  }
}

// ---- Refusals: status, and the caller's output untouched. ----

TEST(ImageRefusalTest, RefusalsGiveTheirStatusAndWriteNothing) {
  struct Case {
    const char* what;
    // Each case carries a complete record, so a row can be read on its own; type, layout and
    // channel count describe the input tensor.
    Layer layer;
    uint32_t type, layout, c;
    Status status;
  };
  // The frames below are 16 pixels wide and 12 high. The first crop fits; the second runs from
  // column 10 for 12 columns and so ends 6 past the edge, while its rows fit.
  const Crop inside = {2, 2, 8, 8}, past = {10, 2, 8, 12};
  const Case cases[] = {
      {"NV21 resize mode 2", Record96(kNv21ToRgbId, inside, 0, 2, 8, 8), dtype::kUint8,
       layout::kNv21, 2, kNnBadArgument},
      {"NV21 channel order 2", Record96(kNv21ToRgbId, inside, 2, 0, 8, 8), dtype::kUint8,
       layout::kNv21, 2, kNnNotSupported},
      {"NV21 planar tensor", Record96(kNv21ToRgbId, inside, 0, 0, 8, 8), dtype::kUint8,
       layout::kNchw, 2, kNnNotSupported},
      {"NV21 float", Record96(kNv21ToRgbId, inside, 0, 0, 8, 8), dtype::kFloat32, layout::kNchw, 2,
       kNnNotSupported},
      {"NV21 bilinear crop past the edge", Record96(kNv21ToRgbId, past, 0, 0, 8, 8), dtype::kUint8,
       layout::kNv21, 2, kNnBadArgument},
      {"NV21 negative origin", Record96(kNv21ToRgbId, {-1, 0, 4, 4}, 0, 1, 4, 4), dtype::kUint8,
       layout::kNv21, 2, kNnBadArgument},
      {"NV21 empty crop", Record96(kNv21ToRgbId, {0, 0, 0, 0}, 0, 1, 4, 4), dtype::kUint8,
       layout::kNv21, 2, kNnBadArgument},
      {"I444 bilinear", Record92(kNv21ToI444Id, inside, 0, 8, 8), dtype::kUint8, layout::kNv21, 2,
       kNnBadArgument},
      {"I444 copy past the edge", Record92(kNv21ToI444Id, past, 1, 12, 8), dtype::kUint8,
       layout::kNv21, 2, kNnBadArgument},
      {"I420 resize mode 2", Record96(kI420Id, inside, 0, 2, 8, 8), dtype::kUint8, layout::kI420, 2,
       kNnNotSupported},
      {"YV12 float", Record96(kYv12Id, inside, 0, 0, 8, 8), dtype::kFloat32, layout::kNchw, 2,
       kNnBadArgument},
      {"YUV422P resize mode 2", Record96(kYuv422pId, inside, 0, 2, 8, 8), dtype::kUint8,
       layout::kYuv422p, 2, kNnNotSupported},
      {"YUYV channel order 3", Record96(kYuyvId, inside, 3, 0, 8, 8), dtype::kUint8, layout::kYuyv,
       1, kNnNotSupported},
      {"UYVY bilinear", Record92(kUyvyId, inside, 0, 8, 8), dtype::kUint8, layout::kUyvy, 1,
       kNnNotSupported},
      {"Crop_Resize two planes", Record92(kCropResizeId, inside, 0, 8, 8), dtype::kUint8,
       layout::kNchw, 2, kNnBadArgument},
      {"Crop_Resize mode 2", Record92(kCropResizeId, inside, 2, 8, 8), dtype::kUint8, layout::kNchw,
       3, kNnNotSupported},
      {"Crop_Resize float", Record92(kCropResizeId, inside, 0, 8, 8), dtype::kFloat32,
       layout::kNchw, 3, kNnNotSupported},
      {"Crop NV21 odd height",
       {kCropId, 80, {{32, 0}, {36, 0}, {40, 5}, {44, 4}}},
       dtype::kUint8,
       layout::kNv21,
       2,
       kNnBadArgument},
      {"Crop origin past the width",
       {kCropId, 80, {{32, 16}, {36, 0}, {40, 4}, {44, 4}}},
       dtype::kUint8,
       layout::kNchw,
       1,
       kNnBadArgument},
      {"I420 rotation channel order 2",
       RotateRecord(kI420RotId, 120, {8, 8, 10, 4, 4, 2, 2, 1.0f, 8, 8, 2}), dtype::kUint8,
       layout::kI420, 2, kNnNotSupported},
      {"NV21 rotation of a planar tensor",
       RotateRecord(kNv21RotId, 120, {8, 8, 10, 4, 4, 2, 2, 1.0f, 8, 8}), dtype::kUint8,
       layout::kNchw, 2, kNnNotSupported},
      {"Gray rotation of two planes",
       RotateRecord(kRgbGrayRotId, 120, {8, 8, 10, 4, 4, 2, 2, 1.0f, 8, 8}), dtype::kUint8,
       layout::kNchw, 2, kNnBadArgument},
      {"Rotation of two planes", RotateRecord(kRotateId, 116, {8, 8, 10, 4, 4, 2, 2, 1.0f, 8, 8}),
       dtype::kUint8, layout::kNchw, 2, kNnNotSupported},
      {"Rotation of floats", RotateRecord(kRotateId, 116, {8, 8, 10, 4, 4, 2, 2, 1.0f, 8, 8}),
       dtype::kFloat32, layout::kNchw, 1, kNnNotSupported},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The packed layouts count bytes in W, so 32 stands for the same 16 pixels.
    const uint32_t w = k.layout == layout::kYuyv || k.layout == layout::kUyvy ? 32 : 16;
    const uint32_t dims[4] = {1, k.c, 12, w};
    const size_t n = size_t{k.c} * 12 * w * (k.type == dtype::kFloat32 ? 4 : 1);
    std::vector<uint8_t> frame = testing::Bytes(n, 2);
    // For float input the bytes are cleared, which makes each value 0.0 instead of whatever a
    // random bit pattern would mean.
    if (k.type == dtype::kFloat32) std::fill(frame.begin(), frame.end(), 0);
    // One output shape serves the whole table, though some layers would produce another; the runs
    // are expected to stop with a status, so it is used to size the buffer.
    const uint32_t od[4] = {1, 3, 8, 12};
    // 3 * 8 * 12 bytes is exactly what RunOne computes from od for 8-bit output, so it leaves the
    // fill alone and a stray write would show.
    std::vector<uint8_t> out(size_t{3} * 8 * 12, 0xA5);
    const std::vector<uint8_t> before = out;
    EXPECT_EQ(RunLayer(k.layer, k.type, k.layout, dims, frame.data(), &out, od), k.status);
    EXPECT_EQ(out, before);
  }
}

}  // namespace
}  // namespace orvnn
