// Kernels of the table, each launched through the module's OpenCL layer on a small image and
// compared with a plain loop or with what its contract fixes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include "QJ_Zettar/import/mf_ocl.h"
#include "QJ_Zettar/import/ocl_context.h"
#include "QJ_Zettar/import/ocl_mem.h"
#include "QJ_Zettar/import/zettar_kernel_table.h"

namespace zettar::test {
namespace {

using ocl::ElemType;
using ocl::MemKind;

using KernelArg = std::pair<size_t, const void*>;

// Pairs an argument's byte size with its address, the two things clSetKernelArg wants. The size
// comes from the deduced type, so a kernel's int needs an int here and not a size_t. The address
// is that of the caller's own variable, which has to live until Launch has set the arguments.
template <typename T>
KernelArg Arg(const T& value) {
  return {sizeof(T), &value};
}

// One context with the whole table built, shared by the tests of the binary.
ocl::OptClContext& Context() {
  // Built at the first call and kept until the program ends, so later tests reuse the compiled
  // kernels. Its status is shared as well: a test that provokes an error has to set it back to
  // CL_SUCCESS, or the status check that opens the next test fails.
  static const std::unique_ptr<ocl::OptClContext> context =
      ocl::Ocl_CreateContext(ZettarKernelTable());
  return *context;
}

// Picks the record's element type from T. int32_t is tested by type because float has the same
// four bytes and falls through to kF32. The two-byte test looks at the size alone, so int16_t and
// uint16_t both give kI16.
template <typename T>
constexpr ElemType ElemOf() {
  if constexpr (std::is_same_v<T, int32_t>) return ElemType::kI32;
  if constexpr (sizeof(T) == 1) return ElemType::kU8;
  if constexpr (sizeof(T) == 2) return ElemType::kI16;
  return ElemType::kF32;
}

// A device record and its host copy, rows of the record's pitch.
template <typename T>
struct Image {
  using value_type = T;
  // Ocl_CreateMem takes the height before the width. The host copy is sized from the record's byte
  // count, so it includes the padding at the end of each row and starts out as zeros.
  Image(int w, int h, MemKind kind = MemKind::CL_MEMORY_TYPE_BUFFER)
      : mem(ocl::Ocl_CreateMem(Context(), nullptr, h, w, 1, ElemOf<T>(), kind)),
        width(w),
        height(h),
        pitch(mem->pitch),
        host(static_cast<size_t>(mem->bytes) / sizeof(T)) {}
  // Steps by pitch, not width: with a width of 38 and a pitch of 40, pixel (0, 1) is element 40.
  // Code that indexes host directly has to do the same.
  T& at(int x, int y) { return host[static_cast<size_t>(y) * pitch + x]; }
  // A failed assertion here returns from this helper alone; the calling test is marked failed but
  // runs on.
  void Upload() { ASSERT_EQ(ocl::Ocl_WriteMem(Context(), host.data(), *mem), CL_SUCCESS); }
  void Download() { ASSERT_EQ(ocl::Ocl_ReadMem(Context(), host.data(), *mem), CL_SUCCESS); }
  // Declared first because members are initialised in this order, and pitch and host are both
  // computed from the record.
  ocl::OclMem mem;
  int width, height, pitch;
  std::vector<T> host;
};

// Launches `kernel` with its arguments over exactly `global` and waits for it.
cl_int Launch(Kernel kernel, std::initializer_list<KernelArg> args, std::vector<size_t> global,
              std::vector<size_t> local) {
  // Arguments are numbered in the order of the list, so the list has to follow the kernel's
  // signature. An empty `local` leaves the group size to the driver.
  ocl::OptClContext& c = Context();
  cl_kernel k = c.kernels[static_cast<size_t>(kernel)].get();
  if (k == nullptr) return CL_INVALID_KERNEL;
  cl_uint index = 0;
  cl_int err = CL_SUCCESS;
  // The codes are or-ed together, so the result shows that some argument was refused, but with
  // several failures it need not be a valid error code.
  for (const auto& [size, value] : args) err |= ocl::clSetKernelArg(k, index++, size, value);
  if (err != CL_SUCCESS) return err;
  err = ocl::clEnqueueNDRangeKernel(c.queue.get(), k, static_cast<cl_uint>(global.size()), nullptr,
                                    global.data(), local.empty() ? nullptr : local.data(), 0,
                                    nullptr, nullptr);
  // Waiting here lets a test download straight after the launch, and lets the argument variables
  // and images go out of scope once the call returns.
  return err != CL_SUCCESS ? err : ocl::clFinish(c.queue.get());
}

// A pattern in which neighbouring pixels differ and rows do not repeat.
uint8_t ByteAt(int x, int y) { return static_cast<uint8_t>((x * 37 + y * 101 + x * y) & 255); }

TEST(ZettarKernels, ByteCopyCoversEveryColumnOfEveryWidth) {
  ASSERT_EQ(Context().status, CL_SUCCESS);
  // One work item serves four columns, so the launch has w / 4 items a row. Width 13 gives 3 items
  // for 12 columns and 37 gives 9 for 36; the last item of a row has to reach the one column left
  // over.
  for (const int w : {4, 13, 37}) {
    SCOPED_TRACE(w);
    const int h = 5;
    Image<uint8_t> src(w, h), dst(w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) src.at(x, y) = ByteAt(x, y);
    // A column the kernel leaves out keeps its 7 and shows up in the comparison: in column 12 of
    // the 13-wide image the source holds 188, 45, 158, 15 and 128.
    std::fill(dst.host.begin(), dst.host.end(), uint8_t{7});
    src.Upload();
    dst.Upload();
    ASSERT_EQ(Launch(Kernel::kCopyDataUchar,
                     {Arg(src.mem->buffer), Arg(w), Arg(h), Arg(src.pitch), Arg(dst.mem->buffer),
                      Arg(w), Arg(h), Arg(dst.pitch)},
                     {static_cast<size_t>(w / 4), static_cast<size_t>(h)}, {}),
              CL_SUCCESS);
    dst.Download();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) ASSERT_EQ(dst.at(x, y), src.at(x, y)) << x << "," << y;
  }
}

// The launch covers the 17 x 13 destination, and each of its pixels looks up the source at its own
// position less the border, clamped to the frame. Destination (0, 0) and (3, 3) both take source
// (0, 0), and column 16 asks for column 13 and gets the last one, 10.
TEST(ZettarKernels, BorderRepeatsTheEdgePixels) {
  ASSERT_EQ(Context().status, CL_SUCCESS);
  const int w = 11, h = 7, b = 3, dw = w + 2 * b, dh = h + 2 * b;
  Image<uint8_t> src(w, h), dst(dw, dh);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) src.at(x, y) = ByteAt(x, y);
  src.Upload();
  ASSERT_EQ(Launch(Kernel::kCopyMakeBorder,
                   {Arg(src.mem->buffer), Arg(w), Arg(h), Arg(src.pitch), Arg(dst.mem->buffer),
                    Arg(dw), Arg(dh), Arg(dst.pitch), Arg(b)},
                   {static_cast<size_t>(dw), static_cast<size_t>(dh)}, {}),
            CL_SUCCESS);
  dst.Download();
  for (int y = 0; y < dh; ++y)
    for (int x = 0; x < dw; ++x)
      ASSERT_EQ(dst.at(x, y), src.at(std::clamp(x - b, 0, w - 1), std::clamp(y - b, 0, h - 1)))
          << x << "," << y;
}

TEST(ZettarKernels, MosaicLuminanceCorrectsEachPositionOfABlock) {
  ASSERT_EQ(Context().status, CL_SUCCESS);
  // An odd number of blocks a row, and gains that tell every position and block apart; the
  // shading gains are 16-bit with 2048 for a gain of 1.
  const int w = 22, h = 6, w2 = w / 2, h2 = h / 2;
  Image<uint16_t> frame(w, h);
  // Four gains lie side by side for each 2 x 2 block, hence a row of 4 * w2; gain i of block (x,
  // y) is element 4 * x + i.
  Image<int16_t> gains(4 * w2, h2);
  Image<int16_t> lum(w2, h2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) frame.at(x, y) = static_cast<uint16_t>(40 + 97 * x + 211 * y);
  // The sample is position 3 of block (1, 0). Without the floor at zero it would add (10 - 64) * 3
  // = -162 before shading and pull the result down by about 5, ten times the tolerance. Sample (0,
  // 0), with its 40, lies below 64 as well.
  frame.at(3, 1) = 10;  // below the black level: counts as nothing
  // Block (1, 0) gets the gains 2150, 2560, 2970 and 3380, so swapping two positions or reading a
  // neighbouring block's gains changes the sum. The largest gain, 4708, still fits 16 bits.
  for (int y = 0; y < h2; ++y)
    for (int x = 0; x < w2; ++x)
      for (int i = 0; i < 4; ++i)
        gains.at(4 * x + i, y) = static_cast<int16_t>(2048 + 102 * x + 205 * y + 410 * i);
  frame.Upload();
  gains.Upload();
  const float dwb[4] = {1.5f, 2.0f, 2.5f, 3.0f}, dmul = 0.12494659f, dark = 64.0f;
  // Two of the three kernels take the shading gains. kLuminary0 has no gain buffer and is given
  // the size of the block grid instead, so the argument lists differ and cannot be shared.
  for (Kernel kernel : {Kernel::kLuminary, Kernel::kLuminary1, Kernel::kLuminary0}) {
    SCOPED_TRACE(testing::Message() << "kernel " << static_cast<int>(kernel));
    const bool shaded = kernel != Kernel::kLuminary0;
    cl_int status;
    const std::vector<size_t> blocks{static_cast<size_t>(w2), static_cast<size_t>(h2)};
    if (shaded) {
      // The 11 x 3 blocks are no multiple of the 256 x 1 group. OpenCL accepts that just for
      // kernels built with non-uniform work-groups, which came with version 2.0.
      status = Launch(kernel,
                      {Arg(frame.mem->buffer), Arg(frame.pitch), Arg(gains.mem->buffer),
                       Arg(gains.pitch), Arg(lum.mem->buffer), Arg(lum.pitch), Arg(dwb[0]),
                       Arg(dwb[1]), Arg(dwb[2]), Arg(dwb[3]), Arg(dmul), Arg(dark)},
                      blocks, {256, 1});
    } else {
      status = Launch(
          kernel,
          {Arg(frame.mem->buffer), Arg(frame.pitch), Arg(lum.mem->buffer), Arg(lum.pitch), Arg(w2),
           Arg(h2), Arg(dwb[0]), Arg(dwb[1]), Arg(dwb[2]), Arg(dwb[3]), Arg(dmul), Arg(dark)},
          blocks, {256, 1});
    }
    ASSERT_EQ(status, CL_SUCCESS);
    lum.Download();
    for (int y = 0; y < h2; ++y)
      for (int x = 0; x < w2; ++x) {
        double sum = 0;
        // Position i counts through the block row by row: bit 0 is the column and bit 1 the row,
        // so 2 is the lower left sample. The white balance factors and the gains use the same
        // numbering.
        for (int i = 0; i < 4; ++i) {
          const double sample = frame.at(2 * x + (i & 1), 2 * y + (i >> 1));
          const double shading = shaded ? gains.at(4 * x + i, y) / 2048.0 : 1.0;
          sum += std::max(sample - dark, 0.0) * dwb[i] * shading;
        }
        // Rounding to a whole code costs up to 0.5; the remaining 0.01 is for single precision
        // arithmetic.
        EXPECT_NEAR(lum.at(x, y), sum / 4 * dmul, 0.51) << x << "," << y;
      }
  }
}

TEST(ZettarKernels, AreaResizeTakesTheCoveredSamples) {
  ASSERT_EQ(Context().status, CL_SUCCESS);
  // Halving, where each pixel is the mean of its 2 x 2 block, and odd sizes, whose cells
  // straddle samples and which follow the tables.
  for (auto [w, h, dw, dh] : {std::array{64, 48, 32, 24}, {66, 10, 33, 5}, {63, 47, 31, 23}}) {
    SCOPED_TRACE(testing::Message() << w << " x " << h << " to " << dw << " x " << dh);
    Image<uint8_t> src(w, h), dst(dw, dh);
    // Both directions share each table. The offsets are dw + 1 entries for the columns, then dh +
    // 1 for the rows. A source sample cut by a cell's edge belongs to two cells, and when
    // shrinking to no more than two, so 2 * w entries are enough for the columns and 2 * h for the
    // rows.
    Image<int32_t> ofs(dw + dh + 2, 1), map(2 * (w + h), 1);
    Image<float> alpha(2 * (w + h), 1);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) src.at(x, y) = ByteAt(x, y);
    // The row part is written behind the column part, but its offsets count from its own start.
    // That is why the check below adds 2 * w to each row entry it looks up.
    AreaTablePart(w, dw, ofs.host.data(), map.host.data(), alpha.host.data());
    AreaTablePart(h, dh, ofs.host.data() + dw + 1, map.host.data() + 2 * w,
                  alpha.host.data() + 2 * w);
    for (auto* image : {&ofs, &map}) image->Upload();
    alpha.Upload();
    src.Upload();
    const cl_int no_offset = 0;
    // Source samples per destination pixel: exactly 2 when halving, 63 / 31 or about 2.03 for the
    // odd size. The ratio is worked out in double and narrowed once at the end.
    const auto ifx = static_cast<float>(1.0 / (static_cast<double>(dw) / w));
    const auto ify = static_cast<float>(1.0 / (static_cast<double>(dh) / h));
    ASSERT_EQ(
        Launch(Kernel::kResizeArea,
               {Arg(src.mem->buffer), Arg(src.pitch), Arg(no_offset), Arg(h), Arg(w),
                Arg(dst.mem->buffer), Arg(dst.pitch), Arg(no_offset), Arg(dh), Arg(dw), Arg(ifx),
                Arg(ify), Arg(ofs.mem->buffer), Arg(map.mem->buffer), Arg(alpha.mem->buffer)},
               {static_cast<size_t>(dw), static_cast<size_t>(dh)}, {}),
        CL_SUCCESS);
    dst.Download();
    const bool halving = w == 2 * dw && h == 2 * dh;
    for (int y = 0; y < dh; ++y)
      for (int x = 0; x < dw; ++x) {
        double want = 0;
        if (halving) {
          // The mean is a whole number of quarters and exact in binary, so no tolerance is needed
          // here. A block sum of 10 gives 2.5, which rounds to 2, and a sum of 14 gives 3.5, which
          // rounds to 4.
          for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 2; ++i) want += 0.25 * src.at(2 * x + i, 2 * y + j);
        } else {
          // Entries ofs[x] up to but not including ofs[x + 1] belong to cell x, which is why each
          // direction needs one offset more than it has cells. A sample's weight is the product of
          // its row and column shares.
          for (int yk = ofs.host[dw + 1 + y]; yk < ofs.host[dw + 2 + y]; ++yk)
            for (int xk = ofs.host[x]; xk < ofs.host[x + 1]; ++xk)
              want += static_cast<double>(alpha.host[2 * w + yk]) * alpha.host[xk] *
                      src.at(map.host[xk], map.host[2 * w + yk]);
        }
        // Halves round to the even code; a straddled cell's sum of fractions, in single
        // precision, may round either way when it lies this near the middle of two codes.
        const bool near_middle = std::abs(want - std::floor(want) - 0.5) < 1e-3;
        EXPECT_NEAR(dst.at(x, y), std::nearbyint(want), !halving && near_middle ? 1 : 0)
            << x << "," << y;
      }
  }
}

// The 64 x 36 pixels hold the codes -64 to 2239 once each, so both clamps and the joint of the two
// curve parts are met. Code 36 is the last on the straight part (0.0176, giving 20.24 and so 20);
// code 37 is the first on the power part (0.0181, giving 20.80 and so 21).
TEST(ZettarKernels, GrayImageFollowsTheTransferCurve) {
  ASSERT_EQ(Context().status, CL_SUCCESS);
  // Every luminance code from below 0 to beyond the white of 2047, one a pixel.
  const int w = 64, h = 36, first = -64;
  Image<int16_t> lum(w, h);
  Image<uint8_t> gray(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) lum.at(x, y) = static_cast<int16_t>(first + y * w + x);
  lum.Upload();
  // The first factor is 1 / 2047 and scales a code to 0..1. The others are the curve's constants
  // in the order the kernel takes them: factor and offset of the power part, slope of the straight
  // part, the joint, and the exponent.
  const float ddiv = 0.00048851978f, a0 = 1.099f, b0 = -0.099f, c0 = 4.5137744f, d0 = 0.018f,
              g0 = 0.45f;
  ASSERT_EQ(
      Launch(Kernel::kCalGrayImg,
             {Arg(lum.mem->buffer), Arg(w), Arg(h), Arg(lum.pitch), Arg(gray.mem->buffer), Arg(w),
              Arg(h), Arg(gray.pitch), Arg(ddiv), Arg(a0), Arg(b0), Arg(c0), Arg(d0), Arg(g0)},
             {static_cast<size_t>(w), static_cast<size_t>(h)}, {32, 4}),
      CL_SUCCESS);
  gray.Download();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double l = std::clamp((first + y * w + x) / 2047.0, 0.0, 1.0);
      const double v = 255 * (l < 0.018 ? 4.5137744 * l : 1.099 * std::pow(l, 0.45) - 0.099);
      // Only a value this near the middle between two codes may round either way.
      const double from_middle = std::abs(v - std::floor(v) - 0.5);
      const long want = std::lround(v);
      if (from_middle < 1e-3)
        EXPECT_LE(std::abs(gray.at(x, y) - want), 1) << "code " << first + y * w + x;
      else
        EXPECT_EQ(gray.at(x, y), want) << "code " << first + y * w + x;
    }
}

// Blue, green and red planes with values that differ from pixel to pixel, some of them beyond
// the clamp range of the colour kernels; their pitch is their width, as the module's planes'.
struct Planes {
  // The values depend on x and y alone, so a second object of the same size holds the same
  // picture; the pattern test uses one as its untouched input. The remainders keep the planes
  // within -500..8499, 0..15999 and -2000..17999, inside 16 bits.
  Planes(int w, int h)
      : b(w, h, MemKind::CL_MEMORY_TYPE_INNER_RPC),
        g(w, h, MemKind::CL_MEMORY_TYPE_INNER_RPC),
        r(w, h, MemKind::CL_MEMORY_TYPE_INNER_RPC) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        b.at(x, y) = static_cast<int16_t>(((x * 577 + y * 1009) % 9000) - 500);
        g.at(x, y) = static_cast<int16_t>((x * 313 + y * y * 71) % 16000);
        r.at(x, y) = static_cast<int16_t>(((x * x * 37 + y * 419) % 20000) - 2000);
      }
  }
  void Upload() { b.Upload(), g.Upload(), r.Upload(); }
  Image<int16_t> b, g, r;
};

// The two kernels together replace each luminance by raw_a * mean + raw_b, with the mean over the
// 7 x 7 pixels around it. The first leaves its sums in a 32-bit buffer that the second reads, so
// they have to run in this order.
TEST(ZettarKernels, NoiseMapIsTheModelAtTheLocalMean) {
  ASSERT_EQ(Context().status, CL_SUCCESS);
  // A width of no multiple of 4, so that the last item of a row takes the rest; edges repeat.
  const int w = 38, h = 13;
  Image<int16_t> lum(w, h);
  Image<int32_t> sums(w, h);
  Image<float> noise(w, h);
  // The seed is fixed and the standard lays down the sequence of mt19937, so a failing pixel comes
  // back at the same place in the next run.
  std::mt19937 rng(7);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) lum.at(x, y) = static_cast<int16_t>(rng() % 2048);
  lum.Upload();
  // The model at ISO 100.
  const float raw_a = 0.22020347f, raw_b = 1.0869337f;
  // 38 / 4 gives 9 items a row, which cover 36 columns; the last item also has to produce columns
  // 36 and 37.
  const std::vector<size_t> quads{w / 4, h};
  ASSERT_EQ(Launch(Kernel::kBox0Step1,
                   {Arg(lum.mem->buffer), Arg(lum.pitch), Arg(sums.mem->buffer), Arg(sums.pitch),
                    Arg(w), Arg(h)},
                   quads, {}),
            CL_SUCCESS);
  ASSERT_EQ(Launch(Kernel::kBox0Step2,
                   {Arg(sums.mem->buffer), Arg(sums.pitch), Arg(noise.mem->buffer),
                    Arg(noise.pitch), Arg(w), Arg(h), Arg(raw_a), Arg(raw_b)},
                   quads, {}),
            CL_SUCCESS);
  noise.Download();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double sum = 0;
      for (int j = -3; j <= 3; ++j)
        for (int i = -3; i <= 3; ++i)
          sum += lum.at(std::clamp(x + i, 0, w - 1), std::clamp(y + j, 0, h - 1));
      const double want = raw_a * sum / 49 + raw_b;
      // The tolerance is relative, as suits a float result. The expected value is at least raw_b,
      // since no luminance is negative, so the tolerance cannot shrink to zero.
      EXPECT_NEAR(noise.at(x, y), want, 1e-5 * want) << x << "," << y;
    }
}

// The cubic's weight at distance d from the sample, Catmull-Rom.
double CatmullRom(double d) {
  // Weights for the four nearest samples. Halfway between two samples they are -0.0625, 0.5625,
  // 0.5625 and -0.0625, which add up to 1. On a sample the weight there is 1 and the others are 0,
  // so a whole-pixel shift returns the samples unchanged.
  d = std::abs(d);
  if (d < 1) return 1.5 * d * d * d - 2.5 * d * d + 1;
  return d < 2 ? -0.5 * d * d * d + 2.5 * d * d - 4 * d + 2 : 0;
}

TEST(ZettarKernels, FusionAddsTheWarpedFrameWithItsWeight) {
  ASSERT_EQ(Context().status, CL_SUCCESS);
  // Odd half sizes; vectors from whole pixels to beyond the frame reach every border case.
  const int w = 38, h = 22, w2 = w / 2, h2 = h / 2;
  // plane_uv holds two values a pixel, ref and accum three. ref and accum have the same row length
  // and kind of memory and therefore the same pitch, which the launch relies on: it passes
  // accum.pitch for both.
  Image<int16_t> plane_y(w, h), plane_uv(2 * w, h), ref(3 * w, h), weights(w2, h2);
  Image<float> flow(2 * w2, h2);
  Image<int32_t> accum(3 * w, h);
  std::mt19937 rng(11);
  // Fills with whole numbers from lo to hi, both included, row padding too. The calls share one
  // generator, so changing their order or an image's size changes every later value, the vectors
  // and weights below among them.
  auto fill = [&](auto& image, int lo, int hi) {
    using T = typename std::remove_reference_t<decltype(image)>::value_type;
    for (T& v : image.host) v = static_cast<T>(lo + static_cast<int>(rng() % (hi - lo + 1)));
  };
  fill(plane_y, 0, 1023);
  fill(plane_uv, -512, 511);
  fill(ref, -512, 1023);
  fill(accum, -100000, 100000);
  constexpr int kWeights[] = {0, 1, 512, 1023, 1024};
  for (int y = 0; y < h2; ++y)
    for (int x = 0; x < w2; ++x) {
      weights.at(x, y) = static_cast<int16_t>(kWeights[rng() % 5]);
      // The vectors are in half-size pixels. An ordinary one reaches 2.5, or 5 full pixels; a far
      // one reaches 15, or 30 full pixels, which from many places leaves the 38 x 22 frame.
      // Rounded ones land exactly on a sample once doubled.
      const bool whole = rng() % 4 == 0, far = rng() % 6 == 0;
      for (int c = 0; c < 2; ++c) {
        const float v = static_cast<float>(static_cast<int>(rng() % 2001) - 1000) / 400.0f;
        flow.at(2 * x + c, y) = whole ? std::round(v) : far ? 6 * v : v;
      }
    }
  for (auto* image : {&plane_y, &plane_uv, &ref, &weights}) image->Upload();
  flow.Upload();
  accum.Upload();
  // The kernel adds to what the accumulator already holds, so the earlier contents are kept for
  // the comparison of the increase.
  const std::vector<int32_t> before = accum.host;
  // A pixel finds its vector and weight by shifting its position right by 1. The limits are the
  // last valid row and column of the half-size images: column 37 gives 18, which is wlimit.
  const int hlimit = h2 - 1, wlimit = w2 - 1, shift = 1;
  const float scale = 2.0f;
  ASSERT_EQ(Launch(Kernel::kFusion25,
                   {Arg(plane_y.mem->buffer),
                    Arg(plane_y.pitch),
                    Arg(plane_uv.mem->buffer),
                    Arg(plane_uv.pitch),
                    Arg(w),
                    Arg(h),
                    Arg(flow.mem->buffer),
                    Arg(flow.pitch),
                    Arg(hlimit),
                    Arg(wlimit),
                    Arg(shift),
                    Arg(scale),
                    Arg(ref.mem->buffer),
                    Arg(accum.pitch),
                    Arg(weights.mem->buffer),
                    Arg(weights.pitch),
                    Arg(accum.mem->buffer),
                    Arg(accum.pitch),
                    Arg(w),
                    Arg(h)},
                   {static_cast<size_t>(w), static_cast<size_t>(h)}, {}),
            CL_SUCCESS);
  accum.Download();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int hx = x / 2, hy = y / 2, weight = weights.at(hx, hy);
      // The vector is doubled to full-size pixels and the position is clamped before it is split
      // into a whole part and a fraction. A vector pointing far outside thus reads the edge pixel
      // instead of extrapolating.
      const double sx = std::clamp(x + scale * flow.at(2 * hx, hy), 0.0f, w - 1.0f);
      const double sy = std::clamp(y + scale * flow.at(2 * hx + 1, hy), 0.0f, h - 1.0f);
      const int ix = static_cast<int>(sx), iy = static_cast<int>(sy);
      double sample[3] = {0, 0, 0};
      for (int j = -1; j <= 2; ++j)
        for (int i = -1; i <= 2; ++i) {
          const double k = CatmullRom(sx - (ix + i)) * CatmullRom(sy - (iy + j));
          // The 4 x 4 neighbourhood may still reach one pixel before the frame or two beyond it,
          // even from a clamped position; those taps repeat the edge.
          const int col = std::clamp(ix + i, 0, w - 1), row = std::clamp(iy + j, 0, h - 1);
          sample[0] += k * plane_y.at(col, row);
          sample[1] += k * plane_uv.at(2 * col, row);
          sample[2] += k * plane_uv.at(2 * col + 1, row);
        }
      for (int c = 0; c < 3; ++c) {
        const int r = ref.at(3 * x + c, y);
        // The weight is in 1024ths and the reference takes the rest, so every pass adds a total
        // weight of 1024. With a sample of 100, a reference of 60 and a weight of 512, 51200 +
        // 30720 = 81920 is added, which is 80 * 1024.
        const double added = std::nearbyint(sample[c] * weight) + r * (1024 - weight);
        const size_t k = static_cast<size_t>(y) * accum.pitch + 3 * x + c;
        EXPECT_NEAR(accum.host[k] - before[k], added, 1) << x << "," << y << " channel " << c;
      }
    }
}

TEST(ZettarKernels, WeightsFallWithTheDifferenceWhateverItsSign) {
  ASSERT_EQ(Context().status, CL_SUCCESS);
  const int w = 38, h = 13;
  Image<int32_t> diff(w, h), sums(w, h);
  Image<float> noise(w, h);
  Image<int16_t> weights(w, h);
  // One sample's variance of 400; the noise below is well within what it lets pass.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) noise.at(x, y) = 400.0f;
  noise.Upload();
  std::mt19937 rng(11);
  std::normal_distribution<double> normal(0.0, 3.0);
  struct Case {
    const char* name;
    int (*at)(int x, int y, double noise);
    bool full;  // every weight full, else every weight 0
  };
  // The last two cases alternate in sign, so over a window the differences nearly cancel. A kernel
  // that judged the mean difference alone would see almost none and give full weight; both expect
  // 0. The value 40000 also exceeds what a signed 16-bit number holds.
  const Case cases[] = {
      {"no difference", [](int, int, double) { return 0; }, true},
      {"noise within the tolerance",
       [](int, int, double n) { return static_cast<int>(std::lround(n)); }, true},
      {"a moving object, brighter", [](int, int, double) { return 300; }, false},
      {"a moving object, darker", [](int, int, double) { return -300; }, false},
      {"texture out of line", [](int x, int y, double) { return (x + y) % 2 == 0 ? 200 : -200; },
       false},
      {"beyond the 16-bit sums", [](int x, int, double) { return x % 2 == 0 ? 40000 : -40000; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A noise value is drawn for each pixel in every case, even where the function ignores it.
    // Adding a case or moving one therefore changes the noise that the second case sees.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) diff.at(x, y) = c.at(x, y, normal(rng));
    diff.Upload();
    const std::vector<size_t> quads{w / 4, h};
    ASSERT_EQ(Launch(Kernel::kBoxStep1,
                     {Arg(diff.mem->buffer), Arg(diff.pitch), Arg(sums.mem->buffer),
                      Arg(sums.pitch), Arg(w), Arg(h)},
                     quads, {}),
              CL_SUCCESS);
    // One pitch serves both the sums and the noise. That holds because the two images have the
    // same width, element size and kind of memory.
    ASSERT_EQ(Launch(Kernel::kBoxStep2,
                     {Arg(sums.mem->buffer), Arg(noise.mem->buffer), Arg(sums.pitch),
                      Arg(weights.mem->buffer), Arg(weights.pitch), Arg(w), Arg(h)},
                     quads, {}),
              CL_SUCCESS);
    weights.Download();
    int full = 0, none = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) full += weights.at(x, y) == 1024, none += weights.at(x, y) == 0;
    // The count has to reach all 494 pixels, so the columns past the last full group of four and
    // the edges are held to the same rule as the middle.
    EXPECT_EQ(c.full ? full : none, w * h);
  }
}

TEST(ZettarKernels, LumaAndChromaFollowTheFixedPointFactors) {
  ASSERT_EQ(Context().status, CL_SUCCESS);
  const int w = 13, h = 7, lo = -16383, hi = 16383;
  Planes planes(w, h);
  // Set before the upload, so the device sees these values. The host planes are not downloaded
  // afterwards, and the check clamps them itself: -20000 counts as -16383.
  planes.b.at(2, 3) = -20000;  // below the range
  planes.r.at(5, 1) = 20000;   // above it
  planes.Upload();
  Image<int16_t> yuv(4 * w, h);  // four values a pixel
  // The record's pitch counts 16-bit values, whereas the kernel steps in pixels of four values.
  const int dst_pitch = yuv.pitch / 4;
  // The factors are in 16384ths: 4898, 9617 and 1867 weigh red, green and blue for luma, and the
  // next two are the red and green shares of u. The third entry is the chroma offset, 8192 *
  // 16384, plus 8192, half a unit, to round the final shift. The sum before the shift is 2 to the
  // 28th and fits an int.
  const cl_int8 yuv0 = {
      {hi, lo, ((hi * 16384 + 16384) >> 1) + 8192, 4898, 9617, 1867, -2763, -5428}};
  const cl_int4 yuv1 = {{8192, 8192, -6859, -1332}};
  ASSERT_EQ(Launch(Kernel::kCieYuv,
                   {Arg(planes.b.mem->buffer), Arg(planes.g.mem->buffer), Arg(planes.r.mem->buffer),
                    Arg(w), Arg(planes.b.pitch), Arg(yuv.mem->buffer), Arg(w), Arg(dst_pitch),
                    Arg(yuv0), Arg(yuv1)},
                   {static_cast<size_t>(w), static_cast<size_t>(h)}, {4, 4}),
            CL_SUCCESS);
  yuv.Download();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int b = std::clamp<int>(planes.b.at(x, y), lo, hi);
      const int g = std::clamp<int>(planes.g.at(x, y), lo, hi);
      const int r = std::clamp<int>(planes.r.at(x, y), lo, hi);
      const double luma = 0.299 * r + 0.587 * g + 0.114 * b;
      const double u = -0.1687 * r - 0.3313 * g + 0.5 * b + (hi + 1) / 2;
      const double v = 0.5 * r - 0.4187 * g - 0.0813 * b + (hi + 1) / 2;
      const int16_t* got = &yuv.at(4 * x, y);
      // The luma factors are cut to whole numbers and add up to 16382 instead of 16384, so a grey
      // of 8000 comes out about 1 too low before rounding. The tolerance of 2 leaves room for
      // both.
      EXPECT_NEAR(got[0], luma, 2.0) << x << "," << y;
      EXPECT_NEAR(got[1], u, 2.0) << x << "," << y;
      EXPECT_NEAR(got[2], v, 2.0) << x << "," << y;
      EXPECT_EQ(got[3], 0);
    }
}

// Blue or red at the three other sites of each 2 x 2 block from (start, start): at a green site
// from the two neighbours along the row or column that carries the colour, at the other
// colour's site from the calmer diagonal (PPG) or from all four (AHD), each by its difference
// to green; the colour's own samples and everything outside the blocks stay.
struct ColourCase {
  // ByPattern turns this variant and the pattern word into the kernel to launch.
  Kernel first;  // of the family's four pattern variants
  int colour;    // 0 blue, 2 red
  bool calmer_diagonal;
  // Margin left free on each side, in pixels. It has to be at least 1, since the block sites read
  // their direct and diagonal neighbours.
  int start;
  // Range of the result. The AHD kernels receive it as arguments; the PPG kernels do not, and
  // there it is the range of the 16-bit samples.
  float lo, hi;
};

TEST(ZettarKernels, BlueAndRedComeFromTheirNeighboursAtEveryPattern) {
  ASSERT_EQ(Context().status, CL_SUCCESS);
  const int w = 14, h = 10;
  const ColourCase kCases[] = {{Kernel::kPpgInterB0, 0, true, 1, -32768, 32767},
                               {Kernel::kPpgInterR0, 2, true, 1, -32768, 32767},
                               {Kernel::kAhdInterB0, 0, false, 2, -16383, 16383},
                               {Kernel::kAhdInterR0, 2, false, 2, -16383, 16383}};
  for (const ColourCase& c : kCases)
    for (const uint32_t pat : {0x16161616u, 0x61616161u, 0x94949494u, 0x49494949u}) {
      SCOPED_TRACE(testing::Message()
                   << "kernel " << static_cast<int>(c.first) << " pattern " << std::hex << pat);
      Planes planes(w, h);
      planes.Upload();
      // The kernels write into the planes they read, so the expected values come from this second
      // set, which is filled identically and never uploaded.
      const Planes in(w, h);
      const int pitch = planes.b.pitch, slice = w * h;
      cl_mem b = planes.b.mem->buffer, g = planes.g.mem->buffer, r = planes.r.mem->buffer;
      // One work item per 2 x 2 block: 6 x 4 blocks for a margin of 1, and 5 x 3 for a margin of
      // 2.
      const std::vector<size_t> blocks = {static_cast<size_t>((w - 2 * c.start) / 2),
                                          static_cast<size_t>((h - 2 * c.start) / 2)};
      const Kernel kernel = ByPattern(c.first, pat);
      if (c.calmer_diagonal)
        ASSERT_EQ(Launch(kernel,
                         {Arg(b), Arg(g), Arg(r), Arg(w), Arg(pitch), Arg(c.start), Arg(c.start),
                          Arg(pat)},
                         blocks, {}),
                  CL_SUCCESS);
      else
        ASSERT_EQ(Launch(kernel,
                         {Arg(b), Arg(g), Arg(r), Arg(w), Arg(h), Arg(pitch), Arg(slice),
                          Arg(c.start), Arg(c.start), Arg(pat), Arg(c.lo), Arg(c.hi)},
                         blocks, {}),
                  CL_SUCCESS);
      Image<int16_t>& out = c.colour == 0 ? planes.b : planes.r;
      out.Download();
      const Image<int16_t>& own = c.colour == 0 ? in.b : in.r;
      // Two bits per site, lowest first, two sites a row. For 0x16161616 the low byte gives 2, 1
      // for the first row and 1, 0 for the second: red, green, then green, blue.
      auto colour_at = [&](int x, int y) { return (pat >> ((((y * 2) & 14) + (x & 1)) * 2)) & 3; };
      auto green = [&](int x, int y) { return static_cast<int>(in.g.host[y * pitch + x]); };
      auto diff = [&](int x, int y) { return own.host[y * pitch + x] - green(x, y); };
      const int end_x = c.start + 2 * static_cast<int>(blocks[0]);
      const int end_y = c.start + 2 * static_cast<int>(blocks[1]);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          double want = own.host[y * pitch + x];
          const bool inside = x >= c.start && x < end_x && y >= c.start && y < end_y;
          const int site = static_cast<int>(colour_at(x, y)), g2 = 2 * green(x, y);
          if (inside && site == 1) {
            // A green site has the wanted colour either left and right or above and below, and one
            // look at the right-hand neighbour settles which. The result is green plus the mean of
            // the two differences.
            const bool along_row = static_cast<int>(colour_at(x + 1, y)) == c.colour;
            const int dx = along_row ? 1 : 0, dy = along_row ? 0 : 1;
            want = 0.5 * (g2 + diff(x - dx, y - dy) + diff(x + dx, y + dy));
          } else if (inside && site != c.colour) {
            // At the other colour's site the four diagonal neighbours carry the wanted one. A
            // diagonal is calmer when its two differences agree and its greens lie close to the
            // centre's. With green 100 and differences of 10 and 20 along the calmer one, the
            // result is 0.5 * (200 + 30) = 115; on a tie all four are averaged.
            const int ne = diff(x + 1, y - 1), sw = diff(x - 1, y + 1);
            const int nw = diff(x - 1, y - 1), se = diff(x + 1, y + 1);
            const int d1 =
                std::abs(ne - sw) + std::abs(g2 - green(x + 1, y - 1) - green(x - 1, y + 1));
            const int d2 =
                std::abs(nw - se) + std::abs(g2 - green(x - 1, y - 1) - green(x + 1, y + 1));
            want = 0.25 * (2 * g2 + ne + sw + nw + se);
            if (c.calmer_diagonal && d1 != d2)
              want = d1 < d2 ? 0.5 * (g2 + ne + sw) : 0.5 * (g2 + nw + se);
          }
          if (inside && site != c.colour)
            want = std::nearbyint(std::clamp<double>(want, c.lo, c.hi));
          ASSERT_EQ(out.at(x, y), want) << x << "," << y;
        }
    }
}

// The three passes in their order: differences to green, their 3 x 3 medians inside a 1-pixel
// margin, green added back and clamped.
TEST(ZettarKernels, MedianRefinementFiltersTheColourDifferences) {
  ASSERT_EQ(Context().status, CL_SUCCESS);
  const int w = 14, h = 9;  // a width of no multiple of 4
  Planes planes(w, h);
  // Green is 3014 at this pixel, so the difference of 26986 still fits the 16-bit plane that holds
  // it between the passes.
  planes.b.at(6, 4) = 30000;  // an outlier the median removes
  planes.Upload();
  Image<int16_t> b1(w, h, MemKind::CL_MEMORY_TYPE_INNER_RPC),
      r1(w, h, MemKind::CL_MEMORY_TYPE_INNER_RPC);
  // The kernels take a single pitch for every plane, the two intermediate ones included, so the
  // rows must not be padded.
  ASSERT_EQ(planes.b.pitch, w);
  const int pitch = planes.b.pitch, one = 1;
  const float lo = -16383, hi = 16383;
  cl_mem b = planes.b.mem->buffer, g = planes.g.mem->buffer, r = planes.r.mem->buffer;
  const std::vector<size_t> quads = {static_cast<size_t>(w / 4), static_cast<size_t>(h)};
  ASSERT_EQ(Launch(Kernel::kMedianFilter0, {Arg(b), Arg(g), Arg(r), Arg(pitch)}, quads, {}),
            CL_SUCCESS);
  ASSERT_EQ(Launch(Kernel::kMedianFilter1,
                   {Arg(b), Arg(r), Arg(b1.mem->buffer), Arg(r1.mem->buffer), Arg(w), Arg(h),
                    Arg(pitch), Arg(one), Arg(one)},
                   {static_cast<size_t>(w), static_cast<size_t>(h)}, {}),
            CL_SUCCESS);
  ASSERT_EQ(Launch(Kernel::kMedianFilter2,
                   {Arg(b1.mem->buffer), Arg(g), Arg(r1.mem->buffer), Arg(b), Arg(r), Arg(pitch),
                    Arg(lo), Arg(hi)},
                   quads, {}),
            CL_SUCCESS);
  // Taken before the download, while the host planes still hold the values that were uploaded;
  // afterwards they hold the result.
  const std::vector<int16_t> in_b = planes.b.host, in_r = planes.r.host;
  planes.b.Download();
  planes.r.Download();
  for (const bool blue : {true, false}) {
    const std::vector<int16_t>& in = blue ? in_b : in_r;
    const Image<int16_t>& out = blue ? planes.b : planes.r;
    auto diff = [&](int x, int y) { return in[y * pitch + x] - planes.g.at(x, y); };
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // A pixel in the 1-pixel margin keeps its own difference, so adding green back returns its
        // original value, clamped.
        int d = diff(x, y);
        if (x >= 1 && x < w - 1 && y >= 1 && y < h - 1) {
          std::vector<int> n;
          for (int j = -1; j <= 1; ++j)
            for (int i = -1; i <= 1; ++i) n.push_back(diff(x + i, y + j));
          std::nth_element(n.begin(), n.begin() + 4, n.end());
          d = n[4];
        }
        const int want = std::clamp(d + planes.g.at(x, y), -16383, 16383);
        ASSERT_EQ(out.host[static_cast<size_t>(y) * pitch + x], want)
            << (blue ? "blue " : "red ") << x << "," << y;
      }
  }
}

}  // namespace
}  // namespace zettar::test

namespace zettar::test {
namespace {

TEST(ZettarMemory, EachKindHasItsGeometryAndObjects) {
  ocl::OptClContext& c = Context();
  ASSERT_EQ(c.status, CL_SUCCESS);
  std::vector<int16_t> host(10 * 3);
  struct Case {
    MemKind kind;
    int pitch;
  };
  // Plain and shared-virtual buffers pad rows to 4 elements; imported memory keeps its width.
  for (const Case k : {Case{MemKind::CL_MEMORY_TYPE_BUFFER, 12},
                       {MemKind::CL_MEMORY_TYPE_SVM, 12},
                       {MemKind::CL_MEMORY_TYPE_ION_BUFFER, 10},
                       {MemKind::CL_MEMORY_TYPE_INNER_RPC, 10}}) {
    SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(k.kind));
    const ocl::OclMem m =
        ocl::Ocl_CreateMem(c, host.data(), 3, 10, 1, ElemType::kI16, k.kind, 0, 0);
    // Height 3 and width 10 give 12 * 3 * 2 = 72 bytes when rows are padded and 60 when they are
    // not. The memory is reached through a buffer object or a shared-virtual pointer, depending on
    // the kind, so either one will do.
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->pitch, k.pitch);
    EXPECT_EQ(m->plane_size, k.pitch * 3);
    EXPECT_EQ(m->bytes, k.pitch * 3 * 2);
    EXPECT_TRUE(m->buffer != nullptr || m->svm != nullptr);
  }
  // An image view of a buffer: rows of the device's pitch alignment, four channels each.
  cl_uint alignment = 0;
  ASSERT_EQ(ocl::clGetDeviceInfo(c.device(), CL_DEVICE_IMAGE_PITCH_ALIGNMENT, sizeof alignment,
                                 &alignment, nullptr),
            CL_SUCCESS);
  // The device reports the alignment in pixels, and 0 if it has none to give; 1 then keeps the
  // division below valid.
  const int a = alignment > 0 ? static_cast<int>(alignment) : 1;
  const ocl::OclMem view =
      ocl::Ocl_CreateMem(c, nullptr, 5, 100, 1, ElemType::kI16,
                         MemKind::CL_MEMORY_TYPE_BUFFER2IMAGE, ocl::kChannelsRgba);
  ASSERT_NE(view, nullptr);
  // Rounds 100 pixels up to the alignment and counts four channels each: an alignment of 64 gives
  // 128 pixels, or 512 elements a row and 5120 bytes for the five rows.
  EXPECT_EQ(view->pitch, a * ((100 - 1) / a + 1) * 4);
  EXPECT_EQ(view->bytes, view->pitch * 5 * 2);
  EXPECT_NE(view->buffer, nullptr);
  c.status = CL_SUCCESS;  // a driver may refuse the image over the buffer; that is logged only
}

TEST(ZettarMemory, ASubBufferIsItsRegionOfTheParent) {
  ocl::OptClContext& c = Context();
  ASSERT_EQ(c.status, CL_SUCCESS);
  // Two halves of 64 x 4 32-bit words each: the second starts at 1024 bytes, a multiple of every
  // device's base alignment.
  const ocl::OclMem parent =
      ocl::Ocl_CreateMem(c, nullptr, 8, 64, 1, ElemType::kI32, MemKind::CL_MEMORY_TYPE_BUFFER);
  ASSERT_NE(parent, nullptr);
  std::vector<int32_t> rows(64 * 8);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<int32_t>(i * 7 - 1000);
  ASSERT_EQ(ocl::Ocl_WriteMem(c, rows.data(), *parent), CL_SUCCESS);
  // The header describes 4 rows of 64 words; Ocl_CreateSubBuffer then fills in its region of the
  // parent. This kind keeps the width as pitch, so the 1024 bytes match the second half exactly.
  ocl::OclMemHeader header = ocl::Ocl_CreateMemHeader(c, nullptr, 4, 64, 1, ElemType::kI32,
                                                      MemKind::CL_MEMORY_TYPE_INNER_RPC);
  ASSERT_NE(header, nullptr);
  ASSERT_EQ(header->bytes, 1024);
  // Ownership moves from the header's pointer to an OclMem, so a single owner is left to release
  // the record. It is declared after the parent and is therefore destroyed first, even if an
  // assertion ends the test early.
  ocl::OclMem second(header.release());
  ASSERT_EQ(ocl::Ocl_CreateSubBuffer(c, *parent, second.get(), 1024), CL_SUCCESS);
  std::vector<int32_t> half(64 * 4);
  ASSERT_EQ(ocl::Ocl_ReadMem(c, half.data(), *second), CL_SUCCESS);
  EXPECT_TRUE(std::equal(half.begin(), half.end(), rows.begin() + 64 * 4));
  // The child releases its own region before the parent goes.
  EXPECT_EQ(ocl::Ocl_ReleaseMem(second.release()), CL_SUCCESS);
}

TEST(ZettarMemory, AnImageIsMadeAndMapsWithItsRowPitch) {
  ocl::OptClContext& c = Context();
  ASSERT_EQ(c.status, CL_SUCCESS);
  // 16 elements a row are 4 pixels of four channels.
  ocl::OclMem image =
      ocl::Ocl_CreateMem(c, nullptr, 3, 16, 1, ElemType::kI16, MemKind::CL_MEMORY_TYPE_IMAGE);
  ASSERT_NE(image, nullptr);
  ASSERT_NE(image->image, nullptr);
  EXPECT_EQ(c.status, CL_SUCCESS);
  EXPECT_EQ(image->bytes, 0);
  auto* rows = static_cast<uint8_t*>(ocl::Ocl_MapMem(c, image.get()));
  ASSERT_NE(rows, nullptr);
  EXPECT_GE(image->pitch, 16 * 2);  // bytes from one row to the next
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 16; ++x)
      reinterpret_cast<int16_t*>(rows + y * image->pitch)[x] = static_cast<int16_t>(100 * y + x);
  // Unmapping hands the written rows back to the image. The second mapping then has to show them
  // again, so the check covers the image and not just the mapped memory. Element 15 of row 2 was
  // written as 100 * 2 + 15 = 215.
  EXPECT_EQ(ocl::Ocl_UnmapMem(c, image.get()), CL_SUCCESS);
  rows = static_cast<uint8_t*>(ocl::Ocl_MapMem(c, image.get()));
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(reinterpret_cast<int16_t*>(rows + 2 * image->pitch)[15], 215);
  EXPECT_EQ(ocl::Ocl_UnmapMem(c, image.get()), CL_SUCCESS);
  // 16-bit unsigned elements have no image channel type: the failure is reported.
  const ocl::OclMem u16 =
      ocl::Ocl_CreateMem(c, nullptr, 3, 16, 1, ElemType::kU16, MemKind::CL_MEMORY_TYPE_IMAGE);
  // Either outcome counts as a refusal: no record at all, or a record without an image. The
  // context's status has to show the error in both cases.
  EXPECT_EQ(u16 == nullptr || u16->image == nullptr, true);
  EXPECT_NE(c.status, CL_SUCCESS);
  c.status = CL_SUCCESS;
}

}  // namespace
}  // namespace zettar::test
